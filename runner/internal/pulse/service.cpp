// The pulse service: one look at a time, a daily ceiling of model calls,
// quiet hours, the state file and the person's verdicts.
#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "platform/base/files.hpp"
#include "platform/base/json_file.hpp"
#include "platform/base/text.hpp"
#include "platform/base/zoneinfo.hpp"
#include "runner/internal/pulse/pulse.hpp"

namespace qvl::pulse {

namespace {

std::string stampText(base::Time t) { return base::FormatRFC3339(t.UTC()); }

base::Time stampFrom(const base::Json& j, std::string_view key) {
  const base::Json* v = j.find(key);
  if (v == nullptr || !v->is_string()) return {};
  auto t = base::ParseRFC3339(v->as_string());
  return t ? *t : base::Time{};
}

std::vector<std::string> strings(const base::Json& j, std::string_view key) {
  std::vector<std::string> out;
  const base::Json* v = j.find(key);
  if (v == nullptr || !v->is_array()) return out;
  for (const auto& s : v->as_array()) {
    if (s.is_string()) out.push_back(s.as_string());
  }
  return out;
}

base::Json list(const std::vector<std::string>& v, bool null_when_empty) {
  if (v.empty() && null_when_empty) return nullptr;
  base::Json a = base::Json::array();
  for (const auto& s : v) a.push_back(s);
  return a;
}

base::Json proposals(const std::vector<Proposal>& v, bool null_when_empty) {
  if (v.empty() && null_when_empty) return nullptr;
  base::Json a = base::Json::array();
  for (const auto& p : v) a.push_back(ToJSON(p));
  return a;
}

}  // namespace

base::Json ToJSON(const State& s) {
  base::Json j = base::Json::object();
  auto& o = j.as_object();
  if (s.Enabled) o.emplace_back("enabled", *s.Enabled);
  o.emplace_back("day", s.Day);
  o.emplace_back("callsToday", s.CallsToday);
  o.emplace_back("lastTick", stampText(s.LastTick));
  o.emplace_back("lastCall", stampText(s.LastCall));
  o.emplace_back("lastReason", s.LastReason);
  o.emplace_back("fingerprint", s.Fingerprint);
  o.emplace_back("model", s.Model);
  o.emplace_back("proposals", proposals(s.Proposals, true));
  o.emplace_back("muted", list(s.Muted, true));
  if (!s.Repos.empty()) o.emplace_back("repos", list(s.Repos, false));
  return j;
}

State StateFromJSON(const base::Json& j) {
  State s;
  if (const base::Json* e = j.find("enabled"); e != nullptr && e->is_bool()) s.Enabled = e->as_bool();
  s.Day = j.value("day", "");
  s.CallsToday = j.value("callsToday", int64_t{0});
  s.LastTick = stampFrom(j, "lastTick");
  s.LastCall = stampFrom(j, "lastCall");
  s.LastReason = j.value("lastReason", "");
  s.Fingerprint = j.value("fingerprint", "");
  s.Model = j.value("model", "");
  if (const base::Json* ps = j.find("proposals"); ps != nullptr && ps->is_array()) {
    for (const auto& p : ps->as_array()) {
      if (p.is_object()) s.Proposals.push_back(ProposalFromJSON(p));
    }
  }
  if (s.Proposals.size() > kMaxStored) s.Proposals.erase(s.Proposals.begin(), s.Proposals.end() - kMaxStored);
  s.Muted = strings(j, "muted");
  s.Repos = strings(j, "repos");
  return s;
}

base::Json ToJSON(const TickResult& r) {
  base::Json j = base::Json::object();
  auto& o = j.as_object();
  o.emplace_back("outcome", r.Outcome);
  if (!r.Reason.empty()) o.emplace_back("reason", r.Reason);
  o.emplace_back("calls", r.Calls);
  o.emplace_back("proposals", r.Proposals);
  return j;
}

base::Json ToJSON(const Status& s) {
  base::Json j = base::Json::object();
  auto& o = j.as_object();
  o.emplace_back("on", s.On);
  o.emplace_back("state", s.State);
  if (!s.Reason.empty()) o.emplace_back("reason", s.Reason);
  if (!s.Model.empty()) o.emplace_back("model", s.Model);
  o.emplace_back("intervalSeconds", s.IntervalS);
  if (s.LastTick) o.emplace_back("lastTick", stampText(*s.LastTick));
  if (s.LastCall) o.emplace_back("lastCall", stampText(*s.LastCall));
  o.emplace_back("callsToday", s.CallsToday);
  o.emplace_back("ceiling", s.Ceiling);
  o.emplace_back("quiet", s.Quiet);
  o.emplace_back("open", proposals(s.Open, false));
  o.emplace_back("recent", proposals(s.Recent, false));
  o.emplace_back("muted", list(s.Muted, false));
  o.emplace_back("repos", list(s.Repos, false));
  if (!s.Focus.empty()) o.emplace_back("focus", s.Focus);
  return j;
}

Service::Service(Config cfg) : cfg_(std::move(cfg)) {
  if (cfg_.Interval <= base::Duration::zero()) cfg_.Interval = std::chrono::minutes(15);
  if (cfg_.DailyCeiling <= 0) cfg_.DailyCeiling = 24;
  if (cfg_.Quiet.Start.empty() || cfg_.Quiet.End.empty()) cfg_.Quiet = {.Start = "23:00", .End = "07:00"};
  if (cfg_.CallTimeout <= base::Duration::zero()) cfg_.CallTimeout = std::chrono::seconds(120);
  if (!cfg_.Now) cfg_.Now = [] { return base::Time::Now(); };
  if (!cfg_.Chat) {
    cfg_.Chat = [](const ModelPick& p) -> std::shared_ptr<localai::Chat> {
      return std::make_shared<localai::OllamaChat>(p.Base, nullptr, p.Token);
    };
  }
  if (!cfg_.Pick) {
    cfg_.Pick = [](const Context&) { return ModelPick{.Base = {}, .Model = {}, .Reason = "no model picker wired"}; };
  }
  load();
}

void Service::log(std::string_view line) const {
  if (cfg_.Logf) cfg_.Logf(line);
}

std::string Service::dayOf(base::Time t) const {
  auto zone = base::Zone::Load(cfg_.TZ);
  const base::Zone z = zone ? *zone : base::Zone::Local();
  const base::CivilTime c = z.Civil(t);
  return fmt::format("{:04d}-{:02d}-{:02d}", c.year, c.month, c.day);
}

void Service::load() {
  if (cfg_.StatePath.empty()) return;
  auto doc = base::ReadObjectFile(cfg_.StatePath, kMaxStateBytes);
  if (!doc) {
    setAside(doc.error().Message());
    return;
  }
  if (*doc) st_ = StateFromJSON(**doc);
}

void Service::setAside(std::string_view why) {
  // The pulse starts afresh without a state it cannot read, and its next
  // change writes a new one: the old file, with its proposals, verdicts
  // and muted kinds, is kept beside it instead of being written over.
  const std::string aside = cfg_.StatePath + ".broken";
  if (auto moved = base::SetAsideBroken(cfg_.StatePath); !moved) {
    keep_state_ = true;
    log(fmt::format("pulse: the state {} cannot be read ({}) nor set aside ({}); it is kept and nothing is written",
                    cfg_.StatePath, why, moved.error().Message()));
    return;
  }
  log(fmt::format("pulse: the state {} cannot be read ({}); it is kept as {}", cfg_.StatePath, why, aside));
}

void Service::persist() {
  if (cfg_.StatePath.empty()) return;
  if (keep_state_) {
    log(fmt::format("pulse: state write: the unreadable state {} is kept", cfg_.StatePath));
    return;
  }
  auto text = base::MarshalChecked(ToJSON(st_), {.escape_html = true, .indent = 2});
  if (!text) return;
  if (auto r = base::MkdirAll(base::Dir(cfg_.StatePath), 0700); !r) {
    log(fmt::format("pulse: state dir: {}", r.error().Message()));
    return;
  }
  const std::string tmp = cfg_.StatePath + ".tmp";
  if (auto r = base::WriteFileAtomic(tmp, *text + "\n", 0600); !r) {
    log(fmt::format("pulse: state write: {}", r.error().Message()));
    return;
  }
  if (auto r = base::Rename(tmp, cfg_.StatePath); !r) {
    log(fmt::format("pulse: state rename: {}", r.error().Message()));
  }
}

bool Service::hasOpen(std::string_view kind, std::string_view ref) const {
  return std::any_of(st_.Proposals.begin(), st_.Proposals.end(), [&](const Proposal& p) {
    return p.Verdict.empty() && p.Kind == kind && p.Ref == ref;
  });
}

std::vector<Proposal> Service::cloneProposals(base::Time start) {
  std::vector<Proposal> out;
  if (!cfg_.CloneExists || !cfg_.FocusRepo.empty()) return out;
  const std::string today = dayOf(start);
  std::map<std::string, int> count;
  std::map<std::string, bool> barred;
  for (const auto& p : st_.Proposals) {
    if (p.Kind == "clone") {
      if (p.Verdict.empty() || p.Verdict == "mute") barred[p.Ref] = true;
      continue;
    }
    if (!p.Ref.empty() && dayOf(p.At) == today) ++count[p.Ref];
  }
  for (const auto& [ref, n] : count) {  // std::map: sorted by Ref in byte order
    if (n < 3 || barred.contains(ref) || cfg_.CloneExists(ref)) continue;
    Proposal p;
    p.Kind = "clone";
    p.Ref = ref;
    p.Text = fmt::format("Let a clone of QOR watch {}: it came up {} times today.", ref, n);
    p.Why = "a clone looks only at that repository and keeps its own small budget; nothing runs without you either way";
    p.At = start;
    p.ID = proposalID(p);
    out.push_back(std::move(p));
  }
  return out;
}

TickResult Service::tick(const Context& ctx, bool force) {
  const base::Time start = cfg_.Now();
  std::unique_lock lock(mu_);
  if (const std::string day = dayOf(start); day != st_.Day) {
    st_.Day = day;
    st_.CallsToday = 0;
  }
  st_.LastTick = start;
  if (!enabled()) {
    st_.LastReason = "off";
    persist();
    return {.Outcome = "off", .Reason = {}, .Calls = 0, .Proposals = 0};
  }
  if (!force) {
    auto in = nightshift::InNightWindow(start, cfg_.Quiet.Start, cfg_.Quiet.End, cfg_.TZ);
    if (in && *in) {
      st_.LastReason = "quiet";
      persist();
      return {.Outcome = "quiet", .Reason = fmt::format("quiet hours {} to {}", cfg_.Quiet.Start, cfg_.Quiet.End),
              .Calls = 0, .Proposals = 0};
    }
  }
  if (busy_) return {.Outcome = "busy", .Reason = {}, .Calls = 0, .Proposals = 0};
  const base::Time since = st_.LastCall.IsZero() ? start.Add(-std::chrono::hours(24)) : st_.LastCall;
  const std::vector<std::string> muted = st_.Muted;
  busy_ = true;
  lock.unlock();

  std::vector<Proposal> made;
  std::string model;
  bool commit = false;
  auto finish = [&](std::string outcome, std::string reason, int calls) {
    std::lock_guard relock(mu_);
    busy_ = false;
    TickResult r{.Outcome = outcome, .Reason = reason, .Calls = calls, .Proposals = 0};
    if (commit) {
      for (auto& p : made) {
        p.At = start;
        p.Model = model;
        p.ID = proposalID(p);
        if (hasOpen(p.Kind, p.Ref)) continue;
        st_.Proposals.push_back(p);
        ++r.Proposals;
      }
      for (auto& p : cloneProposals(start)) {
        st_.Proposals.push_back(std::move(p));
        ++r.Proposals;
      }
      if (st_.Proposals.size() > kMaxStored) st_.Proposals.erase(st_.Proposals.begin(), st_.Proposals.end() - kMaxStored);
    }
    st_.LastReason = reason.empty() ? outcome : outcome + ": " + reason;
    persist();
    return r;
  };

  Material m = cfg_.Gather ? cfg_.Gather(ctx, since) : GatherMaterial(ctx, cfg_.Roots, cfg_.Worklog, since, cfg_.Now());
  m = m.Focus(cfg_.FocusRepo);
  {
    std::lock_guard relock(mu_);
    st_.Repos = m.RepoNames();
  }
  if (m.Empty()) return finish("nothing new", "", 0);
  const std::string fp = m.Fingerprint();
  bool same = false;
  int64_t calls = 0;
  {
    std::lock_guard relock(mu_);
    same = fp == st_.Fingerprint;
    calls = st_.CallsToday;
  }
  if (same && !force) return finish("nothing new", "same facts as last time", 0);
  if (calls >= cfg_.DailyCeiling) {
    return finish("ceiling", fmt::format("{} model calls today, the ceiling", cfg_.DailyCeiling), 0);
  }
  ModelPick pick = cfg_.Pick(ctx);
  if (!pick.usable()) {
    return finish("no model", pick.Reason.empty() ? "local model is not running on this machine" : pick.Reason, 0);
  }
  if (cfg_.Room) {
    auto [fits, why] = cfg_.Room(ctx, pick);
    if (!fits) {
      std::pair<ModelPick, std::string> other{};
      if (cfg_.Elsewhere) other = cfg_.Elsewhere(ctx, pick);
      if (other.first.Base.empty()) {
        std::string reason = why;
        if (!other.second.empty()) reason += "; " + other.second;
        log(fmt::format("pulse: skipped, {}", reason));
        return finish("memory tight", reason, 0);
      }
      log(fmt::format("pulse: {}, asking {} on {}", why, other.first.Model, other.first.Where));
      pick = other.first;
    }
  }
  base::Duration limit = cfg_.CallTimeout;
  if (!pick.Token.empty() && limit > std::chrono::seconds(110)) limit = std::chrono::seconds(110);
  {
    std::lock_guard relock(mu_);
    ++st_.CallsToday;
    st_.LastCall = start;
    st_.Model = pick.Model;
    st_.Fingerprint = fp;
  }
  model = pick.Model;
  auto [call, cancel] = WithTimeout(ctx, limit);
  std::shared_ptr<localai::Chat> chat = cfg_.Chat(pick);
  Result<std::vector<Proposal>> got = chat ? Propose(call, *chat, pick.Model, muted, cfg_.Kinds, m)
                                           : Result<std::vector<Proposal>>(Fail(Error("no chat for the pick")));
  cancel();
  if (!got) {
    log(fmt::format("pulse: {}: {}", pick.Model, got.error().Message()));
    return finish("model failed", oneLine(got.error().Message(), 160), 1);
  }
  made = std::move(*got);
  commit = true;
  TickResult r = finish("proposed", "", 1);
  if (r.Proposals > 0) log(fmt::format("pulse: {} proposal(s) from {}", r.Proposals, model));
  return r;
}

void Service::Start(const Context& ctx) {
  if (ctx.WaitFor(std::chrono::seconds(60))) return;
  (void)Tick(ctx);
  while (!ctx.WaitFor(cfg_.Interval)) (void)Tick(ctx);
}

void Service::SetEnabled(bool on) {
  std::lock_guard lock(mu_);
  st_.Enabled = on;
  if (!on) st_.LastReason = "off";
  persist();
}

Result<Proposal> Service::Verdict(std::string_view id, std::string_view verdict) {
  if (verdict != "done" && verdict != "later" && verdict != "mute") return Fail(Error(ErrBadVerdict));
  std::lock_guard lock(mu_);
  auto it = std::find_if(st_.Proposals.begin(), st_.Proposals.end(), [&](const Proposal& p) { return p.ID == id; });
  if (it == st_.Proposals.end()) return Fail(Error(ErrNoProposal));
  if (it->Kind == "clone" && verdict == "done") {
    if (!cfg_.OnCloneAccepted) return Fail(Error(ErrClonesNotWired));
    auto name = cfg_.OnCloneAccepted(it->Ref);
    if (!name) return Fail(name.error());
    log(fmt::format("pulse: clone {} born for {}", base::Quote(*name), it->Ref));
  }
  it->Verdict = std::string(verdict);
  it->VerdictAt = cfg_.Now();
  if (verdict == "mute" && std::find(st_.Muted.begin(), st_.Muted.end(), it->Kind) == st_.Muted.end()) {
    st_.Muted.push_back(it->Kind);
    std::sort(st_.Muted.begin(), st_.Muted.end());
  }
  Proposal copy = *it;
  persist();
  return copy;
}

void Service::Unmute(std::string_view kind) {
  std::lock_guard lock(mu_);
  std::erase(st_.Muted, std::string(kind));
  persist();
}

Status Service::GetStatus() {
  std::lock_guard lock(mu_);
  Status s;
  s.On = enabled();
  if (!enabled()) {
    s.State = "off";
  } else if (busy_) {
    s.State = "thinking";
  } else if (!st_.LastReason.empty()) {
    const size_t sep = st_.LastReason.find(": ");
    s.State = st_.LastReason.substr(0, sep);
    if (sep != std::string::npos) s.Reason = st_.LastReason.substr(sep + 2);
  } else {
    s.State = "waiting for the first tick";
  }
  s.Model = st_.Model;
  s.Interval = cfg_.Interval;
  s.IntervalS = std::chrono::duration_cast<std::chrono::seconds>(cfg_.Interval).count();
  if (!st_.LastTick.IsZero()) s.LastTick = st_.LastTick;
  if (!st_.LastCall.IsZero()) s.LastCall = st_.LastCall;
  s.CallsToday = st_.CallsToday;
  s.Ceiling = cfg_.DailyCeiling;
  s.Quiet = cfg_.Quiet.Start + " to " + cfg_.Quiet.End;
  for (auto it = st_.Proposals.rbegin(); it != st_.Proposals.rend(); ++it) {
    if (it->Verdict.empty()) {
      s.Open.push_back(*it);
    } else if (s.Recent.size() < 10) {
      s.Recent.push_back(*it);
    }
  }
  s.Muted = st_.Muted;
  s.Repos = st_.Repos;
  s.Focus = cfg_.FocusRepo;
  return s;
}

}  // namespace qvl::pulse
