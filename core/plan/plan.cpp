/*
 * Turns a flow or a block graph into ordered steps. Both planners first refuse policy rules for
 * undeclared capabilities, then decide each block, apply the lane verdict and gather its unwired
 * inputs as lines for one closing error. The flow planner keeps the given order and wires and
 * folds cache verdicts as it goes. The graph planner first orders the blocks the root uses, then
 * wires and caches them as a whole, and joins the results back to each block.
 */
#include "core/plan/plan.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "platform/base/json_fields.hpp"
#include "platform/base/text.hpp"

namespace qvl::plan {
namespace {

struct Decision {
  std::string decision;
  std::string reason;
};

// The policy decision of one step from its side and capability effects.
Decision Decide(std::string_view side, const std::vector<std::string>& caps, const schema::Policy* policy) {
  // Any side other than "effect" runs, whatever the policy says about its capabilities.
  if (side != "effect") return {std::string(kRun), "pure"};
  if (policy == nullptr) return {std::string(kGated), "effect requires approval"};
  // With no capabilities both loops below would do nothing and the effect would fall through to
  // run.
  if (caps.empty()) return {std::string(kGated), "effect declares no capabilities (default-closed)"};
  auto rule = [&](const std::string& cap) -> const std::string* {
    auto it = policy->rules.find(cap);
    return it == policy->rules.end() ? nullptr : &it->second;
  };
  // Denials get a pass of their own so that a deny beats an earlier gate: net.http=gate with
  // mail.send=deny is denied, with the reason "policy: mail.send=deny".
  for (const auto& cap : caps) {
    if (const std::string* r = rule(cap); r != nullptr && *r == "deny") {
      return {std::string(kDenied), "policy: " + cap + "=deny"};
    }
  }
  // This pass stops at the first capability that is not run, in declared order, so the text
  // gathered here is used only when every one of them is.
  std::string ran;
  for (const auto& cap : caps) {
    const std::string* r = rule(cap);
    if (r == nullptr) return {std::string(kGated), "no policy rule for " + cap + " (default-closed)"};
    if (*r == "gate") return {std::string(kGated), "policy: " + cap + "=gate"};
    if (*r != "run") {
      // A mode outside the three is not a rule that lets the effect run:
      // the laws refuse it, and an unlawful policy given anyway stays closed.
      return {std::string(kGated), "no policy rule for " + cap + " (default-closed)"};
    }
    if (!ran.empty()) ran += ", ";
    ran += cap + "=run";
  }
  return {std::string(kRun), "policy: " + ran};
}

// The dead-rule error, when any rule names a capability nothing declares.
std::optional<Error> DeadRules(const schema::Policy* policy, const std::set<std::string>& declared) {
  if (policy == nullptr) return std::nullopt;
  std::string dead;
  for (const auto& [cap, mode] : policy->rules) {  // std::map: ascending byte order
    if (declared.contains(cap)) continue;
    if (!dead.empty()) dead += ", ";
    dead += cap;
  }
  if (dead.empty()) return std::nullopt;
  return Errorf("policy rules for undeclared capabilities: {} (a dead rule is a typo by another name)", dead);
}

// Applies the lane verdict to a decided step and keeps the placements.
void LaneVerdict(Step& step, const model::BlockDef& def, const std::vector<lane::Offer>* offers,
                 const lane::Preference& pref) {
  if (offers == nullptr) return;
  // Placed before the check below, so a step the policy denied still shows its placements.
  step.placements = lane::Place(*offers, pref.prefer, pref.denyEgress, def);
  // Returning here keeps the policy's reason from being replaced by a lane's.
  if (step.decision == kDenied) return;
  for (const auto& p : step.placements) {
    // Only an unplaced need with a class denies the step, and it overrides run and gated alike. An
    // unplaced need without a class just stays visible in the placements.
    if (!p.placed && !p.need.class_.empty()) {
      step.decision = std::string(kDenied);
      step.reason = "no lane covers " + p.need.String();
      return;
    }
  }
}

void AddGapLines(const std::string& block, const resolve::Wiring& w, std::vector<std::string>& lines) {
  for (const auto& g : w.gaps) lines.push_back(block + "." + g.input + ": " + g.reason);
}

// No lines means no error. Otherwise all gaps go into one message, one indented line each, so a
// caller sees them together.
std::optional<Error> SeamError(const std::vector<std::string>& lines) {
  if (lines.empty()) return std::nullopt;
  std::string msg = "unresolved seams:";
  for (const auto& l : lines) {
    msg += "\n  ";
    msg += l;
  }
  return Error(std::move(msg));
}

Planned Ended(std::string name, Error err) {
  Planned p;
  p.plan.flow = std::move(name);
  p.error = std::move(err);
  return p;
}

// Orders the blocks the root reaches through "uses", each after what it
// uses. The walk keeps its own stack: a chain of thousands of blocks is as
// deep as it is long, deeper than a thread's stack allows to recurse.
struct Order {
  // Held by reference: the map, and the graph its pointers lead into, must outlive the walk.
  const std::unordered_map<std::string, const model::BlockDef*>& by_id;
  // Blocks already in `out`; a block used by several others is emitted once.
  std::unordered_set<std::string> done{};
  std::vector<model::BlockDef> out{};

