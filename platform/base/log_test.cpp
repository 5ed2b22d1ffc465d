/*
 * Checks the text form of attribute values, the records of the structured logger and the lines of
 * the plain one. The structured tests collect whole lines through a `Captured` sink; the record
 * test cuts the time off with AfterTime, which checks it on the way, and compares the rest
 * exactly. The plain tests redirect the process-wide standard logger to a sink or a pipe, so each
 * puts it back before it looks at what it caught.
 */
#include "platform/base/log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "platform/base/regex.hpp"
#include "platform/base/time.hpp"

namespace qvl::base {
namespace {

using namespace std::chrono_literals;

TEST(Log, AttrValueQuoting) {
  struct Case {
    AttrValue v;
    std::string want;
  } cases[] = {
      {std::string("runner"), "runner"},
      {std::string(""), R"("")"},
      {std::string("a b"), R"("a b")"},
      {std::string("a=b"), R"("a=b")"},
      {std::string(R"(say "hi")"), R"("say \"hi\"")"},
      {std::string("tab\there"), R"("tab\there")"},
      {std::string("line\n"), R"("line\n")"},
      {std::string(R"(back\slash)"), R"(back\slash)"},  // a backslash alone needs no quotes
      {std::string("h\u00e9llo"), "h\u00e9llo"},
      {std::string("\u00a0x"), R"("\u00a0x")"},         // non-ASCII white space
      {std::string("\u200b"), R"("\u200b")"},           // not printable
      {std::string("\xff"), R"("\xff")"},               // invalid UTF-8
      {std::string("127.0.0.1:7681"), "127.0.0.1:7681"},
      {int64_t{-42}, "-42"},
      {1.5, "1.5"},
      {1e21, "1e+21"},
      {true, "true"},
      {Duration(1500ms), "1.5s"},
      {Duration(15min), "15m0s"},
      {Error("open x: no such file"), R"("open x: no such file")"},
      {Error("boom"), "boom"},
      {Time::FromUnix(0, 5'000'000), "1970-01-01T00:00:00.005Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatAttrValue(c.v), c.want) << c.want;
}

struct Captured {
  std::vector<std::string> lines;
  // The sink holds `this`, so a Captured must stay where it is and outlive the loggers given its
  // sink. Each line is copied, since the view need not outlast the call.
  std::function<void(std::string_view)> Sink() {
    return [this](std::string_view l) { lines.emplace_back(l); };
  }
};

// Splits "time=<t> rest" and checks <t> is RFC 3339 with milliseconds.
std::string AfterTime(const std::string& line) {
  // The pattern ends in a space: group 0 is all that is cut off, "time=" and that space included,
  // and group 1 is the stamp alone.
  static const Regex kTime = Regex::MustCompile(
      R"(^time=(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(?:Z|[+-]\d\d:\d\d)) )");
  auto m = kTime.FindSubmatch(line);
  // This text equals no expected record, so the caller's comparison fails and shows the whole
  // line.
  if (!m) return "no time in: " + line;
  // The pattern checks digits and shape only and would take a month 99, so the stamp is parsed as
  // well.
  EXPECT_TRUE(ParseRFC3339((*m)[1]).has_value()) << line;
  return line.substr((*m)[0].size());
}

TEST(Log, TextLoggerRecords) {
  Captured cap;
  Logger log = NewTextLoggerToSink(cap.Sink());
  log.Info("listening", {{"service", "runner"}, {"port", 7681}, {"took", 1500ms}, {"ok", true}});
  // The attributes of With() come before a record's own, and stand alone on a record that has
  // none, as in the third line below.
  Logger svc = log.With({{"service", "runner"}});
  svc.Warn("shutting down", {{"err", Error("context canceled")}, {"a b", "x"}});
  svc.Error("fatal");
  svc.Debug("hidden");  // below the default level
  // Four records were sent and the Debug one (-4, under Info's 0) left no line. The assertion also
  // guards the indexing below.
  ASSERT_EQ(cap.lines.size(), 3u);
  EXPECT_EQ(AfterTime(cap.lines[0]), "level=INFO msg=listening service=runner port=7681 took=1.5s ok=true\n");
  EXPECT_EQ(AfterTime(cap.lines[1]),
            "level=WARN msg=\"shutting down\" service=runner err=\"context canceled\" \"a b\"=x\n");
  EXPECT_EQ(AfterTime(cap.lines[2]), "level=ERROR msg=fatal service=runner\n");
  EXPECT_FALSE(log.Enabled(Level::kDebug));

  Captured dbg;
  Logger verbose = NewTextLoggerToSink(dbg.Sink(), Level::kDebug);
  // An empty message still prints, as a quoted empty value.
  verbose.Debug("");
  ASSERT_EQ(dbg.lines.size(), 1u);
  EXPECT_EQ(AfterTime(dbg.lines[0]), "level=DEBUG msg=\"\"\n");
}

TEST(Log, TextLoggerTimeIsLocal) {
  Captured cap;
  NewTextLoggerToSink(cap.Sink()).Info("x");
  ASSERT_EQ(cap.lines.size(), 1u);
  // "time=" takes 5 characters, so the stamp starts at 5 and runs to the first space: a
  // 24-character UTC stamp puts that space at 29, and 29 - 5 = 24.
  const std::string stamp = cap.lines[0].substr(5, cap.lines[0].find(' ') - 5);
  auto t = ParseRFC3339(stamp);
  ASSERT_TRUE(t.has_value()) << stamp;
  // Only the offsets are compared, as the two clock readings differ.
  EXPECT_EQ(t->OffsetSeconds(), Time::Now().OffsetSeconds());
}

TEST(Log, PlainLines) {
  std::vector<std::string> lines;
  SetLogSink([&](std::string_view l) { lines.emplace_back(l); });
  LogLine("handover: took over 2 live shell(s)");
  LogLine("already ends\n");
  Logf("night shift: off ({})", "disabled");
  // The sink refers to the local `lines`, so it is removed before the first assertion that can
  // leave the test early.
  SetLogSink(nullptr);
  static const Regex kLine = Regex::MustCompile(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d (.*)\n$)");
  ASSERT_EQ(lines.size(), 3u);
  const char* want[] = {"handover: took over 2 live shell(s)", "already ends", "night shift: off (disabled)"};
  for (size_t i = 0; i < 3; ++i) {
    auto m = kLine.FindSubmatch(lines[i]);
    ASSERT_TRUE(m.has_value()) << lines[i];
    EXPECT_EQ((*m)[1], want[i]);
  }
}

// Lines a program formats itself go out as they are, with one final newline,
// through the same sink as LogLine's.
TEST(Log, PreformattedLinesKeepTheirTextAndEndOnce) {
  std::vector<std::string> lines;
  SetLogSink([&](std::string_view l) { lines.emplace_back(l); });
  WriteLogLine("journal-mirror: 2026/01/02 03:04:05 up");
  WriteLogLine("2026-01-02T03:04:05+01:00 stop pressed\n");
  WriteLogLine("");
  SetLogSink(nullptr);
  EXPECT_EQ(lines, (std::vector<std::string>{"journal-mirror: 2026/01/02 03:04:05 up\n",
                                             "2026-01-02T03:04:05+01:00 stop pressed\n", "\n"}));
}

TEST(Log, PlainLinesToDescriptorAreWholeUnderConcurrency) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  SetLogOutput(fds[1]);
  {
    // The inner scope ends with the threads joined, so no worker is still writing when the output
    // is switched back and the pipe closed.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([t] {
        // A line is at most 78 bytes, so the 100 lines come to under 8 KB. That fits in a Linux
        // pipe of the default size, and the writers need no reader running beside them.
        for (int i = 0; i < 25; ++i) Logf("worker {} line {} {}", t, i, std::string(40, 'x'));
      });
    }
  }
  SetLogOutput(2);
  // The reading loop ends only when no write end is open; with this one left open, read would wait
  // forever.
  close(fds[1]);
  std::string all;
  char buf[4096];
  ssize_t n = 0;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) all.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  static const Regex kLine =
      Regex::MustCompile(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d worker \d line \d+ x{40}$)");
  size_t count = 0;
  size_t start = 0;
  while (start < all.size()) {
    const size_t end = all.find('\n', start);
    // Text after the last newline would be a line cut short.
    ASSERT_NE(end, std::string::npos);
    EXPECT_TRUE(kLine.FullMatch(all.substr(start, end - start))) << all.substr(start, end - start);
    ++count;
    start = end + 1;
  }
  // 4 threads of 25 lines each; the count shows a lost line, which the check of each line alone
  // would not.
  EXPECT_EQ(count, 100u);
}

}  // namespace
}  // namespace qvl::base
