// The one YAML writer: a JSON value as a block-style YAML document indented
// by four spaces, for files people read and commit (the feature map, QA
// scenarios). Reading stays with the reader in yaml.hpp.
//
//   base::Json doc = {{"version", 1}, {"features", base::Json::array()}};
//   std::string text = qvl::yaml::WriteBlock(doc);
//   // version: 1
//   // features: []
//
// Objects are written in their member order, one "key: value" a line; a
// nested object or list goes on the lines below its key, four spaces in; a
// list item is "- " followed by the item, an object item's later keys lined
// up under its first. Empty lists and objects are "[]" and "{}". Text is
// written plain when it reads back as the same text, else double-quoted with
// escapes; numbers are the shortest decimal that reads back to the same value.
#pragma once

#include <string>

#include "platform/base/json.hpp"

namespace qvl::yaml {

// `v` as a YAML document ending in a line feed. A scalar at the top is one
// line; null is "null".
[[nodiscard]] std::string WriteBlock(const base::Json& v);

// How `WriteBlock` lays a document out.
struct Style {
  int indent = 4;        // spaces per nesting level of an object's members
  bool literal = false;  // multi-line text as literal blocks ("|") where it reads back the same
};

// `v` written as above under `style`.
[[nodiscard]] std::string WriteBlock(const base::Json& v, const Style& style);

// `s` as a YAML scalar: plain when a reader would take it back as this very
// text (not a number, truth value or null, no indicator in the way), else
// double-quoted.
[[nodiscard]] std::string Scalar(std::string_view s);

}  // namespace qvl::yaml
