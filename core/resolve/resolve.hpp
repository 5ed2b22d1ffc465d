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

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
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

// An ambiguity reason names at most this many candidates, then how many
// more there are: a type that thousands of producers offer must not make
// every gap as long as the flow.
inline constexpr size_t kListedCandidates = 10;

// The wiring of `consumer` against `producers`, whose outputs (and their
// fields, depth first) are the candidates, in producer order.
[[nodiscard]] Wiring Resolve(const std::vector<Producer>& producers, const model::BlockDef& consumer);

// Producers gathered one after another and indexed by what they offer, so
// that wiring a consumer costs its inputs and their matches, not every
// producer seen so far: a flow resolves each block against all earlier
// ones, and a chain of thousands of blocks plans in linear time.
//
//   resolve::Index seen;
//   for (const auto& def : blocks) {
//     Wiring w = seen.Resolve(def);        // the same answer as Resolve(all earlier, def)
//     seen.Add({def.id, def.outputs});
//   }
class Index {
 public:
  // Adds a producer after all those added before.
  void Add(const Producer& p);
  // The wiring of `consumer` against every producer added, in their order.
  [[nodiscard]] Wiring Resolve(const model::BlockDef& consumer) const;

 private:
  struct Candidate {
    uint32_t producer;              // index into blocks_
    std::vector<std::string> path;  // output name, then field names
  };
  void AddPort(uint32_t producer, const model::Port& port, std::vector<std::string>& path);
  [[nodiscard]] std::string Listed(const std::vector<uint32_t>& cands) const;

  std::vector<std::string> blocks_;
  std::vector<Candidate> cands_;
  // Candidates by type, and by type and own name, each in candidate order.
  std::unordered_map<std::string, std::vector<uint32_t>> by_type_;
  std::unordered_map<std::string, std::vector<uint32_t>> by_type_name_;
};

// One wiring per block of the graph, in graph order. A block's producers
// are the targets of its "uses" references, in reference order, each once;
// a target that names no block is skipped; "contains" never feeds.
[[nodiscard]] std::vector<Wiring> ResolveGraph(const model::BlockGraph& graph);

}  // namespace qvl::resolve
