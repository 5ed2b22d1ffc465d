// Decision contracts and the decide ledger.
//
// A contract fixes a small set of typed questions about one situation (a
// command about to run, an agent's tool call, two pieces of work in one
// repository, ...), the fields of the situation that may be shown, the
// thresholds that turn answers into verdicts and the model the questions
// were calibrated on. Five contracts are compiled into the programs.
//
//   auto c = qvl::decide::Load("tool-gate", 1);
//   if (!c) return qvl::Fail(c.error());            // the gate stays off
//   qvl::decide::Mode mode = qvl::decide::ModeFor("tool-gate");
//   ... ask through a decide::Client, get a Result `res` ...
//   double yes = *c->Threshold("noulYes");
//   qvl::decide::Line line = qvl::decide::NewLine(*c, mode, "ask", verdict, &res, "");
//   auto path = qvl::decide::LedgerPath();
//   if (path) (void)qvl::decide::Append(*path, line);
//
// A ledger line carries the hash and length of the shown state, never the
// state itself. Every function here may run on any number of threads.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/base/json.hpp"

namespace qvl::decide {

using base::Json;

// ---- Failure codes ----

// A failure code of the rail: why no answer could be had.
using Failure = std::string;

inline constexpr std::string_view kTransport = "transport";
inline constexpr std::string_view kTimeout = "timeout";
inline constexpr std::string_view kOverloaded = "overloaded";
inline constexpr std::string_view kUnavailable = "unavailable";
inline constexpr std::string_view kRateLimited = "rate_limited";
inline constexpr std::string_view kUnauthorized = "unauthorized";
inline constexpr std::string_view kBudgetExhausted = "budget_exhausted";
inline constexpr std::string_view kContractInvalid = "contract_invalid";
inline constexpr std::string_view kShape = "shape";

// True when `code` is one of the nine failure codes above.
[[nodiscard]] bool KnownFailure(std::string_view code);

// A failure of the decision client or the local rail: a failure code and a
// message. Its text is "decide: <code>: <message>".
struct Error {
  decide::Failure Code{};
  std::string Message{};

  // "decide: <code>: <message>".
  [[nodiscard]] std::string Text() const;
  // The error as a qvl::Error whose kind carries the code, so that `CodeOf`
  // finds it through any wrapping.
  [[nodiscard]] qvl::Error ToError() const;
};

// The failure code of a decide::Error in `err` or in what it wraps; "" for
// any other error.
[[nodiscard]] std::string CodeOf(const qvl::Error& err);

// The failing side of a Result for a code and a message.
[[nodiscard]] std::unexpected<qvl::Error> FailWith(std::string_view code, std::string message);

// ---- Contracts ----

// Which fields of a situation may be shown, and how much text.
struct StateSpec {
  int64_t MaxChars = 0;             // JSON "maxChars"
  std::vector<std::string> Fields{};  // JSON "fields"
};

// One question of a contract: "choice", "noul" (yes or no) or "score".
struct Question {
  std::string Type{};   // JSON "type"
  Json Instructions{};  // JSON "instructions"; null when absent
  Json Criteria{};      // JSON "criteria"; null when absent
};

// A situation: field name to a JSON value (text, flag, list).
using State = std::map<std::string, Json>;

// One decision contract.
class Contract {
 public:
  std::string ID{};                              // JSON "id"
  int64_t Version = 0;                         // JSON "version"
  std::string Model{};                           // JSON "model"
  std::map<std::string, std::string> Models{};   // JSON "models", left out when empty
  StateSpec State{};                             // JSON "state"
  std::map<std::string, Question> Questions{};   // JSON "questions"
  std::map<std::string, double> Thresholds{};    // JSON "thresholds"
  std::string OnFailure{};                       // JSON "onFailure": "ask" or "previous"
  std::string ContractHash{};                    // JSON "contractHash"
  std::string EvalHash{};                        // JSON "evalHash"

  // The contract file's bytes exactly as built in (empty for a contract
  // that was not loaded).
  [[nodiscard]] const std::string& Raw() const { return raw_; }
  // The number under `name` in `thresholds`, or the error
  // "decide: contract <id> v<version> has no threshold "<name>"".
  [[nodiscard]] qvl::Result<double> Threshold(std::string_view name) const;
  // Splits `state` into the fields this contract allows and the names of
  // the others (in no particular order).
  [[nodiscard]] std::pair<decide::State, std::vector<std::string>> Narrow(const decide::State& state) const;

