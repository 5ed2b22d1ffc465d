// Where the person makes what a git road needs on a forge: the token pages
// and hint (`tokenPagesFor`), the SSH key page (`addKeyPageFor`), and the
// known-hosts entry the git runner adds to every git command
// (`sshKnownHostsEnv`), which lets ssh check the public GitHub host's keys
// against a pinned file beside the person's own known hosts.
//
//   auto pages = qvl::forge::tokenPagesFor("github.com", "github");
//   gitrun::setSSHKnownHostsEnv(qvl::forge::sshKnownHostsEnv);
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/context.hpp"

namespace qvl::forge {

struct TokenPages {
  std::string tokenUrl;
  std::string fineGrainedUrl;  // GitHub only
  std::string hint;
};
// `kind` is "github", "forgejo", or empty when unknown.
[[nodiscard]] TokenPages tokenPagesFor(std::string_view host, std::string_view kind);
[[nodiscard]] std::string addKeyPageFor(std::string_view host, std::string_view kind);
// The public Bitbucket site (QUORVEL_BITBUCKET_URL, else https://bitbucket.org).
[[nodiscard]] std::string bitbucketSite();

// One pinned host key: its type and its base64 public key.
struct PinnedKey {
  std::string_view type;
  std::string_view key;
};
// The public GitHub host's published SSH host keys that the runner pins.
// Empty in this build: the keys are not on this machine and are never
// typed from memory, so there is no pinned file and ssh's own known hosts
// decide alone.
[[nodiscard]] std::span<const PinnedKey> pinnedGitHubKeys();

// The environment entries (none or one) that point ssh at the pinned file
// as well as ~/.ssh/known_hosts. Nothing when GIT_SSH_COMMAND or GIT_SSH is
// set, git's global core.sshCommand is set, the home path holds a blank, a
// tab or a quote, or there are no keys to pin. The file is written once per
// process.
[[nodiscard]] std::vector<std::string> sshKnownHostsEnv();

// The same decision over given parts (tests): the keys, the home folder,
// the runner's environment lookup and whether core.sshCommand is set.
// Writes the pinned file under `home`/.qvl/ssh when it returns an entry.
[[nodiscard]] std::vector<std::string> knownHostsEntryFor(std::span<const PinnedKey> keys, std::string_view home,
                                                          std::string_view host, bool ssh_command_env,
                                                          bool ssh_command_config);

}  // namespace qvl::forge
