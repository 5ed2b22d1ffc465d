#include "runner/internal/night/nightshift/worktrees.hpp"

#include <fmt/format.h>

#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/base/text.hpp"
#include "platform/proc/proc.hpp"
#include "runner/internal/foundation/secretmask/secretmask.hpp"
#include "runner/internal/git/gitrepo/lookups.hpp"
#include "runner/internal/git/gitrun/gitrun.hpp"

namespace qvl::nightshift {

namespace {

constexpr std::string_view kNightPrefix = "night/";
// Only the run's context bounds a night git command; this limit is far
// past any shift's wall budget.
constexpr base::Duration kGitLimit = std::chrono::hours(24);
// The checks' own limit, as generous: the shift's context ends them first.
constexpr base::Duration kCheckLimit = std::chrono::hours(12);
constexpr size_t kCheckOutputTail = 400;

bool nightBranch(std::string_view b) { return base::HasPrefix(b, kNightPrefix) && b.size() > kNightPrefix.size(); }

struct GitOut {
  std::string out;
  std::optional<Error> error;
};

// Runs git in `dir`: the output without its trailing line feeds, and the
// error "git <args>: <stderr, or the failure>" with secrets masked (the
// error is shown in the shift's report).
GitOut git(const Context& ctx, const std::string& dir, const std::vector<std::string>& args) {
  gitrun::Exec e = gitrun::gitExecEnv(ctx, dir, kGitLimit, {}, args);
  GitOut g{base::TrimRightByte(e.out, '\n'), std::nullopt};
  if (!e.ok()) {
    std::string why = base::TrimSpace(e.err);
    if (why.empty()) why = e.error->Message();
    g.error = Error(fmt::format("git {}: {}", base::Join(args, " "), secretmask::Mask(why).text));
  }
  return g;
}

Result<bool> clean(const Context& ctx, const std::string& path) {
  GitOut st = git(ctx, path, {"status", "--porcelain", "--untracked-files=all"});
  if (st.error) return Fail(*st.error);
  return base::TrimSpace(st.out).empty();
}

Result<std::string> newCommits(const Context& ctx, const std::string& path, const std::string& base) {
  GitOut n = git(ctx, path, {"rev-list", "--count", base + "..HEAD"});
  if (n.error) return Fail(*n.error);
  return n.out;
}

}  // namespace

Result<std::string> GitWorktrees::Open(const Context& ctx, const std::string& branch) {
  if (!nightBranch(branch)) {
    return Failf("night shift: refuses a worktree for {}: only {}* branches", base::Quote(branch), kNightPrefix);
  }
  // A branch is a git ref name, never a way out of the root.
  for (const auto& part : base::Split(branch, "/")) {
    if (part.empty() || part == "." || part == ".." || part.find('\0') != std::string::npos) {
      return Failf("night shift: refuses a worktree for {}: not a branch name", base::Quote(branch));
    }
  }
  const std::string root = Root.empty() ? base::Join(Repo, ".quorvel", "night") : Root;
  const std::string path = base::Join(root, branch);
  if (base::Exists(path) || base::Lstat(path)) {
    GitOut in = git(ctx, path, {"rev-parse", "--is-inside-work-tree"});
    if (in.error) return Failf("night shift: {} exists but is not a worktree", path);
    return path;
  }
  if (auto mk = base::MkdirAll(base::Dir(path), 0755); !mk) return Fail(mk.error());
  const std::string base = Base.empty() ? "main" : Base;
  GitOut known = git(ctx, Repo, {"rev-parse", "--verify", "--quiet", "refs/heads/" + branch});
  GitOut add = known.error ? git(ctx, Repo, {"worktree", "add", "-b", branch, path, base})
                           : git(ctx, Repo, {"worktree", "add", path, branch});
  if (add.error) return Fail(*add.error);
  return path;
}

Result<> GitWorktrees::Close(const Context& ctx, const std::string& path) {
  auto is_clean = clean(ctx, path);
  if (!is_clean) return Fail(is_clean.error());
  auto count = newCommits(ctx, path, Base.empty() ? "main" : Base);
  if (!count) return Fail(count.error());
  if (!*is_clean || *count != "0") return Ok();  // the owner's to look at
  GitOut head = git(ctx, path, {"rev-parse", "--abbrev-ref", "HEAD"});
  const std::string branch = head.error ? std::string() : head.out;
  if (GitOut rm = git(ctx, Repo, {"worktree", "remove", "--force", path}); rm.error) return Fail(*rm.error);
  if (nightBranch(branch)) (void)git(ctx, Repo, {"branch", "-D", branch});
  return Ok();
}

Result<> GitWorktrees::Push(const Context& ctx, const std::string& path, const std::string& branch) {
  if (!nightBranch(branch)) {
    return Failf("night shift: refuses to push {}: only {}* branches leave the shift", base::Quote(branch),
                 kNightPrefix);
  }
  const std::string remote = Remote.empty() ? "forgejo" : Remote;
  GitOut url = git(ctx, path, {"remote", "get-url", remote});
  if (url.error) return Fail(Wrapf(*url.error, "night shift: remote {} is not configured", base::Quote(remote)));
  // Every address git would push to, not only the fetch one: a pushurl
  // can point somewhere else.
  GitOut push_urls = git(ctx, path, {"remote", "get-url", "--push", "--all", remote});
  if (push_urls.error) {
    return Fail(Wrapf(*push_urls.error, "night shift: remote {} is not configured", base::Quote(remote)));
  }
  std::vector<std::string> urls = {url.out};
  for (const auto& u : base::Split(push_urls.out, "\n")) {
    if (!base::TrimSpace(u).empty()) urls.push_back(base::TrimSpace(u));
  }
  for (const auto& u : urls) {
    if (base::Contains(base::ToLower(u), "github.com")) {
      // The refusal is logged and kept with the night: the address goes
      // into it without the credentials it may carry.
      return Failf("night shift: refuses to push to {} ({}): night branches never go to GitHub", remote,
                   gitrepo::redactRemoteURL(u));
    }
  }
  GitOut head = git(ctx, path, {"rev-parse", "--abbrev-ref", "HEAD"});
  if (head.error) return Fail(*head.error);
  if (head.out != branch) {
    return Failf("night shift: {} is on {}, not {}", path, base::Quote(head.out), base::Quote(branch));
  }
  if (GitOut add = git(ctx, path, {"add", "-A"}); add.error) return Fail(*add.error);
  auto is_clean = clean(ctx, path);
  if (!is_clean) return Fail(is_clean.error());
  if (!*is_clean) {
    GitOut commit = git(ctx, path,
                        {"-c", "user.name=" + std::string(kCommitName), "-c", "user.email=" + CommitEmail, "commit",
                         "-q", "-m", "night shift: " + branch});
    if (commit.error) return Fail(*commit.error);
  }
  auto count = newCommits(ctx, path, Base.empty() ? "main" : Base);
  if (!count) return Fail(count.error());
  if (*count == "0") return Fail(Error(ErrNothingToPush));
  if (GitOut p = git(ctx, path, {"push", "-q", remote, branch}); p.error) return Fail(*p.error);
  return Ok();
}

bool Forbidden(std::string path) {
  path = base::ReplaceAll(path, "\\", "/");
  if (base::HasPrefix(path, "./")) path = path.substr(2);
  if (path.empty()) return false;
  for (std::string_view top : {"core", "src/core", ".forgejo", "infra", ".quorvel/decisions"}) {
    if (path == top || base::HasPrefix(path, std::string(top) + "/")) return true;
  }
  for (const auto& part : base::Split(path, "/")) {
    if (part == "migrations") return true;
  }
  std::string_view last = path;
  while (!last.empty() && last.back() == '/') last.remove_suffix(1);
  if (size_t slash = last.rfind('/'); slash != std::string_view::npos) last = last.substr(slash + 1);
  return base::HasSuffix(last, ".key") || base::HasPrefix(last, ".env");
}

Result<CheckResult> CheckWorktree(const Context& ctx, const std::string& path, const VerifyFunc& verify) {
  gitrun::Exec st = gitrun::gitExecEnv(ctx, path, kGitLimit, {}, {"status", "--porcelain", "--untracked-files=all"});
  if (!st.ok()) {
    std::string why = base::TrimSpace(st.err);
    if (why.empty()) why = st.error->Message();
    return Failf("git status in {}: {}", path, secretmask::Mask(why).text);
  }
  CheckResult res;
  for (const auto& line : base::Split(st.out, "\n")) {
    if (line.size() <= 3) continue;
    const std::string letters = line.substr(0, 2);
    std::string file = line.substr(3);
    if (size_t arrow = file.find(" -> "); arrow != std::string::npos) {
      res.touched.push_back(file.substr(0, arrow));
      file = file.substr(arrow + 4);
    }
    while (!file.empty() && file.front() == '"') file.erase(0, 1);
    while (!file.empty() && file.back() == '"') file.pop_back();
    res.touched.push_back(file);
    if (letters.find('D') != std::string::npos) res.reds.push_back("deletion of " + file);
    if (Forbidden(file)) res.reds.push_back("forbidden path " + file);
  }
  if (res.reds.empty() && verify) {
    if (auto v = verify(ctx, path); !v) res.reds.push_back("verify: " + v.error().Message());
  }
  res.green = res.reds.empty();
  return res;
}

namespace {

// Runs one check in the worktree with the children's environment (the
// runner's credentials stripped), its output joined; the tail of a failed
// check is shown in the shift's report, with secrets masked.
Result<> runCheck(const Context& ctx, const std::string& dir, const std::vector<std::string>& argv) {
  proc::Command cmd;
  cmd.argv = argv;
  cmd.dir = dir;
  cmd.timeout = kCheckLimit;
  cmd.max_output = size_t{1} << 20;
  const std::string shown = fmt::format("{} {}", argv[0], base::Join({argv.begin() + 1, argv.end()}, " "));
  auto out = proc::Run(ctx, cmd);
  std::string combined;
  std::string failure;
  if (!out) {
    failure = out.error().Message();
  } else if (out->exit_code != 0) {
    failure = proc::ExitText(*out);
    combined = out->out + out->err;
  } else {
    return Ok();
  }
  std::string tail = base::TrimSpace(combined);
  tail = std::string(base::TailBytes(tail, kCheckOutputTail));
  return Failf("{}: {}: {}", shown, failure, secretmask::Mask(tail).text);
}

// Whether the qvl at `bin` has a "verify" word, from its command manifest
// (no model is asked). Without the word, "qvl verify --diff" would become a
// question to a model whose exit 0 passes anything.
bool qvlHasVerify(const Context& ctx, const std::string& bin, const std::string& dir) {
  proc::Command cmd;
  cmd.argv = {bin, "commands", "--format", "json"};
  cmd.dir = dir;
  cmd.timeout = std::chrono::seconds(30);
  cmd.max_output = size_t{4} << 20;
  auto out = proc::Run(ctx, cmd);
  if (!out || out->exit_code != 0 || out->truncated) return false;
  auto doc = base::Unmarshal(out->out);
  if (!doc || !doc->is_object()) return false;
  const base::Json* verbs = doc->find("verbs");
  if (verbs == nullptr || !verbs->is_array()) return false;
  for (const auto& v : verbs->as_array()) {
    if (!v.is_object()) continue;
    const base::Json* name = v.find("name");
    if (name != nullptr && name->is_string() && name->as_string() == "verify") return true;
  }
  return false;
}

}  // namespace

Result<> VerifyWorktree(const Context& ctx, const std::string& path) {
  if (base::Lstat(base::Join(path, "go.mod"))) {
    if (auto r = runCheck(ctx, path, {"go", "test", "./..."}); !r) return r;
  }
  if (base::Lstat(base::Join(path, "package.json"))) {
    if (auto r = runCheck(ctx, path, {"pnpm", "test", "--if-present"}); !r) return r;
  }
  if (auto qvl = proc::LookPath("qvl"); qvl && qvlHasVerify(ctx, *qvl, path)) {
    if (auto r = runCheck(ctx, path, {"qvl", "verify", "--diff"}); !r) return r;
  }
  return Ok();
}

Budget::Verdict Budget::Left(int rounds, int seeds, base::Duration elapsed) const {
  if (Rounds > 0 && rounds >= Rounds) return {false, fmt::format("rounds budget spent ({} of {})", rounds, Rounds)};
  if (Seeds > 0 && seeds >= Seeds) return {false, fmt::format("seeds budget spent ({} of {})", seeds, Seeds)};
  if (Wall > base::Duration(0) && elapsed >= Wall) {
    const auto whole = std::chrono::duration_cast<std::chrono::minutes>(elapsed);
    return {false, fmt::format("wall budget spent ({} of {})", base::FormatDuration(whole), base::FormatDuration(Wall))};
  }
  return {true, ""};
}

}  // namespace qvl::nightshift
