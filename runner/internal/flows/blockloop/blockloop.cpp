/*
 * Turns a task into a tested JavaScript block on a repository's shelf, and finds and runs blocks
 * already there. Author asks a model for a draft, parseDraft reads it, and Verify takes it through
 * prepare, the sandbox and judgeTests before publishing; a refusal is described back to the model
 * for one more try. Candidates and Filter choose among blocks handed to them, while RunVerified
 * reads the shelf again and compares the body's hash with its receipt. What is wrong with a draft
 * travels as issues inside a successful Result; an error means the work could not be carried on.
 */
#include "runner/internal/flows/blockloop/blockloop.hpp"

#include <algorithm>
#include <map>

#include "core/model/list_json.hpp"
#include "core/model/strict.hpp"
#include "core/schema/laws.hpp"
#include "core/schema/schema.hpp"
#include "platform/base/json_fields.hpp"
#include "platform/base/json_map.hpp"
#include "platform/base/text.hpp"
#include "runner/internal/foundation/secretmask/secretmask.hpp"

namespace qvl::blockloop {

namespace {

using base::Json;

constexpr std::string_view kNoSandbox = "no javascript sandbox on this machine: verified blocks need `node` on PATH";
// AuthorSystem states the same number in its text, so the two have to change together.
constexpr int kMinTests = 2;
constexpr int kAuthorTokens = 8000;

// A value in the one form outputs are compared in: numbers as doubles,
// object keys ascending, compact.
std::string canonical(const Json& v) { return base::Marshal(model::strict::Normalise(v)); }

// An empty clock means the system's time; a caller can pass its own to fix the time written in
// receipts.
base::Time clockNow(const Clock& clock) { return clock ? clock() : base::Time::Now(); }

}  // namespace

// ---- records ----

Result<> Task::Validate() const {
  if (!blockwork::ValidName(id)) {
    return Fail(Errorf("task id must use only letters, digits, dots, hyphens or underscores"));
  }
  if (base::TrimSpace(description).empty()) return Fail(Errorf("task description is required"));
  if (outputs.empty()) return Fail(Errorf("a task must name at least one output"));
  // Holds input names only, so an input and an output may share a name.
  std::set<std::string> seen;
  for (const auto& in : inputs) {
    // The order matters: insert runs only once name and type are filled in, and its `second` is
    // false for a repeat. Inputs "a", "a" are refused at the second one.
    if (in.name.empty() || in.type.empty() || !seen.insert(in.name).second) {
      return Fail(Errorf("task input {} needs a unique name and a type", base::Quote(in.name)));
    }
  }
  for (const auto& out : outputs) {
    if (out.name.empty() || out.type.empty()) return Fail(Errorf("every task output needs a name and a type"));
  }
  return Ok();
}

// Carries over name and type only. The task's input values are dropped, since a port describes a
// slot and not its content.
std::vector<model::Port> Task::InputPorts() const {
  std::vector<model::Port> out;
  for (const auto& in : inputs) {
    model::Port p;
    p.name = in.name;
    p.type = in.type;
    out.push_back(std::move(p));
  }
  return out;
}

// detail is empty for a passing test, so a pass is encoded with just its name and result.
constexpr auto kTestVerdictFields =
    base::JsonFields(base::Key("name", &TestVerdict::name), base::Key("pass", &TestVerdict::pass),
                     base::OmitEmpty("detail", &TestVerdict::detail));
Json ToJSON(const TestVerdict& t) { return base::EncodeFields(t, kTestVerdictFields); }

// issues and tests are always written, so a refused verdict shows its reasons while the block, key
// and receipt stay out.
constexpr auto kVerdictFields =
    base::JsonFields(base::Key("verified", &Verdict::verified), base::OmitEmpty("name", &Verdict::name),
                     base::OmitEmpty("key", &Verdict::key), base::OmitEmpty("block", &Verdict::block),
                     base::OmitEmpty("receipt", &Verdict::receipt), base::Key("issues", &Verdict::issues),
                     base::Key("tests", &Verdict::tests));
Json ToJSON(const Verdict& v) { return base::EncodeFields(v, kVerdictFields); }

// block is the draft's id, not its definition, and is absent when the reply could not be read as a
// draft.
constexpr auto kAuthorAttemptFields =
    base::JsonFields(base::OmitEmpty("block", &AuthorAttempt::block), base::Key("issues", &AuthorAttempt::issues),
                     base::Key("tests", &AuthorAttempt::tests));
Json ToJSON(const AuthorAttempt& a) { return base::EncodeFields(a, kAuthorAttemptFields); }

constexpr auto kAuthoredFields =
    base::JsonFields(base::Key("verified", &Authored::verified), base::Key("model", &Authored::model),
                     base::OmitEmpty("key", &Authored::key), base::OmitEmpty("block", &Authored::block),
                     base::OmitEmpty("receipt", &Authored::receipt), base::Key("attempts", &Authored::attempts));
Json ToJSON(const Authored& a) { return base::EncodeFields(a, kAuthoredFields); }

Json ToJSON(const Ran& r) {
  return Json::object({{"name", r.name},
                       {"key", r.key},
                       {"outputs", model::ToJSON(r.outputs)},
                       {"receipt", blockwork::ToJSON(r.receipt)}});
}

// score is not encoded: it serves only to order the list. Candidates leaves fit unset, so its
// results carry no "fit" key.
constexpr auto kCandidateFields =
    base::JsonFields(base::Key("key", &Candidate::key), base::Key("id", &Candidate::id),
                     base::Key("name", &Candidate::name), base::OmitEmpty("description", &Candidate::description),
                     base::Key("inputs", &Candidate::inputs), base::Key("outputs", &Candidate::outputs),
                     base::Key("reuseCount", &Candidate::reuseCount), base::OmitEmpty("fit", &Candidate::fit));
Json ToJSON(const Candidate& c) { return base::EncodeFields(c, kCandidateFields); }

constexpr auto kTaskInputFields = base::JsonFields(
    base::Key("name", &TaskInput::name), base::Key("type", &TaskInput::type), base::Key("value", &TaskInput::value));
Result<> FromJSON(const Json& v, TaskInput& out) { return base::DecodeFields(v, out, "TaskInput", kTaskInputFields); }

constexpr auto kTaskFields = base::JsonFields(base::Key("id", &Task::id), base::Key("description", &Task::description),
                                              base::Key("inputs", &Task::inputs), base::Key("outputs", &Task::outputs));
Result<> FromJSON(const Json& v, Task& out) { return base::DecodeFields(v, out, "Task", kTaskFields); }

constexpr auto kNeedFields = base::JsonFields(base::Key("task", &Need::task), base::Key("missing", &Need::missing),
                                              base::Key("inputs", &Need::inputs), base::Key("outputs", &Need::outputs));
Result<> FromJSON(const Json& v, Need& out) { return base::DecodeFields(v, out, "Need", kNeedFields); }

// Keys and types follow the model's strict rules. A failure here reaches the authoring model as
// part of parseDraft's refusal, so its wording is also feedback.
Result<> FromJSON(const Json& v, Draft& out) {
  base::ObjectMapper m(v, "Draft", model::strict::kRules);
  m.Map("definition", out.definition).Map("source", out.source);
  return m.Done();
}

// ---- the sandbox ----

Result<scriptlane::Report> NodeSandbox::Call(const Context& ctx, std::string_view body,
                                             const std::vector<scriptlane::Case>& cases) const {
  return node_.Call(ctx, body, cases);
}

Result<Values> NodeSandbox::RunSource(const Context& ctx, const model::BlockDef& def, std::string_view body,
                                      const Values& inputs) const {
  // The definition goes last here, unlike in this method's own parameters.
  return node_.RunSource(ctx, body, inputs, def);
}

// ---- authoring and verification ----

std::string_view AuthorSystem() {
  // Built once and kept for the life of the program, which is what lets a string_view be returned.
  // The rules it states are enforced by prepare and compareOutputs: a rule changed there but not
  // here makes the model's drafts fail for reasons it was never told.
  static const std::string text = base::Join(
      std::vector<std::string>{
          "You write ONE Quorvel block: a typed contract, a JavaScript body and tests.",
          "The runner runs your tests in a sandbox; the block is stored only if every test passes.",
          "",
          "Reply with ONE JSON object and nothing else:",
          R"({"definition": BlockDef, "source": "<JavaScript module text>"})",
          "",
          "BlockDef rules:",
          R"(- "id": a lowercase dotted name, for example "text.slugify"; "version": "1.0.0"; "name": a short human name)",
          R"(- "category": "logic", "kind": "deterministic", "side": "pure", "cost": {"model": "free"}, "refs": [], no "capabilities")",
          R"(- "inputs" and "outputs": lists of {"name", "type"} with optional "required" and "description"; types like "string", "number", "boolean", "list", "object")",
          "- metadata.description: one sentence saying what the block does (it is how the block is found later)",
          R"(- "tests": at least 2, each {"name": "...", "in": {input values}, "expect": {output values}})",
          "",
          "Body rules:",
          "- an ES module exporting: export function run(inputs) { ... return { <every output port>: value }; }",
          "- pure logic only: no import, no require, no process, no fetch or network, no clock, no randomness, no "
          "timers, no eval",
      },
      "\n");
  return text;
}

std::string authorPrompt(const Need& need, std::string_view refusal) {
  std::string out = fmt::format("Task: {}\n", need.task);
  if (!need.missing.empty()) out += fmt::format("The block that is missing: {}\n", need.missing);
  // One given list is enough for both keys to be written; the other then holds a default Json
  // value.
  if (need.inputs || need.outputs) {
    Json ports = Json::object({{"available inputs", need.inputs ? model::EncodeList(*need.inputs) : Json()},
                               {"wanted outputs", need.outputs ? model::EncodeList(*need.outputs) : Json()}});
    out += "Ports the task has (a reusable block may take a subset and name ports generally): ";
    out += base::Marshal(ports);
    out += "\n";
  }
  // Empty on the first attempt. On the second it is describeAttempt's text, so the model sees its
  // own failures next to the unchanged task.
  if (!refusal.empty()) {
    out += fmt::format("\nYour previous draft was refused:\n{}\nFix it and reply with the whole JSON object again.\n",
                       refusal);
  }
  return out;
}

Result<Draft> parseDraft(std::string_view reply) {
  std::string_view text = base::TrimSpaceView(reply);
  // Cutting from the first opening brace to the last closing one drops prose or code fences around
  // the object: `Here: {"a":1} done` becomes `{"a":1}`.
  auto first = text.find('{');
  auto last = text.rfind('}');
  // Both braces may be there in the wrong order: in "} {" the first opening brace is at 2 and the
  // last closing one at 0, and the length computed below would wrap around.
  if (first == std::string_view::npos || last == std::string_view::npos || first > last) {
    return Fail(Errorf("the reply carries no JSON object"));
  }
  text = text.substr(first, last - first + 1);
  auto v = base::DecodeFirst(text, blockwork::kMaxDocument);
  Draft d;
  if (v) {
    // A wrong shape is folded into v, so bad JSON and a bad draft leave through the same message.
    // The doubled braces there are fmt's escape for single ones.
    if (auto r = FromJSON(*v, d); !r) v = Fail(r.error());
  }
  if (!v) return Fail(Errorf("the reply is not {{definition, source}}: {}", v.error().Message()));
  return d;
}

// Fills in what the draft may leave out, then gathers every issue instead of stopping at the
// first, so that one refusal tells the model all there is to fix. It changes the draft in place,
// and the changed definition is what Verify later publishes.
std::vector<std::string> prepare(const std::string& repo, Draft& draft) {
  auto& def = draft.definition;
  if (def.category.empty()) def.category = "logic";
  if (def.cost.model.empty()) def.cost.model = "free";
  // Marks the three lists as set even when the reply left them out.
  def.refs.unset = false;
  def.inputs.unset = false;
  def.outputs.unset = false;
  // These are the runner's to decide: whatever hash, language or entrypoint the reply gave is
  // replaced. The body's location follows from id and version alone.
  def.hash.clear();
  def.language = "javascript";
  def.entrypoint = blockwork::BodyEntrypoint(def.id, def.version);

  std::vector<std::string> issues;
  if (!blockwork::ValidName(def.id) || !blockwork::ValidName(def.version)) {
    issues.emplace_back("id and version must use only letters, digits, dots, hyphens or underscores");
  }
  if (def.side != "pure" || def.kind != "deterministic") {
    issues.push_back(fmt::format("a verified block is pure deterministic logic (side {}, kind {} given)",
                                 base::Quote(def.side), base::Quote(def.kind)));
  }
  if (!def.refs.empty()) issues.emplace_back("a verified block is a leaf; refs must be empty");
  if (def.outputs.empty()) issues.emplace_back("the block must declare at least one output");
  if (def.tests.size() < static_cast<size_t>(kMinTests)) {
    issues.push_back(fmt::format("the block must carry at least {} tests", kMinTests));
  }
  auto desc = def.metadata.find("description");
  // The order guards the reads: an absent key stops before desc is dereferenced, and a value that
  // is not a string stops before as_string.
  if (desc == def.metadata.end() || !desc->second.is_string() || base::TrimSpace(desc->second.as_string()).empty()) {
    issues.emplace_back("metadata.description is required: it is how the block is found later");
  }
  for (const auto& t : def.tests) {
    // A test without expected values is allowed; its outputs are then held only to the declared
    // ports.
    if (!t.expect) continue;
    for (const auto& [name, value] : *t.expect) {
      // Catches a misspelt port before anything runs: with the output "slug" declared, a test
      // expecting "slg" is refused here.
      bool declared = std::any_of(def.outputs.begin(), def.outputs.end(),
                                  [&](const model::Port& p) { return p.name == name; });
      if (!declared) {
        issues.push_back(fmt::format("test {} expects undeclared output {}", base::Quote(t.name), base::Quote(name)));
      }
    }
  }
  for (const auto& i : schema::ValidateDef(def)) issues.push_back(i.String());
  if (auto r = scriptlane::CheckSource(draft.source); !r) issues.push_back("body: " + r.error().Message());
  // The shelf is consulted only when nothing else is wrong, so id and version are known to be
  // valid names by then.
  if (issues.empty() && blockwork::Exists(repo, def.id, def.version)) {
    issues.push_back(fmt::format("{}@{} is already on the shelf; choose a new id or version", def.id, def.version));
  }
  return issues;
}

// Returns the first difference, or an empty string for a match, which judgeTests takes as a pass.
// The names must agree both ways: each declared output is present, and nothing undeclared is
// returned. This holds even when no values are expected.
std::string compareOutputs(const std::optional<Values>& expected, const Values& outputs, const model::BlockDef& def) {
  for (const auto& p : def.outputs) {
    if (!outputs.contains(p.name)) return fmt::format("missing output {}", base::Quote(p.name));
  }
  for (const auto& [name, value] : outputs) {
    bool declared =
        std::any_of(def.outputs.begin(), def.outputs.end(), [&](const model::Port& p) { return p.name == name; });
    if (!declared) return fmt::format("undeclared output {}", base::Quote(name));
  }
  if (!expected) return "";
  for (const auto& [name, want] : *expected) {
    auto it = outputs.find(name);
    // Both sides go through the canonical form, so 1 and 1.0 are equal and the order of object
    // keys does not matter.
    std::string w = canonical(want);
    // After prepare, an expected name is a declared output and was found present above; "null"
    // stands in for a definition that did not pass through it.
    std::string g = it == outputs.end() ? "null" : canonical(it->second);
    if (w != g) return fmt::format("output {}: want {}, got {}", base::Quote(name), w, g);
  }
  return "";
}

// Gives one verdict per declared test, whatever the sandbox returned. Outcomes are paired by
// position and must also carry the test's name: with three tests and two outcomes, the third fails
// for want of a result.
std::vector<TestVerdict> judgeTests(const std::vector<scriptlane::Outcome>& outcomes, const model::BlockDef& def) {
  std::vector<TestVerdict> out;
  for (size_t i = 0; i < def.tests.size(); ++i) {
    const auto& t = def.tests[i];
    TestVerdict v{.name = t.name, .pass = false, .detail = {}};
    if (i >= outcomes.size() || outcomes[i].name != t.name) {
      v.detail = "the sandbox returned no result for this test";
    } else if (!outcomes[i].error.empty()) {
      v.detail = outcomes[i].error;
    } else {
      v.detail = compareOutputs(t.expect, outcomes[i].outputs, def);
      v.pass = v.detail.empty();
    }
    out.push_back(std::move(v));
  }
  return out;
}

// Lists issues and failed tests only, one per line, such as `- test "empty" failed: missing output
// "slug"`. Passing tests are left out because the text exists to say what to fix.
std::string describeAttempt(const AuthorAttempt& attempt) {
  std::vector<std::string> lines;
  for (const auto& i : attempt.issues) lines.push_back("- " + i);
  for (const auto& t : attempt.tests) {
    if (!t.pass) lines.push_back(fmt::format("- test {} failed: {}", base::Quote(t.name), t.detail));
  }
  return base::Join(lines, "\n");
}

Result<Verdict> Verify(const Context& ctx, const std::string& repo, const Sandbox* sandbox, std::string_view author,
                       std::string_view door, std::string_view task, const Clock& clock, Draft draft) {
  // A machine without a sandbox is an error and not an issue, since no change to the draft would
  // help.
  if (sandbox == nullptr) return Fail(Errorf("{}", kNoSandbox));
  if (base::TrimSpace(author).empty() || base::TrimSpace(door).empty()) {
    return Fail(Errorf("a receipt needs an author and a door (By.Author, By.Via)"));
  }
  Verdict verdict;
  verdict.issues = prepare(repo, draft);
  // Nothing is run for a draft with issues, so its verdict has no tests.
  if (!verdict.issues.empty()) return verdict;
  const auto& def = draft.definition;
  std::vector<scriptlane::Case> cases;
  // Only name and inputs go to the sandbox. The expected values stay behind, so the body cannot
  // see them and the comparison happens here.
  for (const auto& t : def.tests) cases.push_back({.name = t.name, .in = t.in});
  auto report = sandbox->Call(ctx, draft.source, cases);
  // A sandbox failure counts as an issue, which lets Author pass it to the model and try again.
  if (!report) {
    verdict.issues.push_back("sandbox: " + report.error().Message());
    return verdict;
  }
  verdict.tests = judgeTests(report->outcomes, def);
  // all_of is true for an empty list, but prepare has already required at least two tests.
  bool all = std::all_of(verdict.tests.begin(), verdict.tests.end(), [](const TestVerdict& t) { return t.pass; });
  // Returns with no issues: the failed tests are the explanation.
  if (!all) return verdict;
  const auto n = static_cast<int64_t>(def.tests.size());
  // Reached only when every test passed, hence the same n for run and passed. The digest and
  // runtime are taken from the sandbox's report.
  blockwork::Receipt receipt{.tests = n,
                             .passed = n,
                             .outputSha256 = report->digest,
                             .runtime = report->runtime,
                             .authorModel = std::string(author),
                             .authoredVia = std::string(door),
                             .task = std::string(task),
                             .verifiedAt = base::FormatRFC3339(clockNow(clock).UTC())};
  auto published = blockwork::Publish(repo, draft.source, def, std::move(receipt));
  // A draft that passed its tests but could not be stored stays unverified, with the reason as an
  // issue.
  if (!published) {
    verdict.issues.push_back("publish: " + published.error().Message());
    return verdict;
  }
  // Set only after publishing succeeded, so a true value means the block is on the shelf and key
  // and receipt are filled in.
  verdict.verified = true;
  verdict.name = fmt::format("{}@{}", def.id, def.version);
  verdict.key = published->first.key;
  verdict.block = def;
  verdict.receipt = std::move(published->second);
  return verdict;
}

Result<Authored> Author(const Context& ctx, const std::string& repo, const Need& need, Expensive* model,
                        const Sandbox* sandbox, const Clock& clock) {
  if (model == nullptr) {
    return Fail(Errorf(
        "no authoring model is configured on this runner (QUORVEL_CONTROL_URL and QUORVEL_M2M_TOKEN reach the facade)"));
  }
  if (base::TrimSpace(need.task).empty()) return Fail(Errorf("an authoring request needs a task"));
  Authored out{.verified = false, .model = model->Model(), .key = {}, .block = {}, .receipt = {}, .attempts = {}};
  std::string refusal;
  // Two attempts in all: the draft and one correction. An unreadable reply uses up an attempt just
  // as failed tests do.
  for (int attempt = 0; attempt < 2; ++attempt) {
    // The task and the refusal (what the draft's code answered) go to a
    // model off the machine: through the secret mask first.
    auto reply =
        model->Complete(ctx, AuthorSystem(), secretmask::Mask(authorPrompt(need, refusal)).text, kAuthorTokens);
    // A failed call ends the whole request with an error, and attempts recorded so far are not
    // returned.
    if (!reply) return Fail(Wrapf(reply.error(), "the authoring model did not answer"));
    auto draft = parseDraft(*reply);
    if (!draft) {
      out.attempts.push_back({.block = {}, .issues = {draft.error().Message()}, .tests = {}});
      refusal = describeAttempt(out.attempts.back());
      continue;
    }
    // Copied now because the draft is moved into Verify on the next line, while the attempt still
    // has to name it.
    const std::string id = draft->definition.id;
    auto verdict = Verify(ctx, repo, sandbox, model->Model(), kAuthorDoor, need.task, clock, std::move(*draft));
    // An error from Verify means no sandbox or a blank author or door, which a second draft could
    // not cure.
    if (!verdict) return Fail(verdict.error());
    out.attempts.push_back({.block = id, .issues = verdict->issues, .tests = verdict->tests});
    if (verdict->verified) {
      out.verified = true;
      out.key = verdict->key;
      out.block = verdict->block;
      out.receipt = verdict->receipt;
      return out;
    }
    refusal = describeAttempt(out.attempts.back());
  }
  // Both drafts refused is still a successful Result: verified is false and attempts tells what
  // went wrong each time.
  return out;
}

Result<Authored> Loop::Author(const Context& ctx, const Need& need) const {
  // Works on a copy, so the loop's own settings keep their Root while this sandbox is tied to
  // Repo. The sandbox lives on this stack frame and is lent to the call by pointer. An empty
  // Expensive arrives as null and is reported there.
  scriptlane::Node settings = Node;
  settings.Root = Repo;
  NodeSandbox sandbox(std::move(settings));
  return blockloop::Author(ctx, Repo, need, Expensive.get(), &sandbox, Now);
}

// ---- shelf reads ----

std::set<std::string> tokens(std::string_view text) {
  // Words that would match nearly any description and say nothing about the block.
  static const std::set<std::string, std::less<>> kStop = {"the",  "and", "into", "from", "with", "for",
                                                           "that", "this", "its", "each", "then"};
  std::set<std::string> out;
  std::string word;
  auto flush = [&] {
    // Words of one or two characters are dropped: "Slugify the Page-title v2" gives page, slugify
    // and title.
    if (word.size() > 2 && !kStop.contains(word)) out.insert(word);
    word.clear();
  };
  for (char c : base::ToLower(text)) {
    // Only ASCII letters and digits belong to a word. Dots and hyphens split it, so "text.slugify"
    // counts as two, and so do the bytes of accented letters.
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      word.push_back(c);
    } else {
      flush();
    }
  }
  // The last word has no separator after it to trigger the flush.
  flush();
  return out;
}

