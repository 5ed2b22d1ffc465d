// The local decision model: a contract's questions answered on the machine
// by a small model behind an OpenAI-compatible chat-completions server
// (Ollama by default).
//
// Each question's options are listed under capital letters; the model may
// produce one token, and the probability of every option is read from the
// log-probabilities of that token. A choice is the most probable option, a
// yes-or-no answer the probability of yes, a score the expected score.
//
//   std::optional<qvl::decide::Local> local = qvl::decide::LocalFromOS();
//   if (local) {
//     auto res = local->AskLocal(ctx, state, contract);
//     if (!res) std::string code = qvl::decide::CodeOf(res.error());
//   }
//
// Environment: QUORVEL_DECIDE_LOCAL_MODEL names the model ("off" in any
// case turns the rail off; empty: discover one from the server's list),
// QUORVEL_DECIDE_LOCAL_URL the server's base URL (default
// "http://127.0.0.1:11434/v1").
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/base/time.hpp"
#include "runner/internal/foundation/decide/contract.hpp"

namespace qvl::net {
class Client;
}  // namespace qvl::net

namespace qvl::decide {

// The server URL used when QUORVEL_DECIDE_LOCAL_URL is empty.
inline constexpr std::string_view kDefaultLocalURL = "http://127.0.0.1:11434/v1";
// The most options a question may have on the local rail (letters A to T).
inline constexpr int kMaxLocalOptions = 20;
// How long a discovery is reused for the same URL.
inline constexpr base::Duration kLocalDiscoveryLife = std::chrono::minutes(5);
// The time limit of the model listing.
inline constexpr base::Duration kLocalTagsTimeout = std::chrono::milliseconds(700);
// The time limit of one question to the local server.
inline constexpr base::Duration kLocalRequestTimeout = std::chrono::seconds(20);

// The preferred local models, best first.
inline constexpr std::string_view kPreferredLocalModels[] = {"qwen3.5:4b", "qwen3.5:2b", "qwen3.5:9b",
                                                              "qwen3.5:0.8b"};

// An HTTP client with an overall time limit for each request.
struct HTTPClient {
  // The client to send with; null means a fresh default one.
  std::shared_ptr<const net::Client> client{};
  // The limit for a whole request; zero means none.
  base::Duration timeout{0};
};

// One answer option of a question on the local rail.
struct LocalOption {
  std::string label{};  // "A" to "T"
  std::string key{};    // a choice key, "true"/"false", or a score position
  std::string text{};   // the option's description
};

// One local decision model.
struct Local {
  // The server's OpenAI-compatible base URL without a trailing slash.
  std::string BaseURL{};
  // The model name the server knows.
  std::string Model{};
  // The client questions go out on (20 second limit).
  HTTPClient HTTP{};

  // Asks every question of `contract` about the narrowed `state` at once.
  // On failure the error carries a failure code (`CodeOf`).
  [[nodiscard]] qvl::Result<decide::Result> AskLocal(const Context& ctx, const State& state,
                                                     const Contract& contract) const;
};

// Asks `local` when set; without one fails with "unavailable", "no local
// decision model named on this machine (QUORVEL_DECIDE_LOCAL_MODEL)".
[[nodiscard]] qvl::Result<decide::Result> AskLocal(const std::optional<Local>& local, const Context& ctx,
                                                   const State& state, const Contract& contract);

// The local model of this machine, or none: the model named in
// QUORVEL_DECIDE_LOCAL_MODEL, or one discovered on the server (cached per
// URL for 5 minutes, also when none was found).
[[nodiscard]] std::optional<Local> LocalFromOS();

// The local model named through `lookup` (no server is asked), or none
// when QUORVEL_DECIDE_LOCAL_MODEL is empty after trimming.
[[nodiscard]] std::optional<Local> LocalFromEnv(const Lookup& lookup);

// The server URL from QUORVEL_DECIDE_LOCAL_URL read through `lookup`:
// trimmed, trailing "/" removed, the default when empty.
[[nodiscard]] std::string LocalURL(const Lookup& lookup);

// Lists the models of the server at `url` ("/v1" cut, then "/api/tags"),
// within 700 milliseconds; errors for a failed request, a status other than
// 200 ("the model server answered <status>") or an unreadable body.
[[nodiscard]] qvl::Result<std::vector<std::string>> OllamaTags(std::string_view url);

// The first preferred model present in `names` (equal, or followed by "-"),
// or "" when none is.
[[nodiscard]] std::string PickLocalModel(const std::vector<std::string>& names);

// Remembers the last discovery of a local model: one URL, one time, one
// outcome. Thread-safe; its lock is held for the whole discovery, so callers
// arriving together share one listing.
class LocalFinder {
 public:
  using TagsFunc = std::function<qvl::Result<std::vector<std::string>>(std::string_view url)>;
  using Clock = std::function<base::Time()>;

  // A finder that lists with `tags` (OllamaTags when null) and reads the
  // time from `clock` (the system clock when null).
  explicit LocalFinder(TagsFunc tags = nullptr, Clock clock = nullptr);

  // The local model at `url`: the remembered outcome when the last
  // discovery was for `url` less than 5 minutes ago, else a new discovery.
  [[nodiscard]] std::optional<Local> Find(const std::string& url);

 private:
  std::mutex mu_{};
  TagsFunc tags_{};
  Clock clock_{};
  bool has_ = false;
  std::string url_{};
  base::Time at_{};
  std::optional<Local> outcome_{};
};

// The options of a question (labels "A", "B", ...), or an error with a
// failure code.
[[nodiscard]] qvl::Result<std::vector<LocalOption>> LocalOptions(std::string_view name, const Question& q);

// The prompt of a question about the state written as `state_json`.
[[nodiscard]] std::string LocalPrompt(std::string_view state_json, const Question& q,
                                      const std::vector<LocalOption>& options);

// One entry of the top log-probabilities of a token.
struct TopLogprob {
  std::string token{};
  double logprob = 0;
};

// The probability of each option (in option order) from the top
// log-probabilities of the first token; fails with "shape" when no label is
// among them.
[[nodiscard]] qvl::Result<std::vector<double>> LocalDistribution(const std::vector<LocalOption>& options,
                                                                 const std::vector<TopLogprob>& top);

// The answer of a question of type `type` given its distribution.
[[nodiscard]] Answer LocalAnswer(std::string_view type, const std::vector<LocalOption>& options,
                                 const std::vector<double>& probs);

// The description of a JSON value: `fallback` when it is null or the empty
// text, the text itself for a text, else its canonical JSON.
[[nodiscard]] std::string Describe(const Json& v, std::string_view fallback);

}  // namespace qvl::decide
