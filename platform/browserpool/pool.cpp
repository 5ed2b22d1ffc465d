/*
 * Keeps the table of browser sessions and turns requests about them into calls on a browser
 * driver. A request is checked first, the session's record is then changed under mu_, the driver
 * works with the lock released, and the record is looked up again afterwards, since another thread
 * may have closed the session meanwhile. Session records, their opening order, the tapes, the id
 * counter and the session limit are shared state under that one lock. While a tape runs, an act is
 * framed by two steps, one noting the page before it and one recording what was done and what came
 * of it. The free functions ahead of the pool check addresses, resolve devices and shape text for
 * labels and tapes.
 */
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <set>
#include <utility>

#include "platform/base/files.hpp"
#include "platform/base/json_fields.hpp"
#include "platform/base/json_map.hpp"
#include "platform/base/text.hpp"
#include "platform/browserpool/browserpool.hpp"
#include "platform/browserpool/chromium.hpp"
#include "platform/browserpool/profiles.hpp"
#include "platform/browserpool/singleton.hpp"
#include "platform/proc/proc.hpp"

namespace qvl::browserpool {

namespace {

// A named device as ResolveDevice starts from it. The text members are views of string literals,
// so they outlive any request; userAgent is copied into a string of its own when a DeviceSpec is
// built.
struct Preset {
  std::string_view name;
  int width;
  int height;
  bool mobile;
  bool touch;
  double scale;
  std::string_view userAgent;
};

// ResolveDevice falls back to "desktop" and "custom" by name when a request names no device, so
// both entries must stay: without them a plain open would fail as an unknown preset.
constexpr Preset kPresets[] = {
    {"desktop", 1280, 800, false, false, 1, ""},
    {"iphone-15", 393, 852, true, true, 3,
     "Mozilla/5.0 (iPhone; CPU iPhone OS 18_0 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/18.0 "
     "Mobile/15E148 Safari/604.1"},
    {"pixel-8", 412, 915, true, true, 2.625,
     "Mozilla/5.0 (Linux; Android 15; Pixel 8) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/128.0 Mobile "
     "Safari/537.36"},
    {"ipad-11", 820, 1180, true, true, 2,
     "Mozilla/5.0 (iPad; CPU OS 18_0 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/18.0 "
     "Mobile/15E148 Safari/604.1"},
    {"custom", 1280, 800, false, false, 1, ""},
};

Result<> requireObject(const Json& j, std::string_view type) {
  if (j.is_object()) return Ok();
  return Fail(base::WrongTypeError(j, type, "object"));
}

// Tells a typed character from a named key. It counts code points and not bytes, so "é" (two
// bytes) is a character while "Enter" is not.
bool oneChar(std::string_view key) { return base::RuneCount(key) == 1; }

// A request's work, ended by the request or by the pool's life, whichever
// ends first.
class Bounded {
 public:
  // The work runs on a child of the request's context, which ends with its parent; the same cancel
  // function is also registered on the pool's life, so that either end stops it.
  Bounded(const Context& ctx, const Context& life) {
    auto [c, cancel] = WithCancel(ctx);
    ctx_ = c;
    cancel_ = cancel;
    on_life_ = life.OnDone(cancel_);
  }
  // The registration goes first, so that the pool's life keeps no callback for a request that is
  // over; the cancel then ends the child context.
  ~Bounded() {
    on_life_.Cancel();
    cancel_();
  }
  // A copy going out of scope would cancel the work the original still runs.
  Bounded(const Bounded&) = delete;
  Bounded& operator=(const Bounded&) = delete;
  [[nodiscard]] const Context& ctx() const { return ctx_; }

 private:
  Context ctx_;
  std::function<void()> cancel_;
  Registration on_life_;
};

// Picks how a tape names an element, from the most to the least descriptive: role with name, name
// alone as text, then the CSS selector. A role without a name does not count: role "button", no
// name and CSS "#go" give the selector "#go". With nothing to go by the target is empty, which the
// tape code reads as unknown.
TapeTarget targetOf(const Described& d) {
  if (!d.Role.empty() && !d.Name.empty()) return {.Role = d.Role, .Name = d.Name};
  if (!d.Name.empty()) return {.Text = d.Name};
  if (!d.CSS.empty()) return {.CSS = d.CSS};
  return {};
}

}  // namespace

// ---------------------------------------------------------------- helpers

Result<std::string> LoopbackCDP(std::string_view address) {
  const std::string a = base::TrimSpace(address);
  if (a.empty()) return Fail(Error(fmt::format("{}: cdp is empty", ErrNotLoopback.message), ErrNotLoopback));
  auto notAddress = [&] {
    return Fail(Error(fmt::format("{}: {} is not an address", ErrNotLoopback.message, base::Quote(a)), ErrNotLoopback));
  };
  // scheme ":" "//" authority [path]; without "//" there is no host part.
  size_t colon = a.find(':');
  if (colon == std::string::npos || colon == 0) return notAddress();
  const std::string scheme = base::ToLower(a.substr(0, colon));
  // A scheme starts with a letter; digits, "+", "-" and "." may follow from the second character
  // on. "9http:" is refused here, before the list of accepted schemes is looked at.
  for (size_t i = 0; i < scheme.size(); ++i) {
    const char c = scheme[i];
    const bool ok = (c >= 'a' && c <= 'z') || (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
    if (!ok) return notAddress();
  }
  std::string_view rest = std::string_view(a).substr(colon + 1);
  if (!rest.starts_with("//")) return notAddress();
  rest.remove_prefix(2);
  const size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string host;
  // An IPv6 host stands in brackets because it has colons itself. In "[::1]:9222" the bracket
  // closes at index 4, so the host is the three characters "::1" and ":9222" is left; text other
  // than a port after the bracket, as in "[::1]x", is refused.
  if (authority.starts_with("[")) {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return notAddress();
    host = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty() && !after.starts_with(":")) return notAddress();
  } else {
    host = std::string(authority.substr(0, authority.find(':')));
  }
  if (host.empty()) return notAddress();
  // The trim took care of the ends alone, so control bytes further in are looked for here, across
  // the path and query too.
  for (char c : a) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return notAddress();
  }
  if (scheme != "ws" && scheme != "wss" && scheme != "http" && scheme != "https") {
    return Fail(Error(fmt::format("{}: scheme {}", ErrNotLoopback.message, base::Quote(scheme)), ErrNotLoopback));
  }
  if (host != "127.0.0.1" && host != "localhost" && host != "::1") {
    return Fail(Error(fmt::format("{}: host {}", ErrNotLoopback.message, base::Quote(host)), ErrNotLoopback));
  }
  // Trailing slashes and the blanks before them go together, so that the
  // address given back reads back unchanged.
  std::string out = a;
  while (!out.empty() && out.back() == '/') {
    out.pop_back();
    out = base::TrimSpace(out);
  }
  return out;
}

