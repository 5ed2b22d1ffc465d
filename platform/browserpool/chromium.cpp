/*
 * Drives Chromium over the DevTools protocol for browser sessions kept by id. Open starts the
 * recorded executable on a pipe and Adopt connects to a browser that already runs; both build a
 * Tab, let attach bind it to a page, and only then enter it in the driver's maps. Act, Read, Shot
 * and Describe look the Tab up and send page commands through call(), while the listener set by
 * attach records addresses, loaded documents and dialogs as events arrive. Two locks share the
 * state: mu_ for the driver's maps and doors, Tab::mu for a page's load and dialog state, and
 * neither is taken while the other is held. Close removes the session first and then detaches from
 * an adopted browser, or quits and reaps a launched one.
 */
#include "platform/browserpool/chromium.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "platform/base/base64.hpp"
#include "platform/base/files.hpp"
#include "platform/base/log.hpp"
#include "platform/base/text.hpp"
#include "platform/base/crypto.hpp"
#include "platform/browserpool/devtools.hpp"
#include "platform/browserpool/devtools_door.hpp"
#include "platform/browserpool/singleton.hpp"
#include "platform/net/client.hpp"
#include "platform/net/http.hpp"
#include "platform/net/server.hpp"
#include "platform/net/websocket.hpp"
#include "platform/proc/proc.hpp"

namespace qvl::browserpool {

using namespace std::chrono_literals;

namespace {

// The name must begin with "chromium", because chromiumFolders() looks only at such folders and
// would otherwise pass over the record that Install writes.
constexpr std::string_view kRecordFolder = "chromium-system";
constexpr std::string_view kRecordFile = "executable";
constexpr base::Duration kCallLimit = 30s;
// gotoURL spends this limit twice, once on the answer to Page.navigate and once on the wait for
// the document, so one goto can last about 60 seconds.
constexpr base::Duration kNavigationLimit = 30s;

bool executable(const std::string& path) { return !path.empty() && ::access(path.c_str(), X_OK) == 0; }

// The part of a launch's log worth putting into an error.
std::string logTail(const std::string& path) {
  // A log that can't be read gives an empty tail, and the caller then reports its error without
  // one.
  auto data = base::ReadFileLimit(path, 1 << 20);
  if (!data) return {};
  std::string text = base::TrimSpace(*data);
  // Keeps the end, since the last lines before an exit are the likeliest to tell its reason. The
  // cut counts bytes: of 1000 bytes, those from 400 on stay.
  if (text.size() > 600) text = text.substr(text.size() - 600);
  return text;
}

// The key Chromium's input layer needs for a key name.
struct KeyDef {
  // The value the page sees as KeyboardEvent.key.
  std::string key;
  // The physical key as KeyboardEvent.code names it, on a US layout; empty for a character that
  // has no entry here.
  std::string code;
  // The Windows virtual key code, 0 when none is known.
  int keyCode = 0;
  // What the key types; empty for keys that insert nothing, which keyEvent then sends as raw key
  // presses.
  std::string text;
};

// Looks the name up among the named keys first and then takes a single character as itself. A
// longer name that isn't in the table gives nullopt, which press() reports as an unknown key.
std::optional<KeyDef> keyDef(std::string_view name) {
  struct Named {
    std::string_view name;
    std::string_view code;
    int keyCode;
    std::string_view text;
  };
  static constexpr Named kNamed[] = {
      {"Enter", "Enter", 13, "\r"},       {"Tab", "Tab", 9, ""},
      {"Backspace", "Backspace", 8, ""},  {"Delete", "Delete", 46, ""},
      {"Escape", "Escape", 27, ""},       {"ArrowLeft", "ArrowLeft", 37, ""},
      {"ArrowUp", "ArrowUp", 38, ""},     {"ArrowRight", "ArrowRight", 39, ""},
      {"ArrowDown", "ArrowDown", 40, ""}, {"Home", "Home", 36, ""},
      {"End", "End", 35, ""},             {"PageUp", "PageUp", 33, ""},
      {"PageDown", "PageDown", 34, ""},   {"Insert", "Insert", 45, ""},
      {"Space", "Space", 32, " "},        {"Shift", "ShiftLeft", 16, ""},
      {"Control", "ControlLeft", 17, ""}, {"Alt", "AltLeft", 18, ""},
      {"Meta", "MetaLeft", 91, ""},       {"F1", "F1", 112, ""},
      {"F2", "F2", 113, ""},              {"F3", "F3", 114, ""},
      {"F4", "F4", 115, ""},              {"F5", "F5", 116, ""},
      {"F6", "F6", 117, ""},              {"F7", "F7", 118, ""},
      {"F8", "F8", 119, ""},              {"F9", "F9", 120, ""},
      {"F10", "F10", 121, ""},            {"F11", "F11", 122, ""},
      {"F12", "F12", 123, ""},
  };
  for (const auto& n : kNamed) {
    if (n.name == name) {
      // The table's name for the space bar is a word, but a page expects the key value to be the
      // blank itself.
      std::string key = n.name == "Space" ? " " : std::string(n.name);
      return KeyDef{key, std::string(n.code), n.keyCode, std::string(n.text)};
    }
  }
  // Counts characters and not bytes, so a letter outside ASCII still passes as one key.
  if (base::RuneCount(name) != 1) return std::nullopt;
  KeyDef d{std::string(name), "", 0, std::string(name)};
  // A character of several UTF-8 bytes leaves c at 0 and matches no branch below: it keeps an
  // empty code and key code 0, and types through its text alone.
  const char c = name.size() == 1 ? name[0] : 0;
  // Virtual key codes don't tell case apart, so 'a' is sent as 97 - 97 + 65 = 65, the code of 'A',
  // with "KeyA" as its code; the case survives in key and text.
  if (c >= 'a' && c <= 'z') {
    d.code = std::string("Key") + static_cast<char>(c - 'a' + 'A');
    d.keyCode = c - 'a' + 'A';
  } else if (c >= 'A' && c <= 'Z') {
    d.code = std::string("Key") + c;
    d.keyCode = c;
  } else if (c >= '0' && c <= '9') {
    d.code = std::string("Digit") + c;
    d.keyCode = c;
  } else if (c == ' ') {
    d.code = "Space";
    d.keyCode = 32;
  }
  return d;
}

// The modifier mask of the DevTools input commands. The bits add up, so Control with Shift is 2 +
// 8 = 10. A result of 0 means the name is no modifier, and press() relies on that to refuse it as
// a prefix.
int modifierBit(std::string_view name) {
  if (name == "Alt") return 1;
  if (name == "Control") return 2;
  if (name == "Meta") return 4;
  if (name == "Shift") return 8;
  return 0;
}

// A parsed selector.
struct Selector {
  enum class Kind { kCSS, kRole, kText } kind = Kind::kCSS;
  std::string css;
  std::string role;
  // The accessible name a role selector asks for; nullopt accepts the first element with the role,
  // whatever its name.
  std::optional<std::string> name;
  std::string text;
  // Used by text selectors: true when the text was quoted, which asks for the whole text in its
  // own case instead of a part in any case.
  bool exact = false;
};

// Reads a quoted value at the start of `s` ("..." as JSON, or '...').
std::optional<std::string> quotedAt(std::string_view s, size_t* used) {
  // `used` is written only when a value is returned, and then holds the number of bytes read, both
  // quotes included.
  if (s.empty()) return std::nullopt;
  if (s[0] == '"') {
    size_t end = 0;
    // DecodeFirst reads one JSON value and reports where it ends, so what follows the closing
    // quote, such as the bracket of a role selector, doesn't spoil the parse.
    auto j = base::DecodeFirst(s, s.size() + 1, &end);
    if (!j || !j->is_string()) return std::nullopt;
    *used = end;
    return j->as_string();
  }
  if (s[0] == '\'') {
    // Single quotes know no escapes: the next one ends the value. For 'Save' the closing quote is
    // at 5, so used becomes 6 and the value is the four characters from 1.
    const size_t close = s.find('\'', 1);
    if (close == std::string_view::npos) return std::nullopt;
    *used = close + 1;
    return std::string(s.substr(1, close - 1));
  }
  return std::nullopt;
}

// The prefix chooses the kind, and a selector without a known prefix is taken as CSS. CSS isn't
// checked here; the page throws on a bad one when findOnce runs it.
Result<Selector> parseSelector(std::string_view raw) {
  Selector s;
  if (raw.starts_with("css=")) {
    s.css = std::string(raw.substr(4));
    return s;
  }
  if (raw.starts_with("text=")) {
    s.kind = Selector::Kind::kText;
    std::string_view rest = raw.substr(5);
    size_t used = 0;
    // Without a readable quoted value the whole rest is the text, so an unclosed quote becomes
    // part of what is searched for.
    if (auto q = quotedAt(rest, &used)) {
      s.text = *q;
      s.exact = true;
    } else {
      s.text = std::string(rest);
    }
    return s;
  }
  if (raw.starts_with("role=")) {
    s.kind = Selector::Kind::kRole;
    std::string_view rest = raw.substr(5);
    const size_t br = rest.find('[');
    // With no bracket br is npos and substr takes all of rest. From role=button[name="Save"] the
    // role is "button" and the name "Save"; from role=button the name stays unset.
    s.role = base::TrimSpace(rest.substr(0, br));
    if (br != std::string_view::npos) {
      std::string_view attr = rest.substr(br + 1);
      // The name is the one attribute understood. Others are refused, since dropping them silently
      // would match elements the caller meant to exclude.
      if (!attr.starts_with("name=")) return Failf("unsupported role selector {}", base::Quote(raw));
      attr.remove_prefix(5);
      size_t used = 0;
      auto q = quotedAt(attr, &used);
      if (!q) return Failf("unsupported role selector {}", base::Quote(raw));
      s.name = *q;
    }
    if (s.role.empty()) return Failf("unsupported role selector {}", base::Quote(raw));
    return s;
  }
  s.css = std::string(raw);
  return s;
}

// Finds the smallest element whose text matches, in document order.
constexpr std::string_view kTextFinder = R"JS((sel) => {
  const norm = (s) => (s || '').replace(/\s+/g, ' ').trim();
  const want = sel.exact ? norm(sel.text) : norm(sel.text).toLowerCase();
  const textOf = (el) => {
    if (el.tagName === 'INPUT' && ['button', 'submit', 'reset'].includes((el.type || '').toLowerCase())) return norm(el.value);
    return norm(el.innerText !== undefined ? el.innerText : el.textContent);
  };
  const match = (el) => { const t = textOf(el); return sel.exact ? t === want : t.toLowerCase().includes(want); };
  const skip = new Set(['SCRIPT', 'STYLE', 'HEAD', 'NOSCRIPT', 'TEMPLATE']);
  const all = document.body ? document.body.querySelectorAll('*') : [];
  for (const el of all) {
    if (skip.has(el.tagName) || !match(el)) continue;
    let inner = false;
    for (const c of el.children) { if (!skip.has(c.tagName) && match(c)) { inner = true; break; } }
    if (!inner) return el;
  }
  return null;
})JS";

