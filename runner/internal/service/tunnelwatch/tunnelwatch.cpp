/*
 * Reports on a separate tunnel watch through a folder both sides use. `Read` loads `state.json`,
 * `ParseState` checks its size and types, and `Line` turns the state into one sentence, with `Ago`
 * wording the time spans. `Ask` goes the other way and leaves a request file in the `ask`
 * subfolder. The watch's figures are treated as outside input: numbers are bounded before they are
 * converted.
 */
#include "runner/internal/service/tunnelwatch/tunnelwatch.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <type_traits>

#include <fmt/format.h>

#include "platform/base/files.hpp"
#include "platform/base/text.hpp"
#include "platform/proc/proc.hpp"

namespace qvl::tunnelwatch {

namespace {

using base::Json;
using namespace std::chrono_literals;

// A last look older than this adds a note to the sentence; one exactly this old does not.
constexpr base::Duration kStale = 5min;

Result<> wrongType(std::string_view key, const Json& v) {
  return Failf("json: cannot read {} from a {}", key, v.type_name());
}

// Strips the optional from a field's type, so that `read` needs one branch for both `int64_t` and
// `std::optional<int64_t>`.
template <class T>
struct Unwrap {
  using type = T;
};
template <class T>
struct Unwrap<std::optional<T>> {
  using type = T;
};

// Reads `key` into `out` when it is there and not null: a number for a
// double, a whole number for an int64_t, a bool, a string; a value of
// another JSON type is the reader's error.
template <class T>
Result<> read(const Json& o, std::string_view key, T& out) {
  using V = typename Unwrap<T>::type;
  // A missing key and a null both leave `out` untouched: a plain field keeps its default and an
  // optional stays none.
  const Json* v = o.find(key);
  if (!v || v->is_null()) return Ok();
  if constexpr (std::is_same_v<V, double>) {
    if (!v->is_number()) return wrongType(key, *v);
    out = v->as_double();
  } else if constexpr (std::is_same_v<V, int64_t>) {
    if (!v->is_integer()) return wrongType(key, *v);
    out = v->as_int();
  } else if constexpr (std::is_same_v<V, bool>) {
    if (!v->is_bool()) return wrongType(key, *v);
    out = v->as_bool();
  } else {
    // A field of a new type stops the build here instead of being read as a string.
    static_assert(std::is_same_v<V, std::string>);
    if (!v->is_string()) return wrongType(key, *v);
    out = v->as_string();
  }
  return Ok();
}

// Writes none as null, which `read` takes back as none, so the key stays in the JSON either way.
template <class T>
Json orNull(const std::optional<T>& v) {
  return v ? Json(*v) : Json();
}

// The time from `unix_seconds` to `now`. The watch's figures are outside
// input: the span is worked out in floating point and bounded to about 280
// years either way before it becomes a duration, so nothing overflows.
base::Duration since(base::Time now, double unix_seconds) {
  // `std::clamp` cannot bound a NaN, so figures that are not finite are turned away first and
  // count as no time at all.
  if (!std::isfinite(unix_seconds)) return base::Duration::zero();
  const double span = static_cast<double>(now.UnixMilli()) / 1000.0 - unix_seconds;
  return std::chrono::duration_cast<base::Duration>(std::chrono::duration<double>(std::clamp(span, -9.0e9, 9.0e9)));
}

}  // namespace

Json ToJSON(const State& s) {
  Json o = Json::object({{"iface", s.iface},
                         {"peer", s.peer},
                         {"checkedAt", s.checkedAt},
                         {"healthy", s.healthy},
                         {"present", s.present},
                         {"handshakeAgeSec", orNull(s.handshakeAgeSec)},
                         {"pingOk", s.pingOk},
                         {"bigPingOk", orNull(s.bigPingOk)},
                         {"underlayOk", orNull(s.underlayOk)},
                         {"mtu", orNull(s.mtu)},
                         {"enabled", s.enabled},
                         {"fails", s.fails},
                         {"downSince", orNull(s.downSince)},
                         {"lastAction", orNull(s.lastAction)},
                         {"lastActionAt", orNull(s.lastActionAt)},
                         {"lastWhy", s.lastWhy}});
  // Unlike the other optional figures, this key is left out when unset; `ParseState` reads both
  // forms as none.
  if (s.askedAt) o["askedAt"] = *s.askedAt;
  return o;
}

Json ToJSON(const Report& r) {
  Json o = Json::object({{"installed", r.Installed}});
  // The state is left out when there is none to show, while the sentence is always there.
  if (r.State) o["state"] = ToJSON(*r.State);
  o["line"] = r.Line;
  return o;
}

Result<State> ParseState(std::string_view data) {
  // Checked before parsing, for callers that pass text directly; `Read` already bounds the file.
  if (data.size() > kMaxStateBytes) return Failf("state.json is larger than {} bytes", kMaxStateBytes);
  auto doc = base::Unmarshal(data);
  if (!doc) return Fail(doc.error());
  if (!doc->is_object()) return Failf("json: cannot read a {} as the watch's state", doc->type_name());
  State s;
  // All the reads run before the first result is looked at. The error returned is the first in
  // this order, and the partly filled state is dropped with it.
  for (auto r : {read(*doc, "iface", s.iface), read(*doc, "peer", s.peer),
                 read(*doc, "checkedAt", s.checkedAt), read(*doc, "healthy", s.healthy),
                 read(*doc, "present", s.present), read(*doc, "handshakeAgeSec", s.handshakeAgeSec),
                 read(*doc, "pingOk", s.pingOk), read(*doc, "bigPingOk", s.bigPingOk),
                 read(*doc, "underlayOk", s.underlayOk), read(*doc, "mtu", s.mtu),
                 read(*doc, "enabled", s.enabled), read(*doc, "lastWhy", s.lastWhy),
                 read(*doc, "downSince", s.downSince), read(*doc, "lastAction", s.lastAction),
                 read(*doc, "lastActionAt", s.lastActionAt), read(*doc, "askedAt", s.askedAt)}) {
    if (!r) return Fail(r.error());
  }
  // Read through an optional, so a missing or null count becomes 0.
  std::optional<int64_t> fails;
  if (auto r = read(*doc, "fails", fails); !r) return Fail(r.error());
  s.fails = fails.value_or(0);
  return s;
}

std::string Dir() {
  std::string d = proc::Getenv("QUORVEL_WG_STATE_DIR");
  return d.empty() ? std::string(kDefaultDir) : d;
}

Report Read(const std::string& dir, base::Time now) {
  auto data = base::ReadFileLimit(base::Join(dir, "state.json"), kMaxStateBytes);
  const Report unreadable{.Installed = true, .State = std::nullopt, .Line = "the tunnel watch wrote something unreadable"};
  // A state past the bound is there all the same: the watch is installed
  // and wrote what this reader will not take, never "no watch".
  if (!data && Is(data.error(), ErrTooLarge)) return unreadable;
  if (!data) return Report{.Installed = false, .State = std::nullopt, .Line = "no tunnel watch on this machine"};
  auto s = ParseState(*data);
  if (!s) return unreadable;
  // Made before the return, which moves the state out of `s`.
  std::string line = Line(now, *s);
  return Report{.Installed = true, .State = std::move(*s), .Line = std::move(line)};
}

Result<> Ask(const std::string& dir, base::Time now) {
  const std::string ask = base::Join(dir, "ask");
  auto info = base::Stat(ask);
  // A missing `ask` folder is taken to mean that the watch is not installed. The error wraps
  // `ErrNoWatch`, so a caller can tell this case from a failed write.
  if (!info || !info->is_dir) {
    return Fail(Error(fmt::format("{}: install it once with sudo bash {}", ErrNoWatch.message, kInstallScript),
                      ErrNoWatch));
  }
  const std::string file = base::Join(ask, fmt::format("heal-{}", now.UnixMilli()));
  // The file is empty: its name and presence are the request. Exclusive creation means a second
  // request in the same millisecond fails instead of replacing the first.
  auto made = base::WriteFileExclusive(file, "", 0644);
  if (!made && Is(made.error(), ErrPermission)) {
    return Failf("this runner may not ask the tunnel watch: rerun its install with --user <runner user>");
  }
  return made;
}

// Gives sentences such as "tunnel wg0 up, handshake 12s ago, MTU 1420" or "tunnel wg0 down for 3m,
// MTU 1420: no reply". Parts without a figure are left out.
std::string Line(base::Time now, const State& s) {
  std::string stale;
  // A `checkedAt` of 0 means no time was given, so no age is worked out; otherwise it would count
  // from 1970.
  if (s.checkedAt > 0) {
    const base::Duration age = since(now, s.checkedAt);
    if (age > kStale) stale = fmt::format(" (last look {} ago: the watch itself is not running)", Ago(age));
  }
  const std::string mtu = s.mtu ? fmt::format(", MTU {}", *s.mtu) : "";
  const std::string name = s.iface.empty() ? "tunnel" : s.iface;
  if (s.healthy) {
    // Converting a double beyond int64 is undefined, so the age is bounded first; its fraction is
    // cut off.
    const std::string hs = s.handshakeAgeSec
                               ? fmt::format(", handshake {}s ago",
                                             static_cast<int64_t>(std::clamp(*s.handshakeAgeSec, -9.0e18, 9.0e18)))
                               : "";
    return fmt::format("tunnel {} up{}{}{}", name, hs, mtu, stale);
  }
  const std::string down = s.downSince ? "down for " + Ago(since(now, *s.downSince)) : "down";
  const std::string why = s.lastWhy.empty() ? "" : ": " + s.lastWhy;
  return fmt::format("tunnel {} {}{}{}{}", name, down, mtu, why, stale);
}

// Units are cut, not rounded: 119 s gives "1m". Hours run on to 47, and 48 h becomes "2d".
std::string Ago(base::Duration d) {
  using std::chrono::duration_cast;
  if (d < 60s) return fmt::format("{}s", duration_cast<std::chrono::seconds>(d).count());
  if (d < 1h) return fmt::format("{}m", duration_cast<std::chrono::minutes>(d).count());
  if (d < 48h) return fmt::format("{}h", duration_cast<std::chrono::hours>(d).count());
  return fmt::format("{}d", duration_cast<std::chrono::hours>(d).count() / 24);
}

}  // namespace qvl::tunnelwatch
