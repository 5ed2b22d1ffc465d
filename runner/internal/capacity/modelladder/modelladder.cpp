#include "runner/internal/capacity/modelladder/modelladder.hpp"

#include <algorithm>

#include "platform/base/files.hpp"
#include "platform/base/json_fields.hpp"
#include "platform/base/json_map.hpp"
#include "platform/base/unmarshal_as.hpp"
#include "platform/homedir/homedir.hpp"
#include "runner/internal/models/ai/ai.hpp"

namespace qvl::modelladder {

namespace {

// The settings file as written, read the way its writer's decoder reads it:
// a member of the wrong type makes the whole file unreadable.
struct storedSettings {
  std::vector<std::string> order;
  std::map<std::string, bool> off;
};

constexpr auto kStoredSettingsFields =
    base::JsonFields(base::Key("order", &storedSettings::order), base::Key("off", &storedSettings::off));
Result<> FromJSON(const base::Json& v, storedSettings& s) {
  return base::DecodeFields(v, s, "Settings", kStoredSettingsFields);
}

// The step's name for people.
std::string_view human(std::string_view step) {
  if (step == kCorporate) return "the employer's subscription";
  if (step == kPersonal) return "your own subscription";
  if (step == kLocal) return "the model on this machine";
  return step;
}

// Each step's human name and why, joined by "; ".
std::string join(const std::vector<StepState>& steps) {
  if (steps.empty()) return "nothing else is available";
  std::string out;
  for (const auto& s : steps) {
    if (!out.empty()) out += "; ";
    out += human(s.name);
    out += ": ";
    out += s.why.empty() ? std::string_view("it is not available") : std::string_view(s.why);
  }
  return out;
}

std::string reason(std::string_view step, const std::vector<StepState>& passed) {
  std::string out = "answering with " + std::string(human(step));
  if (!passed.empty()) out += ", because " + join(passed);
  return out;
}

// A Claude step that nothing else holds back: ready, unless its window
// (`left`, unknown when absent) is used up.
void byWindow(StepState& s, const std::optional<double>& left, std::string_view used_up) {
  if (left.has_value() && *left <= 0) {
    s.why = std::string(used_up);
    s.exhausted = true;
  } else {
    s.ready = true;
  }
}

StepState state(std::string_view step, const Inputs& in) {
  StepState s{.name = std::string(step)};
  if (in.Off.contains(step)) {
    s.why = "you turned this step off";
    s.off = true;
    return s;
  }
  if (step == kPersonal) {
    if (auto [forbids, why] = in.policy.forbidsPersonal(); forbids) {
      s.why = std::move(why);
    } else if (!in.TokenErr.empty()) {
      s.why = "your subscription token is saved but cannot be read: " + in.TokenErr;
    } else if (!in.PersonalAccount) {
      s.why = "no personal Claude account added in QOR";
    } else {
      byWindow(s, in.PersonalLeft, "your own window is used up");
    }
    return s;
  }
  if (step == kCorporate) {
    if (!in.ClaudeLogin && !in.APIKey) {
      s.why = "no employer login on this machine";
    } else {
      byWindow(s, in.ClaudeLeft, "the employer's window is used up");
    }
    return s;
  }
  if (in.LocalState == "running") {
    s.ready = true;
  } else if (in.LocalState == "container_available") {
    s.why = "no local model yet; Docker is here and can run one";
  } else if (in.LocalState == "installed_not_running") {
    s.why = "the local model is installed here but not running";
  } else {
    s.why = "no local model on this machine";
  }
  return s;
}

}  // namespace

bool Valid(std::string_view word) { return word == kCorporate || word == kPersonal || word == kLocal; }

std::vector<std::string> Steps() { return ai::Routing().Ladder.Steps; }

std::vector<std::string> DefaultOrder(bool work) {
  const auto& o = ai::Routing().Ladder.DefaultOrder;
  return work ? o.Work : o.Personal;
}

base::Json ToJSON(const Settings& s) {
  base::Json v = base::Json::object();
  if (!s.order.empty()) {
    base::Json order = base::Json::array();
    for (const auto& o : s.order) order.push_back(o);
    v["order"] = std::move(order);
  }
  if (!s.off.empty()) {
    base::Json off = base::Json::object();
    for (const auto& [k, b] : s.off) off[k] = b;
    v["off"] = std::move(off);
  }
  return v;
}

constexpr auto kStepStateFields = base::JsonFields(
    base::Key("name", &StepState::name), base::Key("ready", &StepState::ready), base::OmitEmpty("why", &StepState::why),
    base::OmitEmpty("off", &StepState::off), base::OmitEmpty("exhausted", &StepState::exhausted));
base::Json ToJSON(const StepState& s) { return base::EncodeFields(s, kStepStateFields); }

std::pair<bool, std::string> Policy::forbidsPersonal() const {
  if (!ForceLoginMethod.empty()) return {true, "this machine's policy forces the " + ForceLoginMethod + " login method"};
  if (!ForceLoginOrgID.empty()) return {true, "this machine's policy forces a login in the employer's organization"};
  return {false, ""};
}

std::pair<std::vector<std::string>, std::set<std::string, std::less<>>> LoadFrom(const std::string& path) {
  if (path.empty()) return {};
  auto data = base::ReadFileLimit(path, kMaxSettingsFile);
  if (!data) return {};
  return ParseSettings(*data);
}

std::pair<std::vector<std::string>, std::set<std::string, std::less<>>> ParseSettings(std::string_view text) {
  std::vector<std::string> order;
  std::set<std::string, std::less<>> off;
  if (text.size() > kMaxSettingsFile) return {order, off};
  auto s = base::UnmarshalAs<storedSettings>(text);
  if (!s) return {order, off};
  for (auto& o : s->order) {
    if (Valid(o)) order.push_back(std::move(o));
  }
  for (const auto& [k, b] : s->off) {
    if (b && Valid(k)) off.insert(k);
  }
  return {order, off};
}

Result<> SaveTo(const std::string& path, const std::vector<std::string>& order,
                const std::set<std::string, std::less<>>& off) {
  for (const auto& o : order) {
    if (!Valid(o)) return Fail(Error("unknown step: " + o));
  }
  for (const auto& k : off) {
    if (!Valid(k)) return Fail(Error("unknown step: " + k));
  }
  if (path.empty()) return Fail(Error("this machine has no home directory"));
  if (auto made = base::MkdirAll(base::Dir(path), 0700); !made) return Fail(made.error());
  Settings s{.order = order, .off = {}};
  for (const auto& k : off) s.off[k] = true;
  return base::WriteFileAtomic(path, base::Marshal(ToJSON(s)) + "\n", 0600, ".ladder-*.json");
}

std::string SettingsPath() {
  auto home = base::UserHomeDir();
  if (!home || home->empty()) return "";
  return base::Join(homedir::ProductHome(*home), kFileName);
}

std::pair<std::vector<std::string>, std::set<std::string, std::less<>>> Load() { return LoadFrom(SettingsPath()); }

Result<> Save(const std::vector<std::string>& order, const std::set<std::string, std::less<>>& off) {
  return SaveTo(SettingsPath(), order, off);
}

std::vector<std::string> NormalizeOrder(const std::vector<std::string>& order, bool work) {
  std::vector<std::string> out;
  const auto has = [&out](std::string_view s) { return std::find(out.begin(), out.end(), s) != out.end(); };
  for (const auto& o : order) {
    if (Valid(o) && !has(o)) out.push_back(o);
  }
  for (auto& d : DefaultOrder(work)) {
    if (!has(d)) out.push_back(std::move(d));
  }
  return out;
}

Decision Decide(bool work, const Inputs& in) {
  Decision d;
  d.order = NormalizeOrder(in.Order, work);
  std::map<std::string, StepState, std::less<>> states;
  for (const auto& step : Steps()) states[step] = state(step, in);
  std::vector<StepState> passed;
  for (const auto& step : d.order) {
    auto it = states.find(step);
    StepState s = it != states.end() ? it->second : state(step, in);
    d.steps.push_back(s);
    if (!d.step.empty()) continue;
    if (s.ready) {
      d.step = step;
      d.reason = reason(step, passed);
    } else {
      passed.push_back(std::move(s));
    }
  }
  if (d.step.empty()) d.reason = "no way to answer here: " + join(d.steps);
  return d;
}

}  // namespace qvl::modelladder
