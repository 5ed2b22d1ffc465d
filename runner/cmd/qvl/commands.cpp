// The small commands the entry owns itself: commands, completion, savers
// and machine health.
#include <initializer_list>
#include <istream>
#include <ostream>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "platform/base/context.hpp"
#include "platform/base/json.hpp"
#include "platform/base/text.hpp"
#include "runner/internal/service/health/lines.hpp"
#include "platform/qvlauth/qvlauth.hpp"
#include "platform/term/term.hpp"
#include "platform/flag/flag.hpp"
#include "runner/cmd/qvl/entry.hpp"
#include "runner/cmd/qvl/engine.hpp"
#include "runner/internal/foundation/savers/savers.hpp"
#include "runner/internal/agent/surface/render.hpp"

namespace qvl::entry {
namespace {

// A usage text: its first line, a blank line, one row per command (the
// command padded to `width`), a blank line and the closing text.
std::string UsageText(std::string_view head, size_t width,
                      std::initializer_list<std::pair<std::string_view, std::string_view>> rows, std::string_view tail) {
  // Each usage text passed here as the tail ends in its own line feed, so none is added after it
  // on the return.
  std::string out = std::string(head) + "\n\n";
  // The two leading blanks count towards the width. With width 29, "  qvl savers --window 24h" is
  // 25 characters long, so four blanks follow before its text.
  for (const auto& [left, right] : rows) out += base::PadRight(fmt::format("  {}", left), width) + std::string(right) + "\n";
  return out + "\n" + std::string(tail);
}

std::string SaversUsage() {
  return UsageText("qvl savers: what saved context tokens on this machine, with a number for each", 29,
                   {{"qvl savers", "the last 7 days, one row per saver"},
                    {"qvl savers --window 24h", "today only"},
                    {"qvl savers --format json", "the same report for a program"}},
                   "Two numbers per saver: spent (went to the provider) and saved (would have gone\n"
                   "without it). A tilde marks what we estimated; the provider's own count has none.\n"
                   "Exact and estimated totals are printed apart and never added together.\n");
}

std::string HealthUsage() {
  // Width 32 leaves four blanks after the longest row: two of indent plus the 26 characters of
  // "qvl machine health --fleet" make 28.
  return UsageText("qvl machine health: нагрузка, память, место и время работы этой машины", 32,
                   {{"qvl machine health", "прибор этой машины"},
                    {"qvl machine health --fleet", "все машины владельца, по одной строке"},
                    {"qvl machine health --json", "то же для программы"}},
                   "Место меряется там, где живут данные: на ноде это том /srv/enc, а занятый\n"
                   "корень объясняется образом этого тома, а не выдаётся за «кончается место».\n"
                   "Рядом печатается обещанное провайдером, если оно записано в\n"
                   "~/.quorvel/declared.json.\n");
}

}  // namespace

int commands(const std::vector<std::string>& args, std::istream& /*in*/, std::ostream& out, std::ostream& err) {
  bool json = false;
  for (size_t i = 0; i < args.size() && !json; ++i) {
    // The bound check lets a trailing "--format" fall through to the help page instead of reading
    // past the end. The first match ends the loop, so "--format json --format text" still gives
    // JSON. Other words are skipped without an error.
    json = args[i] == "--format=json" || (args[i] == "--format" && i + 1 < args.size() && args[i + 1] == "json");
  }
  const surface::Registry reg = surface::Default();
  if (!json) {
    surface::Help(out, reg);
    return 0;
  }
  if (auto r = surface::Manifest(out, reg); !r) {
    err << fmt::format("commands: {}\n", r.error());
    return 1;
  }
  return 0;
}

int completion(const std::vector<std::string>& args, std::istream& /*in*/, std::ostream& out, std::ostream& err) {
  if (args.empty()) {
    err << fmt::format("completion: which shell? {}\n", surface::ShellList());
    return 2;
  }
  // Help for this one command comes from the registry entry of the same name, so its wording is
  // changed there and not here.
  if (flag::IsHelpWord(args[0])) {
    const surface::Registry reg = surface::Default();
    for (const surface::Verb& v : reg.Verbs) {
      if (v.Name == "completion") surface::VerbHelp(out, v);
    }
    return 0;
  }
  // Just the first word is read as the shell. The error text is a whole sentence already, so it is
  // printed without the "completion:" prefix, and it counts as a usage mistake (2).
  if (auto r = surface::Completion(out, surface::Default(), args[0]); !r) {
    err << r.error().Message() << "\n";
    return 2;
  }
  return 0;
}

// Words are checked completely before the registry is opened, so a usage mistake never depends on
// what this machine has stored.
int runSavers(const std::vector<std::string>& args, std::istream& /*in*/, std::ostream& out, std::ostream& err) {
  std::string format = "text";
  std::string window;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Help wins over a bad format given earlier, because the format is judged after the loop:
    // "--format xml help" prints the usage with 0. In "--format help" the word is already taken as
    // the value, and the result is 2.
    if (flag::IsHelpWord(a)) {
      out << SaversUsage();
      return 0;
    }
    // Without a following word this branch does not match, and a last "--format" is reported below
    // as an unknown argument.
    if (a == "--format" && i + 1 < args.size()) {
      format = args[++i];
    } else if (a.starts_with("--format=")) {
      // Nine is the length of "--format=", and of "--window=" below. "--format=" with nothing
      // after it leaves an empty value, which the check after the loop refuses.
      format = a.substr(9);
    } else if (a == "--window" && i + 1 < args.size()) {
      window = args[++i];
    } else if (a.starts_with("--window=")) {
      window = a.substr(9);
    } else {
      err << fmt::format("savers: unknown argument {} (try --help)\n", base::Quote(a));
      return 2;
    }
  }
  if (format != "text" && format != "json") {
    err << fmt::format("savers: --format must be text or json, not {}\n", base::Quote(format));
    return 2;
  }
  auto reg = savers::DefaultRegistry();
  if (!reg) {
    err << fmt::format("savers: {}\n", reg.error());
    return 1;
  }
  // The window text is handed over unparsed, so a failure here is answered as a usage error (2),
  // unlike a registry that cannot be opened (1).
  auto rep = reg->Report("", window);
  if (!rep) {
    err << fmt::format("savers: {}\n", rep.error());
    return 2;
  }
  if (format == "text") {
    savers::Print(out, *rep);
    return 0;
  }
  if (auto r = savers::PrintJSON(out, *rep); !r) {
    err << fmt::format("savers: {}\n", r.error());
    return 1;
  }
  return 0;
}

