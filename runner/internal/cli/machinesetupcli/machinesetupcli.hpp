// `qvl machine setup` and `qvl machine lights`: read and change the
// settings of another machine of the account (its name, profile, staying
// awake, builds, CI runner, lights and login service) through the control
// plane, which forwards the request to that machine's runner; the runner
// applies the settings and reports them itself.
//
//   int code = qvl::machinesetupcli::RunSetup({"attic", "--stay-awake", "on"}, std::cout, std::cerr);
//   int code = qvl::machinesetupcli::RunLights({"attic", "off"}, std::cout, std::cerr);
//
// Everything the other machine sends back passes the secret mask and the
// visible filter before it is printed.
#pragma once

#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/base/json.hpp"

namespace qvl::machinesetupcli {

// The most of a setup answer that is read.
inline constexpr size_t kMaxSetupAnswer = size_t{1} << 20;

// The settings to change, each set only when its flag was given.
struct Changes {
  std::optional<bool> builds{};
  std::optional<bool> ci{};
  std::optional<bool> lights{};
  std::optional<std::string> name{};
  std::optional<std::string> profile{};
  std::optional<bool> service{};
  std::optional<bool> stayAwake{};

  [[nodiscard]] bool empty() const;
  // The change set as JSON, keys in alphabetical order.
  [[nodiscard]] base::Json ToJSON() const;
};

// The words of setup: the machine and the changes, or the usage error.
struct Parsed {
  std::string machine{};
  Changes changes{};
};
[[nodiscard]] Result<Parsed> parseSetup(const std::vector<std::string>& args);

// The text of a refused setup request.
[[nodiscard]] std::string cure(int status, std::string_view body);

// The settings table of a machine from its setup state.
[[nodiscard]] std::string print(const std::string& name, const base::Json& state);

// `qvl machine setup <machine> [flags]`: the words after "setup".
[[nodiscard]] int RunSetup(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);
// `qvl machine lights <machine> on|off|status`: the words after "lights".
[[nodiscard]] int RunLights(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

// The run once the token is known, for tests: asks `base` as `token`.
[[nodiscard]] int runSetup(const std::string& base, const std::string& token, const std::string& machine,
                           const Changes& changes, std::ostream& out, std::ostream& err);

}  // namespace qvl::machinesetupcli
