// The model ladder: whose login pays for the next agent turn on this
// machine, and why. Three steps: "corporate" (the employer's Claude login
// that Claude Code holds here), "personal" (the person's own Claude
// subscription, added as a provider account) and "local" (a model served
// on this machine). The person orders the steps and may turn any off; every
// step is evaluated, the first ready one in the effective order is chosen,
// and one sentence says why.
//
//   auto [order, off] = modelladder::Load();
//   modelladder::Inputs in{.ClaudeLogin = true, .LocalState = "running", .Order = order, .Off = off};
//   auto d = modelladder::Decide(/*work=*/false, in);
//   // d.step "corporate", d.reason "answering with the employer's subscription, because ..."
//   if (auto r = modelladder::Save({"local"}, {{"personal", true}}); !r) ...
//
// The steps and both default orders come from the routing contract; the
// decision is pure and never stored. The person's choice lives in
// model-ladder.json in the product home, one line of compact JSON.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/base/json.hpp"

namespace qvl::modelladder {

inline constexpr std::string_view kCorporate = "corporate";
inline constexpr std::string_view kPersonal = "personal";
inline constexpr std::string_view kLocal = "local";

// The settings file's name in the product home, and the most of it read.
inline constexpr std::string_view kFileName = "model-ladder.json";
inline constexpr size_t kMaxSettingsFile = size_t{64} << 10;

// Whether `word` is one of the three steps, exactly (case counts).
[[nodiscard]] bool Valid(std::string_view word);
// The contract's steps, and its default order for a work machine or a
// personal one (copies).
[[nodiscard]] std::vector<std::string> Steps();
[[nodiscard]] std::vector<std::string> DefaultOrder(bool work);

// The person's choice as stored: an order (possibly partial) and the steps
// turned off (only true entries are kept).
struct Settings {
  std::vector<std::string> order{};
  std::map<std::string, bool> off{};
};
[[nodiscard]] base::Json ToJSON(const Settings& s);

// One step as reported.
struct StepState {
  std::string name{};
  bool ready = false;
  std::string why{};  // empty when ready
  bool off = false;
  bool exhausted = false;
};
[[nodiscard]] base::Json ToJSON(const StepState& s);

// Claude Code's managed policy as the ladder sees it.
struct Policy {
  bool Present = false;
  std::string ForceLoginMethod{};
  std::string ForceLoginOrgID{};

  // Whether the policy forbids a personal login, with the sentence that
  // says so. The presence flag plays no part.
  [[nodiscard]] std::pair<bool, std::string> forbidsPersonal() const;
};

// The facts a decision evaluates.
struct Inputs {
  bool ClaudeLogin = false;              // Claude Code holds a stored login here
  bool APIKey = false;                   // Claude Code runs on an API key or auth token
  std::optional<double> ClaudeLeft{};    // percent left in that login's window
  bool PersonalAccount = false;          // a personal Claude account with its own home exists
  std::string TokenErr{};                // why a saved subscription token cannot be read
  std::optional<double> PersonalLeft{};  // percent left in the person's own window
  std::string LocalState{};              // the local runtime's situation word, "" without one
  Policy policy{};
  std::vector<std::string> Order{};
  std::set<std::string, std::less<>> Off{};
};

struct Decision {
  std::string step;  // "" when no step is ready
  std::string reason;
  std::vector<StepState> steps;  // every step, in the effective order
  std::vector<std::string> order;
};

// The stored order and off set in the text of a settings file: order
// entries that are not steps dropped (duplicates and sequence kept), off
// keys that are not steps and false values dropped. Text that does not read
// as the file gives both empty.
[[nodiscard]] std::pair<std::vector<std::string>, std::set<std::string, std::less<>>> ParseSettings(
    std::string_view text);
// The stored order and off set of the settings file at `path`: order
// entries that are not steps dropped (duplicates and sequence kept), off
// keys that are not steps and false values dropped. Any failure gives both
// empty; never an error.
[[nodiscard]] std::pair<std::vector<std::string>, std::set<std::string, std::less<>>> LoadFrom(const std::string& path);
// Checks every order entry and off key ("unknown step: <word>" for the
// first that is not a step), then replaces the file at `path` through a
// ".ladder-*.json" temporary in its folder (0600, the folder made 0700):
// compact JSON and one newline. On failure the old file stays.
[[nodiscard]] Result<> SaveTo(const std::string& path, const std::vector<std::string>& order,
                              const std::set<std::string, std::less<>>& off);
// The settings file in the product home; "" when the home is unknown.
[[nodiscard]] std::string SettingsPath();
// LoadFrom and SaveTo of SettingsPath (no home: nothing stored, and a save
// fails).
[[nodiscard]] std::pair<std::vector<std::string>, std::set<std::string, std::less<>>> Load();
[[nodiscard]] Result<> Save(const std::vector<std::string>& order, const std::set<std::string, std::less<>>& off);

// The effective order: the valid entries of `order`, each once, then the
// default order's steps still missing, in its sequence.
[[nodiscard]] std::vector<std::string> NormalizeOrder(const std::vector<std::string>& order, bool work);
// The decision for this kind of machine.
[[nodiscard]] Decision Decide(bool work, const Inputs& in);

}  // namespace qvl::modelladder
