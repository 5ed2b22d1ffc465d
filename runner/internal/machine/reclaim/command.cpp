// `qvl disk`: the report, the clean plan and its apply, the restore of a
// recorded cleanup, and one look of the free-space watch.
#include <ostream>
#include <sstream>
#include <string>

#include <fmt/format.h>

#include "platform/base/files.hpp"
#include "platform/base/saturate.hpp"
#include "platform/base/help.hpp"
#include "platform/base/sizes.hpp"
#include "platform/base/text.hpp"
#include "platform/flag/flag.hpp"
#include "platform/term/term.hpp"
#include "runner/internal/foundation/secretmask/secretmask.hpp"
#include "runner/internal/machine/reclaim/internal.hpp"

namespace qvl::reclaim {

// Parses the words after `qvl disk` and leaves the work to Scan, Apply, Restore, Runs and the
// watch's Tick, keeping the choice of mode, the printed text and the exit code. Run sends
// `restore` to runRestore and --watch to RunWatch; otherwise it fills one Options, scans, prints
// the items, and for `clean --apply` hands those same items and Options to Apply. Results go to
// out and errors to err, with 0 for success, 1 for a failure and 2 for a bad command line. The
// function variables here are read at the moment of use, so a test can replace them.
std::function<Result<std::string>()> receiptPathFn = defaultReceiptPath;
// Called only for --ollama, or for a restore when some recorded receipt is a model, so work on
// folders alone never asks for a client.
std::function<Result<std::shared_ptr<Ollama>>()> localOllamaFn = LocalOllama;
std::function<Result<std::shared_ptr<Caches>>()> localCachesFn = LocalCaches;
std::function<Result<Watch>()> localWatchFn = LocalWatch;

namespace {

using base::HumanSize;

// One MiB. The comparison in report is strict, so an item of exactly this size still gets its own
// entry.
constexpr int64_t kSmall = int64_t{1} << 20;

// Printed whole for each usage error, --help included. The UsageErrors test matches the last
// sentence word for word, so the two change together.
std::string UsageText() {
  const base::HelpTable forms{.indent = 2, .column = 6};
  return "usage:\n" +
         base::HelpRows(
             {
                 {"qvl disk [--ollama] [--caches] [folder...]",
                  "what build directories, models and toolchain caches hold, which can go and why the rest stays; "
                  "removes nothing"},
                 {"qvl disk clean [--ollama] [--caches] [folder...]", "the same list as a plan: a dry run"},
                 {"qvl disk clean --apply [--ollama] [--caches] [folder...]",
                  "remove what can go, record every removal"},
                 {"qvl disk restore", "the cleanups on record"},
                 {"qvl disk restore <id|last> [--only <text>]",
                  "pull removed models back and check their digest; name the recipe for each folder; it runs no "
                  "installers"},
             },
             forms) +
         "\n" +
         base::HelpRows({{"qvl disk --watch",
                          "is this machine about to run out of room; silent unless it is news; one statistics call, "
                          "scans nothing; a rate of spending is named only once the looks span six hours"}},
                        forms) +
         "\noptions:\n" +
         base::HelpRows(
             {
                 {"--older-than-days N",
                  "how long something must have been quiet (default 14); anything touched within a day always "
                  "stays"},
                 {"--json", "the report as JSON"},
             },
             {.column = 24}) +
         "\n" +
         base::HelpParagraph(
             "Folders: only node_modules, target, .next and .turbo, only when git ignores the directory, nothing "
             "tracked lives in it, no process has a file open inside and the project has been quiet; a finished "
             "worktree waits a day.") +
         "\n" +
         base::HelpParagraph(
             "Models: only when the registry holds the very same manifest, so that a pull returns exactly what was "
             "removed; never one made on this machine, never a loaded one. Ollama removes it; this command never "
             "touches its files.") +
         "\n" +
         base::HelpParagraph(
             "Caches: only the toolchain caches on a short fixed list, each at one exact place under the home "
             "folder, each filled again by its own tool. Nothing is found by walking, so nothing unlisted can be "
             "reached; browser caches and profiles are not on the list and never will be.") +
         "\nYou always name what to look at: folders, --ollama, --caches, or any of them.\n";
}

// What the disk, the model server or a tool put in a message, made safe for
// the terminal: secrets masked, control bytes shown.
std::string S(std::string_view text) { return term::Visible(secretmask::Mask(text).text); }

// Code 2 tells a caller that the command line was wrong and no work was begun; Failed uses 1
// unless told otherwise.
int Usage(std::ostream& err) {
  err << UsageText();
  return 2;
}

int Failed(std::ostream& err, const Error& e, int code = 1) {
  err << "qvl disk: " << S(e.Message()) << "\n";
  return code;
}

// A flag set that prints nothing itself: every usage error is the whole
// usage text, written by the command.
struct Quiet {
  // Declared before fs because the constructor hands it to fs: members are destroyed in reverse
  // order, so the stream outlives the flag set.
  std::ostringstream sink;
  flag::FlagSet fs;
  explicit Quiet(std::string name) : fs(std::move(name)) {
    fs.SetOutput(sink);
    // An empty callback keeps the flag set from producing its own flag listing beside UsageText.
    fs.SetUsage([] {});
  }
};

// The layout is an example date in the style of Go's time package, not a strftime pattern; the
// output looks like 2025-02-01.
std::string Day(base::Time t) { return base::Format(t, "2006-01-02"); }

// The reason without its "refused \"<path>\": " beginning.
std::string Reason(const Item& it) {
  // For the path /p/x/.next, the text `refused "/p/x/.next": not ignored by git` becomes `not
  // ignored by git`, as the path already stands on the line above it in the report. A reason with
  // another beginning is returned whole.
  const std::string prefix = fmt::format("refused {}: ", base::Quote(it.Path));
  if (it.Keep.starts_with(prefix)) return it.Keep.substr(prefix.size());
  return it.Keep;
}

std::string ItemsJson(const std::vector<Item>& items) {
  // No items gives the word null and not an empty array, so a reader of --json has to accept both
  // null and an array.
  if (items.empty()) return "null";
  base::Json::Array arr;
  for (const auto& it : items) arr.push_back(ToJson(it));
  return base::MarshalIndent(base::Json(std::move(arr)));
}

// Needs neither a scan nor the receipt path. The exit code is 0 with or without alerts, so a
// caller learns of news from the output alone: text mode prints nothing when there is none, while
// JSON mode prints null.
int RunWatch(std::ostream& out, std::ostream& err, bool json) {
  auto w = localWatchFn();
  if (!w) return Failed(err, w.error());
  Look look = w->Tick(0);
  if (look.error) return Failed(err, *look.error);
  if (json) {
    if (look.alerts.empty()) {
      out << "null\n";
    } else {
      base::Json::Array arr;
      for (const auto& a : look.alerts) arr.push_back(ToJson(a));
      out << base::MarshalIndent(base::Json(std::move(arr))) << "\n";
    }
    return 0;
  }
  for (const auto& a : look.alerts) out << fmt::format("{} ({})\n", S(a.Message()), a.reason);
  return 0;
}

}  // namespace

void report(std::ostream& out, const std::vector<Item>& items) {
  std::vector<const Item*> go, stay;
  // An empty Keep is what marks an item as removable. The lists hold pointers into `items`, and
  // each keeps the order of the scan.
  for (const auto& it : items) (it.Keep.empty() ? go : stay).push_back(&it);
  auto small = [](const std::vector<const Item*>& list, auto size) {
    size_t n = 0;
    for (const Item* it : list) n += size(*it) < kSmall ? 1 : 0;
    return n;
  };
  const auto bytes = [](const Item& it) { return it.Bytes; };
  int64_t go_sum = 0, stay_sum = 0;

  // Three small items are still listed one by one; from four on they share a single line. The two
  // lists are counted apart, so one can fold while the other does not.
  const bool fold_go = small(go, bytes) >= 4;
  int64_t folded_sum = 0;
  size_t folded = 0;
  for (const Item* it : go) {
    // Added before the fold check, so the closing total includes the folded items. This side sums
    // Frees, what a removal gives back, while the staying side sums Bytes, what the item holds.
    go_sum = base::SatAdd(go_sum, it->Frees);
    // Bytes decides whether an item folds although Frees is the amount shown, so a 3 MiB item that
    // would free only a little still gets its own entry.
    if (fold_go && it->Bytes < kSmall) {
      folded_sum = base::SatAdd(folded_sum, it->Frees);
      ++folded;
      continue;
    }
    out << fmt::format("can go  {:>9}  {}\n           quiet since {}; comes back: {}\n", HumanSize(it->Frees),
                       S(it->Label()), Day(it->LastTouched), S(it->Restore));
    if (!it->Note.empty()) out << fmt::format("           {}\n", S(it->Note));
  }
  if (folded > 0) {
    out << fmt::format("can go  {:>9}  {} more under {} each (--json lists them)\n", HumanSize(folded_sum), folded,
                       HumanSize(kSmall));
  }

  const bool fold_stay = small(stay, bytes) >= 4;
  // The counter is shared with the loop above and must start again at zero, or the folded
  // removable items would be counted as staying too.
  folded = 0;
  for (const Item* it : stay) {
    stay_sum = base::SatAdd(stay_sum, it->Bytes);
    if (fold_stay && it->Bytes < kSmall) {
      ++folded;
      continue;
    }
    out << fmt::format("stays   {:>9}  {}\n           {}\n", HumanSize(it->Bytes), S(it->Label()), S(Reason(*it)));
  }
  if (folded > 0) {
    // This line carries no size of its own; the folded bytes are found only in the closing total.
    out << fmt::format("stays              {} more under {} each stay (--json lists them with reasons)\n", folded,
                       HumanSize(kSmall));
  }
  out << fmt::format("\n{} can go, {} stays.\n", HumanSize(go_sum), HumanSize(stay_sum));
}

// With no word it lists the recorded runs, with one word it restores that run, and with two or
// more it is a usage error.
int runRestore(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  Quiet q("disk restore");
  std::string* only = q.fs.String("only", "", "narrow the restore to labels holding this text");
  if (!q.fs.Parse(args) || q.fs.NArg() >= 2) return Usage(err);
  auto receipts = receiptPathFn();
  if (!receipts) return Failed(err, receipts.error());

  if (q.fs.NArg() == 0) {
    auto runs = Runs(*receipts);
    if (!runs) return Failed(err, runs.error());
    // An empty record is a normal state, answered on out with code 0.
    if (runs->empty()) {
      out << fmt::format("no cleanup has been recorded in {}\n", *receipts);
      return 0;
    }
    for (const auto& c : *runs) {
      int64_t sum = 0;
      for (const auto& r : c.Receipts) sum = base::SatAdd(sum, r.Frees);
      out << fmt::format("{}  {}  {} removed, {}\n", c.ID, base::FormatLocal(c.At, "2006-01-02 15:04"),
                         c.Receipts.size(), HumanSize(sum));
      for (const auto& r : c.Receipts) out << fmt::format("    {:>9}  {}\n", HumanSize(r.Frees), S(r.Label()));
    }
    out << "\nqvl disk restore <id>   (or `last`; --only <text> narrows it)\n";
    return 0;
  }

  Options opts;
  opts.ReceiptPath = *receipts;
  auto runs = Runs(*receipts);
  if (!runs) return Failed(err, runs.error());
  // Looks through every recorded run, not just the chosen one, because the id or `last` is passed
  // on to Restore as it was typed.
  bool models = false;
  for (const auto& c : *runs) {
    for (const auto& r : c.Receipts) models = models || r.Provider == "ollama";
  }
  if (models) {
    auto o = localOllamaFn();
    if (!o) return Failed(err, o.error());
    opts.Ollama = *o;
  }
  auto lines = Restore(Context::Background(), q.fs.Arg(0), *only, opts);
  if (!lines) return Failed(err, lines.error());
  bool all_ok = true;
  for (const auto& l : *lines) {
    // The three words are padded to eight characters so that the labels line up. A failed line
    // reads NOT SAME even if it is also manual.
    const char* status = !l.OK ? "NOT SAME" : l.Manual ? "yours   " : "ok      ";
    all_ok = all_ok && l.OK;
    out << fmt::format("{}  {}\n          {}\n", status, S(l.Label), S(l.Outcome));
  }
  // One line that is not OK makes the whole restore return 1, after all lines have been printed.
  // Manual lines that are OK do not count as failures.
  return all_ok ? 0 : 1;
}

int Run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  if (!args.empty() && args.front() == "restore") {
    return runRestore(std::vector<std::string>(args.begin() + 1, args.end()), out, err);
  }
  // Only the first word can select a mode. In `qvl disk --json clean` the word `clean` is taken
  // for a folder.
  const bool clean = !args.empty() && args.front() == "clean";
  const std::vector<std::string> words = clean ? std::vector<std::string>(args.begin() + 1, args.end()) : args;

