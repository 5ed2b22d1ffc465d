#include "core/model/strict.hpp"

#include <algorithm>
#include <limits>
#include <vector>

#include <fmt/format.h>

#include "platform/base/json_members.hpp"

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
  std::vector<Json*> pending{&v};
  while (!pending.empty()) {
    Json* node = pending.back();
    pending.pop_back();
    switch (node->type()) {
      case Json::Type::kInt:
      case Json::Type::kUint: *node = Json(node->as_double()); break;
      case Json::Type::kArray:
        for (Json& e : node->as_array()) pending.push_back(&e);
        break;
      case Json::Type::kObject: {
        Json::Object& members = node->as_object();
        base::SortMembersKeepingLast(members);  // a repeated key keeps its last value
        for (auto& [name, member] : members) pending.push_back(&member);
        break;
      }
      default: break;
    }
  }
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
