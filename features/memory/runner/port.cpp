// The runner's memory port: each operation checks that its service is
// wired, decodes the body where it has one, calls the service and turns a
// failure into an error record with a status, a code and a message.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <utility>

#include <fmt/format.h>

#include "features/memory/runner/memory.hpp"
#include "platform/base/crypto.hpp"
#include "platform/base/files.hpp"
#include "platform/base/json_fields.hpp"
#include "platform/base/text.hpp"
#include "platform/net/http.hpp"
#include "platform/safego/safego.hpp"
#include "runner/internal/memory/knowledge/knowledge.hpp"
#include "runner/internal/memory/memgraph/memgraph.hpp"
#include "runner/internal/memory/memory/memory.hpp"
#include "runner/internal/memory/recall/index.hpp"
#include "runner/internal/workspaces/workspace/manager.hpp"

namespace qvl::features::memory {

namespace {

using base::Json;
namespace mem = qvl::memory;

// Copies both views into owned strings, so the record can outlive a message built on the spot,
// such as the one brainBody formats. Used directly where a method returns an optional error, in
// which an empty optional means success.
DoorError door(int status, std::string_view code, std::string_view message) {
  return DoorError{.status = status, .code = std::string(code), .message = std::string(message)};
}

// The same record wrapped for methods that return an expected value, so a failure can be returned
// in one statement from anything yielding Answer, a port number or a Snapshot.
std::unexpected<DoorError> refuse(int status, std::string_view code, std::string_view message) {
  return std::unexpected(door(status, code, message));
}

// These four 503 records are shared constants, and returning one copies it. A method tests its
// service pointer before anything else, so an unwired service is reported even when the body is
// bad too.
const DoorError kNoKnowledge = {503, "knowledge_disabled", "web knowledge is not wired on this runner"};
const DoorError kNoRecall = {503, "recall_disabled", "recall is not wired on this runner"};
const DoorError kNoMemory = {503, "memory_disabled", "live memory is not wired on this runner"};
const DoorError kNoBrains = {503, "brains_unavailable", "this runner was not started as a brain host"};
constexpr std::string_view kBadWS = workspace::kBadIDMessage;

using runnerkit::BusyJob;

using runnerkit::Fields;

// The body as one JSON object (or null), at most 1 MiB.
std::optional<Json> decodeObject(net::Request& r) {
  // A body that does not parse and one of the wrong type both end as nullopt, so the decoder's
  // text is lost and callers answer with a fixed message. A JSON null passes here, whereas
  // brainBody turns it down.
  auto j = runnerkit::DecodeJSONValue(r);
  if (!j || (!j->is_object() && !j->is_null())) return std::nullopt;
  return std::move(*j);
}

// The keys "degraded" and "warming" appear only when they apply, so a reader has to test for their
// presence. A default RecallResult is a valid input too: Recall uses one to answer for a workspace
// without roots.
Json recallJSON(const recall::RecallResult& res) {
  Json chunks = Json::array();
  for (const auto& c : res.Chunks) {
    chunks.push_back(Json::object({{"key", c.Key},
                                   {"source", c.Source},
                                   {"title", c.Title},
                                   {"ref", c.Ref},
                                   {"text", c.Text},
                                   {"at", c.At}}));
  }
  Json out = Json::object({{"chunks", std::move(chunks)}, {"tokens", res.Tokens}, {"vector", res.Vector}});
  // An index past its limits says what its answer also searched directly.
  if (res.Degraded) {
    out["degraded"] = Json::object({{"left_out", res.Degraded->LeftOut},
                                    {"searched", res.Degraded->Searched},
                                    {"note", recall::Note(*res.Degraded)}});
  }
  // Before the first refresh since start the answer says that it may not
  // be whole: a name that exists can be missing from it.
  if (res.Unsurveyed) out["warming"] = Json::object({{"note", std::string(recall::kUnsurveyedNote)}});
  return out;
}

// Every folder directly under the root that does not begin with a dot,
// links resolved, kept when it is a folder.
std::vector<std::string> everyRoot(const std::string& root) {
  std::vector<std::string> out;
  DIR* d = ::opendir(root.c_str());
  // A root that cannot be opened gives an empty list, not an error, so RecallGraph then scans with
  // no roots at all.
  if (!d) return out;
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    // The name is copied because the entry readdir returns may be overwritten by the next call.
    names.emplace_back(e->d_name);
  }
  ::closedir(d);
  // readdir promises no order, so sorting keeps the result stable between calls. The order is that
  // of the names under the root, not of the resolved paths, and two links to one folder list it
  // twice.
  std::sort(names.begin(), names.end());
  for (const auto& n : names) {
    auto real = base::EvalSymlinks(base::Join(root, n));
    // A link whose target cannot be resolved is skipped, and the remaining names are still tried.
    if (!real) continue;
    struct stat st {};
    if (::stat(real->c_str(), &st) == 0 && S_ISDIR(st.st_mode)) out.push_back(*real);
  }
  return out;
}

// An upload may be at most 200 MiB.
constexpr size_t kMaxUpload = size_t{200} << 20;

// The body up to `limit` bytes; a body that goes on past them fails the
// read, so the manager never takes an archive cut short as a whole one.
class CutBody : public net::BodyReader {
 public:
  // Keeps only a reference to the wrapped body, which must outlive this object. The second
  // argument becomes the count of bytes that may still be handed out.
  CutBody(net::BodyReader& in, size_t limit) : in_(in), left_(limit) {}
  Result<size_t> Read(char* buf, size_t n) override {
    // An empty read returns before the limit is looked at, so it can neither consume the probe
    // byte below nor fail a body that stands exactly at its limit.
    if (n == 0) return size_t{0};
    if (left_ == 0) {
      // One byte more tells a body that ends at the limit from a longer one.
      char more = 0;
      auto got = in_.Read(&more, 1);
      if (!got) return got;
      // With a limit of 10, a body of 10 bytes gets here with nothing left, the probe reads 0 and
      // the end is reported as normal. A body of 11 bytes yields one more byte and the read fails
      // instead.
      if (*got == 0) return size_t{0};
      return Fail(Error("the upload is larger than 200 MiB", ErrTooLarge));
    }
    // The request is cut to what is left: with 10 bytes left and a 4096 byte buffer at most 10 are
    // asked for, so the subtraction below cannot wrap. A failed read leaves the count as it was.
    auto got = in_.Read(buf, std::min(n, left_));
    if (got) left_ -= *got;
    return got;
  }

