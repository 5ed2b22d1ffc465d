#include "runner/internal/memory/continuity/continuity.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/base/files.hpp"
#include "platform/base/text.hpp"
#include "platform/proc/proc.hpp"
#include "platform/testutil/corpus.hpp"
#include "platform/testutil/tarfile.hpp"
#include "platform/testutil/testutil.hpp"
#include "runner/internal/git/gittest/gittest.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace qvl::continuity {
namespace {

using testutil::Tar;
using testutil::TarMember;

const std::string kHead(40, 'a');

std::string manifestJSON(std::string_view version = "1") {
  return std::string("{\"version\":") + std::string(version) + ",\"project\":\"/old/app\",\"head\":\"" + kHead +
         "\",\"branch\":\"main\",\"created\":\"2026-01-02T03:04:05Z\",\"sessions\":null,\"skipped\":[]}";
}

// The member names of a tar file and their verbose listing, as tar reads them.
std::string tarList(const std::string& archive, bool verbose) {
  proc::Command cmd;
  cmd.argv = {"tar", verbose ? "--numeric-owner" : "--no-wildcards", verbose ? "-tvf" : "-tf", archive};
  cmd.timeout = std::chrono::seconds(30);
  auto out = proc::Run(Context::Background(), cmd);
  EXPECT_TRUE(out && out->exit_code == 0) << (out ? out->err : out.error().Message());
  return out ? out->out : "";
}

TEST(Checkpoint, BuildCarriesTheWorkAndRestoreGivesItBack) {
  gittest::Repo repo;
  repo.Write("src/main.c", "int main;\n");
  repo.Write("README", "one\n");
  const std::string head = repo.Commit("first");
  repo.Git({"remote", "add", "origin", "https://me:secret@example.com/team/app.git"});
  // Uncommitted, untracked, skipped and kept files.
  repo.Write("README", "two\n");
  repo.Write("notes/todo.txt", "untracked\n");
  repo.Write(".env.local", "TOKEN=x\n");
  repo.Write(".envrc", "use nix\n");
  repo.Write(".npmrc", "//registry:_authToken=x\n");
  repo.Write("web/dist/app.js", "built\n");
  repo.Write("dist", "a file named dist\n");
  repo.Write("node_modules/pkg/index.js", "x\n");
  ASSERT_EQ(::symlink("/etc/passwd", (repo.path() + "/node_modules/pkg/link").c_str()), 0);
  ASSERT_EQ(::chmod((repo.path() + "/src/main.c").c_str(), 0755), 0);
  testutil::TempDir tmp("checkpoint-");
  ASSERT_TRUE(base::WriteFileAtomic(tmp.sub("conv.jsonl"), "{\"cwd\":\"" + repo.path() + "\"}\n"));
  const std::string sid = "0f0e0d0c-0b0a-4909-8807-060504030201";

  const std::string out = tmp.sub("c.tar");
  auto m = Build(Context::Background(), repo.path(), out,
                 {{.agent = "claude", .id = sid, .Path = tmp.sub("conv.jsonl")}});
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(m->head, head);
  EXPECT_EQ(m->branch, "main");
  EXPECT_EQ(m->remote, "https://example.com/team/app.git");
  EXPECT_EQ(m->project, repo.path());
  EXPECT_EQ(m->skipped, (std::vector<std::string>{".env.local", ".git", ".npmrc", "node_modules/", "web/dist/"}));
  EXPECT_TRUE(base::ParseRFC3339(m->created));
  EXPECT_TRUE(m->created.ends_with("Z")) << m->created;

  // The members in their order; owners empty and times zero.
  EXPECT_EQ(tarList(out, false),
            "repo.bundle\nworktree/.envrc\nworktree/README\nworktree/dist\nworktree/notes/todo.txt\n"
            "worktree/src/main.c\nsessions/claude/" + sid + ".jsonl\nmanifest.json\n");
  const std::string verbose = tarList(out, true);
  EXPECT_TRUE(base::Contains(verbose, "-rwxr-xr-x 0/0")) << verbose;
  EXPECT_TRUE(base::Contains(verbose, "-rw------- 0/0")) << verbose;
  EXPECT_FALSE(base::Contains(verbose, "2026-")) << verbose;

  auto d = Digest(out);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->sha256.size(), 64u);
  struct stat st {};
  ASSERT_EQ(::stat(out.c_str(), &st), 0);
  EXPECT_EQ(d->size, st.st_size);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  const std::string scratch = tmp.sub("scratch");
  auto got = Extract(Context::Background(), out, scratch);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(base::Marshal(ToJSON(*got)), base::Marshal(ToJSON(*m)));
  ASSERT_TRUE(got->sessions);
  EXPECT_EQ((*got->sessions)[0].id, sid);

