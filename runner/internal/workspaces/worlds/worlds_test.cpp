#include "runner/internal/workspaces/worlds/worlds.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/testutil/testutil.hpp"
#include "runner/internal/git/gittest/gittest.hpp"
#include "runner/internal/workspaces/worlds/fake_tools_test.hpp"

namespace qvl::worlds {
namespace {

using namespace std::chrono_literals;

// An id is the slug of the repository's last folder name joined to the slug of the branch. "Widget
// App" and "feature/Login_Page" give "widget-app" and "feature-login-page". A part without ASCII
// letters or digits adds nothing, so "/" with "Fix" is just "fix". When both parts are empty the
// id falls back to "world-" and eight hex digits, which have to stay the same for the same input.
TEST(New, IdsProjectsAndFolders) {
  struct Case {
    std::string repo, branch, id;
  };
  const Case cases[] = {
      {"/Users/me/Widget App", "feature/Login_Page", "widget-app-feature-login-page"},
      {"/tmp/проект", "задача", "world-209c70b7"},
      {"/src/shop/", "--main--", "shop-main"},
      {"/", "Fix", "fix"},
      {"/src/Ünïcode", "main", "n-code-main"},
  };
  for (const auto& c : cases) {
    World w = New(c.repo, c.branch);
    EXPECT_EQ(w.ID, c.id) << c.repo << " " << c.branch;
    EXPECT_EQ(w.Project, "qvl-" + c.id);
    EXPECT_EQ(w.Repo, c.repo);
    EXPECT_TRUE(w.Ports.empty());
  }
}

TEST(Store, RecordsInFileOrder) {
  testutil::TempDir root;
  Store store(root.sub("home/worlds.json"));
  auto empty = store.List();
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  auto unknown = store.Get("nope");
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(Is(unknown.error(), ErrNoSuchWorld));
  EXPECT_EQ(unknown.error().Message(), "no such world: nope");
  // Update reports an unknown id instead of creating a record, unlike Put, which appends.
  EXPECT_TRUE(Is(store.Update("nope", [](World&) {}).error(), ErrNoSuchWorld));

  World a = New("/src/a", "main");
  a.State = "down";
  a.Ports = {{"web", 15401}, {"db", 15400}};
  World b = New("/src/b", "main");
  b.State = "up";
  ASSERT_TRUE(store.Put(a));
  ASSERT_TRUE(store.Put(b));
  a.State = "asleep";
  ASSERT_TRUE(store.Put(a));  // replaced in place, not appended
  auto list = store.List();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].ID, "a-main");
  EXPECT_EQ((*list)[0].State, "asleep");
  // Put takes its argument by value, so the local `a` still has a zero `Created`; the time read
  // back here was set by the store.
  EXPECT_FALSE((*list)[0].Created.IsZero());
  auto changed = store.Update("b-main", [](World& w) { w.Install = "done"; });
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->Install, "done");

  // The file: an indented array, private, with the record's keys in order.
  auto info = base::Stat(store.path());
  ASSERT_TRUE(info);
  EXPECT_EQ(info->mode, 0600u);
  // The test never makes "home" itself: the store creates the missing parent folder, and does so
  // with owner-only access.
  EXPECT_EQ(base::Stat(root.sub("home"))->mode, 0700u);
  auto text = base::ReadFile(store.path());
  ASSERT_TRUE(text);
  EXPECT_TRUE(text->starts_with("[\n  {\n    \"id\": \"a-main\",\n    \"repo\": \"/src/a\",")) << *text;
  // Ports is a std::map, so the file lists "db" before "web" although the test assigned "web"
  // first. A stable order keeps the text the same from one write to the next.
  EXPECT_NE(text->find("\"ports\": {\n      \"db\": 15400,\n      \"web\": 15401\n    },"), std::string::npos);
  // An empty reason is left out of the record altogether, so reading has to accept a record
  // without that key.
  EXPECT_EQ(text->find("\"reason\""), std::string::npos);

  ASSERT_TRUE(store.Delete("a-main"));
  ASSERT_TRUE(store.Delete("a-main"));  // unknown ids are no error here
  EXPECT_EQ(store.List()->size(), 1u);

  // Valid JSON of the wrong shape: an object where the list needs an array. Put reads the list
  // before it writes, so it fails at the read and the bytes on disk stay as they are.
  ASSERT_TRUE(base::WriteFileAtomic(store.path(), "{\"id\":1}", 0600));
  EXPECT_FALSE(store.List());
  EXPECT_FALSE(store.Put(a));  // a list it cannot read is never overwritten
  EXPECT_EQ(*base::ReadFile(store.path()), "{\"id\":1}");
}

