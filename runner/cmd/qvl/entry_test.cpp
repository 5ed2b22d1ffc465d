/*
 * Tests the dispatcher and the commands behind it by passing word lists to run and comparing the
 * exit code, standard output and standard error. One group swaps in a fake table and engine that
 * record their calls in a shared global list, which shows where each command line was sent and
 * with which words. Another group runs the built-in table and engine, with temporary homes,
 * changed environment variables and loopback servers where a command would otherwise depend on the
 * machine. Further tests follow control bytes from outside text to the streams and expect them in
 * visible form, except for the two commands that write to the terminal as it is.
 */
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include <algorithm>

#include <mutex>

#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/net/test_support.hpp"
#include "platform/base/version.hpp"
#include "runner/cmd/qvl/entry.hpp"
#include "runner/cmd/qvl/engine.hpp"
#include "runner/internal/agent/surface/registry.hpp"
#include "runner/internal/agent/surface/render.hpp"
#include "platform/testutil/testutil.hpp"

namespace qvl::entry {
namespace {

// What the fake entries saw.
struct Call {
  std::string who;
  std::vector<std::string> args;
};
// Table entries are plain function pointers and cannot capture anything, so the fakes report
// through this global. The Dispatch fixture empties it before each test; a test that dispatches
// several times and counts calls has to clear it in between.
std::vector<Call> g_calls;

// A command path as a template argument, so that each fake entry records
// its own name.
template <size_t N>
struct Word {
  // N counts the terminating zero, so "code" gives N = 5. The member has to stay public: a class
  // type is allowed as a template argument only when its members are.
  char text[N]{};
  // Being implicit is what lets a bare literal stand in Record<"code">.
  constexpr Word(const char (&s)[N]) { std::copy_n(s, N, text); }  // NOLINT: implicit on purpose
  // Drops the terminating zero, so the recorded name compares equal to a plain "code".
  [[nodiscard]] constexpr std::string_view view() const { return {text, N - 1}; }
};

// Each word instantiates a separate function with the handler signature, so the address placed in
// a table row already carries the name to record.
template <Word W>
int Record(const std::vector<std::string>& args, std::istream&, std::ostream&, std::ostream&) {
  g_calls.push_back({std::string(W.view()), args});
  // The dispatcher's own results are 1 and 2, so a 7 seen by a test can only be the handler's code
  // passed through unchanged. The fake engine's 5 works the same way.
  return 7;
}

int FakeEngine(std::string_view name, const std::vector<std::string>& words, std::istream&, std::ostream& out,
               std::ostream&) {
  // The prefix keeps the engine apart from a table entry of the same word, such as "run", and the
  // rest shows which program name the dispatcher passed.
  g_calls.push_back({"engine:" + std::string(name), words});
  // A mark on standard output lets the help test see that the page was written before the engine
  // was called.
  out << "[engine]";
  return 5;
}

// "code" must be present, because the dispatcher calls that handler without testing it for null.
// "run" is also one of the engine's words, so it shows which side wins.
constexpr Entry kFake[] = {{"code", &Record<"code">}, {"run", &Record<"run">}, {"learn", &Record<"learn">}};

class Dispatch : public ::testing::Test {
 protected:
  void SetUp() override { g_calls.clear(); }
  // Clears both streams but not g_calls, so after a call out_ and err_ hold the output of that
  // call alone, while the records add up.
  int Go(const std::vector<std::string>& words, bool interactive = false) {
    std::istringstream in;
    out_.str("");
    err_.str("");
    return run(words, in, out_, err_, interactive, kFake, &FakeEngine);
  }
  std::ostringstream out_, err_;
};

TEST(Table, ListsTheRegistryVerbs) {
  std::set<std::string> table, registry;
  for (const Entry& e : commandTable()) {
    EXPECT_NE(e.fn, nullptr) << e.word;
    // insert reports false for a word already in the set, which catches a row registered twice;
    // the set comparison below could not see it.
    EXPECT_TRUE(table.insert(std::string(e.word)).second) << "twice: " << e.word;
  }
  for (const surface::Verb& v : surface::Default().Verbs) registry.insert(v.Name);
  // Two empty sets would also compare equal, so an empty registry has to fail by itself.
  EXPECT_FALSE(registry.empty());
  EXPECT_EQ(table, registry);
  // Sets lose the order of registration, so the last row is checked separately.
  EXPECT_EQ(commandTable().back().word, "navigator");
}

// The command word is removed and the rest arrives untouched: the dispatcher neither reads "--on"
// nor drops "--".
TEST_F(Dispatch, TableWordsGetTheRest) {
  EXPECT_EQ(Go({"run", "--on", "m", "--", "ls"}), 7);
  ASSERT_EQ(g_calls.size(), 1u);
  EXPECT_EQ(g_calls[0].who, "run");  // never the engine's run
  EXPECT_EQ(g_calls[0].args, (std::vector<std::string>{"--on", "m", "--", "ls"}));
}

TEST_F(Dispatch, HelpWordsPrintTheSurfaceThenTheEngine) {
  // These words are neither in the fake table nor known to engineKnows; they take the dispatcher's
  // help branch. The engine then gets the help word itself, and its 5 becomes the exit code.
  for (const char* w : {"-h", "help", "-help", "--help"}) {
    g_calls.clear();
    EXPECT_EQ(Go({w}), 5) << w;
    // The page compiled in is the one the registry lays out now.
    EXPECT_EQ(out_.str(), surface::HelpText(surface::Default()) + "[engine]") << w;
    ASSERT_EQ(g_calls.size(), 1u);
    EXPECT_EQ(g_calls[0].who, "engine:qvl");
    EXPECT_EQ(g_calls[0].args, (std::vector<std::string>{w}));
  }
}

TEST_F(Dispatch, EngineWordsAndFlags) {
  // Several routes end at the engine: version words and engine words through engineKnows, and "-x"
  // and "--models" as dashed words that are no conversation flag. "--models" differs by one letter
  // from "--model", which opens the conversation in the next test, so a match on the beginning of
  // a flag would fail here.
  for (const char* w : {"--version", "-V", "version", "-version", "validate", "fixtures", "-x", "--models"}) {
    g_calls.clear();
    EXPECT_EQ(Go({w, "a"}), 5) << w;
    ASSERT_EQ(g_calls.size(), 1u) << w;
    EXPECT_EQ(g_calls[0].who, "engine:qvl") << w;
    // Unlike a table command, the engine receives its own word too.
    EXPECT_EQ(g_calls[0].args, (std::vector<std::string>{w, "a"}));
    EXPECT_TRUE(err_.str().empty());
  }
}

TEST_F(Dispatch, ConversationFlagsOpenCodeWithAllWords) {
  // The flag is part of the conversation's own arguments, so nothing is cut off the front, and the
  // joined form "--allow=edit" has to be recognised as well.
  for (const std::vector<std::string>& words : std::vector<std::vector<std::string>>{
           {"-p", "why is the sky blue"}, {"--model", "openai/x"}, {"--plain"}, {"--allow=edit", "-p", "x"}}) {
    g_calls.clear();
    EXPECT_EQ(Go(words), 7);
    ASSERT_EQ(g_calls.size(), 1u);
    EXPECT_EQ(g_calls[0].who, "code");
    EXPECT_EQ(g_calls[0].args, words);
  }
}

TEST_F(Dispatch, HintForANearWord) {
  // The hint is given by the dispatcher alone: it returns 2 and calls neither a handler nor the
  // engine.
  EXPECT_EQ(Go({"cod"}), 2);
  EXPECT_TRUE(g_calls.empty());
  EXPECT_TRUE(out_.str().empty());
  EXPECT_EQ(err_.str(),
            "qvl: \"cod\" is not a verb. Did you mean \"code\"?\n"
            "if it was a question, ask it in full: qvl \"cod\"\n");
  // The suggestion comes from the engine's words, which shows that hints reach beyond the
  // registry's verbs. The second line joins all the words, so the quoted question includes the
  // file name.
  EXPECT_EQ(Go({"valdate", "x.yaml"}), 2);
  EXPECT_EQ(err_.str(),
            "qvl: \"valdate\" is not a verb. Did you mean \"validate\"?\n"
            "if it was a question, ask it in full: qvl \"valdate x.yaml\"\n");
  // "version" is in neither the fake table nor the engine's ten words; knownWords adds it by hand
  // so that it can be suggested.
  EXPECT_EQ(Go({"verson"}), 2);
  EXPECT_NE(err_.str().find("Did you mean \"version\"?"), std::string::npos);
}

// Whatever is no command, flag or near miss becomes one "-p" question. The first case starts with
// "cod", which got a hint above, but four words are enough to skip the hint. "CODE" and "HELP"
// stay questions because words are compared with their case. The empty word checks that the
// dispatcher does not look for a dash in a string that has no first character.
TEST_F(Dispatch, QuestionsGoToCode) {
  struct Case {
    std::vector<std::string> words;
    std::string question;
  } cases[] = {
      {{"cod", "the", "parser", "now"}, "cod the parser now"},
      {{"explain", "this", "repo"}, "explain this repo"},
      {{"CODE"}, "CODE"},
      {{"HELP"}, "HELP"},
      {{"cöd"}, "cöd"},
      {{""}, ""},
  };
  for (const auto& c : cases) {
    g_calls.clear();
    EXPECT_EQ(Go(c.words), 7) << c.question;
    ASSERT_EQ(g_calls.size(), 1u) << c.question;
    EXPECT_EQ(g_calls[0].who, "code");
    EXPECT_EQ(g_calls[0].args, (std::vector<std::string>{"-p", c.question}));
    EXPECT_TRUE(err_.str().empty()) << err_.str();
  }
}

TEST_F(Dispatch, NoWords) {
  // With a terminal on standard input, no words open the conversation with an empty argument list.
  EXPECT_EQ(Go({}, true), 7);
  ASSERT_EQ(g_calls.size(), 1u);
  EXPECT_TRUE(g_calls[0].args.empty());
  // Without this the record of the interactive call would remain and the emptiness check below
  // would fail.
  g_calls.clear();
  EXPECT_EQ(Go({}, false), 1);
  EXPECT_TRUE(g_calls.empty());
  EXPECT_TRUE(out_.str().empty());
  // Called without words and without a terminal, the page goes to standard error and the code is
  // 1, so a pipe reading standard output gets nothing.
  EXPECT_EQ(err_.str(), surface::HelpText(surface::Default()) +
                           "the engine itself (flows, policy tables, block graphs): qvl help\n");
}

// A command telling of a runner's refusal that echoes a name from outside,
// with an escape sequence and a carriage return in it, and then a character
// that reaches the stream in two writes.
int Refused(const std::vector<std::string>& args, std::istream&, std::ostream&, std::ostream& err) {
  err << "qvl: the runner refused \"" << args.at(0) << "\"\n";
  // C3 BC is the UTF-8 form of "ü". The flush pushes the first half through alone, so a filter
  // that judged each write separately would take it for a broken character.
  err << "\xc3";
  err.flush();
  err << "\xbc\n";
  return 1;
}

int RefusedEngine(std::string_view, const std::vector<std::string>& words, std::istream& in, std::ostream& out,
                  std::ostream& err) {
  // An engine gets all the words, a handler just those after the command. Dropping the first one
  // makes args.at(0) the outside name in both cases.
  return Refused(std::vector<std::string>(words.begin() + 1, words.end()), in, out, err);
}

// "code" and "on" are the names the dispatcher leaves unfiltered; "say" stands for an ordinary
// table command, which is filtered.
constexpr Entry kRefusing[] = {{"code", &Refused}, {"on", &Refused}, {"say", &Refused}};

TEST(StandardError, OutsideTextPrintsItsControlBytesVisibly) {
  const std::string name = "\x1b[2Jgone\rx";
  const std::string raw = "qvl: the runner refused \"" + name + "\"\n\xc3\xbc\n";
  // The escape byte turns into \e and the carriage return into \r, while the line feeds and the
  // split "ü" come through unchanged.
  const std::string shown = "qvl: the runner refused \"\\e[2Jgone\\rx\"\n\xc3\xbc\n";
  struct Case {
    std::vector<std::string> words;
    std::string want;
  } cases[] = {
      {{"say", name}, shown},
      {{"validate", name}, shown},
      // The conversation paints its own colours and shows outside text
      // safely itself; a remote session's terminal is raw and needs its CR.
      {{"code", name}, raw},
      {{"on", name}, raw},
  };
  for (const Case& c : cases) {
    std::istringstream in;
    std::ostringstream out, err;
    // "validate" is missing from this table, so it goes to the refusing engine and covers the
    // filter around engine calls; "say" covers the one around handlers.
    EXPECT_EQ(run(c.words, in, out, err, false, kRefusing, &RefusedEngine), 1) << c.words[0];
    EXPECT_EQ(err.str(), c.want) << c.words[0];
    // The stream the command was given is the caller's again, whole.
    err << "after";
    EXPECT_TRUE(err.str().ends_with("\nafter")) << c.words[0];
  }
}

// A flow is somebody's document: the engine's answers name it, its blocks
// and its tests, and they reach the terminal with their controls shown.
TEST(Engine, WhatAFlowNamesIsShownNotObeyed) {
  testutil::TempDir dir("engine-esc-");
  const std::string flow = dir.sub("esc.flow.yaml");
  // The raw string leaves \e and \a to the YAML reader, which turns them into an escape byte and a
  // bell. The control bytes therefore exist only in the parsed names, not in the file.
  ASSERT_TRUE(base::WriteFileAtomic(flow, R"(name: "pure\e]0;owned\a"
blocks:
  - name: n
    kind: deterministic
    blade: pure
    out: [{name: n, type: number}]
    body: {builtin: const, args: {value: {n: 2}}}
    tests:
      - {name: "two\e[2J", in: {}, expect: {n: 2}}
)"));
  struct Case {
    std::string word;
    std::string want;
  } cases[] = {
      {"validate", "ok: pure\\e]0;owned\\x07 \u2014 1 blocks, laws hold\n"},
      {"test", "n \u00b7 two\\e[2J\n"},
  };
  for (const Case& c : cases) {
    std::istringstream in;
    std::ostringstream out, err;
    // Called directly, without the dispatcher, so the filtering seen on standard output is the
    // work of runEngine itself.
    EXPECT_EQ(runEngine("qvl", {c.word, flow}, in, out, err), 0) << c.word << ": " << err.str();
    // Searches the whole output, so a raw byte outside the expected piece fails as well.
    EXPECT_EQ(out.str().find('\x1b'), std::string::npos) << c.word << ": " << out.str();
    EXPECT_EQ(out.str().find('\x07'), std::string::npos) << c.word << ": " << out.str();
    EXPECT_NE(out.str().find(c.want), std::string::npos) << c.word << ": " << out.str();
    // The stream the engine was given is the caller's again, whole.
    out << "after";
    EXPECT_TRUE(out.str().ends_with("\nafter")) << c.word;
  }
}

TEST(KnownWords, Order) {
  const auto words = knownWords(surface::Default());
  // knownWords joins its parts without removing duplicates, so the size is the plain sum: 46 verbs
  // at 0 to 45, ten engine words at 46 to 55, then "version" at 56 and "help" at 57.
  ASSERT_EQ(words.size(), 46u + 10u + 2u);
  EXPECT_EQ(words[0], "onboard");
  EXPECT_EQ(words[45], "commands");
  EXPECT_EQ(std::vector<std::string>(words.begin() + 46, words.end()),
            (std::vector<std::string>{"cache", "demo", "fixtures", "hash", "plan", "privacy", "resolve", "run",
                                      "test", "validate", "version", "help"}));
  // The engine's words are matched exactly, so "Plan" is unknown. "help" may be suggested as a
  // hint but is not the engine's word: the dispatcher handles it in a branch of its own.
  EXPECT_TRUE(engineKnows("plan"));
  EXPECT_FALSE(engineKnows("Plan"));
  EXPECT_FALSE(engineKnows("help"));
}

// Runs whole command lines through the built-in table and engine, so a test that touches
// credentials or files has to set up its own home and environment first. Standard input is empty
// and counts as no terminal.
class Owned : public ::testing::Test {
 protected:
  int Go(const std::vector<std::string>& words) {
    std::istringstream in;
    out_.str("");
    err_.str("");
    return run(words, in, out_, err_, false);
  }
  std::ostringstream out_, err_;
};

TEST_F(Owned, MachineCommandsLookForTheTokenFirst) {
  // Both places of the token are emptied: the variable is unset and the home is new, so a token of
  // the person running the tests cannot change the answers.
  testutil::TempHome home("qvl-token-");
  testutil::ScopedEnv env("QUORVEL_M2M_TOKEN", std::nullopt);
  const std::string none =
      "machine: no service token: put it in QUORVEL_M2M_TOKEN or in ~/.quorvel/m2m.token (the same token `qvl on` "
      "uses)\n";
  for (const std::vector<std::string>& words : std::vector<std::vector<std::string>>{
           {"machine", "heal"}, {"machine", "tunnel", "a", "b"}, {"machine", "clean", "lab"}, {"machine", "ps"}}) {
    EXPECT_EQ(Go(words), 1) << words[1];
    EXPECT_EQ(err_.str(), none);
    EXPECT_TRUE(out_.str().empty());
  }
  EXPECT_EQ(Go({"machine", "update", "m"}), 1);
  // substr(9) cuts off "machine: ", which is nine characters, so the same sentence can be expected
  // behind the longer prefix.
  EXPECT_EQ(err_.str(), "machine update: " + none.substr(9));
  EXPECT_EQ(Go({"machine", "update", "m", "--all"}), 2) << "the words are read before the token is looked for";
  // Code 2 instead of 1 shows that the value of --ci is judged before a missing token could end
  // the command.
  EXPECT_EQ(Go({"machine", "setup", "--ci", "maybe"}), 2);
  EXPECT_EQ(err_.str(), "machine setup: --ci takes on or off, not \"maybe\"\n");
  // The wording differs from the other commands because a login is accepted here besides a service
  // token.
  EXPECT_EQ(Go({"machine", "lights", "attic"}), 1);
  EXPECT_EQ(err_.str(),
            "machine lights: this terminal is not signed in: run `qvl login`, or put a service token in "
            "QUORVEL_M2M_TOKEN or ~/.quorvel/m2m.token\n");
  // A state file that does not exist means a machine that is not paired. That is a valid answer
  // and no failure, so the code is 0 even without a token, and the fleet line explains why the
  // others are missing.
  EXPECT_EQ(Go({"machine", "status", "--state", home.sub("none.json")}), 0);
  EXPECT_NE(out_.str().find("machine    not paired"), std::string::npos) << out_.str();
  EXPECT_TRUE(out_.str().ends_with(
      "\nfleet      no service token here (~/.quorvel/m2m.token), so the other machines are not asked\n"))
      << out_.str();
}

TEST_F(Owned, DiskAndRemoteAreWired) {
  testutil::TempHome home("qvl-disk-");
  testutil::ScopedEnv env("QUORVEL_M2M_TOKEN", std::nullopt);
  // Without a token `qvl remote` ends before its words are read.
  for (const std::vector<std::string>& words :
       std::vector<std::vector<std::string>>{{"remote"}, {"remote", "bench", "--machine", "lab"}}) {
    EXPECT_EQ(Go(words), 1);
    EXPECT_EQ(err_.str(),
              "remote: no service token: put it in QUORVEL_M2M_TOKEN or in ~/.quorvel/m2m.token (the same token "
              "`qvl on` uses)\n");
  }
  // A bare "disk" is a usage error on standard error, while "restore" with nothing recorded is a
  // normal answer on standard output with 0. Its text is compared by its beginning, since what
  // follows depends on the machine.
  EXPECT_EQ(Go({"disk"}), 2);
  EXPECT_TRUE(err_.str().starts_with("usage:\n  qvl disk")) << err_.str();
  EXPECT_EQ(Go({"disk", "restore"}), 0);
  EXPECT_TRUE(out_.str().starts_with("no cleanup has been recorded in ")) << out_.str();
}

TEST_F(Owned, WordsAfterTheirCommand) {
  EXPECT_EQ(Go({"run", "--on", "m", "--", "-h"}), 1);  // a help flag after "--" belongs to the command
  EXPECT_EQ(Go({"machine", "status", "extra"}), 2);
  EXPECT_EQ(err_.str(), "machine status: unexpected argument \"extra\"\n");
  EXPECT_TRUE(out_.str().empty()) << "no fleet lines after a usage error";
  // Words that are no command become a one-shot question to `code`, which
  // here has no road to a model.
  EXPECT_EQ(Go({"explain", "this", "repo"}), 1);
  EXPECT_NE(err_.str().find("`qvl lanes` shows which roads to a model are open on this machine\n"), std::string::npos)
      << err_.str();
  // The version flags reach the flows engine, which prints its name-and-version line.
  EXPECT_EQ(Go({"--version"}), 0);
  // The leading "qvl" is the program name that the dispatcher hands to the engine.
  EXPECT_EQ(out_.str(), "qvl " + std::string(base::BuildID()) + "\n");
}

TEST_F(Owned, Commands) {
  // The second list has a stray "x" in front: it is skipped, and the format after it still counts.
  for (const std::vector<std::string>& w : std::vector<std::vector<std::string>>{
           {"commands", "--format=json"}, {"commands", "x", "--format", "json"}}) {
    EXPECT_EQ(Go(w), 0);
    // rfind with position 0 can match at the start alone, so a result of 0 means "begins with".
    EXPECT_EQ(out_.str().rfind("{\n  \"verbs\": [", 0), 0u);
  }
  // None of these asks for JSON: "--format" lacks its value, "text" is another value, and a bare
  // "json" without the option is an ignored word.
  for (const std::vector<std::string>& w : std::vector<std::vector<std::string>>{
           {"commands"}, {"commands", "--format"}, {"commands", "--format", "text"}, {"commands", "json"}}) {
    EXPECT_EQ(Go(w), 0);
    EXPECT_EQ(out_.str().rfind("this machine:\n", 0), 0u);
  }
}

TEST_F(Owned, Completion) {
  EXPECT_EQ(Go({"completion"}), 2);
  EXPECT_EQ(err_.str(), "completion: which shell? zsh, bash, fish\n");
  // The shell is found without regard to case, and words after it are ignored.
  EXPECT_EQ(Go({"completion", "ZSH", "ignored"}), 0);
  EXPECT_EQ(out_.str().rfind("#compdef qvl quorvel\n", 0), 0u);
  EXPECT_EQ(Go({"completion", "tcsh"}), 2);
  EXPECT_EQ(err_.str(), "no completion for \"tcsh\" \u2014 qvl completion takes zsh, bash, fish\n");
  EXPECT_TRUE(out_.str().empty());
}

TEST_F(Owned, MachineHealthArguments) {
  EXPECT_EQ(Go({"machine", "health", "--help"}), 0);
  // Compared in full, so a change of wording or column width in the usage text has to be repeated
  // here.
  EXPECT_EQ(out_.str(),
            "qvl machine health: нагрузка, память, место и время работы этой машины\n"
            "\n"
            "  qvl machine health            прибор этой машины\n"
            "  qvl machine health --fleet    все машины владельца, по одной строке\n"
            "  qvl machine health --json     то же для программы\n"
            "\n"
            "Место меряется там, где живут данные: на ноде это том /srv/enc, а занятый\n"
            "корень объясняется образом этого тома, а не выдаётся за «кончается место».\n"
            "Рядом печатается обещанное провайдером, если оно записано в\n"
            "~/.quorvel/declared.json.\n");
  EXPECT_EQ(Go({"machine", "health", "--format", "json"}), 2);
  EXPECT_EQ(err_.str(), "machine health: неизвестный флаг --format (см. --help)\n");
}

// Without a machine token the fleet view refuses before any network call.
TEST_F(Owned, MachineHealthFleetNeedsAToken) {
  testutil::TempHome home("qvl-fleet-");
  testutil::ScopedEnv env;
  env.Set("QUORVEL_M2M_TOKEN", std::nullopt);
  env.Set("QUORVEL_LLM_KEY", "sk-own-key");  // a key alone is no machine token
  // A loopback address, so a request made despite the missing token would stay on this machine and
  // end in some text other than the refusal expected below.
  env.Set("QUORVEL_CONTROL_URL", "http://127.0.0.1:9");
  const std::string refusal =
      "machine health: нет токена машины — положи его в QUORVEL_M2M_TOKEN или ~/.quorvel/m2m.token\n";
  // The stray word is skipped, and the bare "fleet" further down asks for the same view as
  // "--fleet".
  EXPECT_EQ(Go({"machine", "health", "stray", "--fleet", "--format=json"}), 1);
  EXPECT_EQ(err_.str(), refusal);
  EXPECT_TRUE(out_.str().empty());
  EXPECT_EQ(Go({"machine", "health", "fleet", "--json"}), 1);
  EXPECT_EQ(err_.str(), refusal);
}

// The fleet through a control plane played on loopback; the two spellings
// of the JSON request are the same request.
TEST_F(Owned, MachineHealthFleetAsksTheControlPlane) {
  std::mutex mu;
  std::vector<std::string> seen;
  net::testing::TestServer plane{[&](net::ResponseWriter& w, net::Request& r) {
    {
      // The server may run its handler on another thread, so the list is locked here and again
      // where the test reads it.
      std::lock_guard lock(mu);
      seen.push_back(r.Path() + "|" + r.Header().Get("Authorization"));
    }
    w.WriteHeader(200);
    (void)w.Write(R"({"devices":[{"id":"d1","name":"studio","online":false}]})");
  }};
  testutil::TempHome home("qvl-fleet-");
  testutil::ScopedEnv env;
  // The blanks around the token are deliberate: the header recorded at the end must hold it
  // trimmed.
  env.Set("QUORVEL_M2M_TOKEN", " m2m-tok ");
  env.Set("QUORVEL_CONTROL_URL", plane.URL("/"));
  const std::string want =
      "[\n  {\n    \"id\": \"d1\",\n    \"name\": \"studio\",\n    \"online\": false,\n"
      "    \"reason\": \"машина не на связи\"\n  }\n]\n";
  EXPECT_EQ(Go({"machine", "health", "--fleet", "--format=json"}), 0) << err_.str();
  EXPECT_EQ(out_.str(), want);
  EXPECT_EQ(Go({"machine", "health", "fleet", "--json"}), 0) << err_.str();
  EXPECT_EQ(out_.str(), want);
  EXPECT_EQ(Go({"machine", "health", "--fleet"}), 0) << err_.str();
  EXPECT_EQ(out_.str(), "studio                 молчит · машина не на связи\n");
  std::lock_guard lock(mu);
  // Three commands make three requests. The one machine is offline, so it is not asked for its
  // health, and its reason is filled in on this side.
  EXPECT_EQ(seen, std::vector<std::string>(3, "/api/nodes|Bearer m2m-tok"));
}

// What the control plane and the other machines send (names, mount paths)
// reaches the terminal with its control bytes shown, never acted on.
TEST_F(Owned, MachineHealthFleetShowsControlBytesOfWhatCameBack) {
  // One round of the fleet view: the control plane's machine list, the reply of the machine
  // itself, and the text that must appear on the terminal.
  struct Case {
    std::string devices, health, shown;
  };
  const std::vector<Case> cases = {
      {R"({"devices":[{"id":"d1","name":"\u001b]52;c;aGk=\u0007studio","online":false}]})", "",
       "\\e]52;c;aGk=\\x07studio"},
      {R"({"devices":[{"id":"d2","name":"attic","online":true}]})",
       R"({"mounts":[{"path":"/srv\u001b[2J","role":"data","usedPct":5}]})", "/srv\\e[2J 5%"},
  };
  for (const Case& c : cases) {
    // One server plays both parts: it sends the list for /api/nodes and the health reply for any
    // other path.
    net::testing::TestServer plane{[&](net::ResponseWriter& w, net::Request& r) {
      w.WriteHeader(200);
      (void)w.Write(r.Path() == "/api/nodes" ? c.devices : c.health);
    }};
    testutil::TempHome home("qvl-fleet-");
    testutil::ScopedEnv env;
    env.Set("QUORVEL_M2M_TOKEN", "m2m-tok");
    env.Set("QUORVEL_CONTROL_URL", plane.URL("/"));
    EXPECT_EQ(Go({"machine", "health", "--fleet"}), 0) << err_.str();
    EXPECT_NE(out_.str().find(c.shown), std::string::npos) << out_.str();
    // Checks the whole output, since a raw escape byte could also slip out next to the expected
    // text.
    EXPECT_EQ(out_.str().find('\x1b'), std::string::npos) << out_.str();
  }
}

// A credential file's texts (the control address the pairing wrote, the
// hub's refusal) are shown with their control bytes visible.
TEST_F(Owned, MachineStatusShowsControlBytesOfTheCredentialFiles) {
  testutil::TempHome home("qvl-status-");
  const std::string state = home.sub("node.json");
  ASSERT_TRUE(base::WriteFileAtomic(state,
                              R"({"controlUrl":"https://plane.test/\u001b[2J","hubId":"h","deviceId":"dev-1",)"
                              R"("deviceToken":"t0ken-value"})"));
  // The identity file lies beside the state file and names the same device. The reason in it is
  // what marks the machine as refused.
  ASSERT_TRUE(base::WriteFileAtomic(home.sub("node-identity.json"),
                              R"({"at":1,"deviceId":"dev-1","fingerprint":"","reason":"gone\u001b]52;c;aGk=\u0007"})"));
  testutil::ScopedEnv env("QUORVEL_M2M_TOKEN", std::nullopt);
  // A paired machine whose identity was refused gives 1, unlike the unpaired one in the earlier
  // test, which gives 0.
  EXPECT_EQ(Go({"machine", "status", "--state", state}), 1);
  EXPECT_NE(out_.str().find("control    https://plane.test/\\e[2J\n"), std::string::npos) << out_.str();
  EXPECT_NE(out_.str().find("identity   REFUSED: gone\\e]52;c;aGk=\\x07\n"), std::string::npos) << out_.str();
  EXPECT_EQ(out_.str().find('\x1b'), std::string::npos) << out_.str();
}

// Reads the real machine, so just the shape is checked: a filled system name, a list of mounts and
// the memory row. Values would differ from run to run.
TEST_F(Owned, MachineHealthOfThisMachine) {
  EXPECT_EQ(Go({"machine", "health", "--json"}), 0);
  auto doc = base::Unmarshal(out_.str());
  // An assertion that ends the test, because the lines below dereference the parsed document.
  ASSERT_TRUE(doc) << out_.str();
  EXPECT_FALSE((*doc)["os"].as_string().empty());
  EXPECT_TRUE((*doc)["mounts"].is_array());
  EXPECT_EQ(Go({"machine", "health"}), 0);
  EXPECT_NE(out_.str().find("  память "), std::string::npos) << out_.str();
}

// `why` is the decisions command itself, not a placeholder: its help works
// anywhere, and outside a repository it says so.
TEST_F(Owned, WhyRunsTheDecisionsCommand) {
  for (const char* w : {"help", "--help", "-h"}) {
    EXPECT_EQ(Go({"why", w}), 0) << w;
    EXPECT_EQ(out_.str().rfind("qvl why \u2014 why this code is the way it is\n\n  qvl why for <path>", 0), 0u)
        << out_.str();
    EXPECT_TRUE(err_.str().empty()) << err_.str();
  }
  testutil::TempDir dir("entry-why-");
  // A fresh temporary directory plays the place outside a repository; the test relies on the
  // temporary area not lying inside one.
  EXPECT_EQ(Go({"why", "list", "--dir", dir.path()}), 1);
  EXPECT_TRUE(out_.str().empty());
  EXPECT_EQ(err_.str(), "why: not inside a git repository \u2014 decisions live next to the code they explain\n");
  // "--dir" without its value is a usage error (2), while a directory outside a repository is a
  // failure (1).
  EXPECT_EQ(Go({"why", "list", "--dir"}), 2);
  EXPECT_EQ(err_.str().find("not in this build yet"), std::string::npos) << err_.str();
}

// All three calls end while the words are being checked, so the test needs no saved data and no
// temporary home.
TEST_F(Owned, SaversArguments) {
  EXPECT_EQ(Go({"savers", "--format"}), 2);
  EXPECT_EQ(err_.str(), "savers: unknown argument \"--format\" (try --help)\n");
  EXPECT_EQ(Go({"savers", "--format", "xml"}), 2);
  EXPECT_EQ(err_.str(), "savers: --format must be text or json, not \"xml\"\n");
  EXPECT_EQ(Go({"savers", "help"}), 0);
  // The expected text stops in the middle of the third row, so this pins the title and the column
  // width of 29 but leaves the closing lines free to change.
  EXPECT_EQ(out_.str().rfind(
            "qvl savers: what saved context tokens on this machine, with a number for each\n"
            "\n"
            "  qvl savers                 the last 7 days, one row per saver\n"
            "  qvl savers --window 24h    today only\n"
            "  qvl savers --format json   the same",
                0),
            0u)
      << out_.str();
}

}  // namespace
}  // namespace qvl::entry
