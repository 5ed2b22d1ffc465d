/*
 * Turns a command line into one handler call: Run picks the handler by the first word, passes it
 * the streams in an Env, and turns the returned Result into an exit code and an error message.
 * Flow words load their file through LoadFlow, and `plan` and `run` add the lane and policy tables
 * before PlanOf builds the plan. Graph words other than `demo` take their graph from standard
 * input through ReadGraph. Input is parsed and then checked against its laws before a handler
 * works on it. Nothing is kept between calls; what the steps share travels in Env and in their
 * arguments.
 */
#include "core/cli/cli.hpp"

#include <algorithm>
#include <array>
#include <iterator>
#include <istream>
#include <map>
#include <optional>
#include <ostream>
#include <sstream>
#include <utility>

#include <fmt/format.h>

#include "core/cache/cache.hpp"
#include "core/cas/cas.hpp"
#include "core/cli/fixtures.hpp"
#include "core/demo/demo.hpp"
#include "core/lane/lane.hpp"
#include "core/model/model.hpp"
#include "core/plan/plan.hpp"
#include "core/resolve/resolve.hpp"
#include "core/run/run.hpp"
#include "core/schema/laws.hpp"
#include "core/schema/schema.hpp"
#include "platform/base/files.hpp"
#include "platform/base/text.hpp"
#include "platform/base/version.hpp"
#include "platform/flag/flag.hpp"

