/*
 * Keeps one quota reading per configuration folder as a small JSON file. Record turns a
 * status-line input into a Reading and stores what ToJSON makes of it at Path; Read takes the same
 * path back through Parse. Both ends go through windowFrom, so a window is checked alike when it
 * is recorded and when it is read. Key alone ties a folder to its file, so writer and reader have
 * to name the same folder.
 */
#include "runner/internal/capacity/claudequota/claudequota.hpp"

#include <cmath>

#include "platform/base/crypto.hpp"
#include "platform/base/files.hpp"
#include "platform/homedir/homedir.hpp"

namespace qvl::claudequota {

namespace {

using base::Json;

// A reading is a few hundred bytes; anything far larger is not one.
constexpr size_t kMaxReading = size_t{1} << 20;

Json windowJSON(const Window& w) {
  Json o = Json::object();
  if (w.UsedPercentage) o["used_percentage"] = *w.UsedPercentage;
  if (w.ResetsAt) o["resets_at"] = *w.ResetsAt;
  return o;
}

// Absent and JSON null both leave `out` unset. The fields gather in a local window first, so an
// error leaves `out` untouched, while an empty object yields a window that is present with neither
// field.
Result<> windowFrom(const Json& v, std::string_view name, std::optional<Window>& out) {
  if (v.is_null()) return {};
  if (!v.is_object()) return Failf("rate_limits.{}: not an object", name);
  Window w;
  if (const Json* p = v.find("used_percentage"); p != nullptr && !p->is_null()) {
    if (!p->is_number()) return Failf("rate_limits.{}.used_percentage: not a number", name);
    w.UsedPercentage = p->as_double();
  }
  if (const Json* p = v.find("resets_at"); p != nullptr && !p->is_null()) {
    if (!p->is_integer()) return Failf("rate_limits.{}.resets_at: not a whole number", name);
    w.ResetsAt = p->as_int();
  }
  out = w;
  return {};
}

}  // namespace

Json ToJSON(const Reading& r) {
  Json o = Json::object();
  o["observedAt"] = base::FormatRFC3339Nano(r.ObservedAt);
  if (!r.ConfigDir.empty()) o["configDir"] = r.ConfigDir;
  Json l = Json::object();
  if (r.RateLimits.FiveHour) l["five_hour"] = windowJSON(*r.RateLimits.FiveHour);
  if (r.RateLimits.SevenDay) l["seven_day"] = windowJSON(*r.RateLimits.SevenDay);
  if (r.RateLimits.SpendLimit) l["spend_limit"] = windowJSON(*r.RateLimits.SpendLimit);
  o["rate_limits"] = std::move(l);
  return o;
}

// Fills `out` member by member, so an error keeps what came earlier: a bad seven_day still leaves
// the time, the folder and five_hour set. Members missing from the text do not reset `out`, so
// pass a fresh Reading.
Result<> Parse(std::string_view text, Reading& out) {
  auto v = base::Unmarshal(text);
  if (!v) return Fail(v.error());
  if (!v->is_object()) return Fail(Error("claude quota reading: not an object"));
  if (const Json* p = v->find("observedAt"); p != nullptr && !p->is_null()) {
    if (!p->is_string()) return Fail(Error("observedAt: not a time"));
    auto t = base::ParseRFC3339(p->as_string());
    if (!t) return Fail(t.error());
    out.ObservedAt = *t;
  }
  if (const Json* p = v->find("configDir"); p != nullptr && !p->is_null()) {
    if (!p->is_string()) return Fail(Error("configDir: not a string"));
    out.ConfigDir = p->as_string();
  }
  const Json& l = (*v)["rate_limits"];
  if (l.is_null()) return {};
  if (!l.is_object()) return Fail(Error("rate_limits: not an object"));
  if (auto r = windowFrom(l["five_hour"], "five_hour", out.RateLimits.FiveHour); !r) return r;
  if (auto r = windowFrom(l["seven_day"], "seven_day", out.RateLimits.SevenDay); !r) return r;
  return windowFrom(l["spend_limit"], "spend_limit", out.RateLimits.SpendLimit);
}

// The prefix keeps hashed names apart from "default". Cleaning comes before hashing, so
// /home/me/./.claude/ and /home/me/.claude share one key.
std::string Key(std::string_view config_dir) {
  if (config_dir.empty()) return "default";
  return "p-" + base::Sha256Hex(base::Clean(config_dir)).substr(0, 12);
}

std::string Path(std::string_view home, std::string_view config_dir) {
  return base::Join(homedir::Dir(home, "quota"), "claude-" + Key(config_dir) + ".json");
}

Result<Reading> Read(std::string_view home, std::string_view config_dir, Reading* partial) {
  auto text = base::ReadFileLimit(Path(home, config_dir), kMaxReading);
  if (!text) return Fail(text.error());
  Reading r;
  auto parsed = Parse(*text, r);
  // Copied before the parse result is looked at, so the caller gets the partial reading even when
  // Read returns an error.
  if (partial != nullptr) *partial = r;
  if (!parsed) return Fail(parsed.error());
  return r;
}

Result<bool> Record(std::string_view home, std::string_view config_dir, std::string_view input, base::Time now) {
  if (input.size() > kMaxReading) return false;
  auto v = base::Unmarshal(input);
  if (!v || !v->is_object()) return false;
  const Json* l = v->find("rate_limits");
  if (l == nullptr || !l->is_object()) return false;
  Reading r{.ObservedAt = now.UTC(), .ConfigDir = std::string(config_dir), .RateLimits = {}};
  // One malformed window rejects the whole input, even beside good ones. Nothing has touched the
  // disk yet, so the stored reading stays.
  if (!windowFrom((*l)["five_hour"], "five_hour", r.RateLimits.FiveHour) ||
      !windowFrom((*l)["seven_day"], "seven_day", r.RateLimits.SevenDay) ||
      !windowFrom((*l)["spend_limit"], "spend_limit", r.RateLimits.SpendLimit)) {
    return false;
  }
  if (!r.RateLimits.FiveHour && !r.RateLimits.SevenDay && !r.RateLimits.SpendLimit) return false;
  const std::string path = Path(home, config_dir);
  if (auto made = base::MkdirAll(base::Dir(path), 0700); !made) return Fail(made.error());
  if (auto w = base::WriteFileAtomic(path, base::MarshalIndent(ToJSON(r)), 0600); !w) return Fail(w.error());
  return true;
}

}  // namespace qvl::claudequota
