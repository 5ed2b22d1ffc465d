/*
 * Builds the web pages a person needs on a forge and the one environment entry that points ssh at
 * pinned host keys. The page functions choose by `kind` first, then by a piece of the host name,
 * and end in the GitHub shape. The ssh entry is worked out once per process and kept. While it is
 * worked out, git itself is asked a question, so a per-thread flag breaks the circle back into
 * this code.
 */
#include "runner/internal/forge/forge/pages.hpp"

#include <mutex>
#include <optional>

#include "platform/base/files.hpp"
#include "platform/base/text.hpp"
#include "platform/proc/proc.hpp"
#include "runner/internal/forge/forge/client.hpp"
#include "runner/internal/git/gitrun/gitrun.hpp"

namespace qvl::forge {

namespace {

using namespace std::chrono_literals;

// Deliberately empty: see `pinnedGitHubKeys`.
constexpr std::span<const PinnedKey> kPinned{};

// The entry of the pinned file, decided once per process.
struct Pinned {
  // `entry` is written only inside the `call_once` on `once`, so reading it after that call needs
  // no further lock.
  std::once_flag once;
  std::optional<std::string> entry;
};
Pinned& pinned() {
  static Pinned p;
  return p;
}

// Set while this thread asks git for core.sshCommand: the git runner asks
// for the known-hosts entry of that very command too.
thread_local bool asking_git = false;

}  // namespace

std::string bitbucketSite() {
  std::string v = base::TrimSpace(proc::Getenv("QUORVEL_BITBUCKET_URL"));
  while (!v.empty() && v.back() == '/') v.pop_back();
  return v.empty() ? "https://bitbucket.org" : v;
}

// "forgejo" is decided by `kind` alone, whatever the host is called. The other tests look for a
// substring, so "gitlab.example.org" gets the GitLab page.
TokenPages tokenPagesFor(std::string_view host, std::string_view kind) {
  const std::string h(host);
  if (kind == "forgejo") {
    return {.tokenUrl = "https://" + h + "/user/settings/applications",
            .fineGrainedUrl = "",
            .hint = "Create a token with repository read and write access."};
  }
  if (base::Contains(host, "gitlab")) {
    return {.tokenUrl = "https://" + h +
                        "/-/user_settings/personal_access_tokens?name=Quorvel&scopes=read_repository,write_repository",
            .fineGrainedUrl = "",
            .hint = "The token needs read_repository and write_repository."};
  }
  if (base::Contains(host, "bitbucket")) {
    return {.tokenUrl = bitbucketSite() + "/account/settings/app-passwords/new",
            .fineGrainedUrl = "",
            .hint = "Use an app password with repository read and write."};
  }
  return {.tokenUrl = "https://" + h + "/settings/tokens/new?scopes=repo,read:org,workflow&description=Quorvel",
          .fineGrainedUrl = "https://" + h + "/settings/personal-access-tokens/new",
          .hint = "A classic token with repo is simplest. A fine-grained token must have the organization as "
                  "Resource owner, access to this repository and Contents: Read and write; some organizations "
                  "approve such tokens first."};
}

std::string addKeyPageFor(std::string_view host, std::string_view kind) {
  const std::string h(host);
  if (kind == "forgejo") return "https://" + h + "/user/settings/keys";
  if (base::Contains(host, "gitlab")) return "https://" + h + "/-/user_settings/ssh_keys";
  if (base::Contains(host, "bitbucket")) return bitbucketSite() + "/account/settings/ssh-keys/";
  return "https://" + h + "/settings/ssh/new";
}

std::span<const PinnedKey> pinnedGitHubKeys() { return kPinned; }

std::vector<std::string> knownHostsEntryFor(std::span<const PinnedKey> keys, std::string_view home,
                                            std::string_view host, bool ssh_command_env, bool ssh_command_config) {
  if (ssh_command_env || ssh_command_config || keys.empty() || home.empty()) return {};
  // The path goes unescaped into a quoted, blank-separated list of files, where a blank or quote
  // would split it.
  if (home.find_first_of(" \t\"'") != std::string_view::npos) return {};
  const std::string dir = base::Join(base::Join(home, ".qvl"), "ssh");
  if (!base::MkdirAll(dir, 0700)) return {};
  std::string text;
  for (const auto& k : keys) text += std::string(host) + " " + std::string(k.type) + " " + std::string(k.key) + "\n";
  const std::string file = base::Join(dir, "known_hosts_pinned");
  if (!base::WriteFileAtomic(file, text, 0600)) return {};
  // The quotes keep both files together as one value of the ssh option, and the person's own known
  // hosts stay in force.
  return {"GIT_SSH_COMMAND=ssh -o UserKnownHostsFile=\"~/.ssh/known_hosts " + file + "\""};
}

std::vector<std::string> sshKnownHostsEnv() {
  if (!proc::Getenv("GIT_SSH_COMMAND").empty() || !proc::Getenv("GIT_SSH").empty()) return {};
  // This must come before `call_once`: entering the same once flag again from inside its own
  // callback would deadlock.
  if (asking_git) return {};
  Pinned& p = pinned();
  std::call_once(p.once, [&] {
    const auto keys = pinnedGitHubKeys();
    // With nothing to pin there is nothing to ask git either.
    if (keys.empty()) return;
    auto home = base::UserHomeDir();
    if (!home) return;
    asking_git = true;
    gitrun::Text cmd = gitrun::gitOut(Context::Background(), *home, 10s, {"config", "--global", "core.sshCommand"});
    asking_git = false;
    // The environment was already checked above, hence the plain false.
    auto entry = knownHostsEntryFor(keys, *home, githubHost(), false, !base::TrimSpace(cmd.text).empty());
    // An empty answer is final too, because the once flag is spent either way.
    if (!entry.empty()) p.entry = std::move(entry.front());
  });
  if (!p.entry) return {};
  return {*p.entry};
}

}  // namespace qvl::forge
