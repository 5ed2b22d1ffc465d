/*
 * Runs the steps of a plan in order and keeps what each block produced under the block's name, so
 * that later steps can pull their inputs from it by path. Each step gathers its inputs, hands them
 * to one of five builtins and stores only the declared outputs. A module builtin builds a flow of
 * its own, plans it and goes through the same execution again, so modules can nest. Failures
 * travel back as error values that gain the block or module name on the way up. A gated step ends
 * the run early without an error. Block tests call the builtins directly, with no plan.
 */
#include "core/run/run.hpp"

#include <fmt/format.h>

#include <iterator>
#include <map>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/model/list_json.hpp"
#include "platform/base/json_fields.hpp"
#include "platform/base/text.hpp"

namespace qvl::run {
namespace {

using model::Values;
using Record = Values;

// Null means either that the block has no body or that the argument is absent; callers treat both
// alike. The pointer refers into the block, so it lasts no longer than the block's arguments do.
const Json* Arg(const schema::Block& block, std::string_view name) {
  if (!block.body) return nullptr;
  auto it = block.body->args.find(std::string(name));
  return it == block.body->args.end() ? nullptr : &it->second;
}

// Needs an object: both callers check is_object() first. Should a name come twice, the later value
// wins.
Record FromObject(const Json& obj) {
  Record r;
  for (const auto& [name, member] : obj.items()) r[name] = member;
  return r;
}

// A record's keys come sorted and once each: appended, never searched for.
Json ToObject(const Record& r) {
  Json j = Json::object();
  j.as_object().reserve(r.size());
  for (const auto& [k, v] : r) j.as_object().emplace_back(k, v);
  return j;
}

// The canonical encoding of test values: keys ascending at every depth,
// shortest numbers, no spaces, <, > and & escaped.
std::string Encode(const Json& v) { return base::Marshal(base::SortKeys(v)); }

// --- builtins ---------------------------------------------------------------

// The answer of a builtin with one declared output: `v` under its name.
Record onlyOutput(const schema::Block& block, Json v) {
  // Reads out[0] unchecked, so a caller must first have made sure that the block declares exactly
  // one output, as Filter and Template do.
  Record out;
  out[block.out[0].name] = std::move(v);
  return out;
}

// Ignores the inputs of the step and returns the members of `value` as they are. Whether they
// cover the declared outputs is checked later, in ExecuteIn.
qvl::Result<Record> Const(const schema::Block& block) {
  const Json* value = Arg(block, "value");
  if (value == nullptr || !value->is_object()) return Failf("const: args.value must be an object of output values");
  return FromObject(*value);
}

// Keeps the list items whose `field` has the same plain text as `equals`. Since texts are compared
// and not JSON values, the number 1 and the string "1" count as equal.
qvl::Result<Record> Filter(const Record& in, const schema::Block& block) {
  const Json* list = Arg(block, "list");
  if (list == nullptr || !list->is_string()) return Failf("filter: args.list must name a list input");
  const Json* field = Arg(block, "field");
  if (field == nullptr || !field->is_string()) return Failf("filter: args.field must be a string");
  const Json* equals = Arg(block, "equals");
  if (equals == nullptr) return Failf("filter: args.equals is required");
  // The argument holds the name of an input, not the list itself; the items come from the value
  // wired to that input.
  const std::string list_name = list->as_string();
  auto input = in.find(list_name);
  if (input == in.end() || !input->second.is_array()) {
    return Failf("filter: input {} is not a list", base::Quote(list_name));
  }
  if (block.out.size() != 1) return Failf("filter: block must declare exactly one output");
  const std::string key = field->as_string();
  const std::string want = Plain(*equals);
  Json kept = Json::array();
  for (const Json& item : input->second.as_array()) {
    if (!item.is_object()) return Failf("filter: list items must be records");
    auto f = item.find(key);
    // An item without the field is treated as if it held null, so `equals` null selects those
    // items too.
    const std::string got = f == nullptr ? Plain(Json(nullptr)) : Plain(*f);
    if (got == want) kept.push_back(item);
  }
  return onlyOutput(block, std::move(kept));
}

qvl::Result<Record> Template(const Record& in, const schema::Block& block) {
  const Json* tmpl = Arg(block, "template");
  if (tmpl == nullptr || !tmpl->is_string()) return Failf("template: args.template must be a string");
  if (block.out.size() != 1 || block.out[0].type != "string") {
    return Failf("template: block must declare exactly one string output");
  }
  const std::string& t = tmpl->as_string();
  std::string filled;
  // Remembers the first placeholder without an input. The scan goes on regardless, and the failure
  // is reported once the whole text has been read.
  std::optional<std::string> unfilled;
  size_t i = 0;
  while (i < t.size()) {
    // A placeholder is "{", one or more ASCII letters, digits or "_", "}".
    if (t[i] == '{') {
      // `j` stops at the first byte that cannot be in a name. In "Hi {name}!" the brace is at i =
      // 3 and j stops at 8, so the name is the 4 bytes from 4 and the scan resumes at 9. For "{}"
      // j equals i + 1, and for "{a b}" it stops at the space; both are copied as ordinary text.
      size_t j = i + 1;
      while (j < t.size() && base::IsWordByte(t[j])) ++j;
      if (j > i + 1 && j < t.size() && t[j] == '}') {
        std::string name = t.substr(i + 1, j - i - 1);
        if (auto v = in.find(name); v != in.end()) {
          filled += Plain(v->second);
        } else {
          if (!unfilled) unfilled = name;
          filled.append(t, i, j - i + 1);
        }
        // Continues behind the closing brace of the template, so a filled-in value that itself
        // contains "{x}" is not expanded again.
        i = j + 1;
        continue;
      }
    }
    filled += t[i];
    ++i;
  }
  if (unfilled) return Failf("template: unfilled placeholder {{{}}}", *unfilled);
  return onlyOutput(block, std::move(filled));
}

// Builds each output as a copy of a whole input under another name: the map {"total": "sum"} gives
// output total the value of input sum. Several outputs may name the same input.
qvl::Result<Record> Transform(const Record& in, const schema::Block& block) {
  const Json* map = Arg(block, "map");
  if (map == nullptr || !map->is_object()) return Failf("transform: args.map must be an object {{output: input}}");
  // Entries in ascending key order, so the entry a message names is fixed.
  Record entries = FromObject(*map);
  Record out;
  for (const auto& [key, value] : entries) {
    if (!value.is_string()) return Failf("transform: map.{} must name an input", key);
    const std::string name = value.as_string();
    auto v = in.find(name);
    if (v == in.end()) return Failf("transform: input {} not wired", base::Quote(name));
    out[key] = v->second;
  }
  return out;
}

// Declared ahead because the calls form a circle: Invoke runs a module, the module executes its
// inner flow, and that invokes each inner block.
template <class B>
qvl::Result<Record> Invoke(const Record& in, B& block);

// Runs `plan` over `flow`. A flow that a module decoded for its own run
// (`F` not const) gives each module block's inner flow up to that block's
// run rather than having it copied, where the block is run once (its name
// is no other block's): each level of nested modules then holds its own
// flow only, not a copy of every level below it as well.
template <class F>
Executed ExecuteIn(F& flow, const plan::Plan& plan);

// Fills each declared output of a module from the one inner block that has an output of that name;
// the type plays no part. Every inner block counts, not just the last, so two blocks that both
// produce total make total ambiguous.
qvl::Result<Record> ProjectOutputs(const Result& inner, const schema::Block& block) {
  Record out;
  for (const auto& port : block.out) {
    const Json* found = nullptr;
    int producers = 0;
    for (const auto& [name, record] : inner.values) {
      // The block that carries the module's inputs is left out, so an input does not become an
      // output merely by sharing its name, nor does it make one ambiguous.
      if (name == kModuleInputs) continue;
      if (auto v = record.find(port.name); v != record.end()) {
        ++producers;
        found = &v->second;
      }
    }
    if (producers > 1) {
      return Failf("module {}: output {} is ambiguous — two inner blocks produce it", block.name,
                   base::Quote(port.name));
    }
    if (producers == 0)
      return Failf("module {}: no inner block produces output {}", block.name, base::Quote(port.name));
    out[port.name] = *found;
  }
  return out;
}

// `block` not const: a block of a module's own flow, run once, whose
// inner flow is taken apart rather than copied and normalised again (see
// ExecuteIn and schema::TakeSubFlow).
template <class B>
qvl::Result<Record> RunModule(const Record& in, B& block) {
  auto inner = [&] {
    auto it = block.body->args.find("flow");
    if (it == block.body->args.end()) return schema::SubFlow(Json(nullptr));
    if constexpr (std::is_const_v<B>) {
      return schema::SubFlow(it->second);
    } else {
      // After this the block's "flow" argument has been moved from and the block cannot be run
      // again, which is why ExecuteIn passes a non-const block only when its name is unique.
      return schema::TakeSubFlow(std::move(it->second));
    }
  }();
  if (!inner) return Fail(Wrap(inner.error(), "module"));

  // The module's inputs enter the inner flow as the outputs of an extra const block, so inner
  // blocks are wired to them by the ordinary seam rules and need no special case.
  schema::Block inputs;
  inputs.name = std::string(kModuleInputs);
  inputs.kind = "deterministic";
  inputs.blade = "pure";
  Json value = Json::object();
  for (const auto& port : block.in) {
    model::Port p = port;
    p.required = false;
    p.description.clear();
    inputs.out.push_back(std::move(p));
    auto v = in.find(port.name);
    // An unwired input becomes null instead of being left out: the extra block declares every
    // input as an output, and ExecuteIn fails when a declared output has no value.
    value[port.name] = v == in.end() ? Json(nullptr) : v->second;
  }
  inputs.body = schema::Body{.builtin = "const", .args = {{"value", std::move(value)}}};

  schema::Flow flow;
  flow.name = block.name + ".module";
  flow.blocks.reserve(inner->blocks.size() + 1);
  // Goes in before the inner blocks, because a flow resolves each block against the earlier ones
  // only.
  flow.blocks.push_back(std::move(inputs));
  for (auto& b : inner->blocks) flow.blocks.push_back(std::move(b));

  plan::Planned planned = plan::Build(flow);
  if (planned.error) return Fail(Wrapf(*planned.error, "module {}: subgraph does not resolve", block.name));
  // `flow` is a local that is not const, so modules nested in it are taken apart in their turn
  // instead of being copied.
  Executed x = ExecuteIn(flow, planned.plan);
  if (x.error) return Fail(Wrapf(*x.error, "module {}", block.name));
  // A gated step is no error to ExecuteIn, which simply stops there. For a module it has to become
  // one, since the steps behind it never ran and the outputs may be incomplete.
  if (!x.result.gated.empty()) {
    return Failf("module {}: inner block {} is an effect — a module is pure", block.name, base::Quote(x.result.gated));
  }
  return ProjectOutputs(x.result, block);
}

template <class B>
qvl::Result<Record> Invoke(const Record& in, B& block) {
  // A block without a body succeeds with an empty record as long as it promises no outputs.
  if (!block.body) {
    if (block.out.empty()) return Record{};
    return Failf("pure block declares outputs but has no body");
  }
  const std::string& b = block.body->builtin;
  if (b == "const") return Const(block);
  if (b == "filter") return Filter(in, block);
  if (b == "module") return RunModule(in, block);
  if (b == "template") return Template(in, block);
  if (b == "transform") return Transform(in, block);
  return Failf("unknown builtin {}", base::Quote(b));
}

// The value of `path` in the outputs of `producer`.
qvl::Result<const Json*> Pull(const std::map<std::string, Values>& values, const std::string& producer,
                              const std::vector<std::string>& path) {
  // The result points into `values` and copies nothing. For the path {customer, tier} the first
  // element picks the output customer of the producer, and each further one steps into a field of
  // the record reached so far.
  auto rec = values.find(producer);
  if (rec == values.end()) return Failf("producer {} has no values yet", producer);
  if (path.empty()) return Failf("producer {} emitted no output {}", producer, base::Quote(""));
  auto out = rec->second.find(path[0]);
  if (out == rec->second.end()) return Failf("producer {} emitted no output {}", producer, base::Quote(path[0]));
  const Json* v = &out->second;
  for (size_t i = 1; i < path.size(); ++i) {
    if (!v->is_object()) {
      return Failf("path {}: {} is not a record", base::Join(path, "."), base::Quote(path[i]));
    }
    auto f = v->find(path[i]);
    if (f == nullptr) return Failf("path {}: field {} missing", base::Join(path, "."), base::Quote(path[i]));
    v = &*f;
  }
  return v;
}

// Returns an empty string when all is as expected, else the first difference in key order. Only
// expected keys are looked at, so an additional output does not fail a test. Comparing the
// canonical encodings makes the order of keys inside records irrelevant.
std::string CompareExpected(const Values& expect, const Record& actual) {
  for (const auto& [key, want] : expect) {
    auto got = actual.find(key);
    if (got == actual.end()) return fmt::format("missing output {}", base::Quote(key));
    std::string w = Encode(want);
    std::string g = Encode(got->second);
    if (w != g) return fmt::format("output {}: want {}, got {}", base::Quote(key), w, g);
  }
  return "";
}

std::string PlainNumber(double d) { return base::FormatFloat(d, 'g', -1); }

}  // namespace

namespace {

// The text of a value that holds no other.
std::string PlainScalar(const Json& v, Whole whole) {
  switch (v.type()) {
    case Json::Type::kString:
      return v.as_string();
    case Json::Type::kBool:
      return v.as_bool() ? "true" : "false";
    case Json::Type::kNull:
      return "<nil>";
    case Json::Type::kInt:
      if (whole == Whole::kDecimal) return std::to_string(v.as_int());
      // Integers go through double here, so 3 and 3.0 give the same text. Beyond 2^53 not every
      // integer has a double of its own: 9007199254740993 turns into 9007199254740992 before it is
      // written. Whole::kDecimal avoids the conversion.
      return PlainNumber(static_cast<double>(v.as_int()));
    case Json::Type::kUint:
      if (whole == Whole::kDecimal) return std::to_string(v.as_uint());
      return PlainNumber(static_cast<double>(v.as_uint()));
    case Json::Type::kDouble:
      return PlainNumber(v.as_double());
    default:
      return base::Marshal(v);
  }
}

}  // namespace

std::string Plain(const Json& v, Whole whole) {
  // A value may nest as deep as the decoder allows: the walk keeps its own
  // list of what is still to write (a value, or text between values), last
  // first, instead of a stack frame per level.
  struct Next {
    const Json* value = nullptr;  // null: write `text`
    std::string text;
  };
  std::string out;
  std::vector<Next> todo{{&v, {}}};
  while (!todo.empty()) {
    Next next = std::move(todo.back());
    todo.pop_back();
    if (next.value == nullptr) {
      out += next.text;
      continue;
    }
    const Json& x = *next.value;
    if (x.is_array()) {
      out += "[";
      // What is pushed first is written last, so the closing bracket goes in ahead of the items
      // and the items go in backwards. For [1, 2] the pushes are "]", 2, " ", 1, which come off as
      // 1 2] after the opening bracket.
      todo.push_back({nullptr, "]"});
      const auto& items = x.as_array();
      for (size_t i = items.size(); i-- > 0;) {
        todo.push_back({&items[i], {}});
        if (i > 0) todo.push_back({nullptr, " "});
      }
    } else if (x.is_object()) {
      // Sorting by name makes the text independent of the order in which the members were stored:
      // {"b": 1, "a": 2} is written as map[a:2 b:1].
      std::map<std::string, const Json*> sorted;
      for (const auto& [name, member] : x.items()) sorted[name] = &member;
      out += "map[";
      todo.push_back({nullptr, "]"});
      for (auto it = sorted.rbegin(); it != sorted.rend(); ++it) {
        todo.push_back({it->second, {}});
        todo.push_back({nullptr, it->first + ":"});
        if (std::next(it) != sorted.rend()) todo.push_back({nullptr, " "});
      }
    } else {
      out += PlainScalar(x, whole);
    }
  }
  return out;
}

Json ToJSON(const Result& r) {
  Json j = Json::object();
  j["flow"] = r.flow;
  // The names come sorted and once each: appended, not looked up, so a
  // flow of thousands of blocks does not cost a search per block.
  Json values = Json::object();
  values.as_object().reserve(r.values.size());
  for (const auto& [name, rec] : r.values) values.as_object().emplace_back(name, base::SortKeys(ToObject(rec)));
  j["values"] = std::move(values);
  // The key is present only when the run stopped at a gated step, so a reader can tell a full run
  // from a halted one by it.
  if (!r.gated.empty()) j["gated"] = r.gated;
  return j;
}

constexpr auto kTestResultFields =
    base::JsonFields(base::Key("block", &TestResult::block), base::Key("name", &TestResult::name),
                     base::Key("pass", &TestResult::pass), base::OmitEmpty("detail", &TestResult::detail));
Json ToJSON(const TestResult& x) { return base::EncodeFields(x, kTestResultFields); }
Json ToJSON(const std::vector<TestResult>& xs) { return model::EncodeList(xs); }

namespace {

template <class F>
Executed ExecuteIn(F& flow, const plan::Plan& plan) {
  using Block = std::conditional_t<std::is_const_v<F>, const schema::Block, schema::Block>;
  Executed x;
  x.result.flow = flow.name;
  // When blocks share a name, the last one is found here; `named` counts them so that such a block
  // is not taken apart by the first of several runs.
  std::unordered_map<std::string, Block*> by_name;
  std::unordered_map<std::string, int> named;
  for (auto& b : flow.blocks) {
    by_name[b.name] = &b;
    ++named[b.name];
  }
  for (const plan::Step& step : plan.steps) {
    // Ends the whole run, not just this step: later steps do not run, and the result holds the
    // values of the steps before it plus the name of the gated block.
    if (step.gated) {
      x.result.gated = step.block;
      return x;
    }
    auto it = by_name.find(step.block);
    if (it == by_name.end()) {
      x.error = Errorf("{}: plan step has no block in the flow", step.block);
      return x;
    }
    Block& block = *it->second;
    Record in;
    for (const auto& m : step.wiring.matches) {
      auto v = Pull(x.result.values, m.from, m.path);
      if (!v) {
        x.error = Wrapf(v.error(), "{}.{}", step.block, m.input);
        return x;
      }
      // Copied, not moved, because a later step may read the same output and ProjectOutputs may
      // still need it.
      in[m.input] = **v;
    }
    // A block another shares its name with is run by each of their steps.
    auto out = named[step.block] == 1 ? Invoke(in, block) : Invoke(in, std::as_const(block));
    if (!out) {
      x.error = Wrap(out.error(), step.block);
      return x;
    }
    // Reduces the body's record to the declared outputs. Undeclared ones are dropped, so no later
    // step can come to depend on them, and a missing one is an error.
    Record kept;
    for (const auto& port : block.out) {
      auto v = out->find(port.name);
      if (v == out->end()) {
        x.error = Errorf("{}: body produced no value for declared output {}", step.block, base::Quote(port.name));
        return x;
      }
      kept[port.name] = std::move(v->second);
    }
    // Stored only after the step has fully succeeded, so a failed run still carries the complete
    // values of the steps before the failure and nothing of the failed one.
    x.result.values[step.block] = std::move(kept);
  }
  return x;
}

}  // namespace

// The const flow selects the variant that copies module flows, which leaves the caller's flow
// intact for another run.
Executed Execute(const schema::Flow& flow, const plan::Plan& plan) { return ExecuteIn(flow, plan); }

std::vector<TestResult> RunTests(const schema::Block& block) {
  std::vector<TestResult> results;
  results.reserve(block.tests.size());
  for (const auto& t : block.tests) {
    TestResult r{.block = block.name, .name = t.name, .pass = false, .detail = ""};
    // The block is const, so a module keeps its inner flow from one test to the next. Absent test
    // inputs count as none. The record is compared as the body returned it, without the reduction
    // to declared outputs that ExecuteIn makes.
    auto out = Invoke(t.in.value_or(Values{}), block);
    if (!out) {
      r.detail = out.error().Message();
    } else {
      r.detail = CompareExpected(t.expect.value_or(Values{}), *out);
    }
    // An empty detail is the only mark of success, so `detail` must be settled before this line.
    r.pass = r.detail.empty();
    results.push_back(std::move(r));
  }
  return results;
}

}  // namespace qvl::run