 private:
  net::BodyReader& in_;
  size_t left_;
};

// Implements Port over the services it was given, any of which may be unset. Methods keep no state
// of their own between calls; what lasts lives in the services. The private helpers at the end
// hold the shared decoding and the shared endings.
class ServerPort : public Port {
 public:
  explicit ServerPort(Services s) : s_(std::move(s)) {}

  // ---- brains ----
  Answer BrainCreate(const Context& ctx, net::Request& r) override {
    if (!s_.brains) return std::unexpected(kNoBrains);
    std::string id;
    if (auto e = brainBody(r, "id", id)) return std::unexpected(*e);
    // Provision gives back a brain next to its result, and that brain is read on failure as well,
    // since its message becomes the error text. The id is trimmed but not checked for emptiness
    // here.
    auto [brain, made] = s_.brains->Provision(ctx, base::TrimSpace(id));
    if (!made) {
      // The whole reply: what the manager left behind says what went wrong.
      return std::unexpected(DoorError{.status = BrainFail(made.error()).status,
                                       .code = "provision_failed",
                                       .message = brain.message,
                                       .body = Json::object({{"error", "provision_failed"},
                                                             {"message", brain.message},
                                                             {"brain", ToJSON(brain)}})});
    }
    return Json::object({{"brain", ToJSON(brain)}});
  }
  std::optional<DoorError> BrainDelete(const Context& ctx, std::string_view id) override {
    if (!s_.brains) return kNoBrains;
    if (auto r = s_.brains->Destroy(ctx, id); !r) return BrainFail(r.error());
    return std::nullopt;
  }
  Answer BrainGraph(const Context& ctx, std::string_view id) override {
    if (!s_.brains) return std::unexpected(kNoBrains);
    auto got = s_.brains->RebuildGraph(ctx, id);
    if (!got) return std::unexpected(BrainFail(got.error()));
    return Json::object({{"graph", importJSON(*got)}});
  }
  Answer BrainImport(const Context& ctx, std::string_view id, net::Request& r) override {
    if (!s_.brains) return std::unexpected(kNoBrains);
    std::string path;
    if (auto e = brainBody(r, "path", path)) return std::unexpected(*e);
    // Trimming serves only this emptiness test. Import receives the path exactly as sent, because
    // spaces at either end can belong to a file name.
    if (base::TrimSpace(path).empty()) return refuse(400, "bad_request", "path is required");
    auto got = s_.brains->Import(ctx, id, path);
    if (!got) return std::unexpected(BrainFail(got.error()));
    return Json::object({{"imported", importJSON(*got)}});
  }
  Answer BrainList(const Context& ctx) override {
    if (!s_.brains) return std::unexpected(kNoBrains);
    auto got = s_.brains->List(ctx);
    if (!got) return std::unexpected(BrainFail(got.error()));
    Json list = Json::array();
    for (const auto& b : *got) list.push_back(ToJSON(b));
    return Json::object({{"brains", std::move(list)}});
  }
  // Looks the id up in a fresh List on each call, so the port is the one the manager reports now
  // and not a remembered one.
  std::expected<int, DoorError> BrainPort(const Context& ctx, std::string_view id) override {
    if (!s_.brains) return std::unexpected(kNoBrains);
    auto got = s_.brains->List(ctx);
    if (!got) return std::unexpected(BrainFail(got.error()));
    for (const auto& b : *got) {
      if (b.id != id) continue;
      // Port 0 means there is nothing to connect to. Leaving the loop gives such a brain the same
      // 404 as an unknown id.
      if (b.port == 0) break;
      return b.port;
    }
    return refuse(404, "not_found", "no running brain with that id on this node");
  }
  Answer BrainToken(const Context& ctx, std::string_view id, net::Request& r) override {
    if (!s_.brains) return std::unexpected(kNoBrains);
    std::string name;
    if (auto e = brainBody(r, "name", name)) return std::unexpected(*e);
    name = base::TrimSpace(name);
    // A name that is blank after trimming gets this default, so IssueToken is not called with an
    // empty name.
    if (name.empty()) name = "quorvel";
    auto got = s_.brains->IssueToken(ctx, id, name);
    if (!got) return std::unexpected(BrainFail(got.error()));
    return Json::object({{"token", *got}});
  }
  Answer BrainUpload(const Context& ctx, std::string_view id, net::Request& r) override {
    if (!s_.brains) return std::unexpected(kNoBrains);
    // The body is read as a raw stream and not decoded as JSON. The wrapper lives on this stack
    // frame and is passed on by reference, so ImportArchive must be done with it when it returns.
    CutBody cut(r.Body(), kMaxUpload);
    auto got = s_.brains->ImportArchive(ctx, id, cut, base::Join(tmpDir(), "quorvel-brain-uploads"));
    if (!got) return std::unexpected(BrainFail(got.error()));
    return Json::object({{"imported", importJSON(*got)}});
  }
  std::expected<Snapshot, DoorError> BrainSnapshot(const Context& ctx, std::string_view id) override {
    if (!s_.brains) return std::unexpected(kNoBrains);
    auto got = s_.brains->TakeSnapshot(ctx, id, base::Join(tmpDir(), "quorvel-brain-snapshots"));
    if (!got) return std::unexpected(BrainFail(got.error()));
    // Moves the snapshot out of the local result, which is not used again.
    return std::move(*got);
  }
  bool RunnerCredential(std::string_view authorization) const override {
    // Without this test an unset token would equal an empty authorization value and let it
    // through.
    if (s_.token.empty()) return false;
    // Two forms are accepted: the token after "Bearer " and the bare token. The comparison is
    // exact, so "bearer" in lower case or a second space does not match.
    const std::string bearer = "Bearer " + s_.token;
    // Both compared whole, so neither answer depends on where they differ.
    const bool as_bearer = base::ConstantTimeEqual(authorization, bearer);
    const bool bare = base::ConstantTimeEqual(authorization, s_.token);
    // Joined only after both comparisons have run. Putting the calls inside this expression would
    // skip the second one whenever the first matched.
    return as_bearer || bare;
  }

