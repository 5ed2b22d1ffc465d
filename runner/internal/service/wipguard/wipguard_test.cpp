// Inspection, snapshots and the secret screen against real git
// repositories, and the small rules (names, addresses, policy).
#include "runner/internal/service/wipguard/wipguard.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include <cstdlib>

#include "platform/base/text.hpp"
#include "platform/testutil/corpus.hpp"
#include "platform/testutil/fixture.hpp"
#include "runner/internal/service/wipguard/fixture_test.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace qvl::wipguard {
namespace {

using testing::Age;
using testing::Clone;
using testing::Git;
using testing::Write;

// The guard's own git runs see no user configuration either.
const bool kQuietGit = [] {
  ::setenv("GIT_CONFIG_GLOBAL", "/dev/null", 1);
  ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
  return true;
}();

using testing::bg;

TEST(Names, MachineNamesAndSnapshotBranches) {
  EXPECT_EQ(deviceNameOf("Studio Mac.local"), "Studio-Mac");
  EXPECT_EQ(deviceNameOf("box.lan"), "box.lan");
  EXPECT_EQ(deviceNameOf("a  b//c_d-e"), "a-b-c_d-e");
  EXPECT_EQ(deviceNameOf(""), "machine");
  EXPECT_EQ(deviceNameOf(".local"), "machine");
  const std::string dev = DeviceName();
  EXPECT_EQ(WipBranch("feature-x", "abc"), "wip/snap/" + dev + "/feature-x");
  EXPECT_EQ(WipBranch("", "0123456789abcdef"), "wip/snap/" + dev + "/detached-0123456789ab");
  EXPECT_EQ(WipBranch("", ""), "wip/snap/" + dev + "/detached-unborn");
  EXPECT_EQ(legacyWipBranch("main", ""), "wip/main");
}

TEST(Names, LevelsByAge) {
  using std::chrono::minutes;
  EXPECT_EQ(LevelFor(minutes(59)), "ok");
  EXPECT_EQ(LevelFor(minutes(60)), "yellow");
  EXPECT_EQ(LevelFor(minutes(179)), "yellow");
  EXPECT_EQ(LevelFor(minutes(180)), "red");
  EXPECT_GT(rank("red"), rank("yellow"));
  EXPECT_EQ(rank("blue"), rank("ok"));
}

TEST(Remotes, NormalFormsAndPrefixes) {
  struct Case {
    std::string in, want;
  };
  for (const auto& c : std::vector<Case>{
           {"git@Host:Owner/Repo.git", "host/owner/repo"},
           {"https://user@host/owner/repo/", "host/owner/repo"},
           {"  ssh://git@host:22/owner/repo.git ", "host:22/owner/repo"},
           {"https://user:ghp_token@host/owner/repo.git", "host/owner/repo"},
           {"/srv/git/repo.git", "/srv/git/repo"},
           {"git+ssh://host/x", "host/x"},
       }) {
    EXPECT_EQ(NormRemote(c.in), c.want) << c.in;
  }
  EXPECT_TRUE(matchRemote("git@host:Acme/App.git", {"host/acme"}));
  EXPECT_TRUE(matchRemote("https://host/acme-labs/x", {"host/acme"}));  // a prefix, not whole components
  EXPECT_FALSE(matchRemote("git@host:other/App.git", {"host/acme", "", "  "}));
}

TEST(Backups, AddressesAndIDs) {
  const Backup plain{.Host = "bk", .Dir = ""};
  const Backup slash{.Host = "bk", .Dir = "backups/"};
  const Backup bare{.Host = "bk", .Dir = "backups"};
  EXPECT_EQ(plain.Root(), "qvl-backup");
  EXPECT_EQ(slash.URL("/home/me/shop/.git"), bare.URL("/home/me/shop/.git"));
  EXPECT_TRUE(base::HasPrefix(plain.URL("/home/me/shop/.git"), "bk:qvl-backup/" + DeviceName() + "/shop-"));
  EXPECT_TRUE(plain.owns(" bk:qvl-backup/x/y.git"));
  EXPECT_FALSE(plain.owns("bk:other/x.git"));
  EXPECT_FALSE(Backup{}.owns(":qvl-backup/x"));
  // Two clones of one project differ; blanks in a name become "-".
  EXPECT_NE(backupID("/a/shop/.git"), backupID("/b/shop/.git"));
  EXPECT_EQ(backupID("/a/shop/.git"), backupID("/a/shop"));
  const std::string id = backupID("/a/my shop");
  EXPECT_TRUE(base::HasPrefix(id, "my-shop-")) << id;
  EXPECT_EQ(id.size(), std::string("my-shop-").size() + 8);
  EXPECT_EQ(base::ShellQuote("it's"), "'it'\\''s'");
}

TEST(Readers, GitListingsAndTranscriptLines) {
  using V = std::vector<std::string>;
  EXPECT_EQ(porcelainPaths(std::string(" M a.txt\0R  new.txt\0old.txt\0?? d/e f\0", 37)), (V{"a.txt", "new.txt", "d/e f"}));
  // Porcelain lines as `-z` ends them, written with newlines for reading.
  const auto z = [](std::string lines) {
    std::replace(lines.begin(), lines.end(), '\n', '\0');
    return lines;
  };
  EXPECT_EQ(worktreePaths(z("worktree /r\nHEAD x\n\nworktree /b\nbare\n\nworktree /p\nprunable gone\n\nworktree /q\n"
                            "prunable\n\nworktree /w\nbranch refs/heads/x\n")),
            (V{"/r", "/w"}));
  // Names are kept as written, spaces and all; only the record's own lines
  // mark it bare or prunable, never a folder that is named so.
  EXPECT_EQ(worktreePaths(z("worktree /a b/ c \nHEAD x\n\nworktree /bare\nbare\n\nworktree /x/prunable\ndetached\n")),
            (V{"/a b/ c ", "/x/prunable"}));
  EXPECT_EQ(worktreePaths(std::string("worktree /a\nb\0HEAD x\0\0", 22)), (V{"/a\nb"}));
  EXPECT_EQ(cwdOfLine(R"({"type":"user","cwd" : "/home/me/a \"b\"","x":1})"), "/home/me/a \"b\"");
  EXPECT_EQ(cwdOfLine(R"({"cwd":"/x\u00e9"})"), "/x\xc3\xa9");
  EXPECT_EQ(cwdOfLine(R"({"cwd":42})"), "");
  EXPECT_EQ(firstLine("  fatal: one\nsecond\n"), "fatal: one");
  EXPECT_EQ(firstLine(std::string(300, 'x')).size(), 200u);
  // What git says is masked before anyone keeps it.
  EXPECT_EQ(maskedLine("fatal: '/srv/ghp_abcdefghijklmnopqrstuvwxyz0123456789AB/r.git' does not exist")
                .find("ghp_"),
            std::string::npos);
  // A credential that runs past the 200 bytes kept shows none of its head.
  const std::string cut = maskedLine("fatal: " + std::string(185, 'x') + " ghp_abcdefghijklmnopqrstuvwxyz0123456789AB");
  EXPECT_EQ(cut.find("ghp_"), std::string::npos) << cut;
  EXPECT_TRUE(cut.starts_with("fatal: " + std::string(185, 'x'))) << cut;
}

