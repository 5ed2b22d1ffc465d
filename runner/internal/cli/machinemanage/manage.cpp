// `qvl machine clean` and `qvl machine ps`: the manage view of another
// machine, and the removal of the plan that view offered.
#include <fmt/format.h>

#include <cmath>
#include <ostream>

#include "platform/base/sizes.hpp"
#include "platform/base/text.hpp"
#include "runner/internal/cli/machinemanage/machinemanage.hpp"

namespace qvl::machinemanage {
namespace {

using base::HumanSize;
using base::Json;

constexpr std::string_view kUsage =
    "usage:\n"
    "  qvl machine clean <machine> [--dry-run]   what build output can go on that\n"
    "                                            machine, and give the space back\n"
    "  qvl machine ps <machine>                  the Quorvel processes running\n"
    "                                            there, with their ceilings\n"
    "\n"
    "The machine is named by id or by part of its name, case ignored; two matches\n"
    "are refused with the list rather than picked for you. Only what the machine\n"
    "itself offers is ever removed, and the same record 'qvl disk restore' reads is\n"
    "written there.\n";

// Whatever sits under key, if it is not an array, comes back as one shared empty array, so callers
// can loop over the result or take its size without a check. The result refers into v, so v has to
// outlive it.
const Json::Array& List(const Json& v, std::string_view key) {
  static const Json::Array none;
  const Json& m = v[key];
  return m.is_array() ? m.as_array() : none;
}

// A text the other machine sent, made safe to print.
std::string Text(const Json& v, std::string_view key) {
  return v.is_object() ? shown(v.value(key, std::string())) : "";
}
// A v that is not an object reads as 0 here and in Real, so a view without a "limits" object still
// prints its ceilings line, with zeros.
int64_t Int(const Json& v, std::string_view key) { return v.is_object() ? v.value(key, int64_t{0}) : 0; }
double Real(const Json& v, std::string_view key) { return v.is_object() ? v.value(key, 0.0) : 0.0; }

// Goes by the "processes" array for the count and the table, while the group line comes from
// "memory" and the ceilings from "limits". The name is printed as given, so the caller passes it
// through shown first.
std::string PrintProcesses(const std::string& name, const Json& view) {
  const Json::Array& procs = List(view, "processes");
  std::string out = fmt::format("{}: {} Quorvel processes\n", name, procs.size());
  const Json::Array& groups = List(view["memory"], "groups");
  if (!groups.empty()) {
    std::string line = "  ";
    for (size_t i = 0; i < groups.size(); ++i) {
      if (i > 0) line += " · ";
      // rssKb is multiplied by 1024 before HumanSize, so 2048 goes in as 2097152. The disk figures
      // further down go in without scaling.
      line += fmt::format("{} {}", Text(groups[i], "group"), HumanSize(Int(groups[i], "rssKb") * 1024));
    }
    out += line + "\n";
  }
  const Json& limits = view["limits"];
  out += fmt::format("  ceilings: {} browser sessions, {} agents in parallel\n", Int(limits, "browserSessions"),
                     Int(limits, "agentsParallel"));
  if (!procs.empty()) {
    // The headings are simply the first row, so each process row must keep the same five cells in
    // the same order.
    std::vector<std::vector<std::string>> rows = {{"PID", "MEMORY", "CPU", "PART", "NAME"}};
    for (const Json& p : procs) {
      std::string label = Text(p, "name");
      if (const std::string kept = Text(p, "protected"); !kept.empty()) label += fmt::format("  (kept: {})", kept);
      rows.push_back({fmt::format("{}", Int(p, "pid")), HumanSize(Int(p, "rssKb") * 1024),
                      fmt::format("{:.0f}%", std::round(Real(p, "cpu"))), Text(p, "group"), std::move(label)});
    }
    out += "\n" + base::Columns(rows);
  }
  return out;
}

// The totals in the first line are the "frees" and "stays" the machine reports, not a sum over the
// categories, so the two need not agree.
std::string PrintDisk(const std::string& name, const Json& disk) {
  std::string out =
      fmt::format("{}: {} can go, {} stays\n", name, HumanSize(Int(disk, "frees")), HumanSize(Int(disk, "stays")));
  if (const std::string note = Text(disk, "note"); !note.empty()) out += fmt::format("  {}\n", note);
  const Json::Array& cats = List(disk, "categories");
  if (!cats.empty()) {
    std::vector<std::vector<std::string>> rows = {{"CAN GO", "WHAT", "FOLDERS", "COMES BACK"}};
    for (const Json& c : cats) {
      rows.push_back(
          {HumanSize(Int(c, "frees")), Text(c, "kind"), fmt::format("{}", Int(c, "count")), Text(c, "restore")});
    }
    out += "\n" + base::Columns(rows);
  }
  return out;
}

// Shows the offer, then asks for exactly that offer: the plan id sent back comes from the same
// view that was just printed. Returns 1 only when the request fails; an empty offer, a dry run and
// an answer that removed nothing all return 0.
int Clean(const Context& ctx, const caller& c, const machineupdate::Device& d, const Json& view, bool dry,
          std::ostream& out, std::ostream& err) {
  const Json& disk = view["disk"];
  out << PrintDisk(shown(d.Name), disk);
  const std::string plan = Text(disk, "planId");
  // Tested before dry, so with nothing to free, or no plan to name, the command ends after the
  // table and a dry run prints no closing line either.
  if (Int(disk, "frees") == 0 || plan.empty()) return 0;
  if (dry) {
    out << "\ndry run: nothing was removed. Run it without --dry-run to give that space back.\n";
    return 0;
  }
  Json answer;
  // The body carries a confirm word and the plan id but no paths, so which folders go is settled
  // by the plan on the other machine and not by this terminal.
  if (auto r = c.call(ctx, "POST", d.ID, "/manage/clean", Json::object({{"confirm", "clean"}, {"planId", plan}}),
                      &answer);
      !r) {
    err << fmt::format("machine clean: {}\n", r.error().Message());
    return 1;
  }
  std::string text = "\n";
  const Json::Array& removed = List(answer, "removed");
  for (const Json& e : removed) {
    std::string where = Text(e, "path");
    // An entry without a "path" is listed by its "ref" instead.
    if (where.empty()) where = Text(e, "ref");
    // Sizes are right-aligned to nine columns so the paths line up; a longer size is not cut, it
    // only pushes its path along.
    text += fmt::format("removed  {:>9}  {}\n", HumanSize(Int(e, "frees")), where);
  }
  for (const Json& e : List(answer, "skipped")) {
    text += fmt::format("skipped at the last moment  {}\n         {}\n", Text(e, "Label"), Text(e, "Why"));
  }
  // The closing words depend on the removed list alone: an answer holding only skipped entries
  // still ends with "nothing could go this time".
  if (!removed.empty()) {
    text += fmt::format(
        "\n{} given back on {}. `qvl disk restore` on that machine names the recipe for each folder.\n",
        HumanSize(Int(answer, "frees")), shown(d.Name));
  } else {
    text += "nothing could go this time, and nothing was removed.\n";
  }
  out << text;
  return 0;
}

}  // namespace

// Credentials are looked up before the arguments are read, so without them even a mistyped command
// returns 1 and not 2.
int Run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  auto cred = credentials(err);
  if (!cred) return 1;
  return run(args, cred->first, cred->second, out, err);
}