namespace qvl::cli {
namespace {

using base::Json;

// What every word handler receives.
struct Env {
  std::string name;
  // The streams are borrowed from Run's caller, so an Env must not outlive that call.
  std::istream& in;
  std::ostream& out;
  std::ostream& err;
};

using Handler = Result<> (*)(const Env&, const std::vector<std::string>&);

// The usage text: {0} is the program name, {1} the version.
constexpr std::string_view kUsage =
    "{0} — the Quorvel engine v0 ({1})\n"
    "\n"
    "two document kinds, two command families:\n"
    "\n"
    "flows — a named chain to execute (see src/core/examples/*.flow.json|yaml):\n"
    "  {0} validate <flow>         check the flow against the v0 laws\n"
    "  {0} plan     [-policy <table>] [-lanes <table>] <flow>\n"
    "                             print the wiring plan; every effect step carries\n"
    "                             its decision (run / gated / denied) and reason, and\n"
    "                             with -lanes, where it would run and what leaves\n"
    "  {0} run      [-policy <table>] [-lanes <table>] <flow>\n"
    "                             execute the pure prefix, stop at the first gate\n"
    "  {0} test     <flow>         run the unit tests the flow's blocks carry\n"
    "\n"
    "a policy table is YAML/JSON mapping capability → run|gate|deny; no rule for\n"
    "a declared capability means gate (default-closed), a rule for an undeclared\n"
    "capability fails loud (see docs/EXECUTION_MODEL.md and examples/*.policy.yaml)\n"
    "\n"
    "block graphs — contract entities (the demo/fixtures shape, NOT a flow):\n"
    "  {0} demo                    print the canonical quote-pipeline block graph\n"
    "  {0} resolve                 read a block graph on stdin, print its wirings\n"
    "  {0} hash                    read a block graph on stdin, print each block's\n"
    "                             content hash (sha256 of name-free content, Merkle)\n"
    "  {0} cache                   read a block graph on stdin, print what may be\n"
    "                             reused: memo (proven) / attempt / record, and which\n"
    "                             non-deterministic block unsettles each value\n"
    "  {0} privacy  [-lanes <table>]\n"
    "                             read a block graph on stdin, print where each block\n"
    "                             would run: local / leaves (and where to) /\n"
    "                             undecided\n"
    "  {0} fixtures -dir <path>\n"
    "                             write golden fixtures: block graphs\n"
    "\n"
    "  {0} version                 print the version\n"
    "  {0} help                    print this\n"
    "\n"
    "start here:  {0} run examples/hello.flow.yaml\n"
    "pair demo:   {0} demo | {0} resolve\n"
    "hashes:      {0} demo | {0} hash\n"
;

// Shared by the flow words and `privacy`, so both flag lists describe -lanes in the same words.
constexpr std::string_view kLanesHelp = "lane table (YAML/JSON): which executors exist and what each covers";
constexpr std::string_view kPolicyHelp = "policy table (YAML/JSON): capability \u2192 run|gate|deny";

// fmt::runtime moves the check of the format string from compile time to this call: a stray brace
// in kUsage would throw here, and a literal brace has to be doubled.
std::string UsageText(std::string_view name) {
  return fmt::format(fmt::runtime(kUsage), name, base::BuildID());
}

// Takes finished text, so braces in a path or in a nested message are not read as placeholders.
Error Plain(std::string msg) { return Error(std::move(msg)); }

// The match is case-sensitive: "table.yaml" is YAML, "table.YAML" is not.
bool IsYAMLPath(std::string_view path) { return path.ends_with(".yaml") || path.ends_with(".yml"); }

// The issues as text: "  path: message" each, joined by line breaks.
std::string IndentIssues(const std::vector<schema::Issue>& issues) {
  std::vector<std::string> lines;
  lines.reserve(issues.size());
  for (const schema::Issue& i : issues) lines.push_back("  " + i.String());
  // No break after the last issue, since the text ends an error message and Run adds the newline.
  return base::Join(lines, "\n");
}

// Whether the bytes are one JSON object holding both "id" and "blocks": the
// shape of a block graph, which people hand to the flow words by mistake.
bool GraphShaped(std::string_view bytes) {
  // Unmarshal reads JSON, so a graph written as YAML gives false and the caller keeps the parser's
  // own message.
  auto v = base::Unmarshal(bytes);
  return v && v->is_object() && v->contains("id") && v->contains("blocks");
}

// Reads `in` as far as its first JSON value needs: to the bracket that
// closes a first object or list, to the end for a first scalar, and no
// further than the first byte that can begin no value at all. Only the
// first value is decoded, so what follows it is never needed, and an
// input that never ends (/dev/zero, `yes`) is not read for ever.
Result<std::string> ReadFirstValue(std::istream& in) {
  std::string data;
  // A container ends where its brackets balance. A scalar is not scanned for an end, so once one
  // has begun the bytes are just gathered until the input stops.
  enum class Seen { kNothing, kContainer, kScalar } seen = Seen::kNothing;
  // The scan state lives outside the read loop because a string, or even an escape pair, may
  // straddle two chunks.
  int depth = 0;
  bool in_string = false;
  bool escaped = false;
  std::array<char, 16384> buf{};
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    // A short last read sets the stream's fail bit yet still delivers bytes, so the count and not
    // the stream's state says whether there is something to scan.
    const auto got = static_cast<size_t>(in.gcount());
    if (got == 0) break;
    // Scanning resumes at the bytes just appended, so earlier chunks are not gone over again.
    const size_t from = data.size();
    data.append(buf.data(), got);
    if (seen == Seen::kScalar) continue;
    for (size_t i = from; i < data.size(); ++i) {
      const char c = data[i];
      if (seen == Seen::kNothing) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
        if (c == '{' || c == '[') {
          seen = Seen::kContainer;
          depth = 1;
          continue;
        }
        if (c == '"' || c == '-' || (c >= '0' && c <= '9') || c == 't' || c == 'f' || c == 'n') {
          seen = Seen::kScalar;
          // Leaves the scan of this chunk only; the outer loop goes on reading to the end of the
          // input.
          break;
        }
        // The offending byte is kept so that the decoder can name it: an endless run of 'y' comes
        // back as the single byte "y".
        data.resize(i + 1);
        return data;
      }
      // Brackets inside a string do not count. In [{"x": "]}"}] the depth goes 1, 2, stays 2
      // through the quoted "]}", and then falls to 1 and 0 on the last two bytes.
      if (in_string) {
        if (escaped) {
          // The character after a backslash is passed over, so an escaped quote does not end the
          // string and an escaped backslash does not escape what follows it.
          escaped = false;
        } else if (c == '\\') {
          escaped = true;
        } else if (c == '"') {
          in_string = false;
        }
      } else if (c == '"') {
        in_string = true;
      } else if (c == '{' || c == '[') {
        ++depth;
      } else if ((c == '}' || c == ']') && --depth == 0) {
        // One count serves both bracket kinds, so a mismatch such as "[}" also ends the scan here
        // and is left for the decoder to refuse. The rest of the chunk is cut off.
        data.resize(i + 1);
        return data;
      }
    }
  }
  // The bad bit marks a failed read; a plain end of input does not set it. Empty or cut-off input
  // is therefore returned as it is, and the decoder reports it.
  if (in.bad()) return Failf("read standard input: I/O error");
  return data;
}