TEST(Policy, ReadsWhatItKnowsAndIgnoresTheRest) {
  std::string problem;
  Config c = ParseConfig(R"({"roots":["/a",3],"pushRemotes":"no","holdRemotes":["h/x"],"sessionDays":0,
                             "backup":{"host":" bk ","dir":"d/"},"transcripts":"off"})",
                         &problem);
  EXPECT_EQ(problem, "");
  EXPECT_EQ(c.Roots, std::vector<std::string>{"/a"});
  EXPECT_TRUE(c.PushRemotes.empty());
  EXPECT_EQ(c.HoldRemotes, std::vector<std::string>{"h/x"});
  EXPECT_EQ(c.SessionDays, 30);
  ASSERT_TRUE(c.Backup);
  EXPECT_EQ(c.Backup->Host, "bk");
  EXPECT_TRUE(c.Transcripts);
  EXPECT_TRUE(c.MirrorTranscripts());
  EXPECT_FALSE(ParseConfig(R"({"backup":{"host":"bk"},"transcripts":false})").MirrorTranscripts());
  EXPECT_EQ(ParseConfig(R"({"sessionDays":7})").SessionDays, 7);

  // A malformed or missing file gives the empty policy; only the first
  // says why.
  testutil::TempDir dir;
  Write(dir.sub("guard.json"), "{\"roots\": [");
  Config bad = LoadConfig(dir.sub("guard.json"), &problem);
  EXPECT_NE(problem, "");
  EXPECT_TRUE(bad.Roots.empty());
  EXPECT_FALSE(bad.Backup);
  std::string none;
  (void)LoadConfig(dir.sub("missing.json"), &none);
  EXPECT_EQ(none, "");
  EXPECT_EQ(DefaultConfigPath("/h"), "/h/.quorvel/guard.json");
  EXPECT_EQ(DefaultStatePath("/h"), "/h/.qvl/unpushed.json");
  EXPECT_EQ(DefaultStatePath(""), "");
}

