#include "runner/internal/flows/agentdef/agentdef.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/model/strict.hpp"
#include "platform/base/beneath.hpp"
#include "platform/base/files.hpp"
#include "platform/base/json_map.hpp"
#include "platform/base/text.hpp"
#include "platform/yaml/yaml.hpp"

namespace qvl::agentdef {
namespace {

// A definition is a short text; anything larger is not one.
constexpr size_t kMaxFile = 1 << 20;

// Keys are matched exactly: a definition is small and hand-written, and a
// key in the wrong case is a typo to report, not to guess at. A value of
// the wrong type is said in the definition's terms ("into Def.tools of
// type list of string"), as the flows engine says it of its documents.
constexpr base::MapRules kRules{.strict = true, .fold_case = false, .mismatch = &model::strict::Mismatch};

Result<> FromJSON(const base::Json& v, Def& d) {
  base::ObjectMapper m(v, "Def", kRules);
  m.Map("name", d.Name).Map("prompt", d.Prompt).Map("model", d.Model).Map("tools", d.Tools);
  m.Map("readOnly", d.ReadOnly).Map("isolation", d.Isolation).Map("description", d.Description).Map("rail", d.Rail);
  return m.Done();
}

}  // namespace

base::Json ToJSON(const Def& d) {
  base::Json out = base::Json::object();
  out["name"] = d.Name;
  out["prompt"] = d.Prompt;
  if (!d.Model.empty()) out["model"] = d.Model;
  if (!d.Tools.empty()) {
    base::Json tools = base::Json::array();
    for (const std::string& t : d.Tools) tools.push_back(t);
    out["tools"] = std::move(tools);
  }
  if (d.ReadOnly) out["readOnly"] = true;
  if (!d.Isolation.empty()) out["isolation"] = d.Isolation;
  if (!d.Description.empty()) out["description"] = d.Description;
  if (!d.Rail.empty()) out["rail"] = d.Rail;
  return out;
}

Result<> ValidName(std::string_view name) {
  if (base::TrimSpace(name).empty()) return Failf("the agent name is empty");
  if (name == "." || name == ".." || name.find('/') != std::string_view::npos || base::Base(name) != name ||
      name.find('\0') != std::string_view::npos) {
    return Failf("the agent name {} is not a single file name", base::Quote(name));
  }
  return {};
}

Result<Def> Parse(std::string_view name, const std::string& path, std::string_view text) {
  const std::string q = base::Quote(name);
  Def d;
  auto json = yaml::ToJSON(text);
  if (!json) return Fail(Wrapf(json.error(), "agent {} does not parse ({})", q, path));
  if (!json->is_null()) {
    if (auto r = FromJSON(*json, d); !r) return Fail(Wrapf(r.error(), "agent {} does not parse ({})", q, path));
  }
  if (base::TrimSpace(d.Prompt).empty()) {
    return Failf("agent {} has no prompt ({}): that is a typo, not an agent", q, path);
  }
  if (d.Isolation.empty()) d.Isolation = "worktree";
  if (d.Isolation != "worktree" && d.Isolation != "inplace") {
    return Failf("agent {} has isolation {} ({}): it is {} or {}", q, base::Quote(d.Isolation), path, "worktree",
                 "inplace");
  }
  if (d.Rail.empty()) d.Rail = "auto";
  if (d.Rail != "auto" && d.Rail != "sdk" && d.Rail != "subscription" && d.Rail != "byok") {
    return Failf("agent {} has rail {} ({}): it is {}, {}, {} or {}", q, base::Quote(d.Rail), path, "auto",
                 "subscription", "byok", "sdk");
  }
  if (d.Isolation == "inplace" && d.ReadOnly) {
    return Failf(
        "agent {} asks for isolation {} and readOnly at once ({}): a read-only run always gets its own worktree, so "
        "drop one of the two (drop readOnly if it should edit this working copy, or set isolation: {} if it should "
        "only look)",
        q, "inplace", path, "worktree");
  }
  d.Name = std::string(name);
  return d;
}

Result<Def> Load(const std::string& dir, std::string_view name) {
  if (auto ok = ValidName(name); !ok) return Fail(ok.error());
  const std::string file = std::string(name) + ".yaml";
  const std::string path = base::Join(dir, file);
  // The folder belongs to a working copy: a link in it is followed only
  // while it stays inside, so no file elsewhere becomes an agent's prompt.
  auto text = base::ReadFileBeneath(dir, file, kMaxFile);
  if (!text) {
    if (Is(text.error(), ErrNotExist)) {
      return Failf("agent {} was not found: there is no {}", base::Quote(name), path);
    }
    return Fail(Wrapf(text.error(), "agent {} cannot be read", base::Quote(name)));
  }
  return Parse(name, path, *text);
}

Result<std::vector<std::string>> List(const std::string& dir) {
  auto entries = base::ReadDir(dir);
  if (!entries) {
    if (Is(entries.error(), ErrNotExist)) return std::vector<std::string>{};
    return Fail(Wrapf(entries.error(), "the agent directory {} cannot be read", dir));
  }
  std::vector<std::string> names;
  for (const base::DirEntry& e : *entries) {
    if (e.is_dir) continue;
    const size_t dot = e.name.rfind('.');
    if (dot == std::string::npos || e.name.substr(dot) != ".yaml") continue;
    names.push_back(e.name.substr(0, dot));
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace qvl::agentdef
