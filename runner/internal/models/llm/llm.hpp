// The runner's one-shot completion client of the control plane's model
// facade. It sends one system text and one user text to the facade's
// completion endpoint with the machine's service token, says on whose
// behalf and for what purpose the call is made, and returns the answer's
// text with the token usage the provider reported and the rail the facade
// answered on. It does not stream and keeps no conversation.
//
//   llm::Client c = llm::Client::New(base, token, "", "", "", {}, nullptr);
//   if (!c.Ready()) ...                       // no base or no token: no client
//   auto got = c.WithModel("anthropic/claude-haiku-4-5").CompleteWithUsage(ctx, system, user, 500);
//   if (got) use(got->Text, got->Usage.InputTokens, got->Usage.Rail);
//
// A client is never changed after New (WithModel makes a copy), so any
// number of tasks may use one at once.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/base/time.hpp"

namespace qvl::net {
class Client;
}  // namespace qvl::net

namespace qvl::llm {

// The failure of every completion of a missing client.
inline constexpr Sentinel ErrNoModel{"llm: no model configured"};

// The most of an answer that is read; the rest is ignored.
inline constexpr size_t kMaxAnswer = size_t{4} << 20;

// The limit of one call when none is given.
inline constexpr base::Duration kDefaultTimeout = std::chrono::seconds(90);

// The token usage of one answer, and the rail the facade answered on
// (its `x-qx-rail` header, empty when absent).
struct Usage {
  int64_t InputTokens = 0;
  int64_t OutputTokens = 0;
  // Whether the answer reported the figures.
  bool Reported = false;
  std::string Rail{};
};

// One answer: its text, untrimmed, and its usage.
struct Completion {
  std::string Text{};
  llm::Usage Usage{};
};

// The facade model used when none is named: the "balanced" tier of the
// "anthropic" provider in the model registry, read once.
[[nodiscard]] const std::string& DefaultModel();

// Whether `principal` may ask for `purpose`: "person" for the person's own
// background work and turns, "quorvel" for the background work and
// Quorvel's own purposes ("qa", "indexing", "telemetry",
// "internal_analysis"). A refusal names why.
[[nodiscard]] Result<> CheckIntent(std::string_view principal, std::string_view purpose);

// The completion client. A default-made Client is the missing client:
// not Ready, no Model, and every completion fails with ErrNoModel.
class Client {
 public:
  Client() = default;

  // A client over `base` (blanks and trailing "/" trimmed) and `token`
  // (trimmed); the missing client when either is empty. An empty `model`
  // means DefaultModel(), a timeout below 1 ns 90 s, no `http` a client of
  // its own. A principal and purpose that CheckIntent refuses become
  // "person" and "agent_background" (empty ones too); New never fails.
  [[nodiscard]] static Client New(std::string_view base, std::string_view token, std::string_view model,
                                  std::string_view principal, std::string_view purpose, base::Duration timeout,
                                  std::shared_ptr<const net::Client> http);

  [[nodiscard]] bool Ready() const { return d_ != nullptr; }
  // The model asked for; empty for the missing client.
  [[nodiscard]] std::string Model() const;
  [[nodiscard]] std::string Principal() const;
  [[nodiscard]] std::string Purpose() const;
  [[nodiscard]] std::string Base() const;
  [[nodiscard]] base::Duration Timeout() const;

  // A copy that asks for `model` (trimmed); this client when it is missing
  // or `model` is blank.
  [[nodiscard]] Client WithModel(std::string_view model) const;

  // One completion: POST <base>/api/llm/complete within the client's
  // timeout. A status of 400 or more fails with "llm: " and the answer's
  // error text; an answer without text with "llm: the model returned
  // nothing"; a transport failure is returned unchanged. `max_tokens` 0 or
  // below asks for no limit.
  [[nodiscard]] Result<Completion> CompleteWithUsage(const Context& ctx, std::string_view system,
                                                     std::string_view user, int64_t max_tokens) const;
  // CompleteWithUsage without the usage.
  [[nodiscard]] Result<std::string> Complete(const Context& ctx, std::string_view system, std::string_view user,
                                             int64_t max_tokens) const;

 private:
  struct Data;
  explicit Client(std::shared_ptr<const Data> d) : d_(std::move(d)) {}
  std::shared_ptr<const Data> d_;
};

// The text of an answer body in the Anthropic, OpenAI or Gemini form, the
// first that gives any; "" for anything else, a body that is not JSON
// included.
[[nodiscard]] std::string ParseCompletion(std::string_view body);

// The token figures of an answer body (`usage` with input/output or
// prompt/completion tokens, else `usageMetadata`), a form counting only
// when both of its figures are there; Reported false when none does.
[[nodiscard]] Usage ParseUsage(std::string_view body);

// The error text of a failed answer: its `message`, else its string
// `error`, else its `error.message`, else "provider answered <status>".
[[nodiscard]] std::string ErrorText(std::string_view body, int status);

}  // namespace qvl::llm
