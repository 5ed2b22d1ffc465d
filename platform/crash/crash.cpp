/*
 * Turns crashes into JSON records on disk and uploads them when the program starts. While armed,
 * the terminate and signal handlers write plain text to panic.out through a descriptor opened
 * beforehand; Collect parses that text on the next start, while Record takes failures the program
 * survived. Both end in writeRecord, which redacts, derives an id and merges repeats into one
 * file. Start fixes the order: collect first, because Arm empties panic.out, then arm, then send
 * the pending records from a detached thread. The handlers share g_out_fd and g_crashing; the
 * recorder reads g_facts.
 */
#include "platform/crash/crash.hpp"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <typeinfo>

#include "platform/base/fnv.hpp"
#include "platform/base/files.hpp"
#include "platform/base/json_fields.hpp"
#include "platform/base/json_map.hpp"
#include "platform/base/regex.hpp"
#include "platform/base/text.hpp"
#include "platform/base/writeall.hpp"
#include "platform/homedir/homedir.hpp"
#include "platform/net/client.hpp"
#include "platform/proc/proc.hpp"
#include "platform/sys/symbols.hpp"
#include "platform/controlplane/controlplane.hpp"
#include "platform/qvlauth/qvlauth.hpp"

namespace qvl::crash {
namespace {

using base::Json;

constexpr std::string_view kPanicFile = "panic.out";
// Panic text beyond 65536 bytes is not read; the message comes before the frames, so a cut costs
// the deepest callers first.
constexpr size_t kPanicReadLimit = 64 * 1024;
constexpr int64_t kLogReadLimit = 256 * 1024;
constexpr size_t kLogTailLines = 30;

void say(const LineFunc& logf, const std::string& line) {
  if (logf) logf(line);
}

std::string rfc3339UTC(base::Time t) {
  // Whole seconds: the fraction is dropped, not rounded.
  return base::FormatRFC3339(base::Time::FromUnix(t.Unix()));
}

}  // namespace

// ---- JSON of the records ----

// The crash folder holds only files this program wrote: keys match exactly.
constexpr base::MapRules kRules{.fold_case = false};

// One table serves both encoding and decoding, so renaming a key also stops the value in records
// already on disk from being found.
constexpr auto kPassportFields = base::JsonFields(
    base::Key("v", &Passport::v), base::Key("os", &Passport::os), base::Key("osVersion", &Passport::osVersion),
    base::Key("shell", &Passport::shell), base::Key("shellVersion", &Passport::shellVersion),
    base::Key("build", &Passport::build), base::Key("arch", &Passport::arch), base::Key("at", &Passport::at),
    base::Key("tz", &Passport::tz), base::Key("tzOffset", &Passport::tzOffset));
Json ToJSON(const Passport& p) { return base::EncodeFields(p, kPassportFields); }

// The log key is left out when empty, which is the case for every report made by Record, since it
// fills in no log.
constexpr auto kReportFields = base::JsonFields(
    base::Key("platform", &Report::platform), base::Key("where", &Report::where), base::Key("code", &Report::code),
    base::Key("version", &Report::version), base::Key("message", &Report::message),
    base::Key("stack", &Report::stack), base::OmitEmpty("log", &Report::log), base::Key("count", &Report::count),
    base::Key("first", &Report::first), base::Key("passport", &Report::passport));
Json ToJSON(const Report& r) { return base::EncodeFields(r, kReportFields); }

Result<> FromJSON(const Json& j, Passport& p) {
  // The defaults of a fresh passport describe this machine, not the file.
  p.os.clear();
  p.shell.clear();
  p.arch.clear();
  return base::DecodeFields(j, p, "Passport", kPassportFields, kRules);
}

Result<> FromJSON(const Json& j, Report& r) {
  r.platform.clear();
  return base::DecodeFields(j, r, "Report", kReportFields, kRules);
}

// A record needs at least a non-empty where to count as a report. The decoding error itself is
// dropped; callers only learn that the file is unusable.
Result<Report> FromJSON(const Json& j) {
  if (!j.is_object()) return Failf("not an object");
  Report r;
  if (!FromJSON(j, r) || r.where.empty()) return Failf("not a report");
  return r;
}

std::string Dir(std::string_view home) { return base::Join(homedir::Root(home), "crash"); }

// ---- parsing, redaction, ids ----

Parsed Parse(std::string_view text) {
  std::vector<std::string> lines = base::Split(text, "\n");
  // The first line with either prefix wins and anything before it is ignored. onTerminate writes
  // "panic: " and onFatalSignal "fatal error: ", so the prefixes here and there must change
  // together. The prefix stays in the message, and all later lines become the stack.
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].starts_with("panic: ") || lines[i].starts_with("fatal error: ")) {
      Parsed p;
      p.found = true;
      p.message = base::TrimSpace(lines[i]);
      std::vector<std::string> rest(lines.begin() + static_cast<std::ptrdiff_t>(i) + 1, lines.end());
      p.stack = base::TrimSpace(base::Join(rest, "\n"));
      return p;
    }
  }
  return {};
}

std::string_view CutBytes(std::string_view s, size_t n) { return s.substr(0, base::CharStart(s, n)); }

