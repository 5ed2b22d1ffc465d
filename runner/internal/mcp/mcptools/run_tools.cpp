#include "runner/internal/mcp/mcptools/run_tools.hpp"

#include <fmt/format.h>

#include "platform/base/text.hpp"
#include "runner/internal/mcp/mcplocal/hooks.hpp"
#include "runner/internal/mcp/mcptools/shown.hpp"

namespace qvl::mcptools {

using mcplocal::Answer;
using mcplocal::Failed;

mcplocal::Tool runStart(runsclient::Remote remote) {
  mcplocal::Tool t;
  t.Name = "run_start";
  t.Description =
      "Start a long run on this machine: a chain of steps that outlives your session and a runner restart (a build, "
      "CI, a print, a wait), with the same spec as POST /companion/runs. The run id comes back at once; run_status "
      "reads the run later. A step with a gate, and every shell, poll and ci step with its own base, waits for the "
      "person in QOR or on this computer's screen, and this tool cannot approve it. Steps never see the runner's own "
      "credentials, and poll headers expand only the variables the person listed in QVL_RUNS_ENV.";
  base::Json steps = base::Json::object();
  steps["type"] = "array";
  steps["items"] = runsclient::StepSchema();
  t.InputSchema = mcplocal::ObjectSchema(
      {{"kind", mcplocal::StringProp("kind of work (codegen, ci, print); estimates learn per kind")},
       {"title", mcplocal::StringProp("what the person sees in QOR")},
       {"steps", std::move(steps)}},
      {"title", "steps"});
  t.Annotations = mcplocal::writeHints();
  t.Handle = [remote = std::move(remote)](const Context& ctx, const base::Json& args) -> Answer {
    auto spec = runsclient::ParseSpec(base::Marshal(args));
    if (!spec) return Failed(spec.error().Message());
    auto view = remote.Start(ctx, spec->kind, spec->title, spec->steps);
    if (!view) return Failed(view.error().Message());
    return Answer{fmt::format("started {}\n{}\nRead it with run_status {{\"id\": {}}}.", view->ID(), view->Headline(),
                              base::Quote(view->ID()))};
  };
  return t;
}

std::vector<mcplocal::Tool> RunTools(std::optional<runsclient::Remote> remote_in) {
  const runsclient::Remote remote = remote_in ? *remote_in : runsclient::NewRemote();
  std::vector<mcplocal::Tool> tools;
  tools.push_back(runStart(remote));
  tools.push_back(mcplocal::MakeTool(
      "run_status",
      "One long run: its steps, where it is now, the ETA and the result, with the reason of a red step and the "
      "output of the green ones.",
      mcplocal::ObjectSchema({{"id", mcplocal::StringProp("run id from run_start or run_list")}}, {"id"}),
      mcplocal::readOnlyHints(), [remote](const Context& ctx, const base::Json& args) -> Answer {
        auto view = remote.Get(ctx, mcplocal::str(args, "id"));
        if (!view) return Failed(view.error().Message());
        return Answer{runsclient::Describe(mcplocal::Now(), *view)};
      }));
  tools.push_back(mcplocal::MakeTool(
      "run_list", "The latest long runs on this machine, newest first: id, status and one line on where each is.",
      mcplocal::ObjectSchema(
          {{"limit", mcplocal::IntProp("how many (10 by default)")},
           {"active_only", mcplocal::BoolProp("only the runs still going or waiting for the person")}}),
      mcplocal::readOnlyHints(), [remote](const Context& ctx, const base::Json& args) -> Answer {
        auto listing = remote.List(ctx);
        if (!listing) return Failed(listing.error().Message());
        const int64_t limit = mcplocal::limitArg(args, "limit", 10);
        const bool active = mcplocal::boolArg(args, "active_only");
        std::vector<std::string> lines;
        for (const runsclient::View& v : listing->runs) {
          if (static_cast<int64_t>(lines.size()) >= limit) break;
          if (active && v.Over()) continue;
          lines.push_back(runsclient::Brief(v));
        }
        if (!listing->broken.empty()) {
          lines.push_back(fmt::format("{} run file(s) on disk could not be read", listing->broken.size()));
        }
        if (lines.empty()) return Answer{"no long runs on this machine"};
        return Answer{base::Join(lines, "\n") + "\n\nrun_status with an id gives the steps and the ETA."};
      }));
  // A run's record carries what its commands printed (the tail of a shell
  // step, the reason of a red one) and what a model generated.
  return Shielded(std::move(tools));
}

}  // namespace qvl::mcptools
