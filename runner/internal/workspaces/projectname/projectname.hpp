// The name a person would use for a project, and the refusal of names that
// are really ids.
//
//   projectname::Clean("  My   Shop ")                 // "My Shop"
//   projectname::Clean("0123456789abcdef")             // "" (reads as an id)
//   auto n = projectname::Of("", "/home/me/shop-web", "");   // {"shop-web", "folder"}
#pragma once

#include <string>
#include <string_view>

#include "platform/base/json.hpp"

namespace qvl::projectname {

// A found name and where it came from: "given", "folder", "origin",
// "manifest", "readme", or "" when nothing gave one.
struct Name {
  std::string name;
  std::string source;
};

// `n` as the name route answers it; `source` left out when empty.
[[nodiscard]] base::Json ToJSON(const Name& n);

// The whole trimmed text is a UUID or 16 or more hexadecimal digits.
[[nodiscard]] bool LooksLikeID(std::string_view text);

// Runs of blanks made single, the ends trimmed, cut to 80 characters; ""
// for a text that reads as an id.
[[nodiscard]] std::string Clean(std::string_view text);

// The first of the given name, the folder's last element, the origin's
// repository name, a manifest's name and the readme's first heading that
// survives `Clean`. Reads files in the folder; never fails.
[[nodiscard]] Name Of(std::string_view given, std::string_view folder, std::string_view origin);

}  // namespace qvl::projectname
