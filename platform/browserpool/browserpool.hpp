// The runner's pool of browser sessions: Chromium windows that agents, the
// QA engine and the person drive through the runner.
//
// The pool numbers sessions (s1, s2, ...), keeps the machine's limit on
// open ones, remembers who has the wheel of each (an agent or the person),
// ties a session to a device preset and, when asked, to a named profile
// (profiles.hpp), records tapes of the steps taken in a session, and takes
// over browsers that already run on a loopback DevTools address. Every
// act, read and screenshot goes to the engine behind it, a `Driver`
// (chromium.hpp holds the one the runner uses).
//
//   auto profiles = std::make_shared<browserpool::Profiles>(root);
//   browserpool::Pool pool({.driver = std::make_shared<browserpool::PlaywrightDriver>(root),
//                           .max = 10,
//                           .profile = [root](std::string_view id) { return base::Join(root, id); },
//                           .profiles = profiles});
//   auto s = pool.Open(ctx, {.Owner = "agent:t1"});           // s->ID == "s1", 1280x800
//   auto after = pool.Act(ctx, s->ID, {.Kind = "goto", .URL = "http://127.0.0.1:8080/"});
//   auto shot = pool.Shot(ctx, s->ID);                          // JPEG bytes
//   (void)pool.Close(ctx, s->ID);                               // deletes its throwaway folder
//
// Lock order: the pool's lock, then the engine's; the engine never calls
// back into the pool, and page work runs outside both.
//
// Its routes, settings and limits, for the person who runs it: docs/browser.md.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/base/json.hpp"
#include "platform/base/time.hpp"