TEST(Policy, SessionFoldersFromRecentTranscripts) {
  testutil::TempDir home;
  testutil::TempDir projects;
  const std::string alive = projects.sub("alive");
  const std::string quoted = projects.sub("q \"x\"");
  ASSERT_TRUE(base::MkdirAll(alive, 0755));
  ASSERT_TRUE(base::MkdirAll(quoted, 0755));
  auto json = [](const std::string& s) { return base::Marshal(base::Json(s)); };
  // The first matching line decides: a deleted project adds nothing.
  Write(home.sub(".claude/projects/p1/a.jsonl"),
        "{\"type\":\"x\"}\n{\"cwd\":" + json(projects.sub("gone")) + "}\n{\"cwd\":" + json(alive) + "}\n");
  Write(home.sub(".claude/projects/p2/b.jsonl"), "{\"cwd\":" + json(alive) + "}\n");
  Write(home.sub(".codex/sessions/2026/12/19/r.jsonl"), "{\"payload\":{\"cwd\":" + json(quoted) + "}}\n");
  Write(home.sub(".codex/sessions/2026/01/01/old.jsonl"), "{\"cwd\":" + json(projects.path()) + "}\n");
  Age(home.sub(".codex/sessions/2026/01/01/old.jsonl"), 40 * 86400);
  Write(home.sub(".claude/projects/p3/notes.txt"), "{\"cwd\":" + json(projects.path()) + "}\n");
  const auto dirs = SessionDirs(home.path(), 0, base::Time::Now());
  EXPECT_EQ(dirs, (std::vector<std::string>{alive, quoted}));
  // A longer window takes the old session in too.
  EXPECT_EQ(SessionDirs(home.path(), 60, base::Time::Now()).size(), 3u);
}

TEST(Screen, LeavesOutSecretsBigFilesAndKeys) {
  struct Case {
    std::string rel;
    int64_t size;
    std::string text, want;
  };
  const std::string big((5 << 20) + 1, 'a');
  const std::string five(5 << 20, 'a');
  const std::string pem = "see\n-----BEGIN OPENSSH PRIVATE KEY-----\nabc\n";
  for (const auto& c : std::vector<Case>{{"plain.txt", 6, "hello\n", ""},
                                         {"conf/.env.local", 4, "A=1\n", "имя файла похоже на секрет"},
                                         {"id_ed25519", 1, "x", "имя файла похоже на секрет"},
                                         {"certs/site.pem", 1, "x", "имя файла похоже на секрет"},
                                         {"infra/prod.tfstate", 1, "x", "имя файла похоже на секрет"},
                                         {"notes.md", int64_t(pem.size()), pem, "в тексте форма ключа"},
                                         {"aws.txt", 21, "key=AKIAABCDEFGHIJKLMNOP\n", "в тексте форма ключа"},
                                         {"big.bin", int64_t(big.size()), "", "файл больше 5 МБ"},
                                         {"exactly5.bin", int64_t(five.size()), five, ""},
                                         // A link's text is where it points; only its name counts.
                                         {"link.md", -1, pem, ""},
                                         {"link.env", -1, "", ""},
                                         {".env", -1, "", "имя файла похоже на секрет"}}) {
    EXPECT_EQ(screenStaged(c.rel, c.size, c.text), c.want) << c.rel;
  }
  EXPECT_TRUE(hasKeyForm("x ghp_" + std::string(36, 'a') + " y"));
  EXPECT_FALSE(hasKeyForm("ghp_" + std::string(35, 'a')));
  EXPECT_TRUE(hasKeyForm("AIza" + std::string(35, 'b')));
  EXPECT_TRUE(hasKeyForm("sk-proj-" + std::string(32, 'c')));
}

