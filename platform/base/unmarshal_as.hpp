// Text read straight into a record: decoded, then mapped by the record's
// own FromJSON (json_map.hpp), with either step's error as it is.
//
//   auto spec = base::UnmarshalAs<Spec>(body);
//   if (!spec) return Fail(Wrap(spec.error(), "run spec"));
#pragma once

#include <string_view>

#include "platform/base/error.hpp"
#include "platform/base/json.hpp"
#include "platform/base/json_map.hpp"

namespace qvl::base {

// `text` decoded and read into a fresh `T` by its FromJSON: the decoder's
// error when the text is not JSON, else the one the reader of `T` gives.
template <class T>
[[nodiscard]] Result<T> UnmarshalAs(std::string_view text) {
  auto v = Unmarshal(text);
  if (!v) return Fail(v.error());
  T out{};
  if (auto r = FromJSON(*v, out); !r) return Fail(r.error());
  return out;
}

}  // namespace qvl::base
