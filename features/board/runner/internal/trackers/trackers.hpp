// Foreign trackers beside the tasks board: the person's own open tickets
// from Jira or Linear, the landing rules of a working copy
// (`.quorvel/trackers.json`) that say on which board each ticket lands and
// with which labels, and the person's tracker keys kept on the machine.
//
// Nothing here writes to a board: `Pull` only reports how each ticket
// would land. Tracker answers are outside input: at most 4 MiB is read,
// and what does not decode is an error.
//
//   auto rules = trackers::LoadRules(copy);          // no file: no rules
//   auto key = trackers::ReadKey("linear", keyDir);  // env wins over the file
//   trackers::Linear linear;
//   linear.Key = key->key;
//   auto pulled = trackers::Pull(ctx, linear, rules->rules);
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/base/json.hpp"

namespace qvl::net {
class Client;
}

namespace qvl::trackers {

// What routing looks at of a ticket.
struct Ticket {
  std::string Provider{};
  std::string Team{};
  std::string Project{};
  std::string Assignee{};
  std::string Key{};
  std::string State{};
};

// A foreign ticket.
struct Issue : Ticket {
  std::string Title{};
  std::string Body{};
  std::string URL{};
  std::string UpdatedAt{};
};
[[nodiscard]] base::Json ToJSON(const Issue& i);

// The condition of a rule; an empty field matches anything.
struct Match {
  std::string Provider{};
  std::string Team{};
  std::string Project{};
  std::string Assignee{};
};

// One landing rule.
struct Rule {
  Match When{};
  std::string Board{};
  std::vector<std::string> Labels{};
};
[[nodiscard]] base::Json ToJSON(const Rule& r);

// The board card a ticket becomes.
struct Card {
  std::string Board{};
  std::vector<std::string> Labels{};
  std::string Title{};
  std::string Body{};
  std::string Link{};
  bool TitleHeldBack = false;
  bool OK = false;
};
[[nodiscard]] base::Json ToJSON(const Card& c);

// A routed ticket.
struct Landed {
  Issue Issue_{};
  std::string Board{};
  std::vector<std::string> Labels{};
  Card Card_{};
};
[[nodiscard]] base::Json ToJSON(const Landed& l);

// A tracker.
class Source {
 public:
  virtual ~Source() = default;
  // The person's own open issues.
  [[nodiscard]] virtual Result<std::vector<Issue>> Mine(const Context& ctx) const = 0;
  [[nodiscard]] virtual std::string Provider() const = 0;
};

// The most of a tracker's answer that is read.
inline constexpr size_t kMaxAnswer = 4u << 20;

// Jira's search API on `Site` with `Key` "email:token".
class Jira final : public Source {
 public:
  std::string Site{};
  std::string Key{};
  std::shared_ptr<net::Client> Client{};
  [[nodiscard]] Result<std::vector<Issue>> Mine(const Context& ctx) const override;
  [[nodiscard]] std::string Provider() const override { return "jira"; }
};

// Linear's GraphQL API.
class Linear final : public Source {
 public:
  std::string Key{};
  std::string Endpoint{};  // empty: Linear's public API
  std::shared_ptr<net::Client> Client{};
  [[nodiscard]] Result<std::vector<Issue>> Mine(const Context& ctx) const override;
  [[nodiscard]] std::string Provider() const override { return "linear"; }
};

// The issues of a Jira search answer.
[[nodiscard]] Result<std::vector<Issue>> ParseJira(std::string_view body, std::string_view site);
// The issues of a Linear answer, or its first error.
[[nodiscard]] Result<std::vector<Issue>> ParseLinear(std::string_view body);

// A key and where it came from ("env" or "file"), with a warning when the
// file is readable beyond its owner.
struct Key {
  std::string key{};
  std::string source{};
  std::string warning{};
};
[[nodiscard]] Result<Key> ReadKey(std::string_view provider, const std::string& keyDir);
[[nodiscard]] Result<> WriteKey(std::string_view provider, const std::string& keyDir, std::string_view value);
[[nodiscard]] Result<> ForgetKey(std::string_view provider, const std::string& keyDir);

// The landing rules of a working copy.
struct RulesFile {
  std::vector<Rule> rules{};
  std::string jiraSite{};
  std::string path{};  // empty when there is no file
};
inline constexpr std::string_view kRulesFile = ".quorvel/trackers.json";
[[nodiscard]] Result<RulesFile> LoadRules(const std::string& dir);
// The rules of a rules document's bytes, checked.
[[nodiscard]] Result<RulesFile> ParseRules(std::string_view data);
[[nodiscard]] Result<> Validate(const std::vector<Rule>& rules);

// True unless the ticket's state is a closed one.
[[nodiscard]] bool Active(const Ticket& t);
// The card of a ticket under a rule's board and labels.
[[nodiscard]] Card Mirror(const Ticket& t, std::string_view title, std::string_view body, std::string_view board,
                          const std::vector<std::string>& labels);

struct Pulled {
  std::vector<Landed> landed{};
  std::vector<std::string> unrouted{};
};
[[nodiscard]] Result<Pulled> Pull(const Context& ctx, const Source& source, const std::vector<Rule>& rules);

}  // namespace qvl::trackers
