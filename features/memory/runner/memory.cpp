/*
 * Serves memory, recall, knowledge and brain requests by handing each one to a Port and writing
 * back what it returns. One table pairs every pattern with its methods and handlers; with a port
 * its rows are registered on the router, and without one the same rows supply the routes that
 * refuse, so both cases name the same routes. Most handlers are a single port call, but the
 * snapshot and MCP handlers stream, so they send a status before the whole answer is known.
 * Feature joins the port, the registration function, the refusing routes and the answer shapes
 * into one record, and a static registrar at the end offers it to the runner.
 */
#include "features/memory/runner/memory.hpp"

#include <iterator>
#include <string>

#include "platform/net/mux.hpp"
#include "platform/base/text.hpp"
#include "platform/net/client.hpp"
#include "platform/net/http.hpp"
#include "platform/runnerkit/answer.hpp"
#include "platform/runnerkit/reply.hpp"
#include "runner/internal/features/featurehost/registry.hpp"
#include "runner/internal/memory/knowledge/knowledge.hpp"
#include "runner/internal/memory/memgraph/memgraph.hpp"
#include "runner/internal/memory/memory/memory.hpp"

namespace qvl::features::memory {

namespace {

using base::Json;
using runnerkit::WriteAnswer;

// The most of a request body handed on to a brain.
constexpr size_t kMaxForwardBody = size_t{16} << 20;

// Returns void, so a void handler can refuse and leave in one statement, as in return writeErr(w,
// port.error()).
void writeErr(net::ResponseWriter& w, const DoorError& e) { WriteErr(w, e); }

// A query value as a number; 0 when it is not one.
int queryInt(const net::Request& r, std::string_view key) {
  // A caller cannot tell a missing value from a malformed one or from a real zero: no limit,
  // limit=abc and limit=0 all give 0.
  auto n = base::Atoi(r.Query(key));
  return n ? *n : 0;
}

// Hands the request to the brain's own server: the method and body as
// they came, to "/mcp" on loopback at the brain's port, without the query
// string and without an Authorization header that carries the runner's
// own token; the answer is copied back as it arrives.
void forwardToBrain(Port& p, net::ResponseWriter& w, net::Request& r) {
  // The port is looked up before the body is read, so a request for a brain that is not running is
  // refused without taking in its body.
  auto port = p.BrainPort(r.Context(), r.PathValue("id"));
  if (!port) return writeErr(w, port.error());
  net::ClientRequest req;
  req.method = r.Method();
  req.url = "http://127.0.0.1:" + std::to_string(*port) + "/mcp";
  // The body is held whole in memory, up to 16 MiB (16 << 20 bytes), before the brain is
  // contacted. If it cannot be read, the client gets a 502 and the brain sees no request at all.
  auto body = r.ReadBody(kMaxForwardBody);
  if (!body) return writeErr(w, DoorError{.status = 502, .code = "brain_error", .message = body.error().Message(), .body = {}});
  req.body = std::move(*body);
  // This is an allow-list: a request header not named here is dropped. A new header the brain
  // needs has to be added to it.
  for (std::string_view h : {"Authorization", "Content-Type", "Accept", "Mcp-Session-Id", "Mcp-Protocol-Version"}) {
    std::string v = r.Header().Get(h);
    if (v.empty()) continue;
    // Only the runner's own token is held back. Any other Authorization value goes through, which
    // is how a client presents a token issued by the brain.
    if (h == "Authorization" && p.RunnerCredential(v)) continue;
    req.header.Set(h, v);
  }
  // Both callbacks hold w by reference, so they must not be called after this function returns.
  // The headers are set before WriteHeader because they go out with the status, and the brain's
  // status is passed on as it is, errors included.
  req.on_response = [&w](int status, const net::Header& header) {
    for (std::string_view h : {"Content-Type", "Mcp-Session-Id", "Cache-Control"}) {
      if (std::string v = header.Get(h); !v.empty()) w.Header().Set(h, v);
    }
    w.WriteHeader(status);
    return true;
  };
  // Each chunk goes out in blocks of at most 8 KiB with a flush after each, so an event stream
  // reaches the client as it comes. A chunk of 20000 bytes is written as 8192, 8192 and 3616. Only
  // the view is shortened, the bytes are not copied here, and false reports that the client could
  // not be written to.
  req.on_body = [&w](std::string_view chunk) {
    while (!chunk.empty()) {
      std::string_view block = chunk.substr(0, 8 << 10);
      if (!w.Write(block) || !w.Flush()) return false;
      chunk.remove_prefix(block.size());
    }
    return true;
  };
  auto resp = net::Client().Do(r.Context(), req);
  // An error record can be written only while no status has gone out. If the brain fails in the
  // middle of its answer, the status is already sent and the body just ends there.
  if (!resp && !w.HeaderWritten()) {
    writeErr(w, DoorError{.status = 502, .code = "brain_unreachable", .message = resp.error().Message(), .body = {}});
  }
}

using W = net::ResponseWriter;
using R = net::Request;

// Streams a brain's snapshot as gzip, with its digest and size in headers.
void writeSnapshot(Port& p, W& w, R& r) {
  // A refusal has to be written here, before the 200 below is sent.
  auto snap = p.BrainSnapshot(r.Context(), r.PathValue("id"));
  if (!snap) return writeErr(w, snap.error());
  w.Header().Set("X-Brain-Snapshot-Sha256", snap->sha256);
  w.Header().Set("X-Brain-Snapshot-Size", std::to_string(snap->size));
  w.Header().Set("Content-Type", "application/gzip");
  // From here on a failure can only cut the body short. The size and digest sent above let the
  // client notice that.
  w.WriteHeader(200);
  std::string buf(64 << 10, '\0');
  for (;;) {
    // A snapshot without a stream counts as zero bytes and gives an empty body. A read error and
    // the end of the data both end the loop.
    auto n = snap->stream ? snap->stream->Read(buf.data(), buf.size()) : Result<size_t>(size_t{0});
    if (!n || *n == 0) break;
    // Leaves by break and not by return, so that the close below still runs when the client has
    // gone.
    if (!w.Write(std::string_view(buf.data(), *n)) || !w.Flush()) break;
  }
  // The test is needed because close may be empty, and calling an empty std::function throws.
  if (snap->close) snap->close();
}

// The routes in registration order, each answered by the port.
const std::vector<runnerkit::MemberRoute<Port>>& table() {
  // Built on the first call and kept for the life of the program, so the returned reference stays
  // valid and use during static initialization does not depend on the order of other files. The
  // rows hold no port; each handler is given one per call.
  static const std::vector<runnerkit::MemberRoute<Port>> rows = {
      {"/knowledge/status", {{"GET", [](Port& p, W& w, R& r) { WriteAnswer(w, p.KnowledgeStatus(r.Context())); }}}},
      {"/knowledge/sources", {{"GET", [](Port& p, W& w, R&) { WriteAnswer(w, p.KnowledgeSources()); }}}},
      {"/knowledge/scrape", {{"POST", [](Port& p, W& w, R& r) { WriteAnswer(w, p.KnowledgeScrape(r.Context(), r)); }}}},
      {"/knowledge/crawl", {{"POST", [](Port& p, W& w, R& r) { WriteAnswer(w, p.KnowledgeCrawl(r.Context(), r)); }}}},
      {"/knowledge/search", {{"POST", [](Port& p, W& w, R& r) { WriteAnswer(w, p.KnowledgeSearch(r.Context(), r)); }}}},
      {"/knowledge/map", {{"POST", [](Port& p, W& w, R& r) { WriteAnswer(w, p.KnowledgeMap(r.Context(), r)); }}}},
      {"/knowledge/extract",
       {{"POST", [](Port& p, W& w, R& r) { WriteAnswer(w, p.KnowledgeExtract(r.Context(), r)); }}}},
      {"/knowledge/github/search",
       {{"POST", [](Port& p, W& w, R& r) { WriteAnswer(w, p.KnowledgeGitHub(r.Context(), r)); }}}},
      {"/recall", {{"POST", [](Port& p, W& w, R& r) { WriteAnswer(w, p.Recall(r.Context(), r)); }}}},
      {"/recall/status", {{"GET", [](Port& p, W& w, R&) { WriteAnswer(w, p.RecallStatus()); }}}},
      {"/recall/reindex", {{"POST", [](Port& p, W& w, R& r) {
                              // The optional is read the other way round from an Answer: a value
                              // means refusal, and empty means success. Success is 202, since the
                              // rebuild has only been asked for.
                              if (auto e = p.RecallReindex(r.Context())) {
                                (void)writeErr(w, *e);
                                return;
                              }
                              (void)runnerkit::WriteJSONValue(w, 202, Json::object({{"status", "reindexing"}}));
                            }}}},
      {"/recall/graph", {{"GET", [](Port& p, W& w, R& r) {
                            std::vector<std::string> kinds;
                            // Blank pieces are dropped, so "a,,b" gives two kinds and a missing
                            // parameter gives an empty list, not a list with one empty name.
                            for (const auto& k : base::Split(r.Query("kinds"), ",")) {
                              if (!base::TrimSpace(k).empty()) kinds.push_back(k);
                            }
                            int limit = queryInt(r, "limit");
                            // A negative limit becomes 0, the value a missing limit also has, so
                            // the port has only one such case to handle.
                            if (limit < 0) limit = 0;
                            WriteAnswer(w, p.RecallGraph(r.Query("ws"), kinds, limit));
                          }}}},
      {"/memory", {{"GET", [](Port& p, W& w, R& r) { WriteAnswer(w, p.MemoryList(queryInt(r, "limit"))); }}}},
      {"/memory/remember", {{"POST", [](Port& p, W& w, R& r) { WriteAnswer(w, p.MemoryRemember(r)); }}}},
      {"/memory/journal", {{"GET", [](Port& p, W& w, R&) { WriteAnswer(w, p.MemoryJournal()); }}}},
      {"/memory/forget", {{"POST", [](Port& p, W& w, R& r) { WriteAnswer(w, p.MemoryForget(r)); }}}},
      {"/memory/consolidate",
       {{"POST", [](Port& p, W& w, R& r) { WriteAnswer(w, p.MemoryConsolidate(r.Context())); }}}},
      {"/brains",
       {{"GET", [](Port& p, W& w, R& r) { WriteAnswer(w, p.BrainList(r.Context())); }},
        {"POST", [](Port& p, W& w, R& r) { WriteAnswer(w, p.BrainCreate(r.Context(), r)); }}}},
      {"/brains/{id}", {{"DELETE", [](Port& p, W& w, R& r) {
                           if (auto e = p.BrainDelete(r.Context(), r.PathValue("id"))) {
                             (void)writeErr(w, *e);
                             return;
                           }
                           (void)runnerkit::WriteJSONValue(w, 200, Json::object({{"deleted", true}}));
                         }}}},
      {"/brains/{id}/token",
       {{"POST", [](Port& p, W& w, R& r) { WriteAnswer(w, p.BrainToken(r.Context(), r.PathValue("id"), r)); }}}},
      {"/brains/{id}/import",
       {{"POST", [](Port& p, W& w, R& r) { WriteAnswer(w, p.BrainImport(r.Context(), r.PathValue("id"), r)); }}}},
      {"/brains/{id}/graph",
       {{"POST", [](Port& p, W& w, R& r) { WriteAnswer(w, p.BrainGraph(r.Context(), r.PathValue("id"))); }}}},
      {"/brains/{id}/upload",
       {{"POST", [](Port& p, W& w, R& r) { WriteAnswer(w, p.BrainUpload(r.Context(), r.PathValue("id"), r)); }}}},
      {"/brains/{id}/snapshot", {{"POST", writeSnapshot}}},
      {"/brains/{id}/mcp", {{"POST", forwardToBrain}, {"GET", forwardToBrain}, {"DELETE", forwardToBrain}}},
      {"/knowledge/sources/{id}", {{"DELETE", [](Port& p, W& w, R& r) {
                                     if (auto e = p.KnowledgeRemove(r.PathValue("id"))) {
                                       (void)writeErr(w, *e);
                                       return;
                                     }
                                     // A 204 carries no body, so no JSON record is written here,
                                     // unlike when a brain is deleted.
                                     w.WriteHeader(204);
                                   }}}},
  };
  return rows;
}

// Every route of the table over `port`, which lives as long as every route
// that holds it. A pattern the router refuses fails with the router's own
// error, not wrapped with the feature's name as `runnerkit::Members` does.
Result<> registerPortRoutes(net::Mux& mux, runnerkit::Host& host, std::shared_ptr<Port> port) {
  // Stops at the first refused pattern; the rows before it stay registered, as nothing here takes
  // them back.
  for (const auto& row : table()) {
    // Guard is applied in this one place, so a row added to the table cannot be registered without
    // it.
    if (auto r = mux.Handle(row.pattern, host.Guard(runnerkit::MemberMethods(port, row))); !r) return r;
  }
  return Ok();
}

// The empty record of each JSON answer, by method, pattern and status, as
// the runner's port answers them; the brain snapshot and MCP routes and the
// removal of a knowledge source answer no JSON record and have no row.
runnerkit::Answers answers() {
  // These three records are shared by several rows below. This one and the next come from the
  // types' own serializers, while the shapes written out by hand must be changed together with the
  // port's answers.
  const Json entry = qvl::memory::ToJson(qvl::memory::Entry{});
  const Json acquired = knowledge::ToJSON(knowledge::Result_{});
  const Json imported = Json::object({{"pages", int64_t{0}}, {"links", int64_t{0}}});
  const std::pair<const char*, Json> rows[] = {
      {"GET /knowledge/status 200", Json::object({{"ready", false}, {"documents", int64_t{0}}})},
      {"GET /knowledge/sources 200", Json::object({{"sources", Json::array()}, {"total", int64_t{0}}})},
      {"POST /knowledge/scrape 200", acquired},
      {"POST /knowledge/crawl 200", acquired},
      {"POST /knowledge/search 200", acquired},
      {"POST /knowledge/map 200", Json::object({{"links", Json::array()}, {"total", int64_t{0}}})},
      {"POST /knowledge/extract 200", Json::object({{"data", nullptr}})},
      {"POST /knowledge/github/search 200", acquired},
      {"POST /recall 200", Json::object({{"chunks", Json::array()}, {"tokens", int64_t{0}}, {"vector", false}})},
      {"GET /recall/status 200", Json::object({{"docs", int64_t{0}},
                                               {"chunks", int64_t{0}},
                                               {"embedded", int64_t{0}},
                                               {"model", ""},
                                               {"updated_at", int64_t{0}},
                                               {"vector_ready", false},
                                               {"indexing", false},
                                               {"last_error", ""}})},
      {"POST /recall/reindex 202", Json::object({{"status", ""}})},
      {"GET /recall/graph 200", memgraph::ToJson(memgraph::Graph{})},
      {"GET /memory 200", Json::object({{"memory", Json::array()}, {"prompt", ""}})},
      {"POST /memory/remember 200", Json::object({{"entry", entry}})},
      {"GET /memory/journal 200", Json::object({{"entries", Json::array()}, {"forgotten", Json::array()}})},
      {"POST /memory/forget 200", Json::object({{"forgotten", false}})},
      {"POST /memory/consolidate 200", Json::object({{"summary", entry}})},
      {"GET /brains 200", Json::object({{"brains", Json::array()}})},
      {"POST /brains 200", Json::object({{"brain", ToJSON(Brain{})}})},
      {"DELETE /brains/{id} 200", Json::object({{"deleted", false}})},
      {"POST /brains/{id}/token 200", Json::object({{"token", ""}})},
      {"POST /brains/{id}/import 200", Json::object({{"imported", imported}})},
      {"POST /brains/{id}/graph 200", Json::object({{"graph", imported}})},
      {"POST /brains/{id}/upload 200", Json::object({{"imported", imported}})},
  };
  runnerkit::Answers a;
  // Each route here has exactly one shape per status, so each AnyOf gets a list of one.
  for (const auto& [key, shape] : rows) a[key] = runnerkit::AnyOf{{shape}};
  return a;
}

}  // namespace

void WriteErr(net::ResponseWriter& w, const DoorError& e) { runnerkit::WriteRefusal(w, e); }

std::span<const Route> RouteTable() {
  // Static because the span handed out comes from this object, which must outlive every caller's
  // use of it.
  static const runnerkit::OffTable off(table(), kOffCode, "memory and recall are not wired on this runner");
  return off.Routes();
}

runnerkit::Feature Feature(std::shared_ptr<Port> port) {
  return featurehost::OverPortOrOff(kName, std::move(port), registerPortRoutes, RouteTable(), answers());
}

namespace {

// The feature's row in the runner's table.
const featurehost::Registrar kRegistrar(featurehost::OnPort(kName, 90, kMemoryPort, Feature));

}  // namespace

}  // namespace qvl::features::memory
