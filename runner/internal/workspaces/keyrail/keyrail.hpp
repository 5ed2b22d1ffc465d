// The key rails: fleet runs on the product's own coding agent, inside the
// runner, paid by the person's model key ("byok") or by the platform key
// behind the machine's service token ("sdk"). What the agent prints
// becomes event lines in Claude Code's stream-json shape, ending with one
// result line, so every reader of fleet events reads them as it reads a
// Claude Code run.
//
//   auto result = keyrail::runKeyRail(ctx, "byok", worktree, prompt, on_line);
//   if (!result) ...          // no credential for the rail, or no model road
//   (*result)["status"]       // "succeeded", or "failed" with the turn's error
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/base/json.hpp"
#include "platform/term/term.hpp"
#include "platform/qvlauth/qvlauth.hpp"

namespace qvl::keyrail {

using LineFunc = std::function<void(std::string_view)>;

// The credential a rail may use: "byok" needs the person's key and the
// service token; "sdk" only the token, and any key found is dropped so that
// the platform key pays.
[[nodiscard]] Result<qvlauth::Credential> keyRailCredential(std::string_view rail);

// One turn of a fresh coding-agent session with every action approved.
[[nodiscard]] Result<base::Json> runKeyRail(const Context& ctx, std::string_view rail, const std::string& dir,
                                            const std::string& prompt, const LineFunc& on_line);

// {"message":{"content":[{"text":...,"type":"text"}]},"type":"assistant"}
[[nodiscard]] std::string claudeTextLine(std::string_view text);
// {"is_error":...,"result":...,"type":"result"}
[[nodiscard]] std::string claudeResultLine(std::string_view text, bool is_error);

// The session's output turned into assistant text lines, one per complete
// non-blank line, trailing blanks cut.
class lineWriter final : public term::Writer {
 public:
  explicit lineWriter(LineFunc on) : on_(std::move(on)) {}
  [[nodiscard]] Result<size_t> Write(std::string_view data) override;
  // Sends what is left, trimmed, when it is not empty.
  void flush();

 private:
  LineFunc on_;
  std::string buf_;
};

}  // namespace qvl::keyrail
