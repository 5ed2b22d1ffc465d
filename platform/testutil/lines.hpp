// Checks of an output's lines by their numbers, for the tests of what a
// command or a formatter prints: each expected line is compared with the
// line at its number, and a number past the end fails the check instead of
// reading past the list.
//
//   const auto lines = qvl::base::Split(out, "\n");
//   EXPECT_TRUE(qvl::testutil::LinesAre(lines, {{0, "models in /m"}, {7, ""}})) << out;
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace qvl::testutil {

// A line a test expects: its number, counted from 0, and its text.
struct LineAt {
  size_t n;
  std::string_view text;
};

// Success when every line of `want` stands at its number in `lines`;
// otherwise a failure that names each line that differs, with what is
// there and what was expected, and each one that is missing.
inline ::testing::AssertionResult LinesAre(const std::vector<std::string>& lines, const std::vector<LineAt>& want) {
  std::string wrong;
  for (const LineAt& w : want) {
    const std::string expected = ::testing::PrintToString(std::string(w.text));
    if (w.n >= lines.size()) {
      wrong += "\nline " + std::to_string(w.n) + " is missing (" + std::to_string(lines.size()) +
               " lines), expected " + expected;
    } else if (lines[w.n] != w.text) {
      wrong += "\nline " + std::to_string(w.n) + " is " + ::testing::PrintToString(lines[w.n]) + ", expected " +
               expected;
    }
  }
  if (wrong.empty()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "the lines differ:" << wrong;
}

}  // namespace qvl::testutil
