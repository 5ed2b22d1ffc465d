/*
 * Runs agent programs as short child processes, reads sign-in state from their exit status and
 * output, and caches the result. A sweep starts the five detectors together; each resolves its
 * binary, asks for the version and, except on the Gemini fallback, runs one more command to learn
 * about sign-in. The cache runs a sweep in the background and publishes map, text and time
 * together under its mutex, so readers see one consistent answer. Reads start a sweep when the
 * answer is stale, and only the settled and fresh reads wait for it.
 */
#include "runner/internal/capacity/agentprobe/agentprobe.hpp"

#include <time.h>

#include <algorithm>
#include <array>

#include "platform/base/json_fields.hpp"
#include "platform/base/text.hpp"
#include "platform/proc/proc.hpp"
#include "platform/safego/safego.hpp"
#include "platform/sys/lowprio.hpp"
#include "platform/sys/toolpath.hpp"

namespace qvl::agentprobe {
namespace {

using namespace std::chrono_literals;

// Probe output is a version line or a short status: anything past this is
// not what a probe asks for.
constexpr size_t kMaxProbeOutput = 64 * 1024;

struct Ran {
  bool ok = false;  // started and exited 0 within its limit
  std::string out;  // standard output
  std::string both;  // standard output and error together
};

// A program that could not be run gives the default Ran, so callers need only test ok. A non-zero
// exit still fills the texts, which is why they mean nothing until ok has been checked.
Ran runProbe(const Context& ctx, const std::string& bin, std::vector<std::string> args, base::Duration limit,
             const std::vector<std::string>& extra_env = {}) {
  proc::Command cmd;
  cmd.argv.push_back(bin);
  for (auto& a : args) cmd.argv.push_back(std::move(a));
  cmd.timeout = limit;
  cmd.max_output = kMaxProbeOutput;
  // What the agent prints here is matched, not shown to the person.
  cmd.fixed_locale = true;
  if (!extra_env.empty()) {
    std::vector<std::string> env = proc::ChildEnv();
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    cmd.env = std::move(env);
  }
  auto out = proc::Run(ctx, sys::lowprio::Lower(std::move(cmd)));
  Ran r;
  if (!out) return r;
  r.ok = out->exit_code == 0 && !out->timed_out && !out->canceled;
  r.out = out->out;
  // All of standard output comes first, then all of standard error, not the order in which they
  // were printed. A rule about the first line should therefore read out, not both.
  r.both = out->out + out->err;
  return r;
}

bool isCursorAgent(const std::string& bin) {
  // Its own limit and context: the caller's cancellation does not decide
  // which program a binary is.
  const Ran r = runProbe(Context::Background(), bin, {"--help"}, 1500ms);
  // A help run that fails or passes its limit counts as "not Cursor", even if it printed the word.
  return r.ok && base::Contains(base::ToLower(r.both), "cursor");
}

std::string upperFirst(std::string s) {
  // Only ASCII a to z is changed, so "max" becomes "Max", while a digit or the first byte of a
  // UTF-8 character stays as it is.
  if (!s.empty()) s[0] = static_cast<char>(s[0] >= 'a' && s[0] <= 'z' ? s[0] - 'a' + 'A' : s[0]);
  return s;
}

}  // namespace

// The order here is the order in the JSON. Installed is always written, so an all-empty capability
// still encodes as {"installed":false}.
constexpr auto kAgentCapabilityFields = base::JsonFields(
    base::Key("installed", &AgentCapability::Installed),
    base::OmitEmpty("authenticated", &AgentCapability::Authenticated),
    base::OmitEmpty("authMethod", &AgentCapability::AuthMethod), base::OmitEmpty("version", &AgentCapability::Version),
    base::OmitEmpty("runtime", &AgentCapability::Runtime),
    base::OmitEmpty("loginSupported", &AgentCapability::LoginSupported),
    base::OmitEmpty("logoutSupported", &AgentCapability::LogoutSupported),
    base::OmitEmpty("note", &AgentCapability::Note));
base::Json ToJSON(const AgentCapability& c) { return base::EncodeFields(c, kAgentCapabilityFields); }

base::Json ToJSON(const ProbeMap& m) {
  base::Json o = base::Json::object();
  for (const auto& [name, cap] : m) o[name] = ToJSON(cap);
  return o;
}

std::string resolveBin(std::string_view configured) {
  const std::string v = base::TrimSpace(configured);
  if (v.empty()) return "";
  // A value with a slash is checked where it is; a bare name is looked up
  // on PATH, then in the known tool folders.
  if (auto found = proc::LookPath(v)) return *found;
  // A path names one exact file, so when it cannot be run there is no search for its last part
  // elsewhere.
  if (v.find('/') != std::string::npos) return "";
  return sys::toolpath::Find({v});
}

std::string ResolveAgentBin(std::string_view configured, const std::vector<std::string>& candidates) {
  if (std::string v = base::TrimSpace(configured); !v.empty()) return v;
  for (const std::string& c : candidates) {
    // Candidates are tried in order of preference, and the first one found wins even if later ones
    // exist too.
    if (std::string found = sys::toolpath::Find({c}); !found.empty()) return found;
  }
  return candidates.empty() ? "" : candidates.front();
}

std::string ResolveCursorBin(std::string_view configured) {
  if (std::string v = base::TrimSpace(configured); !v.empty()) return v;
  if (std::string found = sys::toolpath::Find({"cursor-agent"}); !found.empty()) return found;
  // "agent" is too general a name to accept on sight, so its help text is asked. The order of the
  // tests means this extra process runs only when cursor-agent was not found and an agent was.
  if (std::string agent = sys::toolpath::Find({"agent"}); !agent.empty() && isCursorAgent(agent)) return agent;
  return "cursor-agent";
}

std::string detectVersion(const Context& ctx, const std::string& bin, const std::vector<std::string>& args) {
  const Ran r = runProbe(ctx, bin, args, 1200ms);
  return r.ok ? base::TrimSpace(r.both) : "";
}

// An installed program that signs in: its version asked, the rest still unknown.
AgentCapability installedAgent(const Context& ctx, const std::string& path, std::string runtime) {
  return {.Installed = true,
          .Version = detectVersion(ctx, path, {"--version"}),
          .Runtime = std::move(runtime),
          .LoginSupported = true};
}

AgentCapability detectClaude(const Context& ctx, const std::string& bin, const std::vector<std::string>& extra_env) {
  const std::string path = resolveBin(bin);
  if (path.empty()) return {};
  AgentCapability c = installedAgent(ctx, path, "claude-code");
  c.LogoutSupported = true;
  const Ran r = runProbe(ctx, path, {"auth", "status", "--json"}, 1600ms, extra_env);
  // From here on each early return reports the program as installed but not signed in, with its
  // version kept.
  if (!r.ok) return c;
  // The whole output must be the one object: a warning printed beside it
  // makes the answer unreadable, and unreadable means not signed in.
  auto doc = base::Unmarshal(r.both);
  if (!doc || !doc->is_object()) return c;
  const base::Json* logged = doc->find("loggedIn");
  const base::Json* method = doc->find("authMethod");
  const base::Json* sub = doc->find("subscriptionType");
  // All three keys must be present, but their types are judged one by one below: with loggedIn
  // true and subscriptionType null the program is signed in and simply gets no note.
  if (logged == nullptr || method == nullptr || sub == nullptr) return c;
  if (!logged->is_bool() || !logged->as_bool()) return c;
  c.Authenticated = true;
  if (method->is_string()) c.AuthMethod = base::TrimSpace(method->as_string());
  if (sub->is_string() && !sub->as_string().empty()) {
    // For example, "pro" gives "Claude Pro subscription".
    c.Note = "Claude " + upperFirst(sub->as_string()) + " subscription";
  }
  return c;
}

AgentCapability detectCodex(const Context& ctx, const std::string& bin, const std::vector<std::string>& extra_env) {
  const std::string path = resolveBin(bin);
  if (path.empty()) return {};
  AgentCapability c = installedAgent(ctx, path, "codex-cli");
  c.LogoutSupported = true;
  const Ran r = runProbe(ctx, path, {"login", "status"}, 1600ms, extra_env);
  if (!r.ok) return c;
  const std::string text = base::ToLower(r.both);
  // The exit status alone decides that Codex is signed in; the text only picks the name of the
  // method.
  c.Authenticated = true;
  // The first match wins, so a text with both "chatgpt" and "api key" reports chatgpt. The phrases
  // must stay in lower case because the text was lowered.
  if (base::Contains(text, "chatgpt")) {
    c.AuthMethod = "chatgpt";
  } else if (base::Contains(text, "api key")) {
    c.AuthMethod = "api_key";
  } else if (base::Contains(text, "access token")) {
    c.AuthMethod = "access_token";
  } else {
    c.AuthMethod = "authenticated";
  }
  return c;
}

AgentCapability detectGoogle(const Context& ctx, const std::string& antigravity, const std::string& gemini) {
  // Once Antigravity resolves, its answer is final: Gemini is not tried even when Antigravity
  // turns out not to be signed in.
  if (const std::string path = resolveBin(antigravity); !path.empty()) {
    AgentCapability c = installedAgent(ctx, path, "antigravity-cli");
    c.Note = "Google AI subscriptions use Antigravity CLI";
    // Listing the models stands in for a status command: only its success counts, and the output
    // is not read.
    if (runProbe(ctx, path, {"models"}, 2500ms).ok) {
      c.Authenticated = true;
      c.AuthMethod = "google_ai";
    }
    return c;
  }
  const std::string path = resolveBin(gemini);
  if (path.empty()) return {};
  // No sign-in command is run for the fallback, so Authenticated stays false and neither login nor
  // logout is offered.
  return AgentCapability{
      .Installed = true,
      .Version = detectVersion(ctx, path, {"--version"}),
      .Runtime = "gemini-cli",
      .Note = "Gemini CLI fallback is for Standard, Enterprise or API authentication; consumer plans require "
              "Antigravity CLI"};
}

std::pair<bool, std::string> grokAuth(std::string_view output, bool has_key) {
  const std::string trimmed = base::TrimSpace(output);
  // Trimming the whole output first skips leading blank lines. Without a newline, find gives npos
  // and substr keeps the whole text.
  const std::string first = base::ToLower(base::TrimSpace(std::string_view(trimmed).substr(0, trimmed.find('\n'))));
  if (base::Contains(first, "not authenticated") || base::Contains(first, "not signed in") ||
      base::Contains(first, "not logged in")) {
    // A key outweighs a refusal: "Not logged in" gives api_key with a key set, and not signed in
    // without one.
    if (has_key) return {true, "api_key"};
    return {false, ""};
  }
  // This comes before the key test, so a web session is reported as such even when a key is also
  // set.
  if (base::HasPrefix(first, "you are logged in with")) return {true, std::string(kGrokWebAuth)};
  if (has_key) return {true, "api_key"};
  // With no key and no refusal in the first line, any output counts as a web sign-in. detectGrok
  // gets here only after the command exited with 0.
  if (!output.empty()) return {true, std::string(kGrokWebAuth)};
  return {false, ""};
}

AgentCapability detectGrok(const Context& ctx, const std::string& bin) {
  const std::string path = resolveBin(bin);
  if (path.empty()) return {};
  AgentCapability c = installedAgent(ctx, path, "grok-cli");
  c.LogoutSupported = true;
  const Ran r = runProbe(ctx, path, {"models"}, 5s);
  if (!r.ok) return c;
  // Only standard output is passed, so a warning on standard error cannot take the place of the
  // first line.
  const auto [signed_in, method] = grokAuth(r.out, !proc::Getenv("XAI_API_KEY").empty());
  if (!signed_in) return c;
  constexpr std::string_view kApprovals =
      "Background Grok tasks do not stop for approvals; open a Grok tab to approve each step";
  c.Authenticated = true;
  c.AuthMethod = method;
  if (method == "api_key") {
    c.Note = "Grok with the xAI key of this computer. " + std::string(kApprovals);
  } else {
    c.Note = "Grok is signed in with its own Grok account. " + std::string(kApprovals);
  }
  return c;
}

AgentCapability detectCursor(const Context& ctx, const std::string& bin) {
  // ResolveCursorBin only chooses a name and may return one that does not exist; resolveBin then
  // checks it and gives an empty path if nothing can be run.
  const std::string path = resolveBin(ResolveCursorBin(bin));
  if (path.empty()) return {};
  AgentCapability c = installedAgent(ctx, path, "cursor-agent");
  const Ran r = runProbe(ctx, path, {"status"}, 5s);
  if (!r.ok) return c;
  const std::string text = base::ToLower(r.both);
  // "not logged in" contains "logged in", and "not authenticated" contains "authenticated", so
  // refusals must be looked for before the positive phrases are trusted.
  const bool refused = base::Contains(text, "not logged in") || base::Contains(text, "not authenticated") ||
                       base::Contains(text, "login required");
  if (!refused && (base::Contains(text, "logged in") || base::Contains(text, "authenticated"))) {
    c.Authenticated = true;
    c.AuthMethod = "cursor";
  }
  return c;
}

ProbeMap probeAgents(const Context& ctx, const AgentBinaries& bins) {
  // Each probe writes only its own slot, so no lock is needed. The slots are read after Wait, and
  // one whose probe gave no answer stays all-empty.
  std::array<AgentCapability, 5> found;
  {
    safego::Group probes;
    // The tasks hold references to the slots, ctx and bins, which is sound only because the group
    // is waited for before this function returns.
    auto probe = [&](std::string name, AgentCapability& slot, std::function<AgentCapability()> fn) {
      probes.Go(ctx, "agents/probe/" + name, [&slot, fn = std::move(fn)](const Context&) -> Result<> {
        slot = fn();
        return Ok();
      });
    };
    probe("claude", found[0], [&] { return detectClaude(ctx, bins.Claude); });
    probe("codex", found[1], [&] { return detectCodex(ctx, bins.Codex); });
    probe("gemini", found[2], [&] { return detectGoogle(ctx, bins.GoogleAI, bins.Gemini); });
    probe("grok", found[3], [&] { return detectGrok(ctx, bins.Grok); });
    probe("cursor", found[4], [&] { return detectCursor(ctx, bins.Cursor); });
    (void)probes.Wait();
  }
  return ProbeMap{{"claude", found[0]},
                  {"codex", found[1]},
                  {"gemini", found[2]},
                  {"grok", found[3]},
                  {"cursor", found[4]}};
}

// ---- the cache ----

// A one-shot notification: lands once, when the sweep it belongs to ends.
struct Cache::Flight {
  std::mutex mu;
  std::condition_variable cv;
  bool landed = false;

