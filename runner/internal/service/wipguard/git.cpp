// The guard's own git runner and the readers of git's output it shares.
#include <unistd.h>

#include <string>

#include "platform/base/portable_name.hpp"
#include "platform/base/text.hpp"
#include "platform/proc/proc.hpp"
#include "platform/sys/toolpath.hpp"
#include "runner/internal/git/gitrepo/repo.hpp"
#include "runner/internal/git/gitrun/gitrun.hpp"
#include "runner/internal/foundation/secretmask/secretmask.hpp"
#include "runner/internal/service/wipguard/wipguard.hpp"

namespace qvl::wipguard {

namespace {

// No git command of the guard runs unbounded: past this the run ends, even
// under a context without a deadline of its own (a pass of the loop).
constexpr base::Duration kGuardLimit = std::chrono::minutes(10);

// The innermost error of a failed run: "exit status 128", the context's
// end, or why git could not be found, without the git runner's own
// "git <command>: <message>" around it (the guard words its reasons itself).
Error rootCause(const Error& e) {
  const Error* c = &e;
  while (c->Cause() != nullptr) c = c->Cause();
  return *c;
}

GitRun run(const Context& ctx, const std::string& folder, const std::vector<std::string>& env,
           std::optional<std::string> input, const std::vector<std::string>& args, const gitrun::OwnPathspecs* own) {
  std::vector<std::string> e = {"GCM_INTERACTIVE=never"};
  e.insert(e.end(), env.begin(), env.end());
  gitrun::Exec x = own != nullptr ? gitrun::gitExecPathspecs(ctx, folder, kGuardLimit, e, args, *own, std::move(input))
                   : input       ? gitrun::gitExecInput(ctx, folder, kGuardLimit, e, args, std::move(*input))
                                 : gitrun::gitExecEnv(ctx, folder, kGuardLimit, e, args);
  GitRun r;
  r.out = std::move(x.out);
  r.err = std::move(x.err);
  if (x.error) {
    r.started = !Is(*x.error, sys::toolpath::ErrNoGit) && !Is(*x.error, sys::toolpath::ErrNoCommandLineTools);
    r.error = rootCause(*x.error);
  }
  return r;
}

}  // namespace

GitRun git(const Context& ctx, const std::string& folder, const std::vector<std::string>& env,
           const std::vector<std::string>& args) {
  return run(ctx, folder, env, std::nullopt, args, nullptr);
}

GitRun gitStdin(const Context& ctx, const std::string& folder, const std::vector<std::string>& env,
                std::string input, const std::vector<std::string>& args) {
  return run(ctx, folder, env, std::move(input), args, nullptr);
}

GitRun gitSpecs(const Context& ctx, const std::string& folder, const std::vector<std::string>& env,
                const std::vector<std::string>& args, const gitrun::OwnPathspecs& own) {
  return run(ctx, folder, env, std::nullopt, args, &own);
}

std::string firstLine(std::string_view text) {
  std::string t = base::TrimSpace(text);
  if (const size_t nl = t.find('\n'); nl != std::string::npos) t.resize(nl);
  // Cut at a character boundary so the text stays UTF-8.
  t.resize(base::CharStart(t, 200));
  return base::TrimSpace(t);
}

// Masked before it is cut, so a credential that runs past the cut shows
// none of its head, too short for the mask to know on its own.
std::string maskedLine(std::string_view text) { return firstLine(secretmask::Mask(text).text); }

Result<std::string> gitLine(const Context& ctx, const std::string& folder, const std::vector<std::string>& args) {
  GitRun r = git(ctx, folder, {}, args);
  if (!r.ok()) {
    return Fail(Errorf("git {}: {}: {}", args.empty() ? std::string() : args.front(), r.error->Message(),
                       maskedLine(r.err)));
  }
  return base::TrimSpace(r.out);
}

std::vector<std::string> worktreePaths(std::string_view porcelain) {
  std::vector<std::string> out;
  for (gitrepo::WorktreeInfo& w : gitrepo::parseWorktreeList(porcelain)) {
    if (!w.Bare && !w.Prunable) out.push_back(std::move(w.Path));
  }
  return out;
}

std::vector<std::string> splitZ(std::string_view s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < s.size()) {
    size_t end = s.find('\0', start);
    if (end == std::string_view::npos) end = s.size();
    if (end > start) out.emplace_back(s.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

std::vector<std::string> porcelainPaths(std::string_view out) {
  std::vector<std::string> paths;
  size_t start = 0;
  bool skip_next = false;
  while (start < out.size()) {
    size_t end = out.find('\0', start);
    if (end == std::string_view::npos) end = out.size();
    std::string_view rec = out.substr(start, end - start);
    start = end + 1;
    if (skip_next) {
      skip_next = false;
      continue;
    }
    if (rec.size() <= 3) continue;
    paths.emplace_back(rec.substr(3));
    if (rec[0] == 'R' || rec[0] == 'C') skip_next = true;
  }
  return paths;
}

std::vector<std::string> batchSSH() {
  if (!proc::Getenv("GIT_SSH_COMMAND").empty()) return {};
  return {"GIT_SSH_COMMAND=ssh -o BatchMode=yes -o ConnectTimeout=20"};
}

std::string safeName(std::string_view h) {
  std::string out;
  bool in_run = false;
  for (char ch : h) {
    if (base::IsPortableNameByte(ch)) {
      out.push_back(ch);
      in_run = false;
    } else if (!in_run) {
      out.push_back('-');
      in_run = true;
    }
  }
  return out;
}

std::string deviceNameOf(std::string_view host) {
  std::string h(host);
  if (h.ends_with(".local")) h.resize(h.size() - 6);
  std::string out = safeName(h);
  return out.empty() ? "machine" : out;
}

std::string DeviceName() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return "machine";
  return deviceNameOf(name);
}

namespace {
std::string detachedName(std::string_view head) {
  if (head.empty()) return "detached-unborn";
  return "detached-" + std::string(head.substr(0, 12));
}
}  // namespace

std::string WipBranch(std::string_view branch, std::string_view head) {
  return "wip/snap/" + DeviceName() + "/" + (branch.empty() ? detachedName(head) : std::string(branch));
}

std::string legacyWipBranch(std::string_view branch, std::string_view head) {
  return "wip/" + (branch.empty() ? detachedName(head) : std::string(branch));
}

}  // namespace qvl::wipguard
