// Scenario replay in one session of the runner's browser pool, bringing
// the app up first, and the sign-in step.
#include <signal.h>

#include <cstdlib>
#include <memory>
#include <ostream>
#include <thread>

#include <fmt/format.h>

#include "platform/base/beneath.hpp"
#include "platform/base/files.hpp"
#include "platform/base/saturate.hpp"
#include "platform/base/text.hpp"
#include "platform/net/client.hpp"
#include "platform/net/keep_body.hpp"
#include "platform/proc/proc.hpp"
#include "platform/term/term.hpp"
#include "runner/internal/qa/qarun/qarun.hpp"

namespace qvl::qarun {

using base::Json;
using namespace std::chrono_literals;

namespace {

// Byte limit for the part of the sign-in answer that SigninLink keeps and then parses: 64 * 1024 =
// 65536.
constexpr size_t kSigninAnswer = 64 * 1024;
// Bounds one probe, not the whole wait. EnsureUp pauses 1s between probes, so an address that
// hangs can cost about 4s a round.
constexpr base::Duration kProbeTimeout = 3s;
constexpr base::Duration kSigninTimeout = 30s;
// How long a started app has to end after SIGTERM before its group is killed.
constexpr base::Duration kStopGrace = 3s;

class RealClock : public Clock {
 public:
  // Steady time: setting the machine's wall clock cannot stretch or cut short a deadline computed
  // from it.
  std::chrono::steady_clock::time_point Now() override { return std::chrono::steady_clock::now(); }
  // True means the context ended during the pause. Callers turn it straight into an error, so
  // another Clock has to return false after a full sleep.
  bool Sleep(const Context& ctx, base::Duration d) override { return ctx.WaitFor(d); }
};

// A live line names what the page showed and what the scenario files say:
// it reaches the terminal visible.
void say(std::ostream* out, std::string_view line) {
  // A null stream means a quiet run. The flush puts the line on screen before a step that may take
  // long.
  if (out != nullptr) *out << term::Visible(line) << "\n" << std::flush;
}

// Gives callers an error to return in every case: a context that reports none yields ErrCanceled.
Error ctxError(const Context& ctx) {
  auto e = ctx.Err();
  return e ? *e : Error(ErrCanceled);
}

// The name becomes part of an environment variable name, so only ASCII letters, digits and
// underscores pass, with a letter first. "buyer_2" is accepted; "2buyer", "_buyer" and "buyer-2"
// are not.
bool validPerson(std::string_view name) {
  if (name.empty()) return false;
  auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  if (!letter(name[0])) return false;
  for (char c : name) {
    if (!letter(c) && !(c >= '0' && c <= '9') && c != '_') return false;
  }
  return true;
}

// Two stages: SigninLink trades the person's token, read from the process environment, for a link,
// then the session opens that link like any other page.
Result<> runSignin(const Context& ctx, Browser& b, const std::string& id, const std::string& base,
                   const std::string& name) {
  auto link = SigninLink(ctx, base, name, proc::Getenv);
  if (!link) return Fail(link.error());
  // The message names the person only. It travels through RunScenario into the report and onto the
  // terminal, so neither the link nor the browser's own error is put in it.
  if (auto r = b.Act(ctx, id, Json::object({{"kind", "goto"}, {"url", *link}})); !r) {
    return Failf("signin as {}: the sign-in link did not open", name);
  }
  return Ok();
}

}  // namespace

// Fills in what is known before the run; Run sets status, duration, error and screenshot later.
// The ID is target plus title, such as "site@local·Checkout", so two scenarios with one title
// share an ID.
Case ScenarioCase(const Scenario& s, const std::string& target) {
  Case c;
  c.ID = target + "·" + s.Title;
  c.Target = target;
  c.Project = target;
  c.Suite = "scenarios";
  c.Title = s.Title;
  c.File = s.File;
  // Points at the top of the file. AgentDigest writes a line only when it is above zero.
  c.Line = 1;
  return c;
}

// An empty result means the scenario may run. The env is tested first, so a writing scenario that
// is also meant for another env reports the env as its reason.
std::string EnvSkip(const Scenario& s, const std::string& env, bool readonly) {
  if (!s.RunsOn(env)) {
    const std::string envs = s.Envs.empty() ? std::string("local") : base::Join(s.Envs, "/");
    return fmt::format("scenario is for {}, this is {}", envs, env);
  }
  if (readonly && s.Writes()) {
    return env + " is read-only and this scenario writes (types into fields or is marked mutates)";
  }
  return "";
}

// Built on the first call and kept until the program exits, so holding on to the returned
// reference is fine.
Clock& SystemClock() {
  static RealClock clock;
  return clock;
}

// Ignores case by lowering both sides. An empty part is found in any text.
bool ContainsFold(std::string_view text, std::string_view part) {
  if (part.empty()) return true;
  return base::Contains(base::ToLower(text), base::ToLower(part));
}

// One query covers title and file path: "check" selects a scenario titled "Checkout" as well as
// one kept in a checks folder. An empty query selects all.
bool Matches(const Scenario& s, std::string_view query) {
  if (query.empty()) return true;
  const std::string q = base::ToLower(query);
  return base::Contains(base::ToLower(s.Title), q) || base::Contains(base::ToLower(s.File), q);
}

// Blank lines at the start are passed over: "\n  timeout\nmore" gives "timeout". Text with nothing
// but blanks comes back unchanged.
std::string FirstLine(std::string_view text) {
  for (const std::string& line : base::Split(text, "\n")) {
    std::string t = base::TrimSpace(line);
    if (!t.empty()) return t;
  }
  return std::string(text);
}

base::Duration CheckWait() {
  // Worked out once per process: changing the variable after the first call has no effect.
  static const base::Duration wait = [] {
    const std::string given = base::TrimSpace(proc::Getenv("QVL_QA_CHECK_WAIT"));
    if (given.empty()) return kCheckWait;
    auto d = base::ParseDuration(given);
    // A value that does not parse, or is zero or negative, falls back to the default instead of
    // leaving checks without time to succeed.
    return d && *d > base::Duration::zero() ? *d : kCheckWait;
  }();
  return wait;
}

// The check runs before the clock is looked at, so it gets at least one try however short the
// wait. On timeout the error carries the message of the latest miss.
Result<> WaitFor(const Context& ctx, const std::function<std::pair<bool, std::string>()>& check, Clock& clock) {
  const base::Duration wait = CheckWait();
  // Held at the clock's end: the longest wait would wrap into the past and
  // fail the check at its first miss.
  const auto deadline = base::SteadyAfter(clock.Now(), wait);
  for (;;) {
    auto [ok, message] = check();
    if (ok) return Ok();
    // Tested only after a miss, so a check that succeeds late still passes. The real wait can
    // exceed the stated one by a poll pause and the time the check itself takes.
    if (clock.Now() > deadline) return Failf("{} (waited {})", message, base::FormatDuration(wait));
    // A context that ends during the pause returns its own error, not the check's last message.
    if (clock.Sleep(ctx, kCheckPoll)) return Fail(ctxError(ctx));
  }
}

// Performs one thing per step: the first filled field in the order below decides, and later ones
// are not looked at. Actions run once, while see, gone and url are polled through WaitFor. The
// session id must already be open.
Result<> RunStep(const Context& ctx, Browser& b, const std::string& id, const std::string& base, const Step& s,
                 Clock& clock) {
  // Drops the value an action returns and passes on only its error.
  auto act = [&](Json action) -> Result<> {
    auto r = b.Act(ctx, id, action);
    if (!r) return Fail(r.error());
    return Ok();
  };
  if (!s.Signin.empty()) return runSignin(ctx, b, id, base, s.Signin);
  if (!s.Goto.empty()) {
    auto to = Resolve(base, s.Goto);
    if (!to) return Fail(to.error());
    return act(Json::object({{"kind", "goto"}, {"url", *to}}));
  }
  if (s.Click) {
    auto sel = s.Click->Selector();
    if (!sel) return Fail(sel.error());
    return act(Json::object({{"kind", "click"}, {"selector", *sel}}));
  }
  if (s.Type) {
    auto sel = s.Type->Into.Selector();
    if (!sel) return Fail(sel.error());
    return act(Json::object({{"kind", "type"}, {"selector", *sel}, {"text", s.Type->Text}}));
  }
  if (!s.Press.empty()) return act(Json::object({{"kind", "press"}, {"key", s.Press}}));
  // Zero stands for a step without a scroll; a negative amount is still sent.
  if (s.Scroll != 0) return act(Json::object({{"kind", "scroll"}, {"ms", s.Scroll}}));
  if (!s.See.empty() || !s.Gone.empty()) {
    // One flag serves both checks; see is taken when both texts are filled.
    const bool want = !s.See.empty();
    const std::string& part = want ? s.See : s.Gone;
    // The lambda captures by reference, which holds because WaitFor calls it only before
    // returning.
    return WaitFor(
        ctx,
        [&]() -> std::pair<bool, std::string> {
          auto text = b.Text(ctx, id);
          // A page that cannot be read counts as a miss and is tried again. For gone this matters:
          // an unreadable page is no proof that the text has left.
          if (!text) return {false, text.error().Message()};
          // Found must equal wanted: see passes on true == true, gone on false == false.
          if (ContainsFold(*text, part) == want) return {true, ""};
          return {false, (want ? "the page does not show «" : "the page still shows «") + part + "»"};
        },
        clock);
  }
  if (!s.URL.empty()) {
    return WaitFor(
        ctx,
        [&]() -> std::pair<bool, std::string> {
          auto url = b.URL(ctx, id);
          if (!url) return {false, url.error().Message()};
          // A plain substring test that, unlike the page text, respects case: "/orders" matches an
          // address ending in "/orders?id=7", "/Orders" does not.
          if (base::Contains(*url, s.URL)) return {true, ""};
          return {false, fmt::format("the address is {}, not …{}", *url, s.URL)};
        },
        clock);
  }
  return Failf("empty step");
}

// Runs the steps in order and stops at the first failure, whose error gets the step's number and
// label. Numbers shown to people start at 1, while the callback receives the index from 0.
Result<> RunScenario(const Context& ctx, Browser& b, const std::string& id, const std::string& base,
                     std::ostream* out, const StepCallback& cb, const Scenario& s, Clock& clock) {
  // Scenarios in one run share a session, so one that does not begin with its own goto is first
  // moved to the base address, away from the page the previous one left. A first step that signs
  // in gets this too.
  if (s.Steps.empty() || s.Steps[0].Goto.empty()) {
    if (auto r = b.Act(ctx, id, Json::object({{"kind", "goto"}, {"url", base}})); !r) {
      return Fail(Wrapf(r.error(), "open {}", base));
    }
  }
  for (size_t i = 0; i < s.Steps.size(); ++i) {
    const Step& step = s.Steps[i];
    auto r = RunStep(ctx, b, id, base, step, clock);
    // Called for the failing step as well, before the return. A null error means the step passed;
    // otherwise the pointer is valid only during the call, since the result is local to this loop
    // turn.
    if (cb) cb(i, r ? nullptr : &r.error(), step);
    if (!r) return Fail(Wrapf(r.error(), "step {} ({})", i + 1, step.Label()));
    say(out, fmt::format("[qa]   {}. {}", i + 1, step.Label()));
  }
  return Ok();
}

// Best effort: any failure yields an empty path, so a missing picture never replaces the error of
// the scenario. The path returned is relative to the root.
std::string SaveShot(const Context& ctx, Browser& b, const std::string& id, const std::string& root,
                     const Scenario& s) {
  auto img = b.Shot(ctx, id);
  if (!img || img->empty()) return "";
  std::string ext = ".jpg";
  // The extension follows the leading bytes. WebP has "RIFF", four size bytes, then "WEBP" at
  // offset 8, hence the minimum of 12. Anything unrecognised is named .jpg.
  if (base::HasPrefix(*img, "\x89PNG\r\n\x1a\n")) {
    ext = ".png";
  } else if (img->size() >= 12 && img->compare(0, 4, "RIFF") == 0 && img->compare(8, 4, "WEBP") == 0) {
    ext = ".webp";
  }
  // Titles that give the same slug share one file name.
  const std::string name = Slug(s.Title) + ext;
  // Beneath the root: a shots folder that is a link out gets no picture.
  auto dir = base::MkdirAllBeneath(root, kShotDir, 0755);
  if (!dir) return "";
  if (!base::WriteFileAt(dir->get(), name, *img, 0644)) return "";
  return std::string(kShotDir) + "/" + name;
}

// Fills the gaps in the caller's options and returns a pointer into cfg.Envs, so cfg must outlive
// its use. Run calls it first because it relies on o.Env and o.Now being set.
Result<const Env*> PrepareOptions(const Config& cfg, Options& o) {
  if (o.Env.empty()) o.Env = "local";
  if (o.Owner.empty()) o.Owner = "agent:qa";
  if (!o.Now) o.Now = [] { return base::Time::Now().UnixMilli(); };
  auto found = cfg.Envs.find(o.Env);
  if (found == cfg.Envs.end()) {
    return Failf("no env {} in {} (have: {})", base::Quote(o.Env), kConfigFile, base::Join(cfg.EnvNames(), ", "));
  }
  return &found->second;
}

// A failing scenario becomes a failed case, not an error of the run. An error comes back only for
// an unknown env or a browser session that does not open, and then no report is returned.
Result<Report> Run(const Context& ctx, Browser& browser, const Config& cfg, const std::vector<Scenario>& scenarios,
                   Options o) {
  auto prepared = PrepareOptions(cfg, o);
  if (!prepared) return Fail(prepared.error());
  const Env& env = **prepared;
  // The clock passed in drives the waits of checks only; case durations are measured in real time.
  Clock& clock = o.Waits != nullptr ? *o.Waits : SystemClock();
  const std::string target = "site@" + o.Env;

  Report rep;
  rep.Env = o.Env;
  rep.Command = o.Command;
  rep.StartedAt = o.Now();
  rep.Targets = {target};

  std::string session;
  // The session is closed on every way out, under a context of its own:
  // the run's may have expired.
  struct Closer {
    Browser& b;
    // A reference, because the closer is built before any session exists. If none is opened the id
    // stays empty and nothing is closed.
    std::string& id;
    bool keep;
    ~Closer() {
      if (!id.empty() && !keep) (void)b.Close(Context::Background(), id);
    }
  } closer{browser, session, o.Keep};

  for (const Scenario& s : scenarios) {
    // A scenario filtered out here leaves no trace in the report, whereas a skipped one is
    // recorded with its reason.
    if (!Matches(s, o.Scenario)) continue;
    Case c = ScenarioCase(s, target);
    c.SkipReason = EnvSkip(s, o.Env, env.Readonly);
    if (c.SkipReason.empty() && s.NeedsIDE()) {
      c.SkipReason =
          "has Quorvel IDE action steps (do): those run with `pnpm qa run --suite recorded` until the native runner "
          "learns them";
    }
    if (!c.SkipReason.empty()) {
      c.Status = "skipped";
      say(o.Out, fmt::format("[qa] – {} skipped: {}", s.Title, c.SkipReason));
      rep.Cases.push_back(std::move(c));
      continue;
    }
    // Opened at the first scenario that really runs, so a run where all are skipped needs no
    // browser. Later scenarios reuse the session.
    if (session.empty()) {
      auto id = browser.Open(ctx, o.Owner, o.Purpose);
      if (!id) return Fail(Wrap(id.error(), "browser"));
      session = *id;
      say(o.Out, fmt::format("[qa] browser: session {} in the agents row", session));
    }
    say(o.Out, fmt::format("[qa] ▶ {}", s.Title));
    const auto began = std::chrono::steady_clock::now();
    auto r = RunScenario(ctx, browser, session, env.URL, o.Out, nullptr, s, clock);
    c.DurationMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began).count();
    if (!r) {
      c.Status = "failed";
      c.Error = FirstLine(r.error().Message());
      // Taken before the loop goes on, while the session is still on the page where the scenario
      // failed.
      c.Screenshot = SaveShot(ctx, browser, session, o.Root, s);
      say(o.Out, fmt::format("[qa] ✗ {} — {}: {}", target, s.Title, c.Error));
    } else {
      c.Status = "passed";
      if (s.Checks() == 0) say(o.Out, "[qa]   note: no expectations — this only proves the path does not crash");
      say(o.Out, fmt::format("[qa] ✓ {}", s.Title));
    }
    rep.Cases.push_back(std::move(c));
  }
  rep.FinishedAt = o.Now();
  rep.Totals_ = TotalsOf(rep.Cases);
  return rep;
}

