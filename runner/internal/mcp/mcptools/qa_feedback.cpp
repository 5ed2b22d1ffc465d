// Feedback notes from the door: a note's recorded steps become the
// project's scenario for that note, replayed at once so that the bug is
// seen red before the fix and green after; `qa_prove` proves the same
// file for the note once it is fixed.
#include <map>
#include <utility>

#include "platform/base/files.hpp"
#include "platform/base/text.hpp"
#include "runner/internal/mcp/mcplocal/foreign.hpp"
#include "runner/internal/mcp/mcptools/qa_tools.hpp"

namespace qvl::mcptools {

using base::Json;
using mcplocal::Answer;
using mcplocal::Failed;

namespace {

// The request text in a scenario's title, and a build note, at most.
constexpr size_t kTitleRequest = 60;
constexpr size_t kNoteText = 300;
// A recorded text before the scenario's own cuts, which are all shorter.
constexpr size_t kStepText = 4000;

constexpr std::string_view kNoSteps =
    "feedback note {} has no recorded steps: it was sent without them (an older widget, or the visitor removed them)";

std::string safe(const std::string& s) { return mcplocal::foreignText(Json(s), kStepText); }

// The visitor's recorded texts are other people's words like the rest of
// the note: a control byte or a conversation marker in a page path or a
// button's name would reach the agent through the replay's step labels.
void safeSteps(std::vector<qarun::FeedbackStep>& steps) {
  for (qarun::FeedbackStep& s : steps) {
    s.Goto = safe(s.Goto);
    s.URL = safe(s.URL);
    s.Error = safe(s.Error);
    if (s.Click) {
      for (std::string* f : {&s.Click->Role, &s.Click->Name, &s.Click->Text, &s.Click->CSS}) *f = safe(*f);
    }
  }
}

std::string firstEight(std::string_view id) { return std::string(id.substr(0, 8)); }

// A JSON object whose top-level keys are in lexical order; the values,
// records among them, keep their own layout.
Json sortedTop(const Json& obj) {
  std::map<std::string, Json> m;
  for (const auto& [k, v] : obj.as_object()) m[k] = v;
  return Json(m);
}

}  // namespace

Json notesJSON(const std::vector<std::string>& notes) {
  if (notes.empty()) return Json();
  return Json(notes);
}

std::string feedbackTitle(std::string_view id, const Json& request) {
  std::string text = mcplocal::foreignText(request, kTitleRequest);
  if (base::HasPrefix(text, "[bug] ")) text.erase(0, 6);
  return "Feedback " + firstEight(id) + ": " + base::Join(base::Fields(text), " ");
}

Result<FeedbackRead> feedbackFromNote(std::string_view id, const Json& reply) {
  static const Json none = Json::object();
  const Json* found = reply.is_object() ? reply.find("note") : nullptr;
  const Json& note = found != nullptr && found->is_object() ? *found : none;
  std::vector<qarun::FeedbackStep> steps;
  if (const Json* st = note.find("steps"); st != nullptr) {
    // Steps that do not decode are as good as none.
    if (auto decoded = qarun::FeedbackStepsFromJSON(*st)) steps = std::move(*decoded);
  }
  if (steps.empty()) return Failf(kNoSteps, id);
  safeSteps(steps);
  std::string page;
  if (const Json& p = note["page"]; p.is_object()) page = mcplocal::foreignText(p["path"], kStepText);
  qarun::FeedbackBuild b = qarun::FeedbackScenario(feedbackTitle(id, note["request"]), page, steps);
  if (b.Err) return Failf("feedback note {}: {}", id, b.Err->Message());
  FeedbackRead out;
  out.Built = std::move(b.Built);
  for (const std::string& n : b.Notes) out.Notes.push_back(mcplocal::foreignText(Json(n), kNoteText));
  return out;
}

Result<FeedbackRead> readFeedbackScenario(const Context& ctx, const mcplocal::runnerClient& rc, std::string_view id) {
  if (!mcplocal::IsUUID(id)) {
    return Failf("{} is not a feedback note id (expected the uuid from quorvel://feedback/<id>)", base::Quote(id));
  }
  mcplocal::RunnerReply r = rc.Do(ctx, "GET", "/feedback/notes/" + mcplocal::PathEscape(id), nullptr);
  if (r.Err) return Failf("could not read feedback note {}: {}", id, r.Err->Message());
  return feedbackFromNote(id, r.Body);
}

Result<FeedbackFile> scenarioFromFeedback(const Context& ctx, const mcplocal::runnerClient& rc, const std::string& root,
                                          std::string_view id) {
  auto read = readFeedbackScenario(ctx, rc, id);
  if (!read) return Fail(read.error());
  // A file already there keeps the check qa_from_feedback wrote into it.
  const std::string rel = qarun::FeedbackScenarioPath(id);
  if (base::Lstat(base::Join(root, rel))) return FeedbackFile{rel, std::move(read->Notes)};
  auto written = qarun::WriteFeedbackScenario(root, id, read->Built);
  if (!written) return Fail(written.error());
  return FeedbackFile{*written, std::move(read->Notes)};
}

KeptCheck keptFixCheck(const std::string& root, std::string_view id, std::string_view see, std::string_view gone) {
  KeptCheck k{qarun::FeedbackScenarioPath(id), false};
  if (!base::TrimSpace(see).empty() || !base::TrimSpace(gone).empty()) return k;
  auto s = qarun::ReadScenarioFile(root, k.Path);
  if (!s) return k;
  for (const qarun::Step& st : s->Steps) {
    if (!st.See.empty() || !st.Gone.empty()) {
      k.Kept = true;
      break;
    }
  }
  return k;
}

Json withSortedKeys(Json digest, const Json& extra) {
  for (const auto& [k, v] : extra.as_object()) digest[k] = v;
  return sortedTop(digest);
}

mcplocal::Tool qaFromFeedback(const std::string& root) {
  return mcplocal::MakeTool(
      "qa_from_feedback",
      "Turn a feedback note from a connected site into a QA scenario and replay it before you fix anything: the "
      "visitor's recorded steps (clicks, pages) go to .quorvel/qa/scenarios/feedback-<note id>.json in THIS project "
      "(the same note always gives the same file), then the scenario runs in a Quorvel browser session. Give see (what "
      "the page should show once fixed) or gone (what must disappear, e.g. the error text) so the replay is red before "
      "the fix and green after. Reads the note only; after the fix call qa_prove with from_feedback and attach_to "
      "feedback:<note id> to hand the proof back to the note.",
      mcplocal::ObjectSchema(
          {{"note_id", mcplocal::StringProp("id of the feedback note (the uuid from quorvel://feedback/<id>)")},
           {"see", mcplocal::StringProp("text the page should show after the visitor's steps once the bug is fixed")},
           {"gone",
            mcplocal::StringProp("text that must disappear after the visitor's steps once fixed (an error message)")},
           {"env", mcplocal::StringProp("environment from .quorvel/qa.yaml; default local")},
           {"replay", mcplocal::BoolProp("replay right after writing (default true); false only writes the file")}},
          {"note_id"}),
      mcplocal::withOpenWorld(mcplocal::writeHints()), [root](const Context& ctx, const Json& args) -> Answer {
        const std::string id = mcplocal::str(args, "note_id");
        if (id.empty()) return Failed("pass note_id: the id of the feedback note (quorvel://feedback/<id>)");
        if (!hasOwnScenarios(root)) {
          return Failed(
              "this project has no QA yet: call qa_init with the address where the site runs, then call "
              "qa_from_feedback again");
        }
        // Read on every call, also when the file's check is kept: the note
        // may be gone, and the agent should hear so.
        auto read = readFeedbackScenario(ctx, mcplocal::defaultRunner(), id);
        if (!read) return Failed(read.error().Message());
        Json out = Json::object();
        out["note"] = id;
        out["notes"] = notesJSON(read->Notes);
        out["next"] =
            "fix the bug, call qa_from_feedback again (the see/gone check already in the scenario is kept; pass "
            "see/gone only to replace it) to see it green, then qa_prove {from_feedback: \"" +
            id + "\", attach_to: \"feedback:" + id + "\"} to hand the proof to the note";
        const std::string see = mcplocal::str(args, "see"), gone = mcplocal::str(args, "gone");
        std::string rel;
        if (KeptCheck kept = keptFixCheck(root, id, see, gone); kept.Kept) {
          rel = kept.Path;
          out["check"] = "kept the see/gone check already in " + rel;
        } else {
          auto written = qarun::WriteFeedbackScenario(root, id, qarun::WithFixCheck(read->Built, see, gone));
          if (!written) return Failed(written.error().Message());
          rel = *written;
          if (see.empty() && gone.empty()) {
            out["warning"] =
                "no see or gone given: the replay turns red only if a clicked element is missing, not when "
                "the page shows the bug";
          }
        }
        out["scenario"] = rel;
        // Only the JSON value false skips the replay.
        if (const Json* replay = args.find("replay"); replay != nullptr && replay->is_bool() && !replay->as_bool()) {
          return Answer{indented(sortedTop(out))};
        }
        Json call = Json::object();
        call["scenario"] = rel;
        if (const Json* env = args.find("env")) call["env"] = *env;
        call["title"] = "Feedback " + firstEight(id) + " replayed";
        auto [dctx, cancel] = WithTimeout(ctx, kQaRunLimit);
        auto proof = proveScenario(dctx, root, call);
        cancel();
        if (!proof) {
          out["error"] = proof.error().Message();
          return Failed(indented(sortedTop(out)));
        }
        // A failed verdict is what a replay before the fix should give: it
        // travels in the digest, the call itself went well.
        return Answer{indented(withSortedKeys(qarun::ProofDigest(root, *proof), out))};
      });
}

}  // namespace qvl::mcptools