namespace qvl::browserpool {

using base::Json;

// Error values of the pool; the routes tell them apart with `Is`.
inline constexpr Sentinel ErrNoSession{"no such browser session"};
inline constexpr Sentinel ErrNoProfile{"no such browser profile"};
inline constexpr Sentinel ErrPoolFull{"browser pool is full"};
inline constexpr Sentinel ErrProfileBusy{"browser profile is in use"};
inline constexpr Sentinel ErrProfileNotShared{
    "browser profile is not shared with agents; the owner can share it in Browser: QOR tabs"};
inline constexpr Sentinel ErrProfileExists{"a browser profile with this name already exists"};
inline constexpr Sentinel ErrHumanHolds{"a person is driving this session, wait or ask before acting"};
inline constexpr Sentinel ErrNotInstalled{"browsers are not installed"};
inline constexpr Sentinel ErrNoPage{"no page to adopt"};
inline constexpr Sentinel ErrNotLoopback{"cdp address must be loopback (127.0.0.1, localhost or [::1])"};
// An act the pool will not run as asked: a goto to anything but an http or
// https address (or about:blank), a wait longer than an act may last.
inline constexpr Sentinel ErrBadAct{"browser act refused"};
// The page shows a JavaScript dialog (alert, confirm, prompt or
// beforeunload) and does nothing else until it is answered.
inline constexpr Sentinel ErrDialogOpen{"the page has a dialog open"};

// The longest pause a "wait" act may ask for: no act may take longer
// than the engine lets one page command take.
inline constexpr base::Duration kMaxWait = std::chrono::seconds(30);

// A point in CSS pixels of the viewport.
struct Point {
  double X = 0;  // JSON "x"
  double Y = 0;  // JSON "y"
};

// One open browser as callers see it (always a copy).
struct Session {
  std::string ID{};                 // "s%d"
  std::string Owner{};              // who asked for it
  std::string Purpose{};            // free text
  std::string URL{};                // last known page address
  std::string Step{};               // what the session did last
  std::string Status{};             // "idle" or "busy"
  base::Time Opened{};              // when it was made
  base::Time Touched{};             // last change of status, step or holder
  std::string Holder{};             // "agent" or "human"
  std::optional<Point> Cursor{};    // the last point acted on
  std::string CDP{};                // DevTools address, left out when empty
  bool Taping = false;            // a tape is recording
  std::string Device{};             // the device preset
  int Width = 0;                  // viewport, CSS pixels (0 when adopted)
  int Height = 0;
  std::string Profile{};            // named profile id, left out when empty
  bool Headed = false;            // the window is visible
  std::string Kind{};               // adopted only: the kind of browser
  std::string Label{};              // adopted only: the caller's label
  bool Adopted = false;           // it ran before and was adopted
};

// The body of an open request.
struct OpenRequest {
  std::string Owner{};
  std::string Purpose{};
  int Width = 0;
  int Height = 0;
  std::string Device{};   // a preset name
  std::string Profile{};  // a profile id, name or slug
  bool Headed = false;
  std::string By{};       // "human" when a person opens it
};

// The body of an adopt request.
struct AdoptRequest {
  std::string CDP{};
  std::string Label{};
  std::string Kind{};
  std::string Agent{};
  std::string Match{};    // text the page address must contain
  std::string Purpose{};
};

// One act on a page: Kind is "goto", "click", "type", "press", "scroll" or
// "wait". MS is milliseconds for "wait" and pixels for "scroll".
struct Act {
  std::string Kind{};
  std::string By{};
  std::string URL{};
  std::string Selector{};
  std::string Text{};
  std::string Key{};
  double X = 0;
  double Y = 0;
  int MS = 0;
};

// What a read reads: "text", "html" or "links".
using ReadKind = std::string;

// A screenshot.
struct Shot {
  std::string Data{};  // the image bytes (never JSON)
  std::string MIME{};
  int Width = 0;
  int Height = 0;
  base::Time TakenAt{};
};

// What the pool hands the engine's Open.
struct Options {
  std::string Profile{};  // user-data folder
  int Width = 0;
  int Height = 0;
  bool Mobile = false;
  bool Touch = false;
  double Scale = 0;
  std::string UserAgent{};
  bool Headed = false;
};

// Whether browsers can be had: `Present` when Chromium is there, `Path` the
// browsers folder, `About` a line for people.
struct Install {
  bool Present = false;
  std::string Path{};
  std::string About{};
};

// The element under a point (or the focused one), for tapes.
struct Described {
  std::string Role{};
  std::string Name{};
  std::string CSS{};
};

// What an act gave back: the page address after it and the point acted on.
struct ActResult {
  std::string URL{};
  std::optional<Point> At{};
};

// The browser engine. `URL` and `CDP` are called under the pool's lock and
// must answer from memory, without touching a page.
class Driver {
 public:
  virtual ~Driver() = default;
  [[nodiscard]] virtual Result<ActResult> Act(const Context& ctx, const std::string& id, const browserpool::Act& act) = 0;
  [[nodiscard]] virtual std::string CDP(const std::string& id) = 0;
  [[nodiscard]] virtual Result<> Close(const Context& ctx, const std::string& id) = 0;
  [[nodiscard]] virtual Result<> Open(const Context& ctx, const std::string& id, const Options& opts) = 0;
  [[nodiscard]] virtual Result<std::string> Read(const Context& ctx, const std::string& id, const ReadKind& kind) = 0;
  [[nodiscard]] virtual bool Ready() = 0;
  [[nodiscard]] virtual Result<browserpool::Shot> Shot(const Context& ctx, const std::string& id) = 0;
  [[nodiscard]] virtual std::string URL(const std::string& id) = 0;
};

// An engine that can take over a running browser: the address of the page
// taken over.
class Adopter {
 public:
  virtual ~Adopter() = default;
  [[nodiscard]] virtual Result<std::string> Adopt(const Context& ctx, const std::string& id,
                                                  const std::string& cdp, const std::string& match) = 0;
};

// An engine that can describe the element at a point (or the focused one).
class Describer {
 public:
  virtual ~Describer() = default;
  [[nodiscard]] virtual Result<Described> Describe(const std::string& id, std::optional<Point> at) = 0;
};

class DevToolsServer;

// An engine whose launched browsers the runner's DevTools doors can serve
// (devtools_door.hpp): the surface of the session's browser.
class DevToolsOpener {
 public:
  virtual ~DevToolsOpener() = default;
  [[nodiscard]] virtual Result<std::shared_ptr<DevToolsServer>> DevTools(const std::string& id) = 0;
};

// Installs browsers and tells whether they are there.
class Installer {
 public:
  virtual ~Installer() = default;
  [[nodiscard]] virtual Result<> Install() = 0;
  [[nodiscard]] virtual browserpool::Install Status() = 0;
};

class Profiles;

// One recorded step of a tape, in the shape of the QA scenarios' steps.
struct TapeTarget {
  std::string Role{};
  std::string Name{};
  std::string Text{};
  std::string CSS{};
  bool operator==(const TapeTarget&) const = default;
  [[nodiscard]] bool Empty() const { return Role.empty() && Name.empty() && Text.empty() && CSS.empty(); }
};
struct TapeType {
  TapeTarget Into{};
  std::string Text{};
};
struct TapeStep {
  std::string Goto{};
  std::optional<TapeTarget> Click{};
  std::optional<TapeType> Type{};
  std::string Press{};
  int Scroll = 0;
  std::string See{};
  std::string URL{};
};

// How the pool is made.
struct PoolConfig {
  std::shared_ptr<Driver> driver{};
  int max = 10;
  // The throwaway user-data folder of a session without a named profile.
  std::function<std::string(std::string_view id)> profile{};
  std::shared_ptr<Profiles> profiles{};  // may be null
  std::function<base::Time()> now{};     // null: the wall clock
  // How long a taped click or Enter waits for the page to settle.
  base::Duration settle = std::chrono::milliseconds(600);
  // Ends when the runner stops: every open, act, read and screenshot in
  // flight ends with it, whatever its request's own context does.
  Context life = Context::Background();
};

class Pool {
 public:
  explicit Pool(PoolConfig cfg);
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Opens a new session (see the checks in the order of the .cpp).
  [[nodiscard]] Result<Session> Open(const Context& ctx, const OpenRequest& req);
  // Takes over a running browser on a loopback DevTools address; never
  // counted against the limit.
  [[nodiscard]] Result<Session> Adopt(const Context& ctx, const AdoptRequest& req);
  // Gives the wheel to "human" (exactly) or else to "agent".
  [[nodiscard]] Result<Session> Hold(const std::string& id, std::string_view by);
  // One act; refused with ErrHumanHolds while a person holds the session
  // and the act's `By` is not "human".
  [[nodiscard]] Result<Session> Act(const Context& ctx, const std::string& id, const browserpool::Act& act);
  [[nodiscard]] Result<std::string> Read(const Context& ctx, const std::string& id, const ReadKind& kind);
  [[nodiscard]] Result<browserpool::Shot> Shot(const Context& ctx, const std::string& id);
  // Opens a headed session on a named profile, held by the person, and
  // goes to `address` when it is not empty.
  [[nodiscard]] Result<Session> SignIn(const Context& ctx, std::string_view ref, const std::string& address);
  // Every session, oldest first.
  [[nodiscard]] std::vector<Session> List();
  [[nodiscard]] Result<Session> Get(const std::string& id);
  [[nodiscard]] Result<> Close(const Context& ctx, const std::string& id);
  void CloseAll(const Context& ctx);
  [[nodiscard]] int Max();
  // Values below 1 are ignored.
  void SetMax(int n);
  [[nodiscard]] bool Ready();
  [[nodiscard]] browserpool::Install Install();
  [[nodiscard]] Result<> InstallBrowsers();
  // The DevTools surface of a session's browser, for a door to serve.
  [[nodiscard]] Result<std::shared_ptr<DevToolsServer>> DevTools(const std::string& id);
  // The profile store, or null.
  [[nodiscard]] std::shared_ptr<Profiles> ProfileStore() const { return profiles_; }

