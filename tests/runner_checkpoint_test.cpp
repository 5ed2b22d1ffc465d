// Moving a workspace between two built runners, each with its own home and
// workspaces folder: export on the one, receive, chunks and restore on the
// other, with the conversation held for the folder; and a hostile archive
// sent to the receiving runner, which must refuse it without writing
// anything outside its scratch folder.
#include <gtest/gtest.h>

#include <string>

#include "platform/base/crypto.hpp"
#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/base/text.hpp"
#include "platform/testutil/tarfile.hpp"
#include "tests/e2e_support.hpp"

namespace qvl {
namespace {

using base::Json;

struct Machine : e2e::WorkspacesRunner {
  Machine() : WorkspacesRunner("checkpoint-e2e-") { Start(); }
};

std::string claudeFolder(std::string path) {
  for (char& c : path) {
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '-';
  }
  return path;
}

TEST(RunnerCheckpoint, AWorkspaceMovesToAnotherRunnerWithItsConversation) {
  Machine a;
  Machine b;
  const std::string repo = a.ws + "/app";
  ASSERT_NO_FATAL_FAILURE(e2e::CommitFirst(repo, {{"main.c", "int main;\n"}}));
  const std::string head = e2e::Git(repo, {"rev-parse", "HEAD"});
  ASSERT_TRUE(base::WriteFileAtomic(repo + "/main.c", "int main(void);\n"));
  ASSERT_TRUE(base::WriteFileAtomic(repo + "/new.txt", "untracked\n"));
  const std::string sid = "11111111-2222-4333-8444-555555555555";
  const std::string log = a.home.sub(".claude/projects/" + claudeFolder(repo) + "/" + sid + ".jsonl");
  ASSERT_TRUE(base::MkdirAll(base::Dir(log), 0700));
  ASSERT_TRUE(base::WriteFileAtomic(log, "{\"cwd\":\"" + repo + "\",\"type\":\"user\"}\n{\"cwd\":\"" + repo +
                                             "/sub\",\"type\":\"user\"}\n"));

  // The routes stand behind the runner's guard.
  net::ClientRequest bare;
  bare.method = "POST";
  bare.url = a.runner->Base() + "/workspaces/app/checkpoint/export";
  auto no_token = net::Client().Do(Context::Background(), bare);
  ASSERT_TRUE(no_token);
  EXPECT_EQ(no_token->status, 401);

  auto exported = a.Call("POST", "/workspaces/app/checkpoint/export");
  ASSERT_EQ(exported.status, 201) << exported.body;
  Json rec = e2e::BodyJson(exported);
  EXPECT_EQ(rec["manifest"]["head"], head);
  const std::string carried = "\"sessions\":[{\"agent\":\"claude\",\"id\":\"" + sid + "\"}]";
  EXPECT_TRUE(base::Contains(base::Marshal(rec["manifest"]), carried)) << exported.body;
  const std::string cid = rec["id"].as_string();

  auto announced = b.Call("POST", "/workspaces/moved/checkpoint/receive", base::Marshal(rec));
  ASSERT_EQ(announced.status, 201) << announced.body;
  for (int64_t off = 0; off < rec["size"].as_int(); off += int64_t{1} << 20) {
    auto chunk = a.Call("GET", "/workspaces/app/checkpoint/" + cid + "?offset=" + std::to_string(off));
    ASSERT_EQ(chunk.status, 200) << chunk.body;
    auto put = b.Call("PUT", "/workspaces/moved/checkpoint/" + cid + "?offset=" + std::to_string(off), chunk.body);
    ASSERT_EQ(put.status, 204) << put.body;
  }
  auto restored = b.Call("POST", "/workspaces/moved/checkpoint/" + cid + "/restore");
  ASSERT_EQ(restored.status, 200) << restored.body;
  EXPECT_EQ(e2e::BodyJson(restored)["restored"], true);

  const std::string dest = b.ws + "/moved";
  EXPECT_EQ(e2e::Git(dest, {"rev-parse", "HEAD"}), head);
  EXPECT_EQ(e2e::Git(dest, {"status", "--porcelain"}), "M main.c\n?? new.txt");
  auto moved_log = base::ReadFile(b.home.sub(".claude/projects/" + claudeFolder(dest) + "/" + sid + ".jsonl"));
  ASSERT_TRUE(moved_log);
  EXPECT_EQ(*moved_log,
            "{\"cwd\":\"" + dest + "\",\"type\":\"user\"}\n{\"cwd\":\"" + dest + "/sub\",\"type\":\"user\"}\n");
  // The receiving runner serves the new workspace.
  auto list = b.Call("GET", "/workspaces");
  EXPECT_TRUE(base::Contains(list.body, "\"id\":\"moved\"")) << list.body;
  // The exporting runner forgets its checkpoint on request.
  EXPECT_EQ(a.Call("DELETE", "/workspaces/app/checkpoint/" + cid).status, 204);
  EXPECT_EQ(a.Call("GET", "/workspaces/app/checkpoint/" + cid + "?offset=0").status, 404);
}

TEST(RunnerCheckpoint, AWorkspaceWithoutConversationsMovesAndAResumedMoveRepeatsItsSteps) {
  Machine a;
  Machine b;
  const std::string repo = a.ws + "/app";
  ASSERT_NO_FATAL_FAILURE(e2e::CommitFirst(repo, {{"a.txt", "one\n"}}));
  auto exported = a.Call("POST", "/workspaces/app/checkpoint/export");
  ASSERT_EQ(exported.status, 201) << exported.body;
  Json rec = e2e::BodyJson(exported);
  EXPECT_TRUE(rec["manifest"]["sessions"].is_null()) << exported.body;
  const std::string cid = rec["id"].as_string();
  for (int want : {201, 200}) {
    auto announced = b.Call("POST", "/workspaces/moved/checkpoint/receive", base::Marshal(rec));
    ASSERT_EQ(announced.status, want) << announced.body;
  }
  auto chunk = a.Call("GET", "/workspaces/app/checkpoint/" + cid + "?offset=0");
  ASSERT_EQ(chunk.status, 200);
  ASSERT_EQ(int64_t(chunk.body.size()), rec["size"].as_int());
  EXPECT_EQ(b.Call("POST", "/workspaces/moved/checkpoint/" + cid + "/restore").status, 409);
  ASSERT_EQ(b.Call("PUT", "/workspaces/moved/checkpoint/" + cid + "?offset=0", chunk.body).status, 204);
  for (int i = 0; i < 2; ++i) {
    auto restored = b.Call("POST", "/workspaces/moved/checkpoint/" + cid + "/restore");
    ASSERT_EQ(restored.status, 200) << restored.body;
  }
  EXPECT_EQ(*base::ReadFile(b.ws + "/moved/a.txt"), "one\n");
}

TEST(RunnerCheckpoint, AnIdleShellLetsAnExportGoAndAShellRunningAProgramStopsIt) {
  e2e::WorkspacesRunner m("checkpoint-e2e-");
  const std::string repo = m.ws + "/app";
  ASSERT_TRUE(base::MkdirAll(repo, 0755));
  e2e::Git(repo, {"init", "-q", "-b", "main"});
  e2e::Git(repo, {"commit", "-q", "--allow-empty", "-m", "first"});
  ASSERT_TRUE(m.Start({"SHELL=/bin/sh"}));
  auto term = m.Call("POST", "/workspaces/app/terms", R"({"cmd":"shell"})");
  ASSERT_EQ(term.status, 201) << term.body;
  const std::string sid = e2e::BodyJson(term)["sid"].as_string();
  // Once its prompt is old news, a waiting shell is no obstacle.
  int status = 0;
  EXPECT_TRUE(testutil::Eventually([&] {
    status = m.Call("POST", "/workspaces/app/checkpoint/export").status;
    return status == 201;
  }, std::chrono::seconds(40))) << status;
  ASSERT_EQ(m.Call("POST", "/workspaces/app/terms/" + sid + "/input", R"({"input":"sleep 30\r"})").status, 200);
  net::ClientResponse refused;
  EXPECT_TRUE(testutil::Eventually([&] {
    refused = m.Call("POST", "/workspaces/app/checkpoint/export");
    return refused.status == 409;
  }, std::chrono::seconds(20))) << refused.status << " " << refused.body;
  EXPECT_EQ(e2e::BodyJson(refused)["error"], "sessions_running");
}

TEST(RunnerCheckpoint, AHostileArchiveIsRefusedAndWritesNothingOutside) {
  Machine b;
  const std::string manifest = "{\"version\":1,\"project\":\"/old/app\",\"head\":\"" + std::string(40, 'a') +
                               "\",\"branch\":\"main\",\"created\":\"2026-01-02T03:04:05Z\",\"sessions\":null}";
  struct Case {
    std::vector<testutil::TarMember> members;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{{.name = "worktree/../../../../escaped", .data = "x"}, {.name = "manifest.json", .data = manifest}},
       "invalid checkpoint entry"},
      {{{.name = "worktree/l", .type = '2', .link = b.home.sub("target")}, {.name = "manifest.json", .data = manifest}},
       "invalid checkpoint entry"},
      {{{.name = "worktree/.git/hooks/post-checkout", .data = "#!/bin/sh\ntouch /tmp/pwned\n", .mode = 0755},
        {.name = "manifest.json", .data = manifest}},
       "checkpoint must not replace git metadata"},
      {{{.name = "notes.txt", .data = "x"}, {.name = "manifest.json", .data = manifest}}, "unknown checkpoint entry"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string tar = testutil::Tar(c.members);
    const std::string cid = std::string(31, '0') + static_cast<char>('0' + ++n);
    const std::string ws = "hostile" + std::to_string(n);
    const Json rec{{"id", cid}, {"sha256", base::Sha256Hex(tar)}, {"size", int64_t(tar.size())}};
    ASSERT_EQ(b.Call("POST", "/workspaces/" + ws + "/checkpoint/receive", base::Marshal(rec)).status, 201);
    for (size_t off = 0; off < tar.size(); off += size_t{1} << 20) {
      auto put = b.Call("PUT", "/workspaces/" + ws + "/checkpoint/" + cid + "?offset=" + std::to_string(off),
                        tar.substr(off, size_t{1} << 20));
      ASSERT_EQ(put.status, 204) << put.body;
    }
    auto r = b.Call("POST", "/workspaces/" + ws + "/checkpoint/" + cid + "/restore");
    EXPECT_EQ(r.status, 409) << r.body;
    EXPECT_EQ(e2e::BodyJson(r)["error"], "restore_failed") << r.body;
    EXPECT_EQ(e2e::BodyJson(r)["message"], c.message) << r.body;
    EXPECT_FALSE(base::Exists(b.ws + "/" + ws));
  }
  // Nothing escaped: the workspaces folder holds only the checkpoint
  // folder, and that only archives and records, no scratch folder.
  auto top = base::ReadDir(b.ws);
  ASSERT_TRUE(top);
  ASSERT_EQ(top->size(), 1u);
  EXPECT_EQ((*top)[0].name, ".checkpoints");
  auto kept = base::ReadDir(b.ws + "/.checkpoints");
  ASSERT_TRUE(kept);
  for (const auto& e : *kept) EXPECT_TRUE(e.name.ends_with(".tar") || e.name.ends_with(".json")) << e.name;
  EXPECT_FALSE(base::Exists(b.home.sub("escaped")));
  EXPECT_FALSE(base::Exists(b.home.path() + "/../escaped"));
  EXPECT_FALSE(base::Exists("/tmp/pwned"));
}

}  // namespace
}  // namespace qvl
