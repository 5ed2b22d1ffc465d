/*
 * Serves the machine's own screen, its desks and its spoken voice to the calls feature, along with
 * the list of screen agents and the journal notes of remote control. The desk manager is given two
 * hooks that lead back into the port: one opens a desk's unix socket with a broker and an HTTP
 * server behind it, the other takes them down. The brokers are shared between those servers and
 * the viewers' WebRTC calls. A background task opens the sockets of desks that already run, and
 * the port's destructor waits for it.
 */
#include "runner/cmd/qvl-runner/calls_port.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "platform/base/text.hpp"
#include "platform/base/time.hpp"

#include "platform/net/server.hpp"
#include "platform/safego/safego.hpp"
#include "runner/internal/models/piper/piper.hpp"
#include "runner/internal/sharing/desk/desk.hpp"
#include "runner/internal/sharing/rtc/rtc.hpp"
#include "runner/internal/sharing/screenserve/screenserve.hpp"
#include "runner/internal/sharing/screenshare/input.hpp"

namespace qvl::runner {

namespace {

using namespace std::chrono_literals;

// How long a create (an image build may be part of it) and a removal may
// take; each runs under a time of its own, not the request's.
constexpr auto kCreateLimit = 1200s;
constexpr auto kRemoveLimit = 120s;

// The doors of the desks: one unix socket and one HTTP server each, which
// serve the desk's screen host socket and nothing else. The socket is the
// pass: whoever can reach it inside the desk is the desk's host.
class Doors {
 public:
  // Keeps a reference only, so the Screens must outlive the doors: even the destructor removes
  // brokers from it.
  explicit Doors(rtc::Screens& screens) : screens_(screens) {}
  ~Doors() {
    std::map<std::string, std::shared_ptr<Door>> all;
    {
      // The map is emptied under the lock and the doors are ended outside it, because shut waits
      // for each door's task and that wait must not hold up other callers.
      std::lock_guard lock(mu_);
      all.swap(doors_);
    }
    for (auto& [name, d] : all) shut(name, d);
  }
  Doors(const Doors&) = delete;
  Doors& operator=(const Doors&) = delete;

