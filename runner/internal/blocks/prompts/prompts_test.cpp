#include "runner/internal/blocks/prompts/prompts.hpp"

#include <gtest/gtest.h>

#include "platform/base/json.hpp"
#include "platform/base/text.hpp"

namespace qvl::prompts {
namespace {

TEST(Hash, KnownValues) {
  EXPECT_EQ(Hash(""), "pe3b0c44298fc");
  EXPECT_EQ(Hash("abc"), "pba7816bf8f01");
}

TEST(Hash, WhatNormalisingForgives) {
  struct Case {
    std::string a, b;
    bool same;
  };
  for (const Case& c : std::vector<Case>{
           {"a\r\nb  \n\n", "a\nb", true},
           {"\n\n  a\t\n", "a", true},
           {"a\n\nb", "a\nb", false},
           {"  a", "a", true},  // white space before the first visible character
           {"a\n  b", "a\nb", false},
           {"a b", "a  b", false},
           {"A", "a", false},
           {"a\rb", "a\nb", false},
           {"a\r \nb", "a\r\nb", false},  // a lone CR stays; only the blank after it goes
       }) {
    EXPECT_EQ(Hash(c.a) == Hash(c.b), c.same) << base::Quote(c.a) << " vs " << base::Quote(c.b);
  }
  // A lone CR inside stays; at the very end it is white space of the whole.
  EXPECT_EQ(Normalize("x \t\r\ny\r z\r"), "x\ny\r z");
}

TEST(Registry, RowsTwinsAndHeldTexts) {
  auto rows = Registry();
  ASSERT_EQ(rows.size(), 8u);
  EXPECT_EQ(rows[0].Symbol, "ClaudeChatSystem");
  EXPECT_EQ(rows[1].Symbol, "OpenCodeLocal");
  EXPECT_EQ(Hash(rows[0]), Hash(ClaudeChatSystem()));
  EXPECT_EQ(Hash(rows[1]), Hash(OpenCodeLocal()));
  EXPECT_NE(Hash(rows[0]), Hash(rows[1]));
  for (size_t i = 2; i < rows.size(); ++i) EXPECT_EQ(Hash(rows[i]), "") << rows[i].Symbol;
  EXPECT_EQ(Hash(Prompt{.Symbol = "claudechatsystem"}), "");
  EXPECT_EQ(rows[5].Open, "qvl context read " + rows[5].Path);
  EXPECT_EQ(rows[6].Twin, "agent-chat-tone");
  EXPECT_EQ(rows[7].Twin, "agent-chat-tone");

  // Every Must phrase of the held texts occurs in them verbatim.
  for (const auto& phrase : rows[0].Must) EXPECT_NE(ClaudeChatSystem().find(phrase), std::string_view::npos) << phrase;
  for (const auto& phrase : rows[1].Must) EXPECT_NE(OpenCodeLocal().find(phrase), std::string_view::npos) << phrase;

  rows[0].Symbol = "changed";
  EXPECT_EQ(Registry()[0].Symbol, "ClaudeChatSystem");

  auto twins = Twins();
  ASSERT_EQ(twins.size(), 2u);
  EXPECT_EQ(base::Marshal(ToJSON(twins[1])).find(R"("glob":"*.yaml")") != std::string::npos, true);
  EXPECT_EQ(base::Marshal(ToJSON(twins[0])).find("symbol"), std::string::npos);
  EXPECT_EQ(base::Marshal(ToJSON(rows[2])).find("used"), std::string::npos);
  EXPECT_EQ(twins[0].Kind, kBlock);
  EXPECT_EQ(twins[1].Kind, kProjection);
}

}  // namespace
}  // namespace qvl::prompts
