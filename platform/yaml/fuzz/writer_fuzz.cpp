// Feeds arbitrary bytes to the YAML reader and, as text and as a JSON
// value, to the writer: whatever the writer writes reads back through the
// reader as the value it was given (object keys in order, the last of a
// repeated key kept, numbers compared as doubles).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/json.hpp"
#include "platform/base/json_members.hpp"
#include "platform/base/text.hpp"
#include "platform/yaml/writer.hpp"
#include "platform/yaml/yaml.hpp"

namespace {

void RequireWritten(bool ok) {
  if (!ok) std::abort();
}

// `v` in the form the reader gives: members sorted by key with the last of
// a repeat kept, numbers as doubles. False when a text is not valid UTF-8
// or a number is not finite, which the writer does not promise to keep.
bool Normalise(qvl::base::Json& v) {
  using qvl::base::Json;
  std::vector<Json*> pending{&v};
  while (!pending.empty()) {
    Json* node = pending.back();
    pending.pop_back();
    switch (node->type()) {
      case Json::Type::kInt:
      case Json::Type::kUint:
      case Json::Type::kDouble: {
        const double d = node->as_double();
        if (!(d - d == 0)) return false;
        *node = Json(d == 0 ? 0.0 : d);
        break;
      }
      case Json::Type::kString:
        if (!qvl::base::ValidUTF8(node->as_string())) return false;
        break;
      case Json::Type::kArray:
        for (Json& e : node->as_array()) pending.push_back(&e);
        break;
      case Json::Type::kObject: {
        Json::Object& members = node->as_object();
        for (const auto& m : members) {
          if (!qvl::base::ValidUTF8(m.first)) return false;
        }
        qvl::base::SortMembersKeepingLast(members);
        for (auto& [name, member] : members) pending.push_back(&member);
        break;
      }
      default: break;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qvl;
  const std::string_view in(reinterpret_cast<const char*>(data), size);

  (void)yaml::ToJSON(in);
  (void)yaml::Parse(in);
  (void)yaml::Documents(in, 8);

  if (base::ValidUTF8(in)) {
    auto back = yaml::ToJSON("k: " + yaml::Scalar(in) + "\n");
    RequireWritten(back && back->is_object() && back->find("k") != nullptr && back->find("k")->is_string() &&
                   back->find("k")->as_string() == in);
  }

  auto value = base::Unmarshal(in);
  if (!value) return 0;
  // A document too deep for the reader is not the writer's to keep.
  base::Json want = *value;
  if (!Normalise(want)) return 0;
  for (const yaml::Style& style : {yaml::Style{}, yaml::Style{.indent = 2, .literal = true}}) {
    const std::string text = yaml::WriteBlock(*value, style);
    auto back = yaml::ToJSON(text);
    if (!back && Is(back.error(), ErrTooLarge)) continue;
    RequireWritten(back.has_value());
    base::Json got = *back;
    RequireWritten(Normalise(got) && base::Marshal(got) == base::Marshal(want));
  }
  return 0;
}
