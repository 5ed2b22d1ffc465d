/*
 * Serves the HTTP routes for asking questions and for planning, running and listing media
 * indexing. Register binds the routes to one shared Routes object through the host's guard. A
 * handler first checks that its part is wired, then reads and checks the input, then does the work
 * and writes one JSON reply; every refusal returns at once, so no second reply follows. The rest
 * adapts the recall service and the model client to the answering loop, which NewLoop puts
 * together and the question routes use.
 */
#include "runner/internal/memory/askroutes/askroutes.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>

#include "platform/base/beneath.hpp"
#include "platform/base/files.hpp"
#include "platform/base/text.hpp"
#include "platform/net/http.hpp"
#include "platform/net/mux.hpp"
#include "platform/runnerkit/reply.hpp"
#include "runner/internal/foundation/secretmask/secretmask.hpp"
#include "runner/internal/memory/media/media.hpp"
#include "runner/internal/memory/memory/memory.hpp"
#include "runner/internal/memory/recall/index.hpp"

namespace qvl::askroutes {

namespace {

using base::Json;

constexpr auto kAskLimit = std::chrono::seconds(180);
constexpr auto kWalkLimit = std::chrono::seconds(300);
constexpr auto kIndexLimit = std::chrono::minutes(30);

// Also the answer when another member of the body, such as `rounds`, has the wrong kind.
constexpr std::string_view kBadQuestion = "body must be JSON with a `question`";
constexpr std::string_view kBadPathBody = "body must be JSON with a `path`";
constexpr std::string_view kBadPath = "path must point inside the workspace root";

using runnerkit::BusyJob;

using runnerkit::Refuse;

// Reads the members of a JSON object body: strings and integers by name. A
// member of the wrong kind fails the decoding, as an absent one does not.
struct BodyReader {
  // Only a reference, so the parsed body must outlive the reader. `ok` never turns true again once
  // a member failed, which lets a handler read all members first and check it once.
  const Json& j;
  bool ok = true;
  std::string str(std::string_view key) {
    const Json* m = j.find(key);
    if (!m || m->is_null()) return "";
    // The reader goes on after a wrong kind; what it returns then is not used, because the
    // handlers refuse the request when `ok` is false.
    if (!m->is_string()) ok = false;
    return m->as_string();
  }
  int integer(std::string_view key) {
    const Json* m = j.find(key);
    if (!m || m->is_null()) return 0;
    // A number such as 1.5 fails the body here instead of being rounded.
    if (!m->is_integer()) {
      ok = false;
      return 0;
    }
    const int64_t v = m->as_int();
    // Values out of range are clamped, not refused: 3000000000 becomes 2147483647. Unsigned values
    // are compared as unsigned, so one too large for int64_t is not taken for a negative number.
    if (m->is_unsigned() && m->as_uint() > static_cast<uint64_t>(INT32_MAX)) return INT32_MAX;
    if (v > INT32_MAX) return INT32_MAX;
    if (v < INT32_MIN) return INT32_MIN;
    return static_cast<int>(v);
  }
};

// The body as one JSON object (or null), or nothing when the reply was
// written: 413 past the size limit, else 400 with `message`.
std::optional<Json> readBody(net::ResponseWriter& w, net::Request& r, std::string_view message) {
  auto body = runnerkit::DecodeJSONValue(r);
  if (!body) {
    // The size error has its own reply; the 400 is written only if WriteTooLarge did not write
    // one, so the client gets a single answer.
    if (!runnerkit::WriteTooLarge(w, body.error())) Refuse(w, 400, "bad_body", message);
    return std::nullopt;
  }
  if (!body->is_object() && !body->is_null()) {
    Refuse(w, 400, "bad_body", message);
    return std::nullopt;
  }
  return std::move(*body);
}

// A media path from outside, resolved beneath the workspaces root: the
// real folder of the root and the path relative to it. Relative paths are
// taken from the root; a path that leaves the root lexically or through a
// link is refused.
struct MediaPath {
  std::string root;  // the root's real path
  std::string rel;   // "" for the root itself
  [[nodiscard]] std::string full() const { return rel.empty() ? root : base::Join(root, rel); }
};

std::optional<MediaPath> resolveMediaPath(const std::string& root, std::string_view raw) {
  std::string p = base::TrimSpace(raw);
  // A zero byte would end the path early in system calls, so the file opened would differ from the
  // one checked.
  if (p.empty() || p.find('\0') != std::string::npos) return std::nullopt;
  p = base::Clean(p);
  // Refuses "." and whatever cleans to it, such as "a/..". The root can still be named by its
  // absolute path, which gives an empty `rel`.
  if (p == ".") return std::nullopt;
  const std::string abs_root = base::Clean(root);
  if (abs_root.empty() || abs_root.front() != '/') return std::nullopt;
  std::string joined = p.front() == '/' ? p : base::Clean(base::Join(abs_root, p));
  std::string rel;
  if (joined == abs_root) {
    // Compared with a trailing slash, so /ws2/x does not pass as being inside /ws. The root "/"
    // already ends in one and must not get a second.
    rel = "";
  } else if (base::HasPrefix(joined, abs_root == "/" ? "/" : abs_root + "/")) {
    // Skips the root and its slash: /ws/b.mp4 under /ws leaves "b.mp4".
    rel = joined.substr(abs_root == "/" ? 1 : abs_root.size() + 1);
  } else {
    return std::nullopt;
  }
  // The root may itself be reached through a link. The text checks use the configured spelling,
  // and from here on the real folder is used.
  auto real_root = base::EvalSymlinks(abs_root);
  if (!real_root) return std::nullopt;
  if (rel.empty()) return MediaPath{*real_root, ""};
  if (!base::CheckRelPath(rel)) return std::nullopt;
  // The kernel resolves what exists beneath the root; a link that points
  // out of it is refused here, before any program opens the file.
  auto resolved = base::ResolveBeneath(*real_root, rel);
  // Only leaving the root is refused. Other failures, such as a file that does not exist, keep the
  // path as written, and the caller finds out when it uses the file.
  if (!resolved) {
    if (Is(resolved.error(), base::ErrOutsideRoot)) return std::nullopt;
    return MediaPath{*real_root, rel};
  }
  // Uses the resolved path, so a link inside the root is replaced by the file it leads to.
  return MediaPath{*real_root, *resolved};
}

// Holds its own copy of the Host. One instance serves all routes, so handlers keep what belongs to
// a request in local variables.
class Routes {
 public:
  explicit Routes(Host h) : h_(std::move(h)) {}

