#include "runner/internal/capacity/accounts/store.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <functional>
#include <memory>

#include "platform/base/files.hpp"
#include "platform/testutil/corpus.hpp"
#include "platform/testutil/testutil.hpp"
#include "runner/internal/capacity/accounts/env.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace qvl::accounts {
namespace {

using namespace std::chrono_literals;

TEST(ProviderAccount, JSONLeavesOutWhatIsEmptyAndWritesTimesInUTC) {
  const base::Time added = base::Time::FromUnix(1'800'000'000);
  ProviderAccount machine;
  machine.ID = "m";
  machine.Provider = "claude";
  machine.AddedAt = added;
  ProviderAccount limited;
  limited.ID = "p";
  limited.Provider = "codex";
  limited.Label = "work";
  limited.Home = "/h/p";
  limited.AddedAt = added.In(3600);
  limited.Until = added.Add(std::chrono::hours(1)).In(-7200);
  limited.Reason = "rate limited";
  limited.Egress = Setting{.Kind = "direct", .Host = "", .Port = 0, .CredentialRef = ""};
  struct Case {
    std::string name;
    ProviderAccount account;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"machine account", machine,
       R"({"id":"m","provider":"claude","label":"","addedAt":"2027-01-15T08:00:00Z"})"},
      {"limited profile with an egress", limited,
       R"({"id":"p","provider":"codex","label":"work","home":"/h/p","addedAt":"2027-01-15T08:00:00Z",)"
       R"("until":"2027-01-15T09:00:00Z","reason":"rate limited","egress":{"kind":"direct"}})"},
  };
  for (const auto& c : cases) {
    const std::string line = base::Marshal(ToJSON(c.account));
    EXPECT_EQ(line, c.want) << c.name;
    auto doc = base::Unmarshal(line);
    ASSERT_TRUE(doc) << c.name;
    ProviderAccount back;
    ASSERT_TRUE(FromJSON(*doc, back)) << c.name;
    EXPECT_EQ(base::Marshal(ToJSON(back)), line) << c.name;
  }
}

struct Store : ::testing::Test {
  testutil::TempHome home;
  std::string file = base::Join(home.path(), ".quorvel", "provider-accounts.json");
  std::string root = base::Join(home.path(), ".quorvel", "accounts");
};

TEST_F(Store, ProfileAccountsGetFreeIdsAndPrivateHomes) {
  auto first = addProfileAccount("claude", "Work");
  ASSERT_TRUE(first) << first.error().Message();
  auto second = addProfileAccount("claude", "  Work ");
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_EQ(first->ID, "claude-work");
  EXPECT_EQ(second->ID, "claude-work-2");
  EXPECT_EQ(second->Label, "Work");
  EXPECT_EQ(first->Home, base::Join(root, "claude", "work"));
  EXPECT_EQ(second->Home, base::Join(root, "claude", "work-2"));
  EXPECT_EQ(testutil::ModeOf(second->Home), 0700u);
  EXPECT_EQ(testutil::ModeOf(file), 0600u);
  EXPECT_EQ(testutil::ModeOf(base::Dir(file)), 0700u);
  EXPECT_EQ(first->ConnectionID(), "claude-cli:claude-work");
  EXPECT_EQ(first->Env(), std::vector<std::string>{"CLAUDE_CONFIG_DIR=" + first->Home});

  auto text = base::ReadFile(file);
  ASSERT_TRUE(text);
  EXPECT_TRUE(text->starts_with("{\n  \"accounts\": [\n")) << *text;
  EXPECT_TRUE(text->ends_with("}\n"));
  const auto loaded = loadAccountFile();
  ASSERT_EQ(loaded.Accounts.size(), 2u);
  EXPECT_EQ(loaded.Accounts[1].AddedAt, second->AddedAt);

  auto japanese = addProfileAccount("codex", "\u4ed5\u4e8b");
  ASSERT_TRUE(japanese) << japanese.error().Message();
  EXPECT_EQ(japanese->ID, "codex-account");
  EXPECT_EQ(japanese->Env(), std::vector<std::string>{"CODEX_HOME=" + japanese->Home});
}

TEST_F(Store, LabelsSlugsAndProviders) {
  EXPECT_EQ(accountSlug("  Work Account #2 "), "work-account-2");
  EXPECT_EQ(accountSlug("\u00c9lan"), "lan");
  const std::string label_msg = "label: 1 to 40 letters, digits, spaces, dots, dashes or underscores";
  for (std::string_view bad : {".dot", "", "   ", "a/b"}) {
    auto r = validateAccountLabel(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().Message(), label_msg);
  }
  EXPECT_TRUE(validateAccountLabel(std::string(40, 'a')));
  EXPECT_FALSE(validateAccountLabel(std::string(41, 'a')));
  EXPECT_TRUE(validateAccountLabel(" \u4ed5\u4e8b "));

  auto machine = addMachineAccount("claude", "Mine");
  ASSERT_TRUE(machine);
  EXPECT_EQ(machine->ConnectionID(), "claude-cli");
  EXPECT_TRUE(machine->Env().empty());
  auto again = addMachineAccount("claude", "Other");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "the claude login of this machine is already saved as \"Mine\"");
  EXPECT_TRUE(addMachineAccount("gemini", "G"));
  auto profile = addProfileAccount("gemini", "G");
  ASSERT_FALSE(profile);
  EXPECT_EQ(profile.error().Message(),
            "gemini has no verified per-account directory, so a second login cannot be kept apart; use its own "
            "sign-in");
  auto unknown = addMachineAccount("nope", "X");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Message(), "unknown provider \"nope\"");
}

