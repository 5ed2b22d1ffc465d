#include "runner/internal/mcp/mcptools/office_mirror.hpp"

#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <utility>

#include "platform/base/beneath.hpp"
#include "platform/base/files.hpp"
#include "platform/base/hook.hpp"
#include "platform/base/readpieces.hpp"
#include "platform/base/regex.hpp"
#include "platform/base/text.hpp"
#include "platform/safego/safego.hpp"
#include "runner/internal/foundation/secretmask/secretmask.hpp"
#include "runner/internal/mcp/mcplocal/hooks.hpp"
#include "runner/internal/mcp/mcptools/office_tools.hpp"
#include "runner/internal/mcp/mcptools/sessions_tools.hpp"

namespace qvl::mcptools {

namespace {

using namespace std::chrono_literals;

constexpr base::Duration kPullEvery = 15s;
constexpr base::Duration kCardEvery = 60s;
constexpr base::Duration kPaceLife = 10min;
constexpr size_t kCardBytes = 2048;

constinit base::Hook<GroupFinder> g_group_finder;

// The timers' tasks, ended and joined when the process ends.
struct timerTasks {
  std::pair<Context, std::function<void()>> root = WithCancel(Context::Background());
  safego::Group group;
  ~timerTasks() {
    root.second();
    (void)group.Wait();
  }
};
timerTasks& timers() {
  static timerTasks t;
  return t;
}

DoorTimer defaultTimer() {
  return [](base::Duration delay, std::function<void()> fn) -> std::function<void()> {
    auto [ctx, cancel] = WithCancel(timers().root.first);
    timers().group.Go(ctx, "office/intent-timer", [delay, fn = std::move(fn)](const Context& c) -> Result<> {
      if (!c.WaitFor(delay)) fn();
      return {};
    });
    return cancel;
  };
}

constinit base::Hook<DoorTimer> g_door_timer;
std::function<void()> doorTimer(base::Duration delay, std::function<void()> fn) {
  DoorTimer t = g_door_timer.Get();
  if (!t) t = defaultTimer();
  return t(delay, std::move(fn));
}

// ---- Intent pacing ----

struct intentPace {
  base::Time last{};
  bool sent = false;
  bool waiting = false;
  std::function<void()> cancel;
  std::string hub;
  std::shared_ptr<agentsgroup::Client> group;
  std::string session;
};
std::mutex g_intent_pace_mu;
std::map<std::string, intentPace>& paces() {
  static std::map<std::string, intentPace> m;
  return m;
}

std::string paceKey(std::string_view hub, std::string_view session) {
  return std::string(hub) + std::string(1, '\0') + std::string(session);
}

void publishCard(const std::string& hub, agentsgroup::Client& group, const std::string& session) {
  static const base::Regex id = base::Regex::MustCompile("^[A-Za-z0-9][A-Za-z0-9_.-]{0,63}$");
  if (!id.Match(session)) return;
  auto card = agenthub::IntentOf(hub, session);
  if (!card) return;
  // A credential on the card is hidden while it is whole: fitting may cut a
  // field short enough that what is left of it is no longer known for one.
  for (std::string* field : {&card->Goal, &card->Now, &card->Next, &card->Waiting}) {
    *field = secretmask::Mask(*field).text;
  }
  const agenthub::Intent fitted = fitCard(*card);
  const std::string text = cardText(fitted);
  if (text.empty()) return;
  group.Publish(agentsgroup::Event{.Type = "intent", .Session = session, .Text = text, .Card = fitted});
}

// Sends the card of `key` when one waits.
void sendPending(const std::string& key) {
  std::string hub, session;
  std::shared_ptr<agentsgroup::Client> group;
  std::function<void()> cancel;
  {
    std::lock_guard lock(g_intent_pace_mu);
    auto it = paces().find(key);
    if (it == paces().end() || !it->second.waiting) return;
    intentPace& p = it->second;
    p.waiting = false;
    p.last = mcplocal::Now();
    p.sent = true;
    cancel = std::exchange(p.cancel, nullptr);
    hub = p.hub;
    session = p.session;
    group = p.group;
  }
  if (cancel) cancel();
  if (group) publishCard(hub, *group, session);
}

void mirrorCard(const std::string& hub, const std::shared_ptr<agentsgroup::Client>& group, const std::string& session) {
  const std::string key = paceKey(hub, session);
  bool now_send = false;
  {
    std::lock_guard lock(g_intent_pace_mu);
    const base::Time now = mcplocal::Now();
    std::erase_if(paces(), [&](const auto& kv) { return !kv.second.waiting && now.Sub(kv.second.last) > kPaceLife; });
    intentPace& p = paces()[key];
    p.hub = hub;
    p.group = group;
    p.session = session;
    const base::Duration since = now.Sub(p.last);
    if (!p.sent || since >= kCardEvery) {
      p.last = now;
      p.sent = true;
      now_send = true;
    } else if (!p.waiting) {
      p.waiting = true;
      p.cancel = doorTimer(kCardEvery - since, [key] { sendPending(key); });
    }
  }
  if (now_send) publishCard(hub, *group, session);
}

// ---- Owner replies ----

std::mutex g_owner_pull_mu;
std::map<std::string, base::Time>& lastPull() {
  static std::map<std::string, base::Time> m;
  return m;
}

// The broadcasts already posted. The file is only appended to, so it is
// read a piece at a time: past any fixed size, a broadcast seen before is
// still known and not posted again for every session that pulls it.
std::vector<std::string> readSeen(const std::string& path) {
  constexpr size_t kMaxSeenLine = size_t{64} << 10;  // ids are short; longer is no id
  std::vector<std::string> out;
  auto fd = base::OpenRead(path);
  if (!fd) return out;
  (void)base::ReadLines(fd->get(), path, kMaxSeenLine, [&](std::optional<std::string_view> line) {
    if (line) {
      std::string t = base::TrimSpace(*line);
      if (!t.empty()) out.push_back(std::move(t));
    }
    return true;
  });
  return out;
}

mcplocal::Handler mirrored(const std::string& hub, std::shared_ptr<agentsgroup::Client> group,
                           mcplocal::Handler inner, std::string tool) {
  return [hub, group, inner = std::move(inner), tool = std::move(tool)](const Context& ctx,
                                                                        const base::Json& args) {
    const std::string id = mcplocal::str(args, "id");
    if (!id.empty()) pullOwner(hub, *group, id);
    mcplocal::Answer a = inner(ctx, args);
    if (!a.IsError) {
      if (auto ev = officeEvent(tool, args)) group->Publish(std::move(*ev));
    }
    return a;
  };
}

// The sessions journal's mirror over the agents group.
class journalMirror final : public AgentsMirror {
 public:
  explicit journalMirror(std::shared_ptr<agentsgroup::Client> g) : group_(std::move(g)) {}
  void Publish(const AgentsEvent& ev) override {
    group_->Publish(agentsgroup::Event{.Type = ev.Type, .Session = ev.Session, .Text = ev.Text});
  }

