// The local model classes: which pair of local models (a heavy one for
// coding and planning, a light one for quick answers) suits a machine's
// weight budget, which of them are installed, and how to install the rest.
//
//   qvl::localai::Suggestion s = qvl::localai::Suggest(hw, {"granite4:tiny-h:latest"});
//   // s.Class == "local-m"; s.Heavy.Install == "ollama pull ornith:9b && ollama create ..."
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/base/json.hpp"
#include "runner/internal/models/localai/hardware.hpp"

namespace qvl::ai {
struct ModelRegistry;
}  // namespace qvl::ai

namespace qvl::localai {

// One model of a class.
struct ModelPick {
  std::string Tag;        // the Ollama model tag
  double WeightsGb = 0;   // size of the weights
  std::string BuiltFrom;  // the base model a derived model is created from
  bool Present = false;   // installed on the model server
  std::string Install;    // the shell command that installs it; empty when present
};

// A class of machine capacity and its two models.
struct Class {
  std::string ID;
  double MinBudgetGb = 0;  // the smallest weights budget the class needs
  ModelPick Heavy;
  ModelPick Light;
  std::string Note;  // a sentence for the person
};

// The class for one machine, with what is installed and what is not.
struct Suggestion {
  std::string Class;
  double BudgetGb = 0;
  std::string Load;
  ModelPick Heavy;
  ModelPick Light;
  std::string Note;
  std::string Reason;  // the budget's reason
};

// The classes, taken from the embedded model registry's local profiles and
// sorted by minimum budget, largest first; the last is the smallest class.
[[nodiscard]] std::vector<Class> Classes();

// The classes of a registry's local profiles, in its order: each slot's tag
// is the model id without "local/", its weights and base model those of
// the registry model of that id (0 and none when the registry has none).
[[nodiscard]] std::vector<Class> ClassesFrom(const ai::ModelRegistry& reg);
// Classes sorted by minimum budget, largest first (ties in no fixed order).
[[nodiscard]] std::vector<Class> SortedClasses(std::vector<Class> classes);
// ClassFor over classes given in registry order: the first of them sorted
// whose minimum the budget reaches, else the last in registry order.
[[nodiscard]] Class ClassIn(const std::vector<Class>& registry_order, double budget_gb);

// The first class of Classes whose minimum the budget reaches, else the
// smallest.
[[nodiscard]] Class ClassFor(double budget_gb);

// True when an installed name equals the tag, also with a trailing
// ":latest" removed from either side.
[[nodiscard]] bool Present(const std::vector<std::string>& installed, std::string_view tag);

// The shell command that installs a pick: "ollama pull <tag>", or for a
// pick built from a base model the pull of the base and the creation from
// its model file.
[[nodiscard]] std::string InstallCommand(const ModelPick& pick);

// The suggestion for the hardware and the installed model names.
[[nodiscard]] Suggestion Suggest(const Hardware& hw, const std::vector<std::string>& installed);

// The JSON of a pick and of a suggestion, keys in the wire order.
[[nodiscard]] base::Json ToJSON(const ModelPick& p);
[[nodiscard]] base::Json ToJSON(const Suggestion& s);

}  // namespace qvl::localai
