/*
 * Runs both commands as a person would and compares exit code, output and errors. The first half
 * uses Played, an in-memory Claude Code whose Ops answer from its fields, so a test sets a field
 * and then runs a command against it. The gate's settings are first tested as pure text edits
 * through ParseSettings, WithGate and WithoutGate. Project then runs the whole gate command over a
 * temporary folder with real files, modes and links. Many tests are sequences in which a step
 * depends on what the one before it left behind.
 */
#include "runner/internal/agent/mode/command.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <sstream>

#include "platform/base/files.hpp"
#include "platform/base/text.hpp"
#include "platform/testutil/testutil.hpp"

namespace qvl::mode {
namespace {

using base::Json;

// A Claude Code played in memory: its version, the mod's row once
// installed, and every call it was given.
struct Played {
  // The default is newer than 2.1.287, the oldest version that install accepts.
  std::string version = "2.2.0";
  std::string installed;  // the mod's version; "" when not installed
  std::string refuse;     // a verb ("install", "update", ...) that fails
  std::string after = "0.5.0";  // the mod's version once installed or updated, as JSON spells it
  bool present = true;
  // Command lines with their words joined by spaces, in the order received.
  std::vector<std::string> calls;

  // The lambdas hold a pointer to this object, so it must outlive the Ops. They read its fields at
  // call time, so setting refuse or version later also changes what an Ops made earlier answers.
  Ops ops() {
    Ops o;
    o.FindClaude = [this]() -> Result<std::string> {
      if (!present) return Fail(Error("not on PATH"));
      return std::string("/bin/claude");
    };
    o.RunClaude = [this](const std::vector<std::string>& args) -> Result<std::string> {
      const std::string line = base::Join(args, " ");
      // Recorded before the refusal below, so refused calls are listed too.
      calls.push_back(line);
      // In "plugin install quorvel@quorvel" the verb is the second word. The error repeats the
      // whole line, which lets a test see which command was really run.
      if (args.size() > 1 && args[1] == refuse) return Fail(Error("claude " + line + ": exit status 1"));
      if (line == "--version") return version + " (Claude Code)";
      if (line == "plugin list --json") {
        if (installed.empty()) return std::string("[]");
        return R"([{"id":"quorvel@quorvel","version":")" + installed + R"(","enabled":true}])";
      }
      // Changes the state that the next "plugin list" reports, so a command that reads the list
      // again after its work sees the result.
      if (args.size() > 1 && (args[1] == "install" || args[1] == "update")) installed = after;
      if (args.size() > 1 && args[1] == "uninstall") installed.clear();
      // Any other call succeeds and prints nothing.
      return std::string();
    };
    // The path need not exist; it shows up as "source" in the JSON state.
    o.Source = [](std::string*) -> Result<std::string> { return std::string("/nowhere/market"); };
    return o;
  }
};

using testutil::Ran;

Ran run(const std::vector<std::string>& args, const Ops& ops) {
  return testutil::Capture([&](std::ostream& out, std::ostream& err) { return Run(args, out, err, ops); });
}

TEST(ClaudeCommand, WordsAndFlags) {
  Played claude;
  const Ops ops = claude.ops();
  const std::string state = "Quorvel mode is not installed · Claude Code 2.2.0\nNext: qvl claude mode install\n";
  // The first four cases all lead to the plain state: no words, "mode" alone, a bare "text", and
  // --format with its value. In the fifth, "json" is skipped and "status" is the verb that fails.
  // The last one shows that a wrong flag in front of --help wins, because arguments are judged
  // from left to right.
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out, err;
  } cases[] = {
      {{}, 0, state, ""},
      {{"mode"}, 0, state, ""},
      {{"text"}, 0, state, ""},
      {{"--format", "text"}, 0, state, ""},
      {{"mode", "json", "status"}, 2, "", "claude: status is not something this verb does (try --help)\n"},
      {{"--verbose"}, 2, "", "claude: unknown flag --verbose (try --help)\n"},
      {{"--format=text"}, 2, "", "claude: unknown flag --format=text (try --help)\n"},
      {{"-x", "--help"}, 2, "", "claude: unknown flag -x (try --help)\n"},
  };
  for (const auto& c : cases) {
    const Ran r = run(c.args, ops);
    EXPECT_EQ(r.code, c.code) << base::Join(c.args, " ");
    EXPECT_EQ(r.out, c.out) << base::Join(c.args, " ");
    EXPECT_EQ(r.err, c.err) << base::Join(c.args, " ");
  }
  // Four spellings that must print the same object. The last ends in --format with no value, which
  // also means JSON.
  for (const std::vector<std::string>& json :
       {std::vector<std::string>{"--json"}, {"--format=json"}, {"--format", "json"}, {"mode", "--format"}}) {
    const Ran r = run(json, ops);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, "{\n  \"claudeVersion\": \"2.2.0\",\n  \"isInstalled\": false,\n  \"source\": \"/nowhere/market\",\n"
                     "  \"isDoorReady\": false,\n  \"usage\": {\n    \"sessions\": 0,\n    \"withDoors\": 0,\n"
                     "    \"calls\": 0,\n    \"doorCalls\": 0\n  }\n}\n")
        << base::Join(json, " ");
  }
  // The help word comes after a verb, and still the help is printed and the verb is not run.
  const Ran help = run({"install", "help"}, ops);
  EXPECT_EQ(help.code, 0);
  EXPECT_TRUE(help.out.starts_with("qvl claude: Quorvel inside Claude Code — the band above the prompt and the trace\n"
                                   "  of each session\n\n"
                                   "  qvl claude                 is the mod installed, which Claude Code is here,\n"
                                   "                             what is next\n"))
      << help.out;
  // The end of the help is compared as well, which pins the wrapping of the long paragraph and the
  // indent of a description that runs on to a second line.
  EXPECT_TRUE(help.out.ends_with("\n  qvl claude gate            is the tool gate hook installed in this project\n"
                                 "                             (install, remove)\n\n"
                                 "The mod draws your context, your cost and the part of the repository you are\n"
                                 "working in above the Claude Code prompt, and leaves one record of each session.\n"
                                 "Where that record goes is said in one sentence: the journal of this machine when\n"
                                 "the runner answers, your own cloud journal when it does not and you are signed\n"
                                 "in, and an honest nowhere when neither holds. It needs Claude Code 2.1.287 or\n"
                                 "later; an older one is said out loud, with the command that updates it, and\n"
                                 "nothing is touched.\n"))
      << help.out;
  // Shows that the runs above were recorded, so the empty list checked after clear() really means
  // that --help made no call.
  EXPECT_TRUE(claude.calls.size() > 0);
  claude.calls.clear();
  EXPECT_EQ(run({"--help"}, ops).code, 0);
  EXPECT_TRUE(claude.calls.empty()) << "help reads no state";
}

