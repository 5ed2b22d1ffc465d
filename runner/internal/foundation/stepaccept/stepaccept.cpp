/*
 * Judges an answered step in two stages: the fixed rules of Floor run first, and what they leave
 * open goes to the model through the client. Ask drives both and passes its outcome to write, so
 * the verdict returned and the ledger line carry the same word. With no client, an undecided step
 * gives neither a verdict nor a line. The contract loaded by New serves the request, the proof
 * threshold and the ledger lines alike.
 */
#include "runner/internal/foundation/stepaccept/stepaccept.hpp"

#include "platform/base/text.hpp"

namespace qvl::stepaccept {

bool Empty(const Values& values) {
  for (const auto& [k, v] : values) {
    // Just null and blank text are passed over. Zero, false and an empty array count as content,
    // so {"n": 0} is not empty.
    if (v.is_null()) continue;
    if (v.is_string() && base::TrimSpace(v.as_string()).empty()) continue;
    return false;
  }
  return true;
}

std::string ValuesFor(const Values& values) {
  if (values.empty()) return "";
  base::Json j = base::Json::object();
  for (const auto& [k, v] : values) j[k] = v;
  auto text = base::MarshalChecked(j);
  return text ? *text : "";
}

std::optional<Verdict> Floor(std::string_view, const std::vector<std::string>& keys, const Values& values,
                             std::string_view reason, bool failed) {
  // The order of the checks decides the verdict. A failure wins over whatever values came back,
  // and emptiness is tested before missing keys: keys {"a"} with no values give "unclear", not
  // "partly".
  if (failed) {
    std::string why = base::TrimSpace(reason);
    if (why.empty()) why = "the step failed and did not say why";
    return Verdict{.Outcome = "not_done", .Source = "floor", .Proven = false, .Why = why};
  }
  if (Empty(values)) {
    return Verdict{.Outcome = "unclear", .Source = "floor", .Proven = false, .Why = "the step returned nothing to judge"};
  }
  for (const auto& key : keys) {
    // Being present is enough: a declared key with blank text passes as long as some other value
    // has content. The first absent key in the order of `keys` is the one named.
    if (values.contains(key)) continue;
    return Verdict{.Outcome = "partly", .Source = "floor", .Proven = false,
                   .Why = "the reply is missing the declared key " + key};
  }
  return std::nullopt;
}

Result<Judge> New(std::optional<decide::Client> client, std::string ledger) {
  auto contract = decide::Load("step-accept", 1);
  if (!contract) return Fail(contract.error());
  Judge j;
  j.client_ = std::move(client);
  j.contract_ = std::move(*contract);
  j.ledger_ = std::move(ledger);
  return j;
}

void Judge::write(std::string_view outcome, std::string_view rule, const decide::Result* result,
                  std::string_view failure) const {
  if (ledger_.empty()) return;
  decide::Decision d{.Action = std::string(outcome), .Rule = std::string(rule), .Reason = ""};
  decide::Line line = decide::NewLine(contract_, decide::kLive, "done", d, result, failure);
  // An empty outcome marks a failed attempt. Agreed is then unset rather than false, since nothing
  // was decided, and the final action stays "done", the action given to NewLine.
  if (outcome.empty()) {
    line.DecideAction.clear();
    line.DecideRule.clear();
    line.Agreed.reset();
    line.FinalAction = "done";
  } else {
    line.DecideAction = std::string(outcome);
    line.DecideRule = std::string(rule);
    line.Agreed = outcome == "done";
    line.FinalAction = std::string(outcome);
  }
  line.Failure = std::string(failure);
  (void)decide::Append(ledger_, line);
}

namespace {

std::string sentence(std::string_view outcome, bool proven) {
  if (outcome == "done") {
    return proven ? "QOR reads the answer as doing what the item asked, with something to check"
                  : "QOR reads the answer as done, but it only claims the work: nothing here can be checked";
  }
  if (outcome == "partly") return "QOR reads part of the item as still open";
  if (outcome == "unclear") return "QOR cannot tell from this answer whether the item is done";
  if (outcome == "not_done") return "QOR reads the answer as not doing what the item asked";
  return "";
}

}  // namespace

std::optional<Verdict> Judge::Ask(const Context& ctx, std::string_view ask, const std::vector<std::string>& keys,
                                  const Values& values, std::string_view reason, bool failed) const {
  if (auto floor = Floor(ask, keys, values, reason, failed)) {
    write(floor->Outcome, "floor", nullptr, "");
    return floor;
  }
  if (!client_) return std::nullopt;
  base::Json outs = base::Json::array();
  for (const auto& k : keys) outs.push_back(k);
  decide::State state{{"ask", base::Json(std::string(ask))},
                      {"outs", std::move(outs)},
                      {"values", base::Json(ValuesFor(values))},
                      {"reason", base::Json(std::string(reason))}};
  auto result = client_->Ask(ctx, state, {"code"}, contract_);
  if (!result) {
    write("", "", nullptr, decide::CodeOf(result.error()));
    return std::nullopt;
  }
  auto outcome = result->Answers.find("outcome");
  // The reply is still handed to write here, so the "shape" line is built from what came back,
  // unlike a failed call, which has no result to pass.
  if (outcome == result->Answers.end() || outcome->second.Type != "choice") {
    write("", "", &*result, "shape");
    return std::nullopt;
  }
  bool proven = false;
  if (auto proof = result->Answers.find("proof"); proof != result->Answers.end() && proof->second.Type == "noul") {
    // The comparison is strict: at a threshold of 0.5, a proof of 0.5 stays unproven. A missing
    // proof, one of another type or a contract without the threshold also leaves false, and the
    // outcome stands regardless.
    if (auto t = contract_.Threshold("noulYes")) proven = proof->second.Noul > *t;
  }
  const std::string choice = outcome->second.Choice;
  write(choice, "model:outcome", &*result, "");
  // A choice that sentence does not know is returned as it came, with an empty Why.
  return Verdict{.Outcome = choice, .Source = "model", .Proven = proven, .Why = sentence(choice, proven)};
}

}  // namespace qvl::stepaccept
