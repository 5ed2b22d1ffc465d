/*
 * Runs ReadAnswer over in-memory text, an endless source and a stream that has already failed,
 * checking between them the status, the text kept and how much input is consumed.
 */
#include "platform/base/answer.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "platform/testutil/endless.hpp"

namespace qvl::base {
namespace {

TEST(ReadAnswer, LinesEndsAndOverlongAnswers) {
  struct Case {
    std::string typed;
    Answer::Status want;
    std::string text;
    std::string left;  // what a second read finds
  };
  const std::string full(kMaxAnswer, 'x');
  // The limit is inclusive: 4096 x's and a line break are still a line. One x more is consumed to
  // show the excess, then dropped, which leaves "y\n".
  const Case cases[] = {
      {"y\nrest", Answer::kLine, "y", "rest"},
      {"\n", Answer::kLine, "", ""},
      {"", Answer::kEnded, "", ""},
      {"yes", Answer::kEnded, "yes", ""},
      {full + "\nnext", Answer::kLine, full, "next"},
      {full + "xy\n", Answer::kTooLong, "", "y\n"},
  };
  for (const Case& c : cases) {
    std::istringstream in(c.typed);
    const Answer a = ReadAnswer(in);
    EXPECT_EQ(a.status, c.want) << c.typed.substr(0, 20);
    EXPECT_EQ(a.text, c.text) << c.typed.substr(0, 20);
    in.clear();
    std::string left((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(left, c.left) << c.typed.substr(0, 20);
  }
}

TEST(ReadAnswer, AnEndlessInputIsReadOnlyToTheLimit) {
  testutil::Endless zeros;
  std::istream in(&zeros);
  const Answer a = ReadAnswer(in, 100);
  EXPECT_EQ(a.status, Answer::kTooLong);
  EXPECT_TRUE(a.text.empty());
  // The 100 bytes that fit, plus the one that exceeds the limit.
  EXPECT_EQ(zeros.taken(), size_t{101});
}

TEST(ReadAnswer, AFailedInputIsEnded) {
  std::istringstream in("y\n");
  // With badbit set the first get fails, so the waiting "y" is never taken.
  in.setstate(std::ios::badbit);
  EXPECT_EQ(ReadAnswer(in).status, Answer::kEnded);
}

}  // namespace
}  // namespace qvl::base
