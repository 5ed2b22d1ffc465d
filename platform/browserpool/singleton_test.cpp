// Clearing what a killed browser left of its singleton, on small fixtures
// shaped as Chromium shapes them.
#include "platform/browserpool/singleton.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "platform/base/files.hpp"
#include "platform/base/hostname.hpp"
#include "platform/browserpool/browserpool.hpp"
#include "platform/browserpool/profiles.hpp"
#include "platform/testutil/fixture.hpp"
#include "platform/testutil/testutil.hpp"

namespace qvl::browserpool {
namespace {

// The ending has six characters, as in the names a browser makes; a refusal case below uses a
// one-character ending to fall short of that.
constexpr std::string_view kName = "org.chromium.Chromium.Ab3xYz";

// Forks a child that exits at once, then reaps it, so the number belonged to a real process that
// is gone. Without the waitpid the child would stay a zombie, and a zombie's number still counts
// as existing when it is probed with a signal.
pid_t deadPid() {
  const pid_t pid = ::fork();
  // _exit rather than exit: the child must not run the test program's exit handlers or flush a
  // second copy of its buffered output.
  if (pid == 0) ::_exit(0);
  EXPECT_GT(pid, 0);
  EXPECT_EQ(::waitpid(pid, nullptr, 0), pid);
  return pid;
}

// symlink stores `target` as plain text and does not check that it exists, which is how a lock or
// cookie link can carry "host-pid" or a number. A failed assertion returns from this helper only;
// the calling code goes on.
void link(const std::string& target, const std::string& at) {
  ASSERT_EQ(::symlink(target.c_str(), at.c_str()), 0) << at;
}

// lstat looks at the link itself. With stat, a lock link would count as absent, since its text
// "host-pid" leads to no file.
bool lexists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// A profile and the singleton folder a browser made for it in `tmp`, as a
// browser killed on it leaves them: the lock names a dead process.
struct Leftover {
  // Members are built in the order they are declared, so `tmp` must stand before `folder`, whose
  // path starts with it. The constructor body then finds `dead` and all the paths ready.
  testutil::TempDir tmp, profile;
  pid_t dead = deadPid();
  std::string folder = tmp.path() + "/" + std::string(kName);