// A manager over a real repository, with stand-ins for docker and the
// package managers on PATH.
struct WorldsTest : ::testing::Test {
  testutil::TempHome home;
  testutil::TempDir rootDir{"worlds-root-"};
  gittest::Repo repo;
  testing::FakeTools tools;
  std::shared_ptr<Manager> m;

  void SetUp() override {
    // The first commit is needed because a new world's branch starts from the repository's current
    // commit.
    repo.Write("README.md", "shop\n");
    repo.Commit("first");
    tools.Add("docker");
    // The second argument names the variables to be logged with each call; they show up as " |
    // DB_PORT=..." at the end of a recorded line.
    tools.Add("pnpm", {"DB_PORT"});
    m = NewManager(rootDir.path());
  }
  World mustCreate(const std::string& branch) {
    // Uses EXPECT because gtest's ASSERT macros work only in functions returning void. A world in
    // state "failed" still passes here, since Create reports that as an answer, so callers check
    // State themselves.
    auto w = m->Create(Context::Background(), repo.path(), branch);
    EXPECT_TRUE(w) << (w ? "" : w.error().Message());
    return w ? *w : World{};
  }
  // The stored record once its install has finished.
  World installed(const std::string& id) {
    World got;
    // A failed read counts as "not finished yet" and is tried again until the time runs out.
    const bool finished = testutil::Eventually([&] {
      auto w = m->Get(id);
      if (!w || w->Install == "running") return false;
      got = *w;
      return true;
    });
    if (finished) return got;
    ADD_FAILURE() << "the install of " << id << " did not finish";
    return {};
  }
};

TEST_F(WorldsTest, WithoutAComposeFile) {
  World w = mustCreate("feature/a");
  // The expected id uses the folder name unchanged, so this holds only while the temporary
  // repository's name is already in slug form.
  const std::string id = base::Base(repo.path()) + "-feature-a";
  EXPECT_EQ(w.ID, id);
  EXPECT_EQ(w.Path, base::Join(rootDir.path(), "worlds", id));
  EXPECT_EQ(w.State, "down");
  EXPECT_EQ(w.Compose, "");
  EXPECT_EQ(w.Install, "skipped");
  EXPECT_NE(w.InstallReason.find("no lockfile recognised"), std::string::npos);
  // A new branch from the repository's commit, checked out in the worktree.
  EXPECT_EQ(repo.Git({"rev-parse", "feature/a"}), repo.Git({"rev-parse", "HEAD"}));
  EXPECT_EQ(gittest::RunGit(w.Path, {"rev-parse", "--abbrev-ref", "HEAD"}), "feature/a");
  EXPECT_EQ(*base::ReadFile(base::Join(w.Path, ".quorvel/compose.override.yml")),
            "# Сгенерировано Quorvel (миром задачи).\n# Правки здесь перетираются при следующем запуске мира.\n"
            "services: {}\n");

  auto up = m->Up(Context::Background(), id);
  ASSERT_TRUE(up);
  EXPECT_EQ(up->State, "down");
  auto reset = m->Reset(Context::Background(), id);
  ASSERT_FALSE(reset);
  EXPECT_TRUE(Is(reset.error(), ErrNoStack));
  // The refused Reset must leave the state alone: having no stack is not a failure of the world.
  EXPECT_EQ(m->Get(id)->State, "down");
  auto slept = m->Sleep(Context::Background(), id);
  ASSERT_TRUE(slept);
  EXPECT_EQ(slept->State, "asleep");
  // Create, Up, Reset and Sleep have all run by now, and without a compose file none of them may
  // start docker.
  EXPECT_TRUE(tools.Calls("docker").empty());

  // The same repository and branch again: git refuses the folder, and the
  // first record stays as it was.
  auto again = m->Create(Context::Background(), repo.path(), "feature/a");
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Message().starts_with("git worktree add: exit status 128: ")) << again.error().Message();
  // "asleep" was set after the first Create, so it would be lost if the refused second one had
  // saved a record under the same id.
  EXPECT_EQ(m->Get(id)->State, "asleep");

  auto warning = m->Delete(Context::Background(), id);
  ASSERT_TRUE(warning) << warning.error().Message();
  EXPECT_EQ(*warning, "");
  EXPECT_FALSE(base::Exists(w.Path));
  EXPECT_TRUE(m->List()->empty());
  // Forty characters is a full SHA-1 commit name in hex, so the branch still resolves after its
  // worktree is gone.
  EXPECT_EQ(repo.Git({"rev-parse", "--verify", "feature/a"}).size(), 40u);  // the branch stays
  EXPECT_TRUE(Is(m->Delete(Context::Background(), id).error(), ErrNoSuchWorld));
}

