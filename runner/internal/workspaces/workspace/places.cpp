// The places no workspace request is served, and the sweep of a killed
// writer's temporaries in the working trees.
#include <set>
#include <string>

#include "platform/base/beneath.hpp"
#include "platform/base/files.hpp"
#include "platform/base/text.hpp"
#include "runner/internal/workspaces/workspace/manager.hpp"

namespace qvl::workspace {

namespace {

// The product's state in the home folder.
constexpr std::string_view kStateHome[] = {
    ".quorvel",
    ".qvl",
    ".qx",
    ".config/quorvel",
    "Library/Application Support/com.quorvel.desktop",
    "Library/Application Support/com.quorvel",
    "Library/Application Support/Quorvel",
    "AppData/Roaming/Quorvel",
    "AppData/Local/Quorvel",
};

// Well-known credential places in the home folder: folders and files.
constexpr std::string_view kSecretHome[] = {
    ".ssh",
    ".gnupg",
    ".gpg",
    ".aws",
    ".azure",
    ".kube",
    ".docker",
    ".doppler",
    ".password-store",
    ".1password",
    ".config/gh",
    ".config/hub",
    ".config/gcloud",
    ".config/doppler",
    ".config/op",
    ".config/github-copilot",
    ".local/share/keyrings",
    "Library/Keychains",
    "Library/Cookies",
    ".netrc",
    ".git-credentials",
    ".config/git/credentials",
    ".npmrc",
    ".pypirc",
    ".pgpass",
    ".vault-token",
    ".cargo/credentials",
    ".cargo/credentials.toml",
    ".gem/credentials",
    ".terraform.d/credentials.tfrc.json",
    ".claude.json",
    ".claude/.credentials.json",
    ".codex/auth.json",
    ".gemini/oauth_creds.json",
    ".config/gemini",
};

// Files that run as the person at the next shell, login or git command.
constexpr std::string_view kStartupHome[] = {
    ".bashrc",  ".bash_profile", ".bash_login", ".bash_logout", ".profile",      ".zshrc",
    ".zshenv",  ".zprofile",     ".zlogin",     ".zlogout",     ".cshrc",        ".tcshrc",
    ".login",   ".kshrc",        ".mkshrc",     ".xprofile",    ".xinitrc",      ".xsession",
    ".inputrc", ".gitconfig",    ".config/git", ".config/fish", ".config/autostart",
    ".config/systemd",           ".config/environment.d",
};

// `path` is `place` or lies under it, without regard to case.
bool under(std::string_view path, std::string_view place) {
  if (place.empty() || path.size() < place.size()) return false;
  if (!base::EqualFold(path.substr(0, place.size()), place)) return false;
  return path.size() == place.size() || path[place.size()] == '/' || place == "/";
}

std::string realHome() {
  auto h = base::UserHomeDir();
  if (!h || base::TrimSpace(*h).empty()) return "";
  const std::string home = base::Clean(base::TrimSpace(*h));
  auto real = base::EvalSymlinks(home);
  return real ? *real : home;
}

Error refused(std::string_view message) { return Error(std::string(message), ErrForbiddenPlace); }

// The use of `real` touches `place`: it lies inside it or, for a tree, holds it.
bool touches(std::string_view real, std::string_view place, bool tree) {
  return under(real, place) || (tree && under(place, real));
}

}  // namespace

Result<> servedPlace(std::string_view root, std::string_view folder, std::string_view real, PlaceUse use) {
  const std::string real_root = root.empty() ? std::string() : physicalDir(root);
  if (!real_root.empty()) {
    for (auto name : kRunnerFolders) {
      const std::string place = base::Join(real_root, name);
      if (touches(real, place, use.tree) && !under(folder, place)) return Fail(refused(kStatePlaceMessage));
    }
  }
  const std::string home = realHome();
  if (home.empty() || home == "/") return Ok();
  for (auto rel : kStateHome) {
    const std::string place = base::Join(home, rel);
    if (touches(real, place, use.tree) && !under(folder, place)) return Fail(refused(kStatePlaceMessage));
  }
  for (auto rel : kSecretHome) {
    const std::string place = base::Join(home, rel);
    if (touches(real, place, use.tree) && (use.relayed || !under(folder, place))) {
      return Fail(refused(kSecretPlaceMessage));
    }
  }
  if (use.write && use.relayed) {
    for (auto rel : kStartupHome) {
      if (touches(real, base::Join(home, rel), use.tree)) return Fail(refused(kStartupPlaceMessage));
    }
  }
  return Ok();
}

ServedParts servedParts(std::string_view root, std::string_view folder, PlaceUse use) {
  PlaceUse whole = use;
  whole.tree = true;
  const std::string top(folder);
  if (servedPlace(root, top, top, whole)) return {};
  return [root = std::string(root), top, use, whole](std::string_view rel) {
    const std::string real = base::Join(top, rel);
    if (!servedPlace(root, top, real, use)) return Served::kNone;
    // Nothing below a folder that holds no refused place is refused.
    return servedPlace(root, top, real, whole) ? Served::kAll : Served::kEntry;
  };
}

int sweepWorkspaceTemps(std::string_view root, int64_t older_than_seconds, size_t max_entries) {
  auto entries = base::ReadDir(std::string(root));
  if (!entries) return 0;
  int removed = 0;
  std::set<std::string> seen;
  const std::string home = realHome();
  for (const auto& e : *entries) {
    if (!validID(e.name)) continue;
    const std::string folder = physicalDir(base::Join(root, e.name));
    if (!seen.insert(folder).second) continue;
    // The home folder is no working tree: its hidden folders hold other
    // programs' files, whose temporaries may be named like ours.
    if (!home.empty() && under(home, folder)) continue;
    auto info = base::Stat(folder);
    if (!info || !info->is_dir) continue;
    auto swept = base::RemoveStaleTempsBeneath(folder, older_than_seconds, max_entries, {".git"});
    if (swept) removed += swept->removed;
  }
  return removed;
}

}  // namespace qvl::workspace
