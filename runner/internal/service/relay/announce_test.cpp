#include "runner/internal/service/relay/announce.hpp"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/net/http.hpp"
#include "platform/net/mux.hpp"
#include "platform/net/test_support.hpp"

namespace qvl::relay {
namespace {

using namespace std::chrono_literals;

// A local runner played by the test: canned answers by path, changeable
// while it serves, and the headers each read arrived with.
class FakeRunner {
 public:
  FakeRunner() {
    (void)mux_.Handle("/", [this](net::ResponseWriter& w, net::Request& r) {
      std::string key = r.RawPath();
      if (!r.RawQuery().empty()) key += "?" + r.RawQuery();
      std::lock_guard lock(mu_);
      seen_.push_back({key, r.Header().Get("Authorization"), r.Header().Get("X-Quorvel-Via")});
      auto it = answers_.find(key);
      if (it == answers_.end()) {
        w.WriteHeader(503);
        (void)w.Write(R"({"error":"ai_off","message":"off"})");
        return;
      }
      w.Header().Set("Content-Type", "application/json");
      (void)w.Write(it->second);
    });
    server_ = std::make_unique<net::testing::TestServer>(mux_.AsHandler());
  }
  void Answer(const std::string& path, std::string body) {
    std::lock_guard lock(mu_);
    answers_[path] = std::move(body);
  }
  Config Cfg() const {
    Config c;
    c.LocalURL = server_->URL("/");
    c.LocalToken = "tok-local";
    return c;
  }
  struct Seen {
    std::string path, auth, via;
  };
  std::vector<Seen> Reads() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  net::Mux mux_;
  std::mutex mu_;
  std::map<std::string, std::string> answers_;
  std::vector<Seen> seen_;
  std::unique_ptr<net::testing::TestServer> server_;
};

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(Cuts, RunesBytesAndAgents) {
  struct Case {
    std::string got, want;
  };
  const Case cases[] = {
      {clipRunes("  " + repeat("é", 50) + "  ", 40), repeat("é", 40)},
      {clipRunes("short", 40), "short"},
      {clip(repeat("é", 70), 121), repeat("é", 60)},  // never half a character
      {clip("  abc  ", 2), "ab"},
      {agentOf("/opt/tools/Claude --resume"), "claude"},
      {agentOf("C:\\Tools\\Codex.EXE exec"), "codex"},
      {agentOf("   "), ""},
      {agentOf(repeat("x", 40)), repeat("x", 32)},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// Canned companion answers: the counts, the cuts, the four-character
// tails, what is dropped, and that the reads are the runner's own calls.
TEST(Providers, FromCannedCompanionAnswers) {
  FakeRunner fake;
  fake.Answer("/companion/status?fresh=1",
              R"({"ok":true,"agents":{"claude":{"installed":true},"codex":{"installed":false},"gemini":{}},)"
              R"("agentsAgeMs":-1})");
  std::string accounts = R"({"accounts":[)";
  accounts += R"({"id":"a0","provider":" ","label":"blank provider"},)";
  accounts += R"({"id":")" + repeat("i", 50) + R"(","provider":"claude","label":")" + repeat("ü", 45) +
              R"(","machine":true,"authenticated":true,"connectionId":"c1","limitedUntil":"2027-01-01T00:00:00Z",)"
              R"("windows":[{"id":"w1","label":"5h","leftPct":101},{"id":"w2","leftPct":-5},)"
              R"({"id":"w3","leftPct":40,"resetsAt":"2027-01-01T05:00:00Z"},{"id":"w4"},{"id":"w5"}],)"
              R"("egress":{"kind":"direct","ready":false}},)";
  for (int i = 0; i < 70; ++i) {
    accounts += R"({"id":"x)" + std::to_string(i) + R"(","provider":"claude","egress":{"kind":"vpn","ready":true}},)";
  }
  accounts += R"({"id":"k1","provider":"codex","egress":{"kind":"socks5","ready":false}}],"bought":[)";
  for (int i = 0; i < 20; ++i) accounts += R"({"id":"b)" + std::to_string(i) + R"(","label":"seat","active":true},)";
  accounts += R"({"id":"  ","label":"no id"}]})";
  fake.Answer("/companion/accounts", accounts);
  fake.Answer("/companion/discover",
              R"({"found":[{"provider":"anthropic","source":"shell-profile","machine":"m","maskedTail":"sk-ant-…9f3a",)"
              R"("origin":"~/.zshrc","mayBeWork":true},{"provider":"openai","maskedTail":"ab"},)"
              R"({"provider":"mistral","maskedTail":"zzzz"}]})");

  auto [p, fresh] = providerCapabilities(Context::Background(), fake.Cfg());
  EXPECT_FALSE(fresh);
  const base::Json& claude = p["claude"];
  ASSERT_TRUE(claude["accounts"].is_array()) << base::Marshal(p);
  EXPECT_EQ(claude["accounts"].size(), 64u);
  const base::Json& first = claude["accounts"][0];
  EXPECT_EQ(first["id"].as_string(), repeat("i", 40));
  EXPECT_EQ(first["label"].as_string(), repeat("ü", 40));
  EXPECT_EQ(first["connectionId"].as_string(), "c1");
  EXPECT_EQ(first["limitedUntil"].as_string(), "2027-01-01T00:00:00Z");
  ASSERT_EQ(first["windows"].size(), 4u);
  EXPECT_FALSE(first["windows"][0].contains("leftPct"));
  EXPECT_FALSE(first["windows"][1].contains("leftPct"));
  EXPECT_EQ(first["windows"][2]["leftPct"].as_int(), 40);
  EXPECT_EQ(base::Marshal(first["egress"]), R"({"kind":"direct","ready":true})");
  EXPECT_FALSE(claude["accounts"][1].contains("egress"));
  EXPECT_EQ(claude["bought"].size(), 16u);
  EXPECT_EQ(p["codex"]["accounts"][0]["egress"]["kind"].as_string(), "socks5");
  EXPECT_FALSE(p["codex"].contains("bought"));
  // Keys: only the last four characters of the masked tail, and none of
  // a provider outside the table.
  ASSERT_EQ(claude["keysFound"].size(), 1u);
  EXPECT_EQ(claude["keysFound"][0]["maskedTail"].as_string(), "9f3a");
  EXPECT_EQ(claude["keysFound"][0]["source"].as_string(), "shell-pr");
  EXPECT_TRUE(claude["keysFound"][0]["mayBeWork"].as_bool());
  EXPECT_EQ(p["codex"]["keysFound"][0]["maskedTail"].as_string(), "ab");
  EXPECT_FALSE(p["codex"]["keysFound"][0].contains("mayBeWork"));
  EXPECT_EQ(base::Marshal(p).find("zzzz"), std::string::npos);
  EXPECT_FALSE(p["gemini"].contains("accounts"));

  for (const auto& r : fake.Reads()) {
    EXPECT_EQ(r.auth, "Bearer tok-local") << r.path;
    EXPECT_EQ(r.via, "") << r.path;
  }
}

TEST(Providers, NothingToAddWhenTheCompanionIsOff) {
  FakeRunner fake;
  auto [p, fresh] = providerCapabilities(Context::Background(), fake.Cfg());
  EXPECT_EQ(base::Marshal(p), "{}");
  EXPECT_TRUE(fresh);
  // Bought accesses need a claude agent to go on.
  fake.Answer("/companion/status?fresh=1", R"({"agents":{"codex":{}},"agentsAgeMs":0})");
  fake.Answer("/companion/accounts", R"({"accounts":[],"bought":[{"id":"b1","label":"x","active":true}]})");
  std::tie(p, fresh) = providerCapabilities(Context::Background(), fake.Cfg());
  EXPECT_TRUE(fresh);
  EXPECT_EQ(base::Marshal(p), R"({"codex":{}})");
}

// The byte budget's steps, each stopping as soon as the announcement fits.
TEST(Providers, TheBudgetShrinksInItsSteps) {
  auto account = [](int i, int windows) {
    base::Json a = base::Json::object();
    a["id"] = "acc" + std::to_string(i);
    a["label"] = std::string(30, 'l');
    a["connectionId"] = std::string(60, 'c');
    a["egress"] = base::Json::object({{"kind", "http"}, {"ready", true}});
    base::Json w = base::Json::array();
    for (int j = 0; j < windows; ++j) w.push_back(base::Json::object({{"id", std::string(60, 'w')}, {"leftPct", 5}}));
    if (windows > 0) a["windows"] = std::move(w);
    return a;
  };
  auto providers = [&](int accounts, int windows, int keys) {
    base::Json list = base::Json::array();
    for (int i = 0; i < accounts; ++i) list.push_back(account(i, windows));
    base::Json k = base::Json::array();
    for (int i = 0; i < keys; ++i) k.push_back(base::Json::object({{"origin", std::string(40, 'o')}}));
    base::Json claude = base::Json::object();
    claude["accounts"] = std::move(list);
    claude["keysFound"] = std::move(k);
    claude["bought"] = base::Json::array({base::Json::object({{"id", "b"}})});
    base::Json p = base::Json::object();
    p["claude"] = std::move(claude);
    return p;
  };
  struct Case {
    const char* name;
    base::Json in;
    bool windows, connection, keys;
    size_t accounts;
  };
  const Case cases[] = {
      {"small stays whole", providers(3, 4, 2), true, true, true, 3},
      {"many windows go first", providers(60, 4, 10), false, true, true, 60},
      {"then the connections", providers(200, 4, 10), false, false, true, 200},
      {"then the keys and bought", providers(300, 0, 400), false, false, false, 300},
      {"then halves of the accounts", providers(2000, 0, 0), false, false, false, 500},
  };
  for (const auto& c : cases) {
    base::Json out = fitHello(c.in);
    const std::string text = base::Marshal(out);
    const base::Json& claude = out["claude"];
    EXPECT_EQ(text.find("\"windows\"") != std::string::npos, c.windows) << c.name;
    EXPECT_EQ(text.find("\"connectionId\"") != std::string::npos, c.connection) << c.name;
    EXPECT_EQ(claude.contains("keysFound"), c.keys) << c.name;
    EXPECT_EQ(claude.contains("bought"), c.keys) << c.name;
    EXPECT_EQ(claude["accounts"].size(), c.accounts) << c.name;
    if (base::Marshal(c.in).size() > kProvidersBudget) {
      EXPECT_LE(text.size(), kProvidersBudget) << c.name;
    }
  }
}

std::string workspaces(int n) {
  std::string list = "[";
  list += R"({"id":"","name":"no id"},)";
  for (int i = 0; i < n; ++i) {
    list += R"({"id":"w)" + std::to_string(i) + R"(","name":"Project )" + std::to_string(i) +
            R"(","branch":"main","dirty":true})" + (i + 1 < n ? "," : "");
  }
  return list + "]";
}

