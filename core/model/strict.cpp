#include "core/model/strict.hpp"

#include <limits>
#include <map>

#include <fmt/format.h>

namespace qvl::model::strict {

Error Mismatch(const base::Mismatch& m) {
  // The wording is base's; the place is the field's own key, and a record
  // that is not an object is named alone.
  if (m.Want().kind == base::JsonType::Kind::kRecord) return base::WrongTypeError(m.Got(), m.WantName(), "object");
  return base::WrongTypeError(m.Got(), fmt::format("{}.{}", m.Record(), m.Field()), base::TypeWord(m.Want()));
}

Json Normalise(const Json& v) {
  switch (v.type()) {
    case Json::Type::kInt:
    case Json::Type::kUint: return Json(v.as_double());
    case Json::Type::kArray: {
      Json out = Json::array();
      for (const Json& e : v.as_array()) out.push_back(Normalise(e));
      return out;
    }
    case Json::Type::kObject: {
      std::map<std::string, const Json*> sorted;
      for (const auto& [name, member] : v.items()) sorted[name] = &member;
      Json out = Json::object();
      out.as_object().reserve(sorted.size());
      for (const auto& [k, e] : sorted) out.as_object().emplace_back(k, Normalise(*e));
      return out;
    }
    default: return v;
  }
}

void Normalise(Values& values) {
  for (auto& [name, value] : values) value = Normalise(value);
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
