// The manage panel: in one answer, the build output of the open projects
// that could be given back, how the runner's processes use memory, which
// processes are the runner's, and the machine's two ceilings (browser
// sessions and agents in parallel); and the three actions on them: clean
// the offered build output of a plan the person was shown, stop one of the
// runner's own processes, change the ceilings. Each action is noted in the
// journal.
//
//   auto panel = std::make_shared<manage::Panel>(manage::Sources{...});
//   server->ServeRoute("registerMachine", "/manage", panel->Routes().look);
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/base/json.hpp"
#include "platform/base/time.hpp"
#include "platform/runnerkit/feature.hpp"
#include "platform/sys/procstats.hpp"
#include "runner/internal/machine/reclaim/reclaim.hpp"
#include "runner/internal/service/stats/machine.hpp"

namespace qvl::manage {

// The machine's two ceilings, each 1 to 64 when set through the panel.
struct Limits {
  int browserSessions = 0;
  int agentsParallel = 0;
};
[[nodiscard]] base::Json ToJSON(const Limits& l);

// The highest ceiling the panel sets.
inline constexpr int kMaxLimit = 64;

// `limits.json` of the product home, or "" when the home is unknown.
[[nodiscard]] std::string DefaultManageLimitsPath();
// The file's ceilings, each one that is missing, zero or negative replaced
// by its default; the defaults whole for an empty path or a file that
// cannot be read or decoded.
[[nodiscard]] Limits LoadManageLimits(const std::string& path, Limits defaults);
// Writes the ceilings, indented, folder 0700 and file 0600; a file there
// that does not read as the ceilings is kept as `<path>.broken`.
[[nodiscard]] Result<> SaveManageLimits(const std::string& path, const Limits& l);

// The panel's group of a process: "runner", "embed", "browser" or "agent".
[[nodiscard]] std::string GroupOf(std::string_view name, bool is_runner);

// One of the runner's processes.
struct Proc {
  int pid = 0;
  std::string name;
  std::string group;
  int64_t rssKb = 0;
  double cpu = 0;
  // Why it may not be stopped; empty when it may.
  std::string protectedBy;
};
[[nodiscard]] base::Json ToJSON(const Proc& p);

// The runner and every process below it, largest memory first (then by
// pid); empty when the runner is not in the table.
[[nodiscard]] std::vector<Proc> Processes(const sys::procstats::Snapshot& table, int self);

// One kind of build folder in the disk part.
struct Category {
  std::string kind;
  int64_t count = 0;
  int64_t bytes = 0;
  int64_t frees = 0;
  std::string restore;
};

// What the items of a scan add up to: the categories of what can go
// (largest `frees` first, equals in order of first appearance), the bytes
// they free and the bytes of what stays.
struct Fold {
  std::vector<Category> categories;
  int64_t frees = 0;
  int64_t stays = 0;
};
[[nodiscard]] Fold FoldCategories(const std::vector<reclaim::Item>& items);

// One journal event of an action taken from the panel (source "manage",
// kind "action").
struct Note {
  std::string id;
  std::string at;  // RFC 3339, UTC, whole seconds
  std::string title;
  std::string body;
};

// What the panel reads and acts on. Absent functions: the process table,
// the machine record and the reclaim engine of this process; no journal,
// no browser pool, no backlog.
struct Sources {
  // The open projects' folders (any order, duplicates allowed).
  std::function<Result<std::vector<std::string>>(const Context&)> Roots{};
  std::function<Result<std::shared_ptr<const sys::procstats::Snapshot>>(const Context&)> Table{};
  std::function<stats::Machine(const Context&)> Machine{};
  std::function<Result<std::vector<reclaim::Item>>(const Context&, const reclaim::Options&)> Scan{};
  std::function<reclaim::Applied(const Context&, const std::vector<reclaim::Item>&, const reclaim::Options&)> Apply{};
  // The receipts file of the reclaim engine.
  std::function<Result<std::string>()> ReceiptPath{};
  // Appends a journal event; absent: there is no journal.
  std::function<Result<>(const Note&)> Journal{};
  // The browser pool's ceiling, read and set; absent: no pool.
  std::function<int()> BrowserMax{};
  std::function<void(int)> SetBrowserMax{};
  // The backlog's parallelism, read and set; absent: no backlog.
  std::function<int()> AgentsParallel{};
  std::function<void(int)> SetAgentsParallel{};
  // Where the ceilings are kept.
  std::string LimitsPath{};
  // The runner's pid; 0: this process.
  int Self = 0;
  std::function<base::Time()> Now{};
};

// How long a disk plan may be cleaned after it was shown.
inline constexpr base::Duration kPlanLife = std::chrono::minutes(10);

// The panel, with the disk plans it has shown (in memory only).
class Panel {
 public:
  explicit Panel(Sources src);

  void handleManage(net::ResponseWriter& w, net::Request& r);
  void handleClean(net::ResponseWriter& w, net::Request& r);
  void handleStop(net::ResponseWriter& w, net::Request& r);
  void handleLimits(net::ResponseWriter& w, net::Request& r);

  // The ceilings in force: the file's, with the live values as defaults.
  [[nodiscard]] Limits Current() const;
  // Hands the ceilings to the browser pool and the backlog.
  void Apply(const Limits& l) const;

  // The four method tables.
  struct Tables {
    runnerkit::Methods look, clean, stop, limits;
  };
  [[nodiscard]] static Tables Routes(const std::shared_ptr<Panel>& panel);

 private:
  struct Plan {
    std::vector<reclaim::Item> items;
    reclaim::Options opts;
    base::Time expires;
  };
  [[nodiscard]] base::Json disk(const Context& ctx);
  [[nodiscard]] bool note(std::string_view action, std::string title, std::string body) const;
  [[nodiscard]] base::Time now() const;
  [[nodiscard]] int self() const;

  Sources src_;
  std::mutex mu_;
  std::map<std::string, Plan, std::less<>> plans_;
};

}  // namespace qvl::manage
