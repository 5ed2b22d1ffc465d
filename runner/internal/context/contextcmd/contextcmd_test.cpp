/*
 * Runs the context command inside the test process with string streams for its input and output,
 * then checks the exit code, the exact wording and the files left on disk. A global environment
 * swaps the symbol source for a fake before the tests start. Tests that touch a repository share a
 * fixture that builds one in a temporary folder and makes it the current folder, because the
 * command finds its repository from there. The install tests feed a typed answer through the input
 * stream and then read the settings file back. Since the current folder belongs to the whole
 * process, these tests cannot run in parallel threads.
 */
#include "runner/internal/context/contextcmd/contextcmd.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <iostream>
#include <sstream>

#include "platform/base/answer.hpp"
#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/base/text.hpp"
#include "platform/proc/proc.hpp"
#include "platform/testutil/corpus.hpp"
#include "platform/testutil/endless.hpp"
#include "platform/testutil/testutil.hpp"
#include "runner/internal/context/ctxpack/fake_source.hpp"

// Defined with C linkage in the fuzz target, so it is declared here at global scope; inside the
// namespace below it would be easy to confuse with a local helper.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace qvl::contextcmd {
namespace {

using testutil::Ran;

// No language server is started by these tests: one would outlive the
// test's own home and go on writing its cache there after the home was
// removed. The command's answers here come from the files alone.
class QuietEngine : public ::testing::Environment {
 public:
  void SetUp() override {
    // What is registered is a factory, so each call to it makes a fresh fake and no state passes
    // from one source to the next.
    ctxpack::SetDefaultSource([] { return std::make_shared<ctxpack::testing::FakeSource>(); });
  }
};
// The variable exists only for its initializer, which registers the environment before main runs.
// GoogleTest takes ownership of the object, so it must not be deleted here.
[[maybe_unused]] ::testing::Environment* const kQuietEngine = ::testing::AddGlobalTestEnvironment(new QuietEngine);

// Runs the command with an empty input, so anything that asks a question meets end of input at
// once instead of blocking the test.
Ran Call(const std::vector<std::string>& args) {
  std::istringstream in;
  return testutil::Capture([&](std::ostream& out, std::ostream& err) { return Run(args, in, out, err); });
}

// Wrong use gives code 2 and a single line on the error stream that quotes the offending value.
// Both spellings of a flag's value are covered, `--format yaml` and `--limit=many`.
TEST(ContextCommand, UsageAndWrongUse) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;
  } cases[] = {
      {{"outline", "--format", "yaml"}, 2, "context: --format must be text or json, not \"yaml\"\n"},
      {{"find", "--limit=many"}, 2, "context: --limit takes a number, not \"many\"\n"},
      {{"outline", "--bogus"}, 2, "context: unknown flag \"--bogus\" (try --help)\n"},
      {{"outline", "--size"}, 2, "context: unknown flag \"--size\" (try --help)\n"},
  };
  for (const auto& c : cases) {
    Ran r = Call(c.args);
    // The second argument labels a failure, so every case in the table needs at least two
    // arguments.
    EXPECT_EQ(r.code, c.code) << c.args[1];
    EXPECT_EQ(r.err, c.err);
  }
  // No arguments at all prints the usage text to standard output but still counts as wrong use,
  // while asking for help gives 0.
  Ran none = Call({});
  EXPECT_EQ(none.code, 2);
  EXPECT_TRUE(base::HasPrefix(none.out, "qvl context: ask about a symbol instead of reading the files around it\n\n"
                                        "  qvl context find <name>      where a name lives"));
  EXPECT_EQ(Call({"help"}).code, 0);
  EXPECT_EQ(Call({"outline", "-h"}).code, 0);
  EXPECT_TRUE(base::HasSuffix(Usage(), "we never install one.\n"));
}

