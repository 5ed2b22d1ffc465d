#include "runner/internal/agent/surface/registry.hpp"

#include <algorithm>
#include <utility>

namespace qvl::surface {
namespace {

Flag F(std::string name, std::string summary, std::vector<std::string> values = {}) {
  return Flag{std::move(name), std::move(summary), std::move(values)};
}

Verb V(std::string name, std::string arg, std::string summary, std::vector<Form> forms,
       std::vector<Flag> flags = {}) {
  return Verb{std::move(name), std::move(summary), std::move(forms), std::move(flags), std::move(arg)};
}

std::vector<Verb> Verbs() {
  std::vector<Verb> v;
  v.reserve(46);
  v.push_back(V("onboard", "", "from a bare terminal to a working Quorvel, safe to run again",
                {{"onboard",
                  "check what this machine has and set up what is missing: sign-in, the runner on its loopback "
                  "port, the node service and a first workspace; every step that is already done is left alone, so "
                  "running it twice changes nothing"}}));
  v.push_back(V("login", "", "sign this machine in with a short code shown right here",
                {{"login",
                  "show a short code and the address to confirm it at, wait for the confirmation and keep the "
                  "machine's token in ~/.quorvel/session.token (mode 0600); nothing is typed into this terminal but "
                  "the code you read"}},
                {F("--name", "the name this machine goes by in your account"),
                 F("--no-color", "print the code without colour")}));
  v.push_back(V("whoami", "", "which account this machine is signed in as, and under what name",
                {{"whoami",
                  "ask the control plane who the saved token belongs to and print the account and the machine's "
                  "name; without a token it says so and changes nothing"}}));
  v.push_back(V("logout", "", "revoke this machine's token and forget it here",
                {{"logout",
                  "revoke the saved token at the control plane, then remove it from this machine; the local copy is "
                  "removed even when the control plane cannot be reached"}}));
  v.push_back(V("scan", "path", "read a repository as a map of blocks instead of reading the code",
                {{"scan <path>",
                  "the repository as a map: packages, the files under each and what goes outward through a door; "
                  "on a large repository the map is hundreds of times smaller than the source it stands for, and "
                  "nothing is written"}},
                {F("--format", "md (default), json or text", {"md", "json", "text"}),
                 F("--depth", "file (default) or sym for symbols as well", {"file", "sym"}),
                 F("--group", "group the blocks by feature")}));
  v.push_back(V("project-map", "path", "how much of this repository there is, and who already knows what about it",
                {{"project-map [path]",
                  "the size of the repository by part, what the index, the maps and the recorded decisions already "
                  "know about each part, and what nobody has looked at yet; no path means this working copy"}},
                {F("--format", "text (default) or json", {"text", "json"}),
                 F("--fresh", "rebuild the map instead of reading the saved one"),
                 F("--drift", "show only the parts that changed since the map was saved")}));
  v.push_back(V("blocks", "", "blocks as the unit of work: verify yours, see what is proven, run one by name",
                {{"blocks verify <file>",
                  "check the blocks of a file against their contracts and put the ones that pass on the verified "
                  "shelf"},
                 {"blocks shelf [query...]", "what is proven: the verified blocks, or those that match the query"},
                 {"blocks run <id@version>",
                  "run a verified block by its id and version, with its input on stdin, instead of reading or "
                  "rewriting its body"},
                 {"blocks drafts", "the drafts of blocks that are not verified yet"},
                 {"blocks run <f.go#Fn>", "run one proven-pure function of a file by name"}}));
  v.push_back(V("mcp", "", "what an agent in this shell can see of Quorvel",
                {{"mcp", "the tools an agent started in this shell would see through the local MCP server, and "
                         "which of them are listed lean"},
                 {"mcp serve", "serve the local MCP server on stdin and stdout; this is what agents start"}},
                {F("--full", "list every tool with its schema"),
                 F("--lean", "list the tools by name, schemas fetched on demand")}));
  v.push_back(V(
      "claude", "",
      "what this machine has to do with Claude: the Quorvel mod inside Claude Code, and the subscriptions it holds",
      {{"claude", "what Claude Code on this machine has of Quorvel: the mod, the hooks and the subscriptions"},
       {"claude mode install", "fit Claude Code with the Quorvel plugin and hooks; what is already there is kept"},
       {"claude mode remove", "take the plugin and hooks out of Claude Code again"},
       {"claude brief", "the brief a Claude Code session starts with in this working copy"},
       {"claude inbox", "what is waiting for a Claude Code session here: asks, claims and notes"},
       {"claude screen", "the screen of the runner's Claude Code terminal, as text"},
       {"claude statusline", "the status line Claude Code shows: model, spend and savers (run by Claude Code)"},
       {"claude slice-gate", "the gate that keeps a session inside its slice of the repository (run by a hook)"},
       {"claude gate", "answer Claude Code's permission question under the decision rail (run by a hook)"},
       {"claude gate install", "add the permission gate hook to Claude Code's settings"},
       {"claude gate remove", "take the permission gate hook out again"}},
      {F("--shared", "in mode install: for every user of this machine"),
       F("--format", "text (default) or json", {"text", "json"}), F("--to", "where to write the hooks")}));
  v.push_back(V("browser", "", "the Playwright tools an agent knows, pointed at this machine's browser",
                {{"browser mcp", "serve the browser tools on stdin and stdout, driving the runner's browser pool "
                                 "instead of a browser of their own"}}));
  v.push_back(V("navigator", "",
                "draft the marks of a website for the QOR Navigator: headings, navigation, buttons and forms",
                {{"navigator crawl <url>",
                  "read the pages of a website from its address and write a draft marks.yaml with its headings, "
                  "navigation, buttons and forms; a person reviews the draft before it is used"}},
                {F("--out", "where to write the draft (default marks.yaml)"),
                 F("--pages", "how many pages to read at most")}));
  v.push_back(V("code", "", "an agent in this terminal (the same thing bare `qvl` opens)",
                {{"code",
                  "an agent in this terminal: it reads the repository, proposes edits and commands, and never writes "
                  "or runs anything without your y/n; --model picks the provider (anthropic/, openai/, xai/, "
                  "deepseek/, openrouter/ through the facade; local/ or ollama/ on this machine; compatible/ for your "
                  "own server). Bare `qvl` opens the same thing."}}));
  v.push_back(V("game", "path", "put a built game on the Quorvel Gaming shelf",
                {{"game publish <dir>", "check the built game in the folder and publish it on the shelf; the "
                                        "folder is read, never changed"}}));
  v.push_back(V("brisle", "", "rebuild the Brisle page index from the working copy",
                {{"brisle reindex", "read the pages of the working copy again and write the page index anew"}}));
  v.push_back(V("qa", "", "play your own product's scenarios in the pool's browser",
                {{"qa run", "replay the QA scenarios of this repository in the runner's browser pool and report "
                            "what passed"},
                 {"qa prove --scenario <text>", "run one scenario and keep its proof: screenshots and the steps taken"},
                 {"qa attach <proofId> card:<KEY>", "attach a proof to a card of the task board"},
                 {"qa shot (--session <id> | --file <image>) --label <text>",
                  "keep one screenshot, from a browser session or a file, under a label"}}));
  v.push_back(V("product", "", "what to pick up today: what is promised, built, shipped and actually proven",
                {{"product", "the feature cards of this project: what is promised, built, shipped and proven"},
                 {"product check", "compare the cards with the repository and the proofs, and say where they drift"},
                 {"product confirm <id>", "mark a card as confirmed by a person"}},
                {F("list", "every card, one line each"), F("show", "one card in full"),
                 F("report", "the state of the product as a report")}));
  v.push_back(V("env", "", "is this machine ready for a role from .quorvel/env.yaml, and make it ready",
                {{"env roles", "the roles that .quorvel/env.yaml describes"},
                 {"env check --role <role>", "what this machine lacks for the role; nothing is changed"},
                 {"env apply --role <role>", "install and set up what the role needs, leaving receipts of each step"}},
                {F("--role", "the role from .quorvel/env.yaml"), F("--json", "the answer as JSON"),
                 F("--dry-run", "in apply: say what would be done and do nothing"),
                 F("--root", "the repository that holds .quorvel/env.yaml"),
                 F("--receipts", "where to keep the receipts of apply")}));
  v.push_back(V("icons", "", "the project's icons: SVG frames that compile into one self-animating SVG",
                {{"icons [list]", "the icons of this project"},
                 {"icons show <id>", "one icon with its frames"},
                 {"icons add <file.svg> --id <id> --name <name>", "add an SVG file as a frame of an icon"},
                 {"icons import-sheet <sheet.svg> --id <id> --name <name>", "cut a sheet of frames into an icon"},
                 {"icons build [--check]", "compile the frames into one self-animating SVG per icon; --check only "
                                           "says whether the built files are up to date"}},
                {F("--force", "replace what is already there"), F("--box", "the view box of the frames"),
                 F("--hold", "how long each frame holds"), F("--fade", "how long the fade between frames takes"),
                 F("--once", "play once instead of in a loop"), F("--pick", "the frames to use"),
                 F("--poster", "the frame shown before it plays"),
                 F("--check", "in build: only check that the built files are current")}));
  v.push_back(V("remote", "", "how the road to another machine of yours feels: key echo, reconnects, drops",
                {{"remote bench --machine <machine>",
                  "measure the road to the machine: how long a key takes to echo, how often it reconnects and "
                  "drops"}}));
  v.push_back(V("machine", "", "any machine of yours: its privacy zones, its name, sleep and roles",
                {{"machine profile work", "mark this machine as a work machine (or personal)"},
                 {"machine zone work <folder>", "put a folder in a privacy zone"},
                 {"machine update <machine>", "update Quorvel on another machine of yours"},
                 {"machine setup <machine>", "set another machine up for its roles"},
                 {"machine lights <machine> off", "switch the lights of a machine off or on"},
                 {"machine clean <machine>", "reclaim space on a machine"},
                 {"machine ps <machine>", "the processes that matter on a machine"},
                 {"machine health", "load, memory, space and uptime of this machine, or of the whole fleet"},
                 {"machine models", "the local models on this machine"},
                 {"machine status", "the relay and the machines of your fleet"},
                 {"machine tunnel <machine>", "open a tunnel to a machine"},
                 {"machine heal <machine>", "repair what keeps a machine from answering"},
                 {"machine mode linked", "how this machine is linked to the control plane"},
                 {"machine queue <machine>", "the work queued for a machine"}},
                {F("--retry", "try again when the machine does not answer"), F("--to", "the machine to act on")}));
  v.push_back(V("run", "", "give one piece of work to another machine of yours, and let it survive the machine going away",
                {{"run --on <machine> -- <command>", "run a command on another machine; it keeps going when this "
                                                     "terminal or that machine goes away"},
                 {"run --on <machine> --agent claude -- \"<task>\"", "give a task to an agent on another machine"},
                 {"run --on <machine> --in <project> --kind build -- <command>",
                  "run a command in a project of that machine, as a kind of work"}},
                {F("--on", "the machine to run on"), F("--in", "the project to run in"),
                 F("--kind", "the kind of work, such as build"), F("--agent", "the agent that takes the task"),
                 F("--note", "a note kept with the run")}));
  v.push_back(V("models", "model", "local models on this machine: what is here and alive, install one, run it, remove it",
                {{"models", "the local models on this machine, which are installed and which are running"},
                 {"models install <id>", "download and install a model"},
                 {"models run <id>", "start a model on this machine"},
                 {"models stop [id]", "stop a running model, or all of them"},
                 {"models remove <id>", "remove an installed model and its files"}},
                {F("--json", "the answer as JSON"), F("--watch", "keep the list on screen as it changes"),
                 F("--yes", "do not ask before removing"),
                 F("--kind", "only models of a kind: llm, speech, embed", {"llm", "speech", "embed"})}));
  v.push_back(V("project", "", "your projects across your machines, and moving one to another machine",
                {{"project", "your projects and the machines that hold each"},
                 {"project put <machine> <git-url>", "clone a repository onto a machine"},
                 {"project move <project> --to <machine>", "move a project to another machine, unpushed work "
                                                           "included"}},
                {F("--to", "the machine to move to"), F("--from", "the machine to move from"),
                 F("--as", "the name of the project there"), F("--ref", "the branch or commit to take"),
                 F("--empty", "start with an empty repository")}));
  v.push_back(V("on", "", "work on another machine of yours, from this terminal",
                {{"on", "the machines you can work on"},
                 {"on <machine>", "a shell on that machine, in this terminal"},
                 {"on <machine> claude", "Claude Code on that machine, in this terminal"},
                 {"on <machine> --default", "make that machine the default"},
                 {"on <machine> --run \"<command>\"", "run one command there and come back"}},
                {F("--in", "the project to start in"), F("--run", "one command to run"),
                 F("--default", "make the machine the default")}));
  v.push_back(V("forward", "", "a port of another machine of yours, open on this one",
                {{"forward", "the ports forwarded now"},
                 {"forward <machine>", "the ports that machine listens on"},
                 {"forward <machine> <port>", "open that port of the machine on this one"}},
                {F("--local", "the local port to open")}));
  v.push_back(V("disk", "path", "what build directories hold and which of them can go",
                {{"disk <folder>", "the build directories under the folder, how much each holds and which can be "
                                   "rebuilt; nothing is deleted without asking"}}));
  v.push_back(V("desk", "", "virtual desks on this machine: a sandbox with a screen you open in Quorvel",
                {{"desk new [name]", "start a new desk: a container with a screen"},
                 {"desk ls", "the desks on this machine"},
                 {"desk rm <name>", "remove a desk"},
                 {"desk open <name>", "open a desk's screen in Quorvel"},
                 {"desk control on|off|status", "let agents drive a desk's input, or stop them"}},
                {F("--image", "the image of the desk"), F("--size", "the size of the desk's screen")}));
  v.push_back(V("unpushed", "path", "work on this machine that is not on any remote yet",
                {{"unpushed [folder...]", "the repositories under the folders with commits, branches or changes "
                                          "that no remote has; nothing is pushed unless asked"}},
                {F("--push", "push what can be pushed"), F("--json", "the answer as JSON")}));
  v.push_back(V("lane", "", "where each task stands from card to prod, and why it is stuck",
                {{"lane [KEY]", "each task from card to branch, pull request, CI, deploy and proof, and what holds "
                                "it; a key shows one task"}},
                {F("--json", "the answer as JSON"), F("--dir", "the working copy to read"),
                 F("--board", "the task board to read")}));
  v.push_back(V("spend", "", "what the work cost on this machine, today and over 30 days",
                {{"spend", "tokens, money and electricity spent on this machine, today and over 30 days"},
                 {"spend tariff", "the electricity tariff the spend is counted with"}},
                {F("--json", "the answer as JSON")}));
  v.push_back(V("night", "", "the night shift of this machine, and the tap that stops it",
                {{"night status", "what the night shift is doing on this machine, and whether it is stopped"}}));
  v.push_back(V(
      "context", "path", "ask about a symbol instead of reading the files around it",
      {{"context find <name>",
        "where a name lives in this repository: file, line and kind for every symbol that answers to it; two "
        "symbols with one name come back as two, and the answer says it is ambiguous instead of choosing"},
       {"context outline [path]",
        "the shape of a package or a file: declarations with signatures and no bodies, a fraction of the cost of "
        "reading it; no path names the packages of the whole repository"},
       {"context refs <symbol>",
        "who calls this symbol (--direction callees for what it calls); the question to ask before changing "
        "anything, because callers are what a change breaks"},
       {"context read <symbol>",
        "the body of one symbol, by the id find printed (sym:path/file.go#Name) or by its bare name"},
       {"context pack \"<task>\"",
        "one answer for a whole task: the shape of the files it touches, the symbols ranked by how they are "
        "reached, and the decisions recorded against those paths, so the code arrives with the why beside it"},
       {"context install --hook",
        "print the SessionStart hook for .claude/settings.json (it runs `qvl context pack --format json` once a "
        "session) and offer to write it; the file belongs to you, so it prints first, asks second and writes only "
        "after y, and a settings.json with a SessionStart of its own is left alone"}},
      {F("--format", "text (default) or json", {"text", "json"}),
       F("--size", "in outline and pack: budget of the answer, small, medium (default), large",
         {"small", "medium", "large"}),
       F("--direction", "in refs: callers (default) or callees", {"callers", "callees"}),
       F("--kind", "in find: func, method, struct, class, interface, const, var, enum"),
       F("--limit", "in find: how many hits at most"),
       F("--no-wait", "do not wait afterwards for the index to finish being written"),
       F("--hook", "in install: the SessionStart hook, shown first and written only after y")}));
  v.push_back(V("rlm", "", "what a turn in this tree is made of: prompts, orders, retrieval, the recursion itself",
                {{"rlm", "the shelves a turn in this tree is made of"},
                 {"rlm <shelf>", "what one shelf holds"},
                 {"rlm ask \"<question>\"", "ask a long question by recursion over the tree, within a budget"}},
                {F("--format", "text (default) or json", {"text", "json"}), F("--path", "the tree to read"),
                 F("--tree", "show the tree of the recursion"), F("--depth", "how deep the recursion goes"),
                 F("--branches", "how many branches each step opens"), F("--budget", "the budget of the whole ask"),
                 F("--per-branch", "the budget of each branch")}));
  v.push_back(V("sessions", "", "what became of the work in each agent session on this machine",
                {{"sessions", "the agent sessions of this machine and what each one left: edits, commands, commits"},
                 {"sessions --effects <sid|conversation>", "the effects of one session in full"},
                 {"sessions restore <id>", "bring back what a session changed, from its snapshot"},
                 {"sessions mirror", "copy the transcripts to the backup machine"}},
                {F("--effects", "the effects of one session"), F("--unfinished", "only sessions that did not finish"),
                 F("--format", "text (default) or json", {"text", "json"}), F("--limit", "how many sessions at most"),
                 F("--scope", "which sessions: this working copy or the machine")}));
  v.push_back(V("terms", "", "what is happening in the terminals of this machine, and where you are needed",
                {{"terms", "the runner's terminals, what each one is doing and which one waits for you"},
                 {"terms tail <sid>", "the last lines of one terminal"},
                 {"terms watch", "keep watching and say when a terminal needs you"}},
                {F("--waiting", "only terminals that wait for you"), F("--closed", "closed terminals as well"),
                 F("--scope", "which terminals"), F("--lines", "how many lines to show"),
                 F("--limit", "how many terminals at most"), F("--every", "how often to look again"),
                 F("--for", "how long to watch"), F("--format", "text (default) or json", {"text", "json"})}));
  v.push_back(V("runs", "", "long runs on this machine: steps, where each one is, ETA and result",
                {{"runs", "the long runs of this machine, each with its step, ETA and result"},
                 {"runs status <id>", "one run, step by step"},
                 {"runs start <spec.json>", "start a run from its spec"}},
                {F("--active", "only runs that are still going"), F("--wait", "wait for the run to finish"),
                 F("--limit", "how many runs at most"), F("--json", "the answer as JSON")}));
  v.push_back(V("why", "path", "why this code is the way it is, with the alternative that was rejected",
                {{"why for <path>", "the decisions recorded against a path: what was chosen, what was rejected "
                                    "and why"}}));
  v.push_back(V("tasks", "sync", "bring the task board into the task files of this working copy, and back",
                {{"tasks sync [--pull] [--dry] [--json]",
                  "bring the board's cards into the task files and the files' changes back to the board; --pull only "
                  "reads, --dry says what would change"}}));
  v.push_back(V("contracts", "args", "the contracts tool: list drafts, scan, verify, export",
                {{"contracts [args]", "the contracts tool: list the drafts, scan the code, verify it against the "
                                      "reference, export"}}));
  v.push_back(V("confirm", "name", "freeze a draft contract as the reference; only a person does this",
                {{"confirm <name> [name ...]", "freeze the named drafts as the reference contracts; an agent never "
                                               "does this"}}));
  v.push_back(V("lanes", "", "which roads to a model are open on this machine right now",
                {{"lanes", "the roads to a model, open ones first, shut ones with the reason, before anything is "
                           "spent"}},
                {F("--format", "text (default) or json", {"text", "json"})}));
  v.push_back(V("savers", "", "what saved context tokens on this machine, with a measured number for each",
                {{"savers",
                  "the context savers (prompt cache, repository map, conversation fold, local lane, MCP doors) and "
                  "what each one measured over the window: tokens spent against tokens that would have gone to the "
                  "provider without it, a tilde on every estimate, exact and estimated never added together; "
                  "--window 24h for today, --format json for a program"}},
                {F("--format", "text (default) or json", {"text", "json"}),
                 F("--window", "7d (default) or 24h", {"7d", "24h"})}));
  v.push_back(V("tokens", "", "where the tokens of this machine went, and what they would have cost",
                {{"tokens", "the tokens of this machine over the window, by day, and what they would have cost"},
                 {"tokens sources", "the journals the numbers are read from"},
                 {"tokens window", "the current rate-limit window of each provider"}},
                {F("--window", "24h, 7d, 30d or all", {"24h", "7d", "30d", "all"}),
                 F("--by", "group by day, project, session, model or agent",
                   {"day", "project", "session", "model", "agent"}),
                 F("--project", "only one project"), F("--top", "how many rows at most"),
                 F("--format", "text (default) or json", {"text", "json"})}));
  v.push_back(V("learn", "", "five things to try, on this repository",
                {{"learn", "a walk through the first things to try, one step at a time; stop at any step and the "
                           "next `qvl learn` carries on from there"}},
                {F("--restart", "start from the first step again"),
                 F("--format", "text (default) or json", {"text", "json"})}));
  v.push_back(V("completion", "", "the Tab-completion script for your shell",
                {{"completion zsh|bash|fish",
                  "print the completion script for that shell, built from this binary's own list of verbs: `qvl "
                  "completion zsh > ~/.zsh/completions/_qvl` and Tab knows every verb this version has, including "
                  "the ones added after the script was written"}}));
  v.push_back(V("commands", "", "this surface itself, for a person or (with --format json) for an agent",
                {{"commands",
                  "everything qvl can do, in one place; --format json hands the same list to another agent so it "
                  "can learn this CLI without reading our docs"}},
                {F("--format", "text (default) or json", {"text", "json"})}));
  return v;
}

std::vector<Slash> Slashes() {
  return {
      {"/help", "these commands, the model, the door, what is allowed", ""},
      {"/model", "print the lanes open today, or switch to one", "model"},
      {"/new", "start a fresh conversation in this repository", ""},
      {"/compact", "fold the history into a summary now", ""},
      {"/cost", "what this conversation has spent", ""},
      {"/status", "model, cache, map, MCP servers and the savers of this project, at length", ""},
      {"/savers", "what saved context tokens here and on this machine, with a number each", ""},
      {"/plan", "plan a task on the planner model, read-only; the estimate first, then y", "task"},
      {"/verify", "check the working tree's diff against the plan on the planner model", ""},
      {"/tools", "what this agent can do right now, and what asks first", ""},
      {"/map", "this repository as a map of packages and doors", "path"},
      {"/why", "why a path is the way it is, and what was rejected", "path"},
      {"/resume", "pick an earlier conversation of this working copy", "session"},
      {"/version", "walk to another version of a message, by its turn id", "turn"},
      {"/exit", "leave", ""},
  };
}

std::vector<Flag> ConvoFlags() {
  return {
      F("-p", "one turn, answer to stdout, no conversation"),
      F("--allow", "in -p, permit a class of effect: edit, run", {"edit", "run"}),
      F("--continue", "carry on the last conversation of this working copy"),
      F("--resume", "pick an earlier conversation of this working copy"),
      F("--model", "what to think with, as <provider>/<model>"),
      F("--dir", "work in that repository instead of this one"),
      F("--base-url", "server for local/ and compatible/ models"),
      F("--format", "in -p, text (default) or json", {"text", "json"}),
      F("--no-mcp", "do not borrow tools from the MCP servers in .mcp.json"),
      F("--plain", "the conversation as a stream of lines, without the chat screen"),
      F("--mcp", "in -p, also borrow tools from the MCP servers in .mcp.json"),
      F("--estimate", "in -p, print what the turn would cost and send nothing"),
      F("--without-tools", "leave out every tool whose name begins with this prefix, e.g. context_"),
  };
}

}  // namespace

bool Registry::ConvoFlag(std::string_view flag) const {
  const std::string_view name = flag.substr(0, flag.find('='));
  return std::any_of(Convo.begin(), Convo.end(), [&](const Flag& f) { return f.Name == name; });
}

const Verb* Registry::FindVerb(std::string_view name) const {
  for (const Verb& v : Verbs) {
    if (v.Name == name) return &v;
  }
  return nullptr;
}

Registry Default() { return Registry{Verbs(), Slashes(), ConvoFlags()}; }

int distance(std::string_view a, std::string_view b) {
  std::vector<int> prev(b.size() + 1), cur(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) prev[j] = static_cast<int>(j);
  for (size_t i = 1; i <= a.size(); ++i) {
    cur[0] = static_cast<int>(i);
    for (size_t j = 1; j <= b.size(); ++j) {
      const int cost = a[i - 1] == b[j - 1] ? 0 : 1;
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + cost});
    }
    std::swap(prev, cur);
  }
  return prev[b.size()];
}

std::string NearestName(std::string_view word, const std::vector<std::string>& names) {
  if (word.empty()) return "";
  std::string lower;
  lower.reserve(word.size());
  for (const char c : word) {
    const auto u = static_cast<unsigned char>(c);
    if (u > 127) return "";
    lower.push_back(u >= 'A' && u <= 'Z' ? static_cast<char>(u - 'A' + 'a') : c);
  }
  std::string best;
  int best_d = 3;
  for (const std::string& name : names) {
    const int d = distance(lower, name);
    if (d == 0) return "";
    if (d < best_d) {
      best = name;
      best_d = d;
    }
  }
  return best;
}

}  // namespace qvl::surface
