/*
 * Turns each local request into one `CloudPass` call on the control plane. A handler that takes an
 * id first runs it through `segment`, which yields an escaped path piece or has already answered
 * 400, so the handler then just returns. `registerRoutes` runs through the record that `Feature`
 * builds, and the registrar at the end enters that builder in the feature table. The handlers keep
 * a reference to the host, which must outlive the routes in the mux.
 */
#include "features/qornet/runner/qornet.hpp"

#include <algorithm>
#include <optional>
#include <string>

#include "platform/base/text.hpp"
#include "platform/net/http.hpp"
#include "platform/net/mux.hpp"
#include "platform/runnerkit/reply.hpp"
#include "runner/internal/features/featurehost/registry.hpp"

namespace qvl::features::qornet {

namespace {

constexpr std::string_view kNotesPath = "/api/admin/notes/";

// The path value `name` (a `what` id) escaped as one path segment of the control
// plane's address; nothing, with 400 answered, for "." and "..", which
// the client resolves instead of sending, so that the machine's credential
// would go to another door of the control plane.
std::optional<std::string> segment(net::ResponseWriter& w, const net::Request& r, std::string_view name,
                                   std::string_view what) {
  const std::string v = r.PathValue(name);
  // The value is already percent-decoded, so %2E%2E is caught here as "..". Only a whole dot
  // segment is refused: "..x" passes.
  if (v.empty() || v == "." || v == "..") {
    (void)runnerkit::WriteErr(w, 400, "bad_request", fmt::format("{} is not a {} id", base::Quote(v), what));
    return std::nullopt;
  }
  return net::PathEscape(v);
}

Result<> registerRoutes(net::Mux& mux, runnerkit::Host& host) {
  auto note_get = [&host](net::ResponseWriter& w, net::Request& r) {
    auto id = segment(w, r, "id", "note");
    if (!id) return;
    (void)runnerkit::CloudPass(w, r, host, "GET", std::string(kNotesPath) + *id, std::nullopt);
  };
  auto note_patch = [&host](net::ResponseWriter& w, net::Request& r) {
    auto id = segment(w, r, "id", "note");
    if (!id) return;
    // A body over the limit is no error: its first `kMaxNoteBody` bytes are sent on and the rest
    // is left out.
    auto body = runnerkit::ReadBodyPrefix(r, kMaxNoteBody);
    if (!body) {
      (void)runnerkit::WriteErr(w, 400, "bad_request", "не прочитал тело");
      return;
    }
    (void)runnerkit::CloudPass(w, r, host, "PATCH", std::string(kNotesPath) + *id, std::move(*body));
  };
  auto projects = [&host](net::ResponseWriter& w, net::Request& r) {
    (void)runnerkit::CloudPass(w, r, host, "GET", "/api/admin/notes/projects", std::nullopt);
  };
  auto events = [&host](net::ResponseWriter& w, net::Request& r) {
    auto project = segment(w, r, "project", "project");
    if (!project) return;
    // The limit is printed from a parsed int, so no raw query text enters the path.
    const std::string path =
        fmt::format("/api/admin/notes/projects/{}/events?limit={}", *project, EventsLimit(r.Query("limit")));
    (void)runnerkit::CloudPass(w, r, host, "GET", path, std::nullopt);
  };
  if (auto r = runnerkit::Guarded(mux, host, kName, "/feedback/notes/{id}", {{"GET", note_get}, {"PATCH", note_patch}});
      !r) {
    return r;
  }
  if (auto r = runnerkit::Guarded(mux, host, kName, "/connect/projects", {{"GET", projects}}); !r) return r;
  return runnerkit::Guarded(mux, host, kName, "/connect/events/{project}", {{"GET", events}});
}

}  // namespace

int EventsLimit(std::string_view raw) {
  auto n = base::Atoi(raw);
  // A number out of range gives the default and is not clamped: 201 becomes 50, not 200.
  if (!n || *n < 1 || *n > 200) return kDefaultEventsLimit;
  return *n;
}

runnerkit::Feature Feature() {
  return runnerkit::Feature{.Name = std::string(kName), .Routes = registerRoutes, .Answers = {}};
}

namespace {

// The feature's row in the runner's table.
const featurehost::Registrar kRegistrar(featurehost::Plain(kName, 50, Feature));

}  // namespace

}  // namespace qvl::features::qornet
