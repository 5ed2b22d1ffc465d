/*
 * Serves the terminal tabs of a workspace over HTTP: opening, joining, typing into and closing
 * them, reading what they recorded, showing their pictures and telling why one would not open.
 * Most workspace handlers begin with wsDir, which writes the refusal itself, so they only return
 * when it yields nothing. Those that open a tab fill a termWish and pass it to openTerm, which
 * checks it in numbered steps and gives the registry a callback that starts the program. Running
 * tabs come from the registry and ended ones from the optional transcript store, both looked up by
 * session id and workspace id. Requests through the relay meet an access ceiling, and zone checks
 * on recordings and pictures.
 */
#include "runner/internal/server/termdoor/door.hpp"
#include "runner/internal/server/termdoor/turns.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <map>
#include <mutex>

#include "platform/base/allocator.hpp"
#include "platform/base/crypto.hpp"
#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/base/json_map.hpp"
#include "platform/base/text.hpp"
#include "platform/net/http.hpp"
#include "platform/proc/proc.hpp"
#include "platform/runnerkit/reply.hpp"
#include "platform/sys/shell.hpp"
#include "platform/sys/toolpath.hpp"
#include "runner/internal/agent/transcript/transcript.hpp"
#include "runner/internal/service/relaygate/relaygate.hpp"
#include "platform/safego/safego.hpp"
#include "runner/internal/core/stopswitch/halt.hpp"
#include "runner/internal/core/stopswitch/stopswitch.hpp"
#include "runner/internal/server/termdoor/agent_args.hpp"
#include "runner/internal/foundation/egress/egress.hpp"
#include "runner/internal/foundation/zones/zones.hpp"
#include "runner/internal/foundation/journal/sessions.hpp"
#include "runner/internal/git/gitrepo/repo.hpp"
#include "runner/internal/workspaces/claudemode/claudemode.hpp"
#include "runner/internal/workspaces/workspace/manager.hpp"
#include "runner/internal/workspaces/workspace/routedir.hpp"

namespace qvl::termdoor {

namespace {

// Counted in bytes; exactly 8192 still passes. The refusal text in openTerm repeats the number, so
// the two change together.
constexpr size_t kMaxFirst = 8192;
// The limit on the decoded input, checked in handleTermInput after the JSON escapes are gone; its
// refusal text repeats the number too.
constexpr size_t kMaxInput = 8192;
// Twice the input limit, which leaves room for the key and for escapes. An input of 9000 plain
// letters therefore still parses and gets the 413 about its size.
constexpr size_t kInputBodyLimit = 16384;


// Accepts "agent:" or "person:" followed by 1 to 80 ASCII letters, digits or . _ @ -. "person:a-1"
// passes; "person:" and "team:x" do not. The whole string later becomes the value of QVL_GRANTEE
// in a tab's environment, so spaces and line breaks have no place in it.
bool validGrantee(std::string_view g) {
  std::string_view name;
  if (base::HasPrefix(g, "agent:")) {
    // The 6 here and the 7 below are the lengths of the two prefixes and must follow them when
    // they change.
    name = g.substr(6);
  } else if (base::HasPrefix(g, "person:")) {
    name = g.substr(7);
  } else {
    return false;
  }
  // The empty name needs its own test, because all_of is true for an empty range.
  if (name.empty() || name.size() > 80) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '@' || c == '-';
  });
}

// A path that cannot be looked up counts as no directory, which makes openTerm fall back to the
// workspace folder.
bool isDir(const std::string& path) {
  auto st = base::Stat(path);
  return st && st->is_dir;
}

// Whether Claude Code keeps a conversation of this id: <id>.jsonl in a
// folder directly under ~/.claude/projects.
bool claudeConversationExists(std::string_view id) {
  // Tested first, because the id becomes part of a file name below.
  if (!isSessionID(id)) return false;
  // A missing home or an unreadable projects folder reads as "no such conversation"; openTerm then
  // creates it under the wanted id instead of resuming it.
  auto home = base::UserHomeDir();
  if (!home) return false;
  const std::string projects = base::Join(*home, ".claude", "projects");
  auto entries = base::ReadDir(projects);
  if (!entries) return false;
  // Each project folder is tried, not just the one of the current workspace, so a conversation
  // begun elsewhere is found as well.
  for (const auto& e : *entries) {
    if (base::Stat(base::Join(projects, e.name, std::string(id) + ".jsonl"))) return true;
  }
  return false;
}

// Shorthand for the refusals of openTerm that are the caller's mistake.
termFail bad(std::string msg) { return termFail{400, "bad_request", std::move(msg)}; }

}  // namespace

// ---- environment and paths ----

std::vector<std::string> identEnv(std::string_view agent, std::string_view workspace, std::string_view desk,
                                  std::string_view thread, bool marks) {
  // The first entry is set for each tab; the named ones only when their trimmed value is not
  // empty. A desk of two spaces gives no QUORVEL_DESK at all rather than an empty one.
  std::vector<std::string> out{"QUORVEL=1"};
  auto add = [&](std::string_view name, std::string_view value) {
    std::string v = base::TrimSpace(value);
    if (!v.empty()) out.push_back(std::string(name) + "=" + v);
  };
  add("QUORVEL_AGENT", agent);
  add("QUORVEL_WORKSPACE", workspace);
  add("QUORVEL_DESK", desk);
  add("QUORVEL_THREAD", thread);
  if (marks) out.emplace_back("QUORVEL_MARKS=1");
  return out;
}

// Drops the entries of `env` whose name occurs in `vars`, then appends `vars`. With env A=1, B=2
// and vars B=3 the result is A=1, B=3. An entry without "=" has no name to compare and is kept.
std::vector<std::string> overrideEnv(std::vector<std::string> env,
                                     std::vector<std::pair<std::string, std::string>> vars) {
  if (vars.empty()) return env;
  // Sorting makes the appended part come out in the same order however the caller listed it.
  std::sort(vars.begin(), vars.end());
  std::vector<std::string> out;
  for (auto& e : env) {
    auto eq = e.find('=');
    if (eq != std::string::npos) {
      // A view into `e`, so the comparison has to be finished before `e` is moved further down.
      std::string_view name(e.data(), eq);
      if (std::any_of(vars.begin(), vars.end(), [&](const auto& v) { return v.first == name; })) continue;
    }
    out.push_back(std::move(e));
  }
  for (auto& [k, v] : vars) out.push_back(k + "=" + v);
  return out;
}

// Puts the identity entries after the base environment and lets `world` have the last word: a name
// in `world` removes the earlier entries of that name.
std::vector<std::string> terminalEnv(const std::vector<std::string>& base, std::vector<std::string> ident,
                                     std::string_view cdp, int lane_port,
                                     const std::vector<std::pair<std::string, std::string>>& world) {
  // Trimming only decides whether there is an endpoint; the value itself is passed on as given.
  if (std::string c = base::TrimSpace(cdp); !c.empty()) ident.push_back("QUORVEL_CDP=" + std::string(cdp));
  // Zero or less means that the folder has no lane port, and the variable is left out.
  if (lane_port > 0) ident.push_back("QVL_LANE_PORT=" + std::to_string(lane_port));
  std::vector<std::string> env = base;
  env.insert(env.end(), ident.begin(), ident.end());
  return overrideEnv(std::move(env), world);
}

// Drops the characters it does not accept instead of refusing the label: "my desk/1" becomes
// "mydesk1". A label made only of such characters becomes empty, and identEnv then sets no desk.
std::string deskLabel(std::string_view desk) {
  std::string out;
  for (char c : desk) {
    // Counts the characters kept, not those read, so dropped ones do not use up the 64.
    if (out.size() >= 64) break;
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '_' || c == '.' || c == ':';
    if (ok) out.push_back(c);
  }
  return out;
}

// Returns the cleaned absolute path, or nothing when it leaves the folder. For the folder /w/a,
// "src/../lib" gives /w/a/lib, while "../b" becomes /w/b, whose relative path "../b" is refused.
// An absolute path is taken as it is and must lie in the folder too.
std::optional<std::string> insideWorkspace(std::string_view folder, std::string_view path) {
  std::string p = base::Clean(path);
  if (p.empty() || p[0] != '/') p = base::Clean(base::Join(folder, p));
  const std::string root = base::Clean(folder);
  auto rel = base::Rel(root, p);
  // The tests are for ".." alone or "../" in front, so that a folder whose name merely begins with
  // two dots, such as "..cache", still counts as inside.
  if (!rel || *rel == ".." || base::HasPrefix(*rel, "../")) return std::nullopt;
  return p;
}

// ---- wishes ----

