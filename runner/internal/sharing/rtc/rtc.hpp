// The WebRTC meeting point of a screen and its remote-input gate.
//
// A screen host (the desktop app for the machine's own screen, the host
// program inside a desk) keeps one WebSocket to the runner; every viewer
// keeps one more. The runner gives each viewer a session, relays the
// opaque signalling payloads between viewer and host, and tells the host
// when viewers come and go; picture and sound flow between host and viewer
// directly. Remote input comes back from the host, and `Control` decides
// on every event: the switches, the sequence, validation and a rate limit,
// then it is performed here or handed back to the host.
//
//   rtc::Screens screens;
//   rtc::Deps deps{.note = journalNote, .log = logLine};
//   rtc::ServeRTCHost(w, r, screens.Main(), /*desk=*/false, deps);   // GET /screen/rtc/host
//   rtc::HandleScreenRTC(w, r, screens, deps);                     // GET /screen/control/rtc/stream
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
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
#include "platform/base/time.hpp"
#include "platform/net/http.hpp"
#include "runner/internal/sharing/screenshare/input.hpp"

namespace qvl::rtc {

inline constexpr Sentinel ErrNoHost{"screen_rtc_no_host"};
inline constexpr Sentinel ErrHostGone{"screen_rtc_host_gone"};
inline constexpr Sentinel ErrDeskMissing{"screen_desk_missing"};
inline constexpr Sentinel ErrStoppedHere{"screen_input_stopped_here"};
inline constexpr Sentinel ErrNotApproved{"screen_input_not_approved"};
inline constexpr Sentinel ErrRate{"screen_input_rate"};
// The viewer gave control up: ends control without a code.
inline constexpr Sentinel ErrViewer{"viewer"};

// What the sockets need of the runner.
struct Deps {
  // Journals a note (title, body).
  std::function<void(std::string_view title, std::string_view body)> note{};
  // Where log lines go.
  std::function<void(std::string_view line)> log{};
  // Whether the person has stopped the agents: remote input is refused,
  // and running control ends, while it says so.
  std::function<bool()> held{};
};

// The largest message either socket reads.
inline constexpr size_t kMessageLimit = 128 << 10;
// Room in each peer's queue; what does not fit is dropped.
inline constexpr size_t kQueueRoom = 256;

// Nothing, or why remote input may not go on now: the work gate, then
// (unless the screen is a desk's) sharing, then the input switch.
[[nodiscard]] Result<> rtcControlGate(bool is_virtual);
// The code the host is told for an input refusal ("" for none).
[[nodiscard]] std::string rtcInputCode(const std::optional<Error>& err);
// "ctrl+c" for a key event with its modifiers; "" for other events.
[[nodiscard]] std::string rtcKeyNames(const screenshare::Remote& ev);
// The viewer's gate every second: the work gate, then sharing unless
// the screen is a desk's.
[[nodiscard]] Result<> rtcGate(bool desk);
// The code a viewer is told when it is refused or ended.
[[nodiscard]] std::string rtcRefusalCode(const Error& err);

// The control session of one viewer.
class Control {
 public:
  struct Options {
    std::string owner{};
    std::string screen{};
    bool is_virtual = false;
    Deps deps{};
    std::function<base::Time()> now{};
  };
  explicit Control(Options o);

  // Grants control; `host_injects` says the host performs input itself.
  [[nodiscard]] Result<> start(bool host_injects);
  // Ends control (latching its code when `latch`); the button releases
  // the viewer left pressed.
  [[nodiscard]] std::vector<screenshare::Remote> end(const std::optional<Error>& err, bool latch);
  [[nodiscard]] bool active();
  // Admits one event: {gate error, refusal}; both empty when admitted.
  struct Verdict {
    std::optional<Error> gate{};
    std::optional<Error> refusal{};
  };
  [[nodiscard]] Verdict admit(uint64_t seq, const screenshare::Remote& ev);
  [[nodiscard]] std::string summary();
  // Marks an ask as running; false when one already runs.
  [[nodiscard]] bool beginAsk();
  void endAsk();
  [[nodiscard]] bool isVirtual() const { return o_.is_virtual; }
  // rtcControlGate for this session, then the agents' hold.
  [[nodiscard]] Result<> gate() const;

 private:
  [[nodiscard]] base::Time clock() const;
  [[nodiscard]] std::string ownerPhrase() const;
  [[nodiscard]] std::string summaryLocked() const;

