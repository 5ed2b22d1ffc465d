/*
 * Answers GET requests with plain text about the running process, read from /proc/self and the
 * dynamic loader. Each request enters through handle, which turns away callers that are not local,
 * strips the path prefix and picks the function that builds the text. Threads lists the kernel's
 * per-thread stat files and ParseStat decodes each one; the thread list, the CPU profile and the
 * trace are all built on those snapshots. Nothing is kept between requests, so a profile or trace
 * holds its request open while it samples.
 */
#include "runner/internal/machine/profiler/profiler.hpp"

#include <dirent.h>
#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <thread>

#include "platform/base/files.hpp"
#include "platform/base/text.hpp"
#include "platform/net/http.hpp"
#include "runner/internal/core/stopswitch/stopswitch.hpp"
#include "platform/runnerkit/reply.hpp"
#include "platform/sys/symbols.hpp"

namespace qvl::profiler {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kPrefix = "/debug/pprof/";

// Headers are set before WriteHeader sends them. With nosniff a browser keeps to text/plain, so a
// thread name or argument that looks like HTML is not rendered as a page.
void writeText(net::ResponseWriter& w, std::string_view body) {
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(200);
  (void)w.Write(body);
}

// The seconds a request asks for: its `seconds` value, else `fallback`,
// within 1 and kMaxSeconds; nothing for a value that is no whole number.
std::optional<int> seconds(const net::Request& r, int fallback) {
  const std::string q = r.Query("seconds");
  if (q.empty()) return fallback;
  auto n = base::ParseInt(q, 10, 32);
  if (!n || *n < 1) return std::nullopt;
  // For example 500 gives 300, while 0 or x has already returned nothing, which handle turns into
  // a 400.
  return static_cast<int>(std::min<int64_t>(*n, kMaxSeconds));
}

// Sleeps `d`, or less when the request ends; whether it slept whole.
bool pause(const net::Request& r, base::Duration d) {
  const auto end = std::chrono::steady_clock::now() + d;
  // Sleeping in slices of at most 100 ms lets a long profile notice an ended request soon. If the
  // end passes between the loop test and the subtraction, the duration is negative and sleep_for
  // returns at once.
  while (std::chrono::steady_clock::now() < end) {
    if (r.Context().Done()) return false;
    std::this_thread::sleep_for(std::min<base::Duration>(100ms, end - std::chrono::steady_clock::now()));
  }
  return true;
}

std::string index() {
  return "Profiles of this runner (this machine only):\n"
         "\n"
         "cmdline            the command line, arguments separated by NUL bytes\n"
         "symbol?0xADDR+...  the function at each address of this program\n"
         "profile?seconds=N  CPU time of each thread over N seconds (30 unless given, at most 300)\n"
         "trace?seconds=N    each thread's run state every 10 ms over N seconds (1 unless given)\n"
         "threads            every thread now: id, name, state and CPU time so far\n"
         "status             the kernel's status of the process\n";
}

// Builds one line per address that resolves. Words that do not parse and addresses without a name
// are left out, so callers must match lines by address, not by position.
std::string symbols(const net::Request& r) {
  // The addresses are the whole query: "0x1a2b+0x3c4d".
  const std::string& target = r.RawQuery();
  // A query without addresses is how pprof tools ask whether symbols can be looked up; a number
  // above 0 means yes.
  if (target.empty()) return "num_symbols: 1\n";
  std::string out;
  size_t count = 0;
  for (std::string_view word : base::Split(target, "+")) {
    // Counts every word, parsed or not, so one request costs at most 1024 lookups.
    if (++count > 1024) break;
    auto addr = base::ParseUint(word, 0, 64);
    if (!addr) continue;
    const auto pc = static_cast<uintptr_t>(*addr);
    Dl_info info{};
    std::string name;
    if (::dladdr(reinterpret_cast<void*>(pc), &info) != 0) {
      if (info.dli_sname != nullptr) name = info.dli_sname;
      // dladdr can find the loaded object yet no symbol, as for a function with internal linkage,
      // so the object's own file is searched next. Only an absolute path is used, because
      // dli_fname may be relative to a folder the process has since left.
      if (name.empty() && info.dli_fname != nullptr && info.dli_fname[0] == '/') {
        name = sys::symbols::FunctionAt(info.dli_fname, pc - reinterpret_cast<uintptr_t>(info.dli_fbase), pc);
      }
    }
    if (name.empty()) name = sys::symbols::FunctionAt("/proc/self/exe", pc, pc);
    if (!name.empty()) out += fmt::format("{:#x} {}\n", pc, name);
  }
  return out;
}

std::string threadLines(const std::vector<Thread>& threads) {
  // sysconf returns -1 on failure; cast to unsigned, that would divide every time down to 0, hence
  // the floor of 1. At 100 ticks a second, 150 ticks print as 1500 ms.
  const long hz = std::max(1L, ::sysconf(_SC_CLK_TCK));
  std::string out;
  for (const auto& t : threads) {
    out += fmt::format("{} {} {} {} ms\n", t.tid, t.name, t.state, t.ticks * 1000 / static_cast<uint64_t>(hz));
  }
  return out;
}

// Takes two snapshots secs apart and reports the difference per thread, busiest first. An
// interrupted wait gives an empty text.
std::string profile(const net::Request& r, int secs) {
  const auto before = Threads();
  if (!pause(r, std::chrono::seconds(secs))) return "";
  const auto after = Threads();
  std::map<int, uint64_t> start;
  for (const auto& t : before) start[t.tid] = t.ticks;
  struct Used {
    Thread t;
    uint64_t ticks;
  };
  std::vector<Used> used;
  for (const auto& t : after) {
    auto it = start.find(t.tid);
    // A thread born during the window has no earlier count, so all its ticks belong to the window.
    // One that ended during it is absent from the second snapshot and is not listed.
    const uint64_t was = it == start.end() ? 0 : it->second;
    // A tid reused by a new thread can show fewer ticks than before; it counts as 0 because the
    // unsigned subtraction would wrap. Otherwise 250 then 400 gives 150.
    used.push_back({t, t.ticks >= was ? t.ticks - was : 0});
  }
  // Threads() is ordered by tid, and the stable sort keeps that order among threads with equal
  // use.
  std::stable_sort(used.begin(), used.end(), [](const Used& a, const Used& b) { return a.ticks > b.ticks; });
  const long hz = std::max(1L, ::sysconf(_SC_CLK_TCK));
  std::string out = fmt::format("CPU time of each thread over {}s\n", secs);
  for (const auto& u : used) {
    out += fmt::format("{} {} {} ms\n", u.t.tid, u.t.name, u.ticks * 1000 / static_cast<uint64_t>(hz));
  }
  return out;
}

// Each sample is one line: the milliseconds since the start, then tid:state for every thread. The
// real step is 10 ms plus the time spent reading /proc, which is why the elapsed time is printed.
std::string trace(const net::Request& r, int secs) {
  std::string out = fmt::format("run state of each thread every 10 ms over {}s (R running, S sleeping, D waiting on the disk)\n", secs);
  const auto start = std::chrono::steady_clock::now();
  const auto end = start + std::chrono::seconds(secs);
  // About 64 bytes a thread a sample: a few MB for a minute of a busy runner.
  constexpr size_t kMaxTrace = size_t{16} << 20;
  // The size is tested before a sample is added, so the text can pass kMaxTrace by one line.
  while (std::chrono::steady_clock::now() < end && !r.Context().Done() && out.size() < kMaxTrace) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    std::string line = fmt::format("{}", ms.count());
    for (const auto& t : Threads()) line += fmt::format(" {}:{}", t.tid, t.state);
    out += line + "\n";
    std::this_thread::sleep_for(10ms);
  }
  return out;
}

