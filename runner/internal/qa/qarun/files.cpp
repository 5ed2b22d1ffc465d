// The QA configuration and the scenario files: formats, reading, writing,
// naming, and the small value operations on scenarios.
#include "platform/base/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <utf8proc.h>

#include <algorithm>

#include "platform/base/beneath.hpp"
#include "platform/base/json_fields.hpp"
#include "platform/base/text.hpp"
#include "platform/yaml/writer.hpp"
#include "platform/yaml/yaml.hpp"
#include "runner/internal/qa/qarun/qarun.hpp"
#include "runner/internal/qa/qarun/words.hpp"

namespace qvl::qarun {

using base::Json;

namespace {

constexpr std::string_view kConfigComment =
    "# Quorvel QA: where this project runs. Scenarios live in .quorvel/qa/scenarios.";
// Scenario and config files are small; a bigger one is not ours.
constexpr size_t kMaxFile = size_t{4} << 20;

Target targetFrom(const Json& j) {
  return Target{j.value("role", ""), j.value("name", ""), j.value("text", ""), j.value("css", "")};
}

std::string escapeQuoted(std::string_view s) {
  std::string out = base::ReplaceAll(s, "\\", "\\\\");
  return base::ReplaceAll(out, "\"", "\\\"");
}

}  // namespace

std::vector<std::string> Config::EnvNames() const {
  std::vector<std::string> names;
  if (Envs.contains("local")) names.push_back("local");
  for (const auto& [name, env] : Envs) {
    if (name != "local") names.push_back(name);  // std::map: ascending bytes
  }
  return names;
}

Result<Config> ParseConfig(std::string_view text) {
  auto doc = yaml::ToJSON(text);
  if (!doc) return Fail(doc.error());
  Config cfg;
  if (doc->is_null()) return cfg;
  if (!doc->is_object()) return Failf("the document is a {}, not a mapping", doc->type_name());
  const Json* envs = doc->find("envs");
  if (envs == nullptr || envs->is_null()) return cfg;
  if (!envs->is_object()) return Failf("envs is a {}, not a mapping", envs->type_name());
  for (const auto& [name, e] : envs->as_object()) {
    Env env;
    if (e.is_object()) {
      env.URL = e.value("url", "");
      env.Start = e.value("start", "");
      const Json* ro = e.find("readonly");
      if (ro != nullptr && !ro->is_null() && !ro->is_bool()) return Failf("env {}: readonly is not a boolean", base::Quote(name));
      env.Readonly = ro != nullptr && ro->as_bool();
    } else if (!e.is_null()) {
      return Failf("env {} is a {}, not a mapping", base::Quote(name), e.type_name());
    }
    cfg.Envs[name] = std::move(env);
  }
  return cfg;
}

Result<Config> LoadConfig(const std::string& root) {
  // Beneath the root: a link out of the working copy is not its configuration.
  auto data = base::ReadFileBeneath(root, kConfigFile, kMaxFile);
  if (!data) {
    if (Is(data.error(), ErrNotExist)) return Fail(Error(ErrNoConfig));
    return Fail(data.error());
  }
  auto cfg = ParseConfig(*data);
  if (!cfg) return Fail(Wrap(cfg.error(), kConfigFile));
  for (const auto& [name, env] : cfg->Envs) {
    if (base::TrimSpace(env.URL).empty()) return Failf("{}: env {} has no url", kConfigFile, base::Quote(name));
  }
  if (cfg->Envs.empty()) return Failf("{}: no envs declared", kConfigFile);
  return cfg;
}

Result<> WriteConfig(const std::string& root, const std::map<std::string, Env>& envs, bool force) {
  // Made and written beneath the root, as it is read: a link in the
  // working copy never leads the write out of it.
  auto dir = base::MkdirAllBeneath(root, base::Dir(kConfigFile), 0755);
  if (!dir) return Fail(dir.error());
  const std::string name = base::Base(kConfigFile);
  if (struct stat st {}; !force && ::fstatat(dir->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    return Failf("{} already exists (use --force to replace it)", kConfigFile);
  }
  // Keys sorted, as every map of this file is.
  Json envs_json = Json::object();
  for (const auto& [name, env] : envs) {
    Json e = Json::object();
    if (env.Readonly) e["readonly"] = true;
    if (!env.Start.empty()) e["start"] = env.Start;
    e["url"] = env.URL;
    envs_json[name] = std::move(e);
  }
  Json doc = Json::object();
  doc["envs"] = std::move(envs_json);
  std::string text = std::string(kConfigComment) + "\n" + yaml::WriteBlock(doc);
  return base::WriteFileAt(dir->get(), name, text, 0644);
}

// ---- scenarios ----

constexpr auto kTargetFields =
    base::JsonFields(base::OmitEmpty("role", &Target::Role), base::OmitEmpty("name", &Target::Name),
                     base::OmitEmpty("text", &Target::Text), base::OmitEmpty("css", &Target::CSS));
Json ToJSON(const Target& t) { return base::EncodeFields(t, kTargetFields); }

constexpr auto kTypeStepFields =
    base::JsonFields(base::Key("into", &TypeStep::Into), base::Key("text", &TypeStep::Text));
Json ToJSON(const TypeStep& t) { return base::EncodeFields(t, kTypeStepFields); }

// A click or a typing that is there is written even when its target is empty.
constexpr auto kStepFields = base::JsonFields(
    base::OmitEmpty("signin", &Step::Signin), base::OmitEmpty("goto", &Step::Goto),
    base::OmitEmpty("click", &Step::Click), base::OmitEmpty("type", &Step::Type),
    base::OmitEmpty("press", &Step::Press), base::OmitEmpty("scroll", &Step::Scroll),
    base::OmitEmpty("see", &Step::See), base::OmitEmpty("gone", &Step::Gone), base::OmitEmpty("url", &Step::URL),
    base::OmitEmpty("do", &Step::Do), base::OmitEmpty("expect", &Step::Expect));
Json ToJSON(const Step& s) { return base::EncodeFields(s, kStepFields); }

constexpr auto kScenarioFields =
    base::JsonFields(base::Key("version", &Scenario::Version), base::Key("title", &Scenario::Title),
                     base::OmitEmpty("envs", &Scenario::Envs), base::OmitEmpty("mutates", &Scenario::Mutates),
                     base::Key("steps", &Scenario::Steps));
Json ToJSON(const Scenario& s) { return base::EncodeFields(s, kScenarioFields); }

namespace {

Result<Step> stepFrom(const Json& j) {
  if (!j.is_object()) return Failf("a step is a {}, not an object", j.type_name());
  Step s;
  s.Signin = j.value("signin", "");
  s.Goto = j.value("goto", "");
  if (const Json* c = j.find("click"); c != nullptr && c->is_object()) s.Click = targetFrom(*c);
  if (const Json* t = j.find("type"); t != nullptr && t->is_object()) {
    TypeStep ts;
    if (const Json* into = t->find("into"); into != nullptr && into->is_object()) ts.Into = targetFrom(*into);
    ts.Text = t->value("text", "");
    s.Type = std::move(ts);
  }
  s.Press = j.value("press", "");
  if (const Json* sc = j.find("scroll"); sc != nullptr && sc->is_number()) s.Scroll = sc->as_int();
  s.See = j.value("see", "");
  s.Gone = j.value("gone", "");
  s.URL = j.value("url", "");
  s.Do = j.value("do", "");
  if (const Json* e = j.find("expect"); e != nullptr && e->is_object()) {
    for (const auto& [k, v] : e->as_object()) {
      if (v.is_string()) s.Expect[k] = v.as_string();
    }
  }
  return s;
}

}  // namespace

Result<Scenario> ScenarioFromJSON(const Json& j) {
  if (!j.is_object()) return Failf("json: cannot unmarshal {} into a scenario", j.type_name());
  Scenario s;
  if (const Json* v = j.find("version"); v != nullptr && v->is_number()) s.Version = v->as_int();
  s.Title = j.value("title", "");
  if (const Json* e = j.find("envs"); e != nullptr && e->is_array()) {
    for (const Json& n : e->as_array()) {
      if (n.is_string()) s.Envs.push_back(n.as_string());
    }
  }
  if (const Json* m = j.find("mutates"); m != nullptr) s.Mutates = m->as_bool();
  if (const Json* st = j.find("steps"); st != nullptr && st->is_array()) {
    for (const Json& one : st->as_array()) {
      auto step = stepFrom(one);
      if (!step) return Fail(step.error());
      s.Steps.push_back(std::move(*step));
    }
  }
  return s;
}

std::pair<std::vector<Scenario>, std::vector<Error>> LoadScenarios(const std::string& root) {
  std::vector<Scenario> out;
  std::vector<Error> problems;
  auto entries = base::ReadDir(base::Join(root, kScenarioDir));
  if (!entries) {
    if (!Is(entries.error(), ErrNotExist)) problems.push_back(entries.error());
    return {out, problems};
  }
  for (const auto& e : *entries) {
    if (e.is_dir || !base::HasSuffix(e.name, ".json")) continue;
    const std::string rel = std::string(kScenarioDir) + "/" + e.name;
    auto data = base::ReadFileBeneath(root, rel, kMaxFile);
    if (!data) {
      // A folder reached through a link, a pipe: not a scenario file.
      if (Is(data.error(), ErrNotExist) || Is(data.error(), base::ErrNotRegular)) continue;
      problems.push_back(Wrap(data.error(), rel));
      continue;
    }
    auto j = base::Unmarshal(*data);
    if (!j) {
      problems.push_back(Wrap(j.error(), rel));
      continue;
    }
    auto s = ScenarioFromJSON(*j);
    if (!s) {
      problems.push_back(Wrap(s.error(), rel));
      continue;
    }
    if (base::TrimSpace(s->Title).empty()) s->Title = std::string(base::TrimSuffix(e.name, ".json"));
    s->File = rel;
    out.push_back(std::move(*s));
  }
  std::sort(out.begin(), out.end(), [](const Scenario& a, const Scenario& b) { return a.File < b.File; });
  return {out, problems};
}

Result<Scenario> ReadScenarioFile(const std::string& root, std::string_view rel) {
  auto data = base::ReadFileBeneath(root, rel, kMaxFile);
  if (!data) return Fail(data.error());
  auto j = base::Unmarshal(*data);
  if (!j) return Fail(Wrap(j.error(), rel));
  auto s = ScenarioFromJSON(*j);
  if (!s) return Fail(Wrap(s.error(), rel));
  s->File = std::string(rel);
  return s;
}

Result<std::string> WriteScenario(const std::string& root, Scenario s, std::string_view prefix) {
  s.Title = base::TrimSpace(s.Title);
  if (s.Title.empty()) return Failf("a scenario needs a title: what does it prove?");
  // Beneath the root: a scenarios folder that is a link out of the working
  // copy gets no file.
  auto dir = base::MkdirAllBeneath(root, kScenarioDir, 0755);
  if (!dir) return Fail(dir.error());
  const std::string stem = std::string(prefix) + "-" + Slug(s.Title);
  const std::string body = base::MarshalIndent(ToJSON(s)) + "\n";
  // LoadScenarios passes over a file past kMaxFile: written, the scenario
  // would be reported saved and never run.
  if (body.size() > kMaxFile) {
    return Failf("the scenario would be {} bytes, more than the {} a scenario file may hold", body.size(), kMaxFile);
  }
  // Created exclusively: a name that exists moves on to the next number;
  // any other failure ends the search.
  for (int n = 1;; ++n) {
    const std::string name = n == 1 ? stem + ".json" : stem + "-" + std::to_string(n) + ".json";
    auto r = base::CreateFileAt(dir->get(), name, body, 0644);
    if (r) return std::string(kScenarioDir) + "/" + name;
    if (!Is(r.error(), ErrExist)) return Fail(r.error());
  }
}

Result<std::string> SaveScenario(const std::string& root, std::string_view title, const std::vector<Step>& steps,
                                 std::string_view prefix) {
  std::string t = base::TrimSpace(title);
  if (t.empty()) return Failf("a scenario needs a title: what does it prove?");
  if (steps.empty()) return Failf("nothing was recorded: no steps to save");
  Scenario s;
  s.Version = 2;
  s.Title = t;
  s.Envs = {"local"};
  s.Steps = steps;
  return WriteScenario(root, std::move(s), prefix);
}

std::string Slug(std::string_view title) {
  // Letters and digits of any script stand for themselves; all else parts words.
  const std::string out = JoinWords(title, [](char32_t r) -> std::optional<std::string> {
    const auto cat = utf8proc_category(static_cast<utf8proc_int32_t>(r));
    const bool keep = (cat >= UTF8PROC_CATEGORY_LU && cat <= UTF8PROC_CATEGORY_LO) ||
                      (cat >= UTF8PROC_CATEGORY_ND && cat <= UTF8PROC_CATEGORY_NO);
    if (!keep) return std::nullopt;
    std::string rune;
    base::AppendRune(rune, r);
    return rune;
  });
  std::string cut(base::TruncateRunes(out, 80));
  return cut.empty() ? "scenario" : cut;
}

std::string SitePath(std::string_view text) {
  if (!base::HasPrefix(text, "/") || base::HasPrefix(text, "//") || base::Contains(text, "\\")) return "";
  const size_t cut = text.find_first_of("?#");
  if (cut != std::string_view::npos) text = text.substr(0, cut);
  return std::string(base::TruncateRunes(text, 300));
}

// ---- value operations ----

std::string Target::String() const {
  if (!Role.empty() && !Name.empty()) return Role + " «" + Name + "»";
  if (!Role.empty()) return Role;
  if (!Text.empty()) return "«" + Text + "»";
  return CSS;
}

Result<std::string> Target::Selector() const {
  if (!Role.empty() && !Name.empty()) return "role=" + Role + "[name=\"" + escapeQuoted(Name) + "\"]";
  if (!Role.empty()) return "role=" + Role;
  if (!Text.empty()) return "text=\"" + escapeQuoted(Text) + "\"";
  if (!CSS.empty()) return CSS;
  return Failf("target is empty: give role+name, text or css");
}

std::string Step::Label() const {
  if (!Signin.empty()) return "signin as " + Signin;
  if (!Goto.empty()) return "goto " + Goto;
  if (Click) return "click " + Click->String();
  if (Type) return "type into " + Type->Into.String();
  if (!Press.empty()) return "press " + Press;
  if (Scroll != 0) return "scroll " + std::to_string(Scroll);
  if (!See.empty()) return "see «" + See + "»";
  if (!Gone.empty()) return "gone «" + Gone + "»";
  if (!URL.empty()) return "url has " + URL;
  if (!Do.empty()) return "do " + Do;
  return "(empty step)";
}

bool Step::IsCheck() const { return !See.empty() || !Gone.empty() || !URL.empty(); }

bool Scenario::RunsOn(std::string_view env) const {
  if (Envs.empty()) return env == "local";
  return std::find(Envs.begin(), Envs.end(), env) != Envs.end();
}

bool Scenario::Writes() const {
  return Mutates || std::any_of(Steps.begin(), Steps.end(), [](const Step& s) { return s.Type.has_value(); });
}

bool Scenario::NeedsIDE() const {
  return std::any_of(Steps.begin(), Steps.end(), [](const Step& s) { return !s.Do.empty(); });
}

int Scenario::Checks() const {
  return static_cast<int>(
      std::count_if(Steps.begin(), Steps.end(), [](const Step& s) { return s.IsCheck() || !s.Expect.empty(); }));
}

}  // namespace qvl::qarun