TEST_F(Store, RemovingTheActiveAccountDropsItsEntryAndItsHome) {
  auto a = addProfileAccount("claude", "Work");
  ASSERT_TRUE(a);
  ASSERT_TRUE(activateAccount(a->ID));
  ASSERT_TRUE(activeAccount("claude"));
  EXPECT_EQ(activeAccount("claude")->ID, a->ID);
  EXPECT_FALSE(activeAccount("codex"));
  ASSERT_TRUE(removeAccount(a->ID));
  EXPECT_FALSE(activeAccount("claude"));
  EXPECT_FALSE(base::Exists(a->Home));
  EXPECT_TRUE(loadAccountFile().Active.empty());
  auto gone = removeAccount(a->ID);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().Message(), "no account \"claude-work\"");

  // A home edited to lie outside the accounts root is left alone.
  auto b = addProfileAccount("codex", "B");
  ASSERT_TRUE(b);
  const std::string outside = home.sub("elsewhere");
  ASSERT_TRUE(base::MkdirAll(outside, 0700));
  auto f = loadAccountFile();
  f.Accounts[0].Home = outside;
  {
    std::lock_guard lock(accountsLock());
    ASSERT_TRUE(saveAccountFile(f.Accounts, f.Active));
  }
  ASSERT_TRUE(removeAccount(b->ID));
  EXPECT_TRUE(base::Exists(outside));
}

