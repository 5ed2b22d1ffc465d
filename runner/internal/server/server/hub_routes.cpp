// The agent hub's routes: the rooms of a workspace's hub, one room's thread
// and posting into it; the seats that can sit down at a round table and the
// round table itself, whose lines go into a room and whose outcome may
// become a journal decision; and the links between the work of the agents
// that hold claims. The runner never makes a hub folder: a project has a
// hub only after an agent opened one there.
//
// A round table runs in a task of the server's own under the server's
// lifetime context plus 15 minutes, so stopping the runner ends every seat
// that is still being asked. Nothing keeps a handle on a running table: it
// cannot be stopped through the routes, and neither its seats nor its
// rounds have a bound but that deadline.
#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/base/json_fields.hpp"
#include "platform/base/text.hpp"
#include "platform/net/mux.hpp"
#include "platform/runnerkit/reply.hpp"
#include "platform/safego/safego.hpp"
#include "runner/internal/capacity/broker/capacity.hpp"
#include "runner/internal/foundation/journal/mirror.hpp"
#include "runner/internal/foundation/secretmask/secretmask.hpp"
#include "runner/internal/git/gitrun/gitrun.hpp"
#include "runner/internal/night/roundtable/roundtable.hpp"
#include "runner/internal/office/agenthub/agenthub.hpp"
#include "runner/internal/office/crosswork/crosswork.hpp"
#include "runner/internal/server/server/decide_client.hpp"
#include "runner/internal/server/server/flows.hpp"
#include "runner/internal/server/server/hub_seats.hpp"
#include "runner/internal/server/server/server.hpp"
#include "runner/internal/workspaces/harness/harness.hpp"
#include "runner/internal/workspaces/workspace/dispatcher.hpp"