// Judges the address without changing it, so the caller hands the driver the same text that was
// checked. Refusals carry ErrBadAct and quote the address.
Result<> GotoAllowed(std::string_view url) {
  auto refuse = [&] {
    return Fail(Error(fmt::format("{}: goto takes http and https addresses (and about:blank) only, not {}",
                                  ErrBadAct.message, base::Quote(url)),
                      ErrBadAct));
  };
  // The browser drops blanks at the ends and tabs and line breaks inside
  // before it reads the scheme, so "fi\tle:" would open a file: none of
  // them passes, and what is checked is what the browser gets.
  for (char c : url) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return refuse();
  }
  if (base::ToLower(url) == "about:blank") return Ok();
  std::string_view rest;
  const std::string lower = base::ToLower(url.substr(0, std::min<size_t>(url.size(), 8)));
  if (lower.starts_with("http://")) {
    rest = url.substr(7);
  } else if (lower.starts_with("https://")) {
    rest = url.substr(8);
  } else {
    return refuse();
  }
  // Browsers read a backslash in an http address as a slash, so it ends the host part here too.
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#\\"));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (authority.empty() || authority.starts_with(":")) return refuse();
  return Ok();
}

// The longest wait, kMaxWait itself, still passes, and so do zero and negative values; the bound
// is on the upper side alone.
Result<> WaitAllowed(int ms) {
  const auto most = std::chrono::duration_cast<std::chrono::milliseconds>(kMaxWait).count();
  if (ms <= most) return Ok();
  return Fail(Error(fmt::format("{}: a wait of {} ms is longer than an act may last (at most {} ms)",
                                ErrBadAct.message, ms, most),
                    ErrBadAct));
}