  // ---- web knowledge ----
  Answer KnowledgeCrawl(const Context& ctx, net::Request& r) override {
    return withKnowledgeBody<knowledge::CrawlRequest>(
        r, [&](const knowledge::CrawlRequest& req) { return acquired(s_.knowledge->CrawlWith(ctx, req)); });
  }
  Answer KnowledgeExtract(const Context& ctx, net::Request& r) override {
    // The return type is spelled out because the lambda returns an unexpected error on one path
    // and a Json on the other, which could not be deduced as one type.
    return withKnowledgeBody<knowledge::ExtractRequest>(r, [&](const knowledge::ExtractRequest& req) -> Answer {
      auto got = s_.knowledge->Extract(ctx, req);
      if (!got) return refuse(502, "knowledge_extract_failed", got.error().Message());
      return Json::object({{"data", got->data}});
    });
  }
  Answer KnowledgeGitHub(const Context& ctx, net::Request& r) override {
    // This shape, a query and a limit, is what readInto recognises to pick its decoding branch.
    // Renaming either member would send the type to knowledge::FromJSON instead.
    struct GitHub {
      std::string query;
      int64_t limit = 0;
    };
    return withKnowledgeBody<GitHub>(
        r, [&](const GitHub& req) { return acquired(s_.knowledge->SearchGitHub(ctx, req.query, req.limit)); });
  }
  Answer KnowledgeMap(const Context& ctx, net::Request& r) override {
    return withKnowledgeBody<knowledge::MapRequest>(r, [&](const knowledge::MapRequest& req) -> Answer {
      auto got = s_.knowledge->Map(ctx, req);
      if (!got) return refuse(502, "knowledge_map_failed", got.error().Message());
      Json links = Json::array();
      for (const auto& l : *got) links.push_back(knowledge::ToJSON(l));
      const auto n = static_cast<int64_t>(got->size());
      return Json::object({{"links", std::move(links)}, {"total", n}});
    });
  }
  std::optional<DoorError> KnowledgeRemove(std::string_view raw) override {
    // The check is made here because there is no body and so no pass through knowledgeBody, which
    // does it for the other knowledge requests.
    if (!s_.knowledge) return kNoKnowledge;
    const std::string id = base::TrimSpace(raw);
    if (id.empty()) return door(400, "bad_request", "source id is required");
    if (auto r = s_.knowledge->archive()->Remove(id); !r) {
      // Only a missing source becomes 404. Other archive failures answer 500 and carry the
      // archive's own text.
      if (Is(r.error(), ErrNotExist)) return door(404, "not_found", "knowledge source was not found");
      return door(500, "knowledge_failed", r.error().Message());
    }
    // Reached only after a successful removal, as in acquired: the archive has changed, so recall
    // is told. The hook is optional.
    if (s_.kick) s_.kick();
    return std::nullopt;
  }
  Answer KnowledgeScrape(const Context& ctx, net::Request& r) override {
    // The members url and scrape select the first branch of readInto, so their names matter there.
    struct Scrape {
      std::string url;
      knowledge::ScrapeOptions scrape;
    };
    return withKnowledgeBody<Scrape>(
        r, [&](const Scrape& req) { return acquired(s_.knowledge->ScrapeWith(ctx, req.url, req.scrape)); });
  }
  Answer KnowledgeSearch(const Context& ctx, net::Request& r) override {
    return withKnowledgeBody<knowledge::SearchRequest>(
        r, [&](const knowledge::SearchRequest& req) { return acquired(s_.knowledge->Search(ctx, req)); });
  }
  Answer KnowledgeSources() override {
    if (!s_.knowledge) return std::unexpected(kNoKnowledge);
    auto pages = s_.knowledge->archive()->List();
    if (!pages) return refuse(500, "knowledge_failed", pages.error().Message());
    Json items = Json::array();
    for (const auto& p : *pages) {
      Json item = Json::object({{"id", p.ID}, {"url", p.URL}, {"title", p.Title}, {"kind", p.Kind}});
      if (!p.Query.empty()) item["query"] = p.Query;
      item["retrieved_at"] = p.RetrievedAt;
      items.push_back(std::move(item));
    }
    const auto n = static_cast<int64_t>(pages->size());
    return Json::object({{"sources", std::move(items)}, {"total", n}});
  }
  Answer KnowledgeStatus(const Context& ctx) override {
    if (!s_.knowledge) return std::unexpected(kNoKnowledge);
    // The probe gets at most three seconds through its context, so a slow service does not hold
    // the status answer for as long as the client would wait. The cancel afterwards releases the
    // timer early.
    auto [c, cancel] = WithTimeout(ctx, std::chrono::seconds(3));
    knowledge::Status st = s_.knowledge->Stat(c);
    cancel();
    Json j = Json::object({{"ready", st.ready}, {"documents", st.documents}});
    // A problem found by Stat travels inside a normal answer. The only error record from this
    // method is the one for an unwired service.
    if (!st.error.empty()) j["error"] = st.error;
    return j;
  }