TEST(ClaudeCommand, NoClaudeCode) {
  Played claude;
  // FindClaude fails from here on, so each command has to stop before it can run anything.
  claude.present = false;
  const std::string why =
      "Claude Code is not on this machine: install it (npm i -g @anthropic-ai/claude-code), then run this again";
  const Ran text = run({}, claude.ops());
  EXPECT_EQ(text.code, 1);
  EXPECT_EQ(text.out, "");
  EXPECT_EQ(text.err, "claude: " + why + "\n");
  const Ran json = run({"--format", "json"}, claude.ops());
  EXPECT_EQ(json.code, 1);
  // The same sentence as in text mode, but as an object on out, with err left empty.
  EXPECT_EQ(json.out, base::Marshal(Json::object({{"error", why}})) + "\n");
  EXPECT_EQ(json.err, "");
  for (const char* verb : {"install", "remove"}) {
    const Ran r = run({"mode", verb}, claude.ops());
    EXPECT_EQ(r.code, 1) << verb;
    EXPECT_EQ(r.out, "") << verb;
    EXPECT_EQ(r.err, "claude: " + why + "\n") << verb;
  }
}

TEST(ClaudeCommand, InstallAndRemoveSayWhatHappened) {
  Played claude;
  const Ops ops = claude.ops();
  const Ran in = run({"mode", "install", "extra"}, ops);
  EXPECT_EQ(in.code, 0) << in.err;
  // Only the start is compared, since further advice follows the first lines.
  EXPECT_TRUE(in.out.starts_with("Quorvel mode installed (0.5.0)\nYour todo list and board live behind a sign-in"))
      << in.out;
  EXPECT_EQ(claude.installed, "0.5.0");
  // This removal clears the played version, so the next line finds nothing installed and says so.
  EXPECT_EQ(run({"uninstall"}, ops).out,
            "Quorvel mode removed.\nOpen sessions keep it until /reload-plugins or their next start.\n");
  EXPECT_EQ(run({"remove"}, ops).out, "Quorvel mode is not installed here; nothing to remove.\n");

  // The mod is gone at this point, so "update" has to install it afresh: the command named in the
  // error is "plugin install" and not "plugin update".
  claude.refuse = "install";
  const Ran refused = run({"update"}, ops);
  EXPECT_EQ(refused.code, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err, "claude: the mod would not install: claude plugin install quorvel@quorvel: exit status 1\n");
  // One patch version below the oldest accepted. The refusal set above is still in force, yet the
  // message is about the version, so that check comes first.
  claude.version = "2.1.286";
  const Ran old = run({"install"}, ops);
  EXPECT_EQ(old.code, 1);
  EXPECT_EQ(old.err, "claude: claude code 2.1.286 is older than 2.1.287, which is the first version that loads mods\n");
}

