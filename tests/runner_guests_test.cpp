// Guest turns through the built runner: the refusals of a turn in the
// order the route gives them, the Linux cage's need of a lent login, and a
// revocation that removes the pass's folder and refuses the asks still on
// their way.
#include <gtest/gtest.h>

#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/proc/proc.hpp"
#include "runner/internal/workspaces/fakeagent/fakeagent.hpp"
#include "tests/e2e_support.hpp"

namespace qvl {
namespace {

using namespace std::chrono_literals;
using base::Json;

constexpr std::string_view kToken = "guests-token";

Json json(const net::ClientResponse& r) {
  auto j = base::Unmarshal(r.body);
  return j ? *j : Json();
}

std::string ask(std::string_view grant, std::string_view cli, std::string_view prompt) {
  return base::Marshal(Json::object({{"grant", grant}, {"cli", cli}, {"prompt", prompt}}));
}

struct Guests : ::testing::Test {
  testutil::TempDir home{"guests-e2e"};
  std::string claude = fakeagent::Install(home.sub("bin"), "claude");
  std::string codex = fakeagent::Install(home.sub("bin"), "codex");

  std::unique_ptr<e2e::RunnerProcess> start() {
    auto r = std::make_unique<e2e::RunnerProcess>(e2e::RunnerOptions{
        .exe = "",
        .home = home.path(),
        .token = std::string(kToken),
        .env = {"WORKSPACES_DIR=" + home.sub("ws"), "CLAUDE_BIN=" + claude, "CODEX_BIN=" + codex,
                "RUNNER_SELF_SWAP=off", "QVL_WIPGUARD=0", "SHELL=/bin/sh"},
        .port = 0,
        .pipe_stderr = false,
        .dir = home.path()});
    EXPECT_TRUE(r->WaitHealthy());
    return r;
  }
  net::ClientResponse call(const e2e::RunnerProcess& r, std::string method, std::string path, std::string body) {
    return e2e::Call(r, kToken, std::move(method), std::move(path), std::move(body), 60s);
  }
};

TEST_F(Guests, TurnsAreRefusedInTheirOrder) {
  auto runner = start();
  // This runner lends no login to a cage yet: on Linux every kind needs
  // one, behind bubblewrap.
  const bool bwrap = proc::LookPathIn("bwrap", "/usr/bin:/bin").has_value();
  const std::string claude_code = bwrap ? "guest_claude_resting" : "guest_isolation_unavailable";
  const std::string codex_code = bwrap ? "guest_codex_resting" : "guest_isolation_unavailable";
  struct Case {
    std::string name, body;
    int status;
    std::string code, message;
  };
  const std::vector<Case> cases = {
      {"not JSON", "grant=pass-e2e-1", 400, "bad_body", "body must be JSON with `grant`, `cli` and `prompt`"},
      {"prompt of another kind", R"({"grant":"pass-e2e-1","cli":"claude","prompt":[]})", 400, "bad_body",
       "body must be JSON with `grant`, `cli` and `prompt`"},
      {"short pass", ask("pass-e2", "claude", "hi"), 400, "bad_request",
       "`grant` must be an id, `cli` claude or codex, and `prompt` non-empty"},
      {"pass with an underscore", ask("pass_e2e_1", "claude", "hi"), 400, "bad_request",
       "`grant` must be an id, `cli` claude or codex, and `prompt` non-empty"},
      {"unknown agent", ask("pass-e2e-1", "gemini", "hi"), 400, "bad_request",
       "`grant` must be an id, `cli` claude or codex, and `prompt` non-empty"},
      {"prompt one byte too long", ask("pass-e2e-1", "claude", std::string(65537, 'x')), 413, "prompt_too_long",
       "the conversation is too long for one turn"},
      {"largest prompt", ask("pass-e2e-1", "claude", std::string(65536, 'x')), bwrap ? 503 : 501, claude_code, ""},
      {"claude", ask("pass-e2e-1", "claude", "hi"), bwrap ? 503 : 501, claude_code,
       bwrap ? "the owner's Claude on this machine is resting right now, please try again a bit later" : ""},
      {"claude-code", ask("pass-e2e-1", "claude-code", "hi"), bwrap ? 503 : 501, claude_code, ""},
      {"codex", ask("pass-e2e-1", "codex", "hi"), bwrap ? 503 : 501, codex_code,
       bwrap ? "the owner's Codex on this machine is resting right now, please try again a bit later" : ""},
  };
  for (const auto& c : cases) {
    auto resp = call(*runner, "POST", "/guest/ask", c.body);
    EXPECT_EQ(resp.status, c.status) << c.name << ": " << resp.body;
    EXPECT_EQ(json(resp)["error"], c.code) << c.name;
    if (!c.message.empty()) EXPECT_EQ(json(resp)["message"], c.message) << c.name;
  }
  EXPECT_FALSE(base::Exists(home.sub(".quorvel/guests"))) << "no refused turn makes a folder";
  EXPECT_EQ(call(*runner, "GET", "/guest/ask", "").status, 405);
  net::ClientRequest anonymous;
  anonymous.method = "POST";
  anonymous.url = runner->Base() + "/guest/ask";
  anonymous.body = ask("pass-e2e-1", "claude", "hi");
  auto refused = net::Client().Do(Context::Background(), anonymous);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 401);

