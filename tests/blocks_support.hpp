// What the tests of the blocks through the built programs share: the
// definition of a small pure block that turns text into upper case, and
// its source.
#pragma once

#include <string>
#include <string_view>

#include "platform/base/json.hpp"

namespace qvl::e2e {

// The upper-case block's definition under `id`, with its first `tests`
// (one or two) test cases.
inline base::Json UpperDefinition(std::string_view id = "text.upper", int tests = 2) {
  using base::Json;
  Json list = Json::array({Json::object({{"name", "abc"},
                                         {"in", Json::object({{"text", "abc"}})},
                                         {"expect", Json::object({{"upper", "ABC"}})}}),
                           Json::object({{"name", "empty"},
                                         {"in", Json::object({{"text", ""}})},
                                         {"expect", Json::object({{"upper", ""}})}})});
  if (tests == 1) list = Json::array({list[0]});
  return Json::object({{"id", std::string(id)},
                       {"name", "Upper case"},
                       {"version", "1.0.0"},
                       {"kind", "deterministic"},
                       {"side", "pure"},
                       {"inputs", Json::array({Json::object({{"name", "text"}, {"type", "string"}})})},
                       {"outputs", Json::array({Json::object({{"name", "upper"}, {"type", "string"}})})},
                       {"metadata", Json::object({{"description", "Turns text into upper case letters"}})},
                       {"tests", std::move(list)}});
}

// The upper-case block's source.
inline constexpr std::string_view kUpperBody = "export function run(i) { return { upper: i.text.toUpperCase() }; }\n";

}  // namespace qvl::e2e
