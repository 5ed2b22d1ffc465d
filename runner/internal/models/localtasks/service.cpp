/*
 * Runs small coding tasks on a local model and keeps each as a run in a map guarded by one mutex.
 * Start validates the request, publishes a run and hands it to a background drive, whose hooks
 * append feed events while the tool loop works. When the loop ends, the drive stores proposal,
 * diff and final state in one locked step and saves the record. Clients poll Get; Apply and Reject
 * first claim a finished run through decidable, then record the decision. Construction loads saved
 * records before clearing leftover containers, and Close cancels the drives and waits for them.
 */
#include "runner/internal/models/localtasks/service.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>

#include "platform/base/beneath.hpp"
#include "platform/base/crypto.hpp"
#include "platform/base/files.hpp"
#include "platform/base/json_fields.hpp"
#include "platform/base/json_map.hpp"
#include "platform/base/text.hpp"
#include "platform/base/time.hpp"
#include "platform/base/unmarshal_as.hpp"
#include "platform/proc/marked.hpp"
#include "platform/proc/proc.hpp"
#include "runner/internal/foundation/secretmask/secretmask.hpp"
#include "runner/internal/models/localai/classes.hpp"
#include "runner/internal/models/localai/runtime.hpp"
#include "runner/internal/models/localcompute/localcompute.hpp"
#include "runner/internal/models/localtasks/loop.hpp"

