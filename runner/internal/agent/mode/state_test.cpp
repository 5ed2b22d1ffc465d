/*
 * Checks how the mod's state is read, put into lines and changed by install and remove. The
 * parsing, comparing, line and usage tests call plain functions on tables of inputs. The tests of
 * `Read`, `Install` and `Remove` take the operations of `Live()`, put a shell script named claude
 * first on PATH and replace the other operations. In the install test the script keeps its answers
 * in files beside it, so each step starts from what the earlier ones left, and their order
 * matters.
 */
#include "runner/internal/agent/mode/state.hpp"

#include <gtest/gtest.h>

#include "platform/base/files.hpp"
#include "platform/testutil/corpus.hpp"
#include "platform/testutil/testutil.hpp"
#include "runner/internal/agent/mode/test_support.hpp"
#include "runner/internal/foundation/journal/event.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace qvl::mode {
namespace {

TEST(ModeState, VersionsAreReadAndCompared) {
  struct Parse {
    std::string_view text, want;
  };
  // A word counts only when each dot-separated part is a number: in the fifth row `1..2` has an
  // empty part and `3.x` a letter, so the search goes on to 4.5. Text with no such word gives an
  // empty string.
  const Parse parses[] = {
      {"2.1.286 (Claude Code)\n", "2.1.286"}, {"claude v2.1.287", "2.1.287"}, {"(2.3)", "2.3"},
      {"Claude Code", ""},                    {"1..2 3.x 4.5", "4.5"},        {"", ""},
  };
  for (const auto& p : parses) EXPECT_EQ(ParseVersion(p.text), p.want) << p.text;
  struct Cmp {
    std::string_view a, b;
    bool older;
  };
  // Parts compare as numbers and a missing part counts as zero: 1.2.0 is older than 1.10.0 because
  // 2 < 10, though as text it would sort after, and 2.1 equals 2.1.0 both ways round. A part of
  // twenty digits, too large for 64 bits, must not come out as older.
  const Cmp cmps[] = {
      {"2.1.286", "2.1.287", true}, {"2.1.287", "2.1.287", false}, {"2.1", "2.1.0", false},
      {"2.1.0", "2.1", false},      {"1.2.0", "1.10.0", true},     {"1.10.0", "1.9", false},
      {"", "2.1.287", false},       {"x", "1.0", false},            {"99999999999999999999.1", "1.0", false},
  };
  for (const auto& c : cmps) EXPECT_EQ(Older(c.a, c.b), c.older) << c.a << " vs " << c.b;
}

TEST(ModeState, FindPluginTakesOnlyOurRow) {
  struct Case {
    std::string_view text;
    std::optional<std::string> id;
  };
  // The name has to match the whole part before the @: `quorvelish@quorvel` starts with the name
  // and has it after the @, yet is refused. The table must be an array, so a lone object gives no
  // plugin.
  const Case cases[] = {
      {R"([{"id":"other@x"},{"id":"quorvel@quorvel","version":"1.2.0","enabled":true}])", "quorvel@quorvel"},
      {R"([{"id":"quorvel","version":"1.0"}])", "quorvel"},
      {R"([{"id":"quorvelish@quorvel"}])", std::nullopt},
      {R"({"id":"quorvel"})", std::nullopt},
      {"not json", std::nullopt},
  };
  for (const auto& c : cases) {
    auto p = FindPlugin(c.text, "quorvel");
    EXPECT_EQ(p.has_value(), c.id.has_value()) << c.text;
    if (p && c.id) {
      EXPECT_EQ(p->ID, *c.id);
    }
  }
  auto p = FindPlugin(cases[0].text, "quorvel");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Version, "1.2.0");
  EXPECT_TRUE(p->Enabled);
}

