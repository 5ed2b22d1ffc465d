// The decision client: puts a contract's questions about one situation to
// the control plane's decision endpoint (the door), and to the local model
// when the door cannot answer, always inside the privacy perimeter.
//
//   auto client = qvl::decide::New(qvl::qvlauth::ControlURL(), cred.Bearer,
//                                  std::chrono::milliseconds(1500), std::nullopt,
//                                  qvl::zones::For(cwd), "", qvl::decide::LocalFromOS());
//   if (!client) { /* no door and no local model: the rail is off */ }
//   auto res = client->Ask(ctx, state, {"code", "paths"}, contract);
//   if (!res) ledger_failure = qvl::decide::CodeOf(res.error());
//
// Before a situation leaves the machine, the perimeter asks the egress
// table whether each kind of data it carries may leave the folder's zone;
// the first verdict other than "allow" keeps it here. The door is always
// behind that check; the local model is behind it too unless its server is
// on a loopback address. A client never changes after `New` and may be
// shared by any number of threads.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/base/time.hpp"
#include "runner/internal/foundation/decide/contract.hpp"
#include "runner/internal/foundation/decide/local.hpp"

namespace qvl::decide {

// The door's path under the control plane's base URL.
inline constexpr std::string_view kDoorPath = "/api/llm/decide";
// The most of a door reply that is read.
inline constexpr size_t kMaxReplyBytes = 1 << 20;
// The limit for one question to the door when none is given.
inline constexpr base::Duration kDefaultDoorTimeout = std::chrono::seconds(3);

// The client's settings.
struct Config {
  // Base URL of the control plane, without a trailing slash.
  std::string BaseURL{};
  // The bearer credential sent to the door.
  std::string Token{};
  // The limit for one question to the door; zero or less means 3 seconds.
  base::Duration Timeout{0};
  // The HTTP client to send with; none means the client's own.
  std::optional<HTTPClient> HTTP{};
  // The privacy zone of the folder the questions are about; empty means the
  // strictest zone on the machine.
  std::string Zone{};
  // "strict" or "linked"; `New` fills it from the zones file when empty.
  std::string ZoneMode{};
  // The local decision model, when there is one.
  std::optional<decide::Local> Local{};
};

class Client {
 public:
  explicit Client(decide::Config config);

  // The settings as `New` settled them.
  [[nodiscard]] const decide::Config& config() const { return config_; }

  // Asks every question of `contract` about `state`, which carries data of
  // the egress `kinds` ("code", "paths", ...): the door first, then the
  // local model when the door fails (the door's failure then leads
  // `railFailures`). On success every question has an answer; on failure
  // the error carries a failure code (`CodeOf`).
  [[nodiscard]] qvl::Result<decide::Result> Ask(const Context& ctx, const State& state,
                                                const std::vector<std::string>& kinds,
                                                const Contract& contract) const;

  // Asks the door alone.
  [[nodiscard]] qvl::Result<decide::Result> AskDoor(const Context& ctx, const State& state,
                                                    const std::vector<std::string>& kinds,
                                                    const Contract& contract) const;

 private:
  decide::Config config_{};
  HTTPClient http_{};
};

// Makes a client, or none when there is neither a door (base URL and token
// both set) nor a local model. A timeout of zero or less becomes 3 seconds;
// an empty zone mode becomes the zones file's mode.
[[nodiscard]] std::optional<Client> New(std::string base_url, std::string token, base::Duration timeout,
                                        std::optional<HTTPClient> http, std::string zone, std::string zone_mode,
                                        std::optional<decide::Local> local);

// The perimeter check for a situation carrying `kinds` about a folder in
// `zone` (empty: the strictest zone on the machine) under `zone_mode`:
// nothing when every kind may leave, else the "unavailable" error
// "the <kind> of this folder may not leave the machine here (<verdict> in
// zone "<zone>"): no decision".
[[nodiscard]] qvl::Result<> Perimeter(const std::vector<std::string>& kinds, std::string_view zone,
                                      std::string_view zone_mode);

}  // namespace qvl::decide
