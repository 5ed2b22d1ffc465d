/*
 * Serves the runner's HTTP routes for local models: status, plan, install, run, stop, remove,
 * speech to text, embeddings, and a proxy to the running language model. Routes builds the table
 * once, and its handlers share one read-only set of services. Each request first passes the check
 * that the models service exists; then its handler reads the input, calls that service and writes
 * the reply. Helpers that can refuse a request write the error reply themselves, so their caller
 * must return at once and write nothing more.
 */
#include "runner/internal/server/modelroutes/modelroutes.hpp"

#include <optional>
#include <string>

#include <fmt/format.h>

#include "platform/base/json_fields.hpp"
#include "platform/base/json_map.hpp"
#include "platform/base/text.hpp"
#include "platform/net/client.hpp"
#include "platform/net/http.hpp"
#include "platform/net/proxy.hpp"
#include "platform/runnerkit/reply.hpp"
#include "runner/internal/foundation/secretmask/secretmask.hpp"
#include "runner/internal/memory/recall/index.hpp"
#include "runner/internal/models/engineproc/engineproc.hpp"
#include "runner/internal/models/localai/llmproxy.hpp"
#include "runner/internal/models/localai/runtime.hpp"
#include "runner/internal/models/localcompute/localcompute.hpp"
#include "runner/internal/models/localmodels/localmodels.hpp"
#include "runner/internal/models/piper/piper.hpp"

