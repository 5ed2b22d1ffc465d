// The screen host inside a desk: it keeps one WebSocket to the runner over
// the unix socket the desk's folder holds (the socket is its pass; the
// desk holds no runner token), tells the runner what its hands can do,
// keeps the set of the runner's sessions and the ones under control, and
// performs admitted input with the hands.
//
//   deskhost::Hands hands({.display = ":0"});
//   deskhost::Host host({.socket = "/run/quorvel/host.sock", .hands = &hands});
//   (void)host.Run(ctx);   // reconnects after 1, 2, 5 and then every 10 s
//
// This host carries no WebRTC media engine: a viewer's offer is answered
// with the status "screen_rtc_capture_failed", which ends that session,
// and what is meant for a viewer's data channel goes to `viewer` (none in
// the program).
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/base/json.hpp"
#include "platform/base/time.hpp"
#include "runner/internal/sharing/deskhost/hands.hpp"

namespace qvl::deskhost {

// The bearer word the host sends: a placeholder, since the socket itself
// is the pass.
inline constexpr std::string_view kBearer = "desk";
// The largest message read from the runner.
inline constexpr size_t kMessageLimit = 128 << 10;

class Host {
 public:
  struct Options {
    std::string socket{};
    Hands* hands = nullptr;
    std::vector<base::Duration> retry = {std::chrono::seconds(1), std::chrono::seconds(2), std::chrono::seconds(5),
                                         std::chrono::seconds(10)};
    std::function<void(std::string_view)> log{};
    // A message for the viewer of a session.
    std::function<void(const std::string& session, const base::Json& msg)> viewer{};
  };
  explicit Host(Options o);

  // Connects, serves and reconnects until `ctx` ends.
  Result<> Run(const Context& ctx);

  // The first message on every connection.
  [[nodiscard]] base::Json Caps() const;
  // Handles one text from the runner; what goes back to the runner goes to
  // `send`.
  void Handle(std::string_view text, const std::function<void(const base::Json&)>& send);
  // Forgets every session (the runner's socket was lost).
  void Reset();
  [[nodiscard]] std::set<std::string> Sessions();
  [[nodiscard]] std::set<std::string> Controlled();

 private:
  void toViewer(const std::string& session, const base::Json& msg) const;

  const Options o_;
  std::mutex mu_;
  std::set<std::string> sessions_;
  std::set<std::string> controlled_;
};

}  // namespace qvl::deskhost
