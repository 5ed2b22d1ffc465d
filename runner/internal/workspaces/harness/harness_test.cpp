// Harness profiles over real files in a temporary repository, and asked
// through real child processes.
#include "runner/internal/workspaces/harness/harness.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/base/files.hpp"
#include "platform/base/text.hpp"
#include "platform/testutil/corpus.hpp"
#include "platform/testutil/testutil.hpp"

// Declared by hand because the harness test calls the fuzz entry point directly; the C linkage
// must match its definition or the link fails.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace qvl::harness {
namespace {

// A temporary repository for one test. The member order matters: root is initialised from dir, so
// dir has to be declared first.
struct Repo {
  testutil::TempDir dir{"harness-"};
  std::string root = dir.path();

  // A fatal assertion returns only from the function it stands in, so a failed write marks the
  // test as failed but the test body carries on.
  void Put(const std::string& name, const std::string& text) {
    ASSERT_TRUE(base::MkdirAll(Dir(root)));
    ASSERT_TRUE(base::WriteFileAtomic(base::Join(Dir(root), name + ".yaml"), text, 0644));
  }
  std::string LoadErr(const std::string& name) {
    auto d = Load(root, name);
    // EXPECT is used because a fatal assertion cannot stand in a function that returns a value. A
    // profile that loads by mistake gives an empty text, which then fails the caller's comparison
    // too.
    EXPECT_FALSE(d) << name << " loaded";
    return d ? "" : d.error().Message();
  }
};

// Runs the stored fuzz inputs as an ordinary test. The fuzz function aborts on a broken rule,
// which ends the whole test program and not just this case.
TEST(Fuzz, CorpusReplays) { testutil::ExpectCorpusReplays("/fuzz/corpus/harness", LLVMFuzzerTestOneInput); }

TEST(Harness, ExtendsMergesAndDropsTheParentsWayOfRunning) {
  Repo r;
  r.Put("base", "argv: [tool, --json, \"{{prompt}}\"]\nread: jsonl\nfield: text\ncheck: [tool, --version]\n"
                "provider: acme\nabout: the base tool\ninstructions: be brief\n");
  r.Put("brief", "extends: base\ninstructions: be briefer\n");
  // Setting argv alone is enough to lose the parent's read, field, check and provider; about and
  // instructions still come through, as the expectations below show.
  r.Put("other", "extends: base\nargv: [other, \"{{prompt}}\"]\n");
  auto brief = Load(r.root, "brief");
  ASSERT_TRUE(brief) << brief.error().Message();
  EXPECT_EQ(brief->Name, "brief");
  EXPECT_EQ(brief->Argv, (std::vector<std::string>{"tool", "--json", "{{prompt}}"}));
  EXPECT_EQ(brief->Read, "jsonl");
  EXPECT_EQ(brief->Field, "text");
  EXPECT_EQ(brief->Check, (std::vector<std::string>{"tool", "--version"}));
  EXPECT_EQ(brief->Instructions, "be briefer");
  auto other = Load(r.root, "other");
  ASSERT_TRUE(other) << other.error().Message();
  EXPECT_EQ(other->Argv, (std::vector<std::string>{"other", "{{prompt}}"}));
  EXPECT_EQ(other->Read, "");
  EXPECT_TRUE(other->Check.empty());
  EXPECT_EQ(other->Provider, "");
  EXPECT_EQ(other->About, "the base tool");
  EXPECT_EQ(other->Instructions, "be brief");
}

TEST(Harness, CyclesAndLongChainsFailAndListShowsThemBroken) {
  Repo r;
  r.Put("a", "extends: b\n");
  r.Put("b", "extends: a\n");
  // Two wrapping levels appear before the cycle itself, one for each profile that was entered and
  // then failed through its parent.
  EXPECT_EQ(r.LoadErr("a"),
            "harness \"a\" extends \"b\": harness \"b\" extends \"a\": harness inheritance cycle: a -> b -> a");
  // p0 is a command; p1..pN each extend the one before.
  auto chain = [&](int n) {
    r.Put("p0", "argv: [x, \"{{prompt}}\"]\n");
    for (int i = 1; i < n; ++i) r.Put("p" + std::to_string(i), "extends: p" + std::to_string(i - 1) + "\n");
  };
  // Writes p0 to p32. Loading p31 walks 32 profiles, which is exactly the limit, and p32 needs one
  // more.
  chain(33);
  EXPECT_TRUE(Load(r.root, "p31"));  // 32 profiles
  EXPECT_NE(r.LoadErr("p32").find("harness inheritance exceeds 32 profiles"), std::string::npos);

  auto listed = List(Dir(r.root));
  ASSERT_TRUE(listed);
  std::vector<std::string> bad;
  for (const auto& b : listed->Bad) bad.push_back(b.Name);
  // Each file starts a chain of its own, so only p32 is too long, although the others are part of
  // its chain. That leaves the 32 good ones from p0 to p31.
  EXPECT_EQ(bad, (std::vector<std::string>{"a", "b", "p32"}));
  EXPECT_EQ(listed->Good.size(), 32u);
  EXPECT_EQ(listed->Good.front().Name, "p0");
}

TEST(Harness, FilesAndFieldsThatAreRefused) {
  struct Case {
    const char* text;
    const char* message;
  };
  // The start of each message tells the stage: "p.yaml:" comes from reading the file, "harness
  // "p":" from validating the finished profile. Only the beginning is compared, so a row may leave
  // out the tail of a long message.
  const Case cases[] = {
      {"argv: [x, \"{{prompt}}\"]\nabout:\n", "p.yaml: use extends and explicit values instead of YAML merges or null"},
      {"<<: {about: x}\nargv: [x, \"{{prompt}}\"]\n",
       "p.yaml: use extends and explicit values instead of YAML merges or null"},
      {"argv: [x, \"{{prompt}}\"]\ncolour: red\n", "p.yaml: unknown key \"colour\""},
      {"argv: [x, \"{{prompt}}\"]\n---\nargv: [y, \"{{prompt}}\"]\n", "p.yaml: expected exactly one YAML document"},
      {"- argv\n", "p.yaml: expected a profile mapping"},
      {"argv: x\n", "p.yaml: argv must be a list of strings"},
      {"driver: claude-chat\nargv: [x, \"{{prompt}}\"]\n",
       "harness \"p\": driver cannot be combined with command fields: argv, stdin, read, field, check"},
      {"driver: claude.chat\n", "harness \"p\": driver must be an adapter name"},
      {"argv: [x]\n",
       "harness \"p\": argv must contain {{prompt}}, or set 'stdin: true': otherwise the assistant never hears the "
       "question"},
      {"argv: [\" \", \"{{prompt}}\"]\n", "harness \"p\": argv is required: name the command that runs this assistant"},
      {"argv: [x, \"{{prompt}}\"]\nread: yaml\n", "harness \"p\": read must be \"text\" or \"jsonl\""},
      {"argv: [x, \"{{prompt}}\"]\nread: jsonl\n",
       "harness \"p\": read: jsonl needs 'field': which key of the line carries the text"},
      {"argv: [x, \"{{prompt}}\"]\nfield: text\n",
       "harness \"p\": field requires read: jsonl (clear field when switching to text)"},
      {"argv: [x, \"{{prompt}}\"]\ncheck: [\"\"]\n", "harness \"p\": check must name a command"},
  };
  for (const auto& c : cases) {
    // A new repository per row keeps one case's file from affecting the next.
    Repo r;
    r.Put("p", c.text);
    const std::string err = r.LoadErr("p");
    EXPECT_TRUE(err.starts_with(c.message)) << c.text << "\n got: " << err;
  }
  Repo r;
  // This repository has no harness folder yet, so the message also shows that the name is refused
  // before any file is opened.
  EXPECT_EQ(r.LoadErr("../p"), "bad harness name \"../p\"");
  EXPECT_EQ(r.LoadErr("a.b"), "bad harness name \"a.b\"");
  // No harness folder: nothing listed, no error.
  auto none = List(Dir(r.root));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->Good.empty() && none->Bad.empty());
}

