// `qvl env`: is this machine ready for a role that the repository's
// .quorvel/env.yaml declares, and make it ready.
//
//   qvl env roles                      the roles the manifest declares
//   qvl env check --role ci            what this machine misses, with the fix
//   qvl env apply --role ci [-n]       install what is missing, one receipt per tool
//
//   int code = qvl::envcli::Run({"check", "--role", "ci"}, std::cout, std::cerr);
#pragma once

#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/context.hpp"
#include "platform/base/json.hpp"
#include "platform/base/time.hpp"
#include "runner/internal/cli/envcli/plan.hpp"
#include "runner/internal/service/envstate/collect.hpp"
#include "runner/internal/service/envstate/verdict.hpp"

namespace qvl::envcli {

// What a run reads from the process; tests replace any of it.
struct Options {
  std::string Root{};      // the repository, or empty to search up from here
  std::string OS{};        // "darwin" or "linux"
  std::string Home{};      // the home folder; empty when unknown
  std::string Receipts{};  // the receipt file, or empty for ~/.qvl/env-receipts.jsonl
  std::shared_ptr<const envstate::ToolRunner> Tools{};
  std::function<std::vector<envstate::Tool>(const Context&, std::string_view)> ExtraTools{};
  std::shared_ptr<const Executor> Exec{};
  std::function<std::pair<bool, bool>()> CanInstall{};
  std::string Machine{};
  std::function<base::Time()> Now{};

  // Whether the program is on this machine.
  [[nodiscard]] bool present(std::string_view program) const;
  // Whether system packages can be installed, and whether through sudo.
  [[nodiscard]] std::pair<bool, bool> system() const;
};

// The answer of a check.
struct Report {
  std::string Role{};
  std::string Machine{};
  std::string OS{};
  envstate::Verdict Verdict{};
  std::vector<envstate::Tool> Tools{};
};
[[nodiscard]] base::Json ToJSON(const Report& r);

// The options of this process.
[[nodiscard]] Options defaults();

// `qvl env` with the words after "env".
[[nodiscard]] int Run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);
[[nodiscard]] int RunWith(const Context& ctx, const std::vector<std::string>& args, std::ostream& out,
                          std::ostream& err, Options opts);

// The repository: the first folder from `root` (or the working folder)
// upwards that holds .quorvel/env.yaml.
[[nodiscard]] Result<std::string> findRoot(const std::string& root);

}  // namespace qvl::envcli
