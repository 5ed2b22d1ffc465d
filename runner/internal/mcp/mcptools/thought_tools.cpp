#include "runner/internal/mcp/mcptools/thought_tools.hpp"

#include <memory>
#include <optional>

#include <fmt/format.h>

#include "platform/base/files.hpp"
#include "platform/base/text.hpp"
#include "runner/internal/blocks/thoughts/thoughts.hpp"
#include "runner/internal/mcp/mcptools/context_tools.hpp"
#include "runner/internal/mcp/mcptools/shown.hpp"

namespace qvl::mcptools {

namespace {

using base::Json;

constexpr std::string_view kEvidenceDescription =
    "What the conclusion rests on. A file is checked by its bytes, a decision by its id, a command only if you "
    "bring the hash of its output.";

Json thoughtEvidenceSchema() {
  Json item = mcplocal::ObjectSchema(
      {{"kind", mcplocal::EnumProp({"file", "decision", "command"})},
       {"path", mcplocal::TypeProp("string", "repo-relative path, for kind=file")},
       {"id", mcplocal::TypeProp("string", "decision id, for kind=decision")},
       {"cmd", mcplocal::TypeProp("string", "the command, for kind=command")},
       {"hash", mcplocal::TypeProp("string", "hash of the command output; without it the command stays unverified and never replays")}},
      {"kind"});
  return mcplocal::ListOf(std::move(item), kEvidenceDescription, 1, 64);
}

Json thoughtCostSchema() {
  const Json count = mcplocal::Bounded(mcplocal::TypeProp("integer"), 0);
  return mcplocal::ObjectSchema({{"in", count}, {"out", count}, {"model", mcplocal::TypeProp("string")}});
}

Json thoughtStepsSchema() {
  Json item = mcplocal::ObjectSchema({{"title", mcplocal::TypeProp("string")},
                                      {"rung", mcplocal::EnumProp({"corporate", "personal", "local"})},
                                      {"evidence", thoughtEvidenceSchema()},
                                      {"note", mcplocal::TypeProp("string", "why the step, in one line")}},
                                     {"title", "evidence"});
  return mcplocal::ListOf(std::move(item), {}, 1, 64);
}

mcplocal::Answer asJSON(const Json& v) { return mcplocal::Answer{base::Marshal(v)}; }

Result<thoughts::Shelf> openShelf(const std::string& root) {
  if (base::TrimSpace(root).empty()) return Failf("thoughts: дверь не знает рабочей копии — открывать полку нечем");
  return thoughts::Open(base::Join(root, ".quorvel", "thoughts"), root);
}

// A handler that opens the shelf of `root` before `f` sees it, answering
// with the reason when it cannot be opened.
template <class F>
mcplocal::Handler onShelf(const std::string& root, F f) {
  return [root, f = std::move(f)](const Context&, const Json& args) -> mcplocal::Answer {
    auto shelf = openShelf(root);
    if (!shelf) return mcplocal::Failed(shelf.error().Message());
    return f(*shelf, args);
  };
}

// The card or plan as JSON, or why it was not stored.
template <class T>
mcplocal::Answer storedJSON(const Result<T>& stored) {
  if (!stored) return mcplocal::Failed(stored.error().Message());
  return asJSON(thoughts::ToJSON(*stored));
}

Result<std::vector<thoughts::Evidence>> parseEvidence(const Json& v) {
  if (!v.is_array() || v.empty()) return Failf("thoughts: улик нет — вывод без них не сохраняется и не ищется");
  std::vector<thoughts::Evidence> out;
  for (const auto& item : v.as_array()) {
    if (!item.is_object()) return Failf("thoughts: улика должна быть объектом");
    out.push_back({.Kind = mcplocal::rawStr(item, "kind"),
                   .Path = mcplocal::rawStr(item, "path"),
                   .ID = mcplocal::rawStr(item, "id"),
                   .Cmd = mcplocal::rawStr(item, "cmd"),
                   .Hash = mcplocal::rawStr(item, "hash")});
  }
  return out;
}

thoughts::Cost parseCost(const Json& v) {
  if (!v.is_object()) return {};
  return {.In = mcplocal::intArg(v, "in"), .Out = mcplocal::intArg(v, "out"), .Model = mcplocal::rawStr(v, "model")};
}

Result<std::vector<thoughts::Step>> parseSteps(const Json& v) {
  if (!v.is_array() || v.empty()) {
    return Failf("thoughts: план без шагов не план: план это то, что называет шаги и их контекст");
  }
  std::vector<thoughts::Step> out;
  size_t n = 0;
  for (const auto& item : v.as_array()) {
    ++n;
    if (!item.is_object()) return Failf("thoughts: шаг {} должен быть объектом", n);
    const std::string title = mcplocal::rawStr(item, "title");
    auto evidence = parseEvidence(item["evidence"]);
    if (!evidence) {
      return Fail(Wrap(evidence.error(), fmt::format("шаг {} ({}) не назвал свой контекст", n, base::Quote(title))));
    }
    out.push_back({.Title = title,
                   .Rung = mcplocal::rawStr(item, "rung"),
                   .Evidence = std::move(*evidence),
                   .Note = mcplocal::rawStr(item, "note")});
  }
  return out;
}

// Books the reuse of a fresh card; never fails the call.
void measureReplay(const std::string& root, savers::Ledger* ledger, const thoughts::Card& card) {
  auto event = savers::ReplayEvent(projectKey(root), card.ID, card.Size, card.Cost.In, card.Cost.Out);
  if (!event) return;
  (void)bookSaving(ledger, std::move(*event));
}

Json staleRow(const thoughts::Verdict& v) {
  Json row = Json::object();
  row["id"] = v.Card->ID;
  row["kind"] = v.Card->ID.starts_with("pl_") ? "plan" : "conclusion";
  row["question"] = v.Card->Question;
  row["at"] = base::FormatRFC3339Nano(v.Card->At);
  Json full = thoughts::ToJSON(v);
  if (const Json* d = full.find("drifted")) row["drifted"] = *d;
  if (const Json* u = full.find("unchecked")) row["unchecked"] = *u;
  return row;
}

mcplocal::Tool thinkRecall(const std::string& root, std::shared_ptr<savers::Ledger> ledger) {
  return mcplocal::MakeTool(
      "think_recall",
      "Ask whether this was already worked out, BEFORE spending a turn on it. Answers `fresh` (the conclusion "
      "holds: the evidence is byte-for-byte the same, use it and do not re-read the evidence), `stale` (the same "
      "question was answered, but some evidence drifted — the answer names exactly what drifted, so ask about that "
      "and not about everything) or `unknown` (nobody worked this out here). Never answers something similar: a "
      "conclusion is returned on an exact match or not at all.",
      mcplocal::ObjectSchema({{"question", mcplocal::StringProp("the question you are about to answer")},
                              {"evidence", thoughtEvidenceSchema()}},
                             {"question", "evidence"}),
      mcplocal::readOnlyHints(), onShelf(root, [root, ledger](thoughts::Shelf& shelf, const Json& args) {
        const std::string question = mcplocal::rawStr(args, "question");
        auto evidence = parseEvidence(args["evidence"]);
        if (!evidence) return mcplocal::Failed(evidence.error().Message());
        auto v = shelf.Recall(question, *evidence);
        if (v && v->State == "fresh" && v->Card) measureReplay(root, ledger.get(), *v->Card);
        return storedJSON(v);
      }));
}

mcplocal::Tool thinkNote(const std::string& root) {
  return mcplocal::MakeTool(
      "think_note",
      "Write down a conclusion so it is never derived twice. Costs nothing to call and saves the whole derivation "
      "next time. The evidence is the contract: name every file, decision and command the conclusion rests on — a "
      "conclusion that cannot say what it is made of is an opinion and is refused. `cost` (input/output tokens of "
      "the turn that produced it) is what the savers ledger reports as saved later.",
      mcplocal::ObjectSchema(
          {{"question", mcplocal::TypeProp("string")},
           {"answer", mcplocal::StringProp("the conclusion itself, in a form that replaces re-deriving it")},
           {"evidence", thoughtEvidenceSchema()},
           {"by", mcplocal::StringProp("who worked it out: claude-code, codex, qor, human")},
           {"cost", thoughtCostSchema()}},
          {"question", "answer", "evidence"}),
      mcplocal::idempotent(mcplocal::writeHints()), onShelf(root, [](thoughts::Shelf& shelf, const Json& args) {
        auto evidence = parseEvidence(args["evidence"]);
        if (!evidence) return mcplocal::Failed(evidence.error().Message());
        return storedJSON(shelf.Note({.Question = mcplocal::rawStr(args, "question"),
                                      .Answer = mcplocal::rawStr(args, "answer"),
                                      .Evidence = std::move(*evidence),
                                      .By = mcplocal::rawStr(args, "by"),
                                      .Cost = parseCost(args["cost"])}));
      }));
}

mcplocal::Tool thinkStale(const std::string& root) {
  return mcplocal::MakeTool(
      "think_stale",
      "Ask what on this tree's shelf no longer holds, and exactly WHAT drifted. Unlike think_recall this needs no "
      "question and no evidence: the cards already named their evidence, so the shelf re-reads the tree itself. "
      "Answers the drifted cards with the list of evidence that moved (re-ask about those, not about everything), "
      "and separately the cards it could NOT judge: a card resting on a command output is never called fresh, "
      "because re-running the command is an effect and no effect is performed for the sake of a cache. Fresh "
      "cards are counted, not listed: dumping the whole shelf into the window is the cost this shelf exists to "
      "avoid.",
      mcplocal::ObjectSchema({}), mcplocal::readOnlyHints(), onShelf(root, [](thoughts::Shelf& shelf, const Json&) {
        auto verdicts = shelf.Sweep();
        if (!verdicts) return mcplocal::Failed(verdicts.error().Message());
        int64_t fresh = 0;
        Json stale = Json::array();
        Json unchecked = Json::array();
        for (const auto& v : *verdicts) {
          if (!v.Card) continue;
          if (v.State == "fresh") {
            ++fresh;
          } else if (v.State == "stale") {
            stale.push_back(staleRow(v));
          } else {
            unchecked.push_back(staleRow(v));
          }
        }
        Json report = Json::object();
        report["fresh"] = fresh;
        report["stale"] = std::move(stale);
        report["total"] = static_cast<int64_t>(verdicts->size());
        report["unchecked"] = std::move(unchecked);
        return asJSON(report);
      }));
}

mcplocal::Tool planNote(const std::string& root) {
  return mcplocal::MakeTool(
      "plan_note",
      "Write down a plan. A plan is the same card as a conclusion, and the point is not only that it is not "
      "planned twice: EVERY STEP NAMES ITS OWN CONTEXT BUDGET. The window of a step gets exactly the evidence that "
      "step named, not everything the planner had, which is what makes task windows grow past 300k. A step "
      "without evidence is refused: it would mean `put everything in`. `rung` names the model ladder step the "
      "work deserves (corporate | personal | local); the ladder still chooses. This writes a plan, it does not run "
      "one, and nothing here executes a step.",
      mcplocal::ObjectSchema({{"task", mcplocal::StringProp("the task this plan is for; the plan is looked up by it")},
                              {"steps", thoughtStepsSchema()},
                              {"by", mcplocal::TypeProp("string")},
                              {"cost", thoughtCostSchema()}},
                             {"task", "steps"}),
      mcplocal::idempotent(mcplocal::writeHints()), onShelf(root, [](thoughts::Shelf& shelf, const Json& args) {
        auto steps = parseSteps(args["steps"]);
        if (!steps) return mcplocal::Failed(steps.error().Message());
        return storedJSON(shelf.NotePlan({.Card = {.Question = mcplocal::rawStr(args, "task"),
                                                   .By = mcplocal::rawStr(args, "by"),
                                                   .Cost = parseCost(args["cost"])},
                                          .Steps = std::move(*steps)}));
      }));
}

mcplocal::Tool planRecall(const std::string& root, std::shared_ptr<savers::Ledger> ledger) {
  return mcplocal::MakeTool(
      "plan_recall",
      "Ask whether this task was already planned, BEFORE planning it, because planning is the most expensive kind "
      "of turn there is (long thinking over wide context). Answers `fresh` (the plan holds: work step by step and "
      "give each step only the evidence it named), `stale` (the plan is here but some steps stand on evidence that "
      "moved, and the answer names WHICH steps, so re-plan those and keep the rest) or `unknown` (nobody planned "
      "this task here). Asked by the task alone: the evidence is what the plan names, so demanding it would mean "
      "needing a plan to get a plan.",
      mcplocal::ObjectSchema({{"task", mcplocal::TypeProp("string")}}, {"task"}), mcplocal::readOnlyHints(),
      onShelf(root, [root, ledger](thoughts::Shelf& shelf, const Json& args) {
        thoughts::PlanVerdict v = shelf.RecallPlan(mcplocal::rawStr(args, "task"));
        if (v.State == "fresh" && v.Plan) measureReplay(root, ledger.get(), v.Plan->Card);
        return asJSON(thoughts::ToJSON(v));
      }));
}

}  // namespace

std::vector<mcplocal::Tool> thoughtTools(const std::string& root, std::shared_ptr<savers::Ledger> ledger) {
  std::vector<mcplocal::Tool> tools;
  tools.push_back(thinkRecall(root, ledger));
  tools.push_back(thinkNote(root));
  tools.push_back(thinkStale(root));
  tools.push_back(planNote(root));
  tools.push_back(planRecall(root, ledger));
  // The shelf holds what other agents and programs wrote: secrets are
  // masked and unprintable characters made visible before an agent reads it.
  return Shielded(std::move(tools));
}

std::vector<mcplocal::Tool> ThoughtTools(const std::string& root) {
  std::shared_ptr<savers::Ledger> ledger;
  if (auto path = savers::DefaultPath()) ledger = std::make_shared<savers::FileLedger>(*path);
  return thoughtTools(root, std::move(ledger));
}

}  // namespace qvl::mcptools
