/*
 * Drives the crash recorder from raw crash text to upload, mostly with dumps written by hand and
 * twice with a forked child that really dies. The tests that use the disk work in a temporary
 * home: they place a `panic.out` or a record there, call the recorder, then read the resulting
 * JSON back. File modification times are set by hand wherever age or order decides the outcome. A
 * recording server takes the control plane's place, so the upload tests can compare paths, headers
 * and bodies. What `Start` arms belongs to the whole process and outlives a test, so the test that
 * arms it must also disarm it.
 */
#include "platform/crash/crash.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/base/text.hpp"
#include "platform/net/test_support.hpp"
#include "platform/testutil/corpus.hpp"
#include "platform/testutil/fixture.hpp"
#include "platform/testutil/recording_server.hpp"
#include "platform/testutil/testutil.hpp"

// The fuzz target's entry point (fuzz/), compiled into this test program.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace qvl::crash {

// Named (not in an anonymous namespace) so that the crash text can name them.
void crashWithSegv(const std::string& dir);
void dieOfUncaught(const std::string& dir);

// Kept out of line so that it has a stack frame of its own, which the test then looks for by name
// in the record.
[[gnu::noinline]] void crashWithSegv(const std::string& dir) {
  auto armed = Arm(dir);
  // A failed `Arm` ends the child by a plain exit, which `runChild` reports as 0, so the test
  // fails on the missing signal instead of on an absent dump.
  if (!armed) std::_Exit(3);
  ::raise(SIGSEGV);
  std::_Exit(4);  // not reached: the default action ends the process
}

// The exception must leave this function with no handler above it. Inside a test body the test
// framework would catch it and std::terminate would not run.
[[gnu::noinline]] void dieOfUncaught(const std::string& dir) {
  auto armed = Arm(dir);
  if (!armed) std::_Exit(3);
  throw std::runtime_error("nobody catches this");
}

namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// A private HOME for one test; the real one is never touched.
// A temporary HOME with the crash folder's path beside it.
class TempHome {
 public:
  [[nodiscard]] const std::string& path() const { return home_.path(); }
  [[nodiscard]] std::string crashDir() const { return Dir(home_.path()); }

 private:
  testutil::TempHome home_{"crash-home-"};
};

// A TempHome with its crash folder and the dump a crash leaves in it.
struct PanicHome {
  TempHome home;
  // Members are initialized in the order they are declared, and each path is built from the member
  // above it, so `home`, `dir` and `panic` must stay in this order.
  std::string dir = home.crashDir();
  std::string panic = base::Join(dir, "panic.out");
};

// ASSERT_ macros need a function that returns void, and a failure leaves just this helper: the
// calling test is marked as failed but goes on.
void writeFile(const std::string& path, std::string_view data) {
  ASSERT_TRUE(base::MkdirAll(base::Dir(path), 0700).has_value());
  ASSERT_TRUE(base::WriteFileAtomic(path, data, 0600).has_value());
}

// The modification time is test input in its own right: `Collect` takes a crash's time from
// `panic.out`, and `Pending` and the pruning order records by it. Call this after the last write
// to the file, since a write sets the time anew.
void setMtime(const std::string& path, int64_t unix_seconds) {
  ASSERT_TRUE(testutil::SetFileTime(path, base::Time::FromUnix(unix_seconds)));
}

// Uses EXPECT_ because a function with a result cannot use ASSERT_. Each failed step falls back to
// a harmless value: an unreadable file becomes "{}", which has no `where`, so `FromJSON` refuses
// it and the caller compares against a default `Report`.
Report readReport(const std::string& path) {
  auto data = base::ReadFile(path);
  EXPECT_TRUE(data.has_value()) << path;
  auto j = base::Unmarshal(data.value_or("{}"));
  EXPECT_TRUE(j.has_value());
  auto r = FromJSON(j.value_or(base::Json::object()));
  EXPECT_TRUE(r.has_value());
  return r.value_or(Report{});
}

