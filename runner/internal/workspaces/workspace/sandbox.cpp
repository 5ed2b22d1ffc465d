/*
 * Answers whether the task sandbox works, both before a run and from what the program prints
 * during one. detectSandbox fills a sandboxProbe with the real lookups and lets check() turn their
 * answers into a notice, and SandboxCache spares callers from repeating a check that said "on".
 * Output lines go through sandboxDisabledNotice, which treats JSON events more strictly than plain
 * text.
 */
#include "runner/internal/workspaces/workspace/sandbox.hpp"

#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/base/regex.hpp"
#include "platform/base/text.hpp"
#include "platform/base/version.hpp"
#include "platform/proc/proc.hpp"

namespace qvl::workspace {

namespace {
constexpr auto kTTL = std::chrono::minutes(5);
}  // namespace

std::vector<std::string> sandboxProbe::missingTools() const {
  std::vector<std::string> out;
  if (!find("bwrap")) out.emplace_back("bubblewrap");
  if (!find("socat")) out.emplace_back("socat");
  return out;
}

// The order matters: the programs are looked up first, so bwrap() starts processes only when both
// are there. The AppArmor setting is read only for answer 2, to choose between the two reasons;
// any answer other than 0 or 2 counts as "userns".
SandboxNotice sandboxProbe::check() const {
  if (os == "darwin") return SandboxNotice{.State = "on"};
  if (os != "linux") return SandboxNotice{.State = "unavailable"};
  if (auto missing = missingTools(); !missing.empty()) {
    return SandboxNotice{.State = "unavailable", .Missing = std::move(missing)};
  }
  switch (bwrap()) {
    case 0:
      return SandboxNotice{.State = "on"};
    case 2:
      return SandboxNotice{.State = "unavailable", .Reason = restricted() ? "apparmor" : "userns"};
    default:
      return SandboxNotice{.State = "unavailable", .Reason = "userns"};
  }
}

// A program that cannot be started, runs out of time or exits with another code gives the same
// false.
bool probeRuns(const std::string& program, const std::vector<std::string>& args) {
  proc::Command cmd;
  cmd.argv = {program};
  cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
  cmd.timeout = std::chrono::seconds(5);
  auto out = proc::Run(Context::Background(), cmd);
  return out && out->exit_code == 0 && !out->timed_out;
}

// The first run starts `true` in a plain sandbox; the second has `unshare` create a user namespace
// inside it. Without `unshare` the second cannot be tried, and the first result alone decides. The
// closing "--" ends bubblewrap's own options, so whatever is appended is the command to run.
int startBwrapProbe() {
  const std::vector<std::string> base_args = {"--ro-bind", "/", "/", "--dev", "/dev", "--proc", "/proc",
                                              "--unshare-user", "--unshare-pid", "--die-with-parent", "--"};
  auto bwrap = proc::LookPath("bwrap");
  if (!bwrap) return 1;
  std::vector<std::string> first = base_args;
  first.emplace_back("true");
  if (!probeRuns(*bwrap, first)) return 1;
  auto unshare = proc::LookPath("unshare");
  if (!unshare) return 0;
  std::vector<std::string> nested = base_args;
  nested.insert(nested.end(), {*unshare, "--user", "--map-root-user", "true"});
  return probeRuns(*bwrap, nested) ? 0 : 2;
}

// A file that cannot be read, as on a kernel without this setting, counts as not restricted.
// Trimming is needed because the text ends in a newline.
bool userNamespacesRestricted() {
  auto text = base::ReadFile("/proc/sys/kernel/apparmor_restrict_unprivileged_userns");
  return text && base::TrimSpace(*text) == "1";
}

SandboxNotice detectSandbox() {
  const std::string os(base::BuildOS());
  sandboxProbe p{.os = os,
                 .find = [](std::string_view name) { return proc::LookPath(std::string(name)).has_value(); },
                 .bwrap = startBwrapProbe,
                 .restricted = userNamespacesRestricted};
  return p.check();
}

// The lock is held during the check, so callers arriving together wait for one "on" instead of
// each probing. The check must not call back into this cache, as the mutex is not recursive. At
// exactly five minutes the answer has expired.
SandboxNotice SandboxCache::get() {
  std::lock_guard l(mu_);
  const base::Time now = now_();
  if (yesAt_ && now.Sub(*yesAt_) < kTTL) return SandboxNotice{.State = "on"};
  SandboxNotice n = check_();
  if (n.State == "on") {
    yesAt_ = now;
  } else {
    yesAt_.reset();
  }
  return n;
}

void SandboxCache::forget() {
  std::lock_guard l(mu_);
  yesAt_.reset();
}

bool seccompDenied(std::string_view text) {
  return base::Contains(text, "apply-seccomp") && base::Contains(text, "/proc/self/setgroups");
}

// The text test comes first, so most lines are never parsed.
bool failedToolSaysSeccomp(std::string_view line) {
  if (!seccompDenied(line)) return false;
  auto j = base::Unmarshal(line);
  if (!j || !j->is_object()) return false;
  const base::Json* type = j->find("type");
  if (type == nullptr || !type->is_string() || type->as_string() != "user") return false;
  const base::Json* msg = j->find("message");
  const base::Json* content = msg != nullptr && msg->is_object() ? msg->find("content") : nullptr;
  if (content == nullptr || !content->is_array()) return false;
  for (const auto& item : content->as_array()) {
    if (!item.is_object()) continue;
    const base::Json* t = item.find("type");
    const base::Json* err = item.find("is_error");
    const base::Json* c = item.find("content");
    if (t == nullptr || !t->is_string() || t->as_string() != "tool_result") continue;
    if (err == nullptr || !err->as_bool() || c == nullptr) continue;
    // The words are looked for again in this item alone, since in the whole line they may come
    // from a successful result next to an unrelated failure. Marshalling handles content that is a
    // text or a list of blocks alike.
    if (seccompDenied(base::Marshal(*c))) return true;
  }
  return false;
}

std::optional<SandboxNotice> sandboxDisabledNotice(std::string_view line) {
  // A JSON event can quote the telltale words in ordinary conversation, so it counts only as a
  // failed tool result and never reaches the plain-text tests below.
  if (base::TrimSpace(line).starts_with("{")) {
    if (failedToolSaysSeccomp(line)) return SandboxNotice{.State = "unavailable", .Reason = "apparmor"};
    return std::nullopt;
  }
  if (seccompDenied(line)) return SandboxNotice{.State = "unavailable", .Reason = "apparmor"};
  if (base::Contains(line, "--settings (inline JSON)")) return SandboxNotice{.State = "unavailable"};
  if (!base::Contains(line, "Sandbox disabled")) return std::nullopt;
  SandboxNotice n{.State = "unavailable"};
  static const base::Regex kMissing = base::Regex::MustCompile("([A-Za-z0-9_.-]+) not installed");
  // "bubblewrap not installed, socat not installed" yields both names in order; without a match
  // the notice stays without a list.
  for (const auto& m : kMissing.FindAllSubmatch(line)) n.Missing.push_back(m[1]);
  return n;
}

}  // namespace qvl::workspace
