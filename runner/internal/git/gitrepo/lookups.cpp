#include "runner/internal/git/gitrepo/lookups.hpp"

#include <algorithm>

#include "platform/base/files.hpp"
#include "platform/base/text.hpp"
#include "runner/internal/git/gitrepo/repo.hpp"
#include "runner/internal/git/gitrun/gitrun.hpp"

namespace qvl::gitrepo {

using gitrun::kDefaultTimeout;

std::string redactRemoteURL(std::string_view url) {
  const size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::string(url);
  const size_t start = scheme + 3;
  // A host holds no "@": everything before the last one of the authority
  // is the user part, so a password with an "@" of its own goes whole.
  const std::string_view authority = url.substr(start, url.find_first_of("/?#", start) - start);
  const size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  const size_t colon = authority.find(':');
  const size_t user_end = colon == std::string_view::npos || colon > at ? at : colon;
  return std::string(url.substr(0, start)) + shownLogin(authority.substr(0, user_end)) +
         std::string(url.substr(start + at));
}

std::string shownLogin(std::string_view login) { return gitrun::shownText(login); }

Result<std::string> headBranch(const Context& ctx, std::string_view dir) {
  gitrun::Text t = gitrun::gitOut(ctx, dir, kDefaultTimeout, {"rev-parse", "--abbrev-ref", "HEAD"});
  if (!t) return Fail(*t.error);
  if (t.text == "HEAD") return std::string();
  return t.text;
}

std::string upstreamOf(const Context& ctx, std::string_view dir) {
  gitrun::Text t =
      gitrun::gitOut(ctx, dir, kDefaultTimeout, {"rev-parse", "--abbrev-ref", "--symbolic-full-name", "@{upstream}"});
  return t ? t.text : "";
}

std::vector<std::string> remoteNames(const Context& ctx, std::string_view dir) {
  gitrun::Text t = gitrun::gitOut(ctx, dir, kDefaultTimeout, {"remote"});
  std::vector<std::string> out;
  if (!t) return out;
  for (const auto& l : base::Split(t.text, "\n")) {
    std::string n = base::TrimSpace(l);
    if (!n.empty()) out.push_back(std::move(n));
  }
  return out;
}

std::string defaultRemote(const Context& ctx, std::string_view dir) {
  auto names = remoteNames(ctx, dir);
  if (std::find(names.begin(), names.end(), "origin") != names.end()) return "origin";
  if (names.size() == 1) return names.front();
  return "";
}

bool remoteHasBranch(const Context& ctx, std::string_view dir, std::string_view remote, std::string_view branch) {
  const std::string r = gitrun::safeArg(remote);
  if (r.empty() || branch.empty()) return false;
  gitrun::Text t = gitrun::gitOut(ctx, dir, gitrun::kNetworkTimeout,
                                  {"ls-remote", "--heads", r, "refs/heads/" + std::string(branch)});
  return t.ok() && !base::TrimSpace(t.text).empty();
}

std::string mergeStateOf(const Context& ctx, std::string_view dir) {
  auto d = gitDirsOf(ctx, dir);
  if (!d) return "clean";
  auto has = [&](std::string_view name) { return base::Exists(base::Join(d->git, name)); };
  if (has("rebase-merge") || has("rebase-apply")) return "rebase";
  if (has("CHERRY_PICK_HEAD")) return "cherry-pick";
  if (has("REVERT_HEAD")) return "revert";
  if (has("MERGE_HEAD")) return "merge";
  return "clean";
}

Result<std::vector<std::string>> conflictsOf(const Context& ctx, std::string_view dir) {
  gitrun::Exec e =
      gitrun::gitExecEnv(ctx, dir, kDefaultTimeout, {}, {"diff", "--name-only", "--diff-filter=U", "-z"});
  if (!e) return Fail(*e.error);
  std::vector<std::string> out;
  for (auto& p : base::Split(e.out, std::string_view("\0", 1))) {
    if (!p.empty()) out.push_back(std::move(p));
  }
  return out;
}

std::pair<std::string, std::string> rebaseNames(const Context& ctx, std::string_view dir) {
  auto d = gitDirsOf(ctx, dir);
  if (!d) return {};
  const std::string rm = base::Join(d->git, "rebase-merge");
  auto read = [](const std::string& p) {
    auto c = base::ReadFileLimit(p, 64 * 1024);
    return c ? base::TrimSpace(*c) : std::string();
  };
  std::string onto = read(base::Join(rm, "onto"));
  std::string onto_name;
  if (!onto.empty()) {
    // The file is git's, but a value that reads as an option is never passed.
    // Without --no-undefined git answers "undefined" for a commit no ref
    // names, which is no name to show.
    gitrun::Text t;
    if (onto[0] != '-') {
      t = gitrun::gitOut(ctx, dir, kDefaultTimeout, {"name-rev", "--name-only", "--no-undefined", "--exclude=*/HEAD", onto});
    } else {
      t.error = Error("not a commit");
    }
    if (!t || t.text.empty()) {
      onto_name = onto.size() < 8 ? onto : onto.substr(0, 7);
    } else {
      onto_name = std::string(base::TrimPrefix(t.text, "remotes/"));
    }
  }
  std::string head(base::TrimPrefix(read(base::Join(rm, "head-name")), "refs/heads/"));
  return {onto_name, head};
}

std::string namedHead(const Context& ctx, std::string_view dir, std::string_view name) {
  if (name != "HEAD") return std::string(name);
  if (auto [onto, head] = rebaseNames(ctx, dir); !head.empty()) return head;
  gitrun::Text t = gitrun::gitOut(ctx, dir, kDefaultTimeout, {"rev-parse", "--short", "HEAD"});
  if (t && !t.text.empty()) return "detached at " + t.text;
  return std::string(name);
}

}  // namespace qvl::gitrepo
