// The QA engine: a working copy's QA configuration (`.quorvel/qa.yaml`) and
// recorded scenarios (`.quorvel/qa/scenarios/*.json`), their replay in a
// session of the runner's browser pool, the run reports
// (`.quorvel/qa/last.json`, `.quorvel/qa/history.jsonl`) and the `qvl qa`
// command. `qvl` and `qvl-runner` both link it, so the file formats live
// here and nowhere else.
//
//   auto cfg = qarun::LoadConfig(root);                 // ErrNoConfig when absent
//   auto [scenarios, problems] = qarun::LoadScenarios(root);
//   qarun::HTTPBrowser browser = qarun::DefaultBrowser();
//   qarun::Options o{.Root = root, .Env = "local"};
//   auto report = qarun::Run(ctx, browser, *cfg, scenarios, o);
//   (void)qarun::WriteReport(root, *report);
//
// Its routes, settings and limits, for the person who runs it: docs/qa.md.
#pragma once

#include <chrono>
#include <functional>
#include <iosfwd>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/base/json.hpp"
#include "platform/base/time.hpp"

namespace qvl::qarun {

// ---- Configuration and scenarios ----

// The working copy has no `.quorvel/qa.yaml`; compared by identity.
inline constexpr Sentinel ErrNoConfig{
    "this project has no .quorvel/qa.yaml yet: run `qvl qa init --url <address of your app>`"};

inline constexpr std::string_view kConfigFile = ".quorvel/qa.yaml";
inline constexpr std::string_view kScenarioDir = ".quorvel/qa/scenarios";
inline constexpr std::string_view kLastFile = ".quorvel/qa/last.json";
inline constexpr std::string_view kHistoryFile = ".quorvel/qa/history.jsonl";
inline constexpr std::string_view kShotDir = ".quorvel/qa/shots";

// One place the app runs.
struct Env {
  std::string URL;
  std::string Start;  // shell command that starts the app; may be empty
  bool Readonly = false;
};

// The QA configuration.
struct Config {
  std::map<std::string, Env> Envs;
  // Env names for display: "local" first, then ascending byte order.
  [[nodiscard]] std::vector<std::string> EnvNames() const;
};

// An element of the page, by role and accessible name, role, text or CSS.
struct Target {
  std::string Role, Name, Text, CSS;
  // The locator of the browser driver; "target is empty: ..." for none.
  [[nodiscard]] Result<std::string> Selector() const;
  // The display text: role «name», role, «text», or the CSS selector.
  [[nodiscard]] std::string String() const;
};

struct TypeStep {
  Target Into;
  std::string Text;
};

// One action or check; the first field set (in declaration order) counts.
struct Step {
  std::string Signin;
  std::string Goto;
  std::optional<Target> Click;
  std::optional<TypeStep> Type;
  std::string Press;
  int64_t Scroll = 0;
  std::string See;
  std::string Gone;
  std::string URL;
  std::string Do;
  std::map<std::string, std::string> Expect;

  // One line saying what the step does ("goto /login", "see «Thanks»").
  [[nodiscard]] std::string Label() const;
  // see, gone or url is set.
  [[nodiscard]] bool IsCheck() const;
};

struct Scenario {
  int64_t Version = 0;
  std::string Title;
  std::vector<std::string> Envs;  // empty: "local" alone
  bool Mutates = false;
  std::vector<Step> Steps;
  std::string File;  // set on load, relative to the root; never stored