// The search goes upward only: from repo/a/b it stops at repo, but from the folder that contains
// repo it finds nothing and gives an empty string. This relies on no folder above the temporary
// one holding a .git.
TEST(ContextCommand, RepoRootIsTheNearestFolderWithGit) {
  testutil::TempDir dir("ctxcmd-");
  ASSERT_TRUE(base::MkdirAll(base::Join(dir.path(), "repo", ".git")));
  ASSERT_TRUE(base::MkdirAll(base::Join(dir.path(), "repo", "a", "b")));
  EXPECT_EQ(RepoRoot(base::Join(dir.path(), "repo", "a", "b")), base::Join(dir.path(), "repo"));
  EXPECT_EQ(RepoRoot(dir.path()), "");
}

}  // namespace
}  // namespace qvl::contextcmd

namespace qvl::contextcmd {
namespace {

// Runs with the current folder inside a fresh repository holding a folder
// `pkg`, and a home of its own.
class InRepo : public ::testing::Test {
 protected:
  void SetUp() override {
    // An empty .git folder is enough to mark the root; only the work machine test needs a real git
    // repository.
    ASSERT_TRUE(base::MkdirAll(repo_.sub(".git")));
    ASSERT_TRUE(base::MkdirAll(repo_.sub("pkg")));
    char buf[4096];
    // The old folder is saved before the change below, because TearDown has nothing else to return
    // to.
    ASSERT_NE(::getcwd(buf, sizeof buf), nullptr);
    old_ = buf;
    ASSERT_EQ(::chdir(repo_.path().c_str()), 0);
  }
  // Runs before the fixture's members are destroyed, so the process has left the repository by the
  // time its folder is removed.
  void TearDown() override { (void)::chdir(old_.c_str()); }
  testutil::TempHome home_{"ctxcmd-home-"};
  testutil::TempDir repo_{"ctxcmd-repo-"};
  std::string old_;
};

// The install command, run in such a repository.
class Install : public InRepo {
 protected:
  Ran Answer(const std::string& answer) {
    std::istringstream in(answer);
    return AnswerFrom(in);
  }
  // Takes any stream, not just a string, so that a test can pass an input without an end.
  Ran AnswerFrom(std::istream& in) {
    return testutil::Capture([&](std::ostream& out, std::ostream& err) {
      // The namespace is spelled out because the fixture inherits a member called Run from
      // GoogleTest, which an unqualified call would find first.
      return contextcmd::Run({"install", "--hook"}, in, out, err);
    });
  }
  std::string Settings() { return base::Join(repo_.path(), ".claude", "settings.json"); }
};

// Starts without even a .claude folder, so the install has to create both. The second run shows
// that it recognises its own hook and does not add it twice.
TEST_F(Install, CreatesTheFileAfterYes) {
  Ran r = Answer("y\n");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(base::Contains(r.out, "(it does not exist yet and will be created) [y/N] "));
  EXPECT_TRUE(base::HasSuffix(r.out, "\nwritten to .claude/settings.json. Start a new session to see it run.\n"));
  auto text = base::ReadFile(Settings());
  ASSERT_TRUE(text);
  // Compared byte for byte: two-space indentation, keys in sorted order and a final line break are
  // all part of the expected result.
  EXPECT_EQ(*text,
            "{\n  \"hooks\": {\n    \"SessionStart\": [\n      {\n        \"hooks\": [\n          {\n            "
            "\"command\": \"qvl context pack --format json\",\n            \"type\": \"command\"\n          }\n        "
            "]\n      }\n    ]\n  }\n}\n");
  Ran again = Answer("y\n");
  EXPECT_EQ(again.code, 0);
  EXPECT_TRUE(base::HasSuffix(again.out, ".claude/settings.json already runs it. Nothing to do.\n"));
}

TEST_F(Install, AddsTheHookWithKeysSortedAndMarkupEscaped) {
  ASSERT_TRUE(base::MkdirAll(base::Join(repo_.path(), ".claude")));
  // In the first case zeta, hooks, alpha come back as alpha, hooks, zeta, the existing Stop entry
  // stays beside the new SessionStart, and 1.50 becomes 1.5. In the second, 1e2 becomes 100, and
  // 0.10000000000000000555 becomes 0.1 because both spell the same double.
  struct Case {
    std::string before;
    std::string after;
  } cases[] = {
      {R"({"zeta":1,"hooks":{"Stop":[{"x":1}]},"alpha":{"b":"<tag> & >","a":[1.50,-12]}})",
       "{\n  \"alpha\": {\n    \"a\": [\n      1.5,\n      -12\n    ],\n    \"b\": \"\\u003ctag\\u003e \\u0026 "
       "\\u003e\"\n  },\n  \"hooks\": {\n    \"SessionStart\": [\n      {\n        \"hooks\": [\n          {\n"
       "            \"command\": \"qvl context pack --format json\",\n            \"type\": \"command\"\n"
       "          }\n        ]\n      }\n    ],\n    \"Stop\": [\n      {\n        \"x\": 1\n      }\n    ]\n  },\n"
       "  \"zeta\": 1\n}\n"},
      // Numbers come back in their shortest form.
      {"{\n  \"ratio\": 1e2,\n  \"tiny\": 0.10000000000000000555\n}\n",
       "{\n  \"hooks\": {\n    \"SessionStart\": [\n      {\n        \"hooks\": [\n          {\n            "
       "\"command\": \"qvl context pack --format json\",\n            \"type\": \"command\"\n          }\n        "
       "]\n      }\n    ]\n  },\n  \"ratio\": 100,\n  \"tiny\": 0.1\n}\n"},
      {"{}",
       "{\n  \"hooks\": {\n    \"SessionStart\": [\n      {\n        \"hooks\": [\n          {\n            "
       "\"command\": \"qvl context pack --format json\",\n            \"type\": \"command\"\n          }\n        "
       "]\n      }\n    ]\n  }\n}\n"},
  };
  for (const auto& c : cases) {
    // Each case overwrites what the one before it installed; otherwise the hook would already be
    // there and nothing would be inserted.
    ASSERT_TRUE(base::WriteFileAtomic(Settings(), c.before));
    Ran r = Answer("yes\n");
    ASSERT_EQ(r.code, 0) << r.err;
    auto text = base::ReadFile(Settings());
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, c.after) << c.before;
    Ran again = Answer("y\n");
    EXPECT_TRUE(base::HasSuffix(again.out, ".claude/settings.json already runs it. Nothing to do.\n")) << again.out;
  }
}

TEST_F(Install, KeepsThePersonsLinkAndOwner) {
  // The settings are a link to a file kept elsewhere in the repository:
  // the link stays, and the file it names gets the hook and keeps its mode.
  ASSERT_TRUE(base::MkdirAll(base::Join(repo_.path(), ".claude")));
  ASSERT_TRUE(base::MkdirAll(repo_.sub("shared")));
  ASSERT_TRUE(base::WriteFileAtomic(repo_.sub("shared/claude.json"), R"({"model":"mine"})", 0600));
  // A relative link is resolved from the folder that holds it, here .claude, so the leading ../
  // lands in the repository root.
  ASSERT_EQ(::symlink("../shared/claude.json", Settings().c_str()), 0);
  Ran r = Answer("y\n");
  ASSERT_EQ(r.code, 0) << r.err;
  // Lstat looks at the link itself, where Stat would follow it. If the call fails, the default
  // record makes the check fail rather than crash.
  EXPECT_TRUE(base::Lstat(Settings()).value_or(base::FileInfo{}).is_symlink);
  const std::string text = base::ReadFile(repo_.sub("shared/claude.json")).value_or("");
  EXPECT_TRUE(base::Contains(text, "qvl context pack --format json")) << text;
  EXPECT_TRUE(base::Contains(text, "\"model\": \"mine\"")) << text;
  EXPECT_EQ(base::Stat(repo_.sub("shared/claude.json")).value_or(base::FileInfo{}).mode, 0600u);

  // A link that leads out of the repository is not written through.
  testutil::TempDir out("ctxcmd-out-");
  ASSERT_TRUE(base::WriteFileAtomic(out.sub("elsewhere.json"), "{}"));
  // Removes the link and not its target, which frees the name for the next link.
  ASSERT_TRUE(base::Remove(Settings()));
  ASSERT_EQ(::symlink(out.sub("elsewhere.json").c_str(), Settings().c_str()), 0);
  Ran refused = Answer("y\n");
  EXPECT_EQ(refused.code, 1);
  EXPECT_TRUE(base::Contains(refused.err, "it is a link that leads out of")) << refused.err;
  // Both halves matter: the outside file keeps its content, and the link was not replaced by a
  // regular file.
  EXPECT_EQ(base::ReadFile(out.sub("elsewhere.json")).value_or(""), "{}");
  EXPECT_TRUE(base::Lstat(Settings()).value_or(base::FileInfo{}).is_symlink);

  // Someone else's settings keep their owner.
  if (::geteuid() == 0) {
    ASSERT_TRUE(base::Remove(Settings()));
    ASSERT_TRUE(base::WriteFileAtomic(Settings(), "{}"));
    // Giving a file to another user needs root, hence the condition above. The user and group ids
    // differ so that swapping them would be noticed.
    ASSERT_EQ(::chown(Settings().c_str(), 4321, 4322), 0);
    Ran owned = Answer("y\n");
    ASSERT_EQ(owned.code, 0) << owned.err;
    struct stat st{};
    ASSERT_EQ(::stat(Settings().c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 4321u);
    EXPECT_EQ(st.st_gid, 4322u);
  }
}

// An empty result means refusal: a top level that is not an object, a hooks value that is not an
// object, broken JSON, or a SessionStart key that is already present, even as an empty list. Blank
// text is treated as an empty settings file instead.
TEST(WithHook, RefusesWhatItCannotExtend) {
  EXPECT_FALSE(WithHook("[1]"));
  EXPECT_FALSE(WithHook("{\"hooks\": 3}"));
  EXPECT_FALSE(WithHook("{\"hooks\": {\"SessionStart\": []}}"));
  EXPECT_FALSE(WithHook("{"));
  auto blank = WithHook(" \n");
  ASSERT_TRUE(blank);
  EXPECT_TRUE(base::Contains(*blank, "qvl context pack --format json"));
}

TEST_F(Install, LeavesFilesItCannotReadOrThatHaveTheirOwnHook) {
  ASSERT_TRUE(base::MkdirAll(base::Join(repo_.path(), ".claude")));
  struct Case {
    std::string content;
    int code;
    std::string says;
  } cases[] = {
      {R"({"hooks":{"SessionStart":[{"hooks":[{"type":"command","command":"mine"}]}]}})", 1,
       "already declares a SessionStart hook of its own"},
      {R"({"hooks":[1]})", 1, "has a \"hooks\" key that is not an object"},
      {R"({"hooks":null})", 1, "has a \"hooks\" key that is not an object"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(base::WriteFileAtomic(Settings(), c.content));
    Ran r = Answer("y\n");
    EXPECT_EQ(r.code, c.code) << c.content;
    EXPECT_TRUE(base::Contains(r.out, c.says)) << r.out;
    // A refusal must leave the file exactly as it was, without even reformatting it.
    EXPECT_EQ(*base::ReadFile(Settings()), c.content);
  }
  // Unreadable JSON is reported on the error stream, unlike the refusals above, which explain
  // themselves on standard output. The prefix stops at the opening parenthesis, so the parser's
  // own wording can change freely.
  ASSERT_TRUE(base::WriteFileAtomic(Settings(), "not json"));
  Ran bad = Answer("y\n");
  EXPECT_EQ(bad.code, 1);
  EXPECT_TRUE(base::HasPrefix(bad.err, "context install: .claude/settings.json could not be read: it is not JSON we "
                                       "can read ("));
  ASSERT_TRUE(base::WriteFileAtomic(Settings(), "{}"));
  // Declining is a normal outcome, so the code is 0.
  Ran no = Answer("n\n");
  EXPECT_EQ(no.code, 0);
  EXPECT_TRUE(base::HasSuffix(no.out, "\nnothing was written.\n"));
  EXPECT_EQ(*base::ReadFile(Settings()), "{}");
  // An input that never sends a line break (/dev/zero) writes nothing and
  // is read only as far as the longest answer.
  testutil::Endless zeros;
  std::istream endless(&zeros);
  Ran zero = AnswerFrom(endless);
  EXPECT_EQ(zero.code, 0);
  EXPECT_TRUE(base::HasSuffix(zero.out, "\nnothing was written.\n")) << zero.out;
  // The stream counts the bytes taken from it; one byte past the longest answer is the most that
  // may be read.
  EXPECT_LE(zeros.taken(), base::kMaxAnswer + 1);
  EXPECT_EQ(*base::ReadFile(Settings()), "{}");
  std::istringstream none;
  std::ostringstream o, e;
  // Install without --hook is wrong use and gives code 2.
  EXPECT_EQ(contextcmd::Run({"install"}, none, o, e), 2);
}

TEST_F(Install, WorkMachineWritesOnlyWhereGitIgnoresTheFile) {
  // Git's ignore rules decide the outcome here, so the fixture's bare .git folder gives way to one
  // made by git itself.
  ASSERT_TRUE(base::RemoveAll(base::Join(repo_.path(), ".git")));
  proc::Command git;
  git.argv = {"git", "init", "-q", repo_.path()};
  ASSERT_TRUE(proc::Run(Context(), git));
  ASSERT_TRUE(base::MkdirAll(home_.sub(".quorvel")));
  ASSERT_TRUE(base::WriteFileAtomic(base::Join(home_.sub(".quorvel"), "profile.json"), "{\"privacy\":\"work\"}\n"));
  Ran refused = Answer("y\n");
  EXPECT_EQ(refused.code, 1);
  EXPECT_TRUE(base::Contains(refused.err, "this is a work machine")) << refused.err;
  EXPECT_FALSE(base::Exists(Settings()));
  // The same answer is refused before this line is written and accepted after it, so the ignore
  // rule alone makes the difference.
  ASSERT_TRUE(base::WriteFileAtomic(base::Join(repo_.path(), ".gitignore"), ".claude\n"));
  Ran ok = Answer("y\n");
  EXPECT_EQ(ok.code, 0) << ok.err;
  EXPECT_TRUE(base::Exists(Settings()));
}

// The fuzz function aborts when a property is broken, so a bad corpus entry ends the test process
// instead of recording a failed expectation.
TEST(WithHook, FuzzCorpusReplays) { testutil::ExpectCorpusReplays("/fuzz/corpus/hook", LLVMFuzzerTestOneInput); }

}  // namespace
}  // namespace qvl::contextcmd

namespace qvl::contextcmd {
namespace {

// The text answer names the repository's files and quotes its source: an
// escape sequence in a file's name reaches the terminal visibly, as text.
TEST_F(InRepo, TheRepositorysEscapesAreShownNotSent) {
  // The name carries an escape sequence that sets a terminal's title, closed by a bell byte, so
  // both control bytes are looked for in the output.
  ASSERT_TRUE(base::WriteFileAtomic(repo_.sub("pkg/evil\x1b]0;owned\x07.go"), "package pkg\n\nfunc A() {}\n"));
  Ran r = Call({"outline", "pkg", "--no-wait"});
  ASSERT_EQ(r.code, 0) << r.err;
  // Quoting the output in the failure message keeps the raw bytes out of the test's own log.
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << base::Quote(r.out);
  EXPECT_EQ(r.out.find('\x07'), std::string::npos) << base::Quote(r.out);
  EXPECT_NE(r.out.find("evil\\e]0;owned\\x07"), std::string::npos) << r.out;
}

// An answer that cannot be written (a closed pipe, a full disk) is a
// failure: the hook that reads it must not take it for an empty answer.
TEST_F(InRepo, AnAnswerThatCannotBeWrittenFails) {
  ASSERT_TRUE(base::WriteFileAtomic(repo_.sub("pkg/a.go"), "package pkg\n\nfunc A() {}\n"));
  for (const char* format : {"text", "json"}) {
    std::istringstream in;
    // A stream without a buffer is in a failed state from construction, so it stands for a closed
    // pipe without needing one.
    std::ostream nowhere(nullptr);  // every write fails
    std::ostringstream err;
    const int code = contextcmd::Run({"outline", "pkg", "--no-wait", "--format", format}, in, nowhere, err);
    EXPECT_EQ(code, 1) << format << ": " << err.str();
    EXPECT_EQ(err.str(), "context outline: the answer could not be written to standard output\n") << format;
  }
}

}  // namespace
}  // namespace qvl::contextcmd