  void land() {
    {
      // Setting the flag under the mutex means a waiter cannot test it, miss the notification and
      // then go to sleep.
      std::lock_guard lock(mu);
      landed = true;
    }
    cv.notify_all();
  }
};

namespace {
// Serials start at 1, which leaves 0 for a per-thread copy that has not been filled yet.
std::atomic<uint64_t> g_cache_serial{0};
}  // namespace

// The clock counts as the system clock only when it holds base::Time::Now itself; a lambda that
// calls it is not recognised and is called as given.
Cache::Cache(Probe probe, Clock clock)
    : probe_(std::move(probe)),
      clock_(std::move(clock)),
      serial_(g_cache_serial.fetch_add(1) + 1),
      systemClock_(clock_.target<base::Time (*)()>() != nullptr &&
                   *clock_.target<base::Time (*)()>() == &base::Time::Now),
      sweeps_(std::make_unique<safego::Group>()) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  life_ = std::move(ctx);
  end_ = std::move(cancel);
}

Cache::~Cache() {
  // Cancelling comes first so that running probes end early. The wait must follow, because a
  // landing sweep still writes to this object.
  end_();
  (void)sweeps_->Wait();
}

// The comparison covers every field, including CursorEditor, which no probe here reads: a change
// in it alone makes the map unknown.
bool Cache::knowsLocked(const AgentBinaries& bins) const { return map_.has_value() && bins_ == bins; }

