/*
 * Expands one node of the repository map by a single level. Packages are read from the disk alone,
 * while files and symbols are put to the symbol source, so src_ must be set for those two. The
 * levels are joined by IDs built here, "file:path" and "sym:path#name", with paths relative to the
 * repository root; a node returned by one call can be passed to the next. NewLiveService ties the
 * probes to a shared pool of language servers.
 */
#include "runner/internal/context/probes/probes.hpp"

#include <algorithm>

#include "platform/base/files.hpp"
#include "platform/base/text.hpp"
#include "runner/internal/codemap/lspclient/lspclient.hpp"
#include "runner/internal/context/ctxpack/lsp_source.hpp"
#include "runner/internal/codemap/langs/langs.hpp"

namespace qvl::probes {

using importer::Edge;
using importer::Expansion;
using importer::Node;

std::vector<importer::Door> LangProbe::Doors() const { return importer::DoorsFor(lang_); }

Result<Expansion> LangProbe::Expand(const Context& ctx, const std::string& root, const Node& node) {
  if (node.Level == "pkg") return ExpandPackage(root, node);
  if (node.Level == "file") return ExpandFile(ctx, root, node);
  // Any level other than pkg and file is taken as a symbol.
  return ExpandSymbol(ctx, root, node);
}

Result<Expansion> LangProbe::ExpandPackage(const std::string& root, const Node& node) {
  Expansion out;
  const std::string top = node.Path.empty() || node.Path == "." ? root : base::Join(root, node.Path);
  // Depth first, each folder's entries in lexical order.
  std::vector<std::string> stack{top};
  while (!stack.empty()) {
    std::string dir = std::move(stack.back());
    stack.pop_back();
    auto entries = base::ReadDir(dir);
    // A folder that cannot be read is passed over, so a package whose folder is missing gives an
    // empty expansion, not an error.
    if (!entries) continue;
    std::sort(entries->begin(), entries->end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    std::vector<std::string> sub;
    for (const auto& e : *entries) {
      std::string abs = base::Join(dir, e.name);
      auto rel = base::Rel(root, abs);
      if (!rel) continue;
      if (e.is_dir) {
        // A subfolder with its own manifest for this language is a package of its own: with
        // sub/go.mod present, sub/c.go is not listed under the root. The top folder is not put to
        // this test, as it normally holds such a manifest itself.
        if (importer::IsDependencyPath(*rel) || importer::HasManifestFor(abs, lang_)) continue;
        sub.push_back(abs);
        continue;
      }
      if (e.is_symlink || langs::ForPath(*rel) != lang_) continue;
      Node f;
      f.ID = "file:" + *rel;
      f.Level = "file";
      f.Path = *rel;
      f.Lang = lang_;
      out.nodes.push_back(f);
      // The edge runs straight from the package to the file, however deep it lies; folders get no
      // nodes.
      out.edges.push_back({node.ID, f.ID, "contains"});
    }
    // Pushed in reverse, so the stack gives them back in order: of a and b, a is popped first and
    // its whole subtree is walked before b.
    for (auto it = sub.rbegin(); it != sub.rend(); ++it) stack.push_back(std::move(*it));
  }
  return out;
}

Result<Expansion> LangProbe::ExpandFile(const Context& ctx, const std::string& root, const Node& node) {
  auto syms = src_->DocumentSymbols(ctx, root, node.Path);
  if (!syms) return Fail(syms.error());
  Expansion out;
  for (const auto& s : *syms) {
    Node n;
    // The ID leaves out the position, so ExpandSymbol can name a call's target from its file and
    // name alone.
    n.ID = "sym:" + node.Path + "#" + s.Name;
    n.Level = "sym";
    n.Path = node.Path;
    n.Name = s.Name;
    n.Lang = node.Lang;
    n.Line = s.Line;
    n.Char = s.Char;
    n.EndLine = s.EndLine;
    n.EndChar = s.EndChar;
    out.nodes.push_back(n);
    out.edges.push_back({node.ID, n.ID, "contains"});
  }
  return out;
}

Result<Expansion> LangProbe::ExpandSymbol(const Context& ctx, const std::string& root, const Node& node) {
  int line = node.Line, ch = node.Char;
  // Position 0:0 means not known yet. The first symbol of that name in the file supplies it; if
  // none matches, the calls are asked for at 0:0.
  if (line == 0 && ch == 0) {
    auto syms = src_->DocumentSymbols(ctx, root, node.Path);
    if (!syms) return Fail(syms.error());
    for (const auto& s : *syms) {
      if (s.Name == node.Name) {
        line = s.Line;
        ch = s.Char;
        break;
      }
    }
  }
  auto targets = src_->OutgoingCalls(ctx, root, node.Path, node.Name, line, ch);
  if (!targets) return Fail(targets.error());
  // The node is returned as an updated copy. What an earlier expansion found is cleared first, so
  // expanding twice does not pile up doors and unknowns.
  Node n = node;
  n.Expanded = true;
  n.Line = line;
  n.Char = ch;
  n.Doors.clear();
  n.Unknowns.clear();
  n.Dynamic = false;
  Expansion out;
  for (const auto& t : *targets) {
    if (t.Unresolved) {
      n.Dynamic = true;
    } else if (t.External) {
      // An external call ends in one of three ways: a door is recorded, a pure call leaves no
      // trace, and anything else makes the symbol dynamic and is listed as unknown. Doors keep
      // repeats, unknowns do not.
      importer::Verdict v = importer::ExternalVerdict(node.Lang, t.Module, t.Name);
      if (v.is_door) {
        n.Doors.push_back(v.door);
      } else if (!v.is_pure) {
        n.Dynamic = true;
        // Module "example.com/lib" and name "Do" give "example.com/lib.Do"; when one part is empty
        // the other stands alone.
        std::string q = t.Module.empty() ? t.Name : t.Name.empty() ? t.Module : t.Module + "." + t.Name;
        if (std::find(n.Unknowns.begin(), n.Unknowns.end(), q) == n.Unknowns.end()) n.Unknowns.push_back(q);
      }
    } else if (!t.File.empty()) {
      // Only the edge is added; the target gets no node here.
      out.edges.push_back({node.ID, "sym:" + t.File + "#" + t.Name, "uses"});
    } else {
      // A target with no file cannot be given an ID, so it counts like an unresolved one.
      n.Dynamic = true;
    }
  }
  out.nodes.insert(out.nodes.begin(), std::move(n));
  return out;
}

std::vector<std::shared_ptr<importer::Probe>> All(std::shared_ptr<ctxpack::LspSource> src) {
  std::vector<std::shared_ptr<importer::Probe>> out;
  for (const auto& l : langs::All()) out.push_back(std::make_shared<LangProbe>(l, src));
  return out;
}

std::unique_ptr<importer::Service> NewLiveService() {
  auto pool = std::make_shared<lspclient::Pool>(lspclient::StartLanguageServer, std::chrono::seconds(300));
  auto src = std::make_shared<ctxpack::PooledSource>(pool);
  // The closer holds its own share of the pool, so the pool is still there when CloseAll runs.
  return std::make_unique<importer::Service>(importer::NewRegistry(All(src)),
                                             std::vector<std::function<void()>>{[pool] { pool->CloseAll(); }});
}

}  // namespace qvl::probes