TEST(Harness, AnswersAreReadAsTextOrFromJsonLines) {
  Doc text{.Argv = {"x", "{{prompt}}"}};
  EXPECT_EQ(*text.Answer("  hello\n\n"), "hello");
  Doc jsonl{.Argv = {"x", "{{prompt}}"}, .Read = "jsonl", .Field = "text"};
  // Only two of the six lines count: " one " is trimmed and "two" is kept. The others are not
  // JSON, a blank value, an array and an object without the field.
  auto got = jsonl.Answer("{\"text\":\" one \"}\nnot json\n{\"text\":\"\"}\n[1]\n{\"other\":1}\n{\"text\":\"two\"}\n");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, "one\ntwo");
  auto none = jsonl.Answer("{\"other\":\"x\"}\nplain\n");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "no \"text\" in the output: the assistant printed something else");
}

// The prompt reaches the command as one argument, whatever it holds, and on
// standard input too when stdin is set; the instructions come first.
TEST(Harness, AskRunsTheArgvWithTheWrappedPromptAndAStrippedEnvironment) {
  Repo r;
  ::setenv("TERMINAL_TOKEN", "runner-secret", 1);
  // The "sh" after the script fills $0, so the prompt becomes $1 and argc is 1. The cat copies
  // standard input into the output, which makes both routes of the prompt visible.
  Doc doc{.Name = "echo",
          .Instructions = "  answer in one word \n",
          .Argv = {"/bin/sh", "-c", "printf 'arg[%s] argc[%s] token[%s] in[' \"$1\" \"$#\" \"$TERMINAL_TOKEN\"; cat; printf ']'",
                   "sh", "{{prompt}}"},
          .Stdin = true};
  // If a shell interpreted this text, touch would create "pwned" in the working folder, which is
  // the repository root checked below.
  const std::string prompt = "a; rm -rf / $(touch pwned) `id`";
  auto got = doc.Ask(r.root)(Context::Background(), prompt);
  ::unsetenv("TERMINAL_TOKEN");
  ASSERT_TRUE(got) << got.error().Message();
  const std::string wrapped = "Harness instructions:\nanswer in one word\n\nCurrent task:\n" + prompt;
  // The token is empty although the parent process had it set during the run, so the child did not
  // inherit it.
  EXPECT_EQ(*got, "arg[" + wrapped + "] argc[1] token[] in[" + wrapped + "]");
  EXPECT_FALSE(base::Exists(base::Join(r.root, "pwned")));

  // The script writes to both streams and fails; the message must come from standard error, with
  // "out" ignored.
  Doc failing{.Argv = {"/bin/sh", "-c", "echo out; echo 'not signed in' >&2; exit 3", "sh", "{{prompt}}"}};
  auto failed = failing.Ask(r.root)(Context::Background(), "q");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "not signed in");
  // With nothing on either stream the exit status is the only thing left to report.
  Doc quiet{.Argv = {"/bin/sh", "-c", "exit 4", "sh", "{{prompt}}"}};
  auto silent = quiet.Ask(r.root)(Context::Background(), "q");
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error().Message(), "exit status 4");
  // The profile is valid and Ask still returns a function; the refusal comes when that function is
  // called.
  Doc driver{.Driver = "claude-chat"};
  auto host = driver.Ask(r.root)(Context::Background(), "q");
  ASSERT_FALSE(host);
  EXPECT_EQ(host.error().Message(), "driver \"claude-chat\" must be resolved by the host");
}

