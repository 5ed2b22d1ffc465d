#include <gtest/gtest.h>

#include "platform/testutil/corpus.hpp"

#include <string>
#include <vector>

#include "runner/internal/agent/styled/paper.hpp"
#include "runner/internal/agent/styled/styled.hpp"

namespace qvl::styled {
namespace {

using Lines = std::vector<std::string>;
const std::string R = "\x1b[0m";
const std::string B = "\x1b[1m";

Lines PaperOf(std::initializer_list<std::string> writes) {
  Paper p;
  for (const auto& w : writes) (void)p.Write(w);
  return p.Text();
}

TEST(Paper, ParserCases) {
  struct Case {
    std::string name;
    std::initializer_list<std::string> in;
    Lines want;
  };
  const Case cases[] = {
      {"cr replaces at next char", {"a\rb\n"}, {"b"}},
      {"cr then lf keeps", {"a\r\n"}, {"a"}},
      {"erase 2K", {"abc\x1b[2Kdef\n"}, {"def"}},
      {"erase K without cr does nothing", {"abc\x1b[Kdef\n"}, {"abcdef"}},
      {"cr erase K", {"abc\r\x1b[K\n"}, {""}},
      {"style survives lf", {B + "x\ny\n"}, {B + "x" + R, B + "y" + R}},
      {"reset inside line", {"\x1b[31ma" + R + "b\n"}, {"\x1b[31ma" + R + "b"}},
      {"osc bel vanishes", {"a\x1b]7717;qvl;{\"v\":1}\x07" "b\n"}, {"ab"}},
      {"osc st vanishes", {"a\x1b]7717;qvl;x\x1b\\b\n"}, {"ab"}},
      {"tab stops", {"ab\tc\n"}, {"ab      c"}},
      {"tab at column 8", {"12345678\tc\n"}, {"12345678        c"}},
      {"controls dropped", {"a\x01\x7f" "b\n"}, {"ab"}},
      {"other csi dropped", {"a\x1b[3Db\n"}, {"ab"}},
      {"escape split over writes", {"a\x1b", "[1", "mb\n"}, {"a" + B + "b" + R}},
      {"spinner leaves one line",
       {"\r\x1b[2K- 1", "\r\x1b[2K\\ 2", "\r\x1b[2K| 3\n"},
       {"| 3"}},
      {"unfinished line closed", {"x"}, {"x" + R}},
      {"only escapes is empty", {B}, {}},
      {"utf8 counts once", {"\u00e9\tz\n"}, {"\u00e9       z"}},
  };
  for (const auto& c : cases) EXPECT_EQ(PaperOf(c.in), c.want) << c.name;
}

TEST(Paper, BlankAndChanged) {
  int calls = 0;
  Paper p([&] { ++calls; });
  EXPECT_TRUE(p.Blank());
  (void)p.Write(B);
  EXPECT_TRUE(p.Blank());
  EXPECT_TRUE(p.Text().empty());
  (void)p.Write("x");
  EXPECT_FALSE(p.Blank());
  EXPECT_EQ(calls, 2);
  EXPECT_TRUE(IsBlank(nullptr));
}

TEST(Paper, ControlBytesInsideASequenceDropIt) {
  Paper p;
  (void)p.Write("a\x1b[0\rmb\x1b[1\xc3\xa9mc\n");
  EXPECT_EQ(p.Text(), Lines{"abc"});
}

TEST(Paper, OverlongCsiIsDropped) {
  Paper p;
  (void)p.Write("a\x1b[" + std::string(10000, '1') + "mb\n");
  EXPECT_EQ(p.Text(), Lines{"ab"});
}

TEST(Wrap, Cases) {
  struct Case {
    std::string in;
    int width;
    Lines want;
  };
  const Case cases[] = {
      {"aaa bbbb", 4, {"aaa", "bbbb"}},
      {"aaaa bbbb cccc", 10, {"aaaa bbbb", "cccc"}},
      {"abcdefgh", 3, {"abc", "def", "gh"}},
      {"\u754c\u754c", 1, {"\u754c", "\u754c"}},
      {B + "aaaa bbbb" + R, 5, {R + B + "aaaa" + R, R + B + "bbbb" + R}},
      {"aaaa bbbb", 4, {"aaaa", " bbb", "b"}},
      {"short", 0, {"short"}},
      {"fits", 10, {"fits"}},
  };
  for (const auto& c : cases) EXPECT_EQ(WrapStyled(c.in, c.width), c.want) << c.in << " @" << c.width;
}

TEST(Clip, Cases) {
  EXPECT_EQ(ClipStyled("abcdef", 4, "\u2026"), "abc" + R + "\u2026");
  EXPECT_EQ(ClipStyled("abcdef", 6, "\u2026"), "abcdef");
  EXPECT_EQ(ClipStyled("abcdef", 0, "\u2026"), "");
  EXPECT_EQ(ClipStyled(B + "ab" + R + "cdef", 3, "~"), B + "ab" + R + R + "~");
  EXPECT_EQ(ClipStyled("\u754c\u754c\u754c", 4, "\u2026"), "\u754c" + R + "\u2026");
}

TEST(Measure, WidthsAndStrip) {
  EXPECT_EQ(VisibleWidth("\u4e2d\u6587e\u0301"), 5);
  EXPECT_EQ(VisibleWidth("\u4e2d\u6587\u0301"), 4);
  EXPECT_EQ(VisibleWidth(B + "ab" + R), 2);
  EXPECT_EQ(VisibleWidth("\U0001F600"), 2);
  EXPECT_EQ(VisibleWidth("a\u200Db"), 2);
  EXPECT_EQ(VisibleWidth("\u05D0\u05B4"), 1);  // a Hebrew point, from the Unicode tables
  const std::string plain = "no escapes \xff here";
  EXPECT_EQ(StripANSI(plain), plain);
  EXPECT_EQ(StripANSI(B + "a\x1b[2Kb\x1bZc" + R), "abc");
  EXPECT_EQ(StripANSI("a\x1b[12"), "a");
}

TEST(Walk, ReportsSgrOnly) {
  std::vector<std::string> seqs;
  std::string chars;
  WalkStyled(
      "\x1b[31ma\x1b[Hb\x1b[mc", [&](char32_t r, std::string_view style) {
        chars.push_back(static_cast<char>(r));
        chars += style.empty() ? "." : "*";
      },
      [&](std::string_view s) { seqs.emplace_back(s); });
  EXPECT_EQ(chars, "a*b*c.");
  EXPECT_EQ(seqs, (std::vector<std::string>{"\x1b[31m", "\x1b[m"}));
}

}  // namespace
}  // namespace qvl::styled

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

// Every input of the fuzz corpus goes through the fuzz target's own entry.
TEST(AgentFuzzCorpus, PaperReplays) {
  qvl::testutil::ExpectCorpusReplays("/fuzz/corpus/paper", LLVMFuzzerTestOneInput);
}
