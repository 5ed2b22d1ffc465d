// The backup machine: one bare repository per project on a machine reached
// with ssh, added to the copy as the remote "qvl-backup".
#include <set>
#include <string>

#include "platform/base/crypto.hpp"
#include "platform/base/text.hpp"
#include "platform/proc/proc.hpp"
#include "runner/internal/service/wipguard/wipguard.hpp"

namespace qvl::wipguard {

namespace {

// BatchMode makes ssh fail instead of asking for a password. ConnectTimeout limits only the
// connection phase; the command's whole run is bounded by `ctx`.
Result<> defaultSSH(const Context& ctx, const std::string& host, const std::string& command) {
  proc::Command cmd;
  cmd.argv = {"ssh", "-o", "BatchMode=yes", "-o", "ConnectTimeout=20", host, command};
  auto out = proc::Run(ctx, cmd);
  if (!out) return Fail(out.error());
  if (out->exit_code != 0 || out->canceled || out->timed_out) {
    // For a run that was cut short the context's error tells why, and "killed" stands in when the
    // context has none.
    const std::string why = out->canceled || out->timed_out ? ctx.Err().value_or(Error("killed")).Message()
                                                            : proc::ExitText(*out);
    return Fail(Errorf("{}: {}", why, maskedLine(out->out + out->err)));
  }
  return Ok();
}

// Guards sshOverride(). Both are function statics, built on first use, so they do not depend on
// initialization order between source files.
std::mutex& sshMu() {
  static std::mutex mu;
  return mu;
}
SSHRunner& sshOverride() {
  static SSHRunner r;
  return r;
}

Result<> runSSH(const Context& ctx, const std::string& host, const std::string& command) {
  SSHRunner r;
  {
    // The runner is copied out and the lock released before the call, so a slow ssh does not hold
    // up SetSSHRunner or other callers.
    std::lock_guard lock(sshMu());
    r = sshOverride();
  }
  return r ? r(ctx, host, command) : defaultSSH(ctx, host, command);
}

// The bare repositories this process created or found.
struct Registry {
  std::mutex mu;
  std::set<std::string> addresses;
};
Registry& registry() {
  static Registry r;
  return r;
}

}  // namespace

// An empty function brings back defaultSSH.
void SetSSHRunner(SSHRunner run) {
  std::lock_guard lock(sshMu());
  sshOverride() = std::move(run);
}

// Drops one trailing slash, so "wip/" gives "wip"; both "" and "/" end as kBackupRemote.
std::string Backup::Root() const {
  std::string r = Dir;
  if (r.ends_with("/")) r.pop_back();
  return r.empty() ? std::string(kBackupRemote) : r;
}

// For "/src/app/.git" the name part comes from "app" and the hash from "/src/app". Hashing the
// whole path keeps projects with the same folder name apart.
std::string backupID(std::string_view folder) {
  std::string p(folder);
  if (p.ends_with("/.git")) p.resize(p.size() - 5);
  std::string last = p;
  if (const size_t slash = last.rfind('/'); slash != std::string::npos) last = last.substr(slash + 1);
  return safeName(last) + "-" + base::Sha1Hex(p).substr(0, 8);
}

std::string Backup::URL(std::string_view common_dir) const {
  return Host + ":" + Root() + "/" + DeviceName() + "/" + backupID(common_dir) + ".git";
}

bool Backup::owns(std::string_view address) const {
  if (Host.empty()) return false;
  // The closing slash matters: with root "wip" it keeps "host:wip2/x.git" from matching.
  return base::TrimSpace(address).starts_with(Host + ":" + Root() + "/");
}

Result<std::string> EnsureBackup(const Context& ctx, const std::string& folder, const std::string& host,
                                 const std::string& dir) {
  if (host.empty()) return Failf("no backup host in guard.json");
  // ssh would read a destination that begins with "-" as an option.
  if (host.starts_with("-")) return Failf("the backup host in guard.json must not begin with '-'");
  // Linked worktrees share one common directory and so one backup address. The path must be
  // absolute: a bare ".git" would give unrelated projects the same id.
  GitRun common = git(ctx, folder, {}, {"rev-parse", "--path-format=absolute", "--git-common-dir"});
  const std::string common_dir = common.ok() ? base::TrimSpace(common.out) : "";
  if (common_dir.empty()) return Failf("not a git repository: {}", folder);
  const Backup b{.Host = host, .Dir = dir};
  const std::string address = b.URL(common_dir);
  GitRun have = git(ctx, folder, {}, {"config", "--get", "remote." + std::string(kBackupRemote) + ".url"});
  // The remote already points at this address, so no ssh is run.
  if (have.ok() && base::TrimSpace(have.out) == address) return address;

  bool known = false;
  {
    std::lock_guard lock(registry().mu);
    known = registry().addresses.contains(address);
  }
  if (!known) {
    // Skips "host:" to leave the path, quoted because the remote shell parses the command.
    const std::string path = base::ShellQuote(address.substr(host.size() + 1));
    const std::string command = "test -d " + path + " || { mkdir -p " + path + " && git init --bare -q " + path + "; }";
    auto [c, cancel] = WithTimeout(ctx, std::chrono::seconds(60));
    auto made = runSSH(c, host, command);
    // Called before the result is checked, so the timeout is released on failure too.
    cancel();
    if (!made) return Fail(Errorf("create {}: {}", address, made.error().Message()));
    std::lock_guard lock(registry().mu);
    // Recorded only after success, so a failed creation is tried again on the next call.
    registry().addresses.insert(address);
  }
  // `git remote add` fails for a name that exists and `set-url` for one that does not, so a
  // changed host or directory updates the old remote.
  const bool exists = git(ctx, folder, {}, {"remote", "get-url", std::string(kBackupRemote)}).ok();
  GitRun set = exists ? git(ctx, folder, {}, {"remote", "set-url", std::string(kBackupRemote), address})
                      : git(ctx, folder, {}, {"remote", "add", std::string(kBackupRemote), address});
  if (!set.ok()) {
    return Fail(Errorf("add remote {}: {}: {}", kBackupRemote, set.error->Message(), maskedLine(set.err)));
  }
  return address;
}

}  // namespace qvl::wipguard
