// A project's identity, the same wherever its folder lies: from its root
// commit and origin when it is a repository with a commit ("git"), else
// from the names in its file tree ("shape").
//
//   auto id = projectid::Of(ctx, "/home/me/app");   // {"3f2c...", "git"}
#pragma once

#include <string>
#include <string_view>

#include "platform/base/context.hpp"

namespace qvl::projectid {

struct Identity {
  std::string id;    // 64 lower-case hexadecimal digits
  std::string kind;  // "git" or "shape"
};

// The comparable form of an origin address: no scheme, no login, ':' made
// '/', no ".git", no outer '/', lower case.
[[nodiscard]] std::string normaliseRemote(std::string_view address);

// The digest of the sorted file and link names of `folder` (links with
// their targets), dependency and build folders left out.
[[nodiscard]] std::string Shape(const std::string& folder);

[[nodiscard]] Identity Of(const Context& ctx, const std::string& folder);

}  // namespace qvl::projectid
