/*
 * Compiles small specs from drawings held in memory and compares the resulting text. The Compile
 * tests start from one spec of three 400 ms frames and change what they are about, and a helper
 * cuts one frame's keyframes out of the document so that its stops can be compared as a string.
 * Exact strings pin number rounding and attribute order too, on which a byte for byte check for
 * stale files depends. The id prefixer and the stop writer are also called directly.
 */
#include <gtest/gtest.h>

#include <string>

#include "runner/internal/studio/icons/internal.hpp"

namespace qvl::icons {
namespace {

const std::string kFrame = R"~(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24"><path d="M0 0"/></svg>)~";

// The cycle is 3 * (400 + fade) ms, so 1800 with a fade of 200 and 1200 with none; without a loop
// argument it runs forever.
Spec three(double fade, loopValue loop = {}) {
  Spec s;
  s.ID = "dots";
  s.Name = "Dots";
  s.W = 24;
  s.H = 24;
  s.Frames = {{"frames/01.svg", 400}, {"frames/02.svg", 400}, {"frames/03.svg", 400}};
  s.FadeMs = fade;
  s.Loop = loop;
  return s;
}

// The text ends at the first "}.", the closing brace right before the dot of the animation rule;
// inside the stops a brace is followed by a digit or another brace. A missing block gives empty
// text, which fails the comparison.
std::string keyframes(const std::string& svg, int j) {
  const std::string open = "@keyframes qvli-dots-" + std::to_string(j) + "{";
  const size_t at = svg.find(open);
  if (at == std::string::npos) return "";
  const size_t from = at + open.size();
  return svg.substr(from, svg.find("}.", from) - from);
}

TEST(Compile, CrossFadeLoop) {
  auto svg = Compile(three(200), {kFrame, kFrame, kFrame});
  ASSERT_TRUE(svg) << svg.error().Message();
  // 600 of 1800 ms is 33.333%, the cut follows 0.001 later, and the return at 1600 ms is 88.889%.
  EXPECT_EQ(keyframes(*svg, 0),
            "0%{opacity:1}33.333%{opacity:1}33.334%{opacity:0}88.889%{opacity:0}88.89%{opacity:1}100%{opacity:1}");
  EXPECT_EQ(keyframes(*svg, 1),
            "0%{opacity:0}22.222%{opacity:0}33.333%{opacity:1}66.667%{opacity:1}66.668%{opacity:0}100%{opacity:0}");
  EXPECT_EQ(keyframes(*svg, 2), "0%{opacity:0}55.556%{opacity:0}66.667%{opacity:1}88.889%{opacity:1}100%{opacity:0}");
  EXPECT_NE(svg->find(".qvli-dots-0{animation:qvli-dots-0 1800ms linear infinite both}"), std::string::npos);
  EXPECT_NE(svg->find("@media (prefers-reduced-motion:reduce){.qvli-dots>g{animation:none;opacity:0}"
                      ".qvli-dots>.qvli-dots-0{opacity:1}}"),
            std::string::npos);
}

// Without a fade the first frame's return falls on 1200 of 1200 ms, where 100% is already taken,
// so it is dropped and the restart of the cycle shows the frame.
TEST(Compile, CutLoop) {
  auto svg = Compile(three(0), {kFrame, kFrame, kFrame});
  ASSERT_TRUE(svg);
  EXPECT_EQ(keyframes(*svg, 0), "0%{opacity:1}33.333%{opacity:1}33.334%{opacity:0}100%{opacity:0}");
  EXPECT_EQ(keyframes(*svg, 2), "0%{opacity:0}66.667%{opacity:0}66.668%{opacity:1}100%{opacity:1}");
  EXPECT_NE(svg->find("1200ms linear infinite both"), std::string::npos);
}

// Zero times without forever means once. 300 of 800 ms is 37.5%, and the last frame ends at 1 so
// that it stays in view.
TEST(Compile, OnceAndCounted) {
  Spec s = three(0, loopValue{.forever = false, .times = 0});
  s.Frames = {{"frames/01.svg", 300}, {"frames/02.svg", 500}};
  auto once = Compile(s, {kFrame, kFrame});
  ASSERT_TRUE(once);
  EXPECT_NE(once->find("800ms linear 1 both"), std::string::npos);
  EXPECT_EQ(keyframes(*once, 1), "0%{opacity:0}37.5%{opacity:0}37.501%{opacity:1}100%{opacity:1}");
  auto counted = Compile(three(200, loopValue{.forever = false, .times = 3}), {kFrame, kFrame, kFrame});
  ASSERT_TRUE(counted);
  EXPECT_NE(counted->find("1800ms linear 3 both"), std::string::npos);
}

// The drawing's title, id, style and class go while fill and stroke stay, the width 24.0004 is
// written as 24, and one frame gets neither a style block nor a group class.
TEST(Compile, SingleFrameWholeDocument) {
  Spec s = three(0);
  s.Name = "A&B";
  s.W = 24.0004;
  s.Frames = {{"frames/01.svg", 400}};
  const std::string frame =
      R"~(<svg xmlns="http://www.w3.org/2000/svg" width="24" height="24" viewBox="0 0 24 24" fill="none" )~"
      R"~(stroke="currentColor" id="root" style="x:y" class="c"><title>old</title><path d="M1 1"/></svg>)~";
  auto svg = Compile(s, {frame});
  ASSERT_TRUE(svg) << svg.error().Message();
  EXPECT_EQ(*svg,
            R"~(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24" width="24" height="24" class="qvli-dots" )~"
            R"~(role="img" aria-label="A&amp;B"><title>A&amp;B</title><g><svg x="0" y="0" width="24" height="24" )~"
            R"~(viewBox="0 0 24 24" fill="none" stroke="currentColor"><path d="M1 1"/></svg></g></svg>)~"
            "\n");
}

