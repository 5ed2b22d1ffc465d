#include "runner/internal/models/localai/classes.hpp"

#include <algorithm>

#include "platform/base/text.hpp"

namespace qvl::localai {
namespace {

using base::Json;

// The local profiles of the model registry and the weights of their
// models, in the registry's order. These are the only facts the classes
// take from it.
struct Profile {
  std::string_view id;
  double min_budget_gb;
  std::string_view heavy, light;  // model ids, "local/" and the tag
  std::string_view note;
};

struct LocalModel {
  std::string_view id;
  double weights_gb;
  std::string_view built_from;
};

constexpr Profile kProfiles[] = {
    {"local-xl", 19, "local/qwen3-coder:30b-a3b-q4_K_M", "local/qwen3.5:9b",
     "A 24 GB card (RTX 4090 class) or a Mac in max load with the Metal limit raised. One heavy model at a time: 19 "
     "GB of weights leaves nothing for a second one."},
    {"local-l", 13, "local/quorvel-code:latest", "local/qwen3.5:9b",
     "A 16 GB card, or a 24 GB Mac with a person working on it. Both models stay resident (5.6 + 6.6 GB), so "
     "switching roles costs no cold load."},
    {"local-m", 6, "local/quorvel-code:latest", "local/granite4:tiny-h",
     "A 8 to 12 GB card, or a 16 GB Mac. The 9B coder fits, the pair does not: on this class the two models evict "
     "each other and a role switch costs a cold load of 6 to 10 seconds. The light slot is Granite 4 tiny-h (4.2 GB, "
     "1B parameters active per token)."},
    {"local-s", 0, "local/granite4:tiny-h", "local/granite4:tiny-h",
     "A small card, or no accelerator at all. One small model does every role: Granite 4 tiny-h, 7B in all but 1B "
     "active per token, so a CPU still answers at a readable pace. Expect a fallback, not a workplace."},
};

constexpr LocalModel kModels[] = {
    {"local/qwen3-coder:30b-a3b-q4_K_M", 19, ""}, {"local/qwen3.5:9b", 6.6, ""},
    {"local/quorvel-code:latest", 5.6, "ornith:9b"}, {"local/granite4:tiny-h", 4.2, ""},
    {"local/qwen3.5:4b", 3.4, ""},
};

ModelPick PickOf(std::string_view slot) {
  ModelPick p;
  p.Tag = std::string(base::TrimPrefix(slot, "local/"));
  for (const LocalModel& m : kModels) {
    if (m.id == slot) {
      p.WeightsGb = m.weights_gb;
      p.BuiltFrom = std::string(m.built_from);
      break;
    }
  }
  return p;
}

// The classes in registry order.
std::vector<Class> RegistryClasses() {
  std::vector<Class> out;
  for (const Profile& p : kProfiles) {
    out.push_back({std::string(p.id), p.min_budget_gb, PickOf(p.heavy), PickOf(p.light), std::string(p.note)});
  }
  return out;
}

std::string_view NoLatest(std::string_view tag) { return base::TrimSuffix(tag, ":latest"); }

void Mark(ModelPick& p, const std::vector<std::string>& installed) {
  p.Present = Present(installed, p.Tag);
  p.Install = p.Present ? "" : InstallCommand(p);
}

}  // namespace

std::vector<Class> Classes() {
  std::vector<Class> c = RegistryClasses();
  std::sort(c.begin(), c.end(), [](const Class& a, const Class& b) { return a.MinBudgetGb > b.MinBudgetGb; });
  return c;
}

Class ClassFor(double budget_gb) {
  for (const Class& c : Classes()) {
    if (c.MinBudgetGb <= budget_gb) return c;
  }
  return RegistryClasses().back();
}

bool Present(const std::vector<std::string>& installed, std::string_view tag) {
  return std::any_of(installed.begin(), installed.end(),
                     [&](const std::string& name) { return name == tag || NoLatest(name) == NoLatest(tag); });
}

std::string InstallCommand(const ModelPick& pick) {
  if (pick.BuiltFrom.empty()) return "ollama pull " + pick.Tag;
  const std::string name(NoLatest(pick.Tag));
  return "ollama pull " + pick.BuiltFrom + " && ollama create " + name + " -f src/packages/harness/models/" + name +
         ".Modelfile";
}

Suggestion Suggest(const Hardware& hw, const std::vector<std::string>& installed) {
  Class c = ClassFor(hw.BudgetGb);
  Mark(c.Heavy, installed);
  Mark(c.Light, installed);
  return {c.ID, hw.BudgetGb, hw.Load, c.Heavy, c.Light, c.Note, hw.Reason};
}

Json ToJSON(const ModelPick& p) {
  Json j{{"tag", p.Tag}, {"weightsGb", p.WeightsGb}};
  if (!p.BuiltFrom.empty()) j.as_object().emplace_back("builtFrom", p.BuiltFrom);
  j.as_object().emplace_back("present", p.Present);
  if (!p.Install.empty()) j.as_object().emplace_back("install", p.Install);
  return j;
}

Json ToJSON(const Suggestion& s) {
  return Json{{"class", s.Class},         {"budgetGb", s.BudgetGb},     {"load", s.Load}, {"heavy", ToJSON(s.Heavy)},
              {"light", ToJSON(s.Light)}, {"note", s.Note},             {"reason", s.Reason}};
}

}  // namespace qvl::localai