  // A question route: the loop must be wired, the runner counts as busy
  // until `answer` is done, and `answer` reads the rest of the body.
  template <class Answer>
  void question(net::ResponseWriter& w, net::Request& r, const Answer& answer) {
    if (!h_.loop) return Refuse(w, 503, "rag_disabled", "the answering loop is not wired on this runner");
    // Lives until this function returns, so the runner counts as busy through reading the body,
    // answering and writing the reply, on every way out.
    BusyJob job(h_.busy);
    auto body = readBody(w, r, kBadQuestion);
    if (!body) return;
    BodyReader in{*body};
    // A question of the wrong kind is not refused yet: it only clears `in.ok`, which each `answer`
    // checks after reading its own members.
    const std::string asked = in.str("question");
    answer(in, asked);
  }

  void ask(net::ResponseWriter& w, net::Request& r) {
    question(w, r, [&](BodyReader& in, const std::string& question) {
      const int rounds = in.integer("rounds");
      if (!in.ok) return Refuse(w, 400, "bad_body", kBadQuestion);
      // A copy, because the loop is shared by all requests and changing its round limit in place
      // would affect the others. A missing, zero or negative `rounds` keeps the configured limit.
      rag::Loop loop = *h_.loop;
      if (rounds > 0) loop.Opts.MaxRounds = rounds;
      auto [ctx, cancel] = WithTimeout(r.Context(), kAskLimit);
      rag::Result res = loop.Ask(ctx, question);
      cancel();
      // Memory is optional and the result of Remember is dropped, so a failed write does not cost
      // the client its answer. The entry keeps the question and the references of the chunks, not
      // the answer text.
      if (h_.memory) {
        memory::Entry e;
        e.Kind = std::string(memory::kEpisode);
        e.Text = "asked: " + res.question;
        e.Source = "ask";
        for (const auto& c : res.chunks) e.Refs.push_back(c.Ref);
        (void)h_.memory->Remember(std::move(e));
      }
      (void)runnerkit::WriteJSONValue(w, 200, rag::ToJSON(res));
    });
  }

  void askRLM(net::ResponseWriter& w, net::Request& r) {
    question(w, r, [&](BodyReader& in, const std::string& question) {
      // Members missing from the body go in as 0. The options travel with the call, so the shared
      // loop can be used here without the copy that ask() makes.
      rag::RLMOptions opts{.MaxDepth = in.integer("max_depth"),
                           .MaxBranches = in.integer("max_branches"),
                           .TokenBudget = in.integer("token_budget"),
                           .PerBranch = in.integer("per_branch")};
      if (!in.ok) return Refuse(w, 400, "bad_body", kBadQuestion);
      auto [ctx, cancel] = WithTimeout(r.Context(), kWalkLimit);
      rag::RLMResult res = h_.loop->AskRecursive(ctx, question, opts);
      cancel();
      (void)runnerkit::WriteJSONValue(w, 200, rag::ToJSON(res));
    });
  }

