// A byte source over bytes already at hand, for the decoder's tests and
// its fuzz target: every byte is there at once, so none waits and a long
// input costs no locking; once they are taken the source is done.
//
//   qvl::chatkeys::StringSource in("abc\x1b[201~q");
//   EXPECT_EQ(qvl::chatkeys::ReadPaste(in, std::chrono::milliseconds(5)), "abc");
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include "runner/internal/agent/chatkeys/chatkeys.hpp"

namespace qvl::chatkeys {

class StringSource : public ByteSource {
 public:
  explicit StringSource(std::string bytes) : bytes_(std::move(bytes)) {}
  [[nodiscard]] std::optional<unsigned char> Next(std::chrono::milliseconds) override {
    if (at_ >= bytes_.size()) return std::nullopt;
    return static_cast<unsigned char>(bytes_[at_++]);
  }
  [[nodiscard]] bool Done() override { return at_ >= bytes_.size(); }

 private:
  std::string bytes_;
  size_t at_ = 0;
};

}  // namespace qvl::chatkeys