namespace qvl::server {
namespace {

using base::Json;
using namespace std::chrono_literals;

// The route lambdas resolve the workspace, then its hub folder, then the body, and stop at the
// first step that has already answered. The helpers above them return either a value or a refusal
// sentence, which becomes an error reply, a seat's state in the listing or a line in the room.
// Listing seats and starting a table go through the same refusal checks, so both give the same
// reasons. A table is checked in full while the request is open; after that its task can report
// only by posting into the room.
constexpr std::string_view kNoHub = "no agent-hub in this project";
constexpr auto kTableLimit = 15min;

// The built-in chat seats, named after the fleet driver that answers.
struct ChatSeat {
  std::string_view name;
  std::string_view about;
  // Compared with the capacity snapshots to find the seat's quota. The value "local" is special:
  // it marks the seat as free and without a quota.
  std::string_view provider;
};
// These names are reserved. They are looked up before the harness profiles, and a profile that
// takes one of them is listed as broken.
constexpr ChatSeat kChatSeats[] = {
    {"opencode-local-chat", "OpenCode with your local Ollama model", "local"},
    {"claude-chat", "Claude through your subscription", "claude"},
    {"codex-chat", "Codex through your subscription", "codex"},
    {"google-chat", "Gemini through your subscription", "gemini"},
};

// The pointer leads into the constant table, so it stays valid; null means the name is not a
// built-in seat, and callers use it as that test.
const ChatSeat* chatSeat(std::string_view name) {
  for (const auto& s : kChatSeats) {
    if (s.name == name) return &s;
  }
  return nullptr;
}

// The three `last` fields come from the final message of the thread. A room without messages
// leaves them empty, and they are then missing from the JSON.
struct HubRoom {
  std::string name{};
  int64_t messages = 0;
  std::string last{};
  std::string lastFrom{};
  std::string lastKind{};
};

constexpr auto kHubRoomFields =
    base::JsonFields(base::Key("name", &HubRoom::name), base::Key("messages", &HubRoom::messages),
                     base::OmitEmpty("last", &HubRoom::last), base::OmitEmpty("lastFrom", &HubRoom::lastFrom),
                     base::OmitEmpty("lastKind", &HubRoom::lastKind));
Json roomJSON(const HubRoom& r) { return base::EncodeFields(r, kHubRoomFields); }

struct HubSeat {
  std::string name{};
  bool builtin = false;
  std::string about{};
  // Empty means the seat can sit down; otherwise this is the sentence saying why it cannot. An
  // empty one is left out of the JSON, so a client has to read a missing key as able to sit.
  std::string ready{};
  std::string provider{};
  // The percentage left in the tightest pool of the provider, or nothing when no pool tells.
  // Nothing is not the same as 0, which means used up.
  std::optional<double> left{};
  bool free = false;
};

constexpr auto kHubSeatFields =
    base::JsonFields(base::Key("name", &HubSeat::name), base::Key("builtin", &HubSeat::builtin),
                     base::OmitEmpty("about", &HubSeat::about), base::OmitEmpty("ready", &HubSeat::ready),
                     base::OmitEmpty("provider", &HubSeat::provider), base::OmitEmpty("left", &HubSeat::left),
                     base::OmitEmpty("free", &HubSeat::free));
Json seatJSON(const HubSeat& s) { return base::EncodeFields(s, kHubSeatFields); }

// The changed and untracked paths of a working copy; none when git fails.
std::vector<std::string> dirtyPathsIn(const Context& ctx, const std::string& folder) {
  // The two seconds keep a slow repository from holding up the reply. With --untracked-files=all
  // git names each file inside a new folder instead of the folder alone. A failure gives the same
  // empty list as an unchanged working copy.
  gitrun::Exec e = gitrun::gitExecEnv(ctx, folder, 2s, {}, {"status", "--porcelain", "--untracked-files=all"});
  if (!e) return {};
  return harness::DirtyPathsOf(e.out);
}

// Whether a chat driver can sit down: nothing when it can, else why not.
std::optional<std::string> driverRefusal(const Dispatcher* disp_, std::string_view name) {
  // The name is tested first, so a misspelt driver is reported as unknown even while the fleet is
  // off. The null test has to stay ahead of hasDriver, which goes through the pointer.
  if (chatSeat(name) == nullptr) return "unknown conversation driver " + std::string(name);
  if (disp_ == nullptr) return std::string(name) + " cannot sit down: the fleet is off on this machine";
  if (!disp_->hasDriver(name)) return "no chat driver " + std::string(name) + " on this machine";
  return std::nullopt;
}

// The function is called long after the request that made it, so it owns its driver and folder
// strings. The dispatcher is held as a bare pointer: it must not be null, which driverRefusal
// settles beforehand, and must outlive the function.
roundtable::Ask builtinAsk(const Dispatcher* disp, std::string driver, std::string folder) {
  return [disp, driver = std::move(driver), folder = std::move(folder)](const Context& ctx,
                                                                       const std::string& prompt) {
    return disp->AskChat(ctx, driver, folder, prompt);
  };
}

// The asking function of a profile, or why it cannot sit down.
std::variant<roundtable::Ask, std::string> profileAsk(const Dispatcher* disp, const Context& ctx,
                                                      const std::string& folder, const harness::Doc& doc) {
  // A profile that names a driver talks through that chat driver, wrapped by the profile; one
  // without a driver asks through the profile itself and must be installed. No seat is asked here,
  // so the seat listing can call this merely to learn the refusal.
  if (!doc.Driver.empty()) {
    if (auto no = driverRefusal(disp, doc.Driver)) return *no;
    return roundtable::Ask(doc.Wrap(builtinAsk(disp, doc.Driver, folder)));
  }
  if (auto ok = doc.Installed(ctx); !ok) return ok.error().Message();
  return roundtable::Ask(doc.Ask(folder));
}

// The seats of a table in the order named, or the first refusal.
std::variant<std::vector<roundtable::Seat>, std::string> seatsOf(const Dispatcher* disp, const Context& ctx,
                                                                 const std::string& folder,
                                                                 const std::vector<std::string>& names) {
  std::vector<roundtable::Seat> seats;
  std::set<std::string> seen;
  for (const auto& raw : names) {
    const std::string name = base::TrimSpace(raw);
    // Blank names are skipped, not refused: ["a", " "] gives one seat, and the caller's minimum of
    // two then turns the table down.
    if (name.empty()) continue;
    // Names are compared after trimming, so "a" and " a" count as the same seat. A name must be
    // unique because the summarist is picked by it.
    if (seen.contains(name)) return "duplicate seat " + name + ": use distinct harness profiles for different roles";
    seen.insert(name);
    roundtable::Seat seat{.Name = name, .Lens = "", .Ask = nullptr};
    if (chatSeat(name) != nullptr) {
      // The driver's refusal already contains the seat's name, so it is passed on as it is; a
      // profile's refusal gets the name put in front.
      if (auto no = driverRefusal(disp, name)) return *no;
      seat.Ask = builtinAsk(disp, name, folder);
    } else {
      auto doc = harness::Load(folder, name);
      if (!doc) return "no seat named " + name + ": " + doc.error().Message();
      auto ask = profileAsk(disp, ctx, folder, *doc);
      if (auto* no = std::get_if<std::string>(&ask)) return name + " cannot sit down: " + *no;
      seat.Ask = std::get<roundtable::Ask>(std::move(ask));
    }
    seats.push_back(std::move(seat));
  }
  return seats;
}

// Records a table's outcome as a journal decision when it may be one, and
// gives the sentence to post into the room either way.
std::string tableDecision(const journal::Mirrored* journal_, const std::string& room, const std::string& question,
                          const std::vector<std::string>& paths, const roundtable::Outcome& outcome) {
  // The conditions are tested in this order and only the first one missing is told. They are
  // sentences and not errors because the caller posts whatever comes back into the room.
  if (base::TrimSpace(outcome.Decision).empty()) return "no decision recorded: the table ended without one";
  if (outcome.Rejected.empty()) {
    return "no decision recorded: the table rejected nothing, and a decision without a rejected option is a retelling";
  }
  if (paths.empty()) {
    return "no decision recorded: nobody said which files this is about, and a decision without paths is found by "
           "nobody";
  }
  // The pointer is null on a machine without a journal, so this test must come before Append.
  if (!journal_) return "no decision recorded: this machine has no journal";
  const base::Time now = base::Time::Now();
  journal::Event ev;
  // The clock in nanoseconds tells apart several tables held in one room: room "api" at
  // 1700000000000000000 gives "table-api-1700000000000000000".
  ev.ID = "table-" + room + "-" + std::to_string(now.UnixNano());
  ev.At = base::FormatRFC3339(now.UTC());
  ev.Source = "agent";
  ev.Kind = "decision";
  ev.Title = question;
  ev.Body = outcome.Summary;
  // One file anchor for each path, which ties the decision to every file the request named.
  for (const auto& p : paths) ev.Anchors.push_back(journal::Anchor{.Kind = "file", .Path = p});
  // The decision goes in as the reason, and the rejected options become one text: "A" and "B" are
  // stored as "A; B".
  ev.Decision = journal::DecisionBody{.Why = outcome.Decision, .Alternatives = base::Join(outcome.Rejected, "; "),
                                      .Task = room};
  // A failed append does not undo the table: its lines stay in the room, and the failure is told
  // there as the closing sentence.
  if (auto ok = journal_->Append(ev); !ok) {
    return "the outcome could not be recorded as a decision: " + ok.error().Message();
  }
  return "recorded as decision " + ev.ID + " (find it with find_decisions on " + base::Join(paths, " ") + ")";
}

// The agents running in the workspace's terminals beyond the number of
// claims; never below 0.
int unclaimedAgents(const std::function<std::vector<std::string>(std::string_view)>& commands,
                    std::string_view workspace, size_t intents) {
  // The provider of commands may be unset, and calling an empty std::function throws.
  if (!commands) return 0;
  int64_t running = 0;
  for (const auto& cmd : commands(workspace)) {
    // An empty command or a plain shell is a terminal without an agent and is not counted.
    if (!cmd.empty() && cmd != "shell") ++running;
  }
  // The count of claims is made signed before subtracting, so more claims than agents gives a
  // negative number and then 0, not a huge one. Two running agents and one claim give 1; two
  // agents and three claims give 0.
  return static_cast<int>(std::max<int64_t>(0, running - static_cast<int64_t>(intents)));
}

// The hub folder of the project at `folder`; none, answered 404, when the
// project has no hub.
std::optional<std::string> hubOr404(net::ResponseWriter& w, const std::string& folder) {
  auto hub = hubDirOf(folder);
  if (!hub) {
    writeErr(w, 404, "no_hub", kNoHub);
    return std::nullopt;
  }
  return *std::move(hub);
}

// The request's body when it is a JSON object; none, answered 400, else.
std::optional<Json> objectBodyOr400(net::ResponseWriter& w, net::Request& r) {
  // Valid JSON that is no object, such as a list, is refused too, because the handlers go on to
  // look up keys in the result.
  auto body = runnerkit::DecodeJSONValue(r);
  if (!body || !body->is_object()) {
    writeErr(w, 400, "bad_request", "invalid JSON body");
    return std::nullopt;
  }
  return *std::move(body);
}

}  // namespace

// The provider's name has to match apart from case, or the connection's ID has to contain it:
// "claude" fits an ID of "Claude-2". An empty provider would be found in every ID, so callers must
// rule it out first, as quotaLeft does.
bool sameProvider(std::string_view provider, const broker::ProviderSnapshot& snap) {
  if (base::EqualFold(snap.Provider, provider)) return true;
  return base::ToLower(snap.ConnectionID).find(base::ToLower(provider)) != std::string::npos;
}

std::optional<double> quotaLeft(std::string_view provider, const std::vector<broker::ProviderSnapshot>& snaps) {
  if (provider.empty() || provider == "local") return std::nullopt;
  std::optional<double> least;
  for (const auto& snap : snaps) {
    if (!sameProvider(provider, snap)) continue;
    for (const auto& pool : snap.Pools) {
      // A pool without both numbers, or with a limit of zero or less, gives no share. The test
      // also guards the two dereferences and the division below.
      if (!pool.Limit || !pool.Remaining || *pool.Limit <= 0) continue;
      // 30 remaining of a limit of 200 is a share of 15.
      const double share = *pool.Remaining / *pool.Limit * 100;
      // The tightest pool counts, across all matching connections: shares of 80 and 15 give 15,
      // since the first pool to run out stops the seat.
      if (!least || share < *least) least = share;
    }
  }
  return least;
}


namespace {

// Higher is better: 3 for a known quota of at least 20 percent, 2 for an unknown quota on a seat
// that is not free, 1 for a free seat, 0 for one that is nearly used up. A free seat with a known
// quota below 20 still gets 1.
int rankOf(const SeatPick& p) {
  if (p.Known) return p.Left >= 20 ? 3 : (p.Free ? 1 : 0);
  return p.Free ? 1 : 2;
}

}  // namespace

// Proposes two seats or none. With one seat at 60 percent, one at 10 and a free one of unknown
// quota, all healthy and of different providers, the ranks are 3, 0 and 1, so the first and the
// free one are proposed.
std::vector<std::string> suggestSeats(const std::vector<SeatPick>& picks) {
  std::vector<SeatPick> healthy;
  for (const auto& p : picks) {
    if (p.Healthy) healthy.push_back(p);
  }
  std::stable_sort(healthy.begin(), healthy.end(), [](const SeatPick& a, const SeatPick& b) {
    const int ra = rankOf(a), rb = rankOf(b);
    if (ra != rb) return ra > rb;
    if (a.Known && b.Known && a.Left != b.Left) return a.Left > b.Left;
    return a.Name < b.Name;
  });
  std::vector<std::string> out;
  std::set<std::string> providers;
  for (const auto& p : healthy) {
    // Two seats of one provider are not proposed together, so the better ranked one stands for it.
    // Seats without a provider, as the profiles are, skip this rule, and two of them may make up
    // the pair.
    if (!p.Provider.empty()) {
      if (providers.contains(p.Provider)) continue;
      providers.insert(p.Provider);
    }
    out.push_back(p.Name);
    if (out.size() == 2) break;
  }
  // A single seat makes no table, so a lone candidate is dropped.
  if (out.size() < 2) out.clear();
  return out;
}

// The handlers are lambdas that hold `this`, so the server must outlive the mux they are
// registered on.
Result<> Server::registerHub(net::Mux& mux) {
  auto rooms = [this](net::ResponseWriter& w, net::Request& r) {
    auto ws = wsDir(w, r);
    if (!ws) return;
    auto hub = hubDirOf(std::get<0>(*ws));
    // Listing the rooms of a project without a hub is no error: the reply is 200 with `present`
    // false. Reading or posting to one room answers 404 instead.
    if (!hub) {
      (void)runnerkit::WriteJSONValue(w, 200, Json{{"present", false}, {"rooms", Json::array()}});
      return;
    }
    std::vector<HubRoom> list;
    auto entries = base::ReadDir(base::Join(*hub, "rooms"));
    // A hub whose rooms folder does not exist yet is a hub with no rooms; only other errors end in
    // 500.
    if (!entries && !Is(entries.error(), ErrNotExist)) {
      writeErr(w, 500, "hub_failed", entries.error().Message());
      return;
    }
    if (entries) {
      for (const auto& e : *entries) {
        if (!e.is_dir) continue;
        auto thread = agenthub::Thread(*hub, e.name);
        // A room whose thread cannot be read is left out, so that it does not take the whole list
        // down.
        if (!thread) continue;
        HubRoom room{.name = e.name, .messages = static_cast<int64_t>(thread->size())};
        // back() on an empty thread would be undefined. The room keeps its empty `last`, which the
        // sort below places at the end.
        if (!thread->empty()) {
          room.last = thread->back().At;
          room.lastFrom = thread->back().From;
          room.lastKind = thread->back().Kind;
        }
        list.push_back(std::move(room));
      }
    }
    // The greatest `last` first (the hub's times sort as text); rooms
    // without messages at the end.
    std::stable_sort(list.begin(), list.end(), [](const HubRoom& a, const HubRoom& b) { return a.last > b.last; });
    Json out = Json::array();
    for (const auto& room : list) out.push_back(roomJSON(room));
    (void)runnerkit::WriteJSONValue(w, 200, Json{{"present", true}, {"rooms", out}});
  };
  auto thread = [this](net::ResponseWriter& w, net::Request& r) {
    auto ws = wsDir(w, r);
    if (!ws) return;
    auto hub = hubOr404(w, std::get<0>(*ws));
    if (!hub) return;
    const std::string room = r.PathValue("room");
    // The room comes straight from the URL, so its name is checked before a thread is looked up
    // under it: a bad name is the client's 400, a failed read the hub's 500.
    if (runnerkit::WriteFailed(w, agenthub::CheckName(room), 400, "bad_request")) return;
    auto msgs = agenthub::Thread(*hub, room);
    if (runnerkit::WriteFailed(w, msgs, 500, "hub_failed")) return;
    (void)runnerkit::WriteList(w, "messages", *msgs);
  };
  auto say = [this](net::ResponseWriter& w, net::Request& r) {
    auto ws = wsDir(w, r);
    if (!ws) return;
    auto hub = hubOr404(w, std::get<0>(*ws));
    if (!hub) return;
    auto body = objectBodyOr400(w, r);
    if (!body) return;
    // Three outcomes: a missing or null key gives an empty text, a string gives itself, and any
    // other type gives nothing, which is refused below.
    auto text_of = [&](std::string_view key) -> std::optional<std::string> {
      const Json* v = body->find(key);
      if (v == nullptr || v->is_null()) return std::string();
      if (!v->is_string()) return std::nullopt;
      return v->as_string();
    };
    auto from = text_of("from"), kind = text_of("kind"), text = text_of("text");
    if (!from || !kind || !text) {
      writeErr(w, 400, "bad_request", "invalid JSON body");
      return;
    }
    // Defaults are filled in after the type check, so {"text": "hi"} is posted by "human" as
    // "say". The text has no default and goes to Post as it came.
    if (base::TrimSpace(*from).empty()) *from = "human";
    if (base::TrimSpace(*kind).empty()) *kind = "say";
    auto posted = agenthub::Post(*hub, r.PathValue("room"), *from, *kind, *text, base::Time::Now());
    if (runnerkit::WriteFailed(w, posted, 400, "bad_request")) return;
    (void)runnerkit::WriteJSONValue(w, 200, agenthub::ToJSON(*posted));
  };
  auto seats = [this](net::ResponseWriter& w, net::Request& r) {
    auto ws = wsDir(w, r);
    if (!ws) return;
    const std::string folder = std::get<0>(*ws);
    std::vector<HubSeat> list;
    for (const auto& s : kChatSeats) {
      HubSeat seat{.name = std::string(s.name), .builtin = true, .about = std::string(s.about)};
      if (auto no = driverRefusal(disp_, s.name)) seat.ready = *no;
      seat.provider = std::string(s.provider);
      list.push_back(std::move(seat));
    }
    auto profiles = harness::List(harness::Dir(folder));
    if (runnerkit::WriteFailed(w, profiles, 500, "harnesses_failed")) return;
    // A copy, because profiles with a reserved name are added to it below.
    std::vector<harness::Broken> broken = profiles->Bad;
    for (const auto& doc : profiles->Good) {
      // The table looks for built-in seats first, so a profile of this name could never be reached
      // by it.
      if (chatSeat(doc.Name) != nullptr) {
        broken.push_back({doc.Name, "this name is reserved for a built-in seat; choose a profile name"});
        continue;
      }
      HubSeat seat{.name = doc.Name, .builtin = false, .about = doc.About};
      // The asking function is thrown away; only the refusal matters here. The seat gets no
      // provider, so its quota stays unknown.
      auto ask = profileAsk(disp_, r.Context(), folder, doc);
      if (auto* no = std::get_if<std::string>(&ask)) seat.ready = *no;
      list.push_back(std::move(seat));
    }
    std::vector<broker::ProviderSnapshot> snaps;
    // Both the dispatcher and its snapshot function may be missing. The list then stays empty and
    // every quota is unknown, but the seats are still shown.
    if (disp_ != nullptr && disp_->broker().snapshots) snaps = disp_->broker().snapshots(r.Context());
    std::vector<SeatPick> picks;
    Json seats_out = Json::array();
    for (auto& seat : list) {
      seat.free = seat.provider == "local";
      seat.left = quotaLeft(seat.provider, snaps);
      // Left falls back to 0 when the quota is unknown, so Known has to be read with it to tell
      // that from a used-up quota.
      picks.push_back({.Name = seat.name,
                       .Provider = seat.provider,
                       .Free = seat.free,
                       .Left = seat.left.value_or(0),
                       .Known = seat.left.has_value(),
                       .Healthy = seat.ready.empty()});
      seats_out.push_back(seatJSON(seat));
    }
    (void)runnerkit::WriteJSONValue(w, 200,
                                    Json{{"seats", seats_out},
                                         {"broken", runnerkit::Encode(broken)},
                                         {"suggest", runnerkit::Encode(suggestSeats(picks))}});
  };
  auto roundtable_start = [this](net::ResponseWriter& w, net::Request& r) {
    auto ws = wsDir(w, r);
    if (!ws) return;
    const std::string folder = std::get<0>(*ws);
    auto hub = hubOr404(w, folder);
    if (!hub) return;
    auto body = objectBodyOr400(w, r);
    if (!body) return;
    std::string room, question, summarist;
    std::vector<std::string> names, paths;
    int64_t rounds = 0;
    // Cleared by any field of the wrong type, so all fields are read first and one test below
    // answers for them together.
    bool typed = true;
    auto text = [&](std::string_view key, std::string& out) {
      const Json* v = body->find(key);
      if (v == nullptr || v->is_null()) return;
      if (!v->is_string()) typed = false;
      else out = v->as_string();
    };
    // A wrong element marks the body but does not stop the loop; the partly filled list is never
    // used, because the body is refused before that.
    auto list = [&](std::string_view key, std::vector<std::string>& out) {
      const Json* v = body->find(key);
      if (v == nullptr || v->is_null()) return;
      if (!v->is_array()) {
        typed = false;
        return;
      }
      for (const auto& e : v->as_array()) {
        if (!e.is_string()) typed = false;
        else out.push_back(e.as_string());
      }
    };
    text("room", room);
    text("question", question);
    text("summarist", summarist);
    list("seats", names);
    list("paths", paths);
    if (const Json* v = body->find("rounds"); v != nullptr && !v->is_null()) {
      // Only whole numbers pass: 3 and 3.0 do, while 2.5 differs from its integer part 2 and is
      // refused.
      if (!v->is_number() || (v->is_double() && v->as_double() != static_cast<double>(v->as_int()))) {
        typed = false;
      } else {
        // Kept within 32 bits so that the cast to int below cannot change the value: 5000000000
        // becomes 2147483647. Without the key, `rounds` stays 0.
        rounds = std::clamp<int64_t>(v->as_int(), INT32_MIN, INT32_MAX);
      }
    }
    if (!typed) {
      writeErr(w, 400, "bad_request", "invalid JSON body");
      return;
    }
    if (base::TrimSpace(room).empty()) {
      writeErr(w, 400, "bad_request", "room is required");
      return;
    }
    if (base::TrimSpace(question).empty()) {
      writeErr(w, 400, "bad_request", "a round table needs a question");
      return;
    }
    auto made = seatsOf(disp_, r.Context(), folder, names);
    if (auto* no = std::get_if<std::string>(&made)) {
      writeErr(w, 400, "bad_request", *no);
      return;
    }
    // Shared with the background task, which goes on using the table after this handler has
    // returned.
    auto table = std::make_shared<roundtable::Request>();
    table->Seats = std::get<std::vector<roundtable::Seat>>(std::move(made));
    // Counted after blank names were dropped, so this is the number of seats that can really be
    // asked.
    if (table->Seats.size() < 2) {
      writeErr(w, 400, "bad_request", "a round table needs at least two participants");
      return;
    }
    // An empty summarist is allowed and passed on. Any other must equal a seat's name exactly, and
    // those names were trimmed.
    if (!summarist.empty() && std::none_of(table->Seats.begin(), table->Seats.end(),
                                           [&](const roundtable::Seat& s) { return s.Name == summarist; })) {
      writeErr(w, 400, "bad_request", "summarist must name a participant");
      return;
    }
    table->Question = question;
    table->Rounds = static_cast<int>(rounds);
    table->Summarist = summarist;
    // Every ask ends with the server's life and with the stop, the outcome
    // ask included (which the table itself lets outlive the table's own
    // deadline); once either has come, no seat is asked again. What the
    // seats are told leaves for their programs and providers: its secrets
    // are masked first.
    const Context table_life = stopLife();
    for (auto& seat : table->Seats) {
      // The seat's old function is moved into the wrapper before the wrapper takes its place, so
      // the wrapper calls the original and not itself.
      seat.Ask = [life = table_life, ask = std::move(seat.Ask)](const Context& ctx,
                                                                const std::string& prompt) -> Result<std::string> {
        // Tested before asking, so a seat whose turn comes after the end fails at once without
        // starting its program.
        if (life.Done()) return Fail(Error("the table has ended"));
        // The child context ends with the caller's context, and the hook on `life` cancels it as
        // well, so whichever ends first stops the ask.
        auto [bound, cancel] = WithCancel(ctx);
        Registration ended = life.OnDone(cancel);
        auto answer = ask(bound, secretmask::Mask(prompt).text);
        // The hook is removed once the answer is in, since `life` spans many asks and would
        // otherwise keep one hook for each; then the child context is released.
        ended.Cancel();
        cancel();
        return answer;
      };
    }
    Json described = Json::array();
    for (const auto& d : roundtable::Describe(table->Seats)) described.push_back(d);
    const std::string hub_dir = *hub;
    // The task holds its own copies of the strings and a share of the table, because the handler's
    // locals are gone while it runs.
    tables_->Go(table_life, "hub roundtable", [this, table, hub_dir, room, question, paths](const Context& life) -> Result<> {
      // The deadline hangs on the task's context and not on the request's, so a client that
      // disconnects does not end the table.
      auto [ctx, cancel] = WithTimeout(life, kTableLimit);
      // The references lead to the task's own copies and hold as long as the task runs. Posting
      // takes no context, so the closing line can still be written after the deadline has passed.
      const roundtable::Post post = [&hub_dir, &room](const std::string& from, const std::string& text) -> Result<> {
        auto m = agenthub::Post(hub_dir, room, from, "say", text, base::Time::Now());
        if (!m) return Fail(m.error());
        return Ok();
      };
      auto outcome = roundtable::Run(ctx, *table, post);
      // Either way one closing line goes into the room, since the HTTP reply does not wait for the
      // outcome.
      if (!outcome) {
        (void)post("roundtable", "the table did not start: " + outcome.error().Message());
      } else {
        (void)post("roundtable", tableDecision(journal_.get(), room, question, paths, *outcome));
      }
      cancel();
      return Ok();
    });
    (void)runnerkit::WriteJSONValue(w, 200, Json{{"room", room}, {"seats", described}, {"rounds", rounds}});
  };
  auto links = [this](net::ResponseWriter& w, net::Request& r) {
    auto ws = wsDir(w, r);
    if (!ws) return;
    const auto& [folder, id] = *ws;
    auto hub = hubDirOf(folder);
    if (!hub) {
      (void)runnerkit::WriteJSONValue(w, 200,
                                      Json{{"present", false}, {"agents", Json::array()}, {"links", Json::array()}});
      return;
    }
    const base::Time now = base::Time::Now().UTC();
    const auto intents = crosswork::Collect(*hub, dirtyPathsIn(r.Context(), folder));
    // A judge may not be available for this folder; the engine then gets an empty one and the
    // links are still looked for.
    auto judge = crosswork::NewJudge(decideClientFor(folder));
    // The memo belongs to the server, so it carries over from one request to the next while the
    // engine lasts for this one only.
    crosswork::Engine engine{judge ? std::move(*judge) : crosswork::Judge{}, crossMemo_.get(), 0};
    auto [found, model] = engine.Links(r.Context(), intents, now);
    (void)runnerkit::WriteJSONValue(w, 200,
                                    Json{{"present", true},
                                         {"agents", runnerkit::Encode(intents)},
                                         {"links", runnerkit::Encode(found)},
                                         {"model", model},
                                         {"unclaimed", unclaimedAgents(terminalCommands_, id, intents.size())}});
  };
  // Reading a room and posting into it share one path and differ by method; the round table
  // answers only to POST.
  return guardedRoutes(mux, {{"/workspaces/{id}/hub/rooms", {{"GET", rooms}}},
                             {"/workspaces/{id}/hub/rooms/{room}", {{"GET", thread}, {"POST", say}}},
                             {"/workspaces/{id}/hub/seats", {{"GET", seats}}},
                             {"/workspaces/{id}/hub/links", {{"GET", links}}},
                             {"/workspaces/{id}/hub/roundtable", {{"POST", roundtable_start}}}});
}

}  // namespace qvl::server
