/*
 * Polls one executable path and calls a replace operation when its content has become a new,
 * working program. Arm records the present file in born_, and Tick compares each later stamp with
 * it, going through settling, hashing, probing and waiting for quiet. Progress lives only in
 * members such as seen_, probed_, rejected_ and quiet_, so a Tick resumes where the last one
 * stopped. Nothing here locks, so calls to Tick on one Watch must not overlap.
 */
#include "runner/internal/core/selfswap/selfswap.hpp"

#include <sys/stat.h>

#include <cerrno>

#include <fmt/format.h>

#include "platform/base/crypto.hpp"
#include "platform/base/files.hpp"
#include "platform/base/text.hpp"
#include "platform/proc/proc.hpp"
#include "runner/internal/core/handover/exe.hpp"

namespace qvl::selfswap {

std::string_view OutcomeText(Outcome o) {
  switch (o) {
    case Outcome::kSame: return "same";
    case Outcome::kBlind: return "blind";
    case Outcome::kSettling: return "settling";
    case Outcome::kTouched: return "touched";
    case Outcome::kRejected: return "rejected";
    case Outcome::kBusy: return "busy";
    case Outcome::kQuiet: return "quiet";
    case Outcome::kReplaced: return "replaced";
    case Outcome::kFailed: return "failed";
  }
  return "";
}

Result<Stamp> SwapStat(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Fail(ErrnoError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return Failf("{} is not a regular file", path);
#if defined(__APPLE__)
  int64_t mod = base::Time::FromUnix(st.st_mtimespec.tv_sec, st.st_mtimespec.tv_nsec).UnixNano();
#else
  int64_t mod = base::Time::FromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec).UnixNano();
#endif
  return Stamp{path, static_cast<int64_t>(st.st_size), mod};
}

Result<std::string> SwapSum(const std::string& path) {
  auto data = base::ReadFile(path);
  if (!data) return Fail(data.error());
  return base::Sha256Hex(*data);
}

Result<> SwapProbe(const std::string& path) {
  proc::Command cmd;
  cmd.argv = {path, "--version"};
  cmd.timeout = kProbeLimit;
  cmd.max_output = 1 << 20;
  auto out = proc::Run(Context::Background(), cmd);
  if (!out) return Fail(out.error());
  if (out->timed_out) return Failf("no answer in {}", base::FormatDuration(kProbeLimit));
  if (out->exit_code != 0) return Failf("{}", proc::ExitText(*out));
  if (base::TrimSpace(out->out).empty()) return Failf("it printed nothing");
  return Ok();
}

Result<Watch> Watch::Arm(Funcs funcs) {
  Watch w(std::move(funcs));
  auto path = w.f_.exe();
  if (!path) return Fail(path.error());
  auto stamp = w.f_.stat(*path);
  if (!stamp) return Fail(stamp.error());
  w.born_ = *stamp;
  // The running image's digest is needed only once a change holds still:
  // reading and hashing the whole executable at every start cost more
  // than the rest of a start (a sanitized build's is some 400 MB).
  if (w.f_.running) return w;
  auto sum = w.f_.sum(*path);
  if (!sum) return Fail(sum.error());
  w.born_sum_ = *sum;
  return w;
}

void Watch::tell(const std::string& key, const std::string& line) {
  if (told_ == key) return;
  told_ = key;
  if (f_.log) f_.log(line);
}

Outcome Watch::Tick() {
  auto path = f_.exe();
  if (!path) {
    // A failed look breaks the row of quiet looks, so the count starts over; seen_ stays, so the
    // same file need not settle again.
    quiet_ = 0;
    return Outcome::kBlind;
  }
  auto stamp = f_.stat(*path);
  if (!stamp) {
    quiet_ = 0;
    return Outcome::kBlind;
  }
  if (*stamp == born_) {
    // Back at the known stamp, what was noted about the changed file is dropped. rejected_ and
    // probed_ stay, so content judged last is not probed again if it returns.
    seen_ = Stamp{};
    seen_sum_.clear();
    told_.clear();
    quiet_ = 0;
    return Outcome::kSame;
  }
  // A copy in progress changes size or time between looks, and each change lands here again,
  // dropping the digest taken for the earlier stamp.
  if (*stamp != seen_) {
    seen_ = *stamp;
    seen_sum_.clear();
    quiet_ = 0;
    return Outcome::kSettling;
  }
  // The change has held still for a whole period.
  if (seen_sum_.empty()) {
    auto sum = f_.sum(*path);
    if (!sum) {
      // Clearing seen_ makes the file settle again before the digest is retried.
      seen_ = Stamp{};
      return Outcome::kBlind;
    }
    seen_sum_ = *sum;
  }
  if (born_sum_.empty()) {
    auto running = f_.running();
    if (!running) {
      seen_ = Stamp{};
      seen_sum_.clear();
      return Outcome::kBlind;
    }
    born_sum_ = *running;
  }
  if (seen_sum_ == born_sum_) {
    // With the new stamp adopted, the next look answers "same" without hashing.
    born_ = *stamp;  // touched, not changed
    return Outcome::kTouched;
  }
  if (seen_sum_ == rejected_) return Outcome::kRejected;
  // While busy looks go by, probed_ holds the digest that passed, so the file is not run again at
  // each one.
  if (seen_sum_ != probed_) {
    if (auto probed = f_.probe(*path); !probed) {
      rejected_ = seen_sum_;
      tell("rejected" + seen_sum_,
           fmt::format("self-swap: the new binary at {} does not answer --version, staying on this build: {}", *path,
                       probed.error().Message()));
      return Outcome::kRejected;
    }
    probed_ = seen_sum_;
  }
  if (int n = f_.busy ? f_.busy() : 0; n > 0) {
    quiet_ = 0;
    // The key carries no count, so in a row of busy looks only the first one's number is logged.
    tell("busy", fmt::format("self-swap: a new build is at {}; waiting for quiet ({} unit(s) of work now)", *path, n));
    return Outcome::kBusy;
  }
  // Two looks in a row without work are needed: the first makes quiet_ 1 and returns kQuiet, the
  // second makes it 2 and goes on. A busy look between them sets it back to 0.
  if (++quiet_ < 2) return Outcome::kQuiet;
  quiet_ = 0;
  tell("replaced" + seen_sum_, fmt::format("self-swap: no work, replacing this image with the new build at {}", *path));
  if (auto replaced = f_.replace(); !replaced) {
    rejected_ = seen_sum_;
    tell("failed" + seen_sum_, fmt::format("self-swap: could not step onto {}, staying on this build: {}", *path,
                                           replaced.error().Message()));
    return Outcome::kFailed;
  }
  // Reached only if replace returns with success; the new file then counts as the running one and
  // the next look says "same".
  born_ = *stamp;
  born_sum_ = seen_sum_;
  return Outcome::kReplaced;
}

void Watch::Run(const Context& ctx, base::Duration period) {
  while (!ctx.WaitFor(period)) Tick();
}

Result<Watch> NewSwapWatch(std::function<int()> busy, std::function<Result<>()> replace,
                           std::function<void(std::string_view)> log) {
  Funcs f;
  f.exe = [] { return handover::RunnerExe(""); };
  f.stat = SwapStat;
  f.sum = SwapSum;
  f.running = [] { return SwapSum("/proc/self/exe"); };
  f.probe = SwapProbe;
  f.busy = std::move(busy);
  f.replace = std::move(replace);
  f.log = std::move(log);
  return Watch::Arm(std::move(f));
}

}  // namespace qvl::selfswap
