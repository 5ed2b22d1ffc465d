// The self-swap watch: when a new build of the runner executable lands
// where the runner finds its executable, the runner steps onto it by itself
// (an upgrade in place), but only once the file has stopped changing,
// answers "--version", and no work is in progress.
//
//   auto watch = selfswap::NewSwapWatch(
//       [&] { return server.AwakeBusy(); },
//       [&] { return replace_in_place(); },      // returns only on failure
//       [&](std::string_view line) { logger(line); });
//   if (!watch) log("self-swap: off, cannot read the binary this runner started from: " + msg);
//   else std::jthread([w = std::move(*watch), ctx]() mutable { w.Run(ctx); });
//
// A change is stepped onto no earlier than the third look that sees it:
// one notices it ("settling"), the next finds it unchanged and probes it
// ("quiet"), the one after swaps it, each only while nothing is busy. A
// digest that failed the probe or the swap stays refused until the
// content changes. Each message is logged once per digest.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/base/time.hpp"

namespace qvl::selfswap {

// The period of the watch.
inline constexpr auto kPeriod = std::chrono::seconds(60);
// How long the "--version" probe may take.
inline constexpr auto kProbeLimit = std::chrono::seconds(10);

// What identifies one version of a file on disk.
struct Stamp {
  std::string path;
  int64_t size = 0;
  int64_t mod = 0;  // modification time, nanoseconds since the Unix epoch
  friend bool operator==(const Stamp&, const Stamp&) = default;
  [[nodiscard]] bool empty() const { return path.empty() && size == 0 && mod == 0; }
};

// The outcome of one look.
enum class Outcome { kSame, kBlind, kSettling, kTouched, kRejected, kBusy, kQuiet, kReplaced, kFailed };
// "same", "blind", "settling", "touched", "rejected", "busy", "quiet", "replaced", "failed".
[[nodiscard]] std::string_view OutcomeText(Outcome o);

// The stamp of `path` (links followed); "<path> is not a regular file" for
// anything else.
[[nodiscard]] Result<Stamp> SwapStat(const std::string& path);
// The SHA-256 of the file's content, 64 lower-case hex digits.
[[nodiscard]] Result<std::string> SwapSum(const std::string& path);
// Runs `path --version` within 10 s: "no answer in 10s", the start or exit
// error, or "it printed nothing" when its output is blank.
[[nodiscard]] Result<> SwapProbe(const std::string& path);

// The operations the watch uses; NewSwapWatch fills them with the real ones.
struct Funcs {
  std::function<Result<std::string>()> exe;                      // where the executable is now
  std::function<Result<Stamp>(const std::string&)> stat;         // SwapStat
  std::function<Result<std::string>(const std::string&)> sum;    // SwapSum
  // The digest of the image this process runs, taken only once a change
  // has held still (NewSwapWatch: SwapSum of /proc/self/exe, which still
  // reads the running build after a new one was renamed over its path).
  // Absent, the digest of what `exe` names is taken when the watch is armed.
  std::function<Result<std::string>()> running;
  std::function<Result<>(const std::string&)> probe;             // SwapProbe
  std::function<int()> busy;                                     // units of work in progress
  std::function<Result<>()> replace;                             // the upgrade in place
  std::function<void(std::string_view)> log;                     // the runner logger; may be absent
};

class Watch {
 public:
  // Arms a watch over `funcs`: the running image is the stamp of what `exe`
  // names now, and its digest (without `running`, taken now). Errors of
  // exe, stat or that digest are returned.
  [[nodiscard]] static Result<Watch> Arm(Funcs funcs);

  // One look.
  Outcome Tick();
  // Looks every `period` until `ctx` ends; no look at the start.
  void Run(const Context& ctx, base::Duration period = kPeriod);

 private:
  explicit Watch(Funcs f) : f_(std::move(f)) {}
  void tell(const std::string& key, const std::string& line);

  Funcs f_;
  Stamp born_;
  std::string born_sum_;
  Stamp seen_;
  std::string seen_sum_;
  std::string probed_;
  std::string rejected_;
  int quiet_ = 0;
  std::string told_;
};

// A watch over the runner executable (handover::RunnerExe("")) with the real
// stat, digest and probe.
[[nodiscard]] Result<Watch> NewSwapWatch(std::function<int()> busy, std::function<Result<>()> replace,
                                         std::function<void(std::string_view)> log);

}  // namespace qvl::selfswap