  Quiet q("disk");
  bool* apply = q.fs.Bool("apply", false, "remove what can go (clean only)");
  bool* json = q.fs.Bool("json", false, "the report as JSON");
  bool* ollama = q.fs.Bool("ollama", false, "look at the local Ollama models");
  bool* caches = q.fs.Bool("caches", false, "look at the toolchain caches");
  bool* watch = q.fs.Bool("watch", false, "take one look at free space");
  int64_t* days = q.fs.Int("older-than-days", 14, "the quiet time in days");
  if (!q.fs.Parse(words)) return Usage(err);
  // The order of these checks matters: --apply without `clean` is refused even beside --watch, and
  // --watch is served before the check for something to look at, since it needs no folder.
  if (*apply && !clean) return Usage(err);
  if (*watch && !clean) return RunWatch(out, err, *json);
  if (q.fs.NArg() == 0 && !*ollama && !*caches) return Usage(err);

  Options opts;
  for (const auto& folder : q.fs.Args()) {
    auto abs = base::Abs(folder);
    // A folder that cannot be made absolute counts as a bad command line, so it returns 2, but
    // with the one-line error instead of the usage text.
    if (!abs) return Failed(err, abs.error(), 2);
    opts.Roots.push_back(*abs);
  }
  // Settled before the scan, so a failure to find the record's path ends the command before
  // anything can be removed.
  auto receipts = receiptPathFn();
  if (!receipts) return Failed(err, receipts.error());
  opts.ReceiptPath = *receipts;
  // A day count past what a duration holds means "quiet for ever".
  const int64_t d = std::clamp<int64_t>(*days, -100000, 100000);
  // The clamp keeps this product in range: 100000 days is 8.64e18 nanoseconds, still below the
  // int64_t limit of about 9.22e18.
  opts.OlderThan = std::chrono::duration_cast<base::Duration>(std::chrono::hours(24 * d));
  if (*ollama) {
    auto o = localOllamaFn();
    if (!o) return Failed(err, o.error());
    opts.Ollama = *o;
  }
  if (*caches) {
    auto c = localCachesFn();
    if (!c) return Failed(err, c.error());
    opts.Caches = *c;
  }
  const Context ctx = Context::Background();
  auto items = Scan(ctx, opts);
  if (!items) return Failed(err, items.error());
  // JSON takes the place of the text only when nothing will be removed; with --apply the text
  // report is printed.
  if (*json && !*apply) {
    out << ItemsJson(*items) << "\n";
    return 0;
  }
  report(out, *items);
  if (!clean) return 0;
  if (!*apply) {
    out << "\ndry run: nothing was removed. Add --apply to remove what can go.\n";
    return 0;
  }
  // Apply can still skip an item the report offered, so what follows is printed from its answer
  // and not from the plan.
  Applied done = Apply(ctx, *items, opts);
  if (done.error) return Failed(err, *done.error);
  out << "\n";
  int64_t given = 0;
  for (const auto& it : done.removed) {
    given = base::SatAdd(given, it.Frees);
    out << fmt::format("removed  {:>8}  {}\n", HumanSize(it.Frees), S(it.Label()));
  }
  // Holds the labels the report said can go. A skip is printed only for one of these, since the
  // others were already counted as staying.
  std::set<std::string, std::less<>> offered;
  for (const auto& it : *items) {
    if (it.Keep.empty()) offered.insert(it.Label());
  }
  for (const auto& s : done.skips) {
    if (offered.contains(s.Label)) out << fmt::format("skipped at the last moment  {}\n         {}\n", S(s.Label), S(s.Why));
  }
  if (!done.removed.empty()) {
    out << fmt::format(
        "\n{} given back. The record is in {}; `qvl disk restore last` brings models back and names the recipe for "
        "each folder.\n",
        HumanSize(given), opts.ReceiptPath);
  } else {
    // Ending up with nothing to remove is not a failure: the code is 0 here as well.
    out << "nothing could go this time, and nothing was removed.\n";
  }
  return 0;
}

}  // namespace qvl::reclaim