// Returns a flow that has parsed and passed schema::Validate, so callers need no law check of
// their own. The word count, the file, the parser and the laws are tried in that order, and the
// first to fail gives the error.
Result<schema::Flow> LoadFlow(const Env& env, const std::vector<std::string>& words) {
  // Flags must be gone by now: "p.json -policy x" arrives as three words and is refused.
  if (words.size() != 1) return Fail(Plain("expected exactly one flow file"));
  const std::string& path = words[0];
  auto bytes = base::ReadFile(path);
  if (!bytes) return Fail(bytes.error());
  auto flow = schema::ParseFile(path, *bytes);
  if (!flow) {
    // The shape is looked at after the parse has failed, so it changes the message and not the
    // outcome.
    if (!GraphShaped(*bytes)) return Fail(flow.error());
    return Fail(Plain(fmt::format(
        "{0}\n  {1} is a BLOCK GRAPH (the shape `{2} demo` prints), not a flow \u2014\n"
        "  graphs pair with `{2} resolve` (try: {2} demo | {2} resolve);\n"
        "  flows for validate/plan/run live in src/core/examples/*.flow.*",
        flow.error().Message(), path, env.name)));
  }
  if (auto issues = schema::Validate(*flow); !issues.empty()) {
    return Fail(Plain("flow violates the v0 laws:\n" + IndentIssues(issues)));
  }
  // The flow sits inside the local Result, so without the move this return would copy it.
  return std::move(*flow);
}

// No path gives an empty registry and not an error. A caller that must tell "no table" from "a
// table without lanes" has to look at the path itself, as LoadFlowWithTables does.
Result<lane::Registry> LoadLanes(const std::string& path) {
  if (path.empty()) return lane::Registry{};
  auto bytes = base::ReadFile(path);
  if (!bytes) return Fail(bytes.error());
  std::string doc = std::move(*bytes);
  // YAML is turned into JSON text first, so one parser and one law check serve both formats.
  if (IsYAMLPath(path)) {
    auto json = schema::NormaliseYAML(doc);
    if (!json) {
      // A too-large error gets the path put in front of it; other messages are passed on as they
      // come.
      std::string where = Is(json.error(), ErrTooLarge) ? path + ": " : "";
      return Fail(Plain("lane table does not parse: " + where + json.error().Message()));
    }
    doc = std::move(*json);
  }
  auto table = lane::ParseRegistry(doc);
  if (!table) return Fail(table.error());
  if (auto problems = lane::ValidateRegistry(*table); !problems.empty()) {
    return Fail(Plain("lane table violates its laws:\n  " + base::Join(problems, "\n  ")));
  }
  return std::move(*table);
}

// The words that read a graph share this path and so its error texts. It consumes env.in, so a
// second call would start behind what the first one took.
Result<model::BlockGraph> ReadGraph(const Env& env) {
  auto data = ReadFirstValue(env.in);
  if (!data) return Fail(data.error());
  auto graph = model::DecodeGraph(*data);
  if (!graph) return Fail(Plain("graph does not parse: " + graph.error().Message()));
  if (auto issues = schema::ValidateGraph(*graph); !issues.empty()) {
    return Fail(Plain("graph violates the v0 laws:\n" + IndentIssues(issues)));
  }
  return std::move(*graph);
}

// A flag set of the engine: complaints and the flag list go to stderr.
flag::FlagSet Flags(std::string name, const Env& env) {
  // The name heads the flag list, as in "Usage of flow:".
  flag::FlagSet fs(std::move(name));
  fs.SetOutput(env.err);
  return fs;
}

