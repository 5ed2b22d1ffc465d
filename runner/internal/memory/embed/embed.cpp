/*
 * Turns texts into embedding vectors through an Ollama server, an OpenAI-style HTTP endpoint or a
 * child process. Both HTTP embedders check that the texts may go to the host, mask credentials,
 * send, and then compare the number and width of the vectors with what was asked. The sidecar
 * exchanges one JSON line per request with its child and starts that child on demand. Assemble
 * lists the configured embedders in order of preference, and First passes each call to the first
 * one that is ready. Ollama caches its readiness and room answers under separate mutexes; the
 * sidecar guards its process and its lasting error with one.
 */
#include "runner/internal/memory/embed/embed.hpp"

#include <unistd.h>

#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/base/time.hpp"
#include "platform/proc/proc.hpp"
#include "platform/base/text.hpp"
#include "platform/net/client.hpp"
#include "platform/net/loopback.hpp"
#include "runner/internal/foundation/secretmask/secretmask.hpp"

namespace qvl::embed {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kTimeout = 30s;
// 64 MiB, the most an embedding reply may bring into memory.
constexpr size_t kMaxReply = size_t{64} << 20;

// One client for all embedders, built on first use; the language makes that first initialisation
// safe across threads.
const net::Client& HTTP() {
  static const net::Client client;
  return client;
}

// Cuts a server's error body to 200 bytes, so that an HTML error page does not fill the message.
std::string Snippet(std::string_view body) {
  std::string t = base::TrimSpace(body);
  if (t.size() > 200) t.resize(200);
  return t;
}

// Lets "nomic-embed-text" and "nomic-embed-text:latest" compare as equal; other tags stay.
std::string StripLatest(std::string_view name) {
  if (name.ends_with(":latest")) name.remove_suffix(7);
  return std::string(name);
}

// Any kind other than "query" counts as a document: "notes" becomes "search_document: notes".
// Queries and passages must keep their own prefixes, or the model places them differently from
// what the index holds.
std::vector<std::string> Prefixed(std::string_view kind, const std::vector<std::string>& texts) {
  std::string_view prefix = kind == "query" ? "search_query: " : "search_document: ";
  std::vector<std::string> out;
  out.reserve(texts.size());
  for (const auto& t : texts) out.push_back(std::string(prefix) + t);
  return out;
}

// `keep_alive` is set just for Ollama's own endpoint, where it holds the model loaded for a minute
// after the call; the OpenAI form does not carry it.
base::Json Body(std::string_view model, const std::vector<std::string>& texts, bool keep_alive) {
  base::Json body = base::Json::object();
  body["input"] = base::Json(texts);
  if (keep_alive) body["keep_alive"] = "1m";
  body["model"] = std::string(model);
  return body;
}

}  // namespace

// IsNoRoom depends on both parts built here: the text that opens with kNoRoom and the wrapped
// deferral kind.
Error NoRoom(std::string_view reason) {
  std::string msg = fmt::format("{}: {}", kNoRoom, recall::ErrEmbeddingDeferred.message);
  if (!reason.empty()) msg += fmt::format(": {}", reason);
  return Error(std::move(msg), recall::ErrEmbeddingDeferred);
}

// The kind alone is not enough, since a deferral for another reason may share it; the opening text
// tells them apart.
bool IsNoRoom(const Error& err) {
  return Is(err, recall::ErrEmbeddingDeferred) && err.Message().starts_with(kNoRoom);
}

// `what` opens each error so the caller's name shows. An empty list is valid and gives no vectors,
// which is why callers compare the count with their texts themselves.
Result<Vectors> DecodeVectors(std::string_view what, const base::Json& list) {
  if (!list.is_array()) return Failf("{}: the reply holds no list of vectors", what);
  Vectors out;
  out.reserve(list.size());
  for (const auto& v : list.as_array()) {
    if (!v.is_array()) return Failf("{}: a vector is not a list of numbers", what);
    std::vector<float> vec;
    vec.reserve(v.size());
    for (const auto& n : v.as_array()) {
      double d = n.as_double();
      // A value such as 1e39 is finite as a double but above the float maximum of about 3.4e38,
      // and casting it would be undefined behaviour. The range test therefore has to come before
      // the cast.
      if (!n.is_number() || !std::isfinite(d) || std::fabs(d) > std::numeric_limits<float>::max()) {
        return Failf("{}: a vector holds a value that is not a 32-bit number", what);
      }
      vec.push_back(static_cast<float>(d));
    }
    out.push_back(std::move(vec));
  }
  return out;
}

