// The runnables of a workspace, found afresh on every request.
#include <algorithm>
#include <map>

#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/base/json_fields.hpp"
#include "platform/base/text.hpp"
#include "runner/internal/workspaces/scriptruns/scriptruns.hpp"

namespace qvl::scriptruns {

namespace {

using base::Json;

// Nesting a package.json may have before the reader gives up on it.
constexpr int kMaxDepth = 256;

bool skippedDir(std::string_view name) {
  return name.starts_with(".") || name == "node_modules" || name == "vendor" || name == "dist" ||
         name == "__pycache__";
}

bool fileExists(const std::string& path) {
  auto st = base::Stat(path);
  return st && !st->is_dir;
}

// A small reader of JSON tokens, enough to walk a package.json without
// building it: every step reports whether the input still reads.
class Tokens {
 public:
  explicit Tokens(std::string_view s) : s_(s) {}
  void ws() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
  }
  bool take(char c) {
    ws();
    if (i_ < s_.size() && s_[i_] == c) {
      ++i_;
      return true;
    }
    return false;
  }
  bool peek(char c) {
    ws();
    return i_ < s_.size() && s_[i_] == c;
  }
  // A string token, decoded by the one JSON decoder.
  std::optional<std::string> str() {
    ws();
    if (i_ >= s_.size() || s_[i_] != '"') return std::nullopt;
    size_t j = i_ + 1;
    while (j < s_.size() && s_[j] != '"') j += s_[j] == '\\' ? 2 : 1;
    if (j >= s_.size()) return std::nullopt;
    auto v = base::Unmarshal(s_.substr(i_, j - i_ + 1));
    if (!v || !v->is_string()) return std::nullopt;
    i_ = j + 1;
    return v->as_string();
  }
  bool skipValue(int depth = 0) {
    if (depth > kMaxDepth) return false;
    ws();
    if (i_ >= s_.size()) return false;
    const char c = s_[i_];
    if (c == '"') return str().has_value();
    if (c == '{' || c == '[') {
      const char close = c == '{' ? '}' : ']';
      ++i_;
      if (take(close)) return true;
      while (true) {
        if (c == '{') {
          if (!str() || !take(':')) return false;
        }
        if (!skipValue(depth + 1)) return false;
        if (take(',')) continue;
        return take(close);
      }
    }
    const size_t start = i_;
    while (i_ < s_.size() && std::string_view(",}] \t\r\n").find(s_[i_]) == std::string_view::npos) ++i_;
    return base::Unmarshal(s_.substr(start, i_ - start)).has_value();
  }

 private:
  std::string_view s_;
  size_t i_ = 0;
};

// A script name as one word of the command line: a cloned repository
// chooses its names, and a name is an argument, never shell text. A plain
// name stays as a person would type it.
std::string shellWord(const std::string& name) {
  const bool plain = !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("-_.:/@+=,%").find(c) != std::string_view::npos;
  });
  return plain ? name : base::ShellQuote(name);
}

bool isTargetLine(std::string_view line, std::string& target) {
  if (line.empty() || !((line[0] >= 'a' && line[0] <= 'z') || (line[0] >= 'A' && line[0] <= 'Z'))) return false;
  size_t i = 1;
  while (i < line.size()) {
    const char c = line[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-') {
      ++i;
      continue;
    }
    break;
  }
  if (i >= line.size() || line[i] != ':') return false;
  if (i + 1 < line.size() && line[i + 1] == '=') return false;
  target = std::string(line.substr(0, i));
  return true;
}

std::string packageManagerFor(const std::string& dir, const std::string& root) {
  for (const std::string& d : {dir, root}) {
    if (fileExists(base::Join(d, "pnpm-lock.yaml"))) return "pnpm";
    if (fileExists(base::Join(d, "yarn.lock"))) return "yarn";
    if (fileExists(base::Join(d, "package-lock.json"))) return "npm";
  }
  if (fileExists(base::Join(root, "pnpm-workspace.yaml"))) return "pnpm";
  return "npm";
}

