// Running an experiment: the plan from its files, the run request with its
// approval, the one live run per experiment with the keep-alive of web
// runs, the output tail and the preview proxy to the web app.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <string>
#include <vector>

#include "features/experiments/runner/doors.hpp"
#include "features/experiments/runner/experiments.hpp"
#include "platform/base/beneath.hpp"
#include "platform/base/crypto.hpp"
#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/base/log.hpp"
#include "platform/base/text.hpp"
#include "platform/net/client.hpp"
#include "platform/net/http.hpp"
#include "platform/net/keep_body.hpp"
#include "platform/net/loopback.hpp"
#include "platform/net/server.hpp"
#include "platform/runnerkit/reply.hpp"
#include "runner/internal/foundation/secretmask/secretmask.hpp"

namespace qvl::features::experiments {

using base::Json;
using namespace std::chrono_literals;

namespace {

// The largest package.json read.
constexpr size_t kMaxPackageBytes = size_t{1} << 20;
// The marker of the last completed install, in node_modules.
constexpr std::string_view kMarkerFile = "node_modules/.quorvel-installed";
// Output kept and served.
constexpr size_t kOutputKept = 1000;
constexpr int64_t kDefaultTail = 200;
// The preview's bounds.
constexpr size_t kPreviewBody = size_t{8} << 20;
constexpr auto kPreviewTime = 15s;
// Counts requests to the app, the first included, so at most four redirects are followed.
constexpr int kPreviewRequests = 5;

// Port 0 lets the system pick an unused loopback port. The listener is local to this function, so
// the caller gets a number and not a held socket.
Result<int> freePort() {
  auto ln = net::Listen("127.0.0.1:0");
  if (!ln) return Fail(ln.error());
  return ln->Port();
}

// `s` as one word of a shell command: as it is when it holds only plain
// path characters, in double quotes when a space is all that needs them,
// else in single quotes (so a file name can never add to the command).
std::string shellWord(std::string_view s) {
  // all_of is true for an empty range, so the empty string is ruled out here. It then passes the
  // next test and comes out as "", which keeps it a word of its own.
  const bool plain = !s.empty() && std::ranges::all_of(s, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' || c == '.' ||
           c == '_' || c == '-' || c == '+' || c == ':' || c == '@' || c == ',';
  });
  if (plain) return std::string(s);
  // The plain set plus the space. It has no $, backquote, backslash or double quote, so nothing
  // inside the double quotes is expanded: /opt/my tools/bun becomes "/opt/my tools/bun".
  const bool spaced = std::ranges::all_of(s, [](char c) {
    return c == ' ' || ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' ||
                        c == '.' || c == '_' || c == '-' || c == '+' || c == ':' || c == '@' || c == ',');
  });
  if (spaced) return "\"" + std::string(s) + "\"";
  return base::ShellQuote(s);
}

// The script run record as the answer carries it.
Json runRecord(const Json& rec) {
  Json o = Json::object();
  if (!rec.is_object()) return o;
  // Keys the record lacks are left out of the answer, and keys outside this list are dropped.
  for (std::string_view key : {"id", "name", "cmd", "status", "exitCode", "startedAt", "lines"}) {
    if (const Json* v = rec.find(key); v != nullptr) o[std::string(key)] = *v;
  }
  return o;
}

// ---- the preview's addresses ----

// The scheme and authority of an absolute http(s) address, lower-cased
// scheme; empty when `url` is not one.
std::pair<std::string, std::string> origin(std::string_view url) {
  const size_t sep = url.find("://");
  if (sep == std::string_view::npos) return {"", ""};
  std::string scheme = base::ToLower(url.substr(0, sep));
  std::string_view rest = url.substr(sep + 3);
  const size_t end = rest.find_first_of("/?#");
  return {scheme, std::string(rest.substr(0, end))};
}

// The path and query of an absolute address ("/" when it has no path).
std::string pathAndQuery(std::string_view url) {
  const size_t sep = url.find("://");
  std::string_view rest = sep == std::string_view::npos ? url : url.substr(sep + 3);
  const size_t start = rest.find_first_of("/?#");
  if (start == std::string_view::npos) return "/";
  std::string_view pq = rest.substr(start);
  if (const size_t hash = pq.find('#'); hash != std::string_view::npos) pq = pq.substr(0, hash);
  if (pq.empty() || pq[0] == '?') return "/" + std::string(pq);
  return std::string(pq);
}

