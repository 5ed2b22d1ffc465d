// One mirror pass against a board kept in memory: the prefix and the
// refusals before any call, a first sync that makes the board, its columns
// and cards, board edits written back into files, conflicts, key
// collisions, pulls of cards without files, dry passes that write nothing,
// and the words of failed calls; the route table the feature serves, and
// its answers table against the answers the routes give.
#include "features/board/runner/board.hpp"
#include "features/board/runner/mirror.hpp"
#include "features/board/runner/sync.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "features/board/runner/internal/taskcards/taskfile.hpp"
#include "platform/base/files.hpp"
#include "platform/base/text.hpp"
#include "platform/net/http.hpp"
#include "platform/proc/proc.hpp"
#include "platform/runnerkit/test_host.hpp"
#include "platform/testutil/testutil.hpp"

namespace qvl::features::board {
namespace {

using base::Json;

// The control plane's board as the mirror relies on it.
struct FakeBoard : runnerkit::Cloud {
  std::map<std::string, Json> boards, columns, cards;
  std::vector<std::string> calls;
  bool linked = true;
  int cardStatus = 200;
  std::string cardReply = "{}";
  int treeStatus = 200;
  std::string treeReply = "down";

  Result<runnerkit::CloudReply> Do(const Context&, std::string_view method, std::string_view path,
                                   const runnerkit::CloudBody& body, const net::Header* headers) override {
    calls.push_back(std::string(method) + " " + std::string(path));
    EXPECT_TRUE(headers != nullptr && headers->Get("X-QVL-Agent") == "qvl-tasks") << path;
    auto list = [](const std::map<std::string, Json>& m) {
      Json a = Json::array();
      for (const auto& [id, v] : m) a.push_back(v);
      return a;
    };
    if (method == "GET" && path == "/api/board/tree") {
      if (treeStatus != 200) return runnerkit::CloudReply{.status = treeStatus, .body = treeReply};
      return runnerkit::CloudReply{.status = 200,
                                   .body = base::Marshal(Json{{"boards", list(boards)}, {"columns", list(columns)}})};
    }
    if (method == "GET" && base::HasPrefix(path, "/api/board/board:tasks-")) {
      return runnerkit::CloudReply{.status = 200, .body = base::Marshal(Json{{"cards", list(cards)}})};
    }
    if (method == "PUT") {
      const Json& b = body.json;
      if (path == "/api/board/boards") boards[b["board"]["id"].as_string()] = b["board"];
      if (path == "/api/board/columns") columns[b["column"]["id"].as_string()] = b["column"];
      if (path == "/api/board/cards") {
        if (cardStatus != 200) return runnerkit::CloudReply{.status = cardStatus, .body = cardReply};
        cards[b["card"]["id"].as_string()] = b["card"];
      }
      return runnerkit::CloudReply{.status = 200, .body = "{}"};
    }
    return runnerkit::CloudReply{.status = 404, .body = "{}"};
  }
  Result<> Linked() override {
    if (!linked) return Fail(Error(runnerkit::ErrNotLinked));
    return Ok();
  }
};

struct Machine : runnerkit::testing::Host {
  FakeBoard board;
  bool mayLeave = true;
  runnerkit::Cloud& Cloud() override { return board; }
  bool MayLeave(runnerkit::DataKind kind, std::string_view) override { return mayLeave && kind == "notes"; }
};

struct Mirror : ::testing::Test {
  testutil::TempHome home{"mirror-home-"};
  std::string copy = home.sub("copy");
  Machine m;

