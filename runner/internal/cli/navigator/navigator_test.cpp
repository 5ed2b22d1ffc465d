/*
 * Tests the crawl at three levels: HTML literals through DraftMarks, the text helpers alone, and
 * the whole command against a local server. The page cases flatten a draft's marks into one line,
 * so order, ids, sentences and actions are compared together. The crawl tests set a Site's pages
 * first, run the command through Cli and compare its exit code and both streams. The last test
 * replays stored fuzz inputs through the fuzzer's own entry point.
 */
#include "runner/internal/cli/navigator/navigator.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "platform/base/files.hpp"
#include "platform/base/text.hpp"
#include "platform/testutil/corpus.hpp"
#include "platform/testutil/recording_server.hpp"
#include "platform/testutil/testutil.hpp"

// Defined in fuzz/page_fuzz.cpp, which has to be linked into this test for the corpus replay at
// the end.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace qvl::navigator {
namespace {

// "id=what[can,can]" for each mark, joined by " | ".
std::string Marks(const Draft& d) {
  std::vector<std::string> parts;
  // Marks are listed in the order they were made, so a case also pins when an element finishes,
  // not just what it yields.
  for (const MarkDraft& m : d.Marks) parts.push_back(m.ID + "=" + m.What + "[" + base::Join(m.Can, ",") + "]");
  return base::Join(parts, " | ");
}

TEST(DraftMarks, Cases) {
  struct Case {
    const char* name;
    std::string html;
    std::string marks;
  };
  // Order tells most in the headings without an enclosing section: the h3 finds its section
  // already named and becomes a mark at once, while the section waits for its closing tag, so
  // "two" comes before "one". In the Cyrillic case the third heading has no slug and yields
  // nothing. The marked div is cut at the last space within 80 bytes, at 78, just behind "time,".
  const Case cases[] = {
      {"two headings, one Cyrillic", "<h2>Pricing</h2><h2>Pricing</h2><h2>Цены</h2>",
       "pricing=Section: Pricing[highlight] | pricing-2=Section: Pricing[highlight]"},
      {"section takes its heading", "<section id=plans><h2>Plans &amp; prices</h2><p>x</p></section>",
       "plans=Section: Plans & prices[highlight]"},
      {"second heading goes to the enclosing section",
       "<main><section><h2>One</h2><h2>Two</h2></section></main>",
       "one=Section: One[highlight] | two=Section: Two[highlight]"},
      {"second heading without an enclosing section", "<section><h2>One</h2><h3>Two</h3></section>",
       "two=Section: Two[highlight] | one=Section: One[highlight]"},
      {"btn link inside nav is no button", "<nav><a class=\"big btn\" href=\"/go\">Go</a></nav>",
       "nav=Navigation: Go[highlight]"},
      {"btn link outside nav", "<a class=\"btn\" href=\"/go\">Go now</a>",
       "go-now=Button: Go now (/go)[highlight,click]"},
      {"role button", "<a role=button id=buy>Buy</a>", "buy=Button: Buy[highlight,click]"},
      {"submit inside nav", "<nav id=n><input type=submit value=Send></nav>",
       "send=Button: Send[highlight,click]"},
      {"submit without value", "<input type=\"submit\">", "submit=Button: submit[highlight,click]"},
      {"form fields", "<form><input type=text name=email><input type=hidden name=token><textarea id=note>"
                      "</textarea></form>",
       "form=Form with fields: email, note[highlight,fill]"},
      {"form without fields", "<form id=f>Write to us</form><form></form>", "f=Form[highlight,fill]"},
      {"script and style are not read", "<h1>A<script>var b = '<h1>x</h1>';</script><style>h1{}</style>B</h1>",
       "a-b=Section: A B[highlight]"},
      {"self-closing svg is an element", "<svg/><h1>Logo</h1>", "logo=Section: Logo[highlight]"},
      {"a marked element without heading", "<div data-qvl-mark=\"hero\">Build with agents, and keep every effect in "
                                           "your own hands, one yes at a time, on your own machine.</div>",
       "hero=Section: Build with agents, and keep every effect in your own hands, one yes at a time,…[highlight]"},
      // Text is read between tags: what follows the last tag is no one's.
      {"unclosed elements finish at the end", "<nav><a href=/a>Home</a><a href=/b>Docs",
       "nav=Navigation: Home[highlight]"},
      {"closing tag drops what is above it unfinished", "<section id=s><div><h2>In</h2></section><h2>Out</h2>",
       "s=Section: In[highlight] | out=Section: Out[highlight]"},
  };
  // The case name goes with the failure, as the HTML alone would not say which rule broke.
  for (const Case& c : cases) EXPECT_EQ(Marks(DraftMarks(c.html, "https://site.test/")), c.marks) << c.name;
}

TEST(DraftMarks, TitleAndLinks) {
  // Each link tries one rule. "docs" resolves to the same address as "/docs" and is not listed
  // again, "../up/x?q=1" stops at the root, and "//site.test/n" borrows the page's scheme. The
  // link inside the nav counts although its button makes no mark. Those with another host or
  // scheme, a fragment or a dot in the path are left out, as is the page itself.
  const Draft d = DraftMarks(
      "<title> Home &laquo;x&raquo; </title>"
      "<a href=\"/docs\">d</a><a href=\"docs\">d again</a><a href=\"https://other.test/x\">o</a>"
      "<a href=\"/p#frag\">f</a><a href=\"/file.pdf\">pdf</a><a href=\"/\">self</a><a href=\"../up/x?q=1\">u</a>"
      "<nav><a class=btn href=/pricing>P</a></nav><a href=\"mailto:a@b\">m</a><a href=\"//site.test/n\">n</a>",
      "https://site.test/");
  EXPECT_EQ(d.Title, "Home «x»");
  EXPECT_EQ(d.Links, (std::vector<std::string>{"https://site.test/docs", "https://site.test/up/x?q=1",
                                               "https://site.test/pricing", "https://site.test/n"}));
}

TEST(Text, Helpers) {
  // "&copy;" is not among the entities Clean knows, so it has to come through unchanged.
  EXPECT_EQ(Clean("  a&amp;b \n\t c&copy; "), "a&b c&copy;");
  EXPECT_EQ(Slug("  Hello, World!  "), "hello-world");
  EXPECT_EQ(Slug("Цены"), "");
  EXPECT_EQ(Slug(std::string(60, 'a')), std::string(48, 'a'));
  // The slug would be 47 letters, a dash and "b", 49 bytes in all. Cutting to 48 leaves the dash
  // last, and it must go as well.
  EXPECT_EQ(Slug(std::string(47, 'a') + " b"), std::string(47, 'a'));
  EXPECT_EQ(FirstN("short", 80), "short");
  EXPECT_EQ(FirstN("aaaa bbbb cccc", 10), "aaaa bbbb…");
  // The only space is at 1, below half of 10, so the word itself is cut.
  EXPECT_EQ(FirstN("a bbbbbbbbbbbb", 10), "a bbbbbbbb…");
  // A cut that would fall inside a character keeps only whole characters:
  // "я" is two bytes, so 80 bytes of "яяя…" end in the middle of the 41st
  // when one ASCII byte leads.
  const std::string cyrillic = "x" + [] {
    std::string s;
    for (int i = 0; i < 60; ++i) s += "я";
    return s;
  }();
  const std::string cut = FirstN(cyrillic, 80);
  EXPECT_TRUE(base::ValidUTF8(cut)) << cut;
  // 79 is the leading "x" plus 39 letters of two bytes each.
  EXPECT_EQ(cut, cyrillic.substr(0, 79) + "…");
  // The first "€" takes bytes 2 to 4, so a cut at 4 falls inside it and moves back to 2.
  EXPECT_EQ(FirstN("ab€€€€", 4), "ab…");  // "€" is three bytes
  EXPECT_EQ(YAMLQuote(R"(say "hi" \ there)"), R"("say \"hi\" \\ there")");
  // "b" is dropped from the base and ".." removes "a". A reference of only a query, in the next
  // check, keeps the whole path.
  EXPECT_EQ(Resolve("https://site.test/a/b", "../c"), "https://site.test/c");
  EXPECT_EQ(Resolve("https://site.test/a/b", "?q"), "https://site.test/a/b?q");
}

TEST(YAML, OneDocument) {
  std::ostringstream out;
  WriteMarksYAML(out, "https://site.test/", "A \"title\"",
                 {{"pricing", "Section: Pricing", "", {"highlight"}}, {"x", "X", "when asked", {}}}, {});
  EXPECT_EQ(out.str(),
            "# Draft marks for https://site.test/, written by `qvl navigator crawl`.\n"
            "# Edit what, when and can in your own words; keep the ids, they match data-qvl-mark on the page.\n"
            "page: https://site.test/\n"
            "title: \"A \\\"title\\\"\"\n"
            "marks:\n"
            "  - id: pricing\n"
            "    what: \"Section: Pricing\"\n"
            "    # when: \"the visitor asks about ...\"\n"
            "    can: [highlight]\n"
            "  - id: x\n"
            "    what: \"X\"\n"
            "    when: \"when asked\"\n");
}

// A site served by the test: the pages AnswerPath sets, 404 for any other.
struct Site : testutil::RecordingServer {
  // The default answer makes a link to a page that a test did not set fail visibly in the error
  // stream.
  Site() { Answer(404, ""); }
};

using testutil::Ran;

Ran Cli(std::vector<std::string> args) {
  return testutil::Capture([&](std::ostream& out, std::ostream& err) { return NavigatorCLI(args, out, err); });
}

TEST(Crawl, PrintsTheYAMLAndItsCount) {
  Site site;
  // /broken stands before /docs, so it is fetched second. Its failure must neither stop the crawl
  // nor keep /docs from being drafted.
  site.AnswerPath("/", 200, "<title>Home</title><h1>Welcome</h1><a href=/broken>b</a><a href=/docs>d</a>");
  site.AnswerPath("/broken", 500, "no");
  site.AnswerPath("/docs", 200, "<h2>Docs</h2><form id=search><input name=q></form>");
  const std::string root = site.URL("/");
  const Ran r = Cli({"crawl", root, "--pages", "3", "--out", "-"});
  // Still 0, because the start page was drafted; only the error stream tells of the page that
  // failed.
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "navigator: " + site.URL("/broken") + " answered 500 Internal Server Error\n");
  // Two documents for a limit of three: the queue ran empty first. The count is one mark from the
  // start page and two from /docs, and the summary follows the YAML on the same stream.
  EXPECT_EQ(r.out,
            "# Draft marks for " + root + ", written by `qvl navigator crawl`.\n"
            "# Edit what, when and can in your own words; keep the ids, they match data-qvl-mark on the page.\n"
            "page: " + root + "\n"
            "title: \"Home\"\n"
            "marks:\n"
            "  - id: welcome\n"
            "    what: \"Section: Welcome\"\n"
            "    # when: \"the visitor asks about ...\"\n"
            "    can: [highlight]\n"
            "---\n"
            "# Draft marks for " + site.URL("/docs") + ", written by `qvl navigator crawl`.\n"
            "# Edit what, when and can in your own words; keep the ids, they match data-qvl-mark on the page.\n"
            "page: " + site.URL("/docs") + "\n"
            "marks:\n"
            "  - id: docs\n"
            "    what: \"Section: Docs\"\n"
            "    # when: \"the visitor asks about ...\"\n"
            "    can: [highlight]\n"
            "  - id: search\n"
            "    what: \"Form with fields: q\"\n"
            "    # when: \"the visitor asks about ...\"\n"
            "    can: [highlight, fill]\n"
            "navigator: 3 marks from 2 page(s) → -\n"
            "next: edit what/when/can, add data-qvl-mark=\"<id>\" to the elements, drop the widget on the page "
            "(docs/NAVIGATOR.md)\n");
  const auto asked = site.Requests();
  // Stops the test here when nothing was recorded, since the next line reads the first request.
  ASSERT_FALSE(asked.empty());
  EXPECT_EQ(asked[0].path + "|" + asked[0].header.Get("User-Agent"), "/|qvl-navigator-crawl/1 (+https://quorvel.com)");
}