// `loc` resolved against the absolute address `base_url`.
std::string resolve(std::string_view base_url, std::string_view loc) {
  if (base::Contains(loc, "://")) return std::string(loc);
  const auto [scheme, auth] = origin(base_url);
  if (base::HasPrefix(loc, "//")) return scheme + ":" + std::string(loc);
  if (base::HasPrefix(loc, "/")) return scheme + "://" + auth + std::string(loc);
  std::string path = pathAndQuery(base_url);
  // The query must go before the last slash is looked for, since a query may hold slashes of its
  // own.
  if (const size_t q = path.find('?'); q != std::string::npos) path.resize(q);
  if (loc.empty()) return scheme + "://" + auth + path;
  if (loc[0] == '?') return scheme + "://" + auth + path + std::string(loc);
  path.resize(path.rfind('/') + 1);
  return scheme + "://" + auth + path + std::string(loc);
}

// The bytes of a path a URL cannot carry as they are, percent-escaped.
std::string escapePath(std::string_view p) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The bytes must be unsigned: the shift below then gives an index from 0 to 15 for bytes above
  // 0x7f too. The two bytes of é, C3 A9, become %C3%A9.
  for (unsigned char c : p) {
    // The percent sign is not in this list, so a path that is already escaped is not escaped
    // twice: %20 stays %20, and a raw space becomes %20.
    if (c <= 0x20 || c >= 0x7f || c == '"' || c == '<' || c == '>' || c == '^' || c == '`' || c == '{' ||
        c == '|' || c == '}') {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

// ---- planning ----

Result<PkgJSON> parsePackage(std::string_view data) {
  // Text that does not parse and a known field of the wrong type end in the same error. An absent
  // field and a null one are both accepted and leave the default in place.
  auto j = base::Unmarshal(data);
  if (!j || !j->is_object()) return Fail(Error("package.json is not valid JSON"));
  PkgJSON p;
  auto str = [&](std::string_view key, std::string& out) -> bool {
    const Json* v = j->find(key);
    if (v == nullptr || v->is_null()) return true;
    if (!v->is_string()) return false;
    out = v->as_string();
    return true;
  };
  // The versions are checked to be strings but not kept; the plan needs no more than the number of
  // entries.
  auto count = [&](std::string_view key) -> bool {
    const Json* v = j->find(key);
    if (v == nullptr || v->is_null()) return true;
    if (!v->is_object()) return false;
    for (const auto& [_, ver] : v->as_object()) {
      if (!ver.is_string()) return false;
    }
    // Both sections add to one sum, so a package listed in both counts twice. PlanRun asks just
    // whether the sum is above zero.
    p.deps += v->size();
    return true;
  };
  bool ok = str("module", p.module) && str("main", p.main) && count("dependencies") && count("devDependencies");
  if (const Json* q = j->find("quorvel"); ok && q != nullptr && !q->is_null()) {
    if (!q->is_object()) {
      ok = false;
    } else if (const Json* pv = q->find("preview"); pv != nullptr && !pv->is_null()) {
      if (!pv->is_bool()) ok = false;
      p.preview = pv->as_bool();
    }
  }
  if (!ok) return Fail(Error("package.json is not valid JSON"));
  return p;
}

// Decides what to run without starting or writing anything. A package.json that cannot be read is
// no error: the plan then has no hash, no install and no web app, and the entry comes from the
// fixed names below. One that is read but does not parse fails the plan.
Result<Plan> PlanRun(const std::string& dir) {
  Plan plan;
  PkgJSON pkg;
  if (auto data = base::ReadFileBeneath(dir, "package.json", kMaxPackageBytes); data) {
    auto parsed = parsePackage(*data);
    if (!parsed) return Fail(parsed.error());
    pkg = *parsed;
    // The hash covers the raw bytes, so even a change of white space makes a folder with
    // dependencies install again.
    plan.Hash = base::Sha256Hex(*data);
    plan.Web = pkg.preview;
    if (pkg.deps > 0) {
      auto marker = base::ReadFileBeneath(dir, kMarkerFile, 4096);
      // The marker is written with a newline after the hash, hence the trim. A missing marker
      // gives an empty string, which cannot equal a hash, so the install is planned.
      const std::string held = marker ? base::TrimSpace(*marker) : std::string();
      plan.Install = held != plan.Hash;
    }
  }
  // The first candidate that opens wins. If module names a file not built yet, main is tried, then
  // src/index.ts, then index.ts; a bad name is skipped and does not fail the plan.
  for (std::string cand : {pkg.module, pkg.main, std::string("src/index.ts"), std::string("index.ts")}) {
    cand = base::TrimSpace(cand);
    if (cand.empty() || cand[0] == '/' || base::Contains(cand, "..")) continue;
    if (!base::CheckRelPath(cand)) continue;
    // O_NONBLOCK keeps the open from waiting for a writer when the name is a FIFO. The type is
    // then read from the opened descriptor, so it belongs to the very file that was opened.
    auto fd = base::OpenBeneath(dir, cand, O_RDONLY | O_NONBLOCK);
    if (!fd) continue;
    struct stat st{};
    if (::fstat(fd->get(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    plan.Entry = cand;
    return plan;
  }
  return Fail(Error("there is no file to run: add src/index.ts"));
}

// Returns the line for the shell and the line shown for approval. With bun at /opt/bun and the
// entry src/index.ts, the first is "/opt/bun run src/index.ts" and the second "bun run
// src/index.ts". The second is not quoted and must not be executed.
std::pair<std::string, std::string> Plan::Command(std::string_view bun) const {
  const std::string b = shellWord(bun);
  const std::string e = shellWord(Entry);
  if (Install) {
    // The && chain prints the marker line after a successful install and before the program
    // starts. The install-mark task in run waits for that line, so the order matters.
    return {b + " install && echo " + std::string(kMarkerLine) + " && " + b + " run " + e,
            "bun install && bun run " + Entry};
  }
  return {b + " run " + e, "bun run " + Entry};
}

// ---- live runs ----

std::optional<LiveRun> Doors::seen(const std::string& dir) {
  // Looks up the web run and renews its time in one step under the lock; keep and preview rely on
  // this to hold the run alive. Port 0 marks a run without a web app, which is not found here. The
  // caller gets a copy and needs no lock to use it.
  std::lock_guard lock(mu);
  auto it = live.find(dir);
  if (it == live.end() || it->second.port == 0) return std::nullopt;
  it->second.seen = std::chrono::steady_clock::now();
  return it->second;
}

void Doors::keepAlive(const std::string& dir, const std::string& run_id) {
  // The task holds a shared pointer so that this object outlives the request that started it.
  auto self = shared_from_this();
  host->Go(Context::Background(), "experiments/keep-alive", [self, dir, run_id](const Context& ctx) -> Result<> {
    while (!ctx.WaitFor(self->cfg.keep_every)) {
      {
        std::unique_lock lock(self->mu);
        auto it = self->live.find(dir);
        // Another run of the same folder replaces the entry and gets a watcher of its own.
        // Comparing the id makes the old watcher leave without touching the new run.
        if (it == self->live.end() || it->second.runID != run_id) return Ok();
        // The age is looked at once per keep_every, so a run may outlive keep_for by up to about
        // one interval. With 60 s and checks every 10 s, it ends some 60 to 70 s after it was last
        // seen.
        if (std::chrono::steady_clock::now() - it->second.seen < self->cfg.keep_for) continue;
        // The entry goes while the lock is held, and the cancel follows after its release, so
        // other requests do not wait for that call.
        self->live.erase(it);
      }
      self->host->Log("experiments").Info("web run stopped: no card shows it", {{"dir", base::Base(dir)}});
      (void)self->cfg.port->RunCancel(run_id);
      return Ok();
    }
    return Ok();
  });
}

// ---- handlers ----

void Doors::run(net::ResponseWriter& w, net::Request& r) {
  auto dir = inside(w, r);
  if (!dir) return;
  std::string session;
  if (!optionalSession(r, session)) {
    (void)runnerkit::WriteErr(w, 400, "bad_request", "the run request is not JSON");
    return;
  }
  // Planned anew for each request, so edits to package.json count at the next Run.
  auto plan = PlanRun(*dir);
  if (runnerkit::WriteFailed(w, plan, 400, "nothing_to_run")) return;
  const std::string bun = bunPath();
  if (bun.empty()) {
    if (bunPkg()) {
      (void)runnerkit::WriteErr(w, 424, "bun_missing",
                                "Bun is not on this machine yet. Press Install Bun and Quorvel brings it, then press "
                                "Run again.");
    } else {
      (void)runnerkit::WriteErr(w, 424, "bun_unsupported", unsupportedSentence());
    }
    return;
  }
  // cmd is what gets executed, and shown is what the approval names. Both come from the same plan,
  // so the entry and the install step agree.
  const auto [cmd, shown] = plan->Command(bun);
  // The gate comes before the old run is touched: while approval is pending or denied, that run
  // goes on. When this returns false, the answer has already been written.
  if (!allowed(w,
               featurehost::Effect{.Action = "command",
                                   .Target = shown,
                                   .Project = *dir,
                                   .Risk = plan->Install ? "send" : "write",
                                   .Session = session},
               "Running", [](std::string_view state) { return Json::object({{"state", state}}); })) {
    return;
  }
  // One live run per experiment: the old one goes first.
  std::optional<LiveRun> old;
  {
    std::lock_guard lock(mu);
    if (auto it = live.find(*dir); it != live.end()) {
      old = it->second;
      live.erase(it);
    }
  }
  // Called outside the lock. The result is dropped, so a failed cancel does not keep the new run
  // from starting.
  if (old) (void)cfg.port->RunCancel(old->runID);
  std::map<std::string, std::string> env;
  // Stays 0 for a run without a web app; seen and output read it that way.
  int port = 0;
  if (plan->Web) {
    auto p = freePort();
    if (!p) {
      (void)runnerkit::WriteErr(w, 503, "no_port", "no free port for the app on this machine");
      return;
    }
    port = *p;
    env["PORT"] = std::to_string(port);
  }
  auto started = cfg.port->RunStart(*dir, "experiment: " + base::Base(*dir), cmd, env, plan->Web);
  if (!started) {
    cfg.port->WriteErr(w, started.error());
    return;
  }
  const Json* id = started->is_object() ? started->find("id") : nullptr;
  const std::string run_id = id != nullptr && id->is_string() ? id->as_string() : std::string();
  {
    std::lock_guard lock(mu);
    // Entered after a successful start. The time begins at now, which gives a web run a full
    // keep_for before its first request has to arrive.
    live[*dir] = LiveRun{.runID = run_id, .port = port, .seen = std::chrono::steady_clock::now()};
  }
  if (plan->Web) keepAlive(*dir, run_id);
  if (plan->Install && !plan->Hash.empty()) {
    auto self = shared_from_this();
    const std::string folder = *dir;
    const std::string hash = plan->Hash;
    host->Go(Context::Background(), "experiments/install-mark",
             [self, folder, hash, run_id](const Context& ctx) -> Result<> {
               // If the follow ends before the marker line is seen, no marker is written and the
               // next run plans the install again.
               auto [limited, cancel] = WithTimeout(ctx, std::chrono::minutes(15));
               bool written = false;
               (void)self->cfg.port->RunFollow(limited, run_id, [&](const std::vector<std::string>& lines) {
                 // Set at the first marker line, whether or not the write succeeds, so the same
                 // text printed later by the program has no effect.
                 if (written) return;
                 for (const std::string& line : lines) {
                   if (base::TrimSpace(line) != kMarkerLine) continue;
                   written = true;
                   // The marker lies in the experiment's own node_modules,
                   // resolved beneath the folder so a link cannot lead out.
                   auto nm = base::OpenBeneath(folder, "node_modules", O_RDONLY | O_DIRECTORY);
                   // The hash is the one taken at planning. If package.json is edited during the
                   // install, its new hash differs from this one and the next plan installs again.
                   if (nm) (void)base::WriteFileAt(nm->get(), ".quorvel-installed", hash + "\n", 0644);
                   break;
                 }
               });
               cancel();
               return Ok();
             });
  }
  Json o = Json::object();
  o["state"] = "started";
  o["run"] = runRecord(*started);
  if (plan->Web) o["web"] = true;
  if (plan->Install) o["install"] = true;
  (void)runnerkit::WriteJSONValue(w, 201, o);
}

// The sign of life from a card that shows the app: the call to seen renews the run's time, and the
// answer has no body.
void Doors::keep(net::ResponseWriter& w, net::Request& r) {
  auto dir = inside(w, r);
  if (!dir) return;
  if (!seen(*dir)) {
    (void)runnerkit::WriteErr(w, 404, "not_running", "Press Run to see the app here.");
    return;
  }
  w.WriteHeader(204);
}

void Doors::output(net::ResponseWriter& w, net::Request& r) {
  auto dir = inside(w, r);
  if (!dir) return;
  std::optional<LiveRun> rec;
  {
    // Read directly and not through seen: runs without a web app must be found too, and reading
    // output does not extend the life of a web run.
    std::lock_guard lock(mu);
    if (auto it = live.find(*dir); it != live.end()) rec = it->second;
  }
  if (!rec) {
    (void)runnerkit::WriteErr(w, 404, "not_running", "This experiment has not run yet. Press Run first.");
    return;
  }
  int64_t tail = kDefaultTail;
  // Text that is no number, zero and negative values keep the default of 200; 5000 is cut to 1000.
  if (auto t = base::ParseInt(r.Query("tail"), 10); t && *t > 0) tail = std::min<int64_t>(*t, kOutputKept);
  std::deque<std::string> kept;
  // Following a live run has no end of its own, so the wait is bounded. A run that prints nothing
  // in 300 ms is answered with no lines.
  auto [ctx, cancel] = WithTimeout(r.Context(), 300ms);
  auto [status, ended] = cfg.port->RunFollow(ctx, rec->runID, [&](const std::vector<std::string>& lines) {
    for (const std::string& l : lines) {
      // The card is read from the person's other devices and by agents:
      // what the program printed of a credential stays on this machine.
      kept.push_back(secretmask::Mask(l).text);
      if (kept.size() > kOutputKept) kept.pop_front();
    }
    // The first batch is enough for the answer; stopping here spares the rest of the wait.
    cancel();
  });
  cancel();
  Json lines = Json::array();
  // The comparison comes first because the sizes are unsigned and would wrap. With 1000 lines kept
  // and a tail of 200 the copy starts at 800; with 50 kept it starts at 0.
  const size_t from = kept.size() > static_cast<size_t>(tail) ? kept.size() - static_cast<size_t>(tail) : 0;
  for (size_t i = from; i < kept.size(); ++i) lines.push_back(kept[i]);
  Json o = Json::object();
  o["run"] = rec->runID;
  // status is used just when the follow reports the end of the run; a follow stopped by the
  // timeout or by cancel counts as running.
  o["status"] = ended ? status : std::string("running");
  o["web"] = rec->port != 0;
  o["lines"] = std::move(lines);
  (void)runnerkit::WriteJSONValue(w, 200, o);
}

// Fetches one path from the web app on loopback for the card. The request counts as a sign of
// life, the redirects are followed by hand within the app's own origin, and the last answer is
// returned with a small set of headers.
void Doors::preview(net::ResponseWriter& w, net::Request& r) {
  auto dir = inside(w, r);
  if (!dir) return;
  auto rec = seen(*dir);
  if (!rec) {
    (void)runnerkit::WriteErr(w, 404, "not_running", "Press Run to see the app here.");
    return;
  }
  std::string path = r.HasQuery("path") ? r.Query("path") : std::string("/");
  if (path.empty()) path = "/";
  // The path is put right behind the port, so it has to begin with a slash: 1/x after port 5000
  // would read as port 50001.
  if (path[0] != '/' || base::HasPrefix(path, "//") || path.find_first_of("\r\n\\") != std::string::npos) {
    (void)runnerkit::WriteErr(w, 400, "bad_path", "path must start with one slash");
    return;
  }
  std::string body;
  if (r.Method() != "GET" && r.Method() != "HEAD") {
    auto read = r.ReadBody(kPreviewBody);
    if (!read) {
      (void)runnerkit::WriteErr(w, 413, "too_large", "that request is too large for the preview");
      return;
    }
    body = std::move(*read);
  }
  const std::string authority = "127.0.0.1:" + std::to_string(rec->port);
  std::string url = "http://" + authority + escapePath(path);
  // Checks the finished address once more, as the client will get it, and not just the path it was
  // built from.
  if (origin(url) != std::pair<std::string, std::string>{"http", authority} || net::URLHost(url) != "127.0.0.1") {
    (void)runnerkit::WriteErr(w, 400, "bad_path", "that path cannot be fetched");
    return;
  }
  // One limit for the whole chain of redirects, not for each request.
  auto [ctx, cancel] = WithTimeout(r.Context(), kPreviewTime);
  std::string method = r.Method();
  net::ClientResponse resp;
  std::string got;
  for (int sent = 1;; ++sent) {
    net::ClientRequest req;
    req.method = method;
    req.url = url;
    // Copied and not moved, since a 307 or 308 sends the same body again.
    req.body = body;
    // The client must not follow by itself: each target's origin is compared below before it is
    // fetched.
    req.follow_redirects = false;
    req.path_as_is = true;
    req.omit_headers = {"Accept"};
    // Of the caller's headers just these two are passed on, and only when not empty. Cookies and
    // authorization are not copied to the app.
    for (std::string_view h : {"Content-Type", "Accept"}) {
      if (std::string v = r.Header().Get(h); !v.empty()) req.header.Set(h, v);
    }
    // Cleared for each request, so the body of a redirect does not end up in front of the final
    // page.
    got.clear();
    req.on_body = net::KeepUpTo(got, kPreviewBody);
    auto answer = net::Client().Do(ctx, req);
    // A failed request of whatever kind gives this answer, as when the program has not opened its
    // port yet.
    if (!answer) {
      cancel();
      (void)runnerkit::WriteErr(w, 503, "starting", "The app is starting. It shows here in a moment.");
      return;
    }
    resp = std::move(*answer);
    const std::string loc = resp.header.Get("Location");
    if (!isRedirect(resp.status) || loc.empty() || sent >= kPreviewRequests) break;
    const std::string next = resolve(url, loc);
    if (origin(next) != std::pair<std::string, std::string>{"http", authority}) break;
    url = next;
    // As browsers do: a 303, and a 301 or 302 after anything but GET or
    // HEAD, become a GET without a body.
    if (resp.status == 303 || ((resp.status == 301 || resp.status == 302) && method != "GET" && method != "HEAD")) {
      if (method != "HEAD") method = "GET";
      body.clear();
    }
  }
  cancel();
  if (std::string ct = resp.header.Get("Content-Type"); !ct.empty()) w.Header().Set("Content-Type", ct);
  if (std::string loc = resp.header.Get("Location"); !loc.empty()) {
    const std::string abs = resolve(url, loc);
    if (origin(abs) == std::pair<std::string, std::string>{"http", authority}) {
      w.Header().Set("X-Preview-Location", pathAndQuery(abs));
    }
  }
  // A page opened from this answer gets an opaque origin and runs no scripts, so the app's HTML
  // cannot act as a page of this server.
  w.Header().Set("Content-Security-Policy", "sandbox");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.Header().Set("Cache-Control", "no-store");
  w.WriteHeader(resp.status);
  if (r.Method() != "HEAD" && !got.empty()) (void)w.Write(got);
}

// Asks the gate and returns true just for an allowed effect. In the other cases the reply is
// already written and the caller has to return at once. A gate that does not answer counts as a
// refusal.
bool Doors::allowed(net::ResponseWriter& w, const featurehost::Effect& effect, std::string_view doing,
                    const std::function<Json(std::string_view state)>& frame) {
  auto verdict = cfg.port->Gate(effect);
  if (!verdict) {
    host->Log("experiments").Warn("gate", {{"error", verdict.error()}});
    (void)runnerkit::WriteErr(
        w, 503, "gate_unavailable",
        std::string(doing) + " needs your approval, and the approvals book is not answering. Try again in a moment.");
    return false;
  }
  return !answerUnlessAllowed(w, *verdict, frame);
}

// The result is the reverse of allowed: true means the request has been answered and must go no
// further. An outcome other than allow or ask is treated as denied.
bool answerUnlessAllowed(net::ResponseWriter& w, const featurehost::Verdict& v,
                         const std::function<Json(std::string_view state)>& frame) {
  if (v.Outcome == "allow") return false;
  if (v.Outcome == "ask") {
    // frame supplies the caller's own fields around the state; the question is added when the
    // verdict carries one, so the card can show it.
    Json o = frame("ask");
    if (v.Ask) {
      Json ask = Json::object();
      ask["id"] = v.Ask->ID;
      ask["question"] = v.Ask->Question;
      ask["expiresAt"] = v.Ask->ExpiresAt;
      o["ask"] = std::move(ask);
    }
    (void)runnerkit::WriteJSONValue(w, 202, o);
    return true;
  }
  Json o = frame("denied");
  if (!v.Reason.empty()) o["reason"] = v.Reason;
  (void)runnerkit::WriteJSONValue(w, 403, o);
  return true;
}

}  // namespace qvl::features::experiments