termWish wishFromQuery(const net::Request& r) {
  // The `relayed` mark is not taken from the query: the handler sets it from the request itself,
  // so a caller cannot choose it. Marks is on for "1" and for no other value.
  termWish w;
  w.SID = r.Query("sid");
  w.Cmd = r.Query("cmd");
  w.Cwd = r.Query("cwd");
  w.Desk = r.Query("desk");
  w.Thread = r.Query("thread");
  w.Resume = r.Query("resume");
  w.Model = r.Query("model");
  w.Approvals = r.Query("approvals");
  w.Access = r.Query("access");
  w.Read = r.Query("read");
  w.Account = r.Query("account");
  w.First = r.Query("first");
  w.Marks = r.Query("marks") == "1";
  w.Grantee = r.Query("grantee");
  return w;
}

// Keys match in any letter case, unknown keys are ignored and a null leaves the field empty, so
// {"CMD":"codex","x":1} yields a wish with only Cmd set. One value of the wrong type fails the
// whole body.
Result<termWish> wishFromJSON(std::string_view body) {
  auto v = base::Unmarshal(body);
  if (!v) return Fail(v.error());
  if (!v->is_object()) return Fail(Error("json: cannot unmarshal into a terminal wish: not an object"));
  termWish w;
  // The pointers lead into `w`, so `w` must stay where it is until the loop is done. The names are
  // lower case because the key is lowered before the lookup; a new field needs a lower-case name
  // here.
  std::map<std::string, std::string*, std::less<>> fields{
      {"sid", &w.SID},         {"cmd", &w.Cmd},       {"cwd", &w.Cwd},           {"desk", &w.Desk},
      {"thread", &w.Thread},   {"resume", &w.Resume}, {"model", &w.Model},       {"approvals", &w.Approvals},
      {"access", &w.Access},   {"read", &w.Read},     {"account", &w.Account},   {"first", &w.First},
      {"grantee", &w.Grantee},
  };
  for (const auto& [key, val] : v->items()) {
    const std::string k = base::ToLower(key);
    // Handled apart because it is the one field that holds a boolean; the table below takes
    // strings only.
    if (k == "marks") {
      if (val.is_null()) continue;
      if (!val.is_bool()) return Fail(Error("json: cannot unmarshal " + std::string(val.type_name()) + " into marks"));
      w.Marks = val.as_bool();
      continue;
    }
    auto it = fields.find(k);
    if (it == fields.end() || val.is_null()) continue;
    if (!val.is_string()) {
      return Fail(Error("json: cannot unmarshal " + std::string(val.type_name()) + " into " + k + " of type string"));
    }
    *it->second = val.as_string();
  }
  return w;
}

// ---- the door ----

Door::Door(DoorOptions opts) : o_(std::move(opts)), tasks_(std::make_unique<safego::Group>()) {
  // The life context hangs on no request, so work started under it can outlast the request that
  // began it; it ends when the destructor calls endLife_.
  auto [life, end] = WithCancel(Context::Background());
  life_ = life;
  endLife_ = end;
}

Door::~Door() {
  // The turn watches end with the door; a lock file they leave names this
  // process, which is gone by the time another runner reads it.
  endLife_();
  (void)tasks_->Wait();
}

void Door::log(std::string_view line) const {
  if (o_.Log) o_.Log(line);
}

// Lowers a relayed wish for "full" access to "check" when the machine's ceiling is below full.
// True only when this call changed the wish; a local request is left alone.
bool Door::capRelayedAccess(termWish& wish) const {
  if (!wish.relayed) return false;
  // Access wins over Approvals, the same choice openTerm makes for the command line; the two must
  // agree, or the value judged here would not be the one used.
  auto mode = normalizeAccess(!wish.Access.empty() ? wish.Access : wish.Approvals);
  if (!mode || *mode != "full") return false;
  const std::string max = relaygate::LoadFrom(o_.ProductHome).MaxAccess;
  // Only a ceiling of exactly "full" lets the wish through; any other value, an empty one
  // included, leads to "check".
  if (max == "full") return false;
  wish.Access = "check";
  return true;
}

// Returns the folder with its links resolved, and the id. Nothing means that the refusal is
// already written to `w`, so the caller must return without answering again.
std::optional<std::pair<std::string, std::string>> Door::wsDir(net::ResponseWriter& w, net::Request& r) {
  const std::string id = r.PathValue("id");
  workspace::Manager m{.Root = o_.WorkspacesRoot};
  auto folder = workspace::routeDir(w, m, id);
  if (!folder) return std::nullopt;
  return std::make_pair(workspace::physicalDir(*folder), id);
}

