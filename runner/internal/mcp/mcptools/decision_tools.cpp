#include "runner/internal/mcp/mcptools/decision_tools.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "platform/base/files.hpp"
#include "platform/base/text.hpp"
#include "runner/internal/foundation/decisions/promote.hpp"
#include "runner/internal/mcp/mcplocal/hooks.hpp"
#include "runner/internal/mcp/mcptools/agent_event.hpp"
#include "runner/internal/mcp/mcptools/shown.hpp"
#include "runner/internal/foundation/journal/store.hpp"

namespace qvl::mcptools {

using mcplocal::Answer;
using mcplocal::Failed;
using mcplocal::str;

namespace {

constexpr size_t kMaxLogged = 10;
// The journal's last decision lines read first for decisions not promoted
// yet; a read that lists fewer than kMaxLogged reaches further back.
constexpr int kJournalScan = 500;

std::string decisionText(std::string_view id, std::string_view title, std::string_view why, std::string_view rejected,
                         std::string_view costs, const std::vector<std::string>& paths) {
  std::string out = fmt::format("{} {}\n  why: {}\n  rejected: {}\n", id, title, why, rejected);
  if (!costs.empty()) out += fmt::format("  costs: {}\n", costs);
  out += fmt::format("  paths: {}\n\n", base::Join(paths, " "));
  return out;
}

Answer logDecisionHandle(const std::string& root, const std::string& journal_path, const base::Json& args) {
  journal::Event ev = AgentEvent("dec", "decision", mcplocal::Now(), root);
  ev.Title = str(args, "title");
  for (const std::string& p : mcplocal::strs(args, "paths")) ev.Anchors.push_back(journal::Anchor{.Kind = "file", .Path = p});
  ev.Decision = journal::DecisionBody{.Why = str(args, "why"),
                                      .Alternatives = str(args, "alternatives"),
                                      .Risks = str(args, "risks"),
                                      .Role = str(args, "role"),
                                      .Task = str(args, "task")};
  auto store = journal::Open(journal_path);
  if (!store) return Failed("journal: " + store.error().Message());
  if (auto r = store->Append(ev); !r) return Failed(r.error().Message());
  return Answer{fmt::format("recorded {}\n{}\nPromote it with promote_decision when it should travel with the code.",
                            ev.ID, ev.Title)};
}

Answer findDecisionsHandle(const std::string& root, const std::string& journal_path, const base::Json& args) {
  const std::string path = str(args, "path");
  auto entries = decisions::ForPath(root, path);
  if (!entries) return Failed(entries.error().Message());
  const std::string logged = loggedNotPromoted(root, journal_path, path, *entries);
  if (entries->empty()) {
    if (logged.empty()) return Answer{"no recorded decision explains " + path};
    return Answer{base::TrimSpace(logged)};
  }
  std::string out;
  for (const decisions::Entry& e : *entries) {
    auto d = decisions::ReadFile(base::Join(decisions::Dir(root), e.File));
    if (!d) return Failed(d.error().Message());
    out += decisionText(d->ID, d->Title, d->Why, d->Alternatives, d->Risks, d->Paths);
  }
  out += logged;
  return Answer{base::TrimSpace(out)};
}

// The answer line of the similarity script, read as its record: `query`,
// `alreadyDone` and `hits` of the right types.
bool similarRecord(const base::Json& j) {
  if (!j.is_object()) return false;
  if (const base::Json* q = j.find("query"); q != nullptr && !q->is_string() && !q->is_null()) return false;
  if (const base::Json* d = j.find("alreadyDone"); d != nullptr && !d->is_bool() && !d->is_null()) return false;
  const base::Json* hits = j.find("hits");
  if (hits == nullptr || hits->is_null()) return true;
  if (!hits->is_array()) return false;
  for (const base::Json& h : hits->as_array()) {
    if (h.is_null()) continue;
    if (!h.is_object()) return false;
    for (const char* k : {"kind", "key", "title", "stage", "where"}) {
      if (const base::Json* v = h.find(k); v != nullptr && !v->is_string() && !v->is_null()) return false;
    }
    if (const base::Json* s = h.find("score"); s != nullptr && !s->is_number() && !s->is_null()) return false;
  }
  return true;
}

Answer findSimilarHandle(const Context& ctx, const std::string& root, const base::Json& args) {
  const std::string query = str(args, "query");
  if (query.empty()) return Failed("query is required");
  const std::string script = base::Join(root, "scripts/similar.mjs");
  if (!base::Exists(script)) {
    return Failed("this working copy has no scripts/similar.mjs: the search lives in the Quorvel monorepo");
  }
  mcplocal::CommandResult run =
      mcplocal::RunCommand(ctx, root, {"node", script, "--json", query}, std::chrono::seconds(30));
  const std::string output = base::TrimSpace(run.Output);
  if (run.Err) return Failed(fmt::format("similar.mjs failed: {}\n{}", run.Err->Message(), output));
  std::string last;
  for (const std::string& line : base::Split(output, "\n")) {
    if (base::HasPrefix(line, "{")) last = line;
  }
  auto rec = base::Unmarshal(last);
  if (last.empty() || !rec || !similarRecord(*rec)) {
    return Failed("similar.mjs answered with something that is not its JSON: " + output);
  }
  const base::Json::Array& hits = std::as_const(*rec)["hits"].as_array();
  if (hits.empty()) return Answer{"nothing similar in tasks, decisions, pull requests, features or memory: this looks new"};
  std::string out;
  if (std::as_const(*rec)["alreadyDone"].as_bool()) {
    out += fmt::format("Looks already done or under way: {}. Open it before starting.\n", hits[0]["key"].as_string());
  }
  for (const base::Json& h : hits) {
    std::string stage = h["stage"].as_string();
    if (stage.empty()) stage = h["kind"].as_string();
    const auto pct = base::Json(std::trunc(h["score"].as_double() * 100 + 0.5)).as_int();
    out += fmt::format("{}  {}  {}%  {}\n  {}\n", h["key"].as_string(), stage, pct, h["title"].as_string(),
                       h["where"].as_string());
  }
  return Answer{base::TrimSpace(out)};
}

Answer promoteHandle(const Context& ctx, const std::string& root, const std::string& journal_path,
                     const base::Json& args) {
  const std::string worktree = str(args, "worktree");
  auto target = decisions::PromoteTarget(root, worktree);
  if (!target) {
    if (qvl::Is(target.error(), decisions::ErrNotOnThisMachine)) {
      auto cmd = decisions::RemoteCommand(journal_path, str(args, "id"), worktree);
      if (!cmd) return Failed(cmd.error().Message());
      return Failed(target.error().Message() +
                    "\nRun this on the machine that holds the working copy; it takes the number from the same reserve:\n" +
                    *cmd);
    }
    return Failed(target.error().Message());
  }
  auto file = decisions::FromJournal(ctx, *target, journal_path, str(args, "id"), str(args, "commit"),
                                     decisions::Origin::kLocal);
  if (!file) return Failed(file.error().Message());
  return Answer{"promoted to " + *file + "\nIt is a new file — add it to your commit."};
}

}  // namespace

std::string loggedNotPromoted(const std::string& root, const std::string& journal_path, const std::string& path,
                              const std::vector<decisions::Entry>& promoted) {
  if (!base::Exists(journal_path)) return "";
  auto store = journal::Open(journal_path);
  if (!store) return "";
  constexpr int kWhole = std::numeric_limits<int>::max();
  std::string out;
  for (int pool = kJournalScan;; pool = pool > kWhole / 4 ? kWhole : pool * 4) {
    // The decision lines as written, not folded by id.
    auto events = store->List(journal::Query{.Kind = "decision", .Limit = pool});
    if (!events) return "";
    out.clear();
    size_t n = 0;
    for (auto it = events->rbegin(); it != events->rend() && n < kMaxLogged; ++it) {
      const journal::Event& ev = *it;
      if (!ev.Decision) continue;
      const std::vector<std::string> paths = journal::FilePaths(ev.Anchors);
      if (!decisions::PathMatches(paths, path)) continue;
      if (std::any_of(promoted.begin(), promoted.end(), [&](const auto& e) { return e.JournalID == ev.ID; })) continue;
      // A decision logged without a project path may be about any clone, so
      // it is shown; one from another clone is not.
      if (!ev.ProjectPath.empty() && !decisions::SameClone(root, ev.ProjectPath)) continue;
      out += decisionText(ev.ID, ev.Title, ev.Decision->Why, ev.Decision->Alternatives, ev.Decision->Risks, paths);
      ++n;
    }
    // Enough listed, or every decision line read: the decisions about
    // other paths logged since do not hide an older one about this path.
    if (n >= kMaxLogged || events->size() < static_cast<size_t>(pool) || pool == kWhole) break;
  }
  if (out.empty()) return "";
  return "logged on this machine, not promoted yet:\n" + out;
}

mcplocal::Tool logDecision(const std::string& root, const std::string& journal_path) {
  return mcplocal::MakeTool(
      "log_decision",
      "Record why the code is the way it is, right before or after you change it. alternatives is required: a "
      "decision without a rejected option is a diff retold, and it is refused. paths are how the decision is found "
      "again. The record goes to the local journal; promote_decision moves it into the repository so it travels with "
      "the code and is reviewed in the pull request.",
      mcplocal::ObjectSchema({{"title", mcplocal::StringProp("one line: what was decided")},
                              {"why", mcplocal::StringProp("why this way")},
                              {"alternatives", mcplocal::StringProp("what was rejected and why it is worse")},
                              {"risks", mcplocal::StringProp("what this costs")},
                              {"paths", mcplocal::StringsProp("repo-relative files this explains")},
                              {"task", mcplocal::StringProp("board card id, if any")},
                              {"role", mcplocal::StringProp("ba | dev | test | manager | budget")}},
                             {"title", "why", "alternatives", "paths"}),
      mcplocal::writeHints(), [root, journal_path](const Context&, const base::Json& args) {
        return logDecisionHandle(root, journal_path, args);
      });
}

mcplocal::Tool promoteDecision(const std::string& root, const std::string& journal_path) {
  return mcplocal::MakeTool(
      "promote_decision",
      "Move a logged decision into the repository's .quorvel/decisions of your working copy, so it is reviewed in the "
      "pull request. Idempotent: promoting the same decision again gives the same file.",
      mcplocal::ObjectSchema({{"id", mcplocal::StringProp("id returned by log_decision")},
                              {"commit", mcplocal::StringProp("commit this decision produced, if it exists yet")},
                              {"worktree", mcplocal::StringProp("your worktree path, if not the session folder")}},
                             {"id"}),
      mcplocal::idempotent(mcplocal::writeHints()), [root, journal_path](const Context& ctx, const base::Json& args) {
        return promoteHandle(ctx, root, journal_path, args);
      });
}

std::vector<mcplocal::Tool> DecisionTools(const std::string& root, const std::string& journal_path) {
  std::vector<mcplocal::Tool> tools;
  mcplocal::Tool log = logDecision(root, journal_path);
  log.Handle = mcplocal::lined(std::move(log.Handle), "decision", "decision");
  tools.push_back(std::move(log));
  // The records travel with the code, so a cloned repository brings them
  // from anywhere; the similarity script's answer is what it printed.
  tools.push_back(ShieldedTool(mcplocal::MakeTool(
      "find_decisions",
      "Why a file is the way it is: the recorded decisions that explain a path, with their reasoning and the "
      "alternative that was rejected. Call it before you change unfamiliar code.",
      mcplocal::ObjectSchema({{"path", mcplocal::StringProp("repo-relative file or directory")}}, {"path"}),
      mcplocal::readOnlyHints(), [root, journal_path](const Context&, const base::Json& args) {
        return findDecisionsHandle(root, journal_path, args);
      })));
  tools.push_back(ShieldedTool(mcplocal::MakeTool(
      "find_similar",
      "Whether what you are about to build is already done, in progress or decided. Say it in plain words and get "
      "the closest tasks, decisions, pull requests, features and agent memory with their stage. Call it before you "
      "open a task or start an edit.",
      mcplocal::ObjectSchema({{"query", mcplocal::StringProp("what you are about to do, in any language")}}, {"query"}),
      mcplocal::readOnlyHints(),
      [root](const Context& ctx, const base::Json& args) { return findSimilarHandle(ctx, root, args); })));
  tools.push_back(promoteDecision(root, journal_path));
  return tools;
}

}  // namespace qvl::mcptools
