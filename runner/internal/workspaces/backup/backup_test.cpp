/*
 * Checks workspace backup and restore by running them on real files in temporary folders. A
 * typical test lays out a tree with write, packs it with backupTo, unpacks the archive with
 * restoreFrom and then looks at the sizes, contents and modes that come back. Archives that must
 * be refused are built with the tar command instead, because WriteBackup leaves out links and git
 * metadata. The tests share no state beyond these helpers, so they can run in any order.
 */
#include "runner/internal/workspaces/backup/backup.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "platform/base/files.hpp"
#include "platform/proc/proc.hpp"
#include "platform/testutil/corpus.hpp"
#include "platform/testutil/testutil.hpp"

// Declared outside the namespace and with C linkage, since that is the unmangled name libFuzzer
// calls; the last test passes the same function to its corpus helper.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace qvl::backup {
namespace {

// Returns void because the ASSERT macros need that. A failed assertion here leaves this helper
// only, and the calling test carries on.
void write(const std::string& path, std::string_view data, mode_t mode = 0644) {
  ASSERT_TRUE(base::MkdirAll(base::Dir(path), 0755));
  ASSERT_TRUE(base::WriteFileAtomic(path, data, mode));
}

// Opening with O_CREAT and O_TRUNC leaves an empty file in place before WriteBackup runs, so a
// refused backup can be checked by its size. WriteBackup does not close the descriptor, so it is
// closed here.
Result<int64_t> backupTo(const std::string& folder, const std::string& file, int64_t cap = kBackupCap,
                         const Choose& choose = {}) {
  int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  auto r = WriteBackup(fd, folder, cap, choose);
  ::close(fd);
  return r;
}

Result<> restoreFrom(const std::string& file, const std::string& folder) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  auto r = RestoreBackup(fd, folder);
  ::close(fd);
  return r;
}

TEST(Backup, RoundTripUnderANewName) {
  testutil::TempDir tmp("backup");
  const std::string ws = tmp.sub("proj");
  write(ws + "/src/main.go", "package main\n");
  write(ws + "/run.sh", "#!/bin/sh\n", 0755);
  write(ws + "/.git/config", "[core]\n");
  write(ws + "/web/node_modules/x/index.js", "x");
  write(ws + "/build/out.o", "o");
  // A linked worktree checked out inside: its ".git" file stays behind too.
  write(ws + "/wt/.git", "gitdir: /elsewhere/.git/worktrees/wt\n");
  write(ws + "/wt/b.txt", "bb");
  ASSERT_EQ(::symlink("/etc/passwd", (ws + "/link").c_str()), 0);
  auto total = backupTo(ws, tmp.sub("b.tgz"));
  ASSERT_TRUE(total) << total.error().Message();
  // "package main\n" is 13 bytes, "#!/bin/sh\n" 10 and "bb" 2, so 25 in all. Anything left out
  // must not add to the total.
  EXPECT_EQ(*total, 13 + 10 + 2);

  auto [dest, ok] = RestoreSibling(ws, "proj-copy");
  ASSERT_TRUE(ok);
  EXPECT_EQ(dest, tmp.sub("proj-copy"));
  ASSERT_TRUE(restoreFrom(tmp.sub("b.tgz"), dest));
  EXPECT_EQ(base::ReadFile(dest + "/src/main.go").value_or(""), "package main\n");
  // The restore sets the mode again with fchmod after writing, so this holds under any umask.
  EXPECT_EQ(testutil::ModeOf(dest + "/run.sh"), 0755u);
  EXPECT_EQ(base::ReadFile(dest + "/wt/b.txt").value_or(""), "bb");
  for (const char* gone : {"/.git", "/web/node_modules", "/build", "/link", "/wt/.git"}) {
    EXPECT_FALSE(base::Exists(dest + gone)) << gone;
  }
  // A second restore into the same folder is refused.
  auto again = restoreFrom(tmp.sub("b.tgz"), dest);
  // The folder is checked before the archive is opened and before any undo is armed, so this
  // refusal leaves the earlier restore's files alone.
  ASSERT_FALSE(again);
  EXPECT_TRUE(Is(again.error(), ErrNotEmpty));
}

