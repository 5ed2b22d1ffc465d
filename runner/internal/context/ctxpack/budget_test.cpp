/*
 * Pins the exact numbers and wording of answer budgets. It checks how size names are normalised,
 * how tokens are rounded, on which byte a long text is cut, and how the cost line and the JSON
 * change when a cut has no hint.
 */
#include "runner/internal/context/ctxpack/budget.hpp"

#include <gtest/gtest.h>

#include "platform/base/json.hpp"

namespace qvl::ctxpack {
namespace {

TEST(Budget, NormalizesSizes) {
  for (const char* s : {"", "huge", " Medium ", "MEDIUM"}) EXPECT_EQ(NormalizeSize(s), "medium") << s;
  EXPECT_EQ(NormalizeSize(" SMALL\t"), "small");
  EXPECT_EQ(NormalizeSize("Large"), "large");
  EXPECT_EQ(CapsOf("small").Files, 40);
  // CapsOf normalises its argument itself, so an unknown size gets the medium ceiling.
  EXPECT_EQ(CapsOf("x").Tokens, 6000);
  EXPECT_EQ(CapsOf("large").Refs, 1000);
}

TEST(Budget, EstimatesTokens) {
  // Rounds up: (10 + 3) / 4 is 3.
  EXPECT_EQ(EstimateTokens(10), 3);
  EXPECT_EQ(EstimateTokens(0), 0);
}

TEST(Budget, CutsAtTheCeiling) {
  struct Case {
    std::string text;
    size_t kept;  // bytes of the text kept before the appended "\n"; npos: not cut
  } cases[] = {
      {std::string(8000, 'a'), std::string::npos},
      {std::string(8001, 'a'), 8000},
      // a line break at 2T: too early, the cut is mid-line at 4T
      {std::string(4000, 'a') + "\n" + std::string(4100, 'b'), 8000},
      // a line break at 2T+1: the cut goes just before it
      {std::string(4001, 'a') + "\n" + std::string(4100, 'b'), 4001},
  };
  for (const auto& c : cases) {
    Budget b;
    std::string out = Finish(b, "small", c.text, "hint");
    if (c.kept == std::string::npos) {
      EXPECT_FALSE(b.Truncated);
      EXPECT_TRUE(b.Next.empty());
      EXPECT_EQ(out.substr(0, c.text.size()), c.text);
      continue;
    }
    EXPECT_TRUE(b.Truncated);
    EXPECT_EQ(b.Next, "hint");
    EXPECT_EQ(out.substr(0, c.kept + 1), c.text.substr(0, c.kept) + "\n");
    // The newline added after the cut is counted too: 8000 kept bytes make 8001, which is 2001
    // tokens.
    EXPECT_EQ(b.Tokens, EstimateTokens(static_cast<int64_t>(c.kept + 1)));
    EXPECT_EQ(out.substr(c.kept + 1, 2), "\n(");
  }
}

TEST(Budget, CostLineAndOperationsOwnCut) {
  Budget b;
  b.StandsIn = 100;
  // "body\n" is 5 bytes, and (5 + 3) / 4 gives 2.
  std::string out = Finish(b, "", "body\n", "hint");
  EXPECT_EQ(out, "body\n\n(~2 tokens, standing in for ~100 tokens of source)\n");
  Budget cut;
  // The operation has already cut its own list. The text fits, so Finish must keep this Next and
  // ignore "hint".
  cut.Truncated = true;
  cut.Next = "only the first 40";
  out = Finish(cut, "small", "x\n", "hint");
  EXPECT_EQ(cut.CostLine(),
            "(~1 tokens, standing in for ~0 tokens of source)\n[this answer was cut to the small budget: only the "
            "first 40]");
  // Truncated without a Next gives no second line, and the JSON leaves out its "next" key.
  Budget no_next;
  no_next.Truncated = true;
  EXPECT_EQ(no_next.CostLine(), "(~0 tokens, standing in for ~0 tokens of source)");
  base::Json o = base::Json::object();
  BudgetJSON(no_next, o);
  EXPECT_EQ(base::Marshal(o), R"({"size":"","tokens":0,"standsIn":0,"truncated":true})");
}

}  // namespace
}  // namespace qvl::ctxpack