// ---- inspection ----

TEST(Inspect, CleanPushedCopyIsOk) {
  Clone w;
  auto c = InspectWith(bg(), w.work, base::Time::Now(), "");
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(c->Branch, "main");
  EXPECT_EQ(c->Head, w.Head());
  EXPECT_EQ(c->Remote, "origin");
  EXPECT_EQ(c->Upstream, "origin/main");
  EXPECT_EQ(c->Ahead, 0);
  EXPECT_EQ(c->Dirty, 0);
  EXPECT_EQ(c->Level, "ok");
  EXPECT_TRUE(c->Protected);
  EXPECT_TRUE(c->UnpushedSince.IsZero());
  EXPECT_FALSE(c->AtRisk());
  auto j = base::Marshal(ToJSON(*c));
  EXPECT_EQ(j.find("unpushedSince"), std::string::npos) << j;
  EXPECT_EQ(j.rfind("{\"path\":", 0), 0u) << j;

  testutil::TempDir plain;
  auto not_git = InspectWith(bg(), plain.path(), base::Time::Now(), "");
  ASSERT_FALSE(not_git);
  EXPECT_EQ(not_git.error().Message(), plain.path() + " is not a git working copy");
}

TEST(Inspect, CommitsAheadAgeFromCommitTimes) {
  Clone w;
  const base::Time now = base::Time::Now();
  const std::string old = std::to_string(now.Unix() - 4 * 3600);
  Write(w.work + "/b.txt", "two\n");
  w.Commit("second", {"GIT_COMMITTER_DATE=@" + old + " +0000"});
  w.Commit("third", {"GIT_COMMITTER_DATE=@" + std::to_string(now.Unix() - 600) + " +0000"});
  auto c = InspectWith(bg(), w.work, now, "");
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(c->Ahead, 2);
  EXPECT_EQ(c->Uncovered, 2);
  EXPECT_EQ(c->Dirty, 0);
  EXPECT_EQ(c->AgeMinutes, 240);
  EXPECT_EQ(c->SinceMinutes, 240);
  EXPECT_EQ(c->Level, "red");
  EXPECT_TRUE(c->Protected);
  // Behind the upstream after someone else pushed.
  testutil::TempDir other;
  Git(other.path(), {"clone", "-q", w.remote, "o"});
  Write(other.sub("o/c.txt"), "c\n");
  Git(other.sub("o"), {"add", "-A"});
  Git(other.sub("o"), {"commit", "-q", "-m", "theirs"});
  Git(other.sub("o"), {"push", "-q", "origin", "main"});
  Git(w.work, {"fetch", "-q", "origin"});
  auto b = InspectWith(bg(), w.work, now, "");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->Behind, 1);
}

// A file called "HEAD" in the copy hides no commit from the count.
TEST(Inspect, AFileCalledHEADHidesNoUnpushedCommit) {
  Clone w;
  Write(w.work + "/HEAD", "a file\n");
  w.Commit("second");
  auto c = InspectWith(bg(), w.work, base::Time::Now(), "");
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(c->Ahead, 1);
  EXPECT_EQ(c->Uncovered, 1);
  EXPECT_TRUE(c->AtRisk());
}