// A flow with the tables `plan` and `run` work under.
struct FlowWithTables {
  schema::Flow flow;
  // Unset when -policy was not given.
  std::optional<schema::Policy> policy;
  // Unset when -lanes was not given, which differs from a table without lanes: the latter makes
  // the plan print a NO LANE line for an effect's need.
  std::optional<std::vector<lane::Offer>> offers;
  lane::Preference pref;
};

// Loads in the order flags, flow, lanes, policy, and stops at the first failure, so a handler has
// printed no plan when this fails. The set is named "flow" for both `plan` and `run`.
Result<FlowWithTables> LoadFlowWithTables(const Env& env, const std::vector<std::string>& words) {
  flag::FlagSet fs = Flags("flow", env);
  std::string* policy_path = fs.String("policy", "", std::string(kPolicyHelp));
  std::string* lanes_path = fs.String("lanes", "", std::string(kLanesHelp));
  if (auto r = fs.Parse(words); !r) return Fail(r.error());

  FlowWithTables t;
  // Parse has to come first: Args() is what it leaves behind the flags, and LoadFlow wants exactly
  // one word there.
  auto flow = LoadFlow(env, fs.Args());
  if (!flow) return Fail(flow.error());
  t.flow = std::move(*flow);

  auto table = LoadLanes(*lanes_path);
  if (!table) return Fail(table.error());
  // The table is loaded either way, but the offers are set for a given path alone; this keeps "no
  // table" apart from "an empty table".
  if (!lanes_path->empty()) {
    t.offers = std::vector<lane::Offer>(table->lanes.begin(), table->lanes.end());
    t.pref = table->Preference();
  }

  if (!policy_path->empty()) {
    auto bytes = base::ReadFile(*policy_path);
    if (!bytes) return Fail(bytes.error());
    auto policy = schema::ParsePolicyFile(*policy_path, *bytes);
    if (!policy) return Fail(policy.error());
    // Checks the table by itself. A rule for a capability that no block declares passes here and
    // is refused by planning, which has the flow to compare it with.
    if (auto issues = schema::ValidatePolicy(policy->name, policy->rules); !issues.empty()) {
      return Fail(Plain("policy violates the v0 laws:\n" + IndentIssues(issues)));
    }
    t.policy = std::move(*policy);
  }
  return t;
}

// Hands over pointers into `t`, with nullptr for a table that was not given. A planning failure
// comes back in the `error` field beside the plan, so callers must look at that field before they
// execute anything.
plan::Planned PlanOf(const FlowWithTables& t) {
  return plan::BuildWith(t.flow, t.policy ? &*t.policy : nullptr, t.offers ? &*t.offers : nullptr, t.pref);
}

// Step lines spend 12 columns before the block name (2 blanks, the diamond, a blank, and 8 for the
// padded blade), so 13 blanks set the details one column further in.
constexpr std::string_view kDetail = "             ";  // 13 spaces

// Prints the steps in plan order. It is also given plans that ended in an error, and then shows
// what they hold, which may be the head line alone.
void PrintPlan(std::ostream& out, const plan::Plan& p) {
  out << "plan: " << p.flow << "\n";
  for (const plan::Step& s : p.steps) {
    if (s.blade == "effect") {
      out << fmt::format("  \u25c6 effect  {} \u2014 {}: {}\n", s.block, s.decision, s.reason);
    } else {
      out << fmt::format("  \u25c7 pure    {}\n", s.block);
    }
    for (const resolve::Match& m : s.wiring.matches) {
      // A match from block "who" with the path "name" prints as "who.name".
      out << fmt::format("{}{} \u2190 {}.{} : {}\n", kDetail, m.input, m.from, base::Join(m.path, "."), m.type);
    }
    for (const resolve::Gap& g : s.wiring.gaps) {
      out << fmt::format("{}{} : {} \u2014 UNRESOLVED: {}\n", kDetail, g.input, g.type, g.reason);
    }
    // A settled memo is the plain case and gets no line. An unsettled memo still prints, so the
    // reader learns why its value may not be a fixed one.
    if (!(s.cache.verdict == cache::kMemo && s.cache.settled)) {
      out << fmt::format("{}cache: {} \u2014 {}\n", kDetail, s.cache.verdict, s.cache.reason);
    }
    for (const lane::Placement& pl : s.placements) {
      // Tested first because an unplaced need has a reason to show but no lane.
      if (!pl.placed) {
        out << fmt::format("{}lane: {} \u2014 NO LANE: {}\n", kDetail, pl.need.String(), pl.reason);
      } else if (pl.egress) {
        out << fmt::format("{}lane: {} \u2192 {} \u2014 LEAVES THIS MACHINE ({})\n", kDetail, pl.need.String(),
                           pl.lane, pl.where);
      } else {
        out << fmt::format("{}lane: {} \u2192 {} \u2014 stays on this machine\n", kDetail, pl.need.String(), pl.lane);
      }
    }
  }
}

