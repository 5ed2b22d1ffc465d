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
  Json out = Json::object();
  for (const auto& [k, e] : v) out[k] = e;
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

template <>
Result<Port> FromJSON<Port>(const Json& v) {
  static constexpr std::string_view kKeys[] = {"name", "type", "required", "description", "fields"};
  Port p;
  auto r = strict::Object(v, "Port", kKeys, [&](size_t i, const Json& f) -> Result<> {
    switch (i) {
      case 0: return strict::String(f, "Port.name", p.name);
      case 1: return strict::String(f, "Port.type", p.type);
      case 2: return strict::Bool(f, "Port.required", p.required);
      case 3: return strict::String(f, "Port.description", p.description);
      default: return strict::RecordList(f, "Port.fields", p.fields, FromJSON<Port>);
    }
  });
  if (!r) return Fail(r.error());
  return p;
}

template <>
Result<BlockRef> FromJSON<BlockRef>(const Json& v) {
  static constexpr std::string_view kKeys[] = {"kind", "to", "as"};
  BlockRef b;
  auto r = strict::Object(v, "BlockRef", kKeys, [&](size_t i, const Json& f) -> Result<> {
    switch (i) {
      case 0: return strict::String(f, "BlockRef.kind", b.kind);
      case 1: return strict::String(f, "BlockRef.to", b.to);
      default: return strict::String(f, "BlockRef.as", b.as);
    }
  });
  if (!r) return Fail(r.error());
  return b;
}

template <>
Result<FixedCost> FromJSON<FixedCost>(const Json& v) {
  static constexpr std::string_view kKeys[] = {"amount"};
  FixedCost c;
  auto r = strict::Object(v, "FixedCost", kKeys,
                          [&](size_t, const Json& f) -> Result<> { return strict::Number(f, "FixedCost.amount", c.amount); });
  if (!r) return Fail(r.error());
  return c;
}

template <>
Result<MeteredCost> FromJSON<MeteredCost>(const Json& v) {
  static constexpr std::string_view kKeys[] = {"unit", "unitPrice", "includedUnits"};
  MeteredCost c;
  auto r = strict::Object(v, "MeteredCost", kKeys, [&](size_t i, const Json& f) -> Result<> {
    switch (i) {
      case 0: return strict::String(f, "MeteredCost.unit", c.unit);
      case 1: return strict::Number(f, "MeteredCost.unitPrice", c.unitPrice);
      default: return strict::Number(f, "MeteredCost.includedUnits", c.includedUnits);
    }
  });
  if (!r) return Fail(r.error());
  return c;
}

namespace {

// A nested record that may be absent: null makes it absent, an object is
// decoded into it (over what it held, as a second mention of the key does).
template <class T>
Result<> OptionalRecord(const Json& f, std::optional<T>& out) {
  if (f.is_null()) {
    out.reset();
    return Ok();
  }
  auto r = FromJSON<T>(f);
  if (!r) return Fail(r.error());
  out = std::move(*r);
  return Ok();
}

}  // namespace

template <>
Result<CostSurface> FromJSON<CostSurface>(const Json& v) {
  static constexpr std::string_view kKeys[] = {"model", "currency", "fixed", "metered", "notes"};
  CostSurface c;
  auto r = strict::Object(v, "CostSurface", kKeys, [&](size_t i, const Json& f) -> Result<> {
    switch (i) {
      case 0: return strict::String(f, "CostSurface.model", c.model);
      case 1: return strict::String(f, "CostSurface.currency", c.currency);
      case 2: return OptionalRecord(f, c.fixed);
      case 3: return OptionalRecord(f, c.metered);
      default: return strict::String(f, "CostSurface.notes", c.notes);
    }
  });
  if (!r) return Fail(r.error());
  return c;
}

template <>
Result<Capability> FromJSON<Capability>(const Json& v) {
  static constexpr std::string_view kKeys[] = {"effect", "scope", "notes"};
  Capability c;
  auto r = strict::Object(v, "Capability", kKeys, [&](size_t i, const Json& f) -> Result<> {
    switch (i) {
      case 0: return strict::String(f, "Capability.effect", c.effect);
      case 1: return strict::String(f, "Capability.scope", c.scope);
      default: return strict::String(f, "Capability.notes", c.notes);
    }
  });
  if (!r) return Fail(r.error());
  return c;
}

