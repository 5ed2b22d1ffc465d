/*
 * Persists the stop state, signals lists of processes, judges how fresh the last heartbeat is and
 * decides which routes are refused. A State passes through ToJSON and Encode into Save and comes
 * back through Load and FromJSON, where a failed read becomes a stopped state. The health that
 * WatchHealth returns can be reduced to the watch_dead flag, which Blocks takes beside the stopped
 * flag. Blocks, NeverBlocked and HandShell all reduce a pattern with routeOf first, so they
 * compare the same route text. Nothing but constant route sets outlives a call, so callers must
 * order their own loads and saves.
 */
#include "runner/internal/core/stopswitch/stopswitch.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <unordered_set>

#include "platform/base/beneath.hpp"
#include "platform/base/files.hpp"
#include "platform/base/json_fields.hpp"
#include "platform/base/json_map.hpp"
#include "platform/base/readpieces.hpp"
#include "platform/base/text.hpp"
#include "platform/homedir/homedir.hpp"

namespace qvl::stopswitch {

namespace {

using base::Json;

// Converting to UTC first makes one instant give the same text whatever zone the value carried.
std::string timeText(base::Time t) { return base::FormatRFC3339Nano(t.UTC()); }

// Keys match regardless of ASCII case, the last matching member counting;
// unknown keys are ignored; a value of the wrong type reads in the record
// reader's own words.
constexpr base::MapRules kRules{.pick = base::MapRules::Pick::kLast};
// A heartbeat must be an object, null included.
constexpr base::MapRules kBeatRules{.pick = base::MapRules::Pick::kLast, .null_record = false};

// Appends to `reached` the pids whose signal was delivered, in input order; a null `reached` means
// the caller does not need them.
void signalAll(const std::vector<int>& pids, int sig, std::vector<int>* reached) {
  const int self = static_cast<int>(::getpid());
  const int parent = static_cast<int>(::getppid());
  for (int pid : pids) {
    // kill() reads 0 as the caller's own process group and negative numbers as groups or every
    // process, so such values must never get through. Stopping this process or its parent would
    // halt the program doing the work.
    if (pid <= 1 || pid == self || pid == parent) continue;
    // A positive pid: the one process, never its group.
    if (::kill(pid, sig) != 0) continue;
    if (reached) reached->push_back(pid);
  }
}

// Cuts at the first blank, so "POST /graph/execute" and "/graph/execute" both give
// "/graph/execute". The result is a view into `pattern` and must not outlive it.
std::string_view routeOf(std::string_view pattern) {
  // A route pattern is the router's own ASCII text: "METHOD /path" or "/path".
  std::string_view p = base::TrimSpaceView(pattern);
  if (auto sp = p.find(' '); sp != std::string_view::npos) p = base::TrimSpaceView(p.substr(sp + 1));
  return p;
}

// The slash in the prefix keeps a route such as "/stopwatch" from passing as a stop door.
bool isStopDoor(std::string_view route) { return route == "/stop" || route.starts_with("/stop/"); }

bool writes(std::string_view method) {
  return method == "PUT" || method == "POST" || method == "PATCH" || method == "DELETE";
}

// The route tables, built once.
const std::unordered_set<std::string_view>& captureOrRemote() {
  // Entries are registered patterns, compared literally with their placeholders: a concrete path
  // such as "/workspaces/7/term" would match nothing here. These routes are refused during a stop
  // whatever the method, reads included.
  static const std::unordered_set<std::string_view> k = {
      "/ws",
      "/screen/ask",
      "/screen/frame",
      "/screen/stream",
      "/ports/{port}/tunnel",
      "/workspaces/{id}/term",
      "/browser/sessions/{id}/cdp",
      "/screen/control/rtc/stream",
      "/workspaces/{id}/terms/{sid}/guest",
  };
  return k;
}

const std::unordered_set<std::string_view>& allowedWhileStopped() {
  // Writes that still pass during a stop; any write not listed here is refused then, so a new
  // writing route is blocked by default.
  static const std::unordered_set<std::string_view> k = {
      "/screen/agents/touch", "/screen/agents/pause", "/journal/events", "/seen/check", "/recall", "/knowledge/search",
  };
  return k;
}

const std::unordered_set<std::string_view>& actingRoutes() {
  // Consulted only when the watch is dead and no stop is on. Unlike the stop rule, this one lets
  // unlisted writes through, so a new route that acts on the machine must be added by hand.
  static const std::unordered_set<std::string_view> k = {
      "/workspaces/{id}/exec",
      "/workspaces/{id}/dispatch",
      "/workspaces/{id}/terms",
      "/workspaces/{id}/terms/{sid}/input",
      "/workspaces/{id}/sessions/{sid}/turn",
      "/agents/{name}/run",
      "/graph/execute",
      "/graph/invoke",
      "/companion/runs",
      "/browser/sessions/{id}/act",
      "/workspaces/{id}/blocks/run",
      "/workspaces/{id}/blocks/loop/run",
      "/local-ai/tasks/{id}/apply",
  };
  return k;
}

}  // namespace

// ---- JSON ----

constexpr auto kFrozenFields =
    base::JsonFields(base::Key("sid", &Frozen::SID), base::OmitEmpty("scope", &Frozen::Scope),
                     base::OmitEmpty("cmd", &Frozen::Cmd), base::OmitEmpty("pids", &Frozen::Pids));
// Encoding and decoding share this one field table, so a key added there works both ways.
Json ToJSON(const Frozen& f) { return base::EncodeFields(f, kFrozenFields); }

Json ToJSON(const State& s) {
  Json j = Json::object();
  j["stopped"] = s.Stopped;
  j["since"] = timeText(s.Since);
  if (!s.By.empty()) j["by"] = s.By;
  if (s.Held) j["held"] = true;
  if (s.Finished) j["finished"] = true;
  if (!s.Frozen.empty()) {
    Json list = Json::array();
    for (const auto& f : s.Frozen) list.push_back(ToJSON(f));
    j["frozen"] = std::move(list);
  }
  if (!s.Hand.empty()) j["hand"] = s.Hand;
  j["watchSeen"] = timeText(s.WatchSeen);
  return j;
}

constexpr auto kBeatFields =
    base::JsonFields(base::Key("at", &Beat::At), base::Key("hotkey", &Beat::Hotkey),
                     base::OmitEmpty("detail", &Beat::Detail), base::OmitEmpty("pid", &Beat::Pid),
                     base::OmitEmpty("platform", &Beat::Platform), base::OmitEmpty("version", &Beat::Version));
// The table serves encoding only; FromJSON for Beat maps its keys itself, so a new key has to be
// added in both places.
Json ToJSON(const Beat& b) { return base::EncodeFields(b, kBeatFields); }

constexpr auto kHealthFields =
    base::JsonFields(base::Key("expected", &Health::Expected), base::Key("alive", &Health::Alive),
                     base::OmitEmpty("hotkey", &Health::Hotkey), base::Key("last", &Health::Last),
                     base::Key("red", &Health::Red), base::OmitEmpty("reason", &Health::Reason));
Json ToJSON(const Health& h) { return base::EncodeFields(h, kHealthFields); }

Result<> FromJSON(const Json& j, Frozen& out) { return base::DecodeFields(j, out, "Frozen", kFrozenFields, kRules); }

Result<> FromJSON(const Json& j, State& out) {
  // Null succeeds and leaves `out` untouched, whereas a null heartbeat is refused through
  // kBeatRules.
  if (j.is_null()) return Ok();
  State s;
  base::ObjectMapper m(j, "State", kRules);
  m.Map("stopped", s.Stopped).Map("since", s.Since).Map("by", s.By).Map("held", s.Held);
  m.Map("finished", s.Finished).Map("frozen", s.Frozen, "[]stopswitch.Frozen").Map("hand", s.Hand);
  m.Map("watchSeen", s.WatchSeen);
  // Decoding goes into a local value, so an error leaves `out` as it was.
  if (auto r = m.Done(); !r) return r;
  out = std::move(s);
  return Ok();
}

Result<> FromJSON(const Json& j, Beat& out) {
  Beat b;
  base::ObjectMapper m(j, "Beat", kBeatRules);
  // The pid is Go's int in the messages.
  m.Map("at", b.At).Map("hotkey", b.Hotkey).Map("detail", b.Detail).Map("pid", b.Pid, "int");
  m.Map("platform", b.Platform).Map("version", b.Version);
  if (auto r = m.Done(); !r) return r;
  out = std::move(b);
  return Ok();
}

// ---- the file ----

std::string Path(std::string_view home) { return base::Join(homedir::Dir(home, "stop"), "state.json"); }

Result<> Load(const std::string& path, State& dest, Sighting* seen) {
  // Prepared up front so that every failure path hands out the same stopped state: doubt about the
  // file counts as a stop.
  State broken;
  broken.Stopped = true;
  broken.By = std::string(kByUnreadable);
  Sighting got;
  // The identity and the bytes come from one open descriptor, so a rename
  // between the two can never pair one write's inode with another's text.
  struct stat st{};
  auto opened = base::OpenRead(path, &st);
  if (!opened) {
    // Only a file that does not exist counts as missing; a permission error, for instance, is
    // unreadable and therefore reads as stopped.
    got.kind = Is(opened.error(), ErrNotExist) ? Sighting::Kind::kMissing : Sighting::Kind::kUnreadable;
    if (seen) *seen = got;
    if (got.kind == Sighting::Kind::kMissing) {
      dest = State{};
      return Ok();
    }
    dest = broken;
    return Fail(opened.error());
  }
  got.dev = static_cast<uint64_t>(st.st_dev);
  got.ino = static_cast<uint64_t>(st.st_ino);
  auto read = base::ReadPieces(opened->get(), path, [&got](std::string_view piece) -> Result<> {
    got.text.append(piece);
    return Ok();
  });
  // Set before the text is parsed: a file that reads well but does not decode is sighted as kRead
  // although Load returns an error. After a read that broke off, the sighting keeps the bytes
  // received so far.
  got.kind = read ? Sighting::Kind::kRead : Sighting::Kind::kUnreadable;
  if (seen) *seen = got;
  if (!read) {
    dest = broken;
    return Fail(read.error());
  }
  auto j = base::Unmarshal(got.text);
  if (!j) {
    dest = broken;
    return Fail(j.error());
  }
  State decoded;
  if (auto r = FromJSON(*j, decoded); !r) {
    dest = broken;
    return r;
  }
  dest = std::move(decoded);
  return Ok();
}

std::string Encode(const State& st) { return base::MarshalIndent(ToJSON(st)); }

Result<> Save(const std::string& path, const State& st, std::string_view temp_pattern, Sighting* written) {
  if (auto r = base::MkdirAll(base::Dir(path), 0700); !r) return r;
  std::string text = Encode(st);
  if (auto r = base::WriteFileAtomic(path, text, 0600, temp_pattern); !r) return r;
  if (written) {
    // Looked at after the rename: should another writer's rename land in
    // between, its inode goes with these bytes, which its own do not match
    // unless it wrote the very same state.
    struct stat fs{};
    *written = Sighting{.kind = Sighting::Kind::kRead, .dev = 0, .ino = 0, .text = std::move(text)};
    // If this stat fails, device and inode stay 0 and the save still counts as successful, since
    // the rename is already done.
    if (::stat(path.c_str(), &fs) == 0) {
      written->dev = static_cast<uint64_t>(fs.st_dev);
      written->ino = static_cast<uint64_t>(fs.st_ino);
    }
  }
  return Ok();
}

// ---- signals ----

std::vector<int> Freeze(const std::vector<int>& pids) {
  std::vector<int> out;
  signalAll(pids, SIGSTOP, &out);
  return out;
}

std::vector<int> Thaw(const std::vector<int>& pids) {
  std::vector<int> out;
  signalAll(pids, SIGCONT, &out);
  return out;
}

std::vector<int> Kill(const std::vector<int>& pids) {
  std::vector<int> out;
  signalAll(pids, SIGTERM, &out);
  // The second pass covers all the given pids and reports to nobody, because the result lists only
  // those SIGTERM reached.
  signalAll(pids, SIGCONT, nullptr);
  return out;
}

// ---- the watch ----

Health WatchHealth(base::Time seen, const Beat& beat, base::Time boot, base::Time now, const WatchLimits& limits) {
  Health h;
  h.Expected = !seen.IsZero();
  h.Hotkey = beat.Hotkey;
  h.Last = beat.At;
  // With the default limit, a heartbeat exactly 15 s old is still alive. A zero time means no
  // heartbeat has come, so it never counts.
  h.Alive = !beat.At.IsZero() && now.Sub(beat.At) <= limits.Fresh;
  // A watch never heard on this machine cannot turn red, however silent it is.
  if (!h.Expected) return h;
  if (!h.Alive) {
    // After a restart the runner has no heartbeat yet. With the default grace, 19 s after boot
    // still reads as alive, while at 20 s the watch turns red.
    if (now.Sub(boot) < limits.Grace) {
      h.Alive = true;
      return h;
    }
    h.Red = true;
    h.Reason = std::string(kMessageWatchDead);
    return h;
  }
  // Here the watch is alive but its hotkey does not work: red is set while Alive stays true, so
  // WatchDead is false and no route is refused for it.
  if (beat.Hotkey != "ok") {
    h.Red = true;
    h.Reason = "Сочетание «Стоп» не удалось зарегистрировать: его занял кто-то другой";
    if (std::string d = base::TrimSpace(beat.Detail); !d.empty()) h.Reason += " (" + d + ")";
  }
  return h;
}

// ---- the route tables ----

Block Blocks(std::string_view method, std::string_view pattern, bool stopped, bool watch_dead) {
  const std::string_view route = routeOf(pattern);
  if (isStopDoor(route)) return {};
  // A stop takes precedence over a dead watch. While stopped, GET /ws and POST /graph/execute are
  // refused and POST /recall passes; with only the watch dead, POST /graph/execute alone of these
  // is refused.
  if (stopped) {
    if (captureOrRemote().contains(route) || (writes(method) && !allowedWhileStopped().contains(route))) {
      return {true, kMessageStopOn, kReasonStopOn};
    }
    return {};
  }
  if (watch_dead && writes(method) && actingRoutes().contains(route)) {
    return {true, kMessageWatchDead, kReasonWatchDead};
  }
  return {};
}

// Must be kept in step with Blocks: a wrong true here would let a request skip the stop state
// altogether. GET /graph/execute gives true, being a read outside the capture set; POST
// /graph/execute gives false.
bool NeverBlocked(std::string_view method, std::string_view pattern) {
  // Blocks refuses a capture or remote route and a write outside the
  // allowed routes while stopped, and a write to an acting route while the
  // watch is dead; a stop door never.
  const std::string_view route = routeOf(pattern);
  if (isStopDoor(route)) return true;
  if (captureOrRemote().contains(route)) return false;
  return !writes(method) || (allowedWhileStopped().contains(route) && !actingRoutes().contains(route));
}

bool HandShell(const HandAsk& ask) {
  const std::string_view route = routeOf(ask.Pattern);
  if (ask.Method != "GET" || (route != "/workspaces/{id}/term" && route != "/ws")) return false;
  if (!ask.Loopback || ask.Relayed || ask.Cmd != "shell") return false;
  // Any of these four being set means more than opening a plain shell, so the request loses the
  // exemption.
  if (!ask.Resume.empty() || !ask.Thread.empty() || !ask.First.empty() || !ask.Boot.empty()) return false;
  // Without a session id a new shell is being opened; with one, it must already be among the hand
  // sessions, so an agent's terminal cannot be re-attached this way.
  if (ask.SID.empty()) return true;
  return ask.Known;
}

bool fromLoopback(std::string_view addr) {
  std::string_view host = addr;
  // For "[::1]:8080" the bracket closes at index 4, which gives "::1". A lone colon marks
  // "ip:port"; more than one without brackets means a bare IPv6 address, which is kept whole.
  if (!addr.empty() && addr.front() == '[') {
    auto close = addr.find(']');
    if (close != std::string_view::npos && close + 1 < addr.size() && addr[close + 1] == ':') {
      host = addr.substr(1, close - 1);
    }
  } else if (auto colon = addr.find(':'); colon != std::string_view::npos && addr.find(':', colon + 1) == std::string_view::npos) {
    host = addr.substr(0, colon);
  }
  while (!host.empty() && (host.front() == '[' || host.front() == ']')) host.remove_prefix(1);
  while (!host.empty() && (host.back() == '[' || host.back() == ']')) host.remove_suffix(1);
  const std::string h(host);
  in_addr v4{};
  if (::inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, h.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    if (IN6_IS_ADDR_V4MAPPED(&v6)) return v6.s6_addr[12] == 127;
    return false;
  }
  return false;
}

std::string screenClip(std::string_view text, size_t limit) {
  std::string s = base::Join(base::Fields(text), " ");
  if (base::RuneCount(s) <= limit) return s;
  // Guards the subtraction below, which would wrap around for an unsigned 0.
  if (limit == 0) return "";
  // One place is kept for the ellipsis. "ab cd" with limit 4 is cut to "ab ", trimmed to "ab" and
  // returned as "ab…".
  std::string cut = base::TrimSpace(base::TruncateRunes(s, limit - 1));
  return cut + "…";
}

}  // namespace qvl::stopswitch
