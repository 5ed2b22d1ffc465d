/*
 * Checks the ladder from the pure decision outwards: effective orders, step states and sentences
 * first, then the settings file, the quota arithmetic and finally the route's handlers. Most tests
 * walk a table whose row name or input is printed on failure. File tests work in a temporary
 * folder, and the route tests replace the machine's facts with values held in a fixture, so no
 * real login or quota is consulted. The expected sentences are compared word for word, so changing
 * the wording of a reason means changing it here too.
 */
#include "runner/internal/capacity/modelladder/modelladder.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/net/http.hpp"
#include "platform/testutil/corpus.hpp"
#include "platform/testutil/refusals.hpp"
#include "platform/testutil/testutil.hpp"
#include "runner/internal/capacity/modelladder/route.hpp"

// The libFuzzer entry point, declared with C linkage to match its definition in a fuzz target; the
// corpus replay below needs it linked into this test program.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace qvl::modelladder {
namespace {

using Strings = std::vector<std::string>;
using Set = std::set<std::string, std::less<>>;

// Row four shows each rule at once: the first "local" is kept, the second is a duplicate,
// "Personal" is no step because case counts, and the personal machine's default then supplies
// personal and corporate. The "personal" in the result therefore comes from the default order and
// not from the stored word.
TEST(Ladder, EffectiveOrders) {
  struct Case {
    Strings stored;
    bool work;
    Strings want;
  };
  const Case cases[] = {
      {{}, false, {"personal", "corporate", "local"}},
      {{}, true, {"corporate", "personal", "local"}},
      {{"local"}, true, {"local", "corporate", "personal"}},
      {{"local", "local", "Personal"}, false, {"local", "personal", "corporate"}},
      {{"cloud", "corporate"}, false, {"corporate", "personal", "local"}},
  };
  for (const auto& c : cases) EXPECT_EQ(NormalizeOrder(c.stored, c.work), c.want) << testing::PrintToString(c.stored);
  EXPECT_TRUE(Valid("local"));
  EXPECT_FALSE(Valid("Local"));
  // Valid does not trim or lower its word. The PUT handler does both before it asks, which is why
  // " Local" can pass there and not here.
  EXPECT_FALSE(Valid(" local"));
}

TEST(Ladder, StepStates) {
  // One fact changed at a time from a machine where every step is ready.
  const Inputs ready{.ClaudeLogin = true, .PersonalAccount = true, .LocalState = "running"};
  struct Case {
    std::string_view name;
    std::function<void(Inputs&)> change;
    std::string_view step;
    std::string_view why;
    // Off and exhausted default to false, so a row names them just where its change should set
    // one.
    bool off = false, exhausted = false;
  };
  const Case cases[] = {
      {"off wins over everything", [](Inputs& in) { in.Off = {"personal"}; }, "personal", "you turned this step off",
       true},
      {"forced login method", [](Inputs& in) { in.policy.ForceLoginMethod = "console"; }, "personal",
       "this machine's policy forces the console login method"},
      {"forced organisation",
       [](Inputs& in) {
         in.policy.ForceLoginOrgID = "org-1";
         // Two obstacles at once: the expected sentence is the policy's, so the policy is reported
         // ahead of an unreadable token.
         in.TokenErr = "locked";
       },
       "personal", "this machine's policy forces a login in the employer's organization"},
      {"unreadable token", [](Inputs& in) { in.TokenErr = "keychain locked"; }, "personal",
       "your subscription token is saved but cannot be read: keychain locked"},
      {"no personal account", [](Inputs& in) { in.PersonalAccount = false; }, "personal",
       "no personal Claude account added in QOR"},
      {"own window used up", [](Inputs& in) { in.PersonalLeft = 0; }, "personal", "your own window is used up", false,
       true},
      {"own window left", [](Inputs& in) { in.PersonalLeft = 0.5; }, "personal", ""},
      {"no employer login", [](Inputs& in) { in.ClaudeLogin = false; }, "corporate",
       "no employer login on this machine"},
      {"an API key is a login",
       [](Inputs& in) {
         // The stored login is taken away first, so that the key alone has to make the step ready.
         in.ClaudeLogin = false;
         in.APIKey = true;
       },
       "corporate", ""},
      {"employer window used up", [](Inputs& in) { in.ClaudeLeft = -1; }, "corporate",
       "the employer's window is used up", false, true},
      {"docker here", [](Inputs& in) { in.LocalState = "container_available"; }, "local",
       "no local model yet; Docker is here and can run one"},
      {"installed", [](Inputs& in) { in.LocalState = "installed_not_running"; }, "local",
       "the local model is installed here but not running"},
      {"absent", [](Inputs& in) { in.LocalState = "absent"; }, "local", "no local model on this machine"},
      {"no local service", [](Inputs& in) { in.LocalState = ""; }, "local", "no local model on this machine"},
  };
  for (const auto& c : cases) {
    // Each row changes its own copy, so no change leaks into the next row.
    Inputs in = ready;
    c.change(in);
    const Decision d = Decide(false, in);
    // Points into d.steps, which lives until the end of this pass. Steps are searched by name
    // because their position depends on the effective order.
    const StepState* s = nullptr;
    for (const auto& x : d.steps) {
      if (x.name == c.step) s = &x;
    }
    // Has to be an ASSERT: the checks after it dereference the pointer.
    ASSERT_NE(s, nullptr) << c.name;
    EXPECT_EQ(s->why, c.why) << c.name;
    // Ready and an empty why must go together; a step that is not ready has to say why.
    EXPECT_EQ(s->ready, c.why.empty()) << c.name;
    EXPECT_EQ(s->off, c.off) << c.name;
    EXPECT_EQ(s->exhausted, c.exhausted) << c.name;
  }
}

// The reason names the steps passed over before the chosen one, in effective order, each with its
// own why. Steps after the chosen one are evaluated but not mentioned.
TEST(Ladder, ChoiceAndSentences) {
  // The example of a personal machine with a running local model only.
  Decision d = Decide(false, Inputs{.LocalState = "running"});
  EXPECT_EQ(d.step, "local");
  EXPECT_EQ(d.reason,
            "answering with the model on this machine, because your own subscription: no personal Claude account "
            "added in QOR; the employer's subscription: no employer login on this machine");
  // Stops the test here if steps are missing, since the next check indexes the list.
  ASSERT_EQ(d.steps.size(), 3u);
  EXPECT_EQ(d.steps[0].name, "personal");
  EXPECT_EQ(d.order, (Strings{"personal", "corporate", "local"}));

  // The first step ready: no "because".
  d = Decide(true, Inputs{.ClaudeLogin = true, .PersonalAccount = true});
  EXPECT_EQ(d.step, "corporate");
  EXPECT_EQ(d.reason, "answering with the employer's subscription");

  // All three off: nothing chosen, every step named.
  d = Decide(true, Inputs{.ClaudeLogin = true, .LocalState = "running", .Off = {"corporate", "personal", "local"}});
  // With no step ready the name is empty and the sentence opens differently, so a caller can test
  // d.step without parsing the reason.
  EXPECT_EQ(d.step, "");
  EXPECT_EQ(d.reason,
            "no way to answer here: the employer's subscription: you turned this step off; your own subscription: "
            "you turned this step off; the model on this machine: you turned this step off");

  // The person's order comes first, the rest after it.
  d = Decide(true, Inputs{.ClaudeLogin = true, .LocalState = "running", .Order = {"local"}});
  // The employer's login is ready too and would win under the work default; the stored order alone
  // moves local ahead of it.
  EXPECT_EQ(d.step, "local");
  EXPECT_EQ(d.order, (Strings{"local", "corporate", "personal"}));
}

// The presence flag by itself forbids nothing. When both a method and an organisation are forced,
// the sentence speaks of the method, and even "claudeai" as the forced method rules out the
// personal step.
TEST(Ladder, PolicySentences) {
  EXPECT_EQ((Policy{.Present = true}.forbidsPersonal()), std::make_pair(false, std::string()));
  EXPECT_EQ((Policy{.ForceLoginMethod = "claudeai", .ForceLoginOrgID = "o"}.forbidsPersonal()),
            std::make_pair(true, std::string("this machine's policy forces the claudeai login method")));
}

TEST(LadderFile, SavedAsOneCompactLine) {
  testutil::TempDir dir("ladder-");
  const std::string path = dir.sub("home/.quorvel/model-ladder.json");
  // The nested folder has not been created yet, so this save must make it as well as the file.
  ASSERT_TRUE(SaveTo(path, {"local", "corporate"}, {"personal"}));
  auto text = base::ReadFile(path);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "{\"order\":[\"local\",\"corporate\"],\"off\":{\"personal\":true}}\n");
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries, leaving the permissions alone to
  // compare.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(base::Dir(path).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  auto [order, off] = LoadFrom(path);
  EXPECT_EQ(order, (Strings{"local", "corporate"}));
  EXPECT_EQ(off, (Set{"personal"}));

