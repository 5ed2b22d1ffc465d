/*
 * Turns the words after `qvl terms` into one of three read-only views over a termwatch::Watcher: a
 * list, the tail of one session, or a loop that prints changes. RunWith parses first, fills in
 * whatever Deps left empty, builds the watcher and hands it to the runner of the chosen verb,
 * whose return value is the exit code. Results go to `out`, and failures and notices to `err`.
 * Text that came from sessions, records or the runner passes term::Visible before it is printed as
 * text.
 */
#include "runner/internal/terminals/termscmd/termscmd.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <iostream>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "platform/base/json.hpp"
#include "platform/base/text.hpp"
#include "platform/flag/flag.hpp"
#include "platform/term/term.hpp"

namespace qvl::termscmd {

namespace {

using namespace std::chrono_literals;

struct Args {
  std::string verb;  // "", "tail" or "watch"
  std::string id;
  bool waiting = false;
  bool closed = false;
  std::string scope;
  // Set once --scope is given, so that runTail can tell an explicit empty scope (`--scope=`) from
  // no option at all.
  bool scope_set = false;
  std::string format = "text";
  int lines = 40;
  // Zero leaves the cap on ended sessions to the watcher, which then shows at most ten; live
  // sessions are not capped.
  int limit = 0;
  base::Duration every = 10s;
  // Zero means no deadline: the watch runs until a failure ends it.
  base::Duration for_ = base::Duration(0);
};

// Whether standard output is a character device.
bool isTTY(std::ostream& out) {
  // The check below asks about descriptor 1, which says something about `out` only when `out` is
  // std::cout; any other stream counts as not a terminal.
  if (&out != &std::cout) return false;
  struct stat st{};
  return ::fstat(STDOUT_FILENO, &st) == 0 && S_ISCHR(st.st_mode);
}

// One failure on standard error. Its text may carry what the runner
// answered or what a record on disk holds: shown safe for a terminal.
void tell(std::ostream& err, const Error& e) { err << "terms: " << term::Visible(e.Message()) << "\n"; }

// One value as compact JSON and a line break; false when it cannot be
// encoded (the error is written).
bool writeJSON(std::ostream& out, std::ostream& err, const base::Json& v) {
  auto text = base::MarshalChecked(v);
  if (!text) {
    tell(err, text.error());
    return false;
  }
  out << *text << "\n";
  // The stream's state is part of the answer, so a failed write counts as a failure even though
  // encoding worked. Nothing is written to `err` in that case.
  return static_cast<bool>(out);
}

// The arguments, or the exit code of a usage error or of the help.
std::optional<int> parse(const std::vector<std::string>& argv, Args& a, std::ostream& out, std::ostream& err) {
  // Words are read left to right and the first bad one ends the parse, so a help word wins only
  // over what comes after it: `--closed help --bogus` prints the help and returns 0. When an
  // option is repeated, the last value stays.
  for (size_t i = 0; i < argv.size(); ++i) {
    const std::string& w = argv[i];
    if (flag::IsHelpWord(w)) {
      out << Help();
      return 0;
    }
    if (w == "tail" || w == "watch") {
      a.verb = w;
      continue;
    }
    if (w == "--waiting") {
      a.waiting = true;
      continue;
    }
    if (w == "--closed") {
      a.closed = true;
      continue;
    }
    if (base::HasPrefix(w, "--")) {
      // Without an equals sign `eq` is npos and substr yields the whole word. Flags that take no
      // value were matched exactly above, so `--waiting=1` lands here and is refused as an unknown
      // `--waiting`.
      const auto eq = w.find('=');
      const std::string name = w.substr(0, eq);
      // The name is checked before a value is taken, so an unknown option is reported by name and
      // does not swallow the next word.
      if (name != "--scope" && name != "--format" && name != "--lines" && name != "--limit" && name != "--every" &&
          name != "--for") {
        err << "terms: unknown argument " << base::Quote(name) << " (try --help)\n";
        return 2;
      }
      std::string value;
      if (eq != std::string::npos) {
        value = w.substr(eq + 1);
      } else if (i + 1 < argv.size()) {
        // Advancing `i` consumes the next word as the value without looking at it, so `--scope
        // help` sets the scope and prints no help.
        value = argv[++i];
      } else {
        err << "terms: " << name << " needs a value (try --help)\n";
        return 2;
      }
      if (name == "--scope") {
        a.scope = value;
        a.scope_set = true;
      } else if (name == "--format") {
        a.format = value;
      } else if (name == "--lines" || name == "--limit") {
        auto n = base::Atoi(value);
        if (!n) {
          err << "terms: " << name << " wants a number, got " << base::Quote(value) << "\n";
          return 2;
        }
        (name == "--lines" ? a.lines : a.limit) = *n;
      } else {
        auto d = base::ParseDuration(value);
        if (!d) {
          err << "terms: " << name << " wants a duration like 10s or 30m, got " << base::Quote(value) << "\n";
          return 2;
        }
        (name == "--every" ? a.every : a.for_) = *d;
      }
      continue;
    }
    // A bare word is accepted only as the id after `tail`, and only once: in `tail ab cd` the
    // second one falls through to the error.
    if (a.verb == "tail" && a.id.empty()) {
      a.id = w;
      continue;
    }
    err << "terms: unexpected argument " << base::Quote(w) << " (try --help)\n";
    return 2;
  }
  // Checked after the loop, so an unknown argument anywhere is reported before a bad format:
  // `--format xml --bogus` complains about `--bogus`.
  if (a.format != "text" && a.format != "json") {
    err << "terms: --format is text or json, got " << base::Quote(a.format) << "\n";
    return 2;
  }
  if (a.verb == "tail" && a.id.empty()) {
    err << "terms: which session? `qvl terms` lists them\n";
    return 2;
  }
  // No exit code means the arguments are good and RunWith should carry on.
  return std::nullopt;
}

// Counts the rows that will be shown. The summary inside a Look covers its unfiltered rows, so
// runList needs fresh numbers after --waiting has dropped some.
termwatch::Summary countOf(const std::vector<termwatch::Row>& rows) {
  termwatch::Summary s;
  for (const auto& r : rows) {
    if (r.State == "waiting") {
      ++s.Waiting;
    } else if (r.State == "working") {
      ++s.Working;
    } else if (r.State == "quiet") {
      ++s.Quiet;
    } else {
      ++s.Ended;
    }
  }
  return s;
}

int runList(const termwatch::Watcher& w, const Args& a, std::ostream& out, std::ostream& err) {
  // The look is taken whole and filtered here, so that a list the waiting
  // filter emptied tells itself apart from one that found nothing.
  auto look = w.Look(a.closed, false, a.scope, a.limit);
  if (!look) {
    tell(err, look.error());
    return 1;
  }
  // Must be read before the erase below: JSON gives null for `terminals` when the watcher found
  // nothing, but an empty array when sessions exist and none is waiting.
  const bool found = !look->rows.empty();
  if (a.waiting) std::erase_if(look->rows, [](const termwatch::Row& r) { return r.State != "waiting"; });
  const termwatch::Summary s = countOf(look->rows);
  if (a.format == "json") {
    base::Json snap = base::Json::object();
    if (!found) {
      snap["terminals"] = nullptr;
    } else {
      base::Json rows = base::Json::array();
      for (const auto& r : look->rows) rows.push_back(termwatch::ToJSON(r));
      snap["terminals"] = std::move(rows);
    }
    snap["summary"] = termwatch::ToJSON(s);
    if (look->silent) snap["runnerSilent"] = true;
    return writeJSON(out, err, snap) ? 0 : 1;
  }
  std::string text = termwatch::Render(look->rows, s, look->silent, a.waiting);
  if (!look->rows.empty()) text += "\nqvl terms tail <sid> shows what is on the screen there\n";
  // Commands and previews are what sessions printed: shown safe for a terminal.
  out << term::Visible(text);
  return out ? 0 : 1;
}

// Resolve turns a full id or a unique prefix into a row, and Tail then reads that session's
// transcript by its full id.
int runTail(const termwatch::Watcher& w, const Args& a, const Deps& deps, std::ostream& out, std::ostream& err) {
  auto row = w.Resolve(a.id);
  if (!row) {
    tell(err, row.error());
    return 1;
  }
  const std::string scope = a.scope_set ? a.scope : row->Scope;
  // The last argument says that the output is leaving the terminal. When standard output is a pipe
  // or a file, Tail may refuse a session because of its zone; that depends on the destination, not
  // on --format.
  auto tail = w.Tail(row->SID, scope, a.lines, !deps.tty());
  if (!tail) {
    tell(err, tail.error());
    return 1;
  }
  if (a.format == "json") {
    base::Json o = base::Json::object();
    o["lines"] = tail->Lines.empty() ? base::Json::array() : base::Json(tail->Lines);
    if (!tail->Zone.empty()) o["zone"] = tail->Zone;
    if (tail->Secrets) o["secrets"] = true;
    return writeJSON(out, err, o) ? 0 : 1;
  }
  if (tail->Lines.empty()) {
    out << "(nothing printed in this session yet)\n";
  } else {
    for (const auto& l : tail->Lines) out << term::Visible(l) << "\n";
  }
  // Goes to `err` so that `out` holds nothing but the session's lines; the JSON form carries the
  // same fact as a member.
  if (tail->Secrets) err << "terms: values that look like secrets were hidden in this tail\n";
  return out ? 0 : 1;
}

// Each pass takes a fresh look, prints how it differs from the previous one, then sleeps. The pass
// comes before the deadline check, so at least one look is taken however short --for is.
int runWatch(const termwatch::Watcher& w, const Args& a, const Deps& deps, std::ostream& out, std::ostream& err) {
  std::optional<base::Time> deadline;
  if (a.for_ > base::Duration(0)) deadline = deps.now().Add(a.for_);
  // A floor of one second: `--every 100ms` or `--every 0s` still sleeps a full second between
  // passes.
  const base::Duration pause = std::max<base::Duration>(a.every, 1s);
  std::vector<termwatch::Row> prev;
  for (bool first = true;; first = false) {
    auto look = w.Look(a.closed, a.waiting, a.scope, a.limit);
    if (!look) {
      tell(err, look.error());
      return 1;
    }
    for (const termwatch::Event& e : termwatch::Diff(prev, look->rows)) {
      // On the first pass `prev` is empty, so Diff reports each session as new. Only those already
      // waiting are worth a line; the rest become the baseline for the next pass.
      if (first && e.Kind != "needs-you") continue;
      if (a.format == "json") {
        if (!writeJSON(out, err, termwatch::ToJSON(e))) return 1;
        continue;
      }
      // The id is what the runner or a record on disk says: shown as safe
      // as the sentence.
      out << base::FormatLocal(deps.now(), "15:04:05") << "  "
          << term::Visible(e.Line() + "  [" + e.Row.SID.substr(0, 8) + "]") << "\n";
    }
    // A buffered stream may accept text and fail only when it is flushed, so the flush has to come
    // before the test of `out`.
    out.flush();
    // A watch whose reader has gone would otherwise run on unseen, and
    // end as a success.
    if (!out) {
      err << "terms: the output could not be written\n";
      return 1;
    }
    // With --every 5s and --for 1m the looks fall at 0, 5, ... 60 seconds: thirteen passes and
    // twelve sleeps, and the last pass ends the watch with 0.
    if (deadline && !deps.now().Before(*deadline)) return 0;
    // Moved only after the events are printed, since the rows are not used again in this pass.
    prev = std::move(look->rows);
    deps.sleep(pause);
  }
}

}  // namespace

std::string Help() {
  return "qvl terms: что происходит в терминалах этой машины и где ты нужен\n"
         "\n"
         "  qvl terms                    все живые сессии: ждущие первыми, потом\n"
         "                               работающие\n"
         "  qvl terms --waiting          только те, где работа СТОИТ и ждёт твоего нажатия\n"
         "  qvl terms --closed           добавить недавно закрытые, с причиной конца\n"
         "  qvl terms --scope <ws>       только один воркспейс\n"
         "  qvl terms --format json      то же машине\n"
         "  qvl terms tail <sid>         что в этой сессии на экране (--lines 40)\n"
         "  qvl terms watch              следить и говорить только о переменах\n"
         "                               (--every 10s, --for 30m)\n"
         "\n"
         "Состояние считает раннер, а не модель: waiting значит, что хвост вывода\n"
         "кончается вопросом и с тех пор сессия молчит. Команда только читает: ввода в\n"
         "чужую сессию и остановки процессов здесь нет.\n";
}

// Each empty function in `deps` gets its real counterpart, so a test may replace just the ones it
// needs.
int RunWith(const std::vector<std::string>& args, std::ostream& out, std::ostream& err, Deps deps) {
  Args a;
  // Parsing comes before the watcher is built, so neither a usage error nor the help asks the
  // runner for anything.
  if (auto code = parse(args, a, out, err)) return *code;
  if (!deps.watcher) deps.watcher = termwatch::New;
  // Captures `out` by reference, which holds because `deps` does not outlive this call.
  if (!deps.tty) deps.tty = [&out] { return isTTY(out); };
  if (!deps.now) deps.now = [] { return base::Time::Now(); };
  if (!deps.sleep) deps.sleep = [](base::Duration d) { std::this_thread::sleep_for(d); };
  const termwatch::Watcher w = deps.watcher();
  if (a.verb == "tail") return runTail(w, a, deps, out, err);
  if (a.verb == "watch") return runWatch(w, a, deps, out, err);
  return runList(w, a, out, err);
}

int Run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  return RunWith(args, out, err, Deps{});
}

}  // namespace qvl::termscmd
