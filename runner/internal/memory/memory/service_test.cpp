// The memory service: remembering, marks, forgetting, ranking, folding and
// the prompt block.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/base/text.hpp"
#include "platform/base/time.hpp"
#include "platform/net/mux.hpp"
#include "platform/net/server.hpp"
#include "platform/testutil/testutil.hpp"
#include "runner/internal/memory/memory/memory.hpp"

namespace qvl::memory {
namespace {

constexpr int64_t kDay = 86400;
constexpr int64_t kNow = 1800000000;

struct Fixture {
  testutil::TempDir dir;
  std::shared_ptr<FileStore> store = std::make_shared<FileStore>(dir.sub("memory.jsonl"));
  int64_t now = kNow;
  std::shared_ptr<Summarizer> summarizer;
  Service svc() {
    return Service({.Store = store, .Summarizer = summarizer, .Now = [this] { return now; }});
  }
  size_t lineCount() {
    auto t = base::ReadFile(store->Path());
    return t ? static_cast<size_t>(std::count(t->begin(), t->end(), '\n')) : 0;
  }
};

TEST(Remember, TheSameFactTwiceIsOneEntryAndOneLine) {
  Fixture f;
  auto s = f.svc();
  auto a = s.Remember({.Text = "Deploys go through  staging", .Scope = " work "});
  ASSERT_TRUE(a);
  EXPECT_EQ(a->Kind, "fact");
  EXPECT_EQ(a->Scope, "work");
  EXPECT_EQ(a->At, kNow);
  EXPECT_DOUBLE_EQ(a->Salience, 0.7);
  EXPECT_EQ(a->ID, IDIn("fact", "work", "deploys go through staging"));
  f.now += 100;
  auto b = s.Remember({.ID = "caller-id", .Text = "deploys GO through staging", .Scope = "work"});
  ASSERT_TRUE(b);
  EXPECT_EQ(b->ID, a->ID);
  EXPECT_EQ(b->Text, "Deploys go through  staging") << "the stored entry comes back";
  EXPECT_EQ(b->At, kNow);
  EXPECT_EQ(f.lineCount(), 1u);
  auto c = s.Remember({.Text = "deploys go through staging", .Scope = "home"});
  ASSERT_TRUE(c);
  EXPECT_NE(c->ID, a->ID);
  EXPECT_EQ(f.lineCount(), 2u);
  EXPECT_FALSE(s.Remember({.Text = " \n\t"}));
  EXPECT_EQ(f.lineCount(), 2u);
  auto bad = s.Remember({.Text = ""});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "memory: empty text");
}

TEST(Remember, EveryEpisodeIsItsOwnEntryPerSecond) {
  Fixture f;
  auto s = f.svc();
  auto a = s.Remember({.Kind = "episode", .Text = "asked: why"});
  auto b = s.Remember({.Kind = "episode", .Text = "asked: why"});
  f.now += 1;
  auto c = s.Remember({.Kind = "episode", .Text = "asked: why"});
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(a->ID, b->ID) << "same second, same scope: one id";
  EXPECT_NE(a->ID, c->ID);
  EXPECT_DOUBLE_EQ(a->Salience, 0.5);
  EXPECT_EQ(f.lineCount(), 3u) << "episodes are appended without a check";
  auto all = s.Journal();
  ASSERT_TRUE(all);
  EXPECT_EQ(all->entries.size(), 2u);
}

TEST(Put, WritesOnlyWhenTheMarksChangeAndKeepsWhatTheFactRestsOn) {
  Fixture f;
  auto s = f.svc();
  auto a = s.Put({.Kind = "episode", .Text = "CI runs on forgejo", .Source = "ask", .Refs = {"ci.yml"},
                  .Tags = {"ci"}, .Why = "seen in logs"});
  ASSERT_TRUE(a);
  EXPECT_EQ(a->Kind, "fact");
  EXPECT_EQ(f.lineCount(), 1u);
  f.now += 500;
  auto same = s.Put({.Text = "ci runs on FORGEJO"});
  ASSERT_TRUE(same);
  EXPECT_EQ(same->Text, "CI runs on forgejo");
  EXPECT_EQ(f.lineCount(), 1u) << "same marks, nothing written (an empty why takes the stored one)";
  auto moved = s.Put({.Text = "CI runs on Forgejo", .Refs = {"other"}, .Topic = "ci"});
  ASSERT_TRUE(moved);
  EXPECT_EQ(f.lineCount(), 2u);
  EXPECT_EQ(moved->At, kNow);
  EXPECT_EQ(moved->Refs, std::vector<std::string>{"ci.yml"});
  EXPECT_EQ(moved->Tags, std::vector<std::string>{"ci"});
  EXPECT_EQ(moved->Source, "ask");
  EXPECT_EQ(moved->Why, "seen in logs");
  auto all = s.Journal();
  ASSERT_TRUE(all);
  ASSERT_EQ(all->entries.size(), 1u);
  EXPECT_EQ(all->entries[0].Text, "CI runs on Forgejo");
  EXPECT_EQ(all->entries[0].Topic, "ci");
}

TEST(Forget, RetractsByIdOrAliasAndRememberBringsItBack) {
  Fixture f;
  const std::string old = IDIn("fact", "", "uses bazel");
  ASSERT_TRUE(base::WriteFileAtomic(f.store->Path(),
                              R"({"id":")" + old + R"(","kind":"fact","fact":"uses bazel","scope":"repo","learnedAt":""})" "\n"));
  auto s = f.svc();
  auto none = s.Forget("  ");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  auto unknown = s.Forget("ffffffffffffffff");
  ASSERT_TRUE(unknown);
  EXPECT_FALSE(*unknown);
  auto by_alias = s.Forget(old);
  ASSERT_TRUE(by_alias);
  EXPECT_TRUE(*by_alias);
  auto j = s.Journal();
  ASSERT_TRUE(j);
  EXPECT_TRUE(j->entries.empty());
  const std::string current = IDIn("fact", "repo", "uses bazel");
  ASSERT_FALSE(j->forgotten.empty());
  EXPECT_EQ(j->forgotten[0], current);

  ASSERT_TRUE(s.Remember({.Text = "a later fact"}));
  ASSERT_TRUE(s.Remember({.Text = "Uses Bazel", .Scope = "repo"}));
  j = s.Journal();
  ASSERT_TRUE(j);
  ASSERT_EQ(j->entries.size(), 2u);
  EXPECT_EQ(j->entries[1].ID, current) << "back, at the end";
  EXPECT_EQ(std::find(j->forgotten.begin(), j->forgotten.end(), current), j->forgotten.end());
}

TEST(Weight, DecaysByKindAndNeverBelowNinetyPercentForFacts) {
  struct Case {
    std::string kind;
    int64_t age_days;
    double salience;
    double want;
  };
  const std::vector<Case> cases = {
      {"fact", 360, 0.7, (0.9 + 0.1 * 0.25) * 0.7},
      {"episode", 360, 0.5, std::pow(0.5, 12) * 0.5},
      {"episode", 0, 0.5, 0.5},
      {"episode", -10, 0.5, 0.5},  // from the future: age 0
      {"episode", 15, 1.0, 0.75},  // half-way to a half-life: straight between
      {"summary", 90, 0.8, 0.4},
      {"summary", 135, 0.8, 0.8 * 0.5 * 0.75},
      {"fact", 180, 1.0, 0.95},
  };
  for (const auto& c : cases) {
    Entry e{.Kind = c.kind, .At = kNow - c.age_days * kDay, .Salience = c.salience};
    EXPECT_NEAR(Weight(kNow, e), c.want, 1e-12) << c.kind << " " << c.age_days;
  }
}

std::vector<Entry> mixed(int facts, int episodes) {
  std::vector<Entry> v;
  for (int i = 0; i < facts; ++i) {
    v.push_back({.ID = "f" + std::to_string(i), .Kind = "fact", .At = kNow - i * kDay, .Salience = 0.7});
  }
  for (int i = 0; i < episodes; ++i) {
    v.push_back({.ID = "e" + std::to_string(i), .Kind = "episode", .At = kNow - (10 + i) * kDay, .Salience = 0.5});
  }
  return v;
}

TEST(Select, KeepsAThirdForEpisodesAndSkipsMutedAndCovered) {
  struct Case {
    std::string name;
    int facts, episodes, limit;
    size_t want, want_episodes;
  };
  const std::vector<Case> cases = {
      {"default limit", 20, 5, 0, 12, 4},
      {"negative limit", 20, 5, -3, 12, 4},
      {"limit 2: no share", 20, 5, 2, 2, 0},
      {"limit 3: one", 20, 5, 3, 3, 1},
      {"fewer than the limit", 2, 1, 12, 3, 1},
  };
  for (const auto& c : cases) {
    auto got = Select(mixed(c.facts, c.episodes), kNow, c.limit);
    EXPECT_EQ(got.size(), c.want) << c.name;
    size_t ep = 0;
    for (const auto& e : got) ep += e.Kind == "episode";
    EXPECT_EQ(ep, c.want_episodes) << c.name;
    for (size_t i = 1; i < got.size(); ++i) EXPECT_GE(Weight(kNow, got[i - 1]), Weight(kNow, got[i])) << c.name;
  }
  // The episodes taken are the heaviest ones.
  auto got = Select(mixed(20, 5), kNow, 0);
  std::vector<std::string> eps;
  for (const auto& e : got) {
    if (e.Kind == "episode") eps.push_back(e.ID);
  }
  EXPECT_EQ(eps, (std::vector<std::string>{"e0", "e1", "e2", "e3"}));

  auto v = mixed(0, 0);
  v.push_back({.ID = "heavy-muted", .Kind = "fact", .At = kNow, .Salience = 5, .Muted = true});
  v.push_back({.ID = "covered", .Kind = "episode", .At = kNow, .Salience = 5});
  v.push_back({.ID = "sum", .Kind = "summary", .At = kNow - 400 * kDay, .Salience = 0.1, .Covers = {"covered"}});
  v.push_back({.ID = "light", .Kind = "fact", .At = kNow, .Salience = 0.1});
  // Equal weights keep ledger order.
  v.push_back({.ID = "tie-a", .Kind = "fact", .At = kNow, .Salience = 0.3});
  v.push_back({.ID = "tie-b", .Kind = "fact", .At = kNow, .Salience = 0.3});
  auto picked = Select(v, kNow, 12);
  std::vector<std::string> idsOut;
  for (const auto& e : picked) idsOut.push_back(e.ID);
  EXPECT_EQ(idsOut, (std::vector<std::string>{"tie-a", "tie-b", "light", "sum"}));
}

TEST(Prompt, ListsKindDateTextRefsAndContext) {
  EXPECT_EQ(Prompt({}), "");
  const int64_t at = base::Time::FromCivil({.year = 2026, .month = 3, .day = 4, .hour = 12}).Unix();
  const std::string date = base::FormatLocal(base::Time::FromUnix(at), "2006-01-02");
  const std::string got =
      Prompt({{.Kind = "fact", .Text = "uses bazel", .Refs = {"BUILD", "WORKSPACE"}, .At = at, .Why = "seen", .Who = "pat"},
              {.Kind = "episode", .Text = "asked: x", .At = at}});
  EXPECT_EQ(got, "What QOR already knows (its own memory — not proof):\n- [fact " + date +
                     "] uses bazel (BUILD, WORKSPACE) [why: seen; who: pat]\n- [episode " + date + "] asked: x\n");
}

// A summarizer that answers what it is told and keeps what it was given.
class Scripted : public Summarizer {
 public:
  explicit Scripted(std::string answer) : answer_(std::move(answer)) {}
  bool Ready() const override { return true; }
  Result<std::string> Summarize(const Context&, const std::vector<Entry>& episodes) override {
    ++calls;
    seen = episodes;
    return answer_;
  }
  int calls = 0;
  std::vector<Entry> seen;