bool Cache::staleLocked(const AgentBinaries& bins, base::Duration limit) const {
  // The limit itself is already stale: with 45 s, an age of 44.9 s is fresh and 45 s is not. A
  // zero time, left by forgetAgents, is stale whatever the limit.
  return probedAt_.IsZero() || !knowsLocked(bins) || clock_().Sub(probedAt_) >= limit;
}

// The caller must hold mu_. A request for other binaries during a sweep is dropped, so that caller
// has to read again after the sweep lands to get its own started.
void Cache::refreshLocked(const AgentBinaries& bins) {
  // A running sweep's answer stands, even for other binaries.
  if (refreshing_) return;
  refreshing_ = true;
  auto flight = std::make_shared<Flight>();
  inFlight_ = flight;
  // Remembered to notice a forget: if the sweep starts at generation 3 and forgetAgents makes it
  // 4, the answer lands with a zero time.
  const uint64_t gen = generation_;
  sweeps_->Go(life_, "agents/probe", [this, bins, flight, gen](const Context& ctx) -> Result<> {
    // Declared before land, so it is destroyed after it and is still alive when the destructor
    // publishes it. If the probe throws, the map published is empty.
    ProbeMap map;
    // Whatever escapes the probes, the sweep still lands, or readers that
    // wait for it would wait for ever.
    struct Land {
      Cache* self;
      const AgentBinaries& bins;
      ProbeMap& map;
      const std::shared_ptr<Flight>& flight;
      uint64_t gen;
      ~Land() {
        {
          std::lock_guard lock(self->mu_);
          self->bins_ = bins;
          // The text has to be made before the map is moved from. A new string is made each time
          // because threads may still hold the previous one.
          self->mapText_ = std::make_shared<const std::string>(base::Marshal(ToJSON(map)));
          self->map_ = std::move(map);
          self->refreshing_ = false;
          self->inFlight_.reset();
          // A forget during the sweep makes its answer stale at once.
          self->probedAt_ = self->generation_ == gen ? self->clock_() : base::Time();
          self->published_.fetch_add(1, std::memory_order_release);
        }
        // Landing comes after the map is stored and mu_ released, so a woken waiter that takes mu_
        // finds the new answer.
        flight->land();
      }
    } land{this, bins, map, flight, gen};
    map = probe_(ctx, bins);
    return Ok();
  });
}