// A page's control bytes are written as YAML's own escapes, so the draft
// printed to a terminal never drives it and reads back as the page said.
TEST(Crawl, ControlBytesOfAPageAreEscaped) {
  // Escape becomes "\e" and the bell "\x07", while a backslash or quote from the page gets its own
  // backslash. Exactly one level of escaping is expected, which depends on the order of steps in
  // YAMLQuote.
  for (const auto& [in, want] : std::vector<std::pair<std::string, std::string>>{
           {"\x1b]52;c;aGk=\a", R"("\e]52;c;aGk=\x07")"},
           {"a\x1b[2J\\b", R"("a\e[2J\\b")"},
           {"cr\r\"q\"", R"("cr\r\"q\"")"},
       }) {
    EXPECT_EQ(YAMLQuote(in), want);
  }
  Site site;
  // The same bytes take the whole way here: Clean lets them through, and they are escaped only
  // when the title and the sentence are written.
  site.AnswerPath("/", 200, "<title>Home\x1b]52;c;aGk=\a</title><h1>We\x1b[2Jlcome</h1>");
  const Ran r = Cli({"crawl", site.URL("/"), "--out", "-"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("title: \"Home\\e]52;c;aGk=\\x07\"\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("    what: \"Section: We\\e[2Jlcome\"\n"), std::string::npos) << r.out;
  // Looks at the whole output, so the id is covered too: Slug keeps only letters and digits and
  // turns the rest into dashes.
  EXPECT_EQ(r.out.find_first_of("\x1b\a"), std::string::npos) << r.out;
}

TEST(Crawl, FileOutputAndFailures) {
  Site site;
  site.AnswerPath("/", 200, "<h1>One</h1>");
  testutil::TempDir dir("navigator-");
  const std::string file = dir.path() + "/marks.yaml";
  // "x" is no number, so the page count stays at 1, and the extra word is ignored; neither makes
  // the run fail.
  Ran r = Cli({"crawl", site.URL("/"), "--out", file, "--pages", "x", "stray"});
  ASSERT_EQ(r.code, 0) << r.err;
  // With a file as the target, the output starts directly with the summary, as the YAML went to
  // the file.
  EXPECT_EQ(r.out.substr(0, r.out.find('\n')), "navigator: 1 marks from 1 page(s) → " + file);
  EXPECT_NE(base::ReadFile(file)->find("  - id: one\n"), std::string::npos);

  // The start page itself fails, so the run ends with 1 before the write. That is why no --out is
  // needed: the default marks.yaml is never created.
  r = Cli({"crawl", site.URL("/missing"), "--pages", "3"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "navigator: " + site.URL("/missing") + " answered 404 Not Found\n");
  EXPECT_TRUE(r.out.empty());

  // The crawl succeeds and only the write fails. The output stays empty because the summary is
  // printed after the write.
  r = Cli({"crawl", site.URL("/"), "--out", dir.path() + "/no/such/dir/m.yaml"});
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(r.err.starts_with("navigator: ")) << r.err;
  EXPECT_TRUE(r.out.empty());

  const std::string usage =
      "usage: qvl navigator crawl <url> [--out marks.yaml] [--pages N]\n"
      "drafts the marks of a site for the QOR Navigator: headings, navigation, buttons\n"
      "and forms become marks you edit\n";
  // No words at all, a crawl without an address, and an unknown verb with enough words each give
  // the usage text and 2, which sets a wrong call apart from a failed crawl.
  for (auto args : std::vector<std::vector<std::string>>{{}, {"crawl"}, {"walk", "x"}}) {
    r = Cli(args);
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.err, usage);
  }
}

// The fuzz entry aborts on a mark without an id or sentence, so a stored input that breaks this
// rule ends the test process instead of failing one expectation.
TEST(Navigator, FuzzCorpusReplays) { testutil::ExpectCorpusReplays("/fuzz/corpus/page", LLVMFuzzerTestOneInput); }

}  // namespace
}  // namespace qvl::navigator