  // Sets the raw text (for contracts built by hand, such as in tests).
  void SetRaw(std::string raw) { raw_ = std::move(raw); }

 private:
  std::string raw_{};
};

// Reads the built-in contract "contracts/<id>.v<version>.json" afresh and
// checks it. Errors: "decide: no embedded contract <name>: <cause>",
// "decide: <name> does not parse: <cause>", "decide: <name> says it is <id>
// v<version>", "decide: <name> has no questions".
[[nodiscard]] qvl::Result<Contract> Load(std::string_view id, int64_t version);

// Parses and checks contract text as `Load` does, under the file name
// `name` (for contracts that do not come from the built-in set).
[[nodiscard]] qvl::Result<Contract> ParseContract(std::string_view name, std::string_view text, std::string_view id,
                                             int64_t version);

// ---- Answers and results ----

// One question's answer.
struct Answer {
  std::string Type{};                             // JSON "type": "choice", "noul" or "score"
  double Noul = 0;                              // JSON "noul": probability of yes
  std::string Choice{};                           // JSON "choice": the chosen option key
  double Score = 0;                             // JSON "score": the expected score
  std::map<std::string, double> Probabilities{};  // JSON "probabilities"
  std::optional<double> Confidence{};             // JSON "confidence": null when absent

  // True when the answer is a "noul" whose probability is above `threshold`.
  [[nodiscard]] bool Yes(double threshold) const;
};

// One rail that failed before another answered.
struct RailFailure {
  std::string Rail{};  // JSON "rail": "door" or "local"
  Failure Code{};      // JSON "failure"

  friend bool operator==(const RailFailure&, const RailFailure&) = default;
};

// Tokens spent.
struct Usage {
  int64_t InputTokens = 0;   // JSON "inputTokens"
  int64_t OutputTokens = 0;  // JSON "outputTokens"
};

// What asking a contract produces; also the door's reply.
struct Result {
  std::string Contract{};                     // JSON "contract"
  int64_t ContractVersion = 0;              // JSON "contractVersion"
  std::string ContractHash{};                 // JSON "contractHash"
  std::string Rail{};                         // JSON "rail"
  std::string ModelRequested{};               // JSON "modelRequested"
  std::string ModelAnswered{};                // JSON "modelAnswered"
  bool ModelMismatch = false;               // JSON "modelMismatch"
  std::vector<RailFailure> RailFailures{};    // JSON "railFailures"
  bool Calibrated = false;                  // JSON "calibrated"
  std::map<std::string, Answer> Answers{};    // JSON "answers"
  decide::Usage Usage{};                      // JSON "usage"
  int64_t LatencyMs = 0;                    // JSON "latencyMs"
  std::string StateHash{};                    // JSON "stateHash"
  int64_t StateChars = 0;                   // JSON "stateChars"
  bool StateTruncated = false;              // JSON "stateTruncated"
  std::optional<std::vector<std::string>> DroppedFields{};  // JSON "droppedFields"; null when absent
};

// JSON forms. The readers match keys ignoring case, ignore unknown keys and
// refuse a member of the wrong type ("json: cannot read <key> ...").
[[nodiscard]] Json ToJSON(const Answer& a);
[[nodiscard]] Json ToJSON(const RailFailure& f);
[[nodiscard]] Json ToJSON(const Usage& u);
[[nodiscard]] Json ToJSON(const Result& r);
[[nodiscard]] qvl::Result<Answer> AnswerFromJSON(const Json& j);
[[nodiscard]] qvl::Result<decide::Result> ResultFromJSON(const Json& j);

// ---- Verdicts, modes and ledger lines ----

// A verdict: "allow", "ask" or "deny", a short rule id ("ask:publish",
// "model:read_only") and one sentence for a person.
struct Decision {
  std::string Action{};
  std::string Rule{};
  std::string Reason{};

