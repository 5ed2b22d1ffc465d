/*
 * Tests the escaping, faces, colour choice, line cutting and branch reading of the terminal code,
 * mostly through small tables of input and expected text. Colour is checked on a real
 * pseudo-terminal and a pipe, and branches on repositories laid out by hand in a temporary folder,
 * without running git. The last test replays stored fuzz inputs through the fuzz target.
 */
#include "platform/term/term.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include "platform/base/files.hpp"
#include "platform/testutil/corpus.hpp"
#include "platform/testutil/pty.hpp"
#include "platform/testutil/testutil.hpp"
#include "platform/term/words.hpp"

// Defined with the fuzz target, which must be linked into this test. It stays outside the
// namespace, with C linkage, to match that definition.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace qvl::term {
namespace {

TEST(Visible, KeepsCleanTextAndEscapesControls) {
  struct Case {
    std::string in, want;
  };
  // The bytes c2 9b are the UTF-8 form of the control U+009B, so one escape replaces both. In
  // "\xff\x07" the second byte is the control that forces a rewrite, and the undecodable first one
  // then becomes U+FFFD.
  const Case cases[] = {
      {"abc", "abc"},
      {"a\tb\nc", "a\tb\nc"},
      {"\x1b[31mred", "\\e[31mred"},
      {"a\rb", "a\\rb"},
      {"\x01", "\\x01"},
      {"x\xc2\x9by", "x\\x9by"},
      {"\x7f", "\\x7f"},
      {"\xff\x07", "\uFFFD\\x07"},
      {"caf\u00e9", "caf\u00e9"},
      // A right-to-left override would draw "invoice" + "fdp.exe" as
      // "invoiceexe.pdf"; the isolates and embeddings move text the same way.
      {"invoice\u202efdp.exe", "invoice\\u202efdp.exe"},
      {"a\u2066b\u2069c\u202ad\u202ce", "a\\u2066b\\u2069c\\u202ad\\u202ce"},
      // Right-to-left letters and the neighbours of the range are text.
      {"\u05e9\u05dc\u05d5\u05dd \u2029\u202f\u2065\u206a", "\u05e9\u05dc\u05d5\u05dd \u2029\u202f\u2065\u206a"},
  };
  for (const auto& c : cases) EXPECT_EQ(Visible(c.in), c.want) << c.in;
}

TEST(FaceOf, TableAndFallback) {
  EXPECT_EQ(FaceOf("nobody").Open, "^_^");
  const Face& think = FaceOf("think");
  // Four frames and a fifth step: step 4 wraps round to frame 0.
  const char* plain[] = {"o_o", "O_o", "o_o", "o_O", "o_o"};
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(think.Frame(false, i), plain[i]);
  EXPECT_EQ(think.Frame(true, 1), "\u25D3_\u25D3");
  // "wait" has no frames, so whatever the step, the still face is shown.
  EXPECT_EQ(FaceOf("wait").Frame(true, 7), "\u25D5_\u25D5");
  EXPECT_EQ(FaceOf("happy").Open, "\\^o^/");
}

TEST(Colors, TerminalAndNoColor) {
  testutil::Pty pty;
  ASSERT_TRUE(pty.ok());
  const int slave = pty.slave();
  FdWriter tty(slave);
  {
    // An empty NO_COLOR counts as not set.
    testutil::ScopedEnv env("NO_COLOR", "");
    EXPECT_EQ(Colors(tty).Reset, "\x1b[0m");
    EXPECT_EQ(Colors(tty).Err, "\x1b[91m");
  }
  {
    testutil::ScopedEnv env("NO_COLOR", "1");
    EXPECT_FALSE(Colors(tty).On());
  }
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  FdWriter pipe(fds[1]);
  // NO_COLOR is out of the way here, so the pipe alone must turn colour off.
  testutil::ScopedEnv env("NO_COLOR", std::nullopt);
  EXPECT_FALSE(Colors(pipe).On());
  StringWriter buf;
  // A buffer has no descriptor and makes no claim to be a terminal.
  EXPECT_FALSE(IsTerminal(buf));
  ::close(fds[0]);
  ::close(fds[1]);
  pty.CloseSlave();
  pty.CloseMaster();
}

TEST(Words, ClipSqueezeShortModel) {
  EXPECT_EQ(Clip("make test\r\n", 200), "make test");
  const std::string long_title(300, 'x');
  const std::string cut = Clip(long_title, 200);
  // The ellipsis comes on top of the limit: 201 characters in all.
  EXPECT_EQ(cut, std::string(200, 'x') + "\u2026");
  EXPECT_EQ(Clip("abc", 3), "abc");
  EXPECT_EQ(Squeeze("  a \t b\nsecond", 10), "a b");
  // The limit counts characters, not bytes; each of these letters takes two bytes.
  EXPECT_EQ(Squeeze("\u00e9\u00e9\u00e9\u00e9", 3), "\u00e9\u00e9\u00e9\u2026");
  // The cut after three characters leaves "ab " and the blank goes before the ellipsis is added.
  EXPECT_EQ(Squeeze("ab cd", 3), "ab\u2026");
  EXPECT_EQ(Squeeze(std::string(200, 'y'), 110), std::string(110, 'y') + "\u2026");
  // Only the part up to the first slash is dropped.
  EXPECT_EQ(ShortModel("ollama/qwen2.5/x"), "qwen2.5/x");
  EXPECT_EQ(ShortModel("plain"), "plain");
}

TEST(Words, BranchOf) {
  testutil::TempDir dir;
  EXPECT_EQ(BranchOf(dir.path()), "");
  EXPECT_EQ(BranchOf(""), "");
  ASSERT_TRUE(base::MkdirAll(dir.sub("repo/.git")));
  ASSERT_TRUE(base::WriteFileAtomic(dir.sub("repo/.git/HEAD"), "ref: refs/heads/feature/x\n"));
  EXPECT_EQ(BranchOf(dir.sub("repo")), "feature/x");
  // A worktree: .git is a file that names the real folder.
  ASSERT_TRUE(base::MkdirAll(dir.sub("wt")));
  ASSERT_TRUE(base::MkdirAll(dir.sub("gitdirs/wt")));
  ASSERT_TRUE(base::WriteFileAtomic(dir.sub("gitdirs/wt/HEAD"), "ref: refs/heads/side\n"));
  ASSERT_TRUE(base::WriteFileAtomic(dir.sub("wt/.git"), "gitdir: " + dir.sub("gitdirs/wt") + "\n"));
  EXPECT_EQ(BranchOf(dir.sub("wt")), "side");
  // A detached HEAD gives the short commit; an empty one nothing.
  ASSERT_TRUE(base::WriteFileAtomic(dir.sub("repo/.git/HEAD"), "0123456789abcdef0123456789abcdef01234567\n"));
  EXPECT_EQ(BranchOf(dir.sub("repo")), "0123456");
  ASSERT_TRUE(base::WriteFileAtomic(dir.sub("repo/.git/HEAD"), "\n"));
  EXPECT_EQ(BranchOf(dir.sub("repo")), "");
  // A relative gitdir is taken from the root.
  ASSERT_TRUE(base::MkdirAll(dir.sub("wt2")));
  ASSERT_TRUE(base::WriteFileAtomic(dir.sub("wt2/.git"), "gitdir: ../gitdirs/wt\n"));
  EXPECT_EQ(BranchOf(dir.sub("wt2")), "side");
}

// The target aborts when a rule is broken, so a bad input ends the whole test program instead of
// failing one check.
TEST(Visible, FuzzCorpusReplays) { testutil::ExpectCorpusReplays("/fuzz/corpus", LLVMFuzzerTestOneInput); }

}  // namespace
}  // namespace qvl::term