// Sends the texts just as given: masking, prefixes and the check on the host are the caller's
// part, and so are the count and width of the result.
Result<Vectors> PostOpenAIEmbeddings(const Context& ctx, std::string_view endpoint, std::string_view token,
                                     std::string_view model, const std::vector<std::string>& texts,
                                     base::Duration timeout) {
  net::ClientRequest req;
  req.method = "POST";
  req.url = std::string(endpoint);
  req.header.Set("Content-Type", "application/json");
  // Ollama's fallback passes an empty token, and then no Authorization header is sent.
  if (!token.empty()) req.header.Set("Authorization", "Bearer " + std::string(token));
  req.body = base::Marshal(Body(model, texts, false));
  req.timeout = timeout;
  req.max_body = kMaxReply;
  auto resp = HTTP().Do(ctx, req);
  if (!resp) return Failf("embed {}: {}", endpoint, resp.error().Message());
  if (resp->status != 200) return Failf("embed {}: HTTP {} {}", endpoint, resp->status, Snippet(resp->body));
  auto j = base::Unmarshal(resp->body);
  if (!j) return Failf("embed {}: {}", endpoint, j.error().Message());
  if (!j->is_object() || !(*j)["data"].is_array()) return Failf("embed {}: the reply holds no data list", endpoint);
  // Gathers the embeddings into a plain list of lists, so that both reply forms go through the
  // same checks in DecodeVectors.
  base::Json list = base::Json::array();
  for (const auto& d : (*j)["data"].as_array()) list.as_array().push_back(d["embedding"]);
  return DecodeVectors(fmt::format("embed {}", endpoint), list);
}

Ollama::Ollama(std::string_view base, std::string_view model, int dim, localcompute::Pool* pool)
    : model_(model.empty() ? "nomic-embed-text" : std::string(model)), dim_(dim < 1 ? 768 : dim), pool_(pool) {
  std::string b = base::TrimSpace(base);
  if (b.ends_with("/v1")) b.resize(b.size() - 3);
  while (b.ends_with("/")) b.pop_back();
  base_ = b.empty() ? "http://127.0.0.1:11434" : b;
}

// Ready only if the server answers and also lists the model, since a running server without it
// could not embed. There is no caller's context here, so the 800 ms timeout is what bounds the
// wait.
bool Ollama::Probe() const {
  net::ClientRequest req;
  req.url = base_ + "/api/tags";
  req.timeout = 800ms;
  req.max_body = 4 << 20;
  auto resp = HTTP().Do(Context::Background(), req);
  if (!resp || resp->status != 200) return false;
  auto j = base::Unmarshal(resp->body);
  if (!j || !j->is_object() || !(*j)["models"].is_array()) return false;
  std::string want = StripLatest(model_);
  for (const auto& m : (*j)["models"].as_array()) {
    std::string name = StripLatest(m["name"].as_string());
    // Without a tag in the wanted name any tag will do: "m" matches "m:v2". With one, "m:v1" does
    // not match "m:v2". The added colon keeps "m" from matching "m-large".
    if (name == want || name.starts_with(want + ":")) return true;
  }
  return false;
}

bool Ollama::leaves() const { return !net::IsLoopbackHost(net::URLHost(base_)); }