// Prints the values in the plan's order, then how the run ended: at a gated step, or at the end of
// the flow.
void PrintExecution(std::ostream& out, const plan::Plan& p, const run::Result& r) {
  for (const plan::Step& s : p.steps) {
    auto it = r.values.find(s.block);
    // A step without a value marks the end of the executed prefix, so the steps behind it are not
    // looked at.
    if (it == r.values.end()) break;
    // Keys are sorted so that the text does not depend on the order in which a value's fields are
    // held.
    out << fmt::format("  \u25c7 {} \u2192 {}\n", s.block, base::Marshal(base::SortKeys(model::ToJSON(it->second))));
  }
  if (!r.gated.empty()) {
    // The result names the gated block and nothing more, so its decision and reason are looked up
    // in the plan.
    auto step = std::find_if(p.steps.begin(), p.steps.end(), [&](const plan::Step& s) { return s.block == r.gated; });
    // An approved effect is not carried out either; the line differs from a gated one so that the
    // approval is seen to have been read.
    if (step != p.steps.end() && step->decision == plan::kRun) {
      out << fmt::format("  \u25c6 {} \u2014 approved ({}) \u2014 v0 has no effect lane, stopping\n", r.gated,
                         step->reason);
    } else if (step != p.steps.end()) {
      out << fmt::format("  \u25c6 {} \u2014 {}: {}\n", r.gated, step->decision, step->reason);
    } else {
      out << fmt::format("  \u25c6 {}\n", r.gated);
    }
    // Leaves before the closing line, which is meant for a flow without a gate.
    return;
  }
  out << "  done \u2014 flow is pure end to end\n";
}

// LoadFlow does the checking; to get past it means that the laws hold. No flags are parsed, so a
// flag counts as a file name.
Result<> CmdValidate(const Env& env, const std::vector<std::string>& words) {
  auto flow = LoadFlow(env, words);
  if (!flow) return Fail(flow.error());
  env.out << fmt::format("ok: {} \u2014 {} blocks, laws hold\n", flow->name, flow->blocks.size());
  return Ok();
}

Result<> CmdPlan(const Env& env, const std::vector<std::string>& words) {
  auto t = LoadFlowWithTables(env, words);
  if (!t) return Fail(t.error());
  plan::Planned planned = PlanOf(*t);
  // Printed before the error is looked at: with unresolved seams the steps show which inputs lack
  // a producer, and the word then fails.
  PrintPlan(env.out, planned.plan);
  if (planned.error) return Fail(*planned.error);
  return Ok();
}

Result<> CmdRun(const Env& env, const std::vector<std::string>& words) {
  auto t = LoadFlowWithTables(env, words);
  if (!t) return Fail(t.error());
  plan::Planned planned = PlanOf(*t);
  // A plan with an error is not executed. It is printed instead, so `run` shows the same text as
  // `plan` does.
  if (planned.error) {
    PrintPlan(env.out, planned.plan);
    return Fail(*planned.error);
  }
  run::Executed x = run::Execute(t->flow, planned.plan);
  // Returns before any printing, so values computed ahead of the failure are not shown.
  if (x.error) return Fail(*x.error);
  PrintExecution(env.out, planned.plan, x.result);
  return Ok();
}

