// The output a shell holder remembers for one shell: the newest bytes,
// at most kRingLimit of them and cut back to the newest kRingKeep when
// they would pass it, kept in one buffer that is written in a circle.
// Cutting back moves nothing: the start only steps forward, so output in
// bulk costs one copy in and one copy out of each byte.
//
//   Ring r;
//   r.Append(output);
//   r.AppendTo(frame, r.size() - 10, 10);  // the newest ten bytes
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "runner/internal/terminals/ptyd/ptyd.hpp"

namespace qvl::ptyd {

class Ring {
 public:
  explicit Ring(size_t limit = kRingLimit, size_t keep = kRingKeep)
      : limit_(static_cast<uint32_t>(std::min(limit, kMaxLimit))),
        keep_(static_cast<uint32_t>(std::min({keep, limit, kMaxLimit}))) {}

  // How many bytes it holds.
  [[nodiscard]] size_t size() const { return size_; }

  // Adds output at the end; past the limit only the newest `keep` bytes
  // of what it held and `data` stay.
  void Append(std::string_view data) {
    size_t total = size_ + data.size();
    if (total > limit_) {
      const size_t drop = total - keep_;
      if (drop >= size_) {
        // Nothing held before stays: the newest part of data alone.
        data.remove_prefix(drop - size_);
        head_ = 0;
        size_ = 0;
      } else {
        head_ = (head_ + drop) % std::max<size_t>(buf_.size(), 1);
        size_ -= drop;
      }
      total = size_ + data.size();
    }
    // The buffer grows as a string does until it reaches the limit, so a
    // shell with little output keeps little; it wraps only at full size.
    if (buf_.size() < limit_ && head_ + total > buf_.size()) {
      if (head_ != 0) unwrap();
      const size_t limit = limit_;
      buf_.resize(std::min(limit, std::max(total, std::min(limit, buf_.size() * 2))));
    }
    size_t at = (head_ + size_) % std::max<size_t>(buf_.size(), 1);
    while (!data.empty()) {
      const size_t n = std::min(data.size(), buf_.size() - at);
      data.copy(buf_.data() + at, n);
      data.remove_prefix(n);
      size_ += n;
      at = (at + n) % buf_.size();
    }
  }

  // The memory it takes for the bytes: no more than twice what it holds
  // until it first reaches the limit, the limit from then on.
  [[nodiscard]] size_t Footprint() const { return buf_.size(); }

  // Appends to `out` the `n` bytes from `from` (0 is the oldest held).
  void AppendTo(std::string& out, size_t from, size_t n) const {
    n = from >= size_ ? 0 : std::min(n, size_ - from);
    if (n == 0) return;
    const size_t at = (head_ + from) % buf_.size();
    const size_t first = std::min(n, buf_.size() - at);
    out.append(buf_.data() + at, first);
    out.append(buf_.data(), n - first);
  }

  [[nodiscard]] std::string Substr(size_t from, size_t n) const {
    std::string out;
    AppendTo(out, from, n);
    return out;
  }

 private:
  // Moves what it holds to the buffer's front, before the buffer grows.
  void unwrap() {
    std::string flat;
    flat.reserve(size_);
    AppendTo(flat, 0, size_);
    flat.resize(buf_.size());
    buf_.swap(flat);
    head_ = 0;
  }

  // The limits in 32 bits: a ring is held once per shell, and the eight
  // bytes saved keep the holder's shell record in a smaller allocation.
  static constexpr size_t kMaxLimit = UINT32_MAX;
  uint32_t limit_;
  uint32_t keep_;
  std::string buf_;  // its size is the circle's
  size_t head_ = 0;  // where the oldest byte held is
  size_t size_ = 0;
};

}  // namespace qvl::ptyd
