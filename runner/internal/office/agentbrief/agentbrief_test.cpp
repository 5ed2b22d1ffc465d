/*
 * Checks the readers against repositories made with real git commands and notes in temporary
 * folders, and compares the brief with its exact wording. The reader tests build a state on disk,
 * ask for the root, branch, project, key or notes, then change the state and ask again, so the
 * steps within a test depend on their order. The brief tests touch no disk: they pass plain values
 * to `Text` and `Hook` and look at the lines that come out. The notes root is shared by the whole
 * process, so the notes test puts the previous one back at the end.
 */
#include "runner/internal/office/agentbrief/agentbrief.hpp"

#include <gtest/gtest.h>

#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/base/text.hpp"
#include "platform/testutil/testutil.hpp"
#include "runner/internal/git/gittest/gittest.hpp"

namespace qvl::agentbrief {
namespace {

TEST(Readers, RootBranchAndProjectOfARepositoryAndItsLinkedWorktree) {
  gittest::Repo repo;
  repo.Identify();
  repo.Write("src/deep/a.txt", "a");
  repo.Commit("first");
  repo.Git({"checkout", "-q", "-b", "feature/qvl-123-fix"});
  EXPECT_EQ(Root(repo.path() + "/src/deep"), repo.path());
  EXPECT_EQ(Branch(repo.path()), "feature/qvl-123-fix");
  EXPECT_EQ(Project(repo.path()), "repo");

  const std::string wt = repo.Beside("linked-wt");
  // The new worktree checks out the first commit, which is why `src` exists in it for the next
  // check to start from.
  repo.Git({"worktree", "add", "-q", "-b", "abc-7-docs", wt});
  EXPECT_EQ(Root(wt + "/src"), wt);  // its .git is a file
  EXPECT_EQ(Branch(wt), "abc-7-docs");
  EXPECT_EQ(Project(wt), "repo");  // the main worktree's name

  // No commit follows the first one, so HEAD read here is still the commit the detached checkout
  // below lands on.
  const std::string head = repo.Git({"rev-parse", "HEAD"});
  repo.Git({"checkout", "-q", "--detach"});
  EXPECT_EQ(Branch(repo.path()), head.substr(0, 9));

  testutil::TempDir outside;
  EXPECT_EQ(Root(outside.path()), "");
  EXPECT_EQ(Branch(""), "");
  EXPECT_EQ(Project(""), "");
}

TEST(Readers, TaskKeys) {
  struct Case {
    const char* branch;
    const char* key;
  };
  // A key is letters and digits starting with a letter, a hyphen, then digits. In fix-abc-7 the
  // part before abc is no key because no number follows it, the underscore in x_ab2-31 ends the
  // prefix, and 7-x has no letter in front of its number.
  for (const Case& c : {Case{"feature/qvl-123-fix", "QVL-123"}, Case{"main", ""}, Case{"fix-abc-7", "ABC-7"},
                        Case{"QVL-9", "QVL-9"}, Case{"x_ab2-31/more", "AB2-31"}, Case{"feature/7-x", ""}}) {
    EXPECT_EQ(TaskKey(c.branch), c.key) << c.branch;
  }
}

TEST(Readers, NotesAreTheMarkdownFilesOfTheKey) {
  testutil::TempDir notes;
  auto previous = SetNotesRoot([&] { return notes.path(); });
  // A folder whose name ends in .md must not be listed as a note. Making it also creates the QVL-1
  // folder that the files below go into.
  ASSERT_TRUE(base::MkdirAll(notes.path() + "/QVL-1/sub.md", 0755));
  ASSERT_TRUE(base::WriteFileAtomic(notes.path() + "/QVL-1/plan.md", "p"));
  ASSERT_TRUE(base::WriteFileAtomic(notes.path() + "/QVL-1/api.md", "a"));
  ASSERT_TRUE(base::WriteFileAtomic(notes.path() + "/QVL-1/todo.txt", "t"));
  // This note lies in the notes root itself, beside the key folders. An empty key joined to the
  // root would name the root and list it, so `Notes("")` has to answer empty.
  ASSERT_TRUE(base::WriteFileAtomic(notes.path() + "/secret.md", "s"));
  EXPECT_EQ(Notes("QVL-1"), (std::vector<std::string>{"api", "plan"}));
  EXPECT_TRUE(Notes("QVL-2").empty());
  EXPECT_TRUE(Notes("").empty());
  EXPECT_TRUE(Notes("..").empty());
  SetNotesRoot([] { return std::string(); });
  EXPECT_TRUE(Notes("QVL-1").empty());
  SetNotesRoot(previous);
}

TEST(Brief, TextLinesInOrder) {
  // `runner_up` is false here so that the line on the runner appears, which makes five lines with
  // the seat and the notes.
  const std::string text = Text("/w/shop", "shop", "qvl-1-x", "s-42", "seat-9", false, "QVL-1", {"api", "plan"});
  const auto lines = base::Split(text, "\n");
  ASSERT_EQ(lines.size(), 5u) << text;
  EXPECT_EQ(lines[0], "Quorvel: project shop, branch qvl-1-x, session s-42.");
  EXPECT_EQ(lines[1],
            "Your id in this repository's room of sessions is seat-9: pass it as `id` to office_claim, office_say, "
            "office_ask and office_answer. What other sessions say reaches you by itself with your next turn.");
  EXPECT_EQ(lines[2],
            "The owner keeps personal notes for QVL-1 in Quorvel, outside git: api, plan. Read them with notes_read "
            "(task QVL-1) before you start, and keep your own intermediate notes there with notes_write, not in files "
            "in the repo.");
  EXPECT_EQ(lines[3], "The machine's runner does not answer: qa_prove and the browser are unavailable until it does.");
  EXPECT_TRUE(base::HasPrefix(lines[4], "You are running inside Quorvel: this shell outlives the tab"));
  EXPECT_TRUE(base::HasSuffix(lines[4], "Tools beyond the listed ones are not missing, only unlisted: ask find_tools."));

  // A key without notes and a runner that answers add no lines; nothing known, no header.
  const auto bare = base::Split(Text("/w/shop", "", "", "", "", true, "QVL-1", {}), "\n");
  ASSERT_EQ(bare.size(), 1u);
  EXPECT_TRUE(base::HasPrefix(bare[0], "You are running inside Quorvel"));

  // Without a root the seat, the notes and the silent runner are all left out, although each is
  // passed in.
  EXPECT_EQ(Text("", "", "", "s-1", "seat", false, "QVL-1", {"a"}),
            "Quorvel: session s-1.\nThis directory is not a repository, so the local door has nothing to offer here: "
            "the map, the decisions and the room of sessions need a working copy. The person's todo list and board "
            "(todo_add, add_board_task) are in the cloud door and work anywhere once it is signed in.");
}

TEST(Brief, HookAnswerWrapsTheText) {
  const std::string hook = Hook("", "", "", "s<1>", "", true, "", {});
  EXPECT_TRUE(base::HasPrefix(hook, R"({"hookSpecificOutput":{"additionalContext":"Quorvel: session s\u003c1\u003e.\n)"))
      << hook;
  EXPECT_TRUE(base::HasSuffix(hook, R"(","hookEventName":"SessionStart"}})")) << hook;
  auto j = base::Unmarshal(hook);
  ASSERT_TRUE(j);
  // Decoding must give back exactly what `Text` returns, so the escaping above changes only the
  // transport.
  EXPECT_EQ((*j)["hookSpecificOutput"]["additionalContext"].as_string(), Text("", "", "", "s<1>", "", true, "", {}));
}

}  // namespace
}  // namespace qvl::agentbrief
