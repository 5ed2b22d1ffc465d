// Planning a guest turn: the pure part, from the ask and the host's facts
// to the program, arguments, folder and environment of the caged agent,
// and the readers of what the agent leaves behind.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>

#include "platform/base/beneath.hpp"
#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/base/regex.hpp"
#include "platform/base/text.hpp"
#include "runner/internal/sharing/guests/guests.hpp"

namespace qvl::guests {

namespace {

using base::Json;

// The entries of a home folder that hold a login.
constexpr std::array<std::string_view, 9> kLoginEntries = {
    ".codex/auth.json", ".claude", ".claude.json", ".quorvel", ".ssh", ".gnupg", ".config", ".local/share",
    ".local/state"};
// The entries of the agent's own folder that a guest may not write.
constexpr std::array<std::string_view, 9> kClaudeKept = {"settings.json", "settings.local.json", "CLAUDE.md",
                                                          "hooks",         "agents",              "commands",
                                                          "skills",        "plugins",             "backups"};
constexpr std::array<std::string_view, 5> kCodexKept = {"config.toml", "AGENTS.md", "rules", "prompts", "skills"};

// Claude Code's own sandbox, switched on and made mandatory, for the kind
// that runs without the runner's cage on macOS; and switched off inside
// bubblewrap, which already is the cage.
constexpr std::string_view kClaudeCodeSandboxOn =
    R"j({"permissions":{"deny":["Read(~/**)","Edit(~/**)","Write(~/**)"]},)j"
    R"("sandbox":{"enabled":true,"failIfUnavailable":true,"allowUnsandboxedCommands":false,)"
    R"("filesystem":{"denyRead":["~/"],"allowRead":["."]}}})";
constexpr std::string_view kClaudeCodeSandboxOff = R"({"sandbox":{"enabled":false}})";

// Whether the cleaned `path` lies strictly inside the cleaned `dir`.
bool inside(std::string_view dir, std::string_view path) {
  if (dir == "/") return path.size() > 1 && path.front() == '/';
  return path.size() > dir.size() + 1 && base::HasPrefix(path, dir) && path[dir.size()] == '/';
}

// An integer member as Go decodes into an int: absent or null is 0; a
// fraction, another kind or a value past int64 fails.
bool intMember(const Json& o, std::string_view key, int64_t& out) {
  const Json* v = o.find(key);
  if (v == nullptr || v->is_null()) return true;
  if (!v->is_integer()) return false;
  if (v->is_unsigned() && v->as_uint() > uint64_t(INT64_MAX)) return false;
  out = v->as_int();
  return true;
}

// Sums as Go's int does: wrapping, never undefined.
int64_t wrapAdd(int64_t a, int64_t b) { return int64_t(uint64_t(a) + uint64_t(b)); }

std::vector<std::string> keptUnder(std::string_view dir, auto const& names) {
  std::vector<std::string> out;
  out.reserve(names.size());
  for (auto n : names) out.push_back(base::Join(dir, n));
  return out;
}

}  // namespace

bool validGrant(std::string_view grant) {
  if (grant.size() < 8 || grant.size() > 64) return false;
  for (char c : grant) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

Result<guestAsk> decodeGuestAsk(std::string_view body) {
  auto doc = base::DecodeFirst(body, kMaxAskBody);
  if (!doc) return Fail(doc.error());
  guestAsk ask;
  if (doc->is_null()) return ask;
  if (!doc->is_object()) return Fail(Errorf("guest ask: a {} is not an object", doc->type_name()));
  for (auto [key, dest] : {std::pair{"grant", &ask.grant}, {"cli", &ask.cli}, {"prompt", &ask.prompt}}) {
    const Json* v = doc->find(key);
    if (v == nullptr || v->is_null()) continue;
    if (!v->is_string()) return Fail(Errorf("guest ask: `{}` is a {}, not a string", key, v->type_name()));
    *dest = v->as_string();
  }
  return ask;
}

std::string peekGrant(std::string_view body) {
  auto doc = base::DecodeFirst(body, kMaxAskBody);
  if (!doc || !doc->is_object()) return {};
  const Json* g = doc->find("grant");
  return g != nullptr && g->is_string() ? g->as_string() : std::string();
}

std::string sbString(std::string_view p) {
  std::string out;
  out.reserve(p.size() + 2);
  out.push_back('"');
  for (char c : p) {
    if (c == '\\' || c == '"') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

std::string guestProfile(std::string_view home, const std::vector<std::string>& read,
                         const std::vector<std::string>& write, const std::vector<std::string>& protect,
                         std::string_view claude_json) {
  std::string pattern;
  if (!claude_json.empty()) {
    pattern = " (regex #\"^" + base::Regex::QuoteMeta(claude_json) + "(\\..+)?$\")";
  }
  std::string p = "(version 1)\n(allow default)\n";
  p += "(deny file-read* (subpath " + sbString(home) + "))\n";
  p += "(allow file-read* (literal " + sbString(home) + ")";
  for (const auto& r : read) p += " (subpath " + sbString(r) + ")";
  p += pattern + ")\n";
  p += "(deny file-write*)\n";
  p += "(allow file-write* (subpath \"/dev\")";
  for (const auto& w : write) p += " (subpath " + sbString(w) + ")";
  p += pattern + ")\n";
  p += "(deny network-outbound (remote unix-socket (path-regex #\"^/private/tmp/com\\.apple\\.launchd\\.\")))\n";
  if (!protect.empty()) {
    p += "(deny file-write*";
    for (const auto& k : protect) p += " (subpath " + sbString(k) + ")";
    p += ")\n";
  }
  return p;
}

std::vector<std::string> bwrapArgv(std::string_view home, std::string_view tmp, std::string_view folder,
                                   const std::vector<std::string>& hidden, const std::vector<std::string>& read_only,
                                   const std::vector<std::string>& writable, const std::vector<std::string>& protect) {
  std::vector<std::string> a = {"--ro-bind", "/", "/", "--dev", "/dev", "--proc", "/proc"};
  for (const auto& h : hidden) a.insert(a.end(), {"--tmpfs", h});
  a.insert(a.end(), {"--tmpfs", std::string(home), "--tmpfs", std::string(tmp)});
  for (const auto& p : read_only) a.insert(a.end(), {"--ro-bind-try", p, p});
  for (const auto& p : writable) a.insert(a.end(), {"--bind-try", p, p});
  for (const auto& p : protect) a.insert(a.end(), {"--ro-bind-try", p, p});
  a.insert(a.end(), {"--unsetenv", "SSH_AUTH_SOCK", "--unsetenv", "DBUS_SESSION_BUS_ADDRESS", "--unsetenv",
                     "GPG_AGENT_INFO", "--unsetenv", "XDG_RUNTIME_DIR", "--unshare-all", "--share-net",
                     "--new-session", "--die-with-parent", "--chdir", std::string(folder), "--"});
  return a;
}

std::vector<std::string> guestEnv(std::string_view home, std::string_view tmp, std::string_view program) {
  const std::string user = base::Base(home);
  return {
      "PATH=" + base::Dir(program) + ":/usr/bin:/bin:/usr/sbin:/sbin",
      "HOME=" + std::string(home),
      "USER=" + user,
      "LOGNAME=" + user,
      "LANG=en_US.UTF-8",
      "TMPDIR=" + std::string(tmp),
      "CLAUDE_CODE_SUBPROCESS_ENV_SCRUB=1",
  };
}

std::vector<std::string> hiddenLoginCandidates(const std::function<std::string(std::string_view)>& getenv,
                                               std::optional<unsigned> uid,
                                               const std::vector<std::string>& account_homes) {
  std::vector<std::string> c = {getenv("CLAUDE_CONFIG_DIR"), getenv("CODEX_HOME"), getenv("XDG_RUNTIME_DIR")};
  if (uid) c.push_back(base::Join("/run/user", std::to_string(*uid)));
  if (auto sock = getenv("SSH_AUTH_SOCK"); !sock.empty()) c.push_back(base::Dir(sock));
  c.insert(c.end(), account_homes.begin(), account_homes.end());
  return c;
}

std::vector<std::string> guestHiddenLogins(std::string_view home, const std::vector<std::string>& candidates) {
  const std::string h = base::Clean(home);
  std::vector<std::string> kept;
  for (const auto& raw : candidates) {
    if (!base::IsAbs(raw) || raw.find('\0') != std::string::npos) continue;
    const std::string c = base::Clean(raw);
    if (c == h || inside(h, c) || c == "/" || inside(c, h)) continue;
    if (std::find(kept.begin(), kept.end(), c) != kept.end()) continue;
    auto st = base::Stat(c);
    if (!st || !st->is_dir) continue;
    kept.push_back(c);
  }
  return kept;
}

bool holdsGuestLogin(std::string_view home, std::string_view folder) {
  const std::string h = base::Clean(home);
  const std::string f = base::Clean(folder);
  if (f == h) return true;
  for (auto entry : kLoginEntries) {
    const std::string e = base::Join(h, entry);
    if (f == e || inside(f, e)) return true;
  }
  return false;
}

std::string guestBinRoot(std::string_view home, std::string_view program) {
  const std::string h = base::Clean(home);
  const std::string p = base::Clean(program);
  if (program.empty() || !inside(h, p)) return {};
  const std::string parent = base::Dir(p);
  for (const std::string& root : {base::Dir(parent), parent}) {
    if (!holdsGuestLogin(h, root)) return root;
  }
  return p;
}

Result<Plan> planGuestTurn(std::string_view grant, std::string_view cli, std::string_view prompt,
                           const HostFacts& host) {
  const std::string trimmed = base::TrimSpace(prompt);
  if (!validGrant(grant) || trimmed.empty()) return Fail(Error(ErrMalformedAsk));
  if (trimmed.size() > kMaxPrompt) return Fail(Error(ErrPromptTooLong));
  const bool codex = cli == "codex";
  const bool claude_code = cli == "claude-code";
  if (!codex && !claude_code && cli != "claude") return Fail(Error(ErrMalformedAsk));

  Plan plan;
  plan.Dir = base::Join(host.GuestsHome, grant);
  plan.Env = guestEnv(host.Home, host.Tmp, host.Program);
  plan.Stdin = trimmed;

  std::vector<std::string> base_args;
  if (codex) {
    plan.AnswerFile = base::Join(plan.Dir, "answer.txt");
    base_args = {"exec", "--skip-git-repo-check", "--ephemeral", "--ignore-user-config", "-s", "read-only",
                 "-C", plan.Dir, "-o", plan.AnswerFile};
  } else {
    plan.JSON = true;
    base_args = {"-p", "--output-format", "json"};
    if (claude_code) {
      base_args.insert(base_args.end(), {"--allowedTools", "Read,Edit,Write,Glob,Grep,Bash", "--permission-mode",
                                         "dontAsk"});
    } else {
      base_args.insert(base_args.end(), {"--tools", ""});
    }
    base_args.insert(base_args.end(), {"--strict-mcp-config", "--setting-sources", "", "--disable-slash-commands",
                                       "--no-session-persistence"});
  }

  if (host.OS == "darwin") {
    if (claude_code) {
      // Claude Code cages itself here: its sandbox is on and may not be
      // left, in a folder outside the home.
      plan.Dir = base::Join(host.SharedRoot, grant);
      plan.Program = host.Program;
      plan.Args = std::move(base_args);
      plan.Args.insert(plan.Args.end(), {"--settings", std::string(kClaudeCodeSandboxOn)});
      return plan;
    }
    const std::string own = base::Join(host.Home, codex ? ".codex" : ".claude");
    std::vector<std::string> read = {plan.Dir, base::Join(host.Home, "Library", "Keychains"), own};
    if (!host.BinRoot.empty()) read.push_back(host.BinRoot);
    const std::vector<std::string> write = {plan.Dir, host.Tmp, own};
    const auto kept = codex ? keptUnder(own, kCodexKept) : keptUnder(own, kClaudeKept);
    const std::string claude_json = codex ? std::string() : base::Join(host.Home, ".claude.json");
    plan.Program = "/usr/bin/sandbox-exec";
    plan.Args = {"-p", guestProfile(host.Home, read, write, kept, claude_json), host.Program};
    plan.Args.insert(plan.Args.end(), base_args.begin(), base_args.end());
    return plan;
  }
  if (host.OS != "linux") return Fail(Error(ErrNoCage));

  if (host.Bwrap.empty()) return Fail(Error(ErrNoBubblewrap));
  if (codex) {
    if (!host.CodexDoor) return Fail(Error(ErrCodexResting));
    base_args.insert(base_args.end(), host.CodexDoor->Args.begin(), host.CodexDoor->Args.end());
    plan.Env.push_back("QUORVEL_CODEX_DOOR_KEY=" + host.CodexDoor->Key);
  } else {
    if (!host.ClaudeDoor) return Fail(Error(ErrClaudeResting));
    plan.Env.push_back("ANTHROPIC_BASE_URL=" + host.ClaudeDoor->URL);
    plan.Env.push_back("ANTHROPIC_API_KEY=" + host.ClaudeDoor->Key);
    plan.Env.emplace_back("CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1");
    if (claude_code) base_args.insert(base_args.end(), {"--settings", std::string(kClaudeCodeSandboxOff)});
  }
  std::vector<std::string> read_only;
  if (!host.BinRoot.empty()) read_only.push_back(host.BinRoot);
  plan.Program = host.Bwrap;
  plan.Args = bwrapArgv(host.Home, host.Tmp, plan.Dir, host.Hidden, read_only, {plan.Dir}, {});
  plan.Args.push_back(host.Program);
  plan.Args.insert(plan.Args.end(), base_args.begin(), base_args.end());
  return plan;
}

std::string readGuestAnswer(const std::string& path) {
  if (path.empty() || path.find('\0') != std::string::npos) return {};
  // Opened beneath its folder without following a link at the end, then
  // examined as opened: what is read is the regular file that was checked.
  auto fd = base::OpenBeneath(base::Dir(path), base::Base(path), O_RDONLY | O_NOFOLLOW);
  if (!fd) return {};
  struct stat st{};
  if (::fstat(fd->get(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  std::string out;
  char buf[65536];
  while (out.size() < kMaxAnswerFile) {
    const size_t want = std::min(sizeof buf, kMaxAnswerFile - out.size());
    const ssize_t n = ::read(fd->get(), buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return {};
    }
    if (n == 0) break;
    out.append(buf, size_t(n));
  }
  return out;
}

Json ToJSON(const guestUsage& u) {
  return Json::object({{"input_tokens", u.input_tokens}, {"output_tokens", u.output_tokens}});
}

parsedReply parseGuestJSON(std::string_view out) {
  parsedReply whole{.text = std::string(out), .usage = std::nullopt};
  auto doc = base::Unmarshal(out);
  if (!doc || !doc->is_object()) return whole;
  const Json* result = doc->find("result");
  if (result != nullptr && !result->is_null() && !result->is_string()) return whole;
  const Json* usage = doc->find("usage");
  if (usage != nullptr && !usage->is_null() && !usage->is_object()) return whole;
  const Json* models = doc->find("modelUsage");
  if (models != nullptr && !models->is_null() && !models->is_object()) return whole;
  guestUsage u;
  if (usage != nullptr && usage->is_object()) {
    if (!intMember(*usage, "input_tokens", u.fresh) || !intMember(*usage, "output_tokens", u.output_tokens) ||
        !intMember(*usage, "cache_creation_input_tokens", u.cacheWrite) ||
        !intMember(*usage, "cache_read_input_tokens", u.cacheRead)) {
      return whole;
    }
  }
  if (result == nullptr || result->is_null()) return whole;
  parsedReply got{.text = result->as_string(), .usage = std::nullopt};
  if (usage == nullptr || usage->is_null()) return got;
  u.input_tokens = wrapAdd(wrapAdd(u.fresh, u.cacheWrite), u.cacheRead);
  if (models != nullptr && models->is_object()) {
    bool first = true;
    for (const auto& [name, _] : models->as_object()) {
      if (first || name < u.model) u.model = name;
      first = false;
    }
  }
  got.usage = std::move(u);
  return got;
}

Result<> removeGuestDir(std::string_view root, std::string_view grant) {
  const std::string r = base::Clean(root);
  const std::string target = base::Clean(base::Join(r, grant));
  if (!inside(r, target) || grant.find('\0') != std::string_view::npos) {
    return Fail(Error("grant path escapes the guest root"));
  }
  const std::string rel = target.substr(r == "/" ? 1 : r.size() + 1);
  auto dir = base::OpenBeneath(r, base::Dir(rel) == "." ? "" : base::Dir(rel), O_RDONLY | O_DIRECTORY);
  if (!dir) {
    if (Is(dir.error(), ErrNotExist)) return Ok();
    return Fail(dir.error());
  }
  return base::RemoveAllOnVolumeAt(dir->get(), base::Base(rel), target);
}

}  // namespace qvl::guests
