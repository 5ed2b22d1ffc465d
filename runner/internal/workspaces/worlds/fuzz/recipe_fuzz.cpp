// Feeds arbitrary bytes to the readers of a repository's world recipe and
// of the runner's list of worlds: they must answer (a value or an error)
// and never fail otherwise; a recipe they accept must give variables of
// exactly the names it lists.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "runner/internal/workspaces/worlds/recipe.hpp"
#include "runner/internal/workspaces/worlds/worlds.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto recipe = qvl::worlds::ParseRecipe(text)) {
    std::map<std::string, int64_t> ports;
    int64_t next = 15400;
    for (const auto& s : recipe->Services()) ports[s] = next++;
    if (recipe->Env(ports).size() != recipe->EnvRaw.size()) std::abort();
    (void)qvl::worlds::OverrideText(ports, recipe->Expose);
  }
  (void)qvl::worlds::ParseWorldList(text);
  return 0;
}
