/*
 * Checks recipe parsing, the override file, port picking, install plans and the compose stack
 * against real temporary folders and real loopback listeners. Where commands run, fake tools take
 * the place of docker, pnpm and the others: a test sets their output and exit code, then reads
 * back the calls they recorded with arguments, folder and chosen variables. Many expectations
 * compare whole messages or whole call lists, so a change of wording, argument order or step order
 * in the code shows up here.
 */
#include "runner/internal/workspaces/worlds/recipe.hpp"

#include <gtest/gtest.h>

#include "platform/base/files.hpp"
#include "platform/net/server.hpp"
#include "platform/testutil/testutil.hpp"
#include "runner/internal/workspaces/worlds/fake_tools_test.hpp"
#include "runner/internal/workspaces/worlds/worlds.hpp"

namespace qvl::worlds {
namespace {

// A failed ASSERT leaves this helper but not the test that called it, so a test can go on without
// its file.
void write(const std::string& path, std::string_view data) {
  ASSERT_TRUE(base::MkdirAll(base::Dir(path), 0755));
  ASSERT_TRUE(base::WriteFileAtomic(path, data, 0644));
}

TEST(Recipe, ReadsEveryKey) {
  // The unknown key at the end must not make the parse fail.
  auto r = ParseRecipe(
      "expose:\n  web: 3000\n  db: 5432\nenv:\n  DB_PORT: ${port:db}\n  CACHE: ${port:cache}\n  PLAIN: x\n"
      "reset:\n  - [npm, run, migrate]\ninstall: []\nunknown: 1\n");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Expose, (std::map<std::string, int64_t>{{"db", 5432}, {"web", 3000}}));
  EXPECT_EQ(r->Services(), (std::vector<std::string>{"db", "web"}));
  EXPECT_EQ(r->Reset, (std::vector<CommandLine>{{"npm", "run", "migrate"}}));
  // `install: []` has to stay distinct from a missing key: the list is empty in both cases, and
  // the flag alone tells them apart.
  EXPECT_TRUE(r->InstallSet);
  EXPECT_TRUE(r->Install.empty());
  // A placeholder of a service without a port stays as written.
  EXPECT_EQ(r->Env({{"db", 15400}}),
            (std::map<std::string, std::string>{{"CACHE", "${port:cache}"}, {"DB_PORT", "15400"}, {"PLAIN", "x"}}));
}

TEST(Recipe, MissingFileIsEmptyAndFaultsNameTheFile) {
  testutil::TempDir dir;
  auto empty = ReadRecipe(dir.path());
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->Expose.empty());
  EXPECT_FALSE(empty->InstallSet);
  // The first text is broken YAML; the others parse but hold a value of the wrong kind, down to a
  // top level that is a list. Both routes must put the file's name in front.
  for (std::string_view bad : {"expose: [\n", "expose:\n  web: three\n", "expose: [1]\n", "env:\n  A: [1]\n",
                               "reset: x\n", "install:\n  - x\n", "- a\n"}) {
    write(dir.sub(".quorvel/world.yml"), bad);
    auto r = ReadRecipe(dir.path());
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().Message().starts_with(".quorvel/world.yml: ")) << r.error().Message();
  }
}

TEST(Recipe, ALinkedQuorvelFolderIsRefused) {
  testutil::TempDir dir;
  testutil::TempDir elsewhere;
  write(elsewhere.sub("world.yml"), "env: {A: b}\n");
  // The recipe behind the link is valid, so the refusal below can come only from the link itself.
  ASSERT_EQ(::symlink(elsewhere.path().c_str(), dir.sub(".quorvel").c_str()), 0);
  EXPECT_FALSE(ReadRecipe(dir.path()));
  EXPECT_FALSE(WriteOverride(dir.path(), {{"db", 15400}}, {{"db", 5432}}));
  // The error alone would not prove enough: nothing may have been written through the link either.
  EXPECT_FALSE(base::Exists(elsewhere.sub("compose.override.yml")));
}

TEST(Override, LinesInNameOrder) {
  // `zero` has a host port but container port 0, so it gets no entry; web is given first and still
  // comes out after db.
  EXPECT_EQ(OverrideText({{"web", 15401}, {"db", 15400}, {"zero", 15402}}, {{"web", 3000}, {"db", 5432}, {"zero", 0}}),
            "# Сгенерировано Quorvel (миром задачи).\n"
            "# Правки здесь перетираются при следующем запуске мира.\n"
            "services:\n"
            "  db:\n    ports:\n      - \"127.0.0.1:15400:5432\"\n"
            "  web:\n    ports:\n      - \"127.0.0.1:15401:3000\"\n");
  EXPECT_TRUE(OverrideText({}, {}).ends_with("\nservices: {}\n"));
  testutil::TempDir dir;
  ASSERT_TRUE(WriteOverride(dir.path(), {}, {}));
  auto info = base::Stat(dir.sub(".quorvel/compose.override.yml"));
  ASSERT_TRUE(info);
  // The modes are part of the contract: the file and its folder are for the owner alone.
  EXPECT_EQ(info->mode, 0600u);
  EXPECT_EQ(base::Stat(dir.sub(".quorvel"))->mode, 0700u);
}