// Runs with the element as `this`. The page may have removed the element since it was found, hence
// the isConnected test. An element outside the viewport still counts as visible, as kCentre
// scrolls it into view before a click.
constexpr std::string_view kVisible = R"JS(function() {
  if (!this.isConnected) return false;
  const r = this.getBoundingClientRect();
  const s = getComputedStyle(this);
  return r.width > 0 && r.height > 0 && s.visibility !== 'hidden' && s.display !== 'none';
})JS";

// Scrolling must be instant: under a smooth scroll the box would be measured while still moving
// and the click would miss. The result is in viewport coordinates, which mouse events use too; a
// box with left 100 and width 50 gives x = 125.
constexpr std::string_view kCentre = R"JS(function() {
  this.scrollIntoView({block: 'center', inline: 'center', behavior: 'instant'});
  const r = this.getBoundingClientRect();
  return [r.left + r.width / 2, r.top + r.height / 2];
})JS";

// Selects the present content so that the text inserted next replaces it instead of joining it. A
// SELECT is focused only, and any other element that can't be edited throws, which Act returns as
// the error of the type step.
constexpr std::string_view kFocusSelect = R"JS(function() {
  this.focus();
  const tag = this.tagName;
  if (tag === 'INPUT' || tag === 'TEXTAREA') {
    this.select();
  } else if (this.isContentEditable) {
    const range = document.createRange();
    range.selectNodeContents(this);
    const sel = window.getSelection();
    sel.removeAllRanges();
    sel.addRange(range);
  } else if (tag !== 'SELECT') {
    throw new Error('Element is not an <input>, <textarea> or [contenteditable] element');
  }
  return true;
})JS";

// A value set by script raises no events of its own, so input and change are dispatched by hand;
// otherwise a page that mirrors its fields in script would keep the old text.
constexpr std::string_view kClear = R"JS(function() {
  if (this.tagName === 'INPUT' || this.tagName === 'TEXTAREA') this.value = ''; else this.textContent = '';
  this.dispatchEvent(new Event('input', {bubbles: true}));
  this.dispatchEvent(new Event('change', {bubbles: true}));
  return true;
})JS";

// An expression that calls itself, so evaluate can run it as it stands. The href property gives
// the resolved absolute address, where the attribute could be relative. The list ends after 200
// links to bound the answer.
constexpr std::string_view kLinks = R"JS((() => {
  const out = [];
  const links = document.querySelectorAll('a[href]');
  for (let i = 0; i < links.length && i < 200; i++) out.push((links[i].innerText || '').trim() + ' : ' + links[i].href);
  return out.join('\n');
})())JS";

// Describes the element at a point, or the focused one when pt is null, moving up to the nearest
// interactive ancestor so that an icon inside a button is reported as the button. The name is the
// first non-empty candidate, cut to 80 characters; what was typed into a text field isn't among
// them. Without an id the CSS path has at most four levels, such as nav > a:nth-of-type(3) for a
// third link, so it need not be unique.
constexpr std::string_view kDescribe = R"JS((pt) => {
  let el = pt ? document.elementFromPoint(pt.x, pt.y) : document.activeElement;
  if (!el || el === document.body || el === document.documentElement) return null;
  const hit = el.closest('a[href],button,input,select,textarea,summary,label,[role],[onclick],[tabindex]') || el;
  const tag = hit.tagName.toLowerCase();
  const type = (hit.getAttribute('type') || '').toLowerCase();
  let role = hit.getAttribute('role') || '';
  if (!role) {
    if (tag === 'a' && hit.hasAttribute('href')) role = 'link';
    else if (tag === 'button' || (tag === 'input' && ['button', 'submit', 'reset'].includes(type))) role = 'button';
    else if (tag === 'input' && (type === 'checkbox' || type === 'radio')) role = type;
    else if (tag === 'input' && type === 'search') role = 'searchbox';
    else if (tag === 'input' || tag === 'textarea') role = 'textbox';
    else if (tag === 'select') role = 'combobox';
    else if (/^h[1-6]$/.test(tag)) role = 'heading';
    else if (tag === 'img') role = 'img';
  }
  const clean = (s) => (s || '').replace(/\s+/g, ' ').trim().slice(0, 80);
  const names = [];
  names.push(hit.getAttribute('aria-label'));
  const by = hit.getAttribute('aria-labelledby');
  if (by) names.push(by.split(/\s+/).map((id) => { const e = document.getElementById(id); return e ? e.innerText : ''; }).join(' '));
  if (hit.id) { const l = document.querySelector('label[for="' + CSS.escape(hit.id) + '"]'); if (l) names.push(l.innerText); }
  if (tag !== 'label') { const l = hit.closest('label'); if (l) names.push(l.innerText); }
  if (tag === 'input' || tag === 'textarea') names.push(hit.getAttribute('placeholder'));
  if (tag === 'img') names.push(hit.getAttribute('alt'));
  if (tag === 'input' && ['button', 'submit', 'reset'].includes(type)) names.push(hit.value);
  if (tag !== 'input' && tag !== 'textarea' && tag !== 'select') names.push(hit.innerText);
  names.push(hit.getAttribute('title'));
  let name = '';
  for (const n of names) { const c = clean(n); if (c) { name = c; break; } }
  let css = '';
  if (hit.id) {
    css = '#' + CSS.escape(hit.id);
  } else {
    const parts = [];
    for (let e = hit; e && e.nodeType === 1 && parts.length < 4; e = e.parentElement) {
      let part = e.tagName.toLowerCase();
      const p = e.parentElement;
      if (p) {
        const same = Array.from(p.children).filter((c) => c.tagName === e.tagName);
        if (same.length > 1) part += ':nth-of-type(' + (same.indexOf(e) + 1) + ')';
      }
      parts.unshift(part);
    }
    css = parts.join(' > ');
  }
  return {role: role, name: name, css: css};
})JS";

}  // namespace

// ---------------------------------------------------------------- install

