/*
 * Gathers stream output in `held_` and hands it to the descriptor when a flush is due. `overflow`
 * passes its one character to `xsputn`, which decides whether to call `flushLocked`; `sync` and
 * the destructor call it outright. `mu_` guards `held_` and `failed_`, and the first write error
 * is kept for good, so later output is refused.
 */
#include "platform/base/fd_out.hpp"

#include <unistd.h>

#include <string_view>

#include "platform/base/writeall.hpp"

namespace qvl::base {

FdOutBuf::FdOutBuf(int fd, Buffering buffering)
    : fd_(fd), by_line_(buffering == Buffering::kAuto && ::isatty(fd) == 1), unbuffered_(buffering == Buffering::kNone) {}

FdOutBuf::~FdOutBuf() {
  const std::lock_guard lock(mu_);
  (void)flushLocked();
}

int FdOutBuf::failed() const {
  const std::lock_guard lock(mu_);
  return failed_;
}

bool FdOutBuf::flushLocked() {
  if (failed_ != 0) {
    held_.clear();
    return false;
  }
  if (held_.empty()) return true;
  failed_ = WriteAllOrErrno(fd_, held_);
  held_.clear();
  return failed_ == 0;
}

FdOutBuf::int_type FdOutBuf::overflow(int_type c) {
  if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
  const char ch = traits_type::to_char_type(c);
  // No lock is taken here, since `xsputn` locks `mu_` and a std::mutex cannot be locked twice by
  // one thread.
  return xsputn(&ch, 1) == 1 ? c : traits_type::eof();
}

std::streamsize FdOutBuf::xsputn(const char* s, std::streamsize n) {
  const std::lock_guard lock(mu_);
  if (failed_ != 0) return 0;
  const std::string_view text(s, static_cast<size_t>(n));
  held_.append(text);
  // With 4090 bytes held, 6 more reach `kPiece` (4096) and all of it goes out.
  const bool out = unbuffered_ || held_.size() >= kPiece || (by_line_ && text.find('\n') != std::string_view::npos);
  if (out && !flushLocked()) return 0;
  return n;
}

int FdOutBuf::sync() {
  const std::lock_guard lock(mu_);
  return flushLocked() ? 0 : -1;
}

}  // namespace qvl::base
