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
// The pictures and the viewers' peer connections are the `media`'s (the
// program gives it the capture of the desk's display): the host tells it
// of sessions opening and closing and passes it the viewers' signalling;
// it hands back signalling and statuses for the runner and the viewers'
// data channel messages. Without a media engine a viewer's offer is
// answered with the status "screen_rtc_capture_failed", which ends that
// session, and what is meant for a viewer goes to `viewer` alone.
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

class Host;

// The engine of the pictures: one peer connection per session. Calls come
// from the host's reading of the runner's socket, one at a time.
class Media {
 public:
  virtual ~Media() = default;
  // Where the media's own news goes; set by the host before any call.
  struct Events {
    // A signalling payload for the session's viewer.
    std::function<void(const std::string& session, const base::Json& data)> signal{};
    // The session ended on the media's side with `code`.
    std::function<void(const std::string& session, std::string_view code)> status{};
    // A text from the session's data channel that the media did not answer
    // itself.
    std::function<void(const std::string& session, const base::Json& msg)> runner{};
  };
  virtual void SetEvents(Events ev) = 0;
  virtual void Open(const std::string& session) = 0;
  virtual void Signal(const std::string& session, const base::Json& data) = 0;
  virtual void Close(const std::string& session) = 0;
  // A message for the session's viewer, over its data channel.
  virtual void ToViewer(const std::string& session, const base::Json& msg) = 0;
};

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
    Media* media = nullptr;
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
  // The media ended `session` with `code`: it is forgotten, and the runner
  // told.
  void MediaStatus(const std::string& session, std::string_view code);
  // Sends `msg` to the runner when connected; dropped otherwise.
  void ToRunner(const base::Json& msg);
  [[nodiscard]] std::set<std::string> Sessions();
  [[nodiscard]] std::set<std::string> Controlled();

 private:
  void toViewer(const std::string& session, const base::Json& msg) const;

  const Options o_;
  std::mutex mu_;
  std::set<std::string> sessions_;
  std::set<std::string> controlled_;
  // The runner's socket while connected; writes are one at a time.
  std::mutex send_mu_;
  std::function<void(const base::Json&)> send_{};
};

}  // namespace qvl::deskhost