TEST_F(WorldsTest, AnExistingBranchIsCheckedOut) {
  repo.Git({"branch", "old"});
  repo.Write("b.txt", "b\n");
  repo.Commit("second");
  World w = mustCreate("old");
  EXPECT_EQ(gittest::RunGit(w.Path, {"rev-parse", "HEAD"}), repo.Git({"rev-parse", "old"}));
  EXPECT_FALSE(base::Exists(base::Join(w.Path, "b.txt")));
}

TEST_F(WorldsTest, RequestsAreChecked) {
  // The first two would reach git as options. "a..b" and "a~1" are revision syntax, and "@{-1}" is
  // git's shorthand for the previously checked out branch, so it could turn into another name.
  for (std::string_view branch : {"-b", "--force", "a..b", "HEAD", "x y", "a~1", "ends/", "@{-1}"}) {
    auto w = m->Create(Context::Background(), repo.path(), branch);
    ASSERT_FALSE(w) << branch;
    EXPECT_TRUE(Is(w.error(), ErrBadInput)) << branch << ": " << w.error().Message();
  }
  for (std::string repo_path : {std::string("relative/repo"), rootDir.sub("missing")}) {
    auto w = m->Create(Context::Background(), repo_path, "main");
    ASSERT_FALSE(w);
    EXPECT_TRUE(Is(w.error(), ErrBadInput)) << w.error().Message();
  }
  // The checks come before any work on disk: after ten refused requests not even the worlds folder
  // exists.
  EXPECT_FALSE(base::Exists(rootDir.sub("worlds")));
  // Not a repository: git's own refusal.
  testutil::TempDir plain;
  // An absolute path to an existing folder passes the request check, so this failure comes from
  // the worktree step.
  auto w = m->Create(Context::Background(), plain.path(), "main");
  ASSERT_FALSE(w);
  EXPECT_TRUE(w.error().Message().starts_with("git worktree add: ")) << w.error().Message();
}

// None of these files is committed, so one found in the worktree can only have been carried.
// ".env" is left out for its 70000 bytes, while 100 bytes pass. "cache.local" matches the pattern
// but is a folder, and "notes.txt" does not match.
TEST_F(WorldsTest, SmallLocalFilesAreCarried) {
  ASSERT_TRUE(base::WriteFileAtomic(base::Join(repo.path(), ".env"), std::string(70000, 'x'), 0644));
  ASSERT_TRUE(base::WriteFileAtomic(base::Join(repo.path(), ".env.local"), std::string(100, 'y'), 0644));
  ASSERT_TRUE(base::MkdirAll(base::Join(repo.path(), "cache.local"), 0755));
  ASSERT_TRUE(base::WriteFileAtomic(base::Join(repo.path(), "notes.txt"), "n", 0644));
  World w = mustCreate("carry");
  EXPECT_FALSE(base::Exists(base::Join(w.Path, ".env")));
  auto info = base::Stat(base::Join(w.Path, ".env.local"));
  ASSERT_TRUE(info);
  EXPECT_EQ(info->size, 100);
  // The source file is 0644; the copy is narrowed to its owner, since such files often hold
  // credentials.
  EXPECT_EQ(info->mode, 0600u);
  EXPECT_FALSE(base::Exists(base::Join(w.Path, "cache.local")));
  EXPECT_FALSE(base::Exists(base::Join(w.Path, "notes.txt")));
}

