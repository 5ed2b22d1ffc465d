// The control plane's claim desk: a person links this computer to their
// account by scanning a code with their phone instead of typing a pairing
// code. The machine asks for a short-lived claim code, shows it, waits
// until the phone has signed it, and then accepts (receiving a one-time
// pair code for the node) or declines.
//
//   claim::Client desk{.BaseURL = control};
//   auto offer = desk.Start(ctx, "desk", "linux", "amd64");
//   auto account = desk.WaitForPhone(ctx, offer->code, ticks);
//   auto granted = desk.Accept(ctx, offer->code);
//
// A refusal of the desk is an error of kind ErrRefused whose message is the
// sentence for its reason ("this code has expired — ...").
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/base/json.hpp"

namespace qvl::net {
class Client;
}  // namespace qvl::net

namespace qvl::claim {

// The desk refused; the message says why in the person's words.
inline constexpr Sentinel ErrRefused{"claim refused"};

// The largest answer read from the desk.
inline constexpr size_t kMaxAnswer = size_t{1} << 20;

struct Machine {
  std::string name;
  std::string os;
  std::string arch;
};

struct Offer {
  std::string code;
  std::string verify;
  std::string claimUrl;
  std::vector<std::string> qr;
  int64_t expiresAt = 0;
};

struct Status {
  std::string state;
  std::string account;
  Machine machine;
};

struct Granted {
  std::string pairCode;
  std::string control;
  std::string account;
};

// The sentence for a refusal reason.
[[nodiscard]] std::string refusalMessage(std::string_view reason);
// The refusal of an answer with `status` (400 or above) and `body`: its
// `error` field, else "http_" and the status.
[[nodiscard]] Error refusal(int status, std::string_view body);

// Readers of the desk's answers; fail on anything that is not one.
[[nodiscard]] Result<Offer> parseOffer(const base::Json& v);
[[nodiscard]] Result<Status> parseStatus(const base::Json& v);
[[nodiscard]] Result<Granted> parseGranted(const base::Json& v);

// The claim client.
struct Client {
  std::string BaseURL;
  // Null: a client of its own with a 20 s limit. TLS is verified either way.
  const net::Client* HTTP = nullptr;

  [[nodiscard]] Result<Offer> Start(const Context& ctx, const std::string& name, const std::string& os,
                                    const std::string& arch) const;
  [[nodiscard]] Result<Status> GetStatus(const Context& ctx, const std::string& code) const;
  [[nodiscard]] Result<Granted> Accept(const Context& ctx, const std::string& code) const;
  [[nodiscard]] Result<> Decline(const Context& ctx, const std::string& code) const;
  // Asks for the status on every tick until the phone granted the claim:
  // the claiming account. Ends with a refusal or other error, the end of
  // `ctx`, or "stopped waiting for the phone" once `tick` says false.
  [[nodiscard]] Result<std::string> WaitForPhone(const Context& ctx, const std::string& code,
                                                 const std::function<bool(const Context&)>& tick) const;

  // One call: `body` (JSON, or none) to `path`; the decoded answer, or
  // null when the answer is not read.
  [[nodiscard]] Result<base::Json> call(const Context& ctx, std::string_view method, const std::string& path,
                                        const std::optional<base::Json>& body, bool read) const;
};

// The status path for a code: the code escaped as a query value, so that
// no code can add a parameter or cut the query.
[[nodiscard]] std::string statusPath(std::string_view code);

}  // namespace qvl::claim
