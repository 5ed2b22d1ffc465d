// The outline: what a part of the repository holds, without reading files.
#include "runner/internal/context/ctxpack/outline.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_map>

#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/base/json_fields.hpp"
#include "platform/base/text.hpp"
#include "runner/internal/context/ctxpack/answer_json.hpp"
#include "runner/internal/context/ctxpack/engine.hpp"
#include "runner/internal/context/ctxpack/rank.hpp"

namespace qvl::ctxpack {
namespace {

// The order of steps matters: backslashes turn into slashes before the "./" test, so ".\web\"
// becomes "./web/" and then "web". Both "./" and "/" end up empty, while a lone "." stays as it
// is, which is why Outline tests for both forms of the root.
std::string AskedPath(std::string_view text) {
  std::string s = base::TrimSpace(text);
  std::replace(s.begin(), s.end(), '\\', '/');
  if (base::HasPrefix(s, "./")) s.erase(0, 2);
  while (!s.empty() && s.front() == '/') s.erase(0, 1);
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// The loop stops at one character, so a root of "/" is not stripped down to an empty string before
// its last element is taken.
std::string LastElement(std::string_view root) {
  std::string r(root);
  while (r.size() > 1 && r.back() == '/') r.pop_back();
  return base::Base(r);
}

}  // namespace

// The hint follows the normalised size, so every spelling NormalizeSize maps to "small" gets the
// same advice. Past medium there is no larger size to offer, and only a narrower path is left.
std::string SizeHint(std::string_view size) {
  std::string s = NormalizeSize(size);
  if (s == "small") return "call again with size=medium";
  if (s == "medium") return "call again with size=large";
  return "call again with a narrower path";
}

// The first call for a path reads and splits the whole file, and later calls index into the stored
// lines. A failed read stores an empty list, so the file is not tried again and each of its lines
// comes back as "".
std::string LineCache::Line(const std::string& path, int n) {
  auto it = lines_.find(path);
  if (it == lines_.end()) {
    std::vector<std::string> lines;
    if (auto text = base::ReadFileLimit(base::Join(root_, path), 64u << 20); text) lines = base::Split(*text, "\n");
    it = lines_.emplace(path, std::move(lines)).first;
  }
  if (n < 0 || static_cast<size_t>(n) >= it->second.size()) return {};
  std::string l = base::TrimSpace(it->second[static_cast<size_t>(n)]);
  // With the brace gone a blank may be left at the end, hence the second trim: "func Get() int {"
  // becomes "func Get() int ", then "func Get() int".
  if (!l.empty() && l.back() == '{') l.pop_back();
  return base::TrimSpace(l);
}

// A directory matches only up to a slash: "web" takes "web/api/client.ts" but not
// "webapp/main.ts". The length test comes first so that the character after the prefix exists when
// it is looked at.
std::vector<FileRec> FilesUnder(const Index& idx, std::string_view path) {
  std::vector<FileRec> out;
  for (auto& f : idx.Files()) {
    if (path.empty() || path == "." || f.Path == path ||
        (f.Path.size() > path.size() && base::HasPrefix(f.Path, path) && f.Path[path.size()] == '/'))
      out.push_back(std::move(f));
  }
  return out;
}

// Symbol positions come from the index but signatures from the file as it is on disk now. If the
// file has shrunk since, the line is past its end and the signature is empty, a case the text of
// Outline covers with kind and name.
FileOutline OutlineFile(const Index& idx, LineCache& cache, const FileRec& f) {
  FileOutline out{f.Path, f.Lang, f.Bytes, {}};
  for (const auto& s : idx.Symbols(f.Path))
    out.Symbols.push_back({s.ID, s.Name, s.Kind, s.Line, s.EndLine, cache.Line(f.Path, s.Line)});
  return out;
}

// The line numbers in the JSON count from 0, as the index keeps them, whereas the text of the
// outline prints them from 1.
constexpr auto kOutlineSymbolFields = base::JsonFields(
    base::Key("id", &OutlineSymbol::ID), base::Key("name", &OutlineSymbol::Name),
    base::Key("kind", &OutlineSymbol::Kind), base::Key("line", &OutlineSymbol::Line),
    base::Key("endLine", &OutlineSymbol::EndLine), base::OmitEmpty("signature", &OutlineSymbol::Signature));
base::Json ToJSON(const OutlineSymbol& s) { return base::EncodeFields(s, kOutlineSymbolFields); }

constexpr auto kFileOutlineFields =
    base::JsonFields(base::Key("path", &FileOutline::Path), base::Key("lang", &FileOutline::Lang),
                     base::Key("bytes", &FileOutline::Bytes), base::OmitEmpty("symbols", &FileOutline::Symbols));
base::Json ToJSON(const FileOutline& f) { return base::EncodeFields(f, kFileOutlineFields); }

constexpr auto kPackageOutlineFields =
    base::JsonFields(base::Key("path", &PackageOutline::Path), base::Key("lang", &PackageOutline::Lang),
                     base::Key("files", &PackageOutline::Files), base::Key("bytes", &PackageOutline::Bytes));
base::Json ToJSON(const PackageOutline& p) { return base::EncodeFields(p, kPackageOutlineFields); }

// The budget's members come first.
constexpr auto kOutlineResultFields =
    base::JsonFields(base::Key("root", &OutlineResult::Root), base::Key("path", &OutlineResult::Path),
                     base::Key("tier", &OutlineResult::Tier), base::Key("warming", &OutlineResult::Warming),
                     base::OmitEmpty("packages", &OutlineResult::Packages),
                     base::OmitEmpty("files", &OutlineResult::Files), base::Key("text", &OutlineResult::Text));
base::Json ToJSON(const OutlineResult& r) { return AnswerJSON(r, kOutlineResultFields); }

// An empty path or "." lists packages from the index alone and returns early. Any other path is
// resolved, its files are capped, their symbols are fetched, and only then is each file outlined.
// Both branches fill the budget's StandsIn before Finish receives it.
Result<OutlineResult> Engine::Outline(const Context& ctx, std::string_view root, std::string_view path,
                                      std::string_view size) {
  const std::string norm_size = NormalizeSize(size);
  const Caps caps = CapsOf(norm_size);
  auto idx = Indexed(ctx, root);
  if (!idx) return Fail(idx.error());
  OutlineResult res;
  res.Root = std::string(root);
  res.Path = std::string(path);
  res.budget.Size = norm_size;
  const std::string p = AskedPath(path);

  if (p.empty() || p == ".") {
    const auto pkgs = internal::SkeletonPackages(ctx, (*idx)->Root());
    const auto files = (*idx)->Files();
    // Sums the estimated tokens of the sources this listing stands in for, worked out from each
    // package's byte total.
    int64_t stands = 0;
    for (const auto& pkg : pkgs) {
      PackageOutline po{pkg.Path, pkg.Lang, 0, 0};
      for (const auto& f : internal::PackageFiles(files, pkgs, pkg.Path, pkg.Lang)) {
        ++po.Files;
        po.Bytes += f.Bytes;
      }
      stands += EstimateTokens(po.Bytes);
      res.Packages.push_back(std::move(po));
    }
    std::string text = fmt::format("{}: {} package(s)\n\n", LastElement((*idx)->Root()), res.Packages.size());
    for (const auto& po : res.Packages) {
      std::string shown = po.Path.empty() || po.Path == "." ? "(root)" : po.Path;
      text += fmt::format("{} {} {:>4} file(s)\n", base::PadRight(shown, 56), base::PadRight(po.Lang, 6), po.Files);
    }
    text += "\nThis is the skeleton tier: no language server was asked anything.\n";
    res.budget.StandsIn = stands;
    res.Text = Finish(res.budget, norm_size, text, "call again with path=<package> for its files and signatures");
    return res;
  }

  std::string resolved;
  // The resolved path can differ from the asked one, since a bare "client.ts" may resolve to
  // "web/api/client.ts". The result reports the resolved path, while the errors quote what the
  // caller typed.
  if (!ResolvePath(**idx, p, &resolved))
    return Fail(Errorf("nothing indexed at {}: the repository has no file or directory there", base::Quote(path)));
  res.Path = resolved;
  std::vector<FileRec> files = FilesUnder(**idx, resolved);
  if (files.empty()) return Fail(Errorf("nothing indexed at {}", base::Quote(path)));
  std::string next = SizeHint(norm_size);
  // The cut is made before symbols are asked for and tokens are estimated, so both cover only the
  // files shown. With a cap of 40, a directory of 100 files keeps its first 40 in index order and
  // the hint says so.
  if (static_cast<int>(files.size()) > caps.Files) {
    files.resize(static_cast<size_t>(caps.Files));
    res.budget.Truncated = true;
    next = fmt::format("only the first {} files are here: {}, or ask for one of them by path", caps.Files, next);
    res.budget.Next = next;
  }
  std::vector<std::string> paths;
  for (const auto& f : files) {
    res.budget.StandsIn += EstimateTokens(f.Bytes);
    paths.push_back(f.Path);
  }
  // This has to run before the loop below, because OutlineFile reads symbols from the index and
  // does not ask the source itself.
  TierAnswer tier = Symbols(ctx, *idx, paths);
  tier.MarkOn(res);
  LineCache cache((*idx)->Root());
  for (const auto& f : files) res.Files.push_back(OutlineFile(**idx, cache, f));
  std::string text = fmt::format("{}  (tier: {}", res.Path, res.Tier);
  if (res.Warming) text += ", symbols still warming";
  text += ")\n";
  for (const auto& fo : res.Files) {
    text += fmt::format("\n{}  [{}]\n", fo.Path, fo.Lang);
    if (fo.Symbols.empty()) {
      text += "  (no symbols yet: no language server has answered for this file)\n";
      continue;
    }
    for (const auto& s : fo.Symbols) {
      // The signature is empty when the file could not be read or no longer reaches that line, so
      // the kind and name stand in, as in "func Gone".
      std::string shown = s.Signature.empty() ? s.Kind + " " + s.Name : s.Signature;
      text += fmt::format("  {} {}\n", base::PadRight(std::to_string(s.Line + 1), 4), shown);
    }
    // A file's symbols are kept up to a cap: one that reached it may hold
    // more, which the list above does not show.
    if (fo.Symbols.size() >= kMaxDocumentSymbols)
      text += fmt::format(
          "  ... only the first {} symbols of this file are kept, and it may hold more: find or read one by name\n",
          kMaxDocumentSymbols);
  }
  res.Text = Finish(res.budget, norm_size, text, next);
  return res;
}

}  // namespace qvl::ctxpack
