// Shell whereabouts: where each terminal's shell stands now — the folder of
// its foreground program (else of the shell), the git branch and top of
// that folder, and the foreground program's name — for many shells at once
// with one `ps` and one `lsof`, through a short-lived cache.
//
//   shellwhere::Probe probe(std::chrono::seconds(20));
//   auto where = probe.LookMany({{.Pid = shell_pid, .Since = last_enter}});
//   // where[0].Cwd, .Branch, .Root, .Proc
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/time.hpp"

namespace qvl::shellwhere {

// Where one shell stands.
struct Where {
  std::string Cwd{};
  std::string Branch{};
  std::string Root{};
  std::string Proc{};
};

// The raw answer for one shell: its foreground program's folder and name.
struct Fg {
  std::string Cwd{};
  std::string Proc{};
};

// One shell asked about: a cached answer taken before `Since` is stale.
struct Ask {
  int Pid = 0;
  base::Time Since{};
};

// Reads `ps -ax -o pid=,tpgid=,comm=`: pid to (foreground group, name).
[[nodiscard]] std::map<int, std::pair<int, std::string>> parsePsRows(std::string_view out);
// Reads `lsof -Fpn` output: pid to its folder.
[[nodiscard]] std::map<int, std::string> parseLsofCwds(std::string_view out);
// Each shell's foreground folder and program.
[[nodiscard]] std::map<int, Fg> ForegroundMany(const std::vector<int>& pids);
// The git branch (or a short commit id) and top of `folder`; empty outside
// a repository.
[[nodiscard]] std::pair<std::string, std::string> BranchOf(std::string_view folder);

// The cached probe.
class Probe {
 public:
  explicit Probe(base::Duration ttl, std::function<base::Time()> now = nullptr,
                 std::function<std::map<int, Fg>(const std::vector<int>&)> fg_many = nullptr);
  // One `Where` per ask, in order.
  [[nodiscard]] std::vector<Where> LookMany(const std::vector<Ask>& asks);

 private:
  struct Entry {
    base::Time at;
    Where where;
  };
  std::vector<size_t> misses(const std::vector<Ask>& asks, std::vector<Where>& out);

  base::Duration ttl_;
  std::function<base::Time()> now_;
  std::function<std::map<int, Fg>(const std::vector<int>&)> fg_many_;
  std::mutex mu_;
  std::map<int, Entry> cache_;
  std::mutex fetch_;
};

}  // namespace qvl::shellwhere
