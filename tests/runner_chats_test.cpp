// The assistant's stored chats through the built runner: written, read,
// listed, branched and removed over the qor feature's chat routes with
// their file format, modes and limits; a work machine that keeps none;
// and an agent conversation of a workspace adopted as a chat once.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/base/text.hpp"
#include "tests/e2e_support.hpp"

namespace qvl {
namespace {

using namespace std::chrono_literals;
using base::Json;

constexpr std::string_view kToken = "chats-token";
const std::string kSid = "0a0a0a0a-1111-2222-3333-44444444abcd";

struct Chats : ::testing::Test {
  testutil::TempDir home{"chats-e2e"};
  std::string ws = home.sub("ws");
  std::string app = home.sub("code/app");
  std::string chats = base::Join(home.path(), ".quorvel", "chats");

  void SetUp() override {
    ASSERT_TRUE(base::MkdirAll(app, 0755));
    ASSERT_TRUE(base::MkdirAll(ws, 0755));
    e2e::Git(app, {"init", "-q", "-b", "main"});
    ASSERT_EQ(::symlink(app.c_str(), base::Join(ws, "app").c_str()), 0);
  }
  std::unique_ptr<e2e::RunnerProcess> start(std::vector<std::string> extra = {}) {
    return e2e::StartRunnerIn(home, kToken, e2e::RunnerEnv(ws, {"SHELL=/bin/sh"}, std::move(extra)));
  }
  static net::ClientResponse call(const e2e::RunnerProcess& r, const std::string& method, const std::string& path,
                                  std::string body = "",
                                  const std::vector<std::pair<std::string, std::string>>& headers = {}) {
    net::Header more;
    for (const auto& [k, v] : headers) more.Set(k, v);
    if (!body.empty()) more.Set("Content-Type", "application/json");
    return e2e::Call(r, kToken, method, path, std::move(body), 120s, more);
  }
  static void expectErr(const net::ClientResponse& r, int status, const std::string& code, const std::string& what) {
    EXPECT_EQ(r.status, status) << what << ": " << r.body;
    EXPECT_EQ(e2e::BodyJson(r)["error"], code) << what << ": " << r.body;
  }
  // A Claude Code conversation recorded in the workspace's folder.
  void claudeConversation(const std::string& sid) {
    const std::string dir = base::Join(home.path(), ".claude", "projects", "-code-app");
    ASSERT_TRUE(base::MkdirAll(dir, 0755));
    auto line = [](const Json& j) { return base::Marshal(j) + "\n"; };
    const std::string text =
        e2e::ClaudeUserLine(sid, app, "fix <the> login & page") +
        line(Json{{"type", "assistant"},
                  {"timestamp", "2026-12-18T05:00:01Z"},
                  {"message", Json{{"role", "assistant"},
                                   {"model", "claude-test-1"},
                                   {"content", Json::array({Json{{"type", "text"}, {"text", "looking"}},
                                                            Json{{"type", "tool_use"},
                                                                 {"id", "t1"},
                                                                 {"name", "Read"},
                                                                 {"input", Json{{"path", "a"}}}}})}}}}) +
        line(Json{{"type", "user"},
                  {"timestamp", "2026-12-18T05:00:02Z"},
                  {"message", Json{{"role", "user"},
                                   {"content", Json::array({Json{{"type", "tool_result"},
                                                                 {"tool_use_id", "t1"},
                                                                 {"content", "file"}}})}}}}) +
        line(Json{{"type", "system"},
                  {"subtype", "api_error"},
                  {"timestamp", "2026-12-18T05:00:03Z"},
                  {"content", "overloaded"}}) +
        line(Json{{"type", "assistant"},
                  {"timestamp", "2026-12-18T05:00:04Z"},
                  {"message", Json{{"role", "assistant"},
                                   {"content", Json::array({Json{{"type", "text"}, {"text", "fixed"}}})}}}});
    ASSERT_TRUE(base::WriteFileAtomic(base::Join(dir, sid + ".jsonl"), text, 0600));
  }
};

TEST_F(Chats, RoundTripThroughPutGetListBranchAndDelete) {
  auto runner = start();
  EXPECT_EQ(call(*runner, "GET", "/chats").body, "{\"chats\":[]}\n");
  const std::string body =
      R"({"title":"  a <b> & c  ","project":"app","messages":[)"
      R"({"role":"user","text":"how do <tags> & amps   travel?","at":1766034000000,"shown":"how?"},)"
      R"({"role":"assistant","text":"as they are","model":"local/qwen"},)"
      R"({"role":"user","text":"next"}]})";
  auto put = call(*runner, "PUT", "/chats/c1", body);
  ASSERT_EQ(put.status, 200) << put.body;
  EXPECT_EQ(put.body, "{\"ok\":true}\n");

  // The file keeps the characters as they are, one line per value, 0600 in 0700.
  const std::string file = base::Join(chats, "c1.jsonl");
  auto text = base::ReadFile(file);
  ASSERT_TRUE(text);
  const std::vector<std::string> lines = base::Split(base::TrimSuffix(*text, "\n"), "\n");
  ASSERT_EQ(lines.size(), 4u) << *text;
  EXPECT_TRUE(base::Contains(lines[0], R"("title":"a <b> & c")")) << lines[0];
  EXPECT_TRUE(lines[0].starts_with(R"({"v":1,"id":"c1",)")) << lines[0];
  EXPECT_TRUE(base::Contains(lines[0], R"("sync":"local")")) << lines[0];
  EXPECT_EQ(lines[1], R"({"role":"user","text":"how do <tags> & amps   travel?","at":1766034000000,"shown":"how?"})");
  EXPECT_EQ(testutil::ModeOf(file), 0600u);
  EXPECT_EQ(testutil::ModeOf(chats), 0700u);

  // The reply escapes them.
  auto got = call(*runner, "GET", "/chats/c1");
  ASSERT_EQ(got.status, 200) << got.body;
  EXPECT_TRUE(base::Contains(got.body, R"("title":"a \u003cb\u003e \u0026 c")")) << got.body;
  const Json chat = e2e::BodyJson(got);
  EXPECT_EQ(chat["project"], "app");
  EXPECT_EQ(chat["sync"], "local");
  ASSERT_EQ(chat["messages"].size(), 3u);
  EXPECT_EQ(chat["messages"][1]["model"], "local/qwen");

  auto list = e2e::BodyJson(call(*runner, "GET", "/chats"))["chats"];
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["count"], 3);
  EXPECT_EQ(list[0]["preview"], "how do <tags> & amps travel?");

