#include "platform/proc/marked.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <utility>
#include <thread>
#include <vector>

#include "platform/base/text.hpp"
#include "platform/proc/proc.hpp"
#include "platform/proc/procfs.hpp"

namespace qvl::proc {
namespace {

// Every process of this user but ourselves.
std::vector<pid_t> OwnProcesses() {
  std::vector<pid_t> pids;
  const pid_t self = ::getpid();
  const uid_t uid = ::getuid();
  for (pid_t pid : AllPids()) {
    if (pid == self) continue;
    struct stat info {};
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d", static_cast<int>(pid));
    if (::stat(path, &info) != 0 || info.st_uid != uid) continue;
    pids.push_back(pid);
  }
  return pids;
}

// What a look at a process's starting environment found: the first of the
// entries it holds exactly, or -1, whether it read as empty, and the value
// of that entry's owner variable, when it holds one.
struct Carried {
  int which = -1;
  bool empty = false;
  std::optional<std::string> value;
};

// `owners[i]`, when given and not empty, names the variable that names the
// owner of what carries entries[i].
Carried Look(pid_t pid, const std::vector<std::string>& entries, const std::vector<std::string>& owners = {}) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/environ", static_cast<int>(pid));
  const std::string env = ReadProc(path, size_t{4} << 20);
  if (env.empty()) return {.which = -1, .empty = true, .value = std::nullopt};
  Carried c;
  std::vector<std::optional<std::string_view>> values(owners.size());
  size_t start = 0;
  while (start < env.size()) {
    size_t end = env.find('\0', start);
    if (end == std::string::npos) end = env.size();
    const std::string_view have = std::string_view(env).substr(start, end - start);
    for (size_t i = 0; i < entries.size(); ++i) {
      if (!entries[i].empty() && have == entries[i] && (c.which < 0 || static_cast<int>(i) < c.which)) {
        c.which = static_cast<int>(i);
      }
    }
    // The first entry of a name is the one the process reads.
    for (size_t i = 0; i < owners.size(); ++i) {
      const std::string& name = owners[i];
      if (!name.empty() && !values[i] && have.size() > name.size() && have.starts_with(name) &&
          have[name.size()] == '=') {
        values[i] = have.substr(name.size() + 1);
      }
    }
    start = end + 1;
  }
  if (c.which >= 0 && static_cast<size_t>(c.which) < values.size() && values[static_cast<size_t>(c.which)]) {
    c.value = std::string(*values[static_cast<size_t>(c.which)]);
  }
  return c;
}

bool Carries(pid_t pid, std::string_view entry) { return Look(pid, {std::string(entry)}).which == 0; }

// Whether a process whose environment read as empty may be one between the
// two halves of an exec: the kernel shows no environment from the moment
// the new program's memory is in place until its stack is laid out. Kernel
// threads (kthreadd and its children) never have one.
bool MayBeExecing(pid_t pid) {
  if (pid == 2) return false;
  auto st = ReadStat(pid);
  return st && st->state != 'Z' && st->ppid != 2;
}

// Looks again, after a pause, at most this often while the only processes
// left unread are ones that may be in an exec.
constexpr int kExecLooks = 3;

}  // namespace

std::string BootID() { return base::TrimSpace(ReadProc("/proc/sys/kernel/random/boot_id", 128)); }

std::optional<ProcessMark> MarkProcess(pid_t pid) {
  auto st = ReadStat(pid);
  if (!st || st->state == 'Z') return std::nullopt;
  return ProcessMark{.pid = pid, .start_ticks = st->start_ticks, .boot_id = BootID()};
}

bool StillRunning(const ProcessMark& mark) {
  if (mark.pid <= 0 || mark.boot_id.empty() || mark.boot_id != BootID()) return false;
  auto st = ReadStat(mark.pid);
  return st && st->state != 'Z' && st->start_ticks == mark.start_ticks;
}

std::string FormatMark(const ProcessMark& mark) {
  return std::to_string(mark.pid) + ":" + std::to_string(mark.start_ticks) + ":" + mark.boot_id;
}

