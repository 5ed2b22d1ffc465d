/*
 * Answers three questions around a local model request: does the model fit in memory, what should
 * its body say, and what does the server hold now. The two body rewrites share one shape: parse,
 * edit the document, serialize again, and hand back the original text whenever the edit does not
 * apply. Server facts flow from Models through ParseOllamaModels and the FromJSON overloads into
 * ReadModelMemory, which turns failures into empty halves. The fit arithmetic runs in whole kB; GB
 * figures with one decimal are only for showing.
 */
#include "runner/internal/models/localai/fit.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "platform/base/json_map.hpp"
#include "platform/base/text.hpp"
#include "platform/base/unmarshal_as.hpp"
#include "platform/net/client.hpp"
#include "platform/proc/proc.hpp"
#include "runner/internal/service/stats/machine.hpp"

namespace qvl::localai {
namespace {

using base::Json;

constexpr int64_t kDefaultSizeKb = 6291456;  // 6 GB
constexpr int64_t kDefaultContext = 8192;
constexpr auto kMemoryLimit = std::chrono::seconds(3);
// Bounds the download in Models and is checked again in ParseOllamaModels, which can also be
// called with text that never came through Models.
constexpr size_t kMaxAnswer = size_t{8} << 20;
// Sizes beyond this (1 EiB in kB) are no real machine's or model's; keeping
// the figures under it keeps the fit arithmetic far from overflow.
constexpr int64_t kMaxKb = int64_t{1} << 50;

// std::round takes halves away from zero: 2.25 becomes 22.5, then 23, then 2.3.
double Round1AwayFromZero(double v) { return std::round(v * 10) / 10; }

// A negative reading becomes 0, which ForegroundFit treats as unknown for the memory figures. With
// the upper bound, a difference times 100 stays near 1.1e17, well inside int64_t.
int64_t Clamp(int64_t kb) { return std::clamp<int64_t>(kb, 0, kMaxKb); }

// GETs base + path within the context; the models of a 200 answer.
Result<std::vector<OllamaModel>> Models(const Context& ctx, const std::string& url) {
  // One client serves all calls; its initialization at first use is thread-safe by the language.
  static const net::Client client;
  net::ClientRequest req;
  req.url = url;
  req.max_body = kMaxAnswer;
  auto resp = client.Do(ctx, req);
  if (!resp) return Fail(resp.error());
  if (resp->status != 200) return Fail(Error(fmt::format("{} answered {}", url, resp->status_text)));
  return ParseOllamaModels(resp->body);
}

}  // namespace

Result<> FromJSON(const base::Json& v, OllamaModel& m) {
  base::ObjectMapper o(v, "model");
  o.Map("name", m.name).Map("model", m.model).Map("size", m.size).Map("context_length", m.contextLength);
  o.Map("expires_at", m.expiresAt);
  return o.Done();
}

struct ModelList {
  std::vector<OllamaModel> models;
};

Result<> FromJSON(const base::Json& v, ModelList& l) {
  base::ObjectMapper o(v, "models");
  o.Map("models", l.models);
  return o.Done();
}

double SizeGb(int64_t bytes) {
  // The integer division comes first and drops a partial kB; negative sizes count as 0. So
  // 4831838208 bytes are 4718592 kB, shown as 4.5.
  return Round1AwayFromZero(static_cast<double>(std::max<int64_t>(bytes, 0) / 1024) / 1048576.0);
}

Fit ForegroundFit(const stats::Machine& machine, bool loaded, int64_t size_kb) {
  // Signed figures throughout: a model larger than what is free gives a
  // negative remainder, never a wrapped-around fit.
  const int64_t size = size_kb < 1 ? kDefaultSizeKb : Clamp(size_kb);
  const int64_t total = Clamp(machine.MemTotalKb);
  const int64_t avail = Clamp(machine.MemAvailKb);
  Fit f;
  f.needGb = Round1AwayFromZero(static_cast<double>(size) / 1048576.0);
  f.freeGb = Round1AwayFromZero(static_cast<double>(avail) / 1048576.0);
  // Cross-multiplied to stay in integers. With 16 GB in all and 8 GB available, a 6 GB model
  // leaves 2 GB (12.5 percent) and is refused, while a 4 GB model leaves 25 percent and passes.
  // The GB figures are filled in before this return, so a passing verdict carries them too.
  if (loaded || total < 1 || avail < 1 || (avail - size) * 100 >= total * kReservePct) return f;
  f.fits = false;
  f.sentence = fmt::format(
      "this model needs {:.1f} GB, {:.1f} GB free here; loading it would leave the machine less than {}% and it "
      "would start swapping",
      f.needGb, f.freeGb, kReservePct);
  return f;
}

std::pair<std::string, bool> WithKeepAlive(std::string_view body, std::string_view value) {
  auto doc = base::Unmarshal(body);
  // A keep_alive sent by the client wins, whatever its value.
  if (!doc || !doc->is_object() || doc->contains("keep_alive")) return {std::string(body), false};
  doc->as_object().emplace_back("keep_alive", Json(value));
  return {base::Marshal(*doc), true};
}

std::pair<int64_t, bool> LogContext() {
  auto v = base::ParseInt(base::TrimSpace(proc::Getenv("OLLAMA_CONTEXT_LENGTH")), 10, 64);
  // The flag lets WithContext tell a configured 8192 from the fallback 8192.
  if (!v || *v < 1) return {kDefaultContext, false};
  return {*v, true};
}

std::pair<std::string, bool> WithContext(std::string_view body, int64_t loaded_context) {
  const std::pair<std::string, bool> unchanged{std::string(body), false};
  auto doc = base::Unmarshal(body);
  if (!doc || !doc->is_object() || !(doc->contains("messages") || doc->contains("prompt"))) return unchanged;
  Json options = Json::object();
  if (const Json* o = doc->find("options")) {
    // Options of another type are left for the server to judge, not overwritten.
    if (!o->is_object()) return unchanged;
    options = *o;
  }
  int64_t requested = 0;
  if (const Json* n = options.find("num_ctx"); n && n->is_number() && n->as_double() > 0) {
    // Casting a double beyond the int64_t range is undefined behaviour, so the value is capped
    // just below it. Fractions are cut: 4096.7 counts as 4096, and 0.5 as no request.
    const double d = std::min(n->as_double(), 9.0e18);
    requested = static_cast<int64_t>(d);
  }
  auto [env_context, set] = LogContext();
  // The environment value wins even over a larger request. Without it, 8192 stands in only when no
  // positive num_ctx was requested, and a larger loaded context wins: a request for 16384 against
  // a model loaded with 32768 gives 32768.
  const int64_t target = set ? env_context : std::max(requested > 0 ? requested : kDefaultContext, loaded_context);
  if (target == requested) return unchanged;
  // An existing key is assigned in place, since appending would put a second num_ctx in the
  // object; the same holds for options below.
  if (Json* n = options.find("num_ctx")) {
    *n = Json(target);
  } else {
    options.as_object().emplace_back("num_ctx", Json(target));
  }
  if (Json* o = doc->find("options")) {
    *o = std::move(options);
  } else {
    doc->as_object().emplace_back("options", std::move(options));
  }
  return {base::Marshal(*doc), true};
}

Result<std::vector<OllamaModel>> ParseOllamaModels(std::string_view body) {
  if (body.size() > kMaxAnswer) return Fail(Error("the model list is larger than 8 MiB", ErrTooLarge));
  auto list = base::UnmarshalAs<ModelList>(body);
  if (!list) return Fail(list.error());
  return std::move(list->models);
}

ModelMemory ReadModelMemory(const Context& ctx, std::string_view base_url) {
  std::string base(base_url);
  while (!base.empty() && base.back() == '/') base.pop_back();
  // Both calls draw on the same 3 s, so a slow /api/ps leaves less time for /api/tags.
  auto [c, cancel] = WithTimeout(ctx, kMemoryLimit);
  ModelMemory mem;
  if (auto ps = Models(c, base + "/api/ps")) {
    for (const OllamaModel& m : *ps) mem.loaded.push_back({m.name, SizeGb(m.size), m.expiresAt});
  }
  if (auto tags = Models(c, base + "/api/tags")) {
    // Keyed by name, so of two entries with one name the later size stays.
    for (const OllamaModel& m : *tags) mem.sizesGb[m.name] = SizeGb(m.size);
  }
  cancel();
  return mem;
}

Json ToJSON(const LoadedModel& m) {
  Json j{{"name", m.name}, {"sizeGb", m.sizeGb}};
  if (!m.expiresAt.empty()) j.as_object().emplace_back("expiresAt", m.expiresAt);
  return j;
}

// Both keys are written even when empty, and the sizes come out in the map's name order.
Json ToJSON(const ModelMemory& m) {
  Json loaded = Json::array();
  for (const LoadedModel& l : m.loaded) loaded.push_back(ToJSON(l));
  Json sizes = Json::object();
  for (const auto& [name, gb] : m.sizesGb) sizes.as_object().emplace_back(name, gb);
  return Json{{"loaded", std::move(loaded)}, {"sizesGb", std::move(sizes)}};
}

}  // namespace qvl::localai
