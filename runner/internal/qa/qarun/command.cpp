// `qvl qa`: init, list, run and prove (shot and attach have entries of
// their own elsewhere).
#include <functional>
#include <ostream>
#include <set>

#include <fmt/format.h>

#include "platform/base/files.hpp"
#include "platform/base/text.hpp"
#include "platform/term/term.hpp"
#include "runner/internal/qa/qarun/qarun.hpp"

namespace qvl::qarun {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kHelp =
    "qvl qa — test YOUR product inside Quorvel\n"
    "\n"
    "  qvl qa init --url <address> [--start \"<command>\"] [--prod <address>] [--force]\n"
    "        write .quorvel/qa.yaml: where the app runs and how to start it\n"
    "  qvl qa run [--env local] [--scenario <text>] [--keep] [--agent]\n"
    "      [--owner agent:<sid>]\n"
    "        replay .quorvel/qa/scenarios in a Quorvel browser session\n"
    "        (visible as a tab in the agents row); report → .quorvel/qa/last.json\n"
    "        --agent  also print the outcome as one object after [qa:agent]\n"
    "  qvl qa prove --scenario <text> [--env local] [--title \"<what it proves>\"]\n"
    "      [--keep] [--agent]\n"
    "        play ONE scenario with a frame after every step, a filmstrip and a\n"
    "        replay page → .quorvel/qa/proofs/<id>/ ; attach it to a task with\n"
    "        the qa_attach tool of the local door\n"
    "  qvl qa shot (--session <id> | --file <image>) [--label \"<what is on it>\"]\n"
    "      [--proof latest|new|<id>] [--title \"<what it shows>\"]\n"
    "      [--verdict passed|failed] [--attach-to card:KEY] [--show] [--json]\n"
    "        one frame into a proof (the file is moved, not copied) and shown in\n"
    "        Quorvel; same as the qa_shot tool of the local door\n"
    "  qvl qa attach <proofId|latest> card:<KEY> [--note \"<one line>\"] [--json]\n"
    "        attach a proof to a task: a board card gets its frames uploaded to the\n"
    "        cloud and one evidence strip link; also feedback:<id> and work\n"
    "  qvl qa list\n"
    "        envs and scenarios of this project\n";

constexpr base::Duration kCommandLimit = 30min;

using Flags = std::map<std::string, std::string>;

// Every word is "--name"; a boolean takes no value, any other name the next
// word whatever it looks like.
Result<Flags> flags(const std::vector<std::string>& words, const std::set<std::string>& booleans) {
  Flags out;
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (!base::HasPrefix(w, "--")) return Failf("unexpected argument {}", base::Quote(w));
    std::string name = w.substr(2);
    if (booleans.contains(name)) {
      out[name] = "1";
      continue;
    }
    if (i + 1 >= words.size()) return Failf("{} needs a value", w);
    out[name] = words[++i];
  }
  return out;
}

std::string get(const Flags& f, const std::string& name) {
  auto it = f.find(name);
  return it == f.end() ? std::string() : it->second;
}

int initCmd(const std::string& root, const std::vector<std::string>& words, std::ostream& out, std::ostream& err) {
  auto f = flags(words, {"force"});
  if (!f) {
    err << "qa init: " << f.error().Message() << "\n";
    return 2;
  }
  const std::string url = get(*f, "url");
  if (url.empty()) {
    err << "qa init: --url is required: the address where your app runs, e.g. http://localhost:3000\n";
    return 2;
  }
  std::map<std::string, Env> envs;
  envs["local"] = Env{url, get(*f, "start"), false};
  if (std::string prod = get(*f, "prod"); !prod.empty()) envs["prod"] = Env{prod, "", true};
  if (auto r = WriteConfig(root, envs, f->contains("force")); !r) {
    err << "qa init: " << r.error().Message() << "\n";
    return 1;
  }
  out << "wrote " << kConfigFile << "\n";
  out << "next: record a scenario in the QA panel, or write one into " << kScenarioDir << "\n";
  return 0;
}

int listCmd(const std::string& root, std::ostream& out, std::ostream& err) {
  auto cfg = LoadConfig(root);
  if (!cfg) {
    err << "qa: " << term::Visible(cfg.error().Message()) << "\n";
    return 1;
  }
  // Env names, addresses and scenario titles are what the working copy's
  // files say: they reach the terminal visible.
  for (const std::string& name : cfg->EnvNames()) {
    const Env& e = cfg->Envs.at(name);
    out << term::Visible(base::PadRight(name, 6) + " " + e.URL) << (e.Readonly ? "  (read-only)" : "") << "\n";
  }
  auto [scenarios, problems] = LoadScenarios(root);
  for (const Error& p : problems) err << "qa: " << term::Visible(p.Message()) << "\n";
  out << "\n" << scenarios.size() << " scenarios\n";
  for (const Scenario& s : scenarios) {
    out << term::Visible(fmt::format("  {}  [{}] {} steps, {} checks — {}", s.Title,
                                     s.Envs.empty() ? std::string("local") : base::Join(s.Envs, ","),
                                     s.Steps.size(), s.Checks(), s.File))
        << "\n";
  }
  return 0;
}

// What `qa run` and `qa prove` share: the flags, the configuration and the
// environment they name ("local" by default), the scenarios, the app kept
// up for the command's time and the run's options. `act` runs the
// scenarios and answers the exit code; usage errors answer 2, the rest 1.
using Act = std::function<int(const Context& ctx, HTTPBrowser& browser, const Config& cfg,
                              const std::vector<Scenario>& scenarios, const Options& o, const Flags& f)>;

