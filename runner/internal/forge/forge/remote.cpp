/*
 * Reads what git and ssh on this machine say about a folder's remote, and sets up the two ways to
 * sign in: an SSH key or a token kept by git's credential helper. `remoteInfoOf` gathers the
 * picture by splitting the remote address and then asking git and the home folder for helpers,
 * login and keys. `generateSSHKey` and `saveToken` change the machine, and both read their result
 * back before reporting success. Lookups for the picture answer empty on failure, while the
 * changing calls return an error.
 */
#include "runner/internal/forge/forge/remote.hpp"

#include <unistd.h>

#include <algorithm>

#include "platform/base/files.hpp"
#include "platform/base/json_fields.hpp"
#include "platform/base/text.hpp"
#include "platform/proc/proc.hpp"
#include "runner/internal/forge/forge/accounts.hpp"
#include "runner/internal/git/gitrepo/lookups.hpp"
#include "runner/internal/git/gitrun/gitrun.hpp"

namespace qvl::forge {

// Slashes go before the suffix is tested, otherwise "/owner/repo.git/" would keep its ".git". It
// gives "owner/repo".
std::string trimGitSuffix(std::string_view p) {
  while (!p.empty() && p.front() == '/') p.remove_prefix(1);
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  if (base::HasSuffix(p, ".git")) p.remove_suffix(4);
  return std::string(p);
}

namespace {

// The login of a user part, without a password after ":".
std::string loginOf(std::string_view user) { return std::string(user.substr(0, user.find(':'))); }

}  // namespace

ParsedRemote parseRemoteURL(std::string_view raw) {
  const std::string s = base::TrimSpace(raw);
  ParsedRemote r;
  if (s.empty()) {
    r.protocol = "none";
    return r;
  }
  auto hostAndPath = [&](std::string_view rest, bool drop_port) {
    // An "@" counts as the end of the user part only before the first slash; later ones belong to
    // the path.
    if (const size_t at = rest.find('@'); at != std::string_view::npos && at < rest.find('/')) {
      r.user = loginOf(rest.substr(0, at));
      rest.remove_prefix(at + 1);
    }
    const size_t slash = rest.find('/');
    std::string_view host = rest.substr(0, slash);
    if (drop_port) host = host.substr(0, host.find(':'));
    r.host = std::string(host);
    r.path = slash == std::string_view::npos ? "" : trimGitSuffix(rest.substr(slash + 1));
  };
  if (base::HasPrefix(s, "https://") || base::HasPrefix(s, "http://")) {
    // Plain http is reported as "https" too, so `protocol` names the way of signing in, not the
    // exact scheme.
    r.protocol = "https";
    hostAndPath(std::string_view(s).substr(s.find("//") + 2), false);
    return r;
  }
  if (base::HasPrefix(s, "ssh://")) {
    r.protocol = "ssh";
    hostAndPath(std::string_view(s).substr(6), true);
    return r;
  }
  // A local path is kept as written, ".git" included. Testing it before the short form keeps
  // "./a@b:c" a path.
  if (base::HasPrefix(s, "file://") || base::HasPrefix(s, "/") || base::HasPrefix(s, ".")) {
    r.protocol = "file";
    r.path = std::string(base::TrimPrefix(s, "file://"));
    return r;
  }
  if (const size_t at = s.find('@'); at != std::string::npos && s.find(':', at) != std::string::npos) {
    const size_t colon = s.find(':', at);
    r.protocol = "ssh";
    r.user = loginOf(std::string_view(s).substr(0, at));
    r.host = s.substr(at + 1, colon - at - 1);
    r.path = trimGitSuffix(std::string_view(s).substr(colon + 1));
    return r;
  }
  r.protocol = "other";
  r.path = s;
  return r;
}

constexpr auto kSSHKeyFields =
    base::JsonFields(base::Key("path", &SSHKey::Path), base::Key("type", &SSHKey::Type),
                     base::Key("publicKey", &SSHKey::PublicKey), base::OmitEmpty("comment", &SSHKey::Comment));
base::Json ToJSON(const SSHKey& k) { return base::EncodeFields(k, kSSHKeyFields); }

base::Json ToJSON(const RemoteInfo& r) {
  base::Json j = base::Json::object();
  j["name"] = r.Name;
  j["url"] = r.URL;
  j["protocol"] = r.Protocol;
  j["host"] = r.Host;
  j["path"] = r.Path;
  // A token written as the login is shown as the address shows it.
  if (!r.User.empty()) j["user"] = gitrepo::shownLogin(r.User);
  j["branch"] = r.Branch;
  j["upstream"] = r.Upstream;
  base::Json helpers = base::Json::array();
  for (const auto& h : r.Helpers) helpers.push_back(base::Json(h));
  j["helpers"] = std::move(helpers);
  base::Json keys = base::Json::array();
  for (const auto& k : r.SSHKeys) keys.push_back(ToJSON(k));
  j["sshKeys"] = std::move(keys);
  j["sshAgent"] = r.SSHAgent;
  if (!r.AmbientLogin.empty()) j["ambientLogin"] = r.AmbientLogin;
  if (r.Account) j["account"] = ToJSON(*r.Account);
  if (!r.AccountSource.empty()) j["accountSource"] = r.AccountSource;
  return j;
}

// With no remote, `Host` and `Protocol` stay empty and the rest is still filled. The address must
// be parsed before the helper and login lookups, which depend on its host and protocol.
RemoteInfo remoteInfoOf(const Context& ctx, std::string_view dir) {
  RemoteInfo info;
  info.Name = gitrepo::defaultRemote(ctx, dir);
  if (!info.Name.empty()) {
    gitrun::Text url = gitrun::gitOut(ctx, dir, gitrun::kDefaultTimeout, {"remote", "get-url", info.Name});
    if (url) {
      const ParsedRemote p = parseRemoteURL(url.text);
      // The parts come from the raw address, but only the redacted one is kept, since an address
      // can carry a password.
      info.URL = gitrepo::redactRemoteURL(url.text);
      info.Protocol = p.protocol;
      info.Host = p.host;
      info.Path = p.path;
      info.User = p.user;
    }
  }
  if (auto b = gitrepo::headBranch(ctx, dir)) info.Branch = *b;
  info.Upstream = gitrepo::upstreamOf(ctx, dir);
  info.Helpers = credentialHelpersFor(ctx, dir, info.Host);
  info.AmbientLogin = ambientLoginFor(ctx, dir, info.Host, info.Protocol);
  info.SSHKeys = publicSSHKeys();
  // Says only that the variable is set; the agent itself is not contacted.
  info.SSHAgent = !proc::Getenv("SSH_AUTH_SOCK").empty();
  return info;
}

namespace {

std::vector<std::string> nonBlankLines(std::string_view text) {
  std::vector<std::string> out;
  for (const auto& l : base::Split(text, "\n")) {
    std::string t = base::TrimSpace(l);
    if (!t.empty()) out.push_back(std::move(t));
  }
  return out;
}

// "ssh-ed25519 AAAA me at home" gives type "ssh-ed25519" and comment "me at home". `PublicKey`
// keeps the whole line, not just the second word.
SSHKey keyOf(const std::string& path, const std::string& trimmed) {
  const auto words = base::Fields(trimmed);
  SSHKey k;
  k.Path = path;
  k.Type = words.empty() ? "" : words[0];
  k.PublicKey = trimmed;
  if (words.size() > 2) k.Comment = base::Join(std::vector<std::string>(words.begin() + 2, words.end()), " ");
  return k;
}

}  // namespace

// Helpers that git matches to the host's https address win. Without a host or a match, the general
// `credential.helper` values are used.
std::vector<std::string> credentialHelpersFor(const Context& ctx, std::string_view dir, std::string_view host) {
  if (!host.empty()) {
    gitrun::Text t = gitrun::gitOut(ctx, dir, gitrun::kDefaultTimeout,
                                    {"config", "--get-urlmatch", "credential.helper", "https://" + std::string(host)});
    if (t) {
      auto lines = nonBlankLines(t.text);
      if (!lines.empty()) return lines;
    }
  }
  gitrun::Text all = gitrun::gitOut(ctx, dir, gitrun::kDefaultTimeout, {"config", "--get-all", "credential.helper"});
  return all ? nonBlankLines(all.text) : std::vector<std::string>{};
}

// Asks git's helpers for a credential and keeps only its username. The blank line at the end of
// the input closes the description.
std::string ambientLoginFor(const Context& ctx, std::string_view dir, std::string_view host,
                            std::string_view protocol) {
  if (host.empty() || protocol != "https") return "";
  gitrun::Exec e = gitrun::gitExecInput(ctx, dir, gitrun::kDefaultTimeout, {}, {"credential", "fill"},
                                        "protocol=https\nhost=" + std::string(host) + "\n\n");
  std::string login;
  if (e) {
    for (const auto& l : base::Split(e.out, "\n")) {
      if (base::HasPrefix(l, "username=")) {
        login = base::TrimSpace(std::string_view(l).substr(9));
        break;
      }
    }
  }
  std::fill(e.out.begin(), e.out.end(), '\0');  // the password line goes with it
  return login;
}

std::vector<SSHKey> publicSSHKeys() {
  std::vector<SSHKey> keys;
  auto home = base::UserHomeDir();
  if (!home) return keys;
  auto files = base::Glob(base::Join(*home, ".ssh", "*.pub"));
  if (!files) return keys;
  // Sorted so that the order does not depend on how the folder was listed.
  std::sort(files->begin(), files->end());
  for (const auto& f : *files) {
    auto text = base::ReadFileLimit(f, 64 * 1024);
    if (!text) continue;
    const std::string t = base::TrimSpace(*text);
    if (!t.empty()) keys.push_back(keyOf(f, t));
  }
  return keys;
}

// Unlike `publicSSHKeys`, which skips what it cannot read, this reports it. A key needs at least a
// type and the key itself, hence two words.
Result<SSHKey> readPublicKey(const std::string& path) {
  auto text = base::ReadFileLimit(path, 64 * 1024);
  if (!text) return Fail(text.error());
  const std::string t = base::TrimSpace(*text);
  if (base::Fields(t).size() < 2) return Fail(Error("unreadable public key at " + path, ErrInvalid));
  return keyOf(path, t);
}

// An existing "id_ed25519.pub" is returned with `created` false and ssh-keygen is not run, so
// calling this twice gives the same key.
Result<GeneratedKey> generateSSHKey(const Context& ctx) {
  auto home = base::UserHomeDir();
  if (!home) return Fail(home.error());
  const std::string dir = base::Join(*home, ".ssh");
  const std::string key = base::Join(dir, "id_ed25519");
  if (base::Exists(key + ".pub")) {
    auto k = readPublicKey(key + ".pub");
    if (!k) return Fail(k.error());
    return GeneratedKey{.key = std::move(*k), .created = false};
  }
  if (auto r = base::MkdirAll(dir, 0700); !r) return Fail(r.error());
  char host[256] = {};
  // One byte is held back because a cut-off host name need not be terminated; the zeroed buffer
  // then ends it. Without a name the key comment is just "quorvel@".
  if (::gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
  proc::Command cmd;
  cmd.argv = {"ssh-keygen", "-t", "ed25519", "-N", "", "-f", key, "-C", "quorvel@" + std::string(host)};
  cmd.timeout = std::chrono::seconds(30);
  auto out = proc::Run(ctx, cmd);
  if (!out) return Fail(out.error());
  // A timeout counts as a failure whatever the exit code says.
  if (out->exit_code != 0 || out->timed_out) {
    return Fail(gitFailure(base::TrimSpace(out->err), Error(proc::ExitText(*out))));
  }
  auto k = readPublicKey(key + ".pub");
  if (!k) return Fail(k.error());
  return GeneratedKey{.key = std::move(*k), .created = true};
}

Error gitFailure(std::string_view text, const Error& err) {
  if (text.empty()) return err;
  return Wrap(err, text);
}

// The first configured helper is named. With none, macOS gets its keychain helper in the global
// configuration, so this applies to the person's other repositories too; elsewhere it fails,
// because an approved token would be kept nowhere.
Result<std::string> ensureCredentialHelper(const Context& ctx, std::string_view dir) {
  gitrun::Text t = gitrun::gitOut(ctx, dir, gitrun::kDefaultTimeout, {"config", "--get-all", "credential.helper"});
  if (t) {
    if (auto lines = nonBlankLines(t.text); !lines.empty()) return lines.front();
  }
#if defined(__APPLE__)
  if (gitrun::Text set = gitrun::gitOut(ctx, dir, gitrun::kDefaultTimeout,
                                        {"config", "--global", "credential.helper", "osxkeychain"});
      !set) {
    return Fail(*set.error);
  }
  return std::string("osxkeychain");
#else
  return Fail(Error(
      "git has no credential helper on this system, so nothing could keep the token: configure one "
      "(git config --global credential.helper ...) and export again; nothing was stored"));
#endif
}

// Success means the token came back out of git, not merely that git took it. Returns the name of
// the helper.
Result<std::string> saveToken(const Context& ctx, std::string_view dir, std::string_view host,
                              std::string_view login, std::string_view token) {
  // Each goes on a line of git's credential text: a line break in one (a
  // login is what the forge answered) would add lines of its own, another
  // host or password among them.
  for (const auto& [what, text] : {std::pair{"host", host}, {"login", login}, {"token", token}}) {
    // The length 3 is given because the last character is a NUL, at which a plain C string would
    // already end.
    if (text.find_first_of(std::string_view("\n\r\0", 3)) != std::string_view::npos) {
      return Fail(Errorf("the {} holds a line break, so it cannot be handed to git; nothing was stored", what));
    }
  }
  auto helper = ensureCredentialHelper(ctx, dir);
  if (!helper) return Fail(helper.error());
  const std::string cred = "protocol=https\nhost=" + std::string(host) + "\nusername=" + std::string(login) +
                           "\npassword=" + std::string(token) + "\n\n";
  gitrun::Exec e = gitrun::gitExecInput(ctx, dir, gitrun::kDefaultTimeout, {}, {"credential", "approve"}, cred);
  // A helper's complaint can repeat what it was handed.
  if (!e) return Fail(gitFailure(gitrun::shownText(base::TrimSpace(e.err)), *e.error));
  // A helper that is named but does not exist accepts the approval and keeps
  // nothing: ask it back before saying the token is stored.
  gitrun::Exec back = gitrun::gitExecInput(
      ctx, dir, gitrun::kDefaultTimeout, {}, {"credential", "fill"},
      "protocol=https\nhost=" + std::string(host) + "\nusername=" + std::string(login) + "\n\n");
  // The line breaks on both sides make it a whole-line match, so a stored "abcd" does not pass for
  // the token "abc".
  const bool kept = back && base::Contains(back.out, "\npassword=" + std::string(token) + "\n");
  // The reply holds the password in the clear, so it is overwritten once compared and before
  // either return.
  std::fill(back.out.begin(), back.out.end(), '\0');
  if (!kept) {
    return Fail(Errorf("the credential helper {} did not keep the token; nothing was stored", *helper));
  }
  return *helper;
}

}  // namespace qvl::forge
