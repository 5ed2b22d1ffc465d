#include "runner/internal/codemap/doctree/doctree.hpp"

#include <array>

#include "platform/base/text.hpp"
#include "runner/internal/git/gitops/search.hpp"
#include "runner/internal/git/gitrun/gitrun.hpp"

namespace qvl::doctree {

namespace {

using namespace std::chrono_literals;

constexpr std::array<std::string_view, 10> kSkipped = {"node_modules", "dist",        "build", "out",  "target",
                                                       "coverage",     "__pycache__", "venv",  ".venv", "vendor"};
// The only part of the product's own folder that reads as documents.
constexpr std::string_view kReadable[] = {".quorvel/decisions"};
constexpr size_t kClipMax = 200;

bool skippedFolder(std::string_view name) {
  if (name.starts_with('.')) return true;
  for (auto s : kSkipped) {
    if (s == name) return true;
  }
  return false;
}

// A path git printed: under the folder, through no dotted or skipped
// folder below it, and a document.
bool pathAllowed(std::string_view path, std::string_view folder) {
  if (!folder.empty()) {
    if (!path.starts_with(folder) || path.size() <= folder.size() || path[folder.size()] != '/') return false;
    path.remove_prefix(folder.size() + 1);
  }
  const auto parts = base::Split(path, "/");
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    if (skippedFolder(parts[i])) return false;
  }
  return !ExtOf(path).empty();
}

// Whether the first bytes of `s` end inside a UTF-8 sequence.
bool endsMidCharacter(std::string_view s) {
  size_t i = s.size();
  size_t cont = 0;
  while (i > 0 && (static_cast<unsigned char>(s[i - 1]) & 0xC0) == 0x80 && cont < 4) {
    --i;
    ++cont;
  }
  if (i == 0) return cont > 0;
  const auto lead = static_cast<unsigned char>(s[i - 1]);
  size_t need = 0;
  if (lead >= 0xF0) {
    need = 3;
  } else if (lead >= 0xE0) {
    need = 2;
  } else if (lead >= 0xC0) {
    need = 1;
  } else {
    return cont > 0;
  }
  return cont < need;
}

}  // namespace

std::string ExtOf(std::string_view name) {
  const std::string lower = base::ToLower(name);
  for (auto ext : kDocExtensions) {
    if (lower.size() >= ext.size() && std::string_view(lower).ends_with(ext)) {
      return std::string(name.substr(name.size() - ext.size()));
    }
  }
  return "";
}

Result<std::string> ReadDir(std::string_view folder_in) {
  const std::string folder = base::TrimSpace(folder_in);
  if (folder.starts_with('/')) {
    return Fail(Error(folder + " is an absolute path: documents are addressed relative to the working copy"));
  }
  std::vector<std::string> kept;
  for (const auto& part : base::Split(folder, "/")) {
    if (part.empty() || part == ".") continue;
    if (part == "..") return Fail(Error(folder + " is outside this working copy"));
    kept.push_back(part);
  }
  const std::string cleaned = base::Join(kept, "/");
  for (const auto& part : kept) {
    const std::string lower = base::ToLower(part);
    if (lower == ".git") return Fail(Error(".git is the repository's own history, not a document"));
    if (lower == ".agent-hub") return Fail(Error(".agent-hub is the room where sessions announce their work, not a document"));
    if (lower.starts_with(".env") || lower == ".npmrc") return Fail(Error(part + " holds credentials and is never read"));
    if (lower == ".quorvel") {
      bool readable = false;
      for (auto r : kReadable) {
        if (cleaned == r || (cleaned.size() > r.size() && cleaned.starts_with(r) && cleaned[r.size()] == '/')) {
          readable = true;
        }
      }
      if (!readable) {
        std::vector<std::string> names(std::begin(kReadable), std::end(kReadable));
        return Fail(Error(".quorvel holds Quorvel's own records. Only " + base::Join(names, ", ") +
                          " is readable as documents"));
      }
    }
  }
  return cleaned;
}

base::Json ToJSON(const Hit& h) {
  base::Json j = base::Json::object();
  j["path"] = h.Path;
  j["line"] = h.Line;
  j["text"] = h.Text;
  return j;
}

std::string clip(std::string_view line) {
  std::string t = base::TrimSpace(line);
  if (t.size() <= kClipMax) return t;
  t.resize(kClipMax);
  while (!t.empty() && endsMidCharacter(t)) t.pop_back();
  return t + "...";
}

Result<Found> Search(const Context& ctx, std::string_view root, std::string_view folder, std::string_view query,
                     bool regex, bool case_sensitive, int max) {
  const size_t limit = static_cast<size_t>(max >= 1 && max <= 200 ? max : 200);
  std::vector<std::string> args = {"grep", "-n", "-I", "--untracked", "--no-color", "--null"};
  args.emplace_back(regex ? "-E" : "-F");
  if (!case_sensitive) args.emplace_back("-i");
  // The runner's git reads every pathspec literally, so the folder narrows
  // the search and the extensions are checked on what git prints.
  args.insert(args.end(), {"-e", std::string(query), "--", folder.empty() ? "." : std::string(folder)});
  Found found;
  gitops::GrepLineReader reader([&](std::string_view path, int64_t line, std::string_view text, bool) {
    if (!pathAllowed(path, folder)) return true;
    if (found.hits.size() >= limit) {
      found.truncated = true;
      return false;
    }
    found.hits.push_back(Hit{.Path = std::string(path), .Line = line, .Text = clip(text)});
    return true;
  });
  gitrun::Exec e = gitrun::gitExecStream(ctx, root, 30s, {}, args,
                                         [&](std::string_view chunk) { return reader.Feed(chunk); });
  if (e.exit_code == 1 && !e.ok()) return Found{};
  if (!e.ok()) {
    if (ctx.Done()) return Fail(std::move(*e.error));
    std::string why = base::TrimSpace(e.err);
    if (why.empty()) why = e.error->Message();
    return Fail(Error("git grep refused the query: " + why));
  }
  (void)reader.Finish();
  return found;
}

}  // namespace qvl::doctree
