// `qvl remote bench`: settles the token and the control plane, picks the
// machine, refuses one that cannot answer, runs the bench and leaves its
// report.
#include <csignal>
#include <ostream>
#include <string>

#include <fmt/format.h>

#include "platform/base/text.hpp"
#include "platform/flag/flag.hpp"
#include "platform/net/client.hpp"
#include "runner/internal/cli/machineupdate/devices.hpp"
#include "runner/internal/remote/bench/bench.hpp"

namespace qvl::remotebench {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kUsage =
    "usage: qvl remote bench --machine <name> [--for 60s] [--every 250ms] [--cuts 3]\n"
    "                        [--out .quorvel/qa/remote-bench] [--from <label>]\n";

// What came from the control plane or the other machine, fit for the
// terminal.
std::string S(std::string_view text) { return machineupdate::shown(text); }

}  // namespace

// Settles the token before anything else. A token that cannot be read and a token that is empty
// fail with different messages, and both end with exit 1 before `run` is called.
int Run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  auto bearer = machineupdate::serviceBearer();
  if (!bearer) {
    err << "remote: " << S(bearer.error().Message()) << "\n";
    return 1;
  }
  if (bearer->empty()) {
    err << "remote: " << machineupdate::kNoServiceToken << "\n";
    return 1;
  }
  return run(args, machineupdate::controlBase(), *bearer, out, err);
}

// Exit codes: 2 for a command line it cannot use, 1 for a failure after that, 0 only when the
// bench ended without an error and its report was written.
int run(const std::vector<std::string>& args, const std::string& control, const std::string& token, std::ostream& out,
        std::ostream& err) {
  if (args.empty() || args.front() != "bench") {
    err << kUsage;
    return 2;
  }
  flag::FlagSet fs("remote bench");
  fs.SetOutput(err);
  std::string* machine = fs.String("machine", "", "the machine to measure, by name or id");
  base::Duration* watch = fs.Duration("for", 60s, "how long to watch the road");
  base::Duration* every = fs.Duration("every", 250ms, "pause between probes");
  int64_t* cuts = fs.Int("cuts", 3, "deliberate cuts after watching, for drop-to-live samples");
  std::string* folder = fs.String("out", ".quorvel/qa/remote-bench", "folder for the JSON report");
  std::string* from = fs.String("from", "", "where this bench runs from, written into the report (mac, phone, ssdnodes)");
  // The first argument is the word "bench", checked above, so flags start at the second. The
  // pointers taken above are read only after this call has filled them.
  if (!fs.Parse(std::vector<std::string>(args.begin() + 1, args.end()))) return 2;
  // Trimmed first, so a name made of spaces counts as missing and ends with exit 2 before the
  // device list is requested.
  const std::string wanted = base::TrimSpace(*machine);
  if (wanted.empty()) {
    err << "remote bench: name the machine with --machine\n  qvl remote bench --machine attic-box\n";
    return 2;
  }

  // An interrupt stops the bench cleanly; the report of what was measured
  // is still written.
  const Context ctx = SignalContext({SIGINT, SIGTERM});
  net::Client client;
  auto devices = machineupdate::Devices(ctx, client, control, token, 60s);
  if (!devices) {
    err << "remote bench: " << S(devices.error().Message()) << "\n";
    return 1;
  }
  auto picked = machineupdate::pick(*devices, wanted);
  if (!picked) {
    err << "remote bench: " << S(picked.error().Message()) << "\n";
    return 1;
  }
  // An empty reason means the machine can be reached; any other text ends the run here, before a
  // probe socket is dialed.
  if (const std::string why = machineupdate::offlineReason(*picked); !why.empty()) {
    err << fmt::format("remote bench: {} is {}\n", S(picked->Name), why);
    return 1;
  }
  auto url = ProbeURL(control, picked->ID);
  if (!url) {
    err << "remote bench: " << S(url.error().Message()) << "\n";
    return 1;
  }
  // Progress goes to `err`, which leaves `out` with just the printed report and the path of its
  // file.
  err << fmt::format("measuring the road to {} for {}, then {} cuts...\n", S(picked->Name),
                     base::FormatDuration(*watch), *cuts);

  // The three settings given as {} have no flag and are passed value-initialised; the other three
  // come straight from the command line.
  auto [report, failed] = Bench(ctx, WebSocketDialer(token, *url),
                                Options{.Every = *every, .For = *watch, .Cuts = *cuts, .AnswerWithin = {},
                                        .SilenceLimit = {}, .ComeBackWithin = {}});
  report.Machine = MachineRef{.id = picked->ID, .name = picked->Name};
  report.Control = control;
  report.From = *from;

  // A failure with no echo counted leaves nothing worth keeping, so nothing is printed or written.
  // With even one echo the run goes on, leaves its report, and still returns 1 at the end.
  if (failed && report.Echo.count == 0) {
    err << "remote bench: " << S(failed->Message()) << "\n";
    return 1;
  }
  // Only this copy has its names made fit for the terminal; the file written below keeps the name
  // and id as the control plane gave them.
  Report shown = report;
  shown.Machine.name = S(report.Machine.name);
  shown.Machine.id = S(report.Machine.id);
  Print(out, shown);
  auto path = Write(*folder, report);
  if (!path) {
    err << "remote bench: the report was not written: " << S(path.error().Message()) << "\n";
    return 1;
  }
  out << "report: " << *path << "\n";
  // Looked at after the write, so a bench that broke off midway still leaves its samples on disk.
  if (failed) {
    err << "remote bench: stopped early: " << S(failed->Message()) << "\n";
    return 1;
  }
  return 0;
}

}  // namespace qvl::remotebench