TEST_F(Store, RemovingDeletesOnlyTheAccountsOwnHomeAndFollowsNoLink) {
  // Each case adds one Claude account labelled Work (home <root>/claude/work),
  // lets `edit` change the file or the folders, removes the account and
  // looks at which of the marked folders are still there.
  const std::string outside = home.sub("outside");
  struct Case {
    std::string name;
    std::function<void(std::string& stored_home)> edit;
    bool home_gone;     // <root>/claude/work
    bool outside_kept;  // a folder outside the accounts root
  };
  const std::string claude = base::Join(root, "claude");
  const std::vector<Case> cases = {
      {"its own home", [](std::string&) {}, true, true},
      {"its home written uncleaned", [&](std::string& h) { h = claude + "//./work/"; }, true, true},
      {"another account's folder", [&](std::string& h) {
         ASSERT_TRUE(base::MkdirAll(base::Join(claude, "other"), 0700));
         h = base::Join(claude, "other");
       }, false, true},
      {"the provider's folder", [&](std::string& h) { h = base::Join(claude, "work", ".."); }, false, true},
      {"a home that is a link out", [&](std::string& h) {
         ASSERT_TRUE(base::RemoveAll(h));
         ASSERT_EQ(::symlink(outside.c_str(), h.c_str()), 0);
       }, false, true},
      {"a provider folder that is a link out", [&](std::string&) {
         ASSERT_TRUE(base::MkdirAll(base::Join(outside, "work"), 0700));
         ASSERT_TRUE(base::RemoveAll(claude));
         ASSERT_EQ(::symlink(outside.c_str(), claude.c_str()), 0);
       }, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(base::RemoveAll(base::Dir(file)));
    ASSERT_TRUE(base::RemoveAll(outside));
    ASSERT_TRUE(base::MkdirAll(base::Join(outside, "keep"), 0700));
    auto a = addProfileAccount("claude", "Work");
    ASSERT_TRUE(a) << a.error().Message();
    ASSERT_EQ(a->Home, base::Join(claude, "work"));
    std::string stored = a->Home;
    c.edit(stored);
    if (stored != a->Home) {
      auto f = loadAccountFile();
      f.Accounts[0].Home = stored;
      std::lock_guard lock(accountsLock());
      ASSERT_TRUE(saveAccountFile(f.Accounts, f.Active));
    }
    ASSERT_TRUE(removeAccount(a->ID));
    EXPECT_TRUE(loadAccountFile().Accounts.empty());
    struct stat st {};
    const bool home_there = ::lstat(base::Join(claude, "work").c_str(), &st) == 0;
    EXPECT_EQ(!home_there, c.home_gone);
    EXPECT_EQ(base::Exists(base::Join(outside, "keep")), c.outside_kept);
    EXPECT_TRUE(base::Exists(claude));
    if (c.name == "another account's folder") EXPECT_TRUE(base::Exists(base::Join(claude, "other")));
  }
}

TEST_F(Store, EgressFitsTheProvidersProgram) {
  auto c = addProfileAccount("claude", "C");
  auto g = addMachineAccount("grok", "G");
  ASSERT_TRUE(c && g);
  const Setting http{.Kind = "HTTP", .Host = "proxy.lan", .Port = 8080, .CredentialRef = ""};
  auto set = setAccountEgress(c->ID, http);
  ASSERT_TRUE(set) << set.error().Message();
  ASSERT_TRUE(set->Egress);
  EXPECT_EQ(set->Egress->Kind, "http");
  EXPECT_EQ(loadAccountFile().Accounts[0].Egress->Port, 8080);
  const auto env = set->Env();
  ASSERT_EQ(env.size(), 9u);
  EXPECT_EQ(env[1], "HTTPS_PROXY=http://proxy.lan:8080");

  auto socks = setAccountEgress(c->ID, Setting{.Kind = "socks5", .Host = "s", .Port = 1, .CredentialRef = ""});
  ASSERT_FALSE(socks);
  EXPECT_EQ(socks.error().Message(),
            "Claude Code supports HTTP proxies only: set an HTTP proxy for this account, or direct");
  auto grok = setAccountEgress(g->ID, Setting{.Kind = "direct", .Host = "", .Port = 0, .CredentialRef = ""});
  ASSERT_FALSE(grok);
  EXPECT_EQ(grok.error().Message(), "a proxy per account works for Claude and ChatGPT (Codex) accounts only for now");
  EXPECT_TRUE(setAccountEgress(g->ID, std::nullopt));
  auto cleared = setAccountEgress(c->ID, std::nullopt);
  ASSERT_TRUE(cleared);
  EXPECT_FALSE(cleared->Egress);
}

TEST_F(Store, AQuotaSignalLimitsOnlyThePayingAccount) {
  auto a = addProfileAccount("codex", "Work");
  ASSERT_TRUE(a);
  noteAccountLimit("codex", "429 Too Many Requests");
  EXPECT_FALSE(loadAccountFile().Accounts[0].Until);

  ASSERT_TRUE(activateAccount(a->ID));
  const auto env = accountProcessEnv("codex");
  EXPECT_EQ(env, std::vector<std::string>{"CODEX_HOME=" + a->Home});
  EXPECT_EQ(accountPaying("codex"), a->ID);
  noteAccountLimit("codex", "exit status 1");
  EXPECT_FALSE(loadAccountFile().Accounts[0].Until);
  const base::Time before = base::Time::Now();
  noteAccountLimit("codex", "429 Too Many Requests\nmore detail");
  const auto stored = loadAccountFile().Accounts[0];
  ASSERT_TRUE(stored.Until);
  EXPECT_GE(stored.Until->Sub(before), 59min);
  EXPECT_LE(stored.Until->Sub(before), 61min);
  EXPECT_EQ(stored.Reason, "429 Too Many Requests");
}

TEST_F(Store, AChangeNarrowsTheModeAndNeverOverwritesAnUnreadableFile) {
  ASSERT_TRUE(addMachineAccount("claude", "Mine"));
  ASSERT_TRUE(base::Chmod(file, 0644));
  ASSERT_TRUE(addMachineAccount("codex", "Mine"));
  EXPECT_EQ(testutil::ModeOf(file), 0600u);

  const std::string broken = "{\"accounts\": [ {\"id\": \"claude-x\", ";
  ASSERT_TRUE(base::WriteFileAtomic(file, broken, 0600));
  EXPECT_TRUE(loadAccountFile().Accounts.empty());
  EXPECT_FALSE(addMachineAccount("grok", "G"));
  EXPECT_FALSE(limitAccount("claude-x", base::Time::Now(), "r"));
  EXPECT_EQ(*base::ReadFile(file), broken);
}

TEST(Env, MergesDropByNameAndAppend) {
  const std::vector<std::string> base = {"PATH=/bin", "anthropic_api_key=k", "CLAUDE_CONFIG_DIR=/old",
                                         "HTTPS_PROXY=x", "CODEX_HOME=/c", "openai_api_key=o"};
  EXPECT_EQ(withAccountEnv(base, {"CLAUDE_CONFIG_DIR=/new", "HTTPS_PROXY=y"}),
            (std::vector<std::string>{"PATH=/bin", "CODEX_HOME=/c", "openai_api_key=o", "CLAUDE_CONFIG_DIR=/new",
                                      "HTTPS_PROXY=y"}));
  EXPECT_EQ(withCodexAccountEnv(base, {"CODEX_HOME=/n"}),
            (std::vector<std::string>{"PATH=/bin", "anthropic_api_key=k", "CLAUDE_CONFIG_DIR=/old", "HTTPS_PROXY=x",
                                      "CODEX_HOME=/n"}));
  EXPECT_EQ(overlayEnv({"A=1", "B=2"}, {"A=3"}), (std::vector<std::string>{"B=2", "A=3"}));
  EXPECT_TRUE(envHasValue({"A= x"}, "A"));
  EXPECT_FALSE(envHasValue({"A=  ", "A"}, "A"));
}

TEST(Env, ClaudeEnvOfAnActiveAccountWithAHome) {
  testutil::TempHome home;
  auto a = addProfileAccount("claude", "Work");
  ASSERT_TRUE(a);
  const std::vector<std::string> base = {"PATH=/bin", "anthropic_api_key=k", "CLAUDE_CONFIG_DIR=/old"};
  auto plain = claudeEnv(Context::Background(), base);
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, base);
  ASSERT_TRUE(activateAccount(a->ID));
  auto with = claudeEnv(Context::Background(), base);
  ASSERT_TRUE(with);
  EXPECT_EQ(*with, (std::vector<std::string>{"PATH=/bin", "CLAUDE_CONFIG_DIR=" + a->Home}));
  EXPECT_EQ(accountPaying("claude"), a->ID);
}