int withApp(const std::string& root, const std::vector<std::string>& words, std::string_view verb, bool say_none,
            std::ostream& out, std::ostream& err, const Act& act) {
  auto f = flags(words, {"keep", "agent"});
  if (!f) {
    err << "qa " << verb << ": " << f.error().Message() << "\n";
    return 2;
  }
  auto cfg = LoadConfig(root);
  if (!cfg) {
    err << "qa: " << term::Visible(cfg.error().Message()) << "\n";
    return 1;
  }
  std::string env_name = get(*f, "env");
  if (env_name.empty()) env_name = "local";
  auto env = cfg->Envs.find(env_name);
  if (env == cfg->Envs.end()) {
    err << term::Visible(fmt::format("qa: no env {} in {} (have: {})\n", base::Quote(env_name), kConfigFile,
                                     base::Join(cfg->EnvNames(), ", ")));
    return 1;
  }
  auto [scenarios, problems] = LoadScenarios(root);
  for (const Error& p : problems) err << "qa: " << term::Visible(p.Message()) << "\n";
  if (say_none && scenarios.empty()) {
    err << "qa: no scenarios in " << kScenarioDir << " yet: record one in the QA panel\n";
  }

  // SIGTERM (the door's deadline) or SIGINT ends the run the same way as its own
  // limit: the app it started is stopped and its browser session closed.
  auto [ctx, cancel] = WithTimeout(SignalContext(), kCommandLimit);
  out << term::Visible(fmt::format("[qa] {}: {}\n", env_name, env->second.URL)) << std::flush;
  auto stop = EnsureUp(ctx, root, env->second, out);
  if (!stop) {
    err << "qa: " << term::Visible(stop.error().Message()) << "\n";
    cancel();
    return 1;
  }
  HTTPBrowser browser = DefaultBrowser();
  Options o;
  o.Root = root;
  o.Env = env_name;
  o.Scenario = get(*f, "scenario");
  o.Owner = get(*f, "owner");
  o.Purpose = get(*f, "desk");
  o.Keep = f->contains("keep");
  o.Command = fmt::format("qvl qa {} {}", verb, base::Join(words, " "));
  o.Out = &out;
  const int code = act(ctx, browser, *cfg, scenarios, o, *f);
  out << std::flush;
  (*stop)();
  cancel();
  return code;
}

int runCmd(const std::string& root, const std::vector<std::string>& words, std::ostream& out, std::ostream& err) {
  return withApp(root, words, "run", true, out, err,
                 [&](const Context& ctx, HTTPBrowser& browser, const Config& cfg, const std::vector<Scenario>& scenarios,
                     const Options& o, const Flags& f) {
                   auto rep = Run(ctx, browser, cfg, scenarios, o);
                   if (!rep) {
                     err << "qa: " << term::Visible(rep.error().Message()) << "\n";
                     return 1;
                   }
                   if (auto w = WriteReport(root, *rep); !w) err << "qa: report: " << w.error().Message() << "\n";
                   out << "\n" << fmt::format("[qa] {}: {} → {}\n", o.Env, rep->Summary(), kLastFile);
                   if (f.contains("agent")) {
                     out << "\n[qa:agent]\n" << base::MarshalIndent(AgentDigest(root, *rep)) << "\n";
                   }
                   return rep->Totals_.Failed > 0 || rep->Totals_.Total == 0 ? 1 : 0;
                 });
}

int proveCmd(const std::string& root, const std::vector<std::string>& words, std::ostream& out, std::ostream& err) {
  return withApp(root, words, "prove", false, out, err,
                 [&](const Context& ctx, HTTPBrowser& browser, const Config& cfg, const std::vector<Scenario>& scenarios,
                     const Options& o, const Flags& f) {
                   auto proof = Prove(ctx, browser, cfg, scenarios, o, get(f, "title"));
                   if (!proof) {
                     err << "qa: " << term::Visible(proof.error().Message()) << "\n";
                     return 1;
                   }
                   out << "\n" << term::Visible(fmt::format("[qa] proof: {} → {}\n", proof->Summary(), proof->Link.Page));
                   if (f.contains("agent")) {
                     out << "\n[qa:agent]\n" << base::MarshalIndent(ProofDigest(root, *proof)) << "\n";
                   }
                   return proof->Verdict == "passed" ? 0 : 1;
                 });
}

}  // namespace

int Main(const std::vector<std::string>& words, std::ostream& out, std::ostream& err) {
  const auto cwd = base::Abs(".");
  if (!cwd) {
    err << "qa: " << cwd.error().Message() << "\n";
    return 2;
  }
  const std::string& root = *cwd;
  if (words.empty() || words[0] == "-h" || words[0] == "help" || words[0] == "--help") {
    out << kHelp;
    return 0;
  }
  const std::string& w = words[0];
  const std::vector<std::string> rest(words.begin() + 1, words.end());
  if (w == "init") return initCmd(root, rest, out, err);
  if (w == "list") return listCmd(root, out, err);
  if (w == "run") return runCmd(root, rest, out, err);
  if (w == "prove") return proveCmd(root, rest, out, err);
  if (w == "shot") {
    err << "qa shot: run it through the qvl binary (qvl qa shot --help)\n";
    return 2;
  }
  if (w == "attach") {
    err << "qa attach: run it through the qvl binary (qvl qa attach --help)\n";
    return 2;
  }
  err << "qa: unknown command " << base::Quote(w) << "\n\n" << kHelp;
  return 2;
}

}  // namespace qvl::qarun
