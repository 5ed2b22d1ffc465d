#include "runner/internal/agent/tools/tool.hpp"

#include <cmath>
#include <cstdint>

#include <fmt/format.h>

#include "platform/base/files.hpp"
#include "platform/base/text.hpp"
#include "runner/internal/agent/tools/builtin.hpp"

namespace qvl::tools {

Error ShapeError(std::string_view why) { return Errorf("the arguments are not the shape this tool takes: {}", why); }

ToolList StandardTools() {
  ToolList out = NewContextTools();
  out.push_back(NewListDir());
  out.push_back(NewReadFile());
  out.push_back(NewSearch());
  out.push_back(NewEditFile());
  out.push_back(NewRunCommand());
  return out;
}

Tool* Find(const ToolList& tools, std::string_view name) {
  for (const auto& t : tools) {
    if (t->Name() == name) return t.get();
  }
  return nullptr;
}

std::vector<std::string> SplitPrefixes(const std::vector<std::string>& values) {
  std::vector<std::string> out;
  for (const auto& v : values) {
    for (const auto& item : base::Split(v, ",")) out.push_back(base::TrimSpace(item));
  }
  return out;
}

std::pair<ToolList, std::vector<std::string>> WithoutTools(const ToolList& tools,
                                                           const std::vector<std::string>& values) {
  const auto prefixes = SplitPrefixes(values);
  if (prefixes.empty()) return {tools, {}};
  ToolList kept;
  std::vector<std::string> left;
  for (const auto& t : tools) {
    bool out = false;
    for (const auto& p : prefixes) {
      if (!p.empty() && base::HasPrefix(t->Name(), p)) out = true;
    }
    if (out) {
      left.push_back(t->Name());
    } else {
      kept.push_back(t);
    }
  }
  return {kept, left};
}

Result<Args> Args::Parse(std::string_view raw) {
  Args a;
  if (base::TrimSpace(raw).empty()) {
    a.v_ = base::Json::object();
    return a;
  }
  auto v = base::Unmarshal(raw);
  if (!v) return Fail(ShapeError(v.error().Message()));
  if (!v->is_object()) return Fail(ShapeError(fmt::format("they are a JSON {}, not an object", v->type_name())));
  a.v_ = std::move(*v);
  return a;
}

const base::Json* Args::Lookup(std::string_view key) const {
  if (const base::Json* exact = v_.find(key)) return exact;
  for (const auto& [k, val] : v_.items()) {
    if (base::EqualFoldASCII(k, key)) return &val;
  }
  return nullptr;
}

Result<std::string> Args::String(std::string_view key) const {
  const base::Json* v = Lookup(key);
  if (v == nullptr || v->is_null()) return std::string();
  if (!v->is_string()) return Fail(ShapeError(fmt::format("`{}` must be a string, not a {}", key, v->type_name())));
  return v->as_string();
}

Result<int64_t> Args::Int(std::string_view key) const {
  const base::Json* v = Lookup(key);
  if (v == nullptr || v->is_null()) return int64_t{0};
  // Only what fits in 64 signed bits is a whole number here: a larger one
  // would wrap round, and a float outside the range has no conversion.
  if (v->is_integer() && (!v->is_unsigned() || v->as_uint() <= uint64_t{INT64_MAX})) return v->as_int();
  if (v->is_double()) {
    const double d = v->as_double();
    if (d >= -9223372036854775808.0 && d < 9223372036854775808.0 && d == std::trunc(d)) return static_cast<int64_t>(d);
  }
  return Fail(ShapeError(fmt::format("`{}` must be a whole number, not a {}", key, v->type_name())));
}

Result<std::vector<std::string>> Args::Strings(std::string_view key) const {
  const base::Json* v = Lookup(key);
  std::vector<std::string> out;
  if (v == nullptr || v->is_null()) return out;
  if (!v->is_array()) return Fail(ShapeError(fmt::format("`{}` must be a list of strings", key)));
  for (const auto& e : v->as_array()) {
    if (!e.is_string()) return Fail(ShapeError(fmt::format("`{}` must be a list of strings", key)));
    out.push_back(e.as_string());
  }
  return out;
}

std::string ShowPath(std::string_view path) {
  std::string p = base::TrimSpace(path);
  return p.empty() || p == "." ? "." : p;
}

std::string ClipBytes(std::string_view text, size_t limit) {
  if (text.size() <= limit) return std::string(text);
  size_t cut = text.substr(0, limit).rfind('\n');
  if (cut == std::string_view::npos || cut == 0) cut = limit;
  // Never split a character: a cut inside one moves back to its start.
  std::string_view kept = base::TruncateBytes(text, cut);
  return std::string(kept) +
         fmt::format("\n\u2026 output truncated at {} bytes ({} more)\n", limit, text.size() - kept.size());
}

int DefinitionCost(const std::vector<message::ToolDef>& defs) {
  size_t n = 0;
  for (const auto& d : defs) {
    auto params = base::MarshalChecked(d.Parameters);
    n += d.Name.size() + d.Description.size() + (params ? params->size() : 0);
  }
  return static_cast<int>(n / 4);
}

bool GlobMatches(std::string_view pattern, std::string_view rel) {
  if (pattern.empty()) return true;
  std::string_view name = rel;
  if (pattern.find('/') == std::string_view::npos) {
    const size_t slash = rel.rfind('/');
    if (slash != std::string_view::npos) name = rel.substr(slash + 1);
  }
  auto m = base::Match(pattern, name);
  return m && *m;
}

base::Json ObjectSchema(const std::vector<Param>& params) {
  base::Json props = base::Json::object();
  base::Json required = base::Json::array();
  for (const auto& p : params) {
    base::Json prop = {{"type", p.type}, {"description", p.description}};
    if (!p.enum_values.empty()) prop.as_object().emplace_back("enum", base::Json(p.enum_values));
    if (!p.items.empty()) prop.as_object().emplace_back("items", base::Json{{"type", p.items}});
    props.as_object().emplace_back(p.name, std::move(prop));
    if (p.required) required.as_array().push_back(base::Json(p.name));
  }
  base::Json schema = {{"type", "object"}, {"properties", std::move(props)}};
  if (!required.empty()) schema.as_object().emplace_back("required", std::move(required));
  return schema;
}

}  // namespace qvl::tools
