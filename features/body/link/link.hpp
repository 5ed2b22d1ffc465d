// The link to a small robot body on a serial port: a microcontroller (the
// spine) that shows faces, plays sounds, says short lines, moves its mouth,
// drives and switches a microphone. The runner sends one text line per
// command and reads the spine's lines back. Commands other than a ping
// need the lease: one holder at a time, for a limited time.
//
//   auto svc = link::Service::Start(ctx, {.Find = link::FindSerial, .Open = link::OpenSerial});
//   auto lease = svc->Take("agent-7", std::chrono::minutes(10));
//   auto reply = svc->Act(ctx, "agent-7", {.Kind = "face", .Name = "happy"});   // "ok face happy"
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/base/time.hpp"
#include "platform/safego/safego.hpp"

namespace qvl::features::body::link {

inline constexpr Sentinel ErrBadAction{"bad action"};
inline constexpr Sentinel ErrLeased{"body is leased to someone else"};
inline constexpr Sentinel ErrNeedsLease{"action needs the lease"};
inline constexpr Sentinel ErrNoBody{"no body connected"};
inline constexpr Sentinel ErrSilent{"the spine did not answer"};
inline constexpr Sentinel ErrRefused{"the spine refused"};

// One command.
struct Action {
  std::string Kind{};  // "mic", "say", "face", "ping", "stop", "drive", "mouth" or "sound"
  std::string Name{};  // "face" and "sound"
  std::string Text{};  // "say"
  std::optional<int64_t> Level{}, Left{}, Right{};
  std::optional<bool> On{};
};

struct Lease {
  std::string Holder{};
  base::Time Until{};
};

struct State {
  bool Connected = false;
  std::string Port{}, Face{};
  bool Linked = false;
  base::Time LastHeard{};
  std::string LastLine{};
  std::optional<link::Lease> Lease{};
  std::string Error{};
};

// An open serial connection.
class Port {
 public:
  virtual ~Port() = default;
  // Reads what is there, waiting at most `wait`; 0 bytes when nothing came
  // in that time. The end of the device is an error of kind ErrNoBody.
  [[nodiscard]] virtual Result<size_t> Read(char* buf, size_t n, base::Duration wait) = 0;
  [[nodiscard]] virtual Result<> Write(std::string_view data) = 0;
};

using Finder = std::function<std::vector<std::string>()>;
using Opener = std::function<Result<std::unique_ptr<Port>>(const std::string& path)>;

struct Config {
  Finder Find{};
  Opener Open{};
  base::Duration Retry{};  // between discovery attempts; 0 means 2 s
  base::Duration Reply{};  // how long a command waits for its reply; 0 means 3 s
  std::function<base::Time()> Now{};
};

// The command line of an action (without its line feed), or a failure of
// kind ErrBadAction saying which rule it breaks.
[[nodiscard]] Result<std::string> Encode(const Action& a);

// The candidate ports: QUORVEL_BODY_PORT when set, else the machine's USB
// modem devices in byte order.
[[nodiscard]] std::vector<std::string> FindSerial();
// Opens `path` raw at 115,200 baud, 8 data bits, no parity.
[[nodiscard]] Result<std::unique_ptr<Port>> OpenSerial(const std::string& path);

// The longest line read from the spine.
inline constexpr size_t kMaxLine = size_t{64} << 10;

// Cuts the spine's bytes into trimmed, non-empty lines (a carriage return
// before the line feed dropped); a line past kMaxLine is an error.
class LineSplitter {
 public:
  [[nodiscard]] Result<> Feed(std::string_view chunk, const std::function<void(std::string_view)>& line);

 private:
  std::string pending_;
};

class Service {
 public:
  // A started service: its connection task runs until `ctx` ends, or until
  // the service goes.
  [[nodiscard]] static std::shared_ptr<Service> Start(const Context& ctx, Config cfg);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  [[nodiscard]] State Status();
  // Takes or renews the lease; a lease of another holder fails with
  // ErrLeased and answers that lease.
  [[nodiscard]] std::pair<Lease, Result<>> Take(std::string_view holder, base::Duration ttl);
  [[nodiscard]] Result<> Release(std::string_view holder);
  // Sends the action and answers the spine's reply line ("" for "mouth").
  // A refusal fails with ErrRefused and still answers the reply line.
  [[nodiscard]] std::pair<std::string, Result<>> Act(const Context& ctx, std::string_view holder, const Action& a);

  // What the reading side does with one line (public for the fuzz target).
  void onLine(std::string_view line);

 private:
  explicit Service(Config cfg);
  void run(const Context& ctx);
  void read(const Context& ctx, Port& port);
  void expire();  // under mu_
  base::Time now() const;

  Config cfg_;
  std::mutex mu_;
  // Shared with a command that writes to it, so that a port the reading
  // side lets go of stays whole until that write has ended.
  std::shared_ptr<Port> port_;
  std::string path_;
  std::string face_ = "search";
  bool linked_ = false;
  base::Time heard_{};
  std::string last_;
  std::optional<Lease> lease_;
  std::string lastErr_;

  std::mutex repliesMu_;
  std::condition_variable repliesCv_;
  std::deque<std::string> replies_;  // at most 16

  std::mutex cmdMu_;
  std::function<void()> cancel_;
  safego::Group tasks_;
};

}  // namespace qvl::features::body::link
