// Phone jobs: whether a phone may run code on this computer at all, and the
// service that runs one phone job at a time in a throwaway copy of the
// person's own working copy.
//
//   pocketrun::Service svc{
//       .devices = std::make_shared<pocketrun::Devices>(path, pocketrun::ScreenAsker),
//       .scratch = "/tmp/qvl-pocket",
//       .copies = [&](const Context& ctx) { return upstreamFolders(ctx); },
//       .machine = "studio"};
//   auto result = svc.Run(ctx, device, name, job);
//   if (!result) {
//     if (auto refusal = pocketrun::RefusalOf(result.error())) { /* refusal->Code, refusal->Reason */ }
//   }
//
// Consent is an access right: a phone's device id is compared with the
// stored ones in constant time, the list of allowed phones is written 0600
// in a 0700 folder, and no id ever reaches a log line. A phone that was not
// allowed is asked about on this computer's screen, one question at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/base/json.hpp"
#include "platform/base/time.hpp"

namespace qvl::pocketrun {

// git's empty tree: the base of a project the phone builds from nothing.
inline constexpr std::string_view kEmptyTree = "4b825dc642cb6eb9a060e54bf8d69288fbee4904";

// The two named failures of the consent step. The second is the screen
// dialog's own (screenask::ErrNobody has the same text and is mapped here).
inline constexpr Sentinel ErrDenied{"denied on the computer"};
inline constexpr Sentinel ErrNobody{"nobody answered on the computer"};
inline constexpr Sentinel ErrNoDeviceID{"the phone did not say who it is"};
inline constexpr Sentinel ErrNoAsker{"this computer can not show a confirmation"};

// The refusal codes; an error of one of these kinds is a refusal whose
// reason is the error's own message.
inline constexpr Sentinel kDenied{"pocket_denied"};
inline constexpr Sentinel kNotConfirmed{"pocket_not_confirmed"};
inline constexpr Sentinel kNoRepo{"pocket_no_repo"};
inline constexpr Sentinel kNoCopy{"pocket_no_copy"};
inline constexpr Sentinel kPatch{"pocket_patch"};

// The kind of a patch step's error that the phone's input caused; Run
// turns it into the refusal "pocket_patch".
inline constexpr Sentinel ErrPatch{"the patch was refused"};

// One expected failure, as the phone shows it.
struct Refusal {
  std::string Code{};
  std::string Reason{};
};

// The refusal `err` carries, or nothing for a plain error.
[[nodiscard]] std::optional<Refusal> RefusalOf(const Error& err);
// An error that is the refusal `code` with `reason` as its text.
[[nodiscard]] Error Refuse(const Sentinel& code, std::string reason);

// One phone the person allowed.
struct Device {
  std::string ID{};
  std::string Name{};
  base::Time AllowedAt{};
};

// Puts a yes/no question about the phone named `name` to the person at this
// computer: allowed or not, or why nobody could answer.
using Asker = std::function<Result<bool>(const Context& ctx, std::string_view name)>;

// The on-screen asker: the machine's dialog with the title "Quorvel Pocket",
// given up after 90 s and never held longer than 95 s.
[[nodiscard]] Result<bool> ScreenAsker(const Context& ctx, std::string_view name);

// The question the screen shows for phone `name`.
[[nodiscard]] std::string Question(std::string_view name);

// The phone name as it is shown and stored: letters and digits of any
// script, spaces, "-", "." and "_", cut once 40 bytes are kept, trimmed;
// "a phone" when nothing is left.
[[nodiscard]] std::string PhoneName(std::string_view text);

// The allowed phones, kept in one file that is read again on every check.
class Devices {
 public:
  Devices(std::string path, Asker ask) : path_(std::move(path)), ask_(std::move(ask)) {}

  // No error when device `id` may run code here. A device not yet allowed
  // is asked about on the screen (one question at a time) and remembered
  // when allowed; ErrDenied when the person said no.
  [[nodiscard]] Result<> Ensure(const Context& ctx, std::string_view id, std::string_view name);
  // Whether `id` is a stored device (every stored id compared in constant
  // time, none skipped).
  [[nodiscard]] bool Allowed(std::string_view id) const;
  // The stored devices; a missing or unreadable file gives none (and an
  // unreadable one is kept as "<path>.broken" when a device is stored).
  [[nodiscard]] std::vector<Device> List() const;
  [[nodiscard]] const std::string& Path() const { return path_; }

 private:
  // `broken`, when given, is set when the file is there but does not read.
  [[nodiscard]] std::vector<Device> read(bool* broken = nullptr) const;
  [[nodiscard]] Result<> store(const Device& d);