std::string BrowsersFolder() {
  if (auto p = proc::LookupEnv("PLAYWRIGHT_BROWSERS_PATH"); p && !p->empty()) return *p;
  // A relative XDG_CACHE_HOME is ignored, as the XDG rules ask, because it would point elsewhere
  // with each working directory. Without a home folder the result is itself relative, under
  // .cache.
  std::string cache = proc::Getenv("XDG_CACHE_HOME");
  if (cache.empty() || !base::IsAbs(cache)) {
    auto home = base::UserHomeDir();
    cache = home ? base::Join(*home, ".cache") : std::string(".cache");
  }
  return base::Join(cache, "ms-playwright");
}

namespace {
// The folders of the browsers folder whose names begin with "chromium".
std::vector<std::string> chromiumFolders() {
  std::vector<std::string> out;
  const std::string root = BrowsersFolder();
  auto entries = base::ReadDir(root);
  // A browsers folder that is missing or can't be read counts as empty, which leads callers to
  // "not installed" instead of to an error.
  if (!entries) return out;
  for (const auto& e : *entries) {
    if (e.is_dir && e.name.starts_with("chromium")) out.push_back(base::Join(root, e.name));
  }
  return out;
}
}  // namespace

// Takes the first usable executable, trying in each folder the path Install recorded and then the
// places where a Playwright download keeps its browser. It looks at the disk on each call, so
// Ready, Status and Open notice at once when the browser is removed. An empty result means none
// was found.
std::string RecordedChromium() {
  for (const auto& dir : chromiumFolders()) {
    if (auto rec = base::ReadFileLimit(base::Join(dir, kRecordFile), 4096)) {
      // Install ends the record with a newline, which has to go before the path is tested. A stale
      // or relative record is passed over and the search goes on.
      const std::string path = base::TrimSpace(*rec);
      if (base::IsAbs(path) && executable(path)) return path;
    }
    for (const char* inner : {"chrome-linux/chrome", "chrome-linux64/chrome"}) {
      const std::string path = base::Join(dir, inner);
      if (executable(path)) return path;
    }
  }
  return {};
}

// Finds the system's browser on the PATH and records where it is; RecordedChromium reads that
// record later. Running it again simply replaces the record, for example after the package has
// moved its executable.
Result<> SystemInstaller::Install() {
  std::string exe;
  for (const char* name : {"chromium", "chromium-browser"}) {
    if (auto p = proc::LookPath(name)) {
      exe = *p;
      break;
    }
  }
  if (exe.empty()) {
    return Failf("Chromium is not on this machine: install Debian's chromium package (scripts/setup.sh does), "
                 "then try again");
  }
  const std::string dir = base::Join(BrowsersFolder(), kRecordFolder);
  if (auto r = base::MkdirAll(dir, 0700); !r) return Fail(Wrap(r.error(), "record chromium"));
  // The atomic write keeps a concurrent RecordedChromium from reading half a path.
  if (auto r = base::WriteFileAtomic(base::Join(dir, kRecordFile), exe + "\n", 0600); !r) {
    return Fail(Wrap(r.error(), "record chromium"));
  }
  return Ok();
}

browserpool::Install SystemInstaller::Status() {
  // Path names the browsers folder, not the executable; presence is judged by whether an
  // executable is found now.
  return {.Present = !RecordedChromium().empty(),
          .Path = BrowsersFolder(),
          .About = "the system's Chromium (Debian's chromium package), driven by the runner's own DevTools client; "
                   "nothing is downloaded"};
}

// ---------------------------------------------------------------- the engine

// A JavaScript dialog a page shows.
struct Dialog {
  std::string type;     // alert, confirm, prompt or beforeunload
  std::string message;  // its text, cut to a few hundred characters
};

// What one session holds. Commands and event callbacks run on different threads: mu guards loaded,
// dialog, dialogs, on_dialog and next_watch, while the connection, target and session are set
// before the session is registered. Methods hold the Tab by shared_ptr, so Close can drop it from
// the map while a command still runs.
struct PlaywrightDriver::Tab {
  std::shared_ptr<devtools::Conn> conn;
  std::string session;  // the flat DevTools session of the page
  std::string target;   // the page's target id, also its main frame's id
  // Empty for an adopted browser, which this driver neither kills nor reaps.
  std::optional<proc::Child> child;
  // A launched browser's user-data folder.
  std::string folder;
  // Set once Close asks the browser to quit: the end of its pipe is then
  // the browser going as asked, which Close waits for itself.
  std::atomic<bool> closing{false};
  // The browser has ended and its singleton was cleared.
  std::once_flag ended;
  // True when Adopt connected to a browser that was already running; Close then only detaches from
  // it.
  bool adopted = false;
  // The address Adopt was given, which CDP() hands back unchanged.
  std::string cdp;
  // The size of the page as Open set it. It stays 0 for an adopted browser, which makes Shot ask
  // the page.
  int width = 0;
  int height = 0;
  int listener = 0;
  // A launched browser's DevTools surface and the secret of its door.
  std::shared_ptr<DevToolsServer> devtools;
  // Made by Open and left empty for an adopted browser; the door handler skips sessions with an
  // empty secret.
  std::string secret;
  std::mutex mu;
  // Signalled when a document is loaded, when a dialog opens and when the waiting request ends;
  // gotoURL waits on it.
  std::condition_variable cv;
  std::set<std::string> loaded;  // loaders whose document's content is loaded
  std::optional<Dialog> dialog;  // the dialog the page shows now
  uint64_t dialogs = 0;          // how many the page has opened
  // What ends the page commands in flight when a dialog opens.
  std::map<int, std::function<void()>> on_dialog;
  // Gives each command in flight its own key in on_dialog, so that commands running side by side
  // remove only their own entry.
  int next_watch = 0;

  std::optional<Dialog> openDialog() {
    std::lock_guard lock(mu);
    return dialog;
  }
};

