/*
 * Serves the HTTP routes that count, list, confirm and reject a repository's contracts, and adds
 * the route that starts an account-bound run. The contract handlers resolve `repo` to a folder
 * through the host, leave the work to the contracts functions and turn the result into JSON.
 * Confirming and rejecting first check the body, then that a person is asking, then the arguments,
 * so a refused request never gets as far as the folder. The handlers share one Doors object, built
 * when the routes are registered.
 */
#include "features/agents/runner/agents.hpp"

#include <iterator>
#include <memory>
#include <string>

#include <algorithm>
#include <optional>
#include <vector>

#include "features/agents/runner/contracts.hpp"
#include "platform/base/log.hpp"
#include "platform/base/text.hpp"
#include "platform/base/time.hpp"
#include "platform/net/mux.hpp"
#include "platform/proc/proc.hpp"
#include "runner/internal/service/node/auth.hpp"
#include "platform/runnerkit/reply.hpp"
#include "runner/internal/features/featurehost/registry.hpp"

namespace qvl::features::agents {

namespace {

using base::Json;
using W = net::ResponseWriter;
using R = net::Request;

int64_t nowMillis() { return base::Time::Now().UnixMilli(); }

using Body = runnerkit::Fields;

// The answer to a body that is not an object of the fields the route reads.
void badBody(W& w) { (void)runnerkit::WriteErr(w, 400, "bad_body", "the request is not readable"); }

// The body as an object; answers 400 "bad_body" when it is not one.
std::optional<Json> readBody(W& w, R& r) {
  // A body that decodes to a list, text or number is refused like one that does not decode. The
  // answer is already written when nothing is returned, so the caller must simply return.
  auto j = runnerkit::DecodeJSONValue(r);
  if (!j || !j->is_object()) {
    badBody(w);
    return std::nullopt;
  }
  return std::move(*j);
}

// Only a person in the desktop window confirms or rejects: the request
// carries one of the runner's own browser origins and did not come through
// the node relay (which replays requests from elsewhere). Then `by` must
// name who it is.
bool fromAPerson(W& w, const R& r, std::string_view by, const std::vector<std::string>& origins) {
  // Surrounding blanks and one trailing slash are dropped before the comparison, which is
  // otherwise exact. A missing header, or one that is just "/", ends up empty and is refused
  // whatever the list holds.
  std::string origin = base::TrimSpace(r.Header().Get("Origin"));
  if (!origin.empty() && origin.back() == '/') origin.pop_back();
  const bool allowed = !origin.empty() && std::find(origins.begin(), origins.end(), origin) != origins.end();
  if (!allowed || runnerkit::Relayed(r)) {
    (void)runnerkit::WriteErr(w, 403, "person_only", "a person confirms contracts from the Quorvel window");
    return false;
  }
  // `by` is looked at after the origin, so a request from elsewhere gets 403 whether or not it
  // names someone. Each false return has already written its answer.
  if (base::TrimSpace(by).empty()) {
    (void)runnerkit::WriteErr(w, 400, "by_required", "say who confirms");
    return false;
  }
  return true;
}

// The contract routes over the runner's host and its browser origins.
struct Doors {
  // Borrowed, not owned: the host given at registration must outlive this object.
  runnerkit::Host* h = nullptr;
  std::vector<std::string> origins;

  void count(W& w, R& r) {
    const std::string repo = r.Query("repo");
    // Workspace is handed the writer, and the handlers add no answer of their own when it gives no
    // folder.
    auto folder = h->Workspace(w, repo);
    if (!folder) return;
    const contracts::Count c = contracts::CountIn(*folder);
    (void)runnerkit::WriteJSONValue(
        w, 200, Json::object({{"drafts", c.drafts}, {"confirmed", c.confirmed}, {"broken", c.broken}, {"repo", repo}}));
  }

  void pending(W& w, R& r) {
    const std::string repo = r.Query("repo");
    auto folder = h->Workspace(w, repo);
    if (!folder) return;
    auto list = contracts::ListPending(*folder);
    if (!list) {
      (void)runnerkit::WriteErr(w, 500, "contracts_unreadable", "the contracts file cannot be read");
      return;
    }
    (void)runnerkit::WriteJSONValue(w, 200, Json::object({{"repo", repo}, {"contracts", runnerkit::Encode(*list)}}));
  }

