#include "core/schema/schema.hpp"

#include "core/model/strict.hpp"
#include "platform/base/text.hpp"

namespace qvl::schema {

namespace strict = model::strict;

std::string Issue::String() const { return path + ": " + msg; }

std::string String(const Issue& issue) { return issue.String(); }

// ---- JSON forms ----

namespace {

template <class T>
Json ListJSON(const std::vector<T>& items) {
  Json out = Json::array();
  for (const T& i : items) {
    using model::ToJSON;
    out.push_back(ToJSON(i));
  }
  return out;
}

Json StringsJSON(const std::vector<std::string>& items) {
  Json out = Json::array();
  for (const auto& s : items) out.push_back(s);
  return out;
}

}  // namespace

Json ToJSON(const Body& b) {
  Json out = Json::object();
  out["builtin"] = b.builtin;
  if (!b.args.empty()) out["args"] = model::ToJSON(b.args);
  return out;
}

Json ToJSON(const Block& b) {
  Json out = Json::object();
  out["name"] = b.name;
  out["kind"] = b.kind;
  out["blade"] = b.blade;
  if (!b.in.empty()) out["in"] = ListJSON(b.in);
  if (!b.out.empty()) out["out"] = ListJSON(b.out);
  if (!b.capabilities.empty()) out["capabilities"] = StringsJSON(b.capabilities);
  if (b.cost) out["cost"] = model::ToJSON(*b.cost);
  if (b.body) out["body"] = ToJSON(*b.body);
  if (!b.tests.empty()) out["tests"] = ListJSON(b.tests);
  return out;
}

Json ToJSON(const Flow& f) {
  Json out = Json::object();
  out["name"] = f.name;
  if (f.blocks.IsNull()) {
    out["blocks"] = nullptr;
  } else {
    Json blocks = Json::array();
    for (const Block& b : f.blocks) blocks.push_back(ToJSON(b));
    out["blocks"] = std::move(blocks);
  }
  return out;
}

Json ToJSON(const Policy& p) {
  Json out = Json::object();
  if (!p.name.empty()) out["name"] = p.name;
  Json rules = Json::object();
  for (const auto& [k, v] : p.rules) rules[k] = v;
  out["rules"] = std::move(rules);
  return out;
}

Json ToJSON(const Issue& i) {
  Json out = Json::object();
  out["path"] = i.path;
  out["msg"] = i.msg;
  return out;
}

// ---- strict decoding ----

template <>
Result<Body> FromJSON<Body>(const Json& v) {
  static constexpr std::string_view kKeys[] = {"builtin", "args"};
  Body b;
  auto r = strict::Object(v, "Body", kKeys, [&](size_t i, const Json& f) -> Result<> {
    if (i == 0) return strict::String(f, "Body.builtin", b.builtin);
    return strict::ValueMap(f, "Body.args", b.args);
  });
  if (!r) return Fail(r.error());
  return b;
}

namespace {

template <class T>
Result<> OptionalRecord(const Json& f, std::optional<T>& out, Result<T> (*decode)(const Json&)) {
  if (f.is_null()) {
    out.reset();
    return Ok();
  }
  auto r = decode(f);
  if (!r) return Fail(r.error());
  out = std::move(*r);
  return Ok();
}

}  // namespace

template <>
Result<Block> FromJSON<Block>(const Json& v) {
  static constexpr std::string_view kKeys[] = {"name", "kind", "blade", "in", "out",
                                               "capabilities", "cost", "body", "tests"};
  Block b;
  auto r = strict::Object(v, "Block", kKeys, [&](size_t i, const Json& f) -> Result<> {
    switch (i) {
      case 0: return strict::String(f, "Block.name", b.name);
      case 1: return strict::String(f, "Block.kind", b.kind);
      case 2: return strict::String(f, "Block.blade", b.blade);
      case 3: return strict::RecordList(f, "Block.in", b.in, model::FromJSON<model::Port>);
      case 4: return strict::RecordList(f, "Block.out", b.out, model::FromJSON<model::Port>);
      case 5: return strict::StringList(f, "Block.capabilities", b.capabilities);
      case 6: return OptionalRecord(f, b.cost, model::FromJSON<model::CostSurface>);
      case 7: return OptionalRecord(f, b.body, FromJSON<Body>);
      default: return strict::RecordList(f, "Block.tests", b.tests, model::FromJSON<model::TestCase>);
    }
  });
  if (!r) return Fail(r.error());
  return b;
}

template <>
Result<Flow> FromJSON<Flow>(const Json& v) {
  static constexpr std::string_view kKeys[] = {"name", "blocks"};
  Flow fl;
  fl.blocks.unset = true;
  auto r = strict::Object(v, "Flow", kKeys, [&](size_t i, const Json& f) -> Result<> {
    if (i == 0) return strict::String(f, "Flow.name", fl.name);
    return strict::RecordList(f, "Flow.blocks", fl.blocks, FromJSON<Block>);
  });
  if (!r) return Fail(r.error());
  return fl;
}

template <>
Result<Policy> FromJSON<Policy>(const Json& v) {
  static constexpr std::string_view kKeys[] = {"name", "rules"};
  Policy p;
  auto r = strict::Object(v, "Policy", kKeys, [&](size_t i, const Json& f) -> Result<> {
    if (i == 0) return strict::String(f, "Policy.name", p.name);
    return strict::StringMap(f, "Policy.rules", p.rules);
  });
  if (!r) return Fail(r.error());
  return p;
}

// ---- parsing ----

namespace {

bool IsYAMLPath(std::string_view path) { return base::HasSuffix(path, ".yaml") || base::HasSuffix(path, ".yml"); }

template <class T>
Result<T> ParseDocument(std::string_view data, std::string_view what) {
  auto doc = strict::ReadDocument(data);
  if (!doc) return Fail(Wrapf(doc.error(), "{} does not parse", what));
  auto rec = FromJSON<T>(doc->value);
  if (!rec) return Fail(Wrapf(rec.error(), "{} does not parse", what));
  if (doc->trailing) return Failf("{} does not parse: trailing content after the document", what);
  return rec;
}

}  // namespace

Result<Flow> Parse(std::string_view data) { return ParseDocument<Flow>(data, "flow"); }

Result<Flow> ParseFile(std::string_view path, std::string_view data) {
  if (!IsYAMLPath(path)) return Parse(data);
  auto json = NormaliseYAML(data);
  if (!json) return Fail(Wrap(json.error(), "flow does not parse"));
  return Parse(*json);
}

Result<Policy> ParsePolicy(std::string_view data) { return ParseDocument<Policy>(data, "policy"); }

Result<Policy> ParsePolicyFile(std::string_view path, std::string_view data) {
  if (!IsYAMLPath(path)) return ParsePolicy(data);
  auto json = NormaliseYAML(data);
  if (!json) return Fail(Wrap(json.error(), "policy does not parse"));
  return ParsePolicy(*json);
}

Result<Flow> SubFlow(const Json& value) {
  if (value.is_null()) return Failf("module: body.args.flow is required");
  // The value is read exactly as a document holding it would be.
  auto rec = FromJSON<Flow>(value);
  if (!rec) return Fail(Wrap(rec.error(), "flow does not parse"));
  return rec;
}

// ---- conversion ----

model::BlockDef BlockDef(const Block& block) {
  model::BlockDef d;
  d.id = block.name;
  d.name = block.name;
  d.version = "0.0.0";
  d.category = std::string(model::CategoryOf(block.kind));
  d.kind = block.kind;
  d.side = block.blade;
  d.inputs = block.in;
  d.outputs = block.out;
  if (block.cost) {
    d.cost = *block.cost;
  } else {
    d.cost.model = "free";
  }
  d.capabilities.reserve(block.capabilities.size());
  for (const auto& effect : block.capabilities) d.capabilities.push_back({.effect = effect, .scope = {}, .notes = {}});
  d.tests = block.tests;
  return d;
}

}  // namespace qvl::schema