  [[nodiscard]] bool RunsOn(std::string_view env) const;
  [[nodiscard]] bool Writes() const;
  [[nodiscard]] bool NeedsIDE() const;
  [[nodiscard]] int Checks() const;
};

// JSON forms of the records (keys in the file order, empty ones left out).
[[nodiscard]] base::Json ToJSON(const Scenario& s);
[[nodiscard]] base::Json ToJSON(const Step& s);
[[nodiscard]] base::Json ToJSON(const Target& t);
[[nodiscard]] base::Json ToJSON(const TypeStep& t);
[[nodiscard]] Result<Scenario> ScenarioFromJSON(const base::Json& j);

// The configuration of the working copy at `root`.
[[nodiscard]] Result<Config> LoadConfig(const std::string& root);
// Writes `.quorvel/qa.yaml` beneath `root` (a link that leads out of it is
// refused); refuses to replace one without `force`.
[[nodiscard]] Result<> WriteConfig(const std::string& root, const std::map<std::string, Env>& envs, bool force);
// The parsed configuration text (for readers of the same file elsewhere).
[[nodiscard]] Result<Config> ParseConfig(std::string_view text);

// Every scenario file that loads (sorted by File) and the problems of the
// others; never fails as a whole.
[[nodiscard]] std::pair<std::vector<Scenario>, std::vector<Error>> LoadScenarios(const std::string& root);
// Saves a recorded scenario (version 2, env local) under a fresh name
// "<prefix>-<slug>.json"; returns its path relative to the root.
[[nodiscard]] Result<std::string> SaveScenario(const std::string& root, std::string_view title,
                                               const std::vector<Step>& steps, std::string_view prefix);
// Writes `s` under a fresh name beneath `root`; the file is created
// exclusively, so a name taken meanwhile moves on to the next number. A
// scenario larger than LoadScenarios reads is refused.
[[nodiscard]] Result<std::string> WriteScenario(const std::string& root, Scenario s, std::string_view prefix);

// A file-name-safe form of a title (Unicode letters and numbers, "-").
[[nodiscard]] std::string Slug(std::string_view title);
// A safe site-relative path, or "".
[[nodiscard]] std::string SitePath(std::string_view text);

// ---- Scenarios from feedback notes ----

// One step a visitor's page recorded before a feedback note was sent. The
// first field set, in this order, is what the step was.
struct FeedbackStep {
  std::string Goto{};             // an address the visitor went to
  std::string URL{};              // the address the page showed then
  std::optional<Target> Click{};  // the element clicked
  std::string Error{};            // an error the page reported
};

// The `steps` of a note: a list (null: none) of objects whose fields are
// strings or null, `click` an object of them. Anything else does not
// decode, as a whole.
[[nodiscard]] Result<std::vector<FeedbackStep>> FeedbackStepsFromJSON(const base::Json& j);

// What a note's steps make: the scenario, why recorded steps were left
// out and what errors the page reported (also when the build failed),
// and the failure.
struct FeedbackBuild {
  Scenario Built{};
  std::vector<std::string> Notes{};
  std::optional<Error> Err{};
};
// The scenario that replays a visitor's steps (version 2, env local,
// mutating), starting on `page` when the steps do not open a page first.
[[nodiscard]] FeedbackBuild FeedbackScenario(std::string_view title, std::string_view page,
                                             const std::vector<FeedbackStep>& steps);
// ".quorvel/qa/scenarios/feedback-<note id>.json": one file per note.
[[nodiscard]] std::string FeedbackScenarioPath(std::string_view note_id);
// Writes `s` as the note's scenario file beneath `root`, replacing an
// earlier one; its path relative to the root.
[[nodiscard]] Result<std::string> WriteFeedbackScenario(const std::string& root, std::string_view note_id,
                                                        const Scenario& s);
// `s` with a check that the fixed page shows `see` and no longer shows
// `gone` appended (each only when not blank).
[[nodiscard]] Scenario WithFixCheck(Scenario s, std::string_view see, std::string_view gone);
// The scenario file `rel` beneath `root` (a link out is not followed).
[[nodiscard]] Result<Scenario> ReadScenarioFile(const std::string& root, std::string_view rel);

// ---- Run reports ----

struct Totals {
  int64_t Total = 0, Passed = 0, Failed = 0, Flaky = 0, Skipped = 0, DurationMs = 0;
};

struct Case {
  std::string ID, Target, Project, Suite, Title, Status;
  int64_t DurationMs = 0;
  std::string File;
  int64_t Line = 0;
  std::string Error, SkipReason, Screenshot, Video, VideoURL, Proof;
};

struct Report {
  int64_t Version = 1;
  std::string Env, Command;
  int64_t StartedAt = 0, FinishedAt = 0;
  std::vector<std::string> Targets;
  Totals Totals_;
  std::vector<Case> Cases;
  base::Json Missing = base::Json::array();