// `line` must begin with "panic: " or "fatal error: " to be found as the failure line. `func`
// becomes the first frame and so takes part in the report id. The signal line is always there,
// even under a "panic: " line, so the parsed stack starts with it.
std::string crashText(std::string_view line, std::string_view func) {
  return fmt::format(
      "{}\n[signal SIGSEGV: segmentation violation code=1 addr=0x0]\n\nthread 4242 [crashed]:\n{}(...)\n"
      "\t/usr/local/bin/qvl-runner +0x1a2b\nqvl::Caller()\n\t/usr/local/bin/qvl-runner +0x2b3c\n",
      line, func);
}

// A crash dump at `panic` of `message` raised in `function`, last written
// at `unix_seconds`.
void writePanic(const std::string& panic, std::string_view message, std::string_view function, int64_t unix_seconds) {
  // The write comes first, because it would otherwise replace the chosen time with the current
  // one.
  writeFile(panic, crashText(message, function));
  setMtime(panic, unix_seconds);
}

TEST(Collect, SeededPanicOutBecomesOneRecord) {
  PanicHome at;
  // Binds references to the three members by position, so reordering `PanicHome` would silently
  // swap `dir` and `panic`, which are both strings.
  auto& [home, dir, panic] = at;
  writePanic(panic, "panic: index 7 out of range [3]", "qvl::workspace::Manager::List", 1795000000);

  Collected got = Collect(dir, "1.2.3", "15.1", home.path(), "");
  ASSERT_FALSE(got.err.has_value()) << got.err->Message();
  ASSERT_EQ(got.id.size(), 8u);
  // The dump must be gone once it is a record; otherwise the next start would count the same crash
  // again.
  EXPECT_FALSE(base::Exists(panic));
  std::vector<std::string> pending = Pending(dir);
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(base::Base(pending[0]), got.id + ".json");
  auto info = base::Stat(pending[0]);
  ASSERT_TRUE(info.has_value());
  // The mask drops the file type bits and leaves the permissions: read and write for the owner,
  // nothing for others.
  EXPECT_EQ(info->mode & 0777, 0600u);

  Report r = readReport(pending[0]);
  EXPECT_EQ(r.platform, "runner");
  EXPECT_EQ(r.where, "runner:panic");
  EXPECT_EQ(r.code, "crash:panic");
  EXPECT_EQ(r.version, "1.2.3");
  EXPECT_EQ(r.message, "panic: index 7 out of range [3]");
  EXPECT_THAT(r.stack, StartsWith("[signal SIGSEGV"));
  EXPECT_EQ(r.count, 1);
  // The crash's time is the dump's modification time, not the moment of collection, which may come
  // much later.
  EXPECT_EQ(r.first, base::FormatRFC3339(base::Time::FromUnix(1795000000)));
  EXPECT_EQ(r.passport.at, r.first);
  EXPECT_EQ(r.passport.osVersion, "15.1");
  EXPECT_EQ(r.passport.build, "1.2.3");
  EXPECT_EQ(r.passport.os, "macos");

  // The record's keys, in the record's order.
  auto raw = base::ReadFile(pending[0]);
  ASSERT_TRUE(raw.has_value());
  // Compared as raw text, because a parsed `Report` cannot show the order of the keys.
  EXPECT_THAT(*raw, StartsWith(R"({"platform":"runner","where":"runner:panic","code":"crash:panic","version":"1.2.3",)"));
  EXPECT_THAT(*raw, HasSubstr(R"("passport":{"v":1,"os":"macos","osVersion":"15.1","shell":"runner",)"));
  // No log file was passed to `Collect`, so the key is left out instead of being written empty.
  EXPECT_EQ(raw->find("\"log\""), std::string::npos);
}

