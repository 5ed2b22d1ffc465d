// What a test reads of an HTTP answer with a JSON body: its status, the body
// decoded (null when it is not JSON) and the body as it came, with the
// lookups the checks make of it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/json.hpp"

namespace qvl::testutil {

struct JsonAnswer {
  int status = 0;
  base::Json body;
  std::string raw;

  // The answer of `status` whose body is `raw`.
  [[nodiscard]] static JsonAnswer Of(int status, std::string raw) {
    auto j = base::Unmarshal(raw);
    return JsonAnswer{status, j ? std::move(*j) : base::Json(), std::move(raw)};
  }

  // The text member `key` of the body; empty when it is no text.
  [[nodiscard]] std::string str(std::string_view key) const {
    const base::Json* v = base::Field(body, key);
    return v != nullptr && v->is_string() ? v->as_string() : "";
  }
  // The number member `key` of the body; -1 when it is no number.
  [[nodiscard]] int64_t num(std::string_view key) const {
    const base::Json* v = base::Field(body, key);
    return v != nullptr && v->is_number() ? v->as_int() : -1;
  }
  // The list member `key` of the body, each item as text ("?" for one that
  // is not); empty when it is no list.
  [[nodiscard]] std::vector<std::string> list(std::string_view key) const {
    std::vector<std::string> out;
    const base::Json* v = base::Field(body, key);
    if (v == nullptr || !v->is_array()) return out;
    for (size_t i = 0; i < v->size(); ++i) out.push_back((*v)[i].is_string() ? (*v)[i].as_string() : "?");
    return out;
  }
  // How many items the list member `key` of the body holds; 0 when it is
  // no list.
  [[nodiscard]] size_t count(std::string_view key) const {
    const base::Json* v = base::Field(body, key);
    return v != nullptr && v->is_array() ? v->size() : 0;
  }
};

}  // namespace qvl::testutil
