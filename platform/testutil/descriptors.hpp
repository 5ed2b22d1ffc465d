// A process out of file descriptors, for tests of what code answers when
// open, pipe or eventfd fail with EMFILE: the soft limit is lowered to just
// above the descriptors in use and the rest is filled (all but `spare` of
// them), and both are given back when the object goes.
//
//   (void)DoTheThing();                    // warmed up while there is room
//   {
//     testutil::NoFreeDescriptors full;
//     ASSERT_TRUE(full.Full());
//     auto r = DoTheThing();               // fails with "too many open files"
//   }
//
// Only for a test whose process does nothing else meanwhile: every thread
// of it is out of descriptors too. Under the sanitizers, a check that
// reads memory through a pipe fails while none is left, so the code under
// test runs once with room first.
#pragma once

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

namespace qvl::testutil {

class NoFreeDescriptors {
 public:
  explicit NoFreeDescriptors(size_t spare = 0) {
    if (::getrlimit(RLIMIT_NOFILE, &was_) != 0) return;
    rlimit low = was_;
    low.rlim_cur = 0;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
      low.rlim_cur = std::max<rlim_t>(low.rlim_cur, std::stoul(e.path().filename().string()) + 1);
    }
    low.rlim_cur += 8 + spare;
    if (::setrlimit(RLIMIT_NOFILE, &low) != 0) return;
    lowered_ = true;
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fillers_.push_back(fd);
    full_ = errno == EMFILE && fillers_.size() >= spare;
    for (size_t i = 0; i < spare && !fillers_.empty(); ++i) {
      ::close(fillers_.back());
      fillers_.pop_back();
    }
  }
  ~NoFreeDescriptors() {
    for (int fd : fillers_) ::close(fd);
    if (lowered_) (void)::setrlimit(RLIMIT_NOFILE, &was_);
  }
  NoFreeDescriptors(const NoFreeDescriptors&) = delete;
  NoFreeDescriptors& operator=(const NoFreeDescriptors&) = delete;

  // Whether no descriptor but the spare ones is left now.
  [[nodiscard]] bool Full() const { return full_; }

 private:
  rlimit was_{};
  bool lowered_ = false;
  bool full_ = false;
  std::vector<int> fillers_;
};

}  // namespace qvl::testutil