TEST(ClaudeCommand, WhatClaudeCodeSaysIsShownNotObeyed) {
  // The mod's version is what Claude Code's plugin list answers: the state
  // and the install lines print it with its controls made visible.
  Played claude;
  // The doubled backslash keeps the escape as six letters in C++. JSON parsing turns it into an
  // ESC, and printing must turn that into a visible \e.
  claude.installed = "0.4\\u001b[2J";
  claude.after = "0.5\\u001b]0;owned\\u0007";
  const Ops ops = claude.ops();
  struct Case {
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {{}, "Quorvel mode is installed (0.4\\e[2J) · Claude Code 2.2.0\n"},
      {{"update"}, "Quorvel mode updated from 0.4\\e[2J to 0.5\\e]0;owned\\x07\n"},
  };
  // The order matters: the first case reads 0.4 as installed, and the second then replaces it, so
  // its line names the old and the new version.
  for (const Case& c : cases) {
    const Ran r = run(c.args, ops);
    EXPECT_EQ(r.code, 0) << r.err;
    // No raw ESC may be left anywhere in the output, also beyond the start that is compared below.
    EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << r.out;
    EXPECT_TRUE(r.out.starts_with(c.want)) << r.out;
  }
}

// ---- the gate's settings ----

const std::string kEntry = [] {
  // Built from GateEntry itself, so a change of the entry carries over into the expected texts.
  // Each line after the first gets six spaces, the depth of an entry in a file indented by two:
  // hooks at 2, PreToolUse at 4, the entry at 6.
  std::string s;
  const std::string indent = "      ";
  for (char c : base::Marshal(base::SortKeys(GateEntry()), base::MarshalOptions{.escape_html = false, .indent = 2})) {
    s += c;
    if (c == '\n') s += indent;
  }
  return s;
}();

