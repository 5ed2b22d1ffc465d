// Planning a guest turn: the pure part, from the ask and the host's facts
// to the program, arguments, folder and environment of the caged agent,
// and the readers of what the agent leaves behind.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <climits>

#include <fmt/format.h>

#include "platform/base/beneath.hpp"
#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/base/text.hpp"
#include "runner/internal/sharing/guests/guests.hpp"

namespace qvl::guests {

namespace {

using base::Json;

// The entries of a home folder that hold a login.
constexpr std::array<std::string_view, 9> kLoginEntries = {
    ".codex/auth.json", ".claude", ".claude.json", ".quorvel", ".ssh", ".gnupg", ".config", ".local/share",
    ".local/state"};

// The system folders a Linux cage shows read-only.
constexpr std::array<std::string_view, 7> kSystemFolders = {"/usr", "/bin", "/sbin", "/lib", "/lib32", "/lib64",
                                                             "/libx32"};
// The entries of /etc a Linux cage shows: the dynamic linker's cache, the
// alternatives that system programs are links to, certificates, the time
// zone and the name-service switch. Nothing that names the machine's users,
// hosts or services; /etc/passwd, /etc/group and /etc/hosts are the cage's
// own.
constexpr std::array<std::string_view, 15> kEtcEntries = {
    "ld.so.cache", "ld.so.conf",     "ld.so.conf.d",    "alternatives",  "ssl",
    "ca-certificates", "ca-certificates.conf", "pki", "crypto-policies", "localtime",
    "timezone",    "nsswitch.conf",  "os-release",      "mime.types",    "terminfo"};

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

// The port of a door's "http://127.0.0.1:<port>" address; 0 for another.
int loopbackPort(std::string_view url) {
  constexpr std::string_view kPrefix = "http://127.0.0.1:";
  if (!url.starts_with(kPrefix)) return 0;
  std::string_view rest = url.substr(kPrefix.size());
  rest = rest.substr(0, rest.find('/'));
  int port = 0;
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), port);
  if (ec != std::errc{} || end != rest.data() + rest.size() || port < 1 || port > 65535) return 0;
  return port;
}

// The folders that hold every program installed under them: a program's
// own folder is never one of these.
constexpr std::array<std::string_view, 3> kSharedPrefixes = {"/usr/local", "/opt/homebrew", "/opt/local"};

// What a macOS cage shows of the system, read-only. /usr/local is not
// among it: it holds what people install, data included.
constexpr std::array<std::string_view, 13> kMacSystem = {
    "/System",          "/usr/bin",          "/usr/lib",           "/usr/libexec",     "/usr/sbin",
    "/usr/share",       "/bin",              "/sbin",              "/private/var/db/dyld",
    "/private/var/db/timezone", "/private/etc/ssl", "/private/etc/localtime", "/Library/Apple/usr"};
// Of those, where programs are run from.
constexpr std::array<std::string_view, 8> kMacRunnable = {"/System", "/usr/bin", "/usr/lib",  "/usr/libexec",
                                                          "/usr/sbin", "/bin",   "/sbin",     "/Library/Apple/usr"};
// The devices a program writes to and reads from, and those it only reads.
constexpr std::array<std::string_view, 3> kMacDevicesReadWrite = {"/dev/null", "/dev/zero", "/dev/dtracehelper"};
constexpr std::array<std::string_view, 2> kMacDevicesRead = {"/dev/random", "/dev/urandom"};
// The links at the top of a Mac's disk, looked at as a path is resolved.
constexpr std::array<std::string_view, 3> kMacTopLinks = {"/etc", "/tmp", "/var"};
// The system services a program asks at its start: who the user is, the
// notification centre and the log.
constexpr std::array<std::string_view, 4> kMacServices = {
    "com.apple.system.opendirectoryd.libinfo", "com.apple.system.notification_center", "com.apple.system.logger",
    "com.apple.logd"};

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

std::vector<std::string> macSystem() { return {kMacSystem.begin(), kMacSystem.end()}; }