bool Ollama::Ready() const {
  // A server on another machine that the passages may not go to is no
  // embedder of this runner: the next one of a list answers instead.
  if (leaves() && !(may_leave && may_leave(net::URLHost(base_)))) return false;
  // Held during the probe, so callers arriving together wait for one request and share its answer.
  // The host permission above is outside the cache and takes effect at once when it changes.
  std::lock_guard lock(mu_);
  auto now = Clock::now();
  if (ready_at_ && now - *ready_at_ < 2s) return ready_;
  ready_ = Probe();
  // The time is read again after the probe, so a slow answer still counts for its full two
  // seconds.
  ready_at_ = Clock::now();
  return ready_;
}

// Asks `room` at most once in five seconds and keeps a refusal as well as a consent: a refusal at
// second 10 is repeated until second 15. Its own mutex keeps a slow room check from holding up
// Ready.
Result<> Ollama::RoomCheck(const Context& ctx) {
  if (!room) return Ok();
  std::lock_guard lock(room_mu_);
  auto now = Clock::now();
  if (room_at_ && now - *room_at_ < 5s) {
    if (room_err_) return Fail(*room_err_);
    return Ok();
  }
  auto r = room(ctx, base_, model_);
  room_err_.reset();
  if (!r) {
    // Other failures are wrapped, so that whatever `room` reports reaches the index as a deferral
    // it can try again.
    room_err_ = IsNoRoom(r.error()) ? r.error() : NoRoom(r.error().Message());
  }
  room_at_ = Clock::now();
  if (room_err_) return Fail(*room_err_);
  return Ok();
}

// The order matters: permission and room are settled before a compute slot is taken, so a refused
// call never occupies one. The slot is then held over both HTTP attempts.
Result<Vectors> Ollama::Embed(const Context& ctx, std::string_view kind, const std::vector<std::string>& texts) {
  if (texts.empty()) return Vectors{};
  if (leaves()) {
    const std::string host = net::URLHost(base_);
    // Ready makes the same check, but Embed can be called without it, so the texts are guarded
    // here too.
    if (!may_leave || !may_leave(host)) return Failf("ollama embed: texts may not leave this machine for {}", host);
  }
  if (auto r = RoomCheck(ctx); !r) return Fail(r.error());
  bool query = kind == "query";
  localcompute::Pool& pool = pool_ != nullptr ? *pool_ : localcompute::SharedPool();
  Result<localcompute::Lease> lease = [&]() -> Result<localcompute::Lease> {
    if (!query) return pool.Acquire(ctx, false);
    // The 250 ms limit covers only the wait for a slot; the requests below use the caller's own
    // context.
    auto [wait_ctx, cancel] = WithTimeout(ctx, 250ms);
    auto l = pool.Acquire(wait_ctx, true);
    cancel();
    return l;
  }();
  if (!lease) return Fail(lease.error());
  // Gives the slot back on every return path below. It refers to `lease`, which is declared
  // earlier and so outlives it.
  struct Give {
    localcompute::Lease& l;
    ~Give() { l(); }
  } give{*lease};

  // The server may be another machine's (a base named by the environment),
  // and what it is sent is the person's files and notes: no credential of
  // theirs goes with them.
  std::vector<std::string> input = Prefixed(kind, secretmask::MaskAll(texts).texts);
  // Tries Ollama's own endpoint first. Any failure, an unreadable reply included, leads to the
  // OpenAI form on the same server; if that fails too, its error is the one returned.
  auto native = [&]() -> Result<Vectors> {
    net::ClientRequest req;
    req.method = "POST";
    req.url = base_ + "/api/embed";
    req.header.Set("Content-Type", "application/json");
    req.body = base::Marshal(Body(model_, input, true));
    req.timeout = kTimeout;
    req.max_body = kMaxReply;
    auto resp = HTTP().Do(ctx, req);
    if (!resp) return Failf("ollama embed: {}", resp.error().Message());
    if (resp->status != 200) return Failf("ollama embed: HTTP {} {}", resp->status, Snippet(resp->body));
    auto j = base::Unmarshal(resp->body);
    if (!j) return Failf("ollama embed: {}", j.error().Message());
    return DecodeVectors("ollama embed", (*j)["embeddings"]);
  }();
  Vectors vecs;
  if (native) {
    vecs = std::move(*native);
  } else {
    auto alt = PostOpenAIEmbeddings(ctx, base_ + "/v1/embeddings", "", model_, input, kTimeout);
    if (!alt) return Fail(alt.error());
    vecs = std::move(*alt);
  }
  // Must come before the width check: `texts` is not empty here, so equal counts mean that vecs[0]
  // exists.
  if (vecs.size() != texts.size()) return Failf("ollama embed: got {} vectors for {} texts", vecs.size(), texts.size());
  if (static_cast<int>(vecs[0].size()) != dim_) return Failf("ollama embed: dim {}, expected {}", vecs[0].size(), dim_);
  return vecs;
}