TEST(GateSettings, TheEntryIsSplicedInAndOutKeepingEveryOtherByte) {
  // A person's file with their own layout, numbers and a hook of their own.
  const std::string before =
      "{\n"
      "      \"model\":   \"opus\",\n"
      "      \"cleanupPeriodDays\": 1.50,\n"
      "      \"hooks\": {\"PostToolUse\": [ {\"matcher\":\"Edit\"} ],\n"
      "      \"PreToolUse\": [\n"
      "      {\"matcher\": \"Bash\", \"hooks\": [{\"type\":\"command\",\"command\":\"a < b && c\"}]}\n"
      "      ]}\n"
      "}\n";
  // The odd spacing, the number 1.50 and the unescaped < and && would be at risk if the file were
  // encoded afresh; they survive because the edit works on the text.
  auto s = ParseSettings("s.json", before);
  ASSERT_TRUE(s) << s.error().Message();
  const std::string with = WithGate(*s);
  // The whole difference is a comma after the person's own hook, a line break, six spaces and the
  // entry. The six spaces match the indent of the entry already there.
  EXPECT_EQ(with, "{\n"
                  "      \"model\":   \"opus\",\n"
                  "      \"cleanupPeriodDays\": 1.50,\n"
                  "      \"hooks\": {\"PostToolUse\": [ {\"matcher\":\"Edit\"} ],\n"
                  "      \"PreToolUse\": [\n"
                  "      {\"matcher\": \"Bash\", \"hooks\": [{\"type\":\"command\",\"command\":\"a < b && c\"}]},\n"
                  "      " + kEntry + "\n"
                  "      ]}\n"
                  "}\n");
  // WithoutGate needs the text and its parsed object together, so the result is parsed again and
  // not reused from s.
  auto w = ParseSettings("s.json", with);
  ASSERT_TRUE(w);
  EXPECT_TRUE(HoldsGate(w->Doc));
  EXPECT_EQ(WithoutGate(*w), before) << "taking it out gives the person's file back";
  EXPECT_EQ(WithoutGate(*s), "") << "nothing to take out";
}

TEST(GateSettings, ShapesOfTheFile) {
  // What a file with nothing worth keeping becomes: the whole object encoded with an indent of two
  // and a final line break.
  const std::string fresh = "{\n  \"hooks\": {\n    \"PreToolUse\": [\n      " + kEntry + "\n    ]\n  }\n}\n";
  // Each case goes in and out again. A file without a final line break stays without one. With
  // other keys on one line, the new block is indented from the start of that line, so its entry
  // sits at 4 and not at 6. Blank files and a "hooks" that is no object do not return to their old
  // text: they end as "{}" and a line break.
  struct Case {
    std::string name, before, with, without;
  } cases[] = {
      {"empty", "", fresh, "{}\n"},
      {"blank", " \n\t", fresh, "{}\n"},
      {"empty object", "{}", std::string(base::TrimSuffix(fresh, "\n")), "{}"},
      {"other keys", "{\"a\": 1}\n",
       "{\"a\": 1, \"hooks\": {\n  \"PreToolUse\": [\n    " +
           base::ReplaceAll(kEntry, "\n      ", "\n    ") + "\n  ]\n}}\n",
       "{\"a\": 1}\n"},
      {"hooks of another event", "{\n  \"hooks\": {\n    \"Stop\": []\n  }\n}",
       "{\n  \"hooks\": {\n    \"Stop\": [],\n    \"PreToolUse\": [\n      " + kEntry + "\n    ]\n  }\n}",
       "{\n  \"hooks\": {\n    \"Stop\": []\n  }\n}"},
      {"hooks that are no object", "{\n  \"hooks\": 7\n}\n", fresh, "{}\n"},
  };
  for (const auto& c : cases) {
    auto s = ParseSettings("s.json", c.before);
    ASSERT_TRUE(s) << c.name;
    const std::string with = WithGate(*s);
    EXPECT_EQ(with, c.with) << c.name;
    // Parsing the result proves that the splice left valid JSON before the removal is tried on it.
    auto w = ParseSettings("s.json", with);
    ASSERT_TRUE(w) << c.name << ": " << with;
    EXPECT_TRUE(HoldsGate(w->Doc)) << c.name;
    EXPECT_EQ(WithoutGate(*w), c.without) << c.name;
  }
  // Three valid values that are not objects, one object cut short, and one with more text behind
  // it. The path is only quoted in the message; no such file is read.
  for (std::string_view refused : {"[]", "null", "\"x\"", "{", "{\"a\":1} 2"}) {
    auto s = ParseSettings("/p/.claude/settings.json", std::string(refused));
    ASSERT_FALSE(s) << refused;
    EXPECT_TRUE(s.error().Message().starts_with("/p/.claude/settings.json does not parse as JSON ("))
        << s.error().Message();
    EXPECT_TRUE(s.error().Message().ends_with("); it was left as it is")) << s.error().Message();
  }
}

