// An object's members put in the order a reader of maps gives them: sorted
// by key, and of a key that repeats only its last value, as a later member
// of the same name replaces an earlier one when a document is read into a
// map. For comparing values whatever the order their members came in.
#pragma once

#include <algorithm>
#include <utility>

#include "platform/base/json.hpp"

namespace qvl::base {

// Sorts `members` by key, keeping the order of equal keys, then keeps of
// each repeated key the last value only.
inline void SortMembersKeepingLast(Json::Object& members) {
  std::stable_sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  Json::Object kept;
  kept.reserve(members.size());
  for (auto& m : members) {
    if (!kept.empty() && kept.back().first == m.first) {
      kept.back().second = std::move(m.second);
    } else {
      kept.push_back(std::move(m));
    }
  }
  members = std::move(kept);
}

}  // namespace qvl::base