  // ---- memory ----
  Answer MemoryConsolidate(const Context& ctx) override {
    if (!s_.memory) return std::unexpected(kNoMemory);
    // A named local, so it lasts until the method returns and covers the whole consolidation on
    // each return path.
    BusyJob job(s_.busy);
    // Runs to its end even when the client goes away.
    auto [run, cancel] = WithTimeout(WithoutCancel(ctx), std::chrono::seconds(120));
    auto got = s_.memory->Consolidate(run);
    cancel();
    if (!got) return refuse(500, "consolidate_failed", got.error().Message());
    // The result has two layers: the outer one fails on an error, the inner one is empty when
    // there was nothing to do. The second case is a success with a null summary and a reason.
    if (!*got) return Json::object({{"summary", nullptr}, {"why", "nothing old enough to fold"}});
    return Json::object({{"summary", mem::ToJson(**got)}});
  }

  Answer MemoryForget(net::Request& r) override {
    if (!s_.memory) return std::unexpected(kNoMemory);
    auto body = decodeObject(r);
    if (!body) return refuse(400, "bad_body", "body must be JSON with an `id`");
    Fields in{*body};
    const std::string id = in.str("id");
    // Two cases share this refusal: a field of the wrong type, which clears the flag, and an empty
    // id. Forget is therefore called only with a non-empty id.
    if (!in.ok || id.empty()) return refuse(400, "bad_body", "body must be JSON with an `id`");
    auto gone = s_.memory->Forget(id);
    if (!gone) return refuse(500, "memory_failed", gone.error().Message());
    // Passes on what Forget reports; an id that matched nothing is not turned into a 404 here.
    return Json::object({{"forgotten", *gone}});
  }

