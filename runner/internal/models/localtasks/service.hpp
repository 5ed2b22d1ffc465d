// The local AI task service: a person hands a small coding task to a local
// model on one workspace; the service drives the model's tool loop in a
// background task, keeps a feed of events a client polls, records the task
// in the journal, stores each finished task as one private JSON file in
// its runs folder (at most 50 finished ones), and applies or rejects the
// proposal, refusing to write over files that changed since it was made.
//
//   auto svc = localtasks::NewService(runtime, localtasks::EngineCommands(client), {.RunsDir = dir});
//   auto view = svc->Start(ctx, {.Workspace = "proj", .Dir = folder, .Task = "fix the loader"});
//   auto later = svc->Get(view->id, view->nextSeq - 1);       // only the newer events
//   std::vector<std::string> changed;
//   auto written = svc->Apply(view->id, journal, &changed);   // ErrFilesChanged: `changed` names them
//
// One mutex guards every run; the model loop runs outside it and adds its
// events one at a time. An apply or reject holds its run for the whole
// decision, so a second decision in between is answered ErrDecided.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/base/json.hpp"
#include "platform/safego/safego.hpp"
#include "runner/internal/foundation/journal/store.hpp"
#include "runner/internal/models/localai/chat.hpp"
#include "runner/internal/models/localtasks/commands.hpp"
#include "runner/internal/models/localtasks/tools.hpp"

namespace qvl::localcompute {
class Pool;
}  // namespace qvl::localcompute

namespace qvl::localai {
class Runtime;
}  // namespace qvl::localai

namespace qvl::localtasks {

inline constexpr Sentinel ErrNoSuchTask{"no such task"};
inline constexpr Sentinel ErrStillRunning{"the task is still running; cancel it or wait for it to finish"};
inline constexpr Sentinel ErrNoChanges{"this task proposed no changes"};
inline constexpr Sentinel ErrDecided{"this task's proposal was already decided"};
// The kind of the conflict of an apply; its text names the paths.
inline constexpr Sentinel ErrFilesChanged{"files changed since the proposal"};
// The error of a record left running by a runner that ended.
inline constexpr std::string_view kRestarted = "the runner restarted while this task was running";

// How many finished runs are kept.
inline constexpr size_t kKeptRuns = 50;

// The labels of every command container a service starts: its runs folder,
// the service's own random mark, and the runner process it runs in
// (proc::FormatMark: id, start time and boot, so that neither a reused id
// nor a reboot passes for it). Several runners may share one home: a
// later service of the same folder ends what another mark left unless the
// runner that labelled it is another one and still runs; a container that
// names no runner (an older build's) ends as before.
inline constexpr std::string_view kRunsLabel = "qvl.local-ai.runs";
inline constexpr std::string_view kServiceLabel = "qvl.local-ai.service";
inline constexpr std::string_view kOwnerLabel = "qvl.local-ai.owner";

// The runtime's side that a task needs: the endpoint now (base and kind
// "container", "host" or "none") and the model to use when the request
// names none (the saved one, else the one the runtime reports).
struct ModelSource {
  std::function<std::pair<std::string, std::string>(const Context&)> endpoint;
  std::function<std::string(const Context&)> defaultModel;
};

// The runner's runtime as a model source.
[[nodiscard]] ModelSource RuntimeSource(std::shared_ptr<localai::Runtime> runtime);

struct ServiceConfig {
  std::string RunsDir;  // empty: nothing loaded or written
  int MaxSteps = 0;     // 0 or less: 16
  // The chat of an endpoint base URL; empty: an OllamaChat of that base.
  std::function<std::shared_ptr<localai::Chat>(const std::string& base)> NewChat;
  localcompute::Pool* Pool = nullptr;  // null: the shared pool
  SandboxImages Images = DefaultImages();
};

// One entry of a task's feed.
struct Event {
  int64_t seq = 0;
  std::string at;
  std::string kind;  // "message", "tool_call", "tool_result", "error", "done"
  int64_t step = 0;
  std::string tool;
  base::Json args;  // an object, or null
  std::string text;
  bool ok = false;
  int64_t durationMs = 0;
};

[[nodiscard]] base::Json ToJSON(const Event& e);
[[nodiscard]] Result<> FromJSON(const base::Json& v, Event& e);

// One task as stored.
struct Run {
  std::string id;
  std::string workspace;
  std::string workspacePath;
  std::string task;
  std::string model;
  std::string endpoint;
  std::string endpointKind;
  bool allowNetwork = false;
  std::string state;  // "running", "done", "failed", "cancelled"
  std::string summary;
  std::string error;
  std::vector<Event> events;
  std::vector<ProposedFile> files;
  std::string diff;
  std::string decision;  // "applied", "rejected" or ""
  std::string decidedAt;
  std::string createdAt;
  std::string updatedAt;
};

[[nodiscard]] base::Json ToJSON(const Run& r);
[[nodiscard]] Result<> FromJSON(const base::Json& v, Run& r);
// Reads one task record as the runs folder holds it (outside input: the
// file may be anything). Refuses a record whose id is not base 36.
[[nodiscard]] Result<Run> ParseRecord(std::string_view text);
// The most of one record file that is read back: a larger record would
// read as broken, and is never written.
inline constexpr size_t kMaxRecordBytes = size_t{64} << 20;
// Writes `run` as <id>.json in `dir` (0600, through a temporary file and a
// rename). A record past kMaxRecordBytes is refused (ErrTooLarge) before
// anything is written, so the record already there stays as it was.
[[nodiscard]] Result<> SaveRecord(const std::string& dir, const Run& run);
// Whether `id` is a task id: 1 to 20 digits and lower-case letters.
[[nodiscard]] bool ValidID(std::string_view id);

struct FileChange {
  std::string path;
  bool created = false;
  int64_t added = 0;
  int64_t removed = 0;
};

// What Start and Get answer; the endpoint URL is not shown.
struct View {
  std::string id, workspace, workspacePath, task, model, endpointKind;
  bool allowNetwork = false;
  std::string state, summary, error;
  std::vector<Event> events;
  int64_t nextSeq = 1;
  std::vector<FileChange> changes;
  std::string diff, decision, decidedAt, createdAt, updatedAt;
};

[[nodiscard]] base::Json ToJSON(const View& v);

struct Summary {
  std::string id, workspace, task, model, state;
  int64_t changes = 0;
  std::string decision, createdAt;
};

[[nodiscard]] base::Json ToJSON(const Summary& s);

struct StartRequest {
  std::string Workspace;
  std::string Dir;  // the workspace folder, links resolved
  std::string Task;
  std::string Model;  // empty: the runtime's
  bool AllowNetwork = false;
  std::shared_ptr<const journal::Appender> Journal;  // may be null
  // Called once when the task's work begins; its answer once it ends.
  std::function<std::function<void()>()> Busy;
};

class Service {
 public:
  Service(ModelSource models, std::shared_ptr<CommandEngine> engine, ServiceConfig cfg);
  // Closes the service.
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Accepts a task and starts it in the background; `ctx` serves only the
  // checks made before.
  [[nodiscard]] Result<View> Start(const Context& ctx, const StartRequest& req);
  // The task with the events after the first `after`.
  [[nodiscard]] Result<View> Get(std::string_view id, int64_t after);
  // Newest first.
  [[nodiscard]] std::vector<Summary> List();
  // Asks a running task to stop; a finished one is left as it is.
  [[nodiscard]] Result<> Cancel(std::string_view id);
  // Writes the proposal; ErrFilesChanged (with `conflicts` filled) when a
  // file changed since, and then nothing is written.
  [[nodiscard]] Result<std::vector<std::string>> Apply(std::string_view id,
                                                       const std::shared_ptr<const journal::Appender>& journal,
                                                       std::vector<std::string>* conflicts);
  [[nodiscard]] Result<> Reject(std::string_view id, const std::shared_ptr<const journal::Appender>& journal);