 private:
  std::shared_ptr<agentsgroup::Client> group_;
};

}  // namespace

GroupFinder SetGroupFinder(GroupFinder f) { return g_group_finder.Set(std::move(f)); }

std::shared_ptr<agentsgroup::Client> groupFor(const std::string& root) {
  GroupFinder f = g_group_finder.Get();
  return f ? f(root) : agentsgroup::FromMachine(root);
}

DoorTimer SetDoorTimer(DoorTimer t) { return g_door_timer.Set(std::move(t)); }

std::optional<agentsgroup::Event> officeEvent(std::string_view tool, const base::Json& args) {
  const std::string id = mcplocal::str(args, "id");
  if (id.empty()) return std::nullopt;
  std::string room = mcplocal::str(args, "room");
  if (room == "all") room.clear();
  const std::string text = mcplocal::str(args, "text");
  agentsgroup::Event e{.Session = id};
  if (tool == "office_claim") {
    e.Type = "claim";
    e.Text = mcplocal::str(args, "task");
    e.Paths = mcplocal::strs(args, "paths");
  } else if (tool == "office_release") {
    e.Type = "status";
    e.Text = "released " + id;
  } else if (tool == "office_say" || tool == "office_ask" || tool == "office_answer") {
    e.Type = tool == "office_say" ? "status" : (tool == "office_ask" ? "ask" : "answer");
    e.Text = text;
    e.To = room;
  } else if (tool == "office_queue") {
    e.Type = "queue";
    e.State = mcplocal::str(args, "state");
    e.Sha = mcplocal::str(args, "sha");
    e.Text = mcplocal::str(args, "what");
  } else {
    return std::nullopt;
  }
  return e;
}

void pullOwner(const std::string& hub, agentsgroup::Client& group, const std::string& session) {
  if (!roomOf(hub, session)) return;  // a session without a claim never pulls
  {
    std::lock_guard lock(g_owner_pull_mu);
    const base::Time now = mcplocal::Now();
    auto& last = lastPull()[paceKey(hub, session)];
    if (!last.IsZero() && now.Sub(last) < kPullEvery) return;
    last = now;
  }
  const std::string dir = base::Join(hub, "qornet");
  const std::string cursor_file = base::Join(dir, "cursor-" + session);
  std::string cursor = base::TrimSpace(base::ReadFileLimit(cursor_file, 4096).value_or(""));
  auto replies = group.Replies(session, cursor);
  if (!replies || replies->empty()) return;
  if (!base::MkdirAll(dir, 0755)) return;
  const std::string seen_file = base::Join(dir, "seen");
  std::vector<std::string> seen = readSeen(seen_file);
  for (const auto& r : *replies) {
    const std::string text = base::TrimSpace(r.Text);
    const base::Time now = mcplocal::Now();
    if (r.Type == "review") {
      if (!text.empty() && r.To == session) {
        const std::string from = base::HasPrefix(r.Session, "lane-queue") ? r.Session : "lane-queue";
        if (!agenthub::Post(hub, session, from, agenthub::kAnswer, text, now)) return;
      }
    } else if (!text.empty()) {
      const bool broadcast = r.To.empty();
      if (!(broadcast && std::find(seen.begin(), seen.end(), r.ID) != seen.end())) {
        if (!agenthub::Post(hub, broadcast ? "all" : session, "owner", agenthub::kAnswer, text, now)) return;
        if (broadcast) {
          (void)base::AppendLine(seen_file, r.ID, 0644);
          seen.push_back(r.ID);
        }
      }
    }
    cursor = r.ID;
  }
  (void)base::WriteFileAtomic(cursor_file, cursor + "\n", 0644);
}

std::string cardText(const agenthub::Intent& card) {
  std::vector<std::string> parts;
  if (!card.Goal.empty()) parts.push_back("goal: " + card.Goal);
  if (!card.Now.empty()) parts.push_back("now: " + card.Now);
  if (!card.Next.empty()) parts.push_back("next: " + card.Next);
  if (!card.Waiting.empty()) parts.push_back("waiting: " + card.Waiting);
  if (parts.empty()) return "";
  return "intent · " + base::Join(parts, " · ");
}

agenthub::Intent fitCard(agenthub::Intent card) {
  size_t limit = 200;
  while (true) {
    if (base::Marshal(agenthub::ToJSON(card)).size() <= kCardBytes || limit <= 20) return card;
    limit -= 20;
    for (std::string* f : {&card.Goal, &card.Now, &card.Next, &card.Waiting, &card.Machine}) {
      if (base::RuneCount(*f) > limit) *f = base::TrimSpace(base::TruncateRunes(*f, limit - 1)) + "…";
    }
  }
}

void mirrorOffice(std::vector<mcplocal::Tool>& tools, const std::string& hub,
                  std::shared_ptr<agentsgroup::Client> group) {
  static const std::set<std::string> kMirrored = {"office_claim",  "office_release", "office_say",  "office_ask",
                                                  "office_answer", "office_inbox",   "office_queue", "lane_submit",
                                                  "lane_status"};
  for (auto& t : tools) {
    if (t.Name == "intent_set") {
      t.Handle = [hub, group, inner = std::move(t.Handle)](const Context& ctx, const base::Json& args) {
        mcplocal::Answer a = inner(ctx, args);
        if (const std::string id = mcplocal::str(args, "id"); !a.IsError && !id.empty()) mirrorCard(hub, group, id);
        return a;
      };
    } else if (kMirrored.contains(t.Name)) {
      t.Handle = mirrored(hub, group, std::move(t.Handle), t.Name);
      if (t.Name == "office_release") {
        // The last state of the card goes out before the release drops it.
        t.Handle = [hub, inner = std::move(t.Handle)](const Context& ctx, const base::Json& args) {
          if (const std::string id = mcplocal::str(args, "id"); !id.empty()) sendPending(paceKey(hub, id));
          return inner(ctx, args);
        };
      }
    }
  }
}

void FlushIntents() {
  std::vector<std::string> keys;
  std::vector<std::shared_ptr<agentsgroup::Client>> groups;
  {
    std::lock_guard lock(g_intent_pace_mu);
    for (const auto& [k, p] : paces()) {
      if (!p.waiting) continue;
      keys.push_back(k);
      if (std::find(groups.begin(), groups.end(), p.group) == groups.end()) groups.push_back(p.group);
    }
  }
  for (const auto& k : keys) sendPending(k);
  for (const auto& g : groups) {
    if (g) g->Wait();
  }
}

void InstallJournalMirror() {
  (void)SetMirrorFinder([](const std::string& root) -> std::shared_ptr<AgentsMirror> {
    auto g = groupFor(root);
    return g ? std::make_shared<journalMirror>(std::move(g)) : nullptr;
  });
}

}  // namespace qvl::mcptools