  auto branch = call(*runner, "POST", "/chats/c1/branch", R"({"atTurn":1})");
  ASSERT_EQ(branch.status, 200) << branch.body;
  const Json summary = e2e::BodyJson(branch);
  const std::string new_id = summary["id"].as_string();
  EXPECT_TRUE(new_id.starts_with("chat-") && new_id.size() == 21) << new_id;
  EXPECT_EQ(summary["count"], 2);
  EXPECT_EQ(summary["parent"]["chatId"], "c1");
  EXPECT_EQ(summary["parent"]["turn"], 1);
  expectErr(call(*runner, "POST", "/chats/c1/branch", R"({"atTurn":0,"id":")" + new_id + "\"}"), 409,
            "chat_exists", "branch into a taken id");
  expectErr(call(*runner, "POST", "/chats/c1/branch", R"({"atTurn":3})"), 400, "bad_request", "turn out of range");
  expectErr(call(*runner, "POST", "/chats/c1/branch", R"({"id":"x"})"), 400, "bad_request", "no atTurn");
  EXPECT_EQ(e2e::BodyJson(call(*runner, "GET", "/chats"))["chats"].size(), 2u);

  auto del = call(*runner, "DELETE", "/chats/c1");
  EXPECT_EQ(del.body, "{\"ok\":true}\n");
  expectErr(call(*runner, "GET", "/chats/c1"), 404, "not_found", "after delete");
  expectErr(call(*runner, "DELETE", "/chats/c1"), 404, "not_found", "delete again");
  EXPECT_EQ(call(*runner, "GET", "/chats/" + new_id).status, 200);
  EXPECT_EQ(call(*runner, "POST", "/chats").status, 405);
}

TEST_F(Chats, BodiesIdsAndSizesAreBounded) {
  auto runner = start();
  const std::string eight(size_t{8} << 20, 'x');
  const std::string nine(size_t{9} << 20, 'x');
  struct Case {
    std::string name, method, path, body;
    int status;
    std::string code;
  };
  const std::vector<Case> cases = {
      {"unknown key", "PUT", "/chats/a", R"({"title":"t","sync":"shared"})", 400, "bad_request"},
      {"unknown message key", "PUT", "/chats/a", R"({"messages":[{"role":"user","text":"a","x":1}]})", 400,
       "bad_request"},
      {"two objects", "PUT", "/chats/a", R"({"title":"a"}{"title":"b"})", 400, "bad_request"},
      {"not ended within 9 MiB", "PUT", "/chats/a", R"({"title":")" + nine + R"("})", 400, "bad_request"},
      {"texts over 8 MiB", "PUT", "/chats/a", R"({"messages":[{"role":"user","text":")" + eight + R"("}]})", 413,
       "too_large"},
      {"system role", "PUT", "/chats/a", R"({"messages":[{"role":"system","text":"a"}]})", 400, "bad_request"},
      {"id with a dot", "PUT", "/chats/a.b", R"({"title":"t"})", 400, "bad_request"},
      {"id of 97", "GET", "/chats/" + std::string(97, 'a'), "", 400, "bad_request"},
      {"escaped slash", "GET", "/chats/..%2Fprofile", "", 400, "bad_request"},
      {"branch body over 1 MiB", "POST", "/chats/a/branch", R"({"atTurn":0,"id":")" + std::string(1 << 20, 'a') + "\"}",
       400, "bad_request"},
  };
  for (const auto& c : cases) expectErr(call(*runner, c.method, c.path, c.body), c.status, c.code, c.name);
  // Nothing of the refused writes reached the folder.
  auto names = base::ReadDir(chats);
  EXPECT_TRUE(!names || names->empty());
  // A chat at the limit is kept: texts of 8 MiB less the 48 bytes a message counts.
  const std::string full(eight.size() - 48, 'y');
  auto big = call(*runner, "PUT", "/chats/big", R"({"messages":[{"role":"user","text":")" + full + R"("}]})");
  EXPECT_EQ(big.status, 200) << big.body.substr(0, 200);
}