TEST(Env, TheChosenBoughtAccessWinsAndAnUnreadableKeyStopsTheChild) {
  testutil::TempHome home;
  auto a = addProfileAccount("claude", "Work");
  ASSERT_TRUE(a && activateAccount(a->ID));
  ASSERT_TRUE(base::MkdirAll(home.sub(".quorvel/bought-keys"), 0700));
  ASSERT_TRUE(base::WriteFileAtomic(
      home.sub(".quorvel/bought-access.json"),
      R"({"items":[{"id":"seller","label":"S","baseUrl":"https://api.seller.example/v1","auth":"bearer"}],"active":"seller"})",
      0600));
  const std::vector<std::string> base = {"PATH=/bin", "anthropic_api_key=k", "ANTHROPIC_MODEL=m", "CLAUDE_CONFIG_DIR=/x"};
  auto missing = claudeEnv(Context::Background(), base);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Message().starts_with("the bought access api.seller.example is chosen for Claude on "
                                                    "this machine, but its key could not be read ("))
      << missing.error().Message();

  ASSERT_TRUE(base::WriteFileAtomic(home.sub(".quorvel/bought-keys/seller"), "sk-seller", 0600));
  auto with = claudeEnv(Context::Background(), base);
  ASSERT_TRUE(with) << with.error().Message();
  // Exact names here: the lower-case key stays, the stored account does not apply.
  EXPECT_EQ(*with, (std::vector<std::string>{"PATH=/bin", "anthropic_api_key=k",
                                             "ANTHROPIC_BASE_URL=https://api.seller.example/v1",
                                             "ANTHROPIC_AUTH_TOKEN=sk-seller"}));
  EXPECT_EQ(boughtEnvNames(*with), (std::vector<std::string>{"ANTHROPIC_BASE_URL", "ANTHROPIC_AUTH_TOKEN"}));
}