TEST(Collect, SameFailureRaisesCountOtherFunctionGetsOwnRecord) {
  PanicHome at;
  auto& [home, dir, panic] = at;

  writePanic(panic, "panic: index 7 out of range [3]", "qvl::a::F", 1795000000);
  Collected first = Collect(dir, "1", "", home.path(), "");
  // Both messages are hashed as "panic: index N out of range [N]" and both stacks begin with
  // qvl::a::F, so the second dump lands in the first one's record.
  writePanic(panic, "panic: index 12 out of range [99]", "qvl::a::F", 1795000500);
  Collected second = Collect(dir, "2", "", home.path(), "");
  ASSERT_FALSE(second.err.has_value());
  EXPECT_EQ(first.id, second.id);
  Report r = readReport(base::Join(dir, first.id + ".json"));
  EXPECT_EQ(r.count, 2);
  // A repeat keeps the first occurrence's time, although the second dump is 500 seconds younger,
  // while version and message come from the latest one.
  EXPECT_EQ(r.first, base::FormatRFC3339(base::Time::FromUnix(1795000000)));
  EXPECT_EQ(r.version, "2");
  EXPECT_EQ(r.message, "panic: index 12 out of range [99]");

  // Same message as the first dump but another first frame, which alone is enough for a separate
  // id.
  writeFile(panic, crashText("panic: index 7 out of range [3]", "qvl::b::G"));
  Collected third = Collect(dir, "2", "", home.path(), "");
  EXPECT_NE(third.id, first.id);
  EXPECT_EQ(Pending(dir).size(), 2u);
}

TEST(Collect, TextWithoutFailureLineIsDeletedEmptyFileIsKept) {
  PanicHome at;
  auto& [home, dir, panic] = at;

  // An empty `panic.out` is what `Arm` leaves behind when a run ends without a crash, so it is
  // neither an error nor a reason to delete anything.
  writeFile(panic, "");
  Collected empty = Collect(dir, "1", "", home.path(), "");
  EXPECT_TRUE(empty.id.empty());
  EXPECT_FALSE(empty.err.has_value());
  EXPECT_TRUE(base::Exists(panic));

  // A thread header alone is no failure line. The file is deleted all the same, or each later
  // start would read the same noise again.
  writeFile(panic, "some noise\nthread 1 [running]:\n");
  Collected noise = Collect(dir, "1", "", home.path(), "");
  EXPECT_TRUE(noise.id.empty());
  EXPECT_FALSE(noise.err.has_value());
  EXPECT_FALSE(base::Exists(panic));
  EXPECT_TRUE(Pending(dir).empty());

  // The call before deleted the file, so this covers a missing dump: no record and no error.
  Collected missing = Collect(dir, "1", "", home.path(), "");
  EXPECT_TRUE(missing.id.empty());
  EXPECT_FALSE(missing.err.has_value());
}

TEST(Collect, LogTailStopsBeforeTheCrashAndIsRedacted) {
  TempHome home;
  const std::string dir = home.crashDir();
  const std::string log = base::Join(home.path(), "runner.log");
  std::string text;
  for (int i = 0; i < 40; ++i) text += fmt::format("line {}\n", i);
  text += "token Bearer abcdefgh12345 in use at " + home.path() + "/x\n";
  // The log holds the same failure line as the dump. The tail must end just before it, so neither
  // this line nor the one after it may show up in the record.
  text += "panic: boom\nafter the crash\n";
  writeFile(log, text);
  writeFile(base::Join(dir, "panic.out"), crashText("panic: boom", "qvl::F"));

  Collected got = Collect(dir, "1", "", home.path(), log);
  ASSERT_FALSE(got.id.empty());
  Report r = readReport(base::Join(dir, got.id + ".json"));
  std::vector<std::string> lines = base::Split(r.log, "\n");
  ASSERT_EQ(lines.size(), 30u);
  EXPECT_EQ(lines.front(), "line 11");
  EXPECT_EQ(lines.back(), "token Bearer <secret> in use at ~/x");
  EXPECT_EQ(r.log.find("after the crash"), std::string::npos);
}

TEST(CutBytes, NeverSplitsACharacter) {
  std::string msg(299, 'a');
  msg += "\xc3\xa9";  // é across bytes 299 and 300
  msg += std::string(99, 'b');
  ASSERT_EQ(msg.size(), 400u);
  // A cut at 300 would keep the first byte of the two-byte character and drop the second, so the
  // cut moves back to 299.
  EXPECT_EQ(CutBytes(msg, 300).size(), 299u);
  EXPECT_EQ(CutBytes("short", 300), "short");
}