  void SetUp() override { ASSERT_TRUE(base::MkdirAll(copy + "/.quorvel/tasks", 0755)); }
  void write(const std::string& name, const std::string& text) {
    ASSERT_TRUE(base::WriteFileAtomic(copy + "/.quorvel/tasks/" + name, text, 0644));
  }
  std::string read(const std::string& name) {
    auto t = base::ReadFile(copy + "/.quorvel/tasks/" + name);
    return t ? *t : "<missing>";
  }
  TaskBoardReply pass(bool dry = false, bool pull = false, int64_t now = 1000) {
    TaskBoardReply r;
    const MirrorOutcome out = MirrorTasks(Context::Background(), m, copy, dry, pull, now, r);
    EXPECT_EQ(out.status, 0) << out.code << ": " << out.error;
    return r;
  }
  MirrorOutcome refused() {
    TaskBoardReply r;
    return MirrorTasks(Context::Background(), m, copy, false, false, 1, r);
  }
};

TEST_F(Mirror, PrefixAndRefusalsComeBeforeAnyCall) {
  EXPECT_EQ(TaskKeyPrefix({"ABC-1", "ABC-2", "XY-1"}), "ABC");
  EXPECT_EQ(TaskKeyPrefix({"XY-1", "ABC-1"}), "ABC");
  EXPECT_EQ(TaskKeyPrefix({"notes", "abc-1"}), "");

  ASSERT_TRUE(base::RemoveAll(copy + "/.quorvel/tasks"));
  MirrorOutcome out = refused();
  EXPECT_EQ(out.status, 404);
  EXPECT_EQ(out.code, "no_tasks");
  EXPECT_EQ(out.error, "this working copy has no .quorvel/tasks");
  ASSERT_TRUE(base::MkdirAll(copy + "/.quorvel/tasks", 0755));
  write("notes.md", "x");
  out = refused();
  EXPECT_EQ(out.status, 422);
  EXPECT_EQ(out.code, "no_board_keys");
  write("ABC-1.md", "---\ntitle: A\n---\n");
  m.mayLeave = false;
  out = refused();
  EXPECT_EQ(out.status, 403);
  EXPECT_EQ(out.error, "this working copy is in a closed zone: its tasks do not leave the machine");
  m.mayLeave = true;
  m.board.linked = false;
  out = refused();
  EXPECT_EQ(out.status, 409);
  EXPECT_EQ(out.code, "device_not_linked");
  EXPECT_TRUE(m.board.calls.empty());
  m.board.linked = true;
  m.board.treeStatus = 503;
  out = refused();
  EXPECT_EQ(out.status, 502);
  EXPECT_EQ(out.code, "board_failed");
  EXPECT_EQ(out.error, "read boards: 503 down");
}

TEST_F(Mirror, FirstSyncMakesTheBoardThenSettles) {
  write("ABC-1.md", "---\ntitle: Login\n---\nWhy\n\n## Acceptance\n- [ ] works\n");
  write("ABC-2.md", "---\ntitle: Signup\n---\n");
  write("XY-1.md", "---\ntitle: other\n---\n");

  // A dry pass says what it would do and writes nothing.
  TaskBoardReply dry = pass(/*dry=*/true);
  EXPECT_EQ(base::Marshal(ToJSON(dry)),
            R"({"board":"board:tasks-abc","prefix":"ABC","dry":true,"created":["ABC-1","ABC-2"],"updated":[],)"
            R"("unchanged":0,"skipped":["XY-1"],"pulled":[],"edited":[]})");
  EXPECT_TRUE(m.board.boards.empty());
  EXPECT_TRUE(m.board.cards.empty());
  EXPECT_FALSE(base::Exists(TaskBasePath(copy)));

  TaskBoardReply first = pass();
  EXPECT_EQ(first.Created, (std::vector<std::string>{"ABC-1", "ABC-2"}));
  ASSERT_EQ(m.board.boards.size(), 1u);
  EXPECT_EQ(base::Marshal(m.board.boards["board:tasks-abc"]),
            R"({"id":"board:tasks-abc","title":"Tasks · copy","keyPrefix":"ABC","createdAt":1000,"updatedAt":1000})");
  ASSERT_EQ(m.board.columns.size(), 4u);
  EXPECT_EQ(m.board.columns["board:tasks-abc:review"]["ord"].as_int(), 2);
  EXPECT_EQ(m.board.columns["board:tasks-abc:review"]["role"].as_string(), "doing");
  const Json& card = m.board.cards["card:task:ABC-1"];
  EXPECT_EQ(card["columnId"].as_string(), "board:tasks-abc:backlog");
  EXPECT_EQ(base::Marshal(card["checklist"]), R"([{"id":"acc-1","text":"works","done":false}])");
  auto st = base::Stat(TaskBasePath(copy));
  ASSERT_TRUE(st);
  EXPECT_EQ(st->mode & 0777, 0600u);
  EXPECT_EQ(base::Dir(TaskBasePath(copy)), home.sub(".quorvel/tasks-board"));
  EXPECT_EQ(LoadTaskBase(copy).value().size(), 2u);

  // Nothing moved: nothing is sent, the board is not made again.
  m.board.calls.clear();
  TaskBoardReply second = pass();
  EXPECT_EQ(second.Unchanged, 2);
  EXPECT_TRUE(second.Created.empty() && second.Updated.empty());
  EXPECT_EQ(m.board.calls, (std::vector<std::string>{"GET /api/board/tree", "GET /api/board/board:tasks-abc/cards?since=0"}));

  // A card moved on the board without a content change goes back.
  m.board.cards["card:task:ABC-2"]["columnId"] = "board:tasks-abc:done";
  TaskBoardReply back = pass();
  EXPECT_EQ(back.Updated, (std::vector<std::string>{"ABC-2"}));
  EXPECT_EQ(m.board.cards["card:task:ABC-2"]["columnId"].as_string(), "board:tasks-abc:backlog");
}

TEST_F(Mirror, BoardEditsReachTheFileAndConflictsAreNamed) {
  write("ABC-1.md", "---\nid: ABC-1\ntitle: Login\n---\n\n## Goal\ng\n\n## Acceptance\n- [ ] works\n\n## Notes\nn\n");
  pass();
  // An edit on the board alone: a pull writes it into the file.
  Json& card = m.board.cards["card:task:ABC-1"];
  card["title"] = "Log in";
  card["checklist"] = Json::array({Json{{"id", "acc-1"}, {"text", "works"}, {"done", true}}});
  TaskBoardReply pulled = pass(/*dry=*/false, /*pull=*/true);
  EXPECT_EQ(pulled.Edited, (std::vector<std::string>{"ABC-1"}));
  EXPECT_EQ(pulled.Unchanged, 0);
  EXPECT_TRUE(pulled.Pull);
  EXPECT_EQ(read("ABC-1.md"),
            "---\nid: ABC-1\ntitle: \"Log in\"\n---\n\n## Goal\ng\n\n## Приёмка\n\n- [x] works\n\n## Notes\nn\n");
  // The next sync finds both sides equal.
  EXPECT_EQ(pass().Unchanged, 1);

  // Both sides edited since: diverged, nothing moves, the base stays.
  const auto baseBefore = LoadTaskBase(copy).value();
  card["title"] = "Board title";
  const std::string fileBefore = base::ReplaceAll(read("ABC-1.md"), "g\n", "file edit\n");
  write("ABC-1.md", fileBefore);
  TaskBoardReply both = pass();
  ASSERT_EQ(both.Diverged.size(), 1u);
  EXPECT_EQ(both.Diverged[0].Error,
            "both the file and the board card changed since the last pass: open both, keep one, and the next pass follows it");
  EXPECT_EQ(read("ABC-1.md"), fileBefore);
  EXPECT_EQ(card["title"].as_string(), "Board title");
  EXPECT_EQ(LoadTaskBase(copy).value(), baseBefore);
}

// A base file that is there but does not read stops the pass before
// anything moves: read as empty, the board's edit would have lost to the
// file, and the broken record would have been replaced.
TEST_F(Mirror, ABaseThatDoesNotReadStopsThePassAndIsKept) {
  write("ABC-1.md", "---\nid: ABC-1\ntitle: Login\n---\n");
  pass();
  Json& card = m.board.cards["card:task:ABC-1"];
  card["title"] = "Edited on the board";
  const std::string fileBefore = read("ABC-1.md");
  const std::string path = TaskBasePath(copy);
  for (const std::string& broken : {std::string(R"({"card:task:ABC-1":"ab)"), std::string("[1,2]")}) {
    SCOPED_TRACE(broken);
    ASSERT_TRUE(base::WriteFileAtomic(path, broken, 0600));
    EXPECT_FALSE(LoadTaskBase(copy));
    m.board.calls.clear();
    TaskBoardReply r;
    const MirrorOutcome out = MirrorTasks(Context::Background(), m, copy, false, false, 2000, r);
    EXPECT_EQ(out.status, 500);
    EXPECT_EQ(out.code, "base_unreadable");
    EXPECT_NE(out.error.find(path), std::string::npos) << out.error;
    for (const std::string& c : m.board.calls) EXPECT_FALSE(base::HasPrefix(c, "PUT /api/board/cards")) << c;
    EXPECT_EQ(card["title"].as_string(), "Edited on the board");
    EXPECT_EQ(read("ABC-1.md"), fileBefore);
    EXPECT_EQ(base::ReadFile(path).value_or("<missing>"), broken);
  }
  // With the broken record moved away the pass runs as a first one.
  ASSERT_TRUE(base::Remove(path));
  EXPECT_TRUE(LoadTaskBase(copy).value().empty());
  EXPECT_EQ(pass().Updated, (std::vector<std::string>{"ABC-1"}));
}

TEST_F(Mirror, FirstPassSendsTheFileAndPullsCardsWithoutFiles) {
  write("ABC-1.md", "---\ntitle: From file\n---\n");
  write("ABC-3.md", "---\ntitle: Has file\n---\n");
  m.board.cards["card:task:ABC-1"] = Json{{"id", "card:task:ABC-1"}, {"key", "ABC-1"}, {"title", "From board"}};
  m.board.cards["c-9"] = Json{{"id", "c-9"}, {"key", "ABC-9"}, {"title", "Archived"}, {"archivedAt", 4}};
  m.board.cards["c-7"] = Json{{"id", "c-7"}, {"key", "ABC-7"}, {"title", "Active"}, {"body", "Do it"}};
  m.board.cards["c-8"] = Json{{"id", "c-8"}, {"key", "ABC-8"}, {"title", "Taken"}};
  m.board.cards["c-5"] = Json{{"id", "c-5"}, {"key", "XY-5"}, {"title", "Other prefix"}};
  // A file whose front matter names a card the board lacks, while the
  // board holds another card of its key.
  write("ABC-8.md", "---\ncard: mine\n---\n");

  TaskBoardReply r = pass();
  EXPECT_EQ(r.Updated, (std::vector<std::string>{"ABC-1"}));
  EXPECT_EQ(r.Created, (std::vector<std::string>{"ABC-3"}));
  EXPECT_EQ(m.board.cards["card:task:ABC-1"]["title"].as_string(), "From file");
  EXPECT_EQ(r.Pulled, (std::vector<std::string>{"ABC-7"}));
  EXPECT_EQ(read("ABC-7.md"), "---\nid: ABC-7\ntitle: \"Active\"\ncard: c-7\n---\n\nDo it\n\n## Приёмка\n\n");
  EXPECT_EQ(read("ABC-9.md"), "<missing>");
  ASSERT_EQ(r.Failed.size(), 1u);
  EXPECT_EQ(r.Failed[0].Key, "ABC-8");
  EXPECT_EQ(r.Failed[0].Error,
            "key_collision: the board already has another card ABC-8 (\"Taken\", c-8); the file and the card are "
            "different work, rename one");
}

// A card larger than a task file is read back was written as one, and
// that task then failed every later pass: such a card is refused, the
// file left as it was.
TEST_F(Mirror, ACardTooLargeForATaskFileIsRefusedAndNothingWritten) {
  const std::string huge(kMaxTaskFile, 'w');
  m.board.cards["c-7"] = Json{{"id", "c-7"}, {"key", "ABC-7"}, {"title", "Active"}, {"body", huge}};
  write("ABC-1.md", "---\nid: ABC-1\ntitle: Login\n---\n\n## Goal\ng\n\n## Acceptance\n- [ ] works\n");
  TaskBoardReply first = pass();
  ASSERT_EQ(first.Failed.size(), 1u);
  EXPECT_EQ(first.Failed[0].Key, "ABC-7");
  EXPECT_NE(first.Failed[0].Error.find("nothing is written"), std::string::npos) << first.Failed[0].Error;
  EXPECT_TRUE(first.Pulled.empty());
  EXPECT_EQ(read("ABC-7.md"), "<missing>");
  // An edit on the board that would outgrow the file is not written in.
  m.board.cards.erase("c-7");
  const std::string before = read("ABC-1.md");
  m.board.cards["card:task:ABC-1"]["checklist"] = Json::array({Json{{"id", "acc-1"}, {"text", huge}, {"done", true}}});
  TaskBoardReply pulled = pass(/*dry=*/false, /*pull=*/true);
  ASSERT_EQ(pulled.Failed.size(), 1u);
  EXPECT_EQ(pulled.Failed[0].Key, "ABC-1");
  EXPECT_TRUE(pulled.Edited.empty());
  EXPECT_EQ(read("ABC-1.md"), before);
}

TEST_F(Mirror, APullNeverWritesTheBoardAndAFileThatExistsIsNotReplaced) {
  write("ABC-1.md", "---\ntitle: A\n---\n");
  TaskBoardReply r = pass(/*dry=*/false, /*pull=*/true);
  EXPECT_EQ(r.Unsent, (std::vector<std::string>{"ABC-1"}));
  EXPECT_TRUE(m.board.boards.empty());
  for (const std::string& c : m.board.calls) EXPECT_FALSE(base::HasPrefix(c, "PUT")) << c;

  // The board names a card whose file name is taken by a task of another key.
  write("ABC-1.md", "---\nid: ABC-4\n---\n");
  m.board.cards["c-1"] = Json{{"id", "c-1"}, {"key", "ABC-1"}, {"title", "T"}};
  r = pass(/*dry=*/false, /*pull=*/true);
  ASSERT_EQ(r.Failed.size(), 1u);
  EXPECT_EQ(r.Failed[0].Key, "ABC-1");
  EXPECT_EQ(read("ABC-1.md"), "---\nid: ABC-4\n---\n");
}

TEST_F(Mirror, FailedSendsAreWordedAndLeaveTheBase) {
  write("ABC-1.md", "---\ntitle: A\n---\n");
  m.board.cardStatus = 500;
  m.board.cardReply = R"({"error":"boom","message":"it broke"})";
  TaskBoardReply r = pass();
  ASSERT_EQ(r.Failed.size(), 1u);
  EXPECT_EQ(r.Failed[0].Error, "500 boom it broke");
  EXPECT_TRUE(LoadTaskBase(copy).value().empty());
  m.board.cardStatus = 502;
  m.board.cardReply = "  " + std::string(300, 'x') + " ";
  r = pass();
  ASSERT_EQ(r.Failed.size(), 1u);
  EXPECT_EQ(r.Failed[0].Error, "502 " + std::string(200, 'x'));
  const Error err = Error("dial tcp: refused");
  EXPECT_EQ(BoardWords(0, "", &err), "dial tcp: refused");
  EXPECT_EQ(BoardWords(404, R"({"message":"no such board"})", nullptr), "404  no such board");
}

// A credential the control plane echoes in its answer is hidden in the
// words kept of a failed call.
TEST(BoardWords, HideACredentialTheBoardEchoes) {
  EXPECT_EQ(BoardWords(401, R"({"error":"denied","message":"Authorization: Bearer abc123def456ghi789"})", nullptr),
            "401 denied Authorization: Bearer \u00abhidden\u00bb");
  EXPECT_EQ(BoardWords(502, "Bearer abc123def456ghi789", nullptr), "502 Bearer \u00abhidden\u00bb");
  // A credential that runs past the 200 bytes kept of a plain answer shows
  // none of its head: the mask sees it whole before the cut.
  const std::string long_reply = std::string(190, 'x') + " ghp_0123456789abcdefghijklmnopqrstuvwxyzAB";
  const std::string words = BoardWords(502, long_reply, nullptr);
  EXPECT_EQ(words.find("ghp_"), std::string::npos) << words;
  EXPECT_TRUE(words.starts_with("502 " + std::string(190, 'x'))) << words;
}

// What the board answered reaches the person's terminal through `qvl tasks
// sync` with its control bytes shown, on either stream.
TEST_F(Mirror, TheCommandShowsControlBytesOfTheBoardsAnswers) {
  write("ABC-1.md", "---\ntitle: A\n---\n");
  struct Case {
    int treeStatus;
    std::string treeReply, cardReply;
    int code;
    bool onErr;
    std::string shown;
  };
  const std::vector<Case> cases = {
      {200, "", R"({"error":"boom","message":"\u001b]52;c;aGk=\u0007gone"})", 0, false,
       "\n  failed ABC-1: 500 boom \\e]52;c;aGk=\\x07gone\n"},
      {503, "\x1b[2Jdown", "{}", 3, true, "qvl tasks sync: board_failed: read boards: 503 \\e[2Jdown\n"},
  };
  for (const Case& c : cases) {
    m.board.treeStatus = c.treeStatus;
    m.board.treeReply = c.treeReply;
    m.board.cardStatus = 500;
    m.board.cardReply = c.cardReply;
    std::ostringstream out, err;
    EXPECT_EQ(RunTasks(m, {"sync", "--dir", copy}, out, err), c.code) << err.str();
    const std::string& said = c.onErr ? err.str() : out.str();
    EXPECT_NE(said.find(c.shown), std::string::npos) << said;
    EXPECT_EQ((out.str() + err.str()).find('\x1b'), std::string::npos) << out.str() << err.str();
  }
}

// Without --dir the working copy is git's top level: a copy that git
// refuses to read is named with git's words, never as no working copy.
TEST(TasksSync, AWorkingCopyGitRefusesIsNotCalledNone) {
  struct Refusing : Machine {
    std::string said;
    Result<std::string> Git(const Context&, std::string_view, std::vector<std::string>) override {
      return Fail(Error(said));
    }
  };
  const struct {
    std::string said, err;
  } cases[] = {
      {"git rev-parse: fatal: detected dubious ownership in repository at '/w': exit status 128",
       "qvl tasks sync: git rev-parse: fatal: detected dubious ownership in repository at '/w': exit status 128\n"},
      {"git rev-parse: fatal: not a git repository (or any of the parent directories): .git: exit status 128",
       "qvl tasks sync: not inside a git working copy; pass --dir\n"},
  };
  for (const auto& c : cases) {
    Refusing m;
    m.said = c.said;
    std::ostringstream out, err;
    EXPECT_EQ(RunTasks(m, {"sync"}, out, err), 2);
    EXPECT_EQ(err.str(), c.err);
    EXPECT_EQ(out.str(), "");
  }
}

}  // namespace
}  // namespace qvl::features::board