// ---- `qvl claude gate` over a project ----

struct Project {
  // Plays the project's root. It becomes a repository only once a test makes .git in it.
  testutil::TempDir dir{"claude-gate"};
  std::string env_decide;
  Hooks hooks() {
    Hooks h;
    // Commands run from a subfolder, so each of them has to find the root above it. A test must
    // create src itself.
    h.Cwd = [this] { return dir.sub("src"); };
    // Reads env_decide when called, so a test can change the mode between two runs.
    h.Env = [this](std::string_view n) { return n == "QUORVEL_DECIDE" ? env_decide : std::string(); };
    return h;
  }
  // The input stream is empty, as the commands tested here do not read it; only --hook would.
  Ran gate(const std::vector<std::string>& args) {
    std::istringstream in;
    return testutil::Capture([&](std::ostream& out, std::ostream& err) {
      return RunGate(args, in, out, err, hooks());
    });
  }
  std::string read(std::string_view rel) { return base::ReadFile(dir.sub(std::string(rel))).value_or("<none>"); }
};

TEST(GateCommand, InstallStateAndRemove) {
  Project p;
  ASSERT_TRUE(base::MkdirAll(p.dir.sub("src")));
  // Run before .git exists, so no root is found and even asking for the state fails.
  const Ran outside = p.gate({});
  EXPECT_EQ(outside.code, 1);
  EXPECT_EQ(outside.err, "claude gate: this folder is not inside a git repository; the hook is installed per project\n");
  // An empty .git folder is enough to make this a repository root.
  ASSERT_TRUE(base::MkdirAll(p.dir.sub(".git")));
  const std::string local = p.dir.sub(".claude/settings.local.json");
  const std::string shared = p.dir.sub(".claude/settings.json");

  EXPECT_EQ(p.gate({}).out, "the tool gate hook is not installed in this project: qvl claude gate install\n"
                            "QUORVEL_DECIDE is off: the hook exits at once and nothing is judged\n");
  const Ran first = p.gate({"install"});
  EXPECT_EQ(first.code, 0) << first.err;
  EXPECT_EQ(first.out, "the tool gate hook is in " + local +
                           "\nit does nothing until QUORVEL_DECIDE is shadow or live; open sessions pick it up after "
                           "/hooks or a restart\n");
  EXPECT_EQ(p.gate({"install"}).out, "the tool gate hook is already in " + local + "\n");
  auto doc = base::Unmarshal(p.read(".claude/settings.local.json"));
  ASSERT_TRUE(doc);
  EXPECT_EQ((*doc)["hooks"]["PreToolUse"].size(), 1u) << "installing twice leaves one entry";
  // The file was created by the install, so "hooks" must be its only key.
  EXPECT_EQ(doc->as_object().size(), 1u);
  p.env_decide = "shadow";
  EXPECT_EQ(p.gate({}).out, "the tool gate hook is installed in .claude/settings.local.json (yours, not committed)\n"
                            "QUORVEL_DECIDE=shadow: every serious tool call is judged and written to the ledger, none "
                            "is stopped\n");

  // The shared file already holds a setting of the team, which must come through both the install
  // and the removal.
  ASSERT_TRUE(base::WriteFileAtomic(shared, "{\"model\": \"opus\"}\n"));
  // The flag may stand before the verb, and the hook already in the local file does not stop this
  // install.
  const Ran team = p.gate({"--shared", "install"});
  EXPECT_EQ(team.out, "the tool gate hook is in " + shared +
                          "\nthis file is committed: everyone who pulls the branch gets the hook\n"
                          "it does nothing until QUORVEL_DECIDE is shadow or live; open sessions pick it up after "
                          "/hooks or a restart\n");
  p.env_decide = "live";
  EXPECT_EQ(p.gate({}).out, "the tool gate hook is installed in .claude/settings.local.json and in "
                            ".claude/settings.json\nQUORVEL_DECIDE=live: a serious tool call the gate does not read as "
                            "safe is put to you\n");

  // One removal clears both files and reports the local one first.
  const Ran removed = p.gate({"uninstall"});
  EXPECT_EQ(removed.code, 0);
  EXPECT_EQ(removed.out, "the tool gate hook is out of " + local + "\nthe tool gate hook is out of " + shared + "\n");
  // The shared file has its old bytes back. The local one, which the install created, is not
  // deleted but left as an empty object.
  EXPECT_EQ(p.read(".claude/settings.json"), "{\"model\": \"opus\"}\n");
  EXPECT_EQ(p.read(".claude/settings.local.json"), "{}\n");
  EXPECT_EQ(p.gate({"remove"}).out, "the tool gate hook was not installed in this project\n");
  p.env_decide = "";
  EXPECT_EQ(p.gate({}).out, "the tool gate hook is not installed in this project: qvl claude gate install\n"
                            "QUORVEL_DECIDE is off: the hook exits at once and nothing is judged\n");
}