int runMachineHealth(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  bool fleet = false, json = false;
  for (const std::string& a : args) {
    if (a == "-h" || a == "help" || a == "--help") {
      out << HealthUsage();
      return 0;
    }
    if (a == "fleet" || a == "--fleet") {
      fleet = true;
    } else if (a == "--json" || a == "--format=json") {
      json = true;
    } else if (a.starts_with("-")) {
      // Unknown flags are refused, while a stray word without a dash is skipped. The separate form
      // "--format json" stops here at "--format", since just the joined spelling is known.
      err << fmt::format("machine health: неизвестный флаг {} (см. --help)\n", a);
      return 2;
    }
  }
  return fleet ? runFleet(out, err, json) : health::RunLocal(out, json);
}

int writeJSONTo(std::ostream& out, const base::Json& v) {
  auto text = base::MarshalChecked(v, base::MarshalOptions{.escape_html = true, .indent = 2});
  if (!text) return 1;
  out << *text << "\n";
  // The flush comes before the stream is tested, so a write that fails when the buffer is emptied
  // still turns into 1.
  out.flush();
  return out ? 0 : 1;
}

int runFleet(std::ostream& out, std::ostream& err, bool json) {
  // The coding agent's own resolution: the fleet needs only its bearer half.
  const Error no_credentials(
      "qvl code has no credentials: put your Anthropic key in QUORVEL_LLM_KEY or ANTHROPIC_API_KEY, or sign this "
      "machine in with `qvl login`; a service token in QUORVEL_M2M_TOKEN or ~/.quorvel/m2m.token also opens the door");
  auto cred = qvlauth::ResolveWith({"QUORVEL_LLM_KEY", "ANTHROPIC_API_KEY"}, "", no_credentials);
  // An API key alone can resolve successfully and still leave the bearer empty, so both are
  // tested, and before any request is made.
  if (!cred || cred->Bearer.empty()) {
    err << "machine health: нет токена машины — положи его в QUORVEL_M2M_TOKEN или ~/.quorvel/m2m.token\n";
    return 1;
  }
  const Context sig = SignalContext();
  // The time limit is laid over the signal context, so an interrupt or the end of the 60 s stops
  // the same fleet query.
  auto [ctx, cancel] = WithTimeout(sig, std::chrono::seconds(60));
  auto machines = health::Fleet(ctx, qvlauth::ControlURL(), cred->Bearer);
  // Read before cancel(), which ends the context itself: asked afterwards, a finished view would
  // look like an interrupted one.
  const std::optional<Error> cut = ctx.Err();
  cancel();
  // Names, paths and reasons below come from the control plane and the
  // other machines: their control bytes are shown, never acted on.
  if (!machines) {
    err << fmt::format("machine health: {}\n", term::Visible(machines.error().Message()));
    return 1;
  }
  int code = json ? writeJSONTo(out, health::MachinesJSON(*machines)) : 0;
  if (!json) {
    // The line feed is added after the filtering, so it still ends the line.
    for (const std::string& line : health::FleetLines(*machines)) out << term::Visible(line) << "\n";
  }
  // A cut view overrides the code from printing: even JSON written without a fault then returns 1.
  if (cut) {
    // An incomplete view is no success: the lines above show who was not
    // reached, and this says why the view stopped.
    out.flush();
    err << (Is(*cut, ErrDeadlineExceeded) ? "machine health: обзор не закончен: вышли 60 с\n"
                                          : "machine health: обзор прерван\n");
    code = 1;
  }
  return code;
}

}  // namespace qvl::entry