// The caller must not hold mu_, which the sweep needs in order to land. Nothing tells landing from
// a timeout, so callers look at the cache again afterwards.
void Cache::waitFor(const std::shared_ptr<Flight>& flight, const Context& ctx, std::optional<base::Time> until) {
  if (!flight) return;
  // The context's end wakes the waiter too.
  auto reg = ctx.OnDone([flight] { flight->cv.notify_all(); });
  std::unique_lock lock(flight->mu);
  while (!flight->landed && !ctx.Done()) {
    if (until) {
      // Limits on waiting use real time, not clock_, so a substituted clock does not stretch or
      // shorten them.
      const base::Duration left = until->Sub(base::Time::Now());
      if (left <= base::Duration::zero()) break;
      // The context's callback notifies without taking the mutex, so its wake-up can be missed;
      // sleeping at most 100 ms at a time bounds that delay.
      flight->cv.wait_for(lock, std::min<base::Duration>(left, 100ms));
    } else {
      flight->cv.wait_for(lock, 100ms);
    }
  }
}

void Cache::WarmAgents(const AgentBinaries& bins) {
  std::lock_guard lock(mu_);
  // Age is not looked at here: even a fresh answer is probed again unless a sweep is running.
  refreshLocked(bins);
}

std::pair<ProbeMap, base::Time> Cache::agentsSnapshot(const AgentBinaries& bins) {
  std::lock_guard lock(mu_);
  if (staleLocked(bins, kStale)) refreshLocked(bins);
  if (!knowsLocked(bins)) return {ProbeMap{}, base::Time()};
  // A stale map is still returned while its replacement is being made. After a forget it comes
  // with the zero time.
  return {*map_, probedAt_};
}

