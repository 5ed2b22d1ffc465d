// Runnable actions from the manifests of a working copy.
#include "runner/internal/repomap/actions/actions.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <tuple>

#include "platform/base/files.hpp"
#include "platform/base/lines.hpp"
#include "platform/base/text.hpp"
#include "platform/base/tree.hpp"

namespace qvl::actions {
namespace {

// A manifest is a small file; anything larger is not one worth reading.
constexpr size_t kMaxManifestBytes = size_t{1} << 20;

bool skippedFolder(std::string_view name) {
  static const std::set<std::string_view> kSkip = {"node_modules", "vendor", "target", "dist",
                                                   "build",        "out",    "coverage", "__pycache__"};
  return kSkip.contains(name) || name.starts_with(".");
}

struct pkgManager {
  std::string bin;
  bool needsRun = false;
  std::string assumed;
};

bool isRegular(const std::string& path) {
  auto st = base::Lstat(path);
  return st && st->is_regular;
}

pkgManager packageManager(const std::string& folder) {
  static const std::tuple<const char*, const char*, bool> kLocks[] = {
      {"pnpm-lock.yaml", "pnpm", false},
      {"yarn.lock", "yarn", false},
      {"bun.lockb", "bun", true},
      {"package-lock.json", "npm", true},
  };
  for (const auto& [file, bin, run] : kLocks) {
    if (base::Exists(folder + "/" + file)) return {bin, run, ""};
  }
  return {"npm", true, "no lockfile in this folder — npm assumed"};
}

// The `scripts` map of a JSON manifest, names in byte order; false when
// the file cannot be read or decoded, or a script is not a string.
bool readScripts(const std::string& path, std::vector<std::string>& names) {
  auto text = base::ReadFileLimit(path, kMaxManifestBytes);
  if (!text) return false;
  auto doc = base::Unmarshal(*text);
  if (!doc || !doc->is_object()) return false;
  const base::Json& scripts = (*doc)["scripts"];
  if (scripts.is_null()) return true;
  if (!scripts.is_object()) return false;
  for (const auto& [name, cmd] : scripts.as_object()) {
    if (!cmd.is_string()) return false;
    names.push_back(name);
  }
  return true;
}

bool typeableTarget(std::string_view t) {
  if (t.empty() || t.front() == '.') return false;
  return t.find_first_of(" \t%$/(){}") == std::string_view::npos;
}

void fromFile(const std::string& root, const std::string& rel, const std::string& name, std::vector<Action>& out) {
  const std::string dir = rel.find('/') == std::string::npos ? "." : rel.substr(0, rel.rfind('/'));
  const std::string abs = root + "/" + rel;
  auto add = [&](std::string cmd, std::string title, std::string kind, std::string assumed = "") {
    out.push_back(Action{std::move(cmd), std::move(title), std::move(kind), rel, dir, std::move(assumed)});
  };
  if (name == "go.mod") {
    add("go build ./...", "build the module", "build");
    add("go test ./...", "the Go tests", "test");
  } else if (name == "Makefile" || name == "makefile" || name == "GNUmakefile") {
    auto text = base::ReadFileLimit(abs, kMaxManifestBytes);
    if (!text) return;
    for (const std::string& t : makeTargets(*text)) add("make " + t, t, kindOfScript(t));
  } else if (name == "Cargo.toml") {
    add("cargo build", "build the crate", "build");
    add("cargo test", "the Rust tests", "test");
  } else if (name == "Dockerfile") {
    add("docker build .", "docker image", "build");
  } else if (name == "package.json") {
    std::vector<std::string> names;
    if (!readScripts(abs, names) || names.empty()) return;
    const pkgManager pm = packageManager(dir == "." ? root : root + "/" + dir);
    for (const std::string& s : names) {
      add(pm.bin + (pm.needsRun ? " run " : " ") + s, s, kindOfScript(s), pm.assumed);
    }
  } else if (name == "composer.json") {
    std::vector<std::string> names;
    if (!readScripts(abs, names)) return;
    for (const std::string& s : names) add("composer " + s, s, kindOfScript(s));
  } else if (name == "docker-compose.yml" || name == "docker-compose.yaml" || name == "compose.yml" ||
             name == "compose.yaml") {
    add("docker compose up", "the whole environment", "service");
  }
}

}  // namespace

base::Json ToJSON(const Action& a) {
  base::Json j = {{"cmd", a.Cmd}, {"title", a.Title}, {"kind", a.Kind}, {"source", a.Source}, {"dir", a.Dir}};
  if (!a.Assumed.empty()) j["assumed"] = a.Assumed;
  return j;
}

Kind kindOfScript(std::string_view name) {
  if (name == "test" || name.starts_with("test:")) return "test";
  if (name == "dev" || name == "start" || name == "serve" || name.starts_with("dev:")) return "dev";
  if (name == "build" || name.starts_with("build:")) return "build";
  return "run";
}

std::vector<std::string> makeTargets(std::string_view text) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const std::string_view line : base::SplitLines(text)) {
    if (line.empty() || line.front() == '\t') continue;
    if (base::TrimSpace(line).starts_with("#")) continue;
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) continue;
    if (colon + 1 < line.size() && (line[colon + 1] == '=' || line[colon + 1] == ':')) continue;
    if (line.substr(0, colon).find('=') != std::string_view::npos) continue;
    const std::string target(base::TrimSpace(line.substr(0, colon)));
    if (!typeableTarget(target) || !seen.insert(target).second) continue;
    out.push_back(target);
  }
  return out;
}

std::vector<Action> Find(const std::string& root) {
  std::vector<Action> out;
  base::WalkRelative(
      root, [](const std::string& rel) { return !skippedFolder(base::Base(rel)); },
      [&](const std::string& rel) {
        if (isRegular(root + "/" + rel)) fromFile(root, rel, base::Base(rel), out);
      });
  std::sort(out.begin(), out.end(), [](const Action& a, const Action& b) {
    return std::tie(a.Dir, a.Source, a.Cmd) < std::tie(b.Dir, b.Source, b.Cmd);
  });
  return out;
}

}  // namespace qvl::actions
