#include "features/memory/runner/memory.hpp"

#include <iterator>
#include <string>

#include "platform/net/mux.hpp"
#include "platform/base/text.hpp"
#include "platform/net/client.hpp"
#include "platform/net/http.hpp"
#include "platform/runnerkit/reply.hpp"
#include "runner/internal/features/featurehost/registry.hpp"

namespace qvl::features::memory {

namespace {

constexpr featurehost::RoutePath kPaths[] = {
    {"/knowledge/status", "GET"},
    {"/knowledge/sources", "GET"},
    {"/knowledge/scrape", "POST"},
    {"/knowledge/crawl", "POST"},
    {"/knowledge/search", "POST"},
    {"/knowledge/map", "POST"},
    {"/knowledge/extract", "POST"},
    {"/knowledge/github/search", "POST"},
    {"/recall", "POST"},
    {"/recall/status", "GET"},
    {"/recall/reindex", "POST"},
    {"/recall/graph", "GET"},
    {"/memory", "GET"},
    {"/memory/remember", "POST"},
    {"/memory/journal", "GET"},
    {"/memory/forget", "POST"},
    {"/memory/consolidate", "POST"},
    {"/brains", "GET POST"},
    {"/brains/{id}", "DELETE"},
    {"/brains/{id}/token", "POST"},
    {"/brains/{id}/import", "POST"},
    {"/brains/{id}/graph", "POST"},
    {"/brains/{id}/upload", "POST"},
    {"/brains/{id}/snapshot", "POST"},
    {"/brains/{id}/mcp", "POST GET DELETE"},
    {"/knowledge/sources/{id}", "DELETE"},
};
constexpr auto kRoutes =
    featurehost::OffRoutes("memory_unavailable", "memory and recall are not wired on this runner", kPaths);

using base::Json;

// The most of a request body handed on to a brain.
constexpr size_t kMaxForwardBody = size_t{16} << 20;

void writeErr(net::ResponseWriter& w, const DoorError& e) { WriteErr(w, e); }

void writeAnswer(net::ResponseWriter& w, const Answer& a, int status = 200) {
  if (!a) {
    (void)writeErr(w, a.error());
    return;
  }
  (void)runnerkit::WriteJSONValue(w, status, *a);
}

// A query value as a number; 0 when it is not one.
int queryInt(const net::Request& r, std::string_view key) {
  auto n = base::Atoi(r.Query(key));
  return n ? *n : 0;
}

// Hands the request to the brain's own server: the method and body as
// they came, to "/mcp" on loopback at the brain's port, without the query
// string and without an Authorization header that carries the runner's
// own token; the answer is copied back as it arrives.
void forwardToBrain(Port& p, net::ResponseWriter& w, net::Request& r) {
  auto port = p.BrainPort(r.Context(), r.PathValue("id"));
  if (!port) return writeErr(w, port.error());
  net::ClientRequest req;
  req.method = r.Method();
  req.url = "http://127.0.0.1:" + std::to_string(*port) + "/mcp";
  auto body = r.ReadBody(kMaxForwardBody);
  if (!body) return writeErr(w, DoorError{.status = 502, .code = "brain_error", .message = body.error().Message(), .body = {}});
  req.body = std::move(*body);
  for (std::string_view h : {"Authorization", "Content-Type", "Accept", "Mcp-Session-Id", "Mcp-Protocol-Version"}) {
    std::string v = r.Header().Get(h);
    if (v.empty()) continue;
    if (h == "Authorization" && p.RunnerCredential(v)) continue;
    req.header.Set(h, v);
  }
  req.on_response = [&w](int status, const net::Header& header) {
    for (std::string_view h : {"Content-Type", "Mcp-Session-Id", "Cache-Control"}) {
      if (std::string v = header.Get(h); !v.empty()) w.Header().Set(h, v);
    }
    w.WriteHeader(status);
    return true;
  };
  req.on_body = [&w](std::string_view chunk) {
    while (!chunk.empty()) {
      std::string_view block = chunk.substr(0, 8 << 10);
      if (!w.Write(block) || !w.Flush()) return false;
      chunk.remove_prefix(block.size());
    }
    return true;
  };
  auto resp = net::Client().Do(r.Context(), req);
  if (!resp && !w.HeaderWritten()) {
    writeErr(w, DoorError{.status = 502, .code = "brain_unreachable", .message = resp.error().Message(), .body = {}});
  }
}

Result<> registerPortRoutes(net::Mux& mux, runnerkit::Host& host, std::shared_ptr<Port> port) {
  using W = net::ResponseWriter;
  using R = net::Request;
  auto handle = [&](std::string_view pattern, runnerkit::Methods methods) -> Result<> {
    return mux.Handle(pattern, host.Guard(std::move(methods)));
  };
  // The port lives as long as every route that holds it.
  auto keep = [port](auto fn) { return [port, fn](W& w, R& r) { fn(*port, w, r); }; };
  struct Row {
    std::string_view pattern;
    runnerkit::Methods methods;
  };
  std::vector<Row> rows;
  rows.push_back({"/knowledge/status", {{"GET", keep([](Port& p, W& w, R& r) { writeAnswer(w, p.KnowledgeStatus(r.Context())); })}}});
  rows.push_back({"/knowledge/sources", {{"GET", keep([](Port& p, W& w, R&) { writeAnswer(w, p.KnowledgeSources()); })}}});
  rows.push_back({"/knowledge/scrape", {{"POST", keep([](Port& p, W& w, R& r) { writeAnswer(w, p.KnowledgeScrape(r.Context(), r)); })}}});
  rows.push_back({"/knowledge/crawl", {{"POST", keep([](Port& p, W& w, R& r) { writeAnswer(w, p.KnowledgeCrawl(r.Context(), r)); })}}});
  rows.push_back({"/knowledge/search", {{"POST", keep([](Port& p, W& w, R& r) { writeAnswer(w, p.KnowledgeSearch(r.Context(), r)); })}}});
  rows.push_back({"/knowledge/map", {{"POST", keep([](Port& p, W& w, R& r) { writeAnswer(w, p.KnowledgeMap(r.Context(), r)); })}}});
  rows.push_back({"/knowledge/extract", {{"POST", keep([](Port& p, W& w, R& r) { writeAnswer(w, p.KnowledgeExtract(r.Context(), r)); })}}});
  rows.push_back({"/knowledge/github/search", {{"POST", keep([](Port& p, W& w, R& r) { writeAnswer(w, p.KnowledgeGitHub(r.Context(), r)); })}}});
  rows.push_back({"/recall", {{"POST", keep([](Port& p, W& w, R& r) { writeAnswer(w, p.Recall(r.Context(), r)); })}}});
  rows.push_back({"/recall/status", {{"GET", keep([](Port& p, W& w, R&) { writeAnswer(w, p.RecallStatus()); })}}});
  rows.push_back({"/recall/reindex", {{"POST", keep([](Port& p, W& w, R& r) {
                                         if (auto e = p.RecallReindex(r.Context())) {
                                           (void)writeErr(w, *e);
                                           return;
                                         }
                                         (void)runnerkit::WriteJSONValue(w, 202, Json::object({{"status", "reindexing"}}));
                                       })}}});
  rows.push_back({"/recall/graph", {{"GET", keep([](Port& p, W& w, R& r) {
                                       std::vector<std::string> kinds;
                                       for (const auto& k : base::Split(r.Query("kinds"), ",")) {
                                         if (!base::TrimSpace(k).empty()) kinds.push_back(k);
                                       }
                                       int limit = queryInt(r, "limit");
                                       if (limit < 0) limit = 0;
                                       writeAnswer(w, p.RecallGraph(r.Query("ws"), kinds, limit));
                                     })}}});
  rows.push_back({"/memory", {{"GET", keep([](Port& p, W& w, R& r) { writeAnswer(w, p.MemoryList(queryInt(r, "limit"))); })}}});
  rows.push_back({"/memory/remember", {{"POST", keep([](Port& p, W& w, R& r) { writeAnswer(w, p.MemoryRemember(r)); })}}});
  rows.push_back({"/memory/journal", {{"GET", keep([](Port& p, W& w, R&) { writeAnswer(w, p.MemoryJournal()); })}}});
  rows.push_back({"/memory/forget", {{"POST", keep([](Port& p, W& w, R& r) { writeAnswer(w, p.MemoryForget(r)); })}}});
  rows.push_back({"/memory/consolidate", {{"POST", keep([](Port& p, W& w, R& r) { writeAnswer(w, p.MemoryConsolidate(r.Context())); })}}});
  rows.push_back({"/brains", {{"GET", keep([](Port& p, W& w, R& r) { writeAnswer(w, p.BrainList(r.Context())); })},
                              {"POST", keep([](Port& p, W& w, R& r) { writeAnswer(w, p.BrainCreate(r.Context(), r)); })}}});
  rows.push_back({"/brains/{id}", {{"DELETE", keep([](Port& p, W& w, R& r) {
                                      if (auto e = p.BrainDelete(r.Context(), r.PathValue("id"))) {
                                        (void)writeErr(w, *e);
                                        return;
                                      }
                                      (void)runnerkit::WriteJSONValue(w, 200, Json::object({{"deleted", true}}));
                                    })}}});
  rows.push_back({"/brains/{id}/token", {{"POST", keep([](Port& p, W& w, R& r) { writeAnswer(w, p.BrainToken(r.Context(), r.PathValue("id"), r)); })}}});
  rows.push_back({"/brains/{id}/import", {{"POST", keep([](Port& p, W& w, R& r) { writeAnswer(w, p.BrainImport(r.Context(), r.PathValue("id"), r)); })}}});
  rows.push_back({"/brains/{id}/graph", {{"POST", keep([](Port& p, W& w, R& r) { writeAnswer(w, p.BrainGraph(r.Context(), r.PathValue("id"))); })}}});
  rows.push_back({"/brains/{id}/upload", {{"POST", keep([](Port& p, W& w, R& r) { writeAnswer(w, p.BrainUpload(r.Context(), r.PathValue("id"), r)); })}}});
  auto snapshot = keep([](Port& p, W& w, R& r) {
    auto snap = p.BrainSnapshot(r.Context(), r.PathValue("id"));
    if (!snap) return writeErr(w, snap.error());
    w.Header().Set("X-Brain-Snapshot-Sha256", snap->sha256);
    w.Header().Set("X-Brain-Snapshot-Size", std::to_string(snap->size));
    w.Header().Set("Content-Type", "application/gzip");
    w.WriteHeader(200);
    std::string buf(64 << 10, '\0');
    for (;;) {
      auto n = snap->stream ? snap->stream->Read(buf.data(), buf.size()) : Result<size_t>(size_t{0});
      if (!n || *n == 0) break;
      if (!w.Write(std::string_view(buf.data(), *n)) || !w.Flush()) break;
    }
    if (snap->close) snap->close();
  });
  rows.push_back({"/brains/{id}/snapshot", {{"POST", snapshot}}});
  auto mcp = keep([](Port& p, W& w, R& r) { forwardToBrain(p, w, r); });
  rows.push_back({"/brains/{id}/mcp", {{"POST", mcp}, {"GET", mcp}, {"DELETE", mcp}}});
  rows.push_back({"/knowledge/sources/{id}", {{"DELETE", keep([](Port& p, W& w, R& r) {
                                                 if (auto e = p.KnowledgeRemove(r.PathValue("id"))) {
                                                   (void)writeErr(w, *e);
                                                   return;
                                                 }
                                                 w.WriteHeader(204);
                                               })}}});
  for (auto& row : rows) {
    if (auto r = handle(row.pattern, std::move(row.methods)); !r) return r;
  }
  return Ok();
}

}  // namespace

void WriteErr(net::ResponseWriter& w, const DoorError& e) { runnerkit::WriteRefusal(w, e); }

std::span<const Route> RouteTable() { return kRoutes; }

runnerkit::Feature Feature(std::shared_ptr<Port> port) {
  return featurehost::OverPortOrOff(kName, std::move(port), registerPortRoutes, kRoutes);
}

namespace {

// The feature's row in the runner's table.
const featurehost::Registrar kRegistrar(featurehost::OnPort(kName, 90, kMemoryPort, Feature));

}  // namespace

}  // namespace qvl::features::memory
