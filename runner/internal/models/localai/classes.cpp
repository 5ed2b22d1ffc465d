/*
 * Matches a machine's weight budget to a class of two models and says how to install the ones that
 * are missing. The registry is read into classes once and kept in registry order; sorting works on
 * copies, since ClassIn needs the original order for its fallback. Suggest ties it together: it
 * picks the class, marks both models against the installed names, and copies the hardware's load
 * and reason into the result.
 */
#include "runner/internal/models/localai/classes.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "platform/base/text.hpp"
#include "runner/internal/models/ai/ai.hpp"

namespace qvl::localai {
namespace {

using base::Json;

// The classes in registry order, built once from the embedded registry's
// local profiles and models.
const std::vector<Class>& RegistryClasses() {
  // A function-local static is initialised once even when several threads arrive together, and is
  // only read after that.
  static const std::vector<Class> classes = [] {
    auto reg = ai::Models();
    if (!reg) {
      // The registry is compiled into the program; one that does not read
      // is a broken build, and no class table can be made without it.
      std::fprintf(stderr, "%s\n", reg.error().Message().c_str());
      std::abort();
    }
    return ClassesFrom(*reg);
  }();
  return classes;
}

// "granite4:tiny-h:latest" becomes "granite4:tiny-h"; a tag with another ending is returned
// unchanged. The view points into the argument, which must outlive it.
std::string_view NoLatest(std::string_view tag) { return base::TrimSuffix(tag, ":latest"); }

// Present is set first because Install depends on it.
void Mark(ModelPick& p, const std::vector<std::string>& installed) {
  p.Present = Present(installed, p.Tag);
  p.Install = p.Present ? "" : InstallCommand(p);
}

}  // namespace

std::vector<Class> ClassesFrom(const ai::ModelRegistry& reg) {
  // A slot without a matching registry model still gives a pick, with its tag set and the other
  // fields at their defaults.
  auto pick = [&](const std::string& slot) {
    ModelPick p;
    p.Tag = std::string(base::TrimPrefix(slot, "local/"));
    for (const ai::RegistryModel& m : reg.Models) {
      if (m.ID == slot) {
        p.WeightsGb = m.WeightsGb;
        p.BuiltFrom = m.BuiltFrom;
        break;
      }
    }
    return p;
  };
  std::vector<Class> out;
  for (const ai::LocalProfile& p : reg.Profiles) {
    out.push_back({p.ID, p.MinBudgetGb, pick(p.Heavy), pick(p.Light), p.Note});
  }
  return out;
}

std::vector<Class> SortedClasses(std::vector<Class> c) {
  std::sort(c.begin(), c.end(), [](const Class& a, const Class& b) { return a.MinBudgetGb > b.MinBudgetGb; });
  return c;
}

// With minimums 20, 10 and 5, a budget of 12 skips 20 and returns the class at 10. A budget of 3
// reaches none and gets the last registry entry; an empty list gives a default Class.
Class ClassIn(const std::vector<Class>& registry_order, double budget_gb) {
  for (const Class& c : SortedClasses(registry_order)) {
    if (c.MinBudgetGb <= budget_gb) return c;
  }
  return registry_order.empty() ? Class{} : registry_order.back();
}

std::vector<Class> Classes() { return SortedClasses(RegistryClasses()); }

Class ClassFor(double budget_gb) { return ClassIn(RegistryClasses(), budget_gb); }

bool Present(const std::vector<std::string>& installed, std::string_view tag) {
  return std::any_of(installed.begin(), installed.end(),
                     [&](const std::string& name) { return name == tag || NoLatest(name) == NoLatest(tag); });
}

// The Modelfile path is relative, so the derived form has to run from the directory that holds
// src. The name loses ":latest" in both the create command and the file name.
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

// builtFrom and install are left out when empty. Appending to the object in sequence fixes the key
// order.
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
