// The one YAML reader: yaml-cpp stays inside this package's .cpp file.
//
// Two views of a document, both bounded: aliases let a few hundred bytes
// name billions of nodes, so every walk spends from a node budget that a
// document of its size could plausibly need, and past it fails with
// "yaml: document expands to too many nodes (aliases repeat too much)"
// (kind ErrTooLarge).
//
//   auto json = qvl::yaml::ToJSON("a: [1, x]\n");   // {"a":[1,"x"]}
//
//   auto doc = qvl::yaml::Parse("id: 0007\npaths: [a]\n");
//   if (const qvl::yaml::Node* id = doc->Find("id")) use(id->text);  // "0007"
//
// A fault says where it is and what is wrong there, in the document's
// terms: "yaml: line 2, column 1: end of sequence flow not found", "yaml:
// line 6, column 1046: nested too deep" (kind ErrTooLarge), "yaml: line 3,
// column 4: number 1e999999 is out of range".
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/base/json.hpp"

namespace qvl::yaml {

// An unquoted scalar that reads as a YAML timestamp ("2024-05-01",
// "2024-5-1T10:00:00Z"), which ToJSON does not turn into anything.
inline constexpr Sentinel ErrTimestamp{"yaml: timestamp scalar"};

// The first document of `data` as JSON. Scalars are resolved by the YAML 1.2
// core schema (quoted or "!!str" ones stay text); keys that are not text
// become text (1 -> "1", true -> "true", null -> "<nil>", 1e7 -> "1e+07");
// object members come out in ascending key order; an empty document is null.
// Failures: a repeated key ("yaml: line 3: mapping key \"a\" already defined
// at line 1"), an unquoted timestamp anywhere (ErrTimestamp), the node budget,
// a syntax fault.
[[nodiscard]] Result<base::Json> ToJSON(std::string_view data);

// A node of a document read as written: scalars keep their text, nothing is
// resolved, mapping pairs keep their order (and repeats).
struct Node {
  enum class Kind { kNull, kScalar, kSequence, kMap };
  Kind kind = Kind::kNull;
  // A scalar's text ("" for null).
  std::string text;
  // Sequence elements in order.
  std::vector<Node> items;
  // Mapping pairs in order, keys first.
  struct Pair;
  std::vector<Pair> members;

  [[nodiscard]] bool IsNull() const { return kind == Kind::kNull; }
  [[nodiscard]] bool IsScalar() const { return kind == Kind::kScalar; }
  [[nodiscard]] bool IsSequence() const { return kind == Kind::kSequence; }
  [[nodiscard]] bool IsMap() const { return kind == Kind::kMap; }
  // The value of the first pair whose key is a scalar with text `key`;
  // nullptr when there is none or this is not a mapping.
  [[nodiscard]] const Node* Find(std::string_view key) const;
};

// One key and its value in a mapping.
struct Node::Pair {
  Node first;
  Node second;
};

// The first document of `data` as a tree of nodes, aliases expanded within
// the node budget; an empty document is a null node. Failures: the node
// budget, a syntax fault.
[[nodiscard]] Result<Node> Parse(std::string_view data);

// How many documents `data` holds, counting no further than `cap` (a
// stream of empty documents ends there); an empty text has none. Failures:
// a syntax fault, a text over the size limit.
[[nodiscard]] Result<size_t> Documents(std::string_view data, size_t cap);
// The truth value of a scalar as YAML 1.1 spells it: y, yes, true, on and
// n, no, false, off, each lower-case, Capitalised or UPPER-CASE; nullopt for
// anything else (including any node that is not a scalar).
[[nodiscard]] std::optional<bool> Bool(const Node& n);

}  // namespace qvl::yaml