  // Builds a door in steps: socket file, listener, broker, server, task, and last the entry in the
  // map. A step that fails returns before the broker is added, so a failed call leaves no broker
  // and no entry behind.
  Result<> Open(std::string_view name_in, const std::string& path) {
    const std::string name(name_in);
    sockaddr_un addr{};
    // The terminating zero needs a byte too. On Linux sun_path has 108 bytes, so a path of 107
    // characters passes and one of 108 is refused; the snprintf below therefore never cuts a path
    // short.
    if (path.size() >= sizeof addr.sun_path) return Failf("the socket path {} is too long", base::Quote(path));
    // What an earlier run left at the path is replaced when it is a socket,
    // and refused when it is anything else.
    struct stat st {};
    // bind fails on a path that exists, so an old socket has to go first. lstat does not follow
    // links, so a symbolic link counts as no socket and is refused, even when it points to one.
    if (::lstat(path.c_str(), &st) == 0) {
      if (!S_ISSOCK(st.st_mode)) return Failf("{} is there and is no socket", base::Quote(path));
      (void)::unlink(path.c_str());
    }
    // SOCK_CLOEXEC keeps the descriptor out of programs the runner starts, which would otherwise
    // hold the listening socket open.
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return Failf("socket: {}", std::strerror(errno));
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      // errno is saved first because close may overwrite it before the message is built.
      const int e = errno;
      ::close(fd);
      return Failf("bind {}: {}", base::Quote(path), std::strerror(e));
    }
    // The desk's user inside the container is not this one.
    (void)::chmod(path.c_str(), 0666);
    if (::listen(fd, 16) != 0) {
      const int e = errno;
      ::close(fd);
      (void)::unlink(path.c_str());
      return Failf("listen {}: {}", base::Quote(path), std::strerror(e));
    }
    // On failure the descriptor is still this function's to close; on success the listener has it,
    // and nothing below closes it.
    auto ln = net::ListenerFromFD(fd);
    if (!ln) {
      ::close(fd);
      (void)::unlink(path.c_str());
      return Fail(ln.error());
    }
    auto broker = screens_.add(name);
    auto d = std::make_shared<Door>();
    d->path = path;
    // The handler captures its own copy of what add returned, so it needs no lookup by name. The
    // path is checked before the method: a POST to another path gets 404, a POST to the host path
    // 405.
    d->server = std::make_unique<net::Server>([broker](net::ResponseWriter& w, net::Request& r) {
      if (r.Path() != "/screen/rtc/host") {
        (void)runnerkit::WriteDoorError(w, {404, "not_found", "a desk's door has only its screen host socket"});
        return;
      }
      if (r.Method() != "GET") {
        (void)runnerkit::WriteDoorError(w, {405, "method_not_allowed", "the screen host socket is a GET"});
        return;
      }
      rtc::ServeRTCHost(w, r, *broker, /*desk=*/true);
    });
    d->server->AddListener(std::move(*ln));
    auto [ctx, cancel] = WithCancel(Context::Background());
    d->cancel = cancel;
    // The task uses a plain pointer to the server. It stays valid because shut waits for the task
    // while it still holds the door.
    net::Server* srv = d->server.get();
    d->tasks.Go(ctx, "desk/door/" + name, [srv](const Context& c) -> Result<> {
      (void)srv->Serve(c);
      return {};
    });
    std::shared_ptr<Door> old;
    {
      std::lock_guard lock(mu_);
      old = std::exchange(doors_[name], d);
    }
    if (old) shut("", old);
    return {};
  }

  // A name without a door is no error and does nothing. The entry leaves the map under the lock,
  // so of two calls for the same name only one ends the door.
  void Close(std::string_view name_in) {
    const std::string name(name_in);
    std::shared_ptr<Door> d;
    {
      std::lock_guard lock(mu_);
      auto it = doors_.find(name);
      if (it == doors_.end()) return;
      d = std::move(it->second);
      doors_.erase(it);
    }
    shut(name, d);
  }

  [[nodiscard]] bool Has(std::string_view name) {
    std::lock_guard lock(mu_);
    return doors_.contains(std::string(name));
  }