TEST(Compile, PosterIsTheOnlyGroupWithoutOpacity) {
  Spec s = three(0);
  s.Poster = 1;
  auto svg = Compile(s, {kFrame, kFrame, kFrame});
  ASSERT_TRUE(svg);
  EXPECT_NE(svg->find(R"~(<g class="qvli-dots-0" opacity="0">)~"), std::string::npos);
  EXPECT_NE(svg->find(R"~(<g class="qvli-dots-1">)~"), std::string::npos);
  EXPECT_NE(svg->find(R"~(<g class="qvli-dots-2" opacity="0">)~"), std::string::npos);
  EXPECT_NE(svg->find(".qvli-dots>.qvli-dots-1{opacity:1}"), std::string::npos);
}

// The bad drawing is the second one, so the label in the message has to name frames/02.svg; a
// missing box is reported without a label.
TEST(Compile, Refusals) {
  auto count = Compile(three(0), {kFrame, kFrame, kFrame, kFrame});
  ASSERT_FALSE(count);
  EXPECT_EQ(count.error().Message(), "dots: 3 frames in icon.json but 4 drawings given");
  auto dirty = Compile(three(0), {kFrame, R"~(<svg viewBox="0 0 1 1"><script/></svg>)~", kFrame});
  ASSERT_FALSE(dirty);
  EXPECT_EQ(dirty.error().Message(), "dots/frames/02.svg is not a clean icon: <script> element");
  auto nobox = Compile(three(0), {kFrame, "<svg></svg>", kFrame});
  ASSERT_FALSE(nobox);
  EXPECT_EQ(nobox.error().Message(), "the <svg> has neither a viewBox nor a width and height");
  // Taking a title out must not join the text around it into a script.
  auto spliced = Compile(three(0), {kFrame, R"~(<svg viewBox="0 0 1 1"><<title>t</title>script>x</svg>)~", kFrame});
  ASSERT_FALSE(spliced);
  EXPECT_EQ(spliced.error().Message(), "dots/frames/02.svg is not a clean icon: <script> element");
}

// Neither b nor c is an id of this body, so their references stay; quotes around renamed ids
// become double and the spaces inside url() go.
TEST(PrefixIds, IdsAndTheirReferences) {
  EXPECT_EQ(prefixIds(R"~(<g id='a' fill="url( #a )"/><use href="#b"/><use xlink:href="#a"/><p fill="url(#c)"/>)~", "p-"),
            R"~(<g id="p-a" fill="url(#p-a)"/><use href="#b"/><use xlink:href="#p-a"/><p fill="url(#c)"/>)~");
  EXPECT_EQ(prefixIds(R"(<use href="#b"/>)", "p-"), R"(<use href="#b"/>)");
}

// The second point at 100 has no room above it and is dropped; with a cycle of 0 both points land
// on 0 and only the nudge keeps them apart.
TEST(Stops, BumpsAndCaps) {
  EXPECT_EQ(stops({{0, 1}, {0, 0}, {100, 0}, {100, 1}}, 100), "0%{opacity:1}0.001%{opacity:0}100%{opacity:0}");
  EXPECT_EQ(stops({{0, 1}, {5, 1}}, 0), "0%{opacity:1}0.001%{opacity:1}");
}

}  // namespace
}  // namespace qvl::icons
