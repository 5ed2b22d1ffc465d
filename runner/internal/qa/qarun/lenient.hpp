// Stored QA records (proofs, reports) are read leniently by their field
// lists: a member that an editor or an older writer left out, or left of
// another kind, reads as its zero value instead of failing the record.
#pragma once

#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/base/json.hpp"
#include "platform/base/json_fields.hpp"

namespace qvl::qarun {

// Reads the members of `fields` that hold text, whole numbers or a list of
// text from `j` into `out`: text and numbers absent or of another kind as
// "" and 0, a list keeping only its text elements. Members of other types
// are left for the caller (`ReadLenientList` for lists of records).
template <class R, class... F>
void ReadLenient(const base::Json& j, R& out, const std::tuple<F...>& fields) {
  auto one = [&](const auto& f) {
    auto& v = out.*f.field;
    using M = std::remove_cvref_t<decltype(v)>;
    if constexpr (std::is_same_v<M, std::string>) {
      v = j.value(f.key, "");
    } else if constexpr (std::is_integral_v<M> && !std::is_same_v<M, bool>) {
      v = j.value(f.key, M{0});
    } else if constexpr (std::is_same_v<M, std::vector<std::string>>) {
      if (const base::Json* l = j.find(f.key); l != nullptr && l->is_array()) {
        for (const base::Json& e : l->as_array()) {
          if (e.is_string()) v.push_back(e.as_string());
        }
      }
    }
  };
  std::apply([&](const auto&... f) { (one(f), ...); }, fields);
}

// Appends to `out` each object element of the list `key` of `j`, read by
// `ReadLenient` with `fields`; anything else there is passed over.
template <class R, class... F>
void ReadLenientList(const base::Json& j, std::string_view key, std::vector<R>& out, const std::tuple<F...>& fields) {
  const base::Json* l = j.find(key);
  if (l == nullptr || !l->is_array()) return;
  for (const base::Json& e : l->as_array()) {
    if (!e.is_object()) continue;
    R r{};
    ReadLenient(e, r, fields);
    out.push_back(std::move(r));
  }
}

}  // namespace qvl::qarun
