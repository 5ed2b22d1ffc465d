// The agent conversations of a workspace and of the machine through the
// built runner, with Claude Code and Codex conversation files under a
// temporary home: the merged lists, what relayed requests see, the
// transcript pages and the transcript stream as the file grows.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <thread>

#include <fmt/format.h>

#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/base/text.hpp"
#include "platform/base/time.hpp"
#include "platform/proc/proc.hpp"
#include "platform/testutil/fixture.hpp"
#include "tests/e2e_support.hpp"

namespace qvl {
namespace {

using namespace std::chrono_literals;
using base::Json;

constexpr std::string_view kToken = "conv-token";
// Claude Code conversations: in the workspace app, in the workspace lib
// nested inside it, and in a folder of no workspace; a Codex one in app.
const std::string kApp = "0a0a0a0a-1111-2222-3333-444444444444";
const std::string kLib = "0b0b0b0b-1111-2222-3333-444444444444";
const std::string kOther = "0c0c0c0c-1111-2222-3333-444444444444";
const std::string kCodex = "0d0d0d0d-1111-2222-3333-444444444444";
const std::string kSecret = "ghp_0123456789abcdefghijklmnopqrstuvwxyzAB";

// The person's line of session `id` in `cwd`, on branch main.
std::string userLine(const std::string& id, const std::string& cwd, const std::string& text) {
  return e2e::ClaudeUserLine(id, cwd, text, "main");
}

void setMtime(const std::string& path, base::Time t) {
  ASSERT_TRUE(testutil::SetFileTime(path, base::Time::FromUnix(t.Unix())));
}

// The ids of a list, in order.
std::vector<std::string> ids(const Json& list) {
  std::vector<std::string> out;
  for (const auto& e : list.as_array()) out.push_back(e["id"].as_string());
  return out;
}

const Json* entry(const Json& list, const std::string& id) {
  for (const auto& e : list.as_array()) {
    if (e["id"] == id) return &e;
  }
  return nullptr;
}

// A transcript stream read in the background, its pages parsed.
class Stream {
 public:
  Stream(const e2e::RunnerProcess& r, const std::string& path) : stream_(r, kToken, path) {}
  // The pages so far, once there are at least `n`.
  std::vector<Json> waitPages(size_t n, std::chrono::milliseconds limit = 60s) {
    (void)testutil::Eventually([&] { return pages().size() >= n; }, limit);
    return pages();
  }
  // The pages so far, each null when it is not JSON.
  std::vector<Json> pages() const {
    std::vector<Json> out;
    for (const auto& ev : stream_.Events()) {
      if (ev.event != "page") continue;
      auto page = base::Unmarshal(ev.data);
      out.push_back(page ? *page : Json());
    }
    return out;
  }
  std::string raw() const { return stream_.Raw(); }

 private:
  e2e::EventStream stream_;
};

struct Conversations : ::testing::Test {
  testutil::TempDir home{"conv-e2e"};
  std::string ws = home.sub("ws");
  std::string app = home.sub("code/app");
  std::string lib = base::Join(app, "lib");
  std::string projects = base::Join(home.path(), ".claude", "projects", "-code");
  base::Time now = base::Time::Now();

