// The guards on the road of a local model request: whether a model may be
// loaded in the foreground without pushing the machine into swap, and the
// two rewrites of an Ollama request body (how long the model stays loaded,
// and the context length it is asked with); and what an Ollama server holds
// in memory now, for the runtime's status.
//
//   auto fit = localai::ForegroundFit(stats::MachineInfo(ctx), loaded, size_kb);
//   if (!fit.fits) return refuse(409, "local_model_wont_fit", fit.sentence);
//   auto [body, changed] = localai::WithKeepAlive(request_body, "5m");
//
// Nothing here fails outward: an unreadable body passes unchanged, an
// unreachable server gives empty memory facts, and memory figures that
// cannot be read never refuse a load.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/context.hpp"
#include "platform/base/json.hpp"

namespace qvl::stats {
struct Machine;
}  // namespace qvl::stats

namespace qvl::localai {

// The share of all memory a foreground load must leave available.
inline constexpr int kReservePct = 20;

// The verdict on one foreground load.
struct Fit {
  bool fits = true;
  std::string sentence;  // why not; empty when it fits
  double needGb = 0;     // the model's size, one decimal
  double freeGb = 0;     // available memory, one decimal
};

// Whether a model of `size_kb` (below 1 kB: 6 GB) may be loaded: always when
// it is `loaded` already or the memory figures are unknown, else only when
// at least kReservePct percent of all memory stays available after it.
[[nodiscard]] Fit ForegroundFit(const stats::Machine& machine, bool loaded, int64_t size_kb);

// The body with `keep_alive` set to `value` when it is a JSON object
// without one, and whether it changed.
[[nodiscard]] std::pair<std::string, bool> WithKeepAlive(std::string_view body, std::string_view value);

// OLLAMA_CONTEXT_LENGTH as a whole number and true, or 8192 and false when
// it is unset, not a number or below 1.
[[nodiscard]] std::pair<int64_t, bool> LogContext();

// A chat or generate body (one with `messages` or `prompt`) with its
// options' `num_ctx` raised to what the model is loaded with
// (`loaded_context`, 0 when not loaded) and at least 8192, or set to
// OLLAMA_CONTEXT_LENGTH when that is set; and whether it changed.
[[nodiscard]] std::pair<std::string, bool> WithContext(std::string_view body, int64_t loaded_context);

// One model the server holds in memory.
struct LoadedModel {
  std::string name;
  double sizeGb = 0;
  std::string expiresAt;  // as the server wrote it; left out when empty
};

// The server's loaded models and the sizes of its installed ones.
struct ModelMemory {
  std::vector<LoadedModel> loaded;
  std::map<std::string, double> sizesGb;
};

[[nodiscard]] base::Json ToJSON(const LoadedModel& m);
[[nodiscard]] base::Json ToJSON(const ModelMemory& m);

// The memory facts of the Ollama server at `base` (a trailing "/" is cut),
// asked within 3 s in all; a half whose call fails stays empty.
[[nodiscard]] ModelMemory ReadModelMemory(const Context& ctx, std::string_view base);

// Bytes as GB of whole kB, one decimal (half away from zero).
[[nodiscard]] double SizeGb(int64_t bytes);

// The readers of Ollama's answers. An installed or loaded model as far as
// the runner reads it.
struct OllamaModel {
  std::string name;
  std::string model;
  int64_t size = 0;  // bytes
  int64_t contextLength = 0;
  std::string expiresAt;
};
[[nodiscard]] Result<> FromJSON(const base::Json& v, OllamaModel& m);
// The `models` of an /api/tags or /api/ps answer, or the error of a body
// that does not decode as one (bounded: at most 8 MiB are read).
[[nodiscard]] Result<std::vector<OllamaModel>> ParseOllamaModels(std::string_view body);

}  // namespace qvl::localai
