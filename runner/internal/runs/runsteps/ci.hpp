// The "ci" step kind: waits for the continuous-integration checks of one
// commit on GitHub (check runs) or on a Forgejo server (combined status),
// one request a turn, and ends the step when every check passed.
//
//   cfg.Handlers["ci"] = std::make_shared<runsteps::CI>(nullptr, "https://api.github.com");
//
// A red check fails the run at once; a commit on which no check shows up
// within the grace time fails it too. GitHub's answer is paged through
// until every check run it counts was seen, so a commit with more checks
// than one page holds is never judged green on the first page alone.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/json.hpp"
#include "platform/net/client.hpp"
#include "runner/internal/runs/runs/engine.hpp"
#include "runner/internal/runs/runs/steps.hpp"

namespace qvl::runsteps {

using base::Json;
using runs::Call;
using runs::Clock;
using runs::Handler;
using runs::StepResult;

// The public GitHub REST endpoint, used when a step names no base and the
// runner was given no other.
inline constexpr std::string_view kGitHubREST = "https://api.github.com";
// The most a CI answer is read: 4 MiB.
inline constexpr size_t kMaxCIAnswer = size_t{4} << 20;
// The most GitHub pages one turn reads (100 check runs each).
inline constexpr int kMaxCIPages = 10;

// One provider's answer reduced to counts.
struct CICount {
  int64_t total = 0;  // the checks there are (at least those seen)
  int64_t seen = 0;   // the checks listed in the answers read
  int64_t done = 0;   // finished checks
  std::vector<std::string> failed{};  // "name (outcome)"
  // The forge's ids of the check runs counted: runs that start while the
  // pages are read shift the list, so a run can come again on the next page.
  std::set<int64_t> ids{};
  // Some checks, all of them seen and finished, none failed.
  [[nodiscard]] bool green() const { return total > 0 && seen >= total && done == total && failed.empty(); }
};

// Adds one page of GitHub check runs ({"total_count", "check_runs": [...]})
// to `c`; false when the answer is not of that shape.
[[nodiscard]] bool AddGitHubPage(const Json& page, CICount& c);
// The count of a Forgejo combined status ({"statuses": [...]}); nothing
// when the answer is not of that shape.
[[nodiscard]] std::optional<CICount> CountForgejo(const Json& status);

class CI : public runs::ClockedHandler {
 public:
  // `github` is the REST base for steps that name none ("" for the public
  // endpoint).
  explicit CI(Clock now = nullptr, std::string github = "");
  [[nodiscard]] StepResult Step(const Context& ctx, const Call& call) override;

 private:
  [[nodiscard]] Result<CICount> github(const Context& ctx, const Json& args, const std::string& repo,
                                       const std::string& ref) const;
  [[nodiscard]] Result<CICount> forgejo(const Context& ctx, const Json& args, const std::string& repo,
                                        const std::string& ref) const;
  // One GET of a JSON answer.
  [[nodiscard]] Result<Json> get(const Context& ctx, const std::string& url, const std::string& auth) const;

  std::string github_;
  net::Client client_;
};

}  // namespace qvl::runsteps
