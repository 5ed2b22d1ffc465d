// Solving a task by composing verified blocks: the composer on the local
// lane proposes a plan, the plan is checked into a lawful composition,
// and the composition runs on a lane that only runs the pinned bodies.
#include <algorithm>
#include <map>
#include <set>

#include "core/model/build.hpp"
#include "core/model/list_json.hpp"
#include "core/model/strict.hpp"
#include "platform/base/json_fields.hpp"
#include "platform/base/json_map.hpp"
#include "platform/base/text.hpp"
#include "runner/internal/flows/blockloop/blockloop.hpp"

namespace qvl::blockloop {

namespace {

using base::Json;

// Passed to Candidates before any ranking, so a ranker reorders the listed candidates and doesn't
// choose from the whole shelf.
constexpr int kCandidateLimit = 12;
// Keys of the two entries made from the task itself. In check the entry and its selection must
// carry the same key and revision, or the selection would point at nothing.
constexpr std::string_view kTaskKey = "(task)#task";
constexpr std::string_view kResultKey = "(task)#result";

// Keeps ErrNoLocalLane as the cause, so callers can still match it with Is while the message gains
// the detail after a colon.
Error noLocalLane(std::string_view detail) {
  return Error(fmt::format("{}: {}", ErrNoLocalLane.message, detail), ErrNoLocalLane);
}

// A frame of the task, `id` named `name`: a lawful block with empty port
// and reference lists.
model::BlockDef frame(std::string id, std::string name) {
  model::BlockDef d = model::build::Lawful(std::move(id));
  d.name = std::move(name);
  d.inputs = model::List<model::Port>(std::vector<model::Port>{});
  d.outputs = model::List<model::Port>(std::vector<model::Port>{});
  d.refs = model::List<model::BlockRef>(std::vector<model::BlockRef>{});
  return d;
}

// An entry of the task's own, not of a file on the shelf: it has no source.
blockwork::Entry taskEntry(std::string_view key, std::string revision, model::BlockDef d,
                           std::string implementation) {
  return {.key = std::string(key),
          .revision = std::move(revision),
          .file = "(task)",
          .definition = std::move(d),
          .source = std::nullopt,
          .implementation = std::move(implementation)};
}

// The start of the wiring: a block with no inputs whose outputs are the task's input ports. A task
// with input text thus offers an output text that other instances can take by listing "task" in
// their uses.
blockwork::Entry taskSource(const Task& task) {
  model::BlockDef d = frame("task", "Task inputs");
  d.outputs = model::List<model::Port>(task.InputPorts());
  return taskEntry(kTaskKey, "task", std::move(d), "the task's own input values");
}

// Empty port lists become nullopt, and the JSON form then leaves their keys out.
Need needOf(const Task& task, std::string missing) {
  auto ins = task.InputPorts();
  return Need{.task = task.description,
              .missing = std::move(missing),
              .inputs = ins.empty() ? std::nullopt : std::optional(ins),
              .outputs = task.outputs.empty() ? std::nullopt : std::optional(task.outputs)};
}

// The sandbox lane of one execution: runs only the pinned bodies.
class PinnedLane : public port::Lane {
 public:
  PinnedLane(std::string repo, scriptlane::Node node, std::map<std::string, blockwork::Pin> pins)
      : repo_(std::move(repo)), sandbox_(std::move(node)), pins_(std::move(pins)) {}
  std::string Language() const override { return "javascript"; }
  // Pins are looked up by def.id, which works because execute keys them by instance name and the
  // composed graph uses that name as the block id. An instance with no pin, or with a pin that has
  // no source, is refused.
  Result<Values> Run(const Context& ctx, const model::BlockDef& def, const Values& inputs) override {
    auto pin = pins_.find(def.id);
    if (pin == pins_.end() || !pin->second.source) return Failf("{}: no pinned body", def.id);
    auto body = blockwork::ReadBody(repo_, def.entrypoint);
    if (!body) return Fail(Wrapf(body.error(), "{}", def.id));
    // The digest and the text come from the same ReadBody call, and that text is what goes to the
    // sandbox. Reading the file again after this test would let an edit slip in between the check
    // and the run.
    if (body->second != pin->second.source->sha256) {
      return Failf("{}: the body changed after it was verified; it does not run", def.id);
    }
    return sandbox_.RunSource(ctx, def, body->first, inputs);
  }

