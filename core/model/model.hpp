// Block definitions and block graphs: the records every part of the flows
// engine shares, with their JSON forms.
//
// A `BlockDef` is one typed block (its ports, side, cost surface, effect
// capabilities, example tests and references to other blocks); a
// `BlockGraph` is a set of them with one root. Records are plain values:
// lists and maps are owned by the record and copied with it. Text is UTF-8
// and compared byte for byte.
//
// JSON forms follow one rule set: keys in the record's declared order, some
// keys left out when empty, every other key always written. An always-written
// list that was never set is written as null, an empty one as []: `List<T>`
// carries that difference (see below).
//
//   qvl::model::BlockDef def;
//   def.id = "tax.for";
//   def.kind = "deterministic";
//   def.category = std::string(qvl::model::CategoryOf(def.kind));  // "logic"
//   def.side = "pure";
//   def.inputs.push_back({.name = "discounted", .type = "Money", .required = true});
//   qvl::base::Json j = qvl::model::ToJSON(def);
//   auto back = qvl::model::FromJSON<qvl::model::BlockDef>(j);   // strict
//   if (!back) return qvl::Fail(back.error());
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/base/json.hpp"
#include "platform/base/json_map.hpp"

namespace qvl::model {

using base::Json;

// A list field that is always written in JSON. It is a std::vector in every
// respect; `unset` marks a list that was never set (absent or null in the
// document it was read from), which is written as null while it stays empty.
// Lists built in code are set: an empty one is written as [].
template <class T>
struct List : std::vector<T> {
  using std::vector<T>::vector;
  List() = default;
  List(std::vector<T> v) : std::vector<T>(std::move(v)) {}  // NOLINT(google-explicit-constructor)

  // True when the list was never set; only meaningful while it is empty.
  bool unset = false;

  // A list that was never set (written as null).
  [[nodiscard]] static List Unset() {
    List l;
    l.unset = true;
    return l;
  }
  // True when this list is written as null.
  [[nodiscard]] bool IsNull() const { return unset && this->empty(); }
};

}  // namespace qvl::model

namespace qvl::base {
// A `List` reads like the list it is.
template <class T>
struct JsonTypeOf<model::List<T>> : JsonTypeOf<std::vector<T>> {};
}  // namespace qvl::base

namespace qvl::model {

// A map of free-form JSON values keyed by text, iterated (and written) in
// ascending byte order of its keys: test inputs and outputs, metadata,
// builtin arguments.
using Values = std::map<std::string, Json>;

// One input or output of a block, or one field of a record-typed port.
struct Port {
  std::string name;         // unique among the block's inputs, and among its outputs
  std::string type;         // "string", or a record type name such as "Ticket"; matched exactly
  bool required = false;    // for an input: planning reports a gap unless a producer feeds it
  std::string description;  // free text for people; never hashed
  std::vector<Port> fields; // the fields of a record-typed port (records are flat)

  friend bool operator==(const Port&, const Port&) = default;
};

// A reference from one block of a graph to another.
struct BlockRef {
  std::string kind;  // "uses" (a producer feeding this block) or "contains" (a part of it)
  std::string to;    // the referenced block's `id`; in a hashed graph, its content hash
  std::string as;    // an alias; hashed, otherwise unused

  friend bool operator==(const BlockRef&, const BlockRef&) = default;
};

// The price of one run, in the surface's currency.
struct FixedCost {
  double amount = 0;

  friend bool operator==(const FixedCost&, const FixedCost&) = default;
};

// A price per counted unit.
struct MeteredCost {
  std::string unit;          // what is counted: "1K tokens", "read", "request"
  double unitPrice = 0;      // price of one unit
  double includedUnits = 0;  // units that cost nothing

  friend bool operator==(const MeteredCost&, const MeteredCost&) = default;
};

// What running a block costs.
struct CostSurface {
  std::string model;                   // "free", "fixed", "metered", or empty (unstated)
  std::string currency;                // currency code such as "USD"
  std::optional<FixedCost> fixed;      // present for the "fixed" model
  std::optional<MeteredCost> metered;  // present for the "metered" model
  std::string notes;                   // free text; never hashed

  friend bool operator==(const CostSurface&, const CostSurface&) = default;
};

// One kind of effect a block may cause.
struct Capability {
  std::string effect;  // abstract effect id, family "." action: "llm.infer", "sql.read"
  std::string scope;   // "class:<name>" (a neutral capability class) or a resource scope
  std::string notes;   // free text; never hashed

  friend bool operator==(const Capability&, const Capability&) = default;
};

// An example a pure block must reproduce. `in` and `expect` are absent
// (written null) when never set; numbers inside them are doubles.
struct TestCase {
  std::string name;
  std::optional<Values> in;      // input port name -> value
  std::optional<Values> expect;  // output port name -> value

