#include "core/resolve/resolve.hpp"

#include <fmt/format.h>

#include <set>
#include <unordered_map>

namespace qvl::resolve {
namespace {

// One thing a producer exposes: an output port or a field below one.
struct Candidate {
  const std::string* block;
  std::vector<std::string> path;  // output name, then field names
  const std::string* name;        // the last element of path
  const std::string* type;
};

void AddCandidates(const std::string& block, const model::Port& port, std::vector<std::string>& path,
                   std::vector<Candidate>& out) {
  path.push_back(port.name);
  out.push_back({&block, path, &port.name, &port.type});
  for (const auto& f : port.fields) AddCandidates(block, f, path, out);
  path.pop_back();
}

std::vector<Candidate> Candidates(const std::vector<Producer>& producers) {
  std::vector<Candidate> out;
  std::vector<std::string> path;
  for (const auto& p : producers) {
    for (const auto& o : p.Outputs) AddCandidates(p.BlockID, o, path, out);
  }
  return out;
}

std::string ListOf(const std::vector<const Candidate*>& cs) {
  std::string out;
  for (size_t i = 0; i < cs.size(); ++i) {
    if (i > 0) out += ", ";
    out += *cs[i]->block;
    for (const auto& el : cs[i]->path) {
      out += ".";
      out += el;
    }
  }
  return out;
}

// The best match for one input: the candidate, or the reason there is none.
struct Best {
  const Candidate* match = nullptr;
  std::string reason;
  bool ambiguous = false;
};

Best BestMatch(const model::Port& input, const std::vector<Candidate>& cands) {
  std::vector<const Candidate*> exact;
  std::vector<const Candidate*> typed;
  for (const auto& c : cands) {
    if (*c.type != input.type) continue;
    typed.push_back(&c);
    if (*c.name == input.name) exact.push_back(&c);
  }
  Best b;
  if (exact.size() == 1) {
    b.match = exact[0];
  } else if (exact.size() > 1) {
    b.ambiguous = true;
    b.reason = fmt::format("ambiguous seam: {} outputs named {} of type {} ({})", exact.size(), input.name, input.type,
                           ListOf(exact));
  } else if (typed.size() == 1) {
    b.match = typed[0];
  } else if (typed.empty()) {
    b.reason = "no producer output exposes type " + input.type;
  } else {
    b.ambiguous = true;
    b.reason = fmt::format("ambiguous seam: {} outputs of type {} ({}) — rename one for an exact name+type match",
                           typed.size(), input.type, ListOf(typed));
  }
  return b;
}

Json StringArray(const std::vector<std::string>& xs) {
  Json a = Json::array();
  for (const auto& x : xs) a.push_back(x);
  return a;
}

}  // namespace

Json ToJSON(const Match& m) {
  Json j = Json::object();
  j["input"] = m.input;
  j["from"] = m.from;
  j["path"] = StringArray(m.path);
  j["type"] = m.type;
  return j;
}

Json ToJSON(const Gap& g) {
  Json j = Json::object();
  j["input"] = g.input;
  j["type"] = g.type;
  j["reason"] = g.reason;
  return j;
}

Json ToJSON(const Wiring& w) {
  Json j = Json::object();
  j["consumer"] = w.consumer;
  Json ms = Json::array();
  for (const auto& m : w.matches) ms.push_back(ToJSON(m));
  j["matches"] = std::move(ms);
  Json gs = Json::array();
  for (const auto& g : w.gaps) gs.push_back(ToJSON(g));
  j["gaps"] = std::move(gs);
  return j;
}

Json ToJSON(const std::vector<Wiring>& ws) {
  Json a = Json::array();
  for (const auto& w : ws) a.push_back(ToJSON(w));
  return a;
}

Wiring Resolve(const std::vector<Producer>& producers, const model::BlockDef& consumer) {
  Wiring w;
  w.consumer = consumer.id;
  const std::vector<Candidate> cands = Candidates(producers);
  for (const auto& in : consumer.inputs) {
    Best b = BestMatch(in, cands);
    if (b.match != nullptr) {
      w.matches.push_back({.input = in.name, .from = *b.match->block, .path = b.match->path, .type = in.type});
    } else if (b.ambiguous || in.required) {
      w.gaps.push_back({.input = in.name, .type = in.type, .reason = std::move(b.reason)});
    }
  }
  return w;
}

std::vector<Wiring> ResolveGraph(const model::BlockGraph& graph) {
  // A later block with the same id is the one a reference finds.
  std::unordered_map<std::string, const model::BlockDef*> by_id;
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
    out.push_back(Resolve(producers, b));
  }
  return out;
}

}  // namespace qvl::resolve
