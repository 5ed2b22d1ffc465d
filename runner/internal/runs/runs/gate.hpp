// Consent gates of durable runs: which steps the runner always asks about,
// the words that tell the person what a step will do, the control plane's
// questions and end-of-run notices (`CloudGate`), and which environment
// variables a run may read.
//
//   auto g = runs::NewCloudGate(control_url, m2m_token, host);  // null without a token
//   auto ticket = g->Ask(ctx, run, step);                       // POST /api/ask
//   auto verdict = g->Check(ctx, *ticket);                      // GET /api/ask/<ticket>
//
// A step that acts in the outside world runs only once the person allowed
// it: through an answer in the control plane, or through the runner's
// approve route after a confirmation on this computer's screen.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/base/json.hpp"
#include "platform/net/client.hpp"
#include "runner/internal/runs/runs/engine.hpp"
#include "runner/internal/runs/runs/records.hpp"

namespace qvl::runs {

// True when the runner asks before the step whatever the request says:
// shell and poll steps, and CI steps that name a `base`.
[[nodiscard]] bool MustAsk(const StepSpec& s);
// A copy of `spec` where every step without a gate that MustAsk gets
// "consent".
[[nodiscard]] Spec WithRunnerGates(Spec spec);
// One line on what a step with these arguments will do, or "".
[[nodiscard]] std::string Detail(const StepSpec& step, const Json& args);
// The words of a consent class in a question.
[[nodiscard]] std::string_view ClassWords(std::string_view gate);

// Whether a run may read the environment variable `name`: never the
// runner's own credentials nor the agent-session markers; else when it is
// in `allowed` or in QVL_RUNS_ENV (read at every call, comma-separated,
// each entry trimmed).
[[nodiscard]] bool EnvAllowed(std::string_view name, const std::vector<std::string>& allowed = {});
// `text` with every $NAME and ${NAME} that a run may read replaced by its
// value; fails naming every refused one.
[[nodiscard]] Result<std::string> ExpandAllowed(std::string_view text);
// The environment of a step's child: the runner's own without the names
// runs may never read, then `extra` in order.
[[nodiscard]] std::vector<std::string> ChildEnv(const std::vector<std::string>& extra);

// An answer of the control plane outside 2xx.
inline constexpr Sentinel ErrStatus{"control plane status"};

// The control plane's questions and notifications.
class CloudGate : public Gate {
 public:
  CloudGate(std::string base, std::string token, std::string host)
      : base_(std::move(base)), token_(std::move(token)), host_(std::move(host)) {}
  [[nodiscard]] Result<std::string> Ask(const Context& ctx, const Run& run, const Step& step) override;
  // A question with these words, as they are.
  [[nodiscard]] Result<std::string> AskText(const Context& ctx, std::string_view subject, std::string_view body);
  [[nodiscard]] Result<Verdict> Check(const Context& ctx, std::string_view ticket) override;
  // Tells the person that `run` ended. A refusal that sending again cannot
  // mend (4xx other than 429) comes back permanent.
  [[nodiscard]] Result<> Notify(const Context& ctx, const Run& run);

 private:
  // One call; an answer outside 2xx fails with its status in `status`.
  [[nodiscard]] Result<Json> call(const Context& ctx, std::string_view method, const std::string& path,
                                  const Json* body, int* status);
  std::string base_;
  std::string token_;
  std::string host_;
  net::Client client_;
};

// A gate over the control plane at `base`, or null when the base or the
// token is blank. Trailing slashes of the base are dropped.
[[nodiscard]] std::shared_ptr<CloudGate> NewCloudGate(std::string base, std::string token, std::string host);

// `s` cut to `max` bytes: its first max-3 bytes and "...".
[[nodiscard]] std::string CutBytes(std::string_view s, size_t max);

}  // namespace qvl::runs
