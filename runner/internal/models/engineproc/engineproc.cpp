#include "runner/internal/models/engineproc/engineproc.hpp"

#include <csignal>

#include <fmt/format.h>

#include "platform/base/files.hpp"
#include "platform/base/text.hpp"
#include "platform/net/client.hpp"
#include "platform/proc/childenv.hpp"
#include "platform/sys/lowprio.hpp"

namespace qvl::engineproc {

namespace {

constexpr size_t kFirstLineMax = 4096;
constexpr auto kSidecarSettle = std::chrono::milliseconds(1500);
constexpr auto kStopGrace = std::chrono::seconds(3);
// How long the waiter lets the stderr reader drain after the process
// ended (a grandchild may hold the pipe open longer).
constexpr auto kDrainLimit = std::chrono::seconds(2);

}  // namespace

// What the reader and waiter threads share with the callers.
struct Shared {
  std::mutex m;
  std::condition_variable cv;
  bool exited = false;
  std::string exit_text;  // how the wait ended; valid once exited
  bool err_eof = false;
  bool out_eof = false;
  std::string first_line;
  bool first_line_done = false;
  uint64_t received = 0;            // reply lines read so far
  uint64_t wanted = UINT64_MAX;     // the request whose reply is awaited
  bool have_reply = false;
  bool reply_too_long = false;
  std::string reply;
};

std::string_view KindName(Kind k) {
  switch (k) {
    case Kind::kLLM:
      return "llm";
    case Kind::kEmbed:
      return "embed";
    case Kind::kSpeech:
      return "speech";
  }
  return "llm";
}

Error EngineError(const Sentinel& reason, std::string text) { return Error(std::move(text), reason); }

std::string ReasonOf(const Error& err) {
  for (const Sentinel* s : {&ErrEngineStartFailed, &ErrEngineExited, &ErrEngineLoadTimeout, &ErrEngineMissing,
                            &ErrEngineNoBuild}) {
    if (Is(err, *s)) return std::string(s->message);
  }
  return "";
}

void Ring::Write(std::string_view data) {
  std::lock_guard lock(mu_);
  buf_.append(data);
  if (buf_.size() > max_) buf_.erase(0, buf_.size() - max_);
}

std::string Ring::Tail() const {
  std::string all;
  {
    std::lock_guard lock(mu_);
    all = base::TrimSpace(buf_);
  }
  std::vector<std::string> lines = base::Split(all, "\n");
  if (lines.size() > 6) lines.erase(lines.begin(), lines.end() - 6);
  return base::TrimSpace(base::Join(lines, "\n"));
}

size_t Ring::Size() const {
  std::lock_guard lock(mu_);
  return buf_.size();
}

struct Proc::Private {
  // Makes the record and starts the child with the threads that watch it.
  static Result<std::shared_ptr<Proc>> Launch(const proc::Command& cmd, const proc::StartOptions& opts,
                                              std::string_view id, Kind kind, std::string_view engine) {
    std::shared_ptr<Proc> p(new Proc());
    p->id_ = std::string(id);
    p->kind_ = kind;
    p->engine_ = std::string(engine);
    p->since_ = base::Time::Now();
    p->shared_ = std::make_shared<Shared>();
    // The engine must outlive the request that started it: its end is the
    // service's business, through Stop.
    // What the engine left behind in its group ends with it, so nothing
    // holds its pipes (or runs on) unseen.
    proc::StartOptions o = opts;
    o.end_group_on_exit = true;
    auto child = proc::Start(Context::Background(), cmd, o);
    if (!child) return Fail(child.error());
    p->pid_ = child->Pid();
    p->child_.emplace(std::move(*child));
    proc::Child* c = &*p->child_;
    std::shared_ptr<Shared> sh = p->shared_;
    std::shared_ptr<Ring> ring = p->stderr_;
    if (c->StderrFd() >= 0) {
      p->err_reader_ = std::jthread([c, sh, ring] {
        for (;;) {
          auto chunk = c->ReadStderr();
          if (!chunk || chunk->empty()) break;
          ring->Write(*chunk);
        }
        std::lock_guard lock(sh->m);
        sh->err_eof = true;
        sh->cv.notify_all();
      });
    } else {
      sh->err_eof = true;
    }
    if (c->StdoutFd() >= 0) {
      p->out_reader_ = std::jthread([c, sh] { ReadLines(c, sh); });
    } else {
      sh->out_eof = true;
      sh->first_line_done = true;
    }
    p->waiter_ = std::jthread([c, sh] {
      auto st = c->Wait();
      std::unique_lock lock(sh->m);
      sh->cv.wait_for(lock, kDrainLimit, [&] { return sh->err_eof; });
      // A clean exit has no description of its own.
      if (!st) {
        sh->exit_text = st.error().Message();
      } else if (st->exit_code != 0 || st->term_signal != 0) {
        sh->exit_text = proc::ExitText(*st);
      }
      sh->exited = true;
      sh->cv.notify_all();
    });
    return p;
  }

