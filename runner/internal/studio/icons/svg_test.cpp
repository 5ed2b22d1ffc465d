/*
 * Pins the codes, messages and offsets that the drawing checks give. Rules and structure are
 * tested through SvgDirt, mostly on tiny drawings, while childElements, insideComment, attr and
 * viewBoxOf are called directly where offsets or values matter. Two tests feed long repetitive
 * texts to the scanner and the comment tracker, and the last one hands a corpus directory and the
 * fuzz entry point to a shared helper.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/testutil/corpus.hpp"
#include "runner/internal/studio/icons/internal.hpp"

// C linkage gives it the unmangled name that libFuzzer expects, so this declaration meets the
// definition at link time.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace qvl::icons {
namespace {

// Keeps order and duplicates, so a comparison checks how many findings there are and in which
// sequence.
std::vector<std::string> codes(std::string_view svg) {
  std::vector<std::string> out;
  for (const auto& d : SvgDirt(svg)) out.push_back(d.Code);
  return out;
}

// The onload attribute stands before <script> in the text, yet "script" is expected first: the
// order is that of the rules.
TEST(SvgDirt, ScriptThenHandler) {
  const std::string svg = R"~(<svg viewBox="0 0 1 1" onload="go()"><script>x()</script></svg>)~";
  EXPECT_EQ(codes(svg), (std::vector<std::string>{"script", "handler"}));
  auto err = CleanSvg(svg, "logo/frames/01.svg");
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().Message(),
            "logo/frames/01.svg is not a clean icon: <script> element; event handler attribute (on…=)");
}

TEST(SvgDirt, References) {
  struct Case {
    std::string body;
    std::vector<std::string> want;
  };
  // Each body goes into a balanced <svg>, so only the pattern rules can add a finding. Note the
  // pair `" #a"` and `url( #g )`: a leading blank is reported in a link but allowed in url().
  const Case cases[] = {
      {R"~(<use href="#a"/>)~", {}},
      {R"~(<image xlink:href="data:image/png;base64,AAAA"/>)~", {}},
      {R"~(<use href=""/>)~", {}},
      {R"~(<use href=" #a"/>)~", {"external"}},
      {R"~(<use href="https://example.com/x.svg#a"/>)~", {"external"}},
      {R"~(<use HREF='//x'/>)~", {"external"}},
      {R"~(<rect fill="url(#g)"/>)~", {}},
      {R"~(<rect fill="url( #g )"/>)~", {}},
      {R"~(<rect style="fill:url('#g')"/>)~", {"external"}},
      {R"~(<rect fill="URL(http://x)"/>)~", {"external"}},
      {R"~(<style>@import "x.css";</style>)~", {"external"}},
      {R"~(<a href="javascript:x()"/>)~", {"external", "external"}},
      {R"~(<!-- javascript: -->)~", {"external"}},
      {R"~(<foreignObject/>)~", {"foreign"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(codes("<svg viewBox=\"0 0 1 1\">" + c.body + "</svg>"), c.want) << c.body;
  }
  auto d = SvgDirt(R"~(<svg><a href="http://x"/><p fill="url(http://y)"/></svg>)~");
  // Both findings carry the code "external"; only their details tell them apart.
  ASSERT_EQ(d.size(), 2u);
  EXPECT_EQ(d[0].Detail, "link to something outside the drawing");
  EXPECT_EQ(d[1].Detail, "url() outside the drawing");
}

TEST(SvgDirt, DoctypeAndEntity) {
  // One finding for two declarations, since the rule asks only whether the pattern occurs. The
  // missing viewBox adds nothing, as SvgDirt does not look at it.
  EXPECT_EQ(codes(R"~(<!DOCTYPE svg [<!ENTITY x "y">]><svg></svg>)~"), (std::vector<std::string>{"entity"}));
}

TEST(SvgDirt, TooBigIsTheOnlyFinding) {
  // "<script>" is 8 characters, so the total is 524289, one past the limit. Its script element and
  // missing root would be found too if the size check did not return first.
  std::string svg = "<script>" + std::string(524289 - 8, 'a');
  ASSERT_EQ(utf16Len(svg), 524289u);
  auto d = SvgDirt(svg);
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].Code, "too-big");
  EXPECT_EQ(d[0].Detail, "524289 characters, the limit is 524288");
}

TEST(SvgDirt, Structure) {
  auto g = SvgDirt("<g></g>");
  ASSERT_EQ(g.size(), 1u);
  EXPECT_EQ(g[0].Code, "not-svg");
  EXPECT_EQ(g[0].Detail, "not an SVG: no <svg> root element");
  // The position counts UTF-16 code units: the emoji counts two.
  auto u = SvgDirt("<svg>\U0001F600<g></path></svg>");
  ASSERT_EQ(u.size(), 1u);
  EXPECT_EQ(u[0].Code, "unreadable");
  // "<svg>" is 5 units, the emoji 2 and "<g>" 3, which makes 10; counted in bytes it would be 12.
  EXPECT_EQ(u[0].Detail, "unbalanced </path> at 10");
  // A closing tag inside a comment does not count.
  EXPECT_TRUE(SvgDirt("<svg><g><!-- </g> --></g></svg>").empty());
  auto open = SvgDirt("<svg><g></svg>");
  ASSERT_EQ(open.size(), 1u);
  // The <g> is still open when </svg> arrives at 5 + 3 = 8, so the closing tag is blamed, not the
  // element left open.
  EXPECT_EQ(open[0].Detail, "unbalanced </svg> at 8");
  EXPECT_EQ(SvgDirt("<svg><g>")[0].Detail, "<g> is never closed");
  // Names compare exactly.
  EXPECT_EQ(SvgDirt("<SVG></SVG>")[0].Code, "not-svg");
}

TEST(ChildElements, SpansAndQuotedAngles) {
  const std::string t = R"~(<svg><g a=">"><p/></g><rect/></svg>)~";
  auto root = rootSvg(t);
  ASSERT_TRUE(root);
  EXPECT_EQ(root->open, "<svg>");
  // The root's body offsets are passed with the whole text, so the spans that come back index `t`
  // itself, as the substr below relies on.
  auto kids = childElements(t, root->bodyStart, root->bodyEnd);
  ASSERT_TRUE(kids);
  ASSERT_EQ(kids->size(), 2u);
  EXPECT_EQ((*kids)[0].name, "g");
  // The ">" inside the quotes does not end the tag; the one after them does.
  EXPECT_EQ((*kids)[0].open, R"~(<g a=">">)~");
  EXPECT_EQ(t.substr((*kids)[0].bodyStart, (*kids)[0].bodyEnd - (*kids)[0].bodyStart), "<p/>");
  EXPECT_EQ((*kids)[1].name, "rect");
  EXPECT_EQ((*kids)[1].bodyStart, (*kids)[1].end);
}

TEST(ChildElements, UnclosedQuotesStayLinear) {
  // Every "<" starts a tag whose quote never closes: each position is
  // walked a bounded number of times, so this ends at once.
  std::string t = "<svg>";
  for (int i = 0; i < 100000; ++i) t += "<a \"";
  t += "</svg>";
  auto root = rootSvg(t);
  EXPECT_TRUE(root || !root);
  EXPECT_FALSE(SvgDirt(t).empty());
}

TEST(ChildElements, ManyOpenCommentsStayLinear) {
  // Comments that open and never close, a tag after each: the closing
  // mark is looked for once, not once per comment.
  std::string t = "<a/>";
  for (int i = 0; i < 60000; ++i) t += "<!--<a/>";
  auto kids = childElements(t, 0, t.size());
  ASSERT_TRUE(kids);
  // Only the <a/> ahead of the first comment counts; the rest lie in a comment that runs to the
  // end.
  EXPECT_EQ(kids->size(), 1u);
  // A comment that closes lets the tags after it count again.
  auto closed = childElements("<!-- <b/> --><c/><!-- <d/>", 0, 27);
  ASSERT_TRUE(closed);
  ASSERT_EQ(closed->size(), 1u);
  // <d/> is missing as well, because the second comment never closes.
  EXPECT_EQ((*closed)[0].name, "c");
}

TEST(InsideComment, FromAndClose) {
  const std::string t = "a<!-- x -->b<!-- y";
  EXPECT_TRUE(insideComment(t, 0, 6));
  // The nearest opener is at 1 and its "-->" at 8, which is not past 11.
  EXPECT_FALSE(insideComment(t, 0, 11));
  EXPECT_TRUE(insideComment(t, 0, 16));
  // The same position as the first check, but the opener at 1 lies before `from`.
  EXPECT_FALSE(insideComment(t, 2, 6));
}

TEST(Attr, FirstQuotedValue) {
  // Blanks around "=" are allowed, and the first of the two values wins.
  EXPECT_EQ(attr(R"~(<svg fill = 'none' fill="red">)~", "fill"), "none");
  EXPECT_EQ(attr(R"~(<svg stroke-width="2">)~", "stroke"), std::nullopt);
  EXPECT_EQ(attr(R"~(<svg fill=none>)~", "fill"), std::nullopt);
}

TEST(ViewBoxOf, Forms) {
  auto a = viewBoxOf(R"~(<svg viewBox="0,0,24,24">)~");
  ASSERT_TRUE(a);
  EXPECT_EQ(*a, std::make_tuple(0.0, 0.0, 24.0, 24.0));
  auto bad = viewBoxOf(R"~(<svg viewBox="0 0 24">)~");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "unreadable viewBox \"0 0 24\"");
  // Four readable numbers are not enough: the width must be above zero.
  EXPECT_FALSE(viewBoxOf(R"~(<svg viewBox="0 0 0 24">)~"));
  // The unit after the number is dropped, and the origin is taken as 0, 0.
  auto size = viewBoxOf(R"~(<svg width="24px" height="24px">)~");
  ASSERT_TRUE(size);
  EXPECT_EQ(*size, std::make_tuple(0.0, 0.0, 24.0, 24.0));
  auto none = viewBoxOf("<svg>");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "the <svg> has neither a viewBox nor a width and height");
}

TEST(IconsFuzz, CorpusReplays) { testutil::ExpectCorpusReplays("/fuzz/corpus/icons", LLVMFuzzerTestOneInput, 5); }

}  // namespace
}  // namespace qvl::icons