  friend bool operator==(const TestCase&, const TestCase&) = default;
};

// One block of a block graph, and the common form of every flow block.
struct BlockDef {
  std::string id;        // identity within the graph, named by `BlockRef::to`
  std::string name;      // display name
  std::string version;   // version text of the definition
  std::string category;  // "resource" or "logic" (fixed by the kind), or empty
  std::string kind;      // one of the six kinds of `CategoryOf`
  std::string side;      // "pure" or "effect"
  List<Port> inputs;
  List<Port> outputs;
  List<BlockRef> refs;
  CostSurface cost;
  Values metadata;                        // free-form facts such as "description"
  std::vector<TestCase> tests;            // examples a pure block must reproduce
  std::string language;                   // the language of a coded body ("javascript")
  std::string entrypoint;                 // "./path#function" of a coded body
  std::vector<Capability> capabilities;   // the effect surface of an effect block
  std::string hash;                       // "sha256:<hex>", filled in by graph hashing

  friend bool operator==(const BlockDef&, const BlockDef&) = default;
};

// A set of block definitions joined by references, with one root.
struct BlockGraph {
  std::string id;
  std::string root;  // the `id` of the block the graph serves; planning starts there
  List<BlockDef> blocks;

  friend bool operator==(const BlockGraph&, const BlockGraph&) = default;
};

// The category of a kind in the fixed kind table ("compute", "data",
// "repository", "integration" -> "resource"; "deterministic",
// "non-deterministic" -> "logic"), or empty for a kind outside it.
[[nodiscard]] std::string_view CategoryOf(std::string_view kind);

// The non-deterministic effect family ("entropy", "human" or "llm") that an
// effect id belongs to (its text before the first dot, or the whole id),
// or empty when it belongs to none.
[[nodiscard]] std::string_view NonDeterministicFamily(std::string_view effect);

// JSON forms, keys in declared order with the omissions of each record.
[[nodiscard]] Json ToJSON(const Port& p);
[[nodiscard]] Json ToJSON(const BlockRef& r);
[[nodiscard]] Json ToJSON(const FixedCost& c);
[[nodiscard]] Json ToJSON(const MeteredCost& c);
[[nodiscard]] Json ToJSON(const CostSurface& c);
[[nodiscard]] Json ToJSON(const Capability& c);
[[nodiscard]] Json ToJSON(const TestCase& t);
[[nodiscard]] Json ToJSON(const BlockDef& d);
[[nodiscard]] Json ToJSON(const BlockGraph& g);
// A map of values as a JSON object, keys ascending.
[[nodiscard]] Json ToJSON(const Values& v);

// Strict decoding of a record from a JSON value (the rules of
// core/model/strict.hpp): a key that no record knows is refused at any depth
// ("json: unknown field \"x\""), keys match fields without regard to letter
// case, a value of the wrong type is refused, and null leaves a field unset.
// Free-form values are normalised as the documents hold them: numbers become
// doubles and object keys ascend. Lists a document leaves out stay unset.
[[nodiscard]] Result<> FromJSON(const Json& v, Port& out);
[[nodiscard]] Result<> FromJSON(const Json& v, BlockRef& out);
[[nodiscard]] Result<> FromJSON(const Json& v, FixedCost& out);
[[nodiscard]] Result<> FromJSON(const Json& v, MeteredCost& out);
[[nodiscard]] Result<> FromJSON(const Json& v, CostSurface& out);
[[nodiscard]] Result<> FromJSON(const Json& v, Capability& out);
[[nodiscard]] Result<> FromJSON(const Json& v, TestCase& out);
[[nodiscard]] Result<> FromJSON(const Json& v, BlockDef& out);
[[nodiscard]] Result<> FromJSON(const Json& v, BlockGraph& out);

// A `List` reads as a list; null empties it and marks it unset.
template <class T>
[[nodiscard]] Result<> FromJSON(const Json& v, List<T>& out) {
  out.unset = v.is_null();
  return base::FromJSON(v, static_cast<std::vector<T>&>(out));
}

// The record `T` read from `v` as above.
template <class T>
[[nodiscard]] Result<T> FromJSON(const Json& v) {
  T out{};
  if (auto r = FromJSON(v, out); !r) return Fail(r.error());
  return out;
}

// Decodes the first JSON value of `data` into a block graph, strictly as
// `FromJSON`; whatever follows that value is ignored. The error is the
// reader's own message ("EOF" for empty input, "json: unknown field ...").
[[nodiscard]] Result<BlockGraph> DecodeGraph(std::string_view data);

}  // namespace qvl::model
