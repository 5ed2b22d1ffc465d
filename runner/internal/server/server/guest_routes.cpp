// The guest routes: a pass holder's turn with the owner's agent inside a
// cage, and the owner's revocation of a pass. The turn itself, its cage and
// its bookkeeping live in the guests package; the server hands it the
// configured agent programs, its busy meter and the credential doors that
// lend the person's Claude or Codex sign-in to the caged program.
#include <mutex>

#include "platform/base/log.hpp"
#include "platform/base/text.hpp"
#include "platform/net/http.hpp"
#include "platform/proc/proc.hpp"
#include "platform/runnerkit/reply.hpp"
#include "runner/internal/capacity/claudedoor/claudedoor.hpp"
#include "runner/internal/capacity/codexdoor/codexdoor.hpp"
#include "runner/internal/server/server/server.hpp"
#include "runner/internal/sharing/guests/guests.hpp"

namespace qvl::server {

namespace {

// A provider base the runner's environment names instead of the public
// one (a local relay, or a stand-in in tests); a value that is not a
// usable address is logged and the public base kept.
std::string upstream(std::string_view name, std::string_view fallback) {
  const std::string v = base::TrimSpace(proc::Getenv(name));
  if (v.empty()) return std::string(fallback);
  auto ok = guestdoor::checkUpstream(v);
  if (!ok) {
    base::Logf("guest doors: {} ignored: {}", name, ok.error().Message());
    return std::string(fallback);
  }
  return *ok;
}

// A door kept open until the turn's closer runs (or its context ends).
guests::Deps::Opened opened(std::shared_ptr<guestdoor::Door> door, std::vector<std::string> args) {
  guests::Deps::Opened o;
  o.door = guests::guestDoor{.URL = door->URL(), .Key = door->Key(), .Args = std::move(args)};
  o.close = [door] { door->Close(); };
  return o;
}

}  // namespace

guests::Turns& Server::guestTurns() {
  std::call_once(guestsOnce_, [this] {
    const claudedoor::Options claude{.Base = upstream("QUORVEL_CLAUDE_DOOR_UPSTREAM", claudedoor::kAnthropicBase)};
    const codexdoor::Options codex{.APIBase = upstream("QUORVEL_CODEX_DOOR_UPSTREAM", codexdoor::kAPIBase),
                                   .ChatGPTBase = upstream("QUORVEL_CHATGPT_DOOR_UPSTREAM", codexdoor::kChatGPTBase)};
    guests::Deps deps{.Claude = bins_.Claude, .Codex = bins_.Codex, .Jobs = &jobs_};
    // The person's workspaces are never a guest's, wherever they lie.
    deps.Private = [this] { return std::vector<std::string>{m_.Root}; };
    deps.OpenClaudeDoor = [claude](const Context& ctx, const std::string& signin) -> Result<guests::Deps::Opened> {
      auto door = claudedoor::Open(ctx, signin, claude);
      if (!door) return Fail(door.error());
      return opened(std::move(*door), {});
    };
    deps.OpenCodexDoor = [codex](const Context& ctx, const std::string& signin) -> Result<guests::Deps::Opened> {
      auto door = codexdoor::Open(ctx, signin, codex);
      if (!door) return Fail(door.error());
      auto args = codexdoor::CLIArgs((*door)->URL());
      return opened(std::move(*door), std::move(args));
    };
    guests_ = std::make_shared<guests::Turns>(std::move(deps));
  });
  return *guests_;
}

void Server::handleGuestAsk(net::ResponseWriter& w, net::Request& r) {
  // What lies past the limit is never read: a longer body is cut there and
  // fails to decode like any other broken one.
  auto body = runnerkit::ReadBodyPrefix(r, guests::kMaxAskBody);
  const auto reply = guestTurns().Ask(r.Context(), body ? *body : std::string());
  (void)runnerkit::WriteJSONValue(w, reply.Status, reply.Body);
}

void Server::handleGuestCancel(net::ResponseWriter& w, net::Request& r) {
  auto body = runnerkit::ReadBodyPrefix(r, guests::kMaxCancelBody);
  const auto reply = guestTurns().Cancel(r.Context(), body ? *body : std::string());
  (void)runnerkit::WriteJSONValue(w, reply.Status, reply.Body);
}

}  // namespace qvl::server