std::optional<ProcessMark> ParseMark(std::string_view text) {
  const auto parts = base::Split(text, ":");
  if (parts.size() != 3) return std::nullopt;
  auto number = [](std::string_view s, auto& out) {
    if (s.empty() || s.size() > 20 || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return false;
    }
    const auto [end, err] = std::from_chars(s.data(), s.data() + s.size(), out);
    return err == std::errc() && end == s.data() + s.size();
  };
  ProcessMark m;
  if (!number(parts[0], m.pid) || m.pid <= 0 || !number(parts[1], m.start_ticks)) return std::nullopt;
  // A boot id is a UUID: hex digits and dashes.
  const std::string_view boot = parts[2];
  if (boot.empty() || boot.size() > 64 || !std::all_of(boot.begin(), boot.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '-';
      })) {
    return std::nullopt;
  }
  m.boot_id = std::string(boot);
  return m;
}

bool HeldByAnother(const ProcessMark& owner) { return owner.pid != ::getpid() && StillRunning(owner); }

std::optional<GroupMark> MarkGroup(pid_t leader) {
  auto st = ReadStat(leader);
  if (!st) return std::nullopt;
  return GroupMark{.pgid = st->pgid, .start_ticks = st->start_ticks, .boot_id = BootID()};
}

int EndMarked(std::string_view entry) {
  if (entry.empty()) return 0;
  return EndMarkedEach({std::string(entry)})[0];
}

