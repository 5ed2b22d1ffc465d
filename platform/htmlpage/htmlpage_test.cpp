/*
 * Checks that the escapers keep values from turning into markup, that addresses are sorted by
 * scheme as a browser would read them, and that the stored fuzz corpus still passes.
 */
#include "platform/htmlpage/htmlpage.hpp"

#include <gtest/gtest.h>

#include "platform/testutil/corpus.hpp"

// The fuzz target's entry point; the test binary must link its definition for the replay below.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace qvl::htmlpage {
namespace {

TEST(HTMLPage, ValuesNeverBecomeMarkup) {
  EXPECT_EQ(EscapeText("<script>alert('x')</script> & \"q\""),
            "&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt; &amp; &#34;q&#34;");
  EXPECT_EQ(EscapeAttr("\" onmouseover=\"x"), "&#34; onmouseover=&#34;x");
  // The explicit length keeps the NUL in the input; a plain literal would end at "a".
  EXPECT_EQ(EscapeText(std::string_view("a\0b", 3)), "ab");
  Page p;
  p.Raw("<p title=\"").Attr("a\"b").Raw("\">").Text("<b>").Raw("</p>");
  EXPECT_EQ(p.Take(), "<p title=\"a&#34;b\">&lt;b&gt;</p>");
}

TEST(HTMLPage, AddressAttributesTakeOnlyWebMailAndRelativeAddresses) {
  struct Case {
    std::string_view url;
    bool safe;
  };
  // "./a:b" passes because its slash comes before the colon, so no scheme can be meant; "a:b/c"
  // has the colon first and reads as the unknown scheme "a".
  const Case cases[] = {
      {"https://cloud.example/v/1.webm", true},
      {"HTTP://x", true},
      {"mailto:a@b.c", true},
      {"run.webm", true},
      {"steps/01.png", true},
      {"./a:b", true},
      {"/abs/path?x=a:b", true},
      {"#frag", true},
      {"", true},
      {"javascript:alert(1)", false},
      {"JaVaScRiPt:alert(1)", false},
      {"  javascript:alert(1)", false},
      {"java\tscript:alert(1)", false},
      {"jav\nascript:alert(1)", false},
      {"\x01javascript:alert(1)", false},
      {"data:text/html,<script>", false},
      {"vbscript:x", false},
      {"file:///etc/passwd", false},
      {"a:b/c", false},
  };
  for (const Case& c : cases) EXPECT_EQ(SafeURL(c.url), c.safe) << c.url;
  EXPECT_EQ(EscapeURL("javascript:alert(1)"), kBlockedURL);
  // An accepted address is still escaped for the attribute around it.
  EXPECT_EQ(EscapeURL("https://x/?a=1&b=\"2\""), "https://x/?a=1&amp;b=&#34;2&#34;");
}

TEST(HtmlPageFuzz, CorpusReplays) { testutil::ExpectCorpusReplays("/fuzz/corpus", LLVMFuzzerTestOneInput); }

}  // namespace
}  // namespace qvl::htmlpage