  const std::string dest = tmp.sub("restored");
  auto r = RestoreRepository(Context::Background(), scratch, dest, *got);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(gittest::RunGit(dest, {"rev-parse", "HEAD"}), head);
  EXPECT_EQ(gittest::RunGit(dest, {"symbolic-ref", "--short", "HEAD"}), "main");
  EXPECT_EQ(gittest::RunGit(dest, {"remote", "get-url", "origin"}), "https://example.com/team/app.git");
  EXPECT_EQ(*base::ReadFile(dest + "/README"), "two\n");
  EXPECT_EQ(*base::ReadFile(dest + "/.envrc"), "use nix\n");
  EXPECT_FALSE(base::Exists(dest + "/.env.local"));
  EXPECT_FALSE(base::Exists(dest + "/node_modules"));
  ASSERT_EQ(::stat((dest + "/src/main.c").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_EQ(gittest::RunGit(dest, {"status", "--porcelain"}), "M README\n M src/main.c\n?? .envrc\n?? dist\n?? notes/");
}

TEST(Checkpoint, WhatTheChooserLeavesOutStaysBehindAndIsListedAsSkipped) {
  gittest::Repo repo;
  repo.Write("readme.txt", "hello\n");
  repo.Commit("first");
  repo.Write(".ssh/id_ed25519", "PRIVATE KEY\n");
  repo.Write(".config/gh/hosts.yml", "token\n");
  repo.Write(".config/editor/settings.json", "{}\n");
  repo.Write(".netrc", "machine x\n");
  std::vector<std::string> asked;
  const Choose choose = [&](std::string_view rel) {
    asked.emplace_back(rel);
    if (rel == ".ssh" || rel == ".config/gh" || rel == ".netrc") return Take::kNone;
    return rel == ".config" ? Take::kEntry : Take::kAll;
  };
  testutil::TempDir tmp("checkpoint-");
  auto m = Build(Context::Background(), repo.path(), tmp.sub("c.tar"), {}, choose);
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(tarList(tmp.sub("c.tar"), false),
            "repo.bundle\nworktree/.config/editor/settings.json\nworktree/readme.txt\nmanifest.json\n");
  EXPECT_EQ(m->skipped, (std::vector<std::string>{".config/gh/", ".git", ".netrc", ".ssh/"}));
  // Below an entry taken whole nothing more is asked.
  EXPECT_EQ(asked, (std::vector<std::string>{".config", ".config/editor", ".config/gh", ".netrc", ".ssh",
                                             "readme.txt"}));
}

TEST(Checkpoint, DetachedHeadAndLocalOriginCarryNoBranchAndNoRemote) {
  gittest::Repo repo;
  repo.Write("a", "1\n");
  const std::string first = repo.Commit("one");
  repo.Write("a", "2\n");
  repo.Commit("two");
  repo.Git({"checkout", "-q", "--detach", first});
  repo.Git({"remote", "add", "origin", "/some/local/path"});
  testutil::TempDir tmp("checkpoint-");
  auto m = Build(Context::Background(), repo.path(), tmp.sub("c.tar"), {});
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(m->branch, "");
  EXPECT_EQ(m->remote, "");
  EXPECT_FALSE(m->sessions);
  EXPECT_TRUE(base::Contains(base::Marshal(ToJSON(*m)), "\"sessions\":null,\"skipped\":[\".git\"]"));
  EXPECT_FALSE(base::Contains(base::Marshal(ToJSON(*m)), "remote"));
  auto got = Extract(Context::Background(), tmp.sub("c.tar"), tmp.sub("s"));
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_TRUE(RestoreRepository(Context::Background(), tmp.sub("s"), tmp.sub("d"), *got));
  EXPECT_EQ(gittest::RunGit(tmp.sub("d"), {"rev-parse", "HEAD"}), first);
  EXPECT_EQ(gittest::RunGit(tmp.sub("d"), {"symbolic-ref", "-q", "HEAD"}, false), "");
  EXPECT_EQ(gittest::RunGit(tmp.sub("d"), {"remote"}), "");
  // The whole history came along, every branch a local one.
  EXPECT_EQ(gittest::RunGit(tmp.sub("d"), {"rev-list", "--count", "--all"}), "2");
  EXPECT_EQ(gittest::RunGit(tmp.sub("d"), {"for-each-ref", "--format=%(refname)", "refs/heads"}), "refs/heads/main");
}

TEST(Checkpoint, NamesPastTheUstarFieldsAndOddBytesComeBackWhole) {
  gittest::Repo repo;
  repo.Write("a", "1\n");
  repo.Commit("one");
  const std::string deep = std::string(120, 'd') + "/" + std::string(90, 'f') + "/caf\xc3\xa9 \"x\".txt";
  repo.Write(deep, "deep\n");
  // A nested checkout's git metadata stays behind, whatever its case.
  repo.Write("vendor/lib/.git", "gitdir: ../../.git/modules/lib\n");
  repo.Write("vendor/lib/x.c", "x\n");
  repo.Write("other/.GIT/config", "[core]\n");
  testutil::TempDir tmp("checkpoint-");
  auto built = Build(Context::Background(), repo.path(), tmp.sub("c.tar"), {});
  ASSERT_TRUE(built) << built.error().Message();
  EXPECT_EQ(built->skipped, (std::vector<std::string>{".git", "other/.GIT", "vendor/lib/.git"}));
  auto m = Extract(Context::Background(), tmp.sub("c.tar"), tmp.sub("s"));
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(*base::ReadFile(tmp.sub("s/worktree/" + deep)), "deep\n");
  EXPECT_EQ(*base::ReadFile(tmp.sub("s/worktree/vendor/lib/x.c")), "x\n");
}

TEST(Checkpoint, BuildRefusesWhatItCannotCarryAndLeavesNoArchive) {
  struct Case {
    std::string name;
    std::function<void(const gittest::Repo&)> setup;
    std::vector<Session> sessions;
    std::string want;  // the error, or its beginning
  };
  const std::vector<Case> cases = {
      {"symlink", [](const gittest::Repo& r) { ASSERT_EQ(::symlink("a", (r.path() + "/link").c_str()), 0); }, {},
       "checkpoint needs a regular file, found symlink: link"},
      {"colon", [](const gittest::Repo& r) { r.Write("sub/a:b", "x"); }, {}, "unsupported path: sub/a:b"},
      {"fifo", [](const gittest::Repo& r) { ASSERT_EQ(::mkfifo((r.path() + "/pipe").c_str(), 0600), 0); }, {},
       "unsupported file: worktree/pipe"},
      {"agent", [](const gittest::Repo&) {}, {{.agent = "gemini", .id = "abc", .Path = "/dev/null"}},
       "unsupported session"},
      {"session id", [](const gittest::Repo&) {}, {{.agent = "codex", .id = "../x", .Path = "/dev/null"}},
       "unsupported session"},
  };
  for (const auto& c : cases) {
    gittest::Repo repo;
    repo.Write("a", "1\n");
    repo.Commit("one");
    c.setup(repo);
    testutil::TempDir tmp("checkpoint-");
    auto m = Build(Context::Background(), repo.path(), tmp.sub("c.tar"), c.sessions);
    ASSERT_FALSE(m) << c.name;
    EXPECT_EQ(m.error().Message(), c.want) << c.name;
    EXPECT_FALSE(base::Exists(tmp.sub("c.tar"))) << c.name;
  }
  gittest::Repo empty;
  testutil::TempDir tmp("checkpoint-");
  auto m = Build(Context::Background(), empty.path(), tmp.sub("c.tar"), {});
  ASSERT_FALSE(m);
  EXPECT_TRUE(m.error().Message().starts_with("git rev-parse: ")) << m.error().Message();
  EXPECT_FALSE(base::Exists(tmp.sub("c.tar")));
  // An archive already there is never overwritten.
  ASSERT_TRUE(base::WriteFileAtomic(tmp.sub("taken.tar"), "mine"));
  empty.Write("a", "1\n");
  empty.Commit("one");
  EXPECT_FALSE(Build(Context::Background(), empty.path(), tmp.sub("taken.tar"), {}));
  EXPECT_EQ(*base::ReadFile(tmp.sub("taken.tar")), "mine");
}

TEST(Checkpoint, ExtractRefusesHostileArchivesAndWritesNothingOutside) {
  const TarMember manifest{.name = "manifest.json", .data = manifestJSON()};
  struct Case {
    std::string name;
    std::vector<TarMember> members;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"climbs out", {{.name = "worktree/../../escaped", .data = "x"}, manifest}, "invalid checkpoint entry"},
      {"absolute", {{.name = "/tmp/escaped", .data = "x"}, manifest}, "invalid checkpoint entry"},
      {"symlink", {{.name = "worktree/l", .type = '2', .link = "/etc/passwd"}, manifest}, "invalid checkpoint entry"},
      {"hard link", {{.name = "worktree/h", .type = '1', .link = "manifest.json"}, manifest},
       "invalid checkpoint entry"},
      {"device", {{.name = "worktree/dev", .type = '3'}, manifest}, "invalid checkpoint entry"},
      {"folder", {{.name = "worktree/sub/", .type = '5'}, manifest}, "invalid checkpoint entry"},
      {"colon", {{.name = "worktree/a:b", .data = "x"}, manifest}, "invalid checkpoint entry"},
      {"backslash", {{.name = "worktree/a\\b", .data = "x"}, manifest}, "invalid checkpoint entry"},
      {"control byte", {{.name = "worktree/a\x01", .data = "x"}, manifest}, "invalid checkpoint entry"},
      {"git config", {{.name = "worktree/.git/config", .data = "[core]\n"}, manifest},
       "checkpoint must not replace git metadata"},
      {"git file", {{.name = "worktree/.git", .data = "gitdir: /x\n"}, manifest},
       "checkpoint must not replace git metadata"},
      {"nested git", {{.name = "worktree/sub/.git/config", .data = "[core]\nfsmonitor = touch /tmp/x\n"}, manifest},
       "checkpoint must not replace git metadata"},
      {"git in capitals", {{.name = "worktree/.GIT/config", .data = "[core]\n"}, manifest},
       "checkpoint must not replace git metadata"},
      {"top-level", {{.name = "notes.txt", .data = "x"}, manifest}, "unknown checkpoint entry"},
      {"version 2", {{.name = "worktree/a", .data = "x"}, {.name = "manifest.json", .data = manifestJSON("2")}},
       "unsupported checkpoint manifest"},
      {"bad manifest", {{.name = "manifest.json", .data = "[1]"}}, "unsupported checkpoint manifest"},
  };
  for (const auto& c : cases) {
    testutil::TempDir tmp("extract-");
    ASSERT_TRUE(base::WriteFileAtomic(tmp.sub("in.tar"), Tar(c.members)));
    auto m = Extract(Context::Background(), tmp.sub("in.tar"), tmp.sub("out"));
    ASSERT_FALSE(m) << c.name;
    EXPECT_EQ(m.error().Message(), c.want) << c.name;
    auto beside = base::ReadDir(tmp.path());
    ASSERT_TRUE(beside);
    EXPECT_EQ(beside->size(), 2u) << c.name;  // in.tar and out, nothing else
    EXPECT_FALSE(base::Exists("/tmp/escaped"));
  }
  // The members of version 2 were written before the manifest was read.
  {
    testutil::TempDir tmp("extract-");
    ASSERT_TRUE(base::WriteFileAtomic(tmp.sub("in.tar"), Tar(cases[14].members)));
    ASSERT_FALSE(Extract(Context::Background(), tmp.sub("in.tar"), tmp.sub("out")));
    EXPECT_EQ(*base::ReadFile(tmp.sub("out/worktree/a")), "x");
  }
  // Repeated names, a size that claims more than there is, no manifest,
  // and a size past the bound fail as well.
  const std::vector<std::vector<TarMember>> broken = {
      {{.name = "worktree/a", .data = "1"}, {.name = "worktree/a", .data = "2"}, manifest},
      {{.name = "worktree/a", .data = "short", .claimed = 4096}},
      {{.name = "worktree/a", .data = "x"}},
      {{.name = "repo.bundle", .data = "", .claimed = (int64_t{512} << 20) + 1}},
  };
  for (size_t i = 0; i < broken.size(); ++i) {
    testutil::TempDir tmp("extract-");
    std::string bytes = Tar(broken[i]);
    if (broken[i][0].claimed > 4096) bytes.resize(512);
    ASSERT_TRUE(base::WriteFileAtomic(tmp.sub("in.tar"), bytes));
    auto m = Extract(Context::Background(), tmp.sub("in.tar"), tmp.sub("out"));
    EXPECT_FALSE(m) << i;
  }
  // A link planted in the unpack folder is not written through.
  {
    testutil::TempDir tmp("extract-");
    ASSERT_TRUE(base::MkdirAll(tmp.sub("out"), 0700));
    ASSERT_TRUE(base::MkdirAll(tmp.sub("elsewhere"), 0700));
    ASSERT_EQ(::symlink(tmp.sub("elsewhere").c_str(), tmp.sub("out/worktree").c_str()), 0);
    ASSERT_TRUE(base::WriteFileAtomic(tmp.sub("in.tar"), Tar({{.name = "worktree/a", .data = "x"}, manifest})));
    EXPECT_FALSE(Extract(Context::Background(), tmp.sub("in.tar"), tmp.sub("out")));
    EXPECT_FALSE(base::Exists(tmp.sub("elsewhere/a")));
  }
  // A cancelled unpack stops before the first member.
  {
    testutil::TempDir tmp("extract-");
    ASSERT_TRUE(base::WriteFileAtomic(tmp.sub("in.tar"), Tar({{.name = "worktree/a", .data = "x"}, manifest})));
    auto [ctx, cancel] = WithCancel(Context::Background());
    cancel();
    auto m = Extract(ctx, tmp.sub("in.tar"), tmp.sub("out"));
    ASSERT_FALSE(m);
    EXPECT_TRUE(Is(m.error(), ErrCanceled));
    EXPECT_FALSE(base::Exists(tmp.sub("out/worktree/a")));
  }
}

TEST(Checkpoint, RestoreKeepsAnExistingFolderAndRefusesAForeignOrigin) {
  gittest::Repo repo;
  repo.Write("a", "1\n");
  repo.Commit("one");
  testutil::TempDir tmp("checkpoint-");
  ASSERT_TRUE(Build(Context::Background(), repo.path(), tmp.sub("c.tar"), {}));
  auto m = Extract(Context::Background(), tmp.sub("c.tar"), tmp.sub("s"));
  ASSERT_TRUE(m) << m.error().Message();

  ASSERT_TRUE(base::MkdirAll(tmp.sub("taken"), 0755));
  ASSERT_TRUE(base::WriteFileAtomic(tmp.sub("taken/keep"), "mine"));
  auto r = RestoreRepository(Context::Background(), tmp.sub("s"), tmp.sub("taken"), *m);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "destination already exists");
  EXPECT_EQ(*base::ReadFile(tmp.sub("taken/keep")), "mine");

