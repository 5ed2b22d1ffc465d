// The crash recorder: small, redacted, de-duplicated reports of the runner's
// failures, kept in `~/.qvl/crash/` and sent once per start to the control
// plane.
//
// Two kinds of failure end up here:
//   - a previous run that died (an uncaught exception reaching
//     std::terminate, or a fatal signal): the handlers installed by `Arm`
//     wrote the crash text into `panic.out`, and the next `Start` turns it
//     into a record with `where` "runner:panic";
//   - an exception caught at the boundary of a background task (package
//     safego), recorded at once through `Recovered` ("runner:recovered").
//
// The runner's entry calls `Start` once, early, and keeps its stop
// operation until it returns:
//
//   auto stop_crash = qvl::crash::Start(qvl::base::Version(), log_file,
//                                       [&](std::string_view l) { svc.LogLine(l); });
//   ... run the mode ...
//   stop_crash();
//
// Crash text, as the handlers write it and `Parse` reads it:
//
//   fatal error: unexpected signal SIGSEGV
//   [signal SIGSEGV: segmentation violation code=1 addr=0x0]
//
//   thread 4242 [crashed]:
//   qvl::foo::Bar(...)
//   	/usr/local/bin/qvl-runner +0x1a2b3
//   ...
//
// The first line begins with "panic: " (an uncaught exception) or
// "fatal error: " (a fatal signal); every thread's header line begins with
// "thread " and ends with ":"; a frame is a function line (the name before
// the first "(") followed by an indented location line beginning with "/".
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/base/json.hpp"
#include "platform/base/time.hpp"

namespace qvl::net {
class Client;
}  // namespace qvl::net

