#include "features/nodes/runner/nodes.hpp"

#include <limits>
#include <span>
#include <string>
#include <vector>

#include "platform/net/mux.hpp"
#include "platform/runnerkit/reply.hpp"
#include "runner/internal/features/featurehost/registry.hpp"

namespace qvl::features::nodes {

namespace {

using base::Json;
using W = net::ResponseWriter;
using R = net::Request;

void answer(DockerPort& p, W& w, const Answer& a) {
  if (!a) return p.WriteErr(w, a.error());
  (void)runnerkit::WriteJSONValue(w, 200, *a);
}

// The routes in registration order, each answered by the port; the status
// route comes first.
const std::vector<runnerkit::MemberRoute<DockerPort>>& table() {
  static const std::vector<runnerkit::MemberRoute<DockerPort>> rows = {
      {"/docker/status",
       {{"GET", [](DockerPort& p, W& w, R& r) { (void)runnerkit::WriteJSONValue(w, 200, p.Status(r.Context())); }}}},
      {"/docker/containers", {{"GET", [](DockerPort& p, W& w, R& r) { answer(p, w, p.Containers(r.Context())); }}}},
      {"/docker/containers/{id}/logs",
       {{"GET",
         [](DockerPort& p, W& w, R& r) {
           answer(p, w, p.Logs(r.Context(), r.PathValue("id"), TailValue(r.Query("tail"))));
         }}}},
      {"/docker/containers/{id}/{action}",
       {{"POST",
         [](DockerPort& p, W& w, R& r) {
           answer(p, w, p.Act(r.Context(), r.PathValue("id"), r.PathValue("action"), r.Body()));
         }}}},
      {"/docker/images", {{"GET", [](DockerPort& p, W& w, R& r) { answer(p, w, p.Images(r.Context())); }}}},
      {"/docker/images/{id}/rm",
       {{"POST",
         [](DockerPort& p, W& w, R& r) { answer(p, w, p.Remove(r.Context(), "image", r.PathValue("id"), r.Body())); }}}},
      {"/docker/volumes", {{"GET", [](DockerPort& p, W& w, R& r) { answer(p, w, p.Volumes(r.Context())); }}}},
      {"/docker/volumes/{name}/rm",
       {{"POST",
         [](DockerPort& p, W& w, R& r) {
           answer(p, w, p.Remove(r.Context(), "volume", r.PathValue("name"), r.Body()));
         }}}},
      {"/docker/usage", {{"GET", [](DockerPort& p, W& w, R& r) { answer(p, w, p.Usage(r.Context())); }}}},
  };
  return rows;
}

Result<> registerRoutes(net::Mux& mux, runnerkit::Host& host, const std::shared_ptr<DockerPort>& port) {
  if (port) return runnerkit::Members<DockerPort>(mux, host, kName, port, table());
  // Without a port the status route still answers 200, and the rest are off.
  runnerkit::Host* h = &host;
  runnerkit::Handler status = [h](W& w, R&) {
    (void)runnerkit::WriteJSONValue(w, 200,
                                    Json::object({{"available", false},
                                                  {"cli", !h->Tool("docker").empty()},
                                                  {"reason", "this runner was started without the containers panel"}}));
  };
  if (auto r = runnerkit::Guarded(mux, host, kName, RouteTable()[0].pattern, {{"GET", std::move(status)}}); !r) {
    return r;
  }
  return runnerkit::RegisterOff(mux, host, kName, RouteTable().subspan(1));
}

// Empty records of each answer, for the answers table.
Json shape(std::string_view record) {
  const Json time = "0001-01-01T00:00:00Z";
  if (record == "status") return Json::object({{"available", false}, {"cli", false}, {"socket", ""}, {"reason", ""}});
  if (record == "containers") {
    return Json::object({{"containers", Json::array({Json::object(
                                            {{"id", ""}, {"name", ""}, {"image", ""}, {"state", ""}, {"status", ""},
                                             {"ports", Json::array({Json::object({{"host", 0}, {"container", 0}, {"proto", ""}})})},
                                             {"createdAt", time}})})}});
  }
  if (record == "logs") return Json::object({{"logs", ""}});
  if (record == "done") return Json::object({{"ok", true}, {"action", ""}, {"container", ""}, {"journaled", false}});
  if (record == "confirm") {
    return Json::object({{"error", "needs_confirmation"}, {"action", ""}, {"kind", ""}, {"container", ""},
                         {"effect", ""}, {"message", ""}});
  }
  if (record == "images") {
    return Json::object({{"images", Json::array({Json::object({{"id", ""}, {"tags", Json::array({""})},
                                                               {"dangling", false}, {"size", 0}, {"inUse", 0},
                                                               {"createdAt", time}})})}});
  }
  if (record == "removed") {
    return Json::object({{"ok", true}, {"action", "rm"}, {"kind", ""}, {"container", ""}, {"journaled", false}});
  }
  if (record == "volumes") {
    return Json::object({{"volumes", Json::array({Json::object({{"name", ""}, {"driver", ""}, {"mountpoint", ""},
                                                                {"anonymous", false}, {"createdAt", time}})})}});
  }
  return Json::object({{"volumes", Json::object({{"", Json::object({{"size", 0}, {"refCount", 0}})}})}});
}

runnerkit::Answers answersTable() {
  runnerkit::Answers a;
  const std::pair<const char*, const char*> rows[] = {
      {"GET /docker/status 200", "status"},
      {"GET /docker/containers 200", "containers"},
      {"GET /docker/containers/{id}/logs 200", "logs"},
      {"POST /docker/containers/{id}/{action} 200", "done"},
      {"POST /docker/containers/{id}/{action} 409", "confirm"},
      {"GET /docker/images 200", "images"},
      {"POST /docker/images/{id}/rm 200", "removed"},
      {"POST /docker/images/{id}/rm 409", "confirm"},
      {"GET /docker/volumes 200", "volumes"},
      {"POST /docker/volumes/{name}/rm 200", "removed"},
      {"POST /docker/volumes/{name}/rm 409", "confirm"},
      {"GET /docker/usage 200", "usage"},
  };
  for (const auto& [key, record] : rows) a[key] = runnerkit::AnyOf{{shape(record)}};
  return a;
}

}  // namespace

int64_t TailValue(std::string_view text) {
  if (text.empty()) return 0;
  bool neg = false;
  if (text[0] == '+' || text[0] == '-') {
    neg = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return 0;
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  int64_t v = 0;  // accumulated negatively, so the minimum fits
  bool over = false;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    const int d = c - '0';
    if (!over && (v < kMin / 10 || (v == kMin / 10 && d > -(kMin % 10)))) over = true;
    if (!over) v = v * 10 - d;
  }
  if (over) return neg ? kMin : kMax;
  if (!neg) return v == kMin ? kMax : -v;
  return v;
}

std::span<const Route> RouteTable() {
  static const runnerkit::OffTable off(table(), kOffCode, kOffMessage);
  return off.Routes();
}

runnerkit::Feature Feature(std::shared_ptr<DockerPort> port) {
  return featurehost::OverPort(kName, std::move(port), registerRoutes, answersTable());
}

namespace {

// The feature's row in the runner's table.
const featurehost::Registrar kRegistrar(featurehost::OnPort(kName, 160, kDockerPort, Feature));

}  // namespace

}  // namespace qvl::features::nodes