TEST_F(WorldsTest, CarriedFilesNeverWriteThroughALinkOfTheBranch) {
  testutil::TempDir outside;
  const std::string target = outside.sub("target");
  ASSERT_TRUE(base::WriteFileAtomic(target, "outside\n", 0644));
  const std::string link = base::Join(repo.path(), ".env.local");
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  repo.Git({"checkout", "-q", "-b", "linked"});
  repo.Commit("a link");
  // Going back to main takes the committed link out of the working tree, so the next write makes a
  // regular file there. The link now exists only on the branch, where the new worktree will check
  // it out.
  repo.Git({"checkout", "-q", "main"});
  ASSERT_TRUE(base::WriteFileAtomic(link, "mine\n", 0644));
  World w = mustCreate("linked");
  EXPECT_EQ(*base::ReadFile(target), "outside\n");
  // Lstat looks at the entry itself; Stat would follow a link and hide that it was still there.
  auto carried = base::Lstat(base::Join(w.Path, ".env.local"));
  ASSERT_TRUE(carried);
  EXPECT_FALSE(carried->is_symlink);
  EXPECT_EQ(*base::ReadFile(base::Join(w.Path, ".env.local")), "mine\n");
}

// A world that fails after its worktree was made leaves no worktree, and no
// branch it made, behind: nothing lists it, and trying again once the cause
// is gone succeeds instead of finding the folder taken.
TEST_F(WorldsTest, AWorldThatFailsHalfWayTakesItsWorktreeBack) {
  // The committed tree holds a folder where the person's copy has a small
  // local file of that name: carrying it into the worktree fails.
  repo.Write(".env.local/keep", "k\n");
  repo.Commit("a folder of that name");
  repo.Git({"branch", "old"});
  // Only the working copy changes; both branches of the loop still check out the committed folder,
  // which then blocks the file to be carried.
  ASSERT_TRUE(base::RemoveAll(base::Join(repo.path(), ".env.local")));
  ASSERT_TRUE(base::WriteFileAtomic(base::Join(repo.path(), ".env.local"), "mine\n", 0644));
  const std::string trees_before = repo.Git({"worktree", "list", "--porcelain"});
  // The two cases need different clean-up: "old" existed before the request and must survive,
  // while "fresh" was made by it and must go.
  for (const std::string branch : {"old", "fresh"}) {
    SCOPED_TRACE(branch);
    const World planned = New(repo.path(), branch);
    auto w = m->Create(Context::Background(), repo.path(), branch);
    ASSERT_FALSE(w);
    EXPECT_FALSE(base::Lstat(base::Join(rootDir.sub("worlds"), planned.ID)));
    // Deleting only the folder would leave git's own entry for the worktree, which this listing
    // would show.
    EXPECT_EQ(repo.Git({"worktree", "list", "--porcelain"}), trees_before);
    // The `false` lets the lookup fail without failing the test; empty output then means that the
    // branch does not exist.
    EXPECT_EQ(repo.Git({"rev-parse", "--verify", "--quiet", "refs/heads/" + branch}, false).empty(),
              branch == "fresh");
    EXPECT_TRUE(m->List()->empty());
  }
  ASSERT_TRUE(base::Remove(base::Join(repo.path(), ".env.local")));
  World again = mustCreate("fresh");
  EXPECT_EQ(again.State, "down");

  // A record that cannot be written: the world and its branch go again,
  // and the list is left as it was.
  ASSERT_TRUE(base::WriteFileAtomic(m->store.path(), "{\"id\":1}", 0600));
  const World planned = New(repo.path(), "unsaved");
  auto unsaved = m->Create(Context::Background(), repo.path(), "unsaved");
  ASSERT_FALSE(unsaved);
  const std::string folder = base::Join(rootDir.sub("worlds"), planned.ID);
  EXPECT_FALSE(base::Lstat(folder));
  EXPECT_TRUE(repo.Git({"rev-parse", "--verify", "--quiet", "refs/heads/unsaved"}, false).empty());
  EXPECT_EQ(*base::ReadFile(m->store.path()), "{\"id\":1}");
  // A missing list reads as empty, so the same request now succeeds, provided the earlier rollback
  // left neither folder nor branch.
  ASSERT_TRUE(base::Remove(m->store.path()));
  EXPECT_EQ(mustCreate("unsaved").State, "down");
}

TEST_F(WorldsTest, ABadRecipeIsAFailedWorldNotAnError) {
  // The bracket is never closed, so the YAML does not parse.
  repo.Write(".quorvel/world.yml", "expose: [\n");
  repo.Commit("recipe");
  World w = mustCreate("bad");
  EXPECT_EQ(w.State, "failed");
  EXPECT_TRUE(w.Reason.starts_with(".quorvel/world.yml: ")) << w.Reason;
  // The recipe fails before an install is planned, so the field keeps its empty starting value.
  EXPECT_EQ(w.Install, "");
  EXPECT_EQ(m->Get(w.ID)->State, "failed");
}

