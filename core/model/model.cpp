/*
 * Turns the block records into JSON and back, and sorts block kinds and effect ids into their
 * fixed groups. Each record has one constexpr table of its members, which its ToJSON passes to
 * base::EncodeFields and its FromJSON to base::DecodeFields, so the written and accepted keys
 * cannot drift apart. Nested records go through their own overloads. The readers of TestCase,
 * BlockDef and BlockGraph add steps around the table for unset lists and free-form values.
 * DecodeGraph runs the whole path from text to graph.
 */
#include "core/model/model.hpp"

#include "core/model/list_json.hpp"
#include "core/model/strict.hpp"
#include "platform/base/json_fields.hpp"

namespace qvl::model {

// The match is exact, so "Data" yields empty. The result views a string literal and stays valid
// after `kind` is gone.
std::string_view CategoryOf(std::string_view kind) {
  if (kind == "compute" || kind == "data" || kind == "repository" || kind == "integration") return "resource";
  if (kind == "deterministic" || kind == "non-deterministic") return "logic";
  return {};
}

std::string_view NonDeterministicFamily(std::string_view effect) {
  // Without a dot, find gives npos and substr takes the whole id. "llm.infer" gives "llm", while
  // "llmx.infer" gives "llmx" and matches nothing below.
  std::string_view family = effect.substr(0, effect.find('.'));
  // Literals are returned rather than `family`, which points into the caller's text and would
  // dangle once that text is freed.
  if (family == "entropy") return "entropy";
  if (family == "human") return "human";
  if (family == "llm") return "llm";
  return {};
}

Json ToJSON(const Values& v) {
  // Keys come sorted and once each: appended, never searched for, so a
  // record of many values costs no search per value.
  Json out = Json::object();
  out.as_object().reserve(v.size());
  for (const auto& [k, e] : v) out.as_object().emplace_back(k, e);
  return out;
}

// Each record's members, for writing it and for its strict reading.

constexpr auto kPortFields = base::JsonFields(
    base::Key("name", &Port::name), base::Key("type", &Port::type), base::OmitEmpty("required", &Port::required),
    base::OmitEmpty("description", &Port::description), base::OmitEmpty("fields", &Port::fields));
Json ToJSON(const Port& x) { return base::EncodeFields(x, kPortFields); }
// `fields` holds Ports again, so a nested field is read by this same table and an unknown key
// inside it is refused too.
Result<> FromJSON(const Json& v, Port& x) { return base::DecodeFields(v, x, "Port", kPortFields, strict::kRules); }

constexpr auto kBlockRefFields = base::JsonFields(base::Key("kind", &BlockRef::kind), base::Key("to", &BlockRef::to),
                                                  base::OmitEmpty("as", &BlockRef::as));
Json ToJSON(const BlockRef& x) { return base::EncodeFields(x, kBlockRefFields); }
Result<> FromJSON(const Json& v, BlockRef& x) {
  return base::DecodeFields(v, x, "BlockRef", kBlockRefFields, strict::kRules);
}

constexpr auto kFixedCostFields = base::JsonFields(base::Key("amount", &FixedCost::amount));
Json ToJSON(const FixedCost& x) { return base::EncodeFields(x, kFixedCostFields); }
Result<> FromJSON(const Json& v, FixedCost& x) {
  return base::DecodeFields(v, x, "FixedCost", kFixedCostFields, strict::kRules);
}

// A zero `includedUnits` is left out and reads back as the member's default of 0. A zero
// `unitPrice` is still written.
constexpr auto kMeteredCostFields =
    base::JsonFields(base::Key("unit", &MeteredCost::unit), base::Key("unitPrice", &MeteredCost::unitPrice),
                     base::OmitEmpty("includedUnits", &MeteredCost::includedUnits));
Json ToJSON(const MeteredCost& x) { return base::EncodeFields(x, kMeteredCostFields); }
Result<> FromJSON(const Json& v, MeteredCost& x) {
  return base::DecodeFields(v, x, "MeteredCost", kMeteredCostFields, strict::kRules);
}

constexpr auto kCostSurfaceFields =
    base::JsonFields(base::Key("model", &CostSurface::model), base::OmitEmpty("currency", &CostSurface::currency),
                     base::OmitEmpty("fixed", &CostSurface::fixed), base::OmitEmpty("metered", &CostSurface::metered),
                     base::OmitEmpty("notes", &CostSurface::notes));
Json ToJSON(const CostSurface& x) { return base::EncodeFields(x, kCostSurfaceFields); }
Result<> FromJSON(const Json& v, CostSurface& x) {
  return base::DecodeFields(v, x, "CostSurface", kCostSurfaceFields, strict::kRules);
}

constexpr auto kCapabilityFields =
    base::JsonFields(base::Key("effect", &Capability::effect), base::OmitEmpty("scope", &Capability::scope),
                     base::OmitEmpty("notes", &Capability::notes));
Json ToJSON(const Capability& x) { return base::EncodeFields(x, kCapabilityFields); }
Result<> FromJSON(const Json& v, Capability& x) {
  return base::DecodeFields(v, x, "Capability", kCapabilityFields, strict::kRules);
}

// `in` and `expect` use Key, not OmitEmpty, so an absent map is written as null and stays distinct
// from a present empty one, written as {}.
constexpr auto kTestCaseFields = base::JsonFields(base::Key("name", &TestCase::name), base::Key("in", &TestCase::in),
                                                  base::Key("expect", &TestCase::expect));
Json ToJSON(const TestCase& x) { return base::EncodeFields(x, kTestCaseFields); }

// The order of entries here is the order of the written keys, so moving one changes the output
// text. The three List members use Key to keep null apart from []; `tests` and `capabilities` are
// plain vectors with no such difference and vanish when empty.
constexpr auto kBlockDefFields = base::JsonFields(
    base::Key("id", &BlockDef::id), base::Key("name", &BlockDef::name), base::Key("version", &BlockDef::version),
    base::Key("category", &BlockDef::category), base::Key("kind", &BlockDef::kind), base::Key("side", &BlockDef::side),
    base::Key("inputs", &BlockDef::inputs), base::Key("outputs", &BlockDef::outputs),
    base::Key("refs", &BlockDef::refs), base::Key("cost", &BlockDef::cost),
    base::OmitEmpty("metadata", &BlockDef::metadata), base::OmitEmpty("tests", &BlockDef::tests),
    base::OmitEmpty("language", &BlockDef::language), base::OmitEmpty("entrypoint", &BlockDef::entrypoint),
    base::OmitEmpty("capabilities", &BlockDef::capabilities), base::OmitEmpty("hash", &BlockDef::hash));
Json ToJSON(const BlockDef& x) { return base::EncodeFields(x, kBlockDefFields); }

constexpr auto kBlockGraphFields = base::JsonFields(
    base::Key("id", &BlockGraph::id), base::Key("root", &BlockGraph::root), base::Key("blocks", &BlockGraph::blocks));
Json ToJSON(const BlockGraph& x) { return base::EncodeFields(x, kBlockGraphFields); }

Result<> FromJSON(const Json& v, TestCase& t) {
  auto r = base::DecodeFields(v, t, "TestCase", kTestCaseFields, strict::kRules);
  // An absent map is skipped. Normalising runs before the result is returned, whether or not
  // decoding succeeded.
  if (t.in) strict::Normalise(*t.in);
  if (t.expect) strict::Normalise(*t.expect);
  return r;
}

Result<> FromJSON(const Json& v, BlockDef& d) {
  // Lists never mentioned stay unset, as a document that leaves them out means.
  d.inputs.unset = d.outputs.unset = d.refs.unset = true;
  // The flags must be set before this call, since a list present in the document clears its own.
  // For {"outputs":[]} `outputs` is written back as [] but `inputs` as null; setting them
  // afterwards would turn that [] into null as well.
  auto r = base::DecodeFields(v, d, "BlockDef", kBlockDefFields, strict::kRules);
  // Only `metadata` needs this here, because the TestCase reader has already normalised the values
  // in `tests`.
  strict::Normalise(d.metadata);
  return r;
}

Result<> FromJSON(const Json& v, BlockGraph& g) {
  // Set before decoding, so {"id":"g"} is written back with "blocks":null.
  g.blocks.unset = true;
  return base::DecodeFields(v, g, "BlockGraph", kBlockGraphFields, strict::kRules);
}

Result<BlockGraph> DecodeGraph(std::string_view data) {
  auto doc = strict::ReadDocument(data);
  if (!doc) return Fail(doc.error());
  // `doc->trailing` is not consulted, unlike in strict::ParseDocument, which refuses a document
  // with content after its first value.
  return FromJSON<BlockGraph>(doc->value);
}

}  // namespace qvl::model