std::string guestProfile(const MacCage& cage) {
  auto subpaths = [](const auto& paths) {
    std::string out;
    for (const auto& p : paths) out += " (subpath " + sbString(p) + ")";
    return out;
  };
  auto literals = [](const auto& paths) {
    std::string out;
    for (const auto& p : paths) out += " (literal " + sbString(p) + ")";
    return out;
  };
  std::vector<std::string> readable = cage.System;
  readable.insert(readable.end(), cage.Read.begin(), cage.Read.end());
  // Every folder above what is shown may be looked at as a path is
  // resolved, never listed or read.
  std::vector<std::string> above(kMacTopLinks.begin(), kMacTopLinks.end());
  auto addAbove = [&](std::string_view path) {
    for (std::string d = base::Dir(base::Clean(path)); d != "/" && d != "." && !d.empty(); d = base::Dir(d)) {
      above.push_back(d);
    }
  };
  for (const auto& p : readable) addAbove(p);
  for (const auto& p : cage.Write) addAbove(p);
  for (auto p : kMacDevicesReadWrite) addAbove(p);
  above.emplace_back("/");
  std::sort(above.begin(), above.end());
  above.erase(std::unique(above.begin(), above.end()), above.end());
  // A hidden folder matters where it lies inside something shown.
  std::vector<std::string> hidden;
  for (const auto& h : cage.Hidden) {
    const std::string c = base::Clean(h);
    auto holds = [&](const std::string& shown) {
      const std::string s = base::Clean(shown);
      return s == c || inside(s, c) || inside(c, s);
    };
    if (std::any_of(readable.begin(), readable.end(), holds) ||
        std::any_of(cage.Write.begin(), cage.Write.end(), holds)) {
      hidden.push_back(c);
    }
  }

  std::string p = "(version 1)\n(deny default)\n";
  p += "(allow process-fork)\n";
  p += "(allow signal (target same-sandbox))\n";
  p += "(allow process-info* (target self))\n";
  p += "(allow sysctl-read)\n";
  p += "(allow mach-lookup";
  for (auto svc : kMacServices) p += " (global-name " + sbString(svc) + ")";
  p += ")\n";
  p += "(allow ipc-posix-shm-read-data (ipc-posix-name \"apple.shm.notification_center\"))\n";
  p += "(allow file-read-metadata" + literals(above) + ")\n";
  p += "(allow file-read*" + subpaths(readable) + ")\n";
  std::vector<std::string> runnable;
  for (const auto& r : cage.System) {
    if (std::find(kMacRunnable.begin(), kMacRunnable.end(), r) != kMacRunnable.end()) runnable.push_back(r);
  }
  runnable.insert(runnable.end(), cage.Read.begin(), cage.Read.end());
  p += "(allow process-exec" + subpaths(runnable) + ")\n";
  p += "(allow file-read* file-write*" + literals(kMacDevicesReadWrite) + " (subpath \"/dev/fd\"))\n";
  p += "(allow file-read*" + literals(kMacDevicesRead) + ")\n";
  if (!cage.Write.empty()) p += "(allow file-read* file-write*" + subpaths(cage.Write) + ")\n";
  if (!hidden.empty()) p += "(deny file-read* file-write* process-exec" + subpaths(hidden) + ")\n";
  if (cage.DoorPort > 0 && cage.DoorPort <= 65535) {
    p += "(allow network-outbound (remote ip " + sbString("localhost:" + std::to_string(cage.DoorPort)) + "))\n";
  }
  return p;
}

CageLayout hostLayout() {
  CageLayout l;
  for (std::string_view p : kSystemFolders) {
    const std::string path(p);
    auto st = base::Lstat(path);
    if (!st) continue;
    if (st->is_symlink) {
      char target[PATH_MAX];
      const ssize_t n = ::readlink(path.c_str(), target, sizeof target - 1);
      if (n > 0) l.System.push_back({.Path = path, .Link = std::string(target, static_cast<size_t>(n))});
    } else if (st->is_dir) {
      l.System.push_back({.Path = path, .Link = {}});
    }
  }
  for (std::string_view e : kEtcEntries) {
    const std::string path = base::Join("/etc", e);
    if (base::Exists(path)) l.Etc.push_back(path);
  }
  return l;
}

