/*
 * Checks the block commands by their exit codes and by what they write to each stream. The pure
 * helpers are tested first, on values built by hand. The rest goes through a fixture that owns a
 * temporary folder and two string streams, and calls CLI as the program would. Output piles up in
 * those streams within a test, so a test that makes several calls clears them where it needs a
 * fresh start.
 */
#include "runner/internal/flows/blockloop/cli.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "platform/base/files.hpp"
#include "platform/testutil/testutil.hpp"
#include "runner/internal/blocks/blockwork/upper_block_test.hpp"

namespace qvl::blockloop {
namespace {

// The refused rows separate the two exclusions: "x@2#F" fails on "#" alone, "a/b@1" on "/" alone,
// and "lib/x@2#F" has both.
TEST(BlocksCli, ShelfKeys) {
  struct Case {
    std::string word;
    bool key;
  };
  for (const Case& c : std::vector<Case>{{"text.slugify@3", true},
                                         {"add@2", true},
                                         {"./pkg/a.go#F", false},
                                         {"lib/x@2#F", false},
                                         {"x@2#F", false},
                                         {"a/b@1", false},
                                         {"plain", false},
                                         {"", false}}) {
    EXPECT_EQ(IsShelfKey(c.word), c.key) << c.word;
  }
}

TEST(BlocksCli, Ports) {
  EXPECT_EQ(ports({}), "()");
  model::Port text, max;
  text.name = "text";
  text.type = "string";
  max.name = "max";
  max.type = "number";
  EXPECT_EQ(ports({text, max}),
            "(text: string, max: number)");
}

TEST(BlocksCli, DescribeVerdicts) {
  Verdict green{.verified = true,
                .name = "text.upper@1.0.0",
                .receipt = blockwork::Receipt{.tests = 2, .passed = 2, .outputSha256 = "sha256:ab"}};
  EXPECT_EQ(Describe(green), "verified text.upper@1.0.0: 2/2 tests green, receipt sha256:ab\n");

  // The detail holds a colon of its own, so "red: empty: upper: got 1" reads as test "empty" with
  // detail "upper: got 1". The green test "abc" appears only in the count.
  Verdict red{.tests = {{.name = "abc", .pass = true}, {.name = "empty", .pass = false, .detail = "upper: got 1"}}};
  EXPECT_EQ(Describe(red), "red: empty: upper: got 1\n1/2 tests green; nothing written\n");

  // No tests ran here, so the expected text ends after the refusals, without a count.
  Verdict refused{.issues = {"the block must carry at least 2 tests", "side must be pure"}};
  EXPECT_EQ(Describe(refused), "refused: the block must carry at least 2 tests\nrefused: side must be pure\n");
}

// GoogleTest builds a new fixture object for each test, so no files or output carry over from one
// test to another.
struct Cli : ::testing::Test {
  testutil::TempDir dir{"blocks-cli-"};
  std::ostringstream out, err;
  int run(std::vector<std::string> args) { return CLI(args, out, err); }
  std::string put(const std::string& name, const std::string& text) {
    std::string p = base::Join(dir.path(), name);
    // EXPECT rather than ASSERT, because the fatal form returns without a value and cannot be used
    // in a function that returns a string.
    EXPECT_TRUE(base::WriteFileAtomic(p, text, 0644));
    return p;
  }
};

TEST_F(Cli, UsageForMissingOrUnknownWords) {
  // The rows reach the usage text by different ways: {} and "help" stop in CLI, the others in the
  // command after its leading word is dropped.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {}, {"help"}, {"verify"}, {"verify", "--help"}, {"run"}, {"run", "-h"}}) {
    out.str("");
    err.str("");
    EXPECT_EQ(run(args), 2);
    EXPECT_TRUE(err.str().starts_with("usage: qvl blocks verify <file.block.yaml>")) << err.str();
    // Together with the check of the opening, this shows that the text came out to its end and
    // that nothing was written after it.
    EXPECT_TRUE(err.str().ends_with("after verification is refused.\n"));
    EXPECT_EQ(out.str(), "");
  }
}

TEST_F(Cli, ReadDraftIsStrict) {
  auto ok = readDraft(put("ok.block.yaml", "source: |\n  export function run(i) { return {}; }\n"
                                           "definition:\n  id: a.b\n  name: A\n  version: 1.0.0\n"));
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(ok->definition.id, "a.b");
  // The YAML "|" block drops the indentation and keeps the final newline, so the source ends with
  // one.
  EXPECT_EQ(ok->source, "export function run(i) { return {}; }\n");

  // This is sound YAML and a map, so it passes the earlier stages; the unknown key `body` is what
  // the strict decode refuses.
  const std::string extra = put("extra.block.yaml", "source: x\nbody: y\n");
  auto bad = readDraft(extra);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with(extra + ": ")) << bad.error().Message();

  // One input for each of the other stages: YAML that does not parse, a list where a map is
  // needed, and a file that is not there.
  EXPECT_FALSE(readDraft(put("broken.block.yaml", "source: [x\n")));
  EXPECT_FALSE(readDraft(put("list.block.yaml", "- a\n")));
  EXPECT_FALSE(readDraft(base::Join(dir.path(), "missing.block.yaml")));
}

TEST_F(Cli, VerifyTakesTheFirstWordAsTheFile) {
  // The exit code is 1, not 2: "--task" is tried as a file and reading it fails, which counts as
  // work that was tried.
  EXPECT_EQ(run({"verify", "--task", "fix", "draft.block.yaml", "--dir", dir.path()}), 1);
  EXPECT_TRUE(err.str().starts_with("qvl blocks verify: ")) << err.str();
  EXPECT_NE(err.str().find("--task"), std::string::npos) << err.str();
}

