/*
 * Flattens the outputs of producers into one numbered list of candidates and wires consumer inputs
 * by looking candidates up in two hash maps, one keyed by type, the other by type and name
 * together. Adding a producer appends to the list and to both maps, so each bucket keeps its
 * candidates in the order they were added. Resolving only reads this state and sorts inputs into
 * matches and gaps. The free functions build a fresh index per consumer, from a given list of
 * producers or from the references of a graph's blocks.
 */
#include "core/resolve/resolve.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <string_view>
#include <unordered_map>

#include "core/model/list_json.hpp"
#include "platform/base/json_fields.hpp"

namespace qvl::resolve {
namespace {

// The key of a candidate's type and own name; a NUL cannot be in either
// of a lawful document, and an unlawful one only shares keys with itself.
std::string TypeNameKey(std::string_view type, std::string_view name) {
  std::string k;
  k.reserve(type.size() + 1 + name.size());
  k.append(type);
  k.push_back('\0');
  k.append(name);
  return k;
}

const std::vector<uint32_t>& Found(const std::unordered_map<std::string, std::vector<uint32_t>>& m,
                                   const std::string& key) {
  // Static because a reference is returned: a local vector would be gone before the caller could
  // read it.
  static const std::vector<uint32_t> kNone;
  auto it = m.find(key);
  return it == m.end() ? kNone : it->second;
}

}  // namespace

constexpr auto kMatchFields =
    base::JsonFields(base::Key("input", &Match::input), base::Key("from", &Match::from),
                     base::Key("path", &Match::path), base::Key("type", &Match::type));
Json ToJSON(const Match& x) { return base::EncodeFields(x, kMatchFields); }

constexpr auto kGapFields = base::JsonFields(base::Key("input", &Gap::input), base::Key("type", &Gap::type),
                                             base::Key("reason", &Gap::reason));
Json ToJSON(const Gap& x) { return base::EncodeFields(x, kGapFields); }

constexpr auto kWiringFields = base::JsonFields(
    base::Key("consumer", &Wiring::consumer), base::Key("matches", &Wiring::matches), base::Key("gaps", &Wiring::gaps));
Json ToJSON(const Wiring& x) { return base::EncodeFields(x, kWiringFields); }
Json ToJSON(const std::vector<Wiring>& xs) { return model::EncodeList(xs); }

// Records a port, then its fields, as candidates. `path` is one buffer shared by the whole
// recursion: each call adds its own name, copies the result into the candidate and takes the name
// off again. In an empty index, a ticket with fields id and subject gives candidates 0 {ticket}, 1
// {ticket, id} and 2 {ticket, subject}.
void Index::AddPort(uint32_t producer, const model::Port& port, std::vector<std::string>& path) {
  path.push_back(port.name);
  const auto at = static_cast<uint32_t>(cands_.size());
  cands_.push_back({.producer = producer, .path = path});
  by_type_[port.type].push_back(at);
  by_type_name_[TypeNameKey(port.type, port.name)].push_back(at);
  for (const auto& f : port.fields) AddPort(producer, f, path);
  path.pop_back();
}

// Nothing here looks for a repeated producer: a block added twice offers each output twice, which
// makes its seams ambiguous. ResolveGraph therefore drops repeated references before it gets here.
void Index::Add(const Producer& p) {
  const auto producer = static_cast<uint32_t>(blocks_.size());
  blocks_.push_back(p.BlockID);
  std::vector<std::string> path;
  for (const auto& o : p.Outputs) AddPort(producer, o, path);
}

std::string Index::Listed(const std::vector<uint32_t>& cands) const {
  std::string out;
  const size_t shown = std::min(cands.size(), kListedCandidates);
  for (size_t i = 0; i < shown; ++i) {
    if (i > 0) out += ", ";
    const Candidate& c = cands_[cands[i]];
    out += blocks_[c.producer];
    for (const auto& el : c.path) {
      out += ".";
      out += el;
    }
  }
  if (cands.size() > shown) out += fmt::format(", … and {} more", cands.size() - shown);
  return out;
}

Wiring Index::Resolve(const model::BlockDef& consumer) const {
  Wiring w;
  w.consumer = consumer.id;
  for (const auto& in : consumer.inputs) {
    const std::vector<uint32_t>& exact = Found(by_type_name_, TypeNameKey(in.type, in.name));
    const std::vector<uint32_t>* pick = nullptr;
    std::string reason;
    if (exact.size() == 1) {
      pick = &exact;
    } else if (exact.size() > 1) {
      reason = fmt::format("ambiguous seam: {} outputs named {} of type {} ({})", exact.size(), in.name, in.type,
                           Listed(exact));
    } else {
      // No candidate has both the name and the type, so a lone candidate of the type is taken
      // whatever its name and however deep in a record it sits.
      const std::vector<uint32_t>& typed = Found(by_type_, in.type);
      if (typed.size() == 1) {
        pick = &typed;
      } else if (typed.empty()) {
        // An optional input without a candidate leaves neither a match nor a gap; its absence from
        // both lists is the only sign of it.
        if (in.required) w.gaps.push_back({.input = in.name, .type = in.type,
                                           .reason = "no producer output exposes type " + in.type});
        continue;
      } else {
        reason = fmt::format("ambiguous seam: {} outputs of type {} ({}) — rename one for an exact name+type match",
                             typed.size(), in.type, Listed(typed));
      }
    }
    // `pick` is only ever set to a list of exactly one candidate, so front() exists; in the other
    // case `reason` has been filled.
    if (pick != nullptr) {
      const Candidate& c = cands_[pick->front()];
      w.matches.push_back({.input = in.name, .from = blocks_[c.producer], .path = c.path, .type = in.type});
    } else {
      // An ambiguous seam is a gap whether or not the input is required.
      w.gaps.push_back({.input = in.name, .type = in.type, .reason = std::move(reason)});
    }
  }
  return w;
}

Wiring Resolve(const std::vector<Producer>& producers, const model::BlockDef& consumer) {
  Index index;
  for (const auto& p : producers) index.Add(p);
  return index.Resolve(consumer);
}

std::vector<Wiring> ResolveGraph(const model::BlockGraph& graph) {
  // A later block with the same id is the one a reference finds.
  std::unordered_map<std::string, const model::BlockDef*> by_id;
  // The map points into graph.blocks and copies no block, so it is good only while the graph stays
  // unchanged.
  for (const auto& b : graph.blocks) by_id[b.id] = &b;
  std::vector<Wiring> out;
  out.reserve(graph.blocks.size());
  for (const auto& b : graph.blocks) {
    std::vector<Producer> producers;
    std::set<std::string> taken;
    for (const auto& ref : b.refs) {
      if (ref.kind != "uses" || taken.contains(ref.to)) continue;
      taken.insert(ref.to);
      auto it = by_id.find(ref.to);
      if (it == by_id.end()) continue;
      producers.push_back({.BlockID = it->second->id, .Outputs = it->second->outputs});
    }
    // Runs even when no producer was found, which keeps out[i] the wiring of graph.blocks[i].
    out.push_back(Resolve(producers, b));
  }
  return out;
}

}  // namespace qvl::resolve
