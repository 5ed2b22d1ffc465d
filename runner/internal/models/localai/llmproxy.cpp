/*
 * Serves the /local-llm route in front of an Ollama server. A request passes the path and relay
 * checks, then is either answered here (/pulls, /runtime) or forwarded by net::Proxy. Inference
 * requests first take a slot from the compute pool, and chat and generate bodies are also read,
 * judged by ForegroundFit and, on /api/ paths, rewritten. Pulls run as background tasks that
 * outlive their request and report through the PullTracker, whose mutex guards the state that GET
 * /pulls lists. LocalLlmRoute ties the shared parts to the lifetime of its handlers.
 */
#include "runner/internal/models/localai/llmproxy.hpp"

#include <chrono>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "platform/base/json.hpp"
#include "platform/base/json_map.hpp"
#include "platform/base/lines.hpp"
#include "platform/base/text.hpp"
#include "platform/base/time.hpp"
#include "platform/net/client.hpp"
#include "platform/net/http.hpp"
#include "platform/net/proxy.hpp"
#include "platform/proc/proc.hpp"
#include "platform/runnerkit/reply.hpp"
#include "runner/internal/models/localai/fit.hpp"
#include "runner/internal/models/localai/room.hpp"
#include "runner/internal/models/localai/runtime.hpp"
#include "runner/internal/models/localcompute/localcompute.hpp"
#include "runner/internal/service/stats/machine.hpp"

namespace qvl::localai {

namespace {

using base::Json;

#ifdef __APPLE__
constexpr std::string_view kSystem = "darwin";
#else
constexpr std::string_view kSystem = "linux";
#endif

// Bounds both the read of a gated body and the decoding of its first JSON value.
constexpr size_t kGateBody = size_t{64} << 20;
constexpr auto kSlotWait = std::chrono::seconds(30);

// The paths whose body is read and judged before forwarding. They are a subset of IsInferencePath:
// embeddings and /v1/completions take a slot but skip the fit check.
bool gated(std::string_view rest) { return rest == "/api/chat" || rest == "/api/generate" || rest == "/v1/chat/completions"; }

// An origin "scheme://host[:port]" with a host, else nullopt.
std::optional<std::string> origin(std::string raw) {
  raw = base::TrimSpace(raw);
  if (raw.empty()) return std::nullopt;
  if (raw.find("://") == std::string::npos) raw = "http://" + raw;
  const size_t at = raw.find("://");
  std::string rest = raw.substr(at + 3);
  if (const size_t cut = rest.find_first_of("/?#"); cut != std::string::npos) rest = rest.substr(0, cut);
  if (rest.empty() || rest.front() == ':') return std::nullopt;
  return raw.substr(0, at + 3) + rest;
}

// Passes everything on; the first non-empty piece of a 200 answer records
// how long the cold model took.
class FirstByteTimer : public net::ResponseWriter {
 public:
  // The clock starts at construction, so build it right before proxying. The inner writer is held
  // by reference and must outlive this object.
  FirstByteTimer(net::ResponseWriter& inner, std::string model)
      : inner_(inner), model_(std::move(model)), start_(std::chrono::steady_clock::now()) {}
  net::Header& Header() override { return inner_.Header(); }
  void WriteHeader(int status) override {
    if (code_ == 0) code_ = status;
    inner_.WriteHeader(status);
  }
  Result<> Write(std::string_view data) override {
    if (!seen_ && !data.empty()) {
      seen_ = true;
      // Code 0 means that data came without a WriteHeader call, which counts as 200 here. The time
      // is recorded before the piece is passed on, so a slow client does not lengthen it.
      if (code_ == 0 || code_ == 200) {
        const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
        Warm().Record(model_, secs);
      }
    }
    return inner_.Write(data);
  }
  Result<> Flush() override { return inner_.Flush(); }
  bool HeaderWritten() const override { return inner_.HeaderWritten(); }
  int Status() const override { return inner_.Status(); }

