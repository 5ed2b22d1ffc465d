/*
 * Answers four requests about this machine: look at it, clean build output, stop a process, change
 * the ceilings. A look scans the open projects, folds the items into categories and, when
 * something can be freed, keeps the items under a random plan id; a clean takes that plan out of
 * the map and hands those same items to the reclaim engine. A stop samples the process table again
 * and goes through a chain of refusals before it signals. A limits change lays the body over the
 * ceilings in force, saves them and only then hands them to the live setters. The plan map,
 * guarded by the mutex, is the one thing the panel itself changes in memory.
 */
#include "runner/internal/machine/manage/manage.hpp"

#include <algorithm>
#include <optional>
#include <set>

#include "platform/base/crypto.hpp"
#include "platform/base/files.hpp"
#include "platform/base/saturate.hpp"
#include "platform/base/json_fields.hpp"
#include "platform/base/text.hpp"
#include "platform/homedir/homedir.hpp"
#include "platform/net/http.hpp"
#include "platform/runnerkit/reply.hpp"
#include "runner/internal/machine/computes/computes.hpp"

namespace qvl::manage {

namespace {

using base::Json;

// Serves both as the reason shown beside the runner in the list and as the refusal when someone
// asks to stop it, so the two read alike.
constexpr std::string_view kEngineItself = "this is the engine itself: stopping it would take this machine off the list";
// Caps the listed processes, not the sums: with 45 processes the 30 largest are listed, while the
// group totals still count all 45.
constexpr size_t kShownProcs = 30;

constexpr auto kCategoryFields = base::JsonFields(
    base::Key("kind", &Category::kind), base::Key("count", &Category::count), base::Key("bytes", &Category::bytes),
    base::Key("frees", &Category::frees), base::Key("restore", &Category::restore));
Json categoryJSON(const Category& c) { return base::EncodeFields(c, kCategoryFields); }

// The body of an action the person must confirm: a body past the decoder's
// limit is answered 413, anything but an object 400 "confirmation_required"
// with `ask`; absent when the answer has been written.
std::optional<Json> confirmationBody(net::ResponseWriter& w, net::Request& r, std::string_view ask) {
  // A body marked as answered already has its reply written; refusing it here as well would write
  // a second one.
  runnerkit::MaybeObject body = runnerkit::DecodeMaybeObject(w, r);
  if (!body.object && !body.answered) runnerkit::Refuse(w, 400, "confirmation_required", ask);
  return std::move(body.object);
}

}  // namespace

constexpr auto kLimitsFields = base::JsonFields(base::Key("browserSessions", &Limits::browserSessions),
                                                base::Key("agentsParallel", &Limits::agentsParallel));
Json ToJSON(const Limits& l) { return base::EncodeFields(l, kLimitsFields); }

// A process that may be stopped carries no "protected" key at all, rather than an empty one.
constexpr auto kProcFields = base::JsonFields(
    base::Key("pid", &Proc::pid), base::Key("name", &Proc::name), base::Key("group", &Proc::group),
    base::Key("rssKb", &Proc::rssKb), base::Key("cpu", &Proc::cpu), base::OmitEmpty("protected", &Proc::protectedBy));
Json ToJSON(const Proc& p) { return base::EncodeFields(p, kProcFields); }

std::string DefaultManageLimitsPath() {
  auto home = base::UserHomeDir();
  // The empty path is understood further on: loading from it gives the defaults, and saving to it
  // is refused.
  if (!home) return "";
  return base::Join(homedir::ProductHome(*home), "limits.json");
}

namespace {

// 1 MiB, shared by the load and by the read before a save, so a file too large to load is also one
// the save sets aside.
constexpr size_t kMaxLimitsFile = size_t{1} << 20;

// What is at `path` now: the object it holds, an empty object when there is
// no file, and no value when a file is there that does not read as one.
std::optional<Json> storedLimits(const std::string& path) {
  auto text = base::ReadFileLimit(path, kMaxLimitsFile);
  // A missing file must be told apart from other read errors: it lets a save start from an empty
  // object, while no value makes the save move the existing file away first.
  if (!text) return Is(text.error(), ErrNotExist) ? std::optional<Json>(Json::object()) : std::nullopt;
  auto j = base::Unmarshal(*text);
  if (!j || !j->is_object()) return std::nullopt;
  return std::move(*j);
}

}  // namespace

Limits LoadManageLimits(const std::string& path, Limits defaults) {
  if (path.empty()) return defaults;
  auto text = base::ReadFileLimit(path, kMaxLimitsFile);
  if (!text) return defaults;
  auto j = base::Unmarshal(*text);
  if (!j || !j->is_object()) return defaults;
  Limits out = defaults;
  // Each ceiling falls back on its own, so one bad member does not cost the other. A value of
  // 5000000000 is held at 2147483647 before the cast, which would otherwise not fit an int.
  auto pick = [&](std::string_view key, int& field) {
    const Json* v = j->find(key);
    if (v && v->is_number()) {
      const int64_t n = v->as_int();
      if (n > 0) field = static_cast<int>(std::min<int64_t>(n, INT32_MAX));
    }
  };
  pick("browserSessions", out.browserSessions);
  pick("agentsParallel", out.agentsParallel);
  return out;
}

Result<> SaveManageLimits(const std::string& path, const Limits& l) {
  if (path.empty()) return Fail(Error("invalid argument"));
  // The folder has to exist before the write, as on the first save in a new home.
  if (auto r = base::MkdirAll(base::Dir(path), 0700); !r) return r;
  // A file there that does not read (a hand edit cut short) counted as the
  // defaults; it is kept beside the new one rather than lost under it.
  std::optional<Json> doc = storedLimits(path);
  if (!doc) {
    // When the unreadable file cannot be moved away the save ends here, because the write below
    // would replace it.
    if (auto r = base::SetAsideBroken(path); !r) return r;
    doc = Json::object();
  }
  // Only the two ceilings are this writer's: any other member (set by hand,
  // or by a newer version with more ceilings) stays where it was.
  Json mine = ToJSON(l);
  // Assigning by key keeps a present member in its place and appends a new one:
  // {"note":1,"agentsParallel":1} saved with 4 and 2 becomes note 1, agentsParallel 2,
  // browserSessions 4.
  for (auto& [key, value] : mine.as_object()) (*doc)[key] = std::move(value);
  return base::WriteFileAtomic(path, base::MarshalIndent(*doc) + "\n", 0600);
}

std::string GroupOf(std::string_view name, bool is_runner) {
  // Trimmed, cut to the last path element and lowercased before any rule is tried, so the rules
  // below must be written in lowercase.
  const std::string base = base::ToLower(base::Base(base::TrimSpace(name)));
  // The first matching rule wins, and is_runner comes before any name: the engine stays in
  // "runner" whatever its executable is called.
  if (is_runner || base.starts_with("qvl-runner") || base.starts_with("qvl-node") || base == "quorvel") return "runner";
  if (base.starts_with("qvl-embed")) return "embed";
  // Found anywhere in the name, so "google chrome helper" matches. "chromium" needs its own entry
  // because it does not contain "chrome".
  for (std::string_view b : {"chromium", "chrome", "firefox", "webkit", "playwright"}) {
    if (base.find(b) != std::string::npos) return "browser";
  }
  return "agent";
}

std::vector<Proc> Processes(const sys::procstats::Snapshot& table, int self) {
  std::vector<Proc> out;
  for (int pid : table.Subtree(self)) {
    auto it = table.Procs.find(pid);
    // A pid of the subtree without a record of its own is left out rather than shown empty.
    if (it == table.Procs.end()) continue;
    const auto& p = it->second;
    out.push_back({.pid = pid,
                   .name = p.Name,
                   .group = GroupOf(p.Name, pid == self),
                   .rssKb = p.RSSKb,
                   .cpu = p.CPU,
                   .protectedBy = pid == self ? std::string(kEngineItself) : computes::Protects(table, pid, self)});
  }
  // The pid settles equal memory, so the order does not depend on how the subtree was walked: at
  // 300 KB each, pid 70 comes before pid 80.
  std::stable_sort(out.begin(), out.end(), [](const Proc& a, const Proc& b) {
    return a.rssKb != b.rssKb ? a.rssKb > b.rssKb : a.pid < b.pid;
  });
  return out;
}

Fold FoldCategories(const std::vector<reclaim::Item>& items) {
  Fold f;
  for (const auto& item : items) {
    // A kept item adds its full size to `stays` and goes no further: it opens no category and adds
    // nothing to `frees`.
    if (!item.Keep.empty()) {
      f.stays = base::SatAdd(f.stays, item.Bytes);
      continue;
    }
    auto it = std::find_if(f.categories.begin(), f.categories.end(), [&](const Category& c) { return c.kind == item.Kind; });
    if (it == f.categories.end()) {
      // The restore hint is that of the first item of the kind; later items add to the sums only.
      f.categories.push_back({.kind = item.Kind, .count = 0, .bytes = 0, .frees = 0, .restore = item.Restore});
      // Adding to the vector may move its storage, so the iterator has to be taken again.
      it = f.categories.end() - 1;
    }
    it->count += 1;
    // An item may stand at the bound already: the sums stay there.
    it->bytes = base::SatAdd(it->bytes, item.Bytes);
    it->frees = base::SatAdd(it->frees, item.Frees);
    f.frees = base::SatAdd(f.frees, item.Frees);
  }
  std::stable_sort(f.categories.begin(), f.categories.end(),
                   [](const Category& a, const Category& b) { return a.frees > b.frees; });
  return f;
}

// ---- the panel ----

Panel::Panel(Sources src) : src_(std::move(src)) {}

base::Time Panel::now() const { return src_.Now ? src_.Now() : base::Time::Now(); }
// Zero or a negative pid stands for this process.
int Panel::self() const { return src_.Self > 0 ? src_.Self : static_cast<int>(::getpid()); }

Limits Panel::Current() const {
  // Without a pool or backlog the default is 0, so a 0 here means that neither the file nor a live
  // source gave a ceiling.
  return LoadManageLimits(src_.LimitsPath, {.browserSessions = src_.BrowserMax ? src_.BrowserMax() : 0,
                                            .agentsParallel = src_.AgentsParallel ? src_.AgentsParallel() : 0});
}

void Panel::Apply(const Limits& l) const {
  // A 0 is not passed on, since it stands for an unknown ceiling and not for a ceiling of none.
  if (src_.SetBrowserMax && l.browserSessions > 0) src_.SetBrowserMax(l.browserSessions);
  if (src_.SetAgentsParallel && l.agentsParallel > 0) src_.SetAgentsParallel(l.agentsParallel);
}

// False means either no journal or a failed append. The action is already done by then, so callers
// report the result or drop it, but do not fail on it.
bool Panel::note(std::string_view action, std::string title, std::string body) const {
  if (!src_.Journal) return false;
  const base::Time at = now();
  // The id carries nanoseconds in base 36, so two notes of one action within the same second,
  // whose `at` is equal, still get different ids.
  return src_.Journal({.id = fmt::format("manage-{}-{}", action, base::FormatUint(static_cast<uint64_t>(at.UnixNano()), 36)),
                       .at = base::FormatRFC3339(at.UTC()),
                       .title = std::move(title),
                       .body = std::move(body)})
      .has_value();
}

// Failures end up as a `note` in the answer and not as an HTTP error, so the other parts of the
// panel are still shown when the disk part has nothing to offer.
Json Panel::disk(const Context& ctx) {
  Json roots = Json::array();
  Fold fold;
  std::string plan_id;
  base::Time expires;
  std::string note;
  // Captures by reference and reads the locals as they are when it is called, so each exit sets
  // its values first and then calls it.
  auto answer = [&] {
    Json categories = Json::array();
    for (const auto& c : fold.categories) categories.push_back(categoryJSON(c));
    Json o = Json::object({{"roots", roots}, {"categories", std::move(categories)}, {"frees", fold.frees},
                           {"stays", fold.stays}});
    if (!plan_id.empty()) o["planId"] = plan_id;
    // Without a plan this key is still written, as the zero time 0001-01-01T00:00:00Z, while
    // `planId` is left out; `planId` is the one to test for.
    o["expiresAt"] = base::FormatRFC3339(expires.IsZero() ? expires : expires.UTC());
    if (!note.empty()) o["note"] = note;
    return o;
  };
  auto listed = src_.Roots ? src_.Roots(ctx) : Result<std::vector<std::string>>(std::vector<std::string>{});
  if (!listed) {
    note = "this machine could not list its own projects: " + listed.error().Message();
    return answer();
  }
  // The set drops duplicates and sorts: "/w/b", "/w/a", "", "/w/a" becomes "/w/a", "/w/b".
  std::set<std::string> unique;
  for (auto& r : *listed) {
    if (!r.empty()) unique.insert(std::move(r));
  }
  const std::vector<std::string> folders(unique.begin(), unique.end());
  for (const auto& f : folders) roots.push_back(f);
  if (folders.empty()) {
    note = "no project is open on this machine, so there is no build output to offer";
    return answer();
  }
  // Settled before the scan, because a plan that could not be recorded must not be offered.
  auto receipts = src_.ReceiptPath ? src_.ReceiptPath() : reclaim::defaultReceiptPath();
  if (!receipts) {
    note = "nothing is removed without a record, and this machine has nowhere to keep one: " +
           receipts.error().Message();
    return answer();
  }
  reclaim::Options opts{.Roots = folders, .ReceiptPath = *receipts};
  auto items = src_.Scan ? src_.Scan(ctx, opts) : reclaim::Scan(ctx, opts);
  if (!items) {
    note = items.error().Message();
    return answer();
  }
  fold = FoldCategories(*items);
  // No plan is made when nothing would be freed, but the answer still carries the bytes that stay.
  if (fold.frees <= 0) {
    note = "nothing here has been quiet long enough to offer";
    return answer();
  }
  // 24 random bytes, written as 48 hex digits.
  plan_id = base::RandomHex(24);
  expires = now().Add(kPlanLife);
  {
    // Held for the map alone; the scan above, which may be slow, runs without it.
    std::lock_guard lock(mu_);
    const base::Time t = now();
    // Expired plans are swept when a new one is stored, which keeps the map from growing with
    // every look. A plan is expired at the very instant of its expiry, as in handleClean.
    std::erase_if(plans_, [&](const auto& kv) { return !t.Before(kv.second.expires); });
    // The items and options are moved away here and must not be read below; the answer draws on
    // `fold`, which was computed before.
    plans_[plan_id] = Plan{.items = std::move(*items), .opts = std::move(opts), .expires = expires};
  }
  return answer();
}

void Panel::handleManage(net::ResponseWriter& w, net::Request& r) {
  auto taken = src_.Table ? src_.Table(r.Context()) : sys::procstats::Take(r.Context());
  Json disk_part = disk(r.Context());
  const Limits limits = Current();
  const stats::Machine machine = src_.Machine ? src_.Machine(r.Context()) : stats::MachineInfo(r.Context());
  Json groups = Json::array();
  Json processes = Json::array();
  int64_t rss = 0;
  // A failed sample does not fail the look: `sampled` is false, the groups and processes are empty
  // and the sum is 0.
  if (taken) {
    const auto procs = Processes(**taken, self());
    struct Sum {
      int procs = 0;
      int64_t rssKb = 0;
      double cpu = 0;
    };
    std::map<std::string, Sum> sums;
    for (const auto& p : procs) {
      auto& s = sums[p.group];
      ++s.procs;
      s.rssKb += p.rssKb;
      s.cpu += p.cpu;
      rss += p.rssKb;
    }
    // Fixes the order of the groups and skips those without a process. A new group name in GroupOf
    // must be added here too, or its memory would count in the total but appear in no group.
    for (std::string_view g : {"runner", "agent", "browser", "embed"}) {
      auto it = sums.find(std::string(g));
      if (it == sums.end()) continue;
      groups.push_back(Json::object(
          {{"group", g}, {"procs", it->second.procs}, {"rssKb", it->second.rssKb}, {"cpu", it->second.cpu}}));
    }
    // The processes are sorted by memory already, so the cut keeps the largest.
    for (size_t i = 0; i < procs.size() && i < kShownProcs; ++i) processes.push_back(ToJSON(procs[i]));
  }
  Json memory = Json::object({{"machine", stats::ToJSON(machine)}, {"groups", std::move(groups)}, {"rssKb", rss}});
  (void)runnerkit::WriteJSONValue(w, 200,
                                  Json::object({{"disk", std::move(disk_part)},
                                                {"limits", ToJSON(limits)},
                                                {"sampled", taken.has_value()},
                                                {"memory", std::move(memory)},
                                                {"processes", std::move(processes)}}));
}

void Panel::handleClean(net::ResponseWriter& w, net::Request& r) {
  constexpr std::string_view kConfirm = "name the plan you were shown and confirm it with \"clean\"";
  auto body = confirmationBody(w, r, kConfirm);
  if (!body) return;
  runnerkit::Fields f{*body};
  const std::string plan_id = f.str("planId");
  const std::string confirm = f.str("confirm");
  // The word has to match exactly; "Clean" and " clean" are refused, and the plan is still there
  // for another try.
  if (!f.ok || plan_id.empty() || confirm != "clean") {
    return (void)runnerkit::WriteErr(w, 400, "confirmation_required", kConfirm);
  }
  std::optional<Plan> plan;
  {
    // Finding, moving out and erasing happen under one lock, so of two requests with the same id
    // only one gets the plan. The lock is released before the cleaning starts.
    std::lock_guard lock(mu_);
    if (auto it = plans_.find(plan_id); it != plans_.end()) {
      plan = std::move(it->second);
      plans_.erase(it);  // a plan serves one clean at most
    }
  }
  // Unknown, used and expired ids get the same answer. A plan shown at 12:00:00 still works at
  // 12:09:59 and is refused at 12:10:00.
  if (!plan || !now().Before(plan->expires)) {
    return (void)runnerkit::WriteErr(w, 409, "stale_plan", "look at the machine again before cleaning it");
  }
  reclaim::Applied applied =
      src_.Apply ? src_.Apply(r.Context(), plan->items, plan->opts) : reclaim::Apply(r.Context(), plan->items, plan->opts);
  if (applied.error) return (void)runnerkit::WriteErr(w, 500, "cleanup_failed", applied.error->Message());
  int64_t frees = 0;
  Json removed = Json::array();
  for (const auto& item : applied.removed) {
    frees = base::SatAdd(frees, item.Frees);
    removed.push_back(reclaim::ToJson(item));
  }
  Json skipped = Json::array();
  for (const auto& s : applied.skips) skipped.push_back(Json::object({{"Label", s.Label}, {"Why", s.Why}}));
  // The cleaning is over by now, so a journal that fails shows as `journalled` false beside the
  // result.
  const bool journalled =
      note("clean", fmt::format("cleaned {} build directories", applied.removed.size()),
           fmt::format("gave back {} bytes; the record is in {}", frees, plan->opts.ReceiptPath));
  (void)runnerkit::WriteJSONValue(w, 200,
                                  Json::object({{"removed", std::move(removed)},
                                                {"skipped", std::move(skipped)},
                                                {"frees", frees},
                                                {"journalled", journalled}}));
}

void Panel::handleStop(net::ResponseWriter& w, net::Request& r) {
  auto pid = base::ParseInt(r.PathValue("pid"), 10, 32);
  // 0 and negative pids address process groups in a POSIX kill, and 1 is init. The 32 bit limit of
  // the parse makes the later cast to int exact.
  if (!pid || *pid <= 1) return (void)runnerkit::WriteErr(w, 400, "bad_request", "name a pid above 1");
  constexpr std::string_view kConfirm = "confirm the process you mean with \"stop\"";
  auto body = confirmationBody(w, r, kConfirm);
  if (!body) return;
  runnerkit::Fields f{*body};
  const std::string confirm = f.str("confirm");
  const bool force = f.boolean("force");
  if (!f.ok || confirm != "stop") return (void)runnerkit::WriteErr(w, 400, "confirmation_required", kConfirm);
  // Sampled at the time of the request, since the list the person saw may be out of date.
  auto taken = src_.Table ? src_.Table(r.Context()) : sys::procstats::Take(r.Context());
  if (!taken) {
    return (void)runnerkit::WriteErr(w, 503, "no_sample", "the machine did not answer ps, nothing was signalled");
  }
  const auto& table = **taken;
  const int target = static_cast<int>(*pid);
  auto it = table.Procs.find(target);
  if (it == table.Procs.end()) {
    return (void)runnerkit::WriteErr(w, 404, "already_gone", "that process is no longer running");
  }
  // Only the runner and its descendants qualify, whatever a process is called.
  const std::vector<int> ours = table.Subtree(self());
  if (std::find(ours.begin(), ours.end(), target) == ours.end()) {
    return (void)runnerkit::WriteErr(w, 403, "not_ours",
                                     "that process is not part of Quorvel; the whole machine lives in Computes");
  }
  // The runner is part of its own subtree, so it passes the test above and needs this one.
  if (target == self()) return (void)runnerkit::WriteErr(w, 403, "protected", kEngineItself);
  if (std::string why = computes::Protects(table, target, self()); !why.empty()) {
    return (void)runnerkit::WriteErr(w, 403, "protected", why);
  }
  if (auto sent = computes::SignalProcess(target, force); !sent) {
    return (void)runnerkit::WriteErr(w, 500, "stop_failed", sent.error().Message());
  }
  const std::string signal = force ? "KILL" : "TERM";
  const bool journalled = note("stop", fmt::format("stopped {} ({})", it->second.Name, target),
                               fmt::format("signal {}, asked from the Manage tab", signal));
  (void)runnerkit::WriteJSONValue(
      w, 200, Json::object({{"pid", target}, {"name", it->second.Name}, {"signal", signal}, {"journalled", journalled}}));
}

void Panel::handleLimits(net::ResponseWriter& w, net::Request& r) {
  constexpr std::string_view kBad = "expected browserSessions and agentsParallel";
  auto body = runnerkit::DecodeObject(w, r, kBad);
  if (!body) return;
  // Starting from the ceilings in force lets a body name just one of them and leave the other as
  // it is.
  Limits next = Current();
  for (auto [key, field] : {std::pair{"browserSessions", &next.browserSessions},
                            std::pair{"agentsParallel", &next.agentsParallel}}) {
    const Json* v = body->find(key);
    if (!v || v->is_null()) continue;
    if (!v->is_integer()) return (void)runnerkit::WriteErr(w, 400, "bad_request", kBad);
    const int64_t n = v->as_int();
    // Both members are checked before anything is saved, so a body with one good and one bad value
    // changes nothing.
    if (n < 1 || n > kMaxLimit) {
      return (void)runnerkit::WriteErr(w, 400, "bad_limit", fmt::format("{} must be between 1 and {}", key, kMaxLimit));
    }
    *field = static_cast<int>(n);
  }
  // Saved before it is applied: when the write fails, the live ceilings stay as they were.
  if (auto saved = SaveManageLimits(src_.LimitsPath, next); !saved) {
    return (void)runnerkit::WriteErr(w, 500, "limits_unwritable", saved.error().Message());
  }
  Apply(next);
  (void)note("limits", "changed the ceilings of this machine",
             fmt::format("browser sessions {}, agents in parallel {}", next.browserSessions, next.agentsParallel));
  (void)runnerkit::WriteJSONValue(w, 200, ToJSON(Current()));
}

Panel::Tables Panel::Routes(const std::shared_ptr<Panel>& panel) {
  // Each handler holds the shared pointer, so the panel lives as long as any table made from it.
  auto bind = [panel](void (Panel::*h)(net::ResponseWriter&, net::Request&)) -> runnerkit::Handler {
    return [panel, h](net::ResponseWriter& w, net::Request& r) { ((*panel).*h)(w, r); };
  };
  return {.look = {{"GET", bind(&Panel::handleManage)}},
          .clean = {{"POST", bind(&Panel::handleClean)}},
          .stop = {{"POST", bind(&Panel::handleStop)}},
          .limits = {{"PATCH", bind(&Panel::handleLimits)}}};
}

}  // namespace qvl::manage
