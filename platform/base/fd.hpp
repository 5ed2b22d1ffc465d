// Fd owns one file descriptor and closes it on every path out of a scope.
//
//   base::Fd file(::open(path, O_RDONLY | O_CLOEXEC));
//   if (!file) return Fail(ErrnoError("open", path, errno));
//   ::read(file.get(), buf, n);
//   if (file.Close() != 0) ...  // when the result of close(2) matters
//
// It moves and never copies; a negative value means "no descriptor".
#pragma once

#include <unistd.h>

#include <utility>

namespace qvl::base {

class Fd {
 public:
  Fd() = default;
  // Takes ownership of `fd` (negative: none).
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) Reset(std::exchange(o.fd_, -1));
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { Reset(); }

  // The descriptor, still owned; -1 when there is none.
  [[nodiscard]] int get() const { return fd_; }
  // Whether a descriptor is held.
  explicit operator bool() const { return fd_ >= 0; }
  // Gives the descriptor up without closing it.
  [[nodiscard]] int release() { return std::exchange(fd_, -1); }
  // Closes the held descriptor, if any, and takes `fd` in its place.
  void Reset(int fd = -1) {
    if (fd_ >= 0 && fd_ != fd) ::close(fd_);
    fd_ = fd;
  }
  // Closes now and returns what close(2) returned (0 when nothing was held),
  // for writers whose data is only safe once close succeeds.
  int Close() {
    const int fd = std::exchange(fd_, -1);
    return fd >= 0 ? ::close(fd) : 0;
  }

 private:
  int fd_ = -1;
};

}  // namespace qvl::base