// Returns the tab, with true when step 8 joined a running conversation, or a termFail that the
// caller turns into an answer; nothing is written to a response here. The checks of the wish come
// before the registry is asked to start anything, so a refused wish leaves no tab behind.
std::variant<std::pair<std::shared_ptr<terminal::Live>, bool>, termFail> Door::openTerm(const std::string& folder,
                                                                                       const std::string& id,
                                                                                       termWish wish) {
  // 1-2. The kind and the relay ceiling.
  if (wish.Cmd.empty()) wish.Cmd = "claude";
  // Must run before step 4, since the access word is turned into arguments there.
  if (capRelayedAccess(wish)) {
    log(fmt::format("term: agent tab through the relay capped at {} ({})", wish.Access, "relay_access_ceiling"));
  }
  // 3. The conversation to resume, or to create.
  std::string resume = wish.Resume;
  // At most one of `resume` and `create` ends up holding the thread. With thread T and no resume,
  // codex resumes T, claude resumes T when its file exists, and otherwise claude creates T. With
  // resume "last" and no file for T, "last" stays. A resume that names a conversation of its own
  // wins over the thread.
  std::string create;
  if ((wish.Cmd == "claude" || wish.Cmd == "codex") && !wish.Thread.empty()) {
    // The id goes onto a command line and into a file name, so its shape is settled before either
    // use.
    if (!isSessionID(wish.Thread)) return bad("thread must be a session id");
    if (resume.empty() || resume == "last") {
      if (wish.Cmd == "codex") {
        resume = wish.Thread;
      } else if (claudeConversationExists(wish.Thread)) {
        resume = wish.Thread;
      } else if (resume.empty()) {
        create = wish.Thread;
      }
    }
  }
  // 4. The command line.
  auto args = agentAccessArgs(wish.Cmd, resume, wish.Model, !wish.Access.empty() ? wish.Access : wish.Approvals,
                              wish.Read, o_.DefaultClaudeModel);
  if (!args) return bad(args.error().Message());
  // `create` is filled for claude alone, so no other program ever gets this flag.
  if (!create.empty()) {
    args->emplace_back("--session-id");
    args->push_back(create);
  }
  // 5. The tab's conversation.
  std::string conv = !create.empty() ? create : (isSessionID(resume) ? resume : std::string());
  // 6. The first message.
  if (!wish.First.empty()) {
    // A shell takes its command another way: handleDispatch types it into the tab once it is open.
    if (wish.Cmd == "shell" || wish.Cmd == "box") return bad("only agent sessions can be handed a first message");
    if (wish.First.size() > kMaxFirst) return bad("the first message is limited to 8192 bytes");
  }
  // 7. The grantee.
  if (!wish.Grantee.empty() && !validGrantee(wish.Grantee)) {
    return bad("grantee must be person:<id> or agent:<name>");
  }
  // 8. A conversation that a live tab of this workspace already runs.
  if (create.empty() && isSessionID(resume)) {
    // A Claude Code started in a tab by hand may run the conversation
    // without a link yet.
    if (wish.Cmd == "claude") o_.Registry->linkLiveThreads(true);
    // The match is by workspace and conversation, not by the sid in the wish: a request with a
    // different sid still gets this tab, which keeps one conversation from running in two tabs. A
    // tab of another workspace is passed over.
    for (auto& l : o_.Registry->All()) {
      if (l->Scope != id || l->Thread() != resume) continue;
      // A carriage return is what the Enter key sends in a terminal, so the text arrives as a
      // submitted message and not as an unfinished line.
      if (!wish.First.empty()) (void)l->Write(wish.First + "\r");
      return std::make_pair(l, true);
    }
    // A second Claude Code on one conversation would write into it beside
    // the one already running outside the runner.
    if (wish.Cmd == "claude") {
      // Without session roots there is nothing to look the conversation up in, and the tab opens
      // without this check.
      auto roots = o_.SessionRoots ? o_.SessionRoots() : journal::DefaultSessionRoots();
      if (roots && journal::ClaudeSessionLive(*roots, resume, [](int pid, const std::string& start) {
            return claudeProcAlive(pid, start);
          })) {
        // handleTerm compares against this code to choose how the refusal is shown; renaming it
        // here alone would break that.
        return termFail{409, "session_live",
                        "this conversation is open in a running claude outside Quorvel; continue it there or close it "
                        "first"};
      }
    }
  }
  // 9. The program.
  std::string program;
  // Agents and the shell keep the arguments of step 4; box replaces them as a whole.
  if (wish.Cmd == "shell") {
    program = sys::shell::defaultShell();
  } else if (wish.Cmd == "box") {
    program = sys::toolpath::Find({"docker"});
    if (program.empty()) return termFail{503, "box_unavailable", "box needs docker on this machine, and there is none"};
    // A blank BOX_IMAGE counts as unset. The docker line below mounts the workspace folder at /w,
    // begins there in a login bash, and removes the container when it ends.
    std::string image = base::TrimSpace(proc::Getenv("BOX_IMAGE"));
    if (image.empty()) image = "ubuntu:24.04";
    *args = {"run", "--rm", "-it", "-v", folder + ":/w", "-w", "/w", "--hostname", "box", image, "/bin/bash", "-l"};
  } else {
    // The last arm stands for cursor. Another agent needs an arm of its own here, or it would be
    // started with the program configured for cursor.
    const std::string* p = wish.Cmd == "claude"  ? &o_.Agents.Claude
                           : wish.Cmd == "codex" ? &o_.Agents.Codex
                           : wish.Cmd == "grok"  ? &o_.Agents.Grok
                                                 : &o_.Agents.Cursor;
    // A configured path wins. Otherwise the command's own name is the program, except for cursor,
    // whose program is called cursor-agent.
    program = !p->empty() ? *p : (wish.Cmd == "cursor" ? std::string("cursor-agent") : wish.Cmd);
  }
  // 10. The working folder.
  std::string cwd = folder;
  // A path outside the workspace is refused, while one inside that is not a folder quietly gives
  // the workspace folder: "src/gone" opens the tab at the top.
  if (!wish.Cwd.empty()) {
    auto in = insideWorkspace(folder, wish.Cwd);
    if (!in) return bad("cwd must be a directory inside this workspace");
    if (isDir(*in)) cwd = *in;
  }
  const std::string desk = deskLabel(wish.Desk);
  // The tab's DevTools door is opened under a pending key while the tab
  // starts, and moved to the session's id once there is one.
  const std::string pending = "pending:" + base::RandomHex(8);
  // Set inside `start`, which the registry need not call when it already has the tab. The code
  // after the registry call uses it to know whether there is a door to move or close.
  bool door_opened = false;
  // Holds references to the locals of openTerm, so it may be called only while the registry call
  // below is running and must not be stored.
  auto start = [&]() -> Result<std::unique_ptr<terminal::PtySession>> {
    std::vector<std::string> base_env = o_.Environ ? o_.Environ() : proc::WholeEnvironment();
    const int lane_port = o_.LanePort ? o_.LanePort(folder) : 0;
    std::string cdp;
    if (o_.Cdp) {
      // A door that cannot be opened does not stop the tab: `cdp` stays empty and terminalEnv
      // leaves its variable out.
      if (auto endpoint = o_.Cdp->Open(pending, desk)) {
        cdp = *endpoint;
        door_opened = true;
      } else {
        log(fmt::format("terms: the tab opens without a DevTools door: {}", endpoint.error().Message()));
      }
    }
    // QUORVEL_WORKSPACE gets the folder's path, not the workspace id, and QUORVEL_THREAD the
    // conversation settled in step 5, which is empty when none is known yet.
    std::vector<std::string> env =
        terminalEnv(base_env, identEnv(wish.Cmd, folder, desk, conv, wish.Marks), cdp, lane_port, {});
    if ((wish.Cmd == "claude" || wish.Cmd == "codex") && !wish.Account.empty()) {
      return Fail(Error("that account is not on this machine for this provider"));
    }
    // A copy, so that the tab settings added for claude do not end up in `args` itself.
    std::vector<std::string> argv = *args;
    if (wish.Cmd == "claude") {
      // The tap records the tab's quota readings; for a person who shares
      // the account, the slice gate stops their prompts once their slice is
      // used up, and it knows them by QVL_GRANTEE.
      const std::string tap = o_.ClaudeTap ? o_.ClaudeTap() : std::string();
      bool gate = false;
      if (!wish.Grantee.empty()) {
        // The gate needs both the hook and its consent for this tap. Without it the tab still
        // opens and only a log line tells of it.
        gate = o_.SliceGate && o_.SliceGate(tap);
        if (gate) {
          // An inherited QVL_GRANTEE goes first, so that exactly one entry is left and it names
          // the grantee of this tab.
          std::erase_if(env, [](const std::string& e) { return e.starts_with("QVL_GRANTEE="); });
          env.push_back("QVL_GRANTEE=" + wish.Grantee);
        } else {
          log(fmt::format("terms: {} opens Claude without its share gate: this qvl does not know claude slice-gate",
                          wish.Grantee));
        }
      }
      for (auto& a : claudemode::claudeTabSettings(tap, gate)) argv.push_back(std::move(a));
    }
    // With a Spawn hook the hook starts the program and terminal::Start is not used.
    if (o_.Spawn) return o_.Spawn(program, argv, cwd, env);
    auto s = terminal::Start(program, argv, cwd, env);
    if (!s) return Fail(s.error());
    return std::unique_ptr<terminal::PtySession>(std::move(*s));
  };
  // 11. The registry.
  auto got = o_.Registry->EnsureWith(wish.SID, id, wish.Cmd, cwd, desk, conv, wish.First, start);
  // After a successful start the door moves from the pending key to the tab's id; after a failed
  // one it is closed, so none stays open under a key that nobody knows. Nothing happens when
  // `start` was not called or opened no door.
  if (door_opened) {
    if (got) {
      o_.Cdp->Rekey(pending, got->first->ID);
    } else {
      o_.Cdp->Close(pending);
    }
  }
  // Errors from inside `start` arrive here as well and are answered 503 with their own text.
  if (!got) return termFail{503, "terminal_failed", got.error().Message()};
  return *got;
}

// ---- handlers ----

void Door::handleTerm(net::ResponseWriter& w, net::Request& r) {
  // With a sid and attach=1 the request only ever joins a tab: if it is not live, the caller gets
  // its last record and no new tab is opened. Any other request goes through openTerm.
  auto ws = wsDir(w, r);
  if (!ws) return;
  auto& [folder, id] = *ws;
  const bool hand = o_.IsHandShell && o_.IsHandShell(r);
  const std::string sid = r.Query("sid");
  if (!sid.empty() && r.Query("attach") == "1") {
    // The workspace id goes along with the sid, so a tab is looked up only as part of the
    // workspace in the path.
    if (auto live = o_.Registry->Attach(sid, id)) {
      if (hand && o_.MarkHand) o_.MarkHand(live->ID, live->Pid());
      terminal::ServeLive(w, r, live, true);
      return;
    }
    terminal::ServeGone(w, r, sid, goneRecord(sid, id));
    return;
  }
  // A tab opened for a socket that would be refused is not opened at all.
  if (auto why = terminal::viewerRefusal(nullptr)) {
    terminal::refuseViewer(w, *why);
    return;
  }
  termWish wish = wishFromQuery(r);
  // Must be set before openTerm, whose access ceiling looks at this mark and at nothing else in
  // the request.
  wish.relayed = runnerkit::Relayed(r);
  auto opened = openTerm(folder, id, std::move(wish));
  if (auto* fail = std::get_if<termFail>(&opened)) {
    // A caller that sends refused=1 gets this one refusal through ServeRefused, together with the
    // conversation it asked for; the others get a plain 409.
    if (fail->code == "session_live" && r.Query("refused") == "1") {
      terminal::ServeRefused(w, r, fail->code, fail->msg, r.Query("resume"));
      return;
    }
    (void)runnerkit::WriteErr(w, fail->status, fail->code, fail->msg);
    return;
  }
  auto& [live, resumed] = std::get<0>(opened);
  // Marked before the tab is served, just as on the attach path, because serving is the last thing
  // the handler does.
  if (hand && o_.MarkHand) o_.MarkHand(live->ID, live->Pid());
  terminal::ServeLive(w, r, live, resumed);
}

// For handlers that answer with JSON instead of a socket. Null means that the refusal is already
// written. Whether the tab was joined or new is not passed on.
std::shared_ptr<terminal::Live> Door::openOrRefuse(net::ResponseWriter& w, const std::string& folder,
                                                   const std::string& id, termWish wish) {
  auto opened = openTerm(folder, id, std::move(wish));
  if (auto* fail = std::get_if<termFail>(&opened)) {
    (void)runnerkit::WriteErr(w, fail->status, fail->code, fail->msg);
    return nullptr;
  }
  return std::move(std::get<0>(opened).first);
}