  std::mutex mu_;
  const Options o_;
  bool on_ = false;
  bool asking_ = false;
  std::string latched_{};
  base::Time since_{};
  uint64_t last_ = 0;
  std::map<std::string, bool> held_{};
  double x_ = 0;
  double y_ = 0;
  double tokens_ = 0;
  base::Time refill_{};
  std::map<std::string, int64_t> counts_{};
  std::vector<std::string> combos_{};
};

// A queue of outgoing texts with room for `kQueueRoom`, and a one-shot
// signal beside it.
class Mailbox {
 public:
  // Queues `text` without waiting; false when it was full or closed.
  bool put(std::string text);
  // Waits up to `d` for a text, the signal or `ctx`'s end.
  enum class Got { kText, kSignal, kDone, kTimeout };
  Got wait(const Context& ctx, base::Duration d, std::string* text);
  // Fires the signal once (with `code` kept); false when it already fired.
  bool fire(std::string code = "");
  [[nodiscard]] bool fired();
  [[nodiscard]] std::string code();
  void wake();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> q_;
  bool fired_ = false;
  std::string code_;
};

// One attached host socket.
class Host {
 public:
  explicit Host(bool desk) : desk_(desk) {}
  Mailbox out;
  void close() { (void)out.fire(); }
  [[nodiscard]] bool desk() const { return desk_; }
  [[nodiscard]] bool injects();
  [[nodiscard]] bool clipboard();
  void setCaps(std::string_view inject, bool clipboard);

 private:
  const bool desk_;
  std::mutex cap_mu_;
  std::string inject_;
  bool clip_ = false;
};

// One viewer session.
struct Viewer {
  Viewer(std::shared_ptr<Control> c, Context life) : ctl(std::move(c)), ask_ctx(std::move(life)) {}
  Mailbox in;
  std::shared_ptr<Control> ctl;
  // Ends with the viewer's session; an ask for control ends with it.
  const Context ask_ctx;
};

// The meeting point of one screen.
class Broker {
 public:
  explicit Broker(Deps deps) : deps_(std::move(deps)) {}
  [[nodiscard]] bool hostIsDesk();
  [[nodiscard]] std::shared_ptr<Host> attachAs(bool desk);
  void detach(const std::shared_ptr<Host>& h);
  [[nodiscard]] bool waitHost(const Context& ctx, base::Duration limit);
  [[nodiscard]] Result<std::pair<std::string, std::shared_ptr<Viewer>>> open(std::shared_ptr<Control> ctl, const Context& life);
  void close(const std::string& id);
  void sendHost(const base::Json& msg);
  [[nodiscard]] std::shared_ptr<Host> currentHost();
  [[nodiscard]] std::shared_ptr<Viewer> viewer(const std::string& id);
  void toHost(const std::string& id, const base::Json& data);
  void fromHost(const std::shared_ptr<Host>& h, std::string_view text);
  // Every second of a viewer: ends control when its gate fails.
  void controlCheck(const std::string& id, const std::shared_ptr<Viewer>& v);
  void controlEnd(const std::string& id, const std::shared_ptr<Viewer>& v, const std::optional<Error>& err,
                  bool latch);
  [[nodiscard]] const Deps& deps() const { return deps_; }
  // Waits for the broker's ask tasks (on destruction).
  ~Broker();

 private:
  void sendHostLocked(const base::Json& msg);
  void endTaken(const std::map<std::string, std::shared_ptr<Viewer>>& taken, const std::shared_ptr<Host>& gone);
  [[nodiscard]] bool fromHostInput(const std::shared_ptr<Host>& h, const base::Json& msg);
  void askControl(const std::string& id, const std::shared_ptr<Viewer>& v);

  const Deps deps_;
  std::mutex mu_;
  std::shared_ptr<Host> host_;
  std::shared_ptr<Mailbox> arrived_ = std::make_shared<Mailbox>();
  std::map<std::string, std::shared_ptr<Viewer>> viewers_;
  struct Tasks;
  std::shared_ptr<Tasks> tasks_;
};

// The brokers of the machine's screens: the main one for the life of the
// process, and one per open desk screen.
class Screens {
 public:
  explicit Screens(Deps deps) : deps_(deps), main_(std::make_shared<Broker>(deps)) {}
  [[nodiscard]] std::shared_ptr<Broker> broker(std::string_view name);
  [[nodiscard]] Broker& Main() { return *main_; }
  [[nodiscard]] std::shared_ptr<Broker> add(const std::string& name);
  void remove(const std::string& name);

 private:
  Deps deps_;
  std::shared_ptr<Broker> main_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Broker>> screens_;
};

// Timings of the sockets; process-wide, set at start.
struct Timing {
  base::Duration check = std::chrono::seconds(1);
  base::Duration hostWait = std::chrono::seconds(3);
  base::Duration idle = std::chrono::seconds(15);
  base::Duration keepalive = std::chrono::seconds(20);
};
[[nodiscard]] Timing timing();
void SetTiming(Timing t);

// 18 lowercase hexadecimal digits of fresh randomness.
[[nodiscard]] std::string rtcSessionID();

// The host socket of `b`.
void ServeRTCHost(net::ResponseWriter& w, net::Request& r, Broker& b, bool desk);
// A viewer's socket.
void HandleScreenRTC(net::ResponseWriter& w, net::Request& r, Screens& screens);

}  // namespace qvl::rtc
