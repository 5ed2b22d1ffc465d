/*
 * Computes the golden JSON documents and writes them into one folder. Small edits to a lawful
 * block give the catalogue of block cases, which the schema laws judge along with two hand-built
 * graphs, and a fixed lane table feeds the privacy maps. The emitter builds each demonstration
 * graph once and derives its wirings, hashes, cache verdicts and privacy map from that one value,
 * then adds the shared documents. The first error ends the run and goes back to the caller.
 */
#include "core/cli/fixtures.hpp"

#include <functional>
#include <map>
#include <utility>

#include "core/approve/ladder.hpp"
#include "core/cache/cache.hpp"
#include "core/cas/cas.hpp"
#include "core/cli/cli.hpp"
#include "core/demo/demo.hpp"
#include "core/model/build.hpp"
#include "core/resolve/resolve.hpp"
#include "core/schema/laws.hpp"
#include "platform/base/files.hpp"
#include "platform/base/json_fields.hpp"

namespace qvl::cli {
namespace {

using base::Json;
using model::BlockDef;
using model::Capability;
using model::Port;
using model::build::Cap;
using model::build::P;

// The lawful block every unlawful case starts from.
BlockDef Base(std::string id) { return model::build::Lawful(std::move(id)); }

// A resource block with an effect side, for the cost cases.
BlockDef Integration(std::string id) { return model::build::AsEffect(Base(std::move(id))); }

// An integration block whose cost names `cost_model` and nothing else.
BlockDef PricedBy(std::string cost_model) {
  BlockDef d = Integration("acme.cost");
  // Drops whatever cost the integration block came with, so a leftover surface can't satisfy or
  // disturb the law under test. Callers that want a surface add it afterwards, as
  // metered-without-a-unit does.
  d.cost = model::CostSurface{};
  d.cost.model = std::move(cost_model);
  return d;
}

// Changes kind and side together, because the pure side requires the deterministic kind. The
// category stays "logic", which the laws accept for this kind. With no capability added, the block
// still breaks one law: it names no source of its non-determinism.
BlockDef NonDeterministic(std::string id) {
  BlockDef d = Base(std::move(id));
  d.kind = "non-deterministic";
  d.side = "effect";
  return d;
}

model::TestCase Test(std::string name, bool with_values) {
  model::TestCase t;
  t.name = std::move(name);
  // Empty values count as given, while untouched fields stay null and are reported as required.
  // Test("dup", false) therefore yields two issues, one for in and one for expect.
  if (with_values) {
    t.in = model::Values{};
    t.expect = model::Values{};
  }
  return t;
}

// Keeps the order in which the laws reported the issues, since that order is part of the golden
// document.
std::vector<std::string> Texts(const std::vector<schema::Issue>& issues) {
  std::vector<std::string> out;
  out.reserve(issues.size());
  for (const schema::Issue& i : issues) out.push_back(i.String());
  return out;
}

std::vector<std::pair<std::string, BlockDef>> BlockCases() {
  std::vector<std::pair<std::string, BlockDef>> cases;
  // Takes the definition by value, so passing d stores a copy and d can be reassigned for the next
  // case without touching the cases already added. The order of the calls is the order in the
  // document, and the tests address some cases by index.
  auto add = [&](std::string name, BlockDef d) { cases.emplace_back(std::move(name), std::move(d)); };

  BlockDef d = Base("acme.slug");
  d.capabilities = {Cap("net.http")};
  add("pure-claims-a-capability", d);

  d = Base("acme.slug");
  d.cost.model = "fixed";
  d.cost.fixed = model::FixedCost{.amount = 3};
  add("pure-is-priced", d);

  d = Base("acme.thing");
  d.side = "sideways";
  add("sideways-side", d);

  // The side stays pure, so two laws fire: the side and kind disagree, and a non-deterministic
  // kind has no source.
  d = Base("acme.slug");
  d.kind = "non-deterministic";
  add("pure-under-a-non-deterministic-kind", d);

  d = Base("acme.db");
  d.kind = "data";
  d.side = "effect";
  add("kind-outside-its-category", d);

  d = Base("acme.thing");
  d.kind = "widget";
  d.side = "effect";
  add("unknown-kind", d);

  add("missing-id", Base(""));

  // One edit, two issues: the deterministic kind doesn't belong to "furniture", and "furniture" is
  // itself unknown.
  d = Base("acme.cat");
  d.category = "furniture";
  add("unknown-category", d);

  d = Integration("acme.ai");
  d.capabilities = {Cap("llm.infer")};
  add("model-call-under-reproducible-kind", d);

  d = NonDeterministic("acme.ai");
  d.capabilities = {Cap("llm.infer", "gpt-4o")};
  add("vendor-scope", d);

  add("non-determinism-without-a-source", NonDeterministic("acme.ai"));

  // The lawful counterpart of vendor-scope: a "class:" scope in place of a model id gives an empty
  // issue list.
  d = NonDeterministic("acme.ai");
  d.capabilities = {Cap("llm.infer", "class:reasoning")};
  add("neutral-capability-class", d);

  d = Integration("acme.cap");
  d.capabilities = {Cap("")};
  add("empty-capability-effect", d);

  // Both lists hold the same four faults: a repeated name, an empty name and an empty type, once
  // among ports and once among the fields of a record. That makes three issues for the inputs and
  // three for the outputs.
  d = Base("acme.dup");
  d.inputs = model::List<Port>(std::vector<Port>{P("a", "string"), P("a", "string"), P("", "string"), P("c", "")});
  d.outputs = model::List<Port>(std::vector<Port>{
      P("rec", "Rec", {P("f", "string"), P("f", "string"), P("", "string"), P("g", "")})});
  add("broken-ports", d);

  d = Base("acme.nest");
  d.inputs = model::List<Port>(std::vector<Port>{P("cfg", "record", {P("deep", "record", {P("x", "string")})})});
  add("nested-record", d);

  // The surface is present here but its unit is blank, which separates this case from the next
  // one, where the surface itself is absent.
  d = PricedBy("metered");
  d.cost.metered = model::MeteredCost{.unit = "  ", .unitPrice = 1, .includedUnits = 0};
  add("metered-without-a-unit", d);

  add("metered-without-a-surface", PricedBy("metered"));
  add("fixed-without-a-surface", PricedBy("fixed"));
  add("unknown-cost-model", PricedBy("auction"));

  // The first ref fails on its kind, and the last two are identical, which gives one duplicate
  // issue rather than two. Neither target exists here, and a definition checked by itself draws no
  // issue for that.
  d = Base("acme.ref");
  d.refs = model::List<model::BlockRef>(std::vector<model::BlockRef>{
      {.kind = "borrows", .to = "other", .as = ""},
      {.kind = "uses", .to = "twin", .as = ""},
      {.kind = "uses", .to = "twin", .as = ""},
  });
  add("broken-refs", d);

  d = Integration("acme.eff");
  d.tests = {Test("t", true)};
  add("tests-on-an-effect-block", d);

  // Each fault sits at its own place: test 0 has no name, test 2 repeats "dup" and also lacks both
  // value sets, giving four issues in all.
  d = Base("acme.t");
  d.tests = {Test("", true), Test("dup", true), Test("dup", false)};
  add("broken-tests", d);

  return cases;
}

// The fixture files all pass through here, so they share one encoding: indented by two spaces,
// ended by a newline and written with mode 0644, as the tests expect.
Result<> WriteJSONFile(const std::string& folder, const std::string& name, const Json& v) {
  return WriteFile(base::Join(folder, name), v);
}

}  // namespace

UnlawfulFixture BuildUnlawfulFixture() {
  UnlawfulFixture f;
  for (auto& [name, def] : BlockCases()) {
    // The laws must run before the next statement, which moves the definition into the fixture.
    std::vector<std::string> issues = Texts(schema::ValidateDef(def));
    f.blocks.push_back({.name = std::move(name), .block = std::move(def), .issues = std::move(issues)});
  }

  BlockDef twice = Base("acme.slug");
  twice.capabilities = {Cap("net.http")};
  // The graph has no id, an unknown root and the same unlawful block twice. The duplicate id is
  // reported between the two blocks' own issues, so the case fixes the order in which graph laws
  // and block laws alternate.
  model::BlockGraph interleaved;
  interleaved.root = "nope";
  interleaved.blocks = model::List<BlockDef>(std::vector<BlockDef>{twice, twice});
  model::BlockGraph empty;
  // The id is set so that just the missing root and the missing blocks are reported.
  empty.id = "canvas";
  empty.blocks = model::List<BlockDef>(std::vector<BlockDef>{});
  for (auto& [name, graph] : std::vector<std::pair<std::string, model::BlockGraph>>{
           {"graph-laws-interleaved-with-block-laws", interleaved}, {"empty-graph", empty}}) {
    std::vector<std::string> issues = Texts(schema::ValidateGraph(graph));
    f.graphs.push_back({.name = std::move(name), .graph = std::move(graph), .issues = std::move(issues)});
  }
  return f;
}

lane::Registry WorkstationLanes() {
  auto offer = [](std::string id, std::vector<std::string> effects, std::vector<std::string> classes, bool egress,
                  std::string where) {
    return lane::Offer{.id = std::move(id),
                       .effects = model::List<std::string>(std::move(effects)),
                       .classes = std::move(classes),
                       .egress = egress,
                       .where = std::move(where)};
  };
  lane::Registry r;
  r.name = "workstation";
  // Only the shared service offers net.http or the vision class, and only the person offers
  // human.approval; llm.infer is offered both on the machine and off it. Lane order is kept in
  // lanes.json.
  r.lanes = model::List<lane::Offer>(std::vector<lane::Offer>{
      offer("on-device-model", {"llm.infer", "llm.embed"}, {"embed", "reasoning", "summarize"}, false,
            "this machine"),
      offer("on-device-rules", {"llm.infer"}, {"classify"}, false, "this machine"),
      offer("on-device-store", {"sql.read", "kv.read"}, {}, false, "this machine"),
      offer("the-person-here", {"human.approval"}, {}, false, "this machine"),
      offer("shared-service", {"llm.infer", "llm.embed", "net.http", "sql.read", "kv.read"},
            {"classify", "embed", "reasoning", "summarize", "vision"}, true, "a shared service"),
  });
  return r;
}

// Binds each JSON key to a member. A member added to the struct stays out of the document until it
// gets a key here.
constexpr auto kUnlawfulBlockFields =
    base::JsonFields(base::Key("name", &UnlawfulBlockCase::name), base::Key("block", &UnlawfulBlockCase::block),
                     base::Key("issues", &UnlawfulBlockCase::issues));
Json ToJSON(const UnlawfulBlockCase& x) { return base::EncodeFields(x, kUnlawfulBlockFields); }

constexpr auto kUnlawfulGraphFields =
    base::JsonFields(base::Key("name", &UnlawfulGraphCase::name), base::Key("graph", &UnlawfulGraphCase::graph),
                     base::Key("issues", &UnlawfulGraphCase::issues));
Json ToJSON(const UnlawfulGraphCase& x) { return base::EncodeFields(x, kUnlawfulGraphFields); }

constexpr auto kUnlawfulFixtureFields = base::JsonFields(base::Key("blocks", &UnlawfulFixture::blocks),
                                                         base::Key("graphs", &UnlawfulFixture::graphs));
Json ToJSON(const UnlawfulFixture& x) { return base::EncodeFields(x, kUnlawfulFixtureFields); }

Result<> EmitBlockFixtures(const std::string& folder) {
  // Comes first so that a path taken by a regular file fails before anything is written.
  if (auto r = base::MkdirAll(folder, 0755); !r) return r;
  const lane::Registry table = WorkstationLanes();
  const std::vector<lane::Offer> offers(table.lanes.begin(), table.lanes.end());
  const std::pair<std::string, std::function<model::BlockGraph()>> families[] = {
      {"quote-pipeline", &demo::QuotePipeline},
      {"ambiguous", &demo::AmbiguousSeams},
      {"approval-gate", &demo::ApprovalGate},
      {"llm-draft", &demo::LLMDraft},
  };
  for (const auto& [stem, make] : families) {
    // Built once per stem, so the five files describe the same graph value.
    const model::BlockGraph g = make();
    if (auto r = WriteJSONFile(folder, stem + ".json", model::ToJSON(g)); !r) return r;
    if (auto r = WriteJSONFile(folder, stem + ".wirings.json", resolve::ToJSON(resolve::ResolveGraph(g))); !r) {
      return r;
    }
    // Hashing can fail after the graph and its wirings are on disk; those two files then stay.
    auto hashed = cas::HashGraph(g);
    if (!hashed) return Fail(hashed.error());
    // Starts as an object, so a graph without hashes would give {} and the ids become its keys.
    Json hashes = Json::object();
    for (const auto& [id, h] : hashed->hashes) hashes[id] = h;
    if (auto r = WriteJSONFile(folder, stem + ".hashes.json", hashes); !r) return r;
    auto verdicts = cache::Graph(g);
    if (!verdicts) return Fail(verdicts.error());
    if (auto r = WriteJSONFile(folder, stem + ".cache.json", cache::ToJSON(*verdicts)); !r) return r;
    // The table states no preference: on-machine lanes win.
    const Json privacy = lane::ToJSON(lane::Map(g, offers, "local", false));
    if (auto r = WriteJSONFile(folder, stem + ".privacy.json", privacy); !r) return r;
  }
  if (auto r = WriteJSONFile(folder, "lanes.json", lane::ToJSON(table)); !r) return r;
  if (auto r = WriteJSONFile(folder, "unlawful.json", ToJSON(BuildUnlawfulFixture())); !r) return r;
  return WriteJSONFile(folder, "approve.json", approve::ToJSON(approve::Golden()));
}

}  // namespace qvl::cli