std::string terms(int n, const std::string& last_output) {
  std::string s = R"({"sessions":[)";
  for (int i = 0; i < n; ++i) {
    s += R"({"cmd":"/usr/bin/claude --resume","started":"2027-01-01T00:00:00Z","lastOutput":")" + last_output +
         R"(","busy":true,"preview":"editing main.cpp"})" + (i + 1 < n ? "," : "");
  }
  return s + "]}";
}

TEST(Snapshot, BoundedProjectsAndSessionsTitlesOnlyWhenPersonal) {
  FakeRunner fake;
  fake.Answer("/workspaces", workspaces(41));
  for (int i = 0; i < 41; ++i) fake.Answer("/workspaces/w" + std::to_string(i) + "/terms", terms(30, "2027-01-01T00:01:00Z"));
  auto parts = collectSnapshot(Context::Background(), "personal", fake.Cfg());
  ASSERT_TRUE(parts);
  EXPECT_EQ(parts->projects.size(), 40u);
  EXPECT_EQ(parts->projects[39]["id"].as_string(), "w39");
  EXPECT_EQ(parts->sessions.size(), 80u);
  const base::Json& s = parts->sessions[0];
  EXPECT_EQ(s["agent"].as_string(), "claude");
  EXPECT_EQ(s["project"].as_string(), "w0");
  EXPECT_EQ(s["started"].as_int(), 1798761600000);
  EXPECT_EQ(s["title"].as_string(), "editing main.cpp");

  auto work = collectSnapshot(Context::Background(), "work", fake.Cfg());
  ASSERT_TRUE(work);
  EXPECT_EQ(base::Marshal(work->sessions).find("title"), std::string::npos);

  // Only a newer lastOutput: the same key.
  const std::string key = snapshotKey(*parts);
  fake.Answer("/workspaces/w0/terms", terms(30, "2027-01-01T00:09:00Z"));
  EXPECT_EQ(snapshotKey(*collectSnapshot(Context::Background(), "personal", fake.Cfg())), key);

  fake.Answer("/workspaces", "{}");
  EXPECT_FALSE(collectSnapshot(Context::Background(), "personal", fake.Cfg()));
}

