#include "runner/internal/mcp/mcptools/links_tools.hpp"

#include <fmt/format.h>

#include "platform/base/text.hpp"
#include "platform/qvlauth/qvlauth.hpp"
#include "runner/internal/foundation/zones/zones.hpp"
#include "runner/internal/git/gitrun/gitrun.hpp"
#include "runner/internal/mcp/mcplocal/hooks.hpp"
#include "runner/internal/office/crosswork/crosswork.hpp"

namespace qvl::mcptools {

namespace {

using namespace std::chrono_literals;

// The door's memory of the rail's verdicts, for the life of the process.
crosswork::Memo& linkMemo() {
  static crosswork::Memo memo(10min);
  return memo;
}

}  // namespace

std::string_view mark(std::string_view kind) {
  if (kind == "conflict") return "✗";
  if (kind == "duplicate") return "⧉";
  if (kind == "collision") return "⚠";
  if (kind == "ghost") return "⌛";
  return "·";
}

std::vector<std::string> dirtyPaths(const std::string& root) {
  gitrun::Exec e = gitrun::gitExecEnv(Context::Background(), "", 2s, {},
                                      {"-C", root, "status", "--porcelain", "--untracked-files=all"});
  std::vector<std::string> out;
  if (!e) return out;
  for (const std::string& line : base::Split(e.out, "\n")) {
    if (line.size() <= 3) continue;
    if (line.substr(0, 2).find('D') != std::string::npos) continue;
    std::string path = base::TrimSpace(std::string_view(line).substr(3));
    if (const size_t arrow = path.find(" -> "); arrow != std::string::npos) path = path.substr(arrow + 4);
    while (!path.empty() && path.front() == '"') path.erase(0, 1);
    while (!path.empty() && path.back() == '"') path.pop_back();
    if (!path.empty()) out.push_back(std::move(path));
  }
  return out;
}

std::optional<decide::Client> linksDoor(const std::string& root) {
  std::string bearer;
  if (auto cred = qvlauth::ResolveWith({"QUORVEL_LLM_KEY", "ANTHROPIC_API_KEY"}, "", Error("no credential"))) {
    bearer = cred->Bearer;
  }
  return decide::New(qvlauth::ControlURL(), bearer, 8s, std::nullopt, zones::For(root), "", decide::LocalFromOS());
}

mcplocal::Tool officeLinks(const std::string& root, const std::string& hub) {
  return mcplocal::MakeTool(
      "office_links",
      "How your work stands to the work of the other agents in this tree: who holds the same place, whose "
      "uncommitted edits sit in your files, and who is building the same thing from the other end even though your "
      "files do not touch. Call it when you pick up a task and before you start a large change, so you do not spend "
      "a day on work somebody already did.",
      mcplocal::ObjectSchema({}), mcplocal::readOnlyHints(),
      [root, hub](const Context& ctx, const base::Json&) -> mcplocal::Answer {
        const base::Time now = mcplocal::Now().UTC();
        const auto intents = crosswork::Collect(hub, dirtyPaths(root));
        if (intents.size() < 2) return mcplocal::Answer{"nobody else holds a claim in this tree right now"};
        auto judge = crosswork::NewJudge(linksDoor(root));
        crosswork::Engine eng{judge ? std::move(*judge) : crosswork::Judge{}, &linkMemo(), 0};
        auto [bounded, stop] = WithTimeout(ctx, 10s);
        auto [links, consulted] = eng.Links(bounded, intents, now);
        stop();
        std::string out;
        if (links.empty()) out = "no links between the agents working this tree\n";
        for (const auto& l : links) {
          out += fmt::format("{} {} ↔ {}: {}\n", mark(l.Kind), l.A, l.B, l.Reason);
          if (!l.Paths.empty()) out += "   place: " + base::Join(l.Paths, " ") + "\n";
        }
        if (!consulted)
          out += "\n(counted from claims and uncommitted files only: no decision model on this machine)\n";
        return mcplocal::Answer{base::TrimSpace(out)};
      });
}

}  // namespace qvl::mcptools