  // Cancels the running tasks and waits for their drives to record them;
  // later calls do nothing.
  void Close();

  // The clock (tests).
  void SetClock(std::function<base::Time()> now) { now_ = std::move(now); }

 private:
  struct Live;
  [[nodiscard]] std::string now() const;
  void emit(Live& live, Event e);
  void drive(const std::shared_ptr<Live>& live, const StartRequest& req, const Context& ctx);
  void record(const std::shared_ptr<const journal::Appender>& j, const Live& live, std::string id, std::string kind,
              std::string title, std::string body) const;
  void write(const Live& live);
  void prune();
  void load();
  [[nodiscard]] std::vector<std::shared_ptr<Live>> newestFirst() const;
  [[nodiscard]] Result<std::shared_ptr<Live>> decidable(std::string_view id);
  [[nodiscard]] View view(Live& live, int64_t after);

  // Ends the command containers that an earlier service of this runs
  // folder left (its runner ended while they ran), leaving those of a
  // service of another runner that still runs.
  void sweep(const std::shared_ptr<CommandEngine>& engine, const std::string& instance, const Context& ctx) const;

  ModelSource models_;
  std::shared_ptr<CommandEngine> engine_;
  ServiceConfig cfg_;
  std::function<base::Time()> now_;
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<Live>, std::less<>> runs_;
  std::pair<Context, std::function<void()>> life_;
  safego::Group drives_;
};

[[nodiscard]] std::unique_ptr<Service> NewService(ModelSource models, std::shared_ptr<CommandEngine> engine,
                                                  ServiceConfig cfg);

// The runs folder of the runner: "runs" in LOCAL_AI_STATE_DIR, else in
// "local-ai" under the product home.
[[nodiscard]] std::string RunnerRunsDir(std::string_view product_home);

// "this task" folded to one line: white space runs become one blank, ends
// trimmed, cut to `n` bytes followed by "...".
[[nodiscard]] std::string Fold(std::string_view text, size_t n);

}  // namespace qvl::localtasks