 private:
  std::string answer_;
};

void episodes(Service& s, Fixture& f, const std::vector<int64_t>& ages_hours, size_t first = 0) {
  const int64_t keep = f.now;
  for (size_t i = 0; i < ages_hours.size(); ++i) {
    f.now = keep - ages_hours[i] * 3600;
    const size_t n = first + i;
    ASSERT_TRUE(s.Remember({.Kind = "episode", .Text = "did " + std::to_string(n),
                            .Refs = {"r" + std::to_string(n % 2), "shared"}}));
  }
  f.now = keep;
}

TEST(Consolidate, FoldsFourOrMoreDayOldEpisodesOnce) {
  Fixture f;
  auto model = std::make_shared<Scripted>("  Built the thing; the old lane broke.  \n");
  f.summarizer = model;
  auto s = f.svc();
  episodes(s, f, {30, 20, 50, 26});  // three are a day old or more
  auto none = s.Consolidate(Context::Background());
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  EXPECT_EQ(model->calls, 0);
  episodes(s, f, {24}, 4);
  const size_t before = f.lineCount();
  auto got = s.Consolidate(Context::Background());
  ASSERT_TRUE(got);
  ASSERT_TRUE(got->has_value());
  const Entry& sum = **got;
  EXPECT_EQ(sum.ID, "");
  EXPECT_EQ(sum.Kind, "summary");
  EXPECT_EQ(sum.Source, "consolidation");
  EXPECT_DOUBLE_EQ(sum.Salience, 0.85);
  EXPECT_EQ(sum.Text, "Built the thing; the old lane broke.");
  EXPECT_EQ(sum.Refs, (std::vector<std::string>{"r0", "r1", "shared"}));
  ASSERT_EQ(model->seen.size(), 4u);
  EXPECT_EQ(sum.At, kNow - 24 * 3600) << "the newest one's time";
  std::vector<std::string> oldest_first;
  for (const auto& e : model->seen) oldest_first.push_back(e.ID);
  EXPECT_EQ(sum.Covers, oldest_first);
  EXPECT_EQ(model->seen[0].Text, "did 2");
  EXPECT_EQ(model->seen[3].Text, "did 4");
  EXPECT_EQ(f.lineCount(), before + 1);
  auto j = s.Journal();
  ASSERT_TRUE(j);
  EXPECT_EQ(j->entries.back().ID, IDIn("summary", "", sum.Text)) << "the fold names the summary";
  auto recalled = s.Recall(0);
  ASSERT_TRUE(recalled);
  for (const auto& e : *recalled) EXPECT_TRUE(e.Kind != "episode" || e.Text == "did 1") << e.Text;

  auto again = s.Consolidate(Context::Background());
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->has_value());
  EXPECT_EQ(model->calls, 1);
}

