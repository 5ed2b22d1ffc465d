// The client of the control plane's rooms: a room's proposals and the
// lines the runner posts into it.
//
//   auto room = roomclient::New("https://control.example", token);   // none without a token
//   auto list = room->Proposals(ctx, "Plan: beta");                  // GET /api/rooms/Plan:%20beta/proposals
//   (void)room->Say(ctx, "Plan: beta", "runner/box", "fact", "merged qx/room/a/b", {{"branch", "qx/room/a/b"}});
//
// At most 1 MiB of an answer is read; every request carries the service
// token as a bearer token.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/base/json.hpp"
#include "platform/net/client.hpp"

namespace qvl::roomclient {

// The error of every call on a runner without a room client.
inline constexpr std::string_view kNoRoomMessage = "no room configured on this runner";
// The largest answer read.
inline constexpr size_t kMaxAnswer = size_t{1} << 20;

// One proposal of a room.
struct Proposal {
  std::string ID;
  std::string ParticipantID;
  std::string Branch;
  std::string Summary;
  std::vector<std::string> Paths;
  bool Green = false;
  std::vector<std::string> Conflicts;
  std::string Status;
};

// A post refused because someone holds a claim on the paths.
struct Claimed {
  std::string Holder;
  std::vector<std::string> Paths;
  // Milliseconds since 1970-01-01 UTC.
  int64_t ExpiresAt = 0;
  // "<holder> holds <a, b> until <RFC 3339 time, local zone>".
  [[nodiscard]] std::string Text() const;
};

// The proposals of an answer's body: the list under `proposals` (none:
// empty). A body that does not decode is the error.
[[nodiscard]] Result<std::vector<Proposal>> parseProposals(std::string_view body);
// The error of an answer of status 300 or more.
[[nodiscard]] Error answerError(int status, std::string_view body);

class Client {
 public:
  Client(std::string base, std::string token, std::shared_ptr<const net::Client> http);
  // Posts one line into the room: `authorId`, `kind`, `text` and, when not
  // empty, `ref`.
  [[nodiscard]] Result<> Say(const Context& ctx, std::string_view topic, std::string_view author,
                             std::string_view kind, std::string_view text,
                             const std::map<std::string, std::string>& ref) const;
  // The room's proposals.
  [[nodiscard]] Result<std::vector<Proposal>> Proposals(const Context& ctx, std::string_view topic) const;

 private:
  Result<std::string> call(const Context& ctx, std::string_view method, std::string path,
                           std::optional<std::string> body) const;
  std::string base_;
  std::string token_;
  std::shared_ptr<const net::Client> http_;
};

// A client for `base` with `token`; none when either is blank. The base
// loses its trailing "/"; without an HTTP client of its own, requests get
// a 20-second limit.
[[nodiscard]] std::shared_ptr<const Client> New(std::string_view base, std::string_view token,
                                                std::shared_ptr<const net::Client> http = nullptr);

}  // namespace qvl::roomclient