namespace qvl::crash {

// A printf-style line of the recorder, already formatted.
using LineFunc = std::function<void(std::string_view line)>;
// An operation that undoes what set it up; calling it twice is harmless.
using StopFunc = std::function<void()>;
// What a report's body passes through just before it leaves the machine:
// the program's secret mask, which this layer cannot name itself (the
// runner gives `secretmask::MaskStrings`). `Redact` only takes out what
// identifies the person; a password or a token of another shape in a
// message or a log line is the mask's to hide.
using BodyFunc = std::function<void(base::Json& body)>;

// The most records kept in the crash folder.
inline constexpr size_t kMaxRecords = 20;
// Limits of the texts in a record, in bytes.
inline constexpr size_t kMaxMessage = 300;
inline constexpr size_t kMaxStack = 2000;
inline constexpr size_t kMaxLogTail = 900;

// The facts of the machine and build at one occurrence of a failure.
struct Passport {
  int64_t v = 1;
  std::string os = "macos";
  std::string osVersion;
  std::string shell = "runner";
  std::string shellVersion;
  std::string build;
  std::string arch = "arm64";
  // RFC 3339 in UTC without fraction.
  std::string at;
  // The local time zone's name: $TZ when it names a zone, "UTC" when $TZ is
  // set but empty or names none, else "Local".
  std::string tz;
  // The zone's offset from UTC at `at`, in minutes.
  int64_t tzOffset = 0;
};

// One record file: one compact JSON object, keys in this order.
struct Report {
  std::string platform = "runner";
  // "runner:panic" or "runner:recovered".
  std::string where;
  // "crash:panic" or "crash:recovered".
  std::string code;
  std::string version;
  std::string message;
  std::string stack;
  // The redacted tail of the runner log; left out of the file when empty.
  std::string log;
  int64_t count = 1;
  // RFC 3339 in UTC without fraction.
  std::string first;
  Passport passport;
};

// The record's JSON object, keys in their declared order.
[[nodiscard]] base::Json ToJSON(const Report& r);
// Reads a record; fails when `where` is empty or the object does not have
// the record's form.
[[nodiscard]] Result<Report> FromJSON(const base::Json& j);
// The record and its passport read into `r` and `p` (keys exactly as
// written, unknown keys ignored); the defaults of a fresh record that
// describe this machine or program are cleared first, so a file that leaves
// them out reads as empty.
[[nodiscard]] Result<> FromJSON(const base::Json& j, Report& r);
[[nodiscard]] Result<> FromJSON(const base::Json& j, Passport& p);

// The crash folder of the home folder `home`: the second root's "crash".
[[nodiscard]] std::string Dir(std::string_view home);

// What `Parse` found in a crash text.
struct Parsed {
  // The failure line, trimmed of white space.
  std::string message;
  // Every line after it, joined with "\n" and trimmed.
  std::string stack;
  // False when no line begins with "panic: " or "fatal error: ".
  bool found = false;
};

// Finds the failure line of a crash text and the stack below it.
[[nodiscard]] Parsed Parse(std::string_view text);

// What the crash text a previous run left says, as the next start reads
// it: the function names the handler wrote mangled ("_ZN3qvl...") are
// demangled, then `Parse` finds the failure line and the stack.
[[nodiscard]] Parsed ParsePanicText(std::string_view text);

// Takes out of `text` what could identify the person or unlock something:
// the home folder path, URL queries and fragments, e-mail addresses, user
// folders, provider keys, the system's own tokens, bearer tokens, long hex
// digests and long base64 blobs.
[[nodiscard]] std::string Redact(std::string_view text, std::string_view home);

// The longest prefix of `s` of at most `n` bytes that does not split a
// UTF-8 character.
[[nodiscard]] std::string_view CutBytes(std::string_view s, size_t n);

// The report id of a (cut, redacted) message and a (redacted) stack: eight
// lower-case hex digits of the FNV-1a hash of the message with its digit runs
// turned into "N", a zero byte and the name of the stack's first frame.
[[nodiscard]] std::string ReportID(std::string_view message, std::string_view stack);

// What `Collect` did: the id of the record it wrote (empty when none) and the
// error it met (both may be set: the record was written but `panic.out`
// could not be deleted).
struct Collected {
  std::string id;
  std::optional<Error> err;
};

// Turns a previous run's `panic.out` in `dir` into a record: nothing when the
// file is missing or empty; a text without a failure line is deleted without
// a record. A record of the same id has its count raised and keeps `first`.
// The folder is pruned to the newest `kMaxRecords` records afterwards.
[[nodiscard]] Collected Collect(const std::string& dir, std::string_view version, std::string_view os_version,
                                std::string_view home, const std::string& log_file);

// Records a failure caught in task `task`: the message "panic in <task>:
// <value>", the task's trimmed stack, the time `at`. Returns the report id.
[[nodiscard]] Result<std::string> Record(const std::string& dir, std::string_view version,
                                         std::string_view os_version, std::string_view home,
                                         std::string_view log_file, std::string_view task, std::string_view value,
                                         std::string_view stack, base::Time at);

// Records a failure caught in task `task` with the facts that `Start` armed,
// at the current time. Unarmed (before `Start`, or in a program that never
// calls it) it does nothing and returns an empty id.
[[nodiscard]] Result<std::string> Recovered(std::string_view task, std::string_view value, std::string_view stack);

// The facts `Recovered` records with; set by `Start`.
struct Facts {
  std::string dir;
  std::string version;
  std::string os_version;
  std::string home;
  std::string log_file;
};
// Arms `Recovered` with `facts` (what `Start` does in its step 5); for tests
// and for programs that arm the recorder on their own.
void ArmRecorder(Facts facts);
// Disarms `Recovered`.
void DisarmRecorder();

// Creates `dir` (0700), truncates `panic.out` in it (0600) and registers it
// as the process's crash output: from now on an uncaught exception that
// reaches std::terminate, or a fatal signal (SIGSEGV, SIGBUS, SIGFPE,
// SIGILL, SIGABRT), writes the crash text there and to standard error
// before the process dies. The stop operation removes the registration (the
// handlers stay installed and then write to standard error only).
[[nodiscard]] Result<StopFunc> Arm(const std::string& dir);

// Gives the calling thread its own alternate signal stack, so that a stack
// overflow on it still reaches the crash handler. Safe to call on any
// thread, more than once; the stack is freed when the thread ends.
void ArmThread();

// The record files in `dir` ("<8 hex>.json"), oldest modification first.
// An unreadable folder gives none; folders and unreadable entries are
// skipped.
[[nodiscard]] std::vector<std::string> Pending(const std::string& dir);

// The consent to send full reports: `allowed` true in `diagnostics.json` of
// the second root. Missing, unreadable or malformed means false.
[[nodiscard]] bool Allowed(std::string_view home);

// The body to send for `r`: always platform, where, code, version, count and
// os; with `full` also message, stack (with the log tail before it), the os
// with its version, arch and the passport.
[[nodiscard]] base::Json Body(bool full, const Report& r);

// What `Send` did: how many reports went out, and why it stopped early.
struct Sent {
  int count = 0;
  std::optional<Error> err;
};

// Sends the pending reports of `dir`, oldest first, to `<url>/api/errors`
// with the bearer token; each is deleted once the control plane took it (a
// 2xx reply). Stops at the first failure: that report and the later ones
// stay. Unreadable records are deleted unsent. An empty URL or bearer sends
// nothing. A null `client` means one with an 8 s limit per request. Each
// body goes through `mask` first, when there is one.
[[nodiscard]] Sent Send(const Context& ctx, const std::string& dir, std::string_view url, std::string_view bearer,
                        bool full, const net::Client* client, const BodyFunc& mask = {});

// The system's product version (`/usr/bin/sw_vers -productVersion`,
// trimmed, within 2 s); empty when it cannot be found out.
[[nodiscard]] std::string osVersion();

// The runner's start-up step: collects the previous run's crash (logging
// what it found), arms the crash output and `Recovered`, and when records
// are waiting starts the one upload of this start on a background thread
// (no retry, no timer; full reports only with consent). Without a home
// folder it logs "crash: no home directory, panics will not be collected"
// and arms nothing. A null `logf` means silence. The upload passes each
// body through `mask`. Call once per process; call the returned operation
// when the entry returns.
[[nodiscard]] StopFunc Start(std::string_view version, std::string_view log_file, LineFunc logf, BodyFunc mask = {});

// The captured stack of the calling thread as the crash text shows it: a
// header line "thread <tid> [<state>]:", then per frame a function line
// (demangled) and a location line ("\t/path/of/object +0xOFFSET"). `skip`
// leaves out that many innermost frames besides this function's own.
// Allocates: not for signal handlers.
[[nodiscard]] std::string CaptureStack(int skip, std::string_view state);

// The text of a caught exception: what() of a std::exception, a thrown
// string or C string itself, a thrown number in decimal, else the name of
// its type.
[[nodiscard]] std::string DescribeException(const std::exception_ptr& e);

// The readable form of a mangled C++ name (the name itself when it is not
// one).
[[nodiscard]] std::string Demangle(const char* name);

// Formats raw return addresses as `CaptureStack` does, header included.
[[nodiscard]] std::string FormatStack(void* const* frames, int n, std::string_view state);

}  // namespace qvl::crash
