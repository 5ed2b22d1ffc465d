// The client of the control plane's agents group, where the owner follows
// the office of a working copy and answers it: `Publish` sends one office
// event (claims, releases, messages, deploy-queue states, intent cards) in
// a task of its own, sealed first by the working copy's privacy zone;
// `Replies` reads the owner's replies after a cursor.
//
//   if (auto group = agentsgroup::FromMachine(root)) {
//     group->Publish({.Type = "claim", .Session = "why-journal", .Text = "find the slow journal"});
//     group->Wait();
//   }
//
// Nothing here fails an office tool: a publish that fails is dropped.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/base/json.hpp"
#include "runner/internal/office/agenthub/agenthub.hpp"

namespace qvl::agentsgroup {

// One office event (JSON keys in field order; all but type and session
// left out when empty).
struct Event {
  std::string Type{};     // claim, status, ask, answer, queue or intent
  std::string Session{};  // the agent session's claim id
  std::string Machine{};  // filled from the client when empty
  std::string Repo{};     // filled from the client when empty
  std::string Text{};
  std::vector<std::string> Paths{};
  std::string State{};
  std::string Sha{};
  std::string To{};       // the addressed room; empty: everybody
  std::optional<agenthub::Intent> Card{};
};
[[nodiscard]] base::Json ToJSON(const Event& e);

// One owner reply.
struct Reply {
  std::string ID{};
  std::string Text{};
  std::string To{};       // a session id; empty: everybody
  std::string Type{};     // "review" for a lane submission's review
  std::string Session{};  // the sending session of a review
};

// The replies of an inbox answer ({"replies": [...]}, at most 1 MiB);
// entries that are not objects are skipped, keys that are not text are empty.
[[nodiscard]] Result<std::vector<Reply>> ParseInbox(std::string_view body);

// The text that stands for what the zone keeps on this machine.
inline constexpr std::string_view kKeptText = "(kept on this machine by its work zone)";

// The event as it may leave a working copy in `zone` under `mode`: notes,
// paths and repository names withheld where the egress table says so, and
// secrets masked in the text and the card's free fields.
[[nodiscard]] Event Seal(Event e, std::string_view zone, std::string_view mode);

class Client {
 public:
  Client(std::string base, std::string token, std::string machine, std::string repo, std::string zone,
         std::string mode);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends `e` in a background task and returns at once; failures are dropped.
  void Publish(Event e);
  // Blocks until every publish started so far has ended.
  void Wait();
  // The owner's replies for `session` after `cursor`.
  [[nodiscard]] Result<std::vector<Reply>> Replies(std::string_view session, std::string_view cursor) const;

  [[nodiscard]] const std::string& zone() const { return zone_; }
  [[nodiscard]] const std::string& mode() const { return mode_; }

 private:
  struct inflight;
  std::string base_, token_, machine_, repo_, zone_, mode_;
  std::shared_ptr<inflight> inflight_;
};

// A client, or none when the token or the base address is blank.
[[nodiscard]] std::shared_ptr<Client> New(std::string base, std::string token, std::string machine, std::string repo,
                                          std::string zone, std::string mode);
// This machine's client for the working copy at `root`: none when
// QUORVEL_AGENTS_GROUP is "0", "no", "off" or "false", or without a bearer token.
[[nodiscard]] std::shared_ptr<Client> FromMachine(const std::string& root);

}  // namespace qvl::agentsgroup