// Ranks verified blocks by how well their words and port types fit the task. It is a rough
// ordering and no promise that a block can do the work; a block with no overlap at all is left
// out.
std::vector<Candidate> Candidates(const std::vector<blockwork::VerifiedBlock>& blocks, const Task& task, int limit) {
  std::set<std::string> wanted = tokens(task.description);
  std::set<std::string> in_types;
  for (const auto& in : task.inputs) {
    wanted.insert(base::ToLower(in.name));
    in_types.insert(in.type);
  }
  for (const auto& out : task.outputs) wanted.insert(base::ToLower(out.name));
  std::vector<Candidate> out;
  for (const auto& b : blocks) {
    if (b.status != "verified") continue;
    std::string text = b.id + " " + b.name + " " + b.description;
    for (const auto& p : b.inputs) text += " " + p.name;
    for (const auto& p : b.outputs) text += " " + p.name;
    auto words = tokens(text);
    int score = 0;
    // Two points per shared word. Say a task wants slugify, title, text and slug, and the block's
    // text has all four: 8 points. A matching output slug of type string adds 3 and one string
    // input adds 1, for 12.
    for (const auto& w : wanted) score += words.contains(w) ? 2 : 0;
    for (const auto& bo : b.outputs) {
      // Every pair of outputs is compared, so two string outputs of a block each score against a
      // single string output of the task: 3 with the same name, 1 without.
      for (const auto& to : task.outputs) {
        if (bo.type == to.type) score += bo.name == to.name ? 3 : 1;
      }
    }
    for (const auto& bi : b.inputs) score += in_types.contains(bi.type) ? 1 : 0;
    if (score <= 0) continue;
    out.push_back({.key = b.key,
                   .id = b.id,
                   .name = b.name,
                   .description = b.description,
                   .inputs = b.inputs,
                   .outputs = b.outputs,
                   .reuseCount = b.reuseCount,
                   .fit = std::nullopt,
                   .score = score});
  }
  // Best score first, then the more often reused, then the key, so that equal blocks do not depend
  // on the order of the shelf.
  std::stable_sort(out.begin(), out.end(), [](const Candidate& a, const Candidate& b) {
    if (a.score != b.score) return a.score > b.score;
    if (a.reuseCount != b.reuseCount) return a.reuseCount > b.reuseCount;
    return a.key < b.key;
  });
  // Zero or a negative limit means no limit. The cut comes after sorting, so it drops the weakest.
  if (limit > 0 && static_cast<size_t>(limit) < out.size()) out.resize(static_cast<size_t>(limit));
  return out;
}