TEST_F(WorldsTest, AStackWithPortsOfItsOwn) {
  repo.Write("compose.yaml", "services:\n  db:\n    image: postgres\n");
  // "web" gets a host port although compose has no such service. The recipe also tries to set
  // QUORVEL_WORLD itself, and its empty install list asks for no install, which is recorded with a
  // reason of its own.
  repo.Write(".quorvel/world.yml", "expose:\n  db: 5432\n  web: 3000\nenv:\n  DB_PORT: ${port:db}\n"
                                   "  QUORVEL_WORLD: mine\ninstall: []\n");
  repo.Commit("stack");
  World a = mustCreate("one");
  World b = mustCreate("two");
  EXPECT_EQ(a.State, "up");
  EXPECT_EQ(a.Compose, "compose.yaml");
  EXPECT_EQ(a.Install, "skipped");
  EXPECT_EQ(a.InstallReason, "this project asked for no install step");
  ASSERT_EQ(a.Ports.size(), 2u);
  EXPECT_GE(a.Ports["db"], kFirstPort);
  EXPECT_LT(a.Ports["db"], a.Ports["web"]);
  // The second world never gets a port the first holds, although nothing
  // listens on it (the stand-in docker binds nothing).
  for (const auto& [_, p] : b.Ports) {
    EXPECT_NE(p, a.Ports["db"]);
    EXPECT_NE(p, a.Ports["web"]);
  }
  const std::string override_text = *base::ReadFile(base::Join(a.Path, ".quorvel/compose.override.yml"));
  EXPECT_NE(override_text.find("- \"127.0.0.1:" + std::to_string(a.Ports["db"]) + ":5432\""), std::string::npos);
  // The override is named last because compose lets later files win over earlier ones. Both names
  // are relative, so the command depends on running in the worktree.
  EXPECT_EQ(tools.Calls("docker")[0], "compose -p qvl-" + a.ID +
                                          " -f compose.yaml -f .quorvel/compose.override.yml up -d | cwd=" + a.Path);

  // The variables of a child in the world, also through a link and below
  // the worktree; the world's own id wins over the recipe's.
  ASSERT_TRUE(base::MkdirAll(base::Join(a.Path, "web/src"), 0755));
  const std::string link = rootDir.sub("link");
  ASSERT_EQ(::symlink(a.Path.c_str(), link.c_str()), 0);
  // The path through the link does not begin with the stored worktree path, so EnvFor has to
  // resolve links before it compares.
  for (const std::string& dir : {a.Path, base::Join(a.Path, "web/src"), base::Join(link, "web")}) {
    auto vars = m->EnvFor(dir);
    ASSERT_TRUE(vars) << dir;
    EXPECT_EQ(*vars, (std::map<std::string, std::string>{{"DB_PORT", std::to_string(a.Ports["db"])},
                                                          {"QUORVEL_WORLD", a.ID},
                                                          {"QUORVEL_WORLD_BRANCH", "one"}}));
  }
  EXPECT_FALSE(m->EnvFor(repo.path()));
  // A sibling folder that shares the prefix: the comparison must stop at a path separator, or this
  // folder would count as part of the world.
  EXPECT_FALSE(m->EnvFor(a.Path + "-x"));
  EXPECT_FALSE(m->EnvFor("  "));
  EXPECT_EQ((*m->EnvFor(b.Path))["QUORVEL_WORLD"], b.ID);

  // Sleep stops the containers; a failing docker fails the world.
  auto slept = m->Sleep(Context::Background(), a.ID);
  ASSERT_TRUE(slept);
  EXPECT_EQ(slept->State, "asleep");
  EXPECT_EQ(tools.Calls("docker").back(), "compose -p qvl-" + a.ID + " stop | cwd=" + a.Path);
  tools.Answer("docker", "Cannot connect to the Docker daemon\n", 1);
  auto up = m->Up(Context::Background(), a.ID);
  // Unlike Create, a later Up returns docker's failure as an error and also stores it as the
  // world's state and reason.
  ASSERT_FALSE(up);
  auto stored = m->Get(a.ID);
  EXPECT_EQ(stored->State, "failed");
  EXPECT_NE(stored->Reason.find("Cannot connect to the Docker daemon"), std::string::npos);

  // Deleting while docker is down removes the worktree and the record, and
  // says how to remove the containers later.
  auto warning = m->Delete(Context::Background(), a.ID);
  ASSERT_TRUE(warning) << warning.error().Message();
  EXPECT_TRUE(warning->starts_with("the world is gone, but its containers and volumes could not be removed ("));
  // The command identifies the stack by project name alone, because the compose files went with
  // the worktree.
  EXPECT_TRUE(warning->ends_with("). When docker is back: docker compose -p qvl-" + a.ID + " down -v")) << *warning;
  EXPECT_FALSE(base::Exists(a.Path));
  EXPECT_FALSE(m->Get(a.ID));

  // Reset: down with volumes, up again.
  tools.Answer("docker", "", 0);
  auto reset = m->Reset(Context::Background(), b.ID);
  ASSERT_TRUE(reset) << reset.error().Message();
  EXPECT_EQ(reset->State, "up");
  const auto calls = tools.Calls("docker");
  // Reset ends with the `up` call, so the one before it has to be the `down -v`.
  EXPECT_EQ(calls[calls.size() - 2], "compose -p qvl-" + b.ID + " down -v | cwd=" + b.Path);
}