namespace {

bool throwawayName(std::string_view name) {
  // The length check matters, because the digit test below is true for an empty rest: a folder
  // named just "s" would otherwise count as a session's. "s12" matches the ids the pool gives out;
  // "profiles" and "s1a" do not.
  if (name.size() < 2 || name[0] != 's') return false;
  return std::all_of(name.begin() + 1, name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Removes a throwaway session folder, and first what a browser killed on
// it left in the temporary folder, which the folder's links alone name.
Result<> removeSessionFolder(const std::string& folder) {
  (void)ClearSingleton(folder);
  return base::RemoveAll(folder);
}

}  // namespace

// Returns the names of the session folders it did remove. An empty root does nothing, and a
// directory that cannot be read is passed over, so a missing "profiles" folder does not spoil the
// first half.
std::vector<std::string> SweepSessionFolders(const std::string& root) {
  std::vector<std::string> removed;
  if (root.empty()) return removed;
  if (auto entries = base::ReadDir(root)) {
    for (const auto& e : *entries) {
      // Links are skipped even under a matching name, since what they lead to is not this root's
      // own folder.
      if (!e.is_dir || e.is_symlink || !throwawayName(e.name)) continue;
      const std::string folder = base::Join(root, e.name);
      // A folder still held is left where it is, so that no browser loses its files while it runs
      // on them.
      if (SingletonHeld(folder)) continue;
      if (removeSessionFolder(folder)) removed.push_back(e.name);
    }
  }
  // A profile stays, but what a browser killed on it left in the
  // temporary folder goes now: nothing would remove it later.
  const std::string profiles = base::Join(root, "profiles");
  if (auto entries = base::ReadDir(profiles)) {
    for (const auto& e : *entries) {
      if (e.is_dir && !e.is_symlink) (void)ClearSingleton(base::Join(profiles, e.name));
    }
  }
  return removed;
}

// Turns the device name and sizes of a request into one complete description. Sizes above zero
// replace the preset's, one by one, and the rest of the preset stays: "iphone-15" with a width of
// 400 gives 400x852, still mobile, with touch and the phone's user agent. Zero or negative sizes
// count as not given.
Result<DeviceSpec> ResolveDevice(const OpenRequest& req) {
  std::string name = req.Device;
  // A size without a name means "custom", so a width of 600 alone gives 600x800.
  if (name.empty()) name = (req.Width > 0 || req.Height > 0) ? "custom" : "desktop";
  const Preset* p = nullptr;
  for (const auto& c : kPresets) {
    if (c.name == name) p = &c;
  }
  if (p == nullptr) return Failf("unknown device preset {}", base::Quote(req.Device));
  DeviceSpec d{.name = name,
               .width = p->width,
               .height = p->height,
               .mobile = p->mobile,
               .touch = p->touch,
               .scale = p->scale,
               .userAgent = std::string(p->userAgent)};
  if (req.Width > 0) d.width = req.Width;
  if (req.Height > 0) d.height = req.Height;
  // Checked after the request's sizes are in, both ends included. A width of 200 with no device is
  // refused as 200x800.
  if (d.width < 240 || d.width > 4096 || d.height < 320 || d.height > 4096) {
    return Failf("viewport {}x{} is outside 240x320..4096x4096", d.width, d.height);
  }
  return d;
}

// The file wins over the environment, which wins over the default of 10. With "25" in the
// environment and browserSessions 5 in limits.json the limit is 5; if the file holds 0 there, its
// value is passed over and 25 stands.
int SessionLimit(const std::string& product_home) {
  int limit = 10;
  if (auto env = proc::LookupEnv("QUORVEL_BROWSER_SESSIONS")) {
    if (auto n = base::ParseInt(base::TrimSpace(*env), 0, 32)) limit = static_cast<int>(*n);
  }
  if (auto data = base::ReadFileLimit(base::Join(product_home, "limits.json"), 1 << 20)) {
    if (auto j = base::Unmarshal(*data); j && j->is_object()) {
      const Json& v = (*j)["browserSessions"];
      if (v.is_integer() && v.as_int() > 0 && v.as_int() <= 1 << 20) limit = static_cast<int>(v.as_int());
    }
  }
  // A number below 1 can still come from the environment; it falls back to 10, since a pool with
  // no places could open nothing.
  return limit < 1 ? 10 : limit;
}

// The text shown as a session's step. For "type" it names the field and leaves out what was typed,
// so typed text does not reach the session's record this way. A click without a selector shows
// rounded coordinates: 12.4 and 80.6 read "click 12,81".
std::string StepLabel(const Act& act) {
  if (act.Kind == "goto") return "goto " + act.URL;
  if (act.Kind == "type") return "type into " + act.Selector;
  if (act.Kind == "click") {
    if (!act.Selector.empty()) return "click " + act.Selector;
    return fmt::format("click {:.0f},{:.0f}", act.X, act.Y);
  }
  if (act.Kind == "press") return "press " + act.Key;
  if (act.Kind == "scroll") return "scroll";
  if (act.Kind == "wait") return "wait";
  return act.Kind;
}

std::string PathOf(std::string_view address) {
  // scheme "://" host, then path and query; the fragment is dropped.
  const size_t sep = address.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::string(address);
  for (size_t i = 0; i < sep; ++i) {
    const char c = address[i];
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (i > 0 && ((c >= '0' && c <= '9') || c == '+' ||
                                                                         c == '-' || c == '.')))) {
      return std::string(address);
    }
  }
  std::string_view rest = address.substr(sep + 3);
  const size_t hostEnd = rest.find_first_of("/?#");
  if ((hostEnd == 0) || rest.empty()) return std::string(address);
  rest = hostEnd == std::string_view::npos ? std::string_view() : rest.substr(hostEnd);
  if (auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  std::string_view path = rest.substr(0, rest.find('?'));
  std::string out = path.empty() ? "/" : std::string(path);
  // A "?" with nothing behind it is dropped, so "/x?" and "/x" compare equal.
  if (auto q = rest.find('?'); q != std::string_view::npos && q + 1 < rest.size()) {
    out += "?";
    out += rest.substr(q + 1);
  }
  return out;
}

// Finds a line that shows what an act changed: the first one, trimmed, that the old text lacked
// and that has 3 to 80 characters. From "Cart", "Total 0" to "Cart", "OK", "Total 5" it gives
// "Total 5", as "OK" is too short. An empty result means no such line.
std::string NewLine(std::string_view old_text, std::string_view now_text) {
  std::set<std::string> seen;
  for (const auto& l : base::Split(old_text, "\n")) seen.insert(base::TrimSpace(l));
  for (const auto& l : base::Split(now_text, "\n")) {
    const std::string t = base::TrimSpace(l);
    const size_t n = base::RuneCount(t);
    if (n >= 3 && n <= 80 && !seen.contains(t)) return t;
  }
  return {};
}

// ---------------------------------------------------------------- JSON

Json ToJSON(const Point& p) { return Json::object({{"x", p.X}, {"y", p.Y}}); }

constexpr auto kSessionFields = base::JsonFields(
    base::Key("id", &Session::ID), base::Key("owner", &Session::Owner), base::Key("purpose", &Session::Purpose),
    base::Key("url", &Session::URL), base::Key("step", &Session::Step), base::Key("status", &Session::Status),
    base::Key("opened", &Session::Opened), base::Key("touched", &Session::Touched),
    base::Key("holder", &Session::Holder), base::OmitEmpty("cursor", &Session::Cursor),
    base::OmitEmpty("cdp", &Session::CDP), base::OmitEmpty("taping", &Session::Taping),
    base::Key("device", &Session::Device), base::Key("width", &Session::Width),
    base::Key("height", &Session::Height), base::OmitEmpty("profile", &Session::Profile),
    base::OmitEmpty("headed", &Session::Headed), base::OmitEmpty("kind", &Session::Kind),
    base::OmitEmpty("label", &Session::Label), base::OmitEmpty("adopted", &Session::Adopted));
Json ToJSON(const Session& s) { return base::EncodeFields(s, kSessionFields); }

Json ToJSON(const Install& i) { return Json::object({{"present", i.Present}, {"path", i.Path}, {"about", i.About}}); }

constexpr auto kTapeTargetFields =
    base::JsonFields(base::OmitEmpty("role", &TapeTarget::Role), base::OmitEmpty("name", &TapeTarget::Name),
                     base::OmitEmpty("text", &TapeTarget::Text), base::OmitEmpty("css", &TapeTarget::CSS));
Json ToJSON(const TapeTarget& t) { return base::EncodeFields(t, kTapeTargetFields); }

constexpr auto kTapeTypeFields =
    base::JsonFields(base::Key("into", &TapeType::Into), base::Key("text", &TapeType::Text));
Json ToJSON(const TapeType& t) { return base::EncodeFields(t, kTapeTypeFields); }

constexpr auto kTapeStepFields = base::JsonFields(
    base::OmitEmpty("goto", &TapeStep::Goto), base::OmitEmpty("click", &TapeStep::Click),
    base::OmitEmpty("type", &TapeStep::Type), base::OmitEmpty("press", &TapeStep::Press),
    base::OmitEmpty("scroll", &TapeStep::Scroll), base::OmitEmpty("see", &TapeStep::See),
    base::OmitEmpty("url", &TapeStep::URL));
Json ToJSON(const TapeStep& s) { return base::EncodeFields(s, kTapeStepFields); }

// Serves both directions: ToJSON writes an act and FromJSON reads one through this table, so a
// changed key changes what clients must send as well as what they get back.
constexpr auto kActFields = base::JsonFields(
    base::Key("kind", &Act::Kind), base::OmitEmpty("by", &Act::By), base::OmitEmpty("url", &Act::URL),
    base::OmitEmpty("selector", &Act::Selector), base::OmitEmpty("text", &Act::Text),
    base::OmitEmpty("key", &Act::Key), base::OmitEmpty("x", &Act::X), base::OmitEmpty("y", &Act::Y),
    base::OmitEmpty("ms", &Act::MS));
Json ToJSON(const Act& a) { return base::EncodeFields(a, kActFields); }

Result<> FromJSON(const Json& j, OpenRequest& out) {
  if (auto r = requireObject(j, "OpenRequest"); !r) return r;
  base::ObjectMapper m(j, "OpenRequest");
  m.Map("owner", out.Owner).Map("purpose", out.Purpose).Map("width", out.Width).Map("height", out.Height);
  m.Map("device", out.Device).Map("profile", out.Profile).Map("headed", out.Headed).Map("by", out.By);
  return m.Done();
}

Result<> FromJSON(const Json& j, AdoptRequest& out) {
  if (auto r = requireObject(j, "AdoptRequest"); !r) return r;
  base::ObjectMapper m(j, "AdoptRequest");
  m.Map("cdp", out.CDP).Map("label", out.Label).Map("kind", out.Kind).Map("agent", out.Agent);
  m.Map("match", out.Match).Map("purpose", out.Purpose);
  return m.Done();
}

Result<> FromJSON(const Json& j, Act& out) {
  if (auto r = requireObject(j, "Act"); !r) return r;
  return base::DecodeFields(j, out, "Act", kActFields);
}

// ---------------------------------------------------------------- pool

Pool::Pool(PoolConfig cfg)
    : driver_(std::move(cfg.driver)),
      life_(std::move(cfg.life)),
      profile_(std::move(cfg.profile)),
      profiles_(std::move(cfg.profiles)),
      now_(std::move(cfg.now)),
      settle_(cfg.settle),
      max_(cfg.max < 1 ? 10 : cfg.max) {
  // Stands in when the configuration brings no clock. The pool calls the clock with mu_ held, so a
  // supplied one must not call back into the pool.
  if (!now_) now_ = [] { return base::Time::Now(); };
}

// Needs mu_ held. It refreshes the stored record as well as the copy it returns, and keeps the
// last known address when the driver reports none. The driver's URL call thus runs under the lock
// and must not come back into the pool.
Session Pool::copyWithURL(Session& s) {
  if (std::string u = driver_->URL(s.ID); !u.empty()) s.URL = u;
  return s;
}

Result<Session> Pool::Open(const Context& ctx, const OpenRequest& req) {
  Bounded b(ctx, life_);
  return openLocked(b.ctx(), req);
}

// Takes mu_ itself, so callers enter without it; they also bring a context already bound to the
// pool's life, as Open and SignIn do. The place in the table is taken first and the browser
// started after, with the lock released, as a start can be slow.
Result<Session> Pool::openLocked(const Context& ctx, const OpenRequest& req) {
  if (!driver_->Ready()) return Fail(Error(ErrNotInstalled));
  auto dev = ResolveDevice(req);
  if (!dev) return Fail(dev.error());
  std::optional<Profile> named;
  if (const std::string ref = base::TrimSpace(req.Profile); !ref.empty()) {
    if (!profiles_) {
      return Fail(Error(fmt::format("{}: {}", ErrNoProfile.message, base::Quote(req.Profile)), ErrNoProfile));
    }
    auto p = profiles_->Find(ref);
    if (!p) return Fail(p.error());
    // A profile that is not shared opens for a person alone, which is why SignIn sets By to
    // "human".
    if (!p->Shared && req.By != "human") {
      return Fail(Error(fmt::format("{} ({})", ErrProfileNotShared.message, p->Name), ErrProfileNotShared));
    }
    named = *p;
  }
  Session s;
  {
    // The profile check, the count and the insertion stay within one hold of the lock. Split up,
    // two opens at once could both find the profile free or both take the last place.
    std::lock_guard lock(mu_);
    if (named) {
      for (const auto& id : order_) {
        if (sessions_[id].Profile == named->ID) {
          return Fail(Error(fmt::format("{}: {} is open in session {}", ErrProfileBusy.message, named->Name, id),
                            ErrProfileBusy));
        }
      }
    }
    // Adopted browsers take no place: with a limit of 10, nine sessions opened here and three
    // adopted leave room for one more.
    int count = 0;
    for (const auto& [id, other] : sessions_) {
      if (!other.Adopted) ++count;
    }
    if (count >= max_) {
      return Fail(Error(fmt::format("{}: {} of {} in use", ErrPoolFull.message, count, max_), ErrPoolFull));
    }
    // The number is used up even if the driver then fails, so a failed open's id is not given out
    // again by this pool.
    ++seq_;
    const base::Time now = now_();
    s = Session{.ID = fmt::format("s{}", seq_),
                .Owner = req.Owner,
                .Purpose = req.Purpose,
                .Step = "opening",
                .Status = "idle",
                .Opened = now,
                .Touched = now,
                .Holder = "agent",
                .Device = dev->name,
                .Width = dev->width,
                .Height = dev->height,
                .Profile = named ? named->ID : std::string(),
                .Headed = req.Headed};
    // Both containers change together, here and in forget; walking order_ and indexing sessions_
    // relies on that, since indexing a missing id would create an empty session.
    sessions_[s.ID] = s;
    order_.push_back(s.ID);
  }
  std::string folder;
  if (named) {
    folder = profiles_->FolderOf(named->ID);
  } else if (profile_) {
    folder = profile_(s.ID);
    // Whatever lies in a throwaway folder of this id goes first, so that the session does not
    // start on old browser data. A named profile's folder is not cleared, as its contents are the
    // reason to use it.
    if (!folder.empty()) (void)removeSessionFolder(folder);
  }
  Options opts{.Profile = folder,
               .Width = dev->width,
               .Height = dev->height,
               .Mobile = dev->mobile,
               .Touch = dev->touch,
               .Scale = dev->scale,
               .UserAgent = dev->userAgent,
               .Headed = req.Headed};
  // A failed start gives the place back and removes the throwaway folder; a named profile's folder
  // stays.
  if (auto r = driver_->Open(ctx, s.ID, opts); !r) {
    forget(s.ID);
    if (!named && !folder.empty()) (void)removeSessionFolder(folder);
    return Fail(r.error());
  }
  std::lock_guard lock(mu_);
  // The lock was released during the start, so the record is found afresh: a Close in between has
  // erased it.
  auto it = sessions_.find(s.ID);
  if (it == sessions_.end()) return Fail(Error(ErrNoSession));
  it->second.Step = "ready";
  it->second.CDP = driver_->CDP(s.ID);
  return copyWithURL(it->second);
}

// Takes over a browser that already runs. It adds a record but does not look at the session limit,
// and it uses no folder, so a failure has just the record to undo.
Result<Session> Pool::Adopt(const Context& request_ctx, const AdoptRequest& req) {
  Bounded b(request_ctx, life_);
  const Context& ctx = b.ctx();
  auto addr = LoopbackCDP(req.CDP);
  if (!addr) return Fail(addr.error());
  auto* adopter = dynamic_cast<Adopter*>(driver_.get());
  if (adopter == nullptr) return Failf("this browser driver cannot adopt a running browser");
  std::string kind = base::TrimSpace(req.Kind);
  if (kind.empty()) kind = "desktop";
  std::string label = base::TrimSpace(req.Label);
  if (label.empty()) label = kind + " @ " + *addr;
  const std::string agent = base::TrimSpace(req.Agent);
  const std::string purpose = base::TrimSpace(req.Purpose);
  Session s;
  {
    std::lock_guard lock(mu_);
    ++seq_;
    const base::Time now = now_();
    s = Session{.ID = fmt::format("s{}", seq_),
                .Owner = agent.empty() ? "agent" : agent,
                .Purpose = purpose.empty() ? label : purpose,
                .Step = "adopting",
                .Status = "idle",
                .Opened = now,
                .Touched = now,
                .Holder = "agent",
                .CDP = *addr,
                .Device = "desktop",
                .Kind = kind,
                .Label = label,
                .Adopted = true};
    sessions_[s.ID] = s;
    order_.push_back(s.ID);
  }
  auto url = adopter->Adopt(ctx, s.ID, *addr, base::TrimSpace(req.Match));
  if (!url) {
    forget(s.ID);
    return Fail(url.error());
  }
  std::lock_guard lock(mu_);
  auto it = sessions_.find(s.ID);
  if (it == sessions_.end()) return Fail(Error(ErrNoSession));
  it->second.Step = "ready";
  it->second.URL = *url;
  return it->second;
}

// Takes mu_, so it must not be called with the lock held; an unknown id is no error. A tape is not
// dropped here, which Close does itself.
void Pool::forget(const std::string& id) {
  std::lock_guard lock(mu_);
  sessions_.erase(id);
  order_.erase(std::remove(order_.begin(), order_.end(), id), order_.end());
}

// Sets status and step together and renews the touched time. It takes mu_ for just that long, so
// the driver call that follows runs without the lock; its failure tells the caller that the
// session is gone.
Result<> Pool::mark(const std::string& id, std::string_view status, std::string_view step) {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return Fail(Error(ErrNoSession));
  it->second.Status = std::string(status);
  it->second.Step = std::string(step);
  it->second.Touched = now_();
  return Ok();
}

Result<Session> Pool::Hold(const std::string& id, std::string_view by) {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return Fail(Error(ErrNoSession));
  // Whatever is not "human" hands the session back to the agent, an empty value included.
  it->second.Holder = by == "human" ? "human" : "agent";
  it->second.Touched = now_();
  return copyWithURL(it->second);
}

// Runs one act from start to end: who holds the session, whether the act is allowed, busy, the
// driver, the tape, idle. Step keeps the act's label afterwards, so an idle session still shows
// what it did last.
Result<Session> Pool::Act(const Context& request_ctx, const std::string& id, const browserpool::Act& act) {
  Bounded b(request_ctx, life_);
  const Context& ctx = b.ctx();
  {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return Fail(Error(ErrNoSession));
    // While a person holds the session, acts from others stop here, before the record or the
    // browser is touched.
    if (it->second.Holder == "human" && act.By != "human") return Fail(Error(ErrHumanHolds));
  }
  // Refused acts, like the person's wheel, leave the session as it was.
  if (act.Kind == "goto") {
    if (auto ok = GotoAllowed(act.URL); !ok) return Fail(ok.error());
  } else if (act.Kind == "wait") {
    if (auto ok = WaitAllowed(act.MS); !ok) return Fail(ok.error());
  }
  const std::string label = StepLabel(act);
  if (auto r = mark(id, "busy", label); !r) return Fail(r.error());
  // Must come before the driver's call: a click may replace the page, and with it the element and
  // the text the tape needs.
  const TapeBefore before = beforeTaped(ctx, id, act);
  auto res = driver_->Act(ctx, id, act);
  // A failed act puts no step on the tape, and its label stays visible as "failed: click #go".
  if (!res) {
    (void)mark(id, "idle", "failed: " + label);
    return Fail(res.error());
  }
  // Called without the lock, since it takes mu_ itself and may wait for the page to settle; the
  // session shows as busy until that is done.
  afterTaped(ctx, id, res->URL, act, before);
  std::lock_guard lock(mu_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return Fail(Error(ErrNoSession));
  if (!res->URL.empty()) it->second.URL = res->URL;
  if (res->At) it->second.Cursor = res->At;
  it->second.Status = "idle";
  it->second.Touched = now_();
  return it->second;
}

// The driver's text or error is returned as it came, and the session goes back to idle either way.
Result<std::string> Pool::Read(const Context& request_ctx, const std::string& id, const ReadKind& kind) {
  Bounded b(request_ctx, life_);
  const Context& ctx = b.ctx();
  const std::string step = "read " + kind;
  if (auto r = mark(id, "busy", step); !r) return Fail(r.error());
  auto text = driver_->Read(ctx, id, kind);
  (void)mark(id, "idle", step);
  return text;
}

// Takes a picture without marking the session busy, so status, step and touched time stay as they
// were.
Result<Shot> Pool::Shot(const Context& ctx, const std::string& id) {
  {
    std::lock_guard lock(mu_);
    if (!sessions_.contains(id)) return Fail(Error(ErrNoSession));
  }
  Bounded b(ctx, life_);
  return driver_->Shot(b.ctx(), id);
}

// Opens a profile in a visible window and gives it to the person before going anywhere, so that
// agent acts are refused from then on. The goto's result is dropped on purpose: with a refused or
// failing address the window stays open for the person to use.
Result<Session> Pool::SignIn(const Context& request_ctx, std::string_view ref, const std::string& address) {
  Bounded b(request_ctx, life_);
  const Context& ctx = b.ctx();
  if (!profiles_) return Fail(Error(fmt::format("{}: {}", ErrNoProfile.message, base::Quote(ref)), ErrNoProfile));
  auto p = profiles_->Find(ref);
  if (!p) return Fail(p.error());
  auto s = openLocked(ctx, {.Owner = "you",
                            .Purpose = "Sign in: " + p->Name,
                            .Profile = p->ID,
                            .Headed = true,
                            .By = "human"});
  if (!s) return Fail(s.error());
  if (auto h = Hold(s->ID, "human"); !h) return Fail(h.error());
  if (!base::TrimSpace(address).empty()) {
    (void)Act(ctx, s->ID, {.Kind = "goto", .By = "human", .URL = address});
  }
  return Get(s->ID);
}

std::vector<Session> Pool::List() {
  std::lock_guard lock(mu_);
  std::vector<Session> out;
  out.reserve(order_.size());
  for (const auto& id : order_) out.push_back(copyWithURL(sessions_[id]));
  // Sorted by opening time; the stable sort keeps sessions with equal times in the order they were
  // added.
  std::stable_sort(out.begin(), out.end(), [](const Session& a, const Session& b) { return a.Opened < b.Opened; });
  return out;
}

Result<Session> Pool::Get(const std::string& id) {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return Fail(Error(ErrNoSession));
  return copyWithURL(it->second);
}

// Settles what a closed session leaves on disk. An adopted browser's files are not the pool's; a
// throwaway folder is removed; a named profile stays and is touched if its session was headed. It
// runs after the driver has closed the browser, which would otherwise lose its folder while
// running.
void Pool::release(const Session& s) {
  if (s.Adopted) return;
  if (s.Profile.empty()) {
    if (profile_) {
      const std::string folder = profile_(s.ID);
      if (!folder.empty()) (void)removeSessionFolder(folder);
    }
    return;
  }
  if (s.Headed && profiles_) (void)profiles_->Touch(s.Profile);
}

// Uses the caller's context as it is, not bound to the pool's life, so sessions can still be
// closed once that life has ended. The record is copied first because release needs it after
// forget has erased it.
Result<> Pool::Close(const Context& ctx, const std::string& id) {
  Session s;
  {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return Fail(Error(ErrNoSession));
    s = it->second;
  }
  // The driver's failure is returned but holds nothing up: record, tape and throwaway folder go
  // all the same.
  auto r = driver_->Close(ctx, id);
  forget(id);
  {
    std::lock_guard lock(mu_);
    tapes_.erase(id);
  }
  release(s);
  return r;
}

void Pool::CloseAll(const Context& ctx) {
  std::vector<std::string> ids;
  {
    std::lock_guard lock(mu_);
    // Works from a copy, as Close takes mu_ and shortens order_. A session opened after this point
    // is not closed.
    ids = order_;
  }
  for (const auto& id : ids) (void)Close(ctx, id);
}

int Pool::Max() {
  std::lock_guard lock(mu_);
  return max_;
}

void Pool::SetMax(int n) {
  // Values below 1 are ignored. A lower limit closes nothing: with eight counted sessions and a
  // new limit of 5, the eight stay, and opening works again once four are left.
  if (n < 1) return;
  std::lock_guard lock(mu_);
  max_ = n;
}

bool Pool::Ready() { return driver_->Ready(); }

// Prefers a driver that can install browsers itself. Otherwise one SystemInstaller is made at
// first need and kept, so the reference stays good after the lock is released.
Installer& Pool::installer() {
  if (auto* in = dynamic_cast<Installer*>(driver_.get())) return *in;
  std::lock_guard lock(mu_);
  if (!system_installer_) system_installer_ = std::make_unique<SystemInstaller>();
  return *system_installer_;
}

browserpool::Install Pool::Install() { return installer().Status(); }

Result<std::shared_ptr<DevToolsServer>> Pool::DevTools(const std::string& id) {
  {
    std::lock_guard lock(mu_);
    // Checked before the driver's abilities, so an unknown id reports ErrNoSession whatever the
    // driver is.
    if (!sessions_.contains(id)) return Fail(Error(ErrNoSession));
  }
  auto* opener = dynamic_cast<DevToolsOpener*>(driver_.get());
  if (opener == nullptr) return Failf("this browser driver has no DevTools doors");
  return opener->DevTools(id);
}

Result<> Pool::InstallBrowsers() { return installer().Install(); }

// ---------------------------------------------------------------- tapes

Result<Session> Pool::StartTape(const std::string& id) {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return Fail(Error(ErrNoSession));
  std::vector<TapeStep> steps;
  const std::string url = base::TrimSpace(copyWithURL(it->second).URL);
  if (!url.empty() && url != "about:blank") steps.push_back({.Goto = PathOf(url)});
  // Starting again on a session already being taped throws away the steps so far.
  tapes_[id] = std::move(steps);
  it->second.Taping = true;
  return it->second;
}

// Hands the steps over and ends the tape, so a second call gives an empty list, as does a session
// that was not being taped; an unknown session is an error.
Result<std::vector<TapeStep>> Pool::StopTape(const std::string& id) {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return Fail(Error(ErrNoSession));
  it->second.Taping = false;
  auto t = tapes_.find(id);
  if (t == tapes_.end()) return std::vector<TapeStep>{};
  std::vector<TapeStep> steps = std::move(t->second);
  tapes_.erase(t);
  return steps;
}

int Pool::TapeSteps(const std::string& id) {
  std::lock_guard lock(mu_);
  auto t = tapes_.find(id);
  // -1 says there is no tape, which 0, a tape without steps yet, must not be taken for.
  return t == tapes_.end() ? -1 : static_cast<int>(t->second.size());
}

// Notes what the tape needs from the page ahead of an act. Without a tape it returns at once, so
// untaped acts cost no extra driver calls.
Pool::TapeBefore Pool::beforeTaped(const Context& ctx, const std::string& id, const browserpool::Act& act) {
  TapeBefore b;
  {
    std::lock_guard lock(mu_);
    if (!tapes_.contains(id)) return b;
    b.taping = true;
    auto it = sessions_.find(id);
    if (it != sessions_.end()) b.url = copyWithURL(it->second).URL;
  }
  // Describing elements is an optional ability of a driver. Without it a click by coordinates has
  // no target, and afterTaped leaves it off the tape.
  auto* describer = dynamic_cast<Describer*>(driver_.get());
  auto readText = [&] {
    if (auto t = driver_->Read(ctx, id, "text")) b.text = *t;
  };
  if (act.Kind == "type") {
    b.target = {.CSS = act.Selector};
  } else if (act.Kind == "click") {
    if (!act.Selector.empty()) {
      b.target = {.CSS = act.Selector};
    } else if (describer != nullptr) {
      if (auto d = describer->Describe(id, Point{act.X, act.Y})) b.target = targetOf(*d);
    }
    readText();
  } else if (act.Kind == "press") {
    // These keys change a field's text, so the element is asked for, with no point to go by. Enter
    // can change the page, so the text is read for comparison later.
    if ((oneChar(act.Key) || act.Key == "Backspace") && describer != nullptr) {
      if (auto d = describer->Describe(id, std::nullopt)) b.target = targetOf(*d);
    }
    if (act.Key == "Enter") readText();
  }
  return b;
}

void Pool::afterTaped(const Context& ctx, const std::string& id, const std::string& after_url,
                      const browserpool::Act& act, const TapeBefore& before) {
  if (!before.taping) return;
  std::optional<TapeStep> outcome;
  // Clicks and Enter can lead somewhere, so their outcome is looked for; other acts are taped
  // without a wait. A click with no known target is not taped, so it is not waited on either.
  const bool settles = act.Kind == "click" || (act.Kind == "press" && act.Key == "Enter");
  if (settles && !(act.Kind == "click" && before.target.Empty())) {
    (void)ctx.WaitFor(settle_);
    // Asked again after the wait, because a navigation may start after the act has returned; the
    // act's own address serves if the driver has none.
    std::string now_url = driver_->URL(id);
    if (now_url.empty()) now_url = after_url;
    // A change of path is recorded in preference to text: going from "/cart" to "/done?id=7" gives
    // a URL step of "/done?id=7". On the same path, the first new line of text is what a replay
    // should see.
    if (!now_url.empty() && PathOf(now_url) != PathOf(before.url)) {
      outcome = TapeStep{.URL = PathOf(now_url)};
    } else if (auto t = driver_->Read(ctx, id, "text")) {
      if (std::string line = NewLine(before.text.value_or(""), *t); !line.empty()) outcome = TapeStep{.See = line};
    }
  }
  std::lock_guard lock(mu_);
  auto t = tapes_.find(id);
  // The tape may have been stopped while the page settled; the step is then dropped.
  if (t == tapes_.end()) return;
  auto& steps = t->second;
  // Points into the vector, so it is good until the next push_back; the branches below either
  // change this step or add one.
  TapeStep* last = steps.empty() ? nullptr : &steps.back();
  if (act.Kind == "goto") {
    steps.push_back({.Goto = PathOf(act.URL)});
  } else if (act.Kind == "type") {
    steps.push_back({.Type = TapeType{.Into = before.target, .Text = act.Text}});
  } else if (act.Kind == "click") {
    if (before.target.Empty()) return;
    steps.push_back({.Click = before.target});
  } else if (act.Kind == "press") {
    // Single keys into one field merge into one step: "h" then "i" into "#q" leave a type of "hi".
    // A character whose field is unknown is kept as a press instead.
    if (oneChar(act.Key) && !before.target.Empty()) {
      if (last != nullptr && last->Type && last->Type->Into == before.target) {
        last->Type->Text += act.Key;
      } else {
        steps.push_back({.Type = TapeType{.Into = before.target, .Text = act.Key}});
      }
    } else if (act.Key == "Backspace" && last != nullptr && last->Type && !last->Type->Text.empty()) {
      // Remove the last character (a whole UTF-8 sequence).
      std::string& text = last->Type->Text;
      // For "café", five bytes with a two-byte last letter, the cut is at 3 and leaves "caf". A
      // step emptied this way stays on the tape, and a further Backspace is then recorded as a
      // press.
      text.resize(base::CharStart(text, text.size() - 1));
    } else {
      steps.push_back({.Press = act.Key});
    }
  } else if (act.Kind == "scroll") {
    // A scroll without a distance scrolls the engine's default, and the
    // tape says so, so that the step replays as it ran.
    const int px = act.MS == 0 ? 400 : act.MS;
    if (last != nullptr && last->Scroll != 0) {
      last->Scroll += px;
    } else {
      steps.push_back({.Scroll = px});
    }
  }
  // Added last, so that the outcome follows the act that caused it. A wait matches no branch above
  // and leaves nothing on the tape.
  if (outcome) steps.push_back(*outcome);
}

}  // namespace qvl::browserpool