TEST_F(Chats, AWorkMachineRefusesEveryChatRouteBeforeTouchingAFile) {
  ASSERT_TRUE(base::MkdirAll(base::Join(home.path(), ".quorvel"), 0700));
  ASSERT_TRUE(base::WriteFileAtomic(base::Join(home.path(), ".quorvel", "profile.json"), "{\"privacy\":\"work\"}\n",
                                    0600));
  claudeConversation(kSid);
  auto runner = start({"QUORVEL_THREADS_REMOTE=0"});
  const std::vector<std::pair<std::string, std::string>> routes = {
      {"GET", "/chats"},           {"GET", "/chats/a"}, {"PUT", "/chats/a"}, {"DELETE", "/chats/a"},
      {"POST", "/chats/a/branch"}, {"POST", "/workspaces/app/sessions/" + kSid + "/adopt"}};
  for (const auto& [method, path] : routes) {
    auto r = call(*runner, method, path, method == "PUT" ? R"({"title":"t"})" : "");
    expectErr(r, 403, "machine_is_work", method + " " + path);
    EXPECT_EQ(e2e::BodyJson(r)["message"], "this is a work machine: personal QOR chats are not kept here");
  }
  // A relayed adoption meets the remote-access refusal first.
  expectErr(call(*runner, "POST", "/workspaces/app/sessions/" + kSid + "/adopt", "", {{"X-Quorvel-Via", "relay"}}),
            403, "threads_remote_off", "relayed adoption");
  EXPECT_FALSE(base::Exists(chats));
}

TEST_F(Chats, AConversationIsAdoptedOnceAsAChat) {
  claudeConversation(kSid);
  auto runner = start({"QUORVEL_THREADS_REMOTE=0"});
  const std::string adopt = "/workspaces/app/sessions/" + kSid + "/adopt";
  // Closed to remote access: a relayed adoption is refused, the person's own is not.
  expectErr(call(*runner, "POST", adopt, "", {{"X-Quorvel-Via", "relay"}}), 403, "threads_remote_off", "relayed");
  EXPECT_FALSE(base::Exists(chats));

  auto first = call(*runner, "POST", adopt);
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(e2e::BodyJson(first), (Json{{"id", "sess-" + kSid}, {"turns", 4}, {"agent", "claude"}}));
  expectErr(call(*runner, "POST", adopt), 409, "already_adopted", "second adoption");
  EXPECT_EQ(e2e::BodyJson(call(*runner, "POST", adopt))["message"],
            "this conversation is already a chat here: sess-" + kSid);

  const Json chat = e2e::BodyJson(call(*runner, "GET", "/chats/sess-" + kSid));
  EXPECT_EQ(chat["project"], "app");
  EXPECT_EQ(chat["origin"]["agent"], "claude");
  EXPECT_EQ(chat["origin"]["sessionId"], kSid);
  EXPECT_TRUE(chat["origin"].items().size() == 3 && !chat["origin"]["adoptedAt"].as_string().empty())
      << base::Marshal(chat);
  const Json& m = chat["messages"];
  ASSERT_EQ(m.size(), 4u) << base::Marshal(chat);
  EXPECT_EQ(m[0], (Json{{"role", "user"}, {"text", "fix <the> login & page"}, {"at", 1797570000000}}));
  EXPECT_EQ(m[1]["text"], "looking");
  EXPECT_EQ(m[2], (Json{{"role", "assistant"}, {"text", "overloaded"}, {"at", 1797570003000}, {"service", true}}));
  EXPECT_EQ(m[3]["text"], "fixed");
  auto list = e2e::BodyJson(call(*runner, "GET", "/chats"))["chats"];
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["preview"], "fix <the> login & page");

  // The session id's shape is checked; upper-case hex is one.
  expectErr(call(*runner, "POST", "/workspaces/app/sessions/0a0a0a0a111122223333444444444444/adopt"), 400,
            "bad_request", "no dashes");
  expectErr(call(*runner, "POST", "/workspaces/app/sessions/0A0A0A0A-1111-2222-3333-44444444ABCE/adopt"), 404,
            "not_found", "upper case, no such session");
  expectErr(call(*runner, "POST", "/workspaces/nope/sessions/" + kSid + "/adopt"), 404, "not_found",
            "no such workspace");
}

}  // namespace
}  // namespace qvl
