// Turning the missing tools of an environment check into install steps, and
// running them with a receipt per tool.
//
//   auto steps = qvl::envcli::Plan(verdict.Gaps, pins, "linux", can, sudo, present);
//   for (const auto& s : steps) std::cout << s.Describe() << "\n";
//
// A plan is ordered: the system-package step (apt or brew), the installer
// of mise, one `mise use` step per mise tool, Chromium's system libraries,
// then a manual step for everything else. Steps that need a person carry a
// manual text and are never run; no step starts a daemon, changes a group,
// logs in or reads a secret.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/base/json.hpp"
#include "runner/internal/service/envstate/collect.hpp"
#include "runner/internal/service/envstate/verdict.hpp"

namespace qvl::envcli {

// Where the texts send people.
inline constexpr std::string_view kMiseInstallURL = "https://mise.run";
inline constexpr std::string_view kHomebrewURL = "https://brew.sh";
inline constexpr std::string_view kDockerEngineURL = "https://docs.docker.com/engine/install/";

// One install step.
struct Step {
  std::vector<std::string> Tools{};  // what it installs; empty for supporting packages only
  std::string Via{};                 // apt, brew, script, mise, playwright or manual
  std::string Version{};
  std::string Script{};
  std::string Manual{};  // an instruction for a person; such a step is never run

  // The manual text when there is one, else the script.
  [[nodiscard]] std::string Describe() const;
};
[[nodiscard]] base::Json ToJSON(const Step& s);
[[nodiscard]] base::Json ToJSON(const std::vector<Step>& steps);  // null when empty

// One line of the receipt file.
struct Receipt {
  std::string At{};
  std::string Action{};
  std::string What{};
  std::string Version{};
  std::string Via{};
  std::string Command{};
  std::string Role{};
  std::string Machine{};
  bool OK = false;
  std::string Error{};
  int64_t TookMs = 0;
};
[[nodiscard]] base::Json ToJSON(const Receipt& r);

// The install steps for the tool gaps. `present` says whether a program is
// on this machine (null: nothing is).
[[nodiscard]] std::vector<Step> Plan(const std::vector<envstate::Gap>& gaps,
                                     const std::map<std::string, std::string>& pins, std::string_view os,
                                     bool can_install, bool via_sudo,
                                     const std::function<bool(std::string_view)>& present);

// Whether system packages can be installed here, and whether through sudo.
[[nodiscard]] std::pair<bool, bool> canInstallSystem();

// The playwright-deps record: whether Chromium's system libraries are here.
[[nodiscard]] std::vector<envstate::Tool> extraTools(const Context& ctx, std::string_view os);
// The playwright-deps record for a library listing (ldconfig -p).
[[nodiscard]] envstate::Tool chromiumDeps(std::string_view listing);

// The environment install steps run with: the caller's environment without
// credentials, PATH led by the home's .local/bin and mise shims, MISE_YES=1
// and HOME.
[[nodiscard]] std::vector<std::string> installEnv(const std::string& home);

// Appends one receipt line (folder 0700, file 0600).
[[nodiscard]] Result<> writeReceipt(const std::string& path, const Receipt& r);

// The last `n` lines of `text`; the text up to its first line feed.
[[nodiscard]] std::string tail(std::string_view text, size_t n);
[[nodiscard]] std::string firstLine(std::string_view text);

// Runs a script with an environment; its output and the run's error.
class Executor {
 public:
  virtual ~Executor() = default;
  [[nodiscard]] virtual std::pair<std::string, std::optional<Error>> Run(const Context& ctx, const std::string& script,
                                                                          const std::vector<std::string>& env,
                                                                          base::Duration limit) const = 0;
};
// `sh -c <script>` with exactly `env`.
[[nodiscard]] std::shared_ptr<const Executor> shellExec();

}  // namespace qvl::envcli