  // "3 passed · 1 failed · 4.2s".
  [[nodiscard]] std::string Summary() const;
};

[[nodiscard]] Totals TotalsOf(const std::vector<Case>& cases);
[[nodiscard]] base::Json ToJSON(const Totals& t);
[[nodiscard]] base::Json ToJSON(const Case& c);
[[nodiscard]] base::Json ToJSON(const Report& r);
[[nodiscard]] Result<Report> ReportFromJSON(const base::Json& j);
// Replaces last.json and appends one history line, both beneath `root`:
// a link in the working copy that leads out of it is refused.
[[nodiscard]] Result<> WriteReport(const std::string& root, const Report& r);
[[nodiscard]] Result<Report> LoadReport(const std::string& root);
// What an agent reads after "[qa:agent]".
[[nodiscard]] base::Json AgentDigest(const std::string& root, const Report& r);

// ---- The browser-pool client ----

// A session of the runner's browser pool, as the replay uses it.
class Browser {
 public:
  virtual ~Browser() = default;
  // One action ({"kind": "goto", "url": ...}); the page address after it.
  virtual Result<std::string> Act(const Context& ctx, const std::string& id, const base::Json& action) = 0;
  virtual Result<> Close(const Context& ctx, const std::string& id) = 0;
  virtual Result<std::string> Open(const Context& ctx, const std::string& owner, const std::string& purpose) = 0;
  virtual Result<std::string> Shot(const Context& ctx, const std::string& id) = 0;
  virtual Result<std::string> Text(const Context& ctx, const std::string& id) = 0;
  virtual Result<std::string> URL(const Context& ctx, const std::string& id) = 0;
};

// The Browser over the runner's /browser/sessions routes.
class HTTPBrowser : public Browser {
 public:
  std::string Base;   // without a trailing slash
  std::string Token;  // may be empty
  base::Duration Timeout = std::chrono::seconds(60);

  Result<std::string> Act(const Context& ctx, const std::string& id, const base::Json& action) override;
  Result<> Close(const Context& ctx, const std::string& id) override;
  Result<std::string> Open(const Context& ctx, const std::string& owner, const std::string& purpose) override;
  Result<std::string> Shot(const Context& ctx, const std::string& id) override;
  Result<std::string> Text(const Context& ctx, const std::string& id) override;
  Result<std::string> URL(const Context& ctx, const std::string& id) override;

