/*
 * Pins down the rules that decide whether a session's turn is held by another process: comparing
 * start times, probing processes, testing folder containment, and writing, reading and releasing
 * lock files. It also fixes the command lines and the stream parsing of the drivers. The lock and
 * process tests use real process ids, this process's own and its parent's, so their results rest
 * on both being alive.
 */
#include "runner/internal/terminals/termdoor/turns.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/base/time.hpp"
#include "platform/testutil/testutil.hpp"
#include "runner/internal/workspaces/drivers/drivers.hpp"

namespace qvl::termdoor {
namespace {

// Mixes upper and lower case hex digits on purpose, so each test using it also checks that both
// are accepted.
constexpr const char* kSid = "0f1E2d3c-4b5a-6978-8a9b-0c1d2e3f4a5b";

// Only two readable times that differ count as different. An empty or unreadable time on either
// side gives true, so missing data never makes a process look replaced.
TEST(Turns, SameProcStart) {
  struct Case {
    const char* recorded;
    const char* observed;
    bool same;
  };
  const Case cases[] = {
      {"Fri Dec 18 05:42:57 2026", "Fri Dec 18 05:42:57 2026", true},
      {"Fri Dec  8 05:42:57 2026", "Fri Dec 8 05:42:57 2026", true},  // blanks reduced
      {"Fri Dec 18 05:42:58 2026", "Fri Dec 18 05:42:57 2026", false},
      {"Mon Jan  1 00:00:00 2001", "Fri Dec 18 05:42:57 2026", false},
      {"", "Fri Dec 18 05:42:57 2026", true},           // unknown counts as the same
      {"yesterday", "Fri Dec 18 05:42:57 2026", true},  // unreadable too
      {"Fri Dec 18 05:42:57 2026", "garbage", true},
      {"Fri Xyz 18 05:42:57 2026", "Fri Dec 18 05:42:57 2026", true},
  };
  // Prints the recorded time on failure, which tells the rows apart only in part, as some share
  // it.
  for (const auto& c : cases) EXPECT_EQ(sameProcStart(c.recorded, c.observed), c.same) << c.recorded;
}

TEST(Turns, OwnProcessIsAliveWithItsRealStart) {
  EXPECT_TRUE(pidAlive(::getpid()));
  EXPECT_FALSE(pidAlive(0));
  EXPECT_FALSE(pidAlive(-4));
  const std::string start = psStart(::getpid());
  ASSERT_FALSE(start.empty());
  EXPECT_TRUE(claudeProcAlive(::getpid(), start));
  // The process is alive but its start differs, as it would if the system had given the id to a
  // new process.
  EXPECT_FALSE(claudeProcAlive(::getpid(), "Mon Jan  1 00:00:00 2001"));
}

// Containment goes by whole path elements after ".." is resolved: "/w/pq" merely shares letters
// with "/w/p", and "/w/p/../q" is really "/w/q". An empty path on either side is never inside.
TEST(Turns, InsideDir) {
  EXPECT_TRUE(insideDir("/w/p", "/w/p"));
  EXPECT_TRUE(insideDir("/w/p/", "/w/p/sub/x"));
  EXPECT_TRUE(insideDir("/w/p", "/w/p/a/../b"));
  EXPECT_FALSE(insideDir("/w/p", "/w/pq"));
  EXPECT_FALSE(insideDir("/w/p", "/w/p/../q"));
  EXPECT_FALSE(insideDir("", "/w"));
  EXPECT_FALSE(insideDir("/w", ""));
}

TEST(Turns, LockFiles) {
  testutil::TempDir tmp("turnlock");
  const std::string dir = tmp.sub("turns");
  const std::string path = dir + "/" + kSid + ".lock";
  // A malformed session id is refused, and no lock is taken.
  EXPECT_FALSE(holdTurnLock(dir, "not-a-session", "run-1"));
  ASSERT_TRUE(holdTurnLock(dir, kSid, "run-1"));
  auto info = base::Stat(dir);
  ASSERT_TRUE(info);
  // The folder is created by taking the lock, and both it and the file are open to their owner
  // only.
  EXPECT_EQ(info->mode & 0777, 0700);
  EXPECT_EQ(base::Stat(path)->mode & 0777, 0600);
  // This process's own lock is not another runner's.
  EXPECT_FALSE(turnLockedElsewhere(dir, kSid));
  // Released only by its own run.
  releaseTurnLock(dir, kSid, "run-2");
  EXPECT_TRUE(base::Exists(path));
  releaseTurnLock(dir, kSid, "run-1");
  EXPECT_FALSE(base::Exists(path));

  // Another live process's lock counts; the parent of this test is one.
  const int other = ::getppid();
  const std::string now = base::FormatRFC3339(base::Time::Now().UTC());
  // The assertion sits in a lambda, so a failed write leaves just the lambda and the test runs on.
  auto put = [&](base::Json doc) { ASSERT_TRUE(base::WriteFileAtomic(path, base::Marshal(doc), 0600)); };
  put(base::Json{{"sid", kSid}, {"runId", "run-x"}, {"pid", other}, {"at", now}});
  auto held = turnLockedElsewhere(dir, kSid);
  ASSERT_TRUE(held);
  EXPECT_EQ(held->Pid, other);
  EXPECT_EQ(held->RunID, "run-x");
  releaseTurnLock(dir, kSid, "run-x");  // not this process's: it stays
  EXPECT_TRUE(base::Exists(path));

  // Invalid locks are removed as they are read.
  const std::string old = base::FormatRFC3339(base::Time::Now().Add(-std::chrono::hours(3)).UTC());
  // Apart from the last, each document breaks one condition and leaves the others intact, so a
  // failure points to the rule concerned.
  const base::Json invalid[] = {
      base::Json{{"sid", kSid}, {"pid", other}, {"at", old}},                                 // over two hours
      base::Json{{"sid", "11111111-2222-3333-4444-555555555555"}, {"pid", other}, {"at", now}},  // another sid
      base::Json{{"sid", kSid}, {"pid", 0}, {"at", now}},
      base::Json{{"sid", kSid}, {"pid", 999999999}, {"at", now}},  // gone
      base::Json("not an object"),
  };
  for (const auto& doc : invalid) {
    // Written anew in each round, because the read that follows deletes the file.
    put(doc);
    EXPECT_FALSE(turnLockedElsewhere(dir, kSid)) << base::Marshal(doc);
    EXPECT_FALSE(base::Exists(path)) << base::Marshal(doc);
  }
}

TEST(Turns, ResumeArguments) {
  EXPECT_TRUE(drivers::isSessionID(kSid));
  // Dropping the first character leaves 7 digits in the first group; the next id has the right
  // shape but ends in "g", which is no hex digit.
  EXPECT_FALSE(drivers::isSessionID(std::string(kSid).substr(1)));
  EXPECT_FALSE(drivers::isSessionID("0f1E2d3c-4b5a-6978-8a9b-0c1d2e3f4a5g"));
  // An empty second argument must leave out --model altogether, not pass it with an empty value.
  EXPECT_EQ(drivers::resumeArgs("S", ""),
            (std::vector<std::string>{"-p", "--resume", "S", "--output-format", "stream-json", "--verbose",
                                      "--include-partial-messages", "--permission-mode", "acceptEdits"}));
  EXPECT_EQ(drivers::startArgs("S", "opus"),
            (std::vector<std::string>{"-p", "--session-id", "S", "--output-format", "stream-json", "--verbose",
                                      "--include-partial-messages", "--permission-mode", "acceptEdits", "--model",
                                      "opus"}));
  EXPECT_EQ(drivers::streamSessionID(R"({"type":"system","session_id":"abc"})"), "abc");
  EXPECT_EQ(drivers::streamSessionID(R"({"type":"system","session_id":7})"), "");
  // The key's name occurs in this line, but the line is not JSON, so a mere text search would not
  // pass.
  EXPECT_EQ(drivers::streamSessionID(R"(not json "session_id")"), "");
  EXPECT_EQ(drivers::streamSessionID(R"({"type":"system"})"), "");
}

}  // namespace
}  // namespace qvl::termdoor