TEST(GateCommand, KeepsThePersonsLineEndsModeAndLink) {
  // The person's own settings hold a key, so they keep them private, with
  // CR LF line ends, in a file of the repository that the settings name
  // links to.
  Project p;
  ASSERT_TRUE(base::MkdirAll(p.dir.sub("src")));
  ASSERT_TRUE(base::MkdirAll(p.dir.sub(".git")));
  ASSERT_TRUE(base::MkdirAll(p.dir.sub(".claude")));
  ASSERT_TRUE(base::MkdirAll(p.dir.sub("config")));
  const std::string target = p.dir.sub("config/claude.local.json");
  const std::string theirs = "{\r\n  \"env\": {\"API_KEY\": \"k\"}\r\n}\r\n";
  ASSERT_TRUE(base::WriteFileAtomic(target, theirs, 0600));
  const std::string local = p.dir.sub(".claude/settings.local.json");
  // The link is relative to .claude, so it leads to config inside the same root and may be written
  // through.
  ASSERT_EQ(::symlink("../config/claude.local.json", local.c_str()), 0);
  // Both verbs run on the same file in turn; the removal works on what the install wrote.
  for (const std::string verb : {"install", "remove"}) {
    const Ran r = p.gate({verb});
    ASSERT_EQ(r.code, 0) << verb << ": " << r.err;
    // Lstat looks at the link itself. Replacing the file at this path, and not at its target,
    // would have left a plain file here.
    EXPECT_TRUE(base::Lstat(local).value_or(base::FileInfo{}).is_symlink) << verb;
    const std::string text = base::ReadFile(target).value_or("");
    // With every CR LF pair taken out, a remaining LF would be a line end of the other kind, such
    // as one from an inserted entry that was not converted.
    EXPECT_EQ(base::ReplaceAll(text, "\r\n", "").find('\n'), std::string::npos) << verb << ": " << base::Quote(text);
    auto doc = base::Unmarshal(text);
    ASSERT_TRUE(doc) << verb;
    EXPECT_EQ((*doc)["env"]["API_KEY"].as_string(), "k") << verb;
    EXPECT_EQ(HoldsGate(*doc), verb == "install");
    // The file holds a key, so a rewrite must not widen its mode to the 0644 given for new files.
    EXPECT_EQ(base::Stat(target).value_or(base::FileInfo{}).mode, 0600u) << verb;
  }
}

