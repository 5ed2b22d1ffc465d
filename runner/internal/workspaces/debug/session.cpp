/*
 * Runs debug sessions: starts an adapter process, speaks the Debug Adapter Protocol with it over a
 * socket and records what happens on a timeline. Manager::Start() creates a Session, spawn()
 * starts and connects the adapter, and begin() does the greeting while a pump task feeds the
 * connection's events to onEvent(). Child processes of the program get connections of their own
 * that share the session's breakpoints, frames and timeline. The session's mu_ is released before
 * any request to an adapter, because the pumps need it to handle events meanwhile. Terminate()
 * ends a session and reports to Manager::retire(), which bounds how many finished ones are kept.
 */
#include "runner/internal/workspaces/debug/session.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <utility>

#include <fmt/format.h>

#include "platform/base/files.hpp"
#include "platform/base/json_fields.hpp"
#include "platform/base/text.hpp"
#include "platform/base/time.hpp"
#include "platform/base/wake.hpp"
#include "platform/proc/marked.hpp"
#include "platform/proc/proc.hpp"
#include "platform/sys/peer.hpp"
#include "platform/safego/safego.hpp"
#include "runner/internal/foundation/secretmask/secretmask.hpp"

namespace qvl::debug {

using base::Json;

// ---- records ----

constexpr auto kBreakpointFields = base::JsonFields(
    base::Key("path", &Breakpoint::path), base::Key("line", &Breakpoint::line),
    base::OmitEmpty("condition", &Breakpoint::condition), base::OmitEmpty("hitCondition", &Breakpoint::hitCondition),
    base::OmitEmpty("logMessage", &Breakpoint::logMessage));
Json ToJSON(const Breakpoint& b) { return base::EncodeFields(b, kBreakpointFields); }

// Nothing is validated here; the HTTP handler puts the checked path in before a session stores the
// breakpoint.
Breakpoint BreakpointFromJSON(const Json& j) {
  return Breakpoint{.path = j["path"].as_string(),
                    .line = j["line"].as_int(),
                    .condition = j["condition"].as_string(),
                    .hitCondition = j["hitCondition"].as_string(),
                    .logMessage = j["logMessage"].as_string()};
}

constexpr auto kInfoFields =
    base::JsonFields(base::Key("id", &Info::id), base::Key("lang", &Info::lang), base::Key("program", &Info::program),
                     base::Key("state", &Info::state), base::OmitEmpty("frame", &Info::frame));
Json ToJSON(const Info& i) { return base::EncodeFields(i, kInfoFields); }

// Blocks until an event is queued or ctx ends. The queue is looked at first, so events already
// waiting are still handed out after ctx is done.
std::optional<Event> Subscription::Next(const Context& ctx) {
  auto reg = WakeOnDone(ctx, mu_, cv_);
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
  // A one-way flag per connection: onEvent() sets closed on "initialized", and begin() waits for
  // it before sending breakpoints. Its own mutex lets begin() wait without holding mu_.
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

// Terminates first, so that the connections close and the pumps run out of events; only then can
// joining them finish.
Session::~Session() {
  Terminate();
  // A task may start another one, as a pump starts the teardown, so the list is taken and joined
  // again until a pass finds it empty. Joining happens outside tasks_mu_, which go() needs.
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
    // Moved out so that the connections are released after mu_ is unlocked: their tasks may be in
    // reverse(), which takes mu_ through startChild().
    conns.swap(children_);
    active_.reset();
    inits_.clear();
  }
  conns.clear();
  top_.reset();
  // A reverse request still in progress may have started one more task through startChild(); it
  // must be joined while the members it uses exist.
  join_all();
}

// The thread stays in tasks_ until the destructor joins it, even when it has finished, so fn may
// hold a plain this without owning the session.
void Session::go(std::string name, std::function<void()> fn) {
  std::lock_guard lock(tasks_mu_);
  tasks_.emplace_back([name = std::move(name), fn = std::move(fn)] {
    (void)safego::Run(Context::Background(), name, [&fn](const Context&) -> Result<> {
      fn();
      return Ok();
    });
  });
}

// frame is the count of stops so far, which is also the number of the latest one; 0 means the
// program has not stopped yet.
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
  // Only the first exit sets the time. Adapters may report the end several ways ("exited",
  // "terminated", a closed connection), and retire() orders sessions by when the program ended.
  if (s == "exited" && !ended_at_) ended_at_ = std::chrono::steady_clock::now();
}

