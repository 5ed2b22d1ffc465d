// A walk over a JSON value and every value inside it, with a list of its
// own rather than the call stack: the decoder lets values nest thousands of
// levels deep, and no depth may be left unvisited or overflow the stack.
//
//   base::WalkValues(v, [](base::Json& node) {
//     if (node.is_string()) node = base::Json(Mask(node.as_string()));
//   });
#pragma once

#include <type_traits>
#include <vector>

#include "platform/base/json.hpp"

namespace qvl::base {

// Calls `visit(Json&)` on `root` and on every value inside it, each before
// the values it holds. The visit may change the value it is given: what is
// inside it is visited as it is once the visit returns. A visit that returns
// a bool stops the walk with false, and the walk then answers false; else
// the walk answers true.
template <class F>
bool WalkValues(Json& root, F&& visit) {
  std::vector<Json*> pending{&root};
  while (!pending.empty()) {
    Json* node = pending.back();
    pending.pop_back();
    if constexpr (std::is_same_v<std::invoke_result_t<F&, Json&>, bool>) {
      if (!visit(*node)) return false;
    } else {
      visit(*node);
    }
    if (node->is_array()) {
      for (Json& e : node->as_array()) pending.push_back(&e);
    } else if (node->is_object()) {
      for (auto& [name, member] : node->as_object()) pending.push_back(&member);
    }
  }
  return true;
}

}  // namespace qvl::base
