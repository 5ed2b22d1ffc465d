// For tests: a small pure block that turns text into upper case, as the
// JSON draft definition an agent hands in, and its JavaScript source.
//
//   base::Json draft = qvl::blockwork::testing::UpperDraft({.version = "1.1.0"});
//   draft["task"] = "shout";  // further keys of a request go after these two
#pragma once

#include <string>
#include <string_view>

#include "platform/base/json.hpp"

namespace qvl::blockwork::testing {

// What may differ between the upper-case blocks of different tests.
struct Upper {
  std::string_view id = "text.upper";
  std::string_view version = "1.0.0";
  std::string_view side = "pure";
  // How many of its test cases ("abc", then "empty") it carries: one or two.
  int tests = 2;
};

// The upper-case block's definition.
inline base::Json UpperDefinition(const Upper& u = {}) {
  using base::Json;
  Json list = Json::array({Json::object({{"name", "abc"},
                                         {"in", Json::object({{"text", "abc"}})},
                                         {"expect", Json::object({{"upper", "ABC"}})}})});
  if (u.tests > 1) {
    list.push_back(Json::object(
        {{"name", "empty"}, {"in", Json::object({{"text", ""}})}, {"expect", Json::object({{"upper", ""}})}}));
  }
  return Json::object({{"id", std::string(u.id)},
                       {"name", "Upper case"},
                       {"version", std::string(u.version)},
                       {"kind", "deterministic"},
                       {"side", std::string(u.side)},
                       {"inputs", Json::array({Json::object({{"name", "text"}, {"type", "string"}})})},
                       {"outputs", Json::array({Json::object({{"name", "upper"}, {"type", "string"}})})},
                       {"metadata", Json::object({{"description", "Turns text into upper case letters"}})},
                       {"tests", std::move(list)}});
}

// The upper-case block's source.
inline constexpr std::string_view kUpperBody = "export function run(i) { return { upper: i.text.toUpperCase() }; }\n";

// The draft an agent hands in: the definition for `u` with `source`.
inline base::Json UpperDraft(const Upper& u = {}, std::string_view source = kUpperBody) {
  return base::Json::object({{"definition", UpperDefinition(u)}, {"source", std::string(source)}});
}

}  // namespace qvl::blockwork::testing