  Manifest foreign = *m;
  foreign.remote = "https://me:pw@example.com/x.git";
  r = RestoreRepository(Context::Background(), tmp.sub("s"), tmp.sub("d"), foreign);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "invalid origin in checkpoint");
  EXPECT_FALSE(base::Exists(tmp.sub("d")));

  Manifest optioned = *m;
  optioned.branch = "--upload-pack=x";
  EXPECT_FALSE(RestoreRepository(Context::Background(), tmp.sub("s"), tmp.sub("d"), optioned));
  EXPECT_FALSE(base::Exists(tmp.sub("d")));
}

TEST(Checkpoint, PortableRemotesAndSafePaths) {
  const std::pair<std::string_view, std::string_view> remotes[] = {
      {"git@github.com:team/app.git", "git@github.com:team/app.git"},
      {"https://user:pw@example.com/a.git", "https://example.com/a.git"},
      {"http://user@example.com:8080/a.git#frag", "http://example.com:8080/a.git"},
      {"ssh://git:pw@example.com/a.git", "ssh://git@example.com/a.git"},
      {"ssh://example.com/a.git", "ssh://example.com/a.git"},
      {"/srv/git/a.git", ""},
      {"file:///srv/a.git", ""},
      {"ext::sh -c x", ""},
      {"https:///nohost", ""},
      {"git@", ""},
      {"git@host:a b", ""},
  };
  for (const auto& [in, want] : remotes) EXPECT_EQ(portableRemote(in), want) << in;
  for (std::string_view ok : {"a", "a/b.txt", ".envrc", "x/.y/z"}) EXPECT_TRUE(safePath(ok)) << ok;
  const std::vector<std::string_view> bad_paths = {"",    ".",    "/a",  "a/", "a//b", "a/./b", "../a", "a\\b",
                                                   "a:b", std::string_view("a\0b", 3), "a\nb"};
  for (std::string_view bad : bad_paths) {
    EXPECT_FALSE(safePath(bad)) << bad;
  }
}

TEST(Checkpoint, FuzzCorpusReplays) { testutil::ExpectCorpusReplays("/fuzz/corpus/extract", LLVMFuzzerTestOneInput); }

}  // namespace
}  // namespace qvl::continuity
