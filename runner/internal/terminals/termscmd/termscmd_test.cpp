/*
 * Drives RunWith from argument words to exit code and captured text, with a watcher whose live
 * sessions, zone, clock and transcript store belong to the fixture. The sessions of each pass come
 * from `script_`, and `now_` moves only when the watch sleeps, so a minute of watching runs at
 * once and always gives the same passes. Later tests build their own Deps to put a failing runner
 * or a failing output stream in place of the usual ones.
 */
#include "runner/internal/terminals/termscmd/termscmd.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "platform/base/json.hpp"
#include "platform/base/text.hpp"
#include "platform/testutil/testutil.hpp"
#include "runner/internal/terminals/terminal/transcript.hpp"
#include "runner/internal/terminals/termwatch/test_support.hpp"

namespace qvl::termscmd {
namespace {

using namespace std::chrono_literals;

// What one run left behind: the exit code and the two streams, kept apart so that a test can tell
// results from notices.
struct Ran {
  int code = 0;
  std::string out, err;
};

// The command against a fixed set of live sessions and a transcript store,
// on a clock that moves only when the watch sleeps.
class TermsTest : public ::testing::Test {
 protected:
  // NewStore returns a result, and dereferencing it relies on the temporary directory being
  // usable.
  void SetUp() override { store_ = *terminal::NewStore(dir_.path()); }

  // The lambdas capture `this` and read the fields when they are called, so a change to `script_`,
  // `zone_` or `tty_` between two runs takes effect in the next one.
  Ran run(const std::vector<std::string>& args) {
    std::ostringstream out, err;
    Deps d;
    d.watcher = [this] {
      return termwatch::Watcher{.Live = [this]() -> Result<std::vector<terminal::LiveInfo>> { return pass(); },
                                .Store = store_,
                                .Zone = [this](const std::string&) { return zone_; },
                                .Procs = nullptr,
                                .Now = [this] { return now_; },
                                .Machine = "box"};
    };
    d.tty = [this] { return tty_; };
    d.now = [this] { return now_; };
    // Records the pause and moves the clock by as much, which is how a watch reaches its deadline
    // without real waiting.
    d.sleep = [this](base::Duration p) {
      sleeps_.push_back(p);
      now_ = now_.Add(p);
    };
    Ran r;
    r.code = RunWith(args, out, err, std::move(d));
    r.out = out.str();
    r.err = err.str();
    return r;
  }

  // The live sessions of the next pass: the last set stays.
  std::vector<terminal::LiveInfo> pass() {
    // `passes_` counts from one and keeps counting across runs. A script with a single set
    // therefore answers any pass, while one with several sets must start from a zero count to be
    // played from its beginning.
    ++passes_;
    if (passes_ <= static_cast<int>(script_.size())) return script_[static_cast<size_t>(passes_ - 1)];
    return script_.empty() ? std::vector<terminal::LiveInfo>{} : script_.back();
  }

  // Times are taken relative to `now_` at the moment of the call; the last output half a minute
  // back is what the list prints as `30s`.
  terminal::LiveInfo live(std::string sid, bool waiting, bool busy) {
    return termwatch::testing::LiveSession(std::move(sid), "claude", now_.Add(-1h), now_.Add(-30s), waiting, busy);
  }

  // Writes a transcript and closes it at once, so the session exists only as an ended record on
  // disk and is reached through the store, not through Live.
  void record(const std::string& sid, std::string_view text) {
    auto tr = store_->OpenFile(
        {.SID = sid, .Scope = "ws", .Cmd = "shell", .Cwd = "/home/me/code/repo", .Thread = "", .Started = now_});
    tr->Write(text);
    tr->Close(now_, "exit", 0);
  }