TEST(Redact, Table) {
  const std::string home = "/home/alice";
  struct Case {
    std::string in, want;
  };
  // Some rows pin down which rule wins or where it stops. 64 times "a" would also pass as a long
  // base64 run, yet must become <hex>. "Bearer short" stays because its token is too short. The
  // long path stays because its parts between slashes are short, while 41 letters without a slash
  // become <blob>.
  const std::vector<Case> cases = {
      {"open /home/alice/src/x.go", "open ~/src/x.go"},
      {"get https://api.example.com/v1/items?token=abc#frag done", "get https://api.example.com/v1/items done"},
      {"mail bob.smith+x@example.co.uk now", "mail <email> now"},
      {"escaped bob%40example.com", "escaped <email>"},
      {"other /Users/carol/work/app and /home/dave/x", "other ~/work/app and ~/x"},
      {R"(win C:\Users\erin\proj)", R"(win ~\proj)"},
      {"key sk-ant01234567890 and ghp_abcdefgh1234", "key <secret> and <secret>"},
      {"own qvl_0123456789ab", "own <secret>"},
      {"auth bearer abcdefgh.ijk and Bearer short", "auth Bearer <secret> and Bearer short"},
      {"sha " + std::string(64, 'a') + " end", "sha <hex> end"},
      {"path abcdefghij/abcdefghij/abcdefghij/abcdefghij/x", "path abcdefghij/abcdefghij/abcdefghij/abcdefghij/x"},
      {"blob " + std::string(41, 'Q'), "blob <blob>"},
  };
  for (const auto& c : cases) EXPECT_EQ(Redact(c.in, home), c.want) << c.in;
  // 41 letters and slashes, every part shorter than 20: unchanged.
  std::string short_parts = "abcdefghijklmnopqrs/abcdefghijklmnopqrs/ab";
  // 19 + 1 + 19 + 1 + 2 bytes: longer than the 41 letters that became <blob> above, so it is the
  // short parts, not the total length, that save it.
  ASSERT_EQ(short_parts.size(), 42u);
  // An empty home must match nothing, instead of putting "~" into the text.
  EXPECT_EQ(Redact(short_parts, ""), short_parts);
}

TEST(ReportID, NumbersDoNotCountTheFirstFrameDoes) {
  std::string stack_f = "thread 1 [running]:\nqvl::F(int)\n\t/x +0x1";
  // The thread header and the line in brackets are not frames and must be passed over, so the name
  // that counts here is qvl::G.
  std::string stack_g = "thread 9 [running]:\n[note]\nqvl::G(int)\n\t/x +0x1";
  // Both messages read "panic: N of N" once their digit runs are replaced, however many digits
  // each run has.
  EXPECT_EQ(ReportID("panic: 1 of 2", stack_f), ReportID("panic: 30 of 400", stack_f));
  EXPECT_NE(ReportID("panic: 1 of 2", stack_f), ReportID("panic: 1 of 2", stack_g));
  // With no frame to name, an id of the usual form must still come out.
  EXPECT_THAT(ReportID("x", ""), ::testing::MatchesRegex("[0-9a-f]{8}"));
}