namespace {

// Ends the processes carrying one of `entries`, counted by the entry each
// carries, each process once; one that carries entries[i] and, in its
// variable named owners[i] (when given and not empty), records an owner
// another live process is (HeldByAnother) is left.
std::vector<int> EndCarrying(const std::vector<std::string>& entries, const std::vector<std::string>& owners,
                             const std::vector<base::Duration>& graces = {}) {
  std::vector<int> total(entries.size(), 0);
  bool any = false;
  for (const auto& e : entries) any = any || !e.empty();
  if (!any) return total;
  // By id and start time: one signalled that has not yet ended is
  // signalled again on the next look, and counted once.
  std::set<std::pair<pid_t, uint64_t>> signalled;
  // The process's mark, when it is one to end: -1 for none, or one that
  // another live process holds.
  const auto toEnd = [&](pid_t pid, bool& unread) -> int {
    // The environment first: most processes carry no mark, and a zombie's
    // reads empty.
    const Carried c = Look(pid, entries, owners);
    if (c.empty) {
      unread = unread || MayBeExecing(pid);
      return -1;
    }
    if (c.which < 0) return -1;
    if (c.value) {
      if (auto owner = ParseMark(*c.value); owner && HeldByAnother(*owner)) return -1;
    }
    return c.which;
  };
  // Those whose mark gives them time get SIGTERM first, and that time to
  // end, watched on their pidfds; what is still there then, and what they
  // started meanwhile, is killed below.
  base::Duration grace{0};
  for (const base::Duration& g : graces) grace = std::max(grace, g);
  if (grace > base::Duration(0)) {
    std::vector<pollfd> ending;
    bool unread = false;
    for (pid_t pid : OwnProcesses()) {
      const int which = toEnd(pid, unread);
      if (which < 0 || static_cast<size_t>(which) >= graces.size() || graces[static_cast<size_t>(which)] <= base::Duration(0)) {
        continue;
      }
      auto st = ReadStat(pid);
      if (!st || st->state == 'Z') continue;
      // Opened before the signal, so the id cannot be another process's by
      // the time it is watched.
      const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
      if (::kill(pid, SIGTERM) != 0) {
        if (fd >= 0) ::close(fd);
        continue;
      }
      if (signalled.emplace(pid, st->start_ticks).second) ++total[static_cast<size_t>(which)];
      if (fd >= 0) ending.push_back(pollfd{.fd = fd, .events = POLLIN, .revents = 0});
    }
    const auto until = std::chrono::steady_clock::now() + grace;
    size_t open = ending.size();
    while (open > 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      const int n = ::poll(ending.data(), ending.size(), static_cast<int>(left.count()) + 1);
      if (n < 0 && errno != EINTR) break;
      for (pollfd& p : ending) {
        // An ended process's pidfd stays readable: it is counted once and
        // no longer watched.
        if (p.fd >= 0 && p.revents != 0) {
          ::close(p.fd);
          p.fd = -1;
          --open;
        }
      }
    }
    for (const pollfd& p : ending) {
      if (p.fd >= 0) ::close(p.fd);
    }
  }
  int execLooks = 0;
  for (int round = 0; round < 20; ++round) {
    bool hit = false;
    bool unread = false;
    for (pid_t pid : OwnProcesses()) {
      const int which = toEnd(pid, unread);
      if (which < 0) continue;
      auto st = ReadStat(pid);
      if (!st || st->state == 'Z') continue;
      if (::kill(pid, SIGKILL) == 0) {
        hit = true;
        if (signalled.emplace(pid, st->start_ticks).second) ++total[static_cast<size_t>(which)];
      }
    }
    // A marked process in the middle of an exec reads as carrying nothing
    // for that moment: it is looked at again rather than left running.
    if (!hit && (!unread || ++execLooks > kExecLooks)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Only what was ended here can have become an orphan of ours to reap.
  if (!signalled.empty()) (void)ReapOrphans();
  return total;
}

}  // namespace

std::vector<int> EndMarkedEach(const std::vector<std::string>& entries) { return EndCarrying(entries, {}); }

int EndMarkedUnowned(std::string_view entry, std::string_view owner_name) {
  if (entry.empty()) return 0;
  return EndCarrying({std::string(entry)}, {std::string(owner_name)})[0];
}

std::vector<int> EndMarkedUnownedEach(const std::vector<OwnedMark>& marks) {
  std::vector<std::string> entries;
  std::vector<std::string> owners;
  std::vector<base::Duration> graces;
  entries.reserve(marks.size());
  owners.reserve(marks.size());
  graces.reserve(marks.size());
  for (const OwnedMark& m : marks) {
    entries.push_back(m.entry);
    owners.push_back(m.owner_name);
    graces.push_back(m.term_grace);
  }
  return EndCarrying(entries, owners, graces);
}

int EndSession(pid_t leader) {
  if (leader <= 1 || leader == ::getsid(0)) return 0;
  // Each process once, by its id and start time: one that ends and whose
  // id a new member takes is a process of its own.
  std::set<std::pair<pid_t, uint64_t>> signalled;
  for (int round = 0; round < 50; ++round) {
    bool more = false;
    for (pid_t pid : OwnProcesses()) {
      auto st = ReadStat(pid);
      if (!st || st->sid != leader || st->state == 'Z') continue;
      if (!signalled.emplace(pid, st->start_ticks).second) continue;
      ::kill(pid, SIGHUP);
      ::kill(pid, SIGKILL);
      more = true;
    }
    if (!more) break;
  }
  (void)ReapOrphans();
  return static_cast<int>(signalled.size());
}

int EndRecordedGroup(const GroupMark& group, std::string_view entry) {
  if (group.pgid <= 1 || group.boot_id.empty() || group.boot_id != BootID()) return 0;
  bool same = false;
  std::vector<pid_t> members;
  for (pid_t pid : OwnProcesses()) {
    auto st = ReadStat(pid);
    if (!st || st->pgid != group.pgid) continue;
    members.push_back(pid);
    if (pid == group.pgid && st->start_ticks == group.start_ticks) same = true;
    if (!same && !entry.empty() && st->state != 'Z' && Carries(pid, entry)) same = true;
  }
  if (!same || members.empty()) return 0;
  if (::kill(-group.pgid, SIGKILL) != 0) return 0;
  (void)ReapOrphans();
  return static_cast<int>(members.size());
}

}  // namespace qvl::proc