OpenAI::OpenAI(std::string_view url, std::string_view token, std::string_view model, int dim)
    : token_(token), model_(model.empty() ? "text-embedding-3-small" : std::string(model)), dim_(dim < 1 ? 1536 : dim) {
  std::string u = base::TrimSpace(url);
  while (u.ends_with("/")) u.pop_back();
  url_ = u;
}

std::string OpenAI::Endpoint() const {
  if (url_.ends_with("/embeddings")) return url_;
  std::string u = url_;
  if (u.ends_with("/v1")) u.resize(u.size() - 3);
  return u + "/v1/embeddings";
}

Result<Vectors> OpenAI::Embed(const Context& ctx, std::string_view kind, const std::vector<std::string>& texts) {
  if (texts.empty()) return Vectors{};
  std::string endpoint = Endpoint();
  std::string host = net::URLHost(endpoint);
  // A server on this machine needs neither permission nor https. For others both checks come
  // before anything is sent.
  if (!net::IsLoopbackHost(host)) {
    if (!may_leave || !may_leave(host)) {
      return Failf("cloud embed: texts may not leave this machine for {}", host);
    }
    // Lower-cased for the comparison, because a URL scheme may be written in capitals.
    if (!token_.empty() && !base::ToLower(endpoint).starts_with("https://")) {
      return Failf("cloud embed: {} is plain http; the token is sent only over https", host);
    }
  }
  // The passages are the person's files and notes, and this endpoint is
  // most often a provider's: what is sent carries no credential.
  std::vector<std::string> masked = secretmask::MaskAll(texts).texts;
  // The search prefixes belong to the nomic models; for others they would be just more words in
  // the text.
  std::vector<std::string> input =
      base::ToLower(model_).find("nomic") != std::string::npos ? Prefixed(kind, masked) : std::move(masked);
  auto vecs = PostOpenAIEmbeddings(ctx, endpoint, token_, model_, input, kTimeout);
  if (!vecs) return Fail(vecs.error());
  if (vecs->size() != texts.size()) return Failf("cloud embed: got {} vectors for {} texts", vecs->size(), texts.size());
  if (static_cast<int>((*vecs)[0].size()) != dim_) {
    return Failf("cloud embed: dim {}, expected {}", (*vecs)[0].size(), dim_);
  }
  return vecs;
}

// List order is preference, and null entries are skipped. The pointer stays owned by `list_`, so
// it is valid only as long as this object.
recall::Embedder* First::Pick() const {
  for (const auto& e : list_) {
    if (e && e->Ready()) return e.get();
  }
  return nullptr;
}

// 0 stands for no ready member. Dim, Model and Embed each pick again, so calls made one after
// another can speak for different members when readiness changes.
int First::Dim() const {
  auto* e = Pick();
  return e != nullptr ? e->Dim() : 0;
}

std::string First::Model() const {
  auto* e = Pick();
  return e != nullptr ? e->Model() : "";
}

bool First::Ready() const { return Pick() != nullptr; }

Result<Vectors> First::Embed(const Context& ctx, std::string_view kind, const std::vector<std::string>& texts) {
  auto* e = Pick();
  if (e == nullptr) return Fail(Error(recall::ErrNoEmbedder));
  return e->Embed(ctx, kind, texts);
}

