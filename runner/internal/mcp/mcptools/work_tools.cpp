#include "runner/internal/mcp/mcptools/work_tools.hpp"

#include <string_view>
#include <utility>

#include "platform/base/text.hpp"

namespace qvl::mcptools {

using mcplocal::Answer;
using mcplocal::Failed;

namespace {

// The runner's reply as compact JSON, or `failure` followed by the runner's
// own sentence when it refused or did not answer.
Answer compactOr(const mcplocal::RunnerReply& r, std::string_view failure) {
  if (r.Err) return Failed(std::string(failure) + r.Err->Message());
  return Answer{mcplocal::sortedJSON(r.Body)};
}

base::Json evidenceSchema() {
  base::Json item = mcplocal::ObjectSchema(
      {{"kind", mcplocal::EnumProp({"recording", "screenshot", "report", "artifact", "commit", "decision"})},
       {"url", mcplocal::StringProp("https address; required for everything but a report")},
       {"text", mcplocal::StringProp("the report body, or a note")},
       {"label", mcplocal::TypeProp("string")}},
      {"kind"});
  return mcplocal::ListOf(std::move(item), "at least one item", 1);
}

}  // namespace

mcplocal::Tool workSubmit(std::optional<mcplocal::runnerClient> rc) {
  return mcplocal::MakeTool(
      "work_submit",
      "Hand in a finished piece of work for the owner's acceptance, with evidence. Evidence is what the owner can open "
      "from any device: a QA recording's cloud address, a screenshot uploaded to the cloud, a build on the product's "
      "download host, a commit on the forge, a decision id, or a full report as text. A path on this machine is "
      "refused; \"done\" in words is no handover, and a submission without evidence is refused. The owner sees it in "
      "the Acceptance panel, reads it (that reading is recorded) and answers accepted or rejected with a note.",
      mcplocal::ObjectSchema(
          {{"title", mcplocal::StringProp("what was handed in, one line")},
           {"summary", mcplocal::StringProp("what changed and what was deliberately left alone (markdown)")},
           {"project", mcplocal::StringProp("project id or repo name")},
           {"evidence", evidenceSchema()},
           {"agent", mcplocal::StringProp("who hands it in: claude-code, codex, gemini…")},
           {"session", mcplocal::StringProp("session or room id")},
           {"cardId", mcplocal::StringProp("board card this work belongs to, if any")}},
          {"title", "evidence"}),
      mcplocal::writeHints(), [rc = std::move(rc)](const Context& ctx, const base::Json& args) -> Answer {
        // The map is handed on whole, and its receiver reads record fields
        // in any case with the last one winning: the members checked here
        // are found the same way, so the evidence checked is the evidence
        // acted on.
        static const base::Json kNone;
        const base::Json* found = base::Field(args, "evidence");
        const base::Json& evidence = found != nullptr ? *found : kNone;
        if (!evidence.is_array() || evidence.empty()) {
          return Failed(
              "refused: a submission needs evidence (a recording, a screenshot, a report, an artifact, a commit "
              "or a decision). Record the scenario with qa_run --record or upload a screenshot first.");
        }
        for (const base::Json& item : evidence.as_array()) {
          const base::Json* url_v = base::Field(item, "url");
          if (url_v == nullptr) continue;
          const base::Json& url = *url_v;
          if (!url.is_string() || url.as_string().empty()) continue;
          if (!base::HasPrefix(url.as_string(), "https://")) {
            return Failed("refused: evidence url " + base::Quote(url.as_string()) +
                          " is not an https address the owner can open from another device");
          }
        }
        mcplocal::RunnerReply r = mcplocal::runnerOr(rc).Do(ctx, "POST", "/work/submit", &args);
        if (r.Err) return Failed("cannot hand in: " + r.Err->Message());
        const base::Json& id = std::as_const(r.Body)["id"];
        if (id.is_string() && !id.as_string().empty()) {
          return Answer{
              "handed in as " + id.as_string() +
              ". The owner sees it in the Acceptance panel; the verdict comes back as accepted or rejected with a "
              "note. " +
              mcplocal::sortedJSON(r.Body)};
        }
        return Failed(mcplocal::sortedJSON(r.Body));
      });
}

mcplocal::Tool workLog(std::optional<mcplocal::runnerClient> rc) {
  return mcplocal::MakeTool(
      "work_log",
      "What is going on right now on this machine, newest first: notes and recorded decisions from the work journal, "
      "one line per typed decision (the action gate, the role router, the judge in a thread), and the sessions of "
      "other command-line agents with what they were asked. Call it before starting something that may already be "
      "under way and before telling the owner what happened: another agent's work does not show up in this working "
      "copy. Filters: minutes (a window ending now), since (RFC 3339), kind (note, decision, typed, session), q (text "
      "over title, detail, author and reference), project, limit.",
      mcplocal::ObjectSchema(
          {{"minutes",
            base::Json{{"type", "integer"}, {"minimum", 1}, {"description", "window ending now, in minutes"}}},
           {"since", mcplocal::StringProp("RFC3339 lower bound; ignored when minutes is given")},
           {"kind", mcplocal::StringProp("note | decision | typed | session, comma-separated")},
           {"q", mcplocal::StringProp("case-insensitive text filter")},
           {"project", mcplocal::StringProp("repository id, when the source knows it")},
           {"limit", mcplocal::Bounded(mcplocal::TypeProp("integer"), 1, 200)}}),
      mcplocal::readOnlyHints(), [rc = std::move(rc)](const Context& ctx, const base::Json& args) -> Answer {
        std::vector<std::string> q;
        if (const int64_t m = mcplocal::intArg(args, "minutes"); m > 0) q.push_back("minutes=" + std::to_string(m));
        for (const char* key : {"since", "kind", "q", "project"}) {
          if (std::string v = mcplocal::str(args, key); !v.empty())
            q.push_back(std::string(key) + "=" + mcplocal::QueryEscape(v));
        }
        if (const int64_t l = mcplocal::intArg(args, "limit"); l > 0) q.push_back("limit=" + std::to_string(l));
        const std::string path = q.empty() ? "/worklog" : "/worklog?" + base::Join(q, "&");
        return compactOr(mcplocal::runnerOr(rc).Do(ctx, "GET", path, nullptr), "cannot read the work log: ");
      });
}

std::vector<mcplocal::Tool> SeenTools(std::optional<mcplocal::runnerClient> rc) {
  std::vector<mcplocal::Tool> tools;
  tools.push_back(mcplocal::MakeTool(
      "seen_unseen",
      "What the owner has not looked at yet (recordings never played, submissions never opened). Use it before you "
      "summarise work: point at what is unseen instead of retelling what was read.",
      mcplocal::ObjectSchema({}), mcplocal::readOnlyHints(), [rc](const Context& ctx, const base::Json&) -> Answer {
        return compactOr(mcplocal::runnerOr(rc).Do(ctx, "GET", "/seen/unseen", nullptr), "cannot read the ledger: ");
      }));
  {
    mcplocal::Tool t;
    t.Name = "seen_check";
    t.Description =
        "Which of the given things the owner has looked at. Subjects are addresses rec:<recording id>, "
        "work:<submission id>, dec:<decision id>, doc:<path> and link:<saved link id>. The answer gives the seen ones "
        "(with when and how: opened, finished, known, skip) and the unseen ones.";
    t.InputSchema =
        mcplocal::ObjectSchema({{"subjects", mcplocal::ListOf(mcplocal::TypeProp("string"), {}, 1)}}, {"subjects"});
    t.Annotations = mcplocal::readOnlyHints();
    t.Handle = [rc](const Context& ctx, const base::Json& args) -> Answer {
      const base::Json body = base::Json{{"subjects", args["subjects"]}};
      return compactOr(mcplocal::runnerOr(rc).Do(ctx, "POST", "/seen/check", &body), "cannot read the ledger: ");
    };
    tools.push_back(std::move(t));
  }
  return tools;
}

}  // namespace qvl::mcptools