// Keeps blocks whose id, name or description contain every query word, in any order and as parts
// of words: "slug" finds "text.slugify". Ports are not searched and the status is not looked at. A
// blank query returns the shelf unchanged.
blockwork::Shelf Filter(blockwork::Shelf shelf, std::string_view query) {
  auto words = base::Fields(base::ToLower(query));
  if (words.empty()) return shelf;
  std::vector<blockwork::VerifiedBlock> kept;
  for (auto& b : shelf.blocks) {
    std::string text = base::ToLower(b.id + " " + b.name + " " + b.description);
    if (std::all_of(words.begin(), words.end(), [&](const std::string& w) { return base::Contains(text, w); })) {
      // The shelf was passed by value, so its blocks can be moved out instead of copied.
      kept.push_back(std::move(b));
    }
  }
  shelf.blocks = std::move(kept);
  return shelf;
}

Result<Ran> RunVerified(const Context& ctx, const std::string& repo, std::string_view name,
                        const std::optional<Values>& inputs, const Sandbox* runner, std::string_view door,
                        const Clock& clock) {
  if (runner == nullptr) return Fail(Errorf("{}", kNoSandbox));
  auto shelf = blockwork::Verified(repo);
  if (!shelf) return Fail(shelf.error());
  // Points into shelf, which therefore has to outlive each use of it below.
  const blockwork::VerifiedBlock* found = nullptr;
  for (const auto& b : shelf->blocks) {
    // Accepts the block's key or the "id@version" form that Verify and this function report as the
    // name. The first match is taken.
    if (b.key == name || fmt::format("{}@{}", b.id, b.version) == name) {
      found = &b;
      break;
    }
  }
  if (found == nullptr) return Fail(Errorf("{} is not on the verified shelf; `blocks_shelf` lists what is", name));
  if (found->status != "verified") return Fail(Errorf("{} does not run: {}", name, found->reason));
  const auto& def = found->entry.definition;
  auto body = blockwork::ReadBody(repo, def.entrypoint);
  if (!body) return Fail(Wrapf(body.error(), "{}", name));
  // The hash and the text come from one read, so what is compared with the receipt is exactly what
  // runs below.
  if (body->second != found->receipt.sourceSha256) {
    return Fail(Errorf("{}: the body changed after it was verified; it does not run", name));
  }
  // Absent inputs run as an empty set.
  auto outputs = runner->RunSource(ctx, def, body->first, inputs.value_or(Values{}));
  if (!outputs) return Fail(outputs.error());
  (void)blockwork::RecordReuse(repo, {{.key = found->key,
                                       .revision = found->revision,
                                       .composition = fmt::format("run:{}", door),
                                       .at = base::FormatRFC3339(clockNow(clock).UTC())}});
  // Reached even when the reuse could not be recorded, since that result is dropped: the block has
  // already run. The receipt is the one from its verification, not a new one for this run.
  return Ran{.name = fmt::format("{}@{}", found->id, found->version),
             .key = found->key,
             .outputs = std::move(*outputs),
             .receipt = found->receipt};
}

}  // namespace qvl::blockloop