// The connection that takes commands: the top one after spawn(), then whichever last reported a
// stop, so a stopped child process gets the next step or evaluation. Null before spawn() succeeds.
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

namespace {

// The longest prefix of `text` that ends on a character boundary and takes
// at most `room` bytes as a JSON string (quotes not counted).
std::string fitting(std::string_view text, size_t room) {
  // The encoded length without the two quotes Marshal adds: a plain letter counts 1, a line break
  // 2.
  auto encoded = [](std::string_view t) { return base::Marshal(Json(std::string(t))).size() - 2; };
  size_t n = std::min(text.size(), room);
  // Each turn first steps back off UTF-8 continuation bytes, so a character is not split. For the
  // four bytes of "да" and room 3, n starts at 3, inside the second letter, and falls to 2.
  while (n > 0) {
    while (n > 0 && n < text.size() && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
    const size_t size = encoded(text.substr(0, n));
    // Dividing the excess by six and rounding up removes the fewest bytes that could be enough, so
    // the cut does not overshoot. For 100 line breaks and room 60, n goes 60, 50, 43, 38, 35, 33,
    // 32, 31 and ends at 30, which encodes to exactly 60.
    if (size <= room) break;
    // Escapes take up to six bytes a byte: shrink by what is over, at least one.
    n -= std::max<size_t>(1, std::min(n, (size - room + 5) / 6));
  }
  return std::string(text.substr(0, n));
}

}  // namespace

std::string Session::fitSummary(std::string_view kind, std::string summary, const std::string& ref,
                                const Json& data) const {
  // The event as it would be written with no summary. Its encoded size is what the summary has to
  // share the line with, and it varies with the data and ref.
  Event probe{.at = base::FormatRFC3339Nano(base::Time::Now().UTC()),
              .kind = std::string(kind),
              .session = id_,
              .summary = std::string(),
              .ref = ref,
              .data = data};
  const size_t rest = base::Marshal(ToJSON(probe)).size();
  const size_t whole = rest + base::Marshal(Json(summary)).size() - 2;
  if (whole <= kMaxLogLine) return summary;
  // A line past what the timeline's reader takes would not be written at
  // all: what goes on the timeline is the start of the text, said to be cut.
  // Room for the note, and for a time stamp longer than the probe's.
  constexpr size_t kReserve = 96;
  // The sizes are unsigned, so the comparison comes before the subtraction: data that fills the
  // line by itself gives room 0 and leaves just the note, where a wrapped value would allow a huge
  // text.
  const size_t room = kMaxLogLine > rest + kReserve ? kMaxLogLine - rest - kReserve : 0;
  std::string kept = fitting(summary, room);
  // Both numbers count bytes of the text itself, not of its escaped form.
  return kept + fmt::format(" … [обрезано: {} байт из {}]", kept.size(), summary.size());
}

// Appends to the timeline first, then hands the event to the live subscribers. It takes mu_
// itself, so callers must not hold it.
void Session::emit(std::string_view kind, std::string summary, std::string ref, Json data) {
  // One time stamp serves the file and the live event, so a reader of both sees the same moment.
  const base::Time now = base::Time::Now();
  summary = fitSummary(kind, std::move(summary), ref, data);
  (void)log_.Append(now, kind, id_, summary, ref, data);
  Event e{.at = base::FormatRFC3339Nano(now.UTC()),
          .kind = std::string(kind),
          .session = id_,
          .summary = std::move(summary),
          .ref = std::move(ref),
          .data = data.is_object() ? base::SortKeys(std::move(data)) : Json()};
  std::lock_guard lock(mu_);
  for (const auto& s : subs_) {
    // Locks are nested as the session's, then the subscription's. Next() takes the second one
    // alone, so a waiting reader does not hold up the session.
    std::lock_guard sl(s->mu_);
    if (s->q_.size() >= 64) continue;  // a slow reader misses it; the file keeps it
    s->q_.push_back(e);
    s->cv_.notify_all();
  }
}

// Only the actor "agent", with spaces around it ignored, leaves a line; commands of anyone else
// are not noted.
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

// The caller must run the returned function when it is done reading, and while the session still
// exists, since it captures this. Until then the subscription stays in subs_ and keeps being
// filled.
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
  // Frames count from 1: n = 1 is frames_[0], while 0 or a number past the last stop gives none.
  if (n < 1 || n > static_cast<int64_t>(frames_.size())) return std::nullopt;
  return frames_[static_cast<size_t>(n - 1)];
}

