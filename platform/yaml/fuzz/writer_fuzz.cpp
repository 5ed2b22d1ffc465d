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
#include "platform/base/json_walk.hpp"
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
  return qvl::base::WalkValues(v, [](Json& node) {
    if (node.is_number()) {
      const double d = node.as_double();
      if (!(d - d == 0)) return false;
      node = Json(d == 0 ? 0.0 : d);
    } else if (node.is_string()) {
      if (!qvl::base::ValidUTF8(node.as_string())) return false;
    } else if (node.is_object()) {
      for (const auto& m : node.as_object()) {
        if (!qvl::base::ValidUTF8(m.first)) return false;
      }
      qvl::base::SortMembersKeepingLast(node.as_object());
    }
    return true;
  });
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
