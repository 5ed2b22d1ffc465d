// The knowledge tools of the door through the built qvl: memory_search over
// a home of the test's own, the lane queue tools against a queue script of
// the working copy run by node, the atlas over a real git history and the
// owner's catalog, each called as an agent calls it.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/base/text.hpp"
#include "platform/testutil/fixture.hpp"
#include "platform/testutil/testutil.hpp"
#include "tests/e2e_support.hpp"
#include "tests/mcp_door.hpp"

namespace qvl {
namespace {

// Writes a fixture file. Callers pass paths in folders they have not made, so this relies on
// WriteFixture to create them. A failed ASSERT here returns from Put alone: the test is marked
// failed but runs on.
void Put(const std::string& path, std::string_view data) {
  ASSERT_TRUE(testutil::WriteFixture(path, data)) << path;
}

// Gives each test a home and a Git working copy of its own, in two separate temporary folders, so
// that what a door finds in either was put there by the test.
class KnowledgeDoor : public ::testing::Test {
 protected:
  // The repository starts without a commit; a test that needs history makes its own.
  void SetUp() override {
    ASSERT_TRUE(base::MkdirAll(repo_, 0755).has_value());
    (void)e2e::Git(repo_, {"init", "-q"});
  }
  // With no address given, the door is set up without a runner; the one test that starts a runner
  // passes its address.
  std::vector<std::string> Env(const std::string& runner_url = "") const {
    return e2e::DoorEnv(home_.path(), runner_url);
  }
  testutil::TempDir home_{"knowledge-home"};
  testutil::TempDir dir_{"knowledge"};
  // Has to stay declared after dir_, because members are initialised in the order of declaration
  // and this one reads its path. The folder name "shop" is used again in the atlas test.
  std::string repo_ = dir_.path() + "/shop";
};

TEST_F(KnowledgeDoor, TheToolsAreListed) {
  e2e::Door door(repo_, Env());
  const std::set<std::string> names = door.ToolNames();
  for (const char* want : {"memory_search", "lane_submit", "lane_status", "atlas_read", "atlas_note", "catalog_read"})
    EXPECT_TRUE(names.count(want)) << want;
}

TEST_F(KnowledgeDoor, MemorySearchMatchesWordsWhileTheRunnerIsDown) {
  // The words of the query stand in the description of this note. Its [[texts]] link names the
  // other file, and the answer shows that file's title, "Texts", instead of the link name.
  Put(home_.path() + "/.claude/projects/-w-shop/memory/builds.md",
      "---\nname: builds\ndescription: heavy builds run on the build box\n---\n# Builds\nsee [[texts]]\n");
  Put(home_.path() + "/.claude/projects/-w-shop/memory/texts.md", "# Texts\nshort sentences\n");
  e2e::Door door(repo_, Env());
  auto [text, is_error] = door.Call("memory_search", R"({"query":"heavy builds"})");
  EXPECT_FALSE(is_error) << text;
  EXPECT_TRUE(base::HasPrefix(text, "The runner is not answering, so this is a plain word match")) << text;
  EXPECT_TRUE(base::Contains(text, "1. [agent memory] Builds\n")) << text;
  EXPECT_TRUE(base::Contains(text, "   links to: Texts")) << text;
  // An empty query is refused as a tool error; it does not list everything.
  auto [none, none_err] = door.Call("memory_search", R"({"query":""})");
  EXPECT_TRUE(none_err);
  EXPECT_EQ(none, "query is required");
}

TEST_F(KnowledgeDoor, MemorySearchAsksTheRealRunner) {
  // The runner shares the door's home, and its token must equal the TERMINAL_TOKEN given to the
  // door below.
  e2e::RunnerProcess runner({.home = home_.path(), .token = "e2e-token"});
  // The door is opened only once the runner is healthy, so that the search does not meet a runner
  // still starting.
  ASSERT_TRUE(runner.WaitHealthy());
  std::vector<std::string> env = Env(runner.Base());
  env.push_back("TERMINAL_TOKEN=e2e-token");
  e2e::Door door(repo_, env);
  auto [text, is_error] = door.Call("memory_search", R"({"query":"anything at all"})");
  EXPECT_FALSE(is_error) << text;
  // Whatever the runner holds, the answer names how it searched.
  EXPECT_TRUE(base::HasPrefix(text, "hybrid search (words and vectors)\n") ||
              base::HasPrefix(text, "word search only: no local embedder is installed") ||
              base::HasPrefix(text, "The runner is not answering"))
      << text;
}

TEST_F(KnowledgeDoor, LaneToolsRunTheProjectsQueueScript) {
  ASSERT_TRUE(base::MkdirAll(repo_ + "/.agent-hub", 0755).has_value());
  // A queue of the project's own: prove writes the proof file, submit
  // prints what it queued, status prints the lane as JSON.
  Put(repo_ + "/scripts/lane-queue.mjs", R"(import fs from "node:fs";
const [cmd, lane, ...rest] = process.argv.slice(2);
const arg = (k) => rest[rest.indexOf(k) + 1];
if (cmd === "proof") {
  if (rest.includes("fail")) { console.log("1 test red"); process.exit(1); }
  fs.writeFileSync(arg("--out"), JSON.stringify({task: arg("--task"), lane}));
  console.log("proven");
} else if (cmd === "status") {
  console.log(JSON.stringify({lane, cars: [{key: "QVL-7", sha: "0123456789abcdef"}], held: {}, rejected: {}, history: []}));
}
)");
  // The second script takes the lane from argv[3], after node, the script and a command word, and
  // the task from the proof file. It can print "queued QVL-7 on fast" only if the proof was
  // written first and its path handed on.
  Put(repo_ + "/scripts/env.mjs", R"(import fs from "node:fs";
const proof = process.argv[process.argv.indexOf("--proof") + 1];
console.log("queued " + JSON.parse(fs.readFileSync(proof, "utf8")).task + " on " + process.argv[3]);
)");
  e2e::Door door(repo_, Env());
  // lane_submit accepts only an id that holds a claim, so seat-a claims first; the ghost call
  // below shows the refusal.
  auto [claimed, claim_err] =
      door.Call("office_claim", R"({"id":"seat-a","task":"ship QVL-7","paths":["src"]})");
  ASSERT_FALSE(claim_err) << claimed;

  // The word "fail" reaches the proof command, which prints "1 test red" and exits with 1 before
  // it writes a proof. The answer repeats that output, and the queueing script is not run.
  auto [red, red_err] = door.Call("lane_submit", R"({"id":"seat-a","task":"QVL-7","run":["fail"]})");
  EXPECT_TRUE(red_err);
  EXPECT_EQ(red, "the proof is red, nothing was queued:\n1 test red");
  // No pnpm is needed: the proof command above looks only for "fail" and otherwise writes the
  // proof. The call names no lane, and the answer shows that "fast" was used.
  auto [ok, ok_err] = door.Call("lane_submit", R"({"id":"seat-a","task":"QVL-7","run":["pnpm test"]})");
  EXPECT_FALSE(ok_err) << ok;
  EXPECT_TRUE(base::HasPrefix(ok, "queued QVL-7 on fast\n\nNext: lane_status with id seat-a and task QVL-7.")) << ok;
  auto [ghost, ghost_err] = door.Call("lane_submit", R"({"id":"ghost","task":"QVL-7","run":["x"]})");
  EXPECT_TRUE(ghost_err);
  EXPECT_EQ(ghost, "no claim [ghost] — call office_claim first, then speak");

  auto [status, status_err] = door.Call("lane_status", R"({"id":"seat-a","task":"QVL-7"})");
  EXPECT_FALSE(status_err) << status;
  // The script prints the same single car whatever was submitted. Its sha 0123456789abcdef is cut
  // to nine characters, 012345678, and its key equals the task asked for, hence "(yours)" and
  // number 1. Held, rejected and history are empty, so there is no answer to report.
  EXPECT_EQ(status, "env/fast: 1 car(s) waiting\n  1. QVL-7 012345678  (yours)\nQVL-7 is number 1 in the queue\n"
                    "no answer from the lane queue to seat-a yet");
}

// SetUp makes no scripts folder, so the tool has nothing to run and must answer with an error that
// names the missing file.
TEST_F(KnowledgeDoor, WithoutAQueueScriptTheLaneToolsSaySo) {
  e2e::Door door(repo_, Env());
  auto [text, is_error] = door.Call("lane_status", "{}");
  EXPECT_TRUE(is_error);
  EXPECT_EQ(text, "this working copy has no lane queue (scripts/lane-queue.mjs); merge origin/dev first");
}

TEST_F(KnowledgeDoor, AtlasReadsTheHistoryAndKeepsNotesInTheGitFolder) {
  // Two folders give the atlas two parts. The commit that adds both carries a "Session: seat-a"
  // line, from which the answers below take the session's name.
  Put(repo_ + "/internal/atlas/a.go", "package atlas\n");
  Put(repo_ + "/internal/door/d.go", "package door\n");
  (void)e2e::Git(repo_, {"add", "-A"});
  (void)e2e::Git(repo_, {"commit", "-q", "-m", "QVL-3 the atlas", "-m", "Session: seat-a"});
  e2e::Door door(repo_, Env());
  // Without a path the atlas answers with an overview. The commit was made moments ago, so it
  // falls within the 48 hours.
  auto [overview, overview_err] = door.Call("atlas_read", "{}");
  EXPECT_FALSE(overview_err) << overview;
  EXPECT_TRUE(base::HasPrefix(overview, "where the work is right now (sessions that edited the part within 48 hours):\n"
                                        "  internal/atlas"))
      << overview;
  auto [noted, noted_err] = door.Call("atlas_note", R"({"path":"internal/atlas/a.go","text":"ask seat-a"})");
  EXPECT_FALSE(noted_err) << noted;
  // The path names a file, but the answer is about its folder, internal/atlas, with one file and
  // one edit. The note left on the file therefore shows on the whole part.
  auto [read, read_err] = door.Call("atlas_read", R"({"path":"internal/atlas/a.go"})");
  EXPECT_FALSE(read_err) << read;
  EXPECT_TRUE(base::HasPrefix(read, "internal/atlas, 1 file(s)\nactivity: 1 edit(s) in 30 days, last edit today\n"
                                    "in it now: one session within 48 hours (seat-a)\n"))
      << read;
  EXPECT_TRUE(base::HasSuffix(read, "note left on this part: ask seat-a\n")) << read;
  // Inside .git the notes are not part of the working tree, so they cannot be committed or show up
  // as changes. The key holds the folder, not the file the note was given for.
  auto notes = base::ReadFile(repo_ + "/.git/qvl/atlas-notes.json");
  ASSERT_TRUE(notes.has_value());
  EXPECT_TRUE(base::Contains(*notes, "folders:internal/atlas|files")) << *notes;
  // The path leads back into this same repository, whose folder is named shop, and is refused all
  // the same.
  auto [escape, escape_err] = door.Call("atlas_read", R"({"path":"../shop/internal"})");
  EXPECT_TRUE(escape_err) << escape;
}

TEST_F(KnowledgeDoor, CatalogReadsTheOwnersEstate) {
  e2e::Door door(repo_, Env());
  // A missing estate is a plain answer and not a tool error.
  auto [none, none_err] = door.Call("catalog_read", "{}");
  EXPECT_FALSE(none_err);
  EXPECT_TRUE(base::HasPrefix(none, "This working copy holds no estate.")) << none;
  // The files are written while the door is already open, so the next call has to read them from
  // disk. Here "used":false makes spare.example match the "unused" filter, and "since" and
  // "serves" fill the rest of its line. The null repos must not spoil the reading.
  Put(repo_ + "/src/features/products/owner/estate.json",
      R"({"orgs":[{"name":"Quorvel","role":"main","line":"ours"}],"domains":[{"zone":"spare.example","used":false,"since":"2023","serves":"nothing"}],"repos":null})");
  Put(repo_ + "/src/features/products/content/catalog.json", R"({"products":[{"id":"vantory","tab":"ours"}]})");
  auto [text, is_error] = door.Call("catalog_read", R"({"list":"domains","used":"unused"})");
  EXPECT_FALSE(is_error) << text;
  EXPECT_EQ(text, "1 unused domains:\n- spare.example (unused, since 2023): nothing\n");
  // An unknown list name is an error that names the valid ones, so the caller can correct the
  // call.
  auto [bad, bad_err] = door.Call("catalog_read", R"({"list":"zones"})");
  EXPECT_TRUE(bad_err);
  EXPECT_EQ(bad, "list is one of overview, products, domains, repos, orgs.");
}

}  // namespace
}  // namespace qvl
