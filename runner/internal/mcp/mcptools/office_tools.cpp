/*
 * Builds the office tools for one working copy and holds the handlers behind them. A handler gets
 * the hub directory and the call's arguments, reads the state it needs from agenthub, and answers
 * with text or a failure; no claim or card is cached here between calls. A claim comes first:
 * speaking, reading the inbox and queueing need one for the id, and setting an intent card needs
 * one whose lease still runs. OfficeTools assembles the list and, when the working copy has an
 * agents group, hands it to mirrorOffice to be wrapped in place.
 */
#include "runner/internal/mcp/mcptools/office_tools.hpp"
#include "runner/internal/mcp/mcptools/lane_tools.hpp"
#include "runner/internal/mcp/mcptools/links_tools.hpp"
#include "runner/internal/mcp/mcptools/office_mirror.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <limits>

#include <fmt/format.h>

#include "platform/base/hostname.hpp"
#include "platform/base/text.hpp"
#include "runner/internal/mcp/mcplocal/hooks.hpp"

namespace qvl::mcptools {

using mcplocal::Answer;
using mcplocal::Failed;
using mcplocal::str;
using mcplocal::strs;

namespace {

// Stricter than roomOf: a claim whose lease has passed does not count here, though its id may
// still speak and read.
bool liveClaim(const std::vector<agenthub::Claim>& claims, std::string_view id, base::Time now) {
  return std::any_of(claims.begin(), claims.end(),
                     [&](const agenthub::Claim& c) { return c.ID == id && !c.Expired(now); });
}

// The lease a caller asked for: `leaseHours` hours when that is a number
// above zero (cut to whole nanoseconds, and at most what a duration holds),
// else zero, which `Save` reads as its default.
base::Duration leaseOf(const base::Json& args) {
  const base::Json* h = args.find("leaseHours");
  if (h == nullptr || !h->is_number()) return base::Duration::zero();
  const double hours = h->as_double();
  // Written as a negation so that a NaN, which fails every ordered comparison, also ends as zero.
  if (!(hours > 0)) return base::Duration::zero();
  // Half an hour, for example, becomes 0.5 * 3600e9 = 1.8e12 nanoseconds.
  const double ns = hours * 3600e9;
  // The bound sits just under the largest int64 (about 9.22e18), because converting a double
  // beyond that range is undefined. It is reached at about 2.56 million hours.
  if (ns >= 9.2e18) return base::Duration(std::numeric_limits<int64_t>::max());
  return base::Duration(static_cast<int64_t>(ns));
}

// Lists live claims with their cards, then the sessions without a card, the paths held twice and
// the expired leases. A failure to load the claims fails the call, but a failure to load the cards
// does not: the live sessions are then all listed as having none.
Answer statusHandle(const std::string& hub) {
  auto claims = agenthub::Load(hub);
  if (!claims) return Failed(claims.error().Message());
  const base::Time now = mcplocal::Now();
  std::vector<agenthub::Claim> live, expired;
  for (const auto& c : *claims) (c.Expired(now) ? expired : live).push_back(c);
  // Tests all claims, not just the live ones: when every lease has expired, the listing goes on
  // and names them at the end.
  if (claims->empty()) return Answer{"nobody is working this tree right now"};
  auto cards = agenthub::LoadIntents(hub);
  std::string out;
  std::vector<std::string> cardless;
  for (const auto& c : live) {
    out += fmt::format("[{}] {}\n", c.ID, c.Task);
    out += fmt::format("  room {}{} · {}\n", c.RoomName(), roleSuffix(c.Role), leasePhrase(c.Lease));
    if (!c.Paths.empty()) out += fmt::format("  holds: {}\n", base::Join(c.Paths, " "));
    // Stays null both when the cards could not be loaded and when this session has none. Otherwise
    // it points into `cards`, which must outlive the loop.
    const agenthub::Intent* card = nullptr;
    if (cards) {
      if (auto it = cards->find(c.ID); it != cards->end()) card = &it->second;
    }
    if (card != nullptr) {
      for (const std::string& line : intentLines(now, *card)) out += line + "\n";
    } else {
      cardless.push_back(c.ID);
    }
  }
  if (!cardless.empty()) {
    out += fmt::format("\nno intent card yet: {} (intent_set says what a session is doing)\n", base::Join(cardless, " "));
  }
  for (const auto& k : agenthub::Overlaps(*claims, now)) {
    out += fmt::format("\n⚠ {} is held by {} — agree before either of you edits it\n", k.Path, base::Join(k.ClaimIDs, " and "));
  }
  if (!expired.empty()) {
    std::vector<std::string> ids;
    for (const auto& c : expired) ids.push_back(c.ID);
    out += fmt::format("\n⌛ expired leases (they hold nothing): {}\n", base::Join(ids, " "));
  }
  // The later sections start with a newline to set them apart. Trimming removes it when no live
  // claim stands before them, along with the newline at the end.
  return Answer{base::TrimSpace(out)};
}

// Checks every path before it writes to the hub, so a refused claim leaves the old claims and
// cards as they were. One held path refuses the whole call; there is no partial claim.
Answer claimHandle(const std::string& hub, const base::Json& args) {
  const std::string id = str(args, "id");
  auto claims = agenthub::Load(hub);
  if (!claims) return Failed(claims.error().Message());
  const base::Time now = mcplocal::Now();
  const std::vector<std::string> paths = strs(args, "paths");
  if (paths.empty()) return Failed("name the paths you will edit — a claim without them warns nobody");
  for (const std::string& p : paths) {
    for (const auto& h : agenthub::Holders(*claims, p, now)) {
      // The caller's own claim is no obstacle, which is what lets a session renew its lease by
      // claiming the same paths again.
      if (h.ID == id) continue;
      return Failed(fmt::format("refused: {} is held by [{}] ({}), {}.\nAsk them: office_ask with room={}. Or take another piece.",
                                p, h.ID, h.Task, leasePhrase(h.Lease), base::Quote(h.RoomName())));
    }
  }
  // `claims` was read before the save, so the liveClaim test below judges the id's earlier claim.
  // A renewal within the lease therefore keeps its card, while a claim made after the lease ran
  // out starts with none.
  const base::Duration lease = leaseOf(args);
  // A fresh claim, or one whose lease had passed, starts without the card
  // of an earlier session of the same id.
  if (!liveClaim(*claims, id, now)) (void)agenthub::DropIntent(hub, id);
  (void)agenthub::SweepIntents(hub, now);
  // No lease is set on this value; it goes to Save separately. The answer below therefore reads
  // the stored claim, which has the lease and the room to show.
  agenthub::Claim c{.ID = id, .Task = str(args, "task"), .Paths = paths, .Role = str(args, "role"), .Room = str(args, "room")};
  auto stored = agenthub::Save(hub, now, lease, c);
  if (!stored) return Failed(stored.error().Message());
  return Answer{fmt::format(
      "claimed [{}] in room {} until {}\nRelease it with office_release when you are done.\nSay what you are doing with "
      "intent_set (goal, now, next; in the medium listing reach it through call_tool).",
      id, stored->RoomName(), stored->Lease)};
}

Answer releaseHandle(const std::string& hub, const base::Json& args) {
  const std::string id = str(args, "id");
  // A failed release returns here, before the card is touched, so claim and card stay together.
  // Once the claim is gone, errors from the two clean-up steps are ignored, since the paths are
  // already free.
  if (auto r = agenthub::Release(hub, id); !r) return Failed(r.error().Message());
  (void)agenthub::DropIntent(hub, id);
  (void)agenthub::SweepIntents(hub, mcplocal::Now());
  return Answer{"released " + id};
}

// Merges the given fields into the stored card, so a session can update one line without repeating
// the others. It needs a live claim, because status shows cards only beneath live claims.
Answer intentSetHandle(const std::string& hub, const base::Json& args) {
  const std::string id = str(args, "id");
  auto claims = agenthub::Load(hub);
  if (!claims) return Failed(claims.error().Message());
  const base::Time now = mcplocal::Now();
  if (!liveClaim(*claims, id, now)) {
    return Failed(fmt::format("no live claim [{}]: office_claim first, the card sits next to the paths you hold", id));
  }
  (void)agenthub::SweepIntents(hub, now);
  // A session without a card, or one whose card cannot be read, starts from an empty one, so the
  // id has to be set each time.
  agenthub::Intent card = agenthub::IntentOf(hub, id).value_or(agenthub::Intent{});
  card.ID = id;
  // Pairs each argument name with the field it fills; the pointers lead into the local `card`.
  // With {"now":"tests","waiting":""}, Now changes, Waiting is cleared and Goal stays. A value
  // that is not a string, such as a number, is passed over like an absent one.
  for (const auto& [key, field] : std::vector<std::pair<std::string_view, std::string*>>{
           {"task", &card.Task},
           {"goal", &card.Goal},
           {"now", &card.Now},
           {"next", &card.Next},
           {"waiting", &card.Waiting},
           {"confidence", &card.Confidence},
       }) {
    // Present as a string: "" clears the field, absent keeps it.
    if (const base::Json* v = args.find(key); v != nullptr && v->is_string()) *field = str(args, key);
  }
  // Rewritten on each update, so the card names the machine that wrote it last.
  card.Machine = machineName();
  // The time of the update is passed to SaveIntent rather than set on the card here, so the answer
  // is built from the stored card, not from `card`.
  auto stored = agenthub::SaveIntent(hub, now, card);
  if (!stored) return Failed(stored.error().Message());
  return Answer{"intent of [" + id + "] updated\n" + base::Join(intentLines(now, *stored), "\n")};
}

// Serves say, ask and answer, which differ only in the `kind` put on the message.
Answer sayHandle(const std::string& hub, std::string_view kind, const base::Json& args) {
  const std::string id = str(args, "id");
  // Only checks that the id has a claim. The room found here is dropped at the end of the if; the
  // message goes to the room named in the arguments, not to the sender's own.
  if (auto room = roomOf(hub, id); !room) return Failed(room.error().Message());
  std::string room = str(args, "room");
  // A call without a room speaks to everyone, so leaving it out and naming the common room give
  // the same post and the same answer.
  if (room.empty()) room = agenthub::kAllRoom;
  if (auto m = agenthub::Post(hub, room, id, kind, str(args, "text"), mcplocal::Now()); !m) {
    return Failed(m.error().Message());
  }
  if (room == agenthub::kAllRoom) return Answer{"posted to every session of this repository"};
  return Answer{"posted to " + room};
}

Answer inboxHandle(const std::string& hub, const base::Json& args) {
  const std::string id = str(args, "id");
  // Refuses an unknown id before the inbox is read, so a mistyped id gets an error instead of
  // "nothing new".
  if (auto room = roomOf(hub, id); !room) return Failed(room.error().Message());
  auto unread = agenthub::InboxAll(hub, id);
  if (!unread) return Failed(unread.error().Message());
  if (unread->empty()) return Answer{"nothing new"};
  return Answer{agenthub::Render(*unread, id)};
}

// An empty string passes, because all_of is true for no characters; queueHandle relies on this, as
// its sha is optional. "abc1234" passes, "main" fails at its first letter, and 41 hex digits are
// too long.
bool commitHash(std::string_view sha) {
  return sha.size() <= 40 && std::all_of(sha.begin(), sha.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

// Claim, state and sha are all checked before the post, so a bad call announces nothing. The queue
// has no store of its own in this handler: a state is just a message to every session.
Answer queueHandle(const std::string& hub, const base::Json& args) {
  const std::string id = str(args, "id");
  const std::string state = str(args, "state");
  if (auto room = roomOf(hub, id); !room) return Failed(room.error().Message());
  const auto& states = queueStates();
  if (std::find(states.begin(), states.end(), state) == states.end()) {
    return Failed("state is one of " + base::Join(std::vector<std::string>(states.begin(), states.end()), ", "));
  }
  const std::string sha = str(args, "sha");
  if (!commitHash(sha)) return Failed("sha is a commit hash (hex, up to 40 characters)");
  // With state "deploying", sha "abc1234" and what "billing fix" the line reads "prod queue:
  // deploying abc1234 · billing fix". Empty parts are left out with their separators.
  std::string line = "prod queue: " + state;
  if (!sha.empty()) line += " " + sha;
  if (const std::string what = str(args, "what"); !what.empty()) line += " · " + what;
  if (auto m = agenthub::Post(hub, agenthub::kAllRoom, id, agenthub::kSay, line, mcplocal::Now()); !m) {
    return Failed(m.error().Message());
  }
  return Answer{"posted to every session of this repository: " + line};
}

using mcplocal::MakeTool;

}  // namespace

// The one list behind both the schema's choices and the check in queueHandle, so a new state is
// added here alone. The views point at string literals, which live as long as the program.
const std::vector<std::string_view>& queueStates() {
  static const std::vector<std::string_view> kStates = {"waiting", "window-open", "deploying", "done", "cancelled"};
  return kStates;
}

// Finds the room of the first claim with this id. The lease is not looked at, so a session whose
// lease has passed can still speak, read and queue; callers that need a running lease use
// liveClaim. A failed load is passed on as its own error, apart from a missing claim.
Result<std::string> roomOf(const std::string& hub, std::string_view id) {
  auto claims = agenthub::Load(hub);
  if (!claims) return Fail(claims.error());
  for (const auto& c : *claims) {
    if (c.ID == id) return c.RoomName();
  }
  return Failf("no claim [{}] — call office_claim first, then speak", id);
}

// A lease of nothing but blanks counts as none. Otherwise the stored text is printed as it is,
// without parsing it as a time.
std::string leasePhrase(std::string_view lease) {
  if (base::TrimSpace(lease).empty()) return "no lease (claimed before leases existed — it holds until released)";
  return "lease until " + std::string(lease);
}

// Brings its own separator, so it can follow a room name directly: "room dev · role test", or just
// "room dev" for an empty role.
std::string roleSuffix(std::string_view role) { return role.empty() ? "" : " · role " + std::string(role); }

// Rounds down: 59 seconds is "just now", 60 seconds "1 min ago" and 90 minutes "1h ago". A
// negative duration, from a card stamped ahead of this clock, also reads "just now".
std::string agoPhrase(base::Duration d) {
  using namespace std::chrono;
  if (d < minutes(1)) return "just now";
  if (d >= hours(1)) return fmt::format("{}h ago", duration_cast<hours>(d).count());
  return fmt::format("{} min ago", duration_cast<minutes>(d).count());
}

// Gives one line for each filled field and then a closing "card:" line, which is there even for an
// empty card, so the result never is an empty list. The two-space indent sets the lines under
// their claim in the status listing.
std::vector<std::string> intentLines(base::Time now, const agenthub::Intent& card) {
  std::vector<std::string> out;
  for (const auto& [label, value] : std::vector<std::pair<std::string_view, const std::string*>>{
           {"goal", &card.Goal}, {"now", &card.Now}, {"next", &card.Next}, {"waiting", &card.Waiting}}) {
    if (!value->empty()) out.push_back(fmt::format("  {}: {}", label, *value));
  }
  std::vector<std::string> parts;
  if (!card.Task.empty()) parts.push_back(card.Task);
  if (!card.Machine.empty()) parts.push_back("on " + card.Machine);
  if (!card.Confidence.empty()) parts.push_back("confidence " + card.Confidence);
  // A time that does not parse simply leaves this part out. A full closing line looks like "card:
  // QVL-1 · on box · confidence high · updated 5 min ago".
  if (auto at = base::ParseRFC3339(card.UpdatedAt)) parts.push_back("updated " + agoPhrase(now.Sub(*at)));
  std::string last = "  card: " + base::Join(parts, " · ");
  if (card.Stale(now)) last += " · STALE, ask before you rely on it";
  out.push_back(std::move(last));
  return out;
}

std::string machineName() {
  std::string name = base::HostName();
  // Keeps the part before the first dot, so "box.example" becomes "box". Without a dot, find
  // returns npos and substr keeps the whole name.
  return name.substr(0, name.find('.'));
}

mcplocal::Tool officeStatus(const std::string& hub) {
  return MakeTool("office_status",
              "Who else is editing this working copy right now: claims, roles, rooms, the paths each one holds, and any "
              "path held by more than one: that overlap is what breaks builds. Call this before you start, and whenever "
              "a test fails in a file you did not touch.",
              mcplocal::ObjectSchema(std::vector<std::pair<std::string, base::Json>>{}), mcplocal::readOnlyHints(),
              [hub](const Context&, const base::Json&) { return statusHandle(hub); });
}

// Renewing is the same call with the same id. The 2 hours promised in the text are not set in this
// file: without leaseHours, claimHandle passes zero and Save applies its default, so the two must
// be changed together.
mcplocal::Tool officeClaim(const std::string& hub) {
  return MakeTool("office_claim",
              "Announce what you are about to do and lease the paths you will edit. Refused if a live lease already "
              "holds one of them — the answer names the holder, so ask them with office_ask instead of editing blind. "
              "The lease expires on its own (default 2h), so a session that dies does not hold the tree forever; call "
              "office_claim again to renew.",
              mcplocal::ObjectSchema(
                  {
                      {"id", mcplocal::StringProp("short slug for your task, e.g. 'why-journal'; letters, digits, - and _")},
                      {"task", mcplocal::StringProp("what you are doing, in one line")},
                      {"paths", mcplocal::StringsProp("repo-relative paths you will edit")},
                      {"role", mcplocal::StringProp("ba | dev | test | manager | budget")},
                      {"room", mcplocal::StringProp("room to work in; defaults to your id")},
                      {"leaseHours", mcplocal::NumberProp("how long you need the paths; default 2")},
                  },
                  {"id", "task", "paths"}),
              mcplocal::writeHints(), [hub](const Context&, const base::Json& args) { return claimHandle(hub, args); });
}

mcplocal::Tool officeRelease(const std::string& hub) {
  return MakeTool("office_release", "Give the paths back when you are done, so nobody waits for a lease you no longer need.",
              mcplocal::ObjectSchema({{"id", mcplocal::StringProp("your claim id")}}, {"id"}),
              mcplocal::idempotent(mcplocal::writeHints()),
              [hub](const Context&, const base::Json& args) { return releaseHandle(hub, args); });
}

// The 20 minutes in the description are decided by Intent::Stale, which intentLines asks; a new
// limit there needs new words here.
mcplocal::Tool officeIntentSet(const std::string& hub) {
  return MakeTool(
      "intent_set",
      "Keep your intent card current: your goal, what you are doing now, what comes next, what you wait for. Other "
      "sessions and the owner see it in office_status next to the paths you hold, so they can work with you instead of "
      "guessing. Needs your live claim (office_claim first). Fields you leave out keep their value; pass \"\" to clear "
      "one. Update it when your step changes: a card older than 20 minutes is shown as stale. Write what you would tell "
      "a teammate, not your private reasoning.",
      mcplocal::ObjectSchema(
          {
              {"id", mcplocal::StringProp("your claim id")},
              {"task", mcplocal::StringProp("board key of the work, e.g. QVL-123")},
              {"goal", mcplocal::StringProp("what you are after, one line")},
              {"now", mcplocal::StringProp("what you are doing right now, one line")},
              {"next", mcplocal::StringProp("your next step, one line")},
              {"waiting", mcplocal::StringProp("who or what you wait for; empty when nothing")},
              {"confidence", mcplocal::EnumProp({"low", "medium", "high"}, "how sure you are the plan holds")},
          },
          {"id"}),
      mcplocal::writeHints(), [hub](const Context&, const base::Json& args) { return intentSetHandle(hub, args); });
}

// One builder for three tools, so they share a schema and a handler. A kind other than ask or
// answer gets the name office_say, but the message is still posted with the kind that was passed
// in.
mcplocal::Tool officeSay(const std::string& hub, std::string_view kind) {
  std::string name, description;
  if (kind == agenthub::kAsk) {
    name = "office_ask";
    description =
        "Ask a question and mark that you are waiting for an answer: everyone by default, one session when you pass "
        "its id as room. Use this when you hit a file someone else holds — asking beats editing blind and beats "
        "silently giving up.";
  } else if (kind == agenthub::kAnswer) {
    name = "office_answer";
    description = "Answer a question. Pass the asker's id as room so the answer reaches them directly.";
  } else {
    name = "office_say";
    description =
        "Tell the other sessions of this repository what you are doing. It reaches every session by itself, at its "
        "next turn; nobody has to poll for it.";
  }
  return MakeTool(std::move(name), std::move(description),
              mcplocal::ObjectSchema(
                  {
                      {"id", mcplocal::StringProp("your claim id — it is your voice in the room")},
                      {"text", mcplocal::StringProp("what you want to say")},
                      {"room", mcplocal::StringProp("who hears it: omit for every session of this repository, or the id "
                                                    "of one session (the holder office_claim named, the asker you "
                                                    "answer) to reach it alone.")},
                  },
                  {"id", "text"}),
              mcplocal::writeHints(), [hub, kind = std::string(kind)](const Context&, const base::Json& args) {
                // This `kind` is the closure's own string: the parameter is only a view, and the
                // tool is called long after officeSay has returned.
                return sayHandle(hub, kind, args);
              });
}

mcplocal::Tool officeInbox(const std::string& hub) {
  return MakeTool("office_inbox",
              "What other sessions said since you last looked: to everyone and to you alone. Reading advances your "
              "cursor, so each message is delivered once. A '?' marks a question someone is waiting on. In Claude Code "
              "with the Quorvel plugin this arrives by itself with your next turn; call it when you want to look sooner.",
              mcplocal::ObjectSchema({{"id", mcplocal::StringProp("your claim id")}}, {"id"}), mcplocal::readOnlyHints(),
              [hub](const Context&, const base::Json& args) { return inboxHandle(hub, args); });
}

// Only id and state are required, so the shortest call posts a line like "prod queue: waiting".
// The enum guides the caller; queueHandle checks the state again itself.
mcplocal::Tool officeQueue(const std::string& hub) {
  return MakeTool("office_queue",
              "Stand in the prod deploy queue and say where you are: waiting, window-open (your turn, nobody else "
              "deploys), deploying, done, cancelled. Every session of this repository hears it; the owner sees the order "
              "pinned atop the QorNet group Agents. Call it before a prod deploy and when done, so two deploys never "
              "collide.",
              mcplocal::ObjectSchema(
                  {
                      {"id", mcplocal::StringProp("your claim id")},
                      {"state", mcplocal::EnumProp(queueStates(), "where you are in the queue")},
                      {"sha", mcplocal::StringProp("the commit you ship (short or full SHA)")},
                      {"what", mcplocal::StringProp("what you ship, in a few words")},
                  },
                  {"id", "state"}),
              mcplocal::writeHints(), [hub](const Context&, const base::Json& args) { return queueHandle(hub, args); });
}

// The group is looked up once, while the list is built, so a finder installed later does not
// affect tools already handed out; build the list again to pick it up.
std::vector<mcplocal::Tool> OfficeTools(const std::string& root) {
  const std::string hub = agenthub::Dir(root);
  // mirrorOffice finds tools by name, so renaming one here also means changing the mirror. The
  // links and lane tools take the root as well as the hub.
  std::vector<mcplocal::Tool> tools = {officeStatus(hub),
          officeClaim(hub),
          officeRelease(hub),
          officeIntentSet(hub),
          officeSay(hub, agenthub::kSay),
          officeSay(hub, agenthub::kAsk),
          officeSay(hub, agenthub::kAnswer),
          officeInbox(hub),
          officeQueue(hub),
          officeLinks(root, hub),
          laneSubmit(root, hub),
          laneStatus(root, hub)};
  // With an agents group the office is mirrored to it; without one the
  // tools run bare.
  if (auto group = groupFor(root)) mirrorOffice(tools, hub, std::move(group));
  return tools;
}

}  // namespace qvl::mcptools
