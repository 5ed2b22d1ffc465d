/*
 * Gathers what this machine has of the Claude Code mod, then reports on it, installs it, updates
 * it or removes it. Read fills one State through the callables in Ops, which Live binds to real
 * processes, the journal and the environment; another Ops can stand in for them. Lines and ToJSON
 * render that State, while Install and Remove call Read first and act on the result. The version,
 * plugin list, marketplace and usage parsers take plain text or events, so they run without a
 * process. A missing `claude` stops everything; other failed probes leave their fields at the
 * defaults.
 */
#include "runner/internal/agent/mode/state.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <array>

#include "platform/base/beneath.hpp"
#include "platform/base/context.hpp"
#include "platform/base/files.hpp"
#include "platform/base/regex.hpp"
#include "platform/base/text.hpp"
#include "platform/proc/proc.hpp"
#include "runner/internal/foundation/runnerdoor/runnerdoor.hpp"
#include "runner/internal/foundation/journal/event.hpp"
#include "runner/internal/foundation/journal/store.hpp"

namespace qvl::mode {

namespace {

using base::Json;

// One name with three uses: the plugin in Claude Code's listing, the entry in marketplace.json,
// and both halves of the id that Install and Remove pass.
constexpr std::string_view kPlugin = "quorvel";
constexpr size_t kMaxMarket = size_t{1} << 20;
// Counts folders tested, the starting one included: 8 means the start and at most seven parents.
constexpr int kUpFrom = 8;

// A folder counts as a source when the marketplace file is there and is not a directory; its
// content is not looked at, so a source can still yield an empty version.
bool isMarket(std::string_view folder) {
  struct stat st {};
  const std::string p = base::Join(folder, ".claude-plugin", "marketplace.json");
  return ::stat(p.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

// Returns the nearest folder, going up, that holds a marketplace file, or "" when none does. The
// root is its own parent, which is what ends the walk before the count runs out.
std::string upFrom(std::string_view folder) {
  std::string dir = base::Clean(folder);
  for (int i = 0; i < kUpFrom && !dir.empty(); ++i) {
    if (isMarket(dir)) return dir;
    const std::string parent = base::Dir(dir);
    if (parent == dir) break;
    dir = parent;
  }
  return "";
}

// Blank is judged on the trimmed text, but a version that is present is returned untrimmed.
std::string versionOrUnknown(std::string_view v) {
  return base::TrimSpace(v).empty() ? std::string("unknown version") : std::string(v);
}

// The command that fetches the command-line program; shown, never run. The
// install script's address is a setting: without it no address is made up
// for the person to pipe into a shell.
std::string installCommand() {
  const std::string url = base::TrimSpace(proc::Getenv("QUORVEL_INSTALL_SCRIPT_URL"));
  return "curl -fsSL " + (url.empty() ? std::string("<QUORVEL_INSTALL_SCRIPT_URL>") : url) + " | sh";
}

// The line about a `qvl` on PATH that cannot serve the mod's hooks; "" when
// it can or it was not asked.
std::string doorLine(const State& s) {
  // An empty DoorPath with IsDoorReady false means there was nothing to run; a path with it false
  // means the program was found but its probe gave no brief. The two cases get different advice,
  // so DoorOnPath has to keep the path when the probe fails.
  if (!s.IsDoorAsked || s.IsDoorReady) return "";
  if (s.DoorPath.empty()) {
    return "No `qvl` on PATH: sessions get the band, but not the local door or the brief. Install it: " +
           installCommand();
  }
  return "The `qvl` on PATH (" + s.DoorPath + ") is too old for the local door and the brief. Update it: " +
         installCommand();
}

}  // namespace

// The short timeout bounds how long a status report waits when nothing answers. The reply's
// content is not used: success of the request is the whole answer.
bool RunnerAnswers() {
  runnerdoor::Door door = runnerdoor::Discover();
  door.HTTP = runnerdoor::HTTPClient{.Timeout = std::chrono::milliseconds(300)};
  return static_cast<bool>(door.GetJSON(Context::Background(), "/healthz", nullptr));
}

// The words must match those WhereTrace returns. An empty or unknown one gives "", and Lines then
// leaves the sentence out.
std::string TraceHome::Sentence() const {
  if (Where == "local") return "Local runner: the trace of this session goes to the journal of this machine.";
  if (Where == "cloud") {
    return "Cloud only: no runner on this machine, so the trace of this session goes to your Quorvel cloud journal.";
  }
  if (Where == "nowhere") {
    return "Nowhere: no runner on this machine and no cloud sign-in, so this session leaves no Quorvel trace.";
  }
  return "";
}

// Empty strings and some false flags are left out, so a reader must take an absent isEnabled or
// isOldClaude as false. isInstalled, isDoorReady and usage are written each time. SourceRung and
// IsDoorAsked are not written at all, so the output alone cannot tell a door that was not asked
// from one that is not ready.
Json ToJSON(const State& s) {
  Json o = Json::object();
  if (!s.ClaudeVersion.empty()) o["claudeVersion"] = s.ClaudeVersion;
  if (s.IsOldClaude) o["isOldClaude"] = true;
  o["isInstalled"] = s.IsInstalled;
  if (!s.ModVersion.empty()) o["modVersion"] = s.ModVersion;
  if (s.IsEnabled) o["isEnabled"] = true;
  if (!s.Source.empty()) o["source"] = s.Source;
  if (!s.SourceVersion.empty()) o["sourceVersion"] = s.SourceVersion;
  if (!s.DoorPath.empty()) o["doorPath"] = s.DoorPath;
  o["isDoorReady"] = s.IsDoorReady;
  Json u = Json::object();
  u["sessions"] = s.Usage.Sessions;
  u["withDoors"] = s.Usage.WithDoors;
  u["calls"] = s.Usage.Calls;
  u["doorCalls"] = s.Usage.DoorCalls;
  o["usage"] = std::move(u);
  if (!s.TraceHome.Where.empty()) o["traceHome"] = s.TraceHome.Where;
  return o;
}

// Needs two or more dot-separated parts, each of digits alone: "2.1.287" passes, while "2", "2..1"
// and "2.1-beta" do not. Older relies on this before it compares parts as digit strings.
bool LooksLikeVersion(std::string_view text) {
  const auto parts = base::Split(text, ".");
  if (parts.size() < 2) return false;
  for (const auto& p : parts) {
    if (p.empty() || p.find_first_not_of("0123456789") != std::string::npos) return false;
  }
  return true;
}

// Takes the first word that is a version once any of the characters v, ( and ) are stripped from
// its ends: "v1.4.0" and "(1.4.0)" both give "1.4.0". Returns "" when no word fits.
std::string ParseVersion(std::string_view text) {
  for (const std::string& field : base::Fields(text)) {
    std::string_view f = field;
    constexpr std::string_view kStrip = "v()";
    while (!f.empty() && kStrip.find(f.front()) != std::string_view::npos) f.remove_prefix(1);
    while (!f.empty() && kStrip.find(f.back()) != std::string_view::npos) f.remove_suffix(1);
    if (LooksLikeVersion(f)) return std::string(f);
  }
  return "";
}

// Strictly older, so equal versions give false. Text that is not a version also gives false on
// either side, which keeps an unknown version from being reported as out of date.
bool Older(std::string_view a, std::string_view b) {
  if (!LooksLikeVersion(a) || !LooksLikeVersion(b)) return false;
  const auto pa = base::Split(a, ".");
  const auto pb = base::Split(b, ".");
  for (size_t i = 0; i < std::max(pa.size(), pb.size()); ++i) {
    // Parts are digits only; compare them as numbers of any length.
    auto part = [](const std::vector<std::string>& p, size_t i) {
      // A missing part counts as zero, so "2.1" and "2.1.0" are equal. Leading zeros go too, which
      // lets length stand for size in the comparison below.
      if (i >= p.size()) return std::string("0");
      const size_t nz = p[i].find_first_not_of('0');
      return nz == std::string::npos ? std::string("0") : p[i].substr(nz);
    };
    const std::string x = part(pa, i), y = part(pb, i);
    // With no leading zeros the longer number is the larger: for 2.1.9 against 2.1.10, "9" is
    // shorter than "10", so the first is older. Equal lengths compare correctly as text, and no
    // integer can overflow.
    if (x.size() != y.size()) return x.size() < y.size();
    if (x != y) return x < y;
  }
  return false;
}

// Reads the output of `claude plugin list --json`. Text that is not a JSON array gives the same
// nullopt as a list without the plugin.
std::optional<Plugin> FindPlugin(std::string_view text, std::string_view name) {
  auto v = base::Unmarshal(text);
  if (!v || !v->is_array()) return std::nullopt;
  // The "@" ends the name, so "quorvel@market" matches and "quorvel-extra@market" does not. The
  // first matching row wins.
  const std::string prefix = std::string(name) + "@";
  for (const Json& row : v->as_array()) {
    if (!row.is_object()) continue;
    const std::string id = row.value("id", "");
    if (id == name || id.starts_with(prefix)) {
      return Plugin{.ID = id, .Version = row.value("version", ""), .Enabled = row.value("enabled", false)};
    }
  }
  return std::nullopt;
}

std::string MarketVersion(std::string_view folder) {
  // Read beneath the mod's folder: a marketplace.json that links elsewhere
  // is not the mod's.
  auto text = base::ReadFileBeneath(folder, ".claude-plugin/marketplace.json", kMaxMarket);
  if (!text) return "";
  return ParseMarketVersion(*text);
}

// Each way of failing gives "", as does an entry without a version; callers treat that as unknown.
// The size is checked here as well because text can arrive by a route other than MarketVersion.
std::string ParseMarketVersion(std::string_view text) {
  if (text.size() > kMaxMarket) return "";
  auto v = base::Unmarshal(text);
  if (!v || !v->is_object()) return "";
  const Json* plugins = v->find("plugins");
  if (plugins == nullptr || !plugins->is_array()) return "";
  for (const Json& p : plugins->as_array()) {
    if (p.is_object() && p.value("name", "") == kPlugin) return p.value("version", "");
  }
  return "";
}

// Tries the setting, the program's folder, the home folder and the working folder, and the first
// hit wins. The program and cwd rungs search upward; env and home test just the one folder. `rung`
// may be null, and it is left untouched when nothing is found.
Result<std::string> FindSource(std::string_view env_source, std::string_view program, std::string_view home,
                               std::string_view cwd, std::string* rung) {
  auto found = [rung](std::string dir, std::string_view which) -> Result<std::string> {
    if (rung != nullptr) *rung = std::string(which);
    return dir;
  };
  // A setting that is present is final: if it names no marketplace the search fails here, rather
  // than quietly using a different copy from a later rung.
  if (!env_source.empty()) {
    if (isMarket(env_source)) return found(std::string(env_source), "env");
    return Fail(Error(ErrNoSource));
  }
  if (!program.empty()) {
    // Starts at the folder holding the program: for /opt/q/bin/qvl it tests /opt/q/bin, then
    // /opt/q, then /opt and the root.
    if (std::string d = upFrom(base::Dir(program)); !d.empty()) return found(d, "program");
  }
  if (!home.empty()) {
    const std::string d = base::Join(home, ".quorvel", "mode");
    if (isMarket(d)) return found(d, "home");
  }
  if (!cwd.empty()) {
    if (std::string d = upFrom(cwd); !d.empty()) return found(d, "cwd");
  }
  return Fail(Error(ErrNoSource));
}

Result<std::string> DefaultSource(std::string* rung) {
  std::string program;
  {
    std::array<char, 4096> buf{};
    // readlink writes no terminating NUL, so the string is built from the returned length. When
    // the link cannot be read, `program` stays empty and FindSource skips that rung.
    const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size() - 1);
    if (n > 0) program = std::string(buf.data(), static_cast<size_t>(n));
  }
  auto home = base::UserHomeDir();
  std::array<char, 4096> cwd{};
  const char* here = ::getcwd(cwd.data(), cwd.size());
  return FindSource(proc::Getenv("QUORVEL_MODE_SOURCE"), program, home ? *home : std::string(),
                    here != nullptr ? here : "", rung);
}

// A running runner outranks any token. Tokens are tested for presence alone, a blank one counts as
// unset, and an empty `env` is treated as having none.
TraceHome WhereTrace(bool runner_up, const std::function<std::string(std::string_view)>& env) {
  if (runner_up) return {"local"};
  for (std::string_view name : {"QUORVEL_MCP_TOKEN", "QUORVEL_CLOUD_TOKEN"}) {
    if (!base::TrimSpace(env ? env(name) : std::string()).empty()) return {"cloud"};
  }
  return {"nowhere"};
}

Usage CountUsage(const std::vector<journal::Event>& events, base::Time now) {
  // Matches a whole line of the event's body, such as "tools: 12, 3 via Quorvel": all tool calls
  // first, then those that went through Quorvel. Static, so it is compiled once.
  static const base::Regex re = base::Regex::MustCompile(R"((?m)^tools: (\d+), (\d+) via Quorvel$)");
  Usage u;
  // Seven days in seconds, the span Lines names in its text; the two must change together. An
  // event exactly that old still counts.
  const base::Time oldest = now.Add(-std::chrono::seconds(604800));
  for (const journal::Event& ev : events) {
    if (ev.Source != "claude-code" || ev.Kind != "session") continue;
    auto at = base::ParseRFC3339(ev.At);
    if (!at || at->Before(oldest)) continue;
    auto m = re.FindSubmatch(ev.Body);
    if (!m || m->size() < 3) continue;
    auto calls = base::Atoi((*m)[1]);
    auto door = base::Atoi((*m)[2]);
    // Both numbers must parse before any total moves, so a skipped event leaves no partial count.
    // "tools: 12, 3 via Quorvel" then adds 1 session, 12 calls, 3 door calls and 1 session with
    // doors; "tools: 5, 0 via Quorvel" adds nothing to the last two.
    if (!calls || !door) continue;
    u.Sessions += 1;
    u.Calls += *calls;
    u.DoorCalls += *door;
    if (*door > 0) u.WithDoors += 1;
  }
  return u;
}

Ops Live() {
  Ops ops;
  // A non-zero exit becomes an error like a failed start, so callers have one failure to test and
  // can take a value as the output of a successful command.
  ops.RunClaude = [](const std::vector<std::string>& args) -> Result<std::string> {
    proc::Command cmd;
    cmd.argv = {"claude"};
    cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
    cmd.timeout = std::chrono::seconds(30);
    cmd.max_output = size_t{4} << 20;
    auto out = proc::Run(Context::Background(), cmd);
    if (!out) return Fail(out.error());
    if (out->exit_code != 0) return Failf("claude {}: {}", base::Join(args, " "), proc::ExitText(*out));
    return out->out;
  };
  ops.FindClaude = [] { return proc::LookPath("claude"); };
  ops.Source = [](std::string* rung) { return DefaultSource(rung); };
  // Judges the program by what it does and not by its version: it runs the brief hook and is ready
  // when the reply is a JSON object with a non-empty hookSpecificOutput.additionalContext.
  ops.DoorOnPath = []() -> std::pair<std::string, bool> {
    auto path = proc::LookPath("qvl");
    if (!path) return {"", false};
    proc::Command cmd;
    cmd.argv = {*path, "claude", "brief", "--hook"};
    cmd.stdin_data = "";
    cmd.timeout = std::chrono::seconds(10);
    cmd.max_output = size_t{1} << 20;
    auto out = proc::Run(Context::Background(), cmd);
    if (!out || out->exit_code != 0) return {*path, false};
    auto v = base::Unmarshal(out->out);
    if (!v || !v->is_object()) return {*path, false};
    const Json* inner = v->find("hookSpecificOutput");
    const Json* ctx = inner != nullptr && inner->is_object() ? inner->find("additionalContext") : nullptr;
    return {*path, ctx != nullptr && ctx->is_string() && !ctx->as_string().empty()};
  };
  // A journal that cannot be found, opened or listed yields zero counts, and Lines then drops the
  // usage line. The query's limit means the counts cover at most 2000 events.
  ops.DoorUse = []() -> Usage {
    auto path = journal::DefaultPath();
    if (!path) return {};
    auto store = journal::Open(*path);
    if (!store) return {};
    auto events = store->List(journal::Query{.Source = "claude-code", .Kind = "session", .Limit = 2000});
    if (!events) return {};
    return CountUsage(*events, base::Time::Now());
  };
  ops.TraceHome = [] { return WhereTrace(RunnerAnswers(), [](std::string_view n) { return proc::Getenv(n); }); };
  return ops;
}

// Fails just when `claude` is missing or `--version` does not run. FindClaude and RunClaude must
// be set; the other callables may be empty, and their fields then keep their defaults.
Result<State> Read(const Ops& ops) {
  State s;
  if (!ops.FindClaude || !ops.RunClaude || !ops.FindClaude()) return Fail(Error(ErrNoClaude));
  auto version = ops.RunClaude({"--version"});
  if (!version) return Fail(Error(ErrNoClaude));
  s.ClaudeVersion = ParseVersion(*version);
  // A version that could not be read is not called old, so it does not block Install.
  s.IsOldClaude = !s.ClaudeVersion.empty() && Older(s.ClaudeVersion, kMinClaude);
  // A failed listing reads the same as an absent plugin: IsInstalled stays false.
  if (auto list = ops.RunClaude({"plugin", "list", "--json"})) {
    if (auto row = FindPlugin(*list, kPlugin)) {
      s.IsInstalled = true;
      s.ModVersion = row->Version;
      s.IsEnabled = row->Enabled;
    }
  }
  if (ops.Source) {
    std::string rung;
    if (auto src = ops.Source(&rung); src && !src->empty()) {
      s.Source = *src;
      s.SourceRung = rung;
      s.SourceVersion = MarketVersion(*src);
    }
  }
  if (ops.DoorOnPath) {
    // Set before the probe's answer is known, so that doorLine can tell "not ready" from "nobody
    // asked" and stay silent in the second case.
    s.IsDoorAsked = true;
    std::tie(s.DoorPath, s.IsDoorReady) = ops.DoorOnPath();
  }
  if (ops.DoorUse) s.Usage = ops.DoorUse();
  if (ops.TraceHome) s.TraceHome = ops.TraceHome();
  return s;
}

// The status comes first, then exactly one "Next:" line, then whichever of the trace, door and
// usage lines have something to say.
std::vector<std::string> Lines(const State& s) {
  std::vector<std::string> lines;
  std::string first;
  if (!s.IsInstalled) {
    first = "Quorvel mode is not installed";
  } else {
    first = "Quorvel mode is installed (" + versionOrUnknown(s.ModVersion) + ")";
    if (!s.IsEnabled) first += " but disabled in /plugin";
  }
  if (!s.ClaudeVersion.empty()) first += " · Claude Code " + s.ClaudeVersion;
  lines.push_back(first);
  // The order of this chain sets the priority. An old Claude Code comes first because it loads no
  // mods, and a disabled mod comes before an update.
  if (s.IsOldClaude) {
    // The version is literal text here while the check uses kMinClaude, so a change to one needs
    // the other.
    lines.emplace_back("Next: claude update (mods need 2.1.287), then qvl claude mode install");
  } else if (s.IsInstalled && !s.IsEnabled) {
    lines.emplace_back("Next: /plugin in a session, Installed tab, enable it");
  } else if (s.IsInstalled && !s.SourceVersion.empty() && Older(s.ModVersion, s.SourceVersion)) {
    lines.push_back("Next: qvl claude mode install updates it to " + s.SourceVersion);
  } else if (s.IsInstalled) {
    lines.emplace_back("Next: open a session, the band is above the prompt");
  } else if (!s.Source.empty()) {
    lines.emplace_back("Next: qvl claude mode install");
  } else {
    lines.emplace_back("Next: the mod's files are not here; install Quorvel or set QUORVEL_MODE_SOURCE");
  }
  if (std::string t = s.TraceHome.Sentence(); !t.empty()) lines.push_back(t);
  if (std::string d = doorLine(s); !d.empty()) lines.push_back(std::move(d));
  if (s.Usage.Sessions > 0) {
    lines.push_back("Last 7 days: " + std::to_string(s.Usage.WithDoors) + " of " + std::to_string(s.Usage.Sessions) +
                    " Claude Code sessions used Quorvel's doors (" + std::to_string(s.Usage.DoorCalls) + " of " +
                    std::to_string(s.Usage.Calls) + " tool calls).");
  }
  return lines;
}

// The refusals come before the first command that changes anything, so an old Claude Code or a
// missing source leaves the setup as it was.
Result<std::vector<std::string>> Install(const Ops& ops) {
  auto st = Read(ops);
  if (!st) return Fail(st.error());
  if (st->IsOldClaude) {
    return Fail(Error(fmt::format("claude code {} is older than {}, which is the first version that loads mods",
                                  st->ClaudeVersion, kMinClaude),
                      ErrOldClaude));
  }
  if (st->Source.empty()) {
    return Fail(Error("the mod's files are not on this machine: no .claude-plugin/marketplace.json found",
                      ErrNoSource));
  }
  // Runs for an update as well as a first install, and must come first: the id below names the
  // plugin within this marketplace. RunClaude is known to be set, since Read fails without it.
  if (auto added = ops.RunClaude({"plugin", "marketplace", "add", st->Source}); !added) {
    return Fail(Wrapf(added.error(), "the marketplace at {} was refused", st->Source));
  }
  const std::string id = std::string(kPlugin) + "@" + std::string(kPlugin);
  if (st->IsInstalled) {
    if (auto up = ops.RunClaude({"plugin", "update", id}); !up) {
      return Fail(Wrap(up.error(), "the mod is installed but would not update"));
    }
  } else if (auto in = ops.RunClaude({"plugin", "install", id}); !in) {
    return Fail(Wrap(in.error(), "the mod would not install"));
  }
  // The version Claude Code lists now; the source's when it lists none.
  std::string now = st->SourceVersion;
  // `st` was read before the change, so the list is asked again. If that fails or shows no
  // version, the source's version stands in and the install still reports success.
  if (auto list = ops.RunClaude({"plugin", "list", "--json"})) {
    if (auto row = FindPlugin(*list, kPlugin); row && !row->Version.empty()) now = row->Version;
  }
  std::vector<std::string> lines;
  if (!st->IsInstalled) {
    lines.push_back("Quorvel mode installed (" + versionOrUnknown(now) + ")");
  } else if (st->ModVersion != now) {
    lines.push_back("Quorvel mode updated from " + versionOrUnknown(st->ModVersion) + " to " + versionOrUnknown(now));
  } else {
    lines.push_back("Quorvel mode is already at " + versionOrUnknown(now) + "; the copy was refreshed from " +
                    st->Source);
  }
  lines.emplace_back("Your todo list and board live behind a sign-in: /mcp in a session, pick quorvel, sign in once.");
  if (std::string d = doorLine(*st); !d.empty()) lines.push_back(std::move(d));
  lines.emplace_back("Open sessions pick it up after /reload-plugins; new ones have it already.");
  return lines;
}

// A mod that is not installed is a success with a message, so a repeated removal does not fail.
// The marketplace that Install added stays registered.
Result<std::vector<std::string>> Remove(const Ops& ops) {
  auto st = Read(ops);
  if (!st) return Fail(st.error());
  if (!st->IsInstalled) return std::vector<std::string>{"Quorvel mode is not installed here; nothing to remove."};
  if (auto out = ops.RunClaude({"plugin", "uninstall", std::string(kPlugin) + "@" + std::string(kPlugin)}); !out) {
    return Fail(Wrap(out.error(), "the mod would not uninstall"));
  }
  return std::vector<std::string>{"Quorvel mode removed.", "Open sessions keep it until /reload-plugins or their next start."};
}

std::string Explain(const std::optional<Error>& err) {
  if (!err) return "";
  const std::string text = err->Message();
  // Matched on the message text, so an error that carries these words inside a longer message gets
  // the same advice.
  if (base::Contains(text, ErrNoClaude.message)) {
    return "Claude Code is not on this machine: install it (npm i -g @anthropic-ai/claude-code), then run this again";
  }
  return text;
}

}  // namespace qvl::mode
