// Flows and policies: their records, strict parsing from JSON or YAML, the
// conversion of a flow block into a block definition, and `Issue`, the
// record of one broken law (the laws themselves are in laws.hpp).
//
// A flow is a named, ordered list of blocks; each block may take inputs
// from any block before it. A policy maps capability effect ids to "run",
// "gate" or "deny".
//
//   auto flow = qvl::schema::ParseFile("hello.flow.yaml", bytes);
//   if (!flow) return qvl::Fail(flow.error());    // "flow does not parse: ..."
//   for (const auto& b : flow->blocks) {
//     qvl::model::BlockDef def = qvl::schema::BlockDef(b);
//     ...
//   }
//
// Parsing never reads a file: callers pass the bytes. It fails as a whole.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/model/model.hpp"
#include "platform/base/error.hpp"
#include "platform/base/json.hpp"

namespace qvl::schema {

using base::Json;

// The builtin that computes a pure flow block.
struct Body {
  std::string builtin;  // "const", "template", "transform", "filter" or "module"
  model::Values args;   // the builtin's arguments (`value`, `template`, `map`, `list`, `field`, `equals`, `flow`)

  friend bool operator==(const Body&, const Body&) = default;
};

// One step of a flow. Its `name` is also its id.
struct Block {
  std::string name;
  std::string kind;   // one of the six kinds of model::CategoryOf
  std::string blade;  // the side: "pure" or "effect"
  std::vector<model::Port> in;
  std::vector<model::Port> out;
  std::vector<std::string> capabilities;    // effect ids, without scope or notes
  std::optional<model::CostSurface> cost;   // absent means free
  std::optional<Body> body;                 // the builtin of a pure block
  std::vector<model::TestCase> tests;       // examples run against the body

  friend bool operator==(const Block&, const Block&) = default;
};

// A named, ordered list of blocks.
struct Flow {
  std::string name;
  model::List<Block> blocks;

  friend bool operator==(const Flow&, const Flow&) = default;
};

// A policy table: capability effect id -> "run", "gate" or "deny". A
// capability without a rule is treated as "gate".
struct Policy {
  std::string name;
  std::map<std::string, std::string> rules;

  friend bool operator==(const Policy&, const Policy&) = default;
};

// One broken law: where ("graph", "flow", "block <id>", "blocks[0] x",
// "policy.rules[cap]") and what, as a sentence.
struct Issue {
  std::string path;
  std::string msg;

  // The path, ": " and the message.
  [[nodiscard]] std::string String() const;

  friend bool operator==(const Issue&, const Issue&) = default;
};

// The text form of an issue: path, ": ", message.
[[nodiscard]] std::string String(const Issue& issue);

// JSON forms, keys in declared order with the records' omissions.
[[nodiscard]] Json ToJSON(const Body& b);
[[nodiscard]] Json ToJSON(const Block& b);
[[nodiscard]] Json ToJSON(const Flow& f);
[[nodiscard]] Json ToJSON(const Policy& p);
[[nodiscard]] Json ToJSON(const Issue& i);

// Strict decoding of a record from a JSON value (rules of
// core/model/strict.hpp).
[[nodiscard]] Result<> FromJSON(const Json& v, Body& out);
[[nodiscard]] Result<> FromJSON(const Json& v, Block& out);
[[nodiscard]] Result<> FromJSON(const Json& v, Flow& out);
[[nodiscard]] Result<> FromJSON(const Json& v, Policy& out);

// The record `T` read from `v` as above.
template <class T>
[[nodiscard]] Result<T> FromJSON(const Json& v) {
  T out{};
  if (auto r = FromJSON(v, out); !r) return Fail(r.error());
  return out;
}

// Parses `data`, which must hold exactly one JSON flow document. Failures:
// "flow does not parse: <reader's message>" and
// "flow does not parse: trailing content after the document".
[[nodiscard]] Result<Flow> Parse(std::string_view data);

// As `Parse`; a path ending ".yaml" or ".yml" (case-sensitive) is first
// turned into JSON by `NormaliseYAML` (its failure reads
// "flow does not parse: <message>").
[[nodiscard]] Result<Flow> ParseFile(std::string_view path, std::string_view data);

// Parses a policy document with the same strictness as `Parse`. Failures:
// "policy does not parse: <message>" and
// "policy does not parse: trailing content after the document".
[[nodiscard]] Result<Policy> ParsePolicy(std::string_view data);

// As `ParseFile`, for policies.
[[nodiscard]] Result<Policy> ParsePolicyFile(std::string_view path, std::string_view data);

// JSON bytes equivalent to the first document of a YAML text. Scalars are
// resolved by the YAML 1.2 core schema; an unquoted timestamp anywhere
// fails with "does not normalise: YAML timestamp scalars are not part of
// flow v0 — quote the string"; keys that are not text become text (1 ->
// "1", true -> "true", null -> "<nil>"); an infinite or NaN number fails
// with "does not normalise: <writer's message>"; an empty document gives
// "null". A YAML syntax fault is returned with the YAML reader's message.
[[nodiscard]] Result<std::string> NormaliseYAML(std::string_view data);

// The inner flow of a module body from the value of its `flow` argument
// (null when absent): null fails with "module: body.args.flow is required";
// any other value is read as `Parse` reads a document, with its failures.
[[nodiscard]] Result<Flow> SubFlow(const Json& value);

// As `SubFlow`, with the same answers, for a value already as the documents
// hold it (model::strict::Normalise), as the `flow` argument of a body
// decoded here is: the value is taken apart rather than copied, and the
// arguments of the flow's bodies are moved out of it, not normalised again.
// A module that reads its inner flow so, level by level, does work in
// proportion to the document however deep its modules nest, where copying
// and normalising at each level went over every level below it again.
[[nodiscard]] Result<Flow> TakeSubFlow(Json&& value);

// The block definition of a flow block: id and name from `name`, version
// "0.0.0", category from the kind table, side from `blade`, empty (set)
// port and reference lists when absent, a "free" cost when it has none,
// one capability per effect id. Never fails.
[[nodiscard]] model::BlockDef BlockDef(const Block& block);

}  // namespace qvl::schema