namespace {

using Tab = PlaywrightDriver::Tab;

// Once the launched browser of `t` has ended and was reaped, clears what
// it left of its singleton: a killed browser leaves its folder in the
// temporary folder and stale links in its profile, and nothing else would
// ever remove them.
void browserEnded(Tab& t) {
  // Close, the failure path of Open and browserGone can each get here for the same browser,
  // perhaps at once, so the clearing runs a single time. Call it only after the child was reaped:
  // its pid is passed on as that of an ended process.
  std::call_once(t.ended, [&] {
    if (!t.child || t.folder.empty()) return;
    auto cleared = ClearSingleton(t.folder, {.ended = t.child->Pid()});
    // A held singleton isn't worth a log line: another live browser uses the folder now, and what
    // is there belongs to it.
    if (!cleared && !Is(cleared.error(), ErrSingletonHeld)) {
      base::Logf("browser: what the browser left in the temporary folder stays: {}", cleared.error().Message());
    }
  });
}

// The pipe of a launched browser ended without Close asking it to quit:
// the browser crashed or was killed, or its pipe broke and nobody can
// drive it any more. It is ended as a whole, reaped, and cleared after.
void browserGone(const std::weak_ptr<Tab>& weak) {
  // Runs when the connection ends. It holds the Tab weakly, since the connection belongs to the
  // Tab and a strong reference would keep both alive for good.
  auto t = weak.lock();
  if (!t || !t->child || t->closing.load()) return;
  (void)t->child->Kill();
  // The clearing waits for the reaping, because a browser still shutting down could go on using
  // its singleton.
  if (auto st = t->child->Wait(); st) browserEnded(*t);
}

// Both forms carry ErrDialogOpen, so a caller can recognise the case without reading the text. A
// beforeunload gets its own advice, because a new goto doesn't leave it behind.
Error dialogError(const Dialog& d) {
  if (d.type == "beforeunload") {
    return Error(fmt::format("{}: beforeunload (the page asks whether it may be left and waits for an answer; "
                             "close the session to end it)",
                             ErrDialogOpen.message),
                 ErrDialogOpen);
  }
  return Error(fmt::format("{}: {} {} (the page waits for an answer; a goto to another address leaves it)",
                           ErrDialogOpen.message, d.type, base::Quote(d.message)),
               ErrDialogOpen);
}

// One page command. While the page shows a dialog, the page answers
// nothing (the command would wait for its limit): it fails at once, and
// one in flight when a dialog opens fails then. A navigation still goes
// when `navigating` (it leaves any dialog but a beforeunload behind).
Result<Json> call(const Context& ctx, Tab& t, std::string_view method, Json params,
                  base::Duration limit = kCallLimit, bool navigating = false) {
  // With an alert open a click is blocked but a navigation passes; with a beforeunload open both
  // are blocked.
  auto blocks = [&](const std::optional<Dialog>& d) { return d && (!navigating || d->type == "beforeunload"); };
  if (auto d = t.openDialog(); blocks(d)) return Fail(dialogError(*d));
  // A context of its own lets the dialog listener end this one command while the caller's context
  // stays usable.
  auto [c, cancel] = WithCancel(ctx);
  int watch = 0;
  {
    // Registers the cancel under the lock the listener uses to copy on_dialog, so the map doesn't
    // change during that copy.
    std::lock_guard lock(t.mu);
    watch = ++t.next_watch;
    t.on_dialog[watch] = cancel;
  }
  auto r = t.conn->Call(c, method, std::move(params), t.session, limit);
  {
    std::lock_guard lock(t.mu);
    t.on_dialog.erase(watch);
  }
  cancel();
  // Tells why the command failed. If the caller's own context ended, that error stands; otherwise
  // an open dialog is the better explanation than a bare cancellation. Without a dialog the error
  // goes back as it came.
  if (!r && !ctx.Done()) {
    if (auto d = t.openDialog()) return Fail(dialogError(*d));
  }
  return r;
}

Error exceptionOf(const Json& r) {
  const Json& ex = r["exceptionDetails"];
  // The description holds the message followed by the stack. Cutting at the first stack line turns
  // "Error: no box" plus its frames into "Error: no box"; without a stack, find gives npos and the
  // text stays whole.
  std::string text = ex["exception"].value("description", std::string());
  if (text.empty()) text = ex.value("text", std::string("page script failed"));
  return Error(base::TrimSpace(text.substr(0, text.find("\n    at "))));
}

// The remote object of a page script's value, or the exception it threw.
Result<Json> scriptResult(Result<Json> r) {
  // A script that throws still gets a successful protocol reply, with the exception inside it, so
  // both layers have to be looked at.
  if (!r) return r;
  if (r->contains("exceptionDetails")) return Fail(exceptionOf(*r));
  return (*r)["result"];
}

// Runs a page script; the remote object of its value.
Result<Json> evaluate(const Context& ctx, Tab& t, std::string_view expr, bool by_value = true) {
  // With by_value the answer carries the value as JSON; without it, the answer carries an objectId
  // for use with callOn, which the caller should release. Promises are awaited, and the script
  // counts as a user's gesture for features that ask for one.
  auto r = call(ctx, t, "Runtime.evaluate",
                Json::object({{"expression", std::string(expr)},
                              {"returnByValue", by_value},
                              {"awaitPromise", true},
                              {"userGesture", true}}));
  return scriptResult(std::move(r));
}

// Calls `fn` with `this` the object.
Result<Json> callOn(const Context& ctx, Tab& t, const std::string& object, std::string_view fn, bool by_value = true) {
  // The object id belongs to the document it came from, so a call after the page has navigated
  // away fails.
  auto r = call(ctx, t, "Runtime.callFunctionOn",
                Json::object({{"functionDeclaration", std::string(fn)},
                              {"objectId", object},
                              {"returnByValue", by_value},
                              {"awaitPromise", true},
                              {"userGesture", true}}));
  return scriptResult(std::move(r));
}

// Lets the page collect an object that its id would otherwise keep alive. A failure is ignored, as
// it changes nothing about the step already done.
void release(const Context& ctx, Tab& t, const std::string& object) {
  (void)call(ctx, t, "Runtime.releaseObject", Json::object({{"objectId", object}}), 5s);
}

// The first element the selector matches now, as a remote object id ("" when none).
Result<std::string> findOnce(const Context& ctx, Tab& t, const Selector& s) {
  // Marshal writes the selector as a JSON string literal, so quotes and backslashes in it can't
  // end the expression early. querySelector's null has no objectId and so becomes "", while a
  // malformed selector throws and comes back as an error.
  if (s.kind == Selector::Kind::kCSS) {
    auto r = evaluate(ctx, t, "document.querySelector(" + base::Marshal(Json(s.css)) + ")", false);
    if (!r) return Fail(r.error());
    return (*r).value("objectId", std::string());
  }
  if (s.kind == Selector::Kind::kText) {
    Json arg = Json::object({{"text", s.text}, {"exact", s.exact}});
    auto r = evaluate(ctx, t, "(" + std::string(kTextFinder) + ")(" + base::Marshal(arg) + ")", false);
    if (!r) return Fail(r.error());
    return (*r).value("objectId", std::string());
  }
  // Roles are looked up in the accessibility tree, which knows implicit roles and computed names
  // that no CSS selector reaches. The query starts at the document, so an object id for it is
  // needed first and is released on each way out after that.
  auto doc = evaluate(ctx, t, "document", false);
  if (!doc) return Fail(doc.error());
  const std::string doc_id = (*doc).value("objectId", std::string());
  auto query = [&](bool with_name) -> Result<Json> {
    Json p = Json::object({{"objectId", doc_id}, {"role", s.role}});
    if (with_name && s.name) p["accessibleName"] = *s.name;
    return call(ctx, t, "Accessibility.queryAXTree", std::move(p));
  };
  // Returns the first usable node's backend id, with 0 standing for none. Ignored nodes and nodes
  // without a DOM element are skipped, as nothing could be clicked there. When loose, a wanted
  // "save" accepts "Save draft".
  auto pick = [&](const Json& nodes, bool loose) -> int64_t {
    const std::string want = s.name ? base::ToLower(base::TrimSpace(*s.name)) : std::string();
    for (const Json& n : nodes.as_array()) {
      if (n.value("ignored", false) || !n.contains("backendDOMNodeId")) continue;
      if (loose && s.name) {
        const std::string name = base::ToLower(n["name"].value("value", std::string()));
        if (name.find(want) == std::string::npos) continue;
      }
      return n["backendDOMNodeId"].as_int();
    }
    return 0;
  };
  int64_t backend = 0;
  auto exact = query(true);
  if (!exact) {
    release(ctx, t, doc_id);
    return Fail(exact.error());
  }
  backend = pick((*exact)["nodes"], false);
  if (backend == 0 && s.name) {
    // Names match as a part, in any case, when no name matches whole.
    auto all = query(false);
    // If the second query fails, that counts as no match, so waitVisible tries again until its own
    // deadline.
    if (all) backend = pick((*all)["nodes"], true);
  }
  release(ctx, t, doc_id);
  if (backend == 0) return std::string();
  // A backend node id can't be used to call functions on the element, so it is turned into a
  // remote object as the other selector kinds give.
  auto node = call(ctx, t, "DOM.resolveNode", Json::object({{"backendNodeId", backend}}));
  if (!node) return Fail(node.error());
  return (*node)["object"].value("objectId", std::string());
}

// Waits for the selector's first element to be visible; its object id.
Result<std::string> waitVisible(const Context& ctx, Tab& t, const std::string& raw) {
  auto sel = parseSelector(raw);
  if (!sel) return Fail(sel.error());
  // The time is checked after each try, so the selector is looked up at least once. Each round
  // searches anew, since a page may replace the element while it renders.
  const auto deadline = std::chrono::steady_clock::now() + kElementWait;
  for (;;) {
    auto id = findOnce(ctx, t, *sel);
    // An error of the search, such as invalid CSS or an open dialog, ends the wait at once; only
    // "not found" and "not visible" are tried again.
    if (!id) return Fail(id.error());
    if (!id->empty()) {
      auto vis = callOn(ctx, t, *id, kVisible);
      // On success the object id passes to the caller, who releases it. A failed visibility check
      // counts as not visible yet, because the element may have vanished in between.
      if (vis && (*vis)["value"].as_bool()) return *id;
      release(ctx, t, *id);
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return Failf("waiting for {} to be visible: timed out after {}", base::Quote(raw),
                   base::FormatDuration(kElementWait));
    }
    if (ctx.WaitFor(100ms)) return Fail(ctx.Err().value_or(Error(ErrCanceled)));
  }
}

std::optional<Point> centreOf(const Context& ctx, Tab& t, const std::string& object) {
  // A short limit of its own, because the centre is optional for some callers: Act needs it for a
  // click but goes on without it when typing.
  auto [c, cancel] = WithTimeout(ctx, 1s);
  auto r = callOn(c, t, object, kCentre);
  cancel();
  if (!r) return std::nullopt;
  const Json& v = (*r)["value"];
  if (!v.is_array() || v.size() != 2 || !v[0].is_number() || !v[1].is_number()) return std::nullopt;
  return Point{v[0].as_double(), v[1].as_double()};
}

// Sends the move first so that hover handlers run before the press, as with a real mouse. In
// `buttons`, 1 is the left button held; it is back to 0 on release.
Result<> mouseClick(const Context& ctx, Tab& t, Point p) {
  for (const char* type : {"mouseMoved", "mousePressed", "mouseReleased"}) {
    Json ev = Json::object({{"type", type}, {"x", p.X}, {"y", p.Y}});
    if (std::string_view(type) != "mouseMoved") {
      ev["button"] = "left";
      ev["buttons"] = std::string_view(type) == "mousePressed" ? 1 : 0;
      ev["clickCount"] = 1;
    }
    if (auto r = call(ctx, t, "Input.dispatchMouseEvent", std::move(ev)); !r) return Fail(r.error());
  }
  return Ok();
}

Result<> keyEvent(const Context& ctx, Tab& t, const KeyDef& d, bool down, int modifiers) {
  // A key types its text unless a modifier other than Shift is held; masking out bit 8 leaves
  // Shift alone as 0. So Shift+A (8) inserts "A", while Control+a (2) goes out as rawKeyDown
  // without text and acts as a shortcut.
  const bool typed = down && !d.text.empty() && (modifiers & ~8) == 0;
  Json ev = Json::object({{"type", down ? (typed ? "keyDown" : "rawKeyDown") : "keyUp"},
                          {"key", d.key},
                          {"code", d.code},
                          {"windowsVirtualKeyCode", d.keyCode},
                          {"nativeVirtualKeyCode", d.keyCode},
                          {"modifiers", modifiers}});
  if (typed) {
    ev["text"] = d.text;
    ev["unmodifiedText"] = d.text;
  }
  if (auto r = call(ctx, t, "Input.dispatchKeyEvent", std::move(ev)); !r) return Fail(r.error());
  return Ok();
}

Result<> press(const Context& ctx, Tab& t, const std::string& name) {
  std::vector<std::string> parts;
  // A lone "+" is the key itself and not a separator. "Control+Shift+K" gives three parts, the
  // last being the key and the ones before it modifiers to hold down.
  if (name.size() > 1 && name.find('+') != std::string::npos && name != "+") {
    parts = base::Split(name, "+");
    if (parts.back().empty()) {  // "Shift++"
      parts.pop_back();
      parts.back() = "+";
    }
  } else {
    parts = {name};
  }
  int modifiers = 0;
  std::vector<KeyDef> held;
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    auto d = keyDef(parts[i]);
    // The parts before the last must be modifiers, so "a+b" is refused before any event for it is
    // sent.
    if (!d || modifierBit(parts[i]) == 0) return Failf("Unknown key: {}", base::Quote(parts[i]));
    // The bit is set before the event goes out, so a modifier's own key-down already reports it as
    // held.
    modifiers |= modifierBit(parts[i]);
    if (auto r = keyEvent(ctx, t, *d, true, modifiers); !r) return r;
    held.push_back(*d);
  }
  auto d = keyDef(parts.back());
  if (!d) return Failf("Unknown key: {}", base::Quote(parts.back()));
  if (auto r = keyEvent(ctx, t, *d, true, modifiers); !r) return r;
  if (auto r = keyEvent(ctx, t, *d, false, modifiers); !r) return r;
  // Lets the modifiers go in reverse order, each bit cleared before its key-up, as a keyboard
  // reports it. From Control and Shift (10), Shift goes up with 2 and then Control with 0. The key
  // of a modifier equals its name, so modifierBit finds it.
  for (auto it = held.rbegin(); it != held.rend(); ++it) {
    modifiers &= ~modifierBit(it->key);
    if (auto r = keyEvent(ctx, t, *it, false, modifiers); !r) return r;
  }
  return Ok();
}

