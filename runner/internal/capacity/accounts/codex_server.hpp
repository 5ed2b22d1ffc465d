// One `codex app-server` run for one exchange: started with an account's
// login from the stripped child environment, greeted with `initialize`,
// read answer by answer, and ended with the object however the exchange
// ends.
//
//   accounts::CodexAppServer server(ctx, "codex", home);
//   if (!server.Started() || !server.Initialize()) ...
//   auto answer = server.Exchange("account/rateLimits/read");  // the answer to id 2, or an "error"
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/base/json.hpp"
#include "platform/proc/proc.hpp"

namespace qvl::accounts {

class CodexAppServer {
 public:
  // Starts `program` ("" means "codex") with the login kept in `home`
  // ("" for the machine's); Started() says whether it runs.
  CodexAppServer(const Context& ctx, std::string_view program, std::string_view home);
  ~CodexAppServer();
  CodexAppServer(const CodexAppServer&) = delete;
  CodexAppServer& operator=(const CodexAppServer&) = delete;

  [[nodiscard]] bool Started() const { return child_.has_value(); }
  // One message as one line on the server's input.
  [[nodiscard]] Result<> Send(const base::Json& msg);
  // The `initialize` request (id 1) that opens every exchange.
  [[nodiscard]] Result<> Initialize();

  // Why no answer came: a line longer than kMaxCodexLine, or the end of
  // the server's output.
  enum class NoAnswer { kTooLong, kEnded };
  // The next answer to one of our requests (an object whose id is 1 or 2);
  // other lines pass by.
  [[nodiscard]] std::expected<base::Json, NoAnswer> NextAnswer();

  // The rest of the exchange after `Initialize`: each answer to
  // `initialize` is followed by `initialized` and the request `method`
  // (with `params` when given), sent as id 2, the id `NextAnswer` keeps.
  // Gives the first answer that carries a non-null "error" (to
  // either request) or answers anything else; without one, why no answer
  // came or why a message could not be sent.
  [[nodiscard]] std::expected<base::Json, std::variant<NoAnswer, Error>> Exchange(
      std::string_view method, const std::optional<base::Json>& params = std::nullopt);

 private:
  std::optional<proc::Child> child_;
  std::string buf_;
};

}  // namespace qvl::accounts