 private:
  net::ResponseWriter& inner_;
  std::string model_;
  std::chrono::steady_clock::time_point start_;
  int code_ = 0;
  bool seen_ = false;
};

// How long a finished pull stays listed: ten minutes after its end.
constexpr int64_t kPullKeepMs = int64_t{10} * 60 * 1000;
constexpr size_t kPullLineMax = size_t{1} << 20;

int64_t nowMs() { return base::Time::Now().UnixMilli(); }

// One pull, read line by line to its end; every ending is recorded.
void runPull(PullTracker& tracker, const std::string& base, const std::string& tag, const Context& ctx) {
  // Handed to PullRequest and read again in on_body and after the call; 0 together with a failed
  // call is reported as Ollama not answering.
  int status = 0;
  net::ClientRequest req = PullRequest(base, Json{{"name", tag}, {"stream", true}}, status);
  base::LineReader lines(kPullLineMax);
  std::string err;
  bool too_long = false;
  // Returns true on each path, so a blank, unreadable or error line does not end the reading. An
  // error is kept aside for the final update; if several come, the last one stays.
  auto line = [&](std::string_view text) {
    if (base::TrimSpace(text).empty()) return true;
    auto l = ParsePullLine(text);
    if (!l) return true;  // not JSON: skipped
    if (!l->error.empty()) {
      err = l->error;
      return true;
    }
    // The change runs with the tracker's lock held, so it should stay short and not call the
    // tracker again. The byte counts follow each line, while an empty status keeps the previous
    // one.
    tracker.update(tag, [&](PullState& p) {
      if (!l->status.empty()) p.status = l->status;
      p.completed = l->completed;
      p.total = l->total;
    });
    return true;
  };
  req.on_body = [&](std::string_view chunk) {
    // The body of a refusal is not progress and is not fed to the line reader.
    if (status >= 400) return false;
    if (lines.Feed(chunk, line) == base::LineReader::Fed::kTooLong) too_long = true;
    return !too_long;
  };
  auto resp = net::Client().Do(ctx, req);
  if (status == 0 && !resp) {
    err = "Ollama is not answering on this machine: " + resp.error().Message();
  } else if (status >= 400) {
    err = fmt::format("Ollama refused the pull: {} {}", status, net::StatusText(status));
  } else {
    // The last line may come without a newline and would otherwise be lost, along with an error it
    // carries. It has to be read before err is tested. Ollama's own error goes first, then the
    // overlong line, then the transport error.
    if (!lines.Rest().empty()) (void)line(lines.Rest());
    if (err.empty() && too_long) err = "a progress line longer than 1 MiB";
    if (err.empty() && !resp) err = resp.error().Message();
  }
  // The end is written in one update, so a snapshot cannot see done without endedAt, from which
  // the entry's age is counted.
  tracker.update(tag, [&](PullState& p) {
    p.done = true;
    p.endedAt = nowMs();
    if (!err.empty()) {
      p.status = "error";
      p.error = err;
    } else {
      p.status = "success";
    }
  });
}

std::string ollamaTarget(const LocalLlmDeps& d, const Context& ctx);

void servePulls(const LocalLlmDeps& d, net::ResponseWriter& w, net::Request& r) {
  if (r.Method() == "GET") {
    (void)runnerkit::WriteList(w, "pulls", d.pulls->snapshot(nowMs()));
    return;
  }
  if (r.Method() != "POST") {
    (void)runnerkit::WriteErr(w, 405, "method_not_allowed", "GET or POST /local-llm/pulls");
    return;
  }
  std::string name, tag;
  // A body that cannot be read or is not a JSON object leaves both names empty and ends in the
  // no_model answer below.
  if (auto body = r.ReadBody(4096)) {
    if (auto j = base::Unmarshal(*body); j && j->is_object()) {
      name = base::TrimSpace(j->value("name", std::string()));
      tag = base::TrimSpace(j->value("tag", std::string()));
    }
  }
  if (name.empty()) name = tag;
  if (name.empty()) {
    (void)runnerkit::WriteErr(w, 400, "no_model", "name is required: the model tag to pull");
    return;
  }
  // Looking up and inserting happen under one lock, so two requests for the same tag start one
  // pull; the second gets the running state with started false.
  auto [state, started] = d.pulls->begin(name, nowMs());
  if (started) {
    const std::string base = ollamaTarget(d, r.Context());
    // The task runs under the route's context, so a client that leaves does not stop the download.
    // It captures copies and the tracker, not `d`: holding `d` would keep the route's life alive,
    // and the cancellation that comes with its end could not happen while the pull ran.
    d.tasks->Go(d.life->first, "local-llm/pull", [pulls = d.pulls, base, name](const Context& ctx) {
      runPull(*pulls, base, name, ctx);
      return Result<>(Ok());
    });
  }
  (void)runnerkit::WriteJSONValue(w, 202, Json{{"pull", ToJSON(state)}, {"started", started}});
}

std::string ollamaTarget(const LocalLlmDeps& d, const Context& ctx) {
  std::string base = std::string(kDefaultHostBase);
  const std::string host = d.ollamaHost ? d.ollamaHost() : proc::Getenv("OLLAMA_HOST");
  if (!base::TrimSpace(host).empty()) {
    // A host that is set but has no readable origin leaves the default in place; the runtime is
    // asked only when no host is set.
    if (auto o = origin(host)) base = *o;
  } else if (d.runtime) {
    auto [ep, kind] = d.runtime->CachedEndpoint(ctx);
    if (kind != "none") {
      if (auto o = origin(ep)) base = *o;
    }
  }
  return base;
}

void serve(const LocalLlmDeps& d, net::ResponseWriter& w, net::Request& r) {
  std::string_view path = r.Path();
  // "/local-llm/api/tags" becomes "/api/tags", and the bare prefix becomes "/". The min keeps the
  // cut within a shorter path.
  path.remove_prefix(std::min(path.size(), std::string_view("/local-llm").size()));
  const std::string rest = path.empty() ? "/" : std::string(path);
  // The decoded path is both checked and forwarded, so "%2e%2e" cannot
  // slip past the check.
  if (!LocalLlmPathAllowed(rest)) {
    (void)runnerkit::WriteErr(w, 400, "bad_path", "that local-llm path is not allowed");
    return;
  }
  // Has to come before /pulls and the proxy, since both can change the installed models.
  if (r.Header().Get("X-Quorvel-Via") == "relay" && !RelayMayDo(r.Method(), rest)) {
    (void)runnerkit::WriteErr(w, 403, "relay_refused", "another machine may not change this machine's models");
    return;
  }
  if (rest == "/pulls") {
    servePulls(d, w, r);
    return;
  }
  localcompute::Pool& pool = d.pool ? *d.pool : localcompute::SharedPool();
  if (rest == "/runtime" && r.Method() == "GET") {
    w.Header().Set("Cache-Control", "no-store");
    (void)runnerkit::WriteJSONValue(w, 200, localcompute::ToJSON(pool.Snapshot()));
    return;
  }
  // Declared at this level so that it lives until the proxied answer is finished; inside a smaller
  // block it would end before the model has run. Take has already written the reply when it
  // returns false.
  InferenceSlot slot;
  if (r.Method() == "POST" && IsInferencePath(rest) && !slot.Take(w, r, pool)) return;
  // Where to: OLLAMA_HOST when set, else the runtime's working endpoint,
  // else the default origin.
  const std::string base = ollamaTarget(d, r.Context());
  net::ProxyTarget to;
  to.base = base;
  to.path = rest;
  // How the client proved itself to the runner stays with the runner:
  // Ollama may listen on another machine (OLLAMA_HOST) and has no use for
  // the token.
  to.query = runnerkit::QueryWithoutToken(r.RawQuery());
  to.drop_request_fields = {"Authorization"};
  to.reply_fields = [](net::Header& h) {
    // Names are collected first and deleted afterwards, because deleting while iterating could
    // invalidate the loop.
    std::vector<std::string> drop;
    for (const auto& [k, v] : h) {
      if (base::HasPrefix(base::ToLower(k), "access-control-")) drop.push_back(k);
    }
    for (const auto& k : drop) h.Del(k);
  };
  // Must outlive the net::Proxy call, as `out` may refer to it.
  std::optional<FirstByteTimer> timer;
  if (r.Method() == "POST" && gated(rest)) {
    auto body = r.ReadBody(kGateBody);
    if (!body) {
      (void)runnerkit::WriteErr(w, 400, "bad_body", "could not read the request");
      return;
    }
    std::string model;
    int64_t loaded_context = 0;
    // Read as Ollama reads it: the body's first JSON value, whatever comes
    // after it; the key in any letter case, the last one counting and a
    // null leaving the one before it. So the model judged is the model that
    // loads.
    if (auto j = base::DecodeFirst(*body, kGateBody); j && j->is_object()) {
      base::ObjectMapper m(*j, "a chat request");
      (void)m.Map("model", model).Done();
    }
    if (!model.empty()) {
      const ModelState seen = ReadModelState(r.Context(), base, model);
      // Taken before the load-anyway header is looked at, because WithContext needs it even when
      // the fit check is skipped.
      loaded_context = seen.contextLength;
      if (r.Header().Get("X-Qvl-Load-Anyway") != "1") {
        const stats::Machine m = d.machine ? d.machine(r.Context()) : stats::MachineInfo(r.Context());
        const Fit fit = ForegroundFit(m, seen.loaded, seen.sizeKb);
        if (!fit.fits) {
          (void)runnerkit::WriteJSONValue(w, 409,
                                          Json{{"error", "local_model_wont_fit"},
                                               {"message", fit.sentence},
                                               {"model", model},
                                               {"needGb", fit.needGb},
                                               {"freeGb", fit.freeGb}});
          return;
        }
      }
      // Only a model that was not loaded is timed; a loaded one would record a time with no
      // loading in it.
      if (!seen.loaded) timer.emplace(w, model);
    }
    std::string out = std::move(*body);
    // keep_alive and options belong to Ollama's native API, so /v1/ bodies go on as they came. The
    // changed flags can be dropped, since the returned text is usable either way.
    if (base::HasPrefix(rest, "/api/")) {
      out = WithKeepAlive(out, kForegroundKeepAlive).first;
      out = WithContext(out, loaded_context).first;
    }
    to.body = std::move(out);
  }
  net::Client client;
  net::ResponseWriter& out = timer ? static_cast<net::ResponseWriter&>(*timer) : w;
  // Once part of an answer has gone out, a 503 can no longer be written, hence the test of
  // replied.
  if (auto failed = net::Proxy(out, r, to, client); failed && !failed->replied) {
    (void)runnerkit::WriteErr(w, 503, "ollama_absent",
                              fmt::format("Ollama is not running on this machine ({}). Install it, then Recheck.", kSystem));
  }
}

}  // namespace

// Zero counts and times and an empty error are left out; done and startedAt are written in every
// case.
Json ToJSON(const PullState& p) {
  Json o = Json::object({{"tag", p.tag}, {"status", p.status}});
  if (p.completed != 0) o["completed"] = p.completed;
  if (p.total != 0) o["total"] = p.total;
  if (!p.error.empty()) o["error"] = p.error;
  o["done"] = p.done;
  o["startedAt"] = p.startedAt;
  if (p.endedAt != 0) o["endedAt"] = p.endedAt;
  return o;
}

std::pair<PullState, bool> PullTracker::begin(const std::string& tag, int64_t now_ms) {
  std::lock_guard lock(mu_);
  // Only an unfinished pull blocks a new one; a finished entry with the same tag is replaced
  // below, which allows a retry after an error.
  if (auto it = pulls_.find(tag); it != pulls_.end() && !it->second.done) return {it->second, false};
  if (pulls_.size() >= 100) {
    // Only finished entries go, since a running pull still writes to its own.
    std::erase_if(pulls_, [](const auto& kv) { return kv.second.done; });
  }
  PullState p{.tag = tag, .status = "starting", .startedAt = now_ms};
  pulls_[tag] = p;
  return {p, true};
}

void PullTracker::update(const std::string& tag, const std::function<void(PullState&)>& change) {
  std::lock_guard lock(mu_);
  // A tag without an entry is ignored, not created.
  if (auto it = pulls_.find(tag); it != pulls_.end()) change(it->second);
}

std::vector<PullState> PullTracker::snapshot(int64_t now_ms) {
  std::lock_guard lock(mu_);
  // A pull that ended at 1000000 ms is still listed at 1600000 and dropped after that. Running
  // pulls have no end time and are kept through the done test.
  std::erase_if(pulls_, [now_ms](const auto& kv) { return kv.second.done && now_ms - kv.second.endedAt > kPullKeepMs; });
  std::vector<PullState> out;
  for (const auto& [k, v] : pulls_) out.push_back(v);
  return out;
}

// Matches whole paths only. The list decides both which POSTs need a slot and which ones
// RelayMayDo lets through, so a path added here is opened to other machines as well.
bool IsInferencePath(std::string_view rest) {
  for (std::string_view p : {"/api/chat", "/api/embed", "/api/embeddings", "/api/generate", "/v1/embeddings",
                             "/v1/completions", "/v1/chat/completions"}) {
    if (rest == p) return true;
  }
  return false;
}

bool LocalLlmPathAllowed(std::string_view rest) {
  // Two dots are refused anywhere, even inside a name such as "/a..b".
  return rest.starts_with("/") && rest.find("..") == std::string_view::npos && rest.find('\0') == std::string_view::npos;
}

bool RelayMayDo(std::string_view method, std::string_view rest) {
  // Named, not excluded: a list of what may not be done would let through
  // every way to change the models that nobody listed (a blob, a route a
  // newer Ollama adds). A download stays open, as /local-ai/models/pull is.
  if (method == "GET") return true;
  if (method != "POST") return false;
  return IsInferencePath(rest) || rest == "/api/show" || rest == "/api/pull" || rest == "/pulls";
}

runnerkit::Methods LocalLlmRoute(LocalLlmDeps deps) {
  if (!deps.pulls) deps.pulls = std::make_shared<PullTracker>();
  if (!deps.tasks) deps.tasks = std::make_shared<safego::Group>();
  // `tasks` must be set by now, because the deleter captures it to wait for the pulls. A `life`
  // passed in by the caller keeps its own way of ending.
  if (!deps.life) {
    deps.life = std::shared_ptr<std::pair<Context, std::function<void()>>>(
        new std::pair<Context, std::function<void()>>(WithCancel(Context::Background())),
        [tasks = deps.tasks](std::pair<Context, std::function<void()>>* life) {
          // The pulls end with the route: cancelled, then waited for.
          life->second();
          (void)tasks->Wait();
          delete life;
        });
  }
  // The four handlers share this one object; `life` can end only after the last of them is gone.
  auto d = std::make_shared<LocalLlmDeps>(std::move(deps));
  auto h = [d](net::ResponseWriter& w, net::Request& r) { serve(*d, w, r); };
  return {{"GET", h}, {"POST", h}, {"PUT", h}, {"DELETE", h}};
}

bool InferenceSlot::Take(net::ResponseWriter& w, const net::Request& r, localcompute::Pool& pool) {
  auto [wait_ctx, cancel] = WithTimeout(r.Context(), kSlotWait);
  auto lease = pool.Acquire(wait_ctx, true);
  // The 30 s limit covers the wait for a lease, not the work done under it.
  cancel();
  if (!lease) {
    // A full queue gives 429 with a hint to retry after 2 s; other failures, such as the wait
    // running out, give 408.
    const bool full = Is(lease.error(), localcompute::ErrQueueFull);
    if (full) w.Header().Set("Retry-After", "2");
    (void)runnerkit::WriteErr(w, full ? 429 : 408, "local_compute_busy", lease.error().Message());
    return false;
  }
  // Gives back a lease from an earlier Take before its release function is overwritten and lost.
  // It is called without a check, so release_ has to be callable from the start.
  release_();
  release_ = std::move(*lease);
  return true;
}

}  // namespace qvl::localai