namespace qvl::localtasks {
namespace {

using base::Json;

// Counted in code points, while the three limits below count bytes. Start's refusal text spells
// out 8000, so both have to change together.
constexpr size_t kMaxTaskChars = 8000;
constexpr size_t kArgCut = 2000;
constexpr size_t kFeedCut = 6000;
constexpr size_t kJournalBody = 4000;

template <class T>
Json list(const std::vector<T>& items) {
  Json out = Json::array();
  for (const T& i : items) out.push_back(ToJSON(i));
  return out;
}

// Keeps empty texts out of the output, so a reader has to treat a missing member as the empty
// string.
void putIf(Json& j, std::string_view key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}

// The arguments as the feed shows them: long top-level texts cut.
Json feedArgs(const Json& args) {
  Json out = Json::object();
  for (const auto& [k, v] : args.as_object()) {
    // Sizes are bytes: a 5000-byte text becomes its first 2000 bytes plus "...", 2003 in all. Only
    // strings directly in the object are cut; longer ones nested in arrays or objects pass whole.
    if (v.is_string() && v.as_string().size() > kArgCut) {
      out[k] = v.as_string().substr(0, kArgCut) + "...";
    } else {
      out[k] = v;
    }
  }
  return out;
}

// Picks the one argument that names a call best, for its journal title. The order is the priority,
// and empty or non-string values are passed over: {"path": "", "query": "foo"} gives "foo".
std::string argSummary(const Json& args) {
  for (std::string_view key : {"path", "query", "command"}) {
    const Json* v = args.find(key);
    if (v != nullptr && v->is_string() && !v->as_string().empty()) return Fold(v->as_string(), 120);
  }
  return "";
}

// Renders each file's diff on its own so that the counts belong to that file. If a diff cannot be
// rendered, the file is still listed, with 0 added and 0 removed.
std::vector<FileChange> changesOf(const std::vector<ProposedFile>& files) {
  std::vector<FileChange> out;
  for (const ProposedFile& f : files) {
    FileChange c{.path = f.path, .created = !f.existed, .added = 0, .removed = 0};
    if (auto d = UnifiedDiff(Context::Background(), {f})) {
      for (const std::string& line : base::Split(*d, "\n")) {
        if (line.starts_with("+++") || line.starts_with("---")) continue;
        if (line.starts_with("+")) ++c.added;
        if (line.starts_with("-")) ++c.removed;
      }
    }
    out.push_back(std::move(c));
  }
  return out;
}

}  // namespace

// The in-memory side of a task. Its identity, workspace, model and endpoint are fixed once Start
// has published it, so they may be read without the lock; state, events, files and decision change
// later and need the service's mutex.
struct Service::Live {
  Run run;
  // Set only while the drive can be stopped; empty for a finished run and for one loaded from
  // disk, which makes Cancel a no-op there.
  std::function<void()> cancel;
  // True from the moment decidable claims the run until the decision is recorded or given up. It
  // is not part of the saved record, so a claim does not survive a restart.
  bool deciding = false;
  // Numbers the calls from 1; the number becomes the last part of a tool call's journal id.
  int64_t toolCalls = 0;
  // A cache of the per-file counts, since computing them renders a diff per file. Unset means not
  // computed yet, which is different from an empty list.
  std::optional<std::vector<FileChange>> changes;
};

// ---- records ----

Json ToJSON(const Event& e) {
  // These three members are written for every event; the rest appear only when they carry
  // something. A refused tool result therefore has no "ok" member at all, and the closing "done"
  // event has no "step".
  Json j{{"seq", e.seq}, {"at", e.at}, {"kind", e.kind}};
  if (e.step != 0) j["step"] = e.step;
  putIf(j, "tool", e.tool);
  if (e.args.is_object() && !e.args.empty()) j["args"] = e.args;
  putIf(j, "text", e.text);
  if (e.ok) j["ok"] = true;
  if (e.durationMs != 0) j["durationMs"] = e.durationMs;
  return j;
}

Result<> FromJSON(const Json& v, Event& e) {
  base::ObjectMapper m(v, "Event");
  m.Map("seq", e.seq).Map("at", e.at).Map("kind", e.kind).Map("step", e.step).Map("tool", e.tool);
  m.Map("args", e.args).Map("text", e.text).Map("ok", e.ok).Map("durationMs", e.durationMs);
  return m.Done();
}

// A run's members, in the order they are written.
constexpr auto kRunFields = base::JsonFields(
    base::Key("id", &Run::id), base::Key("workspace", &Run::workspace), base::Key("workspacePath", &Run::workspacePath),
    base::Key("task", &Run::task), base::Key("model", &Run::model), base::Key("endpoint", &Run::endpoint),
    base::Key("endpointKind", &Run::endpointKind), base::Key("allowNetwork", &Run::allowNetwork),
    base::Key("state", &Run::state), base::OmitEmpty("summary", &Run::summary), base::OmitEmpty("error", &Run::error),
    base::Key("events", &Run::events), base::OmitEmpty("files", &Run::files), base::OmitEmpty("diff", &Run::diff),
    base::OmitEmpty("decision", &Run::decision), base::OmitEmpty("decidedAt", &Run::decidedAt),
    base::Key("createdAt", &Run::createdAt), base::Key("updatedAt", &Run::updatedAt));

// Writing and reading share the one field table above, so a member added there is both saved and
// loaded, and one left out is lost at a restart.
Json ToJSON(const Run& r) { return base::EncodeFields(r, kRunFields); }

Result<> FromJSON(const Json& v, Run& r) { return base::DecodeFields(v, r, "Run", kRunFields); }

// Ids become file names, and this alphabet has no dot or slash, so a valid id cannot lead out of
// the runs folder. Twenty characters leave room to spare: the largest 64-bit number takes 13
// digits in base 36.
bool ValidID(std::string_view id) {
  if (id.empty() || id.size() > 20) return false;
  return std::all_of(id.begin(), id.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'); });
}

Result<Run> ParseRecord(std::string_view text) {
  auto r = base::UnmarshalAs<Run>(text);
  if (!r) return Fail(r.error());
  // A record with an empty id is refused here too. The check has to come before the run enters the
  // map, because saving and pruning build file names from the id.
  if (!ValidID(r->id)) return Failf("task record without a task id");
  return r;
}

Json ToJSON(const View& v) {
  Json j{{"id", v.id},
         {"workspace", v.workspace},
         {"workspacePath", v.workspacePath},
         {"task", v.task},
         {"model", v.model},
         {"endpointKind", v.endpointKind},
         {"allowNetwork", v.allowNetwork},
         {"state", v.state}};
  putIf(j, "summary", v.summary);
  putIf(j, "error", v.error);
  // Events and changes are written even when empty, as [], so a client can loop over them without
  // a presence check; the empty texts around them are left out.
  j["events"] = list(v.events);
  j["nextSeq"] = v.nextSeq;
  Json changes = Json::array();
  for (const FileChange& c : v.changes) {
    changes.push_back(Json{{"path", c.path}, {"created", c.created}, {"added", c.added}, {"removed", c.removed}});
  }
  j["changes"] = std::move(changes);
  putIf(j, "diff", v.diff);
  putIf(j, "decision", v.decision);
  putIf(j, "decidedAt", v.decidedAt);
  j["createdAt"] = v.createdAt;
  j["updatedAt"] = v.updatedAt;
  return j;
}

Json ToJSON(const Summary& s) {
  Json j{{"id", s.id}, {"workspace", s.workspace}, {"task", s.task}, {"model", s.model}, {"state", s.state},
         {"changes", s.changes}};
  putIf(j, "decision", s.decision);
  j["createdAt"] = s.createdAt;
  return j;
}

// The limit is in bytes and excludes the dots, so the result can be n + 3 long. With n = 7, "
// fix\n the  loader " first becomes "fix the loader" and then "fix the..."; a text of exactly n
// bytes stays whole.
std::string Fold(std::string_view text, size_t n) {
  std::string out = base::Join(base::Fields(text), " ");
  if (out.size() > n) out = out.substr(0, n) + "...";
  return out;
}

// A variable holding only blanks counts as unset. With LOCAL_AI_STATE_DIR=/srv/ai the result is
// /srv/ai/runs.
std::string RunnerRunsDir(std::string_view product_home) {
  std::string dir = base::TrimSpace(proc::Getenv("LOCAL_AI_STATE_DIR"));
  if (dir.empty()) dir = base::Join(product_home, "local-ai");
  return base::Join(dir, "runs");
}

// Both functions share ownership of the runtime, so it lives as long as the source does. They ask
// it at each call, so a changed model setting applies to the next task without a new service.
ModelSource RuntimeSource(std::shared_ptr<localai::Runtime> runtime) {
  return {.endpoint = [runtime](const Context& ctx) { return runtime->Endpoint(ctx); },
          .defaultModel = [runtime](const Context& ctx) {
            std::string m = base::TrimSpace(runtime->Settings().model);
            // The runtime's status is asked for only when no model is saved.
            return m.empty() ? runtime->Status(ctx).model : m;
          }};
}

// ---- the service ----

namespace {

// The engine as the tasks of one service use it: each command container
// carries the service's labels.
class MarkedEngine final : public CommandEngine {
 public:
  MarkedEngine(std::shared_ptr<CommandEngine> inner, std::map<std::string, std::string> labels)
      : inner_(std::move(inner)), labels_(std::move(labels)) {}
  Result<bool> HasImage(const Context& ctx, std::string_view ref) override { return inner_->HasImage(ctx, ref); }
  Result<> PullImage(const Context& ctx, std::string_view ref) override { return inner_->PullImage(ctx, ref); }
  Result<docker::RunResult> RunOnce(const Context& ctx, const docker::RunSpec& spec) override {
    // The caller's spec is const, so the labels go on a copy. A label of the same name already in
    // the spec is overwritten, which keeps the marks that sweep looks for reliable.
    docker::RunSpec marked = spec;
    for (const auto& [k, v] : labels_) marked.Labels[k] = v;
    return inner_->RunOnce(ctx, marked);
  }
  Result<std::vector<docker::LabeledContainer>> Labeled(const Context& ctx, std::string_view label) override {
    return inner_->Labeled(ctx, label);
  }
  Result<> Remove(const Context& ctx, std::string_view id) override { return inner_->Remove(ctx, id); }

 private:
  std::shared_ptr<CommandEngine> inner_;
  std::map<std::string, std::string> labels_;
};

}  // namespace

Service::Service(ModelSource models, std::shared_ptr<CommandEngine> engine, ServiceConfig cfg)
    : models_(std::move(models)),
      cfg_(std::move(cfg)),
      now_([] { return base::Time::Now(); }),
      life_(WithCancel(Context::Background())) {
  // The default is filled in once here, so drive can pass MaxSteps on unchecked.
  if (cfg_.MaxSteps <= 0) cfg_.MaxSteps = 16;
  // Loading comes before any background work starts and before Start can be called, so new ids are
  // checked against the saved ones.
  load();
  // Without a runs folder there is nothing that ties containers to a later service, so in that
  // case the engine is used as given, with no labels and no sweep.
  if (engine && !cfg_.RunsDir.empty()) {
    const std::string instance = base::RandomHex(16);
    std::map<std::string, std::string> labels{{std::string(kRunsLabel), cfg_.RunsDir},
                                              {std::string(kServiceLabel), instance}};
    // Without a record of this process the containers name no owner, and
    // are anyone's leftovers once this service is gone, as an older
    // build's are.
    if (auto self = proc::MarkProcess(::getpid())) labels[std::string(kOwnerLabel)] = proc::FormatMark(*self);
    engine_ = std::make_shared<MarkedEngine>(engine, std::move(labels));
    // In the background: the engine may be slow to answer or absent, and
    // the containers of this service carry its own mark, so none of them
    // is taken for a leftover.
    drives_.Go(life_.first, "local-ai/sweep", [this, engine, instance](const Context& c) {
      sweep(engine, instance, c);
      return Ok();
    });
  } else {
    engine_ = std::move(engine);
  }
}

// Removes a labelled container only if it belongs to this runs folder, carries a mark other than
// this service's, and names no owner that is another live process. A failed listing ends the sweep
// quietly, and a failed removal does not stop the next one.
void Service::sweep(const std::shared_ptr<CommandEngine>& engine, const std::string& instance,
                    const Context& ctx) const {
  auto found = engine->Labeled(ctx, kRunsLabel);
  if (!found) return;
  for (const docker::LabeledContainer& c : *found) {
    const auto runs = c.Labels.find(std::string(kRunsLabel));
    const auto mark = c.Labels.find(std::string(kServiceLabel));
    // The listing matches on the label's name alone, so containers of other runs folders show up
    // too and are passed over here.
    if (runs == c.Labels.end() || runs->second != cfg_.RunsDir) continue;
    if (mark != c.Labels.end() && mark->second == instance) continue;
    // Another runner's service, in a runner that still runs: its own to
    // end. A container outlives a reboot, which the owner's boot id tells.
    if (const auto owner = c.Labels.find(std::string(kOwnerLabel)); owner != c.Labels.end()) {
      // An owner text that cannot be parsed protects nothing: the container is then treated like
      // one without an owner.
      if (auto m = proc::ParseMark(owner->second); m && proc::HeldByAnother(*m)) continue;
    }
    (void)engine->Remove(ctx, c.ID);
  }
}

Service::~Service() { Close(); }

// Cancelling comes first because the wait would otherwise last until each model loop finished by
// itself. The wait has to end before the members go away, since the drives and their hooks hold a
// bare pointer to the service.
void Service::Close() {
  life_.second();
  (void)drives_.Wait();
}

std::unique_ptr<Service> NewService(ModelSource models, std::shared_ptr<CommandEngine> engine, ServiceConfig cfg) {
  return std::make_unique<Service>(std::move(models), std::move(engine), std::move(cfg));
}

std::string Service::now() const { return base::FormatRFC3339(now_().Local()); }

// Takes the lock itself, so it must not be called with the lock held. Events are only ever
// appended, which keeps seq equal to the index plus one: the first is 1, and view relies on that
// to slice the feed.
void Service::emit(Live& live, Event e) {
  std::lock_guard lock(mu_);
  e.seq = static_cast<int64_t>(live.run.events.size()) + 1;
  e.at = now();
  live.run.updatedAt = e.at;
  live.run.events.push_back(std::move(e));
}

// Takes no lock and may be called without it: of the run it reads only the workspace name and
// path, which do not change after Start. A null journal makes it do nothing.
void Service::record(const std::shared_ptr<const journal::Appender>& j, const Live& live, std::string id,
                     std::string kind, std::string title, std::string body) const {
  if (!j) return;
  journal::Event ev;
  ev.ID = std::move(id);
  ev.At = now();
  ev.Source = "local-ai";
  ev.Kind = std::move(kind);
  ev.Project = live.run.workspace;
  ev.ProjectPath = live.run.workspacePath;
  // What leaves the task record for the journal (and its mirror) is masked
  // first; the private record keeps the text as the tools gave it.
  ev.Title = secretmask::Mask(title).text;
  std::string masked = secretmask::Mask(body).text;
  // The cut comes after the masking: done first, it could split a secret in two and leave a half
  // that the mask no longer recognises.
  if (masked.size() > kJournalBody) masked = masked.substr(0, kJournalBody) + "\n[truncated]";
  ev.Body = std::move(masked);
  (void)j->Append(ev);
}

// Refuses bad input before a run exists, so a failed start leaves neither a record nor a journal
// entry. The endpoint and default model are asked for outside the lock, because these calls may be
// slow and would hold up every poll.
Result<View> Service::Start(const Context& ctx, const StartRequest& req) {
  const std::string task = base::TrimSpace(req.Task);
  if (task.empty()) return Failf("task is required");
  if (base::RuneCount(task) > kMaxTaskChars) return Failf("task is longer than 8000 characters");
  // A source without an endpoint function is treated as kind "none" and ends in the same refusal
  // as a missing server.
  auto [base_url, kind] = models_.endpoint ? models_.endpoint(ctx) : std::pair<std::string, std::string>{"", "none"};
  if (kind == "none" || base_url.empty()) {
    return Failf("no local model server is running: start the local model container, or start Ollama on this machine");
  }
  std::string model = base::TrimSpace(req.Model);
  if (model.empty() && models_.defaultModel) model = base::TrimSpace(models_.defaultModel(ctx));
  if (!localai::validModel(model)) {
    const std::vector<localai::Class> classes = localai::Classes();
    const std::string tag = classes.empty() ? std::string() : classes.back().Light.Tag;
    return Fail(Error("no model chosen and none is downloaded; run `ollama pull " + tag +
                      "`, or ask `qvl machine models` what this machine can carry"));
  }
  auto live = std::make_shared<Live>();
  {
    std::lock_guard lock(mu_);
    int64_t ns = now_().UnixNano();
    // The id is the clock's nanoseconds in base 36; a present-day value near 1.7e18 gives 12
    // digits. If two starts read the same time, the number is raised until it is free, and the
    // lock keeps that search and the insertion together.
    std::string id = base::FormatUint(static_cast<uint64_t>(ns), 36);
    while (runs_.contains(id)) id = base::FormatUint(static_cast<uint64_t>(++ns), 36);
    const std::string at = now();
    live->run = Run{.id = id,
                    .workspace = req.Workspace,
                    .workspacePath = req.Dir,
                    .task = task,
                    .model = model,
                    .endpoint = base_url,
                    .endpointKind = kind,
                    .allowNetwork = req.AllowNetwork,
                    .state = "running",
                    .summary = "",
                    .error = "",
                    .events = {},
                    .files = {},
                    .diff = "",
                    .decision = "",
                    .decidedAt = "",
                    .createdAt = at,
                    .updatedAt = at};
    runs_[id] = live;
  }
  // The task's context hangs off the service's life, not off the caller's: the request may end
  // while the task goes on, and Close still stops it.
  auto [task_ctx, cancel] = WithCancel(life_.first);
  {
    std::lock_guard lock(mu_);
    live->cancel = cancel;
  }
  record(req.Journal, *live, "local-ai-" + live->run.id, "task",
         "Local AI task on " + req.Workspace + ": " + Fold(task, 80),
         "model " + model + " via " + kind + " Ollama; network for commands " + (req.AllowNetwork ? "on" : "off"));
  // The closure copies the request and shares the run, so both outlive this call. Because that
  // copy lasts until drive returns, the hooks inside drive may refer to it.
  drives_.Go(task_ctx, "local-ai/task", [this, live, req](const Context& c) {
    drive(live, req, c);
    return Ok();
  });
  // The drive may already have added events by now, so this answer can hold some; its nextSeq
  // tells the client where to go on.
  std::lock_guard lock(mu_);
  return view(*live, 0);
}

// Runs on a background task from the first model call to the saved record. It takes the lock only
// for short copies and updates, so that polls and cancels get through while the model works.
void Service::drive(const std::shared_ptr<Live>& live, const StartRequest& req, const Context& ctx) {
  std::string endpoint, model, workspace, task, id;
  {
    std::lock_guard lock(mu_);
    endpoint = live->run.endpoint;
    model = live->run.model;
    workspace = live->run.workspace;
    task = live->run.task;
    id = live->run.id;
  }
  std::function<void()> busy_end = req.Busy ? req.Busy() : nullptr;
  Tools tools(req.Dir, engine_, req.AllowNetwork, cfg_.Images);
  std::shared_ptr<localai::Chat> chat =
      cfg_.NewChat ? cfg_.NewChat(endpoint) : std::make_shared<localai::OllamaChat>(endpoint);
  localcompute::Pool& pool = cfg_.Pool != nullptr ? *cfg_.Pool : localcompute::SharedPool();
  Json last_args = Json::object();
  LoopHooks hooks;
  hooks.acquire = [&pool](const Context& c) -> Result<std::function<void()>> {
    auto lease = pool.Acquire(c, true);
    if (!lease) return Fail(lease.error());
    return std::function<void()>(std::move(*lease));
  };
  hooks.onMessage = [this, live](int step, const std::string& text) {
    if (text.empty()) return;
    emit(*live, Event{.seq = 0, .at = "", .kind = "message", .step = step, .tool = "", .args = nullptr, .text = text,
                      .ok = false, .durationMs = 0});
  };
  // Counts the call and keeps its arguments before the result arrives, because the result hook is
  // given neither and needs both for its journal entry.
  hooks.onCall = [this, live, &last_args](int step, const std::string& tool, const Json& args) {
    {
      std::lock_guard lock(mu_);
      ++live->toolCalls;
    }
    last_args = args;
    emit(*live, Event{.seq = 0, .at = "", .kind = "tool_call", .step = step, .tool = tool, .args = feedArgs(args),
                      .text = "", .ok = false, .durationMs = 0});
  };
  // The feed gets up to 6000 bytes of the answer, while the journal gets the full text, which
  // record masks and cuts by its own limit. A refused call shows the error's message in place of
  // an answer.
  hooks.onResult = [this, live, &last_args, &req, id](int step, const std::string& tool, const std::string& answer,
                                                       const Error* err, std::chrono::milliseconds took) {
    const std::string full = err != nullptr ? err->Message() : answer;
    std::string shown = full;
    if (shown.size() > kFeedCut) shown = shown.substr(0, kFeedCut) + "\n[truncated in the feed]";
    emit(*live, Event{.seq = 0, .at = "", .kind = "tool_result", .step = step, .tool = tool, .args = nullptr,
                      .text = shown, .ok = err == nullptr, .durationMs = took.count()});
    int64_t n = 0;
    {
      std::lock_guard lock(mu_);
      n = live->toolCalls;
    }
    std::string title = tool;
    if (std::string s = argSummary(last_args); !s.empty()) title += " " + s;
    if (err != nullptr) title += " (refused)";
    record(req.Journal, *live, fmt::format("local-ai-{}-{}", id, n), "tool", title, full);
  };
  auto answer = RunLoop(ctx, *chat, model, workspace, task, tools, cfg_.MaxSteps, hooks);
  // Collected however the loop ended, so a failed or cancelled run that had already proposed files
  // can still be applied or rejected.
  std::vector<ProposedFile> files = tools.Proposals();
  tools.RemoveScratch();
  if (busy_end) busy_end();
  // The task's own context may be cancelled by now, so the diff is rendered under a fresh one; a
  // cancelled run keeps its diff that way.
  auto diff = UnifiedDiff(Context::Background(), files);
  std::string state = "done";
  std::string error;
  if (!answer) {
    // Both conditions are needed: a cancel error while this task's context is still live came from
    // somewhere else and counts as a failure.
    if (Is(answer.error(), ErrCanceled) && ctx.Done()) {
      state = "cancelled";
    } else {
      state = "failed";
      error = answer.error().Message();
    }
  }
  // Only fills an empty error and leaves the state alone, so a run can be "done" and still carry
  // this message.
  if (!diff && error.empty()) error = "could not render the diff: " + diff.error().Message();
  // Worked out before the lock is taken, since it renders one diff per file.
  std::vector<FileChange> changes = changesOf(files);
  int64_t calls = 0;
  {
    std::lock_guard lock(mu_);
    calls = live->toolCalls;
  }
  const std::string summary = answer ? *answer : std::string();
  std::string body = fmt::format("state {}, {} tool calls, {} files proposed", state, calls, files.size());
  if (!summary.empty()) body += "\n\n" + summary;
  if (!error.empty()) body += "\n\nerror: " + error;
  record(req.Journal, *live, "local-ai-" + id, "task",
         "Local AI task on " + workspace + " " + state + ": " + Fold(task, 80), body);
  // From here to the end all results change under one lock, so a poll that sees a final state also
  // finds the files, the diff and the closing event.
  std::lock_guard lock(mu_);
  Run& r = live->run;
  r.files = std::move(files);
  r.diff = diff ? *diff : std::string();
  r.summary = summary;
  r.error = error;
  live->changes = std::move(changes);
  // Repeats the work of emit because the lock is already held and the mutex is not recursive.
  auto add = [&](std::string kind, std::string text) {
    Event e{.seq = static_cast<int64_t>(r.events.size()) + 1, .at = now(), .kind = std::move(kind), .step = 0,
            .tool = "", .args = nullptr, .text = std::move(text), .ok = false, .durationMs = 0};
    r.updatedAt = e.at;
    r.events.push_back(std::move(e));
  };
  if (state == "failed") add("error", error);
  add("done", state);
  // Set before the record is written, so the file holds the final state and prune no longer takes
  // this run for a running one.
  r.state = state;
  live->cancel = nullptr;
  write(*live);
}

// Expects the lock to be held. It is not const because it may fill the cache of changes.
View Service::view(Live& live, int64_t after) {
  const Run& r = live.run;
  View v{.id = r.id,
         .workspace = r.workspace,
         .workspacePath = r.workspacePath,
         .task = r.task,
         .model = r.model,
         .endpointKind = r.endpointKind,
         .allowNetwork = r.allowNetwork,
         .state = r.state,
         .summary = r.summary,
         .error = r.error,
         .events = {},
         .nextSeq = static_cast<int64_t>(r.events.size()) + 1,
         .changes = {},
         .diff = r.diff,
         .decision = r.decision,
         .decidedAt = r.decidedAt,
         .createdAt = r.createdAt,
         .updatedAt = r.updatedAt};
  if (after < 0) after = 0;
  // `after` is a count of events already seen: with 5 events, 2 returns numbers 3 to 5 and nextSeq
  // 6, and 5 or more returns none. Negative values were raised to 0 and give the whole feed.
  if (after < static_cast<int64_t>(r.events.size())) {
    v.events.assign(r.events.begin() + after, r.events.end());
  }
  if (r.state != "running") {
    // The proposal no longer changes once the drive has ended.
    if (!live.changes) live.changes = changesOf(r.files);
    v.changes = *live.changes;
  }
  return v;
}

Result<View> Service::Get(std::string_view id, int64_t after) {
  std::lock_guard lock(mu_);
  auto it = runs_.find(id);
  if (it == runs_.end()) return Fail(Error(ErrNoSuchTask));
  return view(*it->second, after);
}

// Expects the lock to be held. It returns shared pointers, so prune can erase from the map while
// walking the list.
std::vector<std::shared_ptr<Service::Live>> Service::newestFirst() const {
  std::vector<std::shared_ptr<Live>> all;
  for (const auto& [id, live] : runs_) all.push_back(live);
  std::sort(all.begin(), all.end(), [](const auto& a, const auto& b) {
    // The id follows the time in the key, so runs with the same creation time still have a fixed
    // order.
    return a->run.createdAt + a->run.id > b->run.createdAt + b->run.id;
  });
  return all;
}

std::vector<Summary> Service::List() {
  std::lock_guard lock(mu_);
  std::vector<Summary> out;
  for (const auto& live : newestFirst()) {
    const Run& r = live->run;
    out.push_back(Summary{.id = r.id,
                          .workspace = r.workspace,
                          .task = Fold(r.task, 160),
                          .model = r.model,
                          .state = r.state,
                          .changes = static_cast<int64_t>(r.files.size()),
                          .decision = r.decision,
                          .createdAt = r.createdAt});
  }
  return out;
}

// Only signals: the run stays "running" until its drive notices and records the end. An unknown id
// is an error, a finished task is not.
Result<> Service::Cancel(std::string_view id) {
  std::function<void()> cancel;
  {
    std::lock_guard lock(mu_);
    auto it = runs_.find(id);
    if (it == runs_.end()) return Fail(Error(ErrNoSuchTask));
    cancel = it->second->cancel;
  }
  // Called on a copy outside the lock, so whatever cancelling sets off can take the lock, and the
  // drive may clear its own copy meanwhile.
  if (cancel) cancel();
  return Ok();
}

// Checks and claims in one locked step, so of two decisions arriving together only one gets
// through. Whoever receives the run must clear `deciding` again, on success and on failure.
Result<std::shared_ptr<Service::Live>> Service::decidable(std::string_view id) {
  std::lock_guard lock(mu_);
  auto it = runs_.find(id);
  if (it == runs_.end()) return Fail(Error(ErrNoSuchTask));
  Live& live = *it->second;
  if (live.run.state == "running") return Fail(Error(ErrStillRunning));
  if (live.run.files.empty()) return Fail(Error(ErrNoChanges));
  // A decision under way holds the run until it is recorded or given up.
  if (!live.run.decision.empty() || live.deciding) return Fail(Error(ErrDecided));
  live.deciding = true;
  return it->second;
}

// Works in two passes: the first checks every file and collects all conflicts, the second writes.
// Disk work happens outside the lock, and the claim from decidable keeps a second decision away
// meanwhile.
Result<std::vector<std::string>> Service::Apply(std::string_view id,
                                                const std::shared_ptr<const journal::Appender>& journal,
                                                std::vector<std::string>* conflicts) {
  auto held = decidable(id);
  if (!held) return Fail(held.error());
  std::shared_ptr<Live> live = *held;
  std::vector<ProposedFile> files;
  std::string folder;
  {
    std::lock_guard lock(mu_);
    files = live->run.files;
    folder = live->run.workspacePath;
  }
  // Every failing exit after the claim has to go through here; a plain return would leave the run
  // answering ErrDecided until a restart.
  auto give_up = [&](Error err) -> Result<std::vector<std::string>> {
    std::lock_guard lock(mu_);
    live->deciding = false;
    return Fail(std::move(err));
  };
  std::vector<GuardedPath> places;
  std::vector<std::string> changed;
  for (const ProposedFile& f : files) {
    // The record keeps a proposal as JSON text, which cannot hold bytes that
    // are not UTF-8: read back after a restart, such a file's proposal no
    // longer matches the hash taken of it, and its content would be written
    // with those bytes replaced.
    if (f.existed && hashOf(f.original) != f.origHash) {
      return give_up(Error(fmt::format("the saved proposal for {} could not keep the file's bytes (it is not UTF-8 "
                                       "text), nothing was written: run the task again",
                                       f.path)));
    }
    auto g = safePath(folder, f.path, false);
    if (!g) return give_up(g.error());
    if (g->rel.empty()) return give_up(ToolError(fmt::format("{} is a directory", f.path)));
    // A file that existed but was deleted or can no longer be read also counts as changed, since
    // there is no text whose hash could match.
    auto now_text = base::ReadFileBeneath(g->root, g->rel, kMaxFileBytes);
    // A new file's place must still be empty: whatever is there now, also
    // a file too large to read, was put there since, and is not replaced.
    const bool conflict = f.existed ? (!now_text || hashOf(*now_text) != f.origHash)
                                    : (now_text.has_value() || !Is(now_text.error(), ErrNotExist));
    if (conflict) changed.push_back(f.path);
    // Added once per file in the same order, so places[i] in the write pass belongs to files[i].
    places.push_back(std::move(*g));
  }
  if (!changed.empty()) {
    if (conflicts != nullptr) *conflicts = changed;
    return give_up(Error("these files changed since the proposal was made, nothing was written: " +
                             base::Join(changed, ", "),
                         ErrFilesChanged));
  }
  std::vector<std::string> written;
  for (size_t i = 0; i < files.size(); ++i) {
    const GuardedPath& g = places[i];
    // An existing regular file keeps its permission bits, so an executable script stays
    // executable; a new one gets 0644.
    mode_t mode = 0644;
    if (auto fd = base::OpenBeneath(g.root, g.rel, O_PATH)) {
      struct stat st {};
      if (::fstat(fd->get(), &st) == 0 && S_ISREG(st.st_mode)) mode = st.st_mode & 07777;
    }
    const std::string parent = base::Dir(g.rel);
    // A file directly in the workspace has the parent ".", passed on as an empty path, while
    // "src/a.cpp" creates "src" if it is absent.
    auto dir = base::MkdirAllBeneath(g.root, parent == "." ? "" : parent, 0755);
    Result<> wrote = dir ? base::WriteFileAt(dir->get(), base::Base(g.rel), files[i].content, mode)
                         : Result<>(Fail(dir.error()));
    if (!wrote) {
      // Files written earlier in this pass stay written, so the message names them. The run
      // remains undecided.
      std::string done = written.empty() ? "" : " (written before it: " + base::Join(written, ", ") + ")";
      return give_up(Wrapf(wrote.error(), "write {}{}", files[i].path, done));
    }
    written.push_back(files[i].path);
  }
  std::string diff;
  {
    std::lock_guard lock(mu_);
    // The claim is dropped and the decision set under the same lock, so there is no moment at
    // which another request could claim the run.
    live->deciding = false;
    live->run.decision = "applied";
    live->run.decidedAt = now();
    live->run.updatedAt = live->run.decidedAt;
    diff = live->run.diff;
    write(*live);
  }
  record(journal, *live, "local-ai-" + std::string(id) + "-decision", "proposal",
         "Applied local AI proposal: " + base::Join(written, ", "), diff);
  return written;
}

// Touches no workspace file, so nothing can fail between the claim and the decision, and one
// locked block does both.
Result<> Service::Reject(std::string_view id, const std::shared_ptr<const journal::Appender>& journal) {
  auto held = decidable(id);
  if (!held) return Fail(held.error());
  std::shared_ptr<Live> live = *held;
  std::vector<std::string> paths;
  {
    std::lock_guard lock(mu_);
    live->deciding = false;
    live->run.decision = "rejected";
    live->run.decidedAt = now();
    live->run.updatedAt = live->run.decidedAt;
    for (const ProposedFile& f : live->run.files) paths.push_back(f.path);
    write(*live);
  }
  record(journal, *live, "local-ai-" + std::string(id) + "-decision", "proposal",
         "Rejected local AI proposal: " + base::Join(paths, ", "), "");
  return Ok();
}

Result<> SaveRecord(const std::string& dir, const Run& run) {
  const std::string text = base::Marshal(ToJSON(run));
  // Several large proposals in one record can take it past what is read
  // back; written, it would be lost at the next start.
  if (text.size() > kMaxRecordBytes) {
    return Fail(Error(fmt::format("the record of task {} would take {} bytes, past the {} a task record may hold: "
                                  "it is not saved",
                                  run.id, text.size(), kMaxRecordBytes),
                      ErrTooLarge));
  }
  return base::WriteFileAtomic(base::Join(dir, run.id + ".json"), text, 0600);
}

// Expects the lock to be held, as it reads the run map and ends in prune, which erases from it.
void Service::write(const Live& live) {
  if (cfg_.RunsDir.empty()) return;
  // A run pruned meanwhile stays gone.
  if (auto it = runs_.find(live.run.id); it == runs_.end() || it->second.get() != &live) return;
  if (!base::MkdirAll(cfg_.RunsDir, 0700)) return;
  (void)base::Chmod(cfg_.RunsDir, 0700);
  // A record that cannot be saved, too large ones included, leaves the run
  // in memory as it is and the file saved before it as it was.
  (void)SaveRecord(cfg_.RunsDir, live.run);
  prune();
}

// Expects the lock to be held. Positions are counted over all runs, newest first, and those from
// index 50 on go unless they are running: with 52 runs whose oldest still runs, only the one at
// index 50 is removed.
void Service::prune() {
  if (runs_.size() <= kKeptRuns) return;
  const auto all = newestFirst();
  for (size_t i = kKeptRuns; i < all.size(); ++i) {
    if (all[i]->run.state == "running") continue;
    const std::string id = all[i]->run.id;
    runs_.erase(id);
    // Ids are base 36 (checked at load), so the name stays in the folder.
    if (!cfg_.RunsDir.empty()) (void)base::Remove(base::Join(cfg_.RunsDir, id + ".json"));
  }
}

// Unreadable, oversized or malformed files are skipped and left where they are, so one bad record
// does not keep the others from loading.
void Service::load() {
  if (cfg_.RunsDir.empty()) return;
  auto entries = base::ReadDir(cfg_.RunsDir);
  if (!entries) return;
  std::lock_guard lock(mu_);
  for (const base::DirEntry& e : *entries) {
    if (e.is_dir || e.is_symlink || !e.name.ends_with(".json")) continue;
    auto text = base::ReadFileLimit(base::Join(cfg_.RunsDir, e.name), kMaxRecordBytes);
    if (!text) continue;
    auto rec = ParseRecord(*text);
    if (!rec) continue;
    // No drive exists for such a run any more, so it would never finish and could not be decided.
    // The change is made in memory only; the file keeps its old state until the run is next
    // written.
    if (rec->state == "running") {
      rec->state = "failed";
      rec->error = std::string(kRestarted);
    }
    auto live = std::make_shared<Live>();
    live->run = std::move(*rec);
    // Keyed by the id inside the record, not by the file name; if two files carry the same id, the
    // one read later wins.
    runs_[live->run.id] = std::move(live);
  }
}

}  // namespace qvl::localtasks