Result<> CmdTest(const Env& env, const std::vector<std::string>& words) {
  auto flow = LoadFlow(env, words);
  if (!flow) return Fail(flow.error());
  int passed = 0;
  int failed = 0;
  for (const schema::Block& b : flow->blocks) {
    // A failed test does not end the loop, so the tally covers the tests of every block.
    for (const run::TestResult& r : run::RunTests(b)) {
      if (r.pass) {
        ++passed;
        env.out << fmt::format("  \u2713 {} \u00b7 {}\n", r.block, r.name);
      } else {
        ++failed;
        env.out << fmt::format("  \u2717 {} \u00b7 {} \u2014 {}\n", r.block, r.name, r.detail);
      }
    }
  }
  // A flow without tests is a success with a line of its own, not "0 passed, 0 failed of 0".
  if (passed + failed == 0) {
    env.out << "  no tests declared\n";
    return Ok();
  }
  env.out << fmt::format("  {} passed, {} failed of {}\n", passed, failed, passed + failed);
  // Makes the exit code 1. With 2 passed and 1 failed, the tally goes to the output and "1 test(s)
  // failed" to the error stream.
  if (failed > 0) return Failf("{} test(s) failed", failed);
  return Ok();
}

Result<> CmdDemo(const Env& env, const std::vector<std::string>& /*words*/) {
  return WriteJSON(env.out, model::ToJSON(demo::QuotePipeline()));
}

Result<> CmdResolve(const Env& env, const std::vector<std::string>& /*words*/) {
  auto graph = ReadGraph(env);
  if (!graph) return Fail(graph.error());
  // Inputs without a producer are part of the answer, listed as gaps, and do not fail the word.
  return WriteJSON(env.out, resolve::ToJSON(resolve::ResolveGraph(*graph)));
}

// Appended in the map's (ascending) order: a graph of thousands of blocks
// costs no search per block.
Json HashMap(const std::map<std::string, std::string>& hashes) {
  Json j = Json::object();
  j.as_object().reserve(hashes.size());
  // The ids are map keys and so distinct; appending without a search cannot give the object the
  // same key twice.
  for (const auto& [id, h] : hashes) j.as_object().emplace_back(id, Json(h));
  return j;
}

Result<> CmdHash(const Env& env, const std::vector<std::string>& /*words*/) {
  auto graph = ReadGraph(env);
  if (!graph) return Fail(graph.error());
  auto hashed = cas::HashGraph(*graph);
  // Hashing can fail on a graph that passed the laws; the error is returned before anything is
  // written.
  if (!hashed) return Fail(hashed.error());
  return WriteJSON(env.out, HashMap(hashed->hashes));
}

Result<> CmdCache(const Env& env, const std::vector<std::string>& /*words*/) {
  auto graph = ReadGraph(env);
  if (!graph) return Fail(graph.error());
  auto verdicts = cache::Graph(*graph);
  if (!verdicts) return Fail(verdicts.error());
  return WriteJSON(env.out, cache::ToJSON(*verdicts));
}

Result<> CmdPrivacy(const Env& env, const std::vector<std::string>& words) {
  flag::FlagSet fs = Flags("privacy", env);
  std::string* lanes_path = fs.String("lanes", "", std::string(kLanesHelp));
  if (auto r = fs.Parse(words); !r) return Fail(r.error());
  // The graph first, so a bad graph is reported before a bad lane table.
  auto graph = ReadGraph(env);
  if (!graph) return Fail(graph.error());
  // Without -lanes this is an empty registry, and blocks that need a lane come out as undecided.
  auto table = LoadLanes(*lanes_path);
  if (!table) return Fail(table.error());
  const lane::Preference pref = table->Preference();
  const std::vector<lane::Offer> offers(table->lanes.begin(), table->lanes.end());
  return WriteJSON(env.out, lane::ToJSON(lane::Map(*graph, offers, pref.prefer, pref.denyEgress)));
}

Result<> CmdFixtures(const Env& env, const std::vector<std::string>& words) {
  flag::FlagSet fs = Flags("fixtures", env);
  std::string* dir = fs.String("dir", "", "output directory");
  std::string* kind = fs.String("kind", "blocks", "which fixture family to emit: blocks");
  if (auto r = fs.Parse(words); !r) return Fail(r.error());
  // Checked before the kind, so "-kind flows" without a directory is told about the directory.
  // Both checks stand before the first write, so a refused call creates nothing.
  if (dir->empty()) return Fail(Plain("fixtures: -dir is required"));
  if (*kind != "blocks") return Failf("fixtures: unknown -kind {} (want blocks)", base::Quote(*kind));
  if (auto r = EmitBlockFixtures(*dir); !r) return r;
  // The notice goes to the error stream, which leaves standard output empty.
  env.err << "block fixtures written to " << *dir << "\n";
  return Ok();
}