TEST(ModeState, LinesSayTheStateAndTheOneNextStep) {
  struct Case {
    State s;
    std::string first, next;
  };
  // Fields left out keep their defaults, so each row shows which fact decides the next step. An
  // old Claude Code comes before missing mod files in the first row, where Source is empty too. In
  // the third, 1.2.0 against 1.10.0 offers an update; with no versions to compare, the fifth
  // offers none.
  const Case cases[] = {
      {State{.ClaudeVersion = "2.1.286", .IsOldClaude = true}, "Quorvel mode is not installed · Claude Code 2.1.286",
       "Next: claude update (mods need 2.1.287), then qvl claude mode install"},
      {State{.IsInstalled = true, .ModVersion = "1.2.0"}, "Quorvel mode is installed (1.2.0) but disabled in /plugin",
       "Next: /plugin in a session, Installed tab, enable it"},
      {State{.IsInstalled = true, .ModVersion = "1.2.0", .IsEnabled = true, .SourceVersion = "1.10.0"},
       "Quorvel mode is installed (1.2.0)", "Next: qvl claude mode install updates it to 1.10.0"},
      {State{.IsInstalled = true, .ModVersion = "1.2.0", .IsEnabled = true, .SourceVersion = "1.2.0"},
       "Quorvel mode is installed (1.2.0)", "Next: open a session, the band is above the prompt"},
      {State{.IsInstalled = true, .IsEnabled = true}, "Quorvel mode is installed (unknown version)",
       "Next: open a session, the band is above the prompt"},
      {State{.Source = "/m"}, "Quorvel mode is not installed", "Next: qvl claude mode install"},
      {State{}, "Quorvel mode is not installed",
       "Next: the mod's files are not here; install Quorvel or set QUORVEL_MODE_SOURCE"},
  };
  for (const auto& c : cases) {
    const auto lines = Lines(c.s);
    ASSERT_EQ(lines.size(), 2u) << c.first;
    EXPECT_EQ(lines[0], c.first);
    EXPECT_EQ(lines[1], c.next);
  }
  // Turns on all three optional lines, in their fixed order: trace home, door, usage. The door
  // line says too old because a path is known while IsDoorReady stays false.
  State full{.IsInstalled = true, .IsEnabled = true, .IsDoorAsked = true, .DoorPath = "/usr/bin/qvl"};
  full.Usage = Usage{.Sessions = 4, .Calls = 90, .DoorCalls = 12, .WithDoors = 3};
  full.TraceHome = TraceHome{"nowhere"};
  const auto lines = Lines(full);
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[2], "Nowhere: no runner on this machine and no cloud sign-in, so this session leaves no Quorvel trace.");
  EXPECT_TRUE(lines[3].starts_with("The `qvl` on PATH (/usr/bin/qvl) is too old for the local door and the brief. "
                                   "Update it: curl -fsSL "))
      << lines[3];
  EXPECT_EQ(lines[4], "Last 7 days: 3 of 4 Claude Code sessions used Quorvel's doors (12 of 90 tool calls).");
  // The false isDoorReady is written out, while the empty versions and source and the false
  // IsOldClaude leave no key, so a reader must take an absent key for the default.
  EXPECT_EQ(base::Marshal(ToJSON(full)),
            R"({"isInstalled":true,"isEnabled":true,"doorPath":"/usr/bin/qvl","isDoorReady":false,)"
            R"("usage":{"sessions":4,"withDoors":3,"calls":90,"doorCalls":12},"traceHome":"nowhere"})");
}

TEST(ModeState, UsageCountsTheModsSessionsOfTheLastSevenDays) {
  const base::Time now = *base::ParseRFC3339("2026-12-19T12:00:00Z");
  auto ev = [](std::string at, std::string body, std::string source = "claude-code") {
    journal::Event e;
    e.At = std::move(at);
    e.Source = std::move(source);
    e.Kind = "session";
    e.Body = std::move(body);
    return e;
  };
  // The rows with an old time, an unreadable time or another source carry calls of their own, 50
  // or 7, so counting one by mistake would shift the sums. The first row has its tools line second
  // in the body.
  const std::vector<journal::Event> events = {
      ev("2026-12-12T12:00:00Z", "done\ntools: 10, 2 via Quorvel"),  // exactly 7 days: counted
      ev("2026-12-12T11:59:59Z", "tools: 50, 50 via Quorvel"),       // one second more: not
      ev("2026-12-18T00:00:00Z", "tools: 5, 0 via Quorvel"),
      ev("not a time", "tools: 7, 7 via Quorvel"),
      ev("2026-12-18T00:00:00Z", "tools: 7, 7 via Quorvel", "codex"),
      ev("2026-12-18T00:00:00Z", "no tools line"),
  };
  const Usage u = CountUsage(events, now);
  // Two rows count: 10 + 5 = 15 calls and 2 + 0 = 2 through the doors. The session with 0 door
  // calls adds to Sessions but not to WithDoors, hence 2 and 1.
  EXPECT_EQ(u.Sessions, 2);
  EXPECT_EQ(u.Calls, 15);
  EXPECT_EQ(u.DoorCalls, 2);
  EXPECT_EQ(u.WithDoors, 1);
}