TEST(Inspect, FilesSameAsUpstreamRenamesCachesAndFutureTimes) {
  Clone w;
  Write(w.work + "/gone.txt", "g\n");
  Write(w.work + "/old.txt", "rename me\n");
  Write(w.work + "/app/.build/tracked.o", "v1");
  w.Commit("more");
  Git(w.work, {"push", "-q", "origin", "main"});
  // Upstream moves on: a.txt becomes "two", gone.txt is deleted there.
  testutil::TempDir other;
  Git(other.path(), {"clone", "-q", w.remote, "o"});
  Write(other.sub("o/a.txt"), "two\n");
  Git(other.sub("o"), {"rm", "-q", "gone.txt"});
  Git(other.sub("o"), {"commit", "-q", "-am", "theirs"});
  Git(other.sub("o"), {"push", "-q", "origin", "main"});
  Git(w.work, {"fetch", "-q", "origin"});
  // Locally the same edits, a rename, build caches and a new file.
  Write(w.work + "/a.txt", "two\n");
  ASSERT_TRUE(base::Remove(w.work + "/gone.txt"));
  Git(w.work, {"mv", "old.txt", "new.txt"});
  Write(w.work + "/rust/target/CACHEDIR.TAG", "Signature: 8a477f597d28d172789f06886806bc55\n");
  Write(w.work + "/rust/target/debug/x.o", "obj");
  Write(w.work + "/app/.build/out.o", "obj");
  Write(w.work + "/app/.build/tracked.o", "v2");
  Write(w.work + "/fresh.txt", "f\n");
  const base::Time now = base::Time::Now();
  auto c = InspectWith(bg(), w.work, now, "");
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(c->SameAsUpstream, 2);  // a.txt and gone.txt
  EXPECT_EQ(c->Dirty, 2);           // new.txt (one path for the rename) and fresh.txt
  EXPECT_EQ(c->Uncovered, 2);
  EXPECT_EQ(c->Level, "ok");

  // Only a file from the future: no age at all.
  Clone f;
  Write(f.work + "/later.txt", "x\n");
  ASSERT_TRUE(testutil::SetFileTime(f.work + "/later.txt", base::Time::Now().Add(std::chrono::seconds(7200))));
  auto l = InspectWith(bg(), f.work, base::Time::Now(), "");
  ASSERT_TRUE(l);
  EXPECT_EQ(l->Dirty, 1);
  EXPECT_EQ(l->SinceMinutes, 0);
  EXPECT_EQ(l->AgeMinutes, 0);
}

TEST(Inspect, ManyChangedPathsCountWithoutComparison) {
  Clone w;
  ASSERT_TRUE(base::MkdirAll(w.work + "/many", 0755));
  for (int i = 0; i < 2500; ++i) {
    ASSERT_TRUE(base::WriteFileAtomicParts(w.work + "/many/f" + std::to_string(i) + ".txt", {"x"}, 0644, "", false));
  }
  auto c = InspectWith(bg(), w.work, base::Time::Now(), "");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Dirty, 2500);
  EXPECT_EQ(c->Uncovered, 2500);
}

TEST(Inspect, CopiesWithoutASafePlace) {
  // No remote at all.
  testutil::TempDir dir;
  Git(dir.path(), {"init", "-q", "-b", "main"});
  Write(dir.sub("a.txt"), "a\n");
  auto lone = InspectWith(bg(), dir.path(), base::Time::Now(), "");
  ASSERT_TRUE(lone);
  EXPECT_FALSE(lone->Protected);
  EXPECT_EQ(lone->Reason, "у копии нет удалённого репозитория: работу некуда положить");
  EXPECT_EQ(lone->Head, "");

  // A detached HEAD the remote holds, with edits: a check copy.
  Clone w;
  Git(w.work, {"checkout", "-q", "--detach"});
  Write(w.work + "/a.txt", "edited\n");
  auto check = InspectWith(bg(), w.work, base::Time::Now(), "");
  ASSERT_TRUE(check);
  EXPECT_TRUE(check->Detached);
  EXPECT_TRUE(check->skipsSnapshot());
  EXPECT_FALSE(check->Protected);
  EXPECT_TRUE(base::HasPrefix(check->Reason, "detached HEAD that is already on the remote")) << check->Reason;
  // The same copy in the middle of a rebase is snapshotted.
  const std::string gitdir = Git(w.work, {"rev-parse", "--absolute-git-dir"});
  ASSERT_TRUE(base::MkdirAll(gitdir + "/rebase-merge", 0755));
  auto rebasing = InspectWith(bg(), w.work, base::Time::Now(), "");
  ASSERT_TRUE(rebasing);
  EXPECT_FALSE(rebasing->skipsSnapshot());
  EXPECT_TRUE(rebasing->Protected);
}

// ---- snapshots ----