// Opens the home workspace and then acts as handleTerm for it. The id is put into the path values
// because wsDir reads it from there; without that step the route would have no workspace.
void Door::handlePlainTerm(net::ResponseWriter& w, net::Request& r) {
  if (!o_.OpenHome) {
    (void)runnerkit::WriteErr(w, 500, "home_failed", "the home workspace is not available on this runner");
    return;
  }
  auto home = o_.OpenHome();
  if (!home) {
    // The listed errors get their own status; whatever is not in the table is answered 500.
    runnerkit::RefuseError(w, home.error(),
                           {{workspace::ErrBadInput, 400, "bad_request"},
                            {workspace::ErrNotFound, 404, "not_found"},
                            {ErrNotExist, 404, "not_found"}},
                           500, "home_failed");
    return;
  }
  r.SetPathValue("id", home->first);
  handleTerm(w, r);
}

namespace {

// Reads the body into `out` by `parse` when the request has one, and
// leaves `out` as it is when it has none (a length of zero, or a chunked
// body that is empty); a body that cannot be read or parsed is answered
// 400. False when the answer has been written.
template <class T>
bool readDeclaredBody(net::ResponseWriter& w, net::Request& r, T& out, Result<T> (*parse)(std::string_view)) {
  if (r.ContentLength() == 0) return true;
  auto body = r.ReadBody(runnerkit::kMaxBodyBytes);
  if (body && body->empty() && r.ContentLength() < 0) return true;
  auto parsed = body ? parse(*body) : Result<T>(Fail(body.error()));
  if (!parsed) {
    (void)runnerkit::WriteErr(w, 400, "bad_request", "valid JSON body required");
    return false;
  }
  out = std::move(*parsed);
  return true;
}

}  // namespace

// Opens a tab without a socket and answers 201 with its sid, which the caller can then use to
// attach. A request without a body keeps the empty wish, which openTerm reads as a claude tab in
// the workspace folder.
void Door::handleTermsOpen(net::ResponseWriter& w, net::Request& r) {
  auto ws = wsDir(w, r);
  if (!ws) return;
  auto& [folder, id] = *ws;
  termWish wish;
  if (!readDeclaredBody(w, r, wish, wishFromJSON)) return;
  // A sid in the body is dropped, so a caller learns the id from the answer and cannot pick it.
  wish.SID.clear();
  wish.relayed = runnerkit::Relayed(r);
  // Asked here, ahead of openTerm, because the answer has to say whether the access was lowered.
  // The second call inside openTerm finds "check" already in place and changes nothing.
  const bool capped = capRelayedAccess(wish);
  auto live = openOrRefuse(w, folder, id, std::move(wish));
  if (!live) return;
  base::Json out = base::Json::object();
  out["sid"] = live->ID;
  out["workspace"] = id;
  out["cmd"] = live->Cmd;
  out["cwd"] = live->Cwd;
  if (capped) out["accessCapped"] = "relay_access_ceiling";
  (void)runnerkit::WriteJSON(w, 201, out);
}

namespace {

// The body of a dispatch: every key optional, other keys ignored; a known
// key must hold a string (or null).
struct dispatchWish {
  std::string kind{}, agent{}, command{}, cwd{}, desk{}, model{}, approvals{}, thread{}, resume{};
};

// Stricter than wishFromJSON about names, which must match in case, but milder about the body: a
// bare null counts as an empty dispatch and not as an error.
Result<dispatchWish> dispatchWishFromJSON(std::string_view body) {
  auto v = base::Unmarshal(body);
  if (!v) return Fail(v.error());
  dispatchWish d;
  if (v->is_null()) return d;
  if (!v->is_object()) return Fail(Error("not an object"));
  const std::pair<const char*, std::string*> keys[] = {
      {"kind", &d.kind},   {"agent", &d.agent},   {"command", &d.command},     {"cwd", &d.cwd},       {"desk", &d.desk},
      {"model", &d.model}, {"approvals", &d.approvals}, {"thread", &d.thread}, {"resume", &d.resume},
  };
  for (const auto& [key, val] : v->items()) {
    for (const auto& [name, field] : keys) {
      if (key != name || val.is_null()) continue;
      if (!val.is_string()) return Fail(Errorf("{} is not a string", key));
      *field = val.as_string();
    }
  }
  return d;
}

}  // namespace

// Opens a tab and gives it a command in one request. For an agent the command travels as the first
// message of the wish; for the kinds shell and build the tab is opened first and the command is
// typed into it afterwards.
void Door::handleDispatch(net::ResponseWriter& w, net::Request& r) {
  auto ws = wsDir(w, r);
  if (!ws) return;
  auto& [folder, id] = *ws;
  dispatchWish d;
  // Without a body the command is missing.
  if (!readDeclaredBody(w, r, d, dispatchWishFromJSON)) return;
  std::string kind = base::TrimSpace(d.kind);
  if (kind.empty()) kind = "shell";
  if (kind != "shell" && kind != "agent" && kind != "build") {
    (void)runnerkit::WriteErr(w, 400, "bad_request", "kind must be shell, agent or build");
    return;
  }
  // Trimmed before the test, so a command of spaces alone is refused like a missing one.
  const std::string command = base::TrimSpace(d.command);
  if (command.empty()) {
    (void)runnerkit::WriteErr(w, 400, "bad_request",
                              "command is required: an empty session is what POST /terms is for");
    return;
  }
  termWish wish;
  wish.Cwd = d.cwd;
  wish.Desk = d.desk;
  wish.Thread = d.thread;
  wish.Resume = d.resume;
  wish.Model = d.model;
  // Only Approvals is filled; Access stays empty, so both the ceiling and openTerm fall through to
  // this value.
  wish.Approvals = d.approvals;
  wish.relayed = runnerkit::Relayed(r);
  if (kind == "agent") {
    std::string agent = base::TrimSpace(d.agent);
    // An agent named "shell" or "box" ends in a 400 from openTerm, since the first message set
    // below is for agent sessions only.
    wish.Cmd = agent.empty() ? "claude" : agent;
    wish.First = command;
  } else {
    // A build runs in an ordinary shell; its kind shows only in the answer.
    wish.Cmd = "shell";
  }
  // A relayed wish gets the same access ceiling as a tab opened over the relay.
  (void)capRelayedAccess(wish);
  auto live = openOrRefuse(w, folder, id, std::move(wish));
  if (!live) return;
  if (kind != "agent") {
    // The newline makes the shell run the line. WriteFailed writes the 409 itself, so there is
    // nothing left to do but return.
    if (runnerkit::WriteFailed(w, live->Write(command + "\n"), 409, "terminal_write_failed")) return;
  }
  base::Json out = base::Json::object();
  out["cmd"] = live->Cmd;
  out["cwd"] = live->Cwd;
  out["kind"] = kind;
  out["sid"] = live->ID;
  out["workspace"] = id;
  (void)runnerkit::WriteJSON(w, 201, out);
}

void Door::handleTermList(net::ResponseWriter& w, net::Request& r) {
  auto ws = wsDir(w, r);
  if (!ws) return;
  auto infos = o_.Registry->enrichedWith(ws->second);
  // The answer's tree and text grow with the number of shells and are
  // gone once it is sent: they are made in pages of their own, given back
  // at once, instead of leaving holes that stay resident among what the
  // shells keep (the figures above keep what they found for the next
  // look, so they are gathered outside).
  std::string text;
  {
    base::ScratchHeap scratch;
    base::Json sessions = base::Json::array();
    for (auto& info : infos) {
      // Without a transcript store the entry keeps the preview the registry gave it.
      if (o_.Transcripts) info.Preview = o_.Transcripts->PreviewOf(info.SID, ws->second);
      sessions.push_back(terminal::ToJSON(info));
    }
    base::Json out = base::Json::object();
    out["sessions"] = std::move(sessions);
    text = base::Marshal(out);
    // Room for the newline the reply adds, so that the text is not grown
    // again outside.
    text.reserve(text.size() + 1);
  }
  (void)runnerkit::WriteJSONText(w, 200, std::move(text));
}

void Door::handleTermClose(net::ResponseWriter& w, net::Request& r) {
  auto ws = wsDir(w, r);
  if (!ws) return;
  // A tab of another workspace is answered like one that does not exist.
  if (!o_.Registry->Close(r.PathValue("sid"), ws->second)) {
    (void)runnerkit::WriteErr(w, 404, "not_found", "no such live session");
    return;
  }
  // What the closed shell left unpushed is saved now, not at the next pass.
  if (o_.Kick) o_.Kick(ws->first);
  (void)runnerkit::WriteJSON(w, 200, base::Json{{"status", "closed"}});
}

