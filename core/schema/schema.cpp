#include "core/schema/schema.hpp"

#include <utility>

#include "core/model/list_json.hpp"
#include "core/model/strict.hpp"
#include "platform/base/json_fields.hpp"
#include "platform/base/text.hpp"

namespace qvl::schema {

namespace strict = model::strict;

std::string Issue::String() const { return path + ": " + msg; }

std::string String(const Issue& issue) { return issue.String(); }

// ---- JSON forms ----

namespace {

// Set while `TakeSubFlow` decodes a value of its own that is already as the
// documents hold it: the bodies read then take their arguments out of it.
thread_local bool t_taking = false;

// A body's arguments, read by moving each member out of the value rather
// than copying it (see `t_taking`).
struct TakenArgs {
  model::Values* out;
};

}  // namespace
}  // namespace qvl::schema

// Described as the arguments it fills, so that messages read the same.
template <>
struct qvl::base::JsonTypeOf<qvl::schema::TakenArgs> : qvl::base::JsonTypeOf<qvl::model::Values> {};

namespace qvl::schema {
namespace {

Result<> FromJSON(const Json& v, TakenArgs& args) {
  // Null and a value that is not an object are answered as for any map.
  if (!v.is_object()) return base::FromJSON(v, *args.out);
  args.out->clear();
  // The value is TakeSubFlow's own, never const: its members may be moved.
  for (auto& [key, member] : const_cast<Json&>(v).as_object()) args.out->insert_or_assign(key, std::move(member));
  return Ok();
}

}  // namespace

// The reader of a taken body below names the same members.
constexpr auto kBodyFields = base::JsonFields(base::Key("builtin", &Body::builtin), base::OmitEmpty("args", &Body::args));
Json ToJSON(const Body& x) { return base::EncodeFields(x, kBodyFields); }
Result<> FromJSON(const Json& v, Body& x) {
  if (t_taking) {
    // As kBodyFields reads, field by field; the arguments come normalised
    // with the value they are taken from.
    TakenArgs args{&x.args};
    base::ObjectMapper m(v, "Body", strict::kRules);
    m.Map("builtin", x.builtin).Map("args", args);
    return m.Done();
  }
  auto r = base::DecodeFields(v, x, "Body", kBodyFields, strict::kRules);
  strict::Normalise(x.args);
  return r;
}

constexpr auto kBlockFields = base::JsonFields(
    base::Key("name", &Block::name), base::Key("kind", &Block::kind), base::Key("blade", &Block::blade),
    base::OmitEmpty("in", &Block::in), base::OmitEmpty("out", &Block::out),
    base::OmitEmpty("capabilities", &Block::capabilities), base::OmitEmpty("cost", &Block::cost),
    base::OmitEmpty("body", &Block::body), base::OmitEmpty("tests", &Block::tests));
Json ToJSON(const Block& x) { return base::EncodeFields(x, kBlockFields); }
Result<> FromJSON(const Json& v, Block& x) { return base::DecodeFields(v, x, "Block", kBlockFields, strict::kRules); }

constexpr auto kFlowFields = base::JsonFields(base::Key("name", &Flow::name), base::Key("blocks", &Flow::blocks));
Json ToJSON(const Flow& x) { return base::EncodeFields(x, kFlowFields); }
Result<> FromJSON(const Json& v, Flow& x) {
  x.blocks.unset = true;
  return base::DecodeFields(v, x, "Flow", kFlowFields, strict::kRules);
}

constexpr auto kPolicyFields =
    base::JsonFields(base::OmitEmpty("name", &Policy::name), base::Key("rules", &Policy::rules));
Json ToJSON(const Policy& x) { return base::EncodeFields(x, kPolicyFields); }
Result<> FromJSON(const Json& v, Policy& x) { return base::DecodeFields(v, x, "Policy", kPolicyFields, strict::kRules); }

constexpr auto kIssueFields = base::JsonFields(base::Key("path", &Issue::path), base::Key("msg", &Issue::msg));
Json ToJSON(const Issue& x) { return base::EncodeFields(x, kIssueFields); }

// ---- parsing ----

namespace {

bool IsYAMLPath(std::string_view path) { return base::HasSuffix(path, ".yaml") || base::HasSuffix(path, ".yml"); }

// A document refused for its size says which file it was, since the reader
// may be looking at several.
Error NameFile(const Error& err, std::string_view path) {
  return Is(err, ErrTooLarge) ? Wrap(err, std::string(path)) : err;
}

// A document of kind `what` at `path`: YAML is first turned into the JSON
// it stands for, and both are then read with the same strictness.
template <class T>
Result<T> parseDocumentFile(std::string_view path, std::string_view data, std::string_view what) {
  if (!IsYAMLPath(path)) return strict::ParseDocument<T>(data, what);
  auto json = NormaliseYAML(data);
  if (!json) return Fail(Wrap(NameFile(json.error(), path), std::string(what) + " does not parse"));
  return strict::ParseDocument<T>(*json, what);
}
}  // namespace

Result<Flow> Parse(std::string_view data) { return strict::ParseDocument<Flow>(data, "flow"); }

Result<Flow> ParseFile(std::string_view path, std::string_view data) {
  return parseDocumentFile<Flow>(path, data, "flow");
}

Result<Policy> ParsePolicy(std::string_view data) { return strict::ParseDocument<Policy>(data, "policy"); }

Result<Policy> ParsePolicyFile(std::string_view path, std::string_view data) {
  return parseDocumentFile<Policy>(path, data, "policy");
}

Result<Flow> SubFlow(const Json& value) {
  if (value.is_null()) return Failf("module: body.args.flow is required");
  // The value is read exactly as a document holding it would be.
  auto rec = FromJSON<Flow>(value);
  if (!rec) return Fail(Wrap(rec.error(), "flow does not parse"));
  return rec;
}

Result<Flow> TakeSubFlow(Json&& value) {
  // Held here, so that what is not taken is freed on return.
  Json owned = std::move(value);
  if (owned.is_null()) return Failf("module: body.args.flow is required");
  struct Taking {
    bool was = std::exchange(t_taking, true);
    ~Taking() { t_taking = was; }
  };
  auto rec = [&] {
    Taking taking;
    return FromJSON<Flow>(owned);
  }();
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