TEST(Backup, AFailedRestoreTakesBackWhatItMadeSoARetryWorks) {
  testutil::TempDir tmp("backup");
  const std::string ws = tmp.sub("proj");
  write(ws + "/a.txt", "small\n");
  // At 2 MiB this file alone exceeds the 1 MiB cap used below. Content is written in pieces of up
  // to 256 KiB, so the limit is hit with a partial file already on disk.
  write(ws + "/b.bin", std::string(size_t{2} << 20, 'b'));
  ASSERT_TRUE(backupTo(ws, tmp.sub("b.tgz")));
  // The two rounds take the two ways of undoing: a folder the restore made is removed whole, while
  // one that already existed is only emptied.
  for (const bool given_empty : {false, true}) {
    const std::string dest = tmp.sub(given_empty ? "empty-copy" : "new-copy");
    if (given_empty) ASSERT_TRUE(base::MkdirAll(dest, 0755));
    // Past the cap part way through the second file.
    int fd = ::open(tmp.sub("b.tgz").c_str(), O_RDONLY | O_CLOEXEC);
    auto cut = RestoreBackup(fd, dest, int64_t{1} << 20);
    ::close(fd);
    ASSERT_FALSE(cut);
    // Too much content on restore is reported as ErrBadArchive; ErrOverCap belongs to the backup
    // side.
    EXPECT_TRUE(Is(cut.error(), ErrBadArchive));
    if (given_empty) {
      auto left = base::ReadDir(dest);
      ASSERT_TRUE(left);
      EXPECT_TRUE(left->empty());  // the folder given stays, empty
    } else {
      EXPECT_FALSE(base::Exists(dest));
    }
    ASSERT_TRUE(restoreFrom(tmp.sub("b.tgz"), dest)) << dest;
    EXPECT_EQ(base::ReadFile(dest + "/a.txt").value_or(""), "small\n");
  }
}

TEST(Backup, WhatTheChooserLeavesOutIsNotInTheArchiveNorCounted) {
  testutil::TempDir tmp("backup");
  const std::string ws = tmp.sub("home");
  write(ws + "/.ssh/id_ed25519", "PRIVATE KEY");
  write(ws + "/.config/gh/hosts.yml", "token");
  write(ws + "/.config/editor/settings.json", "{}");
  write(ws + "/.netrc", "machine x password y");
  write(ws + "/proj/deep/main.c", "int main;");
  write(ws + "/readme.txt", "hello");
  std::vector<std::string> asked;
  // kEntry for ".config" makes the walk go in and keep asking, which is how ".config/gh" can be
  // dropped while ".config/editor" stays. kAll takes the whole subtree and drops the chooser below
  // it.
  const Choose choose = [&](std::string_view rel) {
    asked.emplace_back(rel);
    if (rel == ".ssh" || rel == ".config/gh" || rel == ".netrc") return Take::kNone;
    if (rel == ".config") return Take::kEntry;
    return Take::kAll;
  };
  auto total = backupTo(ws, tmp.sub("b.tgz"), kBackupCap, choose);
  ASSERT_TRUE(total) << total.error().Message();
  // "{}" is 2 bytes, "int main;" 9 and "hello" 5.
  EXPECT_EQ(*total, 2 + 9 + 5);
  ASSERT_TRUE(restoreFrom(tmp.sub("b.tgz"), tmp.sub("back")));
  EXPECT_EQ(base::ReadFile(tmp.sub("back/.config/editor/settings.json")).value_or(""), "{}");
  EXPECT_EQ(base::ReadFile(tmp.sub("back/proj/deep/main.c")).value_or(""), "int main;");
  EXPECT_EQ(base::ReadFile(tmp.sub("back/readme.txt")).value_or(""), "hello");
  for (const char* gone : {"/.ssh", "/.config/gh", "/.netrc"}) EXPECT_FALSE(base::Lstat(tmp.sub("back") + gone)) << gone;
  // Below an entry taken whole nothing more is asked.
  std::sort(asked.begin(), asked.end());
  EXPECT_EQ(asked, (std::vector<std::string>{".config", ".config/editor", ".config/gh", ".netrc", ".ssh", "proj",
                                             "readme.txt"}));
}

TEST(Backup, OverTheCapWritesNothing) {
  testutil::TempDir tmp("backup");
  write(tmp.sub("ws/big"), std::string(100, 'x'));
  // The cap itself is still allowed: 100 bytes fail against 99 but would pass against 100.
  auto r = backupTo(tmp.sub("ws"), tmp.sub("b.tgz"), 99);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrOverCap));
  // Sizes are added up before the archive is opened, so not even a gzip header reaches the file.
  EXPECT_EQ(base::Stat(tmp.sub("b.tgz"))->size, 0);
}