  // Nothing stored gives an empty object and a newline.
  ASSERT_TRUE(SaveTo(path, {}, {}));
  // An empty order and an empty off set are left out of the JSON altogether, not written as [] and
  // {}.
  EXPECT_EQ(*base::ReadFile(path), "{}\n");

  // A refused step leaves the file as it was and no temporary behind.
  auto bad = SaveTo(path, {"local"}, {"cloud"});
  // The order is valid here and the off key is not, so both have to be checked before anything is
  // written.
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "unknown step: cloud");
  EXPECT_EQ(*base::ReadFile(path), "{}\n");
  auto entries = base::ReadDir(base::Dir(path));
  ASSERT_TRUE(entries);
  // The single entry is the settings file itself; a leftover temporary would make it two.
  EXPECT_EQ(entries->size(), 1u);
}

// A wrong word and a wrong type are treated differently. An unknown step or a false switch is
// dropped and the rest survives, but a value of the wrong type discards the whole file:
// "off":{"local":"yes"} also loses the valid order beside it. A second document after the first
// has the same effect.
TEST(LadderFile, WhatCannotBeReadIsAbsent) {
  testutil::TempDir dir("ladder-");
  const std::string path = dir.sub("model-ladder.json");
  struct Case {
    std::string_view text;
    Strings order;
    Set off;
  };
  const Case cases[] = {
      {R"({"order":["local","local","Personal"],"off":{"personal":true,"cloud":true,"local":false}})",
       {"local", "local"},
       {"personal"}},
      {R"({"order":"local"})", {}, {}},
      {R"({"order":["local"],"off":{"local":"yes"}})", {}, {}},
      {"{", {}, {}},
      {"null", {}, {}},
      {R"({"order":["local"]} {"order":["corporate"]})", {}, {}},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(base::WriteFileAtomic(path, c.text, 0600));
    auto [order, off] = LoadFrom(path);
    EXPECT_EQ(order, c.order) << c.text;
    EXPECT_EQ(off, c.off) << c.text;
  }
  // One byte more than the reader accepts.
  ASSERT_TRUE(base::WriteFileAtomic(path, std::string(kMaxSettingsFile + 1, ' '), 0600));
  EXPECT_TRUE(LoadFrom(path).first.empty());
  EXPECT_TRUE(LoadFrom(dir.sub("missing.json")).first.empty());
}