 private:
  struct Door {
    std::string path;
    std::unique_ptr<net::Server> server;
    std::function<void()> cancel;
    safego::Group tasks;
  };
  // Ends a door: its server, its task, its socket and (given a name) its
  // broker, whose viewers then end as the host's do.
  void shut(const std::string& name, const std::shared_ptr<Door>& d) {
    // The order matters: closing the server and cancelling the context come before the wait, which
    // would otherwise last as long as the server runs. The file is removed only if it is still a
    // socket, so anything else found at the path stays.
    d->server->Close();
    d->cancel();
    (void)d->tasks.Wait();
    struct stat st {};
    if (::lstat(d->path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) (void)::unlink(d->path.c_str());
    if (!name.empty()) screens_.remove(name);
  }

  rtc::Screens& screens_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Door>> doors_;
};

// The answer of DeskNew and DeskRemove when there is no desk manager; Desks reports the same state
// as `supported` false instead.
runnerkit::DoorError unsupported() { return {501, "desk_unsupported", "desks need Linux with docker"}; }

class CallsPort : public features::calls::Machine {
 public:
  // The initialisers read deps_, not the parameter, which has already been moved from. This relies
  // on deps_ being declared before screens_.
  explicit CallsPort(CallsDeps deps)
      : deps_(std::move(deps)),
        screens_(rtc::Deps{.note = deps_.note, .log = deps_.log, .held = deps_.stopped}),
        doors_(screens_) {
    // The frames WebSocket and the WebRTC screens get the same `stopped` function, so one answer
    // holds input on both.
    stream_deps_.held = deps_.stopped;
    stream_deps_.log = deps_.log;
#ifdef __linux__
    // Without an engine or a home folder desks_ stays null, and every desk method tests for that
    // first.
    if (deps_.docker && !deps_.home.empty()) {
      // The memory limit is 4 shifted left by 30, which is 4294967296 bytes or 4 GiB; the int64_t
      // is needed because that does not fit a 32-bit int. Both hooks capture `this`, so the
      // manager must not be used after the port is gone.
      desks_ = std::make_shared<desk::Manager>(
          desk::Config{.Home = deps_.home,
                       .Max = kMaxDesks,
                       .CPUs = 2,
                       .MemoryBytes = int64_t{4} << 30,
                       .Size = "1600x900",
                       .FPS = 30,
                       .HostProgram = deps_.hostProgram},
          desk::EngineDocker(deps_.docker),
          desk::Hooks{.Open = [this](std::string_view name,
                                     const std::string& sock) { return doors_.Open(name, sock); },
                      .Close = [this](std::string_view name) { doors_.Close(name); }});
      // Comes last because its task uses desks_, which has only just been set.
      reopenDoors();
    }
#endif
  }
  // The reopening task works on this object's members, so it is cancelled and awaited before any
  // of them is destroyed. When it never started, stop_ is the empty function and there is nothing
  // to wait for.
  ~CallsPort() override {
    stop_();
    (void)tasks_.Wait();
  }
  base::Json ScreenAsk() override { return screenserve::ScreenAsk(); }
  std::expected<std::string, runnerkit::DoorError> ScreenFrame(const Context& ctx) override {
    return screenserve::ScreenFrame(ctx);
  }
  void ScreenStream(net::ResponseWriter& w, net::Request& r) override {
    screenserve::HandleScreenStream(w, r, stream_deps_);
  }
  void ScreenRTC(net::ResponseWriter& w, net::Request& r) override { rtc::HandleScreenRTC(w, r, screens_); }
  void ScreenRTCHost(net::ResponseWriter& w, net::Request& r) override {
    rtc::ServeRTCHost(w, r, screens_.Main(), /*desk=*/false);
  }
  std::expected<std::pair<int, base::Json>, runnerkit::DoorError> GrantsAsk(std::string_view body) override {
    return screenserve::GrantsAsk(body);
  }
  base::Json Desks(const Context& ctx) override {
    base::Json j = base::Json::object();
    auto& o = j.as_object();
    if (!desks_) {
      o.emplace_back("supported", false);
      o.emplace_back("desks", base::Json::array());
      o.emplace_back("control", screenshare::InputEnabled());
      return j;
    }
    const desk::Config& cfg = desks_->config();
    o.emplace_back("supported", true);
    o.emplace_back("max", cfg.Max);
    o.emplace_back("size", cfg.Size);
    o.emplace_back("fps", cfg.FPS);
    base::Json list = base::Json::array();
    // A failed listing does not fail the call: the reply still has `supported` true and the
    // limits, with an empty `desks` plus `error` and `message`.
    auto got = desks_->List(ctx);
    if (got) {
      for (const auto& d : *got) list.push_back(desk::ToJSON(d));
    }
    o.emplace_back("desks", std::move(list));
    o.emplace_back("control", screenshare::InputEnabled());
    if (!got) {
      const auto e = desk::deskCode(got.error());
      o.emplace_back("error", e.code);
      o.emplace_back("message", e.message);
    }
    return j;
  }
  std::expected<base::Json, runnerkit::DoorError> DeskNew(std::optional<std::string> body) override {
    if (!desks_) return std::unexpected(unsupported());
    std::string name, image, size;
    if (body) {
      auto j = base::Unmarshal(*body);
      // Reads one optional text field; a missing or null one leaves `out` empty and passes, any
      // other type fails. For example {"name": " lab ", "size": null} gives the name "lab" and an
      // empty image and size, while {"name": 5} is a 400.
      const auto field = [&](std::string_view key, std::string* out) {
        const base::Json* v = j->find(key);
        if (v == nullptr || v->is_null()) return true;
        if (!v->is_string()) return false;
        *out = base::TrimSpace(v->as_string());
        return true;
      };
      // The first two tests must stay in front, since `field` uses j without checking that it
      // parsed.
      if (!j || !j->is_object() || !field("name", &name) || !field("image", &image) || !field("size", &size)) {
        return std::unexpected(runnerkit::DoorError{400, "bad_request", "body must be JSON {name, image, size}"});
      }
    }
    // The call blocks for up to 20 minutes, and the time is not tied to the request's context.
    // cancel runs before the result is looked at, so success and failure both release the timer.
    auto [ctx, cancel] = WithTimeout(Context::Background(), kCreateLimit);
    auto made = desks_->Create(ctx, name, image, size);
    cancel();
    if (!made) return std::unexpected(desk::deskCode(made.error()));
    return desk::ToJSON(*made);
  }
  std::expected<base::Json, runnerkit::DoorError> DeskRemove(std::string_view name) override {
    if (!desks_) return std::unexpected(unsupported());
    auto [ctx, cancel] = WithTimeout(Context::Background(), kRemoveLimit);
    auto gone = desks_->Remove(ctx, name);
    cancel();
    if (!gone) return std::unexpected(desk::deskCode(gone.error()));
    return base::Json::object({{"removed", std::string(name)}});
  }
  base::Json VoiceStatus() override {
    const piper::Piper p = piper::Find();
    // Voices are looked up only when a program was found. A program without voices gives
    // `installed` true but `ready` false, and VoiceSay then answers 503.
    const auto voices = p.Bin.empty() ? std::vector<piper::Voice>{} : piper::Voices(p);
    base::Json list = base::Json::array();
    for (const auto& v : voices) list.push_back(piper::ToJSON(v));
    base::Json j = base::Json::object();
    auto& o = j.as_object();
    o.emplace_back("ready", !p.Bin.empty() && !voices.empty());
    o.emplace_back("installed", !p.Bin.empty());
    o.emplace_back("bin", p.Bin);
    o.emplace_back("voiceDir", p.VoiceDir);
    o.emplace_back("voices", std::move(list));
    return j;
  }
  std::expected<std::string, runnerkit::DoorError> VoiceSay(const Context& ctx, std::string_view text,
                                                            std::string_view voice, std::string_view lang) override {
    const piper::Piper p = piper::Find();
    if (p.Bin.empty() || piper::Voices(p).empty()) {
      return std::unexpected(runnerkit::DoorError{
          503, "voice_absent", "neural voice is not installed on this machine: run scripts/dev/piper-install.sh"});
    }
    auto wav = piper::Say(ctx, p, text, voice, lang);
    if (!wav) return std::unexpected(runnerkit::DoorError{502, "voice_failed", wav.error().Message()});
    return std::move(*wav);
  }
  void WriteErr(net::ResponseWriter& w, const runnerkit::DoorError& e) override {
    (void)runnerkit::WriteDoorError(w, e);
  }

