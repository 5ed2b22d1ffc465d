/*
 * Builds the JSON that a tool listing is made of, reads typed arguments out of parsed JSON, and
 * wraps handlers so that their outcome and duration reach one shared sink. The schema builders
 * nest: properties go into `ListOf` and `ObjectSchema`, the schema goes into `MakeTool`, and
 * `ListingEntry` writes the finished tool out. The argument readers report no mismatch: a wrong
 * type reads as an empty, zero or false value, so a handler has to check what it requires. The
 * state shared between calls is the sink slot, which `SetUsageSink` writes and the wrappers from
 * `lined` read under one mutex.
 */
#include "runner/internal/mcp/mcplocal/tool.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>
#include <shared_mutex>

#include "platform/base/text.hpp"

namespace qvl::mcplocal {

base::Json ToJSON(const Annotations& a) {
  base::Json out = base::Json::object();
  if (!a.Title.empty()) out["title"] = a.Title;
  out["readOnlyHint"] = a.ReadOnly;
  // An unset hint is left out rather than written as false, so a client can tell "not stated" from
  // "no".
  if (a.Destructive) out["destructiveHint"] = *a.Destructive;
  if (a.Idempotent) out["idempotentHint"] = *a.Idempotent;
  if (a.OpenWorld) out["openWorldHint"] = *a.OpenWorld;
  return out;
}

Annotations readOnlyHints() { return Annotations{.ReadOnly = true, .Destructive = false, .OpenWorld = false}; }
Annotations writeHints() { return Annotations{.ReadOnly = false, .Destructive = false, .OpenWorld = false}; }
Annotations destructiveHints() { return Annotations{.ReadOnly = false, .Destructive = true, .OpenWorld = false}; }

Annotations idempotent(Annotations a) {
  a.Idempotent = true;
  return a;
}

Annotations withOpenWorld(Annotations a) {
  a.OpenWorld = true;
  return a;
}

Answer JSONAnswer(const base::Json& v, const base::MarshalOptions& opts, std::string_view failure) {
  auto text = base::MarshalChecked(v, opts);
  if (!text) return Failed(std::string(failure) + text.error().Message());
  return Answer{std::move(*text)};
}

Tool MakeTool(std::string name, std::string description, base::Json schema, Annotations hints, Handler handle) {
  Tool t;
  t.Name = std::move(name);
  t.Description = std::move(description);
  t.InputSchema = std::move(schema);
  t.Annotations = std::move(hints);
  t.Handle = std::move(handle);
  return t;
}

base::Json ListingEntry(const Tool& t) {
  base::Json e = base::Json::object();
  e["annotations"] = ToJSON(t.Annotations);
  e["description"] = t.Description;
  // A schema that is not a JSON object is listed as {}, which keeps `inputSchema` an object in
  // each entry.
  e["inputSchema"] = t.InputSchema.is_object() ? base::SortKeys(t.InputSchema) : base::Json::object();
  e["name"] = t.Name;
  return e;
}

namespace {
base::Json typed(std::string_view type, std::string_view description) {
  base::Json p = base::Json::object();
  p["type"] = type;
  if (!description.empty()) p["description"] = description;
  return p;
}
}  // namespace

base::Json StringProp(std::string_view description) { return typed("string", description); }
base::Json BoolProp(std::string_view description) { return typed("boolean", description); }
base::Json IntProp(std::string_view description) { return typed("integer", description); }
base::Json NumberProp(std::string_view description) { return typed("number", description); }
base::Json TypeProp(std::string_view type, std::string_view description) { return typed(type, description); }

base::Json EnumProp(const std::vector<std::string_view>& values, std::string_view description) {
  base::Json p = typed("string", description);
  base::Json list = base::Json::array();
  for (std::string_view v : values) list.push_back(v);
  p["enum"] = std::move(list);
  return p;
}

base::Json Bounded(base::Json p, int64_t minimum, std::optional<int64_t> maximum) {
  p["minimum"] = minimum;
  if (maximum) p["maximum"] = *maximum;
  return p;
}

base::Json StringsProp(std::string_view description) { return ListOf(TypeProp("string"), description); }

base::Json ListOf(base::Json items, std::string_view description, std::optional<int64_t> min_items,
                  std::optional<int64_t> max_items) {
  base::Json p = typed("array", description);
  if (min_items) p["minItems"] = *min_items;
  if (max_items) p["maxItems"] = *max_items;
  p["items"] = std::move(items);
  return p;
}

base::Json ObjectSchema(std::vector<std::pair<std::string, base::Json>> properties, std::vector<std::string> required) {
  base::Json props = base::Json::object();
  // Assigning by key means that a property name given twice keeps the last schema.
  for (auto& [k, v] : properties) props[k] = std::move(v);
  base::Json s = base::Json::object();
  s["type"] = "object";
  s["properties"] = std::move(props);
  if (!required.empty()) s["required"] = required;
  // Arguments outside `properties` are ruled out by the schema, so whatever a handler reads has to
  // be declared there.
  s["additionalProperties"] = false;
  return s;
}

std::string str(const base::Json& args, std::string_view key) {
  const base::Json* v = args.find(key);
  if (v == nullptr || !v->is_string()) return "";
  return base::TrimSpace(v->as_string());
}

std::string rawStr(const base::Json& args, std::string_view key) {
  const base::Json* v = args.find(key);
  if (v == nullptr || !v->is_string()) return "";
  return v->as_string();
}

std::vector<std::string> strs(const base::Json& args, std::string_view key) {
  std::vector<std::string> out;
  const base::Json* v = args.find(key);
  if (v == nullptr || !v->is_array()) return out;
  for (const base::Json& e : v->as_array()) {
    if (!e.is_string()) continue;
    // Trimming comes before the emptiness test, so an element of blanks is dropped instead of
    // becoming "".
    std::string s = base::TrimSpace(e.as_string());
    if (!s.empty()) out.push_back(std::move(s));
  }
  return out;
}

bool boolArg(const base::Json& args, std::string_view key) {
  const base::Json* v = args.find(key);
  return v != nullptr && v->is_bool() && v->as_bool();
}

int64_t intArg(const base::Json& args, std::string_view key) {
  const base::Json* v = args.find(key);
  if (v == nullptr || !v->is_number()) return 0;
  if (v->is_double()) {
    const double d = std::trunc(v->as_double());
    // NaN compares false with both limits below, so it has to be caught before them and before the
    // cast.
    if (std::isnan(d)) return 0;
    // As a double this constant rounds up to 2^63, one more than int64 can hold, hence `>=`.
    // Casting a double outside the range would be undefined behaviour.
    if (d >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
    if (d <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(d);
  }
  // Integers above the int64 maximum are kept as unsigned and saturate here: 18446744073709551615
  // gives 9223372036854775807.
  if (v->is_unsigned() && v->as_uint() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    return std::numeric_limits<int64_t>::max();
  }
  return v->as_int();
}

int64_t limitArg(const base::Json& args, std::string_view key, int64_t fallback, int64_t most) {
  const int64_t n = intArg(args, key);
  // Zero and negative numbers count as "not given": 0.5 truncates to 0 and yields `fallback`. The
  // fallback itself is not cut to `most`.
  return n > 0 ? std::min(n, most) : fallback;
}

namespace {
std::shared_mutex g_sink_mu;
// Hands out a reference to the one sink; callers hold `g_sink_mu` for as long as they use it.
UsageSink& sinkSlot() {
  static UsageSink sink;
  return sink;
}
}  // namespace

void SetUsageSink(UsageSink sink) {
  // `lined` calls the sink under the shared lock, so this exclusive lock waits for running reports
  // to end. A sink must therefore not call `SetUsageSink` itself, or it would deadlock.
  std::unique_lock lock(g_sink_mu);
  sinkSlot() = std::move(sink);
}

Handler lined(Handler h, std::string kind, std::string feature) {
  return [h = std::move(h), kind = std::move(kind), feature = std::move(feature)](const Context& ctx,
                                                                                   const base::Json& args) {
    const auto start = std::chrono::steady_clock::now();
    Answer a = h(ctx, args);
    // The time is taken before the lock, so waiting for the sink does not count as time spent in
    // the handler.
    const auto elapsed = std::chrono::steady_clock::now() - start;
    // A shared lock lets several handlers report at once, so the sink has to cope with concurrent
    // calls.
    std::shared_lock lock(g_sink_mu);
    if (const UsageSink& sink = sinkSlot(); sink) {
      sink(kind, feature, a.IsError ? "fail" : "ok", std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed));
    }
    return a;
  };
}

}  // namespace qvl::mcplocal
