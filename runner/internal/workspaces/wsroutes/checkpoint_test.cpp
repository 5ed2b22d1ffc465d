// The checkpoint routes between two runners' workspace roots in one
// process: a move with its conversation, the chunk rules, the refusals and
// the repeated steps of a resumed move.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/base/text.hpp"
#include "platform/net/http.hpp"
#include "platform/net/mux.hpp"
#include "platform/runnerkit/test_host.hpp"
#include "platform/testutil/testutil.hpp"
#include "runner/internal/git/gittest/gittest.hpp"
#include "runner/internal/workspaces/workspace/worktree.hpp"
#include "runner/internal/workspaces/wsroutes/wsroutes.hpp"

namespace qvl::wsroutes {
namespace {

using base::Json;

// One runner's workspace routes over its own root.
struct Side {
  std::string root;
  net::Mux mux;
  // The host's callback reads this list on each call, so a test can change it between requests
  // without building a new Side.
  std::vector<LiveTerminal> terminals;

  explicit Side(std::string r) : root(std::move(r)) {
    EXPECT_TRUE(base::MkdirAll(root, 0755));
    workspace::Manager m{.Root = root};
    // The manager is captured by value, but the terminal callback holds `this`. A Side therefore
    // has to stay at the address where it was built, which is why the fixture below constructs
    // both in place.
    Host host{.guard = runnerkit::testing::MethodGuard,
              .wsDir = [m](net::ResponseWriter& w, net::Request& req)
                  -> std::optional<std::tuple<std::string, std::string>> {
                // An empty result means the reply has already been sent, here as a 404 for an id
                // the manager rejects or a folder that does not exist. Receiving into "moved"
                // succeeds before that folder exists, so that route cannot depend on this lookup.
                auto d = m.dir(req.PathValue("id"));
                if (!d || !base::Exists(*d)) {
                  w.WriteHeader(404);
                  return std::nullopt;
                }
                return std::tuple{workspace::physicalDir(*d), req.PathValue("id")};
              },
              .manager = m,
              .liveTerminals = [this](std::string_view) { return terminals; }};
    EXPECT_TRUE(Register(mux, host));
  }
  net::ResponseRecorder Do(std::string method, std::string target, std::string body = "") {
    return runnerkit::testing::Serve(mux, std::move(method), target, std::move(body));
  }
};

// A body that is not JSON becomes a null value, so the caller's own expectation reports the
// problem.
Json parse(const net::ResponseRecorder& w) {
  auto j = base::Unmarshal(w.Body());
  return j ? *j : Json();
}

struct Move : ::testing::Test {
  // Declared first because the members after it build their paths from it. HOME points inside it
  // and serves both sides, so the conversations of the sender and the receiver end up under one
  // `.claude/projects`.
  testutil::TempDir tmp{"ckpt-"};
  testutil::ScopedEnv home{"HOME", tmp.sub("home")};
  Side from{tmp.sub("a")};
  Side to{tmp.sub("b")};
  std::string sid = "0f0e0d0c-0b0a-4909-8807-060504030201";

  void SetUp() override {
    const std::string repo = base::Join(from.root, "app");
    ASSERT_TRUE(base::MkdirAll(repo, 0755));
    gittest::RunGit(repo, {"init", "-q", "-b", "main"});
    ASSERT_TRUE(base::WriteFileAtomic(repo + "/a.txt", "one\n"));
    gittest::RunGit(repo, {"add", "-A"});
    gittest::RunGit(repo, {"commit", "-q", "-m", "first"});
    // The commit holds "one" and only the working tree holds "uncommitted". A move that carried
    // nothing but commits would show up as the wrong text after the restore.
    ASSERT_TRUE(base::WriteFileAtomic(repo + "/a.txt", "uncommitted\n"));
    // A conversation held for the workspace's folder.
    const std::string log = tmp.sub("home/.claude/projects/-x/" + sid + ".jsonl");
    ASSERT_TRUE(base::MkdirAll(base::Dir(log), 0700));
    // The log sits in a folder called `-x`, which says nothing about the repository. Only the
    // `cwd` in this line ties the conversation to the workspace, so it has to be the resolved
    // path.
    ASSERT_TRUE(base::WriteFileAtomic(log, "{\"cwd\":\"" + workspace::realPath(repo) + "\",\"type\":\"user\"}\n"));
  }