// Keyed by the connection's address, so begin() and onEvent() share one object whichever of them
// asks first.
std::shared_ptr<Session::InitSignal> Session::initSignal(const std::shared_ptr<DAP>& c) {
  std::lock_guard lock(mu_);
  auto& sig = inits_[c.get()];
  if (!sig) sig = std::make_shared<InitSignal>();
  return sig;
}

// ---- starting ----

namespace {

// A listener on a free loopback port, for one adapter to dial in to.
Result<std::pair<base::Fd, std::string>> listenLoopback() {
  // Non-blocking, because a connection may vanish between poll() and accept4(), and a blocking
  // accept would then hang past the deadline.
  base::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return Fail(ErrnoError("socket", errno));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return Fail(ErrnoError("bind", errno));
  if (::listen(fd.get(), 4) != 0) return Fail(ErrnoError("listen", errno));
  // The port was left 0 for the kernel to choose, so the real one has to be read back here.
  socklen_t len = sizeof a;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0) return Fail(ErrnoError("getsockname", errno));
  return std::pair{std::move(fd), fmt::format("127.0.0.1:{}", ntohs(a.sin_port))};
}

// The first connection to `listener` from a process of this runner's own
// user, before `until`, while `child` runs. A connection of another user
// is closed unread: the port is open to everyone on the machine.
Result<base::Fd> acceptOwn(const Context& ctx, int listener, proc::Child& child,
                           std::chrono::steady_clock::time_point until) {
  while (true) {
    if (ctx.Done()) return Fail(*ctx.Err());
    if (std::chrono::steady_clock::now() >= until) return Fail(Error("debug adapter did not connect"));
    if (auto ended = child.TryWait(); ended && *ended) return Fail(Error("debug adapter ended before it connected"));
    // Waiting in steps of 100 ms lets the loop notice a cancelled context, the deadline or a dead
    // adapter soon, though none of them wakes poll().
    pollfd p{listener, POLLIN, 0};
    const int pr = ::poll(&p, 1, 100);
    if (pr < 0 && errno != EINTR) return Fail(ErrnoError("poll", errno));
    if (pr <= 0) continue;
    // On Linux the accepted socket does not inherit the listener's non-blocking mode, so the
    // connection handed on is a blocking one.
    base::Fd conn(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
    if (!conn) {
      // These say that no connection is there after all, or that the peer gave up before it was
      // accepted: wait for the next one.
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED) continue;
      return Fail(ErrnoError("accept", errno));
    }
    auto uid = sys::peer::TCPPeerUid(conn.get());
    if (!uid || *uid != ::geteuid()) continue;  // not ours: closed as it goes
    return conn;
  }
}

}  // namespace