TEST_F(WorldsTest, InstallRunsInTheBackground) {
  repo.Write("pnpm-lock.yaml", "lockfileVersion: 9\n");
  repo.Write(".quorvel/world.yml", "expose:\n  db: 5432\nenv:\n  DB_PORT: ${port:db}\n");
  repo.Commit("lock");
  World w = mustCreate("install");
  EXPECT_EQ(w.Install, "running");
  EXPECT_EQ(w.InstallTool, "pnpm");
  World done = installed(w.ID);
  EXPECT_EQ(done.Install, "done");
  // Ports are handed out for the recipe's services even without a compose file, and the install
  // sees them through the recipe's variables.
  EXPECT_EQ(tools.Calls("pnpm"),
            (std::vector<std::string>{"install --frozen-lockfile | cwd=" + w.Path + " | DB_PORT=" +
                                      std::to_string(w.Ports["db"])}));

  // A failed install is recorded with its reason.
  tools.Answer("pnpm", "ERR_PNPM_OUTDATED_LOCKFILE\n", 1);
  auto again = m->Reinstall(Context::Background(), w.ID);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Install, "running");
  // The wait relies on the record already saying "running" when Reinstall returns; otherwise the
  // earlier "done" would end it at once.
  World failed = installed(w.ID);
  EXPECT_EQ(failed.Install, "failed");
  EXPECT_EQ(failed.InstallReason, "pnpm install --frozen-lockfile: exit status 1: ERR_PNPM_OUTDATED_LOCKFILE");

  // A newer install ends the one still running, which leaves the record
  // alone; the newer one's outcome is what stays.
  tools.Answer("pnpm", "", 0);
  tools.Slow("pnpm");
  ASSERT_TRUE(m->Reinstall(Context::Background(), w.ID));
  std::this_thread::sleep_for(300ms);  // the first call is asleep by now
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(m->Reinstall(Context::Background(), w.ID));
  World last = installed(w.ID);
  EXPECT_EQ(last.Install, "done");
  // Fails if the newer install had to sit out the sleeping one instead of cancelling it.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
  // The four calls are the install from Create, the failed one, the one cancelled in its sleep and
  // the one that replaced it.
  EXPECT_EQ(tools.Calls("pnpm").size(), 4u);

  // Deleting stops a running install.
  tools.Slow("pnpm");
  ASSERT_TRUE(m->Reinstall(Context::Background(), w.ID));
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(m->Delete(Context::Background(), w.ID));
  // The cancelled install must not bring the deleted record back when it ends.
  EXPECT_FALSE(m->Get(w.ID));
}

TEST_F(WorldsTest, AStoredPathOutsideTheWorldsFolderIsNeverRemoved) {
  World w = mustCreate("moved");
  testutil::TempDir precious;
  ASSERT_TRUE(base::WriteFileAtomic(precious.sub("keep.txt"), "k", 0644));
  // Edits the record directly through the store, standing for a list file whose path no longer
  // matches `<root>/worlds/<id>`.
  ASSERT_TRUE(m->store.Update(w.ID, [&](World& s) { s.Path = precious.path(); }));
  EXPECT_FALSE(m->Delete(Context::Background(), w.ID));
  EXPECT_TRUE(base::Exists(precious.sub("keep.txt")));
  // The refusal keeps the record too, so the world stays listed instead of vanishing with its
  // worktree still on disk.
  EXPECT_TRUE(m->Get(w.ID));
}

}  // namespace
}  // namespace qvl::worlds