TEST(Backup, BadArchivesAreRefused) {
  testutil::TempDir tmp("backup");
  write(tmp.sub("not.tgz"), "this is not gzip");
  auto r = restoreFrom(tmp.sub("not.tgz"), tmp.sub("out"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrBadArchive));
  // An archive holding a link, and one whose name climbs out.
  write(tmp.sub("src/a.txt"), "a");
  ASSERT_EQ(::symlink("/etc", tmp.sub("src/l").c_str()), 0);
  // And git metadata of any case and depth, files only: git would obey its
  // configuration (fsmonitor, hooks) once it runs in the restored folder.
  write(tmp.sub("src/.git/config"), "[core]\n\tfsmonitor = touch /tmp/owned\n");
  write(tmp.sub("src/sub/.GIT/hooks/pre-commit"), "#!/bin/sh\n");
  write(tmp.sub("src/wt/.git"), "gitdir: ../elsewhere\n");
  for (const std::vector<std::string>& tar_args :
       {std::vector<std::string>{"-czf", tmp.sub("link.tgz"), "-C", tmp.sub("src"), "l"},
        std::vector<std::string>{"-czf", tmp.sub("climb.tgz"), "-C", tmp.sub("src"), "--transform", "s,^,../,",
                                 "a.txt"},
        std::vector<std::string>{"-czf", tmp.sub("git.tgz"), "-C", tmp.sub("src"), "--no-recursion", "a.txt",
                                 ".git/config"},
        std::vector<std::string>{"-czf", tmp.sub("deepgit.tgz"), "-C", tmp.sub("src"), "--no-recursion",
                                 "sub/.GIT/hooks/pre-commit"},
        std::vector<std::string>{"-czf", tmp.sub("gitfile.tgz"), "-C", tmp.sub("src"), "--no-recursion",
                                 "wt/.git"}}) {
    std::vector<std::string> argv{"tar"};
    argv.insert(argv.end(), tar_args.begin(), tar_args.end());
    auto out = proc::Run(Context::Background(), proc::Command{.argv = argv});
    // A command that could not be run has no output to show, so the message falls back to the
    // error.
    ASSERT_TRUE(out && out->exit_code == 0) << (out ? out->err : out.error().Message());
  }
  for (const char* name : {"link.tgz", "climb.tgz", "git.tgz", "deepgit.tgz", "gitfile.tgz"}) {
    auto bad = restoreFrom(tmp.sub(name), tmp.sub(std::string("out-") + name));
    ASSERT_FALSE(bad) << name;
    EXPECT_TRUE(Is(bad.error(), ErrBadArchive)) << name << ": " << bad.error().Message();
    // In git.tgz the harmless a.txt comes first and is unpacked, so the folder has to be taken
    // back. The other archives are refused at their first entry, before a folder is made.
    EXPECT_FALSE(base::Lstat(tmp.sub(std::string("out-") + name))) << name;
  }
  // The climbing name resolves against the folder it was restored into,
  // which sits in `tmp`.
  EXPECT_FALSE(base::Exists(tmp.sub("a.txt")));
}

TEST(Backup, EmptyArchiveMakesNoFolder) {
  testutil::TempDir tmp("backup");
  ASSERT_TRUE(base::MkdirAll(tmp.sub("empty"), 0755));
  // Success is what is asserted, not the total, which is 0 here.
  ASSERT_TRUE(backupTo(tmp.sub("empty"), tmp.sub("e.tgz")));
  ASSERT_TRUE(restoreFrom(tmp.sub("e.tgz"), tmp.sub("out")));
  EXPECT_FALSE(base::Exists(tmp.sub("out")));
}

TEST(Backup, RestoreNames) {
  for (const char* bad : {"", ".", "..", ".hidden", "a/b", "a\\b"}) EXPECT_FALSE(RestoreSibling("/w/p", bad).second) << bad;
  // The limit of 120 bytes is inclusive, so 121 is the shortest name refused for its length.
  EXPECT_FALSE(RestoreSibling("/w/p", std::string(121, 'n')).second);
  EXPECT_TRUE(RestoreSibling("/w/p", std::string(120, 'n')).second);
}

TEST(Backup, FuzzCorpusReplays) { testutil::ExpectCorpusReplays("/fuzz/corpus/restore", LLVMFuzzerTestOneInput); }

}  // namespace
}  // namespace qvl::backup