TEST(ModeState, TheModSourceIsFoundByItsRungAndKept) {
  testutil::TempDir tmp("src");
  // Writes a marketplace whose first plugin is another one at version 9, so `MarketVersion` has to
  // pick by name. A failed ASSERT in a lambda returns from the lambda alone, and the test goes on.
  auto market = [&](const std::string& dir, std::string_view version) {
    ASSERT_TRUE(base::MkdirAll(dir + "/.claude-plugin"));
    ASSERT_TRUE(base::WriteFileAtomic(dir + "/.claude-plugin/marketplace.json",
                                      R"({"plugins":[{"name":"other","version":"9"},{"name":"quorvel","version":")" +
                                          std::string(version) + "\"}]}"));
  };
  market(tmp.sub("env"), "1.0.0");
  market(tmp.sub("app"), "1.1.0");
  ASSERT_TRUE(base::MkdirAll(tmp.sub("app/bin")));
  market(tmp.sub("home/.quorvel/mode"), "1.2.0");
  market(tmp.sub("repo"), "1.3.0");
  ASSERT_TRUE(base::MkdirAll(tmp.sub("repo/a/b")));
  ASSERT_TRUE(base::MkdirAll(tmp.sub("dirmarket/.claude-plugin/marketplace.json")));
  struct Case {
    std::string env, program, home, cwd;
    std::string want, rung;
  };
  // In the second row both the parent of repo/a and the working folder have the file, so the miss
  // shows that the env folder is neither walked upward nor followed by later rungs. A program path
  // that finds nothing, as `/nowhere/qvl`, does pass the search on. From repo/a/b the walk climbs
  // two folders.
  const Case cases[] = {
      {tmp.sub("env"), tmp.sub("app/bin/qvl"), tmp.sub("home"), tmp.sub("repo"), tmp.sub("env"), "env"},
      // A set QUORVEL_MODE_SOURCE without the file ends the search.
      {tmp.sub("repo/a"), "", "", tmp.sub("repo"), "", ""},
      {"", tmp.sub("app/bin/qvl"), tmp.sub("home"), tmp.sub("repo"), tmp.sub("app"), "program"},
      {"", "/nowhere/qvl", tmp.sub("home"), tmp.sub("repo"), tmp.sub("home/.quorvel/mode"), "home"},
      {"", "", "", tmp.sub("repo/a/b"), tmp.sub("repo"), "cwd"},
      {"", "", "", tmp.sub("dirmarket"), "", ""},  // a marketplace.json folder is none
  };
  for (const auto& c : cases) {
    std::string rung;
    auto got = FindSource(c.env, c.program, c.home, c.cwd, &rung);
    if (c.want.empty()) {
      ASSERT_FALSE(got) << c.cwd;
      EXPECT_TRUE(Is(got.error(), ErrNoSource));
      continue;
    }
    ASSERT_TRUE(got) << c.want << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want);
    EXPECT_EQ(rung, c.rung);
  }
  EXPECT_EQ(MarketVersion(tmp.sub("app")), "1.1.0");
  EXPECT_EQ(MarketVersion(tmp.sub("dirmarket")), "");
}

