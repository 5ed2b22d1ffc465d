// The lock of a proof folder: the file `.lock`, made with exclusive create
// while one writer changes the record, so two agents in separate processes
// that add to one proof at the same moment do not lose each other's work.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <thread>

#include "platform/base/beneath.hpp"
#include "platform/base/files.hpp"
#include "runner/internal/qa/qarun/qarun.hpp"

namespace qvl::qarun {

namespace {

constexpr auto kLockWait = std::chrono::seconds(5);
constexpr auto kLockPoll = std::chrono::milliseconds(50);
constexpr int64_t kLockStaleSeconds = 60;

// True when the lock file was last modified more than a minute ago: the
// writer that made it died without removing it.
bool stale(int dir) {
  struct stat st {};
  if (::fstatat(dir, ".lock", &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  return ::time(nullptr) - st.st_mtim.tv_sec > kLockStaleSeconds;
}

}  // namespace

Result<std::function<void()>> LockProof(const std::string& root, std::string_view dir) {
  if (!ProofDirOK(dir)) return Failf("proof folder {} is not under {}", base::Quote(dir), kProofDir);
  auto folder = base::MkdirAllBeneath(root, dir, 0755);
  if (!folder) return Fail(folder.error());
  auto held = std::make_shared<base::Fd>(std::move(*folder));
  const auto deadline = std::chrono::steady_clock::now() + kLockWait;
  for (;;) {
    const int fd = ::openat(held->get(), ".lock", O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK,
                            0644);
    if (fd >= 0) {
      ::close(fd);
      return std::function<void()>([held] { (void)::unlinkat(held->get(), ".lock", 0); });
    }
    if (errno != EEXIST) return Fail(ErrnoError("open", std::string(dir) + "/.lock", errno));
    if (stale(held->get())) {
      (void)::unlinkat(held->get(), ".lock", 0);
      continue;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return Failf("the proof {} is busy (another agent is adding a frame): try again", base::Base(dir));
    }
    std::this_thread::sleep_for(kLockPoll);
  }
}

}  // namespace qvl::qarun
