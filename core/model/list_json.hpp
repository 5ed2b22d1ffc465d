// The JSON forms of the flows engine's record lists: a `List`, and a plain
// list of records.
//
// Kept out of model.hpp so that only the engine's encoders see it: code
// elsewhere that writes a `List` as the plain list it is keeps doing so.
#pragma once

#include <type_traits>
#include <vector>

#include "core/model/model.hpp"
#include "platform/base/json.hpp"

namespace qvl::model {

// A list that was never set is written as null; each item as its own JSON
// form, or as `Json` builds it for text and numbers.
template <class T>
[[nodiscard]] Json ToJSON(const List<T>& items) {
  if (items.IsNull()) return Json(nullptr);
  Json out = Json::array();
  for (const T& i : items) {
    if constexpr (std::is_constructible_v<Json, const T&>) {
      out.push_back(Json(i));
    } else {
      out.push_back(ToJSON(i));
    }
  }
  return out;
}

// A list of records, each as its own JSON form; [] when empty. What a
// `ToJSON(const std::vector<R>&)` of the engine returns.
template <class T>
[[nodiscard]] Json EncodeList(const std::vector<T>& items) {
  Json out = Json::array();
  for (const T& i : items) out.push_back(ToJSON(i));
  return out;
}

}  // namespace qvl::model
