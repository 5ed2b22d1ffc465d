// The office of a repository: several agent sessions sharing one working
// copy through plain files, without a server between them. A session
// leases the paths it will edit (a claim), talks in rooms (append-only
// message logs each reader takes through its own cursor) and keeps a short
// intent card. Everything lives in one hub folder per repository, and every
// operation reads the files afresh: there is no lock and no cache, so the
// files are the protocol and this package is the one place that fixes
// their format.
//
//   std::string hub = agenthub::Dir(root);
//   auto claims = agenthub::Load(hub);
//   if (!claims) return Fail(claims.error());
//   for (const auto& c : agenthub::Holders(*claims, "src/x.cpp", now)) ...
//   agenthub::Claim c{.ID = "why-journal", .Task = "find the slow journal", .Paths = {"journal"}};
//   auto stored = agenthub::Save(hub, now, std::chrono::hours(2), c);
//   auto posted = agenthub::Post(hub, "all", "why-journal", "say", "journal is mine until noon", now);
//   auto unread = agenthub::InboxAll(hub, "other-seat");
//
// Every operation that touches files, `Dir` apart, takes the hub folder as
// its first argument. Names that become part of a path (claim ids, rooms,
// seats) must pass `CheckName`; inside the hub nothing is opened through a
// link that leads out of it, and nothing blocks on a FIFO. Readers never
// create anything (`Inbox` writes cursors); writers create the folders they
// need (mode 0755) and write files with mode 0644.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/base/json.hpp"
#include "platform/base/time.hpp"

namespace qvl::agenthub {

// The lease of a claim saved without a positive duration.
inline constexpr base::Duration kDefaultLease = std::chrono::hours(2);
// An intent card older than this is shown as stale.
inline constexpr base::Duration kStaleAfter = std::chrono::minutes(20);
// A card's temporary file older than this is what a dead writer left.
inline constexpr base::Duration kTempMaxAge = std::chrono::seconds(60);
// The largest claim file, cursor file and intent card read.
inline constexpr size_t kMaxClaimFile = size_t{1} << 20;
inline constexpr size_t kMaxCardFile = size_t{1} << 20;
// The longest line of a room log read. A room only grows, so its log is
// read in pieces whatever its size; a single line longer than this is no
// message (every reader skips it alike, so cursors still agree).
inline constexpr size_t kMaxRoomLine = size_t{64} << 20;
// The longest intent-card line, in characters.
inline constexpr size_t kMaxIntentLine = 200;
// The room of every session of the repository.
inline constexpr std::string_view kAllRoom = "all";

// The message kinds.
inline constexpr std::string_view kSay = "say";
inline constexpr std::string_view kAsk = "ask";
inline constexpr std::string_view kAnswer = "answer";

// One claim: a session's name in the office, what it does and the paths it
// leases. Times are RFC 3339 in UTC with whole seconds ("2026-03-05T14:07:09Z").
struct Claim {
  std::string ID{};                  // the claim id: the file name and the session's voice
  std::string Task{};                // one line; required
  std::vector<std::string> Paths{};  // repository-relative files or folders
  std::string Role{};              // free text (ba, dev, test, manager, budget)
  std::string Room{};              // empty: the id
  std::string Started{};           // first saved
  std::string Heartbeat{};         // last saved
  std::string Lease{};             // holds its paths until then; blank: until released

  // Whether the lease has passed at `now`: false for a blank lease or one
  // that is not a time, and still false at the lease's own second.
  [[nodiscard]] bool Expired(base::Time now) const;
  // The room, or the id when the room is empty.
  [[nodiscard]] std::string RoomName() const;

  friend bool operator==(const Claim&, const Claim&) = default;
};

// The claim as a generic JSON record: keys id, task, paths, role, room,
// started, heartbeat, lease, the last five left out when empty.
[[nodiscard]] base::Json ToJSON(const Claim& c);

// A path held by more than one live claim.
struct Contested {
  std::string Path{};                  // "path": as a claim holds it, without outer '/'
  std::vector<std::string> ClaimIDs{}; // "claimIds": the holders, sorted

  friend bool operator==(const Contested&, const Contested&) = default;
};

// One line of a room log; every field is always written.
struct Message {
  std::string ID{};    // "m-<unix seconds>-<unix nanoseconds mod 100000>"
  std::string At{};    // when it was posted
  std::string Room{};  // the room it was posted to
  std::string From{};  // the sender's claim or seat id
  std::string Kind{};  // say, ask or answer
  std::string Text{};  // as given