 private:
  // How many desks other than "main" one machine holds.
  static constexpr int kMaxDesks = 4;

  // Opens the doors of the desks the engine runs from an earlier start of
  // the runner, in the background: their hosts find their brokers again,
  // and the desks are listed and removable as before.
  void reopenDoors() {
    auto [ctx, cancel] = WithCancel(Context::Background());
    stop_ = cancel;
    tasks_.Go(ctx, "desk/reopen", [this](const Context& c) -> Result<> {
      // The 30 seconds cover the listing alone; the doors are opened under the outer context,
      // which ends only with the port.
      auto [sub, done] = WithTimeout(c, 30s);
      auto list = desks_->List(sub);
      done();
      if (!list) {
        if (deps_.log) deps_.log(fmt::format("desks: not listed at start: {}", list.error().Message()));
        return {};
      }
      for (const auto& d : *list) {
        if (c.Done()) break;
        if (doors_.Has(d.name)) continue;
        // A door that fails to open is logged and the loop goes on, so one bad desk does not keep
        // the others shut.
        if (auto r = doors_.Open(d.name, desks_->Socket(d.name)); !r && deps_.log) {
          deps_.log(fmt::format("desks: the door of {} did not open: {}", d.name, r.error().Message()));
        }
      }
      return {};
    });
  }