TEST(Compose, FirstNameInOrder) {
  testutil::TempDir dir;
  EXPECT_EQ(FindCompose(dir.path()), "");
  // The last name in the preference order goes in first, so the later switch to compose.yaml shows
  // that order decides and not age.
  write(dir.sub("docker-compose.yml"), "services: {}\n");
  EXPECT_EQ(FindCompose(dir.path()), "docker-compose.yml");
  write(dir.sub("compose.yaml"), "services: {}\n");
  EXPECT_EQ(FindCompose(dir.path()), "compose.yaml");
}

TEST(Ports, TakenPortsArePassedOver) {
  auto first = FreePorts(2, 100);  // below 1024 starts at 15400
  ASSERT_TRUE(first) << first.error().Message();
  ASSERT_EQ(first->size(), 2u);
  EXPECT_GE((*first)[0], kFirstPort);
  EXPECT_LT((*first)[0], (*first)[1]);
  // Hold the first one: asking from it gives a later one.
  auto held = net::Listen("127.0.0.1:" + std::to_string((*first)[0]));
  ASSERT_TRUE(held);
  // The search starts at the held port itself, so a later answer proves that the listener was
  // noticed.
  auto again = FreePorts(1, (*first)[0]);
  ASSERT_TRUE(again);
  EXPECT_GT(again->front(), (*first)[0]);
  // Only one port is left in the range from here, so two can never be found, whether or not that
  // one is free.
  auto none = FreePorts(2, kLastPort);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "no free ports left above 65534");
}

TEST(Install, PlanFromLockFilesOrRecipe) {
  struct Case {
    std::vector<std::string> files;
    std::string recipe;
    std::string tool;
    std::vector<CommandLine> steps;
    std::string reason;
  };
  const std::string none =
      "no lockfile recognised in this project; name the command in .quorvel/world.yml under `install:`";
  // The cases cover a lock file beating package.json, several ecosystems joined in table order,
  // nothing recognised, an install step declined by the recipe, and recipe commands that win over
  // a package.json.
  const Case cases[] = {
      {{"pnpm-lock.yaml", "package.json", "go.mod"}, "", "pnpm+go",
       {{"pnpm", "install", "--frozen-lockfile"}, {"go", "mod", "download"}}, ""},
      {{"yarn.lock", "package.json"}, "", "yarn", {{"yarn", "install", "--frozen-lockfile"}}, ""},
      {{"package.json", "uv.lock", "Cargo.toml"}, "", "npm+uv+cargo",
       {{"npm", "install"}, {"uv", "sync"}, {"cargo", "fetch"}}, ""},
      {{}, "", "", {}, none},
      {{"package.json"}, "install: []\n", "", {}, "this project asked for no install step"},
      {{"package.json"}, "install:\n  - [make, deps]\n", "recipe", {{"make", "deps"}}, ""},
  };
  for (const auto& c : cases) {
    testutil::TempDir dir;
    // The content does not matter, as PlanInstall looks only at which names exist.
    for (const auto& f : c.files) write(dir.sub(f), "{}");
    auto recipe = ParseRecipe(c.recipe);
    ASSERT_TRUE(recipe);
    InstallPlan plan = PlanInstall(dir.path(), *recipe);
    EXPECT_EQ(plan.Tool, c.tool) << c.recipe;
    EXPECT_EQ(plan.Steps, c.steps) << c.recipe;
    EXPECT_EQ(plan.Reason, c.reason) << c.recipe;
  }
}

TEST(Install, RunsTheToolsWithTheWorldsVariables) {
  testutil::TempDir dir;
  testing::FakeTools tools;
  tools.Add("pnpm", {"DB_PORT"});
  tools.Add("go");
  // The empty step in the middle must be skipped without ending the run, so go is still called
  // after it.
  InstallPlan plan{.Tool = "pnpm+go",
                   .Steps = {{"pnpm", "install", "--frozen-lockfile"}, {}, {"go", "mod", "download"}},
                   .Reason = ""};
  ASSERT_TRUE(Install(Context::Background(), dir.path(), plan, {{"DB_PORT", "15400"}}));
  // The fake pnpm was told to record DB_PORT and the fake go was not, hence the shorter line for
  // go.
  EXPECT_EQ(tools.Calls("pnpm"),
            (std::vector<std::string>{"install --frozen-lockfile | cwd=" + dir.path() + " | DB_PORT=15400"}));
  EXPECT_EQ(tools.Calls("go"), (std::vector<std::string>{"mod download | cwd=" + dir.path()}));
}