  Answer MemoryJournal() override {
    if (!s_.memory) return std::unexpected(kNoMemory);
    auto view = s_.memory->Journal();
    if (!view) return refuse(500, "memory_failed", view.error().Message());
    Json entries = Json::array();
    for (const auto& e : view->entries) entries.push_back(mem::ToJson(e));
    Json forgotten = Json::array();
    for (const auto& id : view->forgotten) forgotten.push_back(id);
    return Json::object({{"entries", std::move(entries)}, {"forgotten", std::move(forgotten)}});
  }

  Answer MemoryList(int limit) override {
    if (!s_.memory) return std::unexpected(kNoMemory);
    auto top = s_.memory->Recall(limit);
    if (!top) return refuse(500, "memory_failed", top.error().Message());
    Json list = Json::array();
    for (const auto& e : *top) list.push_back(mem::ToJson(e));
    // The prompt is built from the same entries as the list, so the two parts of one answer agree.
    return Json::object({{"memory", std::move(list)}, {"prompt", mem::Prompt(*top)}});
  }

  Answer MemoryRemember(net::Request& r) override {
    if (!s_.memory) return std::unexpected(kNoMemory);
    auto body = decodeObject(r);
    if (!body) return refuse(400, "bad_body", "body must be JSON with a `text`");
    Fields in{*body};
    mem::Entry e;
    // Decides which fields are taken and which call stores them. Without it only text, source,
    // refs, tags and kind count, and members such as "pinned" or "origin" in the body are ignored.
    const bool sync = in.boolean("sync");
    e.Text = in.str("text");
    e.Source = in.str("source");
    e.Refs = in.strings("refs");
    e.Tags = in.strings("tags");
    // Read before the branch, so a kind of the wrong type is refused even for a synchronised entry
    // that does not use it.
    const std::string kind = in.str("kind");
    if (sync) {
      // Synchronised entries are facts; their kind is not taken.
      e.Origin = in.str("origin");
      e.Scope = in.str("scope");
      e.Topic = in.str("topic");
      e.Pinned = in.boolean("pinned");
      e.ExpiresAt = in.integer("expiresAt");
      e.Why = in.str("why");
      e.Where = in.str("where");
      e.Who = in.str("who");
      e.Shadows = in.str("shadows");
      e.Muted = in.boolean("muted");
    } else {
      e.Kind = kind;
    }
    // Checked once, after the last field has been read and before anything is stored, so a body
    // with one badly typed field leaves the memory unchanged.
    if (!in.ok) return refuse(400, "bad_body", "body must be JSON with a `text`");
    // Only the chosen branch is evaluated, so the entry is moved once. A failure of either call
    // answers 400 with the code "not_remembered".
    auto stored = sync ? s_.memory->Put(std::move(e)) : s_.memory->Remember(std::move(e));
    if (!stored) return refuse(400, "not_remembered", stored.error().Message());
    return Json::object({{"entry", mem::ToJson(*stored)}});
  }

