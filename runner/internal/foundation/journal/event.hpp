// One line of the journal: `Event` and the records it carries.
//
// The journal is the machine's running record of what people and agents did:
// notes with a status, decisions with their reasons and the code they
// explain, parked work, sessions, fixes and the like. Every writer checks an
// event with `Validate` before it is written; readers never validate, they
// take whatever line decodes.
//
//   qvl::journal::Event ev;
//   ev.ID = "note-1";
//   ev.At = qvl::base::FormatRFC3339(qvl::base::Time::Now().UTC());
//   ev.Source = "qvl";
//   ev.Kind = "note";
//   ev.Title = "look at the cart total";
//   ev.Status = "open";
//   if (auto ok = ev.Validate(); !ok) {
//     if (qvl::Is(ok.error(), qvl::journal::ErrInvalid)) { /* answer 400 */ }
//   }
//   std::string line = qvl::journal::EncodeLine(ev);  // compact JSON + "\n"
//
// JSON keys are written in the order of the fields below; the "always" keys
// (`id`, `at`, `source`, `kind`, `title`, and the few named in each record)
// are written even when empty, the rest are left out when empty.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/base/json.hpp"

namespace qvl::journal {

// Wrapped by every validation failure, so that callers can tell a refused
// event (a bad request) from a failure to write.
inline constexpr Sentinel ErrInvalid{"invalid journal event"};

// What an event points at. Only `Kind` is always written.
struct Anchor {
  std::string Kind{};  // "file" marks a file anchor
  std::string Path{};
  int64_t Line = 0;
  std::string Selector{};
  std::string URL{};
  std::string Text{};
  std::string NodeID{};
  std::string Ref{};

  friend bool operator==(const Anchor&, const Anchor&) = default;
};

// A pointer into another record; every key is left out when empty.
struct Ref {
  std::string Path{};
  int64_t Offset = 0;
  std::string RunID{};

  friend bool operator==(const Ref&, const Ref&) = default;
};

// The reasons of a decision. `Why` and `Alternatives` are always written.
struct DecisionBody {
  std::string Why{};
  std::string Alternatives{};  // the rejected options
  std::string Risks{};
  std::string Role{};
  std::string Task{};
  std::string Commit{};

  friend bool operator==(const DecisionBody&, const DecisionBody&) = default;
};

// A shell of parked work; every key is left out when empty.
struct ParkShell {
  std::string Cmd{};
  std::string Label{};
  std::string Resume{};

  friend bool operator==(const ParkShell&, const ParkShell&) = default;
};

// Work set aside to come back to; every key is left out when empty.
struct ParkBody {
  std::string Head{};
  std::vector<std::string> Commits{};
  std::vector<std::string> Dirty{};  // changed files
  std::vector<std::string> Open{};   // open files
  std::vector<ParkShell> Shells{};
  std::string Next{};       // what to do next
  std::string ResumedAt{};  // RFC 3339
  std::string Upstream{};
  int64_t Ahead = 0;
  int64_t Behind = 0;
  int64_t Untracked = 0;
  std::vector<std::string> Claims{};

  // True when there is nothing to come back to: `Next` is blank and there
  // are no commits, changed files, open files or shells. The head, the
  // upstream, the counts and the claims do not count.
  [[nodiscard]] bool Empty() const;

  friend bool operator==(const ParkBody&, const ParkBody&) = default;
};

// The work session an event belongs to. `Session` is always written.
struct WorkBody {
  std::string Session{};
  std::string Task{};
  std::string Machine{};

  friend bool operator==(const WorkBody&, const WorkBody&) = default;
};

// One line of the journal. A later line with the same `ID` is a new version
// of the same event.
struct Event {
  std::string ID{};           // required
  std::string At{};           // RFC 3339, fractional seconds allowed; required
  std::string Source{};       // the writer; required
  std::string Kind{};         // required; "note", "decision", "park" have rules
  std::string Project{};
  std::string ProjectPath{};
  std::string Branch{};
  std::vector<Anchor> Anchors{};
  std::string Title{};  // one-line summary; required
  std::string Body{};
  std::optional<journal::Ref> Ref{};
  std::string Status{};   // notes only: "open", "doing", "done", "dropped"
  std::string Surface{};  // a label of where the event belongs
  std::string Actor{};    // "person", "agent" or "qor"
  std::optional<DecisionBody> Decision{};  // required on decisions
  std::optional<ParkBody> Park{};          // required on parks
  std::optional<WorkBody> Work{};

  // Checks the writing rules in a fixed order and returns the first
  // failure, "<rule>: invalid journal event", which tests true against
  // ErrInvalid. The event is never changed.
  [[nodiscard]] Result<> Validate() const;

  friend bool operator==(const Event&, const Event&) = default;
};

// The `Path` of each anchor whose kind is "file" and whose path is not
// blank, in anchor order, unchanged.
[[nodiscard]] std::vector<std::string> FilePaths(const std::vector<Anchor>& anchors);

// The JSON object of an event, keys in field order, empty optional keys
// left out.
[[nodiscard]] base::Json ToJSON(const Event& ev);
// The event of a decoded JSON value. Keys are matched as the journal's
// readers always have (exact first, else regardless of letter case; the
// last duplicate wins); unknown keys are ignored and null counts as absent.
// Fails when `v` is not an object or a known key holds the wrong type.
[[nodiscard]] Result<Event> FromJSON(const base::Json& v);
// The event of a JSON body a client sent, read as FromJSON does, except
// that a key no field of the event (or of a record inside it) names is
// refused with `json: unknown field "<key>"`, the first such key in
// document order.
[[nodiscard]] Result<Event> FromJSONStrict(const base::Json& v);
// The same, read into `ev` (base::ObjectMapper's convention), and the
// records an event carries.
[[nodiscard]] Result<> FromJSON(const base::Json& v, Event& ev);
[[nodiscard]] Result<> FromJSON(const base::Json& v, Anchor& a);
[[nodiscard]] Result<> FromJSON(const base::Json& v, journal::Ref& r);
[[nodiscard]] Result<> FromJSON(const base::Json& v, DecisionBody& d);
[[nodiscard]] Result<> FromJSON(const base::Json& v, ParkShell& s);
[[nodiscard]] Result<> FromJSON(const base::Json& v, ParkBody& p);
[[nodiscard]] Result<> FromJSON(const base::Json& v, WorkBody& w);
// The `id` of an event's JSON exactly as FromJSON reads it, the rest left
// unread: for readers that drop most lines by their id. Fails when `v` is
// not an object or its id is not text; "" when it has none.
[[nodiscard]] Result<> IDFromJSON(const base::Json& v, std::string& id);

// The line that holds `ev` in the journal file: compact JSON and "\n".
[[nodiscard]] std::string EncodeLine(const Event& ev);
// The event of one line of the journal (without its line feed); fails when
// the line is not one JSON value that decodes as an event.
[[nodiscard]] Result<Event> DecodeLine(std::string_view line);

}  // namespace qvl::journal
