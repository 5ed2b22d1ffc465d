/*
 * Reads the words of two commands and answers with an exit code: 0 for done, 1 for a failure, 2
 * for a word or flag it does not know. Run reaches Claude Code only through the given Ops, by way
 * of printState for the state and act for install and remove. RunGate hands --hook straight to
 * RunGateHook; otherwise it finds the repository root first and then reads or edits the two
 * settings files beneath it. Both parse their whole command line before acting, so a wrong flag
 * changes nothing.
 */
#include "runner/internal/agent/mode/command.hpp"

#include <istream>
#include <ostream>

#include <fmt/format.h>

#include "platform/base/beneath.hpp"
#include "platform/base/files.hpp"
#include "platform/base/help.hpp"
#include "platform/base/text.hpp"
#include "platform/flag/flag.hpp"
#include "platform/term/term.hpp"
#include "runner/internal/core/pathrule/pathrule.hpp"
#include "runner/internal/foundation/decide/contract.hpp"
#include "runner/internal/office/agentbrief/agentbrief.hpp"

namespace qvl::mode {

namespace {

using base::Json;

// Used here for the wording of messages; the mode in force comes from decide::ModeFor.
constexpr std::string_view kDecideVar = "QUORVEL_DECIDE";

void claudeHelp(std::ostream& out) {
  out << base::HelpParagraph(
             "qvl claude: Quorvel inside Claude Code — the band above the prompt and the trace of each session", 0, 2)
      << "\n"
      << base::HelpRows(
             {
                 {"qvl claude", "is the mod installed, which Claude Code is here, what is next"},
                 {"qvl claude mode install", "put the mod in place, or update the one already there"},
                 {"qvl claude mode remove", "take it off this machine"},
                 {"qvl claude --format json", "the same state for a program"},
                 {"qvl claude brief", "what a session is told about where it runs"},
                 {"qvl claude inbox", "what other agent sessions said since this one last looked"},
                 {"qvl claude screen --hook",
                  "in front of an agent's action on the screen: shows it on the island, holds it while paused"},
                 {"qvl claude gate", "is the tool gate hook installed in this project (install, remove)"},
             },
             {.column = 29})
      << "\n"
      << base::HelpParagraph(
             "The mod draws your context, your cost and the part of the repository you are working in above the "
             "Claude Code prompt, and leaves one record of each session. Where that record goes is said in one "
             "sentence: the journal of this machine when the runner answers, your own cloud journal when it does "
             "not and you are signed in, and an honest nowhere when neither holds. It needs Claude Code 2.1.287 or "
             "later; an older one is said out loud, with the command that updates it, and nothing is touched.");
}

// Descriptions start at column 29. A command too long for that, such as the one with --shared, has
// its description on the next line.
void gateHelp(std::ostream& out) {
  out << "qvl claude gate: the tool gate for agent tabs, as a PreToolUse hook\n\n"
      << base::HelpRows(
             {
                 {"qvl claude gate", "is the hook installed in this project, and in which mode it runs"},
                 {"qvl claude gate install", "write the hook into .claude/settings.local.json (yours, not committed)"},
                 {"qvl claude gate install --shared",
                  "write it into .claude/settings.json (committed, the whole team gets it)"},
                 {"qvl claude gate remove", "take the hook out of both files"},
                 {"qvl claude gate --hook", "what the agent calls before every tool call; you do not"},
             },
             {.column = 29})
      << "\n"
      << "The gate decides nothing by itself while QUORVEL_DECIDE is off (the default).\n"
         "In shadow it writes what it WOULD have done to ~/.quorvel/decide.jsonl and\n"
         "lets every call through. A read, a search or an edit inside the repository is\n"
         "never judged and never logged.\n";
}

// The failure text goes to out as an "error" object when JSON is asked for, so a program reading
// that stream gets JSON in either case. In text mode it goes to err and out stays empty. The exit
// code is 1 both times.
int printState(const Ops& ops, bool json, std::ostream& out, std::ostream& err) {
  auto st = Read(ops);
  if (!st) {
    const std::string why = Explain(st.error());
    if (json) {
      out << base::Marshal(Json::object({{"error", why}})) << "\n";
    } else {
      err << "claude: " << why << "\n";
    }
    return 1;
  }
  if (json) {
    out << base::MarshalIndent(ToJSON(*st)) << "\n";
  } else {
    // Versions and paths are what Claude Code and its plugin files say.
    for (const auto& l : Lines(*st)) out << term::Visible(l) << "\n";
  }
  return 0;
}

// Runs Install or Remove, which share this signature: they do the work and return the lines to
// print. Nothing reaches out when the verb fails.
int act(Result<std::vector<std::string>> (*verb)(const Ops&), const Ops& ops, std::ostream& out, std::ostream& err) {
  auto said = verb(ops);
  if (!said) {
    err << "claude: " << Explain(said.error()) << "\n";
    return 1;
  }
  // These lines can quote a version taken from the plugin list, so control characters are made
  // visible before they reach the terminal; an ESC prints as \e.
  for (const auto& l : *said) out << term::Visible(l) << "\n";
  return 0;
}

// The settings file written beneath the repository root: its folder made
// there, the file replaced atomically, a link on the way never followed out.
// It is the person's file, `before` its text as read: the lines added end
// as theirs do, a link they keep there inside the repository is written
// through, and its mode (settings may hold keys) and owner stay theirs.
Result<> writeSettings(std::string_view root, std::string_view rel, std::string_view before, std::string text) {
  // The 0644 matters for a file that is created here, because one that exists keeps the mode it
  // has: a settings file at 0600 is still 0600 afterwards.
  return base::WriteKeptFileBeneath(root, rel, base::WithLineEndsOf(before, std::move(text)), 0644,
                                    pathrule::hasGitSegment);
}

// Adds the hook to one of the two settings files. They are looked at separately, so a hook in the
// local file does not stop an install into the shared one.
int gateInstall(const std::string& root, bool shared, std::ostream& out, std::ostream& err) {
  const std::string_view rel = shared ? kSharedSettings : kLocalSettings;
  const std::string path = base::Join(root, rel);
  auto s = ReadSettings(root, rel);
  if (!s) {
    err << "claude gate: " << s.error().Message() << "\n";
    return 1;
  }
  // Checked before any write, so a second install adds no second entry and leaves the file
  // untouched.
  if (HoldsGate(s->Doc)) {
    out << "the tool gate hook is already in " << path << "\n";
    return 0;
  }
  // The new text and the line ends to follow both come from the same read in s, so the edit is
  // spliced into the text that was checked above.
  if (auto ok = writeSettings(root, rel, s->Text, WithGate(*s)); !ok) {
    err << "claude gate: " << ok.error().Message() << "\n";
    return 1;
  }
  out << "the tool gate hook is in " << path << "\n";
  if (shared) out << "this file is committed: everyone who pulls the branch gets the hook\n";
  out << "it does nothing until " << kDecideVar
      << " is shadow or live; open sessions pick it up after /hooks or a restart\n";
  return 0;
}

// Takes the hook out of both files, the local one first. An error stops the loop at once: if the
// local file cannot be read, the shared one is not touched, and if the shared one fails, the local
// one has already been rewritten.
int gateRemove(const std::string& root, std::ostream& out, std::ostream& err) {
  bool any = false;
  for (std::string_view rel : {kLocalSettings, kSharedSettings}) {
    auto s = ReadSettings(root, rel);
    if (!s) {
      err << "claude gate: " << s.error().Message() << "\n";
      return 1;
    }
    const std::string text = WithoutGate(*s);
    // Empty means that the file held no entry. It cannot be confused with a file left bare by the
    // removal, because that one still holds "{}".
    if (text.empty()) continue;
    if (auto ok = writeSettings(root, rel, s->Text, text); !ok) {
      err << "claude gate: " << ok.error().Message() << "\n";
      return 1;
    }
    out << "the tool gate hook is out of " << base::Join(root, rel) << "\n";
    any = true;
  }
  if (!any) out << "the tool gate hook was not installed in this project\n";
  return 0;
}

// Reports where the hook is installed and which mode it would run in. A settings file that cannot
// be read counts as not installed here, whereas install and remove report it as an error.
int gateState(const std::string& root, const std::function<std::string(std::string_view)>& env, std::ostream& out) {
  const bool local = GateInstalled(root, kLocalSettings);
  const bool shared = GateInstalled(root, kSharedSettings);
  if (local && shared) {
    out << "the tool gate hook is installed in .claude/settings.local.json and in .claude/settings.json\n";
  } else if (local) {
    out << "the tool gate hook is installed in .claude/settings.local.json (yours, not committed)\n";
  } else if (shared) {
    out << "the tool gate hook is installed in .claude/settings.json (committed, the whole team has it)\n";
  } else {
    out << "the tool gate hook is not installed in this project: qvl claude gate install\n";
  }
  decide::Lookup look = env;
  // Calling an empty std::function throws, so a missing lookup is replaced by one that finds no
  // variable.
  if (!look) look = [](std::string_view) { return std::string(); };
  const decide::Mode m = decide::ModeFor("tool-gate", look);
  if (m == decide::kLive) {
    out << kDecideVar << "=live: a serious tool call the gate does not read as safe is put to you\n";
  } else if (m == decide::kShadow) {
    out << kDecideVar << "=shadow: every serious tool call is judged and written to the ledger, none is stopped\n";
  } else {
    out << kDecideVar << " is off: the hook exits at once and nothing is judged\n";
  }
  return 0;
}

}  // namespace

int Run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err, const Ops& ops) {
  bool json = false;
  std::vector<std::string> words;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Arguments are taken in order, and the first help word or unknown flag settles the result.
    // "install help" prints the help and installs nothing, while "-x --help" fails on -x.
    if (flag::IsHelpWord(a)) {
      claudeHelp(out);
      return 0;
    }
    // Skipping these bare words also disposes of the value behind --format. On their own they have
    // no effect: "json" alone still prints text.
    if (a == "json" || a == "text") continue;
    if (a == "--json" || a == "--format=json") {
      json = true;
    } else if (a == "--format") {
      // Only a following "text" selects text; any other word, or none, selects JSON. The value is
      // not consumed here, so "--format yaml" goes on to fail with yaml as an unknown verb.
      json = !(i + 1 < args.size() && args[i + 1] == "text");
    } else if (a.starts_with("-")) {
      err << "claude: unknown flag " << a << " (try --help)\n";
      return 2;
    } else {
      words.push_back(a);
    }
  }
  // Dropping a leading "mode" makes "mode install" and "install" the same command, and "mode"
  // alone the state.
  if (!words.empty() && words.front() == "mode") words.erase(words.begin());
  if (words.empty()) return printState(ops, json, out, err);
  // The first word decides; further words are ignored, so "install extra" installs.
  const std::string& verb = words.front();
  if (verb == "install" || verb == "update") return act(&Install, ops, out, err);
  if (verb == "remove" || verb == "uninstall") return act(&Remove, ops, out, err);
  err << "claude: " << verb << " is not something this verb does (try --help)\n";
  return 2;
}