  // ---- recall ----
  Answer Recall(const Context& ctx, net::Request& r) override {
    if (!s_.recall) return std::unexpected(kNoRecall);
    auto body = decodeObject(r);
    if (!body) return refuse(400, "bad_json", "body must be JSON");
    Fields in{*body};
    const std::string query = in.str("query");
    // Clamped before narrowing, so a limit of 5000000000 becomes 2147483647 and does not wrap to
    // an unrelated number. Zero and negative limits go on to the service as they are.
    const int limit = static_cast<int>(std::clamp<int64_t>(in.integer("limit"), INT32_MIN, INT32_MAX));
    const std::string ws = in.str("ws");
    const std::vector<std::string> sources = in.strings("sources");
    // Files only of written work (docs, decisions, task cards), picked
    // before the ranking is cut, for a caller that drops the rest.
    const bool written = in.boolean("writtenOnly");
    if (!in.ok) return refuse(400, "bad_json", "body must be JSON");
    // A starting value so that each of the three branches below can assign its own result; the
    // failure check after them is shared.
    Result<recall::RecallResult> got = recall::RecallResult{};
    // A workspace id takes precedence: when it is given, "sources" is not used at all, while the
    // written-only choice still applies.
    if (!ws.empty()) {
      if (!workspace::validID(ws)) return refuse(400, "bad_request", kBadWS);
      std::vector<std::string> roots = s_.groupRoots ? s_.groupRoots(ws) : std::vector<std::string>{};
      // No roots, or no groupRoots hook, gives an empty successful answer. Going on to one of the
      // wider searches below would return text from outside the workspace.
      if (roots.empty()) return recallJSON({});
      got = s_.recall->RecallWithin(ctx, query, limit, roots, written);
    } else if (!sources.empty() || written) {
      got = s_.recall->RecallSources(ctx, query, limit, sources, written);
    } else {
      got = s_.recall->Recall(ctx, query, limit);
    }
    if (!got) return refuse(500, "recall_failed", got.error().Message());
    return recallJSON(*got);
  }

