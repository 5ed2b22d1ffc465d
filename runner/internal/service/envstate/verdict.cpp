/*
 * Measures a manifest against the state of a machine, and in the other direction drafts a manifest
 * from the files of a repository. Check goes through the manifest section by section, counting
 * each requirement in Checked and adding a Gap for each one not met; Ready and Summary are derived
 * from those two at the end, and ToJSON renders the result. Propose first walks the tree, then
 * reads well-known root files; for each tool the first proposal wins, so the order of its steps is
 * also their priority.
 */
#include "runner/internal/service/envstate/verdict.hpp"

#include <fcntl.h>

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "platform/base/beneath.hpp"
#include "platform/base/files.hpp"
#include "platform/base/lazy_regex.hpp"
#include "platform/base/text.hpp"

namespace qvl::envstate {

namespace {

using base::Json;

// The most of one repository file that the proposal reads.
constexpr size_t kMaxProposalRead = size_t{1} << 20;
// The longest line of an env file; a longer one ends the reading.
constexpr size_t kMaxEnvLine = size_t{64} << 10;

// The (?m) flag lets ^ match at each line start, since the directive usually follows the module
// line. Only two numbers are captured: "go 1.22.3" yields "1.22".
constinit const base::LazyRegex kProposalGoDirective(R"((?m)^go\s+(\d+\.\d+))");

// Matches names in capitals with an optional export, so "export API_KEY=x" yields API_KEY, while
// commented-out lines and lower-case names do not match.
constinit const base::LazyRegex kEnvLine(R"(^\s*(?:export\s+)?([A-Z][A-Z0-9_]*)\s*=)");

bool isComposeName(std::string_view name) {
  return name == "compose.yaml" || name == "compose.yml" || name == "docker-compose.yaml" ||
         name == "docker-compose.yml";
}

bool skippedFolder(std::string_view name) {
  static const std::set<std::string_view> skip = {".git", "node_modules", ".worktrees", "vendor", "dist", "build",
                                                   ".next", "target",      ".venv",      "venv",   ".turbo"};
  return skip.contains(name);
}

// Picks the advice by system and tool. Node and pnpm get the same text everywhere; on darwin both
// docker names share one answer because the desktop products bring compose along, while elsewhere
// compose is a plugin of its own.
std::string missingFix(std::string_view os, const std::string& name) {
  const bool mac = os == "darwin";
  if (name == "node" || name == "pnpm") return "install " + name + " (fnm install, corepack enable for pnpm)";
  if (name == "docker" || name == "docker compose") {
    if (mac) return "install Docker Desktop or OrbStack (brew install --cask orbstack)";
    if (name == "docker") return "install " + name;
    return "install the docker compose plugin (docker-compose-plugin)";
  }
  return mac ? "brew install " + name : "install " + name;
}

// Any failure looks the same as an absent file, so Propose skips that source instead of failing as
// a whole.
std::optional<std::string> readRoot(std::string_view folder, std::string_view rel) {
  auto t = base::ReadFileBeneath(folder, rel, kMaxProposalRead);
  if (!t) return std::nullopt;
  return std::move(*t);
}

bool existsIn(std::string_view folder, std::string_view rel) {
  // O_PATH only obtains a handle on the location, so the file need not be readable for this to
  // succeed.
  return base::OpenBeneath(folder, rel, O_RDONLY | O_PATH).has_value();
}

}  // namespace

// Kind, name and why are written for each gap, while want, have and fix appear only when they hold
// text. Likewise "notes" is left out when there are none, so readers of the JSON must treat these
// keys as optional.
Json ToJSON(const Verdict& v) {
  Json gaps = Json::array();
  for (const auto& g : v.Gaps) {
    Json o = Json::object({{"kind", g.Kind}, {"name", g.Name}});
    if (!g.Want.empty()) o["want"] = g.Want;
    if (!g.Have.empty()) o["have"] = g.Have;
    o["why"] = g.Why;
    if (!g.Fix.empty()) o["fix"] = g.Fix;
    gaps.push_back(std::move(o));
  }
  Json o = Json::object({{"ready", v.Ready}, {"gaps", std::move(gaps)}, {"checked", v.Checked}});
  if (!v.Notes.empty()) {
    Json notes = Json::array();
    for (const auto& n : v.Notes) notes.push_back(n);
    o["notes"] = std::move(notes);
  }
  o["summary"] = v.Summary;
  return o;
}

Verdict Check(std::string_view folder, const Manifest& m, const State& st) {
  Verdict v;
  for (const auto& [name, want] : m.Tools) {
    ++v.Checked;
    const Tool* tool = nullptr;
    for (const auto& t : st.Tools) {
      if (t.Name == name) {
        tool = &t;
        break;
      }
    }
    // Three different gaps are told apart here: the inventory does not know the tool, it knows the
    // tool but did not find it, or the version found does not meet the constraint.
    if (!tool) {
      v.Gaps.push_back({.Kind = "tool",
                        .Name = name,
                        .Want = want,
                        .Have = "",
                        .Why = name + " is not one of the tools this machine reports on",
                        .Fix = "ask for it to be added to the inventory, or drop it from .quorvel/env.yaml"});
    } else if (!tool->Found) {
      v.Gaps.push_back(
          {.Kind = "tool", .Name = name, .Want = want, .Have = "", .Why = tool->Reason, .Fix = missingFix(st.OS, name)});
    } else if (!Satisfies(tool->Version, want)) {
      // With an empty version the reason says "(version unknown)" but Have stays empty, so ToJSON
      // omits it.
      v.Gaps.push_back({.Kind = "tool",
                        .Name = name,
                        .Want = want,
                        .Have = tool->Version,
                        .Why = fmt::format("{} {} does not satisfy {}", name,
                                           tool->Version.empty() ? "(version unknown)" : tool->Version, want),
                        .Fix = "upgrade " + name});
    }
  }
  // The engine is a requirement of its own, counted once, because compose files and images can
  // only be looked up when it answers.
  if (!m.Compose.empty() || !m.Images.empty()) {
    ++v.Checked;
    if (!st.Daemon.Available) {
      v.Gaps.push_back({.Kind = "engine",
                        .Name = "container engine",
                        .Want = "",
                        .Have = "",
                        .Why = st.Daemon.Reason.empty() ? "no container engine answers on this machine" : st.Daemon.Reason,
                        .Fix = st.OS == "darwin" ? "start Docker Desktop, OrbStack or colima"
                                                 : "start the docker service (systemctl start docker)"});
      // With the engine down, the files and images still count as checked but get no gaps of their
      // own. Two compose files and one image give Checked 4 and a single gap, so the summary reads
      // "missing 1 of 4".
      v.Checked += static_cast<int64_t>(m.Compose.size() + m.Images.size());
    } else {
      for (const auto& file : m.Compose) {
        ++v.Checked;
        if (auto [gap, has] = composeGap(file, st.Compose, folder); has) v.Gaps.push_back(std::move(gap));
      }
      for (const auto& image : m.Images) {
        ++v.Checked;
        // The inventory is searched for the tagged form, so "redis" in the manifest matches
        // "redis:latest"; the gap keeps the name as the manifest writes it.
        if (std::find(st.Images.begin(), st.Images.end(), withTag(image)) == st.Images.end()) {
          v.Gaps.push_back({.Kind = "image",
                            .Name = image,
                            .Want = "",
                            .Have = "",
                            .Why = image + " is not on this machine, so the first start will pull it",
                            .Fix = "docker pull " + image});
        }
      }
    }
  }
  // A kube section without a context asks for nothing that can be compared, so it adds neither a
  // check nor a gap.
  if (m.Kube && !m.Kube->Context.empty()) {
    ++v.Checked;
    const std::string& want = m.Kube->Context;
    const bool has = std::any_of(st.Kube.Contexts.begin(), st.Kube.Contexts.end(),
                                 [&](const KubeContext& c) { return c.Name == want; });
    if (!has) {
      std::string why = "kubeconfig on this machine has no context " + base::Quote(want);
      if (!st.Kube.Reason.empty()) why += " (" + st.Kube.Reason + ")";
      v.Gaps.push_back({.Kind = "kube",
                        .Name = want,
                        .Want = "",
                        .Have = "",
                        .Why = std::move(why),
                        .Fix = "merge that cluster's kubeconfig into ~/.kube/config"});
    }
  }
  for (int64_t port : m.Ports) {
    ++v.Checked;
    const bool listens =
        std::any_of(st.Ports.begin(), st.Ports.end(), [&](const ports::Port& p) { return p.port == port; });
    if (!listens) {
      std::string why = fmt::format("nothing listens on {}", port);
      // A failed port listing still produces a gap for a port that is not in the list; the
      // appended reason tells the user that the port may in fact be open.
      if (!st.PortsReason.empty()) why += " (ports could not be read: " + st.PortsReason + ")";
      v.Gaps.push_back({.Kind = "port",
                        .Name = std::to_string(port),
                        .Want = "",
                        .Have = "",
                        .Why = std::move(why),
                        .Fix = "start the service that serves it"});
    }
  }
  // Secrets produce a note only: they raise neither Checked nor the number of gaps, and so cannot
  // affect Ready.
  if (!m.Secrets.empty()) {
    v.Notes.push_back("secrets are checked by name only: " + base::Join(m.Secrets, ", ") +
                      "; their values live in Doppler");
  }
  // The count must be above zero, because otherwise a manifest without requirements would pass as
  // ready merely for having no gaps.
  v.Ready = v.Checked > 0 && v.Gaps.empty();
  if (v.Checked == 0) {
    v.Summary = "nothing is declared in .quorvel/env.yaml yet";
  } else if (v.Ready) {
    v.Summary = fmt::format("set up: all {} requirements are met on this machine", v.Checked);
  } else {
    std::vector<std::string> names;
    for (const auto& g : v.Gaps) names.push_back(g.Name);
    v.Summary = fmt::format("missing {} of {}: {}", v.Gaps.size(), v.Checked, base::Join(names, ", "));
  }
  return v;
}

std::pair<Gap, bool> composeGap(std::string_view file, const std::vector<ComposeProject>& projects,
                                std::string_view folder) {
  // Relative entries are anchored at the project folder and both sides are cleaned before the
  // string comparison, so with folder "/w/app" the entry "./compose.yaml" is looked up as
  // "/w/app/compose.yaml".
  const std::string path = base::Clean(base::HasPrefix(file, "/") ? std::string(file) : base::Join(folder, file));
  const std::string fix = "docker compose -f " + std::string(file) + " up -d";
  for (const auto& p : projects) {
    for (const auto& cfg : p.ConfigFiles) {
      if (base::Clean(cfg) != path) continue;
      // The first project that lists the file decides. It must have containers at all: 0 of 0 is
      // reported as a gap, as is 1 of 2. The bool in the pair tells the caller whether the Gap
      // means anything.
      if (p.Total > 0 && p.Total == p.Running) return {Gap{}, false};
      return {Gap{.Kind = "compose",
                  .Name = std::string(file),
                  .Want = "",
                  .Have = fmt::format("{} of {} running", p.Running, p.Total),
                  .Why = "compose project " + p.Name + " is only partly up",
                  .Fix = fix},
              true};
    }
  }
  return {Gap{.Kind = "compose",
              .Name = std::string(file),
              .Want = "",
              .Have = "",
              .Why = "no compose project on this machine was started from " + std::string(file),
              .Fix = fix},
          true};
}

std::string withTag(std::string_view image) {
  // Only the part after the last slash is searched for a tag, because a colon before it belongs to
  // a registry port: "localhost:5000/app" becomes "localhost:5000/app:latest". The "@" is searched
  // in the whole reference, since a digest already fixes the image.
  const size_t slash = image.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? image : image.substr(slash + 1);
  if (last.find(':') == std::string_view::npos && image.find('@') == std::string_view::npos) {
    return std::string(image) + ":latest";
  }
  return std::string(image);
}

// An unreadable file gives an empty list. Names are returned as often as they occur; Propose
// removes duplicates by collecting them in a set.
std::vector<std::string> envKeys(const std::string& path) {
  std::vector<std::string> names;
  auto data = base::ReadFileLimit(path, kMaxProposalRead);
  if (!data) return names;
  std::string_view rest = *data;
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    // Names found before the overlong line are kept. The length is tested before the trailing
    // carriage return is removed, so that byte counts too.
    if (line.size() > kMaxEnvLine) break;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (auto m = kEnvLine->FindSubmatch(line)) names.push_back((*m)[1]);
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return names;
}

std::string joinNums(const std::vector<int64_t>& nums) {
  std::vector<std::string> parts;
  for (int64_t n : nums) parts.push_back(std::to_string(n));
  return base::Join(parts, ".");
}

std::pair<Manifest, std::vector<std::string>> Propose(std::string_view folder) {
  Manifest m;
  std::vector<std::string> because;
  // The first caller for a tool sets both its constraint and its reason; later calls for the same
  // tool do nothing. Specific sources must therefore be tried before those that can only say
  // "any".
  const auto propose = [&](const std::string& tool, const std::string& want, const std::string& source) {
    if (m.Tools.contains(tool)) return;
    m.Tools[tool] = want;
    because.push_back(tool + ": " + source);
  };
  std::optional<std::vector<int64_t>> go_version;
  std::string go_file;
  bool containers = false;
  std::vector<std::string> deep_compose;
  std::set<std::string> secrets;
  std::string secrets_from;

  // The walk: entries in lexical order, links never followed, folders up to
  // three levels deep, the usual heavy folders left out.
  const std::function<void(const std::string&)> walk = [&](const std::string& rel) {
    // An unreadable folder is passed over and the walk goes on with its siblings.
    auto entries = base::ReadDir(rel.empty() ? std::string(folder) : base::Join(folder, rel));
    if (!entries) return;
    // Directory listings come in no guaranteed order. Sorting makes the result repeatable, for
    // instance which .tf file is named as the reason for terraform.
    std::sort(entries->begin(), entries->end(),
              [](const base::DirEntry& a, const base::DirEntry& b) { return a.name < b.name; });
    for (const auto& e : *entries) {
      const std::string path = rel.empty() ? e.name : rel + "/" + e.name;
      if (e.is_symlink) continue;
      if (e.is_dir) {
        // The depth is read from the slashes in the path: "a/b/c" has two and is entered,
        // "a/b/c/d" has three and is not.
        if (skippedFolder(e.name) || std::count(path.begin(), path.end(), '/') > 2) continue;
        walk(path);
        continue;
      }
      const std::string& name = e.name;
      if (name == "go.mod") {
        if (auto text = readRoot(folder, path)) {
          if (auto match = kProposalGoDirective->FindSubmatch(*text)) {
            auto [nums, ok] = versionNumbers((*match)[1]);
            // Versions are compared number by number, not as text, so 1.22 beats 1.9. The
            // comparison is strict: on a tie the module met first stays as the source.
            if (ok && (!go_version || std::lexicographical_compare(go_version->begin(), go_version->end(),
                                                                   nums.begin(), nums.end()))) {
              go_version = nums;
              go_file = path;
            }
          }
        }
      } else if (isComposeName(name)) {
        // Only compose files at the root enter the manifest. Deeper ones are collected for a
        // remark and do not by themselves cause docker to be proposed.
        if (rel.empty()) {
          m.Compose.push_back(path);
          containers = true;
        } else {
          deep_compose.push_back(path);
        }
      } else if (name == "Dockerfile" || base::HasPrefix(name, "Dockerfile.")) {
        // Only the first Dockerfile is given as a reason, and none is if a root compose file came
        // before it.
        if (!containers) because.push_back("docker: " + path);
        containers = true;
      } else if (base::HasSuffix(name, ".tf")) {
        propose("terraform", "any", path);
      } else if (rel.empty() && (name == ".env.example" || name == ".env.sample")) {
        auto keys = envKeys(base::Join(folder, name));
        if (!keys.empty() && secrets_from.empty()) secrets_from = name;
        secrets.insert(keys.begin(), keys.end());
      }
    }
  };
  walk("");

  if (auto pkg = readRoot(folder, "package.json")) {
    auto doc = base::Unmarshal(*pkg);
    if (doc && doc->is_object()) {
      const Json* engines = doc->find("engines");
      if (engines && engines->is_object()) {
        if (const Json* node = engines->find("node"); node && node->is_string()) {
          const std::string c = base::TrimSpace(node->as_string());
          // The constraint must parse before it is proposed, since the manifest will later be
          // checked against it. An unusable one leaves node open for the sources below.
          if (!c.empty() && parseConstraint(c)) propose("node", c, "package.json engines.node");
        }
      }
      if (const Json* pm = doc->find("packageManager"); pm && pm->is_string()) {
        const std::string& v = pm->as_string();
        if (base::HasPrefix(v, "pnpm@")) {
          auto [nums, ok] = versionNumbers(v.substr(5));
          if (ok) propose("pnpm", ">=" + std::to_string(nums[0]), "package.json packageManager " + v);
        }
      }
      // With a version file present, "any" is held back; proposed here, it would win over the more
      // precise version read from that file below.
      if (!existsIn(folder, ".nvmrc") && !existsIn(folder, ".node-version")) propose("node", "any", "package.json");
    }
  }
  for (std::string_view file : {".nvmrc", ".node-version"}) {
    if (auto text = readRoot(folder, file)) {
      std::string t = base::TrimSpace(*text);
      if (base::HasPrefix(t, "v")) t = t.substr(1);
      auto [nums, ok] = versionNumbers(t);
      // Only the major version is proposed: "v20.11.1" gives "20". If both files exist, .nvmrc is
      // tried first and wins.
      if (ok) propose("node", std::to_string(nums[0]), std::string(file));
    }
  }
  // This comes after package.json so that a version from packageManager takes precedence over
  // "any".
  if (existsIn(folder, "pnpm-lock.yaml")) propose("pnpm", "any", "pnpm-lock.yaml");
  if (go_version) propose("go", ">=" + joinNums(*go_version), go_file);
  if (auto text = readRoot(folder, ".python-version")) {
    auto [nums, ok] = versionNumbers(base::TrimSpace(*text));
    // Two numbers are required because both are read: "3.12.4" gives "3.12", while a bare "3" is
    // passed over and python3 is left to the files below.
    if (ok && nums.size() >= 2) propose("python3", joinNums({nums[0], nums[1]}), ".python-version");
  }
  for (std::string_view file : {"pyproject.toml", "requirements.txt"}) {
    if (existsIn(folder, file)) propose("python3", "any", std::string(file));
  }
  if (existsIn(folder, "doppler.yaml")) propose("doppler", "any", "doppler.yaml");
  if (containers) propose("docker", "any", "a Dockerfile or compose file");
  if (!m.Compose.empty()) {
    propose("docker compose", "any", m.Compose.front());
    std::sort(m.Compose.begin(), m.Compose.end());
  }
  if (!deep_compose.empty()) {
    std::sort(deep_compose.begin(), deep_compose.end());
    because.push_back("not proposed, compose files below the root (add the ones this project needs here): " +
                      base::Join(deep_compose, ", "));
  }
  // The set has already merged the names from both sample files and sorted them, so the list is
  // stable between runs.
  m.Secrets.assign(secrets.begin(), secrets.end());
  if (!m.Secrets.empty()) because.push_back("secrets: names from " + (secrets_from.empty() ? ".env.example" : secrets_from));
  std::sort(because.begin(), because.end());
  return {std::move(m), std::move(because)};
}

}  // namespace qvl::envstate
