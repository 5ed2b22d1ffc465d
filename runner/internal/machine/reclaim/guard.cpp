// The walls, the device lookup and the busy check.
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <fmt/format.h>

#include "platform/base/files.hpp"
#include "platform/base/text.hpp"
#include "platform/proc/proc.hpp"
#include "runner/internal/machine/reclaim/internal.hpp"

namespace qvl::reclaim {
namespace {

// Steps 1 and 2 of both walls.
Result<> CheckShape(const std::string& path) {
  // The system would read such a path only up to the NUL: a different path.
  if (path.find('\0') != std::string::npos) return Fail(refusal(path, "it holds a NUL byte"));
  // Tested before cleanness, so "rel/../x", which is both relative and unclean, is reported as not
  // absolute.
  if (!base::IsAbs(path)) return Fail(refusal(path, "not an absolute path"));
  if (base::Clean(path) != path) return Fail(refusal(path, "not a clean path"));
  return Ok();
}

// The entry itself must be a folder that no link leads to.
Result<> CheckRealFolder(const std::string& path) {
  // Lstat describes the entry itself. Stat would follow a link, and the symlink test below could
  // not fire.
  auto info = base::Lstat(path);
  if (!info) return Fail(refusalOf(path, info.error()));
  if (info->is_symlink) return Fail(refusal(path, "it is a symlink"));
  if (!info->is_dir) return Fail(refusal(path, "not a directory"));
  // Lstat looks only at the last component. With code/via linked to code/app,
  // code/via/node_modules is a real folder, and only resolving the whole path shows that it is
  // code/app/node_modules.
  auto real = base::EvalSymlinks(path);
  if (!real) return Fail(refusalOf(path, real.error()));
  if (*real != path) {
    return Fail(refusal(path, fmt::format("reached through a symlink (really {})", base::Quote(*real))));
  }
  return Ok();
}

// The folder must lie on the same device as its parent.
Result<> CheckNotMount(const std::string& path, const DeviceLookup& device_of) {
  // A mounted file system has its own device number, so a mount point differs from its parent.
  // When either number cannot be read the path is refused, not assumed to be a plain folder.
  auto own = device_of(path);
  if (!own) return Fail(Wrapf(own.error(), "refused {}: cannot tell which device it is on", base::Quote(path)));
  auto parent = device_of(base::Dir(path));
  if (!parent) {
    return Fail(Wrapf(parent.error(), "refused {}: cannot tell which device its parent is on", base::Quote(path)));
  }
  if (*own != *parent) return Fail(refusal(path, "it is a mount point"));
  return Ok();
}

// Below `root` (which has no trailing "/", except "/" itself).
bool Below(std::string_view path, std::string_view root) {
  if (root.size() > 1 && root.back() == '/') root.remove_suffix(1);
  // "/" needs its own case: the general test below would look for a second slash right after the
  // first.
  if (root == "/") return path.size() > 1 && path.front() == '/';
  // The size test comes first, which keeps path[root.size()] in range and asks for at least one
  // character after the slash. For root "/a/b", "/a/b/c" passes, while "/a/bc" fails on the slash
  // and "/a/b/" on the size.
  return path.size() > root.size() + 1 && path.starts_with(root) && path[root.size()] == '/';
}

}  // namespace

Error refusal(const std::string& path, std::string_view why) {
  return Errorf("refused {}: {}", base::Quote(path), why);
}

Error refusalOf(const std::string& path, const Error& cause) { return Wrapf(cause, "refused {}", base::Quote(path)); }

void putIfSet(base::Json::Object& o, const char* key, const std::string& v) {
  if (!v.empty()) o.emplace_back(key, v);
}

// The match is exact and on the bare name. The kinds are function statics, so a returned pointer
// stays valid for callers to keep.
const Kind* buildKind(std::string_view name) {
  static const Kind node_modules{{"package.json"}, "install dependencies again (pnpm install, npm install or bun install)"};
  static const Kind target{{"Cargo.toml"}, "cargo build (a full rebuild, the first one is slow)"};
  static const Kind next{{"package.json"}, "next build or next dev recreates it"};
  static const Kind turbo{{"package.json", "turbo.json"}, "turbo recreates its cache on the next run"};
  if (name == "node_modules") return &node_modules;
  if (name == "target") return &target;
  if (name == ".next") return &next;
  if (name == ".turbo") return &turbo;
  return nullptr;
}

Result<uint64_t> deviceOf(const std::string& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return Fail(ErrnoError("lstat", path, errno));
  return uint64_t(st.st_dev);
}

// Stops at the first bad root, so a guard is never built from part of the list.
Result<Guard> NewGuard(const std::vector<std::string>& roots) {
  if (roots.empty()) return Fail(Error("reclaim: no roots given, nothing to stay inside"));
  std::string home;
  if (auto h = base::UserHomeDir()) {
    home = *h;
    // Roots are compared in resolved form, so home must be resolved too. If that fails the
    // unresolved home is still used, and with no home at all only "/" counts as too wide.
    if (auto real = base::EvalSymlinks(home)) home = *real;
  }
  Guard g;
  for (const auto& root : roots) {
    if (!root.starts_with('/')) return Fail(Errorf("reclaim: root {} is not an absolute path", base::Quote(root)));
    auto real = base::EvalSymlinks(base::Clean(root));
    if (!real) return Fail(Wrapf(real.error(), "reclaim: root {}", base::Quote(root)));
    auto info = base::Stat(*real);
    if (!info || !info->is_dir) return Fail(Errorf("reclaim: root {} is not a directory", base::Quote(root)));
    // Home is the path and the root is the outer folder here: with home /u/me, root /u is refused
    // and /u/me/projects is accepted.
    if (*real == "/" || (!home.empty() && (*real == home || Below(home, *real)))) {
      return Fail(Errorf("reclaim: root {} is too wide, name a project or a folder of projects", base::Quote(root)));
    }
    g.roots.push_back(*real);
  }
  return g;
}

// The tests run from shape to device and the first failure is the reason given. CheckRealFolder
// must pass before the roots are compared, because the comparison is on text and the roots are
// stored resolved.
Result<> Guard::Check(const std::string& path) const {
  if (auto r = CheckShape(path); !r) return r;
  if (auto r = CheckRealFolder(path); !r) return r;
  bool inside = false;
  for (const auto& root : roots) {
    // The loop does not stop once inside is true, since a later root may be the path itself. With
    // roots /c and /c/node_modules, /c/node_modules lies inside the first and is still refused.
    if (path == root) return Fail(refusal(path, "it is a root, not something inside one"));
    if (Below(path, root)) inside = true;
  }
  if (!inside) return Fail(refusal(path, "outside every root"));
  const Kind* kind = buildKind(base::Base(path));
  if (kind == nullptr) return Fail(refusal(path, "not a known build directory"));
  if (!hasManifest(base::Dir(path), kind->Manifests)) {
    return Fail(
        refusal(path, fmt::format("no manifest beside it (want one of {})", base::Join(kind->Manifests, ", "))));
  }
  // In this member function deviceOf is the guard's own field, not the free function, so a
  // replaced lookup takes effect.
  return CheckNotMount(path, deviceOf);
}

// Membership is an exact text match, so a folder below an allowed path does not pass, and neither
// does another spelling of it.
Result<> cacheWall::Check(const std::string& path) const {
  if (auto r = CheckShape(path); !r) return r;
  // Before anything is read from the disk.
  if (!allowed.contains(path)) return Fail(refusal(path, "not a known toolchain cache"));
  if (auto r = CheckRealFolder(path); !r) return r;
  return CheckNotMount(path, deviceOf);
}

bool hasManifest(const std::string& folder, const std::vector<std::string>& names) {
  for (const auto& n : names) {
    // A failed Lstat counts as no manifest here, and the next name is tried.
    auto info = base::Lstat(base::Join(folder, n));
    if (info && info->is_regular) return true;
  }
  return false;
}

OpenFilesFn openFiles = listOpenFiles;

std::function<uid_t()> effectiveUid = [] { return ::geteuid(); };

// Callers must look at err before paths: an empty list with err set means unknown, not that
// nothing is open.
OpenFiles openFilesNow(const Context& ctx) {
  auto listed = openFiles(ctx);
  if (!listed) return OpenFiles{.err = listed.error()};
  return OpenFiles{.paths = std::move(*listed)};
}

Result<std::vector<std::string>> listOpenFiles(const Context& ctx) {
  proc::Command cmd;
  // -Fn prints one field per line, led by a letter, which is the form parseLsof reads. -n and -P
  // skip host and port name lookups.
  cmd.argv = {"lsof", "-w", "-n", "-P", "-Fn", "-u", std::to_string(::getuid())};
  cmd.timeout = std::chrono::seconds(60);
  cmd.fixed_locale = true;
  // The names of every open file of the user: generous, but bounded.
  cmd.max_output = size_t{256} << 20;
  auto run = proc::Run(ctx, cmd);
  if (!run) return Fail(Wrap(run.error(), "cannot list open files"));
  // Empty output is an error whatever the exit status, so a listing that did not work is not read
  // as a user with no open files.
  if (run->out.empty()) {
    if (run->timed_out) return Fail(Wrap(Error(ErrTimeout), "cannot list open files"));
    if (run->exit_code != 0) return Fail(Wrap(Error(proc::ExitText(*run)), "cannot list open files"));
    return Fail(Error("cannot list open files: lsof printed nothing"));
  }
  // lsof exits 1 for conditions it only warns about: the listing counts.
  return parseLsof(run->out);
}

std::vector<std::string> parseLsof(std::string_view out) {
  std::vector<std::string> paths;
  while (!out.empty()) {
    const size_t nl = out.find('\n');
    // Without a final newline nl is npos and substr takes the rest, so an unfinished last line
    // still counts.
    std::string_view line = out.substr(0, nl);
    out = nl == std::string_view::npos ? std::string_view() : out.substr(nl + 1);
    // Pipes, sockets and the process and descriptor fields fail the "n/" test. Dropping the letter
    // turns "n/tmp/a b" into "/tmp/a b".
    if (line.size() >= 2 && line.starts_with("n/")) paths.emplace_back(line.substr(1));
  }
  return paths;
}

std::optional<std::string> busy(std::string_view path, const std::vector<std::string>& open) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  for (const auto& p : open) {
    // The slash after the prefix keeps siblings apart: "/q/targe" does not match "/q/target",
    // whose next character is "t".
    if (p == path || (p.size() > path.size() && p.starts_with(path) && p[path.size()] == '/')) return p;
  }
  return std::nullopt;
}

}  // namespace qvl::reclaim