// ---- the app ----

bool Reachable(const Context& ctx, const std::string& address) {
  // The question is only whether something answers: the status is not looked at, so a 500 counts
  // as up.
  net::ClientRequest req;
  req.url = address;
  req.timeout = kProbeTimeout;
  // A redirect is already an answer; following it would make the result depend on another address.
  req.follow_redirects = false;
  req.on_body = [](std::string_view) { return false; };
  return net::Client().Do(ctx, req).has_value();
}

// The function returned ends what was started here, and the caller has to call it. For an app that
// already answered it does nothing, so a server started by someone else keeps running.
Result<StopFn> EnsureUp(const Context& ctx, const std::string& root, const Env& env, std::ostream& out,
                        Clock* clock_in) {
  Clock& clock = clock_in != nullptr ? *clock_in : SystemClock();
  if (Reachable(ctx, env.URL)) return StopFn([] {});
  if (base::TrimSpace(env.Start).empty()) {
    return Failf("{} is not answering and the env has no `start` command", env.URL);
  }
  // The address and the command come from the working copy's qa.yaml.
  out << term::Visible(fmt::format("[qa] {} is not up — starting: {}\n", env.URL, env.Start)) << std::flush;
  proc::Command cmd;
  cmd.argv = {"sh", "-c", env.Start};
  cmd.dir = root;
  proc::StartOptions so;
  // The command runs through sh, which may start further processes; handling the group reaches
  // them and not just the shell.
  so.end_group_on_exit = true;
  // Started under a background context, so the app's life is not tied to ctx; the stop function
  // ends it.
  auto child = proc::Start(Context::Background(), cmd, so);
  if (!child) return Fail(Wrapf(child.error(), "start {}", base::Quote(env.Start)));
  // Shared ownership keeps the child alive inside the stop function after this call has returned.
  auto held = std::make_shared<proc::Child>(std::move(*child));
  // SIGTERM to the whole group; a group that does not end within the grace
  // is killed, so an app that ignores SIGTERM cannot hang the command.
  StopFn stop = [held] {
    (void)held->SignalGroup(SIGTERM);
    // Uses real time even when a clock was passed in, since the pauses below are real sleeps.
    const auto until = std::chrono::steady_clock::now() + kStopGrace;
    while (std::chrono::steady_clock::now() < until) {
      auto st = held->TryWait();
      // A failed wait or a collected exit status ends the loop. An empty value means the app is
      // still running and is asked again after 20ms.
      if (!st || st->has_value()) return;
      std::this_thread::sleep_for(20ms);
    }
    (void)held->Kill();
    (void)held->Wait();
  };
  const auto started = clock.Now();
  while (clock.Now() - started < kStartWait) {
    if (Reachable(ctx, env.URL)) return stop;
    if (clock.Sleep(ctx, 1s)) {
      // On failure the caller receives no stop function, so the app has to be ended here before
      // returning.
      stop();
      return Fail(ctxError(ctx));
    }
  }
  stop();
  return Failf("{} did not come up within 3 minutes after `{}`", env.URL, env.Start);
}