// Starts the navigation and waits until the new document's content is loaded, not until its images
// and other resources are.
Result<> gotoURL(const Context& ctx, Tab& t, const std::string& url) {
  uint64_t before = 0;
  {
    std::lock_guard lock(t.mu);
    // Cleared before the command goes out: the load event may arrive ahead of the wait below, and
    // clearing later would lose it. The dialog count taken here tells a dialog this navigation
    // opens from one that was already there.
    t.loaded.clear();
    before = t.dialogs;
  }
  auto nav = call(ctx, t, "Page.navigate", Json::object({{"url", url}}), kNavigationLimit, true);
  if (!nav) return Fail(nav.error());
  // A failed load, such as a name that doesn't resolve, is a successful reply with errorText set.
  if (std::string err = (*nav).value("errorText", std::string()); !err.empty()) {
    return Failf("page.goto: {} at {}", err, url);
  }
  const std::string loader = (*nav).value("loaderId", std::string());
  if (loader.empty()) return Ok();  // the same document: nothing loads
  auto reg = ctx.OnDone([&t] {
    std::lock_guard lock(t.mu);
    t.cv.notify_all();
  });
  std::unique_lock lock(t.mu);
  const auto deadline = std::chrono::steady_clock::now() + kNavigationLimit;
  // Waits for this navigation's own loader id, so a late event of the previous document doesn't
  // end the wait.
  while (!t.loaded.contains(loader)) {
    if (ctx.Done()) return Fail(ctx.Err().value_or(Error(ErrCanceled)));
    // A page that opens a dialog while it loads stops there.
    if (t.dialog && t.dialogs > before) return Fail(Wrapf(dialogError(*t.dialog), "goto {}", url));
    if (t.conn->Closed()) return Failf("page.goto: the browser went away");
    // Waits in slices of at most 250 ms, because a closed connection doesn't signal cv and is seen
    // only when the loop comes round. A timeout is reported only once the whole limit has passed.
    if (t.cv.wait_until(lock, std::min(deadline, std::chrono::steady_clock::now() + 250ms)) ==
            std::cv_status::timeout &&
        std::chrono::steady_clock::now() >= deadline) {
      return Failf("page.goto: timed out after {} waiting for {}", base::FormatDuration(kNavigationLimit), url);
    }
  }
  return Ok();
}

}  // namespace

// The listener of the sessions' doors and the task that serves it.
struct PlaywrightDriver::Doors {
  std::string addr;
  std::unique_ptr<net::Server> server;
  std::jthread serving;
  // The server is closed before the join, since the thread ends only when Serve returns.
  ~Doors() {
    if (server) server->Close();
    if (serving.joinable()) serving.join();
  }
};

PlaywrightDriver::PlaywrightDriver(std::string root) : root_(std::move(root)) {}

PlaywrightDriver::~PlaywrightDriver() {
  // Close takes mu_ and changes sessions_, so the ids are copied first and the sessions are closed
  // without the lock.
  std::vector<std::string> ids;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, t] : sessions_) ids.push_back(id);
  }
  for (const auto& id : ids) (void)Close(Context::Background(), id);
  // The doors are taken out under the lock but destroyed outside it: a request still being served
  // takes mu_, and joining the server while holding it could wait for ever.
  std::unique_ptr<Doors> doors;
  {
    std::lock_guard lock(mu_);
    doors.swap(doors_);
  }
  doors.reset();
}

// Starts the one listener that the launched sessions share, on first use, and returns its address
// later. The lock is held throughout, so two sessions opening together can't start two.
Result<std::string> PlaywrightDriver::doorAddress() {
  std::lock_guard lock(mu_);
  if (doors_) return doors_->addr;
  // Port 0 lets the system choose a free port, which is why the address is read back from the
  // listener.
  auto ln = net::Listen("127.0.0.1:0");
  if (!ln) return Fail(Wrap(ln.error(), "browser door"));
  auto doors = std::make_unique<Doors>();
  doors->addr = ln->Addr();
  doors->server = std::make_unique<net::Server>([this](net::ResponseWriter& w, net::Request& r) {
    auto a = AdmitAnyDoor(w, r);
    if (!a) return;
    std::shared_ptr<Tab> hit;
    std::function<bool()> held;
    Context sockets;
    {
      std::lock_guard l(mu_);
      for (const auto& [id, t] : sessions_) {
        // Compares in constant time and goes on through the remaining sessions, so the timing says
        // little about how much of a secret matched. The shared_ptr in hit keeps the Tab alive
        // while the request is served, even if the session is closed meanwhile.
        if (!t->secret.empty() && base::ConstantTimeEqual(t->secret, a->secret)) hit = t;
      }
      held = held_;
      sockets = sockets_.first;
    }
    if (!hit) return RefuseDoor(w);
    // Asked outside mu_, so the callback may call into this driver without a deadlock. It is
    // checked when a request arrives; connections already open are ended by EndSockets.
    if (held && held()) {
      w.Header().Set("Content-Type", "text/plain; charset=utf-8");
      w.WriteHeader(423);
      (void)w.Write("quorvel's agents are stopped: the browser door opens again when the person resumes\n");
      return;
    }
    // A socket ends with its request or at EndSockets, whichever is first.
    auto [life, end] = WithCancel(r.Context());
    auto on_end = sockets.OnDone(end);
    hit->devtools->Serve(life, w, r, a->path, r.Host() + "/" + a->secret);
    // The link to EndSockets is dropped before the context is ended, as this request no longer
    // needs it.
    on_end.Cancel();
    end();
  });
  doors->server->AddListener(std::move(*ln));
  net::Server* server = doors->server.get();
  doors->serving = std::jthread([server] { (void)server->Serve(Context::Background()); });
  doors_ = std::move(doors);
  return doors_->addr;
}