// Starts the adapter over one of three transports and leaves top_ and active_ set. On failure the
// process may already be running, so the caller must Terminate() the session, as Manager::Start()
// does.
Result<> Session::spawn(const Context& ctx, const Adapter& a, const std::string& cwd,
                        const std::vector<std::string>& marks) {
  std::vector<std::string> args = a.Args;
  // Node's arguments name the adapter's folder by a placeholder; if the folder cannot be provided,
  // the start fails before any process runs.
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
  // The child environment without the runner's credentials, so a program
  // an agent wrote cannot read them (PATH, HOME, GOPATH stay), and the
  // marks by which a later runner finds what this one left running.
  std::vector<std::string> env = proc::ChildEnv();
  std::vector<std::string> entries = a.Env;
  entries.insert(entries.end(), marks.begin(), marks.end());
  // Split at the first "=", so "A=b=c" sets A to "b=c"; an entry without "=" sets an empty value.
  for (const auto& kv : entries) {
    const size_t eq = kv.find('=');
    env = proc::SetEnv(std::move(env), kv.substr(0, eq), eq == std::string::npos ? "" : kv.substr(eq + 1));
  }
  cmd.env = std::move(env);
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
    // Started on a background context, here and in the other two transports: ctx ends with the
    // start, and the adapter has to live on after it.
    auto child = proc::Start(Context::Background(), cmd, opts);
    if (!child) return Fail(child.error());
    process_ = std::make_unique<proc::Child>(std::move(*child));
    theirs.Reset();  // the adapter holds its end; ours ends its input when closed
    top_ = NewDAP(Stream::Socket(std::move(ours)), rev);
  } else if (a.transport == Transport::kDialIn) {
    // The listener must be bound before the process starts, because its address goes on the
    // adapter's command line in place of "{client}".
    auto listener = listenLoopback();
    if (!listener) return Fail(listener.error());
    auto& [lfd, client] = *listener;
    for (auto& arg : cmd.argv) arg = base::ReplaceAll(arg, "{client}", client);
    opts.stdout_mode = proc::Stdio::kNull;
    auto child = proc::Start(Context::Background(), cmd, opts);
    if (!child) return Fail(child.error());
    process_ = std::make_unique<proc::Child>(std::move(*child));
    auto conn = acceptOwn(ctx, lfd.get(), *process_, std::chrono::steady_clock::now() + timing_.listen);
    if (!conn) return Fail(conn.error());
    top_ = NewDAP(Stream::Socket(std::move(*conn)), rev);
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
    // Shared with the reader task, which goes on after this function has returned, also when the
    // wait below times out.
    auto found = std::make_shared<Found>();
    // A plain pointer is enough: process_ is destroyed with the session's members, after the
    // destructor has joined the task.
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
        // A chunk may hold part of a line or several lines, so whole lines alone are tried and the
        // rest waits in buf for the next chunk.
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
    // Set for this transport alone. reverse() dials child sessions at this address, and falls back
    // to the one in their configuration when it is empty.
    adapter_addr_ = addr;
    top_ = NewDAP(Stream::Socket(std::move(*fd)), rev);
  }
  std::lock_guard lock(mu_);
  active_ = top_;
  return Ok();
}

// Greets one connection, the top one or a child's: initialize, the launch or attach request, the
// "initialized" event, breakpoints, configurationDone. The stored breakpoints are sent from here,
// so a child that comes later gets them too.
Result<> Session::begin(const Context& ctx, const std::shared_ptr<DAP>& c, std::string_view request, Json arguments) {
  // The signal and the pump must exist before the first request, or nobody would handle an
  // "initialized" event that follows it closely.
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
  // Sent without waiting for the reply: an adapter may answer it only after configurationDone, and
  // waiting here would then leave both sides waiting.
  auto launch = c->Send(ctx, request, std::move(arguments));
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
        // Poll() gives nothing while the reply is outstanding; the inner result then says whether
        // the adapter accepted or refused.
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
      // A reply to the launch does not wake this condition variable, so the short timeout is what
      // brings the loop back to Poll() and the context.
      sig->cv.wait_for(lock, std::chrono::milliseconds(20));
    }
  }
  // The paths are copied out first, because sendBreakpoints() locks mu_ itself and then waits for
  // the adapter.
  std::vector<std::string> paths;
  {
    std::lock_guard lock(mu_);
    for (const auto& [p, _] : bps_) paths.push_back(p);
  }
  for (const auto& p : paths) {
    if (auto r = sendBreakpoints(ctx, c, p); !r) return r;
  }
  // The answer is ignored: an adapter that does not know this filter can still debug the program.
  Json ex = Json::object();
  Json filters = Json::array();
  filters.push_back("uncaught");
  ex["filters"] = std::move(filters);
  (void)c->Request(ctx, "setExceptionBreakpoints", std::move(ex));
  if (auto r = c->Request(ctx, "configurationDone", std::nullopt); !r) return Fail(r.error());
  // When no reply came before "initialized", or a refusal did, the launch is settled here, after
  // configurationDone.
  if (!launched) {
    auto reply = c->Wait(ctx, *launch);
    if (!reply) return Fail(reply.error());
  }
  std::lock_guard lock(mu_);
  // The pump may already have handled a stop or an exit by now, and that newer state must stay.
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
  // An IPv6 host needs brackets before the port is added: "::1" and 5678 give "[::1]:5678".
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return host + ":" + std::to_string(c["port"].as_int());
}

}  // namespace