TEST(GateCommand, RefusalsLeaveTheFilesAlone) {
  Project p;
  ASSERT_TRUE(base::MkdirAll(p.dir.sub("src")));
  ASSERT_TRUE(base::MkdirAll(p.dir.sub(".git")));
  const std::string local = p.dir.sub(".claude/settings.local.json");
  ASSERT_TRUE(base::MkdirAll(p.dir.sub(".claude")));
  // Valid JSON but an array, so the message gives the missing object as the reason and no syntax
  // error.
  ASSERT_TRUE(base::WriteFileAtomic(local, "[1, 2]\n"));
  // Both verbs read the file before they write, so they fail with the same words and change
  // nothing.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"install"}, {"remove"}}) {
    const Ran r = p.gate(args);
    EXPECT_EQ(r.code, 1) << args[0];
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "claude gate: " + local + " does not parse as JSON (it holds no object); it was left as it is\n");
  }
  EXPECT_EQ(p.read(".claude/settings.local.json"), "[1, 2]\n");
  EXPECT_EQ(p.gate({}).out.rfind("the tool gate hook is not installed in this project", 0), 0u)
      << "a file that cannot be read holds no hook";

  // A settings file that links out of the repository is neither read nor
  // written through.
  testutil::TempDir elsewhere("claude-gate-out");
  const std::string target = elsewhere.sub("settings.json");
  ASSERT_TRUE(base::WriteFileAtomic(target, "{}\n"));
  // symlink fails when the name is already taken, so the plain file has to go first.
  ASSERT_TRUE(base::Remove(local));
  ASSERT_EQ(::symlink(target.c_str(), local.c_str()), 0);
  const Ran out = p.gate({"install"});
  EXPECT_EQ(out.code, 1);
  // Only the prefix is compared, so the wording of the link error is left open; the unchanged
  // target below is what counts.
  EXPECT_TRUE(out.err.starts_with("claude gate: ")) << out.err;
  EXPECT_EQ(base::ReadFile(target).value_or(""), "{}\n");

  // Both are refused with code 2. The unknown flag is found while the arguments are parsed, before
  // install gets to run.
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out, err;
  } cases[] = {
      {{"enable"}, 2, "", "claude gate: enable is not something this verb does (try --help)\n"},
      {{"install", "--force"}, 2, "", "claude gate: unknown flag --force (try --help)\n"},
  };
  for (const auto& c : cases) {
    const Ran r = p.gate(c.args);
    EXPECT_EQ(r.code, c.code) << c.args[0];
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
  // The help word comes second, and the removal in front of it is not carried out.
  const Ran help = p.gate({"remove", "-h"});
  EXPECT_EQ(help.code, 0);
  EXPECT_EQ(help.out,
            "qvl claude gate: the tool gate for agent tabs, as a PreToolUse hook\n\n"
            "  qvl claude gate            is the hook installed in this project, and in which\n"
            "                             mode it runs\n"
            "  qvl claude gate install    write the hook into .claude/settings.local.json\n"
            "                             (yours, not committed)\n"
            "  qvl claude gate install --shared\n"
            "                             write it into .claude/settings.json (committed, the\n"
            "                             whole team gets it)\n"
            "  qvl claude gate remove     take the hook out of both files\n"
            "  qvl claude gate --hook     what the agent calls before every tool call; you do\n"
            "                             not\n\n"
            "The gate decides nothing by itself while QUORVEL_DECIDE is off (the default).\n"
            "In shadow it writes what it WOULD have done to ~/.quorvel/decide.jsonl and\n"
            "lets every call through. A read, a search or an edit inside the repository is\n"
            "never judged and never logged.\n");
}

}  // namespace
}  // namespace qvl::mode