  std::string path_;
  Asker ask_;
  mutable std::mutex mu_;  // each read and each read-modify-write of the file
  std::mutex asking_;      // one question on the screen at a time
};

// The devices file's text as a list; nothing for anything but a JSON array
// of device objects.
[[nodiscard]] std::vector<Device> ParseDevices(std::string_view text);

// The one request of a job.
struct WireRequest {
  std::string Method{};
  std::string URL{};
  std::map<std::string, std::string> Headers{};
  std::optional<std::string> Body{};
};

// What a phone sends to run.
struct Job {
  std::string BaseSHA{};
  std::string Patch{};
  std::string Entry{};
  WireRequest Request{};
  std::map<std::string, std::string> Vars{};
  std::vector<std::string> Secrets{};
  int64_t TimeoutMs = 0;
  std::string Repo{};
};

// Reads a job from decoded JSON.
[[nodiscard]] Result<Job> JobFromJSON(const base::Json& v);

struct WireResponse {
  int64_t Status = 0;
  std::map<std::string, std::string> Headers{};
  std::string Body{};
};

struct LogEntry {
  std::string Level{};
  int64_t At = 0;
  std::string Message{};
};

struct SourceLocation {
  std::string File{};
  int64_t Line = 0;
  int64_t Column = 0;
  std::string Text{};
};

struct RunError {
  std::string Kind{};
  std::string Message{};
  std::string Stack{};
  std::optional<SourceLocation> At{};
};

struct Typecheck {
  bool Ok = false;
  std::vector<std::string> Errors{};
  std::string Skipped{};
  int64_t Ms = 0;
};

struct Build {
  int64_t Ms = 0;
};

// What a job gave.
struct JobResult {
  std::string Placement = "computer";
  std::string Parity = "real-runtime";
  std::optional<WireResponse> Response{};
  std::vector<LogEntry> Logs{};
  std::optional<RunError> Error{};
  int64_t Ms = 0;
  std::optional<pocketrun::Build> Build{};
  std::optional<pocketrun::Typecheck> Typecheck{};
  std::string Machine{};
};

[[nodiscard]] base::Json ToJSON(const JobResult& r);

// The throwaway copy a job runs in; Close removes it.
struct Copy {
  std::string Dir{};
  std::function<void()> Cleanup{};
  void Close() {
    if (Cleanup) std::exchange(Cleanup, nullptr)();
  }
};

// Makes the copy of `local` at `base` with `patch` applied, in `scratch`.
// An error of kind ErrPatch is the phone's fault; its text is the reason.
using PreparePatch = std::function<Result<Copy>(const Context& ctx, const std::string& local,
                                                const std::string& base, const std::string& patch,
                                                const std::string& scratch)>;
// Runs `job` in the copy `dir` (`local` lends packages and tools).
using ExecuteJob =
    std::function<Result<JobResult>(const Context& ctx, const std::string& dir, const std::string& local, const Job& job)>;

// A repository address in one normal form, host/owner/repo in lower case;
// empty when the address names no repository. The scp-like, ssh and https
// forms of one repository give the same key.
[[nodiscard]] std::string RepoKey(std::string_view address);

// Runs phone jobs, one at a time.
struct Service {
  std::shared_ptr<pocketrun::Devices> devices{};
  // The folder of the copies and their patch files.
  std::string scratch{};
  // Remote address to the folder of this computer's working copy of it.
  std::function<Result<std::map<std::string, std::string>>(const Context&)> copies{};
  // This computer's label in messages and results.
  std::string machine{};
  // The patch and run steps; a job fails with a plain error without them.
  PreparePatch prepare{};
  ExecuteJob execute{};

  // No error when the phone may run code here, else the refusal
  // "pocket_denied" or "pocket_not_confirmed".
  [[nodiscard]] Result<> ensure(const Context& ctx, std::string_view device, std::string_view name) const;
  // Checks the phone, finds the copy of the job's repository, then patches
  // and runs under the one-job lock. Expected failures are refusals.
  [[nodiscard]] Result<JobResult> Run(const Context& ctx, std::string_view device, std::string_view name,
                                      const Job& job);
  // The folder of this computer's copy of `repo`, or the refusal
  // "pocket_no_repo" or "pocket_no_copy".
  [[nodiscard]] Result<std::string> copyOf(const Context& ctx, std::string_view repo) const;

  // One job patched and run at a time, across all phones.
  std::shared_ptr<std::mutex> mu = std::make_shared<std::mutex>();
};

}  // namespace qvl::pocketrun