Result<Json> Session::reverse(const std::string& command, const Json& args) {
  if (command != "startDebugging") return Failf("{} is not supported by QOR Bug", command);
  // The request may be absent, in which case "launch" is used below; a value of another type is
  // refused.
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

// Connects a child process's debugger. Success means that the connection stands and its greeting
// has been started, not that the greeting is done.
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
    // closing_ is checked again in the same lock that adds the child, since the session may have
    // begun to end during the dial. teardown() sets the flag and copies children_ under this lock,
    // so a child is either in that copy or closed here.
    std::lock_guard lock(mu_);
    if (closing_) {
      child->Close();
      return Fail(Error(ErrClosed));
    }
    children_.push_back(child);
  }
  // The greeting runs as a task so that the pump or the reverse request that led here is not held
  // up by it. Nobody waits for the result, so a failure goes on the timeline.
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
  // The end of a child's connection leaves the session running; the end of the top one is the end
  // of the program's session.
  if (c == top_) {
    setState("exited");
    reapIfStarted();
  }
}

// Until Manager::Start() has set started_, the teardown is left to it, so nothing happens here.
// Afterwards the teardown gets a task of its own, so that the calling pump can return.
void Session::reapIfStarted() {
  bool started = false;
  {
    std::lock_guard lock(mu_);
    started = started_ && !done_;
  }
  if (started) go("debug/teardown", [this] { Terminate(); });
}

// Runs on the pump of the connection the event came from, one event at a time. Pumps of several
// connections may be here at once, so shared state is touched under mu_.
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
    // The snapshot asks the adapter several questions, so it runs without mu_ and under a time
    // limit of its own.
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
      // The number is settled only here: another connection may have added a frame during the
      // snapshot. With two frames before, the snapshot is taken as 3, but becomes 4 if a child
      // stopped first.
      frame.n = static_cast<int64_t>(frames_.size()) + 1;
      n = frame.n;
      frames_.push_back(frame);
      // Changed in the same lock as the frame list, so that Command(), which compares both, does
      // not see one without the other.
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
    // The ref carries the number by which FrameAt() finds the frame.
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
    // A child's end (a subprocess, a fork) is not the program's: the
    // session ends with the top connection's program only.
    if (c == top_) setState("exited");
  } else if (ev.event == "terminated") {
    if (c == top_) {
      setState("exited");
      reapIfStarted();
    }
  } else if (ev.event == "output") {
    const std::string category = b["category"].as_string();
    if (category == "telemetry") return;
    std::string out = b["output"].as_string();
    while (!out.empty() && out.back() == '\n') out.pop_back();
    // Masked whole first, then cut to what the timeline keeps: the tail
    // holds the same text, so its ten lines stay within that bound too.
    std::string masked = fitSummary("debug.output", secretmask::Mask(out).text, "", Json{{"category", category}});
    {
      std::lock_guard lock(mu_);
      // An entry is one output event, which may itself span several lines. Manager::Start() adds
      // this tail to the error of a failed start.
      tail_.push_back(masked);
      while (tail_.size() > 10) tail_.pop_front();
    }
    Json data = Json::object();
    data["category"] = category;
    emit("debug.output", std::move(masked), "", std::move(data));
  }
}