// ---- the sidecar ----

Sidecar::~Sidecar() {
  std::lock_guard lock(mu_);
  stopLocked();
}

// The caller must hold mu_. Without a child it does nothing, so failure paths can call it freely.
void Sidecar::stopLocked() {
  if (proc_) proc_->Stop();
  proc_.reset();
}

// Says whether a start is worth trying, without starting the child. The lock is dropped before the
// file check, but an Embed in progress holds it, so this can wait for that exchange.
bool Sidecar::Ready() const {
  {
    std::lock_guard lock(mu_);
    if (!broken_.empty()) return false;
  }
  auto info = base::Stat(bin);
  return !bin.empty() && info && !info->is_dir;
}

int64_t Sidecar::Pid() const {
  std::lock_guard lock(mu_);
  return proc_ && !proc_->Exited() ? proc_->Pid() : 0;
}

// mu_ is held from start to reply, because the child's requests and replies share one stream and
// must not mix.
Result<Vectors> Sidecar::Embed(const Context& ctx, std::string_view kind, const std::vector<std::string>& texts) {
  if (texts.empty()) return Vectors{};
  std::lock_guard lock(mu_);
  // A child that ended by itself is dropped here, so that the block below starts a new one.
  if (proc_ && proc_->Exited()) proc_.reset();
  if (!proc_) {
    if (!broken_.empty()) return Fail(Error(broken_));
    auto info = base::Stat(bin);
    if (bin.empty() || !info || info->is_dir) return Failf("embed sidecar not found at {}", bin);
    auto st = engineproc::StartSidecar(bin, {}, env, model, engineproc::Kind::kEmbed, "embed sidecar");
    if (st.err) {
      // A failed start can still come with a process, which must be stopped or it would run on
      // without an owner.
      if (st.proc) st.proc->Stop();
      // Avoids naming the failed step twice in one message.
      if (base::HasPrefix(st.err->Message(), "start embed sidecar")) return Fail(*st.err);
      return Fail(Wrap(*st.err, "start embed sidecar"));
    }
    proc_ = st.proc;
  }
  // The child gets the kind as a field and the texts without the prefixes the HTTP embedders add.
  base::Json req = base::Json::object();
  req["kind"] = std::string(kind);
  base::Json list = base::Json::array();
  for (const auto& t : texts) list.as_array().emplace_back(t);
  req["texts"] = std::move(list);
  auto line = proc_->Ask(ctx, base::Marshal(req), timeout);
  if (!line) {
    // A caller that gave up leaves the engine running; its late reply is
    // dropped before the next request is answered.
    if (ctx.Done()) return Fail(line.error());
    // Refers into `line`, not into the process, so it can still be read after stopLocked.
    const std::string& msg = line.error().Message();
    stopLocked();
    if (base::Contains(msg, "did not answer in time")) {
      return Failf("embed sidecar timed out after {}", base::FormatDuration(timeout));
    }
    if (base::Contains(msg, "stopped reading")) return Fail(Wrap(line.error(), "embed sidecar is gone"));
    return Fail(Wrap(line.error(), "embed sidecar closed"));
  }
  auto reply = base::Unmarshal(*line);
  // Turns a reply such as [1] into an error, so that it is handled like broken JSON and `find`
  // below sees only objects.
  if (reply && !reply->is_object()) reply = Fail(Errorf("json: cannot unmarshal {} into the reply", reply->type_name()));
  if (!reply) {
    stopLocked();
    return Fail(Wrap(reply.error(), "embed sidecar spoke gibberish"));
  }
  // An error the engine reports is kept in `broken_`: Ready turns false, First moves on to the
  // next member, and no new child is started.
  if (const base::Json* e = reply->find("error"); e != nullptr && e->is_string() && !e->as_string().empty()) {
    broken_ = e->as_string();
    stopLocked();
    return Fail(Error(broken_));
  }
  const base::Json* vecs = reply->find("vectors");
  // A missing list is read as an empty one and so ends as "0 vectors for 3 texts" below, which
  // leaves the child running.
  auto vectors = DecodeVectors("embed sidecar", vecs != nullptr ? *vecs : base::Json::array());
  if (!vectors) {
    stopLocked();
    return Fail(Wrap(vectors.error(), "embed sidecar spoke gibberish"));
  }
  if (vectors->size() != texts.size()) {
    return Failf("embed sidecar returned {} vectors for {} texts", vectors->size(), texts.size());
  }
  const base::Json* d = reply->find("dim");
  // A missing or non-numeric width counts as 0 and fails against any positive `dim`.
  const int64_t got = d != nullptr && d->is_number() ? d->as_int() : 0;
  if (got != dim) return Failf("embed sidecar returned dim {}, expected {}", got, dim);
  return std::move(*vectors);
}