  Leftover() {
    EXPECT_EQ(::mkdir(folder.c_str(), 0700), 0);
    // Makes a socket entry in the file system without binding it, so no process listens on it, as
    // after a kill.
    EXPECT_EQ(::mknod((folder + "/SingletonSocket").c_str(), S_IFSOCK | 0755, 0), 0);
    // The same number goes into the profile's cookie link below. The two have to agree: the case
    // that changes this one to "999" expects a refusal.
    link("1234567890", folder + "/SingletonCookie");
    link(base::HostName() + "-" + std::to_string(dead), profile.path() + "/SingletonLock");
    link(folder + "/SingletonSocket", profile.path() + "/SingletonSocket");
    link("1234567890", profile.path() + "/SingletonCookie");
    // Ordinary profile data beside the links; later checks read it back to show that clearing
    // touched the links alone.
    EXPECT_TRUE(testutil::WriteFixture(profile.path() + "/Default/Cookies", "logins"));
  }
  // Names the fixture's own temporary folder, so calls with these options depend neither on TMPDIR
  // nor on what lies in /tmp. With `ended` left at 0, the lock's process number alone decides
  // whether the profile is held.
  ClearOptions opts(pid_t ended = 0) const { return {.ended = ended, .temp_dirs = {tmp.path()}}; }
  void expectProfileLinks(bool there) const {
    for (std::string n : {"SingletonLock", "SingletonSocket", "SingletonCookie"}) {
      EXPECT_EQ(lexists(profile.path() + "/" + n), there) << n;
    }
  }
};

TEST(Singleton, ClearsWhatAKilledBrowserLeftAndNothingElse) {
  Leftover l;
  auto cleared = ClearSingleton(l.profile.path(), l.opts());
  ASSERT_TRUE(cleared) << cleared.error().Message();
  EXPECT_EQ(cleared->folder, l.folder);
  // Counts the profile's links only: the socket and the cookie inside the temporary folder went
  // too, but are not in this number.
  EXPECT_EQ(cleared->links, 3);
  EXPECT_FALSE(lexists(l.folder));
  l.expectProfileLinks(false);
  EXPECT_EQ(base::ReadFile(l.profile.path() + "/Default/Cookies").value_or(""), "logins");
  // Only the singleton folder goes; the temporary folder around it has to stay.
  EXPECT_TRUE(base::Exists(l.tmp.path()));

  // Once clear, a profile (or a folder that is not there) has nothing more.
  for (const std::string& p : {l.profile.path(), l.profile.path() + "/none"}) {
    auto again = ClearSingleton(p, l.opts());
    ASSERT_TRUE(again) << again.error().Message();
    EXPECT_EQ(again->folder, "");
    EXPECT_EQ(again->links, 0);
  }
}

TEST(Singleton, AFolderAlreadyGoneLeavesOnlyTheLinksToClear) {
  Leftover l;
  // The profile's socket link now names a path that is gone. That is a normal leftover and not a
  // wrong shape, so the links are still cleared and no folder is reported.
  ASSERT_TRUE(base::RemoveAll(l.folder));
  auto cleared = ClearSingleton(l.profile.path(), l.opts());
  ASSERT_TRUE(cleared) << cleared.error().Message();
  EXPECT_EQ(cleared->folder, "");
  EXPECT_EQ(cleared->links, 3);
  l.expectProfileLinks(false);
}

TEST(Singleton, TheBrowserThatEndedIsStaleEvenWhereItsNumberLivesOn) {
  Leftover l;
  // The lock names a live process (this one): a browser would still hold it.
  ASSERT_TRUE(base::Remove(l.profile.path() + "/SingletonLock"));
  // The test's own process is certain to be alive during the call, so the lock cannot turn stale
  // by chance.
  link(base::HostName() + "-" + std::to_string(::getpid()), l.profile.path() + "/SingletonLock");
  EXPECT_TRUE(SingletonHeld(l.profile.path()));
  auto held = ClearSingleton(l.profile.path(), l.opts());
  ASSERT_FALSE(held);
  EXPECT_TRUE(Is(held.error(), ErrSingletonHeld)) << held.error().Message();
  // The refusal has to come before the first removal, so both the temporary folder and the
  // profile's links are checked.
  EXPECT_TRUE(lexists(l.folder + "/SingletonSocket"));
  l.expectProfileLinks(true);

  // Told that the browser with that number has ended (its number reused
  // since), the lock is its and stale.
  auto cleared = ClearSingleton(l.profile.path(), l.opts(::getpid()));
  // This call works on the fixture the refused one left behind; it can only report the folder and
  // clear everything if that refusal changed nothing.
  ASSERT_TRUE(cleared) << cleared.error().Message();
  EXPECT_EQ(cleared->folder, l.folder);
  EXPECT_FALSE(lexists(l.folder));
  l.expectProfileLinks(false);
}

// Each case changes the leftover into something a browser does not make;
// nothing at all is removed then, neither in the temporary folder nor in
// the profile.
TEST(Singleton, RefusesAnythingNotShapedAsABrowserMakesIt) {
  // This folder is not among the `temp_dirs` given to ClearSingleton, so a singleton folder in it
  // is out of place even under a well-formed name.
  testutil::TempDir elsewhere;
  const std::string other = elsewhere.path() + "/" + std::string(kName);
  // The old link is removed first because symlink fails when the name is already taken.
  auto pointSocket = [](Leftover& l, const std::string& target) {
    ASSERT_TRUE(base::Remove(l.profile.path() + "/SingletonSocket"));
    link(target, l.profile.path() + "/SingletonSocket");
  };
  auto relock = [](Leftover& l, const std::string& content) {
    ASSERT_TRUE(base::Remove(l.profile.path() + "/SingletonLock"));
    link(content, l.profile.path() + "/SingletonLock");
  };
  struct Case {
    std::string name;
    std::function<void(Leftover&)> change;
    // A case that gives no kind expects the shape error. The pointer refers to a constant of
    // static storage, so it stays valid for as long as the cases do.
    const Sentinel* kind = &ErrSingletonShape;
  };
  // The lambdas capture `other`, `pointSocket` and `relock` by reference, so those must be
  // declared before this list and outlive it.
  std::vector<Case> cases = {
      {"the socket link points outside the temporary folders",
       [&](Leftover& l) {
         ASSERT_EQ(::mkdir(other.c_str(), 0700), 0);
         ASSERT_EQ(::mknod((other + "/SingletonSocket").c_str(), S_IFSOCK | 0755, 0), 0);
         pointSocket(l, other + "/SingletonSocket");
       }},
      {"the socket link goes up and out",
       [&](Leftover& l) { pointSocket(l, l.folder + "/../" + std::string(kName) + "/SingletonSocket"); }},
      {"the socket link is relative", [&](Leftover& l) { pointSocket(l, std::string(kName) + "/SingletonSocket"); }},
      {"the socket link names another file", [&](Leftover& l) { pointSocket(l, l.folder + "/SingletonLock"); }},
      {"the socket link names a folder of another name",
       [&](Leftover& l) {
         // Folder and link change together, so the link still leads to a real socket; what is
         // wrong is the ending "x" in place of six characters.
         ASSERT_TRUE(base::Rename(l.folder, l.tmp.path() + "/org.chromium.Chromium.x"));
         pointSocket(l, l.tmp.path() + "/org.chromium.Chromium.x/SingletonSocket");
       }},
      {"the folder holds another file",
       [](Leftover& l) { ASSERT_TRUE(testutil::WriteFixture(l.folder + "/notes", "mine")); }},
      {"the folder holds a folder", [](Leftover& l) { ASSERT_EQ(::mkdir((l.folder + "/sub").c_str(), 0700), 0); }},
      {"the socket is a regular file",
       [](Leftover& l) {
         ASSERT_TRUE(base::Remove(l.folder + "/SingletonSocket"));
         ASSERT_TRUE(testutil::WriteFixture(l.folder + "/SingletonSocket", "data"));
       }},
      {"the cookie is another launch's",
       [](Leftover& l) {
         // The folder's cookie becomes 999 while the profile's stays 1234567890, so the folder no
         // longer belongs to this profile's launch.
         ASSERT_TRUE(base::Remove(l.folder + "/SingletonCookie"));
         link("999", l.folder + "/SingletonCookie");
       }},
      {"the folder is open to others", [](Leftover& l) { ASSERT_EQ(::chmod(l.folder.c_str(), 0755), 0); }},
      {"the folder is a link to a folder",
       [&](Leftover& l) {
         // The real folder moves out and a link takes its old path. Code that followed the path
         // would find a well-formed folder and delete files in `other`.
         ASSERT_TRUE(base::Rename(l.folder, other));
         link(other, l.folder);
       }},
      {"a file stands where the folder belongs",
       [](Leftover& l) {
         ASSERT_TRUE(base::RemoveAll(l.folder));
         ASSERT_TRUE(testutil::WriteFixture(l.folder, "not a folder"));
       }},
      {"the profile's socket entry is a file",
       [](Leftover& l) {
         ASSERT_TRUE(base::Remove(l.profile.path() + "/SingletonSocket"));
         ASSERT_TRUE(testutil::WriteFixture(l.profile.path() + "/SingletonSocket", "x"));
       }},
      {"the lock is a file",
       [](Leftover& l) {
         ASSERT_TRUE(base::Remove(l.profile.path() + "/SingletonLock"));
         ASSERT_TRUE(testutil::WriteFixture(l.profile.path() + "/SingletonLock", "x"));
       }},
      {"the lock names no process", [&](Leftover& l) { relock(l, base::HostName() + "-x1"); }},
      {"the lock names another machine's browser",
       [&](Leftover& l) { relock(l, "elsewhere-" + std::to_string(l.dead)); }, &ErrSingletonHeld},
  };
  if (::geteuid() == 0) {
    // Only root can give a folder to another user.
    cases.push_back({"the folder is another user's",
                     [](Leftover& l) { ASSERT_EQ(::chown(l.folder.c_str(), 65534, 65534), 0); }});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case damages its leftover, so each gets a new one. `other` is shared by the cases and
    // is emptied on the next line, since mkdir would fail on a folder left by an earlier case.
    Leftover l;
    (void)base::RemoveAll(other);
    c.change(l);
    // A failed ASSERT inside `change` leaves only that lambda. Without this check the test would
    // go on to judge a fixture that was never set up properly.
    if (::testing::Test::HasFatalFailure()) return;
    // What is on disk before, entry by entry, to be found unchanged after.
    std::vector<std::string> paths = {l.folder,
                                      l.folder + "/SingletonSocket",
                                      l.folder + "/SingletonCookie",
                                      l.folder + "/notes",
                                      l.folder + "/sub",
                                      other,
                                      other + "/SingletonSocket",
                                      l.tmp.path() + "/org.chromium.Chromium.x/SingletonSocket",
                                      l.profile.path() + "/SingletonLock",
                                      l.profile.path() + "/SingletonSocket",
                                      l.profile.path() + "/SingletonCookie"};
    // Absent paths are recorded as well: "notes" is there in one case and missing in the others,
    // so the later comparison notices things created as well as things removed. It compares
    // presence, not content.
    std::vector<bool> before;
    for (const auto& p : paths) before.push_back(lexists(p));
    auto r = ClearSingleton(l.profile.path(), l.opts());
    ASSERT_FALSE(r) << "cleared " << r->folder;
    // The kind matters as well as the failure: a lock of another machine must be told apart from a
    // wrong shape.
    EXPECT_TRUE(Is(r.error(), *c.kind)) << r.error().Message();
    for (size_t i = 0; i < paths.size(); ++i) EXPECT_EQ(lexists(paths[i]), before[i]) << paths[i];
  }
}

TEST(Singleton, TheTemporaryFoldersFollowTMPDIR) {
  testutil::ScopedEnv env("TMPDIR", std::nullopt);
  EXPECT_EQ(SingletonTempDirs(), (std::vector<std::string>{"/tmp"}));
  env.Set("TMPDIR", "/var/tmp/run/");
  // The trailing "/" is dropped, and the folder from TMPDIR comes before /tmp.
  EXPECT_EQ(SingletonTempDirs(), (std::vector<std::string>{"/var/tmp/run", "/tmp"}));
  env.Set("TMPDIR", "/tmp");
  // TMPDIR and the fixed /tmp are the same here, and the folder is listed once.
  EXPECT_EQ(SingletonTempDirs(), (std::vector<std::string>{"/tmp"}));
  env.Set("TMPDIR", "relative/tmp");
  EXPECT_EQ(SingletonTempDirs(), (std::vector<std::string>{"/tmp"}));
}

// A runner killed with its browsers: the next start clears what they left
// of the throwaway folders it removes and of the profiles it keeps.
TEST(Singleton, StartUpClearsTheLeftoversOfSessionsAndProfiles) {
  testutil::TempDir root;
  Leftover session, profile, live;
  ASSERT_TRUE(base::MkdirAll(root.path() + "/profiles", 0700));
  // Renaming a profile folder takes its links along, so from here on the fixtures' own
  // `profile.path()` no longer leads to them and the checks use paths under `root`.
  ASSERT_TRUE(base::Rename(session.profile.path(), root.path() + "/s7"));
  ASSERT_TRUE(base::Rename(profile.profile.path(), root.path() + "/profiles/work"));
  ASSERT_TRUE(base::Rename(live.profile.path(), root.path() + "/profiles/live"));
  ASSERT_TRUE(base::Remove(root.path() + "/profiles/live/SingletonLock"));
  link(base::HostName() + "-" + std::to_string(::getpid()), root.path() + "/profiles/live/SingletonLock");
  // Every leftover's folder lies in the one temporary folder this start uses.
  testutil::TempDir tmp;
  int n = 0;
  for (Leftover* l : {&session, &profile, &live}) {
    // Five zeros and one digit give six characters, "000001" to "000003", so the moved folders
    // keep a well-formed name.
    const std::string moved = tmp.path() + "/org.chromium.Chromium.00000" + std::to_string(++n);
    ASSERT_TRUE(base::Rename(l->folder, moved));
    // Keeps the fixture in step with the move, as the new links and the checks below read
    // `folder`.
    l->folder = moved;
  }
  // The socket links still name the places the folders had before the move and have to be made
  // anew.
  auto repoint = [&](const std::string& prof, const std::string& folder) {
    ASSERT_TRUE(base::Remove(prof + "/SingletonSocket"));
    link(folder + "/SingletonSocket", prof + "/SingletonSocket");
  };
  repoint(root.path() + "/s7", session.folder);
  repoint(root.path() + "/profiles/work", profile.folder);
  repoint(root.path() + "/profiles/live", live.folder);
  // SweepSessionFolders is given no list of temporary folders, so the environment is how it learns
  // of this one.
  testutil::ScopedEnv env("TMPDIR", tmp.path());

  // Only the removed throwaway folder is reported. The kept profile "work" is cleared as well but
  // does not appear in the result.
  EXPECT_EQ(SweepSessionFolders(root.path()), (std::vector<std::string>{"s7"}));
  EXPECT_FALSE(lexists(root.path() + "/s7"));
  EXPECT_FALSE(lexists(session.folder));
  EXPECT_FALSE(lexists(profile.folder));
  EXPECT_FALSE(lexists(root.path() + "/profiles/work/SingletonLock"));
  EXPECT_EQ(base::ReadFile(root.path() + "/profiles/work/Default/Cookies").value_or(""), "logins");
  // A profile a live browser holds keeps everything.
  EXPECT_TRUE(lexists(live.folder + "/SingletonSocket"));
  EXPECT_TRUE(lexists(root.path() + "/profiles/live/SingletonLock"));
}

TEST(Singleton, RemovingAProfileClearsWhatABrowserKilledOnItLeft) {
  testutil::TempDir root;
  Profiles store(root.path());
  auto work = store.Add("Work", "", "");
  ASSERT_TRUE(work) << work.error().Message();
  Leftover l;
  const std::string folder = store.FolderOf(work->ID);
  // rename needs the parent of its target to exist, so that is made before the fixture's profile
  // takes the place of the store's folder.
  ASSERT_TRUE(base::MkdirAll(base::Dir(folder), 0700));
  ASSERT_TRUE(base::Rename(l.profile.path(), folder));
  testutil::ScopedEnv env("TMPDIR", l.tmp.path());
  ASSERT_TRUE(store.Remove(work->ID));
  EXPECT_FALSE(lexists(folder));
  // The only pointer to this folder is the socket link inside the profile, so it has to be read
  // before the profile itself is deleted.
  EXPECT_FALSE(lexists(l.folder));
}

}  // namespace
}  // namespace qvl::browserpool