void Door::handleTermInput(net::ResponseWriter& w, net::Request& r) {
  auto ws = wsDir(w, r);
  if (!ws) return;
  // The body through a limit: what the decoder sees is at most 16 KiB.
  std::string body;
  char buf[4096];
  // Reads at most what is left of the limit: after three full reads of 4096 bytes 4096 remain, and
  // at 16384 the loop ends. A read error ends it like the end of the body, and what has arrived is
  // parsed.
  while (body.size() < kInputBodyLimit) {
    auto n = r.Body().Read(buf, std::min(sizeof buf, kInputBodyLimit - body.size()));
    if (!n || *n == 0) break;
    body.append(buf, *n);
  }
  auto refuse = [&](std::string_view why) {
    (void)runnerkit::WriteErr(w, 400, "bad_request", "body must be {input: string}: " + std::string(why));
  };
  auto v = base::Unmarshal(body);
  if (!v) return refuse(v.error().Message());
  if (!v->is_object()) return refuse("json: cannot unmarshal " + std::string(v->type_name()) + " into the input body");
  std::string input;
  for (const auto& [key, val] : v->items()) {
    // Unlike the bodies that open a tab, this one refuses a key it does not know, so a misspelt
    // "input" is named in the answer.
    if (key != "input") return refuse(base::UnknownField(key).Message());
    if (val.is_null()) continue;
    if (!val.is_string()) {
      return refuse("json: cannot unmarshal " + std::string(val.type_name()) + " into field input of type string");
    }
    input = val.as_string();
  }
  // A missing key, a null and an empty string all end here.
  if (input.empty()) {
    (void)runnerkit::WriteErr(w, 400, "bad_request", "input cannot be empty");
    return;
  }
  // Measures the decoded text: a newline written as two characters in the JSON counts as one byte.
  if (input.size() > kMaxInput) {
    (void)runnerkit::WriteErr(w, 413, "input_too_large", "terminal input is limited to 8192 bytes");
    return;
  }
  auto live = o_.Registry->Attach(r.PathValue("sid"), ws->second);
  if (!live) {
    (void)runnerkit::WriteErr(w, 404, "not_found", "no such live session");
    return;
  }
  // Written exactly as sent, with nothing added: a caller that wants the line run must include the
  // Enter character itself.
  if (runnerkit::WriteFailed(w, live->Write(input), 409, "terminal_write_failed")) return;
  base::Json out = base::Json::object();
  out["status"] = "written";
  out["bytes"] = static_cast<int64_t>(input.size());
  (void)runnerkit::WriteJSON(w, 200, out);
}

void Door::handleTermGuest(net::ResponseWriter& w, net::Request& r) {
  auto ws = wsDir(w, r);
  if (!ws) return;
  const std::string access = r.Query("access");
  // There is no default: a request that leaves the access out is refused and does not silently
  // become one of the two.
  if (access != terminal::kWatch && access != terminal::kDrive) {
    (void)runnerkit::WriteErr(w, 400, "bad_request", "access must be watch or drive");
    return;
  }
  const std::string sid = r.PathValue("sid");
  if (auto live = o_.Registry->Attach(sid, ws->second)) {
    terminal::ServeGuest(w, r, live, access);
    return;
  }
  terminal::ServeGone(w, r, sid, goneRecord(sid, ws->second));
}

// Gives an empty record when there is no store or the store does not know the tab, so callers can
// pass the result on without a test.
terminal::GoneRecord Door::goneRecord(const std::string& sid, const std::string& scope) const {
  if (!o_.Transcripts) return {};
  auto rec = o_.Transcripts->Get(sid, scope);
  return rec ? terminal::GoneOf(*rec) : terminal::GoneRecord{};
}

// Returns the zone of the first folder whose recordings may not leave, with true. Any verdict
// other than kAllow seals. Empty folders are skipped, so a caller may pass a working folder it
// could not find out.
std::pair<std::string, bool> recordingSealed(const std::vector<std::string>& folders) {
  const std::string mode = zones::Mode();
  for (const auto& f : folders) {
    if (f.empty()) continue;
    const std::string zone = zones::For(f);
    if (egress::Judge(egress::kRecordings, zone, mode) != egress::kAllow) return {zone, true};
  }
  return {"", false};
}

void Door::handleTermLog(net::ResponseWriter& w, net::Request& r) {
  auto ws = wsDir(w, r);
  if (!ws) return;
  auto& [folder, id] = *ws;
  const std::string sid = r.PathValue("sid");
  // Only a relayed request is judged; a local one reads on. The tab's own working folder is judged
  // beside the workspace folder, since it may lie in a different zone.
  if (runnerkit::Relayed(r)) {
    std::string cwd;
    if (o_.Transcripts) {
      if (auto rec = o_.Transcripts->Get(sid, id)) cwd = rec->Cwd;
    }
    if (auto [zone, sealed] = recordingSealed({folder, cwd}); sealed) {
      (void)runnerkit::WriteErr(w, 403, "zone_sealed",
                                "this session runs in the " + zone +
                                    " zone: its output does not leave this machine (qvl machine mode)");
      return;
    }
  }
  // The size of the tail when the caller names none. A number that does not parse to its end,
  // overflows or is below 1 leaves it in place: "12x" gives 262144, while "9000000" is cut to
  // 4194304.
  int64_t n = 262144;
  if (std::string q = r.Query("bytes"); !q.empty()) {
    int64_t v = 0;
    auto [p, ec] = std::from_chars(q.data(), q.data() + q.size(), v);
    if (ec == std::errc() && p == q.data() + q.size() && v > 0) n = std::min<int64_t>(v, 4194304);
  }
  // A missing store is turned into a failed result, so that it shares the 404 below with an
  // unknown tab.
  auto tail = o_.Transcripts ? o_.Transcripts->Tail(sid, id, n) : Result<std::string>(Fail(Error("none")));
  if (!tail) {
    (void)runnerkit::WriteErr(w, 404, "not_found", terminal::kNoTranscript);
    return;
  }
  // The bytes are raw terminal output. The plain binary type together with nosniff keeps a browser
  // from treating them as a page.
  w.Header().Set("Content-Type", "application/octet-stream");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(200);
  (void)w.Write(*tail);
}

void Door::handleTermRecord(net::ResponseWriter& w, net::Request& r) {
  auto ws = wsDir(w, r);
  if (!ws) return;
  auto rec = o_.Transcripts ? o_.Transcripts->Get(r.PathValue("sid"), ws->second) : std::nullopt;
  if (!rec) {
    (void)runnerkit::WriteErr(w, 404, "not_found", terminal::kNoTranscript);
    return;
  }
  base::Json out = base::Json::object();
  out["record"] = terminal::ToJSON(*rec);
  (void)runnerkit::WriteJSON(w, 200, out);
}

// A runner without a transcript store answers with an empty list, not with an error.
void Door::handleTermRecords(net::ResponseWriter& w, net::Request& r) {
  auto ws = wsDir(w, r);
  if (!ws) return;
  base::Json list = base::Json::array();
  if (o_.Transcripts) {
    for (const auto& rec : o_.Transcripts->Records(ws->second)) list.push_back(terminal::ToJSON(rec));
  }
  base::Json out = base::Json::object();
  out["records"] = std::move(list);
  (void)runnerkit::WriteJSON(w, 200, out);
}

}  // namespace qvl::termdoor

