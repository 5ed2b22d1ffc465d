// `qvl runs`: the command line over the long-runs client. It never runs
// anything itself; every verb is one or more calls to the runner.
#include <istream>
#include <optional>
#include <ostream>
#include <thread>

#include "platform/base/files.hpp"
#include "platform/base/text.hpp"
#include "platform/term/term.hpp"
#include "platform/flag/flag.hpp"
#include "runner/internal/mcp/runsclient/runs.hpp"

namespace qvl::runsclient {

namespace {

// The most of standard input a spec is read from; the rest is not read.
constexpr size_t kStdinSpecLimit = size_t{1} << 20;
// A spec file larger than this is refused instead of read whole.
constexpr size_t kFileSpecLimit = size_t{16} << 20;

// Written by hand: a new flag or verb must be added here and in parseWords, and the default of 10
// repeats Settings::limit.
constexpr std::string_view kHelp =
    "qvl runs: long runs on this machine\n"
    "\n"
    "  qvl runs                       the latest runs, newest first\n"
    "  qvl runs --active              only the runs still going or waiting for you\n"
    "  qvl runs status <id>           steps, where it is now, ETA and result\n"
    "  qvl runs status <id> --wait    follow it until it ends\n"
    "  qvl runs start <spec.json>     start a run from a spec (- reads stdin)\n"
    "\n"
    "  --json      print the runner's answer as JSON\n"
    "  --limit N   how many runs to list (10 by default)\n"
    "\n"
    "A spec is what POST /companion/runs takes: {\"kind\", \"title\", \"steps\": [...]}.\n"
    "Steps with \"gate\" wait for you in QOR; approve them there.\n"
    "See docs/LONG_RUNS.md.\n";

// An empty verb means the listing. has_arg is kept apart from arg so that an empty word still
// counts as given: `status ""` gets past the usage check and is refused by Remote::Get.
struct Settings {
  std::string verb;
  std::string arg;
  bool has_arg = false;
  bool json = false;
  bool active = false;
  bool wait = false;
  int64_t limit = 10;
};

// What reading the words decided: settings, or an exit code to return now.
struct Parsed {
  Settings s;
  // When this is set, the settings may be half filled and are not to be used.
  std::optional<int> exit;
};

// Prints the message and gives the exit code, so callers can return or store the result directly.
// 2 means the words were wrong; fail below gives 1 for work that went wrong.
int usage(std::ostream& err, std::string_view msg) {
  err << "runs: " << msg << "\n";
  return 2;
}

// Flags may stand anywhere among the words, while the first plain word must be a verb: `status r1
// --wait` and `--wait status r1` give the same settings. Reading stops at the first bad word or
// help word, whichever comes first, with the output already written and p.exit set.
Parsed parseWords(const std::vector<std::string>& words, std::ostream& out, std::ostream& err) {
  Parsed p;
  Settings& s = p.s;
  auto limitOf = [&](std::string_view v) -> bool {
    auto n = base::Atoi(v);
    // Refuses zero and negative numbers as well as text that is not a number. On false the exit
    // code is already stored, and the caller only has to return p.
    if (!n || *n <= 0) {
      p.exit = usage(err, fmt::format("--limit wants a positive number, got {}", base::Quote(v)));
      return false;
    }
    s.limit = *n;
    return true;
  };
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (flag::IsHelpWord(w)) {
      out << kHelp;
      p.exit = 0;
      return p;
    }
    if (w == "--json" || w == "--format=json") {
      s.json = true;
    } else if (w == "--active") {
      s.active = true;
    } else if (w == "--wait") {
      s.wait = true;
    } else if (w == "--limit") {
      if (i + 1 >= words.size()) {
        p.exit = usage(err, "--limit needs a number");
        return p;
      }
      // Steps past the number, so the loop does not take it for a plain word.
      if (!limitOf(words[++i])) return p;
    } else if (base::HasPrefix(w, "--limit=")) {
      // "--limit=" is 8 characters long, so "--limit=5" leaves "5".
      if (!limitOf(std::string_view(w).substr(8))) return p;
    } else if (w.size() > 1 && w[0] == '-') {
      p.exit = usage(err, fmt::format("unknown flag {} (try --help)", w));
      return p;
    } else if (s.verb.empty() && (w == "list" || w == "status" || w == "start")) {
      s.verb = w;
    } else if ((s.verb == "status" || s.verb == "start") && !s.has_arg) {
      s.arg = w;
      s.has_arg = true;
    } else {
      p.exit = usage(err, fmt::format("unexpected argument {} (try --help)", base::Quote(w)));
      return p;
    }
  }
  return p;
}

// Every JSON the command prints: two-space indent, <, > and & escaped.
bool printJSON(std::ostream& out, std::ostream& err, const base::Json& v) {
  out << base::Marshal(v, {.escape_html = true, .indent = 2}) << "\n";
  // Flushing first brings a failed buffered write to light, so the test below sees it and the
  // command does not answer 0 for output that was lost.
  out.flush();
  if (!out) {
    err << "runs: writing the answer failed\n";
    return false;
  }
  return true;
}

int fail(std::ostream& err, const Error& e) {
  err << "runs: " << term::Visible(e.Message()) << "\n";
  return 1;
}

int list(const Remote& remote, const Settings& s, std::ostream& out, std::ostream& err) {
  auto l = remote.List(Context::Background());
  if (!l) return fail(err, l.error());
  // Points into l->runs, which stays unchanged until the function returns.
  std::vector<const View*> kept;
  for (const View& v : l->runs) {
    // The limit counts runs kept, not runs looked at: with --active and a limit of 2, the runs ok,
    // running, waiting give the last two.
    if (static_cast<int64_t>(kept.size()) >= s.limit) break;
    if (s.active && v.Over()) continue;
    kept.push_back(&v);
  }
  if (s.json) {
    base::Json broken = base::Json::array();
    // The unreadable files are all listed; neither the limit nor --active applies to them.
    for (const auto& b : l->broken) broken.push_back(b);
    base::Json runs = base::Json::array();
    for (const View* v : kept) runs.push_back(v->json);
    return printJSON(out, err, base::Json::object({{"broken", std::move(broken)}, {"runs", std::move(runs)}})) ? 0 : 1;
  }
  for (const View* v : kept) out << term::Visible(Brief(*v)) << "\n";
  if (!l->broken.empty()) out << l->broken.size() << " run file(s) on disk could not be read\n";
  if (kept.empty()) out << "no long runs on this machine\n";
  return 0;
}

// Without --wait the first answer ends the loop. With it the loop has no time limit: it ends when
// the run is over or when a single request fails, which answers 1.
int status(const Remote& remote, base::Duration poll, const Settings& s, std::ostream& out, std::ostream& err) {
  std::string last;
  for (;;) {
    auto v = remote.Get(Context::Background(), s.arg);
    if (!v) return fail(err, v.error());
    if (!s.wait || v->Over()) {
      if (s.json) return printJSON(out, err, v->json) ? 0 : 1;
      // The record holds what the run's commands printed.
      const std::string text = term::Visible(Describe(base::Time::Now(), *v));
      out << text;
      if (!base::HasSuffix(text, "\n")) out << "\n";
      return v->Status() == "failed" ? 1 : 0;
    }
    // While following, JSON output stays silent until the end, so the output is one document.
    if (!s.json) {
      const std::string head = v->Headline();
      // A headline is printed only when it differs from the last one shown, so a long step does
      // not repeat its line at every poll.
      if (!head.empty() && head != last) {
        out << term::Visible(head) << "\n";
        out.flush();
        last = head;
      }
    }
    std::this_thread::sleep_for(poll);
  }
}

Result<std::string> readSpec(const std::string& arg, std::istream& in) {
  if (arg != "-") return base::ReadFileLimit(arg, kFileSpecLimit);
  std::string buf(kStdinSpecLimit, '\0');
  in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
  // Input shorter than the buffer sets the stream's eof and fail bits, which is the normal case
  // here. Only bad() means a real read error, and gcount gives the length to keep.
  if (in.bad()) return Fail(Error("reading standard input failed"));
  buf.resize(static_cast<size_t>(in.gcount()));
  return buf;
}

int start(const Remote& remote, const Settings& s, std::istream& in, std::ostream& out, std::ostream& err) {
  auto bytes = readSpec(s.arg, in);
  if (!bytes) return fail(err, bytes.error());
  // The spec is parsed before anything is sent, so a misspelled key ends here with 2 and no run is
  // started. A spec that cannot be read, or that the runner refuses, answers 1.
  auto spec = ParseSpec(*bytes);
  if (!spec) {
    err << "runs: " << spec.error().Message() << "\n";
    return 2;
  }
  auto v = remote.Start(Context::Background(), spec->kind, spec->title, spec->steps);
  if (!v) return fail(err, v.error());
  if (s.json) return printJSON(out, err, v->json) ? 0 : 1;
  out << term::Visible("started " + v->ID() + "\n" + v->Headline() + "\nqvl runs status " + v->ID() +
                        " --wait follows it\n");
  return 0;
}

}  // namespace

int RunCLIWith(const Remote& remote, base::Duration poll, const std::vector<std::string>& words, std::istream& in,
               std::ostream& out, std::ostream& err) {
  Parsed p = parseWords(words, out, err);
  // Must come before the settings are used: help, too, ends here, with 0.
  if (p.exit) return *p.exit;
  const Settings& s = p.s;
  // A missing argument is caught before the runner is asked anything.
  if (s.verb == "start" && !s.has_arg) return usage(err, "start needs a spec file, or - for stdin");
  if (s.verb == "status" && !s.has_arg) return usage(err, "which run? `qvl runs` lists them");
  if (s.verb == "start") return start(remote, s, in, out, err);
  if (s.verb == "status") return status(remote, poll, s, out, err);
  // Reached by `list` and by no verb at all, since parseWords lets no other verb through.
  return list(remote, s, out, err);
}

int RunCLI(const std::vector<std::string>& words, std::istream& in, std::ostream& out, std::ostream& err) {
  // Following asks again every five seconds. The client is made before the words are read, so
  // discovery runs for --help too.
  return RunCLIWith(NewRemote(), std::chrono::seconds(5), words, in, out, err);
}

}  // namespace qvl::runsclient