  testutil::TempDir dir_{"termscmd"};
  std::shared_ptr<terminal::Store> store_;
  std::vector<std::vector<terminal::LiveInfo>> script_;
  int passes_ = 0;
  base::Time now_ = *base::ParseRFC3339("2026-03-11T14:05:00Z");
  std::vector<base::Duration> sleeps_;
  std::string zone_ = "personal";
  bool tty_ = true;
};

TEST_F(TermsTest, UsageErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // The first two cases fix the order of the checks: a bad format is reported only when the words
  // themselves parse. `10` with no unit is refused as a duration, and `2.5` as a number.
  const std::vector<Case> cases = {
      {{"--format", "xml", "--lines", "3"}, "terms: --format is text or json, got \"xml\"\n"},
      {{"--format", "xml", "--bogus"}, "terms: unknown argument \"--bogus\" (try --help)\n"},
      {{"--scope"}, "terms: --scope needs a value (try --help)\n"},
      {{"--lines=x"}, "terms: --lines wants a number, got \"x\"\n"},
      {{"--limit", "2.5"}, "terms: --limit wants a number, got \"2.5\"\n"},
      {{"watch", "--every", "10"}, "terms: --every wants a duration like 10s or 30m, got \"10\"\n"},
      {{"--for=soon"}, "terms: --for wants a duration like 10s or 30m, got \"soon\"\n"},
      {{"--nope=1"}, "terms: unknown argument \"--nope\" (try --help)\n"},
      {{"what"}, "terms: unexpected argument \"what\" (try --help)\n"},
      {{"tail", "ab", "cd"}, "terms: unexpected argument \"cd\" (try --help)\n"},
      {{"tail"}, "terms: which session? `qvl terms` lists them\n"},
      {{"--waiting=1"}, "terms: unknown argument \"--waiting\" (try --help)\n"},
  };
  for (const Case& c : cases) {
    Ran r = run(c.args);
    EXPECT_EQ(r.code, 2) << base::Join(c.args, " ");
    EXPECT_EQ(r.err, c.err) << base::Join(c.args, " ");
    EXPECT_EQ(r.out, "");
  }
  EXPECT_EQ(passes_, 0);  // no usage error asks the runner
  for (const char* h : {"-h", "-help", "--help", "help"}) {
    // The unknown `--bogus` stands after the help word and must never be reached.
    Ran r = run({"--closed", h, "--bogus"});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, Help());
  }
}

TEST_F(TermsTest, ListText) {
  // Both runs see no session, and the sentence differs only because of the filter. They also use
  // up two passes, which the single-set script below does not mind.
  Ran none = run({"--waiting"});
  EXPECT_EQ(none.code, 0);
  EXPECT_EQ(none.out, "No terminal is waiting for you.\n");
  EXPECT_EQ(run({}).out, "No terminal sessions on this machine.\n");

  script_ = {{live("aaaa1111bbbb", true, false), live("b2", false, true), live("c3", false, false),
              live("d4", false, false)}};
  Ran r = run({});
  EXPECT_EQ(r.code, 0) << r.err;
  const auto lines = base::Split(r.out, "\n");
  ASSERT_GE(lines.size(), 7u) << r.out;
  EXPECT_EQ(lines[0], "1 of 4 terminals is waiting for you.");
  EXPECT_EQ(lines[1], "");
  // The id is cut to eight characters, and the path to its last two parts.
  EXPECT_EQ(lines[2], "WAITING  aaaa1111 claude   code/repo              30s");
  // A working session with less than one percent of CPU reads `printing` instead of a percentage.
  EXPECT_EQ(lines[3], "WORKING  b2       claude   code/repo              printing");
  EXPECT_EQ(lines[4], "quiet    c3       claude   code/repo              30s");
  EXPECT_TRUE(base::HasSuffix(r.out, "\nqvl terms tail <sid> shows what is on the screen there\n")) << r.out;

  zone_ = "work";
  r = run({"--waiting"});
  // The total follows the filter: four sessions are live, but the headline counts only the one
  // shown. The zone takes its room from the place column, so the time stays in its column.
  EXPECT_TRUE(base::HasPrefix(r.out, "1 of 1 terminals is waiting for you.\n\n"
                                     "WAITING  aaaa1111 claude   code/repo       (work) 30s\n"))
      << r.out;
}

TEST_F(TermsTest, ListJSON) {
  // Null here and an empty array below are the two kinds of nothing: no session at all, and
  // sessions of which none is waiting. In the second the summary is zero as well, although one
  // session is working.
  Ran r = run({"--format", "json"});
  EXPECT_EQ(r.out, R"({"terminals":null,"summary":{"waiting":0,"working":0,"quiet":0,"ended":0}})"
                   "\n");
  script_ = {{live("s1", false, true)}};
  r = run({"--format=json", "--waiting"});
  EXPECT_EQ(r.out, R"({"terminals":[],"summary":{"waiting":0,"working":0,"quiet":0,"ended":0}})"
                   "\n");
  r = run({"--format", "json"});
  auto j = base::Unmarshal(r.out);
  ASSERT_TRUE(j) << r.out;
  EXPECT_EQ((*j)["terminals"][0]["sid"].as_string(), "s1");
  EXPECT_EQ((*j)["terminals"][0]["machine"].as_string(), "box");
  EXPECT_EQ((*j)["summary"]["working"].as_int(), 1);
  EXPECT_FALSE(j->contains("runnerSilent"));
}

// The live set is empty, so each id is resolved from the records alone. The same transcript is
// asked for with and without a terminal to show that only the destination decides the refusal.
TEST_F(TermsTest, TailSealsWhatLeavesAWorkZone) {
  std::string out;
  // Sixty numbered lines and the export line make 61, more than the default of 40, so the count
  // below proves the cut.
  for (int i = 0; i < 60; ++i) out += fmt::format("line {}\r\n", i);
  out += "export API_TOKEN=abcdef1234567890\r\n";
  record("ab12cd", out);
  zone_ = "work";
  tty_ = false;
  Ran sealed = run({"tail", "ab12"});
  EXPECT_EQ(sealed.code, 1);
  EXPECT_EQ(sealed.err,
            "terms: session ab12cd runs in the work zone: its output does not leave this machine (qvl machine mode)\n");
  tty_ = true;
  // A count below one falls back to forty lines.
  Ran shown = run({"tail", "ab12", "--lines", "0"});
  EXPECT_EQ(shown.code, 0) << shown.err;
  const auto lines = base::Split(shown.out, "\n");
  EXPECT_EQ(lines.size(), 41u);  // 40 lines and the final line break
  EXPECT_EQ(shown.out.find("abcdef1234567890"), std::string::npos);
  EXPECT_EQ(shown.err, "terms: values that look like secrets were hidden in this tail\n");
  // JSON output is allowed as long as `tty_` is true. The two lines include the export line, so
  // `secrets` is set.
  Ran json = run({"tail", "ab12", "--lines=2", "--format", "json"});
  auto j = base::Unmarshal(json.out);
  ASSERT_TRUE(j) << json.out;
  EXPECT_EQ((*j)["lines"].size(), 2u);
  EXPECT_EQ((*j)["zone"].as_string(), "work");
  EXPECT_TRUE((*j)["secrets"].as_bool());

  Ran missing = run({"tail", "zz"});
  EXPECT_EQ(missing.code, 1);
  EXPECT_EQ(missing.err, "terms: no transcript for session zz\n");
  // A second record starting with `ab` turns that prefix from a unique one into an ambiguous one.
  record("ab99", "x\r\n");
  Ran two = run({"tail", "ab"});
  EXPECT_EQ(two.code, 1);
  EXPECT_TRUE(base::HasPrefix(two.err, "terms: several sessions start with ab: ")) << two.err;
}

TEST_F(TermsTest, WatchReportsChangesUntilTheDeadline) {
  // Between the two sets `w1` goes from waiting to working and `k3` disappears. The other three
  // keep their state and must stay silent, as must the last set when it repeats until the
  // deadline.
  script_ = {
      {live("w1", true, false), live("w2", true, false), live("k1", false, true), live("k2", false, true),
       live("k3", false, true)},
      {live("w1", false, true), live("w2", true, false), live("k1", false, true), live("k2", false, true)},
  };
  Ran r = run({"--every=5s", "watch", "--for", "1m"});
  EXPECT_EQ(r.code, 0) << r.err;
  // A pass every five seconds; the one that finishes at the minute ends it.
  EXPECT_EQ(passes_, 13);
  ASSERT_EQ(sleeps_.size(), 12u);
  EXPECT_EQ(sleeps_[0], 5s);
  const auto lines = base::Split(base::TrimSpace(r.out), "\n");
  ASSERT_EQ(lines.size(), 4u) << r.out;
  EXPECT_TRUE(base::HasSuffix(lines[0], "  claude in code/repo is waiting for you  [w1]")) << lines[0];
  EXPECT_TRUE(base::HasSuffix(lines[1], "  claude in code/repo is waiting for you  [w2]")) << lines[1];
  // The session that is gone is printed before the one that resumed, because Diff orders events by
  // kind and not by id.
  EXPECT_TRUE(base::HasSuffix(lines[2], "  claude in code/repo is gone  [k3]")) << lines[2];
  EXPECT_TRUE(base::HasSuffix(lines[3], "  claude in code/repo went back to work  [w1]")) << lines[3];
  EXPECT_EQ(lines[0].size() > 8 && lines[0][2] == ':' && lines[0][5] == ':', true) << lines[0];

  // Replays the script from its first set, so that `w1` is waiting again on the first pass.
  passes_ = 0;
  sleeps_.clear();
  Ran fast = run({"watch", "--every", "100ms", "--for", "2s", "--format", "json"});
  EXPECT_EQ(fast.code, 0);
  ASSERT_FALSE(sleeps_.empty());
  // The requested 100ms is raised to the floor of one second.
  EXPECT_EQ(sleeps_[0], 1s);
  auto first = base::Unmarshal(base::Split(fast.out, "\n")[0]);
  ASSERT_TRUE(first) << fast.out;
  EXPECT_EQ((*first)["kind"].as_string(), "needs-you");
}

// Text from the runner and from records on disk reaches the person's
// terminal: the watch's lines and every failure pass the visible filter.
TEST_F(TermsTest, WatchAndFailuresShowNoRawControls) {
  // The escape byte is part of the session id, which the watch prints after its sentence.
  script_ = {{live("\x1b[2Jw1", true, false)}};
  Ran r = run({"watch", "--for", "1s"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << r.out;
  EXPECT_TRUE(base::HasSuffix(r.out, "is waiting for you  [\\e[2Jw1]\n")) << r.out;

  struct Case {
    std::vector<std::string> args;
  };
  // The list and the watch meet the failure in Look, the tail in Resolve; all three must print it
  // filtered. The lone byte 0x9b is not valid UTF-8, hence the replacement character.
  const Case cases[] = {{{}}, {{"watch"}}, {{"tail", "ab"}}};
  for (const Case& c : cases) {
    Deps d;
    d.watcher = [] {
      return termwatch::Watcher{.Live = []() -> Result<std::vector<terminal::LiveInfo>> {
        return Fail(Error("refused \x1b]0;owned\x07 by \x9b"));
      }};
    };
    std::ostringstream out, err;
    EXPECT_EQ(RunWith(c.args, out, err, d), 1) << base::Join(c.args, " ");
    EXPECT_EQ(err.str(), "terms: refused \\e]0;owned\\x07 by \uFFFD\n") << base::Join(c.args, " ");
  }
}

// A stream that refuses every byte, as standard output does once its
// reader has gone.
class Refusing : public std::streambuf {
 protected:
  int_type overflow(int_type) override { return traits_type::eof(); }
  std::streamsize xsputn(const char*, std::streamsize) override { return 0; }
};

TEST_F(TermsTest, WatchEndsWhenItsOutputFails) {
  // The second set would give another event, so a watch that ignored the failure would go on, and
  // --for bounds it in that case.
  script_ = {{live("w1", true, false)}, {live("w1", false, true)}};
  for (const char* format : {"text", "json"}) {
    passes_ = 0;
    Refusing buf;
    std::ostream out(&buf);
    std::ostringstream err;
    Deps d;
    d.watcher = [this] {
      return termwatch::Watcher{.Live = [this]() -> Result<std::vector<terminal::LiveInfo>> { return pass(); },
                                .Now = [this] { return now_; }};
    };
    d.tty = [] { return false; };
    d.now = [this] { return now_; };
    d.sleep = [this](base::Duration p) { now_ = now_.Add(p); };
    EXPECT_EQ(RunWith({"watch", "--format", format, "--for", "1m"}, out, err, d), 1) << format;
    // One pass proves that the failure was noticed before the first sleep, in text and in JSON
    // alike.
    EXPECT_EQ(passes_, 1) << format;
  }
}

// This error is not the silent-runner one, so the list fails instead of falling back to the
// records on disk.
TEST_F(TermsTest, ARefusingRunnerEndsTheList) {
  Deps d;
  d.watcher = [] {
    return termwatch::Watcher{
        .Live = []() -> Result<std::vector<terminal::LiveInfo>> { return Fail(Error("the runner at x refused this")); }};
  };
  std::ostringstream out, err;
  EXPECT_EQ(RunWith({}, out, err, d), 1);
  EXPECT_EQ(err.str(), "terms: the runner at x refused this\n");
}

}  // namespace
}  // namespace qvl::termscmd