  // A work machine never runs a guest, whatever is asked.
  ASSERT_TRUE(base::MkdirAll(home.sub(".quorvel"), 0700));
  ASSERT_TRUE(base::WriteFileAtomic(home.sub(".quorvel/profile.json"), "{\"privacy\":\"work\"}\n", 0600));
  auto work = call(*runner, "POST", "/guest/ask", "not even JSON");
  EXPECT_EQ(work.status, 403);
  EXPECT_EQ(json(work), (Json{{"error", "machine_is_work"}, {"message", "this is a work machine: guests never run here"}}));
}

TEST_F(Guests, RevocationRemovesThePassFolderAndRefusesLateAsks) {
  auto runner = start();
  const std::string folder = home.sub(".quorvel/guests/pass-e2e-2");
  const std::string other = home.sub(".quorvel/guests/pass-e2e-3");
  ASSERT_TRUE(base::MkdirAll(base::Join(folder, "work"), 0700));
  ASSERT_TRUE(base::WriteFileAtomic(base::Join(folder, "work", "notes.txt"), "kept between turns\n", 0600));
  ASSERT_TRUE(base::MkdirAll(other, 0700));

  for (auto bad : {"", "{", R"({"grant":"short"})", R"({"grant":["pass-e2e-2"]})", R"({"grant":"../guests"})"}) {
    auto resp = call(*runner, "POST", "/guest/cancel", bad);
    EXPECT_EQ(resp.status, 400) << bad;
    EXPECT_EQ(json(resp), (Json{{"error", "bad_request"}, {"message", "body must be JSON with a `grant` id"}})) << bad;
  }
  auto gone = call(*runner, "POST", "/guest/cancel", R"({"grant":"pass-e2e-2"})");
  ASSERT_EQ(gone.status, 200) << gone.body;
  EXPECT_EQ(json(gone), (Json{{"ok", true}}));
  EXPECT_FALSE(base::Exists(folder));
  EXPECT_TRUE(base::Exists(other)) << "another pass keeps its folder";

  auto late = call(*runner, "POST", "/guest/ask", ask("pass-e2e-2", "claude", "hi"));
  EXPECT_EQ(late.status, 410) << late.body;
  EXPECT_EQ(json(late), (Json{{"error", "grant_cancelled"}, {"message", "this pass was revoked on this machine"}}));
  auto unrelated = call(*runner, "POST", "/guest/ask", ask("pass-e2e-3", "gemini", "hi"));
  EXPECT_EQ(unrelated.status, 400) << "another pass is not revoked: " << unrelated.body;
}

}  // namespace
}  // namespace qvl