TEST(Harness, InstalledFindsTheCommandAndRunsTheCheck) {
  const Context ctx = Context::Background();
  // The extra parentheses are needed because the preprocessor would split the macro argument at
  // the comma between the braces.
  EXPECT_TRUE((Doc{.Argv = {"sh", "{{prompt}}"}}.Installed(ctx)));
  auto missing = Doc{.Argv = {"no-such-assistant-here", "{{prompt}}"}}.Installed(ctx);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "no-such-assistant-here is not on this machine");
  // The complaint goes to standard output here and is still picked up, trimmed, behind the
  // command's name.
  auto check = Doc{.Argv = {"sh", "{{prompt}}"}, .Check = {"sh", "-c", "echo '  please sign in  '; exit 1"}}.Installed(ctx);
  ASSERT_FALSE(check);
  EXPECT_EQ(check.error().Message(), "sh: please sign in");
  // The check prints nothing, so the exit status becomes the reason.
  auto quiet = Doc{.Argv = {"sh", "{{prompt}}"}, .Check = {"false"}}.Installed(ctx);
  ASSERT_FALSE(quiet);
  EXPECT_EQ(quiet.error().Message(), "sh: exit status 1");
  EXPECT_TRUE((Doc{.Argv = {"sh", "{{prompt}}"}, .Check = {"true"}}.Installed(ctx)));
  auto driver = Doc{.Driver = "codex-chat"}.Installed(ctx);
  ASSERT_FALSE(driver);
  EXPECT_EQ(driver.error().Message(), "driver \"codex-chat\" must be resolved by the host");
}

TEST(Harness, DirtyPathsOfPorcelain) {
  // Covers a change in either column, an untracked name with a space, deletions in both columns, a
  // rename and a quoted name. In the quoted one git's backslash and t must come out as a real tab.
  const std::string porcelain =
      " M src/a.go\n?? new file.txt\nD  gone.txt\n D gone2.txt\nR  old.go -> moved/new.go\n"
      "A  \"quoted\\tname\"\nMM both.go\n";
  EXPECT_EQ(DirtyPathsOf(porcelain), (std::vector<std::string>{"src/a.go", "new file.txt", "moved/new.go",
                                                               "quoted\tname", "both.go"}));
  EXPECT_TRUE(DirtyPathsOf("").empty());
}

}  // namespace
}  // namespace qvl::harness
