// YAML flow and policy files turned into the equivalent JSON, through the
// one YAML reader.
#include <string>

#include "core/schema/schema.hpp"
#include "platform/base/json.hpp"
#include "platform/yaml/yaml.hpp"

namespace qvl::schema {

namespace {

constexpr std::string_view kTimestampMessage =
    "YAML timestamp scalars are not part of flow v0 — quote the string";

}  // namespace

Result<std::string> NormaliseYAML(std::string_view data) {
  auto tree = yaml::ToJSON(data);
  if (!tree) {
    if (Is(tree.error(), yaml::ErrTimestamp)) return Failf("does not normalise: {}", kTimestampMessage);
    return Fail(tree.error());
  }
  auto bytes = base::MarshalChecked(*tree, {.escape_html = false, .indent = 0});
  if (!bytes) return Fail(Wrap(bytes.error(), "does not normalise"));
  return *bytes;
}

}  // namespace qvl::schema
