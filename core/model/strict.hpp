// What the flows engine keeps of its own when it reads its documents.
//
// Every document the engine reads (flows, policies, block graphs, lane
// tables, run files) is mapped by base::ObjectMapper under `kRules`: a key
// that no record knows is refused at any depth, keys are matched to fields
// without regard to letter case (the Kelvin sign and the long s fold too; an
// exact match wins over a folded one, and the last member naming a field
// wins), a value of the wrong type is refused, and null leaves a field as it
// was. A record's reader is then a short list of its keys:
//
//   Result<> FromJSON(const Json& v, Offer& o) {
//     base::ObjectMapper m(v, "Offer", model::strict::kRules);
//     m.Map("id", o.id).Map("effects", o.effects).Map("egress", o.egress);
//     return m.Done();
//   }
//
// Messages: `json: unknown field "x"` and
// `json: cannot unmarshal <json type> into <Record.field> of type <type>`,
// in base's words for types (base::TypeWord: "string", "number", "list of
// string", ...), and `... into <Record> of type object` for a record.
//
// What is the engine's own: free-form values are normalised as the
// documents hold them (`Normalise`), a `List` remembers that it was never set
// (model.hpp), and a document is its first JSON value (`ReadDocument`).
#pragma once

#include <string_view>

#include "core/model/model.hpp"
#include "platform/base/error.hpp"
#include "platform/base/json.hpp"
#include "platform/base/json_map.hpp"

namespace qvl::model::strict {

// The engine's message for a value of the wrong type (see above).
[[nodiscard]] Error Mismatch(const base::Mismatch& m);

// The rules every record of the engine's documents is read with.
inline constexpr base::MapRules kRules{.strict = true, .fold_unicode = true, .mismatch = &Mismatch};

// A free-form value as the documents hold it: numbers as doubles, object
// members in ascending byte order of their keys (a repeated key keeps its
// last value), at every depth.
[[nodiscard]] Json Normalise(const Json& v);
// The same, in place.
void NormaliseInPlace(Json& v);
// Every value of `values` normalised in place.
void Normalise(Values& values);

// The first JSON value of a document and whether anything but white space
// follows it.
struct Document {
  Json value;
  bool trailing = false;
};

// Reads the first JSON value of `data`. Errors are the reader's own
// ("EOF" for empty input, "unexpected EOF", "invalid character ...").
[[nodiscard]] Result<Document> ReadDocument(std::string_view data);

// The record `T` read from the first JSON value of `data` by its FromJSON;
// anything after that value is refused. Every error reads
// "<what> does not parse" first.
template <class T>
[[nodiscard]] Result<T> ParseDocument(std::string_view data, std::string_view what) {
  auto doc = ReadDocument(data);
  if (!doc) return Fail(Wrapf(doc.error(), "{} does not parse", what));
  auto rec = model::FromJSON<T>(doc->value);
  if (!rec) return Fail(Wrapf(rec.error(), "{} does not parse", what));
  if (doc->trailing) return Failf("{} does not parse: trailing content after the document", what);
  return rec;
}

}  // namespace qvl::model::strict
