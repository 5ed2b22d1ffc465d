// File names as answers carry them and requests give them back. A name is
// bytes: most are UTF-8 and travel as JSON text under their key (`path`),
// but a name that is not UTF-8 ("caf\xe9.txt") cannot be JSON text without
// losing bytes. Such a name keeps its key, as text with the bad bytes
// shown as U+FFFD for people, and gets a second key, the first one with
// "B64" after it (`pathB64`), holding its exact bytes in base64. Every
// route that takes a path takes that form back, so a name one answer lists
// is a name every route accepts.
//
//   gitrun::PutPath(j, "path", change.Path);          // {"path":"caf\ufffd.txt","pathB64":"Y2Fm6S50eHQ="}
//   auto p = gitrun::TakePath(r.Query("path"), r.Query("pathB64"), "path");
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/base/json.hpp"

namespace qvl::gitrun {

// What follows a key to name the key of the exact bytes.
inline constexpr std::string_view kBytesSuffix = "B64";

// Sets obj[key] to the name as text and, when it is not UTF-8,
// obj[key + "B64"] to its bytes in base64.
void PutPath(base::Json& obj, std::string_view key, std::string_view raw);

// Sets obj[key] to the names as a list of texts and, when any of them is
// not UTF-8, obj[key + "B64"] to a list of the same length: "" for a name
// that is UTF-8 (its text is exact), its bytes in base64 otherwise.
void PutPaths(base::Json& obj, std::string_view key, const std::vector<std::string>& raw);

// The bytes of a base64 name: the standard or the URL-safe alphabet, with
// or without padding. Refused (naming `key`) when it is not base64.
[[nodiscard]] Result<std::string> DecodePathBytes(std::string_view b64, std::string_view key);

// The name a request gives under `key`: the bytes of `b64` (the value of
// key + "B64") when that is not empty, else `text` as it came.
[[nodiscard]] Result<std::string> TakePath(std::string_view text, std::string_view b64, std::string_view key);

// The names a JSON body gives under `key` (a list of texts) followed by
// those under key + "B64" (a list of base64 names). Entries that are not
// texts are skipped, as before; a base64 entry that does not decode is
// refused.
[[nodiscard]] Result<std::vector<std::string>> TakePaths(const base::Json& body, std::string_view key);

}  // namespace qvl::gitrun
