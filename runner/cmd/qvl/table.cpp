// The command table of `qvl`: every command word bound to its entry, in
// order of registration.
#include <memory>
#include <array>
#include <chrono>
#include <cstdlib>
#include <istream>
#include <ostream>
#include <sstream>

#include <fmt/format.h>

#include "platform/base/files.hpp"
#include "platform/base/text.hpp"
#include "platform/flag/flag.hpp"
#include "platform/term/term.hpp"
#include "runner/cmd/qvl/entry.hpp"
#include "runner/cmd/qvl/engine.hpp"
#include "runner/internal/foundation/decisions/why.hpp"
#include "runner/internal/delivery/lanecmd/lanecmd.hpp"
#include "runner/internal/agent/code/code.hpp"
#include "runner/internal/agent/mode/hooks.hpp"
#include "runner/internal/cli/contractscli/contractscli.hpp"
#include "runner/internal/cli/deskcli/deskcli.hpp"
#include "runner/internal/cli/envcli/envcli.hpp"
#include "runner/internal/cli/learn/learn.hpp"
#include "runner/internal/cli/machinecmd/machinecmd.hpp"
#include "runner/internal/cli/machinemanage/machinemanage.hpp"
#include "runner/internal/cli/machinesetupcli/machinesetupcli.hpp"
#include "runner/internal/cli/machineupdate/update.hpp"
#include "runner/internal/cli/navigator/navigator.hpp"
#include "runner/internal/cli/onboard/onboard.hpp"
#include "runner/internal/foundation/qvllogin/login.hpp"
#include "runner/internal/context/contextcmd/contextcmd.hpp"
#include "runner/internal/repomap/projectmap/projectmap.hpp"
#include "runner/internal/repomap/scan/scan.hpp"
#include "runner/internal/product/brisleindex/brisleindex.hpp"
#include "runner/internal/product/gamepub/gamepub.hpp"
#include "runner/internal/product/product/product.hpp"
#include "runner/internal/studio/icons/icons.hpp"
#include "runner/internal/blocks/blockdraft/blockdraft.hpp"
#include "runner/internal/blocks/gorun/gorun.hpp"
#include "runner/internal/blocks/rlmhome/rlmhome.hpp"
#include "runner/internal/flows/blockloop/cli.hpp"
#include "runner/internal/models/lanes/lanes.hpp"
#include "runner/internal/models/localai/report.hpp"
#include "runner/internal/models/modelscmd/modelscmd.hpp"
#include "runner/internal/mcp/browsermcp/browsermcp.hpp"
#include "runner/internal/mcp/mcpsetup/mcpsetup.hpp"
#include "runner/internal/mcp/mcptools/qa_tools.hpp"
#include "runner/internal/mcp/runsclient/runs.hpp"
#include "runner/internal/night/nightcmd/nightcmd.hpp"
#include "runner/internal/qa/qarun/qarun.hpp"
#include "runner/internal/machine/reclaim/reclaim.hpp"
#include "runner/internal/remote/bench/bench.hpp"
#include "runner/internal/remote/forward/forward.hpp"
#include "runner/internal/remote/on/on.hpp"
#include "runner/internal/remote/project/project.hpp"
#include "runner/internal/remote/runon/runon.hpp"
#include "runner/internal/service/relay/identity.hpp"
#include "runner/internal/terminals/termscmd/termscmd.hpp"
#include "runner/internal/usage/sessionscmd/sessionscmd.hpp"
#include "runner/internal/usage/spend/spend.hpp"
#include "runner/internal/usage/tokenscmd/tokenscmd.hpp"
#include "runner/internal/usage/transcripts/transcripts.hpp"
#include "runner/internal/service/wipguard/wipguard.hpp"
#include "features/board/runner/sync.hpp"
#include "runner/internal/features/featurehost/featurehost.hpp"