// The protocol's setBreakpoints replaces all breakpoints of a file, so the whole stored list is
// sent, and an empty one clears the file.
Result<> Session::sendBreakpoints(const Context& ctx, const std::shared_ptr<DAP>& c, const std::string& path) {
  Json list = Json::array();
  {
    std::lock_guard lock(mu_);
    for (const auto& b : bps_[path]) {
      Json o = Json::object();
      // Optional fields are left out when empty, so the adapter does not get an empty text as a
      // condition.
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

// Stored before sending, so that connections greeted later get the new list from begin(). It stays
// stored when the adapter refuses it or no connection exists.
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
  // These set the program going, which matters for the state afterwards. "pause" leaves the state
  // alone, as the "stopped" event that follows it will set it.
  const bool step = command == "next" || command == "stepIn" || command == "stepOut" || command == "continue";
  if (!step && command != "pause") return Failf("unknown debug command {}", base::Quote(command));
  int64_t thread = 0;
  std::shared_ptr<DAP> c;
  std::string state_before;
  size_t frames_before = 0;
  {
    std::lock_guard lock(mu_);
    // The thread of the latest stop, or 0 when the program has not stopped yet.
    if (!frames_.empty()) thread = frames_.back().threadId;
    c = active_;
    state_before = state_;
    frames_before = frames_.size();
  }
  if (!c) return Fail(Error(ErrClosed));
  Json args = Json::object();
  args["threadId"] = thread;
  auto r = c->Request(ctx, command, std::move(args));
  if (!r) return Fail(r.error());
  if (step) {
    // The adapter's events may pass its answer: a step that has already
    // stopped again, or a program that has already ended, stays so.
    std::lock_guard lock(mu_);
    // For a "next" sent while "stopped" with 2 frames: if both are unchanged, the program now
    // runs. If the next stop was handled first, there are 3 frames and "stopped" stays, though the
    // state's name is the same as before.
    if (state_ == state_before && frames_.size() == frames_before && state_ != "exited") state_ = "running";
  }
  return Ok();
}

// frame_id is the adapter's own id of a stack frame, not the stop number that FrameAt() takes.
Result<Json> Session::Evaluate(const Context& ctx, std::string_view expression, int64_t frame_id) {
  auto c = conn();
  if (!c) return Fail(Error(ErrClosed));
  Json args = Json::object();
  args["context"] = "repl";
  args["expression"] = expression;
  args["frameId"] = frame_id;
  return c->Request(ctx, "evaluate", std::move(args));
}

// A second caller blocks in call_once until the first has finished, so the teardown is complete
// for whoever returns from here.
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
  // Null when spawn() failed. Otherwise the adapter is first asked to end the program itself,
  // within a time limit; it is killed below whatever it answers.
  if (top_) {
    auto [ctx, cancel] = WithTimeout(Context::Background(), timing_.teardown);
    Json args = Json::object();
    args["terminateDebuggee"] = true;
    (void)top_->Request(ctx, "disconnect", std::move(args));
    cancel();
  }
  // Closing the connections is what ends their pumps' NextEvent() loops, so that the destructor
  // can join them.
  for (auto& c : children) c->Close();
  if (top_) top_->Close();
  if (process_) {
    (void)process_->Kill();
    (void)process_->Wait();
  }
  std::function<void(std::chrono::steady_clock::time_point)> on_done;
  std::chrono::steady_clock::time_point ended_at;
  {
    std::lock_guard lock(mu_);
    state_ = "exited";
    if (!ended_at_) ended_at_ = std::chrono::steady_clock::now();
    ended_at = *ended_at_;
    done_ = true;
    // Copied to be called after mu_ is released: retire() takes the manager's lock, and List()
    // takes that lock first and a session's second, so calling it under mu_ could deadlock.
    on_done = on_done_;
  }
  if (on_done) on_done(ended_at);
}

// ---- the manager ----

std::string AdapterMark(std::string_view root) { return "QVL_DEBUG_ADAPTER=" + std::string(root); }

// An empty root gives an empty entry, matching adapterMarks(), which puts no marks on adapters for
// it.
proc::OwnedMark LeftAdapters(std::string_view root) {
  return proc::OwnedMark{.entry = root.empty() ? std::string() : AdapterMark(root),
                         .owner_name = std::string(kAdapterOwner)};
}

// One mark goes in, so the first element is its result.
int EndAdapters(std::string_view root) { return proc::EndMarkedUnownedEach({LeftAdapters(root)})[0]; }

namespace {

// The marks of an adapter that a Manager over `root` starts: the root's,
// and this runner process as its owner (none when /proc does not say, and
// the adapter is then anyone's leftover, as an older build's).
std::vector<std::string> adapterMarks(const std::string& root) {
  if (root.empty()) return {};
  std::vector<std::string> marks{AdapterMark(root)};
  if (auto self = proc::MarkProcess(::getpid())) {
    marks.push_back(std::string(kAdapterOwner) + "=" + proc::FormatMark(*self));
  }
  return marks;
}

}  // namespace

// At least one finished session is kept, even when 0 is asked for.
Manager::Manager(std::string root, Timing timing, AdapterLookup lookup, size_t kept_finished)
    : root_(std::move(root)), timing_(timing), lookup_(std::move(lookup)), kept_(std::max<size_t>(kept_finished, 1)) {}

Manager::~Manager() {
  std::map<std::string, std::shared_ptr<Session>> all;
  {
    std::lock_guard lock(mu_);
    // The sessions are terminated from a copy without mu_, because each one calls back into
    // retire(), which locks it. The copy also keeps a session alive through that callback if
    // retire() drops it from the map.
    all = sessions_;
  }
  for (auto& [_, s] : all) s->Terminate();
  {
    std::lock_guard lock(mu_);
    sessions_.clear();
  }
  all.clear();
  // A program the adapter started in a session or group of its own (as
  // the launchers do) outlives the adapter's group: its mark finds it.
  (void)EndAdapters(root_);
}

std::shared_ptr<Session> Manager::Get(const std::string& id) {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(id);
  return it == sessions_.end() ? nullptr : it->second;
}

// An empty root lists the sessions of all workspaces.
std::vector<Info> Manager::List(const std::string& root) {
  std::vector<Info> out;
  std::lock_guard lock(mu_);
  for (const auto& [_, s] : sessions_) {
    if (root.empty() || s->Root() == root) out.push_back(s->GetInfo());
  }
  return out;
}

void Manager::retire(const std::string& id, std::chrono::steady_clock::time_point ended_at) {
  std::vector<std::shared_ptr<Session>> dropped;
  {
    std::lock_guard lock(mu_);
    // A session that ended before Start() registered it is not in the map yet; Start() calls here
    // again once it is.
    if (!sessions_.contains(id)) return;
    // Both the session's callback and Start() may report the same end; the second report changes
    // nothing.
    for (const auto& f : finished_)
      if (f.second == id) return;
    // A session's teardown may outlast a later session's whole life: its
    // place is where its program ended, not where its teardown did.
    auto at = std::upper_bound(finished_.begin(), finished_.end(), ended_at,
                               [](const auto& t, const auto& f) { return t < f.first; });
    // The list stays ordered by end time, with equal times in order of arrival: 20 goes into 10,
    // 20, 30 right after the 20 already there. The loop below then drops from the front, the
    // program that ended longest ago.
    finished_.insert(at, {ended_at, id});
    while (finished_.size() > kept_) {
      auto it = sessions_.find(finished_.front().second);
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
    // The counter keeps two starts in the same second apart. The id also names the folder of the
    // session's timeline.
    id = fmt::format("{}-{}-{}", a->Lang, static_cast<int64_t>(std::time(nullptr)), ++n_);
  }
  std::shared_ptr<Session> s(
      new Session(id, a->Lang, start.program, start.root, base::Join(root_, id, "events.jsonl"), timing_));
  // The callback and the breakpoints are set before spawn() starts the first task, so no other
  // thread can see them half written and no lock is needed.
  s->on_done_ = [this, id](std::chrono::steady_clock::time_point ended_at) { retire(id, ended_at); };
  for (auto& b : start.breakpoints) s->bps_[b.path].push_back(b);
  if (auto r = s->spawn(ctx, *a, start.cwd, adapterMarks(root_)); !r) {
    s->Terminate();
    return Failf("{} ({})", r.error().Message(), a->Hint);
  }
  s->NoteAgent(start.actor, "start", a->Lang + " " + base::Base(start.program));
  s->emit("debug.start", "запуск " + a->Lang + " " + base::Base(start.program));
  Json launch = a->Launch(start.program, start.cwd, start.args);
  if (auto r = s->begin(ctx, s->top_, "launch", std::move(launch)); !r) {
    s->emit("debug.error", "запуск не удался: " + r.error().Message());
    // Terminated before the tail is read, so output that arrives during the teardown can still be
    // part of the error.
    s->Terminate();
    const std::string tail = s->outputTail();
    if (!tail.empty()) return Failf("{}\n{}", r.error().Message(), tail);
    return Fail(r.error());
  }
  {
    std::lock_guard lock(mu_);
    // Registered only after the greeting, so a start that failed does not show up in List() or
    // Get().
    sessions_[id] = s;
  }
  bool exited = false, done = false;
  std::chrono::steady_clock::time_point ended_at;
  {
    std::lock_guard lock(s->mu_);
    // started_ is set and the state read in one lock. An exit handled earlier left the teardown
    // undone, so it is started below; one handled later finds started_ set and does it through
    // reapIfStarted().
    s->started_ = true;
    exited = s->state_ == "exited";
    done = s->done_;
    if (s->ended_at_) ended_at = *s->ended_at_;
  }
  // The task holds a plain pointer because the session joins its own tasks; a shared one could
  // make the task the last owner, which would then destroy the session from inside it.
  if (exited && !done) s->go("debug/teardown", [raw = s.get()] { raw->Terminate(); });
  // The session's own callback came before it was registered and was ignored, so its end is
  // reported again here.
  if (done) retire(id, ended_at);
  return s;
}

}  // namespace qvl::debug