template <>
Result<TestCase> FromJSON<TestCase>(const Json& v) {
  static constexpr std::string_view kKeys[] = {"name", "in", "expect"};
  TestCase t;
  auto r = strict::Object(v, "TestCase", kKeys, [&](size_t i, const Json& f) -> Result<> {
    switch (i) {
      case 0: return strict::String(f, "TestCase.name", t.name);
      case 1: return strict::OptionalValueMap(f, "TestCase.in", t.in);
      default: return strict::OptionalValueMap(f, "TestCase.expect", t.expect);
    }
  });
  if (!r) return Fail(r.error());
  return t;
}

template <>
Result<BlockDef> FromJSON<BlockDef>(const Json& v) {
  static constexpr std::string_view kKeys[] = {"id",      "name",     "version",  "category",   "kind",
                                               "side",    "inputs",   "outputs",  "refs",       "cost",
                                               "metadata", "tests",   "language", "entrypoint", "capabilities",
                                               "hash"};
  BlockDef d;
  // Lists never mentioned stay unset, as a document that leaves them out means.
  d.inputs.unset = d.outputs.unset = d.refs.unset = true;
  auto r = strict::Object(v, "BlockDef", kKeys, [&](size_t i, const Json& f) -> Result<> {
    switch (i) {
      case 0: return strict::String(f, "BlockDef.id", d.id);
      case 1: return strict::String(f, "BlockDef.name", d.name);
      case 2: return strict::String(f, "BlockDef.version", d.version);
      case 3: return strict::String(f, "BlockDef.category", d.category);
      case 4: return strict::String(f, "BlockDef.kind", d.kind);
      case 5: return strict::String(f, "BlockDef.side", d.side);
      case 6: return strict::RecordList(f, "BlockDef.inputs", d.inputs, FromJSON<Port>);
      case 7: return strict::RecordList(f, "BlockDef.outputs", d.outputs, FromJSON<Port>);
      case 8: return strict::RecordList(f, "BlockDef.refs", d.refs, FromJSON<BlockRef>);
      case 9: {
        if (f.is_null()) return Ok();
        auto c = FromJSON<CostSurface>(f);
        if (!c) return Fail(c.error());
        d.cost = std::move(*c);
        return Ok();
      }
      case 10: return strict::ValueMap(f, "BlockDef.metadata", d.metadata);
      case 11: return strict::RecordList(f, "BlockDef.tests", d.tests, FromJSON<TestCase>);
      case 12: return strict::String(f, "BlockDef.language", d.language);
      case 13: return strict::String(f, "BlockDef.entrypoint", d.entrypoint);
      case 14: return strict::RecordList(f, "BlockDef.capabilities", d.capabilities, FromJSON<Capability>);
      default: return strict::String(f, "BlockDef.hash", d.hash);
    }
  });
  if (!r) return Fail(r.error());
  return d;
}

template <>
Result<BlockGraph> FromJSON<BlockGraph>(const Json& v) {
  static constexpr std::string_view kKeys[] = {"id", "root", "blocks"};
  BlockGraph g;
  g.blocks.unset = true;
  auto r = strict::Object(v, "BlockGraph", kKeys, [&](size_t i, const Json& f) -> Result<> {
    switch (i) {
      case 0: return strict::String(f, "BlockGraph.id", g.id);
      case 1: return strict::String(f, "BlockGraph.root", g.root);
      default: return strict::RecordList(f, "BlockGraph.blocks", g.blocks, FromJSON<BlockDef>);
    }
  });
  if (!r) return Fail(r.error());
  return g;
}

Result<BlockGraph> DecodeGraph(std::string_view data) {
  auto doc = strict::ReadDocument(data);
  if (!doc) return Fail(doc.error());
  return FromJSON<BlockGraph>(doc->value);
}

}  // namespace qvl::model