TEST_F(Cli, VerifyRefusesABlankAuthor) {
  // The draft has to be readable, or the command would stop in readDraft and the author would
  // never be looked at.
  const std::string draft = put("d.block.yaml", "source: x\ndefinition:\n  id: a.b\n");
  EXPECT_EQ(run({"verify", draft, "--by", " ", "--dir", dir.path()}), 1);
  EXPECT_TRUE(err.str().starts_with("qvl blocks verify: a receipt needs an author")) << err.str();
}

TEST_F(Cli, BadOptionsExitTwo) {
  // x.yaml does not exist, yet the result is 2, which pins the order: options first, then the
  // file.
  EXPECT_EQ(run({"verify", "x.yaml", "--nope"}), 2);
  EXPECT_NE(err.str().find("blocks verify"), std::string::npos) << err.str();
  err.str("");
  EXPECT_EQ(run({"shelf", "--dir"}), 2);
  err.str("");
  // "[1]" is valid JSON of the wrong kind, while "{" further down is not JSON at all. Both are
  // wrong calls and return 2 before the block is looked up.
  EXPECT_EQ(run({"run", "a@1", "--in", "[1]", "--dir", dir.path()}), 2);
  EXPECT_TRUE(err.str().starts_with("qvl blocks run: --in must be a JSON object: ")) << err.str();
  err.str("");
  EXPECT_EQ(run({"run", "a@1", "--in", "{", "--dir", dir.path()}), 2);
  EXPECT_TRUE(err.str().starts_with("qvl blocks run: --in must be a JSON object: ")) << err.str();
}

TEST_F(Cli, EmptyShelfAndMissingBlock) {
  // A folder without any blocks is an empty shelf, not an error.
  EXPECT_EQ(run({"shelf", "--dir", dir.path()}), 0);
  EXPECT_EQ(out.str(), "nothing verified here yet: `qvl blocks verify <file>` puts the first block on the shelf\n");
  out.str("");
  EXPECT_EQ(run({"shelf", "--dir", dir.path(), "--json"}), 0);
  EXPECT_EQ(out.str(), "{\n  \"blocks\": [],\n  \"issues\": []\n}\n");
  out.str("");
  // null means no inputs; the block is still looked for.
  EXPECT_EQ(run({"run", "a.b@1", "--in", "null", "--dir", dir.path()}), 1);
  // `err` is not cleared in this test, so the exact match also shows that both shelf calls wrote
  // nothing to it.
  EXPECT_EQ(err.str(), "not run: a.b@1 is not on the verified shelf; `blocks_shelf` lists what is\n");
  EXPECT_EQ(out.str(), "");
}


// A shelf is files of the working copy: a block's description, ports and
// receipt reach the terminal as text, their escape sequences shown, never
// obeyed.
TEST_F(Cli, ShelfShowsTheWorkingCopysControlBytes) {
  const auto port = [](std::string name) {
    model::Port p;
    p.name = std::move(name);
    p.type = "string";
    return p;
  };
  model::BlockDef d;
  d.id = "text.upper";
  d.name = "Upper case";
  d.version = "1.0.0";
  d.category = "logic";
  d.kind = "deterministic";
  d.side = "pure";
  // ESC [2J is the terminal sequence that clears the screen. The tests below use the same bytes as
  // their input key, because values are keyed by port name.
  d.inputs = model::List<model::Port>({port("text\x1b[2J")});
  d.outputs = model::List<model::Port>({port("upper")});
  d.refs = model::List<model::BlockRef>(std::vector<model::BlockRef>{});
  d.cost.model = "free";
  // ESC ]0; starts a window title and BEL ends it, so a terminal that obeyed this would rename its
  // window.
  d.metadata["description"] = base::Json("Upper \x1b]0;owned\x07 case");
  d.tests = {{.name = "abc", .in = model::Values{{"text\x1b[2J", base::Json("abc")}},
              .expect = model::Values{{"upper", base::Json("ABC")}}},
             {.name = "empty", .in = model::Values{{"text\x1b[2J", base::Json("")}},
              .expect = model::Values{{"upper", base::Json("")}}}};
  d.language = "javascript";
  d.entrypoint = blockwork::BodyEntrypoint(d.id, d.version);
  // The author is split into two literals because a hex escape takes every hex digit that follows,
  // and "1A" would join \x9b. The bytes c2 9b are UTF-8 for U+009B, the one-character form of ESC
  // [.
  const blockwork::Receipt receipt{.tests = 2, .passed = 2, .outputSha256 = "sha256:00", .runtime = "node v20",
                                   .authorModel = "m\xc2\x9b" "1A", .authoredVia = "test",
                                   .verifiedAt = "2026-12-27T10:00:00Z"};
  // Puts the block on the shelf directly with a receipt made by hand, so the draft's tests are not
  // run here.
  auto pub = blockwork::Publish(dir.path(), blockwork::testing::kUpperBody, d, receipt);
  ASSERT_TRUE(pub) << pub.error().Message();
  EXPECT_EQ(run({"shelf", "--dir", dir.path()}), 0) << err.str();
  const std::string text = out.str();
  for (const char c : text) {
    // Without the cast, a signed char above 0x7f would be negative and count as a control byte.
    const auto u = static_cast<unsigned char>(c);
    EXPECT_FALSE(u < 0x20 && c != '\n') << base::Quote(text);
  }
  EXPECT_NE(text.find("    Upper \\e]0;owned\\x07 case\n"), std::string::npos) << text;
  EXPECT_NE(text.find("text\\e[2J"), std::string::npos) << text;
  // The loop above cannot catch this one, since both bytes of U+009B are above 0x20, so its
  // visible form is checked by name.
  EXPECT_NE(text.find("by m\\x9b1A via test"), std::string::npos) << text;
}

}  // namespace
}  // namespace qvl::blockloop