TEST(Snapshot, SavesWorkWithoutTouchingTheCopy) {
  SetGitleaksLookup([] { return std::string(); });
  Clone w;
  Write(w.work + "/a.txt", "changed\n");
  Write(w.work + "/.env", "TOKEN=new-secret\n");
  Write(w.work + "/src/new.txt", "new\n");
  Write(w.work + "/deploy.key.txt", "-----BEGIN RSA PRIVATE KEY-----\nMII\n");
  Write(w.work + "/data.bin", std::string(6 << 20, 'd'));
  Git(w.work, {"add", "src/new.txt"});  // something staged stays staged
  const std::string before = w.State();
  const std::string head = w.Head();

  Snap s = Snapshot(bg(), w.work, nullptr, "", kPushLimit, "");
  ASSERT_FALSE(s.error) << s.error->Message();
  EXPECT_EQ(w.State(), before);
  const std::string ref = WipBranch("main", head);
  EXPECT_EQ(s.copy.WipRef, ref);
  EXPECT_EQ(w.RemoteRef(ref), s.copy.WipSHA);
  EXPECT_FALSE(s.copy.WipAt.IsZero());
  EXPECT_TRUE(s.copy.Protected);
  EXPECT_EQ(s.copy.WipNote, kNoGitleaksNote);
  EXPECT_TRUE(base::HasPrefix(s.key, head + ":"));
  std::map<std::string, std::string> excluded;
  for (const auto& e : s.copy.Excluded) excluded[e.Path] = e.Reason;
  EXPECT_EQ(excluded, (std::map<std::string, std::string>{{".env", "имя файла похоже на секрет"},
                                                          {"deploy.key.txt", "в тексте форма ключа"},
                                                          {"data.bin", "файл больше 5 МБ"}}));
  // The snapshot: HEAD as parent, the runner's identity, the message, the
  // work without the secrets (.env keeps HEAD's version).
  const std::string sha = s.copy.WipSHA;
  EXPECT_EQ(Git(w.remote, {"rev-parse", sha + "^"}), head);
  EXPECT_EQ(Git(w.remote, {"log", "-1", "--format=%an <%ae>|%cn <%ce>", sha}),
            "Quorvel runner <wipguard@quorvel.invalid>|Quorvel runner <wipguard@quorvel.invalid>");
  EXPECT_EQ(Git(w.remote, {"log", "-1", "--format=%B", sha}),
            "wip snapshot of main\n\nThe runner saved work that was not pushed yet.\nThe branch main itself is "
            "untouched.\n\nSession: runner-wipguard");
  EXPECT_EQ(Git(w.remote, {"show", sha + ":a.txt"}), "changed");
  EXPECT_EQ(Git(w.remote, {"show", sha + ":src/new.txt"}), "new");
  EXPECT_EQ(Git(w.remote, {"show", sha + ":.env"}), "TOKEN=old");
  EXPECT_EQ(Git(w.remote, {"ls-tree", "--name-only", sha}).find("data.bin"), std::string::npos);
  EXPECT_EQ(Git(w.remote, {"ls-tree", "--name-only", sha}).find("deploy.key.txt"), std::string::npos);

  // Unchanged work: the same key and nothing pushed.
  Git(w.remote, {"update-ref", "refs/heads/" + ref, head});
  Snap again = Snapshot(bg(), w.work, nullptr, s.key, kPushLimit, "");
  ASSERT_FALSE(again.error);
  EXPECT_EQ(again.key, s.key);
  EXPECT_EQ(w.RemoteRef(ref), head);
  // A new commit with the same files is new work.
  w.Commit("local");
  Snap moved = Snapshot(bg(), w.work, nullptr, s.key, kPushLimit, "");
  ASSERT_FALSE(moved.error);
  EXPECT_NE(moved.key, s.key);
  EXPECT_EQ(w.RemoteRef(ref), moved.copy.WipSHA);

  // Covered now, until a new file appears.
  auto covered = InspectWith(bg(), w.work, base::Time::Now(), moved.copy.WipSHA);
  ASSERT_TRUE(covered);
  EXPECT_TRUE(covered->Covered) << base::Marshal(ToJSON(*covered));
  EXPECT_EQ(covered->AgeMinutes, 0);
  EXPECT_EQ(covered->Level, "ok");
  Write(w.work + "/later.txt", "l\n");
  Age(w.work + "/later.txt", 2 * 3600);
  auto uncovered = InspectWith(bg(), w.work, base::Time::Now(), moved.copy.WipSHA);
  ASSERT_TRUE(uncovered);
  EXPECT_FALSE(uncovered->Covered);
  EXPECT_EQ(uncovered->Uncovered, 1);
  EXPECT_EQ(uncovered->Level, "yellow");
  SetGitleaksLookup(nullptr);
}