std::vector<std::string> bwrapArgv(std::string_view home, std::string_view tmp, std::string_view folder,
                                   const std::vector<std::string>& hidden, const std::vector<std::string>& read_only,
                                   const std::vector<std::string>& writable, const std::vector<std::string>& protect,
                                   const CageLayout& layout) {
  std::vector<std::string> a = {"--unshare-all", "--new-session", "--die-with-parent", "--cap-drop", "ALL"};
  // What is shown, read-only or writable: a hidden folder inside any of it
  // is emptied once everything is in place.
  std::vector<std::string> shown;
  for (const auto& e : layout.System) {
    if (!e.Link.empty()) {
      a.insert(a.end(), {"--symlink", e.Link, e.Path});
    } else {
      a.insert(a.end(), {"--ro-bind", e.Path, e.Path});
      shown.push_back(e.Path);
    }
  }
  for (const auto& e : layout.Etc) {
    a.insert(a.end(), {"--ro-bind", e, e});
    shown.push_back(e);
  }
  a.insert(a.end(), {"--ro-bind-data", std::to_string(kCagePasswdFd), "/etc/passwd", "--ro-bind-data",
                     std::to_string(kCageGroupFd), "/etc/group", "--ro-bind-data", std::to_string(kCageHostsFd),
                     "/etc/hosts", "--dev", "/dev", "--proc", "/proc", "--tmpfs", "/tmp"});
  // The home and the temporary folder empty, the one holding the other
  // first.
  std::vector<std::string> empty = {std::string(home)};
  if (const std::string t = base::Clean(tmp); t != "/tmp" && t != base::Clean(home)) empty.push_back(t);
  std::sort(empty.begin(), empty.end(), [](const std::string& x, const std::string& y) { return x.size() < y.size(); });
  for (const auto& e : empty) a.insert(a.end(), {"--tmpfs", e});
  for (const auto& p : read_only) {
    a.insert(a.end(), {"--ro-bind-try", p, p});
    shown.push_back(p);
  }
  for (const auto& p : writable) {
    a.insert(a.end(), {"--bind-try", p, p});
    shown.push_back(p);
  }
  for (const auto& p : protect) a.insert(a.end(), {"--ro-bind-try", p, p});
  for (const auto& h : hidden) {
    const std::string c = base::Clean(h);
    if (std::any_of(shown.begin(), shown.end(), [&](const std::string& s) { return inside(base::Clean(s), c); })) {
      a.insert(a.end(), {"--tmpfs", c});
    }
  }
  a.insert(a.end(), {"--unsetenv", "SSH_AUTH_SOCK", "--unsetenv", "DBUS_SESSION_BUS_ADDRESS", "--unsetenv",
                     "GPG_AGENT_INFO", "--unsetenv", "XDG_RUNTIME_DIR", "--info-fd", std::to_string(kCageInfoFd),
                     "--block-fd", std::to_string(kCageBlockFd), "--chdir", std::string(folder), "--"});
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

std::string guestProgramRoot(std::string_view home, std::string_view program,
                             const std::vector<std::string>& private_folders, const std::vector<std::string>& system) {
  if (program.empty()) return {};
  const std::string h = base::Clean(home);
  const std::string p = base::Clean(program);
  const std::vector<std::string> shown =
      system.empty() ? std::vector<std::string>(kSystemFolders.begin(), kSystemFolders.end()) : system;
  for (const auto& sys : shown) {
    if (inside(base::Clean(sys), p)) return {};
  }
  // Whether a private folder is `path` itself or lies below it (`below`)
  // or above it.
  auto privateAt = [&](const std::string& path, bool below) {
    for (const auto& raw : private_folders) {
      if (raw.empty()) continue;
      const std::string f = base::Clean(raw);
      if (f == path || (below ? inside(path, f) : inside(f, path))) return true;
    }
    return false;
  };
  std::string root;
  if (inside(h, p)) {
    root = guestBinRoot(h, p);
  } else {
    root = p;
    const std::string parent = base::Dir(p);
    for (const std::string& dir : {base::Dir(parent), parent}) {
      // Below a top-level folder, no one's home, and holding nothing the
      // cage hides.
      if (std::count(dir.begin(), dir.end(), '/') < 2) continue;
      if (std::find(kSharedPrefixes.begin(), kSharedPrefixes.end(), dir) != kSharedPrefixes.end()) continue;
      if (base::Dir(dir) == "/home" || base::Dir(dir) == "/Users" || dir == "/root") continue;
      if (dir == h || inside(dir, h) || privateAt(dir, /*below=*/true)) continue;
      root = dir;
      break;
    }
  }
  return privateAt(root, /*below=*/false) ? p : root;
}

Result<int> cageChildPid(std::string_view info) {
  auto doc = base::DecodeFirst(info.substr(0, 4096), 4096);
  if (!doc) return Fail(doc.error());
  const Json* pid = doc->is_object() ? doc->find("child-pid") : nullptr;
  if (pid == nullptr || !pid->is_integer() || pid->as_int() <= 0 || pid->as_int() > INT32_MAX) {
    return Failf("bubblewrap named no sandbox");
  }
  return static_cast<int>(pid->as_int());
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

  if (host.OS == "darwin" && claude_code) {
    // Claude Code cages itself here: its sandbox is on and may not be
    // left, in a folder outside the home.
    plan.Dir = base::Join(host.SharedRoot, grant);
    plan.Program = host.Program;
    plan.Args = std::move(base_args);
    plan.Args.insert(plan.Args.end(), {"--settings", std::string(kClaudeCodeSandboxOn)});
    return plan;
  }
  const bool mac = host.OS == "darwin";
  if (!mac && host.OS != "linux") return Fail(Error(ErrNoCage));
  if (!mac && host.Bwrap.empty()) return Fail(Error(ErrNoBubblewrap));
  std::string door_url;
  if (codex) {
    if (!host.CodexDoor) return Fail(Error(ErrCodexResting));
    base_args.insert(base_args.end(), host.CodexDoor->Args.begin(), host.CodexDoor->Args.end());
    plan.Env.push_back("QUORVEL_CODEX_DOOR_KEY=" + host.CodexDoor->Key);
    door_url = host.CodexDoor->URL;
  } else {
    if (!host.ClaudeDoor) return Fail(Error(ErrClaudeResting));
    plan.Env.push_back("ANTHROPIC_BASE_URL=" + host.ClaudeDoor->URL);
    plan.Env.push_back("ANTHROPIC_API_KEY=" + host.ClaudeDoor->Key);
    plan.Env.emplace_back("CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1");
    if (claude_code) base_args.insert(base_args.end(), {"--settings", std::string(kClaudeCodeSandboxOff)});
    door_url = host.ClaudeDoor->URL;
  }
  plan.DoorPort = loopbackPort(door_url);

  if (mac) {
    // The agent's home and temporary folder are a scratch folder of the
    // turn's own: nothing of the owner's home is readable, the sign-in
    // is lent through the door.
    if (host.Scratch.empty()) return Failf("a macOS cage needs a scratch folder of its own");
    plan.Scratch = host.Scratch;
    const std::string home = base::Join(host.Scratch, "home");
    const std::string tmp = base::Join(host.Scratch, "tmp");
    for (auto& e : plan.Env) {
      if (e.starts_with("HOME=")) e = "HOME=" + home;
      if (e.starts_with("TMPDIR=")) e = "TMPDIR=" + tmp;
    }
    MacCage cage;
    cage.System = macSystem();
    if (!host.BinRoot.empty()) cage.Read.push_back(host.BinRoot);
    cage.Write = {plan.Dir, host.Scratch};
    cage.Hidden = host.Hidden;
    cage.Hidden.insert(cage.Hidden.end(), host.Private.begin(), host.Private.end());
    cage.DoorPort = plan.DoorPort;
    plan.Program = "/usr/bin/sandbox-exec";
    plan.Args = {"-p", guestProfile(cage), host.Program};
    plan.Args.insert(plan.Args.end(), base_args.begin(), base_args.end());
    return plan;
  }
  // The Linux cage has a network of its own with nothing in it: the
  // runner opens the door inside at the port the agent is pointed at.
  const std::string user = base::Base(host.Home);
  plan.CageFiles = {
      fmt::format("{}:x:{}:{}:{}:{}:/bin/sh\n", user, host.Uid, host.Gid, user, host.Home),
      fmt::format("{}:x:{}:\n", user, host.Gid),
      "127.0.0.1 localhost\n::1 localhost ip6-localhost ip6-loopback\n",
  };
  std::vector<std::string> read_only;
  if (!host.BinRoot.empty()) read_only.push_back(host.BinRoot);
  std::vector<std::string> hidden = host.Hidden;
  hidden.insert(hidden.end(), host.Private.begin(), host.Private.end());
  plan.Program = host.Bwrap;
  plan.Args = bwrapArgv(host.Home, host.Tmp, plan.Dir, hidden, read_only, {plan.Dir}, {}, host.Layout);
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