base::Time Cache::Now() const {
  // The system clock read without its local zone (which the C library
  // gives only under a process-wide lock): ages and limits need none.
  if (systemClock_) {
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return base::Time::FromUnix(ts.tv_sec, ts.tv_nsec);
  }
  return clock_();
}

Cache::SnapshotText Cache::agentsSnapshotText(const AgentBinaries& bins) {
  // Each thread keeps the text it last read; it stands while nothing was
  // published since and it is not stale, which is what the locked path
  // below would find too.
  struct Seen {
    uint64_t serial = 0;
    uint64_t published = 0;
    AgentBinaries bins;
    std::shared_ptr<const std::string> text;
    base::Time at;
  };
  // One copy per thread for all caches, so a thread that alternates between two caches or two sets
  // of binaries takes the lock each time.
  thread_local Seen seen;
  // The serial is compared first because published counts of different caches can be equal. A zero
  // time fails too, so after a forget the read goes to the locked path, which can start a sweep.
  if (seen.serial == serial_ && seen.published == published_.load(std::memory_order_acquire) && seen.text &&
      !seen.at.IsZero() && seen.bins == bins && Now().Sub(seen.at) < kStale) {
    return {seen.text.get(), seen.at};
  }
  std::lock_guard lock(mu_);
  if (staleLocked(bins, kStale)) refreshLocked(bins);
  if (!knowsLocked(bins)) return {nullptr, base::Time()};
  seen.serial = serial_;
  // Relaxed order is enough here because every change to the counter is made under mu_, which is
  // held.
  seen.published = published_.load(std::memory_order_relaxed);
  seen.bins = bins_;
  // Sharing ownership keeps the returned pointer valid after a later sweep replaces mapText_,
  // until this thread fills its copy again.
  seen.text = mapText_;
  seen.at = probedAt_;
  return {seen.text.get(), seen.at};
}