bool usesUv(const std::string& dir, const std::string& root) {
  if (fileExists(base::Join(dir, "uv.lock")) || fileExists(base::Join(root, "uv.lock"))) return true;
  auto data = base::ReadFileLimit(base::Join(dir, "pyproject.toml"), size_t{8} << 20);
  return data && base::Contains(*data, "[tool.uv");
}

void walk(const std::string& root, const std::string& rel, int parts,
          std::map<std::string, std::vector<std::string>>& markers) {
  auto entries = base::ReadDir(rel.empty() ? root : base::Join(root, rel));
  if (!entries) return;
  for (const auto& e : *entries) {
    const std::string child = rel.empty() ? e.name : rel + "/" + e.name;
    if (e.is_dir) {
      if (skippedDir(e.name) || parts + 1 >= 3) continue;
      walk(root, child, parts + 1, markers);
      continue;
    }
    if (e.name == "package.json" || e.name == "Makefile" || e.name == "go.mod" || e.name == "pyproject.toml") {
      markers[rel].push_back(e.name);
    }
  }
}

}  // namespace

constexpr auto kRunnableFields =
    base::JsonFields(base::Key("name", &Runnable::Name), base::Key("cmd", &Runnable::Cmd),
                     base::OmitEmpty("cwd", &Runnable::Cwd), base::Key("from", &Runnable::From));
Json ToJSON(const Runnable& r) { return base::EncodeFields(r, kRunnableFields); }

std::vector<std::string> packageScripts(std::string_view data) {
  std::vector<std::string> names;
  Tokens t(data);
  if (!t.take('{')) return names;
  if (t.take('}')) return names;
  while (true) {
    auto key = t.str();
    if (!key || !t.take(':')) return {};
    if (*key == "scripts") {
      if (!t.take('{')) return {};
      if (t.take('}')) return names;
      while (true) {
        auto name = t.str();
        if (!name || !t.take(':')) return names;
        if (t.peek('"')) {
          if (!t.str()) return names;
          names.push_back(*name);
        } else if (!t.skipValue()) {
          return names;
        }
        if (t.take(',')) continue;
        return names;
      }
    }
    if (!t.skipValue()) return {};
    if (t.take(',')) continue;
    return names;
  }
}

std::vector<std::string> makeTargets(std::string_view data) {
  std::vector<std::string> out;
  for (const auto& line : base::Split(data, "\n")) {
    std::string target;
    if (isTargetLine(line, target) && std::find(out.begin(), out.end(), target) == out.end()) out.push_back(target);
  }
  return out;
}

std::vector<Runnable> discoverRunnables(const std::string& folder, size_t most) {
  std::vector<Runnable> out;
  std::map<std::string, std::vector<std::string>> markers;  // byte order, root first
  walk(folder, "", 0, markers);
  for (const auto& [rel, files] : markers) {
    if (out.size() >= most) break;
    const std::string dir = rel.empty() ? folder : base::Join(folder, rel);
    const std::string prefix = rel.empty() ? "" : rel + ": ";
    const auto has = [&](std::string_view n) { return std::find(files.begin(), files.end(), n) != files.end(); };
    if (has("package.json")) {
      if (auto data = base::ReadFileLimit(base::Join(dir, "package.json"), size_t{8} << 20)) {
        const std::string pm = packageManagerFor(dir, folder);
        for (const auto& s : packageScripts(*data)) out.push_back({prefix + s, pm + " run " + shellWord(s), rel, pm});
      }
    }
    if (has("Makefile")) {
      if (auto data = base::ReadFileLimit(base::Join(dir, "Makefile"), size_t{8} << 20)) {
        for (const auto& t : makeTargets(*data)) out.push_back({prefix + "make " + t, "make " + t, rel, "make"});
      }
    }
    if (has("go.mod")) {
      out.push_back({prefix + "go test", "go test ./...", rel, "go"});
      out.push_back({prefix + "go build", "go build ./...", rel, "go"});
    }
    if (has("pyproject.toml")) {
      out.push_back({prefix + "pytest", usesUv(dir, folder) ? "uv run pytest" : "pytest", rel, "py"});
    }
  }
  if (out.size() > most) out.resize(most);
  return out;
}

}  // namespace qvl::scriptruns
