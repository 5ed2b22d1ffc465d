/*
 * Runs one `qvl night` verb against the night shift's state in Redis and prints the result. RunCLI
 * checks the arguments before it opens the state, then runs the verb under a single deadline; the
 * verb's text is gathered in a buffer and made visible before it reaches the terminal. The exit
 * code is 2 for wrong usage, 1 when the state cannot be opened or the verb fails, and 0 otherwise.
 */
#include "runner/internal/night/nightcmd/nightcmd.hpp"

#include <fmt/format.h>

#include <ostream>
#include <sstream>

#include "platform/base/text.hpp"
#include "platform/proc/proc.hpp"
#include "platform/term/term.hpp"
#include "runner/internal/night/nightshift/clock.hpp"
#include "runner/internal/night/nightshift/seeds.hpp"

namespace qvl::nightcmd {
namespace {

// The verbs and the default address are written out by hand here, so a change to knownVerb or
// kDefaultURL has to be made here as well.
constexpr std::string_view kUsage = R"(usage: qvl night <verb>

  status          where QOR stands on this machine: shifts it remembers,
                  today's shift, the head of the latest brief, live
                  workers, the stop tap
  seed "<text>"   queue one line for tonight's shift
  pause           raise the stop tap: no new rounds start
  resume          lower the stop tap
  sleep           tell QOR to sleep now; the runner starts the shift on
                  its next tick
  brief [date]    print a night's brief in full (default: the latest)

Reads QUORVEL_REDIS_URL (default redis://127.0.0.1:6379).
)";

constexpr std::string_view kDefaultURL = "redis://127.0.0.1:6379";
// One limit for the whole verb, shared by the state calls it makes, not a limit per call.
constexpr auto kVerbLimit = std::chrono::seconds(10);
constexpr size_t kBriefHead = 8;

// runVerb treats a verb it does not recognise as status, so this check is what turns a mistyped
// verb into a usage error.
bool knownVerb(std::string_view v) {
  return v == "status" || v == "seed" || v == "brief" || v == "pause" || v == "resume" || v == "sleep";
}

// Joining lets the line be given without quotes: the words look, at, it become "look at it". Blank
// words alone give an empty line.
std::string seedLine(const std::vector<std::string>& words) { return base::TrimSpace(base::Join(words, " ")); }

// Pause state, dates and workers are read before the first line is written, so a failure there
// prints nothing. The shift and the brief are read later, and a failure then leaves the lines
// written so far.
Result<> printStatus(const Context& ctx, nightshift::State& st, base::Time now, std::ostream& out) {
  auto paused = st.Paused(ctx);
  if (!paused) return Fail(paused.error());
  auto dates = st.Dates(ctx);
  if (!dates) return Fail(dates.error());
  auto workers = st.Workers(ctx);
  if (!workers) return Fail(workers.error());
  const nightshift::WindowSettings w = nightshift::WindowFromSettings();
  const std::string tonight = nightshift::NightDate(now, w.start, w.end, w.zone);

  out << fmt::format("window: {} to {} ({})\n", w.start, w.end, w.zone);
  out << fmt::format("paused: {}\n", *paused ? "yes" : "no");
  if (dates->empty()) {
    out << "shifts: none yet\n";
  } else {
    out << fmt::format("shifts: {}\n", base::Join(*dates, ", "));
  }
  auto shift = st.Shift(ctx, tonight);
  if (!shift) return Fail(shift.error());
  if (shift->empty()) {
    out << fmt::format("tonight ({}): no shift yet\n", tonight);
  } else {
    out << fmt::format("tonight ({}):\n", tonight);
    for (const auto& [name, value] : *shift) {
      if (name != "seeds") out << fmt::format("  {}: {}\n", name, value);
    }
  }
  if (workers->empty()) {
    out << "workers: none alive\n";
  } else {
    out << "workers:\n";
    for (const auto& [name, hb] : *workers) {
      out << fmt::format("  {}: pid {}, turn {}, at {}\n", name, hb.PID, hb.Turn,
                         base::FormatLocal(base::Time::FromUnixMilli(hb.At), "2006-01-02T15:04:05Z07:00"));
    }
  }
  if (!dates->empty()) {
    // Takes the first date as the latest, which relies on Dates listing the newest night first;
    // the brief verb does the same.
    const std::string& latest = (*dates)[0];
    auto brief = st.Brief(ctx, latest);
    if (!brief) return Fail(brief.error());
    if (!brief->empty()) {
      // Trailing line ends are dropped so that they do not count as lines. A brief of ten lines
      // then shows eight and reports 2 more.
      std::string_view text = *brief;
      while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
      const std::vector<std::string> lines = base::Split(text, "\n");
      out << fmt::format("latest brief ({}):\n", latest);
      for (size_t i = 0; i < lines.size() && i < kBriefHead; ++i) out << fmt::format("  {}\n", lines[i]);
      if (lines.size() > kBriefHead) {
        out << fmt::format("  ... {} more lines, `qvl night brief {}` prints it all\n", lines.size() - kBriefHead,
                           latest);
      }
    }
  }
  return {};
}

}  // namespace

std::string_view Usage() { return kUsage; }

std::string Redacted(std::string_view url) {
  const size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::string(url);
  const size_t start = scheme + 3;
  // The host part ends at the first of these characters, so an @ later in the path or query is not
  // taken for the end of the password.
  const size_t end = url.find_first_of("/?#", start);
  const std::string_view authority = url.substr(start, end == std::string_view::npos ? url.npos : end - start);
  // The last @ ends the password and the first colon before it starts it, so a password holding
  // either character is masked whole: u:a:b@c@host gives u:xxxxx@host.
  const size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  const size_t colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, start + colon + 1));
  out += "xxxxx";
  out += url.substr(start + at);
  return out;
}