  void confirm(W& w, R& r) {
    auto j = readBody(w, r);
    if (!j) return;
    Body b{*j};
    const std::string repo = b.str("repo"), by = b.str("by");
    const std::vector<std::string> ids = b.strings("ids");
    const bool all = b.boolean("all");
    // One check after the four reads covers them all, so it must stay below the last read and
    // above the first use of the values.
    if (!b.ok) return badBody(w);
    if (!fromAPerson(w, r, by, origins)) return;
    // `all` makes the ids optional; without it an empty list is refused, so a forgotten `ids` is
    // never taken to mean every contract.
    if (!all && ids.empty()) {
      (void)runnerkit::WriteErr(w, 400, "nothing_named", "name the contracts to confirm");
      return;
    }
    auto folder = h->Workspace(w, repo);
    if (!folder) return;
    auto done = contracts::Confirm(*folder, ids, all, nowMillis());
    if (done.error) {
      auto [status, code] = contracts::StatusOf(*done.error);
      (void)runnerkit::WriteErr(w, status, code, "nothing was confirmed");
      return;
    }
    h->Log("contracts").Info("contracts confirmed in the window",
                             {{"repo", repo}, {"by", by}, {"count", static_cast<int64_t>(done.confirmed.size())}});
    // The answer lists what Confirm reports as confirmed, not the ids that were asked for.
    // Starting from an array keeps an empty result as [] and not null.
    Json list = Json::array();
    for (const auto& c : done.confirmed) {
      list.push_back(Json::object({{"id", c.id}, {"name", c.name}, {"contractHash", c.hash}}));
    }
    (void)runnerkit::WriteJSONValue(w, 200, Json::object({{"confirmed", std::move(list)}}));
  }

  void reject(W& w, R& r) {
    auto j = readBody(w, r);
    if (!j) return;
    Body b{*j};
    const std::string repo = b.str("repo"), id = b.str("id"), by = b.str("by");
    // Trimmed before the test below, so a reason of blanks counts as none; the trimmed text is
    // also what Reject receives.
    const std::string reason = base::TrimSpace(b.str("reason"));
    if (!b.ok) return badBody(w);
    if (!fromAPerson(w, r, by, origins)) return;
    if (reason.empty() || id.empty()) {
      (void)runnerkit::WriteErr(w, 400, "reason_required", "say why this rule is wrong");
      return;
    }
    auto folder = h->Workspace(w, repo);
    if (!folder) return;
    // `by` goes into the call together with the reason and the time, whereas confirm gives it to
    // the log.
    auto done = contracts::Reject(*folder, id, reason, by, nowMillis());
    if (done.error) {
      auto [status, code] = contracts::StatusOf(*done.error);
      (void)runnerkit::WriteErr(w, status, code, "nothing was rejected");
      return;
    }
    (void)runnerkit::WriteJSONValue(w, 200, Json::object({{"rejected", id}}));
  }
};

// The routes in registration order.
const std::vector<runnerkit::MemberRoute<Doors>>& table() {
  // Both registerRoutes and RouteTable read these rows, so a route added here shows up in both.
  // They are built on the first call and then kept.
  static const std::vector<runnerkit::MemberRoute<Doors>> rows = {
      {"/contracts", {{"GET", &Doors::count}}},
      {"/contracts/pending", {{"GET", &Doors::pending}}},
      {"/contracts/confirm", {{"POST", &Doors::confirm}}},
      {"/contracts/reject", {{"POST", &Doors::reject}}},
  };
  return rows;
}

Result<> registerRoutes(net::Mux& mux, runnerkit::Host& host) {
  // The allowed origins are read from the environment once, at registration; a later change to the
  // variable does not reach these handlers.
  auto doors = std::make_shared<Doors>(
      Doors{.h = &host, .origins = node::allowedOrigins(proc::Getenv("RUNNER_ALLOWED_ORIGINS"))});
  return runnerkit::Members<Doors>(mux, host, kName, doors, table());
}

}  // namespace

std::span<const Route> RouteTable() {
  // Static because the returned span points into this object, which must outlive the call.
  static const runnerkit::OffTable off(table(), kOffCode, "the agents feature is not built into this runner");
  return off.Routes();
}

runnerkit::Feature Feature() {
  return runnerkit::Feature{.Name = std::string(kName), .Routes = registerRoutes, .Answers = {}};
}

runnerkit::Feature Row(std::shared_ptr<AccountRunsPort> runs) {
  runnerkit::Feature f = Feature();
  // The handler is copied out before f.Routes is replaced; the new one calls the copy, and going
  // through f.Routes instead would lose the contract routes.
  auto own = f.Routes;
  f.Routes = [own, runs](net::Mux& mux, runnerkit::Host& host) -> Result<> {
    // The contract routes are registered first, and a failure there is returned before the run
    // route is added.
    if (auto r = own(mux, host); !r) return r;
    runnerkit::Handler create = [runs](net::ResponseWriter& w, net::Request& r) {
      // Without a port the route still exists and answers 503, so a caller can tell a disabled
      // service from an unknown path. The handler holds its own share of `runs`, which keeps the
      // port alive as long as the route.
      if (!runs) {
        (void)runnerkit::WriteErr(w, 503, kFleetDisabledCode, kFleetDisabledMessage);
        return;
      }
      runs->CreateAccountRun(w, r);
    };
    return runnerkit::Guarded(mux, host, kName, "/runs/account-bound", {{"POST", create}});
  };
  return f;
}

namespace {

// The feature's row in the runner's table, with the account-bound run.
const featurehost::Registrar kRegistrar(featurehost::OnPort(kName, 60, kAccountRunsPort, Row));

}  // namespace

}  // namespace qvl::features::agents