std::optional<ProbeMap> Cache::agentsSettled(const Context& ctx, const AgentBinaries& bins, base::Duration wait) {
  std::shared_ptr<Flight> flight;
  {
    std::lock_guard lock(mu_);
    if (staleLocked(bins, kStale)) refreshLocked(bins);
    // Only unknown binaries are worth waiting for; a known but stale map is returned at once.
    if (!knowsLocked(bins) && wait > base::Duration::zero()) flight = inFlight_;
  }
  if (flight) waitFor(flight, ctx, base::Time::Now().Add(wait));
  std::lock_guard lock(mu_);
  // The sweep waited for may have been for other binaries, or the wait may have run out, so
  // knowledge is tested again.
  if (!knowsLocked(bins)) return std::nullopt;
  return *map_;
}

ProbeMap Cache::agentsFresh(const Context& ctx, const AgentBinaries& bins) {
  std::shared_ptr<Flight> flight;
  {
    std::lock_guard lock(mu_);
    if (staleLocked(bins, kFreshStale)) refreshLocked(bins);
    // Taken even when the answer is fresh, so this read joins a sweep that someone else started.
    // With none running it is null and the wait ends at once.
    flight = inFlight_;
  }
  waitFor(flight, ctx, std::nullopt);
  std::lock_guard lock(mu_);
  return map_ ? *map_ : ProbeMap{};
}

bool Cache::agentsKnown(const AgentBinaries& bins) {
  std::lock_guard lock(mu_);
  return knowsLocked(bins);
}

void Cache::forgetAgents() {
  std::lock_guard lock(mu_);
  ++generation_;
  probedAt_ = base::Time();
  // Makes every per-thread copy of the text out of date, so the next read sees the zeroed time.
  published_.fetch_add(1, std::memory_order_release);
  // If a sweep is already running this starts nothing; that sweep lands as stale through the
  // generation, and the next snapshot or fresh read starts another.
  if (map_) refreshLocked(bins_);
}

std::pair<ProbeMap, int64_t> agentsView(Cache& cache, const AgentBinaries& bins, const Context& ctx, bool fresh) {
  if (fresh) {
    ProbeMap map = cache.agentsFresh(ctx, bins);
    // agentsFresh may return a map for other binaries, so the age says whether it belongs to
    // these: 0 if so, -1 if not.
    return {std::move(map), cache.agentsKnown(bins) ? 0 : -1};
  }
  auto [map, at] = cache.agentsSnapshot(bins);
  if (at.IsZero()) return {std::move(map), -1};
  const int64_t age = std::chrono::duration_cast<std::chrono::milliseconds>(base::Time::Now().Sub(at)).count();
  // The system clock can be set back after a probe, which would give a negative age; 0 keeps -1
  // free for "not probed".
  return {std::move(map), std::max<int64_t>(age, 0)};
}

}  // namespace qvl::agentprobe
