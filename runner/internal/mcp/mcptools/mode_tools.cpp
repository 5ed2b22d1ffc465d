#include "runner/internal/mcp/mcptools/mode_tools.hpp"

#include <memory>
#include <utility>

#include "platform/base/json.hpp"
#include "runner/internal/mcp/mcptools/shown.hpp"

namespace qvl::mcptools {

using base::Json;
using mcplocal::Answer;

std::string modeDoorDown(const mcplocal::runnerClient& rc, std::string_view failure) {
  return "cannot reach the Quorvel runner at " + rc.base + ": " + std::string(failure) +
         " — the mod installs on the machine, so Quorvel has to be running there";
}

std::vector<mcplocal::Tool> ModeTools(std::optional<mcplocal::runnerClient> given) {
  auto rc = std::make_shared<const mcplocal::runnerClient>(mcplocal::runnerOr(std::move(given)));
  std::vector<mcplocal::Tool> tools;
  tools.push_back(mcplocal::MakeTool(
      "mode_status",
      "Is Quorvel mode installed in Claude Code on this machine: the Claude Code version, the installed mod version, "
      "the version this machine offers, and one next step in the same words `qvl claude` prints. The mod draws "
      "context, cost and the part of the repository being worked on above the prompt and records each session in "
      "the machine's journal. Ask before telling a person to install anything: the answer says whether it is "
      "already there.",
      mcplocal::ObjectSchema({}), mcplocal::readOnlyHints(), [rc](const Context& ctx, const Json&) {
        mcplocal::RunnerReply r = rc->Do(ctx, "GET", "/claude/mode", nullptr);
        if (r.Err) return mcplocal::Failed(modeDoorDown(*rc, r.Err->Message()));
        return Answer{mcplocal::sortedJSON(r.Body)};
      }));
  tools.push_back(mcplocal::MakeTool(
      "mode_install",
      "Install Quorvel mode into Claude Code on this machine, or update the one already there. Answers with the same "
      "lines the terminal prints, including what to do with sessions that are already open (/reload-plugins). "
      "Refuses, with the version named, when Claude Code is older than the first version that loads mods; never "
      "updates Claude Code itself. Call mode_status first: installing over an up-to-date mod spends the person's "
      "attention for nothing.",
      mcplocal::ObjectSchema({}), mcplocal::writeHints(), [rc](const Context& ctx, const Json&) {
        const Json empty = Json::object();
        mcplocal::RunnerReply r = rc->Do(ctx, "POST", "/claude/mode", &empty);
        if (r.Err) return mcplocal::Failed(modeDoorDown(*rc, r.Err->Message()));
        std::string said;
        bool any = false;
        const Json& lines = std::as_const(r.Body)["said"];
        if (lines.is_array()) {
          for (const Json& l : lines.as_array()) {
            if (!l.is_string()) continue;
            if (any) said += "\n";
            said += l.as_string();
            any = true;
          }
        }
        return Answer{any ? said : mcplocal::sortedJSON(r.Body)};
      }));
  return Shielded(std::move(tools));
}

}  // namespace qvl::mcptools
