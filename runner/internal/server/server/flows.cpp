/*
 * Supplies what a flow run needs from the server and keeps the runs that are under way or lately
 * finished. Before a run, its plan is turned into rows for display, and agent calls become
 * workspace requests with a driver chosen by rail. During a run, steps claim their paths in the
 * project's agent-hub and agent steps can be judged by the decision client; without a hub or a
 * judge, those hooks are empty. Live runs sit in a registry whose mutex is taken before an entry's
 * own, and finished ones are swept whenever a run is added or the list is read.
 */
#include "runner/internal/server/server/flows.hpp"

#include <algorithm>

#include "platform/base/files.hpp"
#include "platform/base/json_fields.hpp"
#include "platform/base/text.hpp"
#include "platform/qvlauth/qvlauth.hpp"
#include "runner/internal/foundation/decide/client.hpp"
#include "runner/internal/foundation/stepaccept/stepaccept.hpp"
#include "runner/internal/foundation/zones/zones.hpp"
#include "runner/internal/models/roads/roads.hpp"
#include "runner/internal/office/agenthub/agenthub.hpp"
#include "runner/internal/server/server/decide_client.hpp"

namespace qvl::server {

namespace {

// Any status other than these three, unknown ones included, counts as still running, and the sweep
// then never drops the run.
bool finalStatus(std::string_view s) {
  return s == flowrun::kOK || s == flowrun::kFailed || s == flowrun::kCancelled;
}

}  // namespace

// Only "where" is left out when empty; the other keys are written even with an empty value.
constexpr auto kFlowPlanStepFields =
    base::JsonFields(base::Key("step", &FlowPlanStep::step), base::Key("lane", &FlowPlanStep::lane),
                     base::Key("blade", &FlowPlanStep::blade), base::Key("kind", &FlowPlanStep::kind),
                     base::Key("egress", &FlowPlanStep::egress), base::OmitEmpty("where", &FlowPlanStep::where));
base::Json ToJSON(const FlowPlanStep& s) { return base::EncodeFields(s, kFlowPlanStepFields); }

// Gives one row for each plan step, in plan order, joined by block name: the lane comes from the
// run's bodies, blade and kind from the flow's blocks. A step missing from either keeps those
// fields empty and still gets its row.
std::vector<FlowPlanStep> flowPlanOf(const plan::Plan& p, const FlowLaneFacts& facts, const flowfile::Pair& pair) {
  std::vector<FlowPlanStep> rows;
  rows.reserve(p.steps.size());
  for (const auto& ps : p.steps) {
    FlowPlanStep row{.step = ps.block, .lane = "", .blade = "", .kind = "", .egress = "", .where = ""};
    if (auto b = pair.Run.Bodies.find(ps.block); b != pair.Run.Bodies.end()) row.lane = b->second.Lane;
    for (const auto& block : pair.Flow.blocks) {
      if (block.name != ps.block) continue;
      row.blade = block.blade;
      row.kind = block.kind;
      break;
    }
    if (auto f = facts.find(row.lane); f != facts.end()) {
      row.egress = f->second.egress;
      row.where = f->second.where;
    } else {
      // A lane without facts is shown as "unknown" rather than left blank, so the reader sees that
      // its egress was not established.
      row.egress = "unknown";
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

// Stands in for a lane that cannot run: it ignores its input and fails with the lane's id and what
// is lacking, so the error appears when the step is reached.
Result<flowrun::Out> LaneOutOfReach::Run(const Context&, const flowrun::In&) {
  return Fail(Errorf("the {} lane cannot run here: {}", base::Quote(id_), lack_));
}

// Maps an agent's rail to a driver name. An empty rail means subscription, and "auto" falls back
// to claude-cli when routing is not possible. The two paid rails are checked for a credential
// first, and an unknown rail is an error, not a default.
Result<std::string> railDriver(const agentdef::Def& def, bool can_route,
                               const std::function<Result<>(std::string_view)>& credential) {
  const std::string& rail = def.Rail;
  if (rail.empty() || rail == "subscription") return std::string("claude-cli");
  if (rail == "auto") return std::string(can_route ? "auto" : "claude-cli");
  if (rail == "sdk" || rail == "byok") {
    // Without a credential callback the check is skipped and counts as passed.
    if (auto ok = credential ? credential(rail) : Result<>(Ok()); !ok) {
      return Fail(Wrapf(ok.error(), "agent {}", base::Quote(def.Name)));
    }
    return std::string(rail == "sdk" ? "api-sdk" : "api-byok");
  }
  return Fail(Errorf("agent {} asks for the unknown rail {}", base::Quote(def.Name), base::Quote(rail)));
}

Result<workspace::RunRequest> fleetRequest(std::string_view ws, bool can_route, const flowlanes::AgentCall& call,
                                           const std::function<Result<>(std::string_view)>& credential) {
  auto driver = railDriver(call.Def, can_route, credential);
  if (!driver) return Fail(driver.error());
  workspace::RunRequest req;
  req.RepoID = std::string(ws);
  req.Scope.Instruction = call.Prompt;
  req.Isolation = call.Def.Isolation;
  req.Driver = *driver;
  req.ReadOnly = call.Def.ReadOnly;
  req.Model = call.Def.Model;
  return req;
}

// Returns the first text that is not blank, trimmed. The literal "<nil>" counts as blank too: {"
// ", "<nil>", " a "} gives "a".
std::string firstWord(const std::vector<std::string>& texts) {
  for (const auto& t : texts) {
    std::string v = base::TrimSpace(t);
    if (!v.empty() && v != "<nil>") return v;
  }
  return "";
}

std::string callPrompt(const agentdef::Def& def, std::string_view task) {
  std::string prompt = base::TrimSpace(def.Prompt);
  const std::string t = base::TrimSpace(task);
  if (!t.empty()) prompt += "\n\nThe person calling you asks for this now:\n" + t;
  return prompt;
}

// Lowercases the text and turns each character other than a-z and 0-9 into one hyphen, then trims
// hyphens at both ends. Runs inside are kept: "Fix Ü b" becomes "fix---b".
std::string safeSlug(std::string_view text) {
  const std::string lower = base::ToLower(base::TrimSpace(text));
  std::string out;
  // Characters, not bytes: a letter outside ASCII is one hyphen.
  for (size_t i = 0; i < lower.size();) {
    const auto c = static_cast<unsigned char>(lower[i]);
    size_t len = 1;
    // The lead byte tells the length of the UTF-8 character; the tests go from the highest value
    // down because each is only a lower bound.
    if (c >= 0xF0) len = 4;
    else if (c >= 0xE0) len = 3;
    else if (c >= 0xC0) len = 2;
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('-');
    }
    // The step is capped at the bytes left, so a character cut off at the end cannot move the
    // index past the text.
    i += std::min(len, lower.size() - i);
  }
  const size_t b = out.find_first_not_of('-');
  // Empty text, or text with no ASCII letter or digit, still needs a usable name.
  if (b == std::string::npos) return "step";
  const size_t e = out.find_last_not_of('-');
  return out.substr(b, e - b + 1);
}

std::string orderClaimID(std::string_view flow, std::string_view step) {
  return "flow-" + safeSlug(flow) + "-" + safeSlug(step);
}

Result<std::string> hubDirOf(const std::string& root) {
  std::string hub = agenthub::Dir(root);
  auto info = base::Stat(hub);
  if (!info || !info->is_dir) return Fail(Errorf("no agent-hub in this project"));
  return hub;
}

// The hub is looked up once, here; a project without one gets an empty hold. The returned function
// claims a step's paths or fails naming the holder, and hands back the function that releases
// them.
flowrun::Hold holdFor(const std::string& root, const std::string& flow) {
  auto hub = hubDirOf(root);
  if (!hub) return {};
  return [hub = *hub, flow](std::string_view step,
                            const std::vector<std::string>& paths) -> Result<std::function<void()>> {
    const base::Time now = base::Time::Now();
    auto claims = agenthub::Load(hub);
    if (!claims) return Fail(Wrapf(claims.error(), "the hub of this project cannot be read"));
    const std::string id = orderClaimID(flow, step);
    for (const auto& path : paths) {
      for (const auto& holder : agenthub::Holders(*claims, path, now)) {
        // The id is the same each time this step of this flow runs, so a claim left from an
        // earlier run does not block it.
        if (holder.ID == id) continue;
        return Fail(Errorf("{} is held by {} ({}): agree with them before this step runs", path, holder.ID,
                           holder.Task));
      }
    }
    // Reached only when every path is free of other holders, so a conflict on the last path leaves
    // no claim behind. The lease is one hour.
    agenthub::Claim c{.ID = id,
                      .Task = "flow " + flow + ": " + std::string(step),
                      .Paths = paths,
                      .Role = "",
                      .Room = safeSlug(flow),
                      .Started = "",
                      .Heartbeat = "",
                      .Lease = ""};
    if (auto saved = agenthub::Save(hub, now, std::chrono::hours(1), c); !saved) {
      return Fail(Wrapf(saved.error(), "the step could not claim its paths"));
    }
    (void)agenthub::WriteBoard(hub);
    return std::function<void()>([hub, id] {
      (void)agenthub::Release(hub, id);
      (void)agenthub::WriteBoard(hub);
    });
  };
}

std::optional<decide::Client> decideClientFor(const std::string& folder) {
  std::string bearer;
  // A failed lookup is not an error here: the bearer stays empty and a local model may still
  // serve.
  if (auto cred = roads::Resolve(); cred) bearer = cred->Bearer;
  return decide::New(qvlauth::ControlURL(), bearer, std::chrono::seconds(8), std::nullopt, zones::For(folder), "",
                     decide::LocalFromOS());
}

flowrun::Accept acceptFor(const std::string& root) {
  std::string ledger;
  if (auto home = base::UserHomeDir(); home && !home->empty()) ledger = base::Join(*home, ".quorvel", "decide.jsonl");
  auto judge = stepaccept::New(decideClientFor(root), ledger);
  if (!judge) return {};
  return [judge = std::move(*judge)](const Context& ctx,
                                     const flowrun::Judged& j) -> std::pair<flowrun::Verdict, bool> {
    // Only the part before the first dot counts, so "agent" and "agent.x" are judged and
    // "agents.x" is not. A false second value means no verdict was given, as it does when the
    // judge fails.
    if (std::string_view(j.Lane).substr(0, j.Lane.find('.')) != "agent") return {{}, false};
    auto v = judge.Ask(ctx, j.Ask, j.Outs, j.Values, j.Reason, j.Failed);
    if (!v) return {{}, false};
    return {flowrun::Verdict{.Outcome = v->Outcome, .Source = v->Source, .Why = v->Why, .Proof = v->Proven}, true};
  };
}

// ---- the live runs ----

void FlowEntry::stop() {
  {
    // The flag is set under the lock, so cancel runs at most once, and the lock is released first
    // so that cancel may itself ask stopped().
    std::lock_guard lock(mu_);
    if (gone_) return;
    gone_ = true;
  }
  if (cancel) cancel();
}

bool FlowEntry::stopped() const {
  std::lock_guard lock(mu_);
  return gone_;
}

bool FlowEntry::over() const { return stopped() || finalStatus(run->Status()); }

base::Json FlowEntry::state() const {
  base::Json j = base::Json::object();
  if (!run->ID().empty()) j["id"] = run->ID();
  if (!name.empty()) j["name"] = name;
  if (!ws.empty()) j["ws"] = ws;
  base::Json rows = base::Json::array();
  for (const auto& row : plan) rows.push_back(ToJSON(row));
  j["plan"] = std::move(rows);
  std::string status = run->Status();
  // A stopped run reads as cancelled at once, even while its steps wind down; one that had already
  // ended keeps its real status.
  if (stopped() && !finalStatus(status)) status = std::string(flowrun::kCancelled);
  j["status"] = status;
  base::Json steps = base::Json::array();
  for (const auto& s : run->Steps()) steps.push_back(flowrun::ToJSON(s));
  j["steps"] = std::move(steps);
  return j;
}

void FlowRuns::put(const std::string& id, std::shared_ptr<FlowEntry> e) {
  std::lock_guard lock(mu_);
  // Sweeping comes before the insert, so this call cannot remove the entry it adds.
  sweepLocked(base::Time::Now());
  entries_[id] = std::move(e);
}

std::shared_ptr<FlowEntry> FlowRuns::get(std::string_view id) const {
  std::lock_guard lock(mu_);
  auto it = entries_.find(id);
  return it == entries_.end() ? nullptr : it->second;
}

// The pointers are copied under the lock and sorted by time, oldest first, after it is released;
// callers may keep an entry that is later swept.
std::vector<std::shared_ptr<FlowEntry>> FlowRuns::all() {
  std::vector<std::shared_ptr<FlowEntry>> out;
  {
    std::lock_guard lock(mu_);
    sweepLocked(base::Time::Now());
    for (const auto& [id, e] : entries_) out.push_back(e);
  }
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a->at.Before(b->at); });
  return out;
}

void FlowRuns::closeAll() {
  std::lock_guard lock(mu_);
  // Entries are stopped but stay listed. Their cancel runs with mu_ held, so it must not call back
  // into this registry.
  for (auto& [id, e] : entries_) e->stop();
}

// The caller must hold mu_. Runs still going are kept whatever their age; finished ones go once
// older than kMaxAge, and then the oldest go until kMaxFinished are left. With a limit of 3 and 5
// finished, the loop removes indexes 0 and 1.
void FlowRuns::sweepLocked(base::Time now) {
  std::vector<std::pair<std::string, base::Time>> aged;
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (!it->second->over()) {
      ++it;
      continue;
    }
    if (now.Sub(it->second->at) > kMaxAge) {
      it = entries_.erase(it);
      continue;
    }
    aged.emplace_back(it->first, it->second->at);
    ++it;
  }
  if (aged.size() <= kMaxFinished) return;
  std::stable_sort(aged.begin(), aged.end(), [](const auto& a, const auto& b) { return a.second.Before(b.second); });
  for (size_t i = 0; i + kMaxFinished < aged.size(); ++i) entries_.erase(aged[i].first);
}

// Gives callers with the same folder and name the same mutex, not yet locked. The table holds only
// weak pointers, so a caller must keep the returned pointer for as long as it holds the lock;
// otherwise the mutex dies and the next caller gets a different one.
std::shared_ptr<std::mutex> flowWriteLock(const std::string& dir, const std::string& name) {
  static std::mutex mu;
  static std::map<std::string, std::weak_ptr<std::mutex>> locks;
  std::lock_guard lock(mu);
  for (auto it = locks.begin(); it != locks.end();) it = it->second.expired() ? locks.erase(it) : std::next(it);
  // The zero byte keeps the parts apart: "a" with "bc" and "ab" with "c" would otherwise share a
  // key.
  const std::string key = dir + std::string(1, '\0') + name;
  if (auto held = locks[key].lock()) return held;
  auto made = std::make_shared<std::mutex>();
  locks[key] = made;
  return made;
}

}  // namespace qvl::server