void handle(net::ResponseWriter& w, net::Request& r) {
  // Both tests are needed: a relayed request can carry a loopback address, and a request from the
  // LAN is not relayed.
  if (runnerkit::Relayed(r) || !stopswitch::fromLoopback(r.RemoteAddr())) {
    (void)runnerkit::WriteErr(w, 403, "loopback_only",
                              "the profiler answers only on this machine, not through the relay or the LAN");
    return;
  }
  std::string_view rest = r.Path();
  if (rest.starts_with(kPrefix)) rest.remove_prefix(kPrefix.size());
  if (rest == "cmdline") {
    auto cmd = base::ReadFileLimit("/proc/self/cmdline", 1 << 20);
    std::string text = cmd ? *cmd : "";
    // The kernel ends every argument with NUL. Only the last one is dropped, so the others still
    // separate the arguments.
    if (!text.empty() && text.back() == '\0') text.pop_back();
    return writeText(w, text);
  }
  if (rest == "symbol") return writeText(w, symbols(r));
  if (rest == "profile" || rest == "trace") {
    auto secs = seconds(r, rest == "profile" ? 30 : 1);
    if (!secs) return (void)runnerkit::WriteErr(w, 400, "bad_request", "seconds must be a whole number above 0");
    return writeText(w, rest == "profile" ? profile(r, *secs) : trace(r, *secs));
  }
  if (rest == "threads") return writeText(w, threadLines(Threads()));
  if (rest == "status") {
    auto st = base::ReadFileLimit("/proc/self/status", 1 << 20);
    return writeText(w, st ? *st : "");
  }
  // Any other name, not just the empty one, gets the index with status 200.
  writeText(w, index());
}

}  // namespace