namespace qvl::entry {
namespace {

// A command that reads no standard input, as its table entry.
template <int (*Run)(const std::vector<std::string>&, std::ostream&, std::ostream&)>
int withoutInput(const std::vector<std::string>& args, std::istream& /*in*/, std::ostream& out, std::ostream& err) {
  return Run(args, out, err);
}

// `qvl onboard`: its MCP door is written by whatever the table binds to
// "mcp", its standard output discarded.
int onboardCmd(const std::vector<std::string>& args, std::istream& /*in*/, std::ostream& out, std::ostream& err) {
  return onboard::Run(args, out, err, [](const std::vector<std::string>& words, std::ostream& e) {
    std::istringstream none;
    std::ostringstream discard;
    const handler mcp = lookup(commandTable(), "mcp");
    return mcp != nullptr ? mcp(words, none, discard, e) : 1;
  });
}

// `qvl contracts` and `qvl confirm`: the tool gets the process's own
// streams.
int contractsWord(const std::vector<std::string>& args, std::istream&, std::ostream& /*out*/, std::ostream& err) {
  return contractscli::Contracts(args, contractscli::FromOS(err), err);
}
int confirmWord(const std::vector<std::string>& args, std::istream&, std::ostream& /*out*/, std::ostream& err) {
  return contractscli::Confirm(args, contractscli::FromOS(err), err);
}

// `qvl qa`: "shot" and "attach" have entries of their own; every other
// word goes to the QA command.
int qaWord(const std::vector<std::string>& args, std::istream&, std::ostream& out, std::ostream& err) {
  if (!args.empty() && args[0] == "shot") {
    return mcptools::ShotMain(std::vector<std::string>(args.begin() + 1, args.end()), out, err);
  }
  if (!args.empty() && args[0] == "attach") {
    return mcptools::AttachMain(std::vector<std::string>(args.begin() + 1, args.end()), out, err);
  }
  return qarun::Main(args, out, err);
}

// `qvl blocks`: a run of a shelf name, verify and shelf go to the
// verified-block commands; a run of anything else goes, without the word
// run, to the Go function runner; every other word to the drafts command.
int blocksWord(const std::vector<std::string>& args, std::istream&, std::ostream& out, std::ostream& err) {
  if (!args.empty() && args[0] == "run") {
    if (args.size() > 1 && blockloop::IsShelfKey(args[1])) return blockloop::CLI(args, out, err);
    return gorun::CLI(std::vector<std::string>(args.begin() + 1, args.end()), out, err);
  }
  if (!args.empty() && (args[0] == "verify" || args[0] == "shelf")) return blockloop::CLI(args, out, err);
  return blockdraft::Run(args, out, err);
}

// `qvl claude`: the mod's state and install, the tool gate's settings, and
// the hooks Claude Code runs.
int claudeWord(const std::vector<std::string>& args, std::istream& in, std::ostream& out, std::ostream& err) {
  return mode::Claude(args, in, out, err);
}

// `qvl sessions`: the listing and the effects view; `mirror` and `restore`
// take every word after their verb.
int sessionsWord(const std::vector<std::string>& args, std::istream& /*in*/, std::ostream& out, std::ostream& err) {
  const auto rest = [&] { return std::vector<std::string>(args.begin() + 1, args.end()); };
  if (!args.empty() && args[0] == "mirror") return transcripts::RunMirror(rest(), out, err);
  if (!args.empty() && args[0] == "restore") return transcripts::RunRestore(rest(), out, err);
  return sessionscmd::Run(args, out, err);
}

// Whether the words after `run` are the flows engine's: a first word that
// is one of its flags (-policy, -lanes, one dash or two, the value after
// "=" or next), or a flow document (a file there, or a name that ends as
// the engine's documents do). Everything else is `run --on`'s.
bool engineRunWords(const std::vector<std::string>& args) {
  if (args.empty()) return false;
  const std::string& first = args[0];
  if (first.starts_with('-')) {
    std::string_view flag = std::string_view(first).substr(first.starts_with("--") ? 2 : 1);
    flag = flag.substr(0, flag.find('='));
    return flag == "policy" || flag == "lanes";
  }
  for (std::string_view ending : {".yaml", ".yml", ".json"}) {
    if (first.ends_with(ending)) return true;
  }
  auto info = base::Stat(first);
  return info && !info->is_dir;
}

// `qvl run <flow>` runs a flow's pure prefix in the engine; `qvl run --on`
// gives work to another machine and reads no standard input.
int runWord(const std::vector<std::string>& args, std::istream& in, std::ostream& out, std::ostream& err) {
  if (engineRunWords(args)) {
    std::vector<std::string> words{"run"};
    words.insert(words.end(), args.begin(), args.end());
    return runEngine("qvl", words, in, out, err);
  }
  return runon::Run(args, out, err);
}

// `qvl tasks` runs the board feature's mirror on the stand-alone machine:
// this machine's control-plane credential and privacy zones, no runner.
int tasksWord(const std::vector<std::string>& args, std::istream&, std::ostream& out, std::ostream& err) {
  const std::shared_ptr<runnerkit::Machine> machine = featurehost::NewMachine();
  return features::board::RunTasks(*machine, args, out, err);
}

constexpr Entry kTable[] = {
    {"onboard", &onboardCmd},
    {"scan", &withoutInput<&scan::Run>},
    {"project-map", &withoutInput<&projectmap::Run>},
    {"blocks", &blocksWord},
    {"mcp", &mcpsetup::Run},
    {"browser", &browsermcp::Run},
    {"claude", &claudeWord},
    {"game", &withoutInput<&gamepub::Run>},
    {"why", &decisions::RunWhy},
    {"tasks", &tasksWord},
    {"contracts", &contractsWord},
    {"confirm", &confirmWord},
    {"brisle", &withoutInput<&brisleindex::Run>},
    {"qa", &qaWord},
    {"product", &product::Run},
    {"icons", &withoutInput<&icons::Run>},
    {"env", &withoutInput<&envcli::Run>},
    {"machine", &machine},
    {"remote", &withoutInput<&remotebench::Run>},
    {"models", &modelscmd::Run},
    {"project", &withoutInput<&project::Run>},
    {"on", &on::Run},
    {"run", &runWord},
    {"forward", &withoutInput<&forward::Run>},
    {"disk", &withoutInput<&reclaim::Run>},
    {"desk", &withoutInput<&deskcli::Run>},
    {"unpushed", &withoutInput<&wipguard::RunCLI>},
    {"spend", &withoutInput<&spend::Run>},
    {"lane", &withoutInput<&lanecmd::RunLane>},
    {"night", &withoutInput<&nightcmd::RunCLI>},
    {"code", &code::Run},
    {"lanes", &withoutInput<&lanes::RunLanes>},
    {"savers", &runSavers},
    {"tokens", &withoutInput<&tokenscmd::Run>},
    {"sessions", &sessionsWord},
    {"terms", &withoutInput<&termscmd::Run>},
    {"runs", &runsclient::RunCLI},
    {"context", &contextcmd::Run},
    {"rlm", &withoutInput<&rlmhome::Run>},  // it hands "ask" on itself
    {"learn", &learn},
    {"login", &qvllogin::Login},
    {"whoami", &qvllogin::Whoami},
    {"logout", &qvllogin::Logout},
    {"commands", &commands},
    {"completion", &completion},
    {"navigator", &navigator::Entry},
};
static_assert(std::size(kTable) == 46);

std::vector<std::string> Rest(const std::vector<std::string>& args) {
  return std::vector<std::string>(args.begin() + 1, args.end());
}

// The zones and profile commands, which take all the words after "machine".
int machineProfile(const std::vector<std::string>& args, std::istream& in, std::ostream& out, std::ostream& err) {
  return machinecmd::Run(args, in, out, err);
}

// `qvl machine status`: the node status lines of a credentials file (the
// --state flag, else QUORVEL_NODE_STATE, else the default); 1 when the
// identity is refused, 2 for bad words.
int machineStatus(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  flag::FlagSet fs("machine status");
  fs.SetOutput(err);
  std::string* state = fs.String("state", "", "node credential file (default: ~/.quorvel/node.json)");
  if (auto r = fs.Parse(args); !r) return 2;
  if (!fs.Args().empty()) {
    err << fmt::format("machine status: unexpected argument {}\n", base::Quote(fs.Args().front()));
    return 2;
  }
  std::string path = *state;
  if (path.empty()) {
    const char* env = std::getenv("QUORVEL_NODE_STATE");
    path = env != nullptr ? env : "";
  }
  // The lines carry what the pairing and the hub's refusal left in the
  // credential files: shown, never acted on by the terminal.
  const auto lines = relay::StatusLines(path);
  for (const auto& line : lines) out << term::Visible(line) << "\n";
  return relay::StatusRefused(lines) ? 1 : 0;
}

// The words from `clean`, `ps`, `tunnel` or `heal` on go to the machine
// manage commands, which read no standard input.
int machineManage(const std::vector<std::string>& args, std::istream& /*in*/, std::ostream& out, std::ostream& err) {
  return machinemanage::Run(args, out, err);
}
int machineTunnel(const std::vector<std::string>& args, std::istream& /*in*/, std::ostream& out, std::ostream& err) {
  return machinemanage::RunTunnel(args, out, err);
}

}  // namespace

std::span<const Entry> commandTable() { return kTable; }

int learn(const std::vector<std::string>& args, std::istream& in, std::ostream& out, std::ostream& err) {
  return learn::Run(args, in, out, err);
}

int machine(const std::vector<std::string>& args, std::istream& in, std::ostream& out, std::ostream& err) {
  if (args.empty()) return machineProfile(args, in, out, err);
  const std::string& w = args[0];
  if (w == "zone" || w == "mode") return machineProfile(args, in, out, err);
  if (w == "update") return machineupdate::Run(Rest(args), out, err);
  if (w == "setup") return machinesetupcli::RunSetup(Rest(args), out, err);
  if (w == "lights") return machinesetupcli::RunLights(Rest(args), out, err);
  if (w == "models") return localai::RunModelsCLI(Rest(args), out, err);
  if (w == "status") {
    const int code = machineStatus(Rest(args), out, err);
    if (code == 2) return code;
    // The other machines of the account, within a budget that keeps the
    // command quick when the control plane is slow.
    for (const std::string& line : machinemanage::FleetLines(std::chrono::seconds(15))) out << line << "\n";
    return code;
  }
  if (w == "tunnel" || w == "heal") return machineTunnel(args, in, out, err);
  if (w == "queue") return runon::RunQueue(Rest(args), out, err);
  if (w == "clean" || w == "ps") return machineManage(args, in, out, err);
  if (w == "health") return runMachineHealth(Rest(args), out, err);
  return machineProfile(args, in, out, err);
}

}  // namespace qvl::entry