  static void SetEndpoint(Proc& p, std::string endpoint) { p.endpoint_ = std::move(endpoint); }

  // The first line the engine wrote, trimmed, once its output has ended
  // (waiting at most a little for that).
  static std::string FirstLine(Proc& p) {
    std::unique_lock lock(p.shared_->m);
    p.shared_->cv.wait_for(lock, kDrainLimit, [&] { return p.shared_->out_eof; });
    return base::TrimSpace(p.shared_->first_line);
  }

  // Splits the engine's output into lines and hands each to the request
  // it answers; lines owed to abandoned requests are dropped.
  static void ReadLines(proc::Child* c, const std::shared_ptr<Shared>& sh) {
    std::string partial;
    bool overflow = false;
    auto deliver = [&](std::string line, bool too_long) {
      std::lock_guard lock(sh->m);
      if (!sh->first_line_done) {
        sh->first_line = line.substr(0, kFirstLineMax);
        sh->first_line_done = true;
      }
      uint64_t idx = sh->received++;
      if (idx == sh->wanted) {
        sh->reply = std::move(line);
        sh->reply_too_long = too_long;
        sh->have_reply = true;
        sh->cv.notify_all();
      }
    };
    for (;;) {
      auto chunk = c->ReadStdout();
      if (!chunk || chunk->empty()) break;
      std::string_view rest = *chunk;
      while (!rest.empty()) {
        size_t nl = rest.find('\n');
        std::string_view piece = rest.substr(0, nl);
        if (!overflow) {
          if (partial.size() + piece.size() > kMaxReplyLine) {
            overflow = true;
            partial.clear();
            partial.shrink_to_fit();
          } else {
            partial.append(piece);
          }
        }
        if (nl == std::string_view::npos) break;
        deliver(std::move(partial), overflow);
        partial.clear();
        overflow = false;
        rest.remove_prefix(nl + 1);
      }
    }
    // A last line cut short by the end of output still counts.
    if (!partial.empty() || overflow) deliver(std::move(partial), overflow);
    std::lock_guard lock(sh->m);
    sh->out_eof = true;
    sh->first_line_done = true;
    sh->cv.notify_all();
  }
};

Proc::~Proc() {
  Stop();
  if (waiter_.joinable()) waiter_.join();
  if (err_reader_.joinable()) err_reader_.join();
  if (out_reader_.joinable()) out_reader_.join();
}

bool Proc::Exited() const {
  if (!shared_) return true;
  std::lock_guard lock(shared_->m);
  return shared_->exited;
}

bool Proc::WaitExit(base::Duration limit) const {
  if (!shared_) return true;
  std::unique_lock lock(shared_->m);
  return shared_->cv.wait_for(lock, limit, [&] { return shared_->exited; });
}

bool Proc::WaitStderrEnd(base::Duration limit) const {
  if (!shared_) return true;
  std::unique_lock lock(shared_->m);
  return shared_->cv.wait_for(lock, limit, [&] { return shared_->err_eof; });
}

std::string Proc::Failure() const {
  if (!shared_) return "";
  std::string exit_text;
  {
    std::lock_guard lock(shared_->m);
    if (!shared_->exited) return "";
    exit_text = shared_->exit_text;
  }
  std::string tail = stderr_->Tail();
  if (!tail.empty()) return tail;
  if (!exit_text.empty()) return exit_text;
  return "the engine exited";
}

void Proc::Stop() {
  if (!child_ || Exited()) return;
  // A writer blocked on a full pipe holds in_mu_; the signals below unblock
  // it, and its descriptor is closed with the record.
  if (in_mu_.try_lock()) {
    child_->CloseStdin();
    in_mu_.unlock();
  }
  (void)child_->Signal(SIGINT);
  if (WaitExit(kStopGrace)) return;
  (void)child_->Signal(SIGKILL);
  std::unique_lock lock(shared_->m);
  shared_->cv.wait(lock, [&] { return shared_->exited; });
}

Result<std::string> Proc::Ask(const Context& ctx, std::string_view line, base::Duration timeout) {
  std::lock_guard ask_lock(ask_mu_);
  if (!child_ || Exited()) return Failf("{} is not running: {}", engine_, Failure());
  uint64_t idx = sent_++;
  {
    std::lock_guard lock(shared_->m);
    shared_->wanted = idx;
    shared_->have_reply = false;
    shared_->reply.clear();
  }
  std::string out(line);
  out.push_back('\n');
  {
    // An engine that stops reading fills its input: the request's time
    // covers the wait for room as it covers the wait for the answer, and
    // an engine left with half a request is stopped.
    auto [wctx, cancel] = WithTimeout(ctx, timeout);
    std::unique_lock in_lock(in_mu_);
    auto w = child_->WriteStdin(wctx, out);
    const bool stuck = !w && wctx.Done();
    cancel();
    in_lock.unlock();
    if (stuck) {
      Stop();
      if (ctx.Done()) return Fail(ctx.Err().value_or(Error(ErrCanceled)));
      return Failf("{} did not answer in time and was stopped", engine_);
    }
    if (!w) return Failf("{} stopped reading: {}", engine_, w.error().Message());
  }
  auto reg = ctx.OnDone([sh = shared_] {
    std::lock_guard lock(sh->m);
    sh->cv.notify_all();
  });
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock lock(shared_->m);
  bool got = shared_->cv.wait_until(lock, deadline, [&] { return shared_->have_reply || shared_->out_eof || ctx.Done(); });
  if (shared_->have_reply) {
    bool too_long = shared_->reply_too_long;
    std::string reply = base::TrimSpace(shared_->reply);
    shared_->reply.clear();
    lock.unlock();
    if (too_long) {
      Stop();
      return Failf("{} wrote a reply longer than {} bytes and was stopped", engine_, kMaxReplyLine);
    }
    return reply;
  }
  if (ctx.Done()) {
    // The reply is still owed; the reader drops it when it comes.
    return Fail(ctx.Err().value_or(Error(ErrCanceled)));
  }
  if (!got) {
    lock.unlock();
    Stop();
    return Failf("{} did not answer in time and was stopped", engine_);
  }
  lock.unlock();
  return Failf("{} closed its output: {}", engine_, Failure());
}

std::vector<std::string> EngineEnvFrom(const std::vector<std::string>& base_env, std::string_view bin,
                                       const std::vector<std::string>& extra) {
  std::vector<std::string> env = proc::childenv::Strip(base_env);
  std::string own;
  for (const auto& e : env) {
    if (e.starts_with("LD_LIBRARY_PATH=")) own = e.substr(16);
  }
  for (const auto& e : extra) env.push_back(e);
  std::string dir = base::Dir(bin);
  // An empty element of a library path means the working folder; none is
  // ever written.
  std::string value = own.empty() ? dir : dir + ":" + own;
  return proc::SetEnv(std::move(env), "LD_LIBRARY_PATH", value);
}

std::vector<std::string> EngineEnv(std::string_view bin, const std::vector<std::string>& extra) {
  return EngineEnvFrom(proc::WholeEnvironment(), bin, extra);
}

std::vector<std::string> LlamaArgs(std::string_view model, int port, bool gpu,
                                   const std::vector<std::string>& adapters) {
  std::vector<std::string> args = {"-m", std::string(model), "--host", "127.0.0.1", "--port", std::to_string(port),
                                   "-c", "4096"};
  if (gpu) {
    args.emplace_back("-ngl");
    args.emplace_back("99");
  }
  for (const auto& a : adapters) {
    args.emplace_back("--lora");
    args.push_back(a);
  }
  if (!adapters.empty()) args.emplace_back("--lora-init-without-apply");
  return args;
}

const Sentinel& ExitReason(std::string_view bin, std::string_view text) {
  std::string t = base::ToLower(text);
  if (!bin.empty()) {
    std::string b = base::ToLower(bin);
    for (const std::string& form : {b, "'" + b + "'", "\u2018" + b + "\u2019"}) {
      if (t.find(form + ": no such file or directory") != std::string::npos) return ErrEngineStartFailed;
    }
  }
  for (std::string_view s : {"exec format error", "bad cpu type", "cannot execute", "permission denied",
                             "library not loaded", "error while loading shared libraries"}) {
    if (t.find(s) != std::string::npos) return ErrEngineStartFailed;
  }
  return ErrEngineExited;
}

bool LlamaHealthy(const Context& ctx, std::string_view endpoint, base::Duration timeout) {
  static const net::Client client;
  net::ClientRequest req;
  req.url = std::string(endpoint) + "/health";
  req.timeout = timeout;
  req.max_body = 64 * 1024;
  auto resp = client.Do(ctx, req);
  return resp && resp->status == 200;
}

namespace {

std::string BaseName(std::string_view path) {
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace

Started StartLlama(const Context& ctx, std::string_view bin, std::string_view model, int port, bool gpu,
                   std::string_view id, const std::vector<std::string>& adapters, const LlamaTiming& timing,
                   const std::vector<std::string>& extra_env) {
  constexpr std::string_view kEngine = "llama-server";
  const std::string endpoint = fmt::format("http://127.0.0.1:{}", port);
  // The engine is taken as started once the port answers its health check.
  // A port that answers before the engine exists is another server's (a
  // llama-server an earlier runner left, say): ours would fail to bind it
  // while that one's answers passed for ours, serving some other model.
  if (LlamaHealthy(ctx, endpoint, std::chrono::seconds(2))) {
    return {nullptr, EngineError(ErrEngineStartFailed,
                                 fmt::format("{} cannot start: {} already answers a health check, so another server "
                                             "holds port {}; stop it or set QVL_LLAMA_PORT to a free port",
                                             kEngine, endpoint, port))};
  }
  proc::Command cmd;
  cmd.argv = {std::string(bin)};
  for (auto& a : LlamaArgs(model, port, gpu, adapters)) cmd.argv.push_back(std::move(a));
  cmd.env = EngineEnv(bin, extra_env);
  cmd.dir = base::Dir(bin);
  cmd = sys::lowprio::Lower(std::move(cmd));
  proc::StartOptions opts;
  opts.stderr_mode = proc::Stdio::kPipe;
  auto p = Proc::Private::Launch(cmd, opts, id, Kind::kLLM, kEngine);
  if (!p) {
    return {nullptr, EngineError(ErrEngineStartFailed, fmt::format("start {}: {}", kEngine, p.error().Message()))};
  }
  std::shared_ptr<Proc> pr = *p;
  // The endpoint is known before the start; set it on the record now.
  Proc::Private::SetEndpoint(*pr, endpoint);
  auto deadline = std::chrono::steady_clock::now() + timing.load_limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pr->Exited()) {
      std::string text = pr->Failure();
      return {pr, EngineError(ExitReason(bin, text),
                              fmt::format("{} exited while loading {}: {}", kEngine, BaseName(model), text))};
    }
    if (ctx.Done()) {
      pr->Stop();
      return {pr, ctx.Err().value_or(Error(ErrCanceled))};
    }
    if (LlamaHealthy(ctx, pr->Endpoint(), std::chrono::seconds(2))) return {pr, std::nullopt};
    (void)pr->WaitExit(timing.poll);
  }
  pr->Stop();
  return {pr, EngineError(ErrEngineLoadTimeout,
                          fmt::format("{} did not finish loading {} within three minutes", kEngine, BaseName(model)))};
}

Started StartSidecar(std::string_view bin, const std::vector<std::string>& args,
                     const std::vector<std::string>& extra_env, std::string_view id, Kind kind,
                     std::string_view engine) {
  proc::Command cmd;
  cmd.argv = {std::string(bin)};
  for (const auto& a : args) cmd.argv.push_back(a);
  cmd.env = EngineEnv(bin, extra_env);
  cmd = sys::lowprio::Lower(std::move(cmd));
  proc::StartOptions opts;
  opts.stdin_mode = proc::Stdio::kPipe;
  opts.stdout_mode = proc::Stdio::kPipe;
  opts.stderr_mode = proc::Stdio::kPipe;
  auto p = Proc::Private::Launch(cmd, opts, id, kind, engine);
  if (!p) return {nullptr, Errorf("start {}: {}", engine, p.error().Message())};
  std::shared_ptr<Proc> pr = *p;
  if (!pr->WaitExit(kSidecarSettle)) return {pr, std::nullopt};
  std::string first = Proc::Private::FirstLine(*pr);
  if (first.empty()) first = pr->Failure();
  return {pr, Errorf("{} exited at start: {}", engine, first)};
}

}  // namespace qvl::engineproc
