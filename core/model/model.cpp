#include "core/model/model.hpp"

#include "core/model/strict.hpp"

namespace qvl::model {

std::string_view CategoryOf(std::string_view kind) {
  if (kind == "compute" || kind == "data" || kind == "repository" || kind == "integration") return "resource";
  if (kind == "deterministic" || kind == "non-deterministic") return "logic";
  return {};
}

std::string_view NonDeterministicFamily(std::string_view effect) {
  std::string_view family = effect.substr(0, effect.find('.'));
  if (family == "entropy") return "entropy";
  if (family == "human") return "human";
  if (family == "llm") return "llm";
  return {};
}

namespace {

template <class T>
Json ListJSON(const std::vector<T>& items) {
  Json out = Json::array();
  for (const T& i : items) out.push_back(ToJSON(i));
  return out;
}

template <class T>
Json ListJSON(const List<T>& items) {
  if (items.IsNull()) return Json(nullptr);
  return ListJSON(static_cast<const std::vector<T>&>(items));
}

}  // namespace

Json ToJSON(const Values& v) {
  // Keys come sorted and once each: appended, never searched for, so a
  // record of many values costs no search per value.
  Json out = Json::object();
  out.as_object().reserve(v.size());
  for (const auto& [k, e] : v) out.as_object().emplace_back(k, e);
  return out;
}

Json ToJSON(const Port& p) {
  Json out = Json::object();
  out["name"] = p.name;
  out["type"] = p.type;
  if (p.required) out["required"] = true;
  if (!p.description.empty()) out["description"] = p.description;
  if (!p.fields.empty()) out["fields"] = ListJSON(p.fields);
  return out;
}

Json ToJSON(const BlockRef& r) {
  Json out = Json::object();
  out["kind"] = r.kind;
  out["to"] = r.to;
  if (!r.as.empty()) out["as"] = r.as;
  return out;
}

Json ToJSON(const FixedCost& c) {
  Json out = Json::object();
  out["amount"] = c.amount;
  return out;
}

Json ToJSON(const MeteredCost& c) {
  Json out = Json::object();
  out["unit"] = c.unit;
  out["unitPrice"] = c.unitPrice;
  if (c.includedUnits != 0) out["includedUnits"] = c.includedUnits;
  return out;
}

Json ToJSON(const CostSurface& c) {
  Json out = Json::object();
  out["model"] = c.model;
  if (!c.currency.empty()) out["currency"] = c.currency;
  if (c.fixed) out["fixed"] = ToJSON(*c.fixed);
  if (c.metered) out["metered"] = ToJSON(*c.metered);
  if (!c.notes.empty()) out["notes"] = c.notes;
  return out;
}

Json ToJSON(const Capability& c) {
  Json out = Json::object();
  out["effect"] = c.effect;
  if (!c.scope.empty()) out["scope"] = c.scope;
  if (!c.notes.empty()) out["notes"] = c.notes;
  return out;
}

Json ToJSON(const TestCase& t) {
  Json out = Json::object();
  out["name"] = t.name;
  out["in"] = t.in ? ToJSON(*t.in) : Json(nullptr);
  out["expect"] = t.expect ? ToJSON(*t.expect) : Json(nullptr);
  return out;
}

Json ToJSON(const BlockDef& d) {
  Json out = Json::object();
  out["id"] = d.id;
  out["name"] = d.name;
  out["version"] = d.version;
  out["category"] = d.category;
  out["kind"] = d.kind;
  out["side"] = d.side;
  out["inputs"] = ListJSON(d.inputs);
  out["outputs"] = ListJSON(d.outputs);
  out["refs"] = ListJSON(d.refs);
  out["cost"] = ToJSON(d.cost);
  if (!d.metadata.empty()) out["metadata"] = ToJSON(d.metadata);
  if (!d.tests.empty()) out["tests"] = ListJSON(d.tests);
  if (!d.language.empty()) out["language"] = d.language;
  if (!d.entrypoint.empty()) out["entrypoint"] = d.entrypoint;
  if (!d.capabilities.empty()) out["capabilities"] = ListJSON(d.capabilities);
  if (!d.hash.empty()) out["hash"] = d.hash;
  return out;
}

Json ToJSON(const BlockGraph& g) {
  Json out = Json::object();
  out["id"] = g.id;
  out["root"] = g.root;
  out["blocks"] = ListJSON(g.blocks);
  return out;
}

// ---- strict decoding ----

Result<> FromJSON(const Json& v, Port& p) {
  base::ObjectMapper m(v, "Port", strict::kRules);
  m.Map("name", p.name).Map("type", p.type).Map("required", p.required).Map("description", p.description);
  m.Map("fields", p.fields);
  return m.Done();
}

Result<> FromJSON(const Json& v, BlockRef& b) {
  base::ObjectMapper m(v, "BlockRef", strict::kRules);
  m.Map("kind", b.kind).Map("to", b.to).Map("as", b.as);
  return m.Done();
}

Result<> FromJSON(const Json& v, FixedCost& c) {
  base::ObjectMapper m(v, "FixedCost", strict::kRules);
  m.Map("amount", c.amount);
  return m.Done();
}

Result<> FromJSON(const Json& v, MeteredCost& c) {
  base::ObjectMapper m(v, "MeteredCost", strict::kRules);
  m.Map("unit", c.unit).Map("unitPrice", c.unitPrice).Map("includedUnits", c.includedUnits);
  return m.Done();
}

Result<> FromJSON(const Json& v, CostSurface& c) {
  base::ObjectMapper m(v, "CostSurface", strict::kRules);
  m.Map("model", c.model).Map("currency", c.currency).Map("fixed", c.fixed).Map("metered", c.metered);
  m.Map("notes", c.notes);
  return m.Done();
}

Result<> FromJSON(const Json& v, Capability& c) {
  base::ObjectMapper m(v, "Capability", strict::kRules);
  m.Map("effect", c.effect).Map("scope", c.scope).Map("notes", c.notes);
  return m.Done();
}

Result<> FromJSON(const Json& v, TestCase& t) {
  base::ObjectMapper m(v, "TestCase", strict::kRules);
  m.Map("name", t.name).Map("in", t.in).Map("expect", t.expect);
  auto r = m.Done();
  if (t.in) strict::Normalise(*t.in);
  if (t.expect) strict::Normalise(*t.expect);
  return r;
}

Result<> FromJSON(const Json& v, BlockDef& d) {
  // Lists never mentioned stay unset, as a document that leaves them out means.
  d.inputs.unset = d.outputs.unset = d.refs.unset = true;
  base::ObjectMapper m(v, "BlockDef", strict::kRules);
  m.Map("id", d.id).Map("name", d.name).Map("version", d.version).Map("category", d.category);
  m.Map("kind", d.kind).Map("side", d.side).Map("inputs", d.inputs).Map("outputs", d.outputs);
  m.Map("refs", d.refs).Map("cost", d.cost).Map("metadata", d.metadata).Map("tests", d.tests);
  m.Map("language", d.language).Map("entrypoint", d.entrypoint).Map("capabilities", d.capabilities);
  m.Map("hash", d.hash);
  auto r = m.Done();
  strict::Normalise(d.metadata);
  return r;
}

Result<> FromJSON(const Json& v, BlockGraph& g) {
  g.blocks.unset = true;
  base::ObjectMapper m(v, "BlockGraph", strict::kRules);
  m.Map("id", g.id).Map("root", g.root).Map("blocks", g.blocks);
  return m.Done();
}

Result<BlockGraph> DecodeGraph(std::string_view data) {
  auto doc = strict::ReadDocument(data);
  if (!doc) return Fail(doc.error());
  return FromJSON<BlockGraph>(doc->value);
}

}  // namespace qvl::model
