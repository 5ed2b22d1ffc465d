#include "runner/internal/mcp/mcptools/runner_tools.hpp"

#include <utility>

#include "platform/base/text.hpp"
#include "platform/term/term.hpp"
#include "runner/internal/foundation/secretmask/secretmask.hpp"
#include "runner/internal/terminals/terminal/preview.hpp"

namespace qvl::mcptools {

using mcplocal::Answer;
using mcplocal::Failed;

namespace {

// The runner's reply as compact JSON with its keys in ascending order.
Answer passOn(const mcplocal::RunnerReply& r) {
  if (r.Err) return Failed(r.Err->Message());
  return mcplocal::JSONAnswer(base::SortKeys(r.Body));
}

mcplocal::Handler route(mcplocal::runnerClient rc, std::string method, std::string path) {
  return [rc = std::move(rc), method = std::move(method), path = std::move(path)](const Context& ctx,
                                                                                 const base::Json& args) {
    return passOn(rc.Do(ctx, method, path, method == "GET" ? nullptr : &args));
  };
}

base::Json scenarioSchema() {
  const base::Json in = mcplocal::IntProp("Include history, tools and repeated context; estimate conservatively.");
  return mcplocal::ObjectSchema({{"inputPerTurn", mcplocal::Bounded(in, 0, 10000000)},
                                 {"outputPerTurn", mcplocal::Bounded(mcplocal::TypeProp("integer"), 1, 10000000)},
                                 {"turns", mcplocal::Bounded(mcplocal::TypeProp("integer"), 1, 10000)}},
                                {"inputPerTurn", "outputPerTurn", "turns"});
}

base::Json claimsSchema() {
  base::Json amount = base::Json{{"type", "number"}, {"exclusiveMinimum", 0}};
  base::Json item = mcplocal::ObjectSchema({{"poolId", mcplocal::TypeProp("string")},
                                            {"unit", mcplocal::TypeProp("string")},
                                            {"amount", std::move(amount)}},
                                           {"poolId", "unit", "amount"});
  return mcplocal::ListOf(std::move(item), {}, std::nullopt, 32);
}

}  // namespace

std::string screenText(std::string_view raw) {
  std::string plain;
  plain.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if (c != '\r') {
      plain += c;
      continue;
    }
    if (i + 1 < raw.size() && raw[i + 1] == '\n') continue;  // CR LF: the LF ends the line
    // A blank and a bare return is the line editor wrapping at the edge.
    if (!plain.empty() && plain.back() == ' ' && i + 1 < raw.size()) {
      plain.pop_back();
      continue;
    }
    plain += '\n';
  }
  return term::Visible(secretmask::Mask(terminal::stripANSI(plain)).text);
}

namespace {

// The screen text a terminals route answered, made safe to show, with
// `then` after it; `none` when the screen is blank.
Answer screenAnswer(const mcplocal::RunnerReply& r, std::string none, std::string_view then) {
  if (r.Err) return Failed(screenText(r.Err->Message()));
  const std::string text = base::TrimSpace(screenText(std::as_const(r.Body)["text"].as_string()));
  if (text.empty()) return Answer{std::move(none)};
  return Answer{text + std::string(then)};
}

}  // namespace

std::vector<mcplocal::Tool> TerminalTools(mcplocal::runnerClient rc) {
  std::vector<mcplocal::Tool> tools;
  tools.push_back(mcplocal::MakeTool(
      "terminals_list",
      "What is happening in the human's terminals right now and where they are needed: every live session with what "
      "runs in it, where, for how long and one line on what it is doing. Sessions that stopped and wait for a key "
      "press come first. The state is counted by the runner (a tail ending in a question, silent since), never "
      "guessed. Read-only: this cannot type into a session or stop anything.",
      mcplocal::ObjectSchema({{"waiting_only", mcplocal::BoolProp("only the sessions holding the human's work")},
                              {"closed", mcplocal::BoolProp("also the recently ended ones, with why they ended")},
                              {"scope", mcplocal::StringProp("only this workspace")}}),
      mcplocal::readOnlyHints(), [rc](const Context& ctx, const base::Json& args) -> Answer {
        std::vector<std::string> q;
        if (mcplocal::boolArg(args, "closed")) q.push_back("closed=1");
        if (std::string scope = mcplocal::str(args, "scope"); !scope.empty())
          q.push_back("scope=" + mcplocal::QueryEscape(scope));
        if (mcplocal::boolArg(args, "waiting_only")) q.push_back("waiting=1");
        return screenAnswer(rc.Do(ctx, "GET", "/terms?" + base::Join(q, "&"), nullptr),
                            "no terminal sessions on this machine",
                            "\n\nterminals_tail with a sid says what is on the screen there.");
      }));
  tools.push_back(mcplocal::MakeTool(
      "terminals_tail",
      "What is on the screen of one session: its last lines with escape sequences, redraws and spinners taken out, "
      "so a phrase printed word by word reads as a phrase. Values that look like secrets are replaced by a word "
      "saying one was there: report that they exist, never their value. A prefix of the sid from terminals_list is "
      "enough; several matches are refused rather than guessed. The output of a work zone does not leave the "
      "machine, and the refusal says so.",
      mcplocal::ObjectSchema({{"sid", mcplocal::StringProp("session id or its first characters, from terminals_list")},
                              {"lines", mcplocal::IntProp("how many lines (40 by default)")}},
                             {"sid"}),
      mcplocal::readOnlyHints(), [rc](const Context& ctx, const base::Json& args) -> Answer {
        const std::string sid = mcplocal::str(args, "sid");
        if (sid.empty()) return Failed("which session? call terminals_list first");
        std::string q = "leaving=1";
        if (const int64_t lines = mcplocal::intArg(args, "lines"); lines > 0) q += "&lines=" + std::to_string(lines);
        return screenAnswer(rc.Do(ctx, "GET", "/terms/" + mcplocal::PathEscape(sid) + "/tail?" + q, nullptr),
                            "nothing has been printed in session " + sid + " yet", "");
      }));
  return tools;
}

