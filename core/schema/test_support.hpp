// What the tests of the flow readers' users share.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "core/schema/schema.hpp"

namespace qvl::schema::testing {

// The flow `doc` describes; an empty flow, with the test failed, when it
// does not parse.
inline Flow MustParse(std::string_view doc) {
  auto f = Parse(doc);
  EXPECT_TRUE(f.has_value()) << f.error().Message();
  return f.value_or(Flow{});
}

// A flow "greet" of a pure prefix (a constant `who` giving `who_value`, an
// object holding "name", and a template greeting that name), a gated effect,
// then a pure block after the gate.
inline std::string GatedFlow(std::string_view who_value) {
  return std::string(R"({
  "name": "greet",
  "blocks": [
    {"name": "who", "kind": "deterministic", "blade": "pure",
     "out": [{"name": "name", "type": "string"}],
     "body": {"builtin": "const", "args": {"value": )") +
         std::string(who_value) + R"(}}},
    {"name": "hello", "kind": "deterministic", "blade": "pure",
     "in": [{"name": "name", "type": "string", "required": true}],
     "out": [{"name": "text", "type": "string"}],
     "body": {"builtin": "template", "args": {"template": "Hello {name}!"}}},
    {"name": "send", "kind": "integration", "blade": "effect", "capabilities": ["net.http"],
     "in": [{"name": "text", "type": "string", "required": true}],
     "out": [{"name": "receipt", "type": "Receipt"}]},
    {"name": "after", "kind": "deterministic", "blade": "pure",
     "in": [{"name": "receipt", "type": "Receipt", "required": true}]}
  ]
})";
}

}  // namespace qvl::schema::testing