struct Command {
  std::string_view word;
  Handler handler;
};

// The command table, fixed for the life of the program.
constexpr Command kCommands[] = {
    {"validate", &CmdValidate}, {"plan", &CmdPlan},       {"run", &CmdRun},     {"test", &CmdTest},
    {"demo", &CmdDemo},         {"resolve", &CmdResolve}, {"hash", &CmdHash},   {"cache", &CmdCache},
    {"privacy", &CmdPrivacy},   {"fixtures", &CmdFixtures},
};

// Kept in step with kCommands by hand: Run dispatches on the table while CommandWords returns this
// list, so a word added to one alone would run unlisted or be listed but unknown.
constexpr std::string_view kWords[] = {"validate", "plan", "run",   "test",    "demo",
                                       "resolve",  "hash", "cache", "privacy", "fixtures"};

// Exact matches; "-v" is not among them and is answered as an unknown command.
bool IsVersionWord(std::string_view w) { return w == "-V" || w == "version" || w == "-version" || w == "--version"; }

}  // namespace

std::span<const std::string_view> CommandWords() { return kWords; }

std::string Usage(std::string_view name) { return UsageText(name.empty() ? kDefaultName : name); }

Result<std::string> EncodeJSON(const base::Json& v) {
  // The checked form reports a value that JSON cannot hold, such as NaN, as an error.
  auto text = base::MarshalChecked(v, base::MarshalOptions{.escape_html = true, .indent = 2});
  if (!text) return Fail(text.error());
  *text += '\n';
  return text;
}

Result<> WriteJSON(std::ostream& out, const base::Json& v) {
  // The whole text is made before the stream is touched, so an encoding error leaves no half
  // document behind.
  auto text = EncodeJSON(v);
  if (!text) return Fail(text.error());
  // Flushed here: a stream that buffers (standard output does) takes the
  // bytes without a word and fails only when they leave, so without the
  // flush a full disk or a closed output read as success.
  out << *text << std::flush;
  // Stream error bits stay set, so an output that had failed before this call is reported too.
  if (!out) return Failf("write: I/O error");
  return Ok();
}

Result<> WriteFile(const std::string& path, const base::Json& v) {
  // An encoding error returns before the file is touched, so an existing file keeps its content.
  auto text = EncodeJSON(v);
  if (!text) return Fail(text.error());
  return base::WriteFileAtomic(path, *text, 0644);
}

int Run(std::string_view name, const std::vector<std::string>& words, std::istream& in, std::ostream& out,
        std::ostream& err) {
  const Env env{.name = std::string(name.empty() ? kDefaultName : name), .in = in, .out = out, .err = err};
  if (words.empty()) {
    // A missing word is an error, so the usage text goes to the error stream; the help words send
    // the same text to the output with code 0.
    err << UsageText(env.name);
    return 2;
  }
  const std::string& first = words[0];
  // The version and help words are tested before the command table, and whatever follows them is
  // ignored.
  if (IsVersionWord(first)) {
    out << env.name << " " << base::BuildID() << "\n";
    return 0;
  }
  if (flag::IsHelpWord(first)) {
    out << UsageText(env.name);
    return 0;
  }
  for (const Command& c : kCommands) {
    if (c.word != first) continue;
    // `words` is not empty here, so begin() + 1 is valid; for a lone word it equals end() and the
    // handler gets an empty list.
    Result<> r = c.handler(env, std::vector<std::string>(words.begin() + 1, words.end()));
    // Flushed before the message is written, so a plan printed ahead of its failure also appears
    // ahead of it when both streams end in the same place.
    out.flush();
    if (r) return 0;
    err << env.name << ": " << r.error().Message() << "\n";
    return 1;
  }
  err << fmt::format("{}: unknown command {}\n\n", env.name, base::Quote(first));
  err << UsageText(env.name);
  return 2;
}

}  // namespace qvl::cli