// A clock that moves only when the announcer waits, and ends the run after
// a number of waits.
struct FakeClock {
  std::mutex mu;
  base::Time now = base::Time::FromUnix(1800000000);
  std::vector<int64_t> waits;  // seconds
  size_t stop_after = 0;
  std::function<void(size_t)> on_wait;
  AnnounceClock clock() {
    return AnnounceClock{.now =
                             [this] {
                               std::lock_guard lock(mu);
                               return now;
                             },
                         .wait = [this](const Context&, base::Duration d) {
                           size_t n = 0;
                           {
                             std::lock_guard lock(mu);
                             waits.push_back(std::chrono::duration_cast<std::chrono::seconds>(d).count());
                             now = now.Add(d);
                             n = waits.size();
                           }
                           if (on_wait) on_wait(n);
                           return n <= stop_after;
                         }};
  }
};

TEST(Announcers, HelloAgainOnChangeAndAfterFiveMinutesWaitsByFreshness) {
  FakeRunner fake;
  fake.Answer("/companion/status?fresh=1", R"({"agents":{"claude":{"v":1}},"agentsAgeMs":-1})");
  Config cfg = fake.Cfg();
  std::vector<std::string> sent;
  FakeClock clock;
  clock.stop_after = 9;
  // Rounds 1-2 unsettled and unchanged; from round 3 on settled, and the
  // agents change once in round 4.
  clock.on_wait = [&](size_t n) {
    if (n == 2) fake.Answer("/companion/status?fresh=1", R"({"agents":{"claude":{"v":1}},"agentsAgeMs":0})");
    if (n == 4) fake.Answer("/companion/status?fresh=1", R"({"agents":{"claude":{"v":2}},"agentsAgeMs":0})");
  };
  const base::Json first = base::Json::object({{"claude", base::Json::object({{"v", 1}})}});
  announceProviders(Context::Background(), cfg, first, false, [&](const envelope& e) -> Result<> {
    sent.push_back(base::Marshal(e.Providers) + "@" + std::to_string(clock.waits.size()));
    return Ok();
  }, clock.clock());
  // Waits: 3 s after the unsettled first hello and round 1, then 60 s.
  ASSERT_GE(clock.waits.size(), 4u);
  EXPECT_EQ(clock.waits[0], 3);
  EXPECT_EQ(clock.waits[1], 3);
  EXPECT_EQ(clock.waits[2], 60);
  // The change goes at once (round 4); the unchanged one again only once
  // 300 s passed since (rounds 5..9 are 60 s apart: round 9).
  ASSERT_EQ(sent.size(), 2u) << (sent.empty() ? "" : sent[0]);
  EXPECT_EQ(sent[0], R"({"claude":{"v":2}}@4)");
  EXPECT_EQ(sent[1], R"({"claude":{"v":2}}@9)");

  // A failed send ends the announcer.
  FakeClock again;
  again.stop_after = 100;
  int tries = 0;
  announceProviders(Context::Background(), cfg, base::Json::object(), true, [&](const envelope&) -> Result<> {
    ++tries;
    return Failf("gone");
  }, again.clock());
  EXPECT_EQ(tries, 1);
}

