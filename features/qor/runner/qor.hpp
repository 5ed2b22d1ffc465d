// The "qor" runner feature: the assistant's own routes. Agents post asks
// and offers for the assistant's windows (kept in memory, the last fifty of
// each); answers to questions are cached on disk by question and context;
// the life doors (stay-awake, night shift, pulse and clones) reach the
// runner through the `Life` port; the journal is streamed as server-sent
// events over the `JournalPort`.
//
// The stored chats answer over the chats port (chats.hpp). Every port may
// be missing: the chat routes then answer 503 "chats_unavailable", the life
// doors 503 "life_off", the journal stream 503 "journal_disabled".
//
//   runnerkit::Feature f = qvl::features::qor::New(chats, life, journal);
//   if (auto r = f.Routes(mux, host); !r) return r;   // a conflicting pattern fails here
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/runnerkit/feature.hpp"
#include "runner/internal/features/featurehost/chatsport.hpp"
#include "runner/internal/features/featurehost/ports.hpp"

namespace qvl::features::qor {

// The feature's name.
inline constexpr std::string_view kName = "qor";
// The stored assistant chats, which the chat routes call (chats.hpp).
using ChatsPort = featurehost::ChatsPort;
// The key of the port "Chats"; `Mount` asks the runner's server for
// it when the wiring gives none.
inline constexpr featurehost::PortKey<ChatsPort> kChatsPort{featurehost::kChatsPortName};

// The runner's journal as the stream reads it.
class JournalPort {
 public:
  // One read: the place of each event (where the journal stands just after
  // it) and its line (one compact JSON object), in journal order, and the
  // place to read on from.
  struct Page {
    std::vector<int64_t> Seqs{};
    std::vector<std::string> Lines{};
    int64_t Next = 0;
  };
  // A wait for the next change of the journal: true when it changed, false
  // when `ctx` ended first.
  using Change = std::function<bool(const Context& ctx)>;

  virtual ~JournalPort() = default;
  // The events after `place` that pass `filters` (keys "project", "source",
  // "kind", "surface"). A negative place gives no events and the journal's
  // end; a place beyond the end reads from the start.
  [[nodiscard]] virtual Result<Page> After(int64_t place, const std::map<std::string, std::string>& filters) = 0;
  // The wait for the change after now; empty when the journal cannot
  // signal (the stream then only polls). Take it before the read it guards.
  [[nodiscard]] virtual Change Changed() = 0;
  // The answer to an error of `After`.
  virtual void WriteErr(net::ResponseWriter& w, const Error& err) = 0;
};
// The key of the port "JournalStream"; `Mount` asks the runner's server for
// it when the wiring gives none.
inline constexpr featurehost::PortKey<JournalPort> kJournalStreamPort{"JournalStream"};

// Stay-awake, night shift, pulse and clones: one handler per route and
// method, each writing the whole answer.
class Life {
 public:
  using W = net::ResponseWriter;
  using R = net::Request;
  virtual ~Life() = default;
  virtual void AwakeSet(W& w, R& r) = 0;       // PUT /companion/awake
  virtual void AwakeStatus(W& w, R& r) = 0;    // GET /companion/awake
  virtual void ClonesCreate(W& w, R& r) = 0;   // POST /companion/clones
  virtual void ClonesEnabled(W& w, R& r) = 0;  // POST /companion/clones/{id}/enabled
  virtual void ClonesList(W& w, R& r) = 0;     // GET /companion/clones
  virtual void ClonesRetire(W& w, R& r) = 0;   // DELETE /companion/clones/{id}
  virtual void ClonesTick(W& w, R& r) = 0;     // POST /companion/clones/{id}/tick
  virtual void ClonesVerdict(W& w, R& r) = 0;  // POST /companion/clones/{id}/proposals/{pid}
  virtual void NightPause(W& w, R& r) = 0;     // POST /companion/night/pause
  virtual void NightSeeds(W& w, R& r) = 0;     // POST /companion/night/seeds
  virtual void NightShifts(W& w, R& r) = 0;    // GET /companion/night/shifts
  virtual void NightSleep(W& w, R& r) = 0;     // POST /companion/night/sleep
  virtual void NightStatus(W& w, R& r) = 0;    // GET /companion/night/status
  virtual void NightTouch(W& w, R& r) = 0;     // POST /companion/night/touch
  virtual void PulseEnabled(W& w, R& r) = 0;   // POST /companion/pulse/enabled
  virtual void PulseNow(W& w, R& r) = 0;       // POST /companion/pulse/now
  virtual void PulseStatus(W& w, R& r) = 0;    // GET /companion/pulse/status
  virtual void PulseTick(W& w, R& r) = 0;      // POST /companion/pulse/tick
  virtual void PulseUnmute(W& w, R& r) = 0;    // DELETE /companion/pulse/muted/{kind}
  virtual void PulseVerdict(W& w, R& r) = 0;   // POST /companion/pulse/proposals/{id}
};
// The key of the port "Life"; `Mount` asks the runner's server for
// it when the wiring gives none.
inline constexpr featurehost::PortKey<Life> kLifePort{"Life"};

// The code and message of every life door without a port.
inline constexpr std::string_view kLifeOffCode = "life_off";
inline constexpr std::string_view kLifeOffMessage = "this runner keeps no QOR life doors";

// The feature's path patterns with their methods (space-separated), in the
// order of registration.
struct Route {
  std::string pattern;
  std::string methods;
};
[[nodiscard]] const std::vector<Route>& RouteTable();

// The feature record: `Name` "qor", `Routes` over the three ports (each
// may be null), the answers table of the chat routes. Each call of `Routes` makes its
// own asks feed, offers feed and answer cache.
[[nodiscard]] runnerkit::Feature New(std::shared_ptr<ChatsPort> chats, std::shared_ptr<Life> life,
                                     std::shared_ptr<JournalPort> journal);
// `New` without ports.
[[nodiscard]] inline runnerkit::Feature Feature() { return New(nullptr, nullptr, nullptr); }

}  // namespace qvl::features::qor