  // Members are destroyed in reverse order, so this order is a rule: desks_ goes before doors_,
  // which its hooks call, and doors_ before screens_, where its destructor removes the brokers.
  CallsDeps deps_;
  screenserve::Deps stream_deps_;
  rtc::Screens screens_;
  Doors doors_;
  std::shared_ptr<desk::Manager> desks_;
  std::function<void()> stop_ = [] {};
  safego::Group tasks_;
};

class ScreenAgentsPort : public features::calls::Port {
 public:
  ScreenAgentsPort(std::shared_ptr<screenagents::List> list, std::function<std::pair<bool, bool>()> halt)
      : list_(std::move(list)), halt_(std::move(halt)) {}
  features::calls::AgentsView Agents() override {
    const auto v = list_->view();
    base::Json agents = base::Json::array();
    for (const auto& a : v.agents) agents.push_back(stopswitch::ToJSON(a));
    return {.agents = std::move(agents), .paused = v.paused, .until = v.until};
  }
  std::string Halt() override {
    // `halt` may be left empty; the reply is then an empty text and the list is not consulted.
    if (!halt_) return "";
    const auto [stopped, dead] = halt_();
    return screenagents::Halt(stopped, dead);
  }
  std::pair<bool, base::Time> Pause(bool on) override { return list_->pause(on); }
  base::Duration PauseFor() override { return screenagents::kPauseFor; }
  std::pair<bool, base::Time> Touch(std::string session, std::string agent, std::string project, std::string tool,
                                    std::string doing) override {
    return list_->touch(std::move(session), std::move(agent), std::move(project), std::move(tool), std::move(doing));
  }

 private:
  std::shared_ptr<screenagents::List> list_;
  std::function<std::pair<bool, bool>()> halt_;
};

}  // namespace

std::shared_ptr<features::calls::Port> NewScreenAgentsPort(std::shared_ptr<screenagents::List> list,
                                                           std::function<std::pair<bool, bool>()> halt) {
  return std::make_shared<ScreenAgentsPort>(std::move(list), std::move(halt));
}

std::function<void(std::string_view, std::string_view)> ScreenNote(std::shared_ptr<journal::Mirrored> journal,
                                                                  std::function<void(std::string_view)> log) {
  return [journal = std::move(journal), log = std::move(log)](std::string_view title, std::string_view body) {
    if (!journal) return;
    const base::Time now = base::Time::Now();
    journal::Event ev;
    // The ID is the time in nanoseconds written in base 36, where 1295 would give
    // "screen-control-zz". ID and At come from the same reading of the clock, so they name the
    // same moment.
    ev.ID = "screen-control-" + base::FormatInt(now.UnixNano(), 36);
    ev.At = base::FormatRFC3339(now.UTC());
    ev.Source = "screen";
    ev.Kind = "action";
    ev.Title = std::string(title);
    ev.Body = std::string(body);
    if (auto r = journal->Append(ev); !r && log) log(fmt::format("screen control: journal: {}", r.error().Message()));
  };
}

std::shared_ptr<features::calls::Machine> NewCallsPort(CallsDeps deps) {
  return std::make_shared<CallsPort>(std::move(deps));
}

}  // namespace qvl::runner