TEST(Record, KeepsTheNewestTwenty) {
  TempHome home;
  const std::string dir = home.crashDir();
  ASSERT_TRUE(base::MkdirAll(dir, 0700).has_value());
  // The task numbers do not tell the records apart, since "task0" and "task1" both hash as
  // "taskN". The function names F0, F1 and so on do; with one shared name all rounds would raise
  // the count of a single record.
  for (int i = 0; i < 24; ++i) {
    auto id = Record(dir, "1", "", home.path(), "", fmt::format("task{}", i), "boom",
                     fmt::format("thread 1 [x]:\nqvl::F{}()\n\t/x +0x1", i), base::Time::Now());
    ASSERT_TRUE(id.has_value());
    // Backdating gives the records distinct ages in loop order. A new record carries the current
    // time while it is being written, so pruning takes the backdated ones first: rounds 20 to 23
    // push out tasks 0 to 3, and the last record pushes out task 4.
    setMtime(base::Join(dir, *id + ".json"), 1700000000 + i);
  }
  // The 25th record: the five oldest go.
  auto last = Record(dir, "1", "", home.path(), "", "task-last", "boom", "thread 1 [x]:\nqvl::Last()\n\t/x +0x1",
                     base::Time::Now());
  ASSERT_TRUE(last.has_value());
  std::vector<std::string> pending = Pending(dir);
  ASSERT_EQ(pending.size(), 20u);
  for (const auto& p : pending) {
    Report r = readReport(p);
    EXPECT_EQ(r.where, "runner:recovered");
    for (int i = 0; i < 5; ++i) EXPECT_NE(r.message, fmt::format("panic in task{}: boom", i));
  }
  // `Pending` lists the oldest first, so the record written last is at the back.
  EXPECT_EQ(readReport(pending.back()).message, "panic in task-last: boom");
}

// ---- sending ----

// What the control plane was sent, request by request.
struct Seen {
  // The three lists run in parallel: the same index in each belongs to the same request.
  std::vector<std::string> bodies;
  std::vector<std::string> auth;
  std::vector<std::string> paths;  // "METHOD path"
};

Seen seenBy(testutil::RecordingServer& plane) {
  Seen seen;
  for (const auto& r : plane.Requests()) {
    seen.bodies.push_back(r.body);
    seen.auth.push_back(r.header.Get("Authorization"));
    seen.paths.push_back(r.method + " " + r.path);
  }
  return seen;
}

// `task` goes into both the message and the function name, so different tasks get different ids
// and files. The time of the failure is fixed, while `mtime` sets the file's age separately and
// with it the place in the upload order.
std::string seedRecord(const std::string& dir, const std::string& home, std::string_view task, int64_t mtime) {
  auto id = Record(dir, "9.9", "15.1", home, "", task, "boom", fmt::format("thread 1 [x]:\nqvl::{}()\n\t/x +0x1", task),
                   base::Time::FromUnix(1795000000));
  EXPECT_TRUE(id.has_value());
  std::string path = base::Join(dir, id.value_or("") + ".json");
  setMtime(path, mtime);
  return path;
}

TEST(Send, WithoutConsentOnlyTheShortBodyAndTheRecordIsDeleted) {
  TempHome home;
  const std::string dir = home.crashDir();
  std::string path = seedRecord(dir, home.path(), "one", 1700000000);
  testutil::RecordingServer server;

  ASSERT_FALSE(Allowed(home.path()));
  // The address is requested with "/" here and with "" in the other tests; the path that arrives
  // must still be exactly /api/errors.
  Sent sent = Send(Context::Background(), dir, server.URL("/"), "tok123", Allowed(home.path()), nullptr);
  EXPECT_EQ(sent.count, 1);
  EXPECT_FALSE(sent.err.has_value());
  EXPECT_FALSE(base::Exists(path));
  const Seen seen = seenBy(server);
  ASSERT_EQ(seen.bodies.size(), 1u);
  EXPECT_EQ(seen.paths[0], "POST /api/errors");
  EXPECT_EQ(seen.auth[0], "Bearer tok123");
  // An exact comparison, so that any extra field sent without consent fails the test. The keys of
  // a body arrive in alphabetical order, unlike those of a record file.
  EXPECT_EQ(seen.bodies[0],
            R"({"code":"crash:recovered","count":1,"os":"macos","platform":"runner","version":"9.9","where":"runner:recovered"})");
}

