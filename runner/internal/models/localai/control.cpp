// Starting and stopping the runtime's container, and model downloads into
// the working endpoint. Every change of the runtime's fields is made under
// its lock, never across an engine or HTTP call.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <utility>

#include <fmt/format.h>

#include "platform/base/json.hpp"
#include "platform/base/lines.hpp"
#include "platform/base/saturate.hpp"
#include "platform/base/text.hpp"
#include "platform/net/client.hpp"
#include "platform/base/files.hpp"
#include "platform/net/http.hpp"
#include "platform/proc/proc.hpp"
#include "runner/internal/models/localai/runtime.hpp"

namespace qvl::localai {

namespace {

using base::Json;

// Bounds the whole bring-up, image download and server wait together.
constexpr auto kBringUpLimit = std::chrono::minutes(30);
// With a probe every 750 ms this allows at most about 120 probes, fewer when the probes themselves
// take time.
constexpr auto kServerWait = std::chrono::seconds(90);
constexpr auto kProbeEvery = std::chrono::milliseconds(750);
// The most of one object of Ollama's pull stream.
constexpr size_t kPullLine = size_t{1} << 20;

// The shared answer of the Docker base class for the operations a port does not override.
Error unsupported() { return Error("docker: this engine port cannot do that"); }

// The runtime's port over the runner's engine client.
class ClientPort : public Docker {
 public:
  // Shares ownership of the client, which therefore lives at least as long as the port.
  explicit ClientPort(std::shared_ptr<docker::Client> c) : c_(std::move(c)) {}
  Result<std::pair<Container, bool>> FindByName(const Context& ctx, std::string_view name) override {
    auto got = c_->FindByName(ctx, name);
    if (!got) return Fail(got.error());
    const auto& [c, found] = *got;
    // Only the id, image and state are carried over; these are the fields that bringUp and Stop
    // work with.
    return std::pair{Container{.ID = c.ID, .Image = c.Image, .State = c.State}, found};
  }
  Result<> Act(const Context& ctx, std::string_view id, std::string_view action) override {
    return c_->Act(ctx, id, action);
  }
  Result<bool> HasImage(const Context& ctx, std::string_view ref) override { return c_->HasImage(ctx, ref); }
  Result<> PullImage(const Context& ctx, std::string_view ref, const docker::PullCallback& cb) override {
    return c_->PullImage(ctx, ref, cb);
  }
  Result<> RemoveContainer(const Context& ctx, std::string_view id, bool force) override {
    return c_->RemoveContainer(ctx, id, force);
  }
  Result<std::string> Run(const Context& ctx, const docker::RunSpec& spec) override { return c_->Run(ctx, spec); }