  // Needs no recall service: the graph is scanned from the home folder and the roots on each call.
  // With an id the roots are those of that group, possibly none; without one they are the folders
  // everyRoot finds.
  Answer RecallGraph(std::string_view ws, const std::vector<std::string>& kinds, int limit) override {
    std::vector<std::string> roots;
    if (!ws.empty()) {
      if (!workspace::validID(ws)) return refuse(400, "bad_request", kBadWS);
      if (s_.groupRoots) roots = s_.groupRoots(ws);
    } else {
      roots = everyRoot(s_.root);
    }
    // Zero and negative limits become 300 and anything above 5000 becomes 5000, so Trim gets a
    // value from 1 to 5000. The limit cuts the finished graph and does not shorten the scan.
    if (limit <= 0) limit = 300;
    if (limit > 5000) limit = 5000;
    memgraph::Graph g = memgraph::Scan(s_.home, roots).Trim(kinds, limit);
    return memgraph::ToJson(g);
  }

  std::optional<DoorError> RecallReindex(const Context& ctx) override {
    if (!s_.recall) return kNoRecall;
    // The rebuild outlives the request; the meter is lowered when it ends.
    std::function<void()> end = s_.busy ? s_.busy->begin() : std::function<void()>([] {});
    // Captures the service and the closing function by value and not the port itself, since the
    // task may still run after this method has returned.
    safego::Go(WithoutCancel(ctx), "recall/reindex", [svc = s_.recall, end](const Context& c) -> Result<> {
      auto r = svc->Reindex(c);
      // Called before the result is looked at, so a failed rebuild lowers the meter as well.
      end();
      return r;
    });
    // Success means that the rebuild was launched, not that it finished. A later failure goes to
    // safego and cannot reach this caller.
    return std::nullopt;
  }

  Answer RecallStatus() override {
    if (!s_.recall) return std::unexpected(kNoRecall);
    const recall::Status st = s_.recall->Stat();
    return Json::object({{"docs", st.Docs},
                         {"chunks", st.Chunks},
                         {"embedded", st.Embedded},
                         {"model", st.Model},
                         {"updated_at", st.UpdatedAt},
                         {"vector_ready", st.VectorReady},
                         {"indexing", st.Indexing},
                         {"last_error", st.LastError}});
  }