TEST(Send, WithConsentTheFullBodyWithTheLogTail) {
  TempHome home;
  writeFile(base::Join(base::Join(home.path(), ".qvl"), "diagnostics.json"), R"({"allowed":true})");
  ASSERT_TRUE(Allowed(home.path()));
  Report r;
  r.where = "runner:panic";
  r.code = "crash:panic";
  r.version = "1";
  r.message = "panic: boom";
  r.stack = std::string(1990, 's');
  r.log = "last log line";
  r.passport.osVersion = "15.1";
  base::Json body = Body(true, r);
  std::string stack = body["stack"].as_string();
  EXPECT_THAT(stack, StartsWith("runner log before the crash:\nlast log line\n\nsss"));
  // The heading, the log line and the line breaks take 29 + 13 + 2 = 44 bytes, which with 1990
  // bytes of stack makes 2034. The cut to `kMaxStack` takes the last 34 bytes of the stack, so the
  // log tail survives whole.
  EXPECT_EQ(stack.size(), 2000u);
  EXPECT_EQ(body["os"], "macos 15.1");
  EXPECT_EQ(body["arch"], "arm64");
  EXPECT_EQ(body["message"], "panic: boom");
  EXPECT_TRUE(body["passport"].is_object());

  base::Json short_body = Body(false, r);
  // Exactly platform, where, code, version, count and os.
  EXPECT_EQ(short_body.size(), 6u);
  EXPECT_FALSE(short_body.contains("stack"));
}

TEST(Send, EachBodyGoesThroughTheMaskBeforeItLeaves) {
  TempHome home;
  const std::string dir = home.crashDir();
  (void)seedRecord(dir, home.path(), "one", 1700000000);
  (void)seedRecord(dir, home.path(), "two", 1700000001);
  testutil::RecordingServer server;
  int masked = 0;
  const BodyFunc mask = [&](base::Json& body) {
    ++masked;
    // Full bodies are sent here, so `message` already holds the real text; the server must see the
    // replacement and not the original.
    body["message"] = "hidden";
  };
  Sent sent = Send(Context::Background(), dir, server.URL(""), "tok", true, nullptr, mask);
  EXPECT_EQ(sent.count, 2);
  EXPECT_EQ(masked, 2);
  const Seen seen = seenBy(server);
  ASSERT_EQ(seen.bodies.size(), 2u);
  for (const std::string& b : seen.bodies) {
    auto doc = base::Unmarshal(b);
    ASSERT_TRUE(doc) << b;
    EXPECT_EQ((*doc)["message"], "hidden") << b;
  }
}

TEST(Send, RefusalStopsTheUploadAndKeepsTheRest) {
  TempHome home;
  const std::string dir = home.crashDir();
  std::string a = seedRecord(dir, home.path(), "a", 1700000001);
  std::string b = seedRecord(dir, home.path(), "b", 1700000002);
  std::string c = seedRecord(dir, home.path(), "c", 1700000003);
  testutil::RecordingServer server;
  server.Script({{200, ""}, {500, ""}, {200, ""}});  // then 200 to every request after

  Sent sent = Send(Context::Background(), dir, server.URL(""), "tok", false, nullptr);
  EXPECT_EQ(sent.count, 1);
  ASSERT_TRUE(sent.err.has_value());
  EXPECT_EQ(sent.err->Message(), "crash: the door answered 500");
  EXPECT_FALSE(base::Exists(a));
  EXPECT_TRUE(base::Exists(b));
  // The script would answer 200 to a third request, so this file's survival shows that `Send`
  // stopped at the refusal and did not just skip the refused report.
  EXPECT_TRUE(base::Exists(c));
  EXPECT_EQ(seenBy(server).bodies.size(), 2u);
}

TEST(Send, NoBearerSendsNothingAndUnreadableRecordsAreDeleted) {
  TempHome home;
  const std::string dir = home.crashDir();
  std::string good = seedRecord(dir, home.path(), "a", 1700000001);
  // The name has the form of a record file, so `Pending` lists it; the empty `where` then makes
  // `FromJSON` refuse it.
  std::string bad = base::Join(dir, "0badc0de.json");
  writeFile(bad, R"({"where":""})");
  testutil::RecordingServer server;

  Sent none = Send(Context::Background(), dir, server.URL(""), "", true, nullptr);
  EXPECT_EQ(none.count, 0);
  EXPECT_TRUE(seenBy(server).bodies.empty());

  Sent sent = Send(Context::Background(), dir, server.URL(""), "tok", true, nullptr);
  // A deleted unreadable record neither counts as sent nor stops the upload of the others.
  EXPECT_EQ(sent.count, 1);
  EXPECT_FALSE(base::Exists(bad));
  EXPECT_FALSE(base::Exists(good));
  const Seen seen = seenBy(server);
  ASSERT_EQ(seen.bodies.size(), 1u);
  EXPECT_THAT(seen.bodies[0], HasSubstr(R"("message":"panic in a: boom")"));
}

