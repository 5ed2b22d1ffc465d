// A repository's default remote as the git routes report it, and the one
// parser of remote addresses. A password written into an address is never
// shown: `url` and `user` carry the login only.
//
//   auto r = qvl::forge::parseRemoteURL("https://ann@github.com/owner/repo.git");
//   // r.protocol "https", r.host "github.com", r.path "owner/repo", r.user "ann"
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.hpp"

#include "platform/base/context.hpp"
#include "platform/base/json.hpp"

namespace qvl::forge {

struct GitHubAccount;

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

// One public key of the person's SSH folder.
struct SSHKey {
  std::string Path;
  std::string Type;
  std::string PublicKey;
  std::string Comment;  // left out of JSON when empty
};
[[nodiscard]] base::Json ToJSON(const SSHKey& k);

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
  std::vector<std::string> Helpers;
  std::vector<SSHKey> SSHKeys;
  bool SSHAgent = false;
  std::string AmbientLogin;  // left out of JSON when empty
  // Filled only by callers that ask the account store: the forge account
  // chosen for this remote and how it was chosen ("pinned", "only",
  // "probe", "default"). Both left out of JSON when absent.
  std::shared_ptr<const GitHubAccount> Account;
  std::string AccountSource;
};
[[nodiscard]] base::Json ToJSON(const RemoteInfo& r);
// Never fails: a step that fails leaves its fields empty.
[[nodiscard]] RemoteInfo remoteInfoOf(const Context& ctx, std::string_view dir);

// The credential helpers git would ask for `host` (the one configured for
// its URL, else every configured one).
[[nodiscard]] std::vector<std::string> credentialHelpersFor(const Context& ctx, std::string_view dir,
                                                            std::string_view host);
// The login git's credential helpers already hold for an https host; the
// password of their answer is dropped unread.
[[nodiscard]] std::string ambientLoginFor(const Context& ctx, std::string_view dir, std::string_view host,
                                          std::string_view protocol);
// The public keys in ~/.ssh, in name order.
[[nodiscard]] std::vector<SSHKey> publicSSHKeys();
[[nodiscard]] Result<SSHKey> readPublicKey(const std::string& path);
// A tool's message joined to its error: "message: error".
[[nodiscard]] Error gitFailure(std::string_view text, const Error& err);
// The credential helper git uses here. Only macOS brings a helper that
// keeps tokens (the keychain); elsewhere a missing helper is an error, so
// that an export never reports a token stored when nothing kept it.
[[nodiscard]] Result<std::string> ensureCredentialHelper(const Context& ctx, std::string_view dir);
// The machine's key ~/.ssh/id_ed25519: read when its public half exists
// (never replaced), else made with ssh-keygen (no passphrase, comment
// "quorvel@<host name>"). `created` says which.
struct GeneratedKey {
  SSHKey key;
  bool created = false;
};
[[nodiscard]] Result<GeneratedKey> generateSSHKey(const Context& ctx);
// Hands a token to git's credential helper (on git's standard input) and
// checks that the helper gives it back; the helper's name.
[[nodiscard]] Result<std::string> saveToken(const Context& ctx, std::string_view dir, std::string_view host,
                                            std::string_view login, std::string_view token);

}  // namespace qvl::forge