  // One request: the answer body of a status below 400, else the runner's
  // reason. `{id}` in `path` becomes the session id as one escaped segment.
  Result<std::string> call(const Context& ctx, std::string_view method, std::string_view path,
                           const std::string& id, const base::Json* body);
};

// The client of this machine's runner (address and token as the runner
// door finds them, 60 s per request).
[[nodiscard]] HTTPBrowser DefaultBrowser();

// ---- Replay ----

// Time for the waits of the replay; tests put a fake in its place.
class Clock {
 public:
  virtual ~Clock() = default;
  [[nodiscard]] virtual std::chrono::steady_clock::time_point Now() = 0;
  // Waits `d`; true when `ctx` ended first.
  virtual bool Sleep(const Context& ctx, base::Duration d) = 0;
};
[[nodiscard]] Clock& SystemClock();

struct Options {
  std::string Root;
  std::string Env;       // "local" when empty
  std::string Scenario;  // query; empty: all
  std::string Owner;     // "agent:qa" when empty
  std::string Purpose;
  bool Keep = false;
  std::string Command;
  std::ostream* Out = nullptr;                  // progress; none drops it
  std::function<int64_t()> Now;                 // ms since the epoch
  Clock* Waits = nullptr;                       // the system clock when null
};

inline constexpr base::Duration kCheckWait = std::chrono::seconds(8);
inline constexpr base::Duration kCheckPoll = std::chrono::milliseconds(300);
// How long a see, gone or url check waits for the page: QVL_QA_CHECK_WAIT
// (a positive duration such as "20s"), read once per process, else
// kCheckWait.
[[nodiscard]] base::Duration CheckWait();
inline constexpr base::Duration kStartWait = std::chrono::seconds(180);

// Fills in the defaults of `o` (env "local", owner "agent:qa", the system
// time) and finds its env in `cfg`; an env that is not there is an error
// naming the ones that are.
[[nodiscard]] Result<const Env*> PrepareOptions(const Config& cfg, Options& o);

// Replays the matching scenarios in one lazily opened session.
[[nodiscard]] Result<Report> Run(const Context& ctx, Browser& browser, const Config& cfg,
                                 const std::vector<Scenario>& scenarios, Options o);

using StepCallback = std::function<void(size_t index, const Error* err, const Step& step)>;
[[nodiscard]] Result<> RunScenario(const Context& ctx, Browser& b, const std::string& id, const std::string& base,
                                   std::ostream* out, const StepCallback& cb, const Scenario& s,
                                   Clock& clock);
[[nodiscard]] Result<> RunStep(const Context& ctx, Browser& b, const std::string& id, const std::string& base,
                               const Step& step, Clock& clock);
// Polls `check` (satisfied, message) until it holds or 8 s passed.
[[nodiscard]] Result<> WaitFor(const Context& ctx, const std::function<std::pair<bool, std::string>()>& check,
                               Clock& clock);
[[nodiscard]] bool Matches(const Scenario& s, std::string_view query);
// The case of scenario `s` run against `target` ("site@<env>"), before it
// has an outcome.
[[nodiscard]] Case ScenarioCase(const Scenario& s, const std::string& target);
// Why scenario `s` is not run in environment `env` (read-only or not):
// it is for other environments, or it writes where nothing may be
// written; empty when it may run there.
[[nodiscard]] std::string EnvSkip(const Scenario& s, const std::string& env, bool readonly);
// RFC 3986 reference resolution.
[[nodiscard]] Result<std::string> Resolve(std::string_view base, std::string_view ref);
[[nodiscard]] std::string FirstLine(std::string_view text);
[[nodiscard]] bool ContainsFold(std::string_view text, std::string_view part);
[[nodiscard]] std::string SaveShot(const Context& ctx, Browser& b, const std::string& id, const std::string& root,
                                   const Scenario& s);

// Ends what EnsureUp started (nothing when the app was already up).
using StopFn = std::function<void()>;
// Brings the env's app up with its start command when it does not answer.
[[nodiscard]] Result<StopFn> EnsureUp(const Context& ctx, const std::string& root, const Env& env, std::ostream& out,
                                      Clock* clock = nullptr);
[[nodiscard]] bool Reachable(const Context& ctx, const std::string& address);

[[nodiscard]] std::string SigninTokenVar(std::string_view name);
[[nodiscard]] Result<std::string> SigninLink(const Context& ctx, const std::string& base, std::string_view name,
                                             const std::function<std::string(const std::string&)>& lookup);
[[nodiscard]] Result<std::string> SigninTarget(std::string_view base, std::string_view link);

// ---- Proofs ----
//
// A proof is a folder `.quorvel/qa/proofs/<id>/` holding `proof.json`, the
// replay page `index.html`, one picture per step under `steps/`, the film
// `flow.gif` and, for some, a recording. The runner's delivery lanes read
// the same folders, so the layout and the record's keys live here only.

inline constexpr std::string_view kProofDir = ".quorvel/qa/proofs";
// The largest proof.json read back; the delivery lanes read no more.
inline constexpr size_t kMaxProofFile = size_t{1} << 20;

struct ProofStep {
  int64_t N = 0;
  std::string Label;
  std::string Status;  // "passed", "failed" or "skipped"
  std::string Shot;    // relative to the proof folder ("steps/03.png"); may be empty
  std::string Error;
};

// Where a proof was attached.
struct Attachment {
  std::string To;  // "card:<key>", "feedback:<id>" or "work"
  std::string Ref;
  int64_t At = 0;  // ms since the epoch
};

// How to open the page.
struct ProofLink {
  std::string Kind;  // "file", or "cloud" with a videoUrl
  std::string Page;  // absolute path of index.html
  std::string App;   // "quorvel://file/<dir>/index.html"
  std::string Cloud;
};

// The record `proof.json` holds, fields in the file's key order.
struct Proof {
  int64_t Version = 1;
  std::string ID, Title, Scenario, Engine, Env, URL, Command;
  int64_t StartedAt = 0, FinishedAt = 0;
  std::string Verdict, Error;
  std::vector<ProofStep> Steps;
  std::string Video, VideoURL, Film;
  std::vector<Attachment> Attached;
  std::string Agent, Session;
  std::string Dir;  // ".quorvel/qa/proofs/<id>"
  ProofLink Link;