namespace qvl::termdoor {

// Built anew for each request. Its functions capture the registry pointer and not the door, so it
// is the registry that must outlive the watcher. The empty scope asks for the tabs without naming
// a workspace.
termwatch::Watcher Door::termsWatcher() const {
  terminal::Registry* reg = o_.Registry;
  char host[256] = {};
  // gethostname need not end a cut name with a zero. The buffer begins zeroed and one byte is held
  // back, so the string always ends. A failure gives an empty machine name.
  std::string machine = ::gethostname(host, sizeof host - 1) == 0 ? std::string(host) : std::string();
  return termwatch::Watcher{
      .Live = [reg]() -> Result<std::vector<terminal::LiveInfo>> { return reg->enrichedWith(""); },
      .Store = o_.Transcripts,
      .Zone = [](const std::string& folder) { return zones::For(folder); },
      .Procs = [] { return termwatch::takePS(); },
      .Now = nullptr,
      .Machine = machine,
  };
}

void Door::handleTermsWatch(net::ResponseWriter& w, net::Request& r) {
  // Presence is what counts for these two flags: any value that is not empty turns them on, "0"
  // included.
  const bool waiting = !r.Query("waiting").empty();
  const bool closed = !r.Query("closed").empty();
  const std::string scope = r.Query("scope");
  auto look = termsWatcher().Look(closed, waiting, scope, 0);
  if (runnerkit::WriteFailed(w, look, 500, "terms_unreadable")) return;
  base::Json rows = base::Json::array();
  for (const auto& row : look->rows) rows.push_back(termwatch::ToJSON(row));
  base::Json out = base::Json::object();
  out["terminals"] = std::move(rows);
  out["summary"] = termwatch::ToJSON(look->summary);
  out["text"] = termwatch::Render(look->rows, look->summary, look->silent, waiting);
  (void)runnerkit::WriteJSON(w, 200, out);
}

// The path holds no workspace: Resolve finds the row for the given name, and the row's own sid and
// scope are what Tail is asked with.
void Door::handleTermsTail(net::ResponseWriter& w, net::Request& r) {
  auto watcher = termsWatcher();
  auto row = watcher.Resolve(r.PathValue("sid"));
  if (runnerkit::WriteFailed(w, row, 404, "not_found")) return;
  int lines = 0;
  if (std::string q = r.Query("lines"); !q.empty()) {
    // from_chars stores 12 for "12x" before it stops, so the number has to be put back to 0 when
    // the text does not end there. With 0 the watcher is left to choose the length.
    auto [p, ec] = std::from_chars(q.data(), q.data() + q.size(), lines);
    if (ec != std::errc() || p != q.data() + q.size()) lines = 0;
  }
  // A local caller can ask for the treatment of output that leaves the machine; for a relayed one
  // it is on whatever the query says.
  const bool leaving = !r.Query("leaving").empty() || runnerkit::Relayed(r);
  auto tail = watcher.Tail(row->SID, row->Scope, lines, leaving);
  if (!tail) {
    return runnerkit::RefuseError(w, tail.error(), {{termwatch::ErrSealed, 403, "zone_sealed"}}, 404, "not_found");
  }
  base::Json out = base::Json::object();
  out["terminal"] = termwatch::ToJSON(*row);
  base::Json list = base::Json::array();
  for (const auto& l : tail->Lines) list.push_back(l);
  out["lines"] = std::move(list);
  out["secrets"] = tail->Secrets;
  out["zone"] = tail->Zone;
  out["text"] = termwatch::RenderTail(*tail, *row);
  (void)runnerkit::WriteJSON(w, 200, out);
}

}  // namespace qvl::termdoor

namespace qvl::termdoor {

namespace {

// 8 x 1048576 = 8388608 bytes for one line. A longer line yields no record but still counts as
// one.
constexpr size_t kMaxRecordLine = size_t{8} << 20;

// The id becomes a file name, so it must begin with a letter or digit and may not hold a slash or
// two dots in a row: "a.b-1" passes, ".a", "-a" and "a..b" do not.
bool transcriptName(std::string_view id) {
  if (id.empty() || id.size() > 200 || id.find("..") != std::string_view::npos) return false;
  auto ok = [](char c, bool first) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    return alnum || (!first && (c == '.' || c == '_' || c == '-'));
  };
  for (size_t i = 0; i < id.size(); ++i) {
    if (!ok(id[i], i == 0)) return false;
  }
  return true;
}

}  // namespace

Result<RecordsPage> readQvlcodeRecords(int fd, int64_t after, int limit) {
  RecordsPage page;
  std::string line;
  bool too_long = false;
  char buf[4096];
  int64_t counted = 0;
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // A read interrupted by a signal has lost nothing and is simply repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(ErrnoError("read", errno));
    if (n == 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      if (buf[i] != '\n') {
        if (line.size() < kMaxRecordLine) {
          line.push_back(buf[i]);
        } else {
          // The rest of an overlong line is dropped to bound the memory, and the mark keeps its
          // cut beginning from being parsed as a record.
          too_long = true;
        }
        continue;
      }
      ++counted;
      // `after` is the number of lines already seen, so the first line of interest is the one
      // after it.
      if (counted > after && !too_long) {
        std::string t = base::TrimSpace(line);
        if (!t.empty() && t.front() == '{') {
          if (auto v = base::Unmarshal(t); v && v->is_object()) page.records.push_back(std::move(*v));
        }
      }
      line.clear();
      too_long = false;
      // Stops right behind the line that filled the page, so a call with `next` goes on with the
      // following line and neither repeats nor skips one.
      if (static_cast<int>(page.records.size()) >= limit) {
        page.next = counted;
        return page;
      }
    }
  }
  // The true line count, even when it is below `after`: with five lines and after = 10 the page is
  // empty and next is 5.
  page.next = counted;
  return page;
}

// True means that the 403 is already written. It concerns relayed requests only, and an unset
// variable leaves the conversations open. The value is trimmed and lowered first, so " OFF "
// closes them.
bool threadsClosedRemotely(net::ResponseWriter& w, const net::Request& r) {
  if (!runnerkit::Relayed(r)) return false;
  std::string v = base::ToLower(base::TrimSpace(proc::Getenv("QUORVEL_THREADS_REMOTE")));
  if (v == "0" || v == "no" || v == "off" || v == "false") {
    (void)runnerkit::WriteErr(w, 403, "threads_remote_off",
                              "conversations are closed for remote access on this machine "
                              "(QUORVEL_THREADS_REMOTE=0 on the runner)");
    return true;
  }
  return false;
}

void Door::handleQvlcodeRecords(net::ResponseWriter& w, net::Request& r) {
  if (threadsClosedRemotely(w, r)) return;
  const std::string id = r.PathValue("id");
  if (!transcriptName(id)) {
    (void)runnerkit::WriteErr(w, 400, "bad_request", "session id is not a transcript name");
    return;
  }
  int64_t after = 0;
  // A bad value is refused instead of being read as 0, which would send the whole transcript again
  // to a caller that had lost its place.
  if (std::string q = r.Query("after"); !q.empty()) {
    auto v = base::ParseInt(q, 10, 64);
    if (!v || *v < 0) {
      (void)runnerkit::WriteErr(w, 400, "bad_request", "after must be a number of records, zero or more");
      return;
    }
    after = *v;
  }
  auto folder = transcript::TranscriptHome();
  if (!folder) {
    (void)runnerkit::WriteErr(w, 404, "not_found", terminal::kNoTranscript);
    return;
  }
  // The name holds no "/", and a link in its place is not followed out of
  // the folder.
  const std::string path = base::Join(*folder, id + ".jsonl");
  // Opened without waiting, so that a pipe in the file's place cannot
  // hold the request; only a regular file is a transcript.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    // ELOOP is what O_NOFOLLOW reports for a link in the file's place; it is answered like a
    // missing file. Other errors, such as denied access, are told apart as a 500.
    if (errno == ENOENT || errno == ELOOP || errno == ENOTDIR) {
      (void)runnerkit::WriteErr(w, 404, "not_found", terminal::kNoTranscript);
    } else {
      (void)runnerkit::WriteErr(w, 500, "read_failed", "could not open the transcript");
    }
    return;
  }
  // Asks the open descriptor and not the path, so the file that is checked is the very one that is
  // read.
  if (struct stat st {}; ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    (void)runnerkit::WriteErr(w, 404, "not_found", terminal::kNoTranscript);
    return;
  }
  // At most 2000 records in one answer; a caller with more to fetch asks again with after set to
  // `next`.
  auto page = readQvlcodeRecords(fd, after, 2000);
  ::close(fd);
  if (!page) {
    (void)runnerkit::WriteErr(w, 500, "read_failed", "could not read the transcript");
    return;
  }
  base::Json out = base::Json::object();
  base::Json list = base::Json::array();
  for (auto& rec : page->records) list.push_back(std::move(rec));
  out["records"] = std::move(list);
  out["next"] = page->next;
  (void)runnerkit::WriteJSON(w, 200, out);
}

}  // namespace qvl::termdoor