  // Tapes.
  [[nodiscard]] Result<Session> StartTape(const std::string& id);
  [[nodiscard]] Result<std::vector<TapeStep>> StopTape(const std::string& id);
  // The count of recorded steps, or -1 when no tape is kept for the id.
  [[nodiscard]] int TapeSteps(const std::string& id);

 private:
  struct TapeBefore {
    bool taping = false;
    TapeTarget target;
    std::string url;
    std::optional<std::string> text;
  };
  [[nodiscard]] Result<Session> openLocked(const Context& ctx, const OpenRequest& req);
  [[nodiscard]] Result<> mark(const std::string& id, std::string_view status, std::string_view step);
  void forget(const std::string& id);
  void release(const Session& s);
  [[nodiscard]] Session copyWithURL(Session& s);
  TapeBefore beforeTaped(const Context& ctx, const std::string& id, const browserpool::Act& act);
  void afterTaped(const Context& ctx, const std::string& id, const std::string& after_url, const browserpool::Act& act,
                  const TapeBefore& before);
  [[nodiscard]] Installer& installer();

  std::shared_ptr<Driver> driver_;
  Context life_;
  std::function<std::string(std::string_view)> profile_;
  std::shared_ptr<Profiles> profiles_;
  std::function<base::Time()> now_;
  base::Duration settle_;
  std::unique_ptr<Installer> system_installer_;

