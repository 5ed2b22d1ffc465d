#include "runner/internal/terminals/ptyd/ring.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace qvl::ptyd {
namespace {

// What the ring must hold: all output, cut back to the newest `keep`
// bytes whenever it passes `limit`.
struct Model {
  size_t limit, keep;
  std::string held;
  void Append(std::string_view d) {
    held.append(d);
    if (held.size() > limit) held.erase(0, held.size() - keep);
  }
};

std::string pattern(uint64_t from, size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('!' + (from + i) % 89);
  return s;
}

TEST(Ring, HoldsWhatTheCutBackRuleKeepsThroughWrapArounds) {
  struct Case {
    const char* name;
    size_t limit, keep;
    std::vector<size_t> sizes;  // appended in turn, repeated
  };
  const std::vector<Case> cases = {
      {"small pieces wrap many times", 100, 80, {7, 13, 1, 0, 29}},
      {"pieces that fill it exactly", 100, 80, {50, 50, 20, 80, 100}},
      {"a piece larger than the limit", 100, 80, {30, 250, 5, 101}},
      {"a piece of exactly the kept size", 100, 80, {80, 21, 80, 1}},
      {"keep equal to the limit", 64, 64, {10, 60, 3, 64, 65}},
      {"the holder's own sizes", kRingLimit, kRingKeep, {65536, 4096, 1 << 20, 1, 3 << 20}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Ring r(c.limit, c.keep);
    Model m{c.limit, c.keep, {}};
    uint64_t end = 0;
    const size_t rounds = c.limit > 1000 ? 12 : 200;
    for (size_t i = 0; i < rounds; ++i) {
      const size_t n = c.sizes[i % c.sizes.size()];
      const std::string d = pattern(end, n);
      end += n;
      r.Append(d);
      m.Append(d);
      ASSERT_EQ(r.size(), m.held.size()) << "after append " << i;
      ASSERT_TRUE(r.Substr(0, r.size()) == m.held) << "after append " << i;
      // Pieces at every offset, the way frames and replays are cut,
      // including those that cross the buffer's end.
      const size_t step = std::max<size_t>(1, m.held.size() / 7);
      for (size_t from = 0; from < m.held.size(); from += step) {
        for (size_t len : {size_t{1}, step, m.held.size()}) {
          ASSERT_TRUE(r.Substr(from, len) == m.held.substr(from, len)) << "from " << from << " len " << len;
        }
      }
      ASSERT_LE(r.Footprint(), c.limit);
    }
  }
}

TEST(Ring, ReplayAfterWrapIsTheNewestOutputInOrder) {
  Ring r(100, 80);
  for (int i = 0; i < 37; ++i) r.Append(pattern(static_cast<uint64_t>(i) * 9, 9));  // 333 bytes in all
  // The newest 20 bytes, as an attach's tail takes them, and a frame
  // appended after what a buffer already has.
  const size_t n = r.size();
  EXPECT_EQ(r.Substr(n - 20, 20), pattern(333 - 20, 20));
  std::string frame = "head:";
  r.AppendTo(frame, n - 20, 20);
  EXPECT_EQ(frame, "head:" + pattern(333 - 20, 20));
  // Asking past the end gives only what there is.
  EXPECT_EQ(r.Substr(n - 3, 50), pattern(330, 3));
  EXPECT_EQ(r.Substr(n, 5), "");
  EXPECT_EQ(Ring().Substr(0, 10), "");
}

TEST(Ring, ShellWithLittleOutputKeepsLittle) {
  Ring r;
  for (int i = 0; i < 1000; ++i) r.Append("$ ls\r\nfile\r\n");
  EXPECT_EQ(r.size(), 12000u);
  EXPECT_LE(r.Footprint(), 2 * r.size());
  // Once full it stays at the limit however much more comes.
  const std::string bulk(1 << 20, 'x');
  for (int i = 0; i < 12; ++i) r.Append(bulk);
  EXPECT_EQ(r.Footprint(), kRingLimit);
  EXPECT_LE(r.size(), kRingLimit);
  EXPECT_GE(r.size(), kRingKeep);
}

}  // namespace
}  // namespace qvl::ptyd
