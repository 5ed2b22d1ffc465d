// `qvl onboard --node <code>`: makes this machine a compute node of the
// control plane. The runner program pairs in its node mode and writes the
// node identity ~/.quorvel/node.json; then its node mode is installed as a
// per-user service that starts at login and is kept alive: a systemd user
// unit here (`systemctl --user`), a LaunchAgent on macOS.
#pragma once

#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/base/time.hpp"

namespace qvl::onboard {

// The unit's name.
inline constexpr std::string_view kNodeUnit = "quorvel-node.service";

// Runs a command (argv), giving its standard output and error together,
// trimmed, and its error (a start failure or a non-zero exit).
using CommandRun = std::function<std::pair<std::string, Result<>>(const std::vector<std::string>& argv)>;

// What node onboarding is given and uses; each part replaceable.
struct NodeOptions {
  std::string Code, Name, Control;
  bool Takeover = false;
  std::string Home;         // the home folder
  std::string PathEnv;      // PATH written into the service
  std::string RunnerPath;   // empty: found with FindNodeRunner
  base::Duration PairWait = std::chrono::seconds(90);
  CommandRun Run;           // the service manager's commands
  std::string UnitDir;      // empty: ~/.config/systemd/user
  std::string Platform;     // "linux" or "darwin": which service manager
  int UID = 0;              // the user's id, for launchd's domain

  // The options of this machine.
  [[nodiscard]] static NodeOptions ForMachine(std::string code, std::string name, std::string control, bool takeover);
};

// Node onboarding; 0 or 1.
int RunNode(NodeOptions o, std::ostream& out, std::ostream& err);

// The runner program: qvl-runner or qvl-node on PATH, the macOS app's, or
// ~/.local/bin/qvl-node.
[[nodiscard]] Result<std::string> FindNodeRunner(std::string_view home);

// The device id of the identity at `path` when it counts as paired (a
// device id and a token), else empty.
[[nodiscard]] std::string PairedDevice(const std::string& path);

// The systemd user unit of the runner's node mode. Values go in quoted and
// escaped; a value with a control character is refused, since it could
// start a directive of its own.
[[nodiscard]] Result<std::string> NodeUnit(std::string_view runner, std::string_view home, std::string_view path_env,
                                           std::string_view name, std::string_view control);

// The LaunchAgent property list of the runner's node mode (macOS).
[[nodiscard]] std::string LaunchAgentPlist(std::string_view runner, std::string_view home, std::string_view path_env,
                                           std::string_view name, std::string_view control);

// Keeps the last `limit` bytes written.
class TailBuffer {
 public:
  explicit TailBuffer(size_t limit = 4096) : limit_(limit) {}
  void Write(std::string_view s);
  // The contents trimmed, or "(nothing on stderr)".
  [[nodiscard]] std::string Text() const;

 private:
  size_t limit_;
  std::string buf_;
};

}  // namespace qvl::onboard