TEST(ModeState, ReadAsksAStandInClaudeOnThePath) {
  testutil::TempDir tmp("claude");
  testutil::ScopedEnv env;
  // Both texts land inside single quotes in the script, so neither may contain one. Calls other
  // than the version and the plugin list end with code 3.
  auto stand_in = [&](std::string_view version_line, std::string_view list, int list_code) {
    const std::string script = "#!/bin/sh\ncase \"$1 $2\" in\n  --version*) printf '%s\\n' '" +
                               std::string(version_line) + "' ;;\n  'plugin list') printf '%s' '" + std::string(list) +
                               "'; exit " + std::to_string(list_code) + " ;;\n  *) exit 3 ;;\nesac\n";
    ASSERT_TRUE(base::WriteFileAtomic(tmp.sub("claude"), script, 0755));
  };
  env.Set("PATH", tmp.path() + ":/usr/bin:/bin");
  Ops ops = Live();
  // Missing mod files do not make `Read` fail: with this Source it still returns a state.
  ops.Source = [&](std::string*) -> Result<std::string> { return Fail(Error(ErrNoSource)); };
  ops.DoorOnPath = nullptr;
  ops.DoorUse = nullptr;
  ops.TraceHome = nullptr;

  stand_in("2.1.286 (Claude Code)", R"([{"id":"quorvel@quorvel","version":"1.2.0","enabled":true}])", 0);
  auto old = Read(ops);
  ASSERT_TRUE(old) << old.error().Message();
  EXPECT_EQ(old->ClaudeVersion, "2.1.286");
  EXPECT_TRUE(old->IsOldClaude);
  EXPECT_TRUE(old->IsInstalled);
  EXPECT_EQ(old->ModVersion, "1.2.0");
  EXPECT_EQ(Lines(*old)[1], "Next: claude update (mods need 2.1.287), then qvl claude mode install");

  // A failing list counts as not installed.
  stand_in("v2.1.287", R"([{"id":"quorvel@quorvel"}])", 1);
  // The list still prints a matching row, so its exit code 1 alone makes IsInstalled false.
  // 2.1.287 equals the minimum and is therefore not old.
  auto fresh = Read(ops);
  ASSERT_TRUE(fresh);
  EXPECT_FALSE(fresh->IsOldClaude);
  EXPECT_FALSE(fresh->IsInstalled);

  // No claude at all: the marker error and its sentence.
  env.Set("PATH", tmp.sub("none"));
  // The same `ops` are used after PATH changed, so claude has to be looked up on each call and not
  // once in `Live()`.
  auto none = Read(ops);
  ASSERT_FALSE(none);
  EXPECT_TRUE(Is(none.error(), ErrNoClaude));
  EXPECT_EQ(Explain(none.error()),
            "Claude Code is not on this machine: install it (npm i -g @anthropic-ai/claude-code), then run this again");
  EXPECT_EQ(Explain(std::nullopt), "");
  EXPECT_EQ(Explain(Error("disk full")), "disk full");
}