namespace qvl::termdoor {

namespace {

// 8 MiB, for the files of a workspace and for the pictures of a conversation alike.
constexpr int64_t kPictureLimit = 8388608;

// Shared by a file that is missing, cannot be read, is not a regular file or changed on the way,
// so the answer does not tell these cases apart.
const ImageRefusal kNoPicture{404, "not_found", "no such picture"};
const ImageRefusal kBadPath{400, "bad_request", "path must be an absolute path to a picture"};
const ImageRefusal kSecret{403, "forbidden", "this place is not shown in previews"};
const ImageRefusal kNotPicture{415, "not_a_picture", "this file is not a picture"};
const ImageRefusal kTooLarge{413, "too_large", "this picture is too big to preview"};

// Looks at the last element only and in any letter case: "a/B.PNG" is a picture by name,
// "x.png/readme" is not.
bool pictureExt(std::string_view path) {
  auto slash = path.rfind('/');
  std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  auto dot = last.rfind('.');
  if (dot == std::string_view::npos) return false;
  std::string ext = base::ToLower(last.substr(dot));
  for (auto e : {".png", ".jpg", ".jpeg", ".gif", ".webp", ".avif"}) {
    if (ext == e) return true;
  }
  return false;
}

// Opens `real` (a resolved path inside the resolved folder `root`) for
// reading one element at a time from `root`, never through a link: a link
// put in place after the path was resolved cannot lead out of the folder.
// The file is opened without waiting, so a pipe in its place cannot hold
// the request; what is not a regular file is refused after the open.
int openBeneath(const std::string& root, const std::string& real) {
  // Walks down from the root because O_NOFOLLOW guards only the last element of a path; opened one
  // by one, each element is the last one of its own call. Returns -1 on any failure, with nothing
  // left open.
  int dir = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return -1;
  // Cuts off the root and the slash behind it: for /w/a and /w/a/x/y.png the cut is at 5 and
  // leaves "x/y.png". The root "/" is itself the slash, hence the cut at 1.
  const std::string rest = real.size() > root.size() ? real.substr(root == "/" ? 1 : root.size() + 1) : "";
  const auto parts = base::Split(rest, "/");
  for (size_t i = 0; i < parts.size(); ++i) {
    const bool last = i + 1 == parts.size();
    // A resolved path holds none of these; ".." would step back out of the folder already opened.
    if (parts[i].empty() || parts[i] == "." || parts[i] == "..") {
      ::close(dir);
      return -1;
    }
    // The elements in between must be directories. The parent is closed right after the call,
    // since the new descriptor no longer depends on it.
    int next = ::openat(dir, parts[i].c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | (last ? O_NONBLOCK : O_DIRECTORY));
    ::close(dir);
    if (next < 0) return -1;
    dir = next;
  }
  return dir;
}

}  // namespace

// Judges by the leading bytes and not by the file name, so a JPEG saved as x.png is served as
// image/jpeg. An empty string means none of the known kinds.
std::string sniffImage(std::string_view b) {
  if (b.size() >= 8 && b.substr(0, 8) == std::string_view("\x89PNG\r\n\x1a\n", 8)) return "image/png";
  if (b.size() >= 3 && b.substr(0, 3) == "\xff\xd8\xff") return "image/jpeg";
  if (b.size() >= 6 && (b.substr(0, 6) == "GIF87a" || b.substr(0, 6) == "GIF89a")) return "image/gif";
  // Bytes 4 to 7 hold the length of the RIFF data and are passed over; the same goes for the first
  // four bytes, the box length, in the AVIF test below.
  if (b.size() >= 12 && b.substr(0, 4) == "RIFF" && b.substr(8, 4) == "WEBP") return "image/webp";
  if (b.size() >= 12 && b.substr(4, 4) == "ftyp" && (b.substr(8, 4) == "avif" || b.substr(8, 4) == "avis")) {
    return "image/avif";
  }
  return "";
}

// Two tests, both blind to letter case: a folder name that is refused wherever it occurs in the
// path, and places below the home folder. readWorkspacePicture asks twice, for the path as given
// and for the resolved one.
bool secretPlace(std::string_view path) {
  const std::string clean = base::Clean(path);
  for (const auto& e : base::Split(clean, "/")) {
    for (auto name : {".ssh", ".gnupg", ".gpg", ".aws", ".azure", ".kube", ".docker", ".doppler", ".password-store",
                      ".1password", "keychains"}) {
      if (base::EqualFold(e, name)) return true;
    }
  }
  auto home = base::UserHomeDir();
  // Without a home folder the second test cannot be made, and the answer is then the cautious one.
  if (!home || home->empty()) return true;
  std::vector<std::string> cands{*home};
  // The home folder may itself be reached through a link, so the path is compared with both of its
  // spellings.
  if (std::string real = workspace::physicalDir(*home); real != *home) cands.push_back(real);
  const std::string lower = base::ToLower(clean);
  for (auto c : cands) {
    c = base::ToLower(c);
    // Avoids a double slash in the comparison; a home of "/" becomes empty and still gives
    // "/.qvl".
    if (!c.empty() && c.back() == '/') c.pop_back();
    // Entries must be lower case, because the path is lowered before the comparison.
    for (auto f : {".quorvel", ".qvl", ".qx", ".config/gh", ".config/gcloud", ".config/doppler", ".config/op",
                   ".config/quorvel", "library/cookies", "library/application support/quorvel",
                   "library/application support/tavrenik", "library/application support/com.quorvel",
                   "appdata/roaming/quorvel", "appdata/local/quorvel"}) {
      // A plain prefix, not bound to a whole element: besides ".qvl" itself, a sibling such as
      // ".qvl-old" is refused too.
      if (base::HasPrefix(lower, c + "/" + f)) return true;
    }
  }
  return false;
}

// Checks the path as written, then the path with its links resolved, then the file actually
// opened, and finally its content. Each stage covers what the one before could not see, so their
// order matters.
std::variant<Picture, ImageRefusal> readWorkspacePicture(std::string_view folder, std::string_view given) {
  std::string path(given);
  // System calls stop at a zero byte, so a path holding one would be opened as something other
  // than what was checked.
  if (path.empty() || path.find('\0') != std::string::npos) return kBadPath;
  // Has to come before Clean, which folds ".." away and would leave nothing to find.
  for (const auto& e : base::Split(path, "/")) {
    if (e == "..") return kBadPath;
  }
  if (base::HasPrefix(path, "~/")) {
    if (auto home = base::UserHomeDir(); home && !home->empty()) path = base::Join(*home, path.substr(2));
  }
  if (path.empty() || path.front() != '/') return kBadPath;
  path = base::Clean(path);
  if (!pictureExt(path)) return kBadPath;
  if (secretPlace(path)) return kSecret;
  // Pictures of the workspace only, and links not followed out of it.
  const std::string root = workspace::physicalDir(folder);
  const std::string real = workspace::physicalDir(path);
  // The given path may use either spelling of the workspace folder, but the resolved one must lie
  // under the resolved folder. A link /w/a/p.png that leads to /srv/x.png passes the first part
  // and fails the second.
  if (!(gitrepo::underPath(base::Clean(folder), path) || gitrepo::underPath(root, path)) ||
      !gitrepo::underPath(root, real)) {
    return kSecret;
  }
  // Repeated for the resolved path: a link named x.png inside the workspace may lead to notes.txt
  // or into one of the places that are not shown.
  if (secretPlace(real) || !pictureExt(real)) return kNoPicture;
  int fd = openBeneath(root, real);
  if (fd < 0) return kNoPicture;
  struct stat st {};
  struct stat lst {};
  // Device and inode of the open file must equal those now found at the path, so a file exchanged
  // between the resolving and the opening is refused.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || ::lstat(real.c_str(), &lst) != 0 || !S_ISREG(lst.st_mode) ||
      st.st_dev != lst.st_dev || st.st_ino != lst.st_ino) {
    ::close(fd);
    return kNoPicture;
  }
  // Spares reading a file that is known to be too large. The count in the loop is still needed, as
  // the file may grow while it is read.
  if (st.st_size > kPictureLimit) {
    ::close(fd);
    return kTooLarge;
  }
  std::string bytes;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return kNoPicture;
    }
    if (n == 0) break;
    bytes.append(buf, static_cast<size_t>(n));
    if (static_cast<int64_t>(bytes.size()) > kPictureLimit) {
      ::close(fd);
      return kTooLarge;
    }
  }
  ::close(fd);
  std::string type = sniffImage(bytes);
  if (type.empty()) return kNotPicture;
  // The resolved path goes along because handleTermImage judges the zone of the folder the picture
  // really lies in.
  return Picture{.Bytes = std::move(bytes), .Type = std::move(type), .Path = real};
}

namespace {

// Like recordingSealed, but it judges the folders as code instead of recordings, and it answers
// false by itself for a request that did not come through the relay.
bool sealedForRelay(const net::Request& r, const std::vector<std::string>& folders) {
  if (!runnerkit::Relayed(r)) return false;
  const std::string mode = zones::Mode();
  for (const auto& f : folders) {
    if (f.empty()) continue;
    if (egress::Judge(egress::kCode, zones::For(f), mode) != egress::kAllow) return true;
  }
  return false;
}

// no-store keeps copies out of caches, and nosniff holds the browser to the type found from the
// bytes.
void writePicture(net::ResponseWriter& w, std::string_view type, std::string_view bytes) {
  w.Header().Set("Content-Type", std::string(type));
  w.Header().Set("Cache-Control", "no-store");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(200);
  (void)w.Write(bytes);
}

// The path with each element escaped and its slashes kept.
std::string escapePath(std::string_view path) {
  std::string out;
  bool first = true;
  for (const auto& part : base::Split(path, "/")) {
    if (!first) out += '/';
    first = false;
    out += net::PathEscape(part);
  }
  return out;
}

}  // namespace