namespace {

Result<> runVerb(const Context& ctx, nightshift::State& st, const std::string& verb,
                 const std::vector<std::string>& words, base::Time now, std::ostream& out) {
  if (verb == "brief") {
    // A blank date counts as none given and selects the latest night. Words after the first are
    // ignored.
    std::string date = words.empty() ? "" : base::TrimSpace(words[0]);
    if (date.empty()) {
      auto dates = st.Dates(ctx);
      if (!dates) return Fail(dates.error());
      if (dates->empty()) {
        out << "no shifts yet\n";
        return {};
      }
      date = (*dates)[0];
    }
    auto brief = st.Brief(ctx, date);
    if (!brief) return Fail(brief.error());
    if (brief->empty()) {
      out << fmt::format("no brief for {}\n", date);
    } else {
      out << *brief;
      if (brief->back() != '\n') out << "\n";
    }
    return {};
  }
  if (verb == "pause" || verb == "resume") {
    if (auto r = st.Pause(ctx, verb == "pause"); !r) return r;
    out << (verb == "pause" ? "paused: no new rounds will start\n" : "resumed\n");
    return {};
  }
  if (verb == "sleep") {
    if (auto r = st.SleepNow(ctx); !r) return r;
    out << "told to sleep: the runner starts the shift on its next tick (within a minute)\n";
    return {};
  }
  if (verb == "seed") {
    // SeedsForNight builds the seed's ID and Goal from the raw line. It may return nothing, so the
    // first element is read only after the empty check.
    auto seeds = nightshift::SeedsForNight({}, {{.Text = seedLine(words), .At = now}}, now, 1);
    if (seeds.empty()) return Fail(Error("empty seed"));
    if (auto r = st.PushSeed(ctx, seeds[0]); !r) return r;
    out << fmt::format("queued {}: {}\n", seeds[0].ID, seeds[0].Goal);
    return {};
  }
  // Reached for status, and for any other verb a caller of RunVerb passes without checking it
  // first.
  return printStatus(ctx, st, now, out);
}

}  // namespace

Result<> RunVerb(const Context& ctx, nightshift::State& st, const std::string& verb,
                 const std::vector<std::string>& words, base::Time now, std::ostream& out) {
  // Briefs, shift fields and goals were written by the shift's agents and
  // by whoever else shares the state: they reach the terminal visible.
  std::ostringstream text;
  Result<> r = runVerb(ctx, st, verb, words, now, text);
  // Written before the result is returned, so a verb that fails midway still shows what it had
  // gathered.
  out << term::Visible(text.str());
  return r;
}

int RunCLI(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  if (args.empty()) {
    err << kUsage;
    return 2;
  }
  const std::string& verb = args[0];
  if (verb == "help" || verb == "-h" || verb == "--help") {
    out << kUsage;
    return 0;
  }
  if (!knownVerb(verb)) {
    err << fmt::format("qvl night: unknown verb {}\n\n{}", base::Quote(verb), kUsage);
    return 2;
  }
  const std::vector<std::string> words(args.begin() + 1, args.end());
  // Checked before the state is opened, so a blank seed is a usage error with exit code 2 and
  // needs no Redis.
  if (verb == "seed" && seedLine(words).empty()) {
    err << "qvl night seed: give the line to queue, for example: qvl night seed \"look at the shell picker\"\n";
    return 2;
  }
  std::string url = base::TrimSpace(proc::Getenv("QUORVEL_REDIS_URL"));
  // A variable that is unset or only blanks selects the default address.
  if (url.empty()) url = kDefaultURL;
  auto st = nightshift::NewRedisState(url);
  if (!st) {
    err << fmt::format("qvl night: {}\n", st.error().Message());
    return 1;
  }
  auto [ctx, cancel] = WithTimeout(SignalContext(), kVerbLimit);
  auto r = RunVerb(ctx, **st, verb, words, base::Time::Now(), out);
  cancel();
  (void)(*st)->Close();
  if (!r) {
    // The address is named to help find a wrong setting, and goes through Redacted because it may
    // carry a password.
    err << fmt::format("qvl night {}: {} (redis at {})\n", verb, r.error().Message(), Redacted(url));
    return 1;
  }
  return 0;
}

}  // namespace qvl::nightcmd