namespace qvl::modelroutes {
namespace {

using base::Json;
using net::Request;
using net::ResponseWriter;

constexpr size_t kOptionalBodyMax = size_t{64} << 10;
// Base64 takes four characters for three bytes, so 64 MiB of body carries about 48 MiB of sound.
constexpr size_t kTranscribeMax = size_t{64} << 20;
// Applies only when HandleLlm has to change the chat request, which means holding it whole in
// memory.
constexpr size_t kChatBodyMax = size_t{8} << 20;

// Filled by Routes and const from then on. The handlers' closures own it together, so it lives as
// long as any of them.
struct Shared {
  Deps deps;
  std::shared_ptr<const net::Client> client;
  // The status page and the proxy's inference slot both go through here, so the numbers shown
  // belong to the pool that is really used.
  localcompute::Pool& pool() const { return deps.pool ? *deps.pool : localcompute::SharedPool(); }
};
using SharedPtr = std::shared_ptr<const Shared>;

// On false the 503 is already written. One calls this before each handler, which is why the
// handlers use deps.models without a check of their own.
bool ModelsReady(ResponseWriter& w, const Shared& s) {
  if (s.deps.models) return true;
  (void)runnerkit::WriteErr(w, 503, "models_unavailable", "this runner was started without the local models service");
  return false;
}

// The body of install, run, stop and remove.
struct ModelsBody {
  std::string id;
  std::string kind;
  bool confirm = false;
  std::string base;
};

// The four requests share one set of fields; a handler ignores those it has no use for, as stop
// does with `confirm`.
constexpr auto kModelsBodyFields =
    base::JsonFields(base::Key("id", &ModelsBody::id), base::Key("kind", &ModelsBody::kind),
                     base::Key("confirm", &ModelsBody::confirm), base::Key("base", &ModelsBody::base));
Result<> FromJSON(const Json& v, ModelsBody& b) { return base::DecodeFields(v, b, "models body", kModelsBodyFields); }

// At most 64 KiB of the body; empty or white space leaves `out` as it is.
Result<> OptionalBody(Request& r, ModelsBody& out) {
  std::string body;
  char buf[8192];
  net::BodyReader& in = r.Body();
  // Reads pieces of up to 8 KiB, and the min keeps the last one within the limit. A longer body is
  // cut at 65536 bytes and parsed as it then stands.
  while (body.size() < kOptionalBodyMax) {
    auto n = in.Read(buf, std::min(sizeof buf, kOptionalBodyMax - body.size()));
    if (!n || *n == 0) break;  // read errors end the body
    body.append(buf, *n);
  }
  // No body is not an error: the caller goes on with the defaults, an empty id and confirm false.
  if (base::TrimSpace(body).empty()) return Ok();
  auto v = base::Unmarshal(body);
  if (!v) return Fail(v.error());
  return FromJSON(*v, out);
}

// The body, or none with 400 written, saying what to `send`, when it does
// not read.
std::optional<ModelsBody> BodyOr400(Request& r, ResponseWriter& w, std::string_view send) {
  ModelsBody body;
  if (!OptionalBody(r, body)) {
    (void)runnerkit::WriteErr(w, 400, "bad_request", send);
    return std::nullopt;
  }
  return body;
}

// The model a body {id} names; none with 400 written when it names none.
std::optional<std::string> NamedModel(Request& r, ResponseWriter& w) {
  ModelsBody body;
  // A request without a body passes OptionalBody, so the empty id has to be caught here.
  if (!OptionalBody(r, body) || body.id.empty()) {
    (void)runnerkit::WriteErr(w, 400, "bad_request", "send {id}");
    return std::nullopt;
  }
  return body.id;
}

// ---- GET /models ----

Json OllamaBrief(const localai::Status& st, const localai::HostOllama& host) {
  const std::string situation = localai::Situation(st, host);
  Json o = Json::object();
  o["situation"] = situation;
  o["state"] = st.state;
  // An OLLAMA_HOST behind a proxy may carry a login: never its password.
  o["endpoint"] = secretmask::Mask(st.endpoint).text;
  o["endpointKind"] = st.endpointKind;
  Json models = Json::array();
  for (const auto& m : st.models) models.as_array().emplace_back(m);
  o["models"] = std::move(models);
  if (!st.error.empty()) o["error"] = st.error;
  return o;
}

void HandleModels(const Shared& s, ResponseWriter& w, Request& r) {
  // With no privacy callback the machine counts as "personal", and the details of the recall index
  // are shown.
  const std::string privacy = s.deps.privacy ? s.deps.privacy() : std::string("personal");
  Json out = localmodels::ToJSON(s.deps.models->Status());
  // Without a relay callback the reply still has a "relay" object, so clients need no special case
  // for it.
  out["relay"] = s.deps.relay ? s.deps.relay() : Json{{"state", "unpaired"}, {"since", 0}};
  out["compute"] = localcompute::ToJSON(s.pool().Snapshot());
  if (s.deps.ollama) {
    // Ollama is a separate service that may be slow to answer; three seconds keep it from holding
    // up the rest of the status.
    auto [ctx, cancel] = WithTimeout(r.Context(), std::chrono::seconds(3));
    const localai::Status st = s.deps.ollama->Status(ctx);
    out["ollama"] = OllamaBrief(st, st.host);
    cancel();
  }
  if (s.deps.recall) {
    const recall::Status st = s.deps.recall->Stat();
    Json rb = Json::object();
    rb["vectorReady"] = st.VectorReady;
    rb["model"] = st.Model;
    rb["indexing"] = st.Indexing;
    // The index's size and its last error say what this machine holds;
    // a work machine keeps them to itself.
    if (privacy == "personal") {
      // Zeros are left out as well, so a missing count can mean either an empty index or a machine
      // that keeps it to itself.
      if (st.Embedded != 0) rb["embedded"] = static_cast<int64_t>(st.Embedded);
      if (st.Chunks != 0) rb["chunks"] = static_cast<int64_t>(st.Chunks);
      if (!st.LastError.empty()) rb["lastError"] = st.LastError;
    }
    out["recall"] = std::move(rb);
  }
  const piper::Piper p = s.deps.home.empty() ? piper::Find() : piper::FindIn(s.deps.home);
  const std::vector<piper::Voice> voices = piper::Voices(p);
  Json tts = Json::object();
  // Speech needs both the program and at least one voice. With the program alone, "bin" is given
  // but "ready" stays false.
  tts["ready"] = !p.Bin.empty() && !voices.empty();
  if (!p.Bin.empty()) tts["bin"] = p.Bin;
  Json list = Json::array();
  for (const auto& v : voices) list.as_array().push_back(piper::ToJSON(v));
  tts["voices"] = std::move(list);
  out["tts"] = std::move(tts);
  out["privacy"] = privacy;
  // The order of the reply: the service's status, then the neighbours.
  Json ordered = Json::object();
  // Only the keys in this list reach the client: a field added above must be named here too or it
  // is dropped. Keys that were not set, such as "ollama" without that service, are skipped.
  for (std::string_view k : {"dir", "enginesDir", "models", "engines", "jobs", "running", "checkedAt", "ollama",
                             "relay", "compute", "recall", "tts", "privacy"}) {
    if (const Json* v = out.find(k)) ordered[std::string(k)] = *v;
  }
  w.Header().Set("Cache-Control", "no-store");
  (void)runnerkit::WriteJSONValue(w, 200, ordered);
}

void HandlePlan(const Shared& s, ResponseWriter& w, Request& r) {
  auto [ctx, cancel] = WithTimeout(r.Context(), std::chrono::seconds(10));
  auto plan = s.deps.models->Plan(ctx, r.Query("id"), r.Query("kind"));
  cancel();
  // True means the plan failed and the error reply has been written. The other handlers use
  // WriteFailed in the same way.
  if (runnerkit::WriteFailed(w, plan, 400, "bad_model")) return;
  (void)runnerkit::WriteJSONValue(w, 200, localmodels::ToJSON(*plan));
}

// Works in two steps. Without `confirm` nothing is installed: the client gets 409 with the plan
// and its effect to show to the user. It then sends the same body with confirm true, which skips
// the plan and starts the job.
void HandleInstall(const Shared& s, ResponseWriter& w, Request& r) {
  const auto body = BodyOr400(r, w, "body must be JSON: {id, kind?, confirm}");
  if (!body) return;
  if (!body->confirm) {
    auto [ctx, cancel] = WithTimeout(r.Context(), std::chrono::seconds(10));
    auto plan = s.deps.models->Plan(ctx, body->id, body->kind);
    cancel();
    if (runnerkit::WriteFailed(w, plan, 400, "bad_model")) return;
    Json o = Json::object();
    o["error"] = "needs_confirmation";
    o["message"] = plan->effect;
    o["plan"] = localmodels::ToJSON(*plan);
    (void)runnerkit::WriteJSONValue(w, 409, o);
    return;
  }
  // Answered with 202 and not 200, because what comes back is a job and not a finished install.
  auto job = s.deps.models->InstallFor(body->id, body->kind, body->base);
  if (runnerkit::WriteFailed(w, job, 400, "bad_model")) return;
  (void)runnerkit::WriteJSONValue(w, 202, localmodels::ToJSON(*job));
}

// The answer to a failed run.
void WriteRunFailure(ResponseWriter& w, const Error& err) {
  // An empty reason means the error did not come with an engine reason; such errors are sorted by
  // their text further down.
  const std::string reason = engineproc::ReasonOf(err);
  if (!reason.empty()) {
    // These defaults also serve a reason not listed below: the client still gets its code, with
    // 502 and the general message. A missing engine or build is 424, as something else must be
    // installed before the run can work.
    int status = 502;
    std::string message = "The local model could not start.";
    if (reason == "engine_no_build") {
      status = 424;
      message =
          "There is no ready local model engine for this computer yet. Use a cloud model, or install llama.cpp "
          "yourself (on a Mac, Homebrew has it).";
    } else if (reason == "engine_missing") {
      status = 424;
      message = "The local model engine is not installed yet. Install it and try again.";
    } else if (reason == "engine_exited") {
      message =
          "The local model stopped while loading. It may need more memory than is free right now: close something "
          "heavy, or pick a smaller model.";
    } else if (reason == "engine_load_timeout") {
      message = "The local model took too long to load. Try again, or pick a smaller model.";
    } else if (reason == "engine_start_failed") {
      message = "The local model engine could not start on this computer. Reinstalling it usually helps.";
    }
    (void)runnerkit::WriteErr(w, status, reason, message);
    return;
  }
  // Recognized by its wording alone, so a change to that text in the models service would turn
  // this 404 into a 502.
  if (base::Contains(err.Message(), "not installed")) {
    (void)runnerkit::WriteErr(w, 404, "model_absent", err.Message());
    return;
  }
  (void)runnerkit::WriteErr(w, 502, "engine_failed", err.Message());
}

void HandleRun(const Shared& s, ResponseWriter& w, Request& r) {
  auto id = NamedModel(r, w);
  if (!id) return;
  // Much longer than the ten seconds for a plan, since a run may have to wait for the engine to
  // load the model.
  auto [ctx, cancel] = WithTimeout(r.Context(), std::chrono::seconds(240));
  auto run = s.deps.models->Run(ctx, *id);
  cancel();
  if (!run) return WriteRunFailure(w, run.error());
  (void)runnerkit::WriteJSONValue(w, 200, localmodels::ToJSON(*run));
}

void HandleStop(const Shared& s, ResponseWriter& w, Request& r) {
  // Unlike run and remove, stop accepts a body without an id and hands the empty id on to the
  // service.
  const auto body = BodyOr400(r, w, "send {id} or {}");
  if (!body) return;
  (void)runnerkit::WriteJSONValue(w, 200, Json{{"stopped", s.deps.models->Stop(body->id)}});
}

void HandleRemove(const Shared& s, ResponseWriter& w, Request& r) {
  // A request that names no model is refused here, before Remove is called.
  auto id = NamedModel(r, w);
  if (!id) return;
  if (runnerkit::WriteFailed(w, s.deps.models->Remove(*id), 400, "remove_failed")) return;
  (void)runnerkit::WriteJSONValue(w, 200, Json{{"removed", *id}});
}

void HandleTranscribe(const Shared& s, ResponseWriter& w, Request& r) {
  auto bad = [&] {
    (void)runnerkit::WriteErr(w, 400, "bad_request", "send {pcm: base64 Int16LE, rate, channels?}");
  };
  auto raw = r.ReadBody(kTranscribeMax);
  if (!raw) return bad();
  auto v = base::Unmarshal(*raw);
  if (!v || !v->is_object()) return bad();
  // The fields are read first and f.ok is checked once after them, so a wrong type in any of them
  // ends in the same 400. A missing `rate` is refused too, but `channels` is optional and passed
  // on unchecked.
  runnerkit::Fields f{*v};
  const std::string pcm = f.str("pcm");
  const int64_t rate = f.integer("rate");
  const int64_t channels = f.integer("channels");
  if (!f.ok || pcm.empty() || rate == 0) return bad();
  // `pcm` is still base64 text at this point; the handler does not decode it.
  auto text = s.deps.models->Transcribe(r.Context(), pcm, rate, channels);
  if (runnerkit::WriteFailed(w, text, 503, "speech_failed")) return;
  (void)runnerkit::WriteJSONValue(w, 200, Json{{"text", *text}});
}

void HandleEmbed(const Shared& s, ResponseWriter& w, Request& r) {
  auto bad = [&] {
    (void)runnerkit::WriteErr(w, 400, "bad_request", "send {kind: query|passage, texts: [...]}");
  };
  auto v = runnerkit::DecodeJSONValue(r);
  if (!v || !v->is_object()) return bad();
  runnerkit::Fields f{*v};
  std::string kind = f.str("kind");
  const std::vector<std::string> texts = f.strings("texts");
  if (!f.ok || texts.empty()) return bad();
  // An empty kind is filled in only after the checks, so a body with just `texts` is treated as a
  // query.
  if (kind.empty()) kind = "query";
  auto got = s.deps.models->Embed(r.Context(), kind, texts);
  if (runnerkit::WriteFailed(w, got, 503, "embed_failed")) return;
  Json vectors = Json::array();
  for (const auto& vec : got->vectors) {
    Json row = Json::array();
    // JSON numbers are held as doubles; widening a float to double loses nothing.
    for (float x : vec) row.as_array().emplace_back(static_cast<double>(x));
    vectors.as_array().push_back(std::move(row));
  }
  Json o = Json::object();
  o["dim"] = int64_t{got->dim};
  o["vectors"] = std::move(vectors);
  (void)runnerkit::WriteJSONValue(w, 200, o);
}

// ---- the language model proxy ----

void HandleLlm(const Shared& s, ResponseWriter& w, Request& r) {
  // The steps run from cheap to costly: is a model running, is the path allowed, is there a free
  // slot, and only then the adapters and the body. The model's id and address are taken once here,
  // so the whole request uses the same ones.
  auto at = s.deps.models->LlamaEndpoint();
  if (!at) {
    (void)runnerkit::WriteErr(w, 503, "llm_absent",
                              "no language model is running here: `qvl models run qwen2.5-0.5b`, or press Run in the IDE");
    return;
  }
  // The decoded path is checked and that same path is forwarded, so an
  // escaped dot segment cannot slip past the check.
  std::string rest(base::TrimPrefix(r.Path(), "/models/llm"));
  // "/models/llm/v1/models" leaves "/v1/models"; the bare prefix leaves nothing and becomes "/".
  if (rest.empty()) rest = "/";
  if (!localai::LocalLlmPathAllowed(rest)) {
    (void)runnerkit::WriteErr(w, 400, "bad_path", "that path is not allowed");
    return;
  }
  const bool inference = r.Method() == "POST" && localai::IsInferencePath(rest);
  // Declared outside the `if` so that it lives until the function returns, after the proxied
  // answer has ended. Inside a narrower block the slot would be gone before the model began to
  // work. When Take gives false it has already replied.
  localai::InferenceSlot slot;
  if (inference && !slot.Take(w, r, s.pool())) return;
  // This variable has the name of the namespace, but `base::` still finds the namespace, because a
  // lookup before `::` ignores variables.
  const std::string& base = at->endpoint;
  if (!(base::HasPrefix(base, "http://") || base::HasPrefix(base, "https://")) ||
      base.find("://") + 3 >= base.size()) {
    (void)runnerkit::WriteErr(w, 502, "llm_endpoint", fmt::format("parse {}: the address names no host", base::Quote(base)));
    return;
  }
  net::ProxyTarget to;
  to.base = base;
  while (!to.base.empty() && to.base.back() == '/') to.base.pop_back();
  to.path = rest;
  // The token in the query and the Authorization header are meant for the runner, so neither is
  // passed on to the model server.
  to.query = runnerkit::QueryWithoutToken(r.RawQuery());
  to.drop_request_fields = {"Authorization", "X-Qvl-Skill"};
  if (inference) {
    const std::string skill = base::TrimSpace(r.Header().Get("X-Qvl-Skill"));
    r.Header().Del("X-Qvl-Skill");
    // The result has two layers: an error means the skill is not known and gives 400, while a
    // success may still hold no scales. In that case the body is not read here and the request
    // goes on unchanged.
    auto scales = engineproc::LoraScales(s.deps.models->LlamaAdapters(), skill);
    if (runnerkit::WriteFailed(w, scales, 400, "skill_unknown")) return;
    if (*scales) {
      // The scales are written into the JSON itself, so the whole request must be in memory;
      // to.body then carries the changed text in place of the incoming one.
      auto body = r.ReadBody(kChatBodyMax);
      if (!body) {
        (void)runnerkit::WriteErr(w, 400, "bad_request", "the chat request is unreadable or larger than 8 MB");
        return;
      }
      auto with = engineproc::WithLora(*body, **scales);
      if (runnerkit::WriteFailed(w, with, 400, "bad_request")) return;
      to.body = std::move(*with);
    }
  }
  // Set before the proxy runs, since headers can no longer be added once the reply has begun.
  w.Header().Set("X-Local-Model", at->id);
  // A 502 can be written only while nothing has been sent. If the model fails in the middle of its
  // answer, `replied` is true and the reply just ends there.
  if (auto failed = net::Proxy(w, r, to, *s.client); failed && !failed->replied) {
    (void)runnerkit::WriteErr(w, 502, "llm_failed", at->id + " stopped answering: " + failed->err.Message());
  }
}

// Puts one handler under one HTTP method. The closure copies the shared pointer, which keeps the
// services alive after Routes has returned.
runnerkit::Methods One(std::string method, const SharedPtr& s,
                       void (*handler)(const Shared&, ResponseWriter&, Request&)) {
  runnerkit::Methods m;
  m[std::move(method)] = [s, handler](ResponseWriter& w, Request& r) {
    if (!ModelsReady(w, *s)) return;
    handler(*s, w, r);
  };
  return m;
}

}  // namespace

std::vector<std::pair<std::string, runnerkit::Methods>> Routes(Deps deps) {
  auto s = std::make_shared<Shared>();
  // Must come before the move on the next line, which empties `deps`. Without a client from the
  // caller, one is made here and used for all proxied requests.
  s->client = deps.client ? deps.client : std::make_shared<const net::Client>();
  s->deps = std::move(deps);
  SharedPtr shared = s;
  std::vector<std::pair<std::string, runnerkit::Methods>> out;
  out.emplace_back("/models", One("GET", shared, HandleModels));
  out.emplace_back("/models/plan", One("GET", shared, HandlePlan));
  out.emplace_back("/models/install", One("POST", shared, HandleInstall));
  out.emplace_back("/models/run", One("POST", shared, HandleRun));
  out.emplace_back("/models/stop", One("POST", shared, HandleStop));
  out.emplace_back("/models/remove", One("POST", shared, HandleRemove));
  out.emplace_back("/models/transcribe", One("POST", shared, HandleTranscribe));
  out.emplace_back("/models/embed", One("POST", shared, HandleEmbed));
  runnerkit::Methods llm = One("GET", shared, HandleLlm);
  // GET and POST run the same handler; only a POST to an inference path takes a slot or has a
  // skill applied.
  llm["POST"] = llm["GET"];
  out.emplace_back("/models/llm/", std::move(llm));
  return out;
}

}  // namespace qvl::modelroutes