// Sends the picture with number n from the tab's conversation. The relay checks come before any
// lookup, so a closed or sealed machine does not reveal whether the conversation exists.
void Door::servePasted(net::ResponseWriter& w, net::Request& r, const std::string& folder,
                       const std::string& thread) {
  auto parsed = base::ParseInt(r.Query("n"), 10, 64);
  if (!parsed || *parsed < 1 || *parsed > 1000000) {
    (void)runnerkit::WriteErr(w, 400, "bad_request", "n must be the number of an attachment");
    return;
  }
  const int64_t n = *parsed;
  if (threadsClosedRemotely(w, r)) return;
  if (sealedForRelay(r, {folder})) {
    (void)runnerkit::WriteErr(w, 403, "zone_sealed", "this folder keeps its content on the machine");
    return;
  }
  constexpr std::string_view kNoConversation = "no conversation is known for this terminal";
  if (!isSessionID(thread)) {
    (void)runnerkit::WriteErr(w, 404, "no_conversation", kNoConversation);
    return;
  }
  auto roots = o_.SessionRoots ? o_.SessionRoots() : journal::DefaultSessionRoots();
  if (!roots) {
    (void)runnerkit::WriteErr(w, kNoPicture.status, kNoPicture.code, kNoPicture.said);
    return;
  }
  auto found = journal::FindSession(*roots, thread);
  // Attachments are read from claude's files only; a conversation of another agent is answered
  // like an unknown one.
  if (!found || found->Agent != "claude") {
    (void)runnerkit::WriteErr(w, 404, "no_conversation", kNoConversation);
    return;
  }
  auto pic = journal::ClaudeAttachment(found->Path, n, kPictureLimit);
  if (!pic) {
    (void)runnerkit::WriteErr(w, 404, "not_attached", "no picture under this number in the conversation");
    return;
  }
  // The reader gets the limit and may report the excess itself; the size is compared again, so the
  // limit holds either way.
  if (pic->TooLarge || static_cast<int64_t>(pic->Bytes.size()) > kPictureLimit) {
    (void)runnerkit::WriteErr(w, kTooLarge.status, kTooLarge.code, kTooLarge.said);
    return;
  }
  const std::string type = sniffImage(pic->Bytes);
  if (type.empty()) {
    (void)runnerkit::WriteErr(w, kNotPicture.status, kNotPicture.code, kNotPicture.said);
    return;
  }
  // The source path is escaped because it goes into a header, where a line break must not appear.
  if (!pic->Source.empty()) {
    w.Header().Set("X-Quorvel-Image-Source", escapePath(pic->Source));
    // Browsers hide a header from scripts of another origin unless it is listed here. The name is
    // added to what is already set, so names exposed earlier stay readable.
    std::string expose = w.Header().Get("Access-Control-Expose-Headers");
    w.Header().Set("Access-Control-Expose-Headers",
                   expose.empty() ? std::string("X-Quorvel-Image-Source") : expose + ", X-Quorvel-Image-Source");
  }
  writePicture(w, type, pic->Bytes);
}

void Door::handleTermImage(net::ResponseWriter& w, net::Request& r) {
  auto ws = wsDir(w, r);
  if (!ws) return;
  auto& [folder, id] = *ws;
  const std::string sid = r.PathValue("sid");
  // The tab's conversation: what runs in the live tab now, else what its
  // record names.
  std::string thread;
  // ThreadNow is asked instead of the record while the tab lives, because the conversation in a
  // tab can change after it was opened.
  if (o_.Registry->Attach(sid, id) != nullptr) {
    thread = o_.Registry->ThreadNow(sid, id).first;
  } else if (auto rec = o_.Transcripts ? o_.Transcripts->Get(sid, id) : std::nullopt) {
    thread = rec->Thread;
  } else {
    (void)runnerkit::WriteErr(w, 404, "not_found", "no such terminal in this workspace");
    return;
  }
  // When both n and path are given, n decides and the path is not looked at.
  if (!r.Query("n").empty()) {
    servePasted(w, r, folder, thread);
    return;
  }
  auto got = readWorkspacePicture(folder, r.Query("path"));
  if (auto* refused = std::get_if<ImageRefusal>(&got)) {
    (void)runnerkit::WriteErr(w, refused->status, refused->code, refused->said);
    return;
  }
  const Picture& pic = std::get<Picture>(got);
  // Comes after the read because only then is the resolved path known. The picture's own folder is
  // judged beside the workspace folder, as a nested folder can have a zone of its own.
  if (sealedForRelay(r, {folder, base::Dir(pic.Path)})) {
    (void)runnerkit::WriteErr(w, 403, "zone_sealed", "this folder keeps its content on the machine");
    return;
  }
  writePicture(w, pic.Type, pic.Bytes);
}

}  // namespace qvl::termdoor

namespace qvl::termdoor {

void Door::handleTermWhy(net::ResponseWriter& w, net::Request& r) {
  // Without a Halt the runner counts as neither stopped nor dead.
  auto [stopped, dead] = o_.Halt ? o_.Halt->haltView() : std::pair<bool, bool>{false, false};
  constexpr std::string_view kTermPattern = "/workspaces/{id}/term";
  // Asks about the route that opens a tab, not about this one, so the answer is what the caller
  // would meet there.
  const stopswitch::Block verdict = stopswitch::Blocks("GET", kTermPattern, stopped, dead);
  const bool relayed = runnerkit::Relayed(r);
  bool hand = false;
  base::Json blocked;
  if (verdict.blocked) {
    // Only the stop switch has an exception for hand shells; a block for any other reason stands
    // whatever the request looks like.
    if (verdict.reason == "stop_on") {
      stopswitch::HandAsk ask{.Method = "GET",
                              .Pattern = std::string(kTermPattern),
                              .Loopback = stopswitch::fromLoopback(r.RemoteAddr()),
                              .Relayed = relayed,
                              .Cmd = r.Query("cmd"),
                              .SID = r.Query("sid"),
                              .Resume = r.Query("resume"),
                              .Thread = r.Query("thread"),
                              .First = r.Query("first"),
                              .Boot = r.Query("boot")};
      // True only for a sid that is given and that the Halt already holds as a hand shell.
      ask.Known = !ask.SID.empty() && o_.Halt && o_.Halt->isHand(ask.SID);
      hand = stopswitch::HandShell(ask);
    }
    if (!hand) {
      blocked = base::Json::object();
      blocked["code"] = std::string(verdict.reason);
      blocked["message"] = std::string(verdict.message);
      // Offered only for a block by the stop switch, and only to a request that did not come
      // through the relay.
      blocked["resume"] = verdict.reason == "stop_on" && !relayed;
    }
  }
  // The reading may hang on a machine in trouble: it runs in a task of its
  // own, and an answer that comes too late is dropped.
  struct Slot {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<health::Pressure> got;
  };
  // Shared between the handler and the task, because the task may finish after the handler has
  // answered; whichever lets go last frees it. For the same reason the task takes its captures by
  // value.
  auto slot = std::make_shared<Slot>();
  auto read = o_.Pressure ? o_.Pressure : [] { return health::ReadPressure(); };
  tasks_->Go(Context::Background(), "terminal/why-pressure", [slot, read](const Context&) -> Result<> {
    health::Pressure p = read();
    // The lock is taken only after the reading, so a slow reading never keeps the handler from
    // waking when its time is up.
    std::lock_guard lock(slot->mu);
    slot->got = std::move(p);
    slot->cv.notify_all();
    return Ok();
  });
  health::Pressure pressure;
  {
    std::unique_lock lock(slot->mu);
    // The condition is checked before the first wait and after each wake, so a reading that is
    // ready early is not missed and a stray wake does not end the wait.
    if (slot->cv.wait_for(lock, kPressureWait, [&] { return slot->got.has_value(); })) {
      pressure = *slot->got;
    } else {
      // A reading that does not arrive in time is itself taken as a sign of load and reported as
      // tight, with the delay as the reason.
      pressure.Tight = true;
      pressure.Why = {"the machine took over a second to report its load"};
    }
  }
  base::Json out = base::Json::object();
  // The key is missing altogether when nothing blocks a tab or when the hand shell exception
  // applies; in the latter case "stop" still tells that the switch is on.
  if (!blocked.is_null()) out["blocked"] = std::move(blocked);
  out["stop"] = stopped;
  if (hand) out["handShell"] = true;
  out["pressure"] = health::ToJSON(pressure);
  out["runnerUpSeconds"] = o_.Halt ? o_.Halt->upSeconds() : int64_t{0};
  (void)runnerkit::WriteJSON(w, 200, out);
}

}  // namespace qvl::termdoor
