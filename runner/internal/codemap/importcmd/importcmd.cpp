#include "runner/internal/codemap/importcmd/importcmd.hpp"

#include <ostream>
#include <set>

#include <fmt/format.h>

#include "platform/base/files.hpp"
#include "platform/term/term.hpp"

namespace qvl::importcmd {

namespace {

bool expandable(const importer::Node& n, std::string_view level) {
  return n.Level == level && !n.Lang.empty() && !n.Expanded;
}

}  // namespace

std::pair<importer::Map, int> Deepen(const Context& ctx, importer::Service& svc, const std::string& root,
                                     importer::Map map) {
  std::vector<std::string> stack;
  std::set<std::string, std::less<>> stacked;
  // Walked from the last node, so that the first in map order is on top.
  const auto push = [&](const importer::Map& m, std::string_view level) {
    for (auto it = m.Nodes.rbegin(); it != m.Nodes.rend(); ++it) {
      if (!expandable(*it, level) || stacked.contains(it->ID)) continue;
      stacked.insert(it->ID);
      stack.push_back(it->ID);
    }
  };
  push(map, "pkg");
  int made = 0;
  while (!stack.empty() && made < kBudget && !ctx.Done()) {
    const std::string id = std::move(stack.back());
    stack.pop_back();
    ++made;
    auto next = svc.Expand(ctx, root, id);
    if (!next) continue;
    map = std::move(*next);
    // Files go on first, so that symbols come off the stack before them.
    push(map, "file");
    push(map, "sym");
  }
  return {std::move(map), made};
}

int Run(importer::Service& svc, const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  if (args.empty()) {
    err << "usage: qvl-runner import <path>\n";
    return 2;
  }
  auto root = base::Abs(args[0]);
  if (!root) {
    err << root.error().Message() << "\n";
    return 1;
  }
  auto info = root->find('\0') == std::string::npos ? base::Stat(*root) : Result<base::FileInfo>(Fail(Error("nul")));
  if (!info || !info->is_dir) {
    err << fmt::format("not a directory: {}\n", *root);
    return 1;
  }
  // A deadline of its own: the command's root context is not consulted.
  auto [ctx, cancel] = WithTimeout(Context::Background(), kDeadline);
  struct Cancel {
    std::function<void()>& fn;
    ~Cancel() { fn(); }
  } cancel_at_end{cancel};
  auto map = svc.Import(ctx, *root);
  if (!map) {
    err << map.error().Message() << "\n";
    return 1;
  }
  auto [deep, made] = Deepen(ctx, svc, *root, std::move(*map));
  // The ids carry the repository's own file and symbol names: shown, never
  // obeyed by the terminal.
  for (const auto& n : deep.Nodes) out << term::Visible(fmt::format("{:<9} {:<10} {}\n", n.Status, n.Level, n.ID));
  out << fmt::format("\n{} nodes: {} mapped, {} unmapped (descended into {})\n", deep.Progress.Total,
                     deep.Progress.Mapped, deep.Progress.Unmapped, made);
  auto blocks = svc.Blocks(Context::Background(), *root);
  if (!blocks) {
    err << blocks.error().Message() << "\n";
    return 1;
  }
  out << fmt::format("{} of them are kernel blocks\n", blocks->blocks.size());
  if (!deep.Orphans.empty()) out << fmt::format("{} recorded decisions no longer find their node\n", deep.Orphans.size());
  return 0;
}

}  // namespace qvl::importcmd