  friend bool operator==(const Message&, const Message&) = default;
};

// The message as JSON with its keys in field order.
[[nodiscard]] base::Json ToJSON(const Message& m);

// The intent card of one claim: what its session is after.
struct Intent {
  int64_t V = 0;            // format version, 1 when written
  std::string ID{};           // the claim id
  std::string Task{};       // empty or a board key such as QVL-123
  std::string Goal{};
  std::string Now{};
  std::string Next{};
  std::string Waiting{};
  std::string Confidence{}; // empty, low, medium or high
  std::string Machine{};
  std::string UpdatedAt{};

  // True when `UpdatedAt` is not a time or `now` is more than kStaleAfter past it.
  [[nodiscard]] bool Stale(base::Time now) const;
  // A copy without the task, for a card that must not name it.
  [[nodiscard]] Intent WithoutTask() const;

  friend bool operator==(const Intent&, const Intent&) = default;
};

// The card as JSON: v, id and updatedAt always, the other keys when not empty.
[[nodiscard]] base::Json ToJSON(const Intent& card);

// ---- Names and times ----

// A name that becomes part of a path: not empty ("empty name") and only
// ASCII letters, digits, '-' and '_' ("bad name %q — only letters, digits,
// '-' and '_' allowed").
[[nodiscard]] Result<> CheckName(std::string_view name);

// `t` in UTC as the hub writes every time: "2026-03-05T14:07:09Z".
[[nodiscard]] std::string Stamp(base::Time t);

// ---- The hub folder ----

// The hub of the working copy at `folder`: `.agent-hub` of the main
// worktree when that is a folder reached without leaving the tree, else
// `quorvel-hub` inside the main worktree's `.git` folder when `.git` is a
// folder, else `.agent-hub` of the main worktree. A linked worktree's main worktree is the one its
// `.git` file points into, so every worktree of a repository shares one hub.
[[nodiscard]] std::string Dir(std::string_view folder);

// ---- Claims ----

// The claims of `claims/*.md`, sorted by id; those without an id are
// dropped. No claims folder is no claims; a claim file that cannot be read
// fails the whole load.
[[nodiscard]] Result<std::vector<Claim>> Load(const std::string& hub);

// Writes `c` as `claims/<id>.md` and rewrites the board. The id and the
// room (the id when empty) must be safe names and the task not blank ("a
// claim needs a task — «what are you doing» is the point of it"). An empty
// `Started` becomes `now`; `Heartbeat` becomes `now` and `Lease` now +
// `lease` (kDefaultLease when not positive). Every control character of the
// task, role and start becomes a space, and white space splits paths, so
// no value adds a line to the file; a claim whose file would be larger
// than kMaxClaimFile is refused unwritten. Returns the claim as stored; a board
// that could not be rewritten is the error even though the claim file was
// written.
[[nodiscard]] Result<Claim> Save(const std::string& hub, base::Time now, base::Duration lease, Claim c);

// Removes the claim of `id` and rewrites the board; "no claim [%s]" when
// there is none.
[[nodiscard]] Result<> Release(const std::string& hub, std::string_view id);

// Rewrites `board.json` from the claim files: one JSON array on one line,
// each claim with all eight keys in order.
[[nodiscard]] Result<> WriteBoard(const std::string& hub);

// The text of `board.json` for `claims`, final line feed included.
[[nodiscard]] std::string BoardText(const std::vector<Claim>& claims);

// The claim file's text for `c` as `Save` writes it (after its changes).
[[nodiscard]] std::string ClaimText(const Claim& c);

// Reads the text of a claim file: "key: value" lines, the first of each
// key wins, keys exact and case-sensitive, paths split at white space.
[[nodiscard]] Claim ParseClaim(std::string_view text);

// Whether two paths name the same place: equal, or one a folder holding
// the other, once outer '/' are removed; an empty path names nothing.
[[nodiscard]] bool SamePlace(std::string_view a, std::string_view b);

// The live claims of `claims`, in their order, that hold `path`.
[[nodiscard]] std::vector<Claim> Holders(const std::vector<Claim>& claims, std::string_view path, base::Time now);

// The paths held by two or more live claims, sorted by path.
[[nodiscard]] std::vector<Contested> Overlaps(const std::vector<Claim>& claims, base::Time now);

// ---- Seats of sessions ----

// "cc-" and the first eight letters and digits of a session id, lower
// case; "" when it has fewer than four.
[[nodiscard]] std::string SeatID(std::string_view session_id);

// Sits the seat down: its claim saved again unchanged (a fresh heartbeat
// and a lease kDefaultLease ahead, even when it had expired), or a new
// claim with `task` and no paths.
[[nodiscard]] Result<Claim> Sit(const std::string& hub, std::string_view seat, std::string_view task, base::Time now);

// ---- Rooms and messages ----

// Appends a message to `rooms/<room>/messages.jsonl` in one write and
// flushes it. The room must be a safe name, the text not blank ("nothing
// to say") and the kind say, ask or answer ("unknown kind %q"). The sender
// is not checked here; a message whose line would be longer than
// kMaxRoomLine is refused unwritten. Returns the message as stored; a
// failed flush is the error even though the line was written.
[[nodiscard]] Result<Message> Post(const std::string& hub, std::string_view room, std::string_view from,
                                   std::string_view kind, std::string_view text, base::Time now);

// Every message of the room in file order; lines that do not decode or
// have no sender are skipped. No log is no messages. The room is not
// checked here.
[[nodiscard]] Result<std::vector<Message>> Thread(const std::string& hub, std::string_view room);

// The messages of `room` the seat has not taken yet, its own left out, and
// the seat's cursor moved to the end of the log. Each message is handed to
// a seat once.
[[nodiscard]] Result<std::vector<Message>> Inbox(const std::string& hub, std::string_view room, std::string_view seat);

// Whether the seat has a cursor in the room.
[[nodiscard]] bool HasCursor(const std::string& hub, std::string_view room, std::string_view seat);

// The rooms a seat reads: its own id, its claim's room when that differs,
// and "all" (unless the seat is "all").
[[nodiscard]] std::vector<std::string> Rooms(const std::string& hub, std::string_view seat);

// `Inbox` of every room of `Rooms`, joined and sorted by time (stably).
[[nodiscard]] Result<std::vector<Message>> InboxAll(const std::string& hub, std::string_view seat);

// What `InboxAllSince` hands over.
struct Unread {
  std::vector<Message> Messages{};
  // Messages older than `since` of rooms the seat entered for the first time.
  int Omitted = 0;
};

// As `InboxAll`, except that in a room other than the seat's own where the
// seat has no cursor yet, messages older than `since` (when not zero) are
// left out and counted; the cursor still moves past them.
[[nodiscard]] Result<Unread> InboxAllSince(const std::string& hub, std::string_view seat, base::Time since);

// What `Newest` keeps.
struct Kept {
  std::vector<Message> Messages{};  // oldest first
  int Omitted = 0;                // older messages left out
};

// The newest messages that fit: at most `max_count`, costing their text
// and sender plus 16 bytes each within `max_bytes`, each text cut to
// `max_text` bytes (when positive) with " [cut]". The newest message is
// kept even alone over budget, cut to fit.
[[nodiscard]] Kept Newest(const std::vector<Message>& messages, int max_count, int64_t max_bytes, int64_t max_text);

// One line per message for an agent: "? " for a question, "↩ " for an
// answer, "· " otherwise, "[sender]", " (to you)" when posted to `reader`'s
// own room, and the text; trimmed, with secrets masked and control
// characters made visible.
[[nodiscard]] std::string Render(const std::vector<Message>& messages, std::string_view reader);

// Reads one line of a room log; nullopt for a line that is not a message.
[[nodiscard]] std::optional<Message> DecodeMessage(std::string_view line);
// The line of a room log for `m`, without its line feed.
[[nodiscard]] std::string EncodeMessage(const Message& m);

// ---- Intent cards ----

// `text` as one card line: control characters become spaces, runs of
// white space one space, and past kMaxIntentLine characters the first 199
// characters, trimmed, and "…".
[[nodiscard]] std::string IntentLine(std::string_view text);

// Writes the card to `intents/<id>.json` through a temporary file. The id
// must be a safe name; a task must be a board key ("task must be a board
// key like QVL-123, or empty"); confidence is trimmed and lower-cased and
// must be low, medium or high ("confidence is low, medium or high"); goal,
// now, next and waiting have their secrets masked, and then the lines pass
// `IntentLine`; goal or now must be given ("say at least the
// goal or what you are doing now"). Returns the card as stored.
[[nodiscard]] Result<Intent> SaveIntent(const std::string& hub, base::Time now, Intent card);

// Every readable card, by claim id; a card is skipped when it cannot be
// read or decoded, has no id or is not stored as `<id>.json`.
[[nodiscard]] Result<std::map<std::string, Intent>> LoadIntents(const std::string& hub);

// The card of `id`, when there is one (a hub that cannot be read has none).
[[nodiscard]] std::optional<Intent> IntentOf(const std::string& hub, std::string_view id);

// Removes the card of `id`; a missing card is no error.
[[nodiscard]] Result<> DropIntent(const std::string& hub, std::string_view id);

// Removes the temporaries of dead writers (older than kTempMaxAge by the
// files' own times) and the cards of ids without a live claim at `now`;
// returns the ids whose cards went, sorted. Nothing happens when the
// claims cannot be read.
std::vector<std::string> SweepIntents(const std::string& hub, base::Time now);

// Reads a card file's text; nullopt when it does not decode as a card.
[[nodiscard]] std::optional<Intent> DecodeIntent(std::string_view text);

}  // namespace qvl::agenthub