Result<std::shared_ptr<DevToolsServer>> PlaywrightDriver::DevTools(const std::string& id) {
  auto t = tab(id);
  if (!t) return Fail(t.error());
  // Only launched browsers have a door; an adopted one is reached at the address its owner gave.
  if (!(*t)->devtools) return Failf("session {} is a browser that was adopted: it has a DevTools address of its own", id);
  return (*t)->devtools;
}

void PlaywrightDriver::SetHeld(std::function<bool()> held) {
  std::lock_guard lock(mu_);
  held_ = std::move(held);
}

void PlaywrightDriver::EndSockets() {
  std::function<void()> end;
  {
    std::lock_guard lock(mu_);
    // A fresh context replaces the old one under the lock, so requests admitted from now on aren't
    // ended by this call. The old one is ended after the lock is released, since its callbacks run
    // other code.
    end = std::move(sockets_.second);
    sockets_ = WithCancel(Context::Background());
  }
  if (end) end();
}

bool PlaywrightDriver::Ready() { return !RecordedChromium().empty(); }

// Hands out shared ownership, so the caller may use the Tab without mu_ and a concurrent Close
// can't destroy it midway.
Result<std::shared_ptr<Tab>> PlaywrightDriver::tab(const std::string& id) {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return Fail(Error(ErrNoSession));
  return it->second;
}

// The address the event listener last recorded, without asking the browser; empty for an unknown
// session.
std::string PlaywrightDriver::URL(const std::string& id) {
  std::lock_guard lock(mu_);
  auto it = urls_.find(id);
  return it == urls_.end() ? std::string() : it->second;
}

std::string PlaywrightDriver::CDP(const std::string& id) {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return {};
  if (it->second->adopted) return it->second->cdp;
  // Before the door exists or without a secret there is no address to give, and the result is
  // empty.
  if (!doors_ || it->second->secret.empty()) return {};
  return fmt::format("http://{}/{}", doors_->addr, it->second->secret);
}

// Binds the Tab to one page. The order counts: the session id must be known before the listener is
// added, as it filters by it, and the listener must be there before the events are switched on, or
// the first ones would be lost.
Result<> PlaywrightDriver::attach(const Context& ctx, const std::string& id, const std::shared_ptr<Tab>& t,
                                  const std::string& target) {
  t->target = target;
  auto att = t->conn->Call(ctx, "Target.attachToTarget", Json::object({{"targetId", target}, {"flatten", true}}));
  if (!att) return Fail(att.error());
  t->session = (*att).value("sessionId", std::string());
  std::weak_ptr<Tab> weak = t;
  t->listener = t->conn->Listen([this, weak, id](const devtools::Event& e) {
    auto tab = weak.lock();
    // One connection carries the events of other sessions too, such as those of clients at the
    // door, so only events of this page's own session count.
    if (!tab || e.session != tab->session) return;
    if (e.method == "Page.frameNavigated") {
      const Json& f = e.params["frame"];
      // A parentId marks a frame inside the page, whose address isn't the address of the session.
      if (f.contains("parentId")) return;
      std::lock_guard lock(mu_);
      // The session may have been closed meanwhile; without this test a late event would put its
      // address back into the map.
      if (sessions_.contains(id)) urls_[id] = f.value("url", std::string()) + f.value("urlFragment", std::string());
    } else if (e.method == "Page.navigatedWithinDocument") {
      // Covers changes without a load, such as a new fragment or history.pushState, which raise no
      // frameNavigated.
      if (e.params.value("frameId", std::string()) != tab->target) return;
      std::lock_guard lock(mu_);
      if (sessions_.contains(id)) urls_[id] = e.params.value("url", std::string());
    } else if (e.method == "Page.javascriptDialogOpening") {
      Dialog d{.type = e.params.value("type", std::string("alert")),
               .message = std::string(base::TruncateRunes(e.params.value("message", std::string()), 300))};
      std::map<int, std::function<void()>> waiting;
      {
        std::lock_guard lock(tab->mu);
        tab->dialog = std::move(d);
        ++tab->dialogs;
        // Copies the cancel functions and calls them after the lock is released, since the
        // commands they end take the same lock to remove their entries.
        waiting = tab->on_dialog;
        tab->cv.notify_all();
      }
      for (auto& [n, end] : waiting) end();
    } else if (e.method == "Page.javascriptDialogClosed") {
      std::lock_guard lock(tab->mu);
      tab->dialog.reset();
    } else if (e.method == "Page.lifecycleEvent") {
      if (e.params.value("name", std::string()) != "DOMContentLoaded") return;
      if (e.params.value("frameId", std::string()) != tab->target) return;
      std::lock_guard lock(tab->mu);
      tab->loaded.insert(e.params.value("loaderId", std::string()));
      tab->cv.notify_all();
    }
  });
  for (const char* m : {"Page.enable", "DOM.enable"}) {
    if (auto r = call(ctx, *t, m, Json::object()); !r) return Fail(r.error());
  }
  // Without this the browser sends no lifecycle events, and gotoURL would wait for
  // DOMContentLoaded until its limit.
  if (auto r = call(ctx, *t, "Page.setLifecycleEventsEnabled", Json::object({{"enabled", true}})); !r) {
    return Fail(r.error());
  }
  return Ok();
}

