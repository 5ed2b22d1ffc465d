// A project's manifest against the machine's inventory, and a manifest
// proposed for a project that has none.
//
//   envstate::Verdict v = envstate::Check(folder, resolved, state);
//   // v.Summary: "missing 1 of 3: node"
//   auto [proposed, because] = envstate::Propose(folder);
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/json.hpp"
#include "runner/internal/service/envstate/collect.hpp"
#include "runner/internal/service/envstate/manifest.hpp"

namespace qvl::envstate {

struct Gap {
  std::string Kind{}, Name{}, Want{}, Have{}, Why{}, Fix{};
};

struct Verdict {
  bool Ready = false;
  std::vector<Gap> Gaps{};
  int64_t Checked = 0;
  std::vector<std::string> Notes{};
  std::string Summary{};
};

[[nodiscard]] base::Json ToJSON(const Verdict& v);

// `m` with its pins already resolved.
[[nodiscard]] Verdict Check(std::string_view folder, const Manifest& m, const State& st);

// The gap of one compose file as the manifest writes it, if any.
[[nodiscard]] std::pair<Gap, bool> composeGap(std::string_view file, const std::vector<ComposeProject>& projects,
                                              std::string_view folder);
// The reference with ":latest" when it names no tag and no digest.
[[nodiscard]] std::string withTag(std::string_view image);

// A manifest for the repository in `folder`, and the sorted reasons.
[[nodiscard]] std::pair<Manifest, std::vector<std::string>> Propose(std::string_view folder);

// The variable names an env file sets, in file order.
[[nodiscard]] std::vector<std::string> envKeys(const std::string& path);
[[nodiscard]] std::string joinNums(const std::vector<int64_t>& nums);

}  // namespace qvl::envstate
