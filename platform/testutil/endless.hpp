// An input that never ends and never sends a line break, as /dev/zero is
// for a program, with a count of what was taken from it: a reader of
// answers must give up after a bounded number of bytes. So that a reader
// that does not give up fails its test instead of holding it, the stream
// does end after `give_up` bytes.
//
//   testutil::Endless zeros;
//   std::istream in(&zeros);
//   ... run the command on `in` ...
//   EXPECT_LE(zeros.taken(), size_t{64} << 10);
#pragma once

#include <algorithm>
#include <cstddef>
#include <streambuf>
#include <string>
#include <string_view>
#include <vector>

namespace qvl::testutil {

class Endless : public std::streambuf {
 public:
  explicit Endless(char fill = '\0', size_t give_up = size_t{64} << 20) : buf_(4096, fill), left_(give_up) {}
  // `prefix` first, then `fill` without end.
  Endless(std::string_view prefix, char fill) : Endless(fill) { first_.assign(prefix); }
  // The bytes handed out so far, less what is still in the buffer.
  [[nodiscard]] size_t taken() const { return handed_ - static_cast<size_t>(egptr() - gptr()); }

 protected:
  int_type underflow() override {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    if (!first_.empty()) {
      handed_ += first_.size();
      held_first_ = std::move(first_);
      first_.clear();
      setg(held_first_.data(), held_first_.data(), held_first_.data() + held_first_.size());
      return traits_type::to_int_type(*gptr());
    }
    if (left_ == 0) return traits_type::eof();
    const size_t n = std::min(left_, buf_.size());
    left_ -= n;
    handed_ += n;
    setg(buf_.data(), buf_.data(), buf_.data() + n);
    return traits_type::to_int_type(*gptr());
  }

 private:
  std::vector<char> buf_;
  std::string first_, held_first_;
  size_t left_;
  size_t handed_ = 0;
};

}  // namespace qvl::testutil
