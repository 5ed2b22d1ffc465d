// The pure executor: runs a planned flow up to its first gated step, and
// runs the example tests that pure blocks carry.
//
// `Execute` walks the plan's steps in order. Each step's inputs are pulled
// from the outputs of earlier steps along its wiring; its outputs are
// computed by one of five builtin bodies ("const", "filter", "module",
// "template", "transform"); only the declared outputs are kept. Execution
// stops, without error, at the first step the plan marks gated: effects
// never run here. A "module" body plans and executes its inner flow.
//
//   qvl::plan::Planned p = qvl::plan::Build(flow);
//   if (p.error) return qvl::Fail(*p.error);
//   qvl::run::Executed x = qvl::run::Execute(flow, p.plan);
//   if (x.error) return qvl::Fail(*x.error);          // "tax: template: unfilled placeholder {rate}"
//   if (!x.result.gated.empty()) ...                  // stopped at the gate of this block
//
//   for (const qvl::run::TestResult& t : qvl::run::RunTests(block))
//     if (!t.pass) fmt::print("{} {}: {}\n", t.block, t.name, t.detail);
//
// Everything is pure computation over in-memory values; no file, network,
// clock or randomness is touched, and nothing is shared between calls.
// Note that `qvl::run::Result` is the execution record; inside this
// namespace the error-carrying template is spelled `qvl::Result<T>`.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/model/model.hpp"
#include "core/plan/plan.hpp"
#include "core/schema/schema.hpp"
#include "platform/base/error.hpp"
#include "platform/base/json.hpp"

namespace qvl::run {

using base::Json;

// The name of the synthetic producer that carries a module's inputs into
// its inner flow (a middle dot, U+00B7, then "module-inputs").
inline constexpr std::string_view kModuleInputs = "\u00b7module-inputs";

// What an execution produced.
struct Result {
  std::string flow{};                             // the flow's name ("<block>.module" for an inner flow)
  std::map<std::string, model::Values> values{};  // block name -> output port name -> value, for every step that ran
  std::string gated{};                            // the block at which execution stopped; empty when all ran

  friend bool operator==(const Result&, const Result&) = default;
};

// `Execute`'s outcome: on failure `error` is set and `result` holds what was
// computed before the failing step.
struct Executed {
  Result result{};
  std::optional<Error> error{};
};

// The outcome of one example test.
struct TestResult {
  std::string block{};   // the block whose test this is
  std::string name{};    // the test case's name
  bool pass = false;     // the body ran and every expected output matched
  std::string detail{};  // the body's error, or the first mismatch; empty when passed

  friend bool operator==(const TestResult&, const TestResult&) = default;
};

// JSON forms. Result: flow, values (block names ascending, each record's
// keys ascending), gated (left out when empty). TestResult: block, name,
// pass, detail (left out when empty).
[[nodiscard]] Json ToJSON(const Result& r);
[[nodiscard]] Json ToJSON(const TestResult& t);
[[nodiscard]] Json ToJSON(const std::vector<TestResult>& ts);

// Runs `plan` over the blocks of `flow` up to the first gated step. Step
// failures read "<block>: <body's message>", "<block>.<input>: <pull
// failure>", "<block>: plan step has no block in the flow" and
// "<block>: body produced no value for declared output %q".
[[nodiscard]] Executed Execute(const schema::Flow& flow, const plan::Plan& plan);

// Runs each test case of `block` against its body, in order: the test's
// `in` is the input record, and each key of `expect` must be in the output
// with a byte-identical canonical JSON encoding (sorted keys, shortest
// numbers, so 2 equals 2.0). Never fails as a whole.
[[nodiscard]] std::vector<TestResult> RunTests(const schema::Block& block);

// How `Plain` writes a whole number held as an integer (a number that was
// decoded from JSON or written as a real is always a real).
enum class Whole {
  // As the real it stands for: 1000000 reads 1e+06 (the flows' builtins,
  // where every number is a real).
  kAsReal,
  // In decimal: 1000000 reads 1000000 (durable runs' templates, where a
  // handler's whole number keeps its digits while it is in memory).
  kDecimal,
};

// The plain text form of a value, as the template and filter builtins use
// it: text unchanged, numbers as Go's %v (1e+06, 1e-05), "<nil>" for null,
// lists "[a b]", records "map[k:v]" with keys ascending. `whole` says how
// integers inside are written.
[[nodiscard]] std::string Plain(const Json& v, Whole whole = Whole::kAsReal);

}  // namespace qvl::run