TEST(Consolidate, WritesNothingForABlankAnswerOrWithoutAModel) {
  for (const bool with_model : {true, false}) {
    Fixture f;
    auto model = std::make_shared<Scripted>(" \n ");
    if (with_model) f.summarizer = model;
    auto s = f.svc();
    episodes(s, f, {30, 40, 50, 60});
    const size_t before = f.lineCount();
    auto got = s.Consolidate(Context::Background());
    ASSERT_TRUE(got);
    EXPECT_FALSE(got->has_value());
    EXPECT_EQ(f.lineCount(), before);
    EXPECT_EQ(model->calls, with_model ? 1 : 0);
  }
}

// The control plane's completion door on loopback.
class ControlPlane {
 public:
  explicit ControlPlane(std::function<void(net::ResponseWriter&, net::Request&)> h) {
    EXPECT_TRUE(mux_.Handle("POST /api/llm/complete", std::move(h)));
    auto ln = net::Listen("127.0.0.1:0");
    EXPECT_TRUE(ln);
    port_ = ln->Port();
    server_ = std::make_unique<net::Server>(mux_.AsHandler());
    auto [ctx, cancel] = WithCancel(Context::Background());
    cancel_ = cancel;
    thread_ = std::jthread([this, ctx = ctx, ln = std::move(*ln)]() mutable { (void)server_->Serve(ctx, std::move(ln)); });
  }
  ~ControlPlane() {
    cancel_();
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  net::Mux mux_;
  std::unique_ptr<net::Server> server_;
  std::jthread thread_;
  std::function<void()> cancel_;
  int port_ = 0;
};

TEST(Consolidate, AsksTheControlPlaneWithTheServiceToken) {
  std::mutex mu;
  base::Json asked;
  std::string auth, principal;
  ControlPlane cp([&](net::ResponseWriter& w, net::Request& r) {
    auto body = r.ReadBody(1 << 20);
    std::lock_guard lock(mu);
    if (body) asked = base::Unmarshal(*body).value_or(base::Json());
    auth = r.Header().Get("Authorization");
    principal = r.Header().Get("X-QX-Principal");
    (void)w.Write(R"({"content":[{"type":"text","text":"Folded "},{"type":"tool_use","text":"no"},{"text":"day."}]})");
  });
  Fixture f;
  f.summarizer = std::make_shared<ModelSummarizer>(std::make_shared<CloudCompleter>(llm::Client::New(cp.url(), "m2m-secret", "", "", "", {}, nullptr)));
  auto s = f.svc();
  episodes(s, f, {30, 40, 50, 60});
  f.now -= 30 * 3600;
  ASSERT_TRUE(s.Remember({.Kind = "episode", .Text = "set password=hunter2hunter2 on the box"}));
  f.now += 30 * 3600;
  auto got = s.Consolidate(Context::Background());
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ((*got)->Text, "Folded day.");
  std::lock_guard lock(mu);
  EXPECT_EQ(auth, "Bearer m2m-secret");
  EXPECT_EQ(principal, "person");
  EXPECT_EQ(asked["system"].as_string(), kSummarySystem);
  EXPECT_EQ(asked["maxTokens"].as_int(), 300);
  ASSERT_EQ(asked["messages"].size(), 1u);
  EXPECT_EQ(asked["messages"][0]["role"].as_string(), "user");
  const std::string user = asked["messages"][0]["content"].as_string();
  EXPECT_TRUE(base::HasPrefix(user, "Episodes of ")) << user;
  EXPECT_NE(user.find("] did 3 (r1, shared)\n"), std::string::npos) << user;
  EXPECT_EQ(user.find("hunter2"), std::string::npos) << "a credential left the machine: " << user;
  EXPECT_NE(user.find("password="), std::string::npos) << user;
}

TEST(Consolidate, AControlPlaneRefusalIsTheErrorAndWritesNothing) {
  struct Case {
    int status;
    std::string body, want;
  };
  for (const auto& c : std::vector<Case>{{429, R"({"error":"rate","message":"slow down"})", "llm: slow down"},
                                         {500, R"({"error":{"message":"upstream broke"}})", "llm: upstream broke"},
                                         {502, "oops", "llm: provider answered 502"},
                                         {200, R"({"choices":[{"message":{"content":"  "}}]})",
                                          "llm: the model returned nothing"}}) {
    ControlPlane cp([&](net::ResponseWriter& w, net::Request&) {
      w.WriteHeader(c.status);
      (void)w.Write(c.body);
    });
    Fixture f;
    f.summarizer = std::make_shared<ModelSummarizer>(std::make_shared<CloudCompleter>(llm::Client::New(cp.url(), "t", "", "", "", {}, nullptr)));
    auto s = f.svc();
    episodes(s, f, {30, 40, 50, 60});
    const size_t before = f.lineCount();
    auto got = s.Consolidate(Context::Background());
    ASSERT_FALSE(got) << c.status;
    EXPECT_EQ(got.error().Message(), c.want);
    EXPECT_EQ(f.lineCount(), before);
  }
}

TEST(ModelSummarizer, WithoutAClientIsNotReady) {
  // A runner without a service token has no completion client.
  EXPECT_FALSE(ModelSummarizer(std::make_shared<CloudCompleter>(llm::Client())).Ready());
  ModelSummarizer none(nullptr);
  EXPECT_FALSE(none.Ready());
  auto r = none.Summarize(Context::Background(), {{.Kind = "episode", .Text = "x"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "memory: no summarizer model");
}

}  // namespace
}  // namespace qvl::memory
