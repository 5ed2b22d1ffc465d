// Lane tables, the needs of a block, placement of needs on lanes, and the
// privacy map of a block graph.
//
// A lane is a place where the effects of a block are carried out: a model
// server on this machine, a shared service elsewhere, a configured command,
// a person who approves. A lane table (`Registry`) lists the lanes (`Offer`),
// which abstract effects and neutral capability classes each covers, and
// whether work sent to it leaves the machine. `Place` chooses a lane for each
// need of a block; `Map` tells, for each block of a graph, whether its work
// stays on this machine ("local"), leaves it ("leaves") or is "undecided".
//
// Everything here is pure computation over the values given: no files, no
// processes, no shared state; any number of threads may call it at once.
//
//   auto table = qvl::lane::ParseRegistry(bytes);        // strict JSON
//   if (!table) return qvl::Fail(table.error());         // "lane table does not parse: ..."
//   if (auto broken = qvl::lane::ValidateRegistry(*table); !broken.empty()) { ... }
//   qvl::lane::Preference pref = table->Preference();    // {"local", false} by default
//   std::vector<qvl::lane::Exposure> map =
//       qvl::lane::Map(graph, table->lanes, pref.prefer, pref.denyEgress);
//   for (const auto& e : map) fmt::print("{} {}\n", e.block, e.status);
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/model/model.hpp"
#include "platform/base/error.hpp"
#include "platform/base/json.hpp"

namespace qvl::lane {

using base::Json;

// The two placement reasons of a placed need, and the two of an unplaced one.
inline constexpr std::string_view kReasonLocal = "a lane on this machine covers this need — nothing leaves";
inline constexpr std::string_view kReasonLeaves =
    "no lane on this machine covers this need — the work leaves the machine";
inline constexpr std::string_view kReasonEgressDenied =
    "only lanes off this machine cover this need, and egress is denied";
inline constexpr std::string_view kReasonNoLane = "no lane covers this need";

// Privacy statuses of an `Exposure`.
inline constexpr std::string_view kStatusLocal = "local";
inline constexpr std::string_view kStatusLeaves = "leaves";
inline constexpr std::string_view kStatusUndecided = "undecided";

// One thing a block needs of a lane: an abstract effect and, optionally, a
// neutral capability class (bare, as "vision").
struct Need {
  std::string effect{};
  std::string class_{};  // JSON key "class"; empty when the need has no class

  // The text form: the effect alone, or "<effect> class:<class>"
  // ("llm.infer class:vision").
  [[nodiscard]] std::string String() const;

  friend bool operator==(const Need&, const Need&) = default;
};

// One lane of a table.
struct Offer {
  std::string id{};                    // unique in the table; executors register under it
  model::List<std::string> effects{};  // abstract effect ids the lane covers ("llm.infer")
  std::vector<std::string> classes{};  // bare neutral classes it covers ("classify"), never "class:x"
  bool egress = false;                 // true when work sent here leaves the machine
  std::string where{};                 // where the lane is or where work goes ("this machine")

  // Whether this lane covers `need`: one of `effects` equals the need's
  // effect and, when the need has a class, one of `classes` equals it. A
  // need with a class is never covered by a lane without classes.
  [[nodiscard]] bool Covers(const Need& need) const;

  friend bool operator==(const Offer&, const Offer&) = default;
};

// The choice rule alone: what a registry or router hands to `Select`,
// `Place` and `Map` together with its offers.
struct Preference {
  std::string prefer{};     // "local" (also when empty) or "order"
  bool denyEgress = false;  // true forbids every lane that leaves the machine

  friend bool operator==(const Preference&, const Preference&) = default;
};

// The lane table.
struct Registry {
  std::string name{};          // free name; never checked
  std::string prefer{};        // "local" (default, also when empty) or "order"
  bool denyEgress = false;     // true forbids every lane that leaves the machine
  model::List<Offer> lanes{};  // table order takes part in the choice

  // The choice rule of the table, with "local" in place of an empty prefer.
  [[nodiscard]] ::qvl::lane::Preference Preference() const;

