/*
 * Implements the shared session journal as two tools, one that appends a work event and one that
 * lists such events newest first. Both open the journal file anew on each call, so they share the
 * file and no open store. After a successful append the writer may also hand a status line to a
 * mirror, found through a process-wide hook that an environment variable can switch off. Listed
 * titles and details pass through the secret mask, while the file keeps them as they were given.
 */
#include "runner/internal/mcp/mcptools/sessions_tools.hpp"

#include <unistd.h>

#include <algorithm>

#include "platform/base/hook.hpp"
#include "platform/base/hostname.hpp"
#include "platform/base/text.hpp"
#include "runner/internal/mcp/mcplocal/hooks.hpp"
#include "runner/internal/mcp/mcptools/agent_event.hpp"
#include "runner/internal/foundation/journal/store.hpp"
#include "runner/internal/foundation/secretmask/secretmask.hpp"

namespace qvl::mcptools {

using mcplocal::Answer;
using mcplocal::Failed;

namespace {

// How far back the reading tool looks.
constexpr int kScan = 100000;

// Constant initialisation makes the hook usable even from code that runs during static
// initialisation. It is shared by the whole process, so a finder set once serves all tools.
constinit base::Hook<MirrorFinder> g_mirror_finder;

// An unset variable leaves the mirror on, and so does any value outside the four words. Case and
// outer blanks do not matter: " Off " becomes "off" and switches it off.
bool mirrorSwitchedOff() {
  const char* v = std::getenv("QUORVEL_AGENTS_GROUP");
  if (v == nullptr) return false;
  const std::string s = base::ToLower(base::TrimSpace(v));
  return s == "0" || s == "no" || s == "off" || s == "false";
}

Answer addHandle(const std::string& root, const std::string& journal_path, const base::Json& args) {
  const std::string session = mcplocal::str(args, "session");
  const std::string did = mcplocal::str(args, "did");
  // Arguments arrive trimmed, so a did of blanks is empty here. Refusing before the journal is
  // opened means a bad call creates no file.
  if (session.empty() || did.empty()) return Failed("sessions_journal_add: session and did are required");
  // Keys are stored in upper case because the reader compares them exactly, after raising its own
  // filter the same way: "qvl-12" is kept and found as "QVL-12".
  const std::string task = base::ToUpper(mcplocal::str(args, "task"));
  journal::Event ev = AgentEvent("work", "work", mcplocal::Now(), root);
  ev.Title = did;
  ev.Body = mcplocal::str(args, "detail");
  ev.Actor = "agent";
  ev.Work = journal::WorkBody{.Session = session, .Task = task, .Machine = base::HostName()};
  auto store = journal::Open(journal_path);
  if (!store) return Failed("sessions_journal_add: the journal of this machine cannot be opened");
  // The append comes before the mirror, so a line that could not be written is never posted.
  if (auto r = store->Append(ev); !r) return Failed("sessions_journal_add: the line was not written: " + r.error().Message());
  bool mirrored = false;
  const base::Json* m = args.find("mirror");
  // Only a JSON false turns posting off. A missing or null value, or the string "false", still
  // posts.
  if (!(m != nullptr && m->is_bool() && !m->as_bool())) {
    if (auto mirror = officeMirror(root)) {
      mirror->Publish(AgentsEvent{.Type = "status",
                                  .Session = session,
                                  .Text = task.empty() ? "journal: " + did : "journal " + task + ": " + did});
      // This says the event was handed to a mirror, not that it was delivered: Publish reports
      // nothing back.
      mirrored = true;
    }
  }
  base::Json out = base::Json::object();
  out["at"] = ev.At;
  out["id"] = ev.ID;
  out["mirrored"] = mirrored;
  return Answer{base::Marshal(out)};
}

Answer readHandle(const std::string& journal_path, const base::Json& args) {
  const int64_t limit = mcplocal::limitArg(args, "limit", 30, 200);
  const std::string session = mcplocal::str(args, "session");
  const std::string task = base::ToUpper(mcplocal::str(args, "task"));
  const std::string q = base::ToLower(mcplocal::str(args, "q"));
  auto store = journal::Open(journal_path);
  if (!store) return Failed("sessions_journal: the journal of this machine cannot be opened");
  auto events = store->List(journal::Query{.Kind = "work", .Limit = kScan});
  if (!events) return Failed("sessions_journal: the journal cannot be read: " + events.error().Message());
  base::Json lines = base::Json::array();
  // The store lists oldest first, so walking backwards gives the newest. The limit counts lines
  // that passed the filters, not events looked at: with limit 1 and a task filter the walk goes on
  // until that task's latest line.
  for (auto it = events->rbegin(); it != events->rend() && static_cast<int64_t>(lines.size()) < limit; ++it) {
    const journal::Event& ev = *it;
    // Other programs may write work events without a work body; the filters below read that body,
    // so such events must be skipped first.
    if (!ev.Work) continue;
    // An empty filter lets everything through. The session must match as a whole name, though in
    // any case: "s1" finds "S1" but not "s12".
    if (!session.empty() && !base::EqualFold(ev.Work->Session, session)) continue;
    if (!task.empty() && ev.Work->Task != task) continue;
    // Title and detail are searched as one text joined by a blank, so "fix commit" matches the
    // title "pushed the fix" with the detail "commit abc".
    if (!q.empty() && !base::Contains(base::ToLower(ev.Title + " " + ev.Body), q)) continue;
    base::Json line = base::Json::object();
    line["at"] = ev.At;
    line["session"] = ev.Work->Session;
    if (!ev.Work->Task.empty()) line["task"] = ev.Work->Task;
    // Other sessions wrote these lines; they reach this agent's model only
    // through the secret mask.
    line["did"] = secretmask::Mask(ev.Title).text;
    // Empty optional fields are left out of the line instead of being sent as empty strings.
    if (!ev.Body.empty()) line["detail"] = secretmask::Mask(ev.Body).text;
    if (!ev.Work->Machine.empty()) line["machine"] = ev.Work->Machine;
    if (!ev.ProjectPath.empty()) line["repo"] = ev.ProjectPath;
    lines.push_back(std::move(line));
  }
  return Answer{base::Marshal(base::Json{{"lines", std::move(lines)}})};
}

}  // namespace

MirrorFinder SetMirrorFinder(MirrorFinder finder) { return g_mirror_finder.Set(std::move(finder)); }

// The switch is read on each call, so it also holds for a finder that is already installed. An
// empty finder gives null, which callers must check.
std::shared_ptr<AgentsMirror> officeMirror(const std::string& root) {
  if (mirrorSwitchedOff()) return nullptr;
  MirrorFinder f = g_mirror_finder.Get();
  return f ? f(root) : nullptr;
}

mcplocal::Tool sessionsJournalAdd(const std::string& root, const std::string& journal_path) {
  return mcplocal::MakeTool(
      "sessions_journal_add",
      "Write one line into the journal of all agent sessions on this machine: what your session did and for which "
      "task. Call it after a step worth knowing about (pushed, merged, found the cause, handed over). The line is kept "
      "across restarts and also posted to the owner's QorNet group Agents when that is set up.",
      mcplocal::ObjectSchema({{"session", mcplocal::StringProp("your session name or claim id")},
                              {"task", mcplocal::StringProp("task key, e.g. QVL-16018")},
                              {"did", mcplocal::StringProp("what was done, one line")},
                              {"detail", mcplocal::StringProp("optional: links, commit, what is left")},
                              {"mirror", mcplocal::BoolProp("post to QorNet Agents too (default true)")}},
                             {"session", "did"}),
      mcplocal::writeHints(),
      [root, journal_path](const Context&, const base::Json& args) { return addHandle(root, journal_path, args); });
}

mcplocal::Tool sessionsJournalRead(const std::string& journal_path) {
  mcplocal::Tool t;
  t.Name = "sessions_journal";
  t.Description =
      "Read the journal of the agent sessions on this machine, newest first: when, which session, which task, what it "
      "did. Filters: session, task (a key such as QVL-16018), q (text) and limit (30 by default). Call it before you "
      "pick up a task another session may have touched.";
  base::Json limit = mcplocal::Bounded(mcplocal::TypeProp("integer"), 1, 200);
  t.InputSchema = mcplocal::ObjectSchema({{"session", mcplocal::TypeProp("string")},
                                          {"task", mcplocal::TypeProp("string")},
                                          {"q", mcplocal::StringProp("case-insensitive text over what was done")},
                                          {"limit", std::move(limit)}});
  t.Annotations = mcplocal::readOnlyHints();
  // The path is captured by value because the handler outlives this call.
  t.Handle = [journal_path](const Context&, const base::Json& args) { return readHandle(journal_path, args); };
  return t;
}

std::vector<mcplocal::Tool> SessionsJournalTools(const std::string& root, const std::string& journal_path) {
  // Callers may index this list, so the writer stays first and the reader second.
  return {sessionsJournalAdd(root, journal_path), sessionsJournalRead(journal_path)};
}

}  // namespace qvl::mcptools
