#include "platform/base/html.hpp"

#include <string>

#include <gtest/gtest.h>

namespace qvl::base {
namespace {

TEST(EscapeHTML, Table) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"", ""},
      {"plain text", "plain text"},
      {"<a href=\"x\">it's & more</a>", "&lt;a href=&#34;x&#34;&gt;it&#39;s &amp; more&lt;/a&gt;"},
      // An entity already written is escaped again: the input is text.
      {"&amp;", "&amp;amp;"},
      {"\u00e9\u2192", "\u00e9\u2192"},
      {std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const auto& c : cases) EXPECT_EQ(EscapeHTML(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace qvl::base
