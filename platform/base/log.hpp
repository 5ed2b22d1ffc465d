// The process's two kinds of log lines.
//
// The plain logger writes "2006/01/02 15:04:05 message\n" in local time, one
// write per line, to the process's standard logger (standard error unless
// redirected). Handlers use it:
//
//   qvl::base::Logf("handover: took over {} live shell(s)", n);
//
// The structured `Logger` writes one key=value record per line:
//
//   auto log = qvl::base::NewTextLogger().With({{"service", "runner"}});
//   log.Info("listening", {{"addr", "127.0.0.1:7681"}, {"took", 1500ms}});
//   // time=2026-12-16T21:04:20.123+01:00 level=INFO msg=listening service=runner addr=127.0.0.1:7681 took=1.5s
//
// A key or string value is quoted (as Quote does) when it is empty or holds
// white space, '=', '"', a control character or a non-printable one.
// Durations print as FormatDuration, errors as their message, times as
// RFC 3339 with milliseconds, doubles as FormatFloat. Every function here is
// safe to call from any thread.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/core.h>

#include "platform/base/error.hpp"
#include "platform/base/time.hpp"

namespace qvl::base {

// Writes `msg` as one line of the standard logger: the local date and time,
// a space, the message, and a newline unless the message ends with one.
void LogLine(std::string_view msg);

// Writes `line`, already formatted, through the standard logger as one
// whole write, adding a newline unless it ends with one. It is the one way
// a log line reaches standard error: a program whose lines carry another
// prefix or time format than LogLine's builds the text and hands it here.
void WriteLogLine(std::string_view line);

// LogLine of a fmt-formatted message.
template <class... Args>
void Logf(fmt::format_string<Args...> f, Args&&... args) {
  LogLine(fmt::format(f, std::forward<Args>(args)...));
}

// Sends the standard logger's lines to descriptor `fd` (not closed here).
void SetLogOutput(int fd);
// Sends the standard logger's whole lines (newline included) to `sink`; an
// empty function goes back to the descriptor.
void SetLogSink(std::function<void(std::string_view)> sink);

// The value of an attribute.
using AttrValue = std::variant<std::string, int64_t, double, bool, Duration, Error, Time>;

// One key=value attribute of a structured record.
struct Attr {
  std::string key;
  AttrValue value;

  Attr(std::string k, AttrValue v) : key(std::move(k)), value(std::move(v)) {}
  Attr(std::string k, std::string v) : key(std::move(k)), value(std::move(v)) {}
  Attr(std::string k, const char* v) : key(std::move(k)), value(std::string(v)) {}
  Attr(std::string k, std::string_view v) : key(std::move(k)), value(std::string(v)) {}
  template <std::integral I>
    requires(!std::same_as<I, bool>)
  Attr(std::string k, I v) : key(std::move(k)), value(static_cast<int64_t>(v)) {}
  template <class Rep, class Period>
  Attr(std::string k, std::chrono::duration<Rep, Period> d)
      : key(std::move(k)), value(std::chrono::duration_cast<Duration>(d)) {}
};

using Attrs = std::vector<Attr>;

// Severity of a structured record.
enum class Level { kDebug = -4, kInfo = 0, kWarn = 4, kError = 8 };

// A structured logger. Cheap to copy; copies share the output.
class Logger {
 public:
  // A text logger on standard error at Info, as NewTextLogger().
  Logger();

  // Records at `level` and above, after the logger's own attributes.
  void Log(Level level, std::string_view msg, const Attrs& attrs = {}) const;
  void Debug(std::string_view msg, const Attrs& attrs = {}) const { Log(Level::kDebug, msg, attrs); }
  void Info(std::string_view msg, const Attrs& attrs = {}) const { Log(Level::kInfo, msg, attrs); }
  void Warn(std::string_view msg, const Attrs& attrs = {}) const { Log(Level::kWarn, msg, attrs); }
  void Error(std::string_view msg, const Attrs& attrs = {}) const { Log(Level::kError, msg, attrs); }
  // A logger that writes `attrs` on every record, after this one's own.
  [[nodiscard]] Logger With(Attrs attrs) const;
  // True when a record at `level` would be written.
  [[nodiscard]] bool Enabled(Level level) const;

  struct Output;

 private:
  friend Logger NewTextLogger(int fd, Level min_level);
  friend Logger NewTextLoggerToSink(std::function<void(std::string_view)> sink, Level min_level);
  Logger(std::shared_ptr<Output> out, Level min_level) : out_(std::move(out)), min_level_(min_level) {}

  std::shared_ptr<Output> out_;
  Level min_level_ = Level::kInfo;
  std::string prefix_;  // the rendered " key=value" pairs of With()
};

// A structured text logger writing to descriptor `fd` (not closed here);
// records below `min_level` are dropped (Debug by default).
[[nodiscard]] Logger NewTextLogger(int fd = 2, Level min_level = Level::kInfo);
// A structured text logger handing each whole line (newline included) to
// `sink`, one call per record, never two at once.
[[nodiscard]] Logger NewTextLoggerToSink(std::function<void(std::string_view)> sink, Level min_level = Level::kInfo);

// The text form of one attribute value, quoted where needed (as a record
// shows it).
[[nodiscard]] std::string FormatAttrValue(const AttrValue& v);

}  // namespace qvl::base