 private:
  std::string repo_;
  NodeSandbox sandbox_;
  std::map<std::string, blockwork::Pin> pins_;
};

}  // namespace

// ---- records ----

constexpr auto kPickFields =
    base::JsonFields(base::Key("key", &Pick::key), base::Key("as", &Pick::as), base::OmitEmpty("uses", &Pick::uses));
// A pick without "uses" decodes, but one with an unknown key such as "extra" is refused, and
// readPlan turns that into feedback for the composer.
Result<> FromJSON(const Json& v, Pick& out) {
  return base::DecodeFields(v, out, "Pick", kPickFields, model::strict::kRules);
}
Json ToJSON(const Pick& p) { return base::EncodeFields(p, kPickFields); }

constexpr auto kComposeAttemptFields = base::JsonFields(
    base::OmitEmpty("lane", &ComposeAttempt::lane), base::Key("picks", &ComposeAttempt::picks),
    base::OmitEmpty("root", &ComposeAttempt::root), base::OmitEmpty("missing", &ComposeAttempt::missing),
    base::Key("issues", &ComposeAttempt::issues));
Json ToJSON(const ComposeAttempt& a) { return base::EncodeFields(a, kComposeAttemptFields); }

Json ToJSON(const Need& n) {
  Json j = Json::object({{"task", n.task}});
  if (!n.missing.empty()) j["missing"] = n.missing;
  if (n.inputs && !n.inputs->empty()) j["inputs"] = model::EncodeList(*n.inputs);
  if (n.outputs && !n.outputs->empty()) j["outputs"] = model::EncodeList(*n.outputs);
  return j;
}

// The candidates and attempts arrays are written even when empty. The optional parts appear when
// they hold something, so a solved result with no output values has no "outputs" key.
Json ToJSON(const SolveResult& r) {
  Json j = Json::object({{"task", r.task}, {"status", r.status}});
  if (!r.reason.empty()) j["reason"] = r.reason;
  Json cands = Json::array();
  for (const auto& c : r.candidates) cands.push_back(ToJSON(c));
  j["candidates"] = std::move(cands);
  Json attempts = Json::array();
  for (const auto& a : r.attempts) attempts.push_back(ToJSON(a));
  j["attempts"] = std::move(attempts);
  if (r.need) j["need"] = ToJSON(*r.need);
  if (r.authored) j["authored"] = ToJSON(*r.authored);
  if (r.composition) j["composition"] = blockwork::ToJSON(*r.composition);
  if (!r.outputs.empty()) j["outputs"] = model::ToJSON(r.outputs);
  if (!r.reused.empty()) {
    Json reused = Json::array();
    for (const auto& u : r.reused) {
      reused.push_back(Json::object({{"key", u.key}, {"id", u.id}, {"reuseCount", u.reuseCount}}));
    }
    j["reused"] = std::move(reused);
  }
  return j;
}

// ---- the composer ----

model::BlockDef ComposerBlock(std::string_view cls) {
  model::BlockDef d;
  d.id = "blocks.compose";
  d.name = "Compose verified blocks";
  d.version = "1.0.0";
  d.category = "logic";
  d.kind = "non-deterministic";
  d.side = "effect";
  d.cost.model = "free";
  d.cost.notes = "local compute";
  auto port = [](std::string name, std::string type, bool required, std::string description) {
    model::Port p;
    p.name = std::move(name);
    p.type = std::move(type);
    p.required = required;
    p.description = std::move(description);
    return p;
  };
  d.inputs = model::List<model::Port>(
      {port("task", "object", true, ""), port("candidates", "list", true, ""), port("feedback", "string", false, "")});
  // None of the three outputs is marked required, and readPlan accepts a reply that lacks any of
  // them.
  d.outputs = model::List<model::Port>(
      {port("blocks", "list",
            false, R"([{"key": "<a candidate key, copied exactly>", "as": "<instance name>", "uses": ["task" or instance names it takes inputs from]}]; [] when nothing fits)"),
       port("root", "string", false, R"(the instance whose outputs answer the task; "" when nothing fits)"),
       port("missing", "string", false,
            R"("" when the blocks answer the task; otherwise the one missing block: what it takes and what it returns)")});
  d.refs = model::List<model::BlockRef>(std::vector<model::BlockRef>{});
  // An empty class falls back to reasoning, which gives the scope "class:reasoning".
  d.capabilities = {{.effect = "llm.infer",
                     .scope = fmt::format("class:{}", cls.empty() ? std::string_view("reasoning") : cls),
                     .notes = ""}};
  d.metadata["description"] = Json(
      "Solve the task ONLY by wiring the verified candidate blocks given in the input. Never write code and never "
      "invent a block key. The instance \"task\" provides the task inputs. The kernel wires ports by name and type "
      "and refuses guesses, so pick blocks whose ports fit. If feedback is present, it is why your previous plan was "
      "refused.");
  return d;
}

// Turns the composer's raw outputs into a plan without failing. A root or missing that isn't a
// string is left empty, and a blocks value of the wrong shape is reported in error. Picks stay
// empty in that case too, so a caller has to look at error before it takes empty picks to mean
// that nothing fits.
Plan readPlan(const Values& outputs) {
  Plan p;
  if (auto it = outputs.find("root"); it != outputs.end() && it->second.is_string()) p.root = it->second.as_string();
  if (auto it = outputs.find("missing"); it != outputs.end() && it->second.is_string()) {
    p.missing = it->second.as_string();
  }
  auto it = outputs.find("blocks");
  // An absent list and a null one both count as no picks, without an error.
  if (it == outputs.end() || it->second.is_null()) return p;
  std::vector<Pick> picks;
  if (auto r = base::FromJSON(it->second, picks); !r) {
    p.error = fmt::format("blocks must be a list of {{key, as, uses}}: {}", r.error().Message());
    return p;
  }
  p.picks = std::move(picks);
  return p;
}

// The end of the wiring, opposite to taskSource: the task's outputs become required inputs here.
// What gets wired into them is the answer that execute returns.
blockwork::Entry resultSink(const Task& task) {
  model::BlockDef d = frame("result", "Task outputs");
  std::vector<model::Port> ins;
  for (const auto& out : task.outputs) {
    model::Port p;
    p.name = out.name;
    p.type = out.type;
    p.required = true;
    p.fields = out.fields;
    ins.push_back(std::move(p));
  }
  d.inputs = model::List<model::Port>(std::move(ins));
  return taskEntry(kResultKey, "result", std::move(d), "collects the answer");
}

// Turns picks into a composition plus a list of issues. Both can be present at once, when Compose
// reports a composition that isn't ok or when a step is an effect, so a caller must see a
// composition and no issues before running it. Problems with the picks and the root are gathered
// together, so the composer hears of them in one round.
std::pair<std::optional<blockwork::Composition>, std::vector<std::string>> check(
    const Task& task, const std::vector<Pick>& picks, std::string_view root,
    const std::map<std::string, const blockwork::VerifiedBlock*>& verified, const std::set<std::string>& offered) {
  std::vector<blockwork::Entry> entries{taskSource(task), resultSink(task)};
  std::set<std::string> added;
  std::vector<blockwork::Selection> sels{
      {.key = std::string(kTaskKey), .revision = "task", .as = "task", .uses = {}}};
  std::vector<std::string> issues;
  for (const auto& p : picks) {
    auto it = verified.find(p.key);
    // Being verified isn't enough: the key must also have been offered. A verified block that was
    // left out of the candidate list is refused just like an invented key.
    if (it == verified.end() || !offered.contains(p.key)) {
      issues.push_back(
          fmt::format("{} is not one of the verified candidates; copy a candidate key exactly", base::Quote(p.key)));
      continue;
    }
    // Both names are already taken by the selections added here, and execute treats steps with
    // these names specially instead of running a body.
    if (p.as == "task" || p.as == "result") {
      issues.push_back(fmt::format("instance name {} is reserved", base::Quote(p.as)));
      continue;
    }
    // An entry is added once for a key, a selection once for each accepted pick. Two picks of one
    // block as "up" and "up2" give one entry and two selections.
    if (added.insert(p.key).second) entries.push_back(it->second->entry);
    sels.push_back({.key = p.key, .revision = it->second->entry.revision, .as = p.as, .uses = p.uses});
  }
  if (base::TrimSpace(root).empty()) issues.emplace_back("root must name the instance whose outputs answer the task");
  // Stops before Compose, since leaving out refused picks would make it complain about instances
  // the composer did name.
  if (!issues.empty()) return {std::nullopt, issues};
  // The sink takes its inputs from the root instance alone, so root has to emit the task's outputs
  // itself.
  sels.push_back({.key = std::string(kResultKey), .revision = "result", .as = "result", .uses = {std::string(root)}});
  auto c = blockwork::Compose(entries, {.id = task.id, .root = "result", .blocks = sels});
  if (!c) return {std::nullopt, {c.error().Message()}};
  if (!c->ok) return {*c, c->issues};
  // A composition can be lawful and still hold an effect step. It is returned together with the
  // issue, and the caller must not run it.
  for (const auto& step : c->plan.steps) {
    if (step.blade != "pure") {
      issues.push_back(fmt::format("{} is an effect; a composition of verified blocks is pure", step.block));
    }
  }
  return {*c, issues};
}

// Reads one value for a wire. The first path element names an output port and the later ones step
// into nested records, so {"o", "f"} gives field f of output o. An empty path gives all the
// producer's outputs as one object. Lists can't be entered, though a list may be the final value.
Result<Json> pull(const std::map<std::string, Values>& values, std::string_view producer,
                  const std::vector<std::string>& path) {
  auto it = values.find(std::string(producer));
  if (it == values.end()) return Failf("producer {} has no values yet", producer);
  if (path.empty()) return model::ToJSON(it->second);
  auto out = it->second.find(path[0]);
  if (out == it->second.end()) return Failf("producer {} emitted no output {}", producer, base::Quote(path[0]));
  // Points into the stored values while descending. The return makes a copy, so callers can move
  // the result without changing what later steps read.
  const Json* cur = &out->second;
  for (size_t i = 1; i < path.size(); ++i) {
    if (!cur->is_object()) return Failf("path {}: {} is not a record", base::Join(path, "."), base::Quote(path[i]));
    const Json* next = cur->find(path[i]);
    if (next == nullptr) return Failf("path {}: field {} missing", base::Join(path, "."), base::Quote(path[i]));
    cur = next;
  }
  return *cur;
}

// ---- solving ----

Result<Composed> Loop::compose(const Context& ctx, const Task& task, SolveResult& out) const {
  // Asks the composer for a plan at most twice and ends in one of three ways: a checked
  // composition, a need that names what is missing, or an error. Candidates and attempts are
  // written to out along the way, so they remain visible when an error is returned.
  auto shelf = blockwork::Verified(Repo);
  if (!shelf) return Fail(shelf.error());
  out.candidates = Candidates(shelf->blocks, task, kCandidateLimit);
  if (Ranker) out.candidates = Ranker->Rank(ctx, task, out.candidates);
  // Holds pointers into shelf->blocks, so shelf must stay alive and unchanged until the last call
  // to check.
  std::map<std::string, const blockwork::VerifiedBlock*> verified;
  for (const auto& b : shelf->blocks) {
    if (b.status == "verified") verified.emplace(b.key, &b);
  }
  std::set<std::string> offered;
  for (const auto& c : out.candidates) offered.insert(c.key);
  const model::BlockDef composer = ComposerBlock(Class);
  // All placements are checked before the first Run, so a lane that leaves the machine is refused
  // before it receives the task. The candidates are already in out by then, but no attempt is.
  for (const auto& p : Local->Place(composer)) {
    if (!p.placed) return Fail(noLocalLane(p.reason));
    if (p.egress) {
      return Fail(noLocalLane(
          fmt::format("lane {} leaves this machine ({}); composition runs only on a local lane", p.lane, p.where)));
    }
  }
  Json task_json = Json::object({{"id", task.id}, {"description", task.description}});
  Json ins = Json::array();
  // Just the name and type of an input go to the composer, not its value. The values come in
  // later, when execute reaches the task step.
  for (const auto& in : task.inputs) ins.push_back(Json::object({{"name", in.name}, {"type", in.type}}));
  task_json["inputs"] = std::move(ins);
  task_json["outputs"] = model::EncodeList(task.outputs);
  Json cands = Json::array();
  for (const auto& c : out.candidates) cands.push_back(ToJSON(c));
  std::string feedback;
  // Records that a plan was read and turned down, as opposed to the lane giving no reply. One
  // refusal is enough to end in a need, even if the second attempt is a lane failure. Two lane
  // failures end in an error.
  bool refused = false;
  for (int attempt = 0; attempt < 2; ++attempt) {
    ComposeAttempt at;
    Values inputs{{"task", task_json}, {"candidates", cands}, {"feedback", Json(feedback)}};
    lane::ClassRun run = Local->Run(ctx, composer, inputs);
    at.lane = run.placement.lane;
    // A failed run uses up one of the two attempts. Its feedback restates the reply's keys, since
    // there is no plan to criticise, and refused stays as it was.
    if (!run.outputs) {
      at.issues.push_back("local lane: " + run.outputs.error().Message());
      out.attempts.push_back(std::move(at));
      feedback = "Reply with exactly the keys blocks, root and missing.";
      continue;
    }
    // The run reports the lane it used, which is tested again before the reply is read, because
    // the earlier test covered the planned placements.
    if (run.placement.egress) return Fail(noLocalLane(fmt::format("lane {} leaves this machine", run.placement.lane)));
    Plan plan = readPlan(*run.outputs);
    at.picks = plan.picks;
    at.root = plan.root;
    at.missing = plan.missing;
    // Tested before the picks: a malformed list also leaves them empty, and would otherwise pass
    // for an answer that nothing fits and lose its second try.
    if (plan.error.empty()) {
      // No picks is a valid answer and ends the search at once, without a retry. A blank missing,
      // such as " ", is replaced so that the need has some text.
      if (at.picks.empty()) {
        if (base::TrimSpace(at.missing).empty()) {
          at.missing = "the local model found no composition and named no missing block";
        }
        // Copied out first, because the attempt is moved into out on the next line.
        std::string missing = at.missing;
        out.attempts.push_back(std::move(at));
        return Composed{.composition = std::nullopt, .need = needOf(task, std::move(missing))};
      }
      auto [composition, issues] = check(task, at.picks, at.root, verified, offered);
      at.issues.insert(at.issues.end(), issues.begin(), issues.end());
      if (composition && at.issues.empty()) {
        out.attempts.push_back(std::move(at));
        return Composed{.composition = std::move(composition), .need = std::nullopt};
      }
    } else {
      at.issues.push_back(plan.error);
    }
    // Built before the attempt is moved away, as it reads the issues from it. The second request
    // carries this text in its feedback input.
    feedback = "Your previous plan was refused: " + base::Join(at.issues, "; ");
    refused = true;
    out.attempts.push_back(std::move(at));
  }
  // Takes the issues of the last attempt alone. After a refusal followed by a lane failure, the
  // need therefore quotes the lane failure.
  const std::string last = out.attempts.empty() ? "" : base::Join(out.attempts.back().issues, "; ");
  if (refused) return Composed{.composition = std::nullopt,
                               .need = needOf(task, "no lawful composition from the verified blocks: " + last)};
  return Fail(Errorf("the local lane did not produce a plan: {}", last));
}

// Runs the steps in plan order and keeps what each produced under its instance name. Inputs are
// pulled from those stored values, so a producer must come before its consumers, or pull fails.
// For text "hi", the task step stores it, "up" turns it into upper "HI", and the result step
// gathers that as the answer.
Result<Values> Loop::execute(const Context& ctx, const Task& task, const blockwork::Composition& composition) const {
  std::map<std::string, const model::BlockDef*> defs;
  for (const auto& d : composition.graph.blocks) defs.emplace(d.id, &d);
  std::map<std::string, blockwork::Pin> pins;
  // Keyed by instance and not by block key, since one block may appear under several names.
  for (const auto& p : composition.pins) pins.emplace(p.instance, p);
  // A copy, so setting Root doesn't touch the loop's own settings.
  scriptlane::Node settings = Node;
  settings.Root = Repo;
  auto router = lane::Router::New({std::make_shared<PinnedLane>(Repo, std::move(settings), std::move(pins))});
  if (!router) return Fail(router.error());
  std::map<std::string, Values> values;
  for (const auto& step : composition.plan.steps) {
    // The same rule that check applies, held here as well, so execute doesn't depend on its caller
    // for it. Steps before the effect have already run when this fails.
    if (step.blade != "pure") return Failf("{}: effect steps do not run in a composition of verified blocks", step.block);
    Values gathered;
    for (const auto& m : step.wiring.matches) {
      auto v = pull(values, m.from, m.path);
      if (!v) return Fail(Wrapf(v.error(), "{}.{}", step.block, m.input));
      gathered[m.input] = std::move(*v);
    }
    // The task step has no body to run. It publishes the input values under the port names that
    // taskSource declared.
    if (step.block == "task") {
      Values own;
      for (const auto& in : task.inputs) own[in.name] = in.value;
      values["task"] = std::move(own);
      continue;
    }
    // The result step isn't run either: the inputs gathered for it are the answer.
    if (step.block == "result") {
      values["result"] = std::move(gathered);
      continue;
    }
    auto def = defs.find(step.block);
    if (def == defs.end()) return Failf("{}: no block definition", step.block);
    auto outs = (*router)->Run(ctx, gathered, *def->second);
    if (!outs) return Fail(outs.error());
    values[step.block] = std::move(*outs);
  }
  return values["result"];
}

// Returns Ok for three outcomes told apart by out.status: "solved", "failed" when the composition
// ran into an error, and "needs_block". An invalid task, a missing local lane, or a failure of the
// shelf, composer or author comes back as an error instead.
Result<> Loop::Solve(const Context& ctx, const Task& task, bool author, SolveResult& out) const {
  // Clears what an earlier call left, so the same result object can be used again. The task id is
  // set before the first check and is there on errors too.
  out = SolveResult{};
  out.task = task.id;
  if (auto r = task.Validate(); !r) return r;
  if (!Local) return Fail(Error(ErrNoLocalLane));
  auto composed = compose(ctx, task, out);
  if (!composed) return Fail(composed.error());
  bool authored_failed = false;
  // The need can be dereferenced here because compose fills it whenever it returns without a
  // composition.
  if (!composed->composition && author && Expensive) {
    auto authored = Author(ctx, *composed->need);
    if (!authored) return Fail(authored.error());
    out.authored = *authored;
    if (authored->verified) {
      // Sets the first round's attempts aside, because compose appends to the list. They are
      // joined again, older ones first, before the second round's error is looked at, so an error
      // still leaves both rounds in out. With two tries a round, there can be four attempts.
      std::vector<ComposeAttempt> earlier = std::move(out.attempts);
      // Composing again rereads the shelf, which is how a newly verified block can become a
      // candidate.
      auto again = compose(ctx, task, out);
      earlier.insert(earlier.end(), std::make_move_iterator(out.attempts.begin()),
                     std::make_move_iterator(out.attempts.end()));
      out.attempts = std::move(earlier);
      if (!again) return Fail(again.error());
      composed = std::move(again);
    } else {
      authored_failed = true;
    }
  }
  if (composed->composition) {
    out.composition = composed->composition;
    auto outputs = execute(ctx, task, *composed->composition);
    // A failure while running is a result, not an error. The composition stays in out, and no
    // reuse is recorded.
    if (!outputs) {
      out.status = "failed";
      out.reason = outputs.error().Message();
      return Ok();
    }
    out.outputs = std::move(*outputs);
    const std::string at = base::FormatRFC3339(now().UTC());
    std::vector<blockwork::ReuseEvent> events;
    std::set<std::string> keys;
    for (const auto& p : composed->composition->pins) {
      // Leaves one event for each block key, however many instances used it. The instance tests
      // come first, so the keys of task and result never enter the set that later selects the
      // reused blocks.
      if (p.instance == "task" || p.instance == "result" || !keys.insert(p.key).second) continue;
      events.push_back({.key = p.key, .revision = p.revision, .composition = task.id, .at = at});
    }
    // The outputs are already in out when this fails, but the call returns an error and the status
    // isn't set to solved.
    if (auto r = blockwork::RecordReuse(Repo, events); !r) {
      return Fail(Wrapf(r.error(), "the composition ran but its reuse was not recorded"));
    }
    // Read again after recording, so the counts reported include this run: a block used for the
    // first time shows 1.
    auto shelf = blockwork::Verified(Repo);
    if (!shelf) return Fail(shelf.error());
    for (const auto& b : shelf->blocks) {
      if (keys.contains(b.key)) out.reused.push_back({.key = b.key, .id = b.id, .reuseCount = b.reuseCount});
    }
    out.status = "solved";
    return Ok();
  }
  out.status = "needs_block";
  out.need = composed->need;
  out.reason = "no composition of verified blocks answers this task";
  // Explains why authoring didn't help: no model was configured, or the block it wrote failed its
  // tests. If that block passed and the second round still found nothing, the reason gets no
  // addition.
  if (author && !Expensive) {
    out.reason += "; no authoring model is configured to write the missing block";
  } else if (authored_failed) {
    out.reason += "; the authored block did not pass its tests";
  }
  return Ok();
}

}  // namespace qvl::blockloop