// Replaces private text in steps whose order matters: the exact home path goes before the general
// home patterns, and long hex runs before the blob pattern, which would match them too. Callers
// redact before cutting to length, because half a token may no longer match its pattern.
std::string Redact(std::string_view text, std::string_view home) {
  static const base::Regex kURL = base::Regex::MustCompile(R"((?i)\b[a-z][a-z0-9+.\-]*://[^\s"'<>]+)");
  static const base::Regex kEmail = base::Regex::MustCompile(R"([\w.+\-]+(?:@|%40)[\w\-]+\.[\w.\-]+)");
  static const base::Regex kUnixHome = base::Regex::MustCompile(R"(/(?:Users|home)/[^/\s"')\]]+)");
  static const base::Regex kWinHome = base::Regex::MustCompile(R"([A-Za-z]:\\Users\\[^\\\s"')\]]+)");
  static const base::Regex kKey = base::Regex::MustCompile(R"(\b(?:sk|pk|rk|ghp|gho|xai|ghs)[-_][A-Za-z0-9_\-]{8,})");
  static const base::Regex kOwnToken = base::Regex::MustCompile(R"(\bqvl_[A-Za-z0-9_\-]{8,})");
  static const base::Regex kBearer = base::Regex::MustCompile(R"(\b[Bb]earer\s+[A-Za-z0-9._\-]{8,})");
  static const base::Regex kHex = base::Regex::MustCompile(R"(\b[0-9a-fA-F]{32,}\b)");
  static const base::Regex kBlob = base::Regex::MustCompile(R"(\b[A-Za-z0-9+/]{40,}={0,2})");

  std::string s(text);
  // A home of "/" would turn every slash into "~", so a path of one character or none is not
  // replaced.
  if (home.size() >= 2) s = base::ReplaceAll(s, home, "~");
  s = kURL.ReplaceAllFunc(s, [](std::string_view url) {
    // Drops the query and fragment, where parameters travel, and keeps the rest. With neither
    // present, find_first_of gives npos and the whole URL stays.
    size_t cut = url.find_first_of("?#");
    return std::string(url.substr(0, cut));
  });
  s = kEmail.ReplaceAllLiteral(s, "<email>");
  s = kUnixHome.ReplaceAllLiteral(s, "~");
  s = kWinHome.ReplaceAllLiteral(s, "~");
  s = kKey.ReplaceAllLiteral(s, "<secret>");
  s = kOwnToken.ReplaceAllLiteral(s, "<secret>");
  s = kBearer.ReplaceAllLiteral(s, "Bearer <secret>");
  s = kHex.ReplaceAllLiteral(s, "<hex>");
  // The blob pattern allows slashes, so a long file path matches it as well. Only a run with a
  // piece of 20 or more characters between slashes is replaced: a 45-character path made of short
  // folder names stays readable.
  s = kBlob.ReplaceAllFunc(s, [](std::string_view run) {
    for (const auto& part : base::Split(run, "/")) {
      if (part.size() >= 20) return std::string("<blob>");
    }
    return std::string(run);
  });
  return s;
}

namespace {

bool isHeaderLine(std::string_view line) { return line.starts_with("thread ") && line.ends_with(":"); }

// Finds the function name that stands for the whole stack in ReportID. Blank lines, the thread
// header, the "[signal" line and object path lines are skipped, then the arguments are cut off:
// "foo::Bar(int)" gives "foo::Bar". A line that starts with a parenthesis is kept whole, since
// cutting there would leave nothing.
std::string firstFrame(std::string_view stack) {
  for (const auto& raw : base::Split(stack, "\n")) {
    std::string line = base::TrimSpace(raw);
    if (line.empty() || isHeaderLine(line) || line.starts_with("[") || line.starts_with("/")) continue;
    size_t paren = line.find('(');
    if (paren == std::string::npos || paren == 0) return line;
    return line.substr(0, paren);
  }
  return "";
}

}  // namespace

// Gives repeats of one failure the same id, which is also the file name. Digits in the message
// collapse, so "index 12 of 7" and "index 3 of 9" both become "index N of N". The zero byte keeps
// message and frame from running together, and padding to eight digits gives the length
// isRecordName expects.
std::string ReportID(std::string_view message, std::string_view stack) {
  static const base::Regex kDigits = base::Regex::MustCompile("[0-9]+");
  std::string data = kDigits.ReplaceAllLiteral(message, "N");
  data.push_back('\0');
  data += firstFrame(stack);
  return fmt::format("{:08x}", base::Fnv1a32(data));
}

// ---- records on disk ----

namespace {

// Keeps the read-modify-write of one record whole when two failures are
// recorded at once.
std::mutex g_record_mu;

// Eight hex digits plus ".json" make 13 characters. This keeps panic.out, which lies in the same
// folder, from being taken for a record.
bool isRecordName(std::string_view name) {
  return name.size() == 13 && name.ends_with(".json") && base::IsLowerHex(name.substr(0, 8));
}

// A failure here has different results by caller: writeRecord starts a new record over the old
// file, while Send deletes it.
Result<Report> readRecord(const std::string& path) {
  auto data = base::ReadFileLimit(path, 1 << 20);
  if (!data) return Fail(data.error());
  auto j = base::Unmarshal(*data);
  if (!j) return Failf("crash: {} is not a report", base::Base(path));
  auto r = FromJSON(*j);
  if (!r) return Failf("crash: {} is not a report", base::Base(path));
  return r;
}

// Names the zone from TZ and takes the offset in force at the given time, not now. Unset gives
// "Local"; an empty value, one containing "..", or one without a matching zone file gives "UTC"
// with offset 0. A leading colon is allowed and dropped.
void tzFacts(base::Time at, Passport& p) {
  const char* tz = std::getenv("TZ");
  std::string name;
  bool utc = false;
  if (tz == nullptr) {
    name = "Local";
  } else {
    std::string_view v = tz;
    if (v.starts_with(":")) v.remove_prefix(1);
    if (v.empty() || v == "UTC" || v.find("..") != std::string_view::npos ||
        !(base::Exists(base::Join("/usr/share/zoneinfo", v)) || (v.starts_with("/") && base::Exists(std::string(v))))) {
      name = "UTC";
      utc = true;
    } else {
      name = std::string(v);
    }
  }
  p.tz = name;
  if (utc) {
    p.tzOffset = 0;
    return;
  }
  time_t secs = static_cast<time_t>(at.Unix());
  struct tm tm {};
  // tm_gmtoff is in seconds and the passport holds minutes: 19800 becomes 330. If the conversion
  // fails, the offset keeps its default.
  if (localtime_r(&secs, &tm) != nullptr) p.tzOffset = tm.tm_gmtoff / 60;
}

Passport makePassport(std::string_view version, std::string_view os_version, base::Time at) {
  Passport p;
  p.osVersion = std::string(os_version);
  p.shellVersion = std::string(version);
  p.build = std::string(version);
  p.at = rfc3339UTC(at);
  tzFacts(at, p);
  return p;
}

// Returns the redacted end of the log up to the last mention of the panic message, at most
// kLogTailLines lines and kMaxLogTail bytes. A failure to open or read gives an empty string, so a
// missing log never stops a report.
std::string readLogTail(const std::string& log_file, const std::string& raw_message, std::string_view home) {
  if (log_file.empty()) return "";
  int fd = ::open(log_file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  off_t size = ::lseek(fd, 0, SEEK_END);
  // Only the last 256 KiB are read. The window may open in the middle of a line or character,
  // which is why invalid bytes are removed below.
  off_t start = size > kLogReadLimit ? size - kLogReadLimit : 0;
  std::string data;
  bool ok = size >= 0 && ::lseek(fd, start, SEEK_SET) >= 0;
  if (ok) {
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) ok = false;
      if (n <= 0) break;
      data.append(buf, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  if (!ok) return "";
  data = base::ToValidUTF8(data, "");
  // This must come before redaction: the message is still raw here and might not be found in
  // redacted text. Cutting at it avoids repeating the panic that the report already holds.
  if (!raw_message.empty()) {
    if (size_t at = data.rfind(raw_message); at != std::string::npos) data.resize(at);
  }
  data = Redact(data, home);
  while (!data.empty() && (data.back() == '\n' || data.back() == '\r')) data.pop_back();
  if (data.empty()) return "";
  std::vector<std::string> lines = base::Split(data, "\n");
  if (lines.size() > kLogTailLines) lines.erase(lines.begin(), lines.end() - kLogTailLines);
  std::string tail = base::Join(lines, "\n");
  // Drops whole lines from the front until the rest fits, so the lines nearest the crash survive.
  while (tail.size() > kMaxLogTail) {
    size_t nl = tail.find('\n');
    if (nl == std::string::npos) {
      // One long line: keep its end, starting on a character boundary.
      size_t from = tail.size() - kMaxLogTail;
      while (from < tail.size() && (static_cast<unsigned char>(tail[from]) & 0xC0) == 0x80) ++from;
      tail = tail.substr(from);
      break;
    }
    tail.erase(0, nl + 1);
  }
  return tail;
}

// Pending lists the oldest first, so the surplus is taken from the front: with a limit of 3 and 5
// records, i runs over 0 and 1. Rewriting a record renews its file time, so a failure that keeps
// recurring stays among the newest.
void prune(const std::string& dir) {
  std::vector<std::string> all = Pending(dir);
  if (all.size() <= kMaxRecords) return;
  for (size_t i = 0; i + kMaxRecords < all.size(); ++i) (void)base::Remove(all[i]);
}

// What the two sources of failures hand to writeRecord. The message and stack are still raw and
// get redacted there; log must already be redacted, because it is stored as it is.
struct Draft {
  std::string where, code, message_raw, stack_raw, log;
  base::Time at;
};

// Steps 4 to 10 and 12 of collecting, shared by both kinds of failure.
Result<std::string> writeRecord(const std::string& dir, std::string_view version, std::string_view os_version,
                                std::string_view home, const Draft& d) {
  std::string message(CutBytes(Redact(d.message_raw, home), kMaxMessage));
  std::string stack = Redact(d.stack_raw, home);
  // The id uses the stack before it is cut to kMaxStack and the message after its cut, both
  // redacted, so the home path does not affect it.
  std::string id = ReportID(message, stack);

  Report r;
  r.where = d.where;
  r.code = d.code;
  r.version = std::string(version);
  r.message = message;
  r.stack = std::string(CutBytes(stack, kMaxStack));
  r.log = d.log;
  r.count = 1;
  r.first = rfc3339UTC(d.at);
  r.passport = makePassport(version, os_version, d.at);

  if (auto made = base::MkdirAll(dir, 0700); !made) return Fail(made.error());
  const std::string name = id + ".json";
  const std::string path = base::Join(dir, name);
  // Held from the read to the write; otherwise two threads recording the same failure could both
  // read count 4 and both write 5.
  std::lock_guard lock(g_record_mu);
  // On a repeat only the count and the first time carry over; message, stack, log and passport
  // come from the newest occurrence. An unreadable old record is replaced and the count starts at
  // 1 again.
  if (auto old = readRecord(path)) {
    r.count = old->count + 1;
    r.first = old->first;
  }
  if (auto w = base::WriteFileAtomic(path, base::Marshal(ToJSON(r)), 0600); !w) return Fail(w.error());
  return id;
}

}  // namespace

// Lists record files from the oldest to the newest by modification time. A missing folder gives an
// empty list, and a file that vanishes between listing and Stat is passed over. Both prune and
// Send rely on this order.
std::vector<std::string> Pending(const std::string& dir) {
  std::vector<std::pair<int64_t, std::string>> found;
  auto entries = base::ReadDir(dir);
  if (!entries) return {};
  for (const auto& e : *entries) {
    if (e.is_dir || !isRecordName(e.name)) continue;
    std::string path = base::Join(dir, e.name);
    auto info = base::Stat(path);
    if (!info || info->is_dir) continue;
    found.emplace_back(info->mtime_unix_nano, path);
  }
  std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> out;
  out.reserve(found.size());
  for (auto& f : found) out.push_back(std::move(f.second));
  return out;
}

namespace {

// Names the crash handler wrote mangled are demangled when the text is read.
std::string demangleFrames(std::string_view text) {
  std::vector<std::string> lines = base::Split(text, "\n");
  for (auto& line : lines) {
    if (!line.starts_with("_Z")) continue;
    size_t paren = line.find('(');
    std::string name = line.substr(0, paren);
    int status = 0;
    char* d = abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status);
    if (status == 0 && d != nullptr) {
      std::string nice = d;
      // firstFrame cuts at a parenthesis, so a name without one gets the same ending as the other
      // frames.
      if (nice.find('(') == std::string::npos) nice += "(...)";
      line = nice;
    }
    std::free(d);
  }
  return base::Join(lines, "\n");
}

}  // namespace

Parsed ParsePanicText(std::string_view text) { return Parse(demangleFrames(text)); }

// Turns the panic.out of an earlier run into a record and removes it. No file, an empty file or
// text without a panic line gives neither id nor error. An id and an error can come back together,
// when the record was written but panic.out could not be removed.
Collected Collect(const std::string& dir, std::string_view version, std::string_view os_version,
                  std::string_view home, const std::string& log_file) {
  const std::string path = base::Join(dir, kPanicFile);
  auto info = base::Stat(path);
  if (!info) {
    if (Is(info.error(), ErrNotExist)) return {};
    return {"", info.error()};
  }
  // Arm creates the file empty, so size 0 means the run it belonged to wrote no crash text.
  if (info->size == 0) return {};
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {"", ErrnoError("open", path, errno)};
  std::string text(kPanicReadLimit, '\0');
  ssize_t n;
  do {
    n = ::read(fd, text.data(), text.size());
  } while (n < 0 && errno == EINTR);
  // Saved at once, because close may change errno before the error is built.
  int read_errno = errno;
  ::close(fd);
  if (n < 0) return {"", ErrnoError("read", path, read_errno)};
  text.resize(static_cast<size_t>(n));

  Parsed p = ParsePanicText(text);
  if (!p.found) {
    if (auto rm = base::Remove(path); !rm) return {"", rm.error()};
    return {};
  }
  Draft d;
  d.where = "runner:panic";
  d.code = "crash:panic";
  d.message_raw = p.message;
  d.stack_raw = p.stack;
  d.log = readLogTail(log_file, p.message, home);
  // The file was last written by the crash handler, so its modification time stands for the time
  // of the crash rather than the time of collecting.
  d.at = info->mtime;
  auto id = writeRecord(dir, version, os_version, home, d);
  if (!id) return {"", id.error()};
  // Removed only after writeRecord has succeeded; left in place, the same crash would be counted
  // again by the next Collect.
  if (auto rm = base::Remove(path); !rm) return {*id, rm.error()};
  prune(dir);
  return {*id, std::nullopt};
}

// Records a failure that did not end the process. The task name becomes part of the message and so
// of the id, which keeps equal errors from different tasks apart unless the names differ only in
// digits.
Result<std::string> Record(const std::string& dir, std::string_view version, std::string_view os_version,
                           std::string_view home, std::string_view /*log_file*/, std::string_view task,
                           std::string_view value, std::string_view stack, base::Time at) {
  Draft d;
  d.where = "runner:recovered";
  d.code = "crash:recovered";
  d.message_raw = fmt::format("panic in {}: {}", task, value);
  d.stack_raw = std::string(stack);
  d.at = at;
  auto id = writeRecord(dir, version, os_version, home, d);
  if (!id) return id;
  prune(dir);
  return id;
}

// ---- the armed recorder ----

namespace {
// Replaced as a whole and never changed in place. Recovered holds its own reference, so disarming
// on another thread cannot free the facts while they are in use.
std::atomic<std::shared_ptr<const Facts>> g_facts;
}  // namespace

void ArmRecorder(Facts facts) { g_facts.store(std::make_shared<const Facts>(std::move(facts))); }
void DisarmRecorder() { g_facts.store(nullptr); }

Result<std::string> Recovered(std::string_view task, std::string_view value, std::string_view stack) {
  std::shared_ptr<const Facts> f = g_facts.load();
  // With no recorder armed this is a success with an empty id, not an error, so callers must check
  // for an empty string.
  if (!f) return std::string();
  return Record(f->dir, f->version, f->os_version, f->home, f->log_file, task, value, stack, base::Time::Now());
}

// ---- stacks ----

namespace {

std::string exePath() {
  static const std::string path = [] {
    char buf[4096];
    // readlink adds no terminating zero, so the string is built from the returned length.
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
  }();
  return path;
}

std::string demangle(const char* name) { return Demangle(name); }

long threadID() { return static_cast<long>(::syscall(SYS_gettid)); }

}  // namespace

std::string Demangle(const char* name) {
  int status = 0;
  char* d = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  std::string out = (status == 0 && d != nullptr) ? std::string(d) : std::string(name);
  std::free(d);
  return out;
}

// Writes the layout that firstFrame reads back: a thread header, then for each frame the function
// line and a tab-indented line with object and offset. Names come from dladdr, then from the
// object's symbols, and last from the file name plus offset, as in "tool+0x1050(...)".
std::string FormatStack(void* const* frames, int n, std::string_view state) {
  std::string out = fmt::format("thread {} [{}]:\n", threadID(), state);
  for (int i = 0; i < n; ++i) {
    // A return address points after the call; look up the call itself.
    auto pc = reinterpret_cast<uintptr_t>(frames[i]);
    uintptr_t lookup = i == 0 ? pc : pc - 1;
    Dl_info info{};
    std::string object;
    std::string func;
    uintptr_t offset = pc;
    if (::dladdr(reinterpret_cast<void*>(lookup), &info) != 0) {
      object = info.dli_fname != nullptr ? info.dli_fname : "";
      offset = pc - reinterpret_cast<uintptr_t>(info.dli_fbase);
      if (info.dli_sname != nullptr) func = demangle(info.dli_sname);
    }
    // The loader may know the main program by a relative name, so anything that is not an absolute
    // path is replaced by the executable's own path.
    if (object.empty() || object[0] != '/') {
      std::string exe = exePath();
      if (!exe.empty()) object = exe;
    }
    if (object.empty()) object = "/unknown";
    if (func.empty() && object != "/unknown") {
      // pc - offset is the load base, or 0 when dladdr found nothing, so the second argument is
      // the address within the object. With pc 0x7f001050 and base 0x7f000000, lookup 0x7f00104f
      // becomes 0x104f.
      std::string name = sys::symbols::FunctionAt(object, lookup - (pc - offset), lookup);
      if (!name.empty()) func = demangle(name.c_str());
    }
    if (func.empty()) func = fmt::format("{}+{:#x}", base::Base(object), offset);
    if (func.find('(') == std::string::npos) func += "(...)";
    out += func;
    out += fmt::format("\n\t{} +{:#x}\n", object, offset);
  }
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// Frame 0 of backtrace is this function, hence the extra 1; skip drops that many callers more. A
// negative skip counts as 0, and the minimum keeps the remaining count from going below zero. The
// 64 slots include the skipped frames.
std::string CaptureStack(int skip, std::string_view state) {
  void* frames[64];
  int n = ::backtrace(frames, 64);
  int from = std::min(n, 1 + std::max(skip, 0));
  return FormatStack(frames + from, n - from, state);
}

// ---- crash output: terminate and fatal-signal handlers ----

namespace {

// -1 means no crash file is open; writeAll then skips it and the text goes to standard error
// alone.
std::atomic<int> g_out_fd{-1};
// Set by the first crash and never cleared. Both handlers test it, so a second failure, on another
// thread or inside a handler, adds no second report to the file.
std::atomic<bool> g_crashing{false};
std::once_flag g_install_once;
// Filled before the handlers are installed, so the signal handler needs no std::string to name the
// executable. If the path did not fit, it stays empty and "/unknown" is printed.
char g_exe_path[4096];

// Safe in the signal handler: the shared loop only calls write.
void writeAll(int fd, const char* p, size_t n) {
  if (fd >= 0) (void)base::WriteAllOrErrno(fd, std::string_view(p, n));
}

// A fixed buffer for the signal handler: no allocation, written out to the
// crash output and standard error.
struct SafeBuf {
  char data[512];
  size_t len = 0;
  void put(const char* s) {
    while (*s != '\0') putc(*s++);
  }
  void putc(char c) {
    if (len == sizeof data) flush();
    data[len++] = c;
  }
  // Digits come out lowest first and are then written backwards: 0x1f fills tmp with "f1". The do
  // loop makes sure that 0 still prints a digit.
  void hex(uintptr_t v) {
    char tmp[2 + 2 * sizeof v];
    int i = 0;
    do {
      tmp[i++] = "0123456789abcdef"[v & 0xF];
      v >>= 4;
    } while (v != 0);
    put("0x");
    while (i > 0) putc(tmp[--i]);
  }
  void dec(long v) {
    char tmp[24];
    int i = 0;
    bool neg = v < 0;
    // Negating in unsigned arithmetic also works for the smallest long, whose positive value does
    // not fit in a long.
    unsigned long u = neg ? 0UL - static_cast<unsigned long>(v) : static_cast<unsigned long>(v);
    do {
      tmp[i++] = static_cast<char>('0' + u % 10);
      u /= 10;
    } while (u != 0);
    if (neg) putc('-');
    while (i > 0) putc(tmp[--i]);
  }
  // Runs whenever the 512 bytes are full and must be called once more at the end, or the last part
  // of the text is lost.
  void flush() {
    writeAll(g_out_fd.load(), data, len);
    writeAll(2, data, len);
    len = 0;
  }
};

const char* signalName(int sig) {
  switch (sig) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGFPE: return "SIGFPE";
    case SIGILL: return "SIGILL";
    case SIGABRT: return "SIGABRT";
    default: return "signal";
  }
}

const char* signalText(int sig) {
  switch (sig) {
    case SIGSEGV: return "segmentation violation";
    case SIGBUS: return "bus error";
    case SIGFPE: return "floating-point exception";
    case SIGILL: return "illegal instruction";
    case SIGABRT: return "abort";
    default: return "fatal signal";
  }
}

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};

// Only async-signal-safe work: write(2) on descriptors opened before, the
// pre-loaded unwinder and the loader's symbol lookup (as
// backtrace_symbols_fd does), no allocation.
void onFatalSignal(int sig, siginfo_t* info, void* /*uctx*/) {
  if (g_crashing.exchange(true)) {
    ::signal(sig, SIG_DFL);
    ::raise(sig);
    // The signal is blocked while its handler runs, so the raised one arrives after this return
    // and then meets the default action, which ends the process.
    return;
  }
  SafeBuf b;
  // Parse looks for "fatal error: " at the start of a line, and firstFrame skips the bracketed
  // line and the thread header written next.
  b.put("fatal error: unexpected signal ");
  b.put(signalName(sig));
  b.put("\n[signal ");
  b.put(signalName(sig));
  b.put(": ");
  b.put(signalText(sig));
  b.put(" code=");
  b.dec(info != nullptr ? info->si_code : 0);
  b.put(" addr=");
  b.hex(info != nullptr ? reinterpret_cast<uintptr_t>(info->si_addr) : 0);
  b.put("]\n\nthread ");
  b.dec(static_cast<long>(::syscall(SYS_gettid)));
  b.put(" [crashed]:\n");
  void* frames[64];
  int n = ::backtrace(frames, 64);
  // frames[0] is this handler and frames[1] the kernel's signal return
  // trampoline; the failing function comes next.
  for (int i = 2; i < n; ++i) {
    auto pc = reinterpret_cast<uintptr_t>(frames[i]);
    Dl_info dl{};
    const char* object = nullptr;
    uintptr_t offset = pc;
    bool named = false;
    // The first frame is the faulting instruction itself, the others are
    // return addresses (look up the call before them).
    if (::dladdr(reinterpret_cast<void*>(i == 2 ? pc : pc - 1), &dl) != 0) {
      object = dl.dli_fname;
      offset = pc - reinterpret_cast<uintptr_t>(dl.dli_fbase);
      if (dl.dli_sname != nullptr) {
        // Written still mangled; ParsePanicText makes it readable on the next start.
        b.put(dl.dli_sname);
        named = true;
      }
    }
    if (object == nullptr || object[0] != '/') object = g_exe_path[0] == '/' ? g_exe_path : "/unknown";
    if (!named) {
      const char* base = object;
      for (const char* p = object; *p != '\0'; ++p) {
        if (*p == '/') base = p + 1;
      }
      b.put(base);
      b.putc('+');
      b.hex(offset);
    }
    b.put("(...)\n\t");
    b.put(object);
    b.put(" +");
    b.hex(offset);
    b.putc('\n');
  }
  // Must come before the signal is raised again, since nothing in the buffer outlives the process.
  b.flush();
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

// Builds the text with ordinary strings, unlike the signal handler. If another crash is already
// being written, it adds nothing and only aborts.
[[noreturn]] void onTerminate() {
  if (!g_crashing.exchange(true)) {
    std::string text = "panic: ";
    if (std::exception_ptr e = std::current_exception()) {
      text += DescribeException(e);
    } else {
      text += "terminate called without an active exception";
    }
    text += "\n\n";
    text += CaptureStack(1, "terminating");
    text += "\n";
    writeAll(g_out_fd.load(), text.data(), text.size());
    writeAll(2, text.data(), text.size());
  }
  // The text is written; abort without a second report from SIGABRT.
  ::signal(SIGABRT, SIG_DFL);
  std::abort();
}

// The process-wide part runs once, however often Arm is called. ArmThread stays outside because an
// alternate stack belongs to one thread.
void installHandlers() {
  std::call_once(g_install_once, [] {
    std::string exe = exePath();
    if (exe.size() < sizeof g_exe_path) std::memcpy(g_exe_path, exe.c_str(), exe.size() + 1);
    // Loads the unwinder now, so the handler never has to.
    void* warm[4];
    (void)::backtrace(warm, 4);
    std::set_terminate(onTerminate);
    struct sigaction sa {};
    sa.sa_sigaction = onFatalSignal;
    // SA_ONSTACK lets the handler run when the normal stack has overflowed, but only on threads
    // that called ArmThread; others run it on their ordinary stack.
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&sa.sa_mask);
    for (int sig : kFatalSignals) ::sigaction(sig, &sa, nullptr);
  });
  ArmThread();
}

// Frees the alternate stack when its thread ends. It is disabled before the memory is unmapped, so
// the kernel is never left pointing at a freed region.
struct AltStack {
  void* mem = nullptr;
  size_t size = 0;
  ~AltStack() {
    if (mem == nullptr) return;
    stack_t ss{};
    ss.ss_flags = SS_DISABLE;
    ::sigaltstack(&ss, nullptr);
    ::munmap(mem, size);
  }
};

}  // namespace

// Rethrows to learn the type. Number handlers match the exact type without conversion, so each one
// listed needs its own; a thrown short, for example, reaches the last handler and is described by
// its type name.
std::string DescribeException(const std::exception_ptr& e) {
  if (!e) return "no exception";
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  } catch (const std::string& s) {
    return s;
  } catch (const std::string_view& s) {
    return std::string(s);
  } catch (const char* s) {
    return s != nullptr ? std::string(s) : std::string("(null)");
  } catch (const qvl::Error& err) {
    return err.Message();
  } catch (bool v) {
    return v ? "true" : "false";
  } catch (int v) {
    return std::to_string(v);
  } catch (long v) {
    return std::to_string(v);
  } catch (long long v) {
    return std::to_string(v);
  } catch (unsigned v) {
    return std::to_string(v);
  } catch (unsigned long v) {
    return std::to_string(v);
  } catch (double v) {
    return base::FormatFloat(v);
  } catch (...) {
    const std::type_info* t = abi::__cxa_current_exception_type();
    return t != nullptr ? "exception of type " + demangle(t->name()) : std::string("unknown exception");
  }
}

// Gives the calling thread an alternate signal stack; further calls on the same thread do nothing.
// Failure is silent and leaves the thread without one.
void ArmThread() {
  thread_local AltStack alt;
  if (alt.mem != nullptr) return;
  // With a SIGSTKSZ of 8192 this makes 73728 bytes.
  size_t size = 64 * 1024 + static_cast<size_t>(SIGSTKSZ);
  void* mem = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mem == MAP_FAILED) return;
  stack_t ss{};
  ss.ss_sp = mem;
  ss.ss_size = size;
  if (::sigaltstack(&ss, nullptr) != 0) {
    ::munmap(mem, size);
    return;
  }
  // Set only once the stack is registered, so the destructor does nothing for a thread where that
  // failed.
  alt.mem = mem;
  alt.size = size;
}

// Opens and empties the crash file now, so a handler only has to write. The returned function
// closes the file but leaves the handlers installed, which then write to standard error alone.
Result<StopFunc> Arm(const std::string& dir) {
  if (auto made = base::MkdirAll(dir, 0700); !made) return Fail(made.error());
  const std::string path = base::Join(dir, kPanicFile);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(ErrnoError("open", path, errno));
  // A copy numbered 3 or higher cannot take the place of a standard stream that happened to be
  // closed, where ordinary output would land in the crash file.
  int kept = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  int dup_errno = errno;
  ::close(fd);
  if (kept < 0) return Fail(ErrnoError("dup", path, dup_errno));
  installHandlers();
  int old = g_out_fd.exchange(kept);
  if (old >= 0) ::close(old);
  return StopFunc([kept] {
    int expected = kept;
    // Closes only if this call's descriptor is still the current one. If a second Arm has swapped
    // 5 for 6, the first stop finds 6 and does nothing, as 5 was closed in the swap.
    if (g_out_fd.compare_exchange_strong(expected, -1)) ::close(kept);
  });
}

// Only a literal JSON true allows full reports. A missing or broken file, or a value such as 1 or
// "true", means no.
bool Allowed(std::string_view home) {
  auto data = base::ReadFileLimit(base::Join(homedir::Root(home), "diagnostics.json"), 1 << 20);
  if (!data) return false;
  auto j = base::Unmarshal(*data);
  if (!j || !j->is_object()) return false;
  const Json* v = j->find("allowed");
  return v != nullptr && v->is_bool() && v->as_bool();
}

// Without full, the message, stack, log, architecture and passport are left out.
Json Body(bool full, const Report& r) {
  Json j = Json::object();
  j["platform"] = r.platform;
  j["where"] = r.where;
  j["code"] = r.code;
  j["version"] = r.version;
  j["count"] = r.count;
  j["os"] = r.passport.os;
  if (full) {
    j["message"] = r.message;
    std::string stack = r.stack;
    if (!r.log.empty()) stack = "runner log before the crash:\n" + r.log + "\n\n" + r.stack;
    // The limit covers log and stack together, and the cut falls at the end.
    j["stack"] = std::string(CutBytes(stack, kMaxStack));
    j["os"] = base::TrimSpace(r.passport.os + " " + r.passport.osVersion);
    j["arch"] = r.passport.arch;
    j["passport"] = ToJSON(r.passport);
  }
  return base::SortKeys(j);
}

// Sends the records oldest first and stops at the first failed delivery, leaving that one and the
// later ones on disk. A client that is not ready gives count 0 and no error.
Sent Send(const Context& ctx, const std::string& dir, std::string_view url, std::string_view bearer, bool full,
          const net::Client* client, const BodyFunc& mask) {
  Sent out;
  const controlplane::Client door(url, std::string(bearer), client);
  if (!door.Ready()) return out;
  for (const std::string& path : Pending(dir)) {
    auto rec = readRecord(path);
    // An unreadable record would fail on each start, so it is dropped and the loop goes on.
    if (!rec) {
      (void)base::Remove(path);
      continue;
    }
    Json doc = Body(full, *rec);
    // Last chance to change the document: the mask sees it after Body has built it and before it
    // is encoded.
    if (mask) mask(doc);
    auto body = base::MarshalChecked(doc);
    if (!body) {
      (void)base::Remove(path);
      continue;
    }
    if (auto sent = door.Deliver(ctx, "/api/errors", std::move(*body), "crash"); !sent) {
      out.err = sent.error();
      return out;
    }
    // The file goes only after delivery succeeded, so a process that ends in between sends the
    // record again at a later start.
    ++out.count;
    (void)base::Remove(path);
  }
  return out;
}

// Empty wherever the tool does not exist, fails or takes longer than two seconds; reports are then
// made without a system version.
std::string osVersion() {
  proc::Command cmd;
  cmd.argv = {"/usr/bin/sw_vers", "-productVersion"};
  cmd.timeout = std::chrono::seconds(2);
  cmd.max_output = 1 << 16;
  if (!base::Exists(cmd.argv[0])) return "";
  auto out = proc::Run(Context::Background(), cmd);
  if (!out || out->exit_code != 0 || out->timed_out) return "";
  return base::TrimSpace(out->out);
}

StopFunc Start(std::string_view version, std::string_view log_file, LineFunc logf, BodyFunc mask) {
  auto home = base::UserHomeDir();
  if (!home || home->empty()) {
    say(logf, "crash: no home directory, panics will not be collected");
    return [] {};
  }
  const std::string dir = Dir(*home);
  const std::string os_version = osVersion();
  Collected got = Collect(dir, version, os_version, *home, std::string(log_file));
  if (got.err) say(logf, fmt::format("crash: could not read the last panic: {}", *got.err));
  if (!got.id.empty()) {
    say(logf, fmt::format("crash: the previous run ended in a panic, report {} is waiting in {}", got.id,
                          Redact(dir, *home)));
  }
  StopFunc stop = [] {};
  if (auto armed = Arm(dir)) {
    stop = std::move(*armed);
  } else {
    say(logf, fmt::format("crash: panics of this run will not be collected: {}", armed.error()));
  }
  // Runs even when Arm failed, because recovered failures are written directly and do not need the
  // crash file.
  ArmRecorder(Facts{.dir = dir, .version = std::string(version), .os_version = os_version, .home = *home, .log_file = {}});
  if (Pending(dir).empty()) return stop;

  // The one upload of this start: no retry, no timer.
  std::jthread([dir, home = *home, logf, mask = std::move(mask)] {
    // Nothing may escape here: an exception leaving the thread would reach onTerminate and bring
    // down the whole program over a failed upload.
    try {
      const std::string url = qvlauth::ControlURL();
      const bool full = Allowed(home);
      auto cred = qvlauth::ResolveWith({"QUORVEL_LLM_KEY", "ANTHROPIC_API_KEY"}, "", Error("no credential"));
      std::string bearer = cred ? cred->Bearer : std::string();
      if (bearer.empty()) {
        say(logf, "crash: this machine is not signed in, the report stays on disk until `qvl login`");
        return;
      }
      auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(32));
      Sent sent = Send(ctx, dir, url, bearer, full, nullptr, mask);
      cancel();
      if (sent.err) {
        say(logf, fmt::format("crash: {} report(s) sent, the rest stay on disk: {}", sent.count, *sent.err));
      } else {
        say(logf, fmt::format("crash: {} report(s) sent", sent.count));
      }
    } catch (const std::exception& e) {
      say(logf, fmt::format("crash: the upload failed: {}", e.what()));
    } catch (...) {
      say(logf, "crash: the upload failed");
    }
  }).detach();
  // Stopping closes the crash file only; the recorder stays armed and a running upload goes on.
  return stop;
}

}  // namespace qvl::crash