  // True exactly when there is no action.
  [[nodiscard]] bool Undecided() const { return Action.empty(); }
  friend bool operator==(const Decision&, const Decision&) = default;
};

// "live" (the rail's verdict is acted on), "shadow" (judged and recorded,
// the code's own verdict acted on) or "off".
using Mode = std::string;
inline constexpr std::string_view kLive = "live";
inline constexpr std::string_view kShadow = "shadow";
inline constexpr std::string_view kOff = "off";

// "live" and "shadow" as they are (case matters, nothing trimmed);
// anything else "off".
[[nodiscard]] Mode ParseMode(std::string_view text);

// Reads an environment variable by name; "" when unset.
using Lookup = std::function<std::string(std::string_view)>;

// The mode of contract `id` from QUORVEL_DECIDE and QUORVEL_DECIDE_LIVE,
// read afresh through `lookup` (the process environment by default).
[[nodiscard]] Mode ModeFor(std::string_view id, const Lookup& lookup);
[[nodiscard]] Mode ModeFor(std::string_view id);

// One line of the decide ledger.
struct Line {
  std::string At{};                                   // "at": UTC RFC 3339 with nanoseconds
  std::string Contract{};                             // "contract"
  int64_t ContractVersion = 0;                      // "contractVersion"
  std::string ContractHash{};                         // "contractHash"
  decide::Mode Mode{};                                // "mode"
  std::string Rail{};                                 // "rail", left out when empty
  std::string ModelRequested{};                       // "modelRequested", left out when empty
  std::string ModelAnswered{};                        // "modelAnswered", left out when empty
  bool ModelMismatch = false;                       // "modelMismatch"
  bool Calibrated = false;                          // "calibrated"
  int64_t LatencyMs = 0;                            // "latencyMs"
  int64_t InputTokens = 0;                          // "inputTokens"
  std::string StateHash{};                            // "stateHash"
  int64_t StateChars = 0;                           // "stateChars"
  std::vector<std::string> DroppedFields{};           // "droppedFields", [] when none
  std::map<std::string, Json> Answers{};              // "answers": number or text per question
  std::map<std::string, std::optional<double>> Confidence{};              // "confidence"
  std::map<std::string, std::map<std::string, double>> Probabilities{};  // "probabilities"
  std::string CodeAction{};                           // "codeAction"
  std::string DecideAction{};                         // "decideAction", left out when empty
  std::string DecideRule{};                           // "decideRule", left out when empty
  std::optional<bool> Agreed{};                       // "agreed": null when the rail gave no action
  std::string FinalAction{};                          // "finalAction"
  decide::Failure Failure{};                                  // "failure", left out when empty
  std::string FloorRule{};                            // "floorRule", left out when empty
  std::vector<RailFailure> RailFailures{};            // "railFailures", left out when empty
  bool Cached = false;                              // "cached", left out when false
};

// The JSON object of a line, keys in the order of the fields above.
[[nodiscard]] Json ToJSON(const Line& l);

// A value of the wrong JSON type in a ledger line sent from outside; the
// message reads "field <name> has the wrong type".
inline constexpr Sentinel ErrLineFieldType{"ledger line field has the wrong type"};

// Reads one ledger line strictly: a key that `Line` lacks is refused with
// the decoder's `json: unknown field "<key>"`, a value of the wrong type
// with an error of kind ErrLineFieldType naming the field.
[[nodiscard]] qvl::Result<Line> LineFromJSONStrict(const Json& v);

// Builds a ledger line now. `result` may be null; `decision`'s Action and
// Rule are used, its Reason is not. In live mode a decision's action
// becomes the final action; otherwise the code action stands.
[[nodiscard]] Line NewLine(const Contract& contract, std::string_view mode, std::string_view code_action,
                           const Decision& decision, const decide::Result* result, std::string_view failure);

// `~/.quorvel/decide.jsonl`, or an error when the home folder is unknown.
[[nodiscard]] qvl::Result<std::string> LedgerPath();

// Appends `line` to the ledger at `path` as one line of compact JSON ("<",
// ">" and "&" escaped) in a single append-mode write. The folder is created
// private (0700) when missing and the file with mode 0600.
[[nodiscard]] qvl::Result<> Append(const std::string& path, const Line& line);

// The canonical JSON text of `v`: no white space, object keys in ascending
// byte order, "<", ">" and "&" written as they are, no trailing newline.
// Fails only for a value JSON cannot hold (NaN, infinities).
[[nodiscard]] qvl::Result<std::string> CanonicalJSON(const Json& v);

// The canonical JSON of a state (an object of its fields).
[[nodiscard]] qvl::Result<std::string> CanonicalJSON(const State& state);

}  // namespace qvl::decide