TEST(Snapshot, NothingToSaveAndCheckCopies) {
  Clone w;
  Snap clean = Snapshot(bg(), w.work, nullptr, "", kPushLimit, "");
  EXPECT_FALSE(clean.error);
  EXPECT_EQ(clean.key, "");
  Git(w.work, {"checkout", "-q", "--detach"});
  Write(w.work + "/a.txt", "x\n");
  Snap check = Snapshot(bg(), w.work, nullptr, "", kPushLimit, "");
  EXPECT_FALSE(check.error);
  EXPECT_EQ(check.key, "");
  EXPECT_FALSE(check.copy.Protected);
}

TEST(Snapshot, UnbornBranchesAndDetachedHeads) {
  SetGitleaksLookup([] { return std::string(); });
  // A branch without commits: every file, no parent, the secret gone.
  testutil::TempDir dir;
  const std::string remote = dir.sub("r.git");
  const std::string work = dir.sub("w");
  ASSERT_TRUE(base::MkdirAll(remote, 0755));
  ASSERT_TRUE(base::MkdirAll(work, 0755));
  Git(remote, {"init", "-q", "--bare"});
  Git(work, {"init", "-q", "-b", "main"});
  Git(work, {"remote", "add", "origin", remote});
  Write(work + "/a.txt", "a\n");
  Write(work + "/credentials.json", "{}");
  Snap s = Snapshot(bg(), work, nullptr, "", kPushLimit, "");
  ASSERT_FALSE(s.error) << s.error->Message();
  EXPECT_EQ(Git(remote, {"rev-list", "--count", s.copy.WipSHA}), "1");
  EXPECT_EQ(Git(remote, {"ls-tree", "--name-only", s.copy.WipSHA}), "a.txt");
  EXPECT_EQ(Git(work, {"status", "--porcelain"}), "?? a.txt\n?? credentials.json");

  // A detached HEAD during a rebase: named as such.
  Clone d;
  Git(d.work, {"checkout", "-q", "--detach"});
  ASSERT_TRUE(base::MkdirAll(Git(d.work, {"rev-parse", "--absolute-git-dir"}) + "/rebase-apply", 0755));
  Write(d.work + "/a.txt", "mid-rebase\n");
  Snap det = Snapshot(bg(), d.work, nullptr, "", kPushLimit, "");
  ASSERT_FALSE(det.error) << det.error->Message();
  EXPECT_EQ(det.copy.WipRef, WipBranch("", d.Head()));
  EXPECT_TRUE(base::HasPrefix(Git(d.remote, {"log", "-1", "--format=%B", det.copy.WipSHA}),
                              "wip snapshot of a detached HEAD\n"));
  SetGitleaksLookup(nullptr);
}

TEST(Snapshot, ARefusingRemoteLeavesTheCopyAsItWas) {
  Clone w;
  // The remote refuses every push; its message carries a token.
  Write(w.remote + "/hooks/pre-receive",
        "#!/bin/sh\necho 'denied for ghp_abcdefghijklmnopqrstuvwxyz0123456789AB' >&2\nexit 1\n");
  ASSERT_EQ(::chmod((w.remote + "/hooks/pre-receive").c_str(), 0755), 0);
  Write(w.work + "/a.txt", "changed\n");
  const std::string before = w.State();
  Snap s = Snapshot(bg(), w.work, nullptr, "", kPushLimit, "");
  ASSERT_TRUE(s.error);
  EXPECT_EQ(s.key, "");
  EXPECT_FALSE(s.copy.Protected);
  EXPECT_TRUE(base::HasPrefix(s.copy.Reason, "push на origin не прошёл: ")) << s.copy.Reason;
  EXPECT_EQ(s.copy.Reason.find("ghp_"), std::string::npos) << s.copy.Reason;
  EXPECT_EQ(s.error->Message().find("ghp_"), std::string::npos) << s.error->Message();
  EXPECT_EQ(w.State(), before);
}

TEST(Snapshot, ALoginInTheRemoteAddressNeverReachesTheReason) {
  Clone w;
  Git(w.work, {"remote", "set-url", "origin", "https://me:hunter2secret@127.0.0.1:1/x.git"});
  Write(w.work + "/a.txt", "changed\n");
  Snap s = Snapshot(bg(), w.work, nullptr, "", kPushLimit, "");
  ASSERT_TRUE(s.error);
  EXPECT_TRUE(base::HasPrefix(s.copy.Reason, "push на origin не прошёл: ")) << s.copy.Reason;
  EXPECT_EQ(s.copy.Reason.find("hunter2secret"), std::string::npos) << s.copy.Reason;
  EXPECT_EQ(s.error->Message().find("hunter2secret"), std::string::npos) << s.error->Message();
}

