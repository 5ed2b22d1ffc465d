/*
 * Checks the path guard, the argument readers and the tool dispatcher against real temporary git
 * repositories, comparing the text they give back. The `Tools` tests build a `Tree`, pass its root
 * to a `Tools` object and send calls through `answer`, which folds success and failure into one
 * string so that long exchanges fit in tables. Proposals and the scratch folder live in the
 * `Tools` object, so later calls can depend on earlier ones. Container commands go to the
 * recording `Engine`, so no Docker is needed.
 */
#include "runner/internal/models/localtasks/tools.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "platform/base/files.hpp"
#include "platform/base/text.hpp"
#include "platform/testutil/testutil.hpp"
#include "runner/internal/git/gittest/gittest.hpp"

namespace qvl::localtasks {
namespace {

using base::Json;

// A repository with a file, a folder, links in and out, a link into .git
// and a FIFO.
struct Tree {
  gittest::Repo repo;
  testutil::TempDir outside{"localtasks-outside-"};
  Tree() {
    repo.Write("a.txt", "one\ntwo\nthree\n");
    repo.Write("sub/b.txt", "bee\n");
    repo.Write("twice.txt", "x = 1\nx = 1\n");
    repo.Commit("first");
    EXPECT_TRUE(base::WriteFileAtomic(outside.sub("secret.txt"), "outside\n", 0644));
    EXPECT_EQ(::symlink(outside.path().c_str(), (repo.path() + "/link_out").c_str()), 0);
    EXPECT_EQ(::symlink("sub", (repo.path() + "/link_in").c_str()), 0);
    EXPECT_EQ(::symlink(".git", (repo.path() + "/link_git").c_str()), 0);
    EXPECT_EQ(::mkfifo((repo.path() + "/pipe").c_str(), 0600), 0);
  }
  const std::string& root() const { return repo.path(); }
};

TEST(PathGuard, KeepsEveryPathInsideTheRepositoryAndAwayFromGit) {
  Tree t;
  struct Case {
    std::string path;
    bool must_exist;
    std::string want;  // the clean relative path, or the refusal
    bool refused;
  };
  // The guard judges the spelling as well as the target: a/../b is refused although it would land
  // on b inside the repository. Links are followed before the decision, so link_in/b.txt passes
  // with its own spelling kept while link_git/HEAD fails. With `must_exist` false a missing file
  // is accepted, yet link_out/new.txt is still refused because its folder already lies outside.
  // The NUL case passes a length of 3, since a plain literal would end at the NUL.
  const std::vector<Case> cases = {
      {"a.txt", true, "a.txt", false},
      {"./a.txt", true, "a.txt", false},
      {"  a.txt ", true, "a.txt", false},
      {"sub\\b.txt", true, "sub/b.txt", false},
      {"sub//b.txt", true, "sub/b.txt", false},
      {"", true, "", false},
      {".", true, "", false},
      {"link_in/b.txt", true, "link_in/b.txt", false},
      {"missing.txt", false, "missing.txt", false},
      {"new/dir/file.go", false, "new/dir/file.go", false},
      {"/etc/passwd", false, "path \"/etc/passwd\" must be relative to the repo root", true},
      {"../x", false, "path \"../x\" leaves the repository", true},
      {"a/../b", false, "path \"a/../b\" leaves the repository", true},
      {"sub/.git/HEAD", false, "paths under .git are off limits", true},
      {".GIT/config", false, "paths under .git are off limits", true},
      {".git", false, "paths under .git are off limits", true},
      {"link_git/HEAD", false, "paths under .git are off limits", true},
      {"link_out", false, "path \"link_out\" resolves outside the repository", true},
      {"link_out/secret.txt", true, "path \"link_out/secret.txt\" resolves outside the repository", true},
      {"link_out/new.txt", false, "path \"link_out/new.txt\" resolves outside the repository", true},
      {"missing.txt", true, "missing.txt does not exist", true},
      {"a.txt/x", true, "a.txt/x does not exist", true},
      {std::string("a\0b", 3), false, "path \"a\\x00b\" holds a control character", true},
      {"a\nb", false, "path \"a\\nb\" holds a control character", true},
  };
  for (const Case& c : cases) {
    auto g = safePath(t.root(), c.path, c.must_exist);
    if (c.refused) {
      ASSERT_FALSE(g) << c.path;
      EXPECT_TRUE(IsToolError(g.error())) << c.path << ": " << g.error().Message();
      EXPECT_EQ(g.error().Message(), c.want) << c.path;
    } else {
      ASSERT_TRUE(g) << c.path << ": " << g.error().Message();
      EXPECT_EQ(g->rel, c.want) << c.path;
    }
  }
  // `normRel` only rewrites text and refuses nothing: a/../../x becomes ../x, and rejecting that
  // is left to the guard. An empty path becomes "." here, while `safePath` reports the root as "".
  EXPECT_EQ(normRel(" ./a\\b//c/./d "), "a/b/c/d");
  EXPECT_EQ(normRel("a/../../x"), "../x");
  EXPECT_EQ(normRel(""), ".");
}

// A stand-in container engine that records what it was asked.
struct Engine : CommandEngine {
  // `HasImage` answers with this flag and a successful pull sets it, so later commands find the
  // image and do not pull again.
  bool present = true;
  std::optional<Error> has_error, pull_error, run_error;
  int pulls = 0;
  docker::RunSpec spec;
  docker::RunResult result{.ExitCode = 2, .Output = "FAIL\n"};
  Result<bool> HasImage(const Context&, std::string_view) override {
    if (has_error) return Fail(*has_error);
    return present;
  }
  Result<> PullImage(const Context&, std::string_view) override {
    // Counted before the error check, so a failed pull counts too; it leaves `present` as it was.
    ++pulls;
    if (pull_error) return Fail(*pull_error);
    present = true;
    return Ok();
  }
  Result<docker::RunResult> RunOnce(const Context&, const docker::RunSpec& s) override {
    // Stored before the error is returned, so the spec of a failing run is recorded too. Each run
    // replaces the one before.
    spec = s;
    if (run_error) return Fail(*run_error);
    return result;
  }
};

std::string answer(Tools& tools, std::string_view name, Json args) {
  auto r = tools.Call(Context::Background(), name, args);
  return r ? *r : "ERROR: " + r.error().Message();
}

// One call of a tool and the answer it must give.
struct Exchange {
  std::string_view tool;
  Json args;
  std::string want;
};

// Makes the calls in order, each after the one before has answered.
void expectAnswers(Tools& tools, const std::vector<Exchange>& calls) {
  for (const Exchange& c : calls) {
    SCOPED_TRACE(std::string(c.tool) + " " + base::Marshal(c.args));
    EXPECT_EQ(answer(tools, c.tool, c.args), c.want);
  }
}

TEST(Tools, ReadSearchAndListAnswerBoundedText) {
  Tree t;
  Tools tools(t.root(), nullptr, false, DefaultImages());
  // a.txt ends in a newline, so it has an empty fourth line, shown as "4\t". Line numbers are read
  // leniently: 2.7 becomes 2 and "3 lines" becomes 3. An end past the file stops at its last line,
  // and a start past it gives empty text, not an error. The path is normalised before the guard
  // sees it, which is why sub/../a.txt can be read and the refusal of sub/../../x names ../x.
  const std::vector<Exchange> reads = {
      {"read_file", Json{{"path", "a.txt"}}, "1\tone\n2\ttwo\n3\tthree\n4\t\n"},
      {"read_file", Json{{"path", "a.txt"}, {"start_line", 2.7}, {"end_line", "3 lines"}}, "2\ttwo\n3\tthree\n"},
      {"read_file", Json{{"path", "a.txt"}, {"start_line", 2}, {"end_line", 99}}, "2\ttwo\n3\tthree\n4\t\n"},
      {"read_file", Json{{"path", "a.txt"}, {"start_line", 9}}, ""},
      {"read_file", Json{{"path", "a.txt"}, {"start_line", 8e80}}, ""},
      {"read_file", Json{{"path", "sub/../a.txt"}, {"end_line", 1}}, "1\tone\n"},
      {"read_file", Json{{"path", "sub/../../x"}}, "ERROR: path \"../x\" leaves the repository"},
      {"read_file", Json{{"path", ""}}, "ERROR: path is required"},
      {"read_file", Json{{"path", "nope.txt"}},
       "ERROR: nope.txt does not exist; use list_files to find the right path"},
  };
  expectAnswers(tools, reads);
  EXPECT_TRUE(answer(tools, "read_file", Json{{"path", "sub"}}).starts_with("ERROR: cannot read sub: "));
  // A FIFO is refused at once, never waited on.
  EXPECT_TRUE(answer(tools, "read_file", Json{{"path", "pipe"}}).starts_with("ERROR: cannot read pipe: "));
  EXPECT_EQ(answer(tools, "read_file", Json{{"path", "link_out/secret.txt"}}),
            "ERROR: path \"link_out/secret.txt\" resolves outside the repository");
  t.repo.Write("bin.dat", std::string("ab\0cd", 5));
  EXPECT_EQ(answer(tools, "read_file", Json{{"path", "bin.dat"}}), "ERROR: bin.dat looks binary");
  // A long file stops with a note where to go on.
  t.repo.Write("long.txt", base::Join(std::vector<std::string>(3000, std::string(40, 'y')), "\n"));
  // With number, tab and newline added, all 3000 lines would take 136893 bytes, far over the 49152
  // allowed here. The extra 200 bytes leave room for the closing note.
  const std::string longer = answer(tools, "read_file", Json{{"path", "long.txt"}});
  EXPECT_LT(longer.size(), size_t{49152 + 200});
  const size_t note = longer.find("[stopped at line ");
  ASSERT_NE(note, std::string::npos);
  // The byte at `note - 1` ends the last shown line, so the search starts one byte earlier and
  // finds the newline before that line. The number up to the tab must match the note, and the
  // offered start_line must be one higher, so that no line is skipped or repeated.
  const std::string last_shown = longer.substr(longer.rfind('\n', note - 2) + 1);
  const std::string n = last_shown.substr(0, last_shown.find('\t'));
  EXPECT_EQ(longer.substr(note), "[stopped at line " + n + " of 3000; read on with start_line=" +
                                     std::to_string(std::stoi(n) + 1) + "]\n");

  // A query that begins with a dash must reach the search as text, not as an option. `list_files`
  // refuses sub/../a.txt as written, where `read_file` collapses it first.
  const std::vector<Exchange> searches = {
      {"search_repo", Json{{"query", "two"}}, "a.txt:2:two"},
      {"search_repo", Json{{"query", "bee"}, {"path", "sub"}}, "sub/b.txt:1:bee"},
      {"search_repo", Json{{"query", "-e nowhere*"}}, "no matches for -e nowhere*"},
      {"search_repo", Json{{"query", " "}}, "ERROR: query is required"},
      {"list_files", Json{{"path", "sub"}}, "sub/b.txt"},
      {"list_files", Json{{"path", "sub/../a.txt"}}, "ERROR: path \"sub/../a.txt\" leaves the repository"},
      {"list_files", Json{{"path", "nothing"}}, "ERROR: nothing does not exist"},
  };
  expectAnswers(tools, searches);
  EXPECT_EQ(answer(tools, "git_status", Json::object()).substr(0, 7), "## main");
  EXPECT_EQ(answer(tools, "git_diff", Json::object()), "(no output)");
  t.repo.Write("a.txt", "one\n");
  EXPECT_NE(answer(tools, "git_diff", Json{{"path", "a.txt"}}).find("-two"), std::string::npos);
  EXPECT_EQ(answer(tools, "frobnicate", Json::object()), "ERROR: unknown tool \"frobnicate\"; use one of the listed tools");

  // Many matches are cut to 120 lines of at most 300 bytes.
  std::string many;
  for (int i = 0; i < 130; ++i) many += "needle " + std::string(400, 'n') + "\n";
  t.repo.Write("many.txt", many);
  // Each line of many.txt is 407 bytes long even before its name and number are added, so every
  // match is cut. The 121 lines are the 120 shown matches and the note for the other 130 - 120 =
  // 10. many.txt is never committed, so this also shows that untracked files are searched.
  const std::vector<std::string> lines = base::Split(answer(tools, "search_repo", Json{{"query", "needle"}}), "\n");
  ASSERT_EQ(lines.size(), 121u);
  EXPECT_EQ(lines[0].size(), 303u);
  EXPECT_EQ(lines[120], "[10 more matches; narrow the query or the path]");
}

// What the person set up for their own screen (colours, columns, an
// external diff tool) never reaches the model in place of git's text.
TEST(Tools, GitAnswersAreGitsOwnTextWhateverThePersonsConfiguration) {
  Tree t;
  const std::string tool = t.outside.sub("tool.sh");
  ASSERT_TRUE(testutil::WriteFixture(tool, "#!/bin/sh\necho FROM-THE-TOOL\n", 0755));
  // Each setting would change the answers if it took effect: colour adds escape bytes, grep.column
  // would turn a.txt:2:two into a.txt:2:1:two, and diff.external would print the script's line in
  // place of a patch.
  for (const auto& [key, value] : std::vector<std::pair<std::string, std::string>>{
           {"color.ui", "always"}, {"grep.column", "true"}, {"diff.external", tool}}) {
    t.repo.Git({"config", key, value});
  }
  Tools tools(t.root(), nullptr, false, DefaultImages());
  EXPECT_EQ(answer(tools, "search_repo", Json{{"query", "two"}}), "a.txt:2:two");
  t.repo.Write("a.txt", "one\n");
  for (const Json& args : {Json::object(), Json{{"path", "a.txt"}}}) {
    const std::string diff = answer(tools, "git_diff", args);
    EXPECT_NE(diff.find("\n-two\n"), std::string::npos) << diff;
    EXPECT_EQ(diff.find("FROM-THE-TOOL"), std::string::npos) << diff;
    EXPECT_EQ(diff.find('\x1b'), std::string::npos) << diff;
  }
}

// A file named HEAD beside the change: the whole diff still compares with
// the last commit, not with the file.
TEST(Tools, TheWholeDiffWithAFileNamedHEAD) {
  Tree t;
  // With such a file present, git cannot tell whether a bare HEAD means the revision or the path,
  // and stops with an ambiguity error unless the command line settles it, for example with "--".
  t.repo.Write("HEAD", "a file\n");
  t.repo.Commit("a file named HEAD");
  t.repo.Write("a.txt", "one\n");
  Tools tools(t.root(), nullptr, false, DefaultImages());
  const std::string diff = answer(tools, "git_diff", Json::object());
  EXPECT_NE(diff.find("\n-two\n"), std::string::npos) << diff;
}

TEST(Tools, ProposalsBuildOnEachOtherAndWriteNothing) {
  Tree t;
  Tools tools(t.root(), nullptr, false, DefaultImages());
  // The order matters: the edit of "three" works on the text left by the edit of "two", and the
  // reads after it show the proposal instead of the file on disk. The marker line stays even when
  // the range is empty, as with start_line 9. `old_text` must match exactly once, and zero and two
  // matches each get their own advice. Empty `content` is a valid rewrite, not a missing argument.
  const std::vector<Exchange> proposals = {
      {"propose_edit", Json{{"path", "a.txt"}, {"old_text", ""}, {"new_text", "x"}},
       "ERROR: old_text is required; to create a file use propose_file"},
      {"propose_edit", Json{{"path", "twice.txt"}, {"old_text", "x = 1"}, {"new_text", "y"}},
       "ERROR: old_text occurs 2 times in twice.txt; include more surrounding lines so it is unique"},
      {"propose_edit", Json{{"path", "a.txt"}, {"old_text", "four"}, {"new_text", "y"}},
       "ERROR: old_text was not found in a.txt; read the file again and copy the text exactly"},
      {"propose_edit", Json{{"path", "gone.txt"}, {"old_text", "a"}, {"new_text", "y"}},
       "ERROR: gone.txt does not exist; use propose_file to create it"},
      {"propose_edit", Json{{"path", "./a.txt"}, {"old_text", "two"}, {"new_text", "TWO"}},
       "proposed an edit to a.txt (not written; the human reviews the diff)"},
      {"propose_edit", Json{{"path", "a.txt"}, {"old_text", "three"}, {"new_text", "THREE"}},
       "proposed an edit to a.txt (not written; the human reviews the diff)"},
      {"read_file", Json{{"path", "a.txt"}, {"start_line", 2}, {"end_line", 3}},
       "[this is your proposed version]\n2\tTWO\n3\tTHREE\n"},
      {"read_file", Json{{"path", "a.txt"}, {"start_line", 9}}, "[this is your proposed version]\n"},
      {"propose_file", Json{{"path", "new/n.txt"}, {"content", "n\n"}},
       "proposed a new file new/n.txt (not written; the human reviews the diff)"},
      {"read_file", Json{{"path", "new/n.txt"}}, "[this is your proposed version]\n1\tn\n2\t\n"},
      {"propose_file", Json{{"path", "sub/b.txt"}, {"content", ""}},
       "proposed a full rewrite of sub/b.txt (not written; the human reviews the diff)"},
      {"propose_file", Json{{"path", "sub"}, {"content", "x"}}, "ERROR: sub is a directory"},
      {"propose_file", Json{{"path", "link_out/x.txt"}, {"content", "x"}},
       "ERROR: path \"link_out/x.txt\" resolves outside the repository"},
      {"propose_file", Json{{"path", "sub/.git/hooks/pre-commit"}, {"content", "x"}},
       "ERROR: paths under .git are off limits"},
  };
  expectAnswers(tools, proposals);

  const std::vector<ProposedFile> files = tools.Proposals();
  // The two edits of a.txt merge into one entry and refused calls leave none, so three files
  // remain.
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(files[0].path, "a.txt");
  EXPECT_TRUE(files[0].existed);
  // The original and its hash stay those of the text on disk, even though the second edit started
  // from proposed text.
  EXPECT_EQ(files[0].original, "one\ntwo\nthree\n");
  EXPECT_EQ(files[0].origHash, hashOf("one\ntwo\nthree\n"));
  EXPECT_EQ(files[0].content, "one\nTWO\nTHREE\n");
  EXPECT_EQ(files[1].path, "new/n.txt");
  EXPECT_FALSE(files[1].existed);
  EXPECT_EQ(files[1].origHash, "");
  EXPECT_EQ(files[2].content, "");
  // Nothing reached the working copy.
  EXPECT_EQ(base::ReadFile(t.root() + "/a.txt").value_or(""), "one\ntwo\nthree\n");
  EXPECT_FALSE(base::Exists(t.root() + "/new"));

  auto diff = UnifiedDiff(Context::Background(), files);
  ASSERT_TRUE(diff) << diff.error().Message();
  EXPECT_TRUE(diff->starts_with("diff --git a/a.txt b/a.txt\n")) << *diff;
  EXPECT_NE(diff->find("\n--- a/a.txt\n+++ b/a.txt\n@@ -1,3 +1,3 @@\n one\n-two\n-three\n+TWO\n+THREE\n"),
            std::string::npos)
      << *diff;
  EXPECT_NE(diff->find("diff --git a/new/n.txt b/new/n.txt\n"), std::string::npos) << *diff;
  EXPECT_NE(diff->find("--- /dev/null\n+++ b/new/n.txt\n@@ -0,0 +1 @@\n+n\n"), std::string::npos) << *diff;
  // Sorted by path: a.txt, new/n.txt, sub/b.txt.
  EXPECT_LT(diff->find("a/a.txt"), diff->find("b/new/n.txt"));
  EXPECT_LT(diff->find("b/new/n.txt"), diff->find("b/sub/b.txt"));
  // Equal `original` and `content` give no diff at all, not even a header.
  ProposedFile same{.path = "a.txt", .existed = true, .origHash = "", .original = "x\n", .content = "x\n"};
  EXPECT_EQ(UnifiedDiff(Context::Background(), {same}).value_or("?"), "");
  EXPECT_EQ(UnifiedDiff(Context::Background(), {}).value_or("?"), "");
}

TEST(Tools, CommandsRunOnlyInTheContainer) {
  Tree t;
  {
    Tools none(t.root(), nullptr, false, DefaultImages());
    EXPECT_EQ(answer(none, "run_command", Json{{"command", "go test ./..."}}),
              "ERROR: run_command needs Docker, and Docker is not reachable on this machine");
    // This refusal comes back even without an engine, so the command line is checked before Docker
    // is looked for. Neither refused call creates a scratch folder.
    EXPECT_EQ(answer(none, "run_command", Json{{"command", "go test ./...; id"}}),
              "ERROR: command must be a plain command line: no shell operators, quotes, globs or variables");
    EXPECT_TRUE(none.Scratch().empty());
  }
  auto engine = std::make_shared<Engine>();
  Tools tools(t.root(), engine, true, DefaultImages());
  EXPECT_EQ(answer(tools, "run_command", Json{{"command", "go test ./..."}, {"cwd", "a.txt"}}),
            "ERROR: cwd a.txt is not a directory");
  EXPECT_EQ(answer(tools, "run_command", Json{{"command", "go test ./..."}, {"cwd", "../.."}}),
            "ERROR: path \"../..\" leaves the repository");
  engine->present = false;
  // A nonzero exit is an ordinary answer without the "ERROR: " prefix, so the exit code and the
  // output both get through. The image is missing at this point, so the call has to pull it before
  // running.
  const std::string ran = answer(tools, "run_command", Json{{"command", "go test -count=1 ./..."}, {"cwd", "./sub"}});
  EXPECT_TRUE(ran.starts_with("$ go test -count=1 ./...  (in /repo/sub, golang:1.26-alpine, network bridge, 0s)\n"
                              "[exit 2]\nFAIL\n"))
      << ran;
  EXPECT_EQ(engine->pulls, 1);
  EXPECT_EQ(engine->spec.WorkingDir, "/repo/sub");
  EXPECT_EQ(engine->spec.Network, "bridge");
  // The mount names the resolved path, so the expected root is resolved too; a temporary directory
  // may itself be reached through a link.
  EXPECT_EQ(engine->spec.Mounts[0].HostPath, base::EvalSymlinks(t.root()).value_or(""));
  const std::string scratch = tools.Scratch();
  EXPECT_TRUE(base::Base(scratch).starts_with("qvl-local-ai-scratch-")) << scratch;
  EXPECT_EQ(engine->spec.Mounts[1].HostPath, scratch);
  // The scratch folder carries over to the next command, then goes.
  (void)answer(tools, "run_command", Json{{"command", "go vet ./..."}});
  EXPECT_EQ(engine->pulls, 1);
  EXPECT_EQ(tools.Scratch(), scratch);
  // From here the calls fail one stage later each time: image lookup, download, then the run. An
  // earlier fault has to be out of the way or it would hide the next. `pull_error` can stay set
  // for the last call, because with `present` true again no pull is attempted.
  engine->has_error = Error("engine down");
  EXPECT_EQ(answer(tools, "run_command", Json{{"command", "go vet"}}), "ERROR: docker: engine down");
  engine->has_error.reset();
  engine->present = false;
  engine->pull_error = Error("no such image");
  EXPECT_EQ(answer(tools, "run_command", Json{{"command", "cargo test"}}),
            "ERROR: could not download sandbox image rust:1-slim: no such image");
  engine->present = true;
  engine->run_error = Error("context deadline exceeded");
  EXPECT_EQ(answer(tools, "run_command", Json{{"command", "pytest"}}),
            "ERROR: container run failed: context deadline exceeded");
  tools.RemoveScratch();
  EXPECT_FALSE(base::Exists(scratch));
}

TEST(ToolArgs, IntegersReadFromNumbersAndText) {
  struct Case {
    Json v;
    int64_t want;
  };
  // Fractions are dropped toward zero, so -7.9 gives -7. Values out of range stop at its ends: a
  // plain cast of 8e80 would be undefined in C++, and the largest uint64_t would turn into -1.
  // Text yields the number it starts with after any spaces, so "x1" gives 0.
  for (const Case& c : std::vector<Case>{{Json(7), 7},
                                         {Json(7.9), 7},
                                         {Json(-7.9), -7},
                                         {Json(8e80), INT64_MAX},
                                         {Json(-8e80), INT64_MIN},
                                         {Json(uint64_t{18446744073709551615u}), INT64_MAX},
                                         {Json("  42 lines"), 42},
                                         {Json("-3"), -3},
                                         {Json("x1"), 0},
                                         {Json("99999999999999999999999"), INT64_MAX},
                                         {Json(true), 0},
                                         {Json(), 0}}) {
    EXPECT_EQ(IntArg(Json{{"n", c.v}}, "n"), c.want) << base::Marshal(c.v);
  }
  // A missing argument gives 0, just like an unreadable one, so the result alone does not tell
  // either from a real 0.
  EXPECT_EQ(IntArg(Json::object(), "n"), 0);
  EXPECT_EQ(StringArg(Json{{"p", "  x "}}, "p"), "x");
  EXPECT_EQ(StringArg(Json{{"p", 3}}, "p"), "");
}

}  // namespace
}  // namespace qvl::localtasks
