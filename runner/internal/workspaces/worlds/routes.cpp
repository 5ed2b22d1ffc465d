/*
 * Turns HTTP requests on the /worlds paths into calls on a Worlds service and turns the results
 * back into JSON replies. RegisterRoutes builds one handler per operation; each holds its own
 * shared_ptr to the service, answers 503 when it is null, and otherwise passes what the service
 * returned to answerWorld, writeWorldFail or a reply of its own. Delete and reset go through
 * confirmed before the call that destroys data. WithWorldEnv stands apart from the routes and lays
 * a world's variables over the environment of a child process.
 */
#include "runner/internal/workspaces/worlds/routes.hpp"

#include <optional>

#include "platform/base/json_map.hpp"
#include "platform/base/text.hpp"
#include "platform/net/http.hpp"
#include "platform/net/mux.hpp"
#include "platform/proc/proc.hpp"
#include "platform/runnerkit/reply.hpp"
#include "runner/internal/git/gitrun/gitrun.hpp"

namespace qvl::worlds {

namespace {

using base::Json;
using W = net::ResponseWriter;
using R = net::Request;

constexpr std::string_view kResetRefusal =
    "resetting drops this world's database volume and runs its migrations again; pass confirm:true";
constexpr std::string_view kDeleteRefusal =
    "deleting this world removes its worktree and its database volume; the data in that database is lost. Pass "
    "confirm:true.";

struct CreateBody {
  std::string repo;
  std::string branch;
};

// A missing key leaves its string empty instead of failing here; the create handler's own check
// for empty values answers for it.
Result<> FromJSON(const Json& v, CreateBody& b) {
  base::ObjectMapper m(v, "createWorld");
  m.Map("repo", b.repo).Map("branch", b.branch);
  return m.Done();
}

// Whether the body says `confirm` true; a missing or unreadable body does
// not. Nothing when the body went past the decoder's limit: that has been
// answered 413.
std::optional<bool> confirmed(W& w, R& r) {
  auto body = runnerkit::DecodeJSONValue(r);
  if (runnerkit::WriteTooLarge(w, body)) return std::nullopt;
  if (!body || !body->is_object()) return false;
  const Json* c = body->find("confirm");
  // Only the JSON boolean counts: the string "true" reads as not confirmed.
  return c != nullptr && c->is_bool() && c->as_bool();
}

void unavailable(W& w) {
  (void)runnerkit::WriteErr(w, 503, "worlds_unavailable", "this runner was started without task worlds");
}

void answerWorld(W& w, const Result<World>& got) {
  if (!got) return writeWorldFail(w, got.error());
  (void)runnerkit::WriteJSONValue(w, 200, ToJSON(*got));
}

}  // namespace

void writeWorldFail(W& w, const Error& err) {
  // Must come first: true means it has already answered, and a second reply must not follow.
  if (gitrun::writeMachineSetupErr(w, err)) return;
  runnerkit::RefuseError(w, err,
                         {{ErrNoSuchWorld, 404, "no_such_world"},
                          {ErrNoStack, 409, "no_stack"},
                          {ErrBadInput, 400, "bad_request"}},
                         500, "world_error");
}

const std::vector<std::string_view>& RoutePatterns() {
  // Built on the first call and kept for the life of the program, so the returned reference stays
  // valid. RegisterRoutes does not read this list; a pattern added there must be added here too.
  static const std::vector<std::string_view> kPatterns = {"/worlds", "/worlds/{id}", "/worlds/{id}/{action}"};
  return kPatterns;
}

Result<> RegisterRoutes(net::Mux& mux, const runnerkit::Guard& guard,
                        std::shared_ptr<Worlds> worlds) {
  // The handlers capture the shared_ptr by value, so the service lives at least as long as the
  // router keeps them.
  auto list = [worlds](W& w, R&) {
    if (!worlds) return unavailable(w);
    auto all = worlds->List();
    if (!all) return writeWorldFail(w, all.error());
    (void)runnerkit::WriteList(w, "worlds", *all);
  };
  auto create = [worlds](W& w, R& r) {
    if (!worlds) return unavailable(w);
    CreateBody body;
    if (!runnerkit::DecodeIntoWithReason(w, r, body)) return;
    // Trimmed before the check, so "   " is refused as empty and " task/one " becomes "task/one".
    const std::string repo = base::TrimSpace(body.repo);
    const std::string branch = base::TrimSpace(body.branch);
    if (repo.empty() || branch.empty()) {
      (void)runnerkit::WriteErr(w, 400, "bad_request", "repo and branch are both required");
      return;
    }
    answerWorld(w, worlds->Create(r.Context(), repo, branch));
  };
  auto remove = [worlds](W& w, R& r) {
    if (!worlds) return unavailable(w);
    const std::string id = r.PathValue("id");
    const auto confirm = confirmed(w, r);
    // The 413 reply is already written, so the handler must leave without writing again.
    if (!confirm) return;
    if (!*confirm) {
      // Looked up first, so an unknown id answers 404 rather than 409.
      auto world = worlds->Get(id);
      if (!world) return writeWorldFail(w, world.error());
      (void)runnerkit::WriteJSONValue(
          w, 409, Json{{"error", "confirm_required"}, {"message", kDeleteRefusal}, {"world", ToJSON(*world)}});
      return;
    }
    auto warning = worlds->Delete(r.Context(), id);
    if (!warning) return writeWorldFail(w, warning.error());
    Json out{{"deleted", id}};
    // Delete succeeds with an empty text when there is nothing to report; the key appears only
    // when there is.
    if (!warning->empty()) out["warning"] = *warning;
    (void)runnerkit::WriteJSONValue(w, 200, out);
  };
  auto action = [worlds](W& w, R& r) {
    if (!worlds) return unavailable(w);
    const std::string id = r.PathValue("id");
    const std::string act = r.PathValue("action");
    // Action names are compared exactly: "Up" falls through to the 400 at the end.
    if (act == "up") return answerWorld(w, worlds->Up(r.Context(), id));
    if (act == "sleep") return answerWorld(w, worlds->Sleep(r.Context(), id));
    if (act == "install") return answerWorld(w, worlds->Reinstall(r.Context(), id));
    if (act == "reset") {
      // Unlike delete, reset asks for confirmation before any lookup, so an unknown id gets 409
      // without confirm and 404 with it.
      const auto confirm = confirmed(w, r);
      if (!confirm) return;
      if (!*confirm) {
        (void)runnerkit::WriteErr(w, 409, "confirm_required", kResetRefusal);
        return;
      }
      return answerWorld(w, worlds->Reset(r.Context(), id));
    }
    (void)runnerkit::WriteErr(w, 400, "bad_request", "action must be 'up', 'sleep', 'reset' or 'install'");
  };
  // The first registration that fails is returned, and the patterns after it are not registered.
  if (auto r = mux.Handle("/worlds", guard({{"GET", list}, {"POST", create}})); !r) return r;
  if (auto r = mux.Handle("/worlds/{id}", guard({{"DELETE", remove}})); !r) return r;
  return mux.Handle("/worlds/{id}/{action}", guard({{"POST", action}}));
}

std::vector<std::string> WithWorldEnv(Worlds* worlds, std::string_view folder, std::vector<std::string> env) {
  if (worlds == nullptr) return env;
  auto vars = worlds->EnvFor(folder);
  // Has to come before the empty environment is filled in: a child outside any world must get its
  // empty list back, with the meaning that has for its caller.
  if (!vars) return env;
  // An empty environment means "what the runner's children inherit", which
  // is the runner's environment without its own credentials.
  if (env.empty()) env = proc::ChildEnv();
  return OverlayEnv(std::move(env), *vars);
}

}  // namespace qvl::worlds
