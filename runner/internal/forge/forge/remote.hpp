// A repository's default remote as the git routes report it, and the one
// parser of remote addresses. A password written into an address is never
// shown: `url` and `user` carry the login only.
//
//   auto r = qvl::forge::parseRemoteURL("https://ann@github.com/owner/repo.git");
//   // r.protocol "https", r.host "github.com", r.path "owner/repo", r.user "ann"
#pragma once

#include <string>
#include <string_view>

#include "platform/base/context.hpp"
#include "platform/base/json.hpp"

namespace qvl::forge {

// A parsed remote address.
struct ParsedRemote {
  // "https", "ssh", "file", "other" or "none".
  std::string protocol;
  std::string host;
  std::string path;
  // The login written in the address, without any password.
  std::string user;
};
[[nodiscard]] ParsedRemote parseRemoteURL(std::string_view raw);
// Without leading and trailing "/" and one trailing ".git".
[[nodiscard]] std::string trimGitSuffix(std::string_view p);
// `url` with a password in its user part removed ("https://ann@host/...").
[[nodiscard]] std::string redactRemoteURL(std::string_view url);

// The default remote of a repository (the part the git and forge code reads).
struct RemoteInfo {
  std::string Name;
  std::string URL;  // without a password
  std::string Protocol = "none";
  std::string Host;
  std::string Path;
  std::string User;  // left out of JSON when empty
  std::string Branch;
  std::string Upstream;
};
[[nodiscard]] base::Json ToJSON(const RemoteInfo& r);
// Never fails: a step that fails leaves its fields empty.
[[nodiscard]] RemoteInfo remoteInfoOf(const Context& ctx, std::string_view dir);

}  // namespace qvl::forge
