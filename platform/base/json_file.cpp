/*
 * Reads a bounded file and parses it, keeping absence apart from failure.
 */
#include "platform/base/json_file.hpp"

#include "platform/base/files.hpp"

namespace qvl::base {

Result<std::optional<Json>> ReadObjectFile(const std::string& path, size_t max) {
  auto data = ReadFileLimit(path, max);
  if (!data) {
    if (Is(data.error(), ErrNotExist)) return std::optional<Json>();
    return Fail(data.error());
  }
  auto doc = Unmarshal(*data);
  // The parser's own error is dropped, so both cases give one message.
  if (!doc || !doc->is_object()) return Fail(Error("not a JSON object"));
  return std::optional<Json>(*std::move(doc));
}

}  // namespace qvl::base