TEST(LadderFile, FuzzCorpusReplays) { testutil::ExpectCorpusReplays("/fuzz/corpus", LLVMFuzzerTestOneInput); }

// Builds a pool from the fields the percentage depends on. The defaults describe a percent reading
// with no limit and no reset time, which is taken as current.
broker::QuotaPool pool(std::optional<double> remaining, std::string unit = "percent",
                       std::optional<double> limit = std::nullopt, std::optional<base::Time> resets = std::nullopt) {
  broker::QuotaPool p;
  p.Remaining = remaining;
  p.Unit = std::move(unit);
  p.Limit = limit;
  p.ResetsAt = resets;
  return p;
}

// The time is read once and shared, so the row that resets exactly at this moment is stable: a
// reset equal to now already counts as rolled over. The counted row works out as 25 / 200 * 100 =
// 12.5.
TEST(LadderPools, PercentLeft) {
  const base::Time now = base::Time::Now();
  struct Case {
    std::string_view name;
    broker::QuotaPool p;
    std::optional<double> want;
  };
  const Case cases[] = {
      {"no figure", pool(std::nullopt), std::nullopt},
      {"percent as read", pool(37), 37},
      {"window rolled over", pool(0, "percent", std::nullopt, now), std::nullopt},
      {"window still open", pool(0, "percent", std::nullopt, now.Add(std::chrono::minutes(5))), 0},
      {"counted against a limit", pool(25, "requests", 200), 12.5},
      {"no limit", pool(25, "requests"), std::nullopt},
      {"a zero limit", pool(25, "requests", 0), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(poolLeftPct(c.p, now), c.want) << c.name;
  // The tightest window decides: of 40, unknown and 10 the result is 10, the unknown one being
  // skipped and not read as 0.
  EXPECT_EQ(claudeLeftPct({pool(40), pool(std::nullopt), pool(10)}, now), 10);
  // Nothing known must stay nothing. A 0 here would mark the employer's window as used up.
  EXPECT_EQ(claudeLeftPct({pool(std::nullopt)}, now), std::nullopt);
}

// The functions handed to the route capture this fixture, so a test can change pools, auth or work
// between two calls and the next call sees it. Unless a test changes something, there is no login
// and no personal account, and the local model runs.
struct RouteFixture : ::testing::Test {
  testutil::TempDir dir{"ladder-route-"};
  // Initialised from dir, so it must stay declared after it.
  std::string path = dir.sub("home/.quorvel/model-ladder.json");
  std::vector<broker::QuotaPool> pools;
  accounts::ClaudeAuthStatus auth;
  bool work = false;
  Facts facts() {
    return Facts{
        .probe = [this](const Context&, const accounts::EnvList&) { return auth; },
        .storedLogin = [](const Context&) { return false; },
        .personalAccount = [] { return false; },
        .claudePools = [this] { return pools; },
        .localSituation = [](const Context&) { return std::string("running"); },
        .work = [this] { return work; },
        .settingsPath = [this] { return path; },
        .now = [] { return base::Time::Now(); },
    };
  }
  // Sends one request straight to the method's handler, without a server, and returns the status
  // with the parsed answer. An answer that is not JSON is recorded as a failure and comes back as
  // an empty value, so the calling test carries on.
  std::pair<int, base::Json> call(const std::string& method, std::string body = "") {
    auto m = Routes(facts());
    net::Request r(method, "/machine/model-ladder");
    if (!body.empty()) r.SetBody(std::move(body));
    net::ResponseRecorder w;
    m.at(method)(w, r);
    auto v = base::Unmarshal(w.Body());
    EXPECT_TRUE(v) << w.Body();
    return {w.Code(), v ? *v : base::Json()};
  }
};

// " Local\t" is trimmed and lowered to "local", and the false PERSONAL switch is recognised but
// not stored. The answer then shows the full effective order, with personal appended from the
// default, while the file keeps the two steps that were sent.
TEST_F(RouteFixture, PutStoresTheCleanedChoiceAndAnswersTheView) {
  auto [code, v] = call("PUT", R"({"order":[" Local\t","corporate"],"off":{"PERSONAL":false,"corporate":true}})");
  ASSERT_EQ(code, 200) << v;
  EXPECT_EQ(*base::ReadFile(path), "{\"order\":[\"local\",\"corporate\"],\"off\":{\"corporate\":true}}\n");
  EXPECT_EQ(v["step"].as_string(), "local");
  EXPECT_EQ(base::Marshal(v["order"]), R"(["local","corporate","personal"])");
  EXPECT_EQ(v["reason"].as_string(), "answering with the model on this machine");
  EXPECT_FALSE(v["work"].as_bool());
  EXPECT_EQ(base::Marshal(v["left"]), "{}");
  // A step's off flag is reported when set, while its false exhausted flag is left out of the
  // JSON.
  EXPECT_EQ(base::Marshal(v["steps"][1]), R"({"name":"corporate","ready":false,"why":"you turned this step off","off":true})");
}

TEST_F(RouteFixture, RefusedBodiesSaveNothing) {
  // A valid choice is stored first, so the final comparison would notice a refused body that
  // overwrote it.
  ASSERT_EQ(call("PUT", R"({"order":["personal"]})").first, 200);
  const std::string before = *base::ReadFile(path);
  // The refusal quotes the cleaned word: " Cloud " is reported as "cloud". Wrong types and broken
  // JSON share one message that shows the expected form.
  const std::vector<testutil::Refusal> refusals = {
      {R"({"off":{"cloud":true}})", 400, "bad_step", "unknown step: cloud"},
      {R"({"order":[" Cloud "]})", 400, "bad_step", "unknown step: cloud"},
      {R"({"order":"local"})", 400, "bad_request",
       R"(body must be JSON like {"order":["corporate","personal","local"],"off":{"personal":true}})"},
      {"[1", 400, "bad_request",
       R"(body must be JSON like {"order":["corporate","personal","local"],"off":{"personal":true}})"},
  };
  testutil::ExpectRefusals(refusals, [&](const std::string& body) { return call("PUT", body); });
  EXPECT_EQ(*base::ReadFile(path), before);
}

TEST_F(RouteFixture, SaveFailureIs500) {
  // The folder of the settings file is a file: nothing can be written.
  ASSERT_TRUE(base::MkdirAll(dir.sub("home"), 0700));
  ASSERT_TRUE(base::WriteFileAtomic(dir.sub("home/.quorvel"), "x", 0600));
  // An empty object is a valid body, so the request gets past decoding and fails at the save.
  auto [code, v] = call("PUT", "{}");
  EXPECT_EQ(code, 500);
  EXPECT_EQ(v["error"].as_string(), "save_failed");
  // The text depends on the system's error, so the test asks just for its presence.
  EXPECT_FALSE(v["message"].as_string().empty());
}

TEST_F(RouteFixture, GetReadsTheWindowsAndThePolicy) {
  work = true;
  // The fixture has no stored login, so this mode is what gives the corporate step a login.
  auth.Mode = "api-key";
  auth.Managed = {.present = true, .forceLoginMethod = "console", .forceLoginOrgUUID = ""};
  // The first pool gives 0, the second 40, and the third is past its reset and gives nothing, so
  // the least is 0 and the corporate step is exhausted. Personal is then barred by the policy,
  // which leaves local.
  pools = {pool(0), pool(40), pool(5, "percent", std::nullopt, base::Time::Now().Add(-std::chrono::minutes(1)))};
  auto [code, v] = call("GET");
  ASSERT_EQ(code, 200);
  EXPECT_TRUE(v["work"].as_bool());
  EXPECT_EQ(base::Marshal(v["left"]), R"({"corporate":0})");
  EXPECT_EQ(base::Marshal(v["steps"][0]),
            R"({"name":"corporate","ready":false,"why":"the employer's window is used up","exhausted":true})");
  EXPECT_EQ(v["steps"][1]["why"].as_string(), "this machine's policy forces the console login method");
  EXPECT_EQ(v["step"].as_string(), "local");

  // The stale pool gives no figure: the login is ready again.
  pools = {pool(5, "percent", std::nullopt, base::Time::Now().Add(-std::chrono::minutes(1)))};
  std::tie(code, v) = call("GET");
  EXPECT_EQ(v["step"].as_string(), "corporate");
  EXPECT_EQ(base::Marshal(v["left"]), "{}");
}

// A blank value is no key, and variable names are matched with their case. With every fact absent,
// the environment list is the one thing that can set the flag.
TEST(LadderInputs, KeysInTheEnvironmentList) {
  Facts f;  // nothing known
  EXPECT_FALSE(ladderInputs(Context::Background(), {}, f).APIKey);
  EXPECT_FALSE(ladderInputs(Context::Background(), {"ANTHROPIC_API_KEY=  "}, f).APIKey);
  EXPECT_TRUE(ladderInputs(Context::Background(), {"ANTHROPIC_AUTH_TOKEN=t"}, f).APIKey);
  EXPECT_FALSE(ladderInputs(Context::Background(), {"anthropic_api_key=k"}, f).APIKey);
}

}  // namespace
}  // namespace qvl::modelladder