TEST(Env, BoughtAccessWithItsOwnKeyHeaderAndModel) {
  testutil::TempHome home;
  ASSERT_TRUE(base::MkdirAll(home.sub(".quorvel/bought-keys"), 0700));
  ASSERT_TRUE(base::WriteFileAtomic(home.sub(".quorvel/bought-access.json"),
                                    R"({"items":[{"id":"s2","label":"S","baseUrl":"https://gw.example/anthropic",)"
                                    R"("auth":"x-api-key","model":"seller-large"}],"active":"s2"})",
                                    0600));
  ASSERT_TRUE(base::WriteFileAtomic(home.sub(".quorvel/bought-keys/s2"), "sk-2\n", 0600));
  const std::vector<std::string> base = {"ANTHROPIC_API_KEY=machine", "ANTHROPIC_MODEL=old",
                                         "ANTHROPIC_DEFAULT_HAIKU_MODEL=old", "CLAUDE_CONFIG_DIR=/x", "PATH=/bin"};
  auto with = claudeEnv(Context::Background(), base);
  ASSERT_TRUE(with) << with.error().Message();
  EXPECT_EQ(*with, (std::vector<std::string>{"PATH=/bin", "ANTHROPIC_BASE_URL=https://gw.example/anthropic",
                                             "ANTHROPIC_API_KEY=sk-2", "ANTHROPIC_MODEL=seller-large",
                                             "ANTHROPIC_DEFAULT_HAIKU_MODEL=seller-large"}));
  EXPECT_EQ(boughtEnvNames(*with), (std::vector<std::string>{"ANTHROPIC_BASE_URL", "ANTHROPIC_API_KEY",
                                                             "ANTHROPIC_MODEL", "ANTHROPIC_DEFAULT_HAIKU_MODEL"}));
  // Nothing chosen: no names for a container, and the environment as it was.
  ASSERT_TRUE(base::WriteFileAtomic(home.sub(".quorvel/bought-access.json"),
                                    R"({"items":[{"id":"s2","label":"S","baseUrl":"https://gw.example/anthropic",)"
                                    R"("auth":"x-api-key"}],"active":""})",
                                    0600));
  EXPECT_TRUE(boughtEnvNames(*with).empty());
  auto plain = claudeEnv(Context::Background(), base);
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, base);
}

TEST(Env, LimitMessages) {
  EXPECT_EQ(limitReason(""), "the provider reported a limit");
  EXPECT_EQ(limitReason(std::string(300, 'x') + "\nnext"), std::string(160, 'x'));
  EXPECT_EQ(limitReason("  usage limit  \r\nrest"), "usage limit");
  // What is kept and shown is masked and visible, and cut on a character.
  EXPECT_EQ(limitReason("limit for sk-ant-api03-abcdefghijkl \x1b[2J\nrest"),
            "limit for \xC2\xABhidden\xC2\xBB \\e[2J");
  EXPECT_EQ(limitReason(std::string(159, 'x') + "\xC3\xA9"), std::string(159, 'x'));

  const int offset = 3600;
  const base::Time four_pm = base::Time::FromCivil({.year = 2026, .month = 12, .day = 17, .hour = 16}, offset);
  const auto at = [&](std::string_view msg) { return parseResetAt(msg, four_pm.In(offset)); };
  const auto civil = [&](int day, int hour, int minute = 0) {
    return base::Time::FromCivil({.year = 2026, .month = 12, .day = day, .hour = hour, .minute = minute}, offset);
  };
  EXPECT_EQ(at("limit; resets 3pm"), civil(18, 15));
  EXPECT_EQ(at("Reset at 12am"), civil(18, 0));
  EXPECT_EQ(at("resets 5:30 pm"), civil(17, 17, 30));
  EXPECT_EQ(at("RESETS 13pm"), civil(17, 13).Add(24h));
  EXPECT_EQ(at("resets 9:75"), std::nullopt);
  EXPECT_EQ(at("resets 24"), std::nullopt);
  EXPECT_EQ(at("no time here"), std::nullopt);
}

// The clock time of a reset is read in the machine's zone: on the spring
// night in Berlin, 9am is in summer time although the message came in
// winter time; one already past is the same time 24 hours on.
TEST(Env, AResetTimeAcrossTheChangeOfOffsetIsReadInItsOwnOffset) {
  auto zone = std::make_unique<testutil::ScopedEnv>("TZ", "Europe/Berlin");
  ::tzset();
  const base::Time one_am = *base::ParseRFC3339("2026-03-29T01:00:00+01:00");
  EXPECT_EQ(parseResetAt("resets at 9am", one_am), base::ParseRFC3339("2026-03-29T09:00:00+02:00").value());
  EXPECT_EQ(parseResetAt("resets 12:30am", one_am), base::ParseRFC3339("2026-03-29T23:30:00Z").value());
  const base::Time autumn = *base::ParseRFC3339("2026-10-25T01:00:00+02:00");
  EXPECT_EQ(parseResetAt("resets 6am", autumn), base::ParseRFC3339("2026-10-25T06:00:00+01:00").value());
  zone.reset();
  ::tzset();
}

TEST(AccountFile, FuzzCorpusReplays) { testutil::ExpectCorpusReplays("/fuzz/corpus", LLVMFuzzerTestOneInput); }

}  // namespace
}  // namespace qvl::accounts