 private:
  static std::string tmpDir() {
    const char* t = std::getenv("TMPDIR");
    // A TMPDIR that is set but empty counts as unset.
    return t && *t ? std::string(t) : std::string("/tmp");
  }
  static Json importJSON(const ImportResult& r) { return Json::object({{"pages", r.pages}, {"links", r.links}}); }
  // Reads a brain body (at most 1 MiB, one JSON object) and its one string
  // member `key`; 400 "bad_request" with the decoder's text otherwise.
  static std::optional<DoorError> brainBody(net::Request& r, std::string_view key, std::string& out) {
    // The three refusals share one prefix and differ in the rest: the decoder's text, a body that
    // is not an object, or for key "id" the ending "id is not a string". An empty string is no
    // error here, so callers that need a value test for it.
    auto j = runnerkit::DecodeJSONValue(r);
    if (!j) return door(400, "bad_request", "expected a JSON object: " + j.error().Message());
    if (!j->is_object()) return door(400, "bad_request", "expected a JSON object: the body is not an object");
    Fields in{*j};
    out = in.str(key);
    if (!in.ok) return door(400, "bad_request", fmt::format("expected a JSON object: {} is not a string", key));
    return std::nullopt;
  }
  // Reads a knowledge or recall body (at most 1 MiB) into `out`; the
  // refusal when there is no knowledge service or the body does not decode.
  template <class T>
  std::optional<DoorError> knowledgeBody(net::Request& r, T& out) {
    // Comes before the decoding and guards the callbacks as well: they dereference the knowledge
    // service without a check of their own.
    if (!s_.knowledge) return kNoKnowledge;
    auto body = decodeObject(r);
    if (!body || !readInto(*body, out)) return door(400, "bad_json", "body must be JSON");
    return std::nullopt;
  }
  // The answer `then` gives for the body read into a fresh `T` (see
  // knowledgeBody), or the refusal of the body.
  template <class T, class F>
  Answer withKnowledgeBody(net::Request& r, F&& then) {
    // The request lives in this frame while the callback runs, which is why the callbacks can take
    // it by const reference. On a refusal the callback is not called.
    T req;
    if (auto e = knowledgeBody(r, req)) return std::unexpected(*e);
    return std::forward<F>(then)(std::as_const(req));
  }
  template <class T>
  static bool readInto(const Json& j, T& out) {
    // Picks the decoder at compile time by member names, because the structs Scrape and GitHub are
    // local to their methods and cannot be named here. CrawlRequest and SearchRequest are excluded
    // so that they reach knowledge::FromJSON. A new request type with the same members would land
    // in these branches unless it is excluded too.
    if constexpr (requires { out.scrape; out.url; } && !std::is_same_v<T, knowledge::CrawlRequest>) {
      Fields in{j};
      out.url = in.str("url");
      if (!in.ok) return false;
      // A missing or null "scrape" keeps the default options. When one is present, its decoding
      // decides whether the whole body is accepted.
      if (const Json* sc = j.find("scrape"); sc && !sc->is_null()) return static_cast<bool>(knowledge::FromJSON(*sc, out.scrape));
      return true;
    } else if constexpr (requires { out.query; out.limit; } && !std::is_same_v<T, knowledge::SearchRequest>) {
      Fields in{j};
      out.query = in.str("query");
      out.limit = in.integer("limit");
      return in.ok;
    } else {
      return static_cast<bool>(knowledge::FromJSON(j, out));
    }
  }
  // The shared ending of an acquisition: the recall kick on success.
  Answer acquired(Result<knowledge::Result_> got) {
    // A failure answers 502 and returns before the kick, so recall is not stirred when the
    // acquisition failed.
    if (!got) return refuse(502, "knowledge_acquire_failed", got.error().Message());
    if (s_.kick) s_.kick();
    return knowledge::ToJSON(*got);
  }
  Services s_;
};

}  // namespace

// The id and state are written in any case, the other members only when they hold something. A
// brain without a port therefore has no "port" key, in line with BrainPort treating 0 as none.
Json ToJSON(const Brain& b) {
  static constexpr auto kFields = base::JsonFields(
      base::Key("id", &Brain::id), base::Key("state", &Brain::state), base::OmitEmpty("message", &Brain::message),
      base::OmitEmpty("container", &Brain::container), base::OmitEmpty("port", &Brain::port),
      base::OmitEmpty("image", &Brain::image), base::OmitEmpty("createdAt", &Brain::createdAt));
  return base::EncodeFields(b, kFields);
}

// Maps manager errors to statuses: 400 for a bad id, 503 when Docker cannot be reached, and 502
// for whatever is left. An error kind added later falls into the last case until it gets its own
// test above it.
DoorError BrainFail(const Error& err) {
  if (Is(err, ErrInvalidBrainID)) return door(400, "invalid_brain_id", err.Message());
  if (Is(err, ErrDockerUnavailable)) return door(503, "docker_unavailable", err.Message());
  return door(502, "brain_error", err.Message());
}

// Callers get the interface only, as ServerPort is private to this unit. The services are moved
// in, and the port holds them for as long as it lives.
std::shared_ptr<Port> NewServerPort(Services s) { return std::make_shared<ServerPort>(std::move(s)); }

}  // namespace qvl::features::memory