// What is pushed is the staged blob: a copy's clean filter may stage other
// bytes than the working file holds, and the screen read the working file.
TEST(Snapshot, TheScreenReadsWhatIsStagedNotTheWorkingFile) {
  SetGitleaksLookup([] { return std::string(); });
  Clone w;
  const std::string key = "AKIA" + std::string(16, 'Q');
  Git(w.work, {"config", "filter.fill.clean", "sed s/PLACEHOLDER/" + key + "/"});
  Git(w.work, {"config", "filter.fill.smudge", "cat"});
  Write(w.work + "/.gitattributes", "conf.txt filter=fill\n");
  Write(w.work + "/conf.txt", "id=PLACEHOLDER\n");
  Write(w.work + "/plain.txt", "fine\n");
  Snap s = Snapshot(bg(), w.work, nullptr, "", kPushLimit, "");
  SetGitleaksLookup(nullptr);
  ASSERT_FALSE(s.error) << s.error->Message();
  std::map<std::string, std::string> excluded;
  for (const auto& e : s.copy.Excluded) excluded[e.Path] = e.Reason;
  EXPECT_EQ(excluded, (std::map<std::string, std::string>{{"conf.txt", "в тексте форма ключа"}}));
  const std::string files = Git(w.remote, {"ls-tree", "-r", "--name-only", s.copy.WipSHA});
  EXPECT_EQ(files.find("conf.txt"), std::string::npos) << files;
  EXPECT_NE(files.find("plain.txt"), std::string::npos) << files;
}

TEST(Snapshot, GitleaksFindingsAreLeftOut) {
  testutil::TempDir tool;
  // A stand-in for gitleaks that reports every file whose text says LEAK.
  const std::string script =
      "#!/bin/sh\nsrc=\"$2\"; report=''\nwhile [ $# -gt 0 ]; do [ \"$1\" = --report-path ] && report=\"$2\"; shift; "
      "done\nprintf '[' > \"$report\"; sep=''\nfor f in $(grep -rl LEAK \"$src\"); do printf '%s{\"File\":\"%s\"}' "
      "\"$sep\" \"$f\" >> \"$report\"; sep=','; done\nprintf ']' >> \"$report\"\n";
  ASSERT_TRUE(base::WriteFileAtomic(tool.sub("gitleaks"), script, 0755));
  SetGitleaksLookup([&] { return tool.sub("gitleaks"); });
  Clone w;
  Write(w.work + "/ok.txt", "fine\n");
  Write(w.work + "/sub/leak.txt", "LEAK\n");
  Snap s = Snapshot(bg(), w.work, nullptr, "", kPushLimit, "");
  SetGitleaksLookup(nullptr);
  ASSERT_FALSE(s.error) << s.error->Message();
  EXPECT_EQ(s.copy.WipNote, "");
  ASSERT_EQ(s.copy.Excluded.size(), 1u);
  EXPECT_EQ(s.copy.Excluded[0].Path, "sub/leak.txt");
  EXPECT_EQ(s.copy.Excluded[0].Reason, "gitleaks нашёл секрет");
  EXPECT_EQ(Git(w.remote, {"ls-tree", "-r", "--name-only", s.copy.WipSHA}), ".env\na.txt\nok.txt");
  // A report that is not a list of objects means the scan did not run.
  EXPECT_FALSE(gitleaksFiles("{}", "/s"));
  EXPECT_FALSE(gitleaksFiles("[1]", "/s"));
  EXPECT_EQ(*gitleaksFiles(R"([{"File":"/s/a/b"},{"File":"c"},{"File":"/elsewhere/d"}])", "/s"),
            (std::set<std::string>{"a/b", "c", "/elsewhere/d"}));
}

TEST(Fuzz, CorpusReplays) { testutil::ExpectCorpusReplays("/fuzz/corpus/wipguard", LLVMFuzzerTestOneInput); }

}  // namespace
}  // namespace qvl::wipguard
