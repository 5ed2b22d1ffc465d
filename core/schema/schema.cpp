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

Result<> FromJSON(const Json& v, Body& b) {
  base::ObjectMapper m(v, "Body", strict::kRules);
  m.Map("builtin", b.builtin).Map("args", b.args);
  auto r = m.Done();
  strict::Normalise(b.args);
  return r;
}

Result<> FromJSON(const Json& v, Block& b) {
  base::ObjectMapper m(v, "Block", strict::kRules);
  m.Map("name", b.name).Map("kind", b.kind).Map("blade", b.blade).Map("in", b.in).Map("out", b.out);
  m.Map("capabilities", b.capabilities).Map("cost", b.cost).Map("body", b.body).Map("tests", b.tests);
  return m.Done();
}

Result<> FromJSON(const Json& v, Flow& fl) {
  fl.blocks.unset = true;
  base::ObjectMapper m(v, "Flow", strict::kRules);
  m.Map("name", fl.name).Map("blocks", fl.blocks);
  return m.Done();
}

Result<> FromJSON(const Json& v, Policy& p) {
  base::ObjectMapper m(v, "Policy", strict::kRules);
  m.Map("name", p.name).Map("rules", p.rules);
  return m.Done();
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

namespace {
// A document refused for its size says which file it was, since the reader
// may be looking at several.
Error NameFile(const Error& err, std::string_view path) {
  return Is(err, ErrTooLarge) ? Wrap(err, std::string(path)) : err;
}
}  // namespace

Result<Flow> Parse(std::string_view data) { return ParseDocument<Flow>(data, "flow"); }

Result<Flow> ParseFile(std::string_view path, std::string_view data) {
  if (!IsYAMLPath(path)) return Parse(data);
  auto json = NormaliseYAML(data);
  if (!json) return Fail(Wrap(NameFile(json.error(), path), "flow does not parse"));
  return Parse(*json);
}

Result<Policy> ParsePolicy(std::string_view data) { return ParseDocument<Policy>(data, "policy"); }

Result<Policy> ParsePolicyFile(std::string_view path, std::string_view data) {
  if (!IsYAMLPath(path)) return ParsePolicy(data);
  auto json = NormaliseYAML(data);
  if (!json) return Fail(Wrap(NameFile(json.error(), path), "policy does not parse"));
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