TEST(Announcers, SnapshotAtOnceThenOnChangeOrAfterFifteenMinutes) {
  FakeRunner fake;
  fake.Answer("/workspaces", workspaces(1));
  fake.Answer("/workspaces/w0/terms", terms(1, "2027-01-01T00:01:00Z"));
  FakeClock clock;
  clock.stop_after = 13;
  clock.on_wait = [&](size_t n) {
    // Times alone change every round; the project turns clean in round 3.
    fake.Answer("/workspaces/w0/terms", terms(1, "2027-01-01T00:" + std::to_string(10 + n) + ":00Z"));
    if (n == 3) fake.Answer("/workspaces", R"([{"id":"w0","name":"Project 0","branch":"main","dirty":false}])");
  };
  std::vector<size_t> sent_at;
  announceSnapshot(Context::Background(), fake.Cfg(), [&](const envelope& e) -> Result<> {
    EXPECT_EQ(e.Type, "snapshot");
    EXPECT_TRUE(e.Snapshot["projects"].is_array());
    sent_at.push_back(clock.waits.size());
    return Ok();
  }, clock.clock());
  for (int64_t w : clock.waits) EXPECT_EQ(w, 120);
  // At once; the change at once; unchanged again once 900 s passed since
  // (eight waits of 120 s after round 3).
  EXPECT_EQ(sent_at, (std::vector<size_t>{0, 3, 11}));
}

}  // namespace
}  // namespace qvl::relay
