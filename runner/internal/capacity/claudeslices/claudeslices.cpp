/*
 * Keeps the shares of Claude that a machine's owner hands out, the record of their use and the
 * stops that follow from them. Save and Load hold the shares in claude-slices.json; the folder Dir
 * names holds two ledgers of JSON lines, one for session marks and one for uses, and the verdicts
 * that Allowed consults. Verdicts are not worked out here: WriteVerdicts stores what it is given.
 * One mutex guards the ledgers, whose appends may first trim old lines. The shares and the
 * verdicts are replaced whole and take no lock.
 */
#include "runner/internal/capacity/claudeslices/claudeslices.hpp"

#include <fcntl.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <mutex>
#include <set>

#include "platform/base/beneath.hpp"
#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/base/text.hpp"
#include "platform/homedir/homedir.hpp"

namespace qvl::claudeslices {

namespace {

using base::Json;

// The runner writes a few kilobytes; far more is not its file.
constexpr size_t kMaxVerdicts = size_t{1} << 20;
// The marks file is trimmed near 1 MiB; this bounds what one read holds
// even when a trim failed for a while.
constexpr size_t kMaxMarksFile = size_t{16} << 20;
// Measured on each ledger line before it is parsed. ReadMarks and the trim pass over a longer
// line, while readLines gives up on the whole file.
constexpr size_t kMaxMarkLine = size_t{64} << 10;
// Once a ledger is larger than this, AppendLine rewrites it with only the lines of the last
// kKeepMarks, eight days.
constexpr size_t kTrimAbove = size_t{1} << 20;
constexpr auto kKeepMarks = std::chrono::hours(24 * 8);

// Shared by both ledgers and not recursive: MarkSession, RecordUse and Uses take it, so the
// helpers they call, such as ReadMarks and AppendLine, must not. It orders the threads of one
// process, not separate processes.
std::mutex& markLock() {
  static std::mutex m;
  return m;
}

Result<base::Time> timeFrom(const Json& v, std::string_view name) {
  if (!v.is_string()) return Failf("{}: not a time", name);
  return base::ParseRFC3339(v.as_string());
}

std::string marksPath(std::string_view home) { return base::Join(Dir(home), "sessions.jsonl"); }
std::string usesPath(std::string_view home) { return base::Join(Dir(home), "usage.jsonl"); }

constexpr size_t kMaxConfig = size_t{1} << 20;
constexpr double kNoSlicesReserve = 20;

// Writes `data` as the file `name` of the folder `rel` beneath the product
// home of `home` ("" for the product home itself), in one step: folders are
// made 0700 one component at a time, never through a link out, and a link
// where the file goes is replaced rather than written through.
Result<> writeAtomic(std::string_view home, std::string_view rel, std::string_view name, std::string_view data) {
  const std::string root = homedir::ProductHome(home);
  if (auto made = base::MkdirAll(root, 0700); !made) return made;
  auto dir = base::MkdirAllBeneath(root, rel, 0700);
  if (!dir) return Fail(dir.error());
  return base::WriteFileAt(dir->get(), name, data, 0600);
}

// The problem sentence as the package's error.
Error invalid(std::string sentence) { return Error("invalid shares: " + sentence, ErrInvalidShares); }

std::string num(double v) { return base::FormatFloat(v, 'g', -1); }

Result<double> number(const Json& v, std::string_view name) {
  if (!v.is_number()) return Failf("{}: not a number", name);
  const double d = v.as_double();
  if (!std::isfinite(d)) return Failf("{}: not a number", name);
  return d;
}

Result<bool> boolean(const Json& v, std::string_view name) {
  if (!v.is_bool()) return Failf("{}: not a bool", name);
  return v.as_bool();
}

Result<int64_t> integer(const Json& v, std::string_view name) {
  if (!v.is_integer()) return Failf("{}: not a whole number", name);
  return v.as_int();
}

// The object a whole text holds; `what` names the text in the errors, and a
// text past `limit` bytes is refused as "<what>: <too_big>" unread.
Result<Json> objectIn(std::string_view text, size_t limit, std::string_view what, std::string_view too_big) {
  if (text.size() > limit) return Failf("{}: {}", what, too_big);
  auto v = base::Unmarshal(text);
  if (!v) return Fail(v.error());
  if (!v->is_object()) return Failf("{}: not an object", what);
  return v;
}

// The member `key` of an object, or null when it is absent or JSON null:
// a null member reads as one left out.
const Json* present(const Json& o, std::string_view key) {
  const Json* p = o.find(key);
  return p != nullptr && !p->is_null() ? p : nullptr;
}

// Reads the member `key` of an object with `read` into `out`, when it is
// present; absent or null leaves `out` as it is.
template <class T, class Read>
Result<> readMember(const Json& o, std::string_view key, T& out, Read read) {
  const Json* p = present(o, key);
  if (p == nullptr) return Ok();
  auto got = read(*p, key);
  if (!got) return Fail(got.error());
  out = std::move(*got);
  return Ok();
}

// Reads the ledger at `path` one trimmed, non-blank line at a time.
Result<> readLines(const std::string& path, const std::function<void(std::string_view)>& each) {
  auto text = base::ReadFileLimit(path, kMaxMarksFile);
  if (!text) {
    if (Is(text.error(), ErrNotExist)) return Ok();
    return Fail(text.error());
  }
  for (const std::string& raw : base::Split(*text, "\n")) {
    // Earlier lines have already been handed to `each` when this fails, so a caller has to discard
    // what it gathered, as Uses does.
    if (raw.size() > kMaxMarkLine) return Failf("{}: a line longer than 64 KiB", path);
    const std::string line = base::TrimSpace(raw);
    if (!line.empty()) each(line);
  }
  return Ok();
}

}  // namespace

// Accepts `agent:` or `person:` followed by 1 to 80 bytes of ASCII letters, digits, dot,
// underscore, at sign or hyphen. `agent:night` passes; `owner`, `agent:` and `agent:a b` do not.
// The offsets 6 and 7 below are the lengths of the two prefixes.
bool ValidGrantee(std::string_view name) {
  std::string_view rest;
  if (name.starts_with("agent:")) {
    rest = name.substr(6);
  } else if (name.starts_with("person:")) {
    rest = name.substr(7);
  } else {
    return false;
  }
  if (rest.empty() || rest.size() > 80) return false;
  for (char c : rest) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '_' || c == '@' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::string Dir(std::string_view home) { return base::Join(homedir::ProductHome(home), "claude-slices"); }

// Absent or null members keep their initial values, but a member of the wrong type fails the whole
// text, so no half-read set of stops gets out.
Result<Verdicts> ParseVerdicts(std::string_view text) {
  auto v = objectIn(text, kMaxVerdicts, "claude slices verdicts", "too large");
  if (!v) return Fail(v.error());
  Verdicts out;
  if (auto r = readMember(*v, "on", out.On, boolean); !r) return Fail(r.error());
  if (auto r = readMember(*v, "at", out.At, timeFrom); !r) return Fail(r.error());
  if (const Json* p = present(*v, "shared")) {
    if (!p->is_array()) return Fail(Error("shared: not a list"));
    for (const Json& e : p->as_array()) {
      if (!e.is_string()) return Fail(Error("shared: not a list of names"));
      out.Shared.push_back(e.as_string());
    }
  }
  if (const Json* p = present(*v, "stops")) {
    if (!p->is_object()) return Fail(Error("stops: not an object"));
    for (const auto& [name, s] : p->items()) {
      if (!s.is_object()) return Failf("stops.{}: not an object", name);
      Stop stop;
      // Without `until` the stop is open-ended, and Decide keeps refusing for as long as these
      // verdicts stand.
      if (auto r = readMember(s, "until", stop.Until, timeFrom); !r) return Fail(r.error());
      if (const Json* w = present(s, "sentence")) {
        if (!w->is_string()) return Failf("stops.{}.sentence: not a string", name);
        stop.Sentence = w->as_string();
      }
      out.Stops[name] = std::move(stop);
    }
  }
  return out;
}

// A missing, unreadable or malformed file yields empty verdicts. These hold no stops, so Decide
// then lets every grantee through.
Verdicts ReadVerdicts(std::string_view home) {
  auto text = base::ReadFileLimit(base::Join(Dir(home), "verdicts.json"), kMaxVerdicts);
  if (!text) return {};
  auto v = ParseVerdicts(*text);
  return v ? std::move(*v) : Verdicts{};
}

// Refuses only a valid grantee with a standing stop while `On` is set. An empty name, a name
// ValidGrantee rejects and a grantee without a stop are let through; `Shared` plays no part here.
std::pair<bool, std::string> Decide(const Verdicts& v, std::string_view grantee, base::Time now) {
  if (grantee.empty() || !v.On || !ValidGrantee(grantee)) return {true, {}};
  auto it = v.Stops.find(std::string(grantee));
  if (it == v.Stops.end()) return {true, {}};
  // The end itself is already free: with `until` at 15:00:00, a call at 14:59:59 is refused and
  // one at 15:00:00 is allowed.
  if (it->second.Until && !now.Before(*it->second.Until)) return {true, {}};
  return {false, it->second.Sentence};
}

std::pair<bool, std::string> Allowed(std::string_view home, std::string_view grantee, base::Time now) {
  return Decide(ReadVerdicts(home), grantee, now);
}

// Takes no lock, because MarkSession calls it while holding the mutex. Lines that are overlong,
// blank, not a JSON object or without a session are skipped, so one bad line does not hide the
// others.
Result<std::vector<Mark>> ReadMarks(std::string_view home) {
  auto text = base::ReadFileLimit(marksPath(home), kMaxMarksFile);
  if (!text) {
    if (Is(text.error(), ErrNotExist)) return std::vector<Mark>{};
    return Fail(text.error());
  }
  std::vector<Mark> out;
  for (const std::string& raw : base::Split(*text, "\n")) {
    if (raw.size() > kMaxMarkLine) continue;
    const std::string line = base::TrimSpace(raw);
    if (line.empty()) continue;
    auto v = base::Unmarshal(line);
    if (!v || !v->is_object()) continue;
    Mark m{.At = {},
           .Session = v->value("session", ""),
           .Grantee = v->value("grantee", ""),
           .Profile = v->value("profile", "")};
    if (m.Session.empty()) continue;
    // A mark without a readable time stays in the list with a default `At`, until a trim drops its
    // line from the file.
    if (const Json* at = v->find("at"); at != nullptr && at->is_string()) {
      if (auto t = base::ParseRFC3339(at->as_string())) m.At = *t;
    }
    out.push_back(std::move(m));
  }
  return out;
}

// Trims first and appends after, so the new line is not itself subject to the trim. A line
// appended by another thread between the read and the rewrite would be lost, which is why
// MarkSession and RecordUse call this under markLock.
Result<> AppendLine(const std::string& path, std::string_view line, base::Time now) {
  if (auto made = base::MkdirAll(base::Dir(path), 0700); !made) return made;
  if (auto st = base::Stat(path); st && st->size > static_cast<int64_t>(kTrimAbove)) {
    // A ledger the trim cannot read is left as it is and the line is not
    // added: replacing it would drop every use and mark it still holds.
    auto text = base::ReadFileLimit(path, kMaxMarksFile);
    if (!text) return Fail(Wrap(text.error(), "trim"));
    std::string kept;
    const base::Time oldest = now.Add(-std::chrono::duration_cast<base::Duration>(kKeepMarks));
    for (const std::string& raw : base::Split(*text, "\n")) {
      // The trim also sheds lines it cannot date: overlong, malformed or without a readable `at`.
      // With `now` at noon on the 19th, a line from before noon on the 11th goes and one of
      // exactly noon stays.
      if (raw.empty() || raw.size() > kMaxMarkLine) continue;
      auto v = base::Unmarshal(raw);
      if (!v || !v->is_object()) continue;
      const Json* at = v->find("at");
      if (at == nullptr || !at->is_string()) continue;
      auto t = base::ParseRFC3339(at->as_string());
      if (!t || t->Before(oldest)) continue;
      kept += raw;
      kept += '\n';
    }
    if (auto w = base::WriteFileAtomic(path, kept, 0600); !w) return w;
  }
  return base::AppendLine(path, line, 0600);
}

// The first mark of a session within a profile wins: a repeat of that pair succeeds without a
// write, even when the grantee differs. The lock spans the check and the append, or two threads
// could both find no mark and both write one. An empty session or an invalid grantee also succeeds
// without a write.
Result<> MarkSession(std::string_view home, base::Time now, std::string_view session, std::string_view grantee,
                     std::string_view profile) {
  if (session.empty() || !ValidGrantee(grantee)) return Ok();
  std::lock_guard lock(markLock());
  auto marks = ReadMarks(home);
  if (!marks) return Fail(marks.error());
  for (const Mark& m : *marks) {
    if (m.Session == session && m.Profile == profile) return Ok();
  }
  Json o = Json::object();
  o["at"] = base::FormatRFC3339Nano(now.UTC());
  o["session"] = std::string(session);
  o["grantee"] = std::string(grantee);
  if (!profile.empty()) o["profile"] = std::string(profile);
  return AppendLine(marksPath(home), base::Marshal(o), now);
}

// ---- the owner's slices and the use ledger ----

std::optional<Error> Validate(const Config& c) {
  if (c.ReservePct < 0 || c.ReservePct > 100) return invalid("the reserve is a percentage from 0 to 100");
  std::set<std::string, std::less<>> seen;
  double five = 0, week = 0;
  for (const Slice& s : c.Slices) {
    if (!ValidGrantee(s.Grantee)) return invalid(base::Quote(s.Grantee) + " is not an agent of this machine");
    if (s.Grantee.starts_with("person:")) return invalid("a friend's share is set on their pass in Quorvel, not here");
    if (!seen.insert(s.Grantee).second) return invalid(s.Grantee + " has two shares");
    if (s.FiveHourPct < 0 || s.FiveHourPct > 100 || s.WeekPct < 0 || s.WeekPct > 100) {
      return invalid("the share of " + s.Grantee + " is a percentage from 0 to 100");
    }
    if (s.DailyTokens < 0) return invalid("the daily cap of " + s.Grantee + " cannot be negative");
    if (s.Name.size() > 80) return invalid("the name of " + s.Grantee + " is longer than 80 characters");
    five += s.FiveHourPct;
    week += s.WeekPct;
  }
  const double left = 100 - c.ReservePct;
  // With a reserve of 20, 80 is left: shares of 50 and 30 pass, 50 and 31 fail. The 1e-9 absorbs
  // the rounding of added fractions, so shares that meet the limit on paper are not refused. Each
  // window has its own sum.
  if (five > left + 1e-9) {
    return invalid("the five hour shares add up to " + num(five) + "%, but only " + num(left) +
                   "% is left after your reserve");
  }
  if (week > left + 1e-9) {
    return invalid("the weekly shares add up to " + num(week) + "%, but only " + num(left) +
                   "% is left after your reserve");
  }
  return std::nullopt;
}

// Checks types only; ranges and totals are left to Validate, which Save runs. Unknown keys are
// ignored, null counts as absent, and a known key of the wrong type fails the whole text.
Result<Config> ParseConfig(std::string_view text) {
  auto v = objectIn(text, kMaxConfig, "claude slices", "too large");
  if (!v) return Fail(v.error());
  Config c;
  if (auto r = readMember(*v, "reservePct", c.ReservePct, number); !r) return Fail(r.error());
  if (const Json* list = present(*v, "slices")) {
    if (!list->is_array()) return Fail(Error("slices: not a list"));
    for (const Json& e : list->as_array()) {
      if (!e.is_object()) return Fail(Error("slices: not a list of objects"));
      Slice s;
      for (const auto& [key, val] : e.items()) {
        if (val.is_null()) continue;
        if (key == "grantee" || key == "name") {
          if (!val.is_string()) return Failf("slices.{}: not a string", key);
          (key == "grantee" ? s.Grantee : s.Name) = val.as_string();
        } else if (key == "fiveHourPct" || key == "weekPct") {
          auto d = number(val, key);
          if (!d) return Fail(d.error());
          (key == "fiveHourPct" ? s.FiveHourPct : s.WeekPct) = *d;
        } else if (key == "dailyTokens") {
          auto n = integer(val, key);
          if (!n) return Fail(n.error());
          s.DailyTokens = *n;
        }
      }
      c.Slices.push_back(std::move(s));
    }
  }
  return c;
}

Json ToJSON(const Config& c) {
  Json slices = Json::array();
  for (const Slice& s : c.Slices) {
    Json o = Json::object();
    o["grantee"] = s.Grantee;
    if (!s.Name.empty()) o["name"] = s.Name;
    o["fiveHourPct"] = s.FiveHourPct;
    o["weekPct"] = s.WeekPct;
    if (s.DailyTokens != 0) o["dailyTokens"] = s.DailyTokens;
    slices.push_back(std::move(o));
  }
  return Json::object({{"reservePct", c.ReservePct}, {"slices", std::move(slices)}});
}

// The bool tells whether a shares file exists. Only a missing file gives the fallback reserve with
// false; an unreadable or malformed one is an error, so damage is not taken for sharing that was
// never set up.
Result<std::pair<Config, bool>> Load(std::string_view home) {
  auto text = base::ReadFileLimit(base::Join(homedir::ProductHome(home), "claude-slices.json"), kMaxConfig);
  if (!text) {
    if (Is(text.error(), ErrNotExist)) return std::make_pair(Config{.ReservePct = kNoSlicesReserve, .Slices = {}}, false);
    return Fail(text.error());
  }
  auto c = ParseConfig(*text);
  if (!c) return Fail(Wrap(c.error(), "claude-slices.json"));
  return std::make_pair(std::move(*c), true);
}

Result<> Save(std::string_view home, const Config& c) {
  if (auto problem = Validate(c)) return Fail(*problem);
  return writeAtomic(home, "", "claude-slices.json", base::MarshalIndent(ToJSON(c)));
}

// An invalid or empty grantee succeeds without a line. `u.At` doubles as the present time of the
// trim, so the eight days count back from the use being recorded.
Result<> RecordUse(std::string_view home, const Use& u) {
  if (!ValidGrantee(u.Grantee)) return Ok();
  Json o = Json::object();
  o["at"] = base::FormatRFC3339Nano(u.At);
  o["grantee"] = u.Grantee;
  if (!u.Profile.empty()) o["profile"] = u.Profile;
  if (!u.Model.empty()) o["model"] = u.Model;
  o["input"] = u.Input;
  if (u.CacheWrite != 0) o["cacheWrite"] = u.CacheWrite;
  if (u.CacheRead != 0) o["cacheRead"] = u.CacheRead;
  o["output"] = u.Output;
  std::lock_guard lock(markLock());
  return AppendLine(usesPath(home), base::Marshal(o), u.At);
}

// `at` is the one required member and is read before the loop, which then skips it. A null there
// is an error, while a null elsewhere counts as absent.
Result<Use> ParseUse(std::string_view line) {
  auto v = objectIn(line, kMaxMarkLine, "claude slices use", "too long");
  if (!v) return Fail(v.error());
  Use u;
  const Json* at = v->find("at");
  if (at == nullptr) return Fail(Error("claude slices use: no time"));
  auto t = timeFrom(*at, "at");
  if (!t) return Fail(t.error());
  u.At = *t;
  for (const auto& [key, val] : v->items()) {
    if (val.is_null() || key == "at") continue;
    if (key == "grantee" || key == "profile" || key == "model") {
      if (!val.is_string()) return Failf("{}: not a string", key);
      (key == "grantee" ? u.Grantee : key == "profile" ? u.Profile : u.Model) = val.as_string();
    } else if (key == "input" || key == "cacheWrite" || key == "cacheRead" || key == "output") {
      auto n = integer(val, key);
      if (!n) return Fail(n.error());
      (key == "input" ? u.Input : key == "cacheWrite" ? u.CacheWrite : key == "cacheRead" ? u.CacheRead : u.Output) = *n;
    }
  }
  return u;
}

// `since` is inclusive. Lines that ParseUse refuses are skipped, but an overlong line fails the
// call and the uses gathered so far are dropped.
Result<std::vector<Use>> Uses(std::string_view home, base::Time since) {
  std::vector<Use> out;
  std::lock_guard lock(markLock());
  auto read = readLines(usesPath(home), [&](std::string_view line) {
    auto u = ParseUse(line);
    if (u && !u->At.Before(since)) out.push_back(std::move(*u));
  });
  if (!read) return Fail(read.error());
  return out;
}

Json ToJSON(const Verdicts& v) {
  Json shared = Json::array();
  for (const auto& g : v.Shared) shared.push_back(g);
  Json stops = Json::object();
  for (const auto& [name, stop] : v.Stops) {
    Json o = Json::object();
    // Left out for an open-ended stop, which ParseVerdicts reads back as having no end.
    if (stop.Until) o["until"] = base::FormatRFC3339Nano(*stop.Until);
    o["sentence"] = stop.Sentence;
    stops[name] = std::move(o);
  }
  return Json::object(
      {{"on", v.On}, {"at", base::FormatRFC3339Nano(v.At)}, {"shared", std::move(shared)}, {"stops", std::move(stops)}});
}

// The folder given here has to stay the one Dir names, because ReadVerdicts looks there. The file
// is replaced in one step, so a reader sees either the old verdicts or the new ones.
Result<> WriteVerdicts(std::string_view home, const Verdicts& v) {
  return writeAtomic(home, "claude-slices", "verdicts.json", base::Marshal(ToJSON(v)));
}

}  // namespace qvl::claudeslices