// Each candidate must be a file this process may execute. Directories are ruled out separately,
// since they usually carry the execute bit too.
std::string FindSidecar(const std::function<std::string(std::string_view)>& getenv, std::string_view exe_dir,
                        const std::vector<std::string>& engines_dirs) {
  auto runnable = [](const std::string& p) {
    auto info = base::Stat(p);
    return info && !info->is_dir && ::access(p.c_str(), X_OK) == 0;
  };
  if (std::string named = getenv ? base::TrimSpace(getenv("RECALL_EMBED_BIN")) : std::string(); !named.empty()) {
    // A named program that cannot run ends the search with "", so a wrong setting does not quietly
    // select another copy.
    return runnable(named) ? named : std::string();
  }
  if (!exe_dir.empty()) {
    if (std::string p = base::Join(exe_dir, "qvl-embed"); runnable(p)) return p;
  }
  for (const auto& dir : engines_dirs) {
    if (std::string p = base::Join(dir, "qvl-embed", "qvl-embed"); runnable(p)) return p;
  }
  if (auto found = proc::LookPath("qvl-embed")) return *found;
  return "";
}

// The order of `list` decides who answers: local Ollama server first, then the sidecar, then the
// configured endpoint. A missing `getenv` reads as every variable being unset.
std::shared_ptr<recall::Embedder> Assemble(const AssembleConfig& setup) {
  auto env = [&](std::string_view name) { return setup.getenv ? setup.getenv(name) : std::string(); };
  std::string base = env("RECALL_OLLAMA_URL");
  if (base.empty()) base = env("LOCAL_LLM_URL");
  auto ollama = std::make_shared<Ollama>(base, env("RECALL_OLLAMA_MODEL"), 768, setup.pool);
  ollama->room = setup.room;
  ollama->may_leave = setup.may_leave;
  std::vector<std::shared_ptr<recall::Embedder>> list = {ollama};
  if (!setup.sidecar_bin.empty()) {
    auto side = std::make_shared<Sidecar>();
    side->bin = setup.sidecar_bin;
    side->model = "multilingual-e5-small-q8_0";
    side->dim = 384;
    if (!setup.sidecar_model.empty()) side->env.push_back("QVL_EMBED_MODEL=" + setup.sidecar_model);
    list.push_back(side);
  }
  if (std::string url = env("RECALL_EMBED_URL"); !url.empty()) {
    int dim = 1536;
    if (std::string d = base::TrimSpace(env("RECALL_EMBED_DIM")); !d.empty()) {
      dim = 768;
      int n = 0;
      auto [end, ec] = std::from_chars(d.data(), d.data() + d.size(), n);
      // The whole text must be a positive number: "512" gives 512, while "512x" stops at the x and
      // falls back to 768, as do "0" and "-5".
      if (ec == std::errc() && end == d.data() + d.size() && n > 0) dim = n;
    }
    auto cloud = std::make_shared<OpenAI>(url, env("RECALL_EMBED_TOKEN"), env("RECALL_EMBED_MODEL"), dim);
    cloud->may_leave = setup.may_leave;
    list.push_back(cloud);
  }
  if (list.size() == 1) return list[0];
  return std::make_shared<First>(std::move(list));
}

}  // namespace qvl::embed
