#include "runner/internal/workspaces/debug/session.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <ctime>

#include <fmt/format.h>

#include "platform/base/files.hpp"
#include "platform/base/text.hpp"
#include "platform/base/time.hpp"
#include "platform/proc/proc.hpp"
#include "platform/safego/safego.hpp"
#include "runner/internal/foundation/secretmask/secretmask.hpp"

namespace qvl::debug {

using base::Json;

// ---- records ----

Json ToJSON(const Breakpoint& b) {
  Json j = Json::object();
  j["path"] = b.path;
  j["line"] = b.line;
  if (!b.condition.empty()) j["condition"] = b.condition;
  if (!b.hitCondition.empty()) j["hitCondition"] = b.hitCondition;
  if (!b.logMessage.empty()) j["logMessage"] = b.logMessage;
  return j;
}

Breakpoint BreakpointFromJSON(const Json& j) {
  return Breakpoint{.path = j["path"].as_string(),
                    .line = j["line"].as_int(),
                    .condition = j["condition"].as_string(),
                    .hitCondition = j["hitCondition"].as_string(),
                    .logMessage = j["logMessage"].as_string()};
}

Json ToJSON(const Info& i) {
  Json j = Json::object();
  j["id"] = i.id;
  j["lang"] = i.lang;
  j["program"] = i.program;
  j["state"] = i.state;
  if (i.frame != 0) j["frame"] = i.frame;
  return j;
}

std::optional<Event> Subscription::Next(const Context& ctx) {
  auto reg = ctx.OnDone([this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  while (q_.empty()) {
    if (ctx.Done()) return std::nullopt;
    cv_.wait_for(lock, std::chrono::milliseconds(500));
  }
  Event e = std::move(q_.front());
  q_.pop_front();
  return e;
}

// ---- the session ----

struct Session::InitSignal {
  std::mutex mu;
  std::condition_variable cv;
  bool closed = false;
};

Session::Session(std::string id, std::string lang, std::string program, std::string root, std::string log_path,
                 Timing timing)
    : id_(std::move(id)),
      lang_(std::move(lang)),
      program_(std::move(program)),
      root_(std::move(root)),
      log_(std::move(log_path)),
      timing_(timing) {}

Session::~Session() {
  Terminate();
  auto join_all = [this] {
    while (true) {
      std::vector<std::jthread> tasks;
      {
        std::lock_guard lock(tasks_mu_);
        tasks.swap(tasks_);
      }
      if (tasks.empty()) return;
      for (auto& t : tasks)
        if (t.joinable()) t.join();
    }
  };
  join_all();
  // The connections' own tasks (readers, reverse answers) end with them.
  std::vector<std::shared_ptr<DAP>> conns;
  {
    std::lock_guard lock(mu_);
    conns.swap(children_);
    active_.reset();
    inits_.clear();
  }
  conns.clear();
  top_.reset();
  join_all();
}

void Session::go(std::string name, std::function<void()> fn) {
  std::lock_guard lock(tasks_mu_);
  tasks_.emplace_back([name = std::move(name), fn = std::move(fn)] {
    (void)safego::Run(Context::Background(), name, [&fn](const Context&) -> Result<> {
      fn();
      return Ok();
    });
  });
}

Info Session::GetInfo() {
  std::lock_guard lock(mu_);
  return Info{.id = id_, .lang = lang_, .program = program_, .state = state_, .frame = static_cast<int64_t>(frames_.size())};
}

bool Session::Finished() {
  std::lock_guard lock(mu_);
  return done_;
}

void Session::setState(std::string_view s) {
  std::lock_guard lock(mu_);
  state_ = std::string(s);
}

std::shared_ptr<DAP> Session::conn() {
  std::lock_guard lock(mu_);
  return active_;
}

std::string Session::outputTail() {
  std::lock_guard lock(mu_);
  std::string out;
  for (const auto& l : tail_) {
    if (!out.empty()) out += "\n";
    out += l;
  }
  return out;
}

void Session::emit(std::string_view kind, std::string summary, std::string ref, Json data) {
  const base::Time now = base::Time::Now();
  (void)log_.Append(now, kind, id_, summary, ref, data);
  Event e{.at = base::FormatRFC3339Nano(now.UTC()),
          .kind = std::string(kind),
          .session = id_,
          .summary = std::move(summary),
          .ref = std::move(ref),
          .data = data.is_object() ? base::SortKeys(std::move(data)) : Json()};
  std::lock_guard lock(mu_);
  for (const auto& s : subs_) {
    std::lock_guard sl(s->mu_);
    if (s->q_.size() >= 64) continue;  // a slow reader misses it; the file keeps it
    s->q_.push_back(e);
    s->cv_.notify_all();
  }
}

void Session::NoteAgent(std::string_view actor, std::string_view action, std::string_view detail) {
  if (base::TrimSpace(actor) != "agent") return;
  std::string summary = "агент: " + std::string(action);
  if (!detail.empty()) summary += " " + std::string(detail);
  Json data = Json::object();
  data["action"] = action;
  data["actor"] = "agent";
  if (!detail.empty()) data["detail"] = detail;
  emit("debug.agent", std::move(summary), "", std::move(data));
}

std::pair<std::shared_ptr<Subscription>, std::function<void()>> Session::Subscribe() {
  auto sub = std::make_shared<Subscription>();
  {
    std::lock_guard lock(mu_);
    subs_.insert(sub);
  }
  return {sub, [this, sub] {
            std::lock_guard lock(mu_);
            subs_.erase(sub);
          }};
}

std::optional<Frame> Session::FrameAt(int64_t n) {
  std::lock_guard lock(mu_);
  if (n < 1 || n > static_cast<int64_t>(frames_.size())) return std::nullopt;
  return frames_[static_cast<size_t>(n - 1)];
}

std::shared_ptr<Session::InitSignal> Session::initSignal(const std::shared_ptr<DAP>& c) {
  std::lock_guard lock(mu_);
  auto& sig = inits_[c.get()];
  if (!sig) sig = std::make_shared<InitSignal>();
  return sig;
}

// ---- starting ----

Result<> Session::spawn(const Context& ctx, const Adapter& a, const std::string& cwd) {
  std::vector<std::string> args = a.Args;
  if (a.Lang == "node") {
    auto home = base::UserHomeDir();
    if (!home) return Fail(home.error());
    auto folder = EnsureJSDebug(*home, kJSDebugVersion, JSDebugConfig(), HttpGet);
    if (!folder) return Fail(folder.error());
    for (auto& arg : args) arg = base::ReplaceAll(arg, "{jsdebug}", *folder);
  }
  proc::Command cmd;
  cmd.argv.push_back(a.Cmd);
  cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
  cmd.dir = cwd;
  // No env given: the child environment without the runner's credentials,
  // so a program an agent wrote cannot read them (PATH, HOME, GOPATH stay).
  proc::StartOptions opts;
  opts.stderr_mode = proc::Stdio::kNull;
  opts.end_group_on_exit = true;
  ReverseHandler rev = [this](const std::string& c, const Json& j) { return reverse(c, j); };
  if (a.transport == Transport::kStdio) {
    // One socket pair carries both ways: a write to an adapter that has
    // gone fails with an error (MSG_NOSIGNAL), never with SIGPIPE.
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
      return Fail(ErrnoError("socketpair", errno));
    }
    base::Fd ours(sv[0]), theirs(sv[1]);
    opts.stdin_fd = theirs.get();
    opts.stdout_fd = theirs.get();
    auto child = proc::Start(Context::Background(), cmd, opts);
    if (!child) return Fail(child.error());
    process_ = std::make_unique<proc::Child>(std::move(*child));
    theirs.Reset();  // the adapter holds its end; ours ends its input when closed
    top_ = NewDAP(Stream::Socket(std::move(ours)), rev);
  } else {
    opts.stdout_mode = proc::Stdio::kPipe;
    auto child = proc::Start(Context::Background(), cmd, opts);
    if (!child) return Fail(child.error());
    process_ = std::make_unique<proc::Child>(std::move(*child));
    // The address line comes on standard output; whatever follows is read
    // and dropped for as long as the adapter writes.
    struct Found {
      std::mutex mu;
      std::condition_variable cv;
      std::string addr;
      bool ended = false;
    };
    auto found = std::make_shared<Found>();
    proc::Child* p = process_.get();
    go("debug/adapter-output", [p, found] {
      std::string buf;
      bool have = false;
      while (true) {
        auto chunk = p->ReadStdout();
        if (!chunk) break;
        if (have) continue;
        buf += *chunk;
        size_t nl;
        while (!have && (nl = buf.find('\n')) != std::string::npos) {
          std::string addr = ListenAddr(buf.substr(0, nl));
          buf.erase(0, nl + 1);
          if (!addr.empty()) {
            std::lock_guard lock(found->mu);
            found->addr = std::move(addr);
            have = true;
            found->cv.notify_all();
          }
        }
        if (buf.size() > 64 * 1024) buf.clear();  // a line longer than any address
      }
      std::lock_guard lock(found->mu);
      found->ended = true;
      found->cv.notify_all();
    });
    const auto until = std::chrono::steady_clock::now() + timing_.listen;
    std::string addr;
    {
      std::unique_lock lock(found->mu);
      while (found->addr.empty() && std::chrono::steady_clock::now() < until && !ctx.Done()) {
        found->cv.wait_for(lock, std::chrono::milliseconds(100));
      }
      addr = found->addr;
    }
    if (addr.empty()) return Fail(Error("debug adapter did not print its address"));
    auto [dctx, cancel] = WithTimeout(ctx, std::chrono::seconds(10));
    auto fd = DialLoopback(dctx, addr);
    cancel();
    if (!fd) return Fail(fd.error());
    adapter_addr_ = addr;
    top_ = NewDAP(Stream::Socket(std::move(*fd)), rev);
  }
  std::lock_guard lock(mu_);
  active_ = top_;
  return Ok();
}

Result<> Session::begin(const Context& ctx, const std::shared_ptr<DAP>& c, std::string_view request, Json arguments) {
  auto sig = initSignal(c);
  go("debug/pump", [this, c] { pump(c); });
  Json init = Json::object();
  init["adapterID"] = lang_;
  init["clientID"] = "quorvel";
  init["clientName"] = "QOR Bug";
  init["columnsStartAt1"] = true;
  init["linesStartAt1"] = true;
  init["pathFormat"] = "path";
  init["supportsStartDebuggingRequest"] = true;
  init["supportsVariableType"] = true;
  if (auto r = c->Request(ctx, "initialize", std::move(init)); !r) return Fail(r.error());
  auto launch = c->Send(request, std::move(arguments));
  if (!launch) return Fail(launch.error());
  bool launched = false;
  auto never = [] { return Fail(Error("debug adapter never said initialized")); };
  {
    while (true) {
      {
        std::unique_lock lock(sig->mu);
        if (sig->closed) break;
      }
      if (!launched) {
        if (auto reply = c->Poll(*launch)) {
          // A refusal read after "initialized" fails the start only after
          // configurationDone, like any later refusal; the event may still
          // wait in the queue for the pump, so ask the connection.
          if (!*reply && c->SawInitialized()) break;
          if (!*reply) return Fail(reply->error());
          launched = true;
        }
      }
      if (ctx.Done()) return never();
      if (c->Done() && !launched) {
        // The reply may have come just before the end.
        if (auto reply = c->Poll(*launch); reply && !*reply) return Fail(reply->error());
        return Fail(Error(ErrClosed));
      }
      std::unique_lock lock(sig->mu);
      sig->cv.wait_for(lock, std::chrono::milliseconds(20));
    }
  }
  std::vector<std::string> paths;
  {
    std::lock_guard lock(mu_);
    for (const auto& [p, _] : bps_) paths.push_back(p);
  }
  for (const auto& p : paths) {
    if (auto r = sendBreakpoints(ctx, c, p); !r) return r;
  }
  Json ex = Json::object();
  Json filters = Json::array();
  filters.push_back("uncaught");
  ex["filters"] = std::move(filters);
  (void)c->Request(ctx, "setExceptionBreakpoints", std::move(ex));
  if (auto r = c->Request(ctx, "configurationDone", std::nullopt); !r) return Fail(r.error());
  if (!launched) {
    auto reply = c->Wait(ctx, *launch);
    if (!reply) return Fail(reply.error());
  }
  std::lock_guard lock(mu_);
  if (state_ == "starting") state_ = "running";
  return Ok();
}

namespace {

// Where a child session's configuration tells the client to connect
// ("connect": {"host", "port"}), as debugpy names its own listener for the
// children of a program: "host:port", or empty.
std::string connectAddr(const Json& configuration) {
  const Json& c = configuration["connect"];
  if (!c.is_object() || !c["port"].is_integer()) return "";
  std::string host = c["host"].is_string() ? c["host"].as_string() : "127.0.0.1";
  if (host.empty()) host = "127.0.0.1";
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return host + ":" + std::to_string(c["port"].as_int());
}

}  // namespace

Result<Json> Session::reverse(const std::string& command, const Json& args) {
  if (command != "startDebugging") return Failf("{} is not supported by QOR Bug", command);
  if (!args.is_object() || (!args["request"].is_string() && !args["request"].is_null()) ||
      !args["configuration"].is_object()) {
    return Fail(Error("startDebugging: arguments must hold request and configuration"));
  }
  // An adapter on standard streams carries a child only where the child's
  // configuration names a loopback listener of the adapter's to attach to.
  std::string addr = adapter_addr_;
  if (addr.empty()) addr = connectAddr(args["configuration"]);
  if (addr.empty()) return Fail(Error("child sessions need a tcp adapter"));
  std::string request = args["request"].as_string();
  if (request.empty()) request = "launch";
  if (auto r = startChild(addr, request, args["configuration"]); !r) return Fail(r.error());
  return Json::object();
}

Result<> Session::startChild(const std::string& addr, const std::string& request, const Json& configuration) {
  {
    std::lock_guard lock(mu_);
    if (closing_) return Fail(Error(ErrClosed));
  }
  auto fd = DialLoopback(Context::Background(), addr);
  if (!fd) return Fail(fd.error());
  auto child = NewDAP(Stream::Socket(std::move(*fd)),
                      [this](const std::string& c, const Json& j) { return reverse(c, j); });
  {
    std::lock_guard lock(mu_);
    if (closing_) {
      child->Close();
      return Fail(Error(ErrClosed));
    }
    children_.push_back(child);
  }
  go("debug/child", [this, child, request, configuration] {
    auto [ctx, cancel] = WithTimeout(Context::Background(), timing_.child_greeting);
    auto r = begin(ctx, child, request, configuration);
    cancel();
    if (!r) emit("debug.error", "дочерняя сессия не поднялась: " + r.error().Message());
  });
  return Ok();
}

void Session::pump(std::shared_ptr<DAP> c) {
  while (auto ev = c->NextEvent(Context::Background())) onEvent(c, *ev);
  if (c == top_) {
    setState("exited");
    reapIfStarted();
  }
}

void Session::reapIfStarted() {
  bool started = false;
  {
    std::lock_guard lock(mu_);
    started = started_ && !done_;
  }
  if (started) go("debug/teardown", [this] { Terminate(); });
}

void Session::onEvent(const std::shared_ptr<DAP>& c, const DAPEvent& ev) {
  const Json& b = ev.body;
  if (ev.event == "initialized") {
    auto sig = initSignal(c);
    std::lock_guard lock(sig->mu);
    sig->closed = true;
    sig->cv.notify_all();
  } else if (ev.event == "stopped") {
    const std::string reason = b["reason"].as_string();
    const int64_t thread = b["threadId"].as_int();
    int64_t k = 0;
    {
      std::lock_guard lock(mu_);
      active_ = c;
      k = static_cast<int64_t>(frames_.size());
    }
    auto [ctx, cancel] = WithTimeout(Context::Background(), timing_.snapshot);
    auto [frame, err] = Snapshot(ctx, *c, k + 1, thread, reason);
    cancel();
    if (err) {
      emit("debug.error", "снимок кадра не снят: " + err->Message());
      return;
    }
    int64_t n = 0;
    {
      std::lock_guard lock(mu_);
      frame.n = static_cast<int64_t>(frames_.size()) + 1;
      n = frame.n;
      frames_.push_back(frame);
      state_ = "stopped";
    }
    Json data = Json::object();
    data["frame"] = n;
    data["reason"] = reason;
    std::string where;
    if (!frame.stack.empty()) {
      const StackFrame& top = frame.stack.front();
      where = base::Base(top.path) + ":" + std::to_string(top.line);
      data["line"] = top.line;
      data["path"] = RelTo(root_, top.path);
    }
    emit("debug.stop", "остановка в " + where + ", причина " + reason, "frame/" + std::to_string(n), std::move(data));
  } else if (ev.event == "debugpyAttach") {
    // debugpy's word for a child process of the program (a subprocess or
    // a fork, debugged by the same adapter): it waits until a client
    // attaches to it on the adapter's listener that the body names.
    const std::string addr = connectAddr(b);
    auto r = addr.empty() ? Result<>(Fail(Error("the adapter named no address to attach to")))
                          : startChild(addr, "attach", b);
    if (!r) emit("debug.error", "дочерняя сессия не поднялась: " + r.error().Message());
  } else if (ev.event == "continued") {
    setState("running");
  } else if (ev.event == "exited") {
    const int64_t code = b["exitCode"].as_int();
    Json data = Json::object();
    data["code"] = code;
    emit("debug.exit", "процесс завершён с кодом " + std::to_string(code), "", std::move(data));
    setState("exited");
  } else if (ev.event == "terminated") {
    setState("exited");
    if (c == top_) reapIfStarted();
  } else if (ev.event == "output") {
    const std::string category = b["category"].as_string();
    if (category == "telemetry") return;
    std::string out = b["output"].as_string();
    while (!out.empty() && out.back() == '\n') out.pop_back();
    std::string masked = secretmask::Mask(out).text;
    {
      std::lock_guard lock(mu_);
      tail_.push_back(masked);
      while (tail_.size() > 10) tail_.pop_front();
    }
    Json data = Json::object();
    data["category"] = category;
    emit("debug.output", std::move(masked), "", std::move(data));
  }
}

Result<> Session::sendBreakpoints(const Context& ctx, const std::shared_ptr<DAP>& c, const std::string& path) {
  Json list = Json::array();
  {
    std::lock_guard lock(mu_);
    for (const auto& b : bps_[path]) {
      Json o = Json::object();
      if (!b.condition.empty()) o["condition"] = b.condition;
      if (!b.hitCondition.empty()) o["hitCondition"] = b.hitCondition;
      o["line"] = b.line;
      if (!b.logMessage.empty()) o["logMessage"] = b.logMessage;
      list.push_back(std::move(o));
    }
  }
  Json args = Json::object();
  args["breakpoints"] = std::move(list);
  Json source = Json::object();
  source["path"] = path;
  args["source"] = std::move(source);
  auto r = c->Request(ctx, "setBreakpoints", std::move(args));
  if (!r) return Fail(r.error());
  return Ok();
}

Result<> Session::SetBreakpoints(const Context& ctx, const std::string& path, std::vector<Breakpoint> bps) {
  {
    std::lock_guard lock(mu_);
    bps_[path] = std::move(bps);
  }
  auto c = conn();
  if (!c) return Fail(Error(ErrClosed));
  return sendBreakpoints(ctx, c, path);
}

Result<> Session::Command(const Context& ctx, std::string_view command) {
  if (command == "terminate") {
    Terminate();
    return Ok();
  }
  const bool step = command == "next" || command == "stepIn" || command == "stepOut" || command == "continue";
  if (!step && command != "pause") return Failf("unknown debug command {}", base::Quote(command));
  int64_t thread = 0;
  std::shared_ptr<DAP> c;
  {
    std::lock_guard lock(mu_);
    if (!frames_.empty()) thread = frames_.back().threadId;
    c = active_;
  }
  if (!c) return Fail(Error(ErrClosed));
  Json args = Json::object();
  args["threadId"] = thread;
  auto r = c->Request(ctx, command, std::move(args));
  if (!r) return Fail(r.error());
  if (step) setState("running");
  return Ok();
}

Result<Json> Session::Evaluate(const Context& ctx, std::string_view expression, int64_t frame_id) {
  auto c = conn();
  if (!c) return Fail(Error(ErrClosed));
  Json args = Json::object();
  args["context"] = "repl";
  args["expression"] = expression;
  args["frameId"] = frame_id;
  return c->Request(ctx, "evaluate", std::move(args));
}

void Session::Terminate() { std::call_once(teardown_once_, [this] { teardown(); }); }

void Session::teardown() {
  // Every path to the end comes through Terminate, whose once-flag lets
  // only the first run this.
  std::vector<std::shared_ptr<DAP>> children;
  {
    std::lock_guard lock(mu_);
    if (closing_) return;
    closing_ = true;
    children = children_;
  }
  if (top_) {
    auto [ctx, cancel] = WithTimeout(Context::Background(), timing_.teardown);
    Json args = Json::object();
    args["terminateDebuggee"] = true;
    (void)top_->Request(ctx, "disconnect", std::move(args));
    cancel();
  }
  for (auto& c : children) c->Close();
  if (top_) top_->Close();
  if (process_) {
    (void)process_->Kill();
    (void)process_->Wait();
  }
  std::function<void()> on_done;
  {
    std::lock_guard lock(mu_);
    state_ = "exited";
    done_ = true;
    on_done = on_done_;
  }
  if (on_done) on_done();
}

// ---- the manager ----

Manager::Manager(std::string root, Timing timing, AdapterLookup lookup)
    : root_(std::move(root)), timing_(timing), lookup_(std::move(lookup)) {}

Manager::~Manager() {
  std::map<std::string, std::shared_ptr<Session>> all;
  {
    std::lock_guard lock(mu_);
    all = sessions_;
  }
  for (auto& [_, s] : all) s->Terminate();
  {
    std::lock_guard lock(mu_);
    sessions_.clear();
  }
  all.clear();
}

std::shared_ptr<Session> Manager::Get(const std::string& id) {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(id);
  return it == sessions_.end() ? nullptr : it->second;
}

std::vector<Info> Manager::List(const std::string& root) {
  std::vector<Info> out;
  std::lock_guard lock(mu_);
  for (const auto& [_, s] : sessions_) {
    if (root.empty() || s->Root() == root) out.push_back(s->GetInfo());
  }
  return out;
}

void Manager::retire(const std::string& id) {
  std::vector<std::shared_ptr<Session>> dropped;
  {
    std::lock_guard lock(mu_);
    if (!sessions_.contains(id)) return;
    for (const auto& f : finished_)
      if (f == id) return;
    finished_.push_back(id);
    while (finished_.size() > 8) {
      auto it = sessions_.find(finished_.front());
      if (it != sessions_.end()) {
        dropped.push_back(it->second);
        sessions_.erase(it);
      }
      finished_.pop_front();
    }
  }
  dropped.clear();  // outside the lock: a session's end waits for its tasks
}

Result<std::shared_ptr<Session>> Manager::Start(const Context& ctx, StartRequest start) {
  auto a = lookup_(start.lang);
  if (!a) return Failf("no debugger for {} yet (soon: QVL-640)", base::Quote(start.lang));
  if (auto av = Available(*a); !av) return Fail(av.error());
  std::string id;
  {
    std::lock_guard lock(mu_);
    id = fmt::format("{}-{}-{}", a->Lang, static_cast<int64_t>(std::time(nullptr)), ++n_);
  }
  std::shared_ptr<Session> s(
      new Session(id, a->Lang, start.program, start.root, base::Join(root_, id, "events.jsonl"), timing_));
  s->on_done_ = [this, id] { retire(id); };
  for (auto& b : start.breakpoints) s->bps_[b.path].push_back(b);
  if (auto r = s->spawn(ctx, *a, start.cwd); !r) {
    s->Terminate();
    return Failf("{} ({})", r.error().Message(), a->Hint);
  }
  s->NoteAgent(start.actor, "start", a->Lang + " " + base::Base(start.program));
  s->emit("debug.start", "запуск " + a->Lang + " " + base::Base(start.program));
  Json launch = a->Launch(start.program, start.cwd, start.args);
  if (auto r = s->begin(ctx, s->top_, "launch", std::move(launch)); !r) {
    s->emit("debug.error", "запуск не удался: " + r.error().Message());
    s->Terminate();
    const std::string tail = s->outputTail();
    if (!tail.empty()) return Failf("{}\n{}", r.error().Message(), tail);
    return Fail(r.error());
  }
  {
    std::lock_guard lock(mu_);
    sessions_[id] = s;
  }
  bool exited = false, done = false;
  {
    std::lock_guard lock(s->mu_);
    s->started_ = true;
    exited = s->state_ == "exited";
    done = s->done_;
  }
  if (exited && !done) s->go("debug/teardown", [raw = s.get()] { raw->Terminate(); });
  if (done) retire(id);
  return s;
}

}  // namespace qvl::debug
