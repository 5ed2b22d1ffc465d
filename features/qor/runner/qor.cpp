/*
 * Builds the feature record whose `Routes` call mounts four groups on a mux in a fixed order: the
 * feature's own paths, the stored chats, the life doors and the journal stream. The own paths run
 * over a `State` made afresh in that call, while the ports are shared by every call. `RouteTable`
 * lists the same patterns in the same order. Its own and life rows come from the tables used for
 * mounting, but the chat and journal rows are written by hand and must follow their handlers. A
 * static registrar offers the feature to the runner and names the ports it takes.
 */
#include "features/qor/runner/qor.hpp"

#include <string>
#include <utility>
#include <vector>

#include "features/qor/contract/contract.hpp"
#include "features/qor/runner/chats.hpp"
#include "features/qor/runner/feeds.hpp"
#include "features/qor/runner/stream.hpp"
#include "platform/base/text.hpp"
#include "platform/net/mux.hpp"
#include "platform/runnerkit/feature.hpp"
#include "platform/runnerkit/reply.hpp"
#include "runner/internal/features/featurehost/registry.hpp"

namespace qvl::features::qor {

namespace {

// The life doors of a runner that gave no port: every one answers 503
// "life_off" and reads nothing of the request.
class NoLife final : public Life {
 public:
  // `W` and `R` in this class are the aliases inherited from `Life`; the ones at namespace level
  // come further down.
  void AwakeSet(W& w, R&) override { off(w); }
  void AwakeStatus(W& w, R&) override { off(w); }
  void ClonesCreate(W& w, R&) override { off(w); }
  void ClonesEnabled(W& w, R&) override { off(w); }
  void ClonesList(W& w, R&) override { off(w); }
  void ClonesRetire(W& w, R&) override { off(w); }
  void ClonesTick(W& w, R&) override { off(w); }
  void ClonesVerdict(W& w, R&) override { off(w); }
  void NightPause(W& w, R&) override { off(w); }
  void NightSeeds(W& w, R&) override { off(w); }
  void NightShifts(W& w, R&) override { off(w); }
  void NightSleep(W& w, R&) override { off(w); }
  void NightStatus(W& w, R&) override { off(w); }
  void NightTouch(W& w, R&) override { off(w); }
  void PulseEnabled(W& w, R&) override { off(w); }
  void PulseNow(W& w, R&) override { off(w); }
  void PulseStatus(W& w, R&) override { off(w); }
  void PulseTick(W& w, R&) override { off(w); }
  void PulseUnmute(W& w, R&) override { off(w); }
  void PulseVerdict(W& w, R&) override { off(w); }

