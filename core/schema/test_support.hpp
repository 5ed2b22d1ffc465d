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

// A flow "reply" that opens with a pure constant `topic` ("refunds") and a
// model draft over it (a Draft from the topic); `more_blocks`, the blocks
// that follow as JSON array members, say what becomes of the draft.
inline std::string ReplyFlow(std::string_view more_blocks) {
  return std::string(R"({
  "name": "reply",
  "blocks": [
    {"name": "topic", "kind": "deterministic", "blade": "pure",
     "out": [{"name": "topic", "type": "string"}],
     "body": {"builtin": "const", "args": {"value": {"topic": "refunds"}}}},
    {"name": "draft", "kind": "non-deterministic", "blade": "effect", "capabilities": ["llm.infer"],
     "in": [{"name": "topic", "type": "string", "required": true}],
     "out": [{"name": "draft", "type": "Draft"}]},)") +
         std::string(more_blocks) + "\n  ]\n}";
}

}  // namespace qvl::schema::testing