  std::mutex mu_;
  int max_;
  int seq_ = 0;
  std::map<std::string, Session> sessions_;
  std::vector<std::string> order_;
  std::map<std::string, std::vector<TapeStep>> tapes_;
};

// The normalised loopback DevTools address, or an ErrNotLoopback form.
[[nodiscard]] Result<std::string> LoopbackCDP(std::string_view address);

// Whether a goto may open `url`: an http or https address with a host, or
// exactly about:blank (letter case aside). Anything else (file:, chrome:,
// data:, javascript:, view-source:, an address with blanks or control
// characters the browser would strip first) is an ErrBadAct form. The
// browser runs as the runner's user, so a goto must never reach its files
// or its settings.
[[nodiscard]] Result<> GotoAllowed(std::string_view url);
// Whether a wait act's pause fits in an act's time limit (kMaxWait).
[[nodiscard]] Result<> WaitAllowed(int ms);

// Removes the throwaway folders ("s" and a number) that sessions of an
// earlier runner left in `root` after it was killed: the ones no live
// browser still holds (Chromium's lock in the folder names a running
// process of this machine). A folder of another name, a link, and every
// profile stay. What the dead browsers left in the temporary folder goes
// with them, and so does that of every profile in `root`/profiles whose
// lock names a dead process (ClearSingleton of singleton.hpp). The names
// of the session folders removed.
[[nodiscard]] std::vector<std::string> SweepSessionFolders(const std::string& root);

// A device preset resolved from an open request.
struct DeviceSpec {
  std::string name{};
  int width = 0;
  int height = 0;
  bool mobile = false;
  bool touch = false;
  double scale = 1;
  std::string userAgent{};
};
// The preset, size and settings an open request asks for.
[[nodiscard]] Result<DeviceSpec> ResolveDevice(const OpenRequest& req);

// The machine's browser-session limit: `browserSessions` of limits.json
// in `product_home` when positive, else QUORVEL_BROWSER_SESSIONS (Go
// integer syntax), else 10; a value below 1 becomes 10.
[[nodiscard]] int SessionLimit(const std::string& product_home);

// The step label of an act.
[[nodiscard]] std::string StepLabel(const Act& act);
// The path and query of an address ("/inbox?q=1"); other text unchanged.
[[nodiscard]] std::string PathOf(std::string_view address);
// The first line of `now_text` (trimmed, 3 to 80 characters) that was not a
// line of `old_text`; empty when none.
[[nodiscard]] std::string NewLine(std::string_view old_text, std::string_view now_text);

// JSON forms.
[[nodiscard]] Json ToJSON(const Point& p);
[[nodiscard]] Json ToJSON(const Session& s);
[[nodiscard]] Json ToJSON(const Install& i);
[[nodiscard]] Json ToJSON(const TapeTarget& t);
[[nodiscard]] Json ToJSON(const TapeStep& s);
[[nodiscard]] Json ToJSON(const Act& a);
[[nodiscard]] Result<> FromJSON(const Json& j, OpenRequest& out);
[[nodiscard]] Result<> FromJSON(const Json& j, AdoptRequest& out);
[[nodiscard]] Result<> FromJSON(const Json& j, Act& out);

}  // namespace qvl::browserpool
