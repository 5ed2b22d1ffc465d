// Seam resolution: wiring the inputs of a block to the outputs of the blocks
// that feed it.
//
// Flows and block graphs never name their wires. For each input of a
// consumer the engine looks for the one producer output, or field of a
// record-typed output, that feeds it: an exact match of name and type
// first, else a match of type alone. Inputs that cannot be wired are gaps
// with a reason; an ambiguous seam is always a gap, a missing producer only
// for a required input. Resolution never fails: the caller decides what a
// gap means (the planners turn each into an unresolved seam).
//
//   std::vector<qvl::resolve::Producer> producers = {{"ticket.load", load.outputs}};
//   qvl::resolve::Wiring w = qvl::resolve::Resolve(producers, normalize_def);
//   for (const auto& m : w.matches) ...   // {"ticket", "ticket.load", {"ticket"}, "Ticket"}
//   for (const auto& g : w.gaps) ...      // {"brief", "string", "no producer output exposes type string"}
//
// Pure functions: no state, safe to call from any thread.
#pragma once

#include <string>
#include <vector>

#include "core/model/model.hpp"
#include "platform/base/json.hpp"

namespace qvl::resolve {

using base::Json;

// One block that may feed the consumer: its id and its output ports.
struct Producer {
  std::string BlockID{};
  std::vector<model::Port> Outputs{};
};

// One wired input.
struct Match {
  std::string input{};              // the consumer's input port name
  std::string from{};               // the producer block's id
  std::vector<std::string> path{};  // output port name, then field names down to the matched field
  std::string type{};               // the matched type (equal to the input's type)

  friend bool operator==(const Match&, const Match&) = default;
};

// One input that cannot be wired.
struct Gap {
  std::string input{};   // the input's name
  std::string type{};    // the input's type
  std::string reason{};  // "no producer output exposes type T", or "ambiguous seam: ..."

  friend bool operator==(const Gap&, const Gap&) = default;
};

// The seams of one consumer.
struct Wiring {
  std::string consumer{};  // the consumer's id
  std::vector<Match> matches{};
  std::vector<Gap> gaps{};

  friend bool operator==(const Wiring&, const Wiring&) = default;
};

// JSON forms: every key always written, lists as [] when empty.
[[nodiscard]] Json ToJSON(const Match& m);
[[nodiscard]] Json ToJSON(const Gap& g);
[[nodiscard]] Json ToJSON(const Wiring& w);
[[nodiscard]] Json ToJSON(const std::vector<Wiring>& ws);

// The wiring of `consumer` against `producers`, whose outputs (and their
// fields, depth first) are the candidates, in producer order.
[[nodiscard]] Wiring Resolve(const std::vector<Producer>& producers, const model::BlockDef& consumer);

// One wiring per block of the graph, in graph order. A block's producers
// are the targets of its "uses" references, in reference order, each once;
// a target that names no block is skipped; "contains" never feeds.
[[nodiscard]] std::vector<Wiring> ResolveGraph(const model::BlockGraph& graph);

}  // namespace qvl::resolve