  // Tells what indexing this file would do and what the machine lacks for it, without starting the
  // indexing.
  void mediaPlan(net::ResponseWriter& w, net::Request& r) {
    if (!h_.media) return Refuse(w, 503, "media_disabled", "media indexing is not wired on this runner");
    auto path = resolveMediaPath(h_.root, r.Query("path"));
    if (!path) return Refuse(w, 400, "bad_path", kBadPath);
    const media::Capabilities caps = h_.media->Caps();
    const media::Kind kind = media::KindOf(path->full());
    // Looked up without being read: a descriptor of the path itself.
    auto fd = base::OpenBeneath(path->root, path->rel, O_PATH);
    struct stat st {};
    // A path that cannot be opened beneath the root and one whose details cannot be read get the
    // same 404.
    if (!fd || ::fstat(fd->get(), &st) != 0) return Refuse(w, 404, "no_file", "no such file in the workspace");
    // Duration, sound and picture size are unknown without opening the file, so they stay zero and
    // the plan is made from the path, kind, size, time and capabilities.
    media::Meta meta{.Path = path->full(),
                     .Kind = kind,
                     .Size = static_cast<int64_t>(st.st_size),
                     .Duration = 0,
                     .HasAudio = false,
                     .Width = 0,
                     .Height = 0,
                     .ModTime = static_cast<int64_t>(st.st_mtim.tv_sec)};
    media::Plan plan = media::PlanFor(meta, caps.FFmpeg, caps.Whisper, caps.Vision);
    // The notes depend on the kind: on a machine with none of the three tools, a video gets the
    // ffmpeg and frame notes, while an audio file gets only the speech note.
    Json missing = Json::array();
    if (kind == "video" && !caps.FFmpeg) missing.push_back("ffmpeg is not installed \u2014 video cannot be opened at all");
    if (kind == "audio" && !caps.Whisper) missing.push_back("no local speech model \u2014 speech was not transcribed");
    if (kind != "audio" && !caps.Vision) {
      missing.push_back("frame descriptions are off \u2014 nothing was sent to a model");
    }
    Json reply = Json::object({{"kind", kind},
                               {"caps", Json::object({{"ffmpeg", caps.FFmpeg},
                                                      {"speech", caps.Whisper},
                                                      {"vision", caps.Vision}})},
                               {"plan", media::ToJson(plan)},
                               {"missing", std::move(missing)}});
    (void)runnerkit::WriteJSONValue(w, 200, reply);
  }

  void mediaIndex(net::ResponseWriter& w, net::Request& r) {
    if (!h_.media) return Refuse(w, 503, "media_disabled", "media indexing is not wired on this runner");
    auto body = readBody(w, r, kBadPathBody);
    if (!body) return;
    BodyReader in{*body};
    const std::string raw = in.str("path");
    if (!in.ok) return Refuse(w, 400, "bad_body", kBadPathBody);
    // A missing path was read as "" and is refused here as bad_path, while a path of the wrong
    // kind, such as a number, was already refused as bad_body.
    auto path = resolveMediaPath(h_.root, raw);
    if (!path) return Refuse(w, 400, "bad_path", kBadPath);
    // A client that goes away does not stop the indexing.
    auto [ctx, cancel] = WithTimeout(WithoutCancel(r.Context()), kIndexLimit);
    // Taken only once the input is accepted, so a refused request never marks the runner busy. It
    // is held until the reply is written.
    BusyJob job(h_.busy);
    auto index = h_.media->IndexFile(ctx, path->full());
    cancel();
    if (!index) return Refuse(w, 500, "index_failed", index.error().Message());
    (void)runnerkit::WriteJSONValue(w, 200, Json::object({{"index", media::ToJson(*index)}}));
  }

  void mediaList(net::ResponseWriter& w, net::Request&) {
    if (!h_.media) return Refuse(w, 503, "media_disabled", "media indexing is not wired on this runner");
    // The list is read from the media folder on each request, so it shows what is stored there
    // now; the media service only decides whether the route is available.
    auto list = media::Load(h_.mediaDir);
    if (!list) return Refuse(w, 500, "read_failed", list.error().Message());
    Json out = Json::array();
    for (const auto& x : *list) out.push_back(media::ToJson(x));
    (void)runnerkit::WriteJSONValue(w, 200, Json::object({{"media", std::move(out)}}));
  }

