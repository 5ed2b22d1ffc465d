// Links between agents' work in one working copy: who holds the same place,
// whose uncommitted edits sit in another's files ("floor" links, from the
// claims, their leases and the uncommitted paths), and, from the decision
// rail under the contract "crosswork" v1, who builds the same thing or pulls
// the other way from another end. Verdicts are remembered for ten minutes.
//
//   auto intents = crosswork::Collect(hub, dirty);
//   auto judge = crosswork::NewJudge(client);          // client may be none
//   crosswork::Engine eng{judge ? std::move(*judge) : crosswork::Judge{}, &memo, 0};
//   auto [links, asked] = eng.Links(ctx, intents, now);
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/base/json.hpp"
#include "platform/base/time.hpp"
#include "runner/internal/foundation/decide/client.hpp"

namespace qvl::crosswork {

// One claim as the links see it.
struct Intent {
  std::string AgentID{};              // "agentId"
  std::string Task{};                 // "task"
  std::vector<std::string> Paths{};   // "paths": held places as written
  std::vector<std::string> Dirty{};   // "dirty": uncommitted paths inside the held places, sorted
  std::string LastSaid{};             // "lastSaid": the agent's last message in its room
  std::string Role{};                 // "role"
  std::string Room{};                 // "room"
  std::string Lease{};                // "lease"
  bool Unclaimed = false;           // "unclaimed"
};
[[nodiscard]] base::Json ToJSON(const Intent& i);

// One link between two agents, A the lesser id.
struct Link {
  std::string A{};
  std::string B{};
  std::string Kind{};                // conflict, duplicate, collision, overlap, related, ghost
  std::string Source{};              // "floor" or "model"
  std::string Reason{};
  std::vector<std::string> Paths{};  // floor links only
  int64_t Cost = 0;                // model links only

  friend bool operator==(const Link&, const Link&) = default;
};
[[nodiscard]] base::Json ToJSON(const Link& l);

// Two agent ids, A not greater than B.
struct Pair {
  std::string A{};
  std::string B{};
  friend bool operator==(const Pair&, const Pair&) = default;
};

// The order weight of a kind (higher first).
[[nodiscard]] int Weight(std::string_view kind);
// Sorts links by weight, then A, then B.
void SortLinks(std::vector<Link>& links);

// The intents of every claim in the hub, sorted by agent id; none for an
// unreadable hub.
[[nodiscard]] std::vector<Intent> Collect(const std::string& hub, const std::vector<std::string>& dirty);
// The floor links of every pair, sorted.
[[nodiscard]] std::vector<Link> Floor(const std::vector<Intent>& intents, base::Time now);
// The pairs worth asking the model about (neighbouring places or a shared
// significant word), those already linked left out; sorted by A, then B.
[[nodiscard]] std::vector<Pair> Candidates(const std::vector<Intent>& intents, const std::vector<Link>& links);

// The model judge of one pair.
struct Judge {
  std::optional<decide::Client> client;
  std::optional<decide::Contract> contract;
  bool loaded = false;
  std::string ledger;  // decide.jsonl; "" writes nothing

  // The link the rail sees between a and b, whether there is one, or the
  // failure of the question.
  [[nodiscard]] Result<std::pair<Link, bool>> Ask(const Context& ctx, const Intent& a, const Intent& b) const;
};
// A judge over `client` (may be none) with the contract loaded.
[[nodiscard]] Result<Judge> NewJudge(std::optional<decide::Client> client);

// Verdicts remembered per pair of (id, task, held paths).
class Memo {
 public:
  explicit Memo(base::Duration ttl) : ttl_(ttl) {}
  // (link, found, remembered).
  [[nodiscard]] std::tuple<Link, bool, bool> Get(base::Time now, const Intent& a, const Intent& b);
  void Put(const Link& link, bool found, const Intent& a, const Intent& b, base::Time now);

 private:
  struct item {
    Link link;
    bool found = false;
    base::Time until;
  };
  std::mutex mu_;
  base::Duration ttl_;
  std::map<std::string, item> items_;
};
// The memo key of a pair: SHA-256 over both ids, tasks and held paths.
[[nodiscard]] std::string MemoKey(const Intent& a, const Intent& b);

// Floor links and at most `Cap` new model questions per call (3 when 0 or less).
struct Engine {
  Judge judge;
  Memo* memo = nullptr;
  int Cap = 0;
  // All links, sorted, and whether the model was consulted.
  [[nodiscard]] std::pair<std::vector<Link>, bool> Links(const Context& ctx, const std::vector<Intent>& intents,
                                                         base::Time now);
};

// The words of a task and last message that count: five or more letters or
// digits, not a stop word, lower-cased.
[[nodiscard]] std::vector<std::string> SignificantWords(const Intent& i);

}  // namespace qvl::crosswork