// Returns 2 for a command line it cannot use and 1 when the machine cannot be found, reached or
// asked. All argument checks come before the first request.
int run(const std::vector<std::string>& args, const std::string& base, const std::string& token, std::ostream& out,
        std::ostream& err) {
  if (args.empty() || (args[0] != "clean" && args[0] != "ps")) {
    err << kUsage;
    return 2;
  }
  const std::string& cmd = args[0];
  bool dry = false;
  std::string machine;
  // Starts after the command word. --dry-run may stand before or after the machine; every other
  // word goes to machineArg, which fills machine or refuses.
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--dry-run") {
      dry = true;
    } else if (auto named = machineupdate::machineArg(a, machine); !named) {
      err << shown(fmt::format("machine {}: {}\n", cmd, named.error().Message()));
      return 2;
    }
  }
  if (machine.empty()) {
    err << fmt::format("machine {}: name the machine\n  qvl machine {} attic-box\n", cmd, cmd);
    return 2;
  }
  if (cmd == "ps" && dry) {
    err << "machine ps: --dry-run belongs to clean; ps changes nothing anyway\n";
    return 2;
  }
  const Context ctx = SignalContext();
  caller c{.base = base, .token = token, .timeout = kManageTimeout, .client = {}};
  // Nothing is printed here on failure, since err was handed to the lookup.
  auto d = c.machine(ctx, cmd, machine, err);
  if (!d) return 1;
  // An empty reason means the machine can be asked; otherwise the text completes the phrase
  // "<name> is ...".
  if (const std::string why = machineupdate::offlineReason(*d); !why.empty()) {
    err << fmt::format("machine {}: {} is {}\n", cmd, shown(d->Name), why);
    return 1;
  }
  Json view;
  // Both commands read the same view: ps uses its processes, memory and limits, clean uses its
  // disk part.
  if (auto r = c.call(ctx, "GET", d->ID, "/manage", std::nullopt, &view); !r) {
    err << fmt::format("machine {}: {}\n", cmd, r.error().Message());
    return 1;
  }
  if (cmd == "ps") {
    out << PrintProcesses(shown(d->Name), view);
    return 0;
  }
  return Clean(ctx, c, *d, view, dry, out, err);
}

}  // namespace qvl::machinemanage
