// Checks of what a command or a formatter prints. LinesAre compares each
// expected line with the line at its number, and a number past the end
// fails the check instead of reading past the list; HasAll looks for each
// expected part anywhere in the text.
//
//   const auto lines = qvl::base::Split(out, "\n");
//   EXPECT_TRUE(qvl::testutil::LinesAre(lines, {{0, "models in /m"}, {7, ""}})) << out;
//   EXPECT_TRUE(qvl::testutil::HasAll(out, {"total  3\n", "no price row"}));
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

// Success when `text` holds every one of `parts`; otherwise a failure that
// names each part it lacks, in the order given, and then shows the text.
inline ::testing::AssertionResult HasAll(std::string_view text, const std::vector<std::string_view>& parts) {
  std::string missing;
  for (std::string_view p : parts) {
    if (text.find(p) == std::string_view::npos) missing += "\n" + ::testing::PrintToString(std::string(p));
  }
  if (missing.empty()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "not in the text:" << missing << "\nthe text:\n" << text;
}

}  // namespace qvl::testutil