Result<> PlaywrightDriver::Open(const Context& ctx, const std::string& id, const Options& opts) {
  const std::string exe = RecordedChromium();
  if (exe.empty()) return Fail(Error(ErrNotInstalled));
  // Without a profile the folder is named after the session id under root_; a given profile is
  // used in place, so what it stores lasts beyond the session.
  const std::string folder = opts.Profile.empty() ? base::Join(root_, id) : opts.Profile;
  if (auto r = base::MkdirAll(folder, 0700); !r) return Fail(Wrap(r.error(), "browser profile"));
  // A browser killed on this folder before (or a runner killed with it)
  // left its singleton behind; the browser about to start would take the
  // stale lock over and leave the old folder in the temporary folder for
  // good. A folder a live browser holds is left to it.
  (void)ClearSingleton(folder);
  const int width = opts.Width > 0 ? opts.Width : 1280;
  const int height = opts.Height > 0 ? opts.Height : 800;

  // Commands go out through `to` and answers come back through `from`; in each, [0] is the read
  // end and [1] the write end. O_CLOEXEC keeps other children from inheriting an end, which would
  // hold the pipe open after the browser has gone.
  int to[2];
  int from[2];
  if (::pipe2(to, O_CLOEXEC) != 0) return Fail(ErrnoError("pipe", errno));
  if (::pipe2(from, O_CLOEXEC) != 0) {
    ::close(to[0]);
    ::close(to[1]);
    return Fail(ErrnoError("pipe", errno));
  }
  proc::Command cmd;
  // The pipe is the only way in: no debugging port is opened, so no
  // other process of the machine reaches this browser but through a door.
  cmd.argv = {exe,
              "--remote-debugging-pipe",
              "--user-data-dir=" + folder,
              "--no-first-run",
              "--no-default-browser-check",
              "--disable-background-networking",
              "--disable-component-update",
              "--disable-sync",
              "--disable-default-apps",
              "--disable-dev-shm-usage",
              "--metrics-recording-only",
              "--password-store=basic",
              "--use-mock-keychain",
              "--mute-audio",
              fmt::format("--window-size={},{}", width, height)};
  if (!opts.Headed) {
    cmd.argv.push_back("--headless=new");
    cmd.argv.push_back("--hide-scrollbars");
  }
  // Chromium refuses to start as root with its sandbox on; only then is
  // it switched off.
  if (::geteuid() == 0) cmd.argv.push_back("--no-sandbox");
  cmd.argv.push_back("about:blank");
  const std::string log_path = base::Join(folder, "chromium.log");
  // O_NOFOLLOW makes the open fail on a symbolic link instead of emptying the file it points to. A
  // failed open isn't fatal, hence the test before the close further down.
  const int log_fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  // Once the browser itself has ended, however it ended, what it started
  // (renderers, the network service) is ended before it is reaped: left to
  // shut down on their own, they go on writing into the session's folder
  // after the session has removed it.
  const proc::StartOptions so{
      .stdout_fd = log_fd, .stderr_fd = log_fd, .extra_fds = {to[0], from[1]}, .end_group_on_exit = true};
  // The browser gets the background context because it has to outlive the request that opened it.
  // Chromium reads commands on descriptor 3 and answers on 4, so the order of extra_fds matters.
  // The parent then closes its copies of the browser's ends: with from[1] still open here, the end
  // of the browser would never show on the pipe.
  auto child = proc::Start(Context::Background(), cmd, so);
  ::close(to[0]);
  ::close(from[1]);
  if (log_fd >= 0) ::close(log_fd);
  if (!child) {
    ::close(to[1]);
    ::close(from[0]);
    return Fail(child.error());
  }
  auto t = std::make_shared<Tab>();
  t->child.emplace(std::move(*child));
  t->folder = folder;
  // From here on the transport has the two remaining pipe ends, and no path below closes them by
  // hand.
  t->conn = devtools::Conn::Start(devtools::PipeTransport(to[1], from[0]));
  (void)t->conn->ListenEnd([weak = std::weak_ptr<Tab>(t)] { browserGone(weak); });
  t->width = width;
  t->height = height;
  // The way out for each failure after the start: ends the connection, kills and reaps the
  // browser, clears its singleton and adds the end of its log. A cancellation keeps its plain
  // error, as the log wouldn't explain it.
  auto fail = [&](Error err) -> Result<> {
    t->conn->Close();
    (void)t->child->Kill();
    if (auto st = t->child->Wait(); st) browserEnded(*t);
    if (std::string tail = logTail(log_path); !tail.empty() && !Is(err, ErrCanceled)) {
      err = Error(fmt::format("{} (chromium: {})", err.Message(), tail));
    }
    return Fail(std::move(err));
  };

  // The first page, which the launch opens on about:blank.
  std::string target;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  // The browser answers on the pipe before its first page need exist, so the list is asked for
  // every 50 ms. If no page has shown up after 30 seconds, one is created.
  while (target.empty()) {
    auto targets = t->conn->Call(ctx, "Target.getTargets", Json::object());
    if (!targets) return fail(targets.error());
    for (const Json& ti : (*targets)["targetInfos"].as_array()) {
      if (ti.value("type", std::string()) == "page") {
        target = ti.value("targetId", std::string());
        break;
      }
    }
    if (!target.empty()) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      auto made = t->conn->Call(ctx, "Target.createTarget", Json::object({{"url", "about:blank"}}));
      if (!made) return fail(made.error());
      target = (*made).value("targetId", std::string());
      break;
    }
    if (ctx.WaitFor(50ms)) return fail(ctx.Err().value_or(Error(ErrCanceled)));
  }
  // A page may start a download on its own; left to the browser it would
  // land in the Downloads folder of the person running the runner. It is
  // kept in the session's folder instead, which goes with the session.
  const std::string downloads = base::Join(folder, "downloads");
  if (auto r = base::MkdirAll(downloads, 0700); !r) return fail(Wrap(r.error(), "browser downloads"));
  // A command to the browser as a whole, sent before the page is attached, so it is in force
  // before any goto.
  if (auto r = t->conn->Call(ctx, "Browser.setDownloadBehavior",
                             Json::object({{"behavior", "allow"}, {"downloadPath", downloads}}));
      !r) {
    return fail(r.error());
  }
  if (auto r = attach(ctx, id, t, target); !r) return fail(r.error());
  Json metrics = Json::object({{"width", width},
                               {"height", height},
                               {"deviceScaleFactor", opts.Scale > 0 ? opts.Scale : 0.0},
                               {"mobile", opts.Mobile}});
  if (auto r = call(ctx, *t, "Emulation.setDeviceMetricsOverride", std::move(metrics)); !r) return fail(r.error());
  if (opts.Touch) {
    if (auto r = call(ctx, *t, "Emulation.setTouchEmulationEnabled",
                      Json::object({{"enabled", true}, {"maxTouchPoints", 5}}));
        !r) {
      return fail(r.error());
    }
  }
  if (!opts.UserAgent.empty()) {
    if (auto r = call(ctx, *t, "Emulation.setUserAgentOverride", Json::object({{"userAgent", opts.UserAgent}})); !r) {
      return fail(r.error());
    }
  }
  t->devtools = ServeDevTools(t->conn);
  t->secret = NewDoorSecret();
  // The session's own door: the address its `cdp` names.
  if (auto door = doorAddress(); !door) return fail(door.error());
  {
    std::lock_guard lock(mu_);
    // Registered last, so a session that failed on the way can't be found by the other methods and
    // needs no removal.
    sessions_[id] = t;
    urls_[id] = "about:blank";
  }
  return Ok();
}

Result<std::string> PlaywrightDriver::Adopt(const Context& ctx, const std::string& id, const std::string& cdp,
                                            const std::string& match) {
  auto connectErr = [&](const Error& e) { return Fail(Wrap(e, fmt::format("connect over cdp {}", cdp))); };
  // The browser's own WebSocket address: an http address and a ws address
  // without a path ask /json/version for it.
  std::string ws = cdp;
  const std::string lower = base::ToLower(cdp);
  // Where the host begins: with the scheme ws, "://" is at 2 and auth becomes 5. The search for a
  // slash starts there so that it doesn't stop at those of the scheme. A ws address with a path
  // skips the lookup and is dialled as given.
  const size_t auth = cdp.find("://") + 3;
  const size_t path = cdp.find('/', auth);
  const bool http = lower.starts_with("http");
  if (http || path == std::string::npos) {
    std::string base_url = cdp;
    // The version question is asked over HTTP, so ws becomes http and wss becomes https. The next
    // line then drops any path, so that /json/version follows the host directly.
    if (!http) base_url = (lower.starts_with("wss") ? "https" : "http") + cdp.substr(cdp.find("://"));
    if (path != std::string::npos) base_url = base_url.substr(0, base_url.find('/', base_url.find("://") + 3));
    net::ClientRequest req;
    req.url = base_url + "/json/version";
    req.timeout = 15s;
    req.max_body = 1 << 20;
    req.follow_redirects = false;  // the answer must come from the address itself
    auto resp = net::Client().Do(ctx, req);
    if (!resp) return connectErr(resp.error());
    if (resp->status != 200) return connectErr(Errorf("/json/version answered {}", resp->status_text));
    auto j = base::Unmarshal(resp->body);
    if (!j) return connectErr(j.error());
    ws = (*j).value("webSocketDebuggerUrl", std::string());
    // The browser names its own address; it must be loopback too.
    if (auto ok = LoopbackCDP(ws); !ok || !base::ToLower(ws).starts_with("ws")) {
      return connectErr(Errorf("the browser gave no loopback WebSocket address ({})", base::Quote(ws)));
    }
  }
  auto [dial_ctx, cancel] = WithTimeout(ctx, 15s);
  auto sock = net::DialWebSocket(dial_ctx, ws);
  cancel();
  if (!sock) return connectErr(sock.error());
  auto t = std::make_shared<Tab>();
  t->adopted = true;
  t->cdp = cdp;
  t->conn = devtools::Conn::Start(devtools::SocketTransport(std::move(*sock)));
  auto targets = t->conn->Call(ctx, "Target.getTargets", Json::object());
  if (!targets) {
    t->conn->Close();
    return connectErr(targets.error());
  }
  std::vector<std::string> seen;
  std::string target;
  std::string url;
  for (const Json& ti : (*targets)["targetInfos"].as_array()) {
    if (ti.value("type", std::string()) != "page") continue;
    const std::string u = ti.value("url", std::string());
    seen.push_back(u);
    // Takes the first matching page, and an empty match accepts the first one. DevTools windows
    // are pages as well and are left out, but their addresses still appear in the list of the
    // error below.
    if (target.empty() && !u.starts_with("devtools://") && (match.empty() || u.find(match) != std::string::npos)) {
      target = ti.value("targetId", std::string());
      url = u;
    }
  }
  if (target.empty()) {
    t->conn->Close();
    return Fail(Error(fmt::format("{}: {} windows at {}, none matches {} ({})", ErrNoPage.message, seen.size(), cdp,
                                  base::Quote(match), base::Join(seen, ", ")),
                      ErrNoPage));
  }
  if (auto r = attach(ctx, id, t, target); !r) {
    // Closing the connection is all the cleanup an adopted browser needs, since nothing was
    // started for it.
    t->conn->Close();
    return Fail(r.error());
  }
  std::lock_guard lock(mu_);
  sessions_[id] = t;
  urls_[id] = url;
  return url;
}

