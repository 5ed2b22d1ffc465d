#include "core/model/strict.hpp"

#include <algorithm>
#include <limits>
#include <vector>

#include <fmt/format.h>

#include "platform/base/json_members.hpp"
#include "platform/base/json_walk.hpp"

namespace qvl::model::strict {

Error Mismatch(const base::Mismatch& m) {
  // The wording is base's; the place is the field's own key, and a record
  // that is not an object is named alone.
  if (m.Want().kind == base::JsonType::Kind::kRecord) return base::WrongTypeError(m.Got(), m.WantName(), "object");
  return base::WrongTypeError(m.Got(), fmt::format("{}.{}", m.Record(), m.Field()), base::TypeWord(m.Want()));
}

Json Normalise(const Json& v) {
  Json out = v;
  NormaliseInPlace(out);
  return out;
}

void NormaliseInPlace(Json& v) {
  // A value may nest as deep as the decoder allows; the walk keeps its own
  // list of what is left to visit instead of a stack frame per level.
  base::WalkValues(v, [](Json& node) {
    if (node.is_integer()) {
      node = Json(node.as_double());
    } else if (node.is_object()) {
      base::SortMembersKeepingLast(node.as_object());  // a repeated key keeps its last value
    }
  });
}

void Normalise(Values& values) {
  for (auto& [name, value] : values) NormaliseInPlace(value);
}

namespace {

bool IsJSONSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

Result<Document> ReadDocument(std::string_view data) {
  size_t end = 0;
  auto v = base::DecodeFirst(data, std::numeric_limits<size_t>::max(), &end);
  if (!v) return Fail(v.error());
  bool trailing = false;
  for (size_t j = end; j < data.size(); ++j) {
    if (!IsJSONSpace(data[j])) {
      trailing = true;
      break;
    }
  }
  return Document{std::move(*v), trailing};
}

}  // namespace qvl::model::strict
