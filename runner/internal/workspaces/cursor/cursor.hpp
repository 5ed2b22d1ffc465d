// The runner's side of Cursor: the status the clients' Cursor panel shows
// (the agent installed and signed in, its version, whether the editor's
// launcher is there, and the models the agent offers) and opening a
// workspace folder in the Cursor editor.
//
//   auto opener = std::make_shared<cursor::Opener>();     // one per server
//   cursor::Host host{.guard = ..., .wsDir = ..., .bins = bins, .opener = opener};
//   if (auto r = cursor::Register(mux, host); !r) return r;
//
// The agent is asked afresh on every status request (version, sign-in, and
// the model listing when signed in), each command under its own short
// limit and the request's context.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/base/json.hpp"
#include "platform/runnerkit/feature.hpp"
#include "runner/internal/capacity/agentprobe/agentprobe.hpp"

namespace qvl::safego {
class Group;
}  // namespace qvl::safego

namespace qvl::cursor {

// The page that tells how to install the Cursor agent's command line.
inline constexpr std::string_view kInstallURL = "https://cursor.com/cli";

// The editor's launcher does not resolve on this machine.
inline constexpr Sentinel ErrEditorMissing{"the Cursor editor is not installed on this machine"};

// One model the agent offers.
struct CursorModel {
  std::string ID{};     // as the agent prints it
  std::string Label{};  // its display name, a trailing remark in parentheses dropped

  friend bool operator==(const CursorModel&, const CursorModel&) = default;
};
[[nodiscard]] base::Json ToJSON(const CursorModel& m);

// The models of the agent's `models` listing, in the order of its lines;
// lines that are not "<id> - <label>" are skipped.
[[nodiscard]] std::vector<CursorModel> parseCursorModels(std::string_view text);

// Runs `<bin> models` at low priority under a 6 s limit and `ctx`, and
// parses its standard output. Any failure gives no models.
[[nodiscard]] std::vector<CursorModel> cursorModels(const Context& ctx, const std::string& bin);

// Starts the editor's launchers and waits for each in the background, so
// that no finished launcher is left unreaped. Destroying it ends the
// launchers still running and waits for their waiters.
class Opener {
 public:
  Opener();
  ~Opener();
  Opener(const Opener&) = delete;
  Opener& operator=(const Opener&) = delete;

  // Starts `editor` (resolved like every agent binary) with `folder` as its
  // one argument and working folder, at low priority, and returns without
  // waiting. ErrEditorMissing when the launcher does not resolve; the
  // start's error when it cannot be run.
  [[nodiscard]] Result<> openInCursor(const std::string& editor, const std::string& folder);

 private:
  Context life_;
  std::function<void()> end_;
  std::unique_ptr<safego::Group> waiters_;
};

// What the routes need of the server.
struct Host {
  // Wraps a method table in the server's route guard.
  runnerkit::Guard guard;
  // Resolves the request's `{id}` to the workspace's physical folder (and
  // the id), or answers 400/404 itself and gives nothing.
  runnerkit::WorkspaceDir wsDir;
  // The configured agent binaries (Cursor and CursorEditor are read).
  agentprobe::AgentBinaries bins{};
  std::shared_ptr<Opener> opener;
};

// Registers GET /cursor/status and POST /workspaces/{id}/cursor/open.
[[nodiscard]] Result<> Register(net::Mux& mux, const Host& host);

}  // namespace qvl::cursor