TEST(ModeState, InstallAndRemoveDriveClaudesOwnPluginCommands) {
  testutil::TempDir tmp("claude-install");
  testutil::ScopedEnv env;
  env.Set("PATH", tmp.sub("bin") + ":/usr/bin:/bin");
  ASSERT_TRUE(base::MkdirAll(tmp.sub("bin")));
  ASSERT_TRUE(base::MkdirAll(tmp.sub("market/.claude-plugin")));
  ASSERT_TRUE(base::WriteFileAtomic(tmp.sub("bin/claude"), std::string(testing::kStandInClaude), 0755));
  auto put = [&](std::string_view name, std::string_view text) {
    ASSERT_TRUE(base::WriteFileAtomic(tmp.sub("bin/" + std::string(name)), std::string(text), 0644));
  };
  // Reading the log also deletes it, so each check sees only the calls since the last one. With no
  // log it gives an empty string.
  auto calls = [&] {
    auto text = base::ReadFile(tmp.sub("bin/calls.log"));
    (void)base::Remove(tmp.sub("bin/calls.log"));
    return text ? *text : std::string();
  };
  const std::string source = tmp.sub("market");
  ASSERT_TRUE(base::WriteFileAtomic(base::Join(source, ".claude-plugin", "marketplace.json"),
                                    R"({"plugins":[{"name":"quorvel","version":"0.5.0"}]})", 0644));
  Ops ops = Live();
  std::string offered_source = source;
  ops.Source = [&](std::string*) -> Result<std::string> {
    if (offered_source.empty()) return Fail(Error(ErrNoSource));
    return offered_source;
  };
  ops.DoorOnPath = [] { return std::make_pair(std::string(), false); };
  ops.DoorUse = nullptr;
  ops.TraceHome = nullptr;
  put("version", "2.2.0");
  put("offered", "0.5.0");

  // A first install: the marketplace, then install, then the lines.
  auto first = Install(ops);
  ASSERT_TRUE(first) << first.error().Message();
  ASSERT_EQ(first->size(), 4u);
  EXPECT_EQ((*first)[0], "Quorvel mode installed (0.5.0)");
  EXPECT_EQ((*first)[1], "Your todo list and board live behind a sign-in: /mcp in a session, pick quorvel, sign in once.");
  EXPECT_TRUE((*first)[2].starts_with("No `qvl` on PATH: ")) << (*first)[2];
  EXPECT_EQ((*first)[3], "Open sessions pick it up after /reload-plugins; new ones have it already.");
  // The whole log is compared, which fixes the order and number of calls: the marketplace is added
  // before the install that names it, and the list is asked before and after.
  EXPECT_EQ(calls(), "--version\nplugin list --json\nplugin marketplace add " + source +
                         "\nplugin install quorvel@quorvel\nplugin list --json\n");

  // Again at the same version: a refresh; then a newer copy: an update.
  ops.DoorOnPath = [] { return std::make_pair(std::string("/usr/bin/qvl"), true); };
  // The first install left `installed` behind, so the list now has a row and `Install` takes the
  // update path. The door is ready this time, which drops the line about `qvl`.
  auto again = Install(ops);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, (std::vector<std::string>{
                        "Quorvel mode is already at 0.5.0; the copy was refreshed from " + source,
                        "Your todo list and board live behind a sign-in: /mcp in a session, pick quorvel, sign in once.",
                        "Open sessions pick it up after /reload-plugins; new ones have it already."}));
  EXPECT_TRUE(base::Contains(calls(), "plugin update quorvel@quorvel\n"));
  put("offered", "0.6.0");
  auto newer = Install(ops);
  ASSERT_TRUE(newer);
  EXPECT_EQ((*newer)[0], "Quorvel mode updated from 0.5.0 to 0.6.0");
  // An empty `installed` file still yields a row, with an empty version, and `offered` must be
  // empty too or the update would fill it in.
  put("installed", "");
  put("offered", "");
  ASSERT_TRUE(base::WriteFileAtomic(base::Join(source, ".claude-plugin", "marketplace.json"), "{}", 0644));
  auto unknown = Install(ops);
  ASSERT_TRUE(unknown);
  EXPECT_EQ((*unknown)[0], "Quorvel mode is already at unknown version; the copy was refreshed from " + source);
  (void)calls();

  // Refusals: a refused marketplace, missing files, an old Claude Code.
  put("refuse", "");
  auto refused = Install(ops);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Message().starts_with("the marketplace at " + source + " was refused: "))
      << refused.error().Message();
  EXPECT_FALSE(base::Contains(calls(), "plugin update")) << "nothing is installed past a refused marketplace";
  (void)base::Remove(tmp.sub("bin/refuse"));
  offered_source.clear();
  // The calls of this run stay in the log, so the check for `plugin marketplace` after the next
  // one covers both refusals.
  auto nofiles = Install(ops);
  ASSERT_FALSE(nofiles);
  EXPECT_TRUE(Is(nofiles.error(), ErrNoSource));
  EXPECT_EQ(Explain(nofiles.error()), "the mod's files are not on this machine: no .claude-plugin/marketplace.json found");
  offered_source = source;
  put("version", "2.1.286");
  auto old = Install(ops);
  ASSERT_FALSE(old);
  EXPECT_TRUE(Is(old.error(), ErrOldClaude));
  EXPECT_EQ(old.error().Message(), "claude code 2.1.286 is older than 2.1.287, which is the first version that loads mods");
  EXPECT_FALSE(base::Contains(calls(), "plugin marketplace")) << "an old Claude Code is never touched";

  // Removal, then removal of nothing.
  auto removed = Remove(ops);
  ASSERT_TRUE(removed) << removed.error().Message();
  EXPECT_EQ(*removed, (std::vector<std::string>{"Quorvel mode removed.",
                                                "Open sessions keep it until /reload-plugins or their next start."}));
  EXPECT_TRUE(base::Contains(calls(), "plugin uninstall quorvel@quorvel\n"));
  // The uninstall deleted `installed`, so the list is empty and a second removal ends with a
  // message, not an error.
  auto nothing = Remove(ops);
  ASSERT_TRUE(nothing);
  EXPECT_EQ(*nothing, std::vector<std::string>{"Quorvel mode is not installed here; nothing to remove."});
  EXPECT_FALSE(base::Contains(calls(), "uninstall"));

  // Without Claude Code both fail with the marker.
  env.Set("PATH", tmp.sub("none"));
  auto gone = Install(ops);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(Is(gone.error(), ErrNoClaude));
  auto gone2 = Remove(ops);
  ASSERT_FALSE(gone2);
  EXPECT_TRUE(Is(gone2.error(), ErrNoClaude));
}

TEST(ModeState, FuzzCorpusReplays) { testutil::ExpectCorpusReplays("/fuzz/corpus", LLVMFuzzerTestOneInput); }

}  // namespace
}  // namespace qvl::mode