 private:
  std::shared_ptr<docker::Client> c_;
};

}  // namespace

// Reads one object of the pull stream. Byte counts that are absent or not numbers keep their
// defaults, since status lines without counts are normal. Only text that is not a JSON object is
// an error; an "error" field inside it is returned as data for the caller to judge.
Result<PullLine> ParsePullLine(std::string_view text) {
  auto j = base::Unmarshal(text);
  if (!j) return Fail(j.error());
  if (!j->is_object()) return Fail(Error("not an object"));
  PullLine l;
  l.status = j->value("status", std::string());
  l.error = j->value("error", std::string());
  if (const Json* c = j->find("completed"); c && c->is_number()) l.completed = c->as_int();
  if (const Json* t = j->find("total"); t && t->is_number()) l.total = t->as_int();
  return l;
}

// The response callback holds a reference to status, so the caller's int must outlive the request.
// It stays at the caller's initial value until response headers arrive, which is how pullSync
// tells "no answer" from "a bad answer".
net::ClientRequest PullRequest(const std::string& base, const Json& body, int& status) {
  net::ClientRequest req;
  req.method = "POST";
  req.url = base + "/api/pull";
  req.header.Set("Content-Type", "application/json");
  req.body = base::Marshal(body);
  req.on_response = [&status](int s, const net::Header&) {
    status = s;
    return true;
  };
  return req;
}

Result<> Docker::Act(const Context&, std::string_view, std::string_view) { return Fail(unsupported()); }
Result<bool> Docker::HasImage(const Context&, std::string_view) { return Fail(unsupported()); }
Result<> Docker::PullImage(const Context&, std::string_view, const docker::PullCallback&) {
  return Fail(unsupported());
}
Result<> Docker::RemoveContainer(const Context&, std::string_view, bool) { return Fail(unsupported()); }
Result<std::string> Docker::Run(const Context&, const docker::RunSpec&) { return Fail(unsupported()); }

// No client gives no port, so callers can test the port itself for null.
std::shared_ptr<Docker> EnginePort(std::shared_ptr<docker::Client> client) {
  if (!client) return nullptr;
  return std::make_shared<ClientPort>(std::move(client));
}

// Returns as soon as the bring-up is queued. Ok means only that the start was accepted; a later
// failure shows up in err_ through fail.
Result<> Runtime::Start(std::string_view image, int port, std::optional<bool> gpu) {
  forgetEndpoint();
  if (!docker_) return Fail(Error(ErrDockerUnreachable));
  localai::Settings want;
  {
    std::lock_guard lock(mu_);
    // The check and the change to "starting" happen under one lock, so of two simultaneous calls
    // only one goes on. A refused call returns before it touches the settings.
    if (state_ == "pulling" || state_ == "starting") return Fail(Error(ErrAlreadyStarting));
    // An empty image, a port of 0 and an absent gpu keep the stored values, which Restore relies
    // on.
    if (!image.empty()) settings_.image = std::string(image);
    if (port > 0) settings_.port = port;
    if (gpu) settings_.gpu = *gpu;
    settings_.wantRunning = true;
    (void)save();  // the change holds in memory when the file cannot be written
    state_ = "starting";
    err_.clear();
    // The task works from this copy, so it needs no lock to read the settings and is not affected
    // by later changes to them.
    want = settings_;
  }
  // The task gets the runtime's own context, not one from the caller, so it can go on after Start
  // returns.
  tasks_.Go(life_.first, "local-ai/bring-up", [this, want](const Context& ctx) {
    auto [sub, cancel] = WithTimeout(ctx, kBringUpLimit);
    auto r = bringUp(sub, want);
    cancel();
    if (!r) fail(r.error());
    return Result<>(Ok());
  });
  return Ok();
}

// An empty state lets Start be called again, while err_ keeps the reason of the failure.
void Runtime::fail(const Error& e) {
  std::lock_guard lock(mu_);
  state_.clear();
  err_ = e.Message();
}

// Finds or creates the container, then waits until the server in it answers. It runs on the
// background task and takes the lock only for short updates of state and progress.
Result<> Runtime::bringUp(const Context& ctx, localai::Settings want) {
  auto found = docker_->FindByName(ctx, cfg_.Container);
  if (!found) return Fail(found.error());
  auto [c, exists] = *found;
  // A container made from another reference is replaced; one that shows
  // only its image id cannot be compared and is kept.
  if (exists && c.Image != want.image && !c.Image.starts_with("sha256:")) {
    if (auto r = docker_->RemoveContainer(ctx, c.ID, true); !r) return Fail(r.error());
    // Sends the flow into the branch below that fetches the image if needed and creates a new
    // container.
    exists = false;
  }
  if (exists) {
    if (c.State != "running") {
      if (auto r = docker_->Act(ctx, c.ID, "start"); !r) return Fail(r.error());
    }
  } else {
    auto has = docker_->HasImage(ctx, want.image);
    if (!has) return Fail(has.error());
    if (!*has) {
      {
        std::lock_guard lock(mu_);
        state_ = "pulling";
        imagePull_ = Progress{.status = "starting download"};
        // Layers left from an earlier pull would otherwise be added to this one's totals.
        layers_.clear();
      }
      // The callback takes the lock itself, so the lock must be free while PullImage runs.
      auto pulled = docker_->PullImage(ctx, want.image, [this](const docker::PullProgress& p) {
        std::lock_guard lock(mu_);
        // Keeps the latest counts of each layer and sums them anew on each report. With a at 50 of
        // 100 and b at 10 of 300 the progress is 60 of 400; when a reaches 100 it becomes 110 of
        // 400. Reports without a layer or a total change only the status text.
        if (!p.Layer.empty() && p.Total > 0) layers_[p.Layer] = {p.Current, p.Total};
        int64_t done = 0, total = 0;
        for (const auto& [id, dt] : layers_) {
          // The sum stops at the limit of the type instead of overflowing on huge reported sizes.
          done = base::SatAdd(done, dt.first);
          total = base::SatAdd(total, dt.second);
        }
        imagePull_ = Progress{.status = p.Status, .completed = done, .total = total};
      });
      {
        std::lock_guard lock(mu_);
        if (!pulled) {
          imagePull_ = Progress{.status = "failed", .error = pulled.error().Message()};
        } else {
          // Updates the entry in place, so the final byte counts stay visible; a failure replaces
          // the entry instead.
          imagePull_->status = "downloaded";
          imagePull_->done = true;
        }
      }
      if (!pulled) return Fail(pulled.error());
    }
    {
      std::lock_guard lock(mu_);
      state_ = "starting";
    }
    docker::RunSpec spec{.Name = cfg_.Container,
                         .Image = want.image,
                         .Env = {{"OLLAMA_HOST", "0.0.0.0:11434"},
                                 {"OLLAMA_KEEP_ALIVE", "1m"},
                                 {"OLLAMA_CONTEXT_LENGTH", "8192"}},
                         .Ports = {{.HostIP = "127.0.0.1", .Host = want.port, .Container = 11434}},
                         .Restart = "unless-stopped",
                         .Volumes = {{.Name = cfg_.Volume, .ContainerPath = "/root/.ollama"}},
                         .GPU = want.gpu};
    if (auto r = docker_->Run(ctx, spec); !r) return Fail(r.error());
  }
  const std::string base = fmt::format("http://127.0.0.1:{}", want.port);
  // The steady clock keeps the wait right when the system time is changed.
  const auto until = std::chrono::steady_clock::now() + kServerWait;
  while (std::chrono::steady_clock::now() < until) {
    if (alive(ctx, base)) {
      {
        std::lock_guard lock(mu_);
        state_.clear();
        err_.clear();
      }
      forgetEndpoint();
      return Ok();
    }
    // A true result means the context ended during the wait, so its error is returned instead of
    // the timeout message.
    if (ctx.WaitFor(kProbeEvery)) return Fail(ctx.Err().value_or(Error(ErrCanceled)));
  }
  return Failf("the container started but Ollama did not answer on {} within 90s; check its logs in Containers", base);
}

// Unlike Start, this calls the engine before it returns. The wish to stay stopped is recorded
// first, so it holds even when the engine call fails, and Restore will not start the container
// again. A missing container counts as stopped.
Result<> Runtime::Stop(const Context& ctx) {
  forgetEndpoint();
  if (!docker_) return Fail(Error(ErrDockerUnreachable));
  {
    std::lock_guard lock(mu_);
    settings_.wantRunning = false;
    (void)save();
    state_.clear();
    err_.clear();
  }
  auto found = docker_->FindByName(ctx, cfg_.Container);
  if (!found) return Fail(found.error());
  if (!found->second) return Ok();
  return docker_->Act(ctx, found->first.ID, "stop");
}

// Takes up again the running state the settings ask for. The lock is released before Start, which
// takes it itself. The result is dropped.
void Runtime::Restore() {
  bool want = false;
  {
    std::lock_guard lock(mu_);
    want = settings_.wantRunning;
  }
  if (want && docker_) (void)Start("", 0, std::nullopt);
}

// Queues the download and returns; progress and failure are read from modelPulls_ under the
// trimmed tag.
Result<> Runtime::PullModel(const Context& ctx, std::string_view raw) {
  const std::string tag = base::TrimSpace(raw);
  if (!validModel(tag)) return Fail(Error(ErrBadModel));
  auto [base, kind] = Endpoint(ctx);
  if (kind == "none") return Failf("no local model server is running; start the container first");
  {
    std::lock_guard lock(mu_);
    // An entry that is neither done nor failed means a download is running. A finished or failed
    // one is replaced below, so the same tag can be pulled again. The lookup and the new entry
    // share one lock, so two callers cannot both start a download.
    if (auto it = modelPulls_.find(tag); it != modelPulls_.end() && !it->second.done && it->second.error.empty()) {
      return Ok();  // joins the download under way
    }
    modelPulls_[tag] = Progress{.status = "starting download"};
  }
  tasks_.Go(life_.first, "local-ai/pull", [this, base, tag](const Context&) {
    pullModel(base, tag);
    return Result<>(Ok());
  });
  return Ok();
}

void Runtime::pullModel(const std::string& base, const std::string& tag) {
  // Capturing tag by reference is sound because pullSync returns before this function does.
  auto r = pullSync(life_.first, base, tag, [this, &tag](const Progress& p) {
    std::lock_guard lock(mu_);
    modelPulls_[tag] = p;
    // With the finished entry, in one step, so no reader sees the one
    // without the other.
    if (p.done && settings_.model.empty()) {
      settings_.model = tag;
      (void)save();
    }
  });
  if (!r) {
    std::lock_guard lock(mu_);
    // The error text in this entry is what lets PullModel try the tag again.
    modelPulls_[tag] = Progress{.status = "failed", .error = r.error().Message()};
  }
}

// Downloads one model and blocks until the stream ends. A 200 status alone does not mean success,
// because Ollama reports failures inside the stream: the last decoded line must have the status
// "success".
Result<> Runtime::pullSync(const Context& ctx, const std::string& base, const std::string& tag,
                           const std::function<void(const Progress&)>& cb) {
  int status = 0;
  net::ClientRequest req = PullRequest(base, Json{{"model", tag}, {"stream", true}}, status);
  base::LineReader lines(kPullLine);
  std::optional<Error> stopped;
  bool success = false;
  bool ended = false;  // the stream stopped decoding
  // Handles one line of the stream; returning false stops the reading. Blank lines are skipped.
  auto handle = [&](std::string_view text) -> bool {
    const std::string line = base::TrimSpace(text);
    if (line.empty()) return true;
    auto l = ParsePullLine(line);
    if (!l) {
      // A line that cannot be decoded ends the reading without an error of its own. If the line
      // before it said "success" the pull still counts; otherwise the check at the end fails it.
      ended = true;
      return false;
    }
    if (!l->error.empty()) {
      stopped = Error(l->error);
      return false;
    }
    // Assigned anew for each line, so a later line with another status takes an earlier success
    // back.
    success = l->status == "success";
    if (cb) cb(Progress{.status = l->status, .completed = l->completed, .total = l->total, .done = success});
    return true;
  };
  req.on_body = [&](std::string_view chunk) {
    // The body of any other status is not part of a pull stream, so it is refused unread and the
    // status is reported below.
    if (status != 200) return false;
    const auto fed = lines.Feed(chunk, handle);
    if (fed == base::LineReader::Fed::kTooLong) ended = true;
    return fed == base::LineReader::Fed::kMore;
  };
  auto resp = http_->Do(ctx, req);
  // The order of these checks matters. Ollama's own error comes first, since stopping the body
  // early may also make the request itself fail. A transport error is returned only when no status
  // arrived; after that, the status and the stream decide.
  if (stopped) return Fail(*stopped);
  if (!resp && status == 0) return Fail(resp.error());
  if (status != 200) return Failf("ollama answered {} {}", status, net::StatusText(status));
  // The last object may come without a newline and still sit in the reader. Without this step a
  // final "success" line could be lost.
  if (!ended && !lines.Rest().empty()) (void)handle(lines.Rest());
  if (stopped) return Fail(*stopped);
  if (!success) return Failf("the download stream ended before Ollama reported success");
  return Ok();
}

// Adds defaults for a host server without overriding what the environment already sets: an
// existing OLLAMA_KEEP_ALIVE=10m stays. With 16 GB of RAM or less, loaded models are limited to
// one; at 32 GB, or when the size is 0, that variable is not added.
std::vector<std::string> HostServeEnv(std::vector<std::string> env, double ram_gb) {
  auto add = [&env](std::string_view name, std::string_view value) {
    // The "=" is part of the comparison, so a longer variable name with the same beginning does
    // not count as a match.
    const std::string prefix = std::string(name) + "=";
    for (const auto& e : env) {
      if (e.starts_with(prefix)) return;
    }
    env.push_back(prefix + std::string(value));
  };
  add("OLLAMA_KEEP_ALIVE", "3m");
  add("OLLAMA_CONTEXT_LENGTH", "8192");
  if (ram_gb > 0 && ram_gb <= 16) add("OLLAMA_MAX_LOADED_MODELS", "1");
  return env;
}

// Starts the installed Ollama program as a detached process and waits up to 15 seconds for it to
// answer.
Result<> Runtime::StartHost(const Context& ctx) {
  forgetEndpoint();
  const std::string bin = findHostBinary();
  if (bin.empty()) return Fail(Error(ErrNoHostBinary));
  const std::string base = hostBase();
  // A server that already answers is used as it is, so no second one is started.
  if (alive(ctx, base)) return Ok();
  proc::Command cmd{.argv = {bin, "serve"}, .env = HostServeEnv(proc::ChildEnv(), hardware().RAMGb)};
  proc::StartOptions opts;
  int log = -1;
  if (!cfg_.StatePath.empty()) {
    const std::string dir = base::Dir(cfg_.StatePath);
    (void)base::MkdirAll(dir, 0700);
    // Never through a link someone left in the state folder.
    log = ::open(base::Join(dir, "ollama-host.log").c_str(),
                 O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
  }
  // The log is optional: without a state path, or when the file cannot be opened, the server
  // starts without these redirections.
  if (log >= 0) {
    opts.stdout_fd = log;
    opts.stderr_fd = log;
  }
  auto started = proc::StartDetached(cmd, opts);
  // Closed only after the start, which needs the descriptor open, and before the error check, so
  // that both outcomes release it.
  if (log >= 0) ::close(log);
  if (!started) return Fail(started.error());
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (std::chrono::steady_clock::now() < until) {
    if (alive(ctx, base)) {
      forgetEndpoint();
      return Ok();
    }
    if (ctx.WaitFor(std::chrono::milliseconds(300))) return Fail(ctx.Err().value_or(Error(ErrCanceled)));
  }
  return Fail(Error(ErrHostNoAnswer));
}

}  // namespace qvl::localai