namespace qvl::features::board {
namespace {

TEST(TaskSync, WordsNameTheModeAndListWhatDidNotSettle) {
  TaskBoardReply r;
  r.Board = "board:tasks-abc";
  r.Created = {"ABC-1"};
  r.Unchanged = 4;
  r.Edited = {"ABC-2", "ABC-3"};
  EXPECT_EQ(TaskSyncWords(r), "board:tasks-abc sync: created 1, updated 0, unchanged 4, pulled 0, edited 2");
  r.Pull = true;
  r.Dry = true;
  r.Unsent = {"ABC-5"};
  r.Skipped = {"XY-1"};
  r.Diverged = {{"ABC-6", "both moved"}};
  r.Failed = {{"ABC-7", "500 boom"}, {"ABC-8", "gone"}};
  EXPECT_EQ(TaskSyncWords(r),
            "board:tasks-abc pull (dry): created 1, updated 0, unchanged 4, pulled 0, edited 2, ahead of the board 1 "
            "(qvl tasks sync carries them)\n  diverged ABC-6: both moved\n  failed ABC-7: 500 boom\n  failed ABC-8: gone");
}

// A machine whose git is the real one, run in the folder asked for.
struct GitMachine : runnerkit::testing::Host {
  Result<std::string> Git(const Context& ctx, std::string_view folder, std::vector<std::string> args) override {
    proc::Command cmd;
    cmd.argv = {"git", "-C", std::string(folder)};
    cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
    std::vector<std::string> env = proc::ChildEnv();
    const std::pair<std::string_view, std::string_view> fixed[] = {
        {"GIT_CONFIG_NOSYSTEM", "1"}, {"GIT_CONFIG_GLOBAL", "/dev/null"},     {"GIT_AUTHOR_NAME", "T"},
        {"GIT_AUTHOR_EMAIL", "t@example.com"}, {"GIT_COMMITTER_NAME", "T"}, {"GIT_COMMITTER_EMAIL", "t@example.com"}};
    for (const auto& [k, v] : fixed) env = proc::SetEnv(std::move(env), k, v);
    cmd.env = std::move(env);
    auto out = proc::Run(ctx, cmd);
    if (!out) return Fail(out.error());
    if (out->exit_code != 0) return Failf("git {}: {}", base::Join(args, " "), out->err);
    return out->out;
  }
};

// A commit body may hold any byte but NUL: one holding 0x1E before its
// "Task: " line still counts for that task.
TEST(TaskList, AStageFromACommitWhoseBodyHoldsSeparatorBytes) {
  testutil::TempDir dir("tasks-git-");
  const std::string copy = dir.sub("copy");
  ASSERT_TRUE(base::MkdirAll(copy + "/.quorvel/tasks", 0755));
  ASSERT_TRUE(base::WriteFileAtomic(copy + "/.quorvel/tasks/ABC-1.md", "# One\n", 0644));
  ASSERT_TRUE(base::WriteFileAtomic(dir.sub("msg"), "Add one\n\nnote \x1e\x1f\nTask: ABC-1\n", 0644));
  GitMachine m;
  const Context ctx = Context::Background();
  for (const std::vector<std::string>& args : {std::vector<std::string>{"init", "-q", "-b", "main"},
                                                {"add", "."},
                                                {"commit", "-q", "-F", dir.sub("msg")}}) {
    ASSERT_TRUE(m.Git(ctx, copy, args)) << base::Join(args, " ");
  }
  const TasksAnswer a = ReadTaskCards(ctx, m, copy);
  ASSERT_EQ(a.tasks.size(), 1u);
  EXPECT_EQ(a.tasks[0].Key, "ABC-1");
  EXPECT_EQ(a.tasks[0].Stage, "merged");
}

TEST(BoardRoutes, TheTableIsWhatIsServedCardIncluded) {
  const auto listed = runnerkit::testing::Listed(RouteTable());
  EXPECT_EQ(runnerkit::testing::ServedBy(Feature()), listed);
  EXPECT_NE(std::find(listed.begin(), listed.end(), std::pair<std::string, std::string>{"/board/card", "GET PUT"}),
            listed.end());
}


// The table names exactly the answers of the tasks, tasks board and
// tracker routes, and each empty record carries the keys the route answers
// with: all of them, and no other but those a reply leaves out when empty.
TEST_F(Mirror, TheAnswersTableHoldsTheShapeOfEachAnswer) {
  const runnerkit::Feature f = Feature();
  ASSERT_EQ(runnerkit::testing::NotOneObject(f), std::vector<std::string>{});
  EXPECT_EQ(runnerkit::testing::AnswerKeys(f), (std::set<std::string>{
                     "GET /workspaces/{id}/tasks 200",
                     "POST /workspaces/{id}/tasks/board 200",
                     "GET /workspaces/{id}/trackers 200",
                     "PUT /workspaces/{id}/trackers/{provider}/key 200",
                     "DELETE /workspaces/{id}/trackers/{provider}/key 200",
                     "POST /workspaces/{id}/trackers/{provider}/pull 200",
                 }));

  write("ABC-1.md", "---\ntitle: Login\ncard: c1\n---\n- [ ] works\n");
  struct Host : Machine {
    std::string folder;
    std::optional<std::string> WorkspaceDir(net::ResponseWriter&, net::Request&) override { return folder; }
  } host;
  host.folder = copy;
  net::Mux mux;
  ASSERT_TRUE(f.Routes(mux, host));
  const std::set<std::string> viewOptional = {"note", "warning", "source"};
  struct Case {
    std::string key, method, target, body;
    std::set<std::string> optional;
  };
  const std::vector<Case> cases = {
      {"GET /workspaces/{id}/tasks 200", "GET", "/workspaces/w/tasks", "", {}},
      {"POST /workspaces/{id}/tasks/board 200", "POST", "/workspaces/w/tasks/board", R"({"dry":true})",
       {"skipped", "diverged", "unsent", "pull", "failed"}},
      {"GET /workspaces/{id}/trackers 200", "GET", "/workspaces/w/trackers", "", {}},
      {"PUT /workspaces/{id}/trackers/{provider}/key 200", "PUT", "/workspaces/w/trackers/linear/key",
       R"({"value":"lin_api_0123456789abcdef"})", viewOptional},
      {"DELETE /workspaces/{id}/trackers/{provider}/key 200", "DELETE", "/workspaces/w/trackers/linear/key", "",
       viewOptional},
  };
  for (const Case& c : cases) {
    const std::set<std::string> shape = runnerkit::testing::KeysOf(f.Answers.at(c.key).shapes[0]);
    auto [status, body] = runnerkit::testing::ServeJSON(mux, c.method, c.target, c.body);
    ASSERT_EQ(status, 200) << c.key << ": " << base::Marshal(body);
    const std::set<std::string> served = runnerkit::testing::KeysOf(body);
    for (const std::string& k : shape) EXPECT_TRUE(served.contains(k)) << c.key << " lacks " << k;
    for (const std::string& k : served) {
      EXPECT_TRUE(shape.contains(k) || c.optional.contains(k)) << c.key << " answers " << k;
    }
  }
}

}  // namespace
}  // namespace qvl::features::board