Result<> PlaywrightDriver::Close(const Context& ctx, const std::string& id) {
  std::shared_ptr<Tab> t;
  {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return Fail(Error(ErrNoSession));
    t = it->second;
    // Taken out of the maps before the browser is ended: new calls get ErrNoSession at once, and
    // of two concurrent Close calls only one does the work.
    sessions_.erase(it);
    urls_.erase(id);
  }
  t->conn->Unlisten(t->listener);
  if (t->adopted) {
    // The person's browser keeps running: only our connection ends.
    (void)t->conn->Call(ctx, "Target.detachFromTarget", Json::object({{"sessionId", t->session}}), {}, 5s);
    t->conn->Close();
    return Ok();
  }
  Result<> out = Ok();
  // Must come before Browser.close, or the end of the pipe would look like a crash and browserGone
  // would kill a browser that is quitting as asked.
  t->closing.store(true);
  // A browser may quit before its answer gets through, so an error with the connection closed
  // counts as success.
  if (auto r = t->conn->Call(ctx, "Browser.close", Json::object(), {}, 5s); !r && !t->conn->Closed()) {
    out = Fail(r.error());
  }
  // Gives the browser ten seconds to write its profile and exit, looking every 25 ms, and then
  // kills it. A failed TryWait ends the loop too, as waiting longer would tell nothing.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  for (;;) {
    auto st = t->child->TryWait();
    if (!st || st->has_value()) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      (void)t->child->Kill();
      (void)t->child->Wait();
      break;
    }
    std::this_thread::sleep_for(25ms);
  }
  t->conn->Close();
  // A browser that quits cleans up after itself; one that had to be
  // killed, or had died before, did not.
  if (auto st = t->child->TryWait(); st && st->has_value()) browserEnded(*t);
  return out;
}

Result<ActResult> PlaywrightDriver::Act(const Context& ctx, const std::string& id, const browserpool::Act& act) {
  auto t = tab(id);
  if (!t) return Fail(t.error());
  Tab& tb = **t;
  ActResult res;
  if (act.Kind == "goto") {
    if (auto r = gotoURL(ctx, tb, act.URL); !r) return Fail(r.error());
  } else if (act.Kind == "click" && !act.Selector.empty()) {
    auto el = waitVisible(ctx, tb, act.Selector);
    if (!el) return Fail(el.error());
    // The element is needed only for its centre; the click itself goes to that point of the
    // viewport and hits whatever the page has there.
    res.At = centreOf(ctx, tb, *el);
    release(ctx, tb, *el);
    if (!res.At) return Failf("click {}: the element has no box", base::Quote(act.Selector));
    if (auto r = mouseClick(ctx, tb, *res.At); !r) return Fail(r.error());
  } else if (act.Kind == "click") {
    res.At = Point{act.X, act.Y};
    if (auto r = mouseClick(ctx, tb, *res.At); !r) return Fail(r.error());
  } else if (act.Kind == "type") {
    auto el = waitVisible(ctx, tb, act.Selector);
    if (!el) return Fail(el.error());
    res.At = centreOf(ctx, tb, *el);
    // Must come right before the insertion: Input.insertText goes to the focused element and
    // replaces the selection made here.
    auto focus = callOn(ctx, tb, *el, kFocusSelect);
    if (!focus) {
      release(ctx, tb, *el);
      return Fail(focus.error());
    }
    // An empty Text means clearing the field. There is nothing to insert then, so kClear empties
    // the element and raises the events itself.
    Result<Json> done = act.Text.empty() ? callOn(ctx, tb, *el, kClear)
                                         : call(ctx, tb, "Input.insertText", Json::object({{"text", act.Text}}));
    release(ctx, tb, *el);
    if (!done) return Fail(done.error());
  } else if (act.Kind == "press") {
    if (auto r = press(ctx, tb, act.Key); !r) return Fail(r.error());
  } else if (act.Kind == "scroll") {
    // MS serves as a distance in pixels here: 0 scrolls down by 400 and a negative value scrolls
    // up.
    if (auto r = evaluate(ctx, tb, fmt::format("window.scrollBy(0, {})", act.MS == 0 ? 400 : act.MS)); !r) {
      return Fail(r.error());
    }
  } else if (act.Kind == "wait") {
    // The pause ends with the request (the client left, the runner stops).
    const int ms = act.MS > 0 ? act.MS : 500;
    if (ctx.WaitFor(std::chrono::milliseconds(ms))) return Fail(ctx.Err().value_or(Error(ErrCanceled)));
  } else {
    return Failf("browser act: unknown kind {}", base::Quote(act.Kind));
  }
  // The last address the listener recorded. After a click it can still be the old page, because a
  // click doesn't wait for the navigation it may start.
  res.URL = URL(id);
  return res;
}

Result<std::string> PlaywrightDriver::Read(const Context& ctx, const std::string& id, const ReadKind& kind) {
  auto t = tab(id);
  if (!t) return Fail(t.error());
  std::string expr;
  if (kind == "html") {
    // outerHTML of the root leaves out the doctype, so it is serialised and put in front; without
    // it the saved page would render in quirks mode.
    expr = "(document.doctype ? new XMLSerializer().serializeToString(document.doctype) : '') + "
           "(document.documentElement ? document.documentElement.outerHTML : '')";
  } else if (kind == "links") {
    expr = std::string(kLinks);
  } else {
    // The fallback for each kind other than html and links: the text as the page renders it, or
    // empty when there is no body.
    expr = "document.body ? document.body.innerText : ''";
  }
  auto r = evaluate(ctx, **t, expr);
  if (!r) return Fail(r.error());
  // A value that isn't a string reads as empty text, not as an error.
  return (*r)["value"].is_string() ? (*r)["value"].as_string() : std::string();
}

Result<Shot> PlaywrightDriver::Shot(const Context& ctx, const std::string& id) {
  auto t = tab(id);
  if (!t) return Fail(t.error());
  Tab& tb = **t;
  auto r = call(ctx, tb, "Page.captureScreenshot", Json::object({{"format", "jpeg"}, {"quality", 40}}));
  if (!r) return Fail(r.error());
  auto data = base::Base64Decode((*r).value("data", std::string()));
  if (!data) return Fail(Wrap(data.error(), "screenshot"));
  browserpool::Shot s{.Data = std::move(*data), .MIME = "image/jpeg", .Width = tb.width, .Height = tb.height,
                      .TakenAt = base::Time::Now()};
  // The size is unknown only for an adopted browser, so the page is asked. The answer is held to
  // between 0 and 65536, as a page script could have changed those properties. If the question
  // fails, the picture is still returned, with size 0.
  if (s.Width == 0 || s.Height == 0) {
    auto size = evaluate(ctx, tb, "[window.innerWidth, window.innerHeight]");
    const Json v = size ? (*size)["value"] : Json();
    s.Width = v[0].is_number() ? static_cast<int>(std::clamp<int64_t>(v[0].as_int(), 0, 1 << 16)) : 0;
    s.Height = v[1].is_number() ? static_cast<int>(std::clamp<int64_t>(v[1].as_int(), 0, 1 << 16)) : 0;
  }
  return s;
}

Result<Described> PlaywrightDriver::Describe(const std::string& id, std::optional<Point> at) {
  auto t = tab(id);
  if (!t) return Fail(t.error());
  // Without a point the argument is null, which makes kDescribe look at the focused element.
  const Json arg = at ? Json::object({{"x", at->X}, {"y", at->Y}}) : Json();
  // No caller's context comes in, so the method sets its own limit of ten seconds.
  auto [ctx, cancel] = WithTimeout(Context::Background(), 10s);
  auto r = evaluate(ctx, **t, "(" + std::string(kDescribe) + ")(" + base::Marshal(arg) + ")");
  cancel();
  if (!r) return Fail(r.error());
  const Json& v = (*r)["value"];
  Described d;
  // Null comes back when the point or the focus is on nothing but the page itself; the empty
  // description says so without an error.
  if (!v.is_object()) return d;
  d.Role = v.value("role", std::string());
  d.Name = v.value("name", std::string());
  d.CSS = v.value("css", std::string());
  return d;
}

}  // namespace qvl::browserpool
