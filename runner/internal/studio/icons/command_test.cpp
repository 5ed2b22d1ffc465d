/*
 * Pins the list parser for picked cells and the one-line result text of the icons command, with
 * literal inputs and no files on disk.
 */
#include <gtest/gtest.h>

#include <string>

#include "runner/internal/studio/icons/internal.hpp"

namespace qvl::icons {
namespace {

TEST(ParsePicks, CommasIntegersAndRefusals) {
  EXPECT_EQ(parsePicks(""), std::vector<int>{});
  EXPECT_EQ(parsePicks(" 1, 3,,2 "), (std::vector<int>{1, 3, 2}));
  EXPECT_EQ(parsePicks("2,x"), (std::vector<int>{2, -1}));
  // Too large for an int, so it gives -1 just like a word that is no number.
  EXPECT_EQ(parsePicks("99999999999"), std::vector<int>{-1});
}

TEST(Summary, WroteOrReplacedWithCycle) {
  WriteResult r;
  r.Dir = ".quorvel/icons/spin";
  r.CompiledPath = ".quorvel/icons/spin/spin.svg";
  r.Spec.Frames = {{"frames/01.svg", 400}, {"frames/02.svg", 400.5}};
  EXPECT_EQ(summary(r), "wrote .quorvel/icons/spin: 2 frame(s), 800.5 ms per cycle; compiled .quorvel/icons/spin/spin.svg");
  r.Replaced = true;
  r.Spec.Frames.resize(1);
  EXPECT_EQ(summary(r), "replaced .quorvel/icons/spin: 1 frame(s); compiled .quorvel/icons/spin/spin.svg");
}

}  // namespace
}  // namespace qvl::icons