// ---- the start-up step, end to end ----

using EnvVar = testutil::ScopedEnv;

TEST(Start, CollectsArmsAndSendsOnce) {
  TempHome home;
  writeFile(base::Join(base::Join(home.path(), ".qvl"), "diagnostics.json"), R"({"allowed":true})");
  const std::string dir = home.crashDir();
  writeFile(base::Join(dir, "panic.out"), crashText("panic: nil map", "qvl::relay::Pump"));
  testutil::RecordingServer server;
  // `Start` takes no address or token as arguments, so both variables must be set before it is
  // called.
  EnvVar url("QUORVEL_CONTROL_URL", server.URL(""));
  EnvVar bearer("QUORVEL_M2M_TOKEN", "m2m-token");

  // The log callback also runs on the upload's background thread and holds these by reference, so
  // the mutex guards `lines`, and the latch is the signal that the upload is over.
  std::mutex mu;
  std::vector<std::string> lines;
  net::testing::Latch done;
  StopFunc stop = Start("3.1.4", "", [&](std::string_view l) {
    std::lock_guard lock(mu);
    lines.emplace_back(l);
    // Set after the line has been stored, so whoever waits on the latch finds both lines in place.
    if (l.starts_with("crash: 1 report(s) sent")) done.Set();
  });
  ASSERT_TRUE(done.Wait());
  stop();
  // The facts `Recovered` uses are global to the process. Left armed, they would spoil the next
  // test, which expects `Recovered` to do nothing.
  DisarmRecorder();

  std::lock_guard lock(mu);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], ::testing::MatchesRegex(
                            "crash: the previous run ended in a panic, report [0-9a-f]{8} is waiting in ~/.qvl/crash"));
  EXPECT_EQ(lines[1], "crash: 1 report(s) sent");
  const Seen seen = seenBy(server);
  ASSERT_EQ(seen.bodies.size(), 1u);
  EXPECT_EQ(seen.auth[0], "Bearer m2m-token");
  auto sent = base::Unmarshal(seen.bodies[0]);
  ASSERT_TRUE(sent.has_value());
  EXPECT_EQ((*sent)["message"], "panic: nil map");
  EXPECT_EQ((*sent)["where"], "runner:panic");
  EXPECT_TRUE(Pending(dir).empty());
  // Armed: this run's panic.out exists again, empty.
  auto info = base::Stat(base::Join(dir, "panic.out"));
  ASSERT_TRUE(info.has_value());
  // The previous dump has to be collected before `Arm` truncates the file. The report sent above
  // and the empty file here together show that order.
  EXPECT_EQ(info->size, 0);
}

TEST(Start, NoHomeMeansNoRecorder) {
  std::vector<std::string> lines;
  StopFunc stop;
  {
    // HOME is missing just while `Start` runs; `stop` is declared outside the block because it is
    // called afterwards.
    testutil::ScopedEnv no_home("HOME", std::nullopt);
    stop = Start("1", "", [&](std::string_view l) { lines.emplace_back(l); });
  }
  // The returned operation must be callable even though nothing was armed.
  stop();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "crash: no home directory, panics will not be collected");
  auto id = Recovered("t", "boom", "");
  ASSERT_TRUE(id.has_value());
  EXPECT_TRUE(id->empty());
}

// ---- the crash output of a dying process ----