  // "passed · local · 3/3 steps passed", then " · " and the error.
  [[nodiscard]] std::string Summary() const;
};

[[nodiscard]] base::Json ToJSON(const ProofStep& s);
[[nodiscard]] base::Json ToJSON(const Attachment& a);
[[nodiscard]] base::Json ToJSON(const Proof& p);
[[nodiscard]] Result<Proof> ProofFromJSON(const base::Json& j);

// "20260302-140307-login-works": the start in local time and the title's
// slug cut to 40 characters.
[[nodiscard]] std::string ProofID(int64_t started_ms, std::string_view title);
// True for ".quorvel/qa/proofs/<one folder name>"; every other dir (an
// absolute path, "..", nested folders) leads outside the proofs.
[[nodiscard]] bool ProofDirOK(std::string_view dir);
// The one scenario a query names (blank: the only one there is).
[[nodiscard]] Result<const Scenario*> PickOne(const std::vector<Scenario>& scenarios, std::string_view query);
// "qvl qa prove --env <env> --scenario '<title>'" (quoted for a POSIX shell).
[[nodiscard]] std::string ProveCommand(std::string_view title, std::string_view env);

// Replays one scenario in a fresh browser session with a picture after
// every step, writes the film, the run report and the proof, and returns
// it. `title` replaces the scenario's title when not blank. A skipped
// proof opens no session and is still saved.
[[nodiscard]] Result<Proof> Prove(const Context& ctx, Browser& browser, const Config& cfg,
                                  const std::vector<Scenario>& scenarios, Options o, std::string_view title);
// Turns a run report of the project's own test layer (cases with
// screenshots, videos, cloud addresses) into a saved proof.
[[nodiscard]] Result<Proof> ProofFromReport(const std::string& root, std::string_view title, std::string_view command,
                                            const std::function<int64_t()>& now, const Report& rep);
// Writes proof.json and the page; fills `link`. A dir outside the proofs,
// or a record larger than kMaxProofFile, is refused before anything is
// written.
[[nodiscard]] Result<> SaveProof(const std::string& root, Proof& p);
// A saved proof by folder name, or by its path relative to the root when
// `id` holds "/". Anything leading outside the proofs is refused.
[[nodiscard]] Result<Proof> LoadProof(const std::string& root, std::string_view id);
// Every readable proof, newest first; none when there is no proof folder.
[[nodiscard]] Result<std::vector<Proof>> ListProofs(const std::string& root);
// What an agent reads about a proof (keys sorted, as a map encodes).
[[nodiscard]] base::Json ProofDigest(const std::string& root, const Proof& p);
[[nodiscard]] base::Json ToJSON(const ProofLink& l);
// Takes the lock of the proof folder `dir` (relative to the root): the file
// `.lock` made with exclusive create, waited for while it changes hands or
// its holder marks it, given up after 5 s in one writer's hands with no
// mark, taken over when it is more than 60 s old. Gives the function that
// releases it.
[[nodiscard]] Result<std::function<void()>> LockProof(const std::string& root, std::string_view dir);
// Called by the holder of the lock of `dir` between slow parts of its work:
// the writers waiting see it still moves and keep their place in line.
void MarkProofLock(const std::string& root, std::string_view dir);
// Sets how long LockProof waits on a lock that makes no progress before
// the proof counts as busy (5 s until set, at least 1 ms) and gives the
// wait it replaces, so a test can see a refusal without waiting out the
// default and then put it back.
std::chrono::milliseconds SetProofLockWait(std::chrono::milliseconds wait);

// Claims a fresh folder for a new proof `id` beneath the proofs with an
// exclusive mkdir; a name taken moves on to "<id>-2", "<id>-3"... Gives the
// id claimed.
[[nodiscard]] Result<std::string> ClaimProofFolder(const std::string& root, const std::string& id);

// ---- Frames added by hand ----

// The largest frame a caller hands in (32 MiB, exactly that is fine).
inline constexpr size_t kMaxFrame = size_t{32} << 20;

// One frame for AddShot.
struct ShotOptions {
  std::string Proof{};    // blank or "new", "latest", a proof id or a proof path
  std::string Title{};    // replaces the proof's title when not blank
  std::string Label{};    // blank: "frame <n>"
  std::string Verdict{};  // "passed" (blank) or "failed"
  std::string Image{};    // the picture's bytes
  std::string Ext{};      // with or without the dot; blank: told from the bytes
  std::string Agent{};    // recorded when not blank
  std::string Session{};  // recorded on every frame, blank included
  std::function<int64_t()> Now{};  // ms since the epoch; the system clock when empty
};

// Adds one frame as the next step of a proof, under the folder's lock, and
// rewrites the record, the page and the film. Gives the saved record.
[[nodiscard]] Result<Proof> AddShot(const std::string& root, ShotOptions o);
// The extension a frame is stored under: ".png", ".jpg" or ".webp".
[[nodiscard]] Result<std::string> ShotExt(std::string_view ext, std::string_view image);

// ---- The proof page, the film and the media set ----

// The replay page of `p`: every record field escaped for where it goes.
[[nodiscard]] std::string PageHTML(const Proof& p);
// Local time "2006-01-02 15:04:05" of ms since the epoch; "" for 0.
[[nodiscard]] std::string When(int64_t ms);
// The time from start to end rounded to a tenth of a second ("3.2s",
// "1m4.5s", "300ms"); "" unless start is before end.
[[nodiscard]] std::string Secs(int64_t start_ms, int64_t end_ms);

inline constexpr int kFilmWidth = 960;
inline constexpr int kFilmDelay = 150;      // hundredths of a second
inline constexpr int kFilmLastDelay = 300;  // the last frame's
// Writes `flow.gif` in the proof folder `dir` (relative to the root) from
// the step pictures `shots` (relative to that folder), through a
// temporary file and a rename; pictures that cannot be read or decoded
// are left out. "flow.gif", or "" when no picture was usable.
[[nodiscard]] Result<std::string> WriteFilm(const std::string& root, const std::string& dir,
                                            const std::vector<std::string>& shots);

struct MediaOrigin {
  std::string Source = "qa-proof";
  std::string Proof;
  int64_t Step = 0;
  std::string Task, Verdict;
};
[[nodiscard]] base::Json ToJSON(const MediaOrigin& o);
struct MediaText {
  std::string From, Text;
};
[[nodiscard]] base::Json ToJSON(const MediaText& t);
struct MediaCloud {
  std::string Key, Thumb;
};
[[nodiscard]] base::Json ToJSON(const MediaCloud& c);
// One picture of a proof as it leaves the machine.
struct MediaItem {
  int64_t V = 1;
  std::string ID, Set, Name, Kind = "image", Mime;
  int64_t W = 0, H = 0, Bytes = 0;
  std::string SHA256;
  MediaOrigin Origin;
  std::vector<MediaText> Text;
  std::optional<MediaCloud> Cloud;
  int64_t At = 0;
};
[[nodiscard]] base::Json ToJSON(const MediaItem& m);
// The item with the stored picture and its thumbnail.
struct MediaFrame {
  MediaItem Item;
  std::string Image, Thumb;
};

inline constexpr size_t kMaxStoredPicture = 65536;
inline constexpr size_t kMaxThumbnail = 20480;

// One media frame per step picture that reads and decodes.
[[nodiscard]] Result<std::vector<MediaFrame>> MediaFromProof(const std::string& root, std::string_view task,
                                                             const Proof& p);
// The picture as stored: a small JPEG unchanged, else re-encoded down the
// ladder of sides and qualities. The bytes and their type.
[[nodiscard]] Result<std::pair<std::string, std::string>> FrameBytes(std::string_view picture);
// A JPEG of at most 320 pixels a side and 20 KiB.
[[nodiscard]] Result<std::string> Thumbnail(std::string_view picture);

// Names of the media set.
[[nodiscard]] std::string MediaSlug(std::string_view text);
[[nodiscard]] std::string NamePrefix(std::string_view task, std::string_view title);
[[nodiscard]] std::string MediaName(std::string_view prefix, int64_t step, std::string_view label);
[[nodiscard]] std::string UniqueName(std::string_view name, const std::set<std::string>& used);

// ---- The command ----

// `qvl qa` with the words after "qa"; the exit code.
int Main(const std::vector<std::string>& words, std::ostream& out, std::ostream& err);

}  // namespace qvl::qarun