// ---- sign-in ----

std::string SigninTokenVar(std::string_view name) { return "QA_USER_" + base::ToUpper(name) + "_TOKEN"; }

// Posts the person's token to the app's sign-in route and passes the link it answers with through
// SigninTarget. Each stage returns early with its own message, and none of the messages written
// here contains the token.
Result<std::string> SigninLink(const Context& ctx, const std::string& base_url, std::string_view name_in,
                               const std::function<std::string(const std::string&)>& lookup) {
  // Trimmed and checked before the variable name is built: " buyer " leads to QA_USER_BUYER_TOKEN.
  const std::string name = base::TrimSpace(name_in);
  if (!validPerson(name)) return Failf("signin needs a person name like buyer, got {}", base::Quote(name));
  const std::string var = SigninTokenVar(name);
  const std::string token = base::TrimSpace(lookup(var));
  if (token.empty()) return Failf("no {} in the environment: run the proof under doppler run", var);
  auto route = Resolve(base_url, "/api/auth/machine/signin");
  if (!route) return Fail(route.error());
  net::ClientRequest req;
  req.method = "POST";
  req.url = *route;
  req.header.Set("Authorization", "Bearer " + token);
  req.timeout = kSigninTimeout;
  // Declared outside the callback because it is filled during Do and parsed afterwards.
  std::string kept;
  req.on_body = net::KeepUpTo(kept, kSigninAnswer);
  auto resp = net::Client().Do(ctx, req);
  if (!resp) return Failf("signin as {}: the app did not answer", name);
  std::string link;
  // An answer that is not a JSON object, or has no string url, leaves the link empty and is
  // reported below together with the status.
  if (auto j = base::Unmarshal(kept); j && j->is_object()) {
    if (const Json* u = j->find("url"); u != nullptr && u->is_string()) link = base::TrimSpace(u->as_string());
  }
  if (resp->status != 200 || link.empty()) {
    return Failf("signin as {}: the app answered {} without a sign-in link", name, resp->status);
  }
  return SigninTarget(base_url, link);
}

}  // namespace qvl::qarun