mcplocal::Tool planningFinish(mcplocal::runnerClient rc, const std::string& name, const std::string& state) {
  mcplocal::Tool t;
  t.Name = name;
  const bool settle = state == "settled";
  t.Description = settle ? "Close a reservation after work (including failed or cancelled work that started). Optional "
                           "actualTokens stays agent-reported, separate from runtime-exact usage. Quota holds remain "
                           "until a fresh post-work provider observation; no invented refund or token-to-percent "
                           "conversion. Replays must use identical arguments."
                         : "Release a local reservation only when no work started. Requires the original requestId and "
                           "taskId.";
  std::vector<std::pair<std::string, base::Json>> props = {{"requestId", mcplocal::TypeProp("string")},
                                                          {"taskId", mcplocal::TypeProp("string")}};
  if (settle) {
    props.emplace_back("actualTokens", mcplocal::Bounded(mcplocal::TypeProp("integer"), 0, int64_t{1000000000000}));
  }
  t.InputSchema = mcplocal::ObjectSchema(std::move(props), {"requestId", "taskId"});
  t.Annotations = mcplocal::idempotent(mcplocal::writeHints());
  t.Handle = [rc = std::move(rc), state](const Context& ctx, const base::Json& args) {
    base::Json body = base::Json::object();
    for (const auto& [k, v] : args.as_object()) body[k] = v;
    body["state"] = state;
    return passOn(rc.Do(ctx, "POST", "/companion/reservations/finish", &body));
  };
  return t;
}

std::vector<mcplocal::Tool> PlanningTools(mcplocal::runnerClient rc) {
  std::vector<mcplocal::Tool> tools;
  tools.push_back(mcplocal::MakeTool(
      "capacity_read",
      "Read model profiles, provider quota windows with their durations and resets, dated boosts or discounts the "
      "person estimated, and every local reservation before you plan work. Missing or stale quota is unknown. Model "
      "profiles describe suitability, not account access. This runner is the shared authority on this machine, "
      "while outside tools and other machines can still consume the subscription.",
      mcplocal::ObjectSchema({}), mcplocal::readOnlyHints(), route(rc, "GET", "/companion/planning")));
  tools.push_back(mcplocal::MakeTool(
      "capacity_estimate",
      "Estimate input and output tokens with a 25% planning margin and check the explicit model's applicable quota "
      "pools. The scenario terms that apply come back separately, and their multipliers never increase provider "
      "balances. Nothing is reserved. Leave claims out to discover the required windows; to check the fit, give a "
      "claim for every returned pool in its native unit (percent means percentage points). Token estimates cannot "
      "be turned into subscription percentages: do not invent a conversion.",
      mcplocal::ObjectSchema({{"connectionId", mcplocal::TypeProp("string")},
                              {"model", mcplocal::TypeProp("string")},
                              {"scenario", scenarioSchema()},
                              {"claims", claimsSchema()}},
                             {"connectionId", "model", "scenario"}),
      mcplocal::readOnlyHints(), route(rc, "POST", "/companion/planning")));
  tools.push_back(mcplocal::MakeTool(
      "capacity_reserve",
      "Reserve estimated quota atomically across every applicable model window in the shared local runner. After an "
      "uncertain response, repeat with the same requestId and exactly the same arguments; new work needs a new "
      "requestId. A held reservation only coordinates cooperating callers: it neither authorizes dispatch nor "
      "guarantees provider availability. Stop, or get a new reservation, before the time to live runs out. Call "
      "capacity_settle after work, or capacity_release only when no work started.",
      mcplocal::ObjectSchema({{"connectionId", mcplocal::TypeProp("string")},
                              {"model", mcplocal::TypeProp("string")},
                              {"scenario", scenarioSchema()},
                              {"claims", claimsSchema()},
                              {"requestId", mcplocal::TypeProp("string")},
                              {"taskId", mcplocal::TypeProp("string")},
                              {"ttlSeconds", mcplocal::Bounded(mcplocal::TypeProp("integer"), 30, 3600)}},
                             {"connectionId", "model", "scenario", "claims", "requestId", "taskId", "ttlSeconds"}),
      mcplocal::idempotent(mcplocal::writeHints()), route(rc, "POST", "/companion/reservations")));
  tools.push_back(planningFinish(rc, "capacity_settle", "settled"));
  tools.push_back(planningFinish(rc, "capacity_release", "released"));
  return tools;
}

}  // namespace qvl::mcptools
