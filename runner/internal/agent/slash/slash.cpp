/*
 * Turns a typed line into one command of the conversation and prints the answer. `Dispatch` trims
 * the line, splits it at the first blank into a lower-cased word and an argument, and passes them
 * to a helper that reads or changes the shared `Session` and writes to `out`. /plan and /verify
 * also reach another model: `SideMessages` copies the conversation under new instructions, and
 * `SideTurn` opens the road, has the cost agreed to and runs the messages with a read-only set of
 * tools. Failures are printed as lines, and the line still counts as handled.
 */
#include "runner/internal/agent/slash/slash.hpp"

#include <optional>
#include <set>
#include <sstream>

#include <fmt/format.h>

#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/base/text.hpp"
#include "runner/internal/models/ai/ai.hpp"
#include "runner/internal/agent/resume/resume.hpp"
#include "runner/internal/agent/session/text.hpp"
#include "platform/term/words.hpp"
#include "runner/internal/agent/surface/registry.hpp"
#include "runner/internal/foundation/savers/savers.hpp"
#include "runner/internal/models/lanes/lanes.hpp"
#include "runner/internal/models/roads/roads.hpp"

namespace qvl::slash {

namespace {

// Compares ranges rather than asking the locale, so a byte of a multi-byte character, such as the
// first one of "é", does not count as a letter.
bool AsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Discards the result of the write, so a command runs on to its end even when its output cannot be
// written.
void Put(term::Writer& out, const std::string& s) { (void)out.Write(s); }

// Names are compared without their slash, and the slash is put back in the suggestion: "/exi" is
// looked up as "exi" and answered with "/exit". An empty result means that no name was near
// enough.
void Unknown(std::string_view word, term::Writer& out, const term::Palette& p) {
  std::vector<std::string> names;
  for (const auto& c : surface::Default().Slash) names.emplace_back(base::TrimPrefix(c.Name, "/"));
  const std::string near = surface::NearestName(base::TrimPrefix(word, "/"), names);
  if (!near.empty()) {
    // The typed word goes through the visible filter; the suggestion is one of the names in the
    // command table.
    Put(out, fmt::format("{}there is no {}. Did you mean /{}?{}\n", p.Dim, term::Visible(word), near, p.Reset));
  } else {
    Put(out, fmt::format("{}there is no {}. /help lists what there is.{}\n", p.Dim, term::Visible(word), p.Reset));
  }
}

void Help(session::Session& s, term::Writer& out) {
  const auto& p = s.Pal;
  for (const auto& c : surface::Default().Slash) {
    Put(out, fmt::format("  {}{}{} {}\n", p.Prompt, base::PadRight(c.Name, 10), p.Reset, c.Summary));
  }
  Put(out, fmt::format("\n  {}model{}      {} {}\n", p.Dim, p.Reset, s.ModelName, roads::Where(s.Model)));
  Put(out, fmt::format("  {}repository{} {}\n", p.Dim, p.Reset, term::Visible(s.Root)));
  Put(out, fmt::format("  {}effects{}    every edit and command asks you first\n", p.Dim, p.Reset));
}

// Calls one of the session's tools directly, with no model in between. Nothing here asks `s.Gate`,
// so name only a tool that reads; the callers use "repo_map" and "why_for".
void ReadTool(const Context& ctx, session::Session& s, term::Writer& out, const std::string& name,
              const std::string& path) {
  const auto& p = s.Pal;
  tools::Tool* t = tools::Find(s.Tools, name);
  if (t == nullptr) {
    Put(out, fmt::format("  {}this build has no {}{}\n", p.Dim, name, p.Reset));
    return;
  }
  // Marshalling escapes quotes and backslashes in the typed path, which would break JSON glued
  // together by hand. /map without an argument sends an empty path.
  auto r = t->Call(ctx, s.Root, base::Marshal(base::Json{{"path", path}}));
  if (!r) {
    Put(out, p.Err + term::Visible(r.error().Message()) + p.Reset + "\n");
    return;
  }
  // A view into `r`, which lives until the function returns. Trailing newlines are cut so that the
  // output ends in exactly one; a result of newlines alone prints one blank line.
  std::string_view text = *r;
  while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  Put(out, term::Visible(text) + "\n");
}

// Prints the agent's own tools as it meets them and holds the lent ones back, so that those follow
// as one group under a line with their lenders and the token cost of their definitions.
void Tools(session::Session& s, term::Writer& out) {
  const auto& p = s.Pal;
  // Names and descriptions of lent tools come from a server: they pass the
  // visible filter like any other text from outside.
  auto row = [&](const tools::Tool& t) {
    const auto def = t.Schema();
    // The name is filtered before it is padded, since the filter can lengthen it (an escape byte
    // becomes two characters) and the 28 columns have to count what is shown.
    Put(out, fmt::format("  {}{}{} {} {}\n", p.Dim, base::PadRight(t.Effect() ? "y/n" : "  ", 3), p.Reset,
                         base::PadRight(term::Visible(t.Name()), 28), term::Squeeze(term::Visible(def.Description), 64)));
  };
  // Borrowed pointers: `s.Tools` keeps the tools and must not change before the second loop is
  // done.
  std::vector<const tools::Tool*> lent;
  // A set, so a server that lends five tools is named once, and the names come out in sorted
  // order.
  std::set<std::string> lenders;
  std::vector<message::ToolDef> lent_defs;
  Put(out, fmt::format("  {}this agent:{}\n", p.Dim, p.Reset));
  for (const auto& t : s.Tools) {
    if (const std::string by = t->Lender(); !by.empty()) {
      lent.push_back(t.get());
      lenders.insert(by);
      lent_defs.push_back(t->Schema());
      continue;
    }
    row(*t);
  }
  if (!lent.empty()) {
    std::vector<std::string> names;
    for (const auto& n : lenders) names.push_back(term::Visible(n));
    Put(out, fmt::format("\n  {}borrowed from {} (~{} tokens in every request):{}\n", p.Dim, base::Join(names, ", "),
                         tools::DefinitionCost(lent_defs), p.Reset));
    for (const auto* t : lent) row(*t);
  }
  Put(out, fmt::format("\n  {}y/n means it stops and asks before doing it{}\n", p.Dim, p.Reset));
}

// Without an argument this lists the lanes, with one it moves the conversation to another model.
// Both ways refresh `s.Local`, which `StatusLine` shows.
void Model(const Context& ctx, session::Session& s, term::Writer& out, const std::string& arg) {
  const auto& p = s.Pal;
  if (arg.empty()) {
    Put(out, fmt::format("  {}now{} {} {}\n", p.Dim, p.Reset, s.ModelName, roads::Where(s.Model)));
    const auto all = lanes::Lanes(ctx);
    // The lanes have just been looked up, so the state of the local one is taken from that answer.
    // If the list has no such lane, `s.Local` keeps its value.
    for (const auto& lane : all) {
      if (lane.Prefix == "local/") {
        s.Local = lane.Open;
        break;
      }
    }
    std::ostringstream rows;
    lanes::PrintLanes(rows, all, s.ModelName, p);
    Put(out, rows.str());
    Put(out, fmt::format("  {}/model <prefix>/<name> moves this conversation, history and all{}\n", p.Dim, p.Reset));
    return;
  }
  // The new road is opened before the session is touched, so a name that cannot be opened leaves
  // the model, its name and the history as they were.
  auto road = roads::Open(arg, s.BaseURL);
  if (!road) {
    Put(out, p.Err + term::Visible(road.error().Message()) + p.Reset + "\n");
    return;
  }
  // The move empties `road`; the line printed below therefore reads the new model from `s.Model`.
  s.AdoptModel(std::move(*road), arg);
  s.Local = lanes::DirectLane(ctx, "local").Open;
  s.ForgetWindow();
  Put(out, fmt::format("{}\u00b7 now {} {} \u00b7 {} earlier messages came with you{}\n", p.Dim, arg,
                       roads::Where(s.Model), s.Conversation().size(), p.Reset));
}

// Prints the running totals of the session. The line on cached input also appears when there were
// only cache writes, and then says "cached 0".
void Cost(session::Session& s, term::Writer& out) {
  const auto& p = s.Pal;
  if (s.Rounds() == 0) {
    Put(out, fmt::format("  {}nothing spent yet in this conversation{}\n", p.Dim, p.Reset));
    return;
  }
  Put(out, fmt::format("  {}{} requests \u00b7 {} tokens in \u00b7 {} tokens out{}\n", p.Dim, s.Rounds(), s.InTokens(),
                       s.OutTokens(), p.Reset));
  if (s.CacheRead() + s.CacheWrite() > 0) {
    // Zero input tokens would divide by zero. Multiplying first keeps the fraction: 30 of 120 is
    // 3000 / 120 = 25, while 30 / 120 would already be 0.
    const int64_t pct = s.InTokens() == 0 ? 0 : s.CacheRead() * 100 / s.InTokens();
    Put(out, fmt::format("  {}cached {} of {} input ({}%){}\n", p.Dim, s.CacheRead(), s.InTokens(), pct, p.Reset));
  }
  if (s.CacheWrite() > 0) Put(out, fmt::format("  {}cache writes {}{}\n", p.Dim, s.CacheWrite(), p.Reset));
  Put(out, fmt::format("  {}what that costs depends on the lane; the wallet counts it in the AI Console{}\n", p.Dim,
                       p.Reset));
}

// Without an argument this prints the numbered list, with a number it adopts that conversation.
// The list is fetched anew on each call, so the number is checked against the list as it is now.
void Resume(session::Session& s, term::Writer& out, const std::string& arg) {
  const auto& p = s.Pal;
  if (s.LogDir.empty()) {
    Put(out, fmt::format("  {}conversations are not kept on this machine{}\n", p.Dim, p.Reset));
    return;
  }
  auto list = resume::Sessions(s.LogDir, s.Root);
  // A failed lookup and an empty list give the same line; the error's own text is not shown.
  if (!list || list->empty()) {
    Put(out, fmt::format("  {}no earlier conversation in {}{}\n", p.Dim, term::Visible(s.Root), p.Reset));
    return;
  }
  const int count = static_cast<int>(list->size());
  if (!arg.empty()) {
    auto n = base::Atoi(arg);
    // `!n` comes first because a failed parse has no value to compare. After this test `*n - 1` is
    // a valid index: with 3 entries, 1 to 3 become 0 to 2, while 0 and 4 are refused.
    if (!n || *n < 1 || *n > count) {
      Put(out, fmt::format("  {}/resume takes a number from 1 to {}{}\n", p.Dim, count, p.Reset));
      return;
    }
    const auto& e = (*list)[static_cast<size_t>(*n - 1)];
    // On failure the function ends here, before the line that says the conversation was carried
    // on.
    if (auto a = s.Adopt(e.Path); !a) {
      Put(out, p.Err + term::Visible(a.error().Message()) + p.Reset + "\n");
      return;
    }
    Put(out, fmt::format("{}\u00b7 carrying on {} \u00b7 {} earlier messages{}\n", p.Dim,
                         term::Visible(base::Quote(e.Title)), s.Conversation().size(), p.Reset));
    return;
  }
  for (int i = 0; i < count; ++i) {
    const auto& e = (*list)[static_cast<size_t>(i)];
    Put(out, fmt::format("  {}{:2d}{}  {}  {}\n", p.Prompt, i + 1, p.Reset, e.At, term::Visible(term::Squeeze(e.Title, 60))));
  }
  Put(out, fmt::format("  {}/resume <number> carries one on{}\n", p.Dim, p.Reset));
}

// Moves the conversation to another turn of its tree. Only the conversation moves: the files keep
// the state they are in, and the last lines say so when the version left behind had changed them.
void Version(session::Session& s, term::Writer& out, const std::string& arg) {
  const auto& p = s.Pal;
  auto n = base::Atoi(arg);
  tree::Tree* t = s.Turns();
  // The order matters: a session without a tree gives null, and `*n` may only be read once the
  // parse is known to have worked.
  if (t == nullptr || !n || *n < 1 || !t->Has(*n)) {
    Put(out, fmt::format("  {}/version takes the id of a turn in this conversation{}\n", p.Dim, p.Reset));
    return;
  }
  // `Descend` may answer with another turn than the one typed, so the comparison, the move and the
  // messages all use `target`.
  const int target = t->Descend(*n);
  if (target == t->At()) {
    Put(out, fmt::format("{}\u00b7 already at turn {}{}\n", p.Dim, target, p.Reset));
    return;
  }
  // `left` counts the changes the abandoned version made to the working copy. One and many have
  // their own wording; zero prints nothing more.
  const int left = s.StandAt(target);
  Put(out, fmt::format("{}\u00b7 now at turn {} \u00b7 {} earlier messages{}\n", p.Dim, target, s.Conversation().size(),
                       p.Reset));
  if (left == 1) {
    Put(out, p.Dim + "\u00b7 the version you left changed the working copy once: files stay as they are, only the "
                     "conversation moved" + p.Reset + "\n");
  } else if (left > 1) {
    Put(out, fmt::format("{}\u00b7 the version you left changed the working copy {} times: files stay as they are, "
                         "only the conversation moved{}\n",
                         p.Dim, left, p.Reset));
  }
}

// The limit on output tokens set on the side model, and also the figure the person agrees to in
// `ConfirmSpend`. One constant for both keeps the question true to the limit.
constexpr int kSideCap = 4096;

// A tool reaches /plan and /verify only if its exact name stands here. A new reading tool has to
// be added by hand, and one that writes or runs commands must stay out, because the instructions
// tell the model that it cannot do either.
const char* const kReadOnly[] = {"list_dir",     "read_file",       "search",       "repo_map",     "why_for",
                                 "context_find", "context_outline", "context_refs", "context_read", "context_pack"};

// Keeps the order of `all`, not that of the names. A listed name that the session has no tool for
// is simply absent from the result.
tools::ToolList ReadOnlyTools(const tools::ToolList& all) {
  tools::ToolList out;
  for (const auto& t : all) {
    for (const char* n : kReadOnly) {
      if (t->Name() == n) out.push_back(t);
    }
  }
  return out;
}

// Prints the estimated cost, then asks. Only an answer that arrived and is true lets the turn run:
// a missing gate, a failed question and a "no" all return false.
bool ConfirmSpend(session::Session& s, term::Writer& out, const std::string& what, int64_t in, int64_t up_to) {
  const auto& p = s.Pal;
  const std::string cost = fmt::format("~{} tokens in, up to {} out", in, up_to);
  Put(out, fmt::format("  {}{}{}\n", p.Dim, cost, p.Reset));
  if (s.Gate == nullptr) return false;
  // `Asker` is a separate interface that a gate may implement as well, so the cast goes sideways
  // and gives null when it does not. Such a gate gets the same question as an action of kind
  // "run", with the cost as its preview.
  if (auto* asker = dynamic_cast<gate::Asker*>(s.Gate)) {
    auto yes = asker->Ask(what + "?");
    return yes && *yes;
  }
  gate::Action a;
  a.Kind = "run";
  a.Command = what;
  a.Preview = cost;
  auto yes = s.Gate->Confirm(a);
  return yes && *yes;
}

// The default value stands for a turn that did not run. `tokens` can be above zero while `ok` is
// false, since a run that fails may have spent some; an `ok` result can still have an empty
// `answer`.
struct SideResult {
  std::string answer;
  bool ok = false;
  int64_t tokens = 0;
};

// The thinking was done by the side model instead of the flagship.
void PolicyEvent(session::Session& s, int64_t tokens) {
  // Measured only when the conversation itself is on the flagship, since otherwise the side model
  // did not stand in for it. Without a known flagship or any tokens nothing is recorded.
  if (tokens > 0 && !s.FlagshipModel.empty() && base::TrimSpace(s.ModelName) == s.FlagshipModel) {
    s.Measure("model_policy", tokens, 0, true);
  }
}

// Runs `messages` once on the model `id`, apart from the conversation's own model. The order is
// fixed: settle which model can be reached, cap its output, estimate the input, ask, run. A shut
// road or a refusal returns before anything is sent and gives the default result.
SideResult SideTurn(const Context& ctx, session::Session& s, term::Writer& out, std::string id, const std::string& label,
                    const tools::ToolList& tools, const std::vector<message::Message>& messages) {
  const auto& p = s.Pal;
  auto reg = ai::Models();
  // Empty when the model registry cannot be read, and that also turns off the switch to the
  // fallback below.
  const std::string fallback = reg ? reg->Defaults.Tiers["anthropic"].Balanced : "";
  auto road = roads::Open(id, s.BaseURL);
  if (road && id != fallback && !fallback.empty()) {
    // The facade reaches the side model only with the person's own key.
    if (auto* facade = dynamic_cast<roads::FacadeModel*>(road->get());
        facade != nullptr && facade->Cred().Key.empty() && !facade->Seller()) {
      Put(out, fmt::format("  {}{} runs on {}: {} needs your own key, and this machine has only a Quorvel sign in{}\n",
                           p.Dim, label, fallback, id, p.Reset));
      // `id` changes along with the road, so the question, the events and `s.SideModel` name the
      // model that really runs.
      id = fallback;
      road = roads::Open(id, s.BaseURL);
    }
  }
  // Set before the road is checked, so after a shut road or a refusal it still names the last
  // model tried.
  s.SideModel = id;
  if (!road) {
    Put(out, fmt::format("{}{} needs {}, and that road is shut: {}{}\n", p.Err, label, id,
                         term::Visible(road.error().Message()), p.Reset));
    return {};
  }
  // The limit is set on the concrete type, so each cast acts on its own kind of model and is null
  // for the other. A new kind of model needs a line here for the "up to" figure to hold.
  if (auto* facade = dynamic_cast<roads::FacadeModel*>(road->get())) facade->SetMaxTokens(kSideCap);
  if (auto* chat = dynamic_cast<roads::ChatModel*>(road->get())) chat->SetMaxTokens(kSideCap);
  std::vector<message::ToolDef> defs;
  for (const auto& t : tools) defs.push_back(t->Schema());
  // The definitions of the tools are counted too, because they are sent along with the messages.
  const int64_t in = session::EstimateTokens(messages, defs);
  if (!ConfirmSpend(s, out, label + " on " + id, in, kSideCap)) return {};
  // This event and the one after the run form a pair: the first names the side model, the second
  // names the conversation's own again, also when the run failed.
  s.RecordEvent("model", id, label);
  // The turn's use is the growth of the session's totals: 150 before and 1150 after make 1000
  // spent.
  const int64_t before = s.InTokens() + s.OutTokens();
  auto r = s.Run(ctx, road->get(), messages, tools);
  s.RecordEvent("model", s.ModelName, s.WhereOf ? s.WhereOf(s.Model) : "");
  const int64_t spent = s.InTokens() + s.OutTokens() - before;
  // A failed run gives no partial answer but still reports what it used.
  if (r.error) return {"", false, spent};
  return {session::LastAssistantText(r.messages), true, spent};
}

// Gives the side model the conversation under a system message of its own, with the request last.
// A conversation of system, user and assistant becomes new system, user, assistant, request. The
// session itself is not changed.
std::vector<message::Message> SideMessages(const session::Session& s, const std::string& instructions,
                                           const std::string& ask) {
  std::vector<message::Message> m = {
      message::Message::Text(message::kSystem, session::SystemPrompt(s.Root) + "\n\n" + instructions)};
  const auto& c = s.Conversation();
  // The old system message is skipped, so that there are not two sets of instructions. `empty` is
  // tested first because `front` on an empty vector is undefined.
  for (size_t i = (!c.empty() && c.front().Role == message::kSystem) ? 1 : 0; i < c.size(); ++i) m.push_back(c[i]);
  m.push_back(message::Message::Text(message::kUser, ask));
  return m;
}

// Gives an empty id when the model registry cannot be read.
std::string Planner() {
  auto reg = ai::Models();
  return reg ? reg->Defaults.Planner : "";
}

// The plan is made by the planner model with reading tools only, then kept in the session. Leaving
// early on a refusal or a failed run keeps an earlier plan pinned.
void Plan(const Context& ctx, session::Session& s, term::Writer& out, const std::string& task) {
  const auto& p = s.Pal;
  if (task.empty()) {
    Put(out, fmt::format("  {}/plan takes a task: /plan add a --json flag to qvl lanes{}\n", p.Dim, p.Reset));
    return;
  }
  auto msgs = SideMessages(
      s,
      "You are planning, not doing. Read what you need with the tools you have; you cannot edit or run anything. "
      "Answer with four short sections: Steps (numbered), Files to touch (paths), Risks, Estimated tokens for the "
      "work. No code, no diffs: the plan is for a person to agree to and a cheaper model to carry out.",
      "Plan this task. Do not change anything, this is the plan only.\n\nTask: " + task);
  auto r = SideTurn(ctx, s, out, Planner(), "/plan", ReadOnlyTools(s.Tools), msgs);
  if (!r.ok) return;
  // Replaces the earlier plan rather than adding to it. The session puts this text into its system
  // message, and `Fresh` empties it.
  s.PinnedPlan = r.answer;
  PolicyEvent(s, r.tokens);
  s.RecordEvent("plan", s.SideModel, r.answer);
  if (!r.answer.empty()) Put(out, fmt::format("{}\u00b7 plan pinned: it travels with every turn until /new{}\n", p.Dim, p.Reset));
}

// Has the planner model judge the uncommitted change. The diff is read first, so that an unchanged
// tree ends the command before any model is opened or any cost is asked about.
void Verify(const Context& ctx, session::Session& s, term::Writer& out) {
  const auto& p = s.Pal;
  const auto all = tools::StandardTools();
  // Taken from the standard tools rather than the session's list, and relies on "run_command"
  // being among them. `all` has to outlive this pointer.
  tools::Tool* run = tools::Find(all, "run_command");
  // The diff against HEAD shows staged and unstaged changes together. In a repository without a
  // commit HEAD does not resolve, so the plain diff runs instead, and the first error is hidden.
  auto diff = run->Call(ctx, s.Root, R"({"command":"git diff HEAD 2>/dev/null || git diff","why":"verify"})");
  if (!diff) {
    // A done context means the command was cancelled, and that needs no error line.
    if (ctx.Done()) return;
    Put(out, fmt::format("{}could not read the change: {}{}\n", p.Err, term::Visible(diff.error().Message()), p.Reset));
    return;
  }
  // The second comparison is for the text that stands in for empty output; it has to match to the
  // byte, newline included.
  if (base::TrimSpace(*diff).empty() || *diff == "(no output)\n") {
    Put(out, fmt::format("  {}nothing to verify: the working tree has no change against HEAD{}\n", p.Dim, p.Reset));
    return;
  }
  std::string ask =
      "Verify the change below. Say whether it does what was asked, what it breaks or leaves out, and what to fix "
      "before it lands. Be concrete: name lines.\n";
  // The plan has to be added here: `SideMessages` drops the conversation's system message, which
  // carries it, and builds a new one from the root folder.
  if (!s.PinnedPlan.empty()) ask += "\nThe agreed plan:\n" + s.PinnedPlan + "\n";
  ask += "\ngit diff:\n" + *diff;
  auto msgs = SideMessages(s,
                           "You are verifying, not doing. You cannot edit or run anything. Read the files the diff "
                           "touches when the diff alone is not enough. End with one line: VERDICT: ok, or VERDICT: fix, "
                           "followed by why.",
                           ask);
  auto r = SideTurn(ctx, s, out, Planner(), "/verify", ReadOnlyTools(s.Tools), msgs);
  // Only the tokens are measured; unlike a plan, the verdict is not stored in the session by this
  // function.
  if (r.ok) PolicyEvent(s, r.tokens);
}

// The project the savers report of this conversation covers.
std::string ProjectOf(const session::Session& s) {
  if (!s.Project.empty()) return s.Project;
  // Trailing slashes are cut before the last element is taken: "/src/app//" gives "app". The size
  // test keeps a root of "/" from becoming empty.
  std::string r = s.Root;
  while (r.size() > 1 && r.back() == '/') r.pop_back();
  return base::Base(r);
}

// The seven-day savers report of `project` ("" for the whole machine); a
// report that cannot be built is one dim line, so the rest still prints.
void PrintSavers(const session::Session& s, term::Writer& out, const std::string& project) {
  const auto& p = s.Pal;
  // Holds the default registry when the session has none. It is declared out here because `reg`
  // points into it until the report is printed.
  std::optional<savers::Registry> fallback;
  const savers::Registry* reg = s.Registry;
  if (reg == nullptr) {
    auto def = savers::DefaultRegistry();
    if (!def) {
      Put(out, fmt::format("  {}savers: {}{}\n", p.Dim, term::Visible(def.error().Message()), p.Reset));
      return;
    }
    fallback.emplace(std::move(*def));
    reg = &*fallback;
  }
  auto rep = reg->Report(project, "7d");
  if (!rep) {
    Put(out, fmt::format("  {}savers: {}{}\n", p.Dim, term::Visible(rep.error().Message()), p.Reset));
    return;
  }
  // The report prints to a standard stream, so it is gathered here and then passed to the writer
  // in one piece.
  std::ostringstream text;
  savers::Print(text, *rep);
  Put(out, text.str());
}

// Prints a fixed run of labelled lines; the plan and the window are left out when there is none.
// The savers come last, so their failure cannot hide the rest. The tests compare this text whole,
// spacing included.
void Status(session::Session& s, term::Writer& out) {
  const auto& p = s.Pal;
  Put(out, fmt::format("  {}model{}   {} {}\n", p.Dim, p.Reset, s.ModelName, roads::Where(s.Model)));
  // Both stay empty when the model registry cannot be read, and the line of roles is printed all
  // the same.
  std::string planner, folder;
  if (auto reg = ai::Models()) {
    planner = reg->Defaults.Planner;
    folder = reg->Defaults.Tiers["anthropic"].Balanced;
  }
  Put(out, fmt::format("  {}roles{}   plan and verify on {} \u00b7 folds on {}\n", p.Dim, p.Reset,
                       term::ShortModel(planner), term::ShortModel(folder)));
  if (!s.PinnedPlan.empty()) {
    Put(out, fmt::format("  {}plan{}    pinned ({})\n", p.Dim, p.Reset, term::Visible(term::Squeeze(s.PinnedPlan, 60))));
  }
  if (s.Rounds() > 0) {
    const int64_t pct = s.InTokens() == 0 ? 0 : s.CacheRead() * 100 / s.InTokens();
    Put(out, fmt::format("  {}cache{}   {} of {} input ({}%) \u00b7 cache writes {} \u00b7 {} requests\n", p.Dim, p.Reset,
                         s.CacheRead(), s.InTokens(), pct, s.CacheWrite(), s.Rounds()));
  } else {
    Put(out, fmt::format("  {}cache{}   nothing spent yet in this conversation\n", p.Dim, p.Reset));
  }
  Put(out, fmt::format("  {}map{}     {}\n", p.Dim, p.Reset, s.MapUsed() ? "on" : "off"));
  if (s.Window > 0) {
    Put(out, fmt::format("  {}window{}  {} tokens, ~{} used\n", p.Dim, p.Reset, s.Window,
                         session::ConvoTokens(s.Conversation())));
  }
  std::string mcp;
  // Tested first, because servers can be listed in the file and yet be switched off; the line then
  // gives their number instead of the state of each.
  if (s.McpOff) {
    mcp = fmt::format("off (--no-mcp), {} servers in {} not borrowed", s.McpServers.size(), ".mcp.json");
  } else if (!s.McpServers.empty()) {
    std::vector<std::string> each;
    for (const auto& name : s.McpServers) {
      each.push_back(term::Visible(name) + (s.McpStarted.contains(name) ? " started" : " not started"));
    }
    mcp = base::Join(each, " \u00b7 ");
  } else {
    mcp = fmt::format("no servers in {}", ".mcp.json");
  }
  Put(out, fmt::format("  {}mcp{}     {}\n", p.Dim, p.Reset, mcp));
  Put(out, "\n");
  PrintSavers(s, out, ProjectOf(s));
}

}  // namespace

// The size test guards `t[1]`. A lone "/", "/1" and "/ x" are left for the model, while a path
// such as "/usr/bin" does count as a command and is answered by `Unknown`.
bool IsCommand(std::string_view line) {
  const std::string t = base::TrimSpace(line);
  return t.size() > 1 && t[0] == '/' && (AsciiLetter(t[1]) || t[1] == '?');
}

// The items keep a fixed order, and the share of the window left is added only when the window is
// known, as in "m · cache 0% · map off · mcp 0/0 · local ?".
std::string StatusLine(const session::Session& s) {
  std::vector<std::string> items;
  items.push_back(term::ShortModel(s.ModelName));
  const int64_t pct = s.InTokens() == 0 ? 0 : s.CacheRead() * 100 / s.InTokens();
  items.push_back(fmt::format("cache {}%", pct));
  items.push_back(std::string("map ") + (s.MapUsed() ? "on" : "off"));
  items.push_back("mcp " + s.McpWord());
  // Three states: not looked up yet, open and shut. The flag has to be tested before it is read.
  items.emplace_back(!s.Local ? "local ?" : (*s.Local ? "local on" : "local off"));
  if (s.Window >= 1) {
    const int64_t used = session::ConvoTokens(s.Conversation());
    // With a window of 1000, 250 used leaves 75. An estimate of 1200 would give -20, which the
    // next line raises to 0.
    int64_t left = 100 - used * 100 / s.Window;
    if (left < 0) left = 0;
    items.push_back(fmt::format("{}% left", left));
  }
  return base::Join(items, " \u00b7 ");
}

Outcome Dispatch(const Context& ctx, session::Session& s, std::string_view line, term::Writer& out) {
  if (!IsCommand(line)) return {};
  const std::string t = base::TrimSpace(line);
  // Without a blank this is `npos`: `substr(0, sp)` then takes the whole line, but `sp + 1` would
  // wrap to 0 and make the whole line its own argument, hence the test for `arg`.
  const size_t sp = t.find(' ');
  // Only the command word is lower-cased; the argument keeps its case because it can be a path, a
  // model name or a task.
  const std::string word = base::ToLower(t.substr(0, sp));
  const std::string arg = sp == std::string::npos ? "" : base::TrimSpace(t.substr(sp + 1));
  const auto& p = s.Pal;
  if (word == "/quit" || word == "/exit") return {true, true};
  if (word == "/help" || word == "/?") {
    Help(s, out);
  } else if (word == "/map") {
    ReadTool(ctx, s, out, "repo_map", arg);
  } else if (word == "/why") {
    if (arg.empty()) {
      Put(out, fmt::format("  {}/why takes a path: /why internal/qvlcode/gate.go{}\n", p.Dim, p.Reset));
    } else {
      ReadTool(ctx, s, out, "why_for", arg);
    }
  } else if (word == "/new") {
    s.Fresh();
    Put(out, fmt::format("{}\u00b7 fresh conversation in {}{}\n", p.Dim, term::Visible(s.Root), p.Reset));
  } else if (word == "/cost") {
    Cost(s, out);
  } else if (word == "/model") {
    Model(ctx, s, out, arg);
  } else if (word == "/tools") {
    Tools(s, out);
  } else if (word == "/resume") {
    Resume(s, out, arg);
  } else if (word == "/compact") {
    // Shown dim rather than as an error, since it can be as harmless as having too little to fold.
    // A cancelled run prints nothing.
    if (auto r = s.Compact(ctx); !r && !ctx.Done()) Put(out, p.Dim + r.error().Message() + p.Reset + "\n");
  } else if (word == "/version") {
    Version(s, out, arg);
  } else if (word == "/status") {
    Status(s, out);
  } else if (word == "/plan") {
    Plan(ctx, s, out, arg);
  } else if (word == "/verify") {
    Verify(ctx, s, out);
  } else if (word == "/savers") {
    PrintSavers(s, out, ProjectOf(s));
    Put(out, "\n");
    PrintSavers(s, out, "");
  } else {
    // Takes the word as it was typed, not the lower-cased one, so the answer repeats what the
    // person wrote.
    Unknown(t.substr(0, sp), out, p);
  }
  // Unknown and failed commands are handled too; otherwise the caller would send the line to the
  // model as a prompt.
  return {true, false};
}

}  // namespace qvl::slash
