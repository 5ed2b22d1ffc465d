// Helpers of the stop switch's tests: real child processes and their state
// letter in /proc.
#pragma once

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/files.hpp"
#include "platform/proc/proc.hpp"

namespace qvl::stopswitch::testing {

// The state letter of `pid` ('R', 'S', 'T', 'Z', ...), or '?' when gone.
inline char ProcState(int pid) {
  auto stat = base::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return '?';
  auto close = stat->rfind(')');
  if (close == std::string::npos || close + 2 >= stat->size()) return '?';
  return (*stat)[close + 2];
}

// Waits (at most 5 s) until `pid` is stopped (want_stopped) or not.
inline bool WaitStopped(int pid, bool want_stopped) {
  for (int i = 0; i < 500; ++i) {
    const char s = ProcState(pid);
    const bool stopped = s == 'T' || s == 't';
    if (stopped == want_stopped) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// The children of `pid` as /proc tells them.
inline std::vector<int> ChildrenOf(int pid) {
  std::vector<int> out;
  auto text = base::ReadFile("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
  if (!text) return out;
  size_t i = 0;
  while (i < text->size()) {
    size_t j = text->find(' ', i);
    if (j == std::string::npos) j = text->size();
    if (j > i) out.push_back(std::stoi(text->substr(i, j - i)));
    i = j + 1;
  }
  return out;
}

// A shell with `n` sleeping children: the shape of an agent's terminal.
struct Tree {
  proc::Child child;
  int root = 0;
  std::vector<int> kids;

  explicit Tree(proc::Child c) : child(std::move(c)), root(child.Pid()) {}
  Tree(const Tree&) = delete;
  Tree& operator=(const Tree&) = delete;

  static std::unique_ptr<Tree> Start(int n) {
    std::string script;
    for (int i = 0; i < n; ++i) script += "sleep 300 & ";
    // A tree without children is one process of its own.
    script += n == 0 ? "exec sleep 300" : "wait";
    auto c = proc::Start(Context::Background(), proc::Command{.argv = {"sh", "-c", script}});
    auto t = std::make_unique<Tree>(std::move(*c));
    for (int i = 0; i < 500 && static_cast<int>(t->kids.size()) < n; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      t->kids = ChildrenOf(t->root);
    }
    return t;
  }

  std::vector<int> All() const {
    std::vector<int> all{root};
    all.insert(all.end(), kids.begin(), kids.end());
    return all;
  }

  ~Tree() {
    for (int p : All()) ::kill(p, SIGKILL);
    (void)child.Wait();
  }
};

}  // namespace qvl::stopswitch::testing