  friend bool operator==(const Registry&, const Registry&) = default;
};

// The outcome of choosing a lane for one need.
struct Placement {
  ::qvl::lane::Need need{};
  std::string lane{};    // chosen lane's id; empty when not placed
  bool egress = false;   // chosen lane's egress (false when not placed)
  std::string where{};   // chosen lane's where
  bool placed = false;   // whether a lane was chosen
  std::string reason{};  // one of the four kReason* sentences

  friend bool operator==(const Placement&, const Placement&) = default;
};

// One row of the privacy map.
struct Exposure {
  std::string block{};                  // the block's id
  std::string blade{};                  // the block's side ("pure" or "effect")
  std::string status{};                 // kStatusLocal, kStatusLeaves or kStatusUndecided
  std::vector<std::string> where{};     // distinct destinations of leaving work, sorted
  std::vector<Placement> placements{};  // one per need, in need order

  friend bool operator==(const Exposure&, const Exposure&) = default;
};

// JSON forms, keys in declared order. Omitted when empty: Need.class;
// Offer.classes, egress, where; Preference.prefer, denyEgress;
// Registry.name, prefer, denyEgress; Placement.lane, where. An `effects`
// or `lanes` list that was never set is written as null; Exposure lists are
// always written, [] when empty.
[[nodiscard]] Json ToJSON(const Need& n);
[[nodiscard]] Json ToJSON(const Offer& o);
[[nodiscard]] Json ToJSON(const Preference& p);
[[nodiscard]] Json ToJSON(const Registry& r);
[[nodiscard]] Json ToJSON(const Placement& p);
[[nodiscard]] Json ToJSON(const Exposure& e);
[[nodiscard]] Json ToJSON(const std::vector<Placement>& ps);
[[nodiscard]] Json ToJSON(const std::vector<Exposure>& es);
// A lane and a lane table read strictly, as the engine reads its documents
// (core/model/strict.hpp); a table that never names its lanes has none set.
[[nodiscard]] Result<> FromJSON(const Json& v, Offer& o);
[[nodiscard]] Result<> FromJSON(const Json& v, Registry& r);

// Reads a lane table from one JSON document, strictly: a key that no record
// knows is refused at any depth, keys match fields without regard to case
// ("DenyEgress" fills denyEgress). Failures: "lane table does not parse: %w"
// (the reader's message) and "lane table does not parse: trailing content
// after the document". The laws are not checked here.
[[nodiscard]] Result<Registry> ParseRegistry(std::string_view data);

// The broken laws of a table as sentences, in a fixed order (the prefer
// rule, then each lane's id, effects and classes); empty when lawful.
// Lanes are named "lanes[<i>]" in the sentences.
[[nodiscard]] std::vector<std::string> ValidateRegistry(const Registry& r);

// The needs of a block, one per capability in order: its effect, and the
// class after "class:" when the scope is "class:<name>" (any other scope
// gives no class). Repeats (same effect and class) are dropped.
[[nodiscard]] std::vector<Need> Needs(const model::BlockDef& def);

// Chooses a lane for one need among `offers`, in table order. Under any
// `prefer` but "order" an on-machine lane beats a leaving one; under
// "order" the first eligible lane wins. `denyEgress` makes leaving lanes
// ineligible. Never fails: an unplaced need carries its reason.
[[nodiscard]] Placement Select(std::string_view effect, std::string_view class_, const std::vector<Offer>& offers,
                               std::string_view prefer, bool denyEgress);

// One placement per need of the block, in `Needs` order.
[[nodiscard]] std::vector<Placement> Place(const std::vector<Offer>& offers, std::string_view prefer, bool denyEgress,
                                           const model::BlockDef& def);

// The privacy map: one exposure per block of the graph, in graph order. A
// block is "leaves" when any need is placed on a leaving lane, else
// "undecided" when any need is unplaced, else "local".
[[nodiscard]] std::vector<Exposure> Map(const model::BlockGraph& graph, const std::vector<Offer>& offers,
                                        std::string_view prefer, bool denyEgress);

}  // namespace qvl::lane