  void SetUp() override {
    ASSERT_TRUE(base::MkdirAll(base::Join(lib, "src"), 0755));
    ASSERT_TRUE(base::MkdirAll(ws, 0755));
    ASSERT_TRUE(base::MkdirAll(projects, 0755));
    e2e::Git(app, {"init", "-q", "-b", "main"});
    e2e::Git(lib, {"init", "-q", "-b", "main"});
    // Both workspaces are links to the person's folders, as linked
    // workspaces are.
    ASSERT_EQ(::symlink(app.c_str(), base::Join(ws, "app").c_str()), 0);
    ASSERT_EQ(::symlink(lib.c_str(), base::Join(ws, "lib").c_str()), 0);
    claude(kApp, app, "fix the login page", now.Add(-1h));
    claude(kLib, base::Join(lib, "src"), "tidy the library", now.Add(-3h));
    claude(kOther, home.sub("elsewhere"), "not in any workspace", now.Add(-10min));
    const std::string codex_dir = base::Join(home.path(), ".codex", "sessions", "2026", "12", "18");
    ASSERT_TRUE(base::MkdirAll(codex_dir, 0755));
    const std::string codex = base::Join(codex_dir, "rollout-2026-12-18T05-00-00-" + kCodex + ".jsonl");
    put(codex,
        base::Marshal(Json{{"type", "session_meta"}, {"payload", Json{{"id", kCodex}, {"cwd", app}}}}) + "\n" +
            base::Marshal(Json{{"type", "response_item"},
                               {"payload", Json{{"type", "message"},
                                                {"role", "user"},
                                                {"content", Json::array({Json{{"type", "input_text"},
                                                                              {"text", "use " + kSecret}}})}}}}) +
            "\n");
    setMtime(codex, now.Add(-2h));
  }
  void put(const std::string& path, const std::string& text) {
    ASSERT_TRUE(base::WriteFileAtomic(path, text, 0644)) << path;
  }
  std::string claudeFile(const std::string& id) const { return base::Join(projects, id + ".jsonl"); }
  void claude(const std::string& id, const std::string& cwd, const std::string& first, base::Time at) {
    put(claudeFile(id), userLine(id, cwd, first) + e2e::ClaudeAnswerLine("done: " + first));
    setMtime(claudeFile(id), at);
  }
  void append(const std::string& id, const std::string& text) {
    int fd = ::open(claudeFile(id).c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fd);
  }
  std::unique_ptr<e2e::RunnerProcess> start(std::vector<std::string> extra = {}) {
    return e2e::StartRunnerIn(home, kToken, e2e::RunnerEnv(ws, {"SHELL=/bin/sh"}, std::move(extra)));
  }
  static net::ClientResponse get(const e2e::RunnerProcess& r, const std::string& path,
                                 const e2e::Fields& headers = {}) {
    return e2e::Call(r, kToken, "GET", path, "", 60s, headers);
  }
};

TEST_F(Conversations, ListsMergeTabsRecordsAndConversationFiles) {
  auto runner = start();
  // One tab that lives and one that ended.
  auto live = e2e::Call(*runner, kToken, "POST", "/workspaces/app/terms", R"({"cmd":"shell"})");
  ASSERT_EQ(live.status, 201) << live.body;
  const std::string tab = e2e::BodyJson(live)["sid"].as_string();
  auto gone = e2e::Call(*runner, kToken, "POST", "/workspaces/app/terms", R"({"cmd":"shell"})");
  ASSERT_EQ(gone.status, 201) << gone.body;
  const std::string ended = e2e::BodyJson(gone)["sid"].as_string();
  ASSERT_EQ(e2e::Call(*runner, kToken, "DELETE", "/workspaces/app/terms/" + ended).status, 200);

  Json list;
  ASSERT_TRUE(testutil::Eventually(
      [&] {
        list = e2e::BodyJson(get(*runner, "/workspaces/app/sessions"))["sessions"];
        const Json* rec = entry(list, ended);
        return rec != nullptr && (*rec)["kind"] == "record";
      },
      60s))
      << base::Marshal(list);
  // The workspace's own list holds every conversation inside its folder,
  // the nested workspace's too; the tab that lives is listed once.
  const std::vector<std::string> got = ids(list);
  EXPECT_EQ(std::count(got.begin(), got.end(), tab), 1);
  const std::vector<std::string> files(got.end() - 3, got.end());
  EXPECT_EQ(files, (std::vector<std::string>{kApp, kCodex, kLib})) << base::Marshal(list);
  EXPECT_EQ(entry(list, kOther), nullptr);
  const Json& shell = *entry(list, tab);
  EXPECT_EQ(shell["kind"], "shell");
  EXPECT_EQ(shell["agent"], "shell");
  EXPECT_EQ(shell["live"], true);
  EXPECT_EQ(shell["project"], "app");
  EXPECT_EQ((*entry(list, ended))["live"], false);
  const Json& first = *entry(list, kApp);
  EXPECT_EQ(first["kind"], "agent");
  EXPECT_EQ(first["agent"], "claude");
  EXPECT_EQ(first["title"], "fix the login page");
  EXPECT_EQ(first["project"], app);
  EXPECT_EQ(first["branch"], "main");
  EXPECT_EQ(first["live"], false);
  // A key pasted into a conversation is not shown in its title.
  const Json& codex = *entry(list, kCodex);
  EXPECT_EQ(codex["agent"], "codex");
  EXPECT_FALSE(base::Contains(codex["title"].as_string(), kSecret)) << codex["title"].as_string();
  EXPECT_TRUE(base::Contains(codex["title"].as_string(), "use ")) << codex["title"].as_string();

  // The limit keeps the most recent (the two tabs, whose order moves with
  // the live one's output); one that is not a number keeps all.
  std::vector<std::string> two = ids(e2e::BodyJson(get(*runner, "/workspaces/app/sessions?limit=2"))["sessions"]);
  std::sort(two.begin(), two.end());
  std::vector<std::string> tabs = {tab, ended};
  std::sort(tabs.begin(), tabs.end());
  EXPECT_EQ(two, tabs);
  EXPECT_EQ(e2e::BodyJson(get(*runner, "/workspaces/app/sessions?limit=x"))["sessions"].size(), got.size());

  // The machine's list gives the nested workspace its own conversation and
  // leaves out the one of no workspace.
  const Json all = e2e::BodyJson(get(*runner, "/sessions"))["sessions"];
  ASSERT_NE(entry(all, kLib), nullptr) << base::Marshal(all);
  EXPECT_EQ((*entry(all, kLib))["workspaceId"], "lib");
  EXPECT_EQ((*entry(all, kApp))["workspaceId"], "app");
  EXPECT_EQ((*entry(all, kCodex))["workspaceId"], "app");
  EXPECT_EQ((*entry(all, tab))["workspaceId"], "app");
  EXPECT_EQ(entry(all, kOther), nullptr);
  EXPECT_EQ(ids(all).size(), got.size());
  const std::vector<std::string> one = ids(e2e::BodyJson(get(*runner, "/sessions?limit=1"))["sessions"]);
  ASSERT_EQ(one.size(), 1U);
  EXPECT_TRUE(one[0] == tab || one[0] == ended) << one[0];

  // Relayed: without a shared journal no titles and no previews; with it,
  // in a personal folder, the titles.
  for (const std::string& path : {std::string("/workspaces/app/sessions"), std::string("/sessions")}) {
    const Json hidden = e2e::BodyJson(get(*runner, path, {{"X-Quorvel-Via", "relay"}}))["sessions"];
    ASSERT_EQ(hidden.size(), got.size()) << path;
    for (const auto& e : hidden.as_array()) {
      EXPECT_EQ(e["title"], "Private conversation") << path << " " << base::Marshal(e);
      EXPECT_EQ(e.find("preview"), nullptr) << path << " " << base::Marshal(e);
    }
    const Json shared =
        e2e::BodyJson(get(*runner, path, {{"X-Quorvel-Via", "relay"}, {"X-Quorvel-Journal", "shared"}}))["sessions"];
    EXPECT_EQ((*entry(shared, kApp))["title"], "fix the login page") << path;
  }
  // A work folder keeps its titles on the machine even for a shared journal.
  put(base::Join(home.path(), ".quorvel", "zones.json"),
      base::Marshal(Json{{"mode", "strict"},
                         {"entries", Json::array({Json{{"prefix", app},
                                                       {"zone", "work"},
                                                       {"addedAt", "2026-12-01T00:00:00Z"}}})}}));
  const Json work = e2e::BodyJson(get(*runner, "/workspaces/app/sessions",
                             {{"X-Quorvel-Via", "relay"}, {"X-Quorvel-Journal", "shared"}}))["sessions"];
  EXPECT_EQ((*entry(work, kApp))["title"], "Private conversation");
  // The person's own requests see them still.
  EXPECT_EQ((*entry(e2e::BodyJson(get(*runner, "/workspaces/app/sessions"))["sessions"], kApp))["title"],
            "fix the login page");
  (void)e2e::Call(*runner, kToken, "DELETE", "/workspaces/app/terms/" + tab);
}

TEST_F(Conversations, TranscriptPagesAndTheirRefusals) {
  append(kApp, base::Marshal(Json{{"type", "user"},
                                  {"timestamp", "2026-12-18T05:00:02Z"},
                                  {"message", Json{{"role", "user"}, {"content", "token " + kSecret}}}}) +
                   "\n");
  auto runner = start();
  auto resp = get(*runner, "/workspaces/app/sessions/" + kApp + "/transcript");
  ASSERT_EQ(resp.status, 200) << resp.body;
  Json page = e2e::BodyJson(resp);
  ASSERT_EQ(page["items"].size(), 3U) << resp.body;
  EXPECT_EQ(page["items"][0]["kind"], "user");
  EXPECT_EQ(page["items"][0]["text"], "fix the login page");
  EXPECT_EQ(page["items"][1]["kind"], "assistant");
  EXPECT_EQ(page["next"], 3);
  EXPECT_EQ(page["agent"], "claude");
  EXPECT_EQ(page["model"], "claude-test-1");
  EXPECT_EQ(page["live"], false);
  EXPECT_EQ(page["busy"], false);
  EXPECT_NE(page.find("context"), nullptr);
  // The person's own request sees the text as written; a relayed one
  // through the secret mask.
  EXPECT_EQ(page["items"][2]["text"], "token " + kSecret);
  const Json relayed = e2e::BodyJson(get(*runner, "/workspaces/app/sessions/" + kApp + "/transcript",
                                {{"X-Quorvel-Via", "relay"}}));
  EXPECT_FALSE(base::Contains(relayed["items"][2]["text"].as_string(), kSecret)) << base::Marshal(relayed);

  // Later pages start after `after`.
  page = e2e::BodyJson(get(*runner, "/workspaces/app/sessions/" + kApp + "/transcript?after=2"));
  ASSERT_EQ(page["items"].size(), 1U);
  EXPECT_EQ(page["items"][0]["seq"], 3);
  // A Codex conversation, and the nested workspace's own.
  page = e2e::BodyJson(get(*runner, "/workspaces/app/sessions/" + kCodex + "/transcript"));
  EXPECT_EQ(page["agent"], "codex");
  ASSERT_EQ(page["items"].size(), 1U) << base::Marshal(page);
  EXPECT_EQ(get(*runner, "/workspaces/lib/sessions/" + kLib + "/transcript").status, 200);

  struct Case {
    std::string path;
    int status;
    std::string code, message;
  };
  const Case cases[] = {
      {"/workspaces/app/sessions/nope/transcript", 400, "bad_request", "sid must be a session id"},
      {"/workspaces/app/sessions/" + kOther + "/transcript", 404, "not_found", "session not found"},
      {"/workspaces/lib/sessions/" + kCodex + "/transcript", 404, "not_found", "session not found"},
      {"/workspaces/app/sessions/99999999-1111-2222-3333-444444444444/transcript", 404, "not_found",
       "session not found"},
      {"/workspaces/app/sessions/" + kOther + "/transcript/stream", 404, "not_found", "session not found"},
      {"/workspaces/none/sessions/" + kApp + "/transcript", 404, "not_found", "workspace not found"},
  };
  for (const auto& c : cases) {
    auto got = get(*runner, c.path);
    EXPECT_EQ(got.status, c.status) << c.path << ": " << got.body;
    EXPECT_EQ(e2e::BodyJson(got)["error"], c.code) << c.path;
    EXPECT_EQ(e2e::BodyJson(got)["message"], c.message) << c.path;
  }
  runner.reset();

  // Closed to the relay: relayed transcripts are refused, the person's own
  // are served, and the lists stay open.
  runner = start({"QUORVEL_THREADS_REMOTE= Off "});
  for (const std::string& path : {"/workspaces/app/sessions/" + kApp + "/transcript",
                                 "/workspaces/app/sessions/" + kApp + "/transcript/stream"}) {
    auto closed = get(*runner, path, {{"X-Quorvel-Via", "relay"}});
    EXPECT_EQ(closed.status, 403) << path;
    EXPECT_EQ(e2e::BodyJson(closed)["error"], "threads_remote_off");
    EXPECT_EQ(e2e::BodyJson(closed)["message"],
              "conversations are closed for remote access on this machine (QUORVEL_THREADS_REMOTE=0 on the runner)");
  }
  EXPECT_EQ(get(*runner, "/workspaces/app/sessions/" + kApp + "/transcript").status, 200);
  EXPECT_EQ(get(*runner, "/workspaces/app/sessions", {{"X-Quorvel-Via", "relay"}}).status, 200);
}

// A conversation long enough for its lines to be read ahead by worker
// threads, with a line longer than a worker holds in it, pages as any
// other on a first read: the last items after all but three, and a first
// page that gives the model of the file's last answer.
TEST_F(Conversations, ALongConversationPagesFromItsEndOnAFirstRead) {
  std::string text = userLine(kApp, app, "start");
  const std::string pad(400, 'p');
  int answers = 0;
  while (text.size() < (size_t{6} << 20)) {
    text += e2e::ClaudeAnswerLine(fmt::format("answer {} {}", answers++, pad));
    if (answers == 3000) text += userLine(kApp, app, "a long one " + std::string(size_t{3} << 19, 'q'));
  }
  std::string last = e2e::ClaudeAnswerLine("the last answer");
  last.replace(last.find("claude-test-1"), 13, "claude-test-2");
  text += last;
  put(claudeFile(kApp), text);
  // The first question, the answers, the long one, the change of model
  // and the last answer.
  const int64_t items = 1 + answers + 1 + 2;
  auto runner = start();
  Json page =
      e2e::BodyJson(get(*runner, fmt::format("/workspaces/app/sessions/{}/transcript?after={}", kApp, items - 3)));
  ASSERT_EQ(page["items"].size(), 3U) << base::Marshal(page).substr(0, 300);
  EXPECT_EQ(page["items"][0]["seq"], items - 2);
  EXPECT_EQ(page["items"][0]["text"], fmt::format("answer {} {}", answers - 1, pad));
  EXPECT_EQ(page["items"][1]["kind"], "system");
  EXPECT_EQ(page["items"][2]["text"], "the last answer");
  EXPECT_EQ(page["next"], items);
  EXPECT_EQ(page["model"], "claude-test-2");
  page = e2e::BodyJson(get(*runner, "/workspaces/app/sessions/" + kApp + "/transcript?after=2990"));
  ASSERT_EQ(page["items"].size(), 500U);
  EXPECT_EQ(page["items"][0]["text"], fmt::format("answer 2989 {}", pad));
  EXPECT_EQ(page["items"][10]["text"], fmt::format("answer 2999 {}", pad));
  EXPECT_TRUE(base::HasPrefix(page["items"][11]["text"].as_string(), "a long one qqq")) << page["items"][11]["seq"];
  EXPECT_EQ(page["items"][12]["text"], fmt::format("answer 3000 {}", pad));
  EXPECT_EQ(page["model"], "claude-test-2");
}

TEST_F(Conversations, TheStreamCatchesUpFollowsTheFileAndFlipsItsFlags) {
  // 1,200 items behind: the stream sends them page after page at once.
  std::string many;
  for (int i = 0; i < 1198; ++i) many += userLine(kApp, app, "line " + std::to_string(i));
  append(kApp, many);
  auto runner = start();
  const std::string base = "/workspaces/app/sessions/" + kApp + "/transcript/stream";
  {
    Stream s(*runner, base);
    auto pages = s.waitPages(3);
    ASSERT_EQ(pages.size(), 3U) << s.raw().substr(0, 400);
    EXPECT_EQ(pages[0]["items"].size(), 500U);
    EXPECT_EQ(pages[1]["items"][0]["seq"], 501);
    EXPECT_EQ(pages[2]["items"].size(), 200U);
    EXPECT_EQ(pages[2]["next"], 1200);
    EXPECT_EQ(pages[2]["agent"], "claude");
    EXPECT_TRUE(base::HasPrefix(s.raw(), "event: page\ndata: {\"items\":"));

    // A line appended reaches the stream by itself.
    append(kApp, e2e::ClaudeAnswerLine("one more"));
    pages = s.waitPages(4);
    ASSERT_EQ(pages.size(), 4U);
    ASSERT_EQ(pages[3]["items"].size(), 1U);
    EXPECT_EQ(pages[3]["items"][0]["text"], "one more");
    EXPECT_EQ(pages[3]["items"][0]["seq"], 1201);
    EXPECT_EQ(pages[3]["next"], 1201);

    // Another runner's turn makes the conversation busy, and its end
    // idle again: pages without items.
    auto sleeper = proc::Start(Context::Background(), proc::Command{.argv = {"sleep", "300"}});
    ASSERT_TRUE(sleeper);
    const std::string lock = base::Join(home.path(), ".quorvel", "turns", kApp + ".lock");
    ASSERT_TRUE(base::MkdirAll(base::Dir(lock), 0700));
    put(lock, base::Marshal(Json{{"sid", kApp},
                                 {"runId", "run-x"},
                                 {"pid", sleeper->Pid()},
                                 {"at", base::FormatRFC3339(base::Time::Now().UTC())}}));
    pages = s.waitPages(5);
    ASSERT_EQ(pages.size(), 5U);
    EXPECT_EQ(pages[4]["busy"], true);
    EXPECT_EQ(pages[4]["items"].size(), 0U);
    EXPECT_EQ(pages[4]["next"], 1201);
    ASSERT_TRUE(base::Remove(lock));
    pages = s.waitPages(6);
    ASSERT_EQ(pages.size(), 6U);
    EXPECT_EQ(pages[5]["busy"], false);

    // A live Claude Code process that holds the conversation makes it live.
    const std::string sessions = base::Join(home.path(), ".claude", "sessions");
    ASSERT_TRUE(base::MkdirAll(sessions, 0755));
    put(base::Join(sessions, std::to_string(sleeper->Pid()) + ".json"),
        base::Marshal(Json{{"pid", sleeper->Pid()}, {"sessionId", kApp}, {"kind", "interactive"}, {"cwd", app}}));
    ASSERT_TRUE(testutil::Eventually(
        [&] {
          auto got = s.pages();
          return got.size() > 6 && got.back()["live"] == true;
        },
        60s))
        << base::Marshal(s.pages().back());
    (void)sleeper->Signal(SIGKILL);
    (void)sleeper->Wait();
    ASSERT_TRUE(testutil::Eventually([&] { return s.pages().back()["live"] == false; }, 60s));

    // An idle stream keeps its connection with comments.
    EXPECT_TRUE(testutil::Eventually([&] { return base::Contains(s.raw(), "\n\n: keep-alive\n\n"); }, 60s));
  }

  // Resuming after the last item sent: a first page without items, then
  // only what is new; an `after` below 0 starts from the beginning.
  {
    Stream s(*runner, base + "?after=1201");
    auto pages = s.waitPages(1);
    ASSERT_EQ(pages.size(), 1U);
    EXPECT_EQ(pages[0]["items"].size(), 0U);
    EXPECT_EQ(pages[0]["next"], 1201);
    EXPECT_EQ(pages[0]["model"], "claude-test-1");
    append(kApp, userLine(kApp, app, "after the break"));
    pages = s.waitPages(2);
    ASSERT_EQ(pages.size(), 2U);
    ASSERT_EQ(pages[1]["items"].size(), 1U);
    EXPECT_EQ(pages[1]["items"][0]["seq"], 1202);
  }
  {
    Stream s(*runner, base + "?after=-5");
    auto pages = s.waitPages(1);
    ASSERT_FALSE(pages.empty());
    EXPECT_EQ(pages[0]["items"][0]["seq"], 1);
  }
}

}  // namespace
}  // namespace qvl
