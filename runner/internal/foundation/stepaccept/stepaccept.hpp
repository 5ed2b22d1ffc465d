// The step acceptance judge: after an agent answered one item of a work
// order, whether the answer does what the item asked ("done", "partly",
// "not_done", "unclear") and whether it carries something a person could
// check. Fixed floor rules decide the plain cases; the others are put to
// the decision rail under the built-in contract "step-accept" v1. Every
// verdict and every failed attempt is one line of the decide ledger.
//
//   auto judge = stepaccept::New(client, ledger);   // an error: no judge
//   auto v = judge->Ask(ctx, "fix the docs", {"summary"}, values, "", false);
//   if (v) show(v->Outcome, v->Why);
//
// A judge holds nothing that changes; it may be asked from many threads.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/base/json.hpp"
#include "runner/internal/foundation/decide/client.hpp"
#include "runner/internal/foundation/decide/contract.hpp"

namespace qvl::stepaccept {

using Values = std::map<std::string, base::Json>;

// One verdict.
struct Verdict {
  std::string Outcome;  // "done", "partly", "unclear", "not_done", or another choice of the model
  std::string Source;   // "floor" or "model"
  bool Proven = false;  // the answer shows something to check
  std::string Why;      // one sentence for people

  friend bool operator==(const Verdict&, const Verdict&) = default;
};

// The verdict of the fixed rules, or none: a failed step is "not_done";
// values with nothing in them "unclear"; a declared key the values lack
// "partly".
[[nodiscard]] std::optional<Verdict> Floor(std::string_view ask, const std::vector<std::string>& keys,
                                           const Values& values, std::string_view reason, bool failed);

// True when every value is null or a blank text (an empty map included).
[[nodiscard]] bool Empty(const Values& values);

// The values as compact JSON; empty for none or when they cannot be written.
[[nodiscard]] std::string ValuesFor(const Values& values);

class Judge {
 public:
  // Floor verdicts first; then the rail's, when there is a client. Writes
  // one ledger line for each verdict and each failed attempt.
  [[nodiscard]] std::optional<Verdict> Ask(const Context& ctx, std::string_view ask,
                                           const std::vector<std::string>& keys, const Values& values,
                                           std::string_view reason, bool failed) const;

 private:
  friend Result<Judge> New(std::optional<decide::Client> client, std::string ledger);
  void write(std::string_view outcome, std::string_view rule, const decide::Result* result,
             std::string_view failure) const;

  std::optional<decide::Client> client_;
  decide::Contract contract_;
  std::string ledger_;
};

// The judge over `client` (none: floor verdicts only) writing to the
// ledger at `ledger` (empty: no ledger); the contract's load error
// otherwise.
[[nodiscard]] Result<Judge> New(std::optional<decide::Client> client, std::string ledger);

}  // namespace qvl::stepaccept