  // EXPECT rather than ASSERT, because gtest's fatal assertions can only be used in functions that
  // return void.
  Json exportApp() {
    auto w = from.Do("POST", "/workspaces/app/checkpoint/export");
    EXPECT_EQ(w.Code(), 201) << w.Body();
    return parse(w);
  }
  // The expected status tells the cases apart: 201 for a first announcement, 200 for the same one
  // repeated, 409 for a conflict. The body is returned for refusals too, so callers can read its
  // `error`.
  Json receive(const Json& rec, std::string_view ws = "moved", int want = 201) {
    auto w = to.Do("POST", "/workspaces/" + std::string(ws) + "/checkpoint/receive", base::Marshal(rec));
    EXPECT_EQ(w.Code(), want) << w.Body();
    return parse(w);
  }
  // A failed ASSERT in here leaves only this helper; the calling test goes on with an incomplete
  // archive.
  void copyChunks(const Json& rec, std::string_view ws = "moved") {
    const std::string cid = rec["id"].as_string();
    // Offsets advance by 1 MiB, so a size of 2,500,000 would give 0, 1048576 and 2097152. The last
    // GET returns just the remainder, and its body is passed on unchanged because the receiver
    // insists on the exact chunk length.
    for (int64_t off = 0; off < rec["size"].as_int(); off += int64_t{1} << 20) {
      auto got = from.Do("GET", "/workspaces/app/checkpoint/" + cid + "?offset=" + std::to_string(off));
      ASSERT_EQ(got.Code(), 200);
      EXPECT_EQ(got.SentHeader().Get("Content-Type"), "application/octet-stream");
      EXPECT_EQ(got.SentHeader().Get("Cache-Control"), "no-store");
      const std::string at = "/workspaces/" + std::string(ws) + "/checkpoint/" + cid;
      auto put = to.Do("PUT", at + "?offset=" + std::to_string(off), got.Body());
      ASSERT_EQ(put.Code(), 204) << put.Body();
    }
  }
};

// The stages share one checkpoint and build on each other: announce, refuse early, copy, restore,
// repeat, then delete. Moving a step changes the state that the later expectations rely on.
TEST_F(Move, AWorkspaceMovesWithItsWorkAndItsConversation) {
  Json rec = exportApp();
  EXPECT_EQ(rec["workspace"], "app");
  EXPECT_EQ(rec["receiving"], false);
  EXPECT_EQ(rec["sha256"].as_string().size(), 64u);
  ASSERT_EQ(rec["manifest"]["sessions"].as_array().size(), 1u);
  const std::string cid = rec["id"].as_string();
  EXPECT_EQ(cid.size(), 32u);
  struct stat st {};
  ASSERT_EQ(::stat((from.root + "/.checkpoints").c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: only the owner may enter the
  // folder that holds the archives.
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  Json announced = receive(rec);
  EXPECT_EQ(announced["receiving"], true);
  // The exported record still says "app"; the receiver takes the workspace name from the address
  // instead.
  EXPECT_EQ(announced["workspace"], "moved");
  // The same announcement again, as a resumed move sends it.
  EXPECT_EQ(receive(rec, "moved", 200)["id"], cid);
  Json other = rec;
  // Still 64 hex digits, so the announcement is well formed and is refused for disagreeing with
  // the one already held under this id.
  other["sha256"] = std::string(64, 'f');
  EXPECT_EQ(receive(other, "moved", 409)["error"], "checkpoint_conflict");

  // Before the chunks the archive does not match.
  auto early = to.Do("POST", "/workspaces/moved/checkpoint/" + cid + "/restore");
  EXPECT_EQ(early.Code(), 409);
  EXPECT_EQ(parse(early)["error"], "checkpoint_incomplete");
  copyChunks(rec);

  // The folder is taken: the restore refuses and leaves it.
  ASSERT_TRUE(base::MkdirAll(to.root + "/moved", 0755));
  // The folder is empty, and that is enough to count as taken.
  auto taken = to.Do("POST", "/workspaces/moved/checkpoint/" + cid + "/restore");
  EXPECT_EQ(taken.Code(), 409);
  EXPECT_EQ(taken.Body(), "{\"error\":\"restore_failed\",\"message\":\"destination already exists\"}\n");
  ASSERT_TRUE(base::RemoveAll(to.root + "/moved"));

  // The same id restores without copying again, so the two refused attempts left the received
  // chunks usable.
  auto done = to.Do("POST", "/workspaces/moved/checkpoint/" + cid + "/restore");
  ASSERT_EQ(done.Code(), 200) << done.Body();
  EXPECT_EQ(parse(done)["restored"], true);
  const std::string dest = to.root + "/moved";
  EXPECT_EQ(*base::ReadFile(dest + "/a.txt"), "uncommitted\n");
  // Git prints an unstaged change as " M a.txt", with the leading blank trimmed here. A staged one
  // would read "M  a.txt" with two blanks, so this also shows that the change came back unstaged.
  EXPECT_EQ(gittest::RunGit(dest, {"status", "--porcelain"}), "M a.txt");
  EXPECT_EQ(*base::ReadFile(dest + "/.git/quorvel-checkpoint"), rec["sha256"].as_string());
  // The conversation now belongs to the new folder.
  std::string folder = dest;
  // Each byte that is not a letter or digit becomes a dash, so "/tmp/b/moved" gives
  // "-tmp-b-moved". The cast is needed because isalnum is undefined for negative char values.
  for (char& c : folder) {
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '-';
  }
  auto log = base::ReadFile(tmp.sub("home/.claude/projects/" + folder + "/" + sid + ".jsonl"));
  ASSERT_TRUE(log) << folder;
  EXPECT_EQ(*log, "{\"cwd\":\"" + dest + "\",\"type\":\"user\"}\n");
  // No scratch folder stays behind.
  auto left = base::ReadDir(to.root + "/.checkpoints");
  ASSERT_TRUE(left);
  // This covers the two refused restores as well as the successful one, since all three ran before
  // the listing.
  for (const auto& e : *left) EXPECT_FALSE(e.name.starts_with("restore-") || e.name.starts_with("state-")) << e.name;

  // A second restore changes nothing; chunks are refused from now on.
  EXPECT_EQ(to.Do("POST", "/workspaces/moved/checkpoint/" + cid + "/restore").Code(), 200);
  auto late = to.Do("PUT", "/workspaces/moved/checkpoint/" + cid + "?offset=0", "x");
  EXPECT_EQ(late.Code(), 409);
  EXPECT_EQ(parse(late)["error"], "checkpoint_read_only");

  // The exporting side: no writes, no restore, gone after DELETE.
  EXPECT_EQ(parse(from.Do("PUT", "/workspaces/app/checkpoint/" + cid + "?offset=0", "x"))["error"],
            "checkpoint_read_only");
  EXPECT_EQ(from.Do("POST", "/workspaces/app/checkpoint/" + cid + "/restore").Code(), 404);
  // Receiving on the runner that exported it: the archive is there already.
  auto self = from.Do("POST", "/workspaces/copy/checkpoint/receive", base::Marshal(rec));
  // The hash and id match exactly, yet this is a conflict and not the 200 of a repeated
  // announcement, because the record held here is an export.
  EXPECT_EQ(self.Code(), 409) << self.Body();
  EXPECT_EQ(parse(self)["error"], "checkpoint_conflict");
  EXPECT_EQ(from.Do("DELETE", "/workspaces/app/checkpoint/" + cid).Code(), 204);
  auto gone = from.Do("GET", "/workspaces/app/checkpoint/" + cid + "?offset=0");
  EXPECT_EQ(gone.Code(), 404);
  EXPECT_EQ(parse(gone)["error"], "checkpoint_missing");
}

TEST_F(Move, ARestoreWhoseRecordWasLostFindsItsMarker) {
  Json rec = exportApp();
  const std::string cid = rec["id"].as_string();
  receive(rec);
  copyChunks(rec);
  ASSERT_EQ(to.Do("POST", "/workspaces/moved/checkpoint/" + cid + "/restore").Code(), 200);
  // The record as it was before the restore: announced, not restored.
  Json stale = parse(to.Do("POST", "/workspaces/moved/checkpoint/receive", base::Marshal(rec)));
  stale["restored"] = false;
  // Rolls back only the record. The restored folder and the marker in its `.git` stay, as if the
  // runner had stopped before saving the result.
  ASSERT_TRUE(base::WriteFileAtomic(to.root + "/.checkpoints/" + cid + ".json", base::Marshal(stale)));
  // This text tells the outcomes apart: unpacking again would bring back "uncommitted", and
  // treating the folder as merely taken would answer 409.
  ASSERT_TRUE(base::WriteFileAtomic(to.root + "/moved/a.txt", "touched since\n"));
  auto again = to.Do("POST", "/workspaces/moved/checkpoint/" + cid + "/restore");
  ASSERT_EQ(again.Code(), 200) << again.Body();
  EXPECT_EQ(parse(again)["restored"], true);
  EXPECT_EQ(*base::ReadFile(to.root + "/moved/a.txt"), "touched since\n");
}

TEST_F(Move, TerminalsThatDoMoreThanWaitStopAnExport) {
  struct Case {
    std::vector<LiveTerminal> terms;
    int want;
  };
  // Only an idle shell with exactly one process may stay open. A count of 0 is refused like a
  // count of 2, "claude" is refused even when idle, and one unsuitable terminal is enough to stop
  // the export.
  const std::vector<Case> cases = {
      {{{.Cmd = "shell", .Procs = 1, .Busy = false}}, 201},
      {{{.Cmd = "shell", .Procs = 2, .Busy = false}}, 409},
      {{{.Cmd = "shell", .Procs = 1, .Busy = true}}, 409},
      {{{.Cmd = "shell", .Procs = 0, .Busy = false}}, 409},
      {{{.Cmd = "claude", .Procs = 1, .Busy = false}}, 409},
      {{{.Cmd = "shell", .Procs = 1, .Busy = false}, {.Cmd = "codex", .Procs = 3, .Busy = true}}, 409},
  };
  for (const auto& c : cases) {
    from.terminals = c.terms;
    auto w = from.Do("POST", "/workspaces/app/checkpoint/export");
    EXPECT_EQ(w.Code(), c.want) << w.Body();
    if (c.want == 409) {
      EXPECT_EQ(w.Body(),
                "{\"error\":\"sessions_running\",\"message\":\"Finish the current step and exit this workspace's "
                "terminals before transferring. Their saved conversations will be included.\"}\n");
    }
  }
  // The terminals of the last case are still set and would give 409, so the 404 shows that the
  // missing workspace is noticed first.
  auto missing = from.Do("POST", "/workspaces/none/checkpoint/export");
  EXPECT_EQ(missing.Code(), 404);
}

TEST_F(Move, AnnouncementsAndChunksAreChecked) {
  const std::string cid(32, 'c');
  const std::string sha(64, 'd');
  const auto announce = [&](const Json& body, std::string_view ws = "w") {
    return to.Do("POST", "/workspaces/" + std::string(ws) + "/checkpoint/receive", base::Marshal(body));
  };
  // Each record breaks one rule: an id of 31 characters, an uppercase id, a hash of 63, a size of
  // zero, a size one byte over 528 MiB, a size given as text, and a manifest that is not an
  // object.
  const std::vector<Json> bad = {
      Json{{"id", cid.substr(1)}, {"sha256", sha}, {"size", 10}},
      Json{{"id", std::string(32, 'C')}, {"sha256", sha}, {"size", 10}},
      Json{{"id", cid}, {"sha256", sha.substr(1)}, {"size", 10}},
      Json{{"id", cid}, {"sha256", sha}, {"size", 0}},
      Json{{"id", cid}, {"sha256", sha}, {"size", 553648129}},
      Json{{"id", cid}, {"sha256", sha}, {"size", "10"}},
      Json{{"id", cid}, {"sha256", sha}, {"size", 10}, {"manifest", "x"}},
  };
  for (const auto& b : bad) {
    auto w = announce(b);
    EXPECT_EQ(w.Code(), 400) << base::Marshal(b);
    EXPECT_EQ(w.Body(), "{\"error\":\"bad_checkpoint\",\"message\":\"invalid checkpoint manifest\"}\n");
  }
  EXPECT_EQ(announce(Json{{"id", cid}, {"sha256", sha}, {"size", 10}}, "bad$id").Code(), 400);
  auto big = to.Do("POST", "/workspaces/w/checkpoint/receive", std::string((1 << 20) + 1, ' '));
  EXPECT_EQ(big.Code(), 400);

  // An archive of 2,500,000 bytes comes in three chunks.
  ASSERT_EQ(announce(Json{{"id", cid}, {"sha256", sha}, {"size", 2'500'000}}).Code(), 201);
  const std::string at = "/workspaces/w/checkpoint/" + cid;
  // An offset equal to the size is already out of range, since no byte lies there. Negative,
  // absent and non-numeric offsets get the same answer.
  for (const std::string q : {"?offset=2500000", "?offset=-1", "", "?offset=x"}) {
    auto w = to.Do("PUT", at + q, "x");
    EXPECT_EQ(w.Code(), 400) << q;
    EXPECT_EQ(w.Body(), "{\"error\":\"bad_offset\",\"message\":\"invalid chunk offset\"}\n") << q;
  }
  const std::string mib(1 << 20, 'a');
  // A chunk must have exactly the length its offset calls for: 1 MiB, or the remainder at the end.
  // One byte more and a short first chunk both fail, and so does a full MiB at 2097152, where only
  // 2,500,000 - 2,097,152 = 402,848 bytes remain.
  EXPECT_EQ(parse(to.Do("PUT", at + "?offset=0", mib + "a"))["error"], "bad_chunk");
  EXPECT_EQ(parse(to.Do("PUT", at + "?offset=0", "short"))["error"], "bad_chunk");
  EXPECT_EQ(parse(to.Do("PUT", at + "?offset=2097152", mib))["error"], "bad_chunk");
  EXPECT_EQ(to.Do("PUT", at + "?offset=2097152", std::string(402'848, 'z')).Code(), 204);
  // Chunks in any order; the file is as long as what was written.
  auto tail = to.Do("GET", at + "?offset=2097152");
  EXPECT_EQ(tail.Code(), 200);
  EXPECT_EQ(tail.Body().size(), 402'848u);
  EXPECT_EQ(to.Do("PUT", at + "?offset=0", mib).Code(), 204);
  // The middle chunk was not sent. Writing the tail first left a gap in the file, and the gap
  // reads as zero bytes.
  EXPECT_EQ(to.Do("GET", at + "?offset=1048576").Body(), std::string(1 << 20, '\0'));

  // Addresses that are not checkpoints of this workspace.
  auto short_id = to.Do("GET", "/workspaces/w/checkpoint/" + cid.substr(1) + "?offset=0");
  EXPECT_EQ(short_id.Code(), 404);
  EXPECT_EQ(short_id.Body(), "{\"error\":\"checkpoint_missing\",\"message\":\"invalid checkpoint address\"}\n");
  auto other_ws = to.Do("GET", "/workspaces/v/checkpoint/" + cid + "?offset=0");
  EXPECT_EQ(other_ws.Body(),
            "{\"error\":\"checkpoint_missing\",\"message\":\"checkpoint belongs to another workspace\"}\n");
  // This id is well formed but was not announced, so the reply differs from the one for a
  // malformed address.
  auto no_restore = to.Do("POST", "/workspaces/w/checkpoint/" + std::string(32, 'e') + "/restore");
  EXPECT_EQ(no_restore.Body(), "{\"error\":\"checkpoint_missing\",\"message\":\"receive a checkpoint first\"}\n");
  EXPECT_EQ(to.Do("PATCH", at).Code(), 405);
}

}  // namespace
}  // namespace qvl::wsroutes

namespace qvl::wsroutes {
namespace {

TEST_F(Move, AWorkspaceWithoutConversationsMovesToo) {
  // Must come before the export, which collects the conversations. The whole folder goes, so the
  // export meets a missing directory and not just an empty one.
  ASSERT_TRUE(base::RemoveAll(tmp.sub("home/.claude")));
  Json rec = exportApp();
  // With no conversations the manifest holds null here, not an empty array, and the receiver has
  // to accept that form.
  EXPECT_TRUE(rec["manifest"]["sessions"].is_null()) << rec;
  const std::string cid = rec["id"].as_string();
  receive(rec);
  copyChunks(rec);
  auto done = to.Do("POST", "/workspaces/moved/checkpoint/" + cid + "/restore");
  ASSERT_EQ(done.Code(), 200) << done.Body();
  EXPECT_EQ(*base::ReadFile(to.root + "/moved/a.txt"), "uncommitted\n");
}

}  // namespace
}  // namespace qvl::wsroutes
