// The watcher `qvl` builds: it reads the live sessions from the runner's
// API and everything else from this machine.
#include <unistd.h>

#include "platform/base/files.hpp"
#include "platform/base/hostname.hpp"
#include "runner/internal/foundation/runnerdoor/runnerdoor.hpp"
#include "runner/internal/foundation/zones/zones.hpp"
#include "runner/internal/terminals/termwatch/termwatch.hpp"

namespace qvl::termwatch {

namespace {

// Anything that is not a readable RFC 3339 string becomes the zero Time, which the row code treats
// as unknown, so one bad time does not spoil the whole session.
base::Time timeOf(const base::Json& v) {
  if (!v.is_string()) return base::Time{};
  auto t = base::ParseRFC3339(v.as_string());
  return t ? *t : base::Time{};
}

}  // namespace

terminal::LiveInfo liveFromJSON(const base::Json& j) {
  terminal::LiveInfo l;
  l.SID = j["sid"].as_string();
  l.Cmd = j["cmd"].as_string();
  l.Started = timeOf(j["started"]);
  l.Attached = j["attached"].as_bool();
  l.Guests = static_cast<int>(j["guests"].as_int());
  l.LastOutput = timeOf(j["lastOutput"]);
  l.Busy = j["busy"].as_bool();
  l.Bytes = j["bytes"].as_int();
  l.Thread = j["thread"].as_string();
  l.ThreadAgent = j["threadAgent"].as_string();
  l.Pid = static_cast<int>(j["pid"].as_int());
  l.RSSKb = j["rssKb"].as_int();
  l.CPU = j["cpu"].as_double();
  l.Scope = j["scope"].as_string();
  l.Waiting = j["waiting"].as_bool();
  l.Cwd = j["cwd"].as_string();
  l.Desk = j["desk"].as_string();
  return l;
}

Watcher New() {
  Watcher w;
  w.Live = []() -> Result<std::vector<terminal::LiveInfo>> {
    // Looked up on each call, not once in New, so a long watch asks afresh where the runner is on
    // every pass.
    const runnerdoor::Door door = runnerdoor::Discover();
    base::Json stats;
    // The error is handed on as it is: the watcher compares it with runnerdoor::ErrSilent to tell
    // a silent runner from one that refused.
    if (auto r = door.GetJSON(Context::Background(), "/stats", &stats); !r) return Fail(r.error());
    std::vector<terminal::LiveInfo> out;
    const base::Json& sessions = stats["sessions"];
    // An answer without a session array counts as no live sessions, not as a failure, and entries
    // that are not objects are skipped.
    if (!sessions.is_array()) return out;
    for (const base::Json& s : sessions.as_array()) {
      if (s.is_object()) out.push_back(liveFromJSON(s));
    }
    return out;
  };
  w.Zone = [](const std::string& folder) { return zones::For(folder); };
  w.Procs = [] { return takePS(); };
  w.Now = [] { return base::Time::Now(); };
  // Without a home directory or a usable store, Store stays empty. The list then has no previews
  // or ended sessions, and Tail answers that there is no transcript.
  if (auto home = base::UserHomeDir(); home && !home->empty()) {
    auto store = terminal::NewStore(base::Join(*home, ".quorvel/terminal"));
    if (store && *store) {
      (*store)->WithHome(*home);
      w.Store = *store;
    }
  }
  w.Machine = base::HostName();
  return w;
}

}  // namespace qvl::termwatch
