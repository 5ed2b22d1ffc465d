// Delegated answering: follows agent sessions handed over to the runner
// ("dispatches"), reads each one's last turn every 10 s and types the reply,
// prepares it for the person's go, or asks the person. Everything it did is
// kept in a short log, and all of it in one state file (0600 in a 0700
// folder) so that dispatches survive a restart.
//
//   auto c = delegate::Conductor::Open(home + "/delegate", asker);   // asker may be null
//   (*c)->Bind(journal, typist);
//   group.Go(root, "delegate", [c = *c](const Context& ctx) { c->Start(ctx); return Ok(); });
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/base/json.hpp"
#include "platform/base/time.hpp"
#include "runner/internal/delegate/turn.hpp"

namespace qvl::delegate {

// One followed session.
struct Dispatch {
  std::string SID;
  std::string Scope;
  std::string Thread;
  std::string Label;
  std::string Agent;
  std::string Goal;
  std::string Task;
  base::Time StartedAt;
  int64_t HandledSeq = 0;
  bool Stopped = false;
  std::string Ask;
  int64_t AskSeq = 0;
  std::string AskReply;
};
[[nodiscard]] base::Json ToJSON(const Dispatch& d);
// Reads the keys present over `d`; a key of the wrong type fails.
[[nodiscard]] Result<> FromJSON(const base::Json& v, Dispatch& d);

// One line of the log.
struct Entry {
  base::Time At;
  std::string SID;
  std::string Label;
  std::string Kind;
  std::string Did;  // "answered", "done", "prepared", "escalated" or "declined"
  std::string Rule;
  std::string Reply;
  std::string Excerpt;
};
[[nodiscard]] base::Json ToJSON(const Entry& e);

struct State {
  std::vector<Dispatch> Dispatches;
  std::vector<Entry> Entries;  // oldest first, at most kMaxEntries
  bool Answering = true;
  delegate::Policy Policy{"auto", "suggest", "auto", "escalate"};
};
[[nodiscard]] base::Json ToJSON(const Policy& p);
[[nodiscard]] base::Json ToJSON(const State& s);

inline constexpr size_t kMaxEntries = 200;
// Between two passes over the live dispatches, unless SetTick says otherwise.
inline constexpr base::Duration kTick = std::chrono::seconds(10);

struct Answer {
  bool Answered = false;
  bool Approved = false;
  std::string Text;
};

// Reads a session's recent conversation: (items, busy). A not-exist error
// says the session is gone; no items and no error, nothing to read yet.
using Journal = std::function<Result<std::pair<std::vector<Item>, bool>>(const Dispatch&)>;

class Typist {
 public:
  virtual ~Typist() = default;
  // Writes `text` into the session's terminal; an error when it could not.
  [[nodiscard]] virtual Result<> Type(std::string_view sid, std::string_view scope, std::string_view text) = 0;
  // When the person last typed into that terminal; zero when never or unknown.
  [[nodiscard]] virtual base::Time TypedAt(std::string_view sid, std::string_view scope) = 0;
};

class Asker {
 public:
  virtual ~Asker() = default;
  // Puts a question to the person; its id.
  [[nodiscard]] virtual Result<std::string> Ask(const Context& ctx, std::string_view subject,
                                                std::string_view body) = 0;
  // The answer so far; Answered only once the person decided.
  [[nodiscard]] virtual Result<Answer> Check(const Context& ctx, std::string_view id) = 0;
};

inline constexpr std::string_view kNothingPrepared = "delegate: nothing prepared for this turn";
inline constexpr std::string_view kNotBound = "delegate: journal and terminal are not bound yet";
inline constexpr std::string_view kSidScopeRequired = "delegate: sid and scope are required";

class Conductor {
 public:
  // Makes `dir` (0700) and reads its state.json when present.
  [[nodiscard]] static Result<std::shared_ptr<Conductor>> Open(const std::string& dir,
                                                               std::shared_ptr<Asker> asker);
  void Bind(Journal journal, std::shared_ptr<Typist> typist);
  [[nodiscard]] Result<Dispatch> Track(Dispatch d);
  bool Stop(std::string_view sid);
  [[nodiscard]] Result<> Send(std::string_view sid);
  void SetAnswering(bool on);
  [[nodiscard]] State Snapshot();
  [[nodiscard]] bool HasAsker() const { return asker_ != nullptr; }
  // Sets the time between two ticks before Start; kTick when not positive.
  void SetTick(base::Duration every) { tick_ = every > base::Duration::zero() ? every : kTick; }
  // Ticks every SetTick (10 s by default) until `ctx` ends.
  void Start(const Context& ctx);
  // One pass over the live dispatches.
  void Tick(const Context& ctx);
  // The clock, for tests.
  void SetClock(std::function<base::Time()> now) { now_ = std::move(now); }
  [[nodiscard]] const std::string& Path() const { return path_; }

 private:
  Conductor(std::string path, std::shared_ptr<Asker> asker) : path_(std::move(path)), asker_(std::move(asker)) {}
  void step(const Context& ctx, const Dispatch& d, const Policy& policy, bool answering, const Journal& journal,
            Typist& typist);
  void collect(const Context& ctx, const Dispatch& d, Typist& typist);
  // Takes the reply of the turn `d` asks about for typing: false when it is
  // no longer there (answered, dropped, stopped) or already being typed.
  [[nodiscard]] bool claimLocked(const Dispatch& d);
  void unclaim(std::string_view sid);
  void record(std::string_view sid, int64_t seq, std::string ask, int64_t ask_seq, std::string reply, Entry e);
  void markGone(std::string_view sid);
  [[nodiscard]] Result<> saveLocked();

  std::mutex mu_;
  std::string path_;
  State state_;
  // The sessions whose prepared or given answer is being typed right now:
  // one answer reaches the terminal once, however many hands send it.
  std::set<std::string, std::less<>> typing_;
  Journal journal_;
  std::shared_ptr<Typist> typist_;
  std::shared_ptr<Asker> asker_;
  base::Duration tick_ = kTick;
  std::function<base::Time()> now_ = [] { return base::Time::Now().UTC(); };
};

}  // namespace qvl::delegate