  // Depth first, emitting a block after its last reference. If r uses a and b, and a uses b, the
  // stack grows to r, a, b; b and a are emitted, r then finds b done, and `out` is b, a, r. `out`
  // is complete only when no error is returned.
  std::optional<Error> Walk(const std::string& root) {
    struct Frame {
      const model::BlockDef* def;
      size_t next = 0;  // the next reference to look at
    };
    auto root_it = by_id.find(root);
    if (root_it == by_id.end()) return Errorf("dependency {} is not among the blocks", base::Quote(root));
    std::vector<Frame> stack{{root_it->second}};
    // The ids on the walk's current path, root first, and the same as a set.
    std::vector<const std::string*> path{&root};
    std::unordered_set<std::string_view> on_path{root};
    while (!stack.empty()) {
      Frame& top = stack.back();
      const model::BlockDef& def = *top.def;
      if (top.next < def.refs.size()) {
        // The counter moves on before the push below, which may reallocate the stack and leave
        // `top` dangling.
        const model::BlockRef& ref = def.refs[top.next++];
        if (ref.kind != "uses") continue;
        auto it = by_id.find(ref.to);
        if (it == by_id.end()) {
          return Errorf("block {} uses missing dependency {}", base::Quote(*path.back()), base::Quote(ref.to));
        }
        // Meeting a block still on the path closes a loop. The message lists the path from the
        // root, not just the loop: r uses a, a uses b, b uses a gives "r → a → b → a".
        if (on_path.contains(ref.to)) {
          std::string cycle;
          for (const std::string* p : path) cycle += *p + " → ";
          return Errorf("dependency cycle: {}{}", cycle, ref.to);
        }
        if (done.contains(ref.to)) continue;
        stack.push_back({it->second});
        path.push_back(&ref.to);
        on_path.insert(ref.to);
        continue;
      }
      // The id is read through the path's last entry, so both sets are updated before that entry
      // is popped. `def` refers to the graph's block, not to the frame.
      on_path.erase(*path.back());
      done.insert(*path.back());
      path.pop_back();
      out.push_back(def);
      stack.pop_back();
    }
    return std::nullopt;
  }
};

}  // namespace

// Keys are written in this order, which the tests check.
constexpr auto kStepFields = base::JsonFields(
    base::Key("block", &Step::block), base::Key("blade", &Step::blade), base::Key("gated", &Step::gated),
    base::Key("decision", &Step::decision), base::Key("reason", &Step::reason), base::Key("wiring", &Step::wiring),
    base::Key("cache", &Step::cache), base::OmitEmpty("placements", &Step::placements));
Json ToJSON(const Step& x) { return base::EncodeFields(x, kStepFields); }

constexpr auto kPlanFields = base::JsonFields(base::Key("flow", &Plan::flow), base::Key("steps", &Plan::steps));
Json ToJSON(const Plan& x) { return base::EncodeFields(x, kPlanFields); }

Planned Build(const schema::Flow& flow) { return BuildWith(flow, nullptr, nullptr, lane::Preference{}); }

Planned BuildWith(const schema::Flow& flow, const schema::Policy* policy, const std::vector<lane::Offer>* offers,
                  const lane::Preference& pref) {
  std::set<std::string> declared;
  for (const auto& b : flow.blocks) declared.insert(b.capabilities.begin(), b.capabilities.end());
  if (auto err = DeadRules(policy, declared)) return Ended(flow.name, std::move(*err));

  Planned out;
  out.plan.flow = flow.name;
  // Every earlier block feeds a block; the index answers each lookup
  // without walking them all again.
  resolve::Index producers;
  std::unordered_map<std::string, cache::Result> verdicts;
  std::vector<std::string> gap_lines;
  for (const auto& b : flow.blocks) {
    model::BlockDef def = schema::BlockDef(b);
    Step step;
    step.block = b.name;
    step.blade = b.blade;
    step.gated = b.blade == "effect";
    step.wiring = producers.Resolve(def);
    Decision d = Decide(b.blade, b.capabilities, policy);
    step.decision = std::move(d.decision);
    step.reason = std::move(d.reason);

    std::vector<cache::Result> upstream;
    std::set<std::string> taken;
    for (const auto& m : step.wiring.matches) {
      // Two inputs fed by the same producer fold its verdict once.
      if (!taken.insert(m.from).second) continue;
      if (auto it = verdicts.find(m.from); it != verdicts.end()) upstream.push_back(it->second);
    }
    step.cache = cache::Fold(upstream, def);
    // Later blocks look this up by producer id; since a block is wired only to earlier ones, a
    // single pass is enough.
    verdicts[def.id] = step.cache;

    LaneVerdict(step, def, offers, pref);
    AddGapLines(b.name, step.wiring, gap_lines);
    // Added after the block's own lookup, so its outputs cannot feed its own inputs.
    producers.Add({.BlockID = def.id, .Outputs = def.outputs});
    out.plan.steps.push_back(std::move(step));
  }
  out.error = SeamError(gap_lines);
  return out;
}

Planned BuildGraphWith(const model::BlockGraph& graph, const schema::Policy* policy,
                       const std::vector<lane::Offer>* offers, const lane::Preference& pref) {
  std::unordered_map<std::string, const model::BlockDef*> by_id;
  // The pointers lead into the caller's graph. If an id occurs twice, the later block is the one
  // kept.
  for (const auto& b : graph.blocks) by_id[b.id] = &b;
  if (!by_id.contains(graph.root)) {
    return Ended(graph.id, Errorf("root {} is not among the blocks", base::Quote(graph.root)));
  }
  std::set<std::string> declared;
  // Every block counts here, even one the root does not use, so a rule for such a block's
  // capability is not dead.
  for (const auto& b : graph.blocks) {
    for (const auto& c : b.capabilities) declared.insert(c.effect);
  }
  if (auto err = DeadRules(policy, declared)) return Ended(graph.id, std::move(*err));

  Order order{.by_id = by_id};
  if (auto err = order.Walk(graph.root)) return Ended(graph.id, std::move(*err));

  // From here on only the ordered blocks matter; the wiring and the cache verdicts see no others.
  model::BlockGraph ordered{.id = graph.id, .root = graph.root, .blocks = std::move(order.out)};
  std::vector<resolve::Wiring> wirings = resolve::ResolveGraph(ordered);
  auto verdicts = cache::Graph(ordered);
  if (!verdicts) return Ended(graph.id, verdicts.error());
  std::unordered_map<std::string, cache::Result> by_block;
  for (auto& v : *verdicts) by_block[v.block] = v;

  Planned out;
  out.plan.flow = graph.id;
  std::vector<std::string> gap_lines;
  for (size_t i = 0; i < ordered.blocks.size(); ++i) {
    const model::BlockDef& def = ordered.blocks[i];
    std::vector<std::string> effects;
    for (const auto& c : def.capabilities) effects.push_back(c.effect);
    Step step;
    step.block = def.id;
    step.blade = def.side;
    step.gated = def.side == "effect";
    Decision d = Decide(def.side, effects, policy);
    step.decision = std::move(d.decision);
    step.reason = std::move(d.reason);
    // Wirings are paired with blocks by position, so `ordered` must not be rearranged after they
    // are resolved.
    step.wiring = std::move(wirings[i]);
    if (auto it = by_block.find(def.id); it != by_block.end()) step.cache = it->second;
    LaneVerdict(step, def, offers, pref);
    AddGapLines(def.id, step.wiring, gap_lines);
    out.plan.steps.push_back(std::move(step));
  }
  out.error = SeamError(gap_lines);
  return out;
}

}  // namespace qvl::plan
