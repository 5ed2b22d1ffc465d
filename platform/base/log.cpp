/*
 * Writes log lines to a descriptor or, when one is set, to a sink function in its place. Plain
 * lines go to one process-wide output; a Logger builds structured lines for an output it shares
 * with its copies. Either way the line is finished first and the output's mutex held while it is
 * handed over, so lines of one output do not mix. A sink runs under that mutex and so must not log
 * to the same output.
 */
#include "platform/base/log.hpp"

#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "platform/base/text.hpp"
#include "platform/base/writeall.hpp"

namespace qvl::base {
namespace {

struct StdLogger {
  std::mutex mu;
  int fd = 2;
  std::function<void(std::string_view)> sink;
};

StdLogger& Std() {
  static StdLogger* logger = new StdLogger();  // never destroyed: usable during exit
  return *logger;
}

// The rule of the structured text form: quote when empty, or when any
// byte is a control character, space, '=' or '"', or any code point is
// invalid, white space or not printable. A backslash alone is left bare.
bool NeedsQuoting(std::string_view s) {
  if (s.empty()) return true;
  while (!s.empty()) {
    const auto b = static_cast<unsigned char>(s[0]);
    if (b < 0x80) {
      if (b < 0x20 || b == ' ' || b == '=' || b == '"') return true;
      s.remove_prefix(1);
      continue;
    }
    auto [r, n] = DecodeRune(s);
    // Length 1 tells a byte that does not decode from a kRuneError properly encoded in the text,
    // which is longer and is judged by the tests after it.
    if ((r == kRuneError && n == 1) || IsSpace(r) || !IsPrint(r)) return true;
    s.remove_prefix(n);
  }
  return false;
}

void AppendText(std::string& out, std::string_view s) {
  if (NeedsQuoting(s)) {
    out += Quote(s);
  } else {
    out += s;
  }
}

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kDebug: return "DEBUG";
    case Level::kInfo: return "INFO";
    case Level::kWarn: return "WARN";
    case Level::kError: return "ERROR";
  }
  return "INFO";
}

// The leading space lets attributes follow the message or each other directly: the key "user id"
// with the integer 3 adds "user id"=3 after a space.
void AppendAttr(std::string& out, const Attr& a) {
  out.push_back(' ');
  AppendText(out, a.key);
  out.push_back('=');
  out += FormatAttrValue(a.value);
}

}  // namespace

struct Logger::Output {
  std::mutex mu;
  int fd = 2;
  std::function<void(std::string_view)> sink;
};

void LogLine(std::string_view msg) { WriteLogLine(FormatLocal(Time::Now(), "2006/01/02 15:04:05 ") + std::string(msg)); }

void WriteLogLine(std::string_view text) {
  std::string line(text);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  StdLogger& std_logger = Std();
  std::lock_guard<std::mutex> lock(std_logger.mu);
  if (std_logger.sink) {
    std_logger.sink(line);
  } else {
    // A log line that cannot be written has nowhere to be reported.
    (void)WriteAllOrErrno(std_logger.fd, line);
  }
}

void SetLogOutput(int fd) {
  StdLogger& std_logger = Std();
  std::lock_guard<std::mutex> lock(std_logger.mu);
  std_logger.fd = fd;
  // WriteLogLine prefers a sink, so one left set would keep the new descriptor unused.
  std_logger.sink = nullptr;
}

// An empty function turns the sink off, and lines go to the descriptor last set.
void SetLogSink(std::function<void(std::string_view)> sink) {
  StdLogger& std_logger = Std();
  std::lock_guard<std::mutex> lock(std_logger.mu);
  std_logger.sink = std::move(sink);
}

std::string FormatAttrValue(const AttrValue& v) {
  struct Visitor {
    std::string operator()(const std::string& s) const {
      std::string out;
      AppendText(out, s);
      return out;
    }
    std::string operator()(int64_t i) const { return std::to_string(i); }
    std::string operator()(double d) const { return FormatFloat(d, 'g', -1); }
    std::string operator()(bool b) const { return b ? "true" : "false"; }
    std::string operator()(Duration d) const { return FormatDuration(d); }
    // Goes through the string overload, so a message with spaces comes out quoted.
    std::string operator()(const qvl::Error& e) const { return (*this)(e.Message()); }
    std::string operator()(const Time& t) const { return FormatRFC3339Milli(t); }
  };
  return std::visit(Visitor{}, v);
}

Logger::Logger() : out_(std::make_shared<Output>()) {}

// Log relies on the null test here before it dereferences out_.
bool Logger::Enabled(Level level) const { return out_ != nullptr && level >= min_level_; }

void Logger::Log(Level level, std::string_view msg, const Attrs& attrs) const {
  if (!Enabled(level)) return;
  std::string line = "time=";
  line += FormatRFC3339Milli(Time::Now());
  line += " level=";
  line += LevelName(level);
  line += " msg=";
  AppendText(line, msg);
  line += prefix_;
  for (const Attr& a : attrs) AppendAttr(line, a);
  line.push_back('\n');
  std::lock_guard<std::mutex> lock(out_->mu);
  if (out_->sink) {
    out_->sink(line);
  } else {
    (void)WriteAllOrErrno(out_->fd, line);
  }
}

// The copy keeps the same output and lock, and the attributes are rendered once here, not at each
// Log. Keys are not merged: With a=1, then Log with a=2, ends the line in a=1 a=2.
Logger Logger::With(Attrs attrs) const {
  Logger l = *this;
  for (const Attr& a : attrs) AppendAttr(l.prefix_, a);
  return l;
}

// The descriptor stays the caller's: nothing here closes it, and it must stay open while the
// logger or a copy writes.
Logger NewTextLogger(int fd, Level min_level) {
  auto out = std::make_shared<Logger::Output>();
  out->fd = fd;
  return Logger(std::move(out), min_level);
}

Logger NewTextLoggerToSink(std::function<void(std::string_view)> sink, Level min_level) {
  auto out = std::make_shared<Logger::Output>();
  out->sink = std::move(sink);
  return Logger(std::move(out), min_level);
}

}  // namespace qvl::base
