/*
 * Judges block definitions, block graphs, flows and policies, and reports each broken law as an
 * Issue. A definition goes straight to BlockLaws, while a flow block is first converted by
 * BlockDef, so one set of rules serves both under different field names and paths. FlowLaws and
 * ModuleLaws call each other to go down through nested modules. Issues come out in the order the
 * checks run, so moving a check changes the list that callers see.
 */
#include "core/schema/laws.hpp"

#include <set>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "platform/base/text.hpp"

namespace qvl::schema {

namespace {

using base::Quote;

// The names the block laws use for one block: a definition's or a flow
// block's, and the path its issues go under.
struct Names {
  // The four views point at string literals in both places that build a Names. The path is put
  // together at run time, so it is held as a string of its own.
  std::string_view id;
  std::string_view side;
  std::string_view inputs;
  std::string_view outputs;
  std::string path;
};

class Sink {
 public:
  // The sink only refers to the vector, which must outlive it. ModuleLaws uses a sink over a local
  // vector to keep an inner flow's issues apart from the outer list.
  explicit Sink(std::vector<Issue>& out) : out_(out) {}
  void Add(const std::string& path, std::string msg) { out_.push_back({path, std::move(msg)}); }

 private:
  std::vector<Issue>& out_;
};

// Checks ports and their fields one level down. The sets hold views into `ports`, which must not
// change during the call. A port that breaks one law is still checked against the rest, so a
// nameless port without a type gives two issues.
void PortLaws(const std::vector<model::Port>& ports, std::string_view prefix, const std::string& path, Sink& s) {
  std::set<std::string_view> names;
  for (size_t i = 0; i < ports.size(); ++i) {
    const model::Port& p = ports[i];
    if (p.name.empty()) {
      // A missing name is reported by index, as there is no name to show, and is not put in the
      // set: two nameless ports are two missing names, not a duplicate.
      s.Add(path, fmt::format("{}[{}]: port name is required", prefix, i));
    } else if (!names.insert(p.name).second) {
      s.Add(path, fmt::format("{}: duplicate port name {}", prefix, Quote(p.name)));
    }
    if (p.type.empty()) s.Add(path, fmt::format("{} {}: port type is required", prefix, Quote(p.name)));
    std::set<std::string_view> fields;
    for (const model::Port& f : p.fields) {
      if (f.name.empty()) {
        s.Add(path, fmt::format("{} {}: field name is required", prefix, Quote(p.name)));
      } else if (!fields.insert(f.name).second) {
        s.Add(path, fmt::format("{} {}: duplicate field name {}", prefix, Quote(p.name), Quote(f.name)));
      }
      if (f.type.empty()) {
        s.Add(path, fmt::format("{} {}.{}: field type is required", prefix, Quote(p.name), f.name));
      }
      if (!f.fields.empty()) {
        s.Add(path, fmt::format("{} {}.{}: flat records only in v0 — a field cannot have fields", prefix,
                                Quote(p.name), f.name));
      }
    }
  }
}

// Something must follow the prefix, hence the strict comparison: "class:" has 6 characters and
// fails, "class:x" has 7 and passes.
bool IsClassScope(std::string_view scope) { return scope.size() > 6 && scope.substr(0, 6) == "class:"; }

void BlockLaws(const model::BlockDef& d, const Names& n, Sink& s) {
  const std::string& path = n.path;
  // 1. identity
  if (d.id.empty()) s.Add(path, fmt::format("{} is required", n.id));
  // 2. kind and category
  std::string_view kind_category = model::CategoryOf(d.kind);
  // An unknown kind has no category to compare with, so it gives this one issue and also skips the
  // kind check for pure blocks below. A flow block cannot fail the comparison, because BlockDef
  // derives its category from the same kind.
  if (!kind_category.empty()) {
    if (!d.category.empty() && d.category != kind_category) {
      s.Add(path, fmt::format("kind {} belongs to category {}, not {}", Quote(d.kind), Quote(kind_category),
                              Quote(d.category)));
    }
  } else {
    s.Add(path, fmt::format("unknown kind {}", Quote(d.kind)));
  }
  // 3. category
  if (!d.category.empty() && d.category != "resource" && d.category != "logic") {
    s.Add(path, fmt::format("unknown category {}", Quote(d.category)));
  }
  // 4. side
  if (d.side == "pure") {
    // The three checks for a pure block are independent, so one block can break them all. A side
    // that is neither "pure" nor "effect" skips them and gets a single issue for the side itself.
    if (!kind_category.empty() && d.kind != "deterministic") {
      s.Add(path, fmt::format("{} \"pure\" requires kind \"deterministic\", got {}", n.side, Quote(d.kind)));
    }
    if (!d.capabilities.empty()) {
      s.Add(path, "a pure block declares no capabilities (the effect surface is the RIGHT side)");
    }
    if (!d.cost.model.empty() && d.cost.model != "free") {
      s.Add(path, fmt::format("a pure block is free by law, got cost model {}", Quote(d.cost.model)));
    }
  } else if (d.side != "effect") {
    s.Add(path, fmt::format("{} must be \"pure\" or \"effect\", got {}", n.side, Quote(d.side)));
  }
  // 5. ports
  PortLaws(d.inputs, n.inputs, path, s);
  PortLaws(d.outputs, n.outputs, path, s);
  // 6. capability effects
  for (size_t i = 0; i < d.capabilities.size(); ++i) {
    if (d.capabilities[i].effect.empty()) {
      s.Add(path, fmt::format("capabilities[{}]: effect must be a non-empty abstract id", i));
    }
  }
  // 7. non-determinism
  if (d.kind == "non-deterministic" && d.capabilities.empty()) {
    s.Add(path,
          "a non-deterministic block must declare the capability its non-determinism comes from (e.g. "
          "\"llm.infer\", \"human.approval\", \"entropy.random\")");
  }
  for (size_t i = 0; i < d.capabilities.size(); ++i) {
    const model::Capability& c = d.capabilities[i];
    std::string_view family = model::NonDeterministicFamily(c.effect);
    if (family.empty()) continue;
    if (d.kind != "non-deterministic") {
      s.Add(path, fmt::format("capabilities[{}]: {} is a non-deterministic effect — kind must be {}, got {}", i,
                              Quote(c.effect), Quote("non-deterministic"), Quote(d.kind)));
    }
    // Scopes are judged only for effects that belong to a non-deterministic family, and an empty
    // scope is accepted. Flow blocks have no scopes at this point, because BlockDef leaves them
    // empty.
    if (!c.scope.empty() && !IsClassScope(c.scope)) {
      s.Add(path, fmt::format("capabilities[{}]: {} scope {} is runtime-specific — a {}.* scope names a neutral "
                              "capability class ({}), never a vendor, model id, endpoint or person",
                              i, Quote(c.effect), Quote(c.scope), family, Quote("class:<name>")));
    }
  }
  // 8. cost
  const std::string& model = d.cost.model;
  if (model.empty() || model == "free") {
    // no law
  } else if (model == "fixed") {
    if (!d.cost.fixed) s.Add(path, "cost model \"fixed\" requires the fixed surface");
  } else if (model == "metered") {
    // The surface is tested before its unit is read, since the optional may be empty. The unit is
    // trimmed first, so one made of blanks counts as missing.
    if (!d.cost.metered) {
      s.Add(path, "cost model \"metered\" requires the metered surface");
    } else if (base::TrimSpace(d.cost.metered->unit).empty()) {
      s.Add(path, "cost model \"metered\" requires a unit (what is counted: \"1K tokens\", \"read\", \"request\")");
    }
  } else {
    s.Add(path, fmt::format("unknown cost model {}", Quote(model)));
  }
  // 9. tests
  if (!d.tests.empty()) {
    if (d.side != "pure") s.Add(path, "only pure blocks may carry tests (effect is non-deterministic)");
    std::set<std::string_view> names;
    for (size_t i = 0; i < d.tests.size(); ++i) {
      const model::TestCase& t = d.tests[i];
      if (t.name.empty()) {
        s.Add(path, fmt::format("tests[{}]: name is required", i));
      } else if (!names.insert(t.name).second) {
        s.Add(path, fmt::format("tests: duplicate test name {}", Quote(t.name)));
      }
      // What counts is that the values are present: an empty set of values passes, an absent one
      // does not.
      if (!t.in) s.Add(path, fmt::format("tests[{}]: in (input values) is required", i));
      if (!t.expect) s.Add(path, fmt::format("tests[{}]: expect (output values) is required", i));
    }
  }
  // 10. references
  std::set<std::pair<std::string_view, std::string_view>> seen;
  for (const model::BlockRef& r : d.refs) {
    if (r.kind != "contains" && r.kind != "uses") {
      s.Add(path, fmt::format("ref to {} has unknown kind {}", Quote(r.to), Quote(r.kind)));
    }
    // The key is the pair of kind and target, so "contains x" next to "uses x" is allowed and a
    // second "uses x" is not. Refs of an unknown kind enter the set too, and repeating one gives
    // both issues.
    if (!seen.insert({r.kind, r.to}).second) {
      s.Add(path, fmt::format("duplicate {} ref to {}", r.kind, Quote(r.to)));
    }
  }
}

Names DefNames(const model::BlockDef& d) { return {"id", "side", "inputs", "outputs", "block " + d.id}; }

// Declared ahead because ModuleLaws calls it and it calls ModuleLaws.
template <class F>
void FlowLaws(F& flow, Sink& s);

// The module laws of `b`. A block of a flow this check decoded itself
// (`B` not const) gives its inner flow up to be taken apart rather than
// copied and normalised again (TakeSubFlow): each level of nested modules
// then holds and decodes its own part only, not every level below it as
// well, and memory and work stay in proportion to the document however
// deep the modules nest.
template <class B>
void ModuleLaws(B& b, const std::string& body_path, Sink& s) {
  if (b.blade != "pure") s.Add(body_path, "a module is a pure composite (its subgraph is pure)");
  // A missing "flow" argument is treated as null, so both cases end in the same parse error.
  auto inner = [&] {
    auto it = b.body->args.find("flow");
    if (it == b.body->args.end()) return SubFlow(Json(nullptr));
    // `Validate` passes a const flow, so its top-level blocks land here and are copied. The flow
    // decoded from them is not const, so every level below is moved from instead. After that the
    // block's "flow" argument must not be read again; FlowLaws later looks only at the block's
    // tests and at whether a body exists.
    if constexpr (std::is_const_v<B>) {
      return SubFlow(it->second);
    } else {
      return TakeSubFlow(std::move(it->second));
    }
  }();
  if (!inner) {
    s.Add(body_path, fmt::format("module subgraph does not parse: {}", inner.error().Message()));
    return;
  }
  std::vector<Issue> inner_issues;
  Sink inner_sink(inner_issues);
  FlowLaws(*inner, inner_sink);
  // Only the first inner issue is quoted, so a module with a faulty subgraph adds one issue for it
  // however many it holds. With each level quoting the one below, the message shows the whole way
  // down.
  if (!inner_issues.empty()) {
    s.Add(body_path, fmt::format("module subgraph violates the laws: {}", inner_issues.front().String()));
    return;
  }
  // Reached only when the inner flow is lawful, so each blade here is "pure" or "effect". Checking
  // the direct blocks is enough: an effect deeper down has already made its own module fail in
  // FlowLaws.
  for (const Block& ib : inner->blocks) {
    if (ib.blade != "pure") {
      s.Add(body_path, fmt::format("a module is a pure composite: inner block {} is {} — an effect cannot hide "
                                   "behind a pure contract",
                                   Quote(ib.name), Quote(ib.blade)));
    }
  }
}

template <class F>
void FlowLaws(F& flow, Sink& s) {
  if (flow.name.empty()) s.Add("flow", "name is required");
  if (flow.blocks.empty()) s.Add("flow", "at least one block is required");
  std::set<std::string_view> names;
  for (size_t i = 0; i < flow.blocks.size(); ++i) {
    auto& b = flow.blocks[i];
    std::string path = fmt::format("blocks[{}] {}", i, b.name);
    // Empty names are left to BlockLaws, which reports them as missing. The set's views stay valid
    // because ModuleLaws takes only body arguments from a block, not its name.
    if (!b.name.empty() && !names.insert(b.name).second) {
      s.Add(path, fmt::format("duplicate block name {}", Quote(b.name)));
    }
    Names n{"name", "blade", "in", "out", path};
    BlockLaws(BlockDef(b), n, s);
    // The body is still judged afterwards, so an effect block with a module body gets this issue
    // and the one about the module's blade.
    if (b.blade == "effect" && b.body) {
      s.Add(path, "an effect block cannot carry a builtin body in v0 (effects stop at the gate)");
    }
    if (b.body) {
      std::string body_path = path + ".body";
      if (b.body->builtin == "module") {
        ModuleLaws(b, body_path, s);
      } else if (!IsBuiltin(b.body->builtin)) {
        s.Add(body_path, fmt::format("unknown builtin {} (v0 set: const, template, transform, filter, module)",
                                     Quote(b.body->builtin)));
      }
    }
    if (!b.tests.empty() && !b.body) {
      s.Add(path, "a block with tests must declare an executable body to run them");
    }
  }
}

}  // namespace

// The comparison is exact. The message for an unknown builtin in FlowLaws spells out the same set
// by hand, so the two must change together.
bool IsBuiltin(std::string_view builtin) {
  return builtin == "const" || builtin == "template" || builtin == "transform" || builtin == "filter" ||
         builtin == "module";
}

std::vector<Issue> ValidateDef(const model::BlockDef& def) {
  std::vector<Issue> out;
  Sink s(out);
  BlockLaws(def, DefNames(def), s);
  return out;
}

std::vector<Issue> ValidateGraph(const model::BlockGraph& graph) {
  std::vector<Issue> out;
  Sink s(out);
  if (graph.id.empty()) s.Add("graph", "id is required");
  if (graph.root.empty()) s.Add("graph", "root is required");
  if (graph.blocks.empty()) s.Add("graph", "at least one block is required");
  std::set<std::string_view> ids;
  for (const model::BlockDef& d : graph.blocks) {
    // The duplicate is reported before the repeated block's own issues, which puts it between the
    // issues of the two blocks.
    if (!d.id.empty() && !ids.insert(d.id).second) s.Add("graph", fmt::format("duplicate block id {}", Quote(d.id)));
    BlockLaws(d, DefNames(d), s);
  }
  // An empty root has been reported above; searching for it would add a second issue or match a
  // block with an empty id.
  if (!graph.root.empty()) {
    bool found = false;
    for (const model::BlockDef& d : graph.blocks) {
      if (d.id == graph.root) {
        found = true;
        break;
      }
    }
    if (!found) s.Add("graph", fmt::format("root {} is not among the blocks", Quote(graph.root)));
  }
  return out;
}

std::vector<Issue> Validate(const Flow& flow) {
  std::vector<Issue> out;
  Sink s(out);
  FlowLaws(flow, s);
  return out;
}

std::vector<Issue> ValidatePolicy(std::string_view /*name*/, const std::map<std::string, std::string>& rules) {
  std::vector<Issue> out;
  for (const auto& [cap, mode] : rules) {
    std::string path = "policy.rules[" + cap + "]";
    if (base::TrimSpace(cap).empty()) out.push_back({path, "capability must be a non-empty abstract effect id"});
    // Modes are compared exactly, so "Run" is unknown. A rule with a blank capability and an
    // unknown mode gives two issues under one path.
    if (mode != "run" && mode != "gate" && mode != "deny") {
      out.push_back({path, fmt::format("unknown mode {} (run, gate, deny)", Quote(mode))});
    }
  }
  return out;
}

}  // namespace qvl::schema