// Leaves out untouched unless the whole line parses. For "4242 (a b) S ..." with utime 120 and
// stime 30 it gives name "a b", state S and 150 ticks.
bool ParseStat(std::string_view line, Thread& out) {
  // "tid (name) S ppid ...": the name may hold blanks and parentheses, so
  // it ends at the last ')'.
  const size_t open = line.find('(');
  const size_t close = line.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return false;
  auto tid = base::ParseInt(base::TrimSpaceView(line.substr(0, open)), 10, 32);
  if (!tid || *tid <= 0) return false;
  // Splitting starts after the name, so blanks inside the name cannot shift the field numbers.
  const auto fields = base::Fields(line.substr(close + 1));
  // state is field 3, utime 14 and stime 15: 0, 11 and 12 after the name.
  if (fields.size() < 13 || fields[0].size() != 1) return false;
  auto utime = base::ParseUint(fields[11], 10, 64);
  auto stime = base::ParseUint(fields[12], 10, 64);
  if (!utime || !stime) return false;
  out = {.tid = static_cast<int>(*tid),
         .name = std::string(line.substr(open + 1, close - open - 1)),
         .state = fields[0][0],
         .ticks = *utime + *stime};
  return true;
}

// An unreadable task folder gives an empty list, not an error.
std::vector<Thread> Threads() {
  std::vector<Thread> out;
  DIR* d = ::opendir("/proc/self/task");
  if (d == nullptr) return out;
  std::vector<std::string> tids;
  while (dirent* e = ::readdir(d)) {
    // Skips "." and "..", the entries that are not tids.
    if (e->d_name[0] >= '0' && e->d_name[0] <= '9') tids.emplace_back(e->d_name);
  }
  ::closedir(d);
  for (const auto& tid : tids) {
    auto stat = base::ReadFileLimit("/proc/self/task/" + tid + "/stat", 4096);
    Thread t;
    // A thread may end between the listing and this read; it is then left out.
    if (stat && ParseStat(*stat, t)) out.push_back(std::move(t));
  }
  std::sort(out.begin(), out.end(), [](const Thread& a, const Thread& b) { return a.tid < b.tid; });
  return out;
}

runnerkit::Methods Route() { return {{"GET", handle}}; }

}  // namespace qvl::profiler