int RunGate(const std::vector<std::string>& args, std::istream& in, std::ostream& out, std::ostream& err,
            const Hooks& h) {
  bool hook = false;
  bool shared = false;
  std::vector<std::string> words;
  for (const std::string& a : args) {
    if (flag::IsHelpWord(a)) {
      gateHelp(out);
      return 0;
    }
    if (a == "--hook") {
      hook = true;
    } else if (a == "--shared") {
      shared = true;
    } else if (a.starts_with("-")) {
      err << "claude gate: unknown flag " << a << " (try --help)\n";
      return 2;
    } else {
      words.push_back(a);
    }
  }
  // Comes before the folder checks, so the hook is run without a repository root being looked up.
  // Any verb given beside --hook is ignored.
  if (hook) return RunGateHook(in, out, h);
  // An unset Cwd ends in the same error as a folder that cannot be read.
  const std::string cwd = h.Cwd ? h.Cwd() : std::string();
  if (cwd.empty()) {
    err << "claude gate: the working folder cannot be read\n";
    return 1;
  }
  // The settings belong to the root, so a run from a subfolder such as src edits the .claude
  // folder at the top and makes none of its own.
  const std::string root = agentbrief::Root(cwd);
  if (root.empty()) {
    err << "claude gate: this folder is not inside a git repository; the hook is installed per project\n";
    return 1;
  }
  if (words.empty()) return gateState(root, h.Env, out);
  const std::string& verb = words.front();
  // Only install looks at --shared; remove visits both files anyway.
  if (verb == "install") return gateInstall(root, shared, out, err);
  if (verb == "remove" || verb == "uninstall") return gateRemove(root, out, err);
  err << "claude gate: " << verb << " is not something this verb does (try --help)\n";
  return 2;
}

}  // namespace qvl::mode