// Runs `body` in a forked child and gives the signal that ended it (0 when
// it exited).
int runChild(const std::function<void()>& body) {
  // The child works on a copy of the process, so the handlers and the crash output it arms do not
  // touch the test program, while the files it writes can be read by the parent.
  pid_t pid = ::fork();
  if (pid == 0) {
    body();
    // Ends the child here, without exit handlers or a flush of copied buffers; if it returned, it
    // would go on running the remaining tests as a second test program.
    std::_Exit(5);
  }
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  // The exit codes 3, 4 and 5 all come back as 0, so a child that failed to arm or outlived its
  // crash cannot pass for one killed by a signal.
  return WIFSIGNALED(status) ? WTERMSIG(status) : 0;
}

TEST(CrashOutputDeathTest, FatalSignalLeavesAPanicOutThatParseReads) {
  TempHome home;
  const std::string dir = home.crashDir();
  ASSERT_TRUE(base::MkdirAll(dir, 0700).has_value());

  // The handler must let the process die of the original signal after writing the dump, so the
  // parent sees SIGSEGV and not a normal exit.
  EXPECT_EQ(runChild([&] { crashWithSegv(dir); }), SIGSEGV);

  auto text = base::ReadFile(base::Join(dir, "panic.out"));
  ASSERT_TRUE(text.has_value());
  Parsed p = Parse(*text);
  ASSERT_TRUE(p.found) << *text;
  EXPECT_EQ(p.message, "fatal error: unexpected signal SIGSEGV");
  EXPECT_THAT(p.stack, StartsWith("[signal SIGSEGV: segmentation violation code="));
  EXPECT_THAT(p.stack, ::testing::ContainsRegex("\nthread [0-9]+ \\[crashed\\]:\n"));
  // The frames below the signal: function lines with location lines.
  EXPECT_THAT(p.stack, ::testing::ContainsRegex("\n\t/[^\n]+ \\+0x[0-9a-f]+"));

  // The parent plays the next start and turns the dead child's real dump into a record.
  Collected got = Collect(dir, "1", "", home.path(), "");
  ASSERT_FALSE(got.err.has_value());
  ASSERT_FALSE(got.id.empty());
  Report r = readReport(base::Join(dir, got.id + ".json"));
  EXPECT_EQ(r.message, "fatal error: unexpected signal SIGSEGV");
  // The record's stack is cut to `kMaxStack` bytes, so the crashing function has to appear near
  // the top of the trace.
  EXPECT_THAT(r.stack, HasSubstr("crashWithSegv"));
}

TEST(CrashOutputDeathTest, UncaughtExceptionLeavesAPanicLine) {
  TempHome home;
  const std::string dir = home.crashDir();
  ASSERT_TRUE(base::MkdirAll(dir, 0700).has_value());

  // On a thread of its own nothing catches it, as in the runner.
  EXPECT_EQ(runChild([&] { std::thread([&] { dieOfUncaught(dir); }).join(); }), SIGABRT);

  auto text = base::ReadFile(base::Join(dir, "panic.out"));
  ASSERT_TRUE(text.has_value());
  Parsed p = Parse(*text);
  ASSERT_TRUE(p.found) << *text;
  // The line is "panic: " followed by the exception's what() text.
  EXPECT_EQ(p.message, "panic: nobody catches this");
  // Here the stack opens with the thread header itself, with no signal line before it as in the
  // dump of a fatal signal.
  EXPECT_THAT(p.stack, ::testing::ContainsRegex("^thread [0-9]+ \\[terminating\\]:\n"));
  // Only one report: the abort that follows is not written a second time.
  EXPECT_EQ(text->find("fatal error:"), std::string::npos);
  // Nothing was unwound: the throwing function is there, named.
  EXPECT_THAT(p.stack, HasSubstr("dieOfUncaught"));
}

// Every input of the fuzz corpus (the seeds and every input that ever
// crashed) goes through the crash text reader by the fuzz target's own entry point.
TEST(ReportFuzz, CorpusReplays) { testutil::ExpectCorpusReplays("/fuzz/corpus/crash_report", LLVMFuzzerTestOneInput); }

}  // namespace
}  // namespace qvl::crash