 private:
  Host h_;
};

// Lets the answering loop search through the recall service by copying its result into the loop's
// own types.
class recallRetriever : public rag::Retriever {
 public:
  explicit recallRetriever(std::shared_ptr<recall::Service> svc) : svc_(std::move(svc)) {}
  qvl::Result<rag::Retrieval> Retrieve(const Context& ctx, std::string_view query, int limit) override {
    auto got = svc_->Recall(ctx, query, limit);
    if (!got) return Fail(got.error());
    rag::Retrieval out;
    out.Tokens = got->Tokens;
    out.Vector = got->Vector;
    // The score comes from the position alone: the first chunk gets 1.0, the second 0.5 and the
    // fourth 0.25, so the order recall returned is also the order by score.
    int place = 0;
    // Taken by non-const reference because the texts are moved out; `got` belongs to this call and
    // its chunks are not read again.
    for (auto& c : got->Chunks) {
      ++place;
      out.Chunks.push_back(rag::Chunk{.Key = std::move(c.Key),
                                      .Source = std::move(c.Source),
                                      .Title = std::move(c.Title),
                                      .Ref = std::move(c.Ref),
                                      .Text = std::move(c.Text),
                                      .Score = 1.0 / place});
    }
    return out;
  }

 private:
  std::shared_ptr<recall::Service> svc_;
};

// Passes both the system and the user prompt through the secret mask before they reach the wrapped
// client, so callers need not mask them.
class maskedModel : public rag::ModelClient {
 public:
  explicit maskedModel(std::shared_ptr<memory::ModelClient> c) : c_(std::move(c)) {}
  qvl::Result<std::string> Complete(const Context& ctx, std::string_view system, std::string_view user,
                                    int max_tokens) override {
    return c_->Complete(ctx, secretmask::Mask(system).text, secretmask::Mask(user).text, max_tokens);
  }
  // A null client reads as not ready. Complete has no such check and needs a real client, which
  // NewLoop ensures by wrapping only a model it was given.
  bool Ready() const override { return c_ && c_->Ready(); }

 private:
  std::shared_ptr<memory::ModelClient> c_;
};

}  // namespace

std::shared_ptr<rag::Retriever> RecallRetriever(std::shared_ptr<recall::Service> recall) {
  return std::make_shared<recallRetriever>(std::move(recall));
}

std::shared_ptr<rag::ModelClient> MaskedModel(std::shared_ptr<memory::ModelClient> client) {
  return std::make_shared<maskedModel>(std::move(client));
}

std::shared_ptr<const rag::Loop> NewLoop(std::shared_ptr<recall::Service> recall,
                                         std::shared_ptr<memory::ModelClient> model,
                                         std::function<std::string()> memory_text) {
  // Without recall there is nothing to search, and a host given this null loop answers questions
  // with 503.
  if (!recall) return nullptr;
  auto loop = std::make_shared<rag::Loop>();
  loop->Retriever = RecallRetriever(std::move(recall));
  if (model) {
    // Planner and answerer share one masked client, so the prompts of both are masked. Without a
    // model both keep the values a new Loop has.
    auto client = MaskedModel(std::move(model));
    loop->Planner = std::make_shared<rag::ModelPlanner>(client);
    loop->Answerer = std::make_shared<rag::ModelAnswerer>(client);
  }
  loop->Memory = std::move(memory_text);
  return loop;
}

// Stops at the first route the mux refuses and returns that error, so the routes after it are not
// registered.
Result<> Register(net::Mux& mux, const Host& host) {
  auto routes = std::make_shared<Routes>(host);
  // Each handler holds the shared pointer, which keeps the Routes object alive after this function
  // has returned, for as long as the mux keeps a handler.
  auto bind = [routes](void (Routes::*fn)(net::ResponseWriter&, net::Request&)) {
    return [routes, fn](net::ResponseWriter& w, net::Request& r) { ((*routes).*fn)(w, r); };
  };
  if (auto r = mux.Handle("/media/plan", host.guard({{"GET", bind(&Routes::mediaPlan)}})); !r) return r;
  if (auto r = mux.Handle("/media/index", host.guard({{"POST", bind(&Routes::mediaIndex)}})); !r) return r;
  if (auto r = mux.Handle("/media", host.guard({{"GET", bind(&Routes::mediaList)}})); !r) return r;
  if (auto r = mux.Handle("/ask", host.guard({{"POST", bind(&Routes::ask)}})); !r) return r;
  if (auto r = mux.Handle("/ask/rlm", host.guard({{"POST", bind(&Routes::askRLM)}})); !r) return r;
  return Ok();
}

}  // namespace qvl::askroutes