TEST(Install, FailuresAndMissingTools) {
  testutil::TempDir dir;
  testing::FakeTools tools;
  tools.Add("pnpm");
  tools.Add("go");
  // A missing program fails before anything after it runs.
  auto missing = Install(Context::Background(), dir.path(),
                         {.Tool = "", .Steps = {{"qvl-no-such-tool-xyz", "x"}, {"go", "mod", "download"}}, .Reason = ""}, {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(),
            "qvl-no-such-tool-xyz is not installed on this machine (or the runner cannot see it)");
  EXPECT_TRUE(tools.Calls("go").empty());
  // A failing command reports the tail of its output; later ones do not run.
  std::string out(9990, 'a');
  // The output is now 10000 bytes long; the 400 that are kept are 390 times `a` and these ten
  // digits.
  out += "0123456789";
  tools.Answer("pnpm", out, 3);
  auto failed =
      Install(Context::Background(), dir.path(), {.Tool = "", .Steps = {{"pnpm", "install"}, {"go", "mod", "download"}}, .Reason = ""}, {});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "pnpm install: exit status 3: \u2026" + out.substr(out.size() - 400));
  // The tail starts on a whole letter, never with the end of one.
  std::string russian;
  // Each letter takes two bytes, so with the `!` the output has 601. Its last 400 would begin at
  // offset 201, inside a letter, so the tail starts at 202 and keeps 199 letters, 398 bytes, plus
  // the `!`.
  for (int i = 0; i < 300; ++i) russian += "\u0431";
  tools.Answer("pnpm", russian + "!", 3);
  failed =
      Install(Context::Background(), dir.path(), {.Tool = "", .Steps = {{"pnpm", "install"}}, .Reason = ""}, {});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "pnpm install: exit status 3: \u2026" + russian.substr(0, 398) + "!");
  // Still empty after the failing pnpm run above, whose plan had go as its next step.
  EXPECT_TRUE(tools.Calls("go").empty());
}

TEST(Stack, ComposeCommandsAndTheirFailures) {
  testutil::TempDir dir;
  testing::FakeTools tools;
  tools.Add("docker");
  tools.Add("migrate", {"DB_PORT", "QUORVEL_WORLD"});
  World w = New("/src/shop", "main");
  // Replaces the folder so that the commands run in the temporary one; the project name
  // qvl-shop-main stays.
  w.Path = dir.path();
  w.Compose = "compose.yaml";
  w.Ports = {{"db", 15400}};
  Stack stack;
  ASSERT_TRUE(stack.Up(Context::Background(), w));
  // The second reset step is empty and must leave no trace among the calls.
  auto recipe = ParseRecipe("env:\n  DB_PORT: ${port:db}\nreset:\n  - [migrate, up]\n  - []\n");
  ASSERT_TRUE(recipe);
  ASSERT_TRUE(stack.Reset(Context::Background(), *recipe, w));
  const std::string cwd = " | cwd=" + dir.path();
  // The first call comes from Up alone, the other two from Reset. `down` names the project without
  // any compose file.
  EXPECT_EQ(tools.Calls("docker"),
            (std::vector<std::string>{
                "compose -p qvl-shop-main -f compose.yaml -f .quorvel/compose.override.yml up -d" + cwd,
                "compose -p qvl-shop-main down -v" + cwd,
                "compose -p qvl-shop-main -f compose.yaml -f .quorvel/compose.override.yml up -d" + cwd}));
  // QUORVEL_WORLD shows empty because Reset passes on only the names under the recipe's `env`.
  EXPECT_EQ(tools.Calls("migrate"), (std::vector<std::string>{"up" + cwd + " | DB_PORT=15400 | QUORVEL_WORLD="}));

  // Docker without its compose plugin.
  tools.Answer("docker", "docker: 'compose' is not a docker command.\n", 1);
  auto missing = stack.Up(Context::Background(), w);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), ErrComposeMissing));
  // Any other failure names the command, docker's status and its output.
  tools.Answer("docker", "  port is already allocated\n", 1);
  // The spaces and the line break around docker's output are trimmed from the message.
  auto failed = stack.Up(Context::Background(), w);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(),
            "docker compose -p qvl-shop-main -f compose.yaml -f .quorvel/compose.override.yml up -d: exit status 1: "
            "port is already allocated");
  // A failing reset command ends the reset with its own text.
  tools.Answer("docker", "", 0);
  // Docker succeeds again here, so down and up pass and the failure can come only from the reset
  // command.
  tools.Answer("migrate", "no database\n", 2);
  auto reset = stack.Reset(Context::Background(), *recipe, w);
  ASSERT_FALSE(reset);
  EXPECT_EQ(reset.error().Message(), "migrate up: exit status 2: no database");
  // Without a compose file there is no stack.
  w.Compose.clear();
  // The answer is ErrNoStack itself, given before any docker command is started.
  EXPECT_TRUE(Is(stack.Up(Context::Background(), w).error(), ErrNoStack));
}

TEST(Stack, NoDockerOnThisMachine) {
  testutil::TempDir empty;
  // PATH holds nothing but an empty folder, so docker cannot be started at all, unlike a docker
  // that runs and fails.
  testutil::ScopedEnv path("PATH", empty.path());
  auto [out, err] = execCompose(Context::Background(), empty.path(), {"-p", "qvl-x", "stop"});
  ASSERT_TRUE(err);
  // Only the start is compared, since the rest of the text comes from the process layer.
  EXPECT_TRUE(err->Message().starts_with("docker compose -p qvl-x stop: ")) << err->Message();
  EXPECT_NE(err->Message().find("docker"), std::string::npos);
}

}  // namespace
}  // namespace qvl::worlds
