#include "runner/internal/cli/stopwatch/watch.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <fmt/format.h>

#include "platform/base/files.hpp"
#include "platform/base/log.hpp"
#include "platform/base/version.hpp"
#include "platform/safego/safego.hpp"
#include "platform/term/term.hpp"
#include "runner/internal/core/stopswitch/stopswitch.hpp"
#include "runner/internal/foundation/runnerdoor/runnerdoor.hpp"

namespace qvl::stopwatch {
namespace {

// Holds an exclusive lock on the state's folder for the life of the value,
// so nothing is left beside the state file; each holder keeps it only for
// one read and one write.
class FolderLock {
 public:
  explicit FolderLock(const std::string& dir) {
    fd_ = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_ >= 0) {
      while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
      }
    }
  }
  ~FolderLock() {
    if (fd_ >= 0) ::close(fd_);  // closing releases the lock
  }
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;

 private:
  int fd_ = -1;
};

}  // namespace

Watch::Watch(PostFunc post, std::string disk, std::function<base::Time()> now,
             std::function<void(std::string_view)> logf, std::string platform)
    : post_(std::move(post)),
      disk_(std::move(disk)),
      now_(std::move(now)),
      logf_(std::move(logf)),
      platform_(std::move(platform)) {}

void Watch::SetHotkey(bool ok, std::string detail) {
  {
    std::lock_guard lock(mu_);
    hotkey_ = ok ? "ok" : "failed";
    detail_ = std::move(detail);
    beat_ = true;
  }
  beat_cv_.notify_one();
}

void Watch::Registered(const Result<>& registration) {
  if (registration) {
    logf_(fmt::format("сочетание {} стоит", kCombo));
  } else {
    logf_(fmt::format("сочетание не зарегистрировано: {}", registration.error().Message()));
  }
  SetHotkey(registration.has_value(), registration ? std::string() : registration.error().Message());
}

void Watch::Lost(const Error& why) {
  logf_(fmt::format("сочетание потеряно: {}", why.Message()));
  SetHotkey(false, why.Message());
}

void Watch::Pressed(const Context& ctx) {
  logf_("нажат Стоп");
  safego::Go(ctx, "stop/press", [this](const Context&) -> Result<> {
    (void)PressNow();  // its failure is logged already
    return {};
  });
}

Result<> Watch::PressNow() {
  base::Json body = base::Json::object();
  body["by"] = "hotkey";
  auto posted = post_("/stop", body);
  if (posted) return {};
  // The reason may carry the runner's own answer: its control bytes are
  // shown, so a log read on a terminal is never driven by it.
  logf_(fmt::format("раннер не ответил на Стоп ({}): Стоп записан на диск", term::Visible(posted.error().Message())));

  // Two presses close together, in this program or in two of them, must
  // not interleave their read and write of the file: each reads what the
  // other wrote. The runner writes through its own temporary names.
  std::lock_guard serial(press_mu_);
  // Without a home folder there is no file the runner reads: a relative
  // path would land in whatever folder the program was started in.
  if (!base::IsAbs(disk_)) {
    Error no_home("no home folder to keep the stop state in");
    logf_(fmt::format("Стоп не записан на диск: {}", no_home.Message()));
    return Fail(std::move(no_home));
  }
  (void)base::MkdirAll(base::Dir(disk_), 0700);
  FolderLock lock(base::Dir(disk_));
  stopswitch::State st;
  (void)stopswitch::Load(disk_, st);  // missing: not stopped; damaged: stopped by "unreadable"
  if (!st.Stopped || st.Finished) {
    stopswitch::State fresh;
    fresh.Stopped = true;
    fresh.Since = now_().UTC();
    fresh.By = "hotkey";
    fresh.WatchSeen = st.WatchSeen;
    st = std::move(fresh);
  }
  if (auto saved = stopswitch::Save(disk_, st, stopswitch::kStopperTemp); !saved) {
    logf_(fmt::format("Стоп не записан на диск: {}", saved.error().Message()));
    return saved;
  }
  return {};
}

std::pair<std::string, std::string> Watch::Hotkey() const {
  std::lock_guard lock(mu_);
  return {hotkey_, detail_};
}

Result<> Watch::BeatOnce() {
  base::Json body = base::Json::object();
  {
    std::lock_guard lock(mu_);
    body["hotkey"] = hotkey_;
    body["detail"] = detail_;
  }
  body["pid"] = static_cast<int64_t>(::getpid());
  body["platform"] = platform_;
  body["version"] = std::string(base::BuildID());
  return post_("/stop/watch", body);
}

void Watch::BeatLoop(const Context& ctx) {
  while (!ctx.Done()) {
    (void)BeatOnce();  // a failed heartbeat is followed by the next one
    const auto until = std::chrono::steady_clock::now() + kBeatEvery;
    std::unique_lock lock(mu_);
    // Short waits, so the end of `ctx` is seen within a tenth of a second.
    while (!beat_ && !ctx.Done() && std::chrono::steady_clock::now() < until) {
      beat_cv_.wait_for(lock, std::chrono::milliseconds(100));
    }
    beat_ = false;
  }
}

Result<> PostRunner(std::string_view path, const base::Json& body) {
  runnerdoor::Door door = runnerdoor::Discover();
  door.HTTP = runnerdoor::HTTPClient{.Timeout = std::chrono::seconds(3)};
  return door.PostJSON(Context::Background(), path, body, nullptr);
}

void LogLine(std::string_view message) {
  base::WriteLogLine(base::FormatRFC3339(base::Time::Now().Local()) + " " + std::string(message));
}

Watch NewWatch() {
  auto home = base::UserHomeDir();
  return Watch(PostRunner, home ? stopswitch::Path(*home) : std::string(), [] { return base::Time::Now(); }, LogLine,
#if defined(__APPLE__)
               "darwin"
#else
               "linux"
#endif
  );
}

}  // namespace qvl::stopwatch