 private:
  static void off(W& w) {
    // The route test compares the whole body byte for byte, so a change of key, order or text here
    // shows there.
    base::Json j = base::Json::object();
    j["error"] = kLifeOffCode;
    j["message"] = kLifeOffMessage;
    (void)runnerkit::WriteJSONValue(w, 503, j);
  }
};

using LifeRow = runnerkit::MemberRoute<Life>;

// Both the mounting and `RouteTable` read these rows, so a door added here is served and listed at
// once. The member pointers name virtual methods, so a call reaches the override of whichever
// `Life` was mounted, `NoLife` included.
const std::vector<LifeRow>& lifeTable() {
  static const std::vector<LifeRow> rows = {
      {"/companion/awake", {{"GET", &Life::AwakeStatus}, {"PUT", &Life::AwakeSet}}},
      {"/companion/night/status", {{"GET", &Life::NightStatus}}},
      {"/companion/night/shifts", {{"GET", &Life::NightShifts}}},
      {"/companion/night/seeds", {{"POST", &Life::NightSeeds}}},
      {"/companion/night/pause", {{"POST", &Life::NightPause}}},
      {"/companion/night/sleep", {{"POST", &Life::NightSleep}}},
      {"/companion/night/touch", {{"POST", &Life::NightTouch}}},
      {"/companion/pulse/status", {{"GET", &Life::PulseStatus}}},
      {"/companion/pulse/tick", {{"POST", &Life::PulseTick}}},
      {"/companion/pulse/now", {{"POST", &Life::PulseNow}}},
      {"/companion/pulse/enabled", {{"POST", &Life::PulseEnabled}}},
      {"/companion/pulse/proposals/{id}", {{"POST", &Life::PulseVerdict}}},
      {"/companion/pulse/muted/{kind}", {{"DELETE", &Life::PulseUnmute}}},
      {"/companion/clones", {{"GET", &Life::ClonesList}, {"POST", &Life::ClonesCreate}}},
      {"/companion/clones/{id}", {{"DELETE", &Life::ClonesRetire}}},
      {"/companion/clones/{id}/enabled", {{"POST", &Life::ClonesEnabled}}},
      {"/companion/clones/{id}/tick", {{"POST", &Life::ClonesTick}}},
      {"/companion/clones/{id}/proposals/{pid}", {{"POST", &Life::ClonesVerdict}}},
  };
  return rows;
}

// The stored chats' paths and methods, as the chat handlers register them.
constexpr std::pair<const char*, const char*> kChatPaths[] = {
    {"/chats", "GET"},
    {"/chats/{id}", "GET PUT DELETE"},
    {"/chats/{id}/branch", "POST"},
};

using W = net::ResponseWriter;
using R = net::Request;
using StateRow = runnerkit::MemberRoute<State>;

// The feature's own four paths, each over the feeds of one `State`.
const std::vector<StateRow>& ownTable() {
  // The lambdas capture nothing and get their `State` as an argument. That lets one static table
  // serve several mounts without mixing their feeds.
  static const std::vector<StateRow> rows = {
      {"/qor/offers",
       {{"GET", [](State& st, W& w, R& r) { HandleOffers(st.qorOffers, w, r); }},
        {"POST", [](State& st, W& w, R& r) { HandleOfferPost(st.qorOffers, w, r); }}}},
      {"/qor/asks",
       {{"GET", [](State& st, W& w, R& r) { HandleAsks(st.qorAsks, w, r); }},
        {"POST", [](State& st, W& w, R& r) { HandleAskPost(st.qorAsks, w, r); }}}},
      {"/qor/asks/state", {{"POST", [](State& st, W& w, R& r) { HandleAskState(st.qorAsks, w, r); }}}},
      {"/qor/answers",
       {{"GET", [](State& st, W& w, R& r) { HandleAnswerGet(st.answers, w, r); }},
        {"POST", [](State& st, W& w, R& r) { HandleAnswerPost(st.answers, w, r); }}}},
  };
  return rows;
}

Result<> ownRoutes(net::Mux& mux, runnerkit::Host& host) {
  // A new `State` per call keeps the feeds of two mounts apart, each numbering from 1. The cache
  // folder comes from the host, so mounts on one host can share the files. The null clock means
  // system time.
  return runnerkit::Members<State>(mux, host, kName, std::make_shared<State>(host.DataDir("answers"), nullptr),
                                   ownTable());
}

Result<> lifeRoutes(net::Mux& mux, runnerkit::Host& host, std::shared_ptr<Life> life) {
  if (!life) life = std::make_shared<NoLife>();
  return runnerkit::Members<Life>(mux, host, kName, life, lifeTable());
}

Result<> journalRoutes(net::Mux& mux, runnerkit::Host& host, std::shared_ptr<JournalPort> port) {
  // The handler holds its own `shared_ptr`, which keeps the journal alive as long as the route. A
  // null port is passed on as a null pointer, and the stream handler answers it with 503.
  return runnerkit::Guarded(mux, host, kName, "/journal/stream",
                {{"GET", [port](net::ResponseWriter& w, net::Request& r) { HandleJournalStream(port.get(), w, r); }}});
}

}  // namespace

const std::vector<Route>& RouteTable() {
  // Built once, on the first call, and handed out by reference afterwards.
  static const std::vector<Route> rows = [] {
    std::vector<Route> out;
    for (const StateRow& row : ownTable()) out.push_back({row.pattern, runnerkit::MethodList(row)});
    // These rows bypass `MethodList`, so their methods must already be written separated by
    // blanks.
    for (const auto& [pattern, methods] : kChatPaths) out.push_back({pattern, methods});
    for (const LifeRow& row : lifeTable()) out.push_back({row.pattern, runnerkit::MethodList(row)});
    out.push_back({"/journal/stream", "GET"});
    return out;
  }();
  return rows;
}

runnerkit::Feature New(std::shared_ptr<ChatsPort> chats, std::shared_ptr<Life> life,
                       std::shared_ptr<JournalPort> journal) {
  return runnerkit::Feature{
      .Name = std::string(kName),
      .Routes =
          [chats, life, journal](net::Mux& mux, runnerkit::Host& host) -> Result<> {
            // The first group that fails ends the call with its error, and the later groups are
            // not mounted.
            if (auto r = ownRoutes(mux, host); !r) return r;
            if (auto r = RegisterChatRoutes(mux, host, chats); !r) return r;
            if (auto r = lifeRoutes(mux, host, life); !r) return r;
            return journalRoutes(mux, host, journal);
          },
      .Answers = contract::Answers()};
}

namespace {

// The feature's row in the runner's table.
const featurehost::Registrar kRegistrar({
    .Name = std::string(kName),
    .Place = 70,
    .Make =
        [](const featurehost::Options& opts) {
          return New(opts.Ports.Get(kChatsPort), opts.Ports.Get(kLifePort), opts.Ports.Get(kJournalStreamPort));
        },
    .Ports = {kChatsPort, kJournalStreamPort, kLifePort},
});

}  // namespace

}  // namespace qvl::features::qor
