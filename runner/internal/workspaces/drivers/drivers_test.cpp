#include "runner/internal/workspaces/drivers/drivers.hpp"

#include <gtest/gtest.h>
#include <unistd.h>


#include "platform/base/files.hpp"
#include "platform/base/text.hpp"
#include "platform/testutil/corpus.hpp"
#include "platform/testutil/testutil.hpp"
#include "runner/internal/capacity/accounts/runaccount.hpp"
#include "runner/internal/workspaces/agentproc/agentproc.hpp"
#include "runner/internal/workspaces/fakeagent/fakeagent.hpp"

// Declared at global scope with C linkage so that the name matches the fuzz target's own entry
// function; inside the namespace below it would name another function and fail to link.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace qvl::drivers {
namespace {

using base::Json;

// Each row gives stream lines and the one form of answer they must reduce to. The type of `answer`
// picks the key to check: an object means `outputs`, a string means `output`, null means neither.
TEST(ParseStreamResult, Cases) {
  struct Case {
    std::vector<std::string> lines;
    std::string status;
    Json answer;  // outputs (object) or output (string); null for none
    std::string error;
  };
  // Only a JSON object becomes `outputs`: spaces around `{"a":1}` are ignored, the array `[1,2]`
  // stays text, and prose keeps its outer spaces. Of two result lines the second wins. Lines with
  // no result, or no lines at all, still succeed without an answer, because it is the exit status,
  // applied later, that can fail them.
  const std::vector<Case> cases = {
      {{R"({"type":"system"})", R"({"type":"result","result":"  {\"a\":1}  "})"}, "succeeded", Json{{"a", 1}}, ""},
      {{R"({"type":"result","result":" plain prose "})"}, "succeeded", " plain prose ", ""},
      {{R"({"type":"result","result":"[1,2]"})"}, "succeeded", "[1,2]", ""},
      {{R"({"type":"result","result":"first"})", "stderr text", R"({"type":"result","result":"second"})"},
       "succeeded", "second", ""},
      {{R"({"type":"result","is_error":true,"result":"usage limit reached"})"}, "failed", nullptr,
       "usage limit reached"},
      {{"not json", R"({"type":"assistant"})"}, "succeeded", nullptr, ""},
      {{}, "succeeded", nullptr, ""},
  };
  for (const auto& c : cases) {
    Json r = parseStreamResult(c.lines);
    EXPECT_EQ(r["status"], c.status);
    EXPECT_EQ(r["runner"], "claude-code");
    // The logs hold every line, including those that are not JSON, so nothing the program printed
    // is lost when the answer is reduced.
    EXPECT_EQ(r["logs"], base::Join(c.lines, "\n"));
    if (c.answer.is_object()) {
      // The two answer keys exclude each other; a reader may therefore decide by which one is
      // present.
      EXPECT_EQ(r["outputs"], c.answer);
      EXPECT_FALSE(r.contains("output"));
    } else if (c.answer.is_string()) {
      EXPECT_EQ(r["output"], c.answer);
      EXPECT_FALSE(r.contains("outputs"));
    } else {
      EXPECT_FALSE(r.contains("output") || r.contains("outputs"));
    }
    if (!c.error.empty()) {
      EXPECT_EQ(r["error"], c.error);
    }
  }
}

TEST(Prompts, BlockTaskPromptAndChoice) {
  // A task with only an instruction gets no section for inputs, expected outputs or approval, just
  // the opening, the instruction and the reply rule.
  EXPECT_EQ(BuildPrompt(Json{{"instruction", "do it"}}),
            "You are a Quorvel runner executing ONE block task.\n\ndo it\n\nReply with ONLY a JSON object of the "
            "expected output keys and their produced values. No prose, no code fences.");
  // A key that is present counts even when its value is null, so the inputs section is printed
  // with `null` in it.
  const std::string with_null = BuildPrompt(Json{{"inputs", nullptr}, {"requiresApproval", "true"}});
  EXPECT_NE(with_null.find("Inputs (JSON):\nnull\n\n"), std::string::npos);
  EXPECT_EQ(with_null.find("EFFECT"), std::string::npos);  // only the boolean counts
  EXPECT_NE(BuildPrompt(Json{{"requiresApproval", true}}).find("EFFECT block"), std::string::npos);
  // The suffix alone decides, so the bare "-chat" counts as a chat driver; "claude-resume" lacks
  // the suffix and is matched by its whole name.
  for (const char* chat : {"codex-chat", "claude-chat", "claude-resume", "-chat"}) {
    EXPECT_EQ(promptFor(chat, "why?"), "why?") << chat;
  }
  for (const char* work : {"claude-cli", "codex-cli", "opencode-local", "api-byok"}) {
    EXPECT_EQ(promptFor(work, "why?"), BuildPrompt(Json{{"instruction", "why?"}})) << work;
  }
}

TEST(Prompts, ModelIDs) {
  EXPECT_TRUE(validModelID("openai/gpt-5"));
  EXPECT_TRUE(validModelID("qwen2.5:7b"));
  // The upper bound is inclusive: 64 bytes pass and 65 do not.
  EXPECT_TRUE(validModelID(std::string(64, 'm')));
  EXPECT_FALSE(validModelID(std::string(65, 'm')));
  // A leading "-" is refused because the model becomes an argument of its own and could be read as
  // an option.
  EXPECT_FALSE(validModelID("-rf"));
  EXPECT_FALSE(validModelID("a b"));
  EXPECT_FALSE(validModelID("modèle"));
  EXPECT_FALSE(validModelID(""));
}

TEST(Codex, AgentMessagesOncePerItem) {
  // An item keeps the place where its id was first seen, not where it completed: "a" starts first
  // and completes after "b", yet comes out first, with "dra" replaced by its last text. The
  // reasoning item is dropped, and " second " is trimmed.
  const std::vector<std::string> lines = {
      R"({"type":"thread.started","thread_id":"t1"})",
      R"({"type":"item.started","item":{"id":"a","type":"agent_message","text":"dra"}})",
      R"({"type":"item.completed","item":{"id":"b","type":"agent_message","text":" second "}})",
      R"({"type":"item.completed","item":{"id":"a","type":"agent_message","text":"first"}})",
      R"({"type":"item.completed","item":{"type":"reasoning","text":"hidden"}})",
  };
  EXPECT_EQ(CodexAgentMessages(lines), (std::vector<std::string>{"first", "second"}));
}

// Shared setting of the tests that start a program. `tmp` must stay declared above `claude` and
// `codex`, since members are initialized in declaration order and both of those install into its
// folder.
struct Fake : ::testing::Test {
  testutil::TempHome home;
  testutil::TempDir tmp{"drivers"};
  std::string claude = fakeagent::Install(tmp.path(), "claude");
  std::string codex = fakeagent::Install(tmp.path(), "codex");
  testutil::ScopedEnv env;
  void SetUp() override { env.Set("FAKE_AGENT_LOG", tmp.sub("calls")); }
  // Sets what the fake program prints from now on. Each call overwrites the same file, so the
  // latest replay holds for every later run in the test, whichever program it starts.
  void replay(std::string_view data) {
    const std::string p = tmp.sub("replay");
    ASSERT_TRUE(base::WriteFileAtomic(p, data, 0644));
    env.Set("FAKE_AGENT_REPLAY", p);
  }
  // Reads the whole recording again on each use; a vector taken before a run does not show that
  // run.
  std::vector<fakeagent::Call> calls() { return fakeagent::Calls(tmp.sub("calls")); }
  // A driver of kind `D` running `bin` in the test's folder.
  template <class D>
  D driver(const std::string& bin) {
    // `Codex` and `Claude` inherit virtual functions and so are not aggregates; the fields are
    // assigned one at a time instead of in braces.
    D d;
    d.Bin = bin;
    d.WorkDir = tmp.path();
    return d;
  }
};

TEST_F(Fake, ClaudeStreamArgumentsAndPromptOnStdin) {
  replay("{\"type\":\"system\"}\n{\"type\":\"result\",\"result\":\"{\\\"done\\\":true}\"}\n");
  env.Set("FAKE_AGENT_STDERR", "warming up");
  std::vector<std::string> seen;
  // The prompt is spelled like an option on purpose: it must turn up on standard input and nowhere
  // among the arguments.
  const std::string prompt = "--dangerously-skip-permissions and then fix it";
  auto r = runClaudeStream(Context::Background(), claude, tmp.path(), prompt, "",
                           [&](std::string_view l) { seen.emplace_back(l); });
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ((*r)["status"], "succeeded");
  EXPECT_EQ((*r)["outputs"], (Json{{"done", true}}));
  // Standard error goes through the same callback as standard output, and the logs are exactly the
  // lines the callback saw.
  EXPECT_EQ(seen.front(), "warming up");
  EXPECT_EQ((*r)["logs"], base::Join(seen, "\n"));
  auto c = calls();
  ASSERT_EQ(c.size(), 1u);
  // The empty permission mode passed above has become "acceptEdits".
  EXPECT_EQ(c[0].args, (std::vector<std::string>{"-p", "--output-format", "stream-json", "--verbose",
                                                 "--permission-mode", "acceptEdits", "--include-partial-messages"}));
  EXPECT_EQ(c[0].stdin_data, prompt);

  // Covers the other mode together with a model from the context and a null callback. The model
  // pair goes after all the fixed arguments.
  auto ro = runClaudeStream(WithModel(Context::Background(), "sonnet"), claude, tmp.path(), "p", "plan", nullptr);
  ASSERT_TRUE(ro);
  c = calls();
  ASSERT_EQ(c.size(), 2u);
  EXPECT_EQ(c[1].args, (std::vector<std::string>{"-p", "--output-format", "stream-json", "--verbose",
                                                 "--permission-mode", "plan", "--include-partial-messages", "--model",
                                                 "sonnet"}));
}

TEST_F(Fake, ClaudeStreamRetriesOnceWithoutPartialMessages) {
  // Makes the fake program refuse this option, so that the first attempt fails in the way that
  // allows a second one.
  env.Set("FAKE_AGENT_REJECT", "--include-partial-messages");
  replay("{\"type\":\"result\",\"result\":\"ok\"}\n");
  auto r = runClaudeStream(Context::Background(), claude, tmp.path(), "p", "", nullptr);
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["status"], "succeeded");
  EXPECT_EQ((*r)["output"], "ok");
  auto c = calls();
  ASSERT_EQ(c.size(), 2u);
  // The second attempt drops the refused option; its success replaces the first failure
  // altogether.
  EXPECT_EQ(std::count(c[1].args.begin(), c[1].args.end(), "--include-partial-messages"), 0);

  // Rejected again on the second attempt: that failure is the answer.
  env.Set("FAKE_AGENT_REJECT", "--verbose");
  auto again = runClaudeStream(Context::Background(), claude, tmp.path(), "p", "", nullptr);
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)["status"], "failed");
  // Two calls from the first run and two from this one: after the second refusal there is no third
  // attempt.
  EXPECT_EQ(calls().size(), 4u);
}

TEST_F(Fake, ClaudeStreamFailuresKeepTheirOwnMessage) {
  // Stays set for the whole test, so the runs below differ only in what their stream says.
  env.Set("FAKE_AGENT_EXIT", "1");
  replay("{\"type\":\"result\",\"is_error\":true,\"result\":\"rate limit\"}\n");
  auto r = runClaudeStream(Context::Background(), claude, tmp.path(), "p", "", nullptr);
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["status"], "failed");
  // The stream already named a failure, so its words are kept and the exit status does not replace
  // them.
  EXPECT_EQ((*r)["error"], "rate limit");
  EXPECT_EQ(calls().size(), 1u);  // no unknown option: no second attempt

  replay("{\"type\":\"result\",\"result\":\"fine\"}\n");
  auto crashed = runClaudeStream(Context::Background(), claude, tmp.path(), "p", "", nullptr);
  ASSERT_TRUE(crashed);
  EXPECT_EQ((*crashed)["status"], "failed");
  // Here the stream claimed success; the nonzero exit overrules it and supplies the message.
  EXPECT_EQ((*crashed)["error"], "exit status 1");

  // A program that cannot be started is an error of the call, not a result with status "failed".
  EXPECT_FALSE(runClaudeStream(Context::Background(), tmp.sub("missing"), tmp.path(), "p", "", nullptr));
}

TEST_F(Fake, ClaudeChatFallsBackThroughItsSets) {
  // Only the first argument set uses this option, so the second set, in plan mode, must answer.
  env.Set("FAKE_AGENT_REJECT", "--tools");
  replay("{\"type\":\"result\",\"result\":\"answer\"}\n");
  auto r = runClaudeChat(WithModel(Context::Background(), "haiku"), claude, tmp.path(), "question?", nullptr);
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["runner"], "claude-code-chat");
  EXPECT_EQ((*r)["output"], "answer");
  auto c = calls();
  ASSERT_EQ(c.size(), 2u);
  // The model is added to the fallback set as well; losing it there would quietly answer with
  // another model.
  EXPECT_EQ(c[1].args, (std::vector<std::string>{"-p", "--output-format", "stream-json", "--verbose",
                                                 "--include-partial-messages", "--permission-mode", "plan",
                                                 "--model", "haiku"}));
  EXPECT_EQ(c[1].stdin_data, "question?");
}

TEST_F(Fake, CodexPromptFollowsTheOptionEnd) {
  replay(R"({"type":"thread.started","thread_id":"th-9"}
{"type":"item.completed","item":{"id":"1","type":"agent_message","text":"one"}}
{"type":"item.completed","item":{"id":"2","type":"agent_message","text":"two"}}
)");
  // The prompt "-h" would ask for help if it stood before "--"; behind it, it is plain text.
  auto r = runCodexChat(Context::Background(), codex, tmp.path(), "-h", nullptr);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ((*r)["runner"], "openai-codex-chat");
  // A chat answer joins all agent messages with a blank line, unlike the executor, which takes the
  // last one.
  EXPECT_EQ((*r)["output"], "one\n\ntwo");
  EXPECT_EQ((*r)["threadId"], "th-9");
  auto c = calls();
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0].args, (std::vector<std::string>{"exec", "--json", "--ephemeral", "--sandbox", "read-only", "--", "-h"}));

  // The outer `message` is empty, so the reason is taken from `error.message`, giving "quota".
  replay(R"({"type":"turn.failed","message":"","error":{"message":"quota"}})"
         "\n");
  Codex work = driver<Codex>(codex);
  auto failed = work.Execute(Context::Background(), Json{{"instruction", "x"}});
  ASSERT_TRUE(failed);
  EXPECT_EQ((*failed)["status"], "failed");
  EXPECT_EQ((*failed)["error"], "quota");
  EXPECT_EQ((*failed)["runner"], "openai-codex");
}

TEST_F(Fake, ClaudeExecutorShapesTheAnswer) {
  // The fence has to be removed before parsing; otherwise the object would be returned as text
  // under `output`.
  replay("```json\n{\"k\":\"v\"}\n```\n");
  Claude c = driver<Claude>(claude);
  auto r = c.Execute(Context::Background(), Json{{"instruction", "go"}});
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["status"], "succeeded");
  EXPECT_EQ((*r)["outputs"], (Json{{"k", "v"}}));
  auto calls_seen = calls();
  ASSERT_EQ(calls_seen.size(), 1u);
  EXPECT_EQ(calls_seen[0].args, std::vector<std::string>{"-p"});
  EXPECT_EQ(calls_seen[0].stdin_data, BuildPrompt(Json{{"instruction", "go"}}));
  // Unlike the stream driver, this executor turns a failed start into a failed result, so the call
  // itself still succeeds.
  c.Bin = tmp.sub("missing");
  auto missing = c.Execute(Context::Background(), Json::object());
  ASSERT_TRUE(missing);
  EXPECT_EQ((*missing)["status"], "failed");
}

// Only the beginning of an output past the cap is kept: the run says so
// and takes no answer from it, rather than pass the beginning off as the
// whole.
TEST_F(Fake, ClaudeExecutorRefusesAnOutputPastTheCap) {
  // Creates the file empty; `truncate` then stretches it to one byte past the cap, filled with
  // zero bytes, without building that much text in memory.
  replay("");
  const std::string p = tmp.sub("replay");
  ASSERT_EQ(::truncate(p.c_str(), static_cast<off_t>(agentproc::kMaxCapture + 1)), 0);
  Claude c = driver<Claude>(claude);
  auto r = c.Execute(Context::Background(), Json{{"instruction", "go"}});
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["status"], "failed");
  EXPECT_EQ((*r)["error"],
            "Claude Code wrote more than 67108864 bytes; the output was cut, so no answer is taken from it");
  // The logs keep exactly the cap's number of bytes; the one byte beyond it is what fails the run.
  EXPECT_EQ((*r)["logs"].as_string().size(), agentproc::kMaxCapture);
  EXPECT_FALSE(r->contains("output") || r->contains("outputs"));
}

// A Claude Code stream as it comes: partial messages with multi-byte text,
// a carriage return, a plain line of standard error and the result.
constexpr std::string_view kClaudeStream =
    "{\"type\":\"system\",\"subtype\":\"init\"}\r\n"
    "{\"type\":\"stream_event\",\"event\":{\"delta\":{\"text\":\"h\u00e9llo \u2014 \u4e16\u754c\"}}}\n"
    "warning: slow network\n"
    "\n"
    "{\"type\":\"assistant\",\"message\":{\"content\":[{\"type\":\"text\",\"text\":\"{\\\"sum\\\":3}\"}]}}\n"
    "{\"type\":\"result\",\"is_error\":false,\"result\":\" {\\\"sum\\\":3} \"}\n";
// The last line has no line feed, so it is delivered only if the splitter hands over its remainder
// at the end.
constexpr std::string_view kCodexStream =
    "{\"type\":\"thread.started\",\"thread_id\":\"th-1\"}\n"
    "{\"type\":\"item.completed\",\"item\":{\"id\":\"a\",\"type\":\"agent_message\",\"text\":\"d\u00e9j\u00e0\"}}\n"
    "{\"type\":\"item.completed\",\"item\":{\"id\":\"b\",\"type\":\"agent_message\",\"text\":\"{\\\"ok\\\":true}\"}}";

// Splits a stream as if each piece were one read. `Finish` must come after the last piece, since
// it passes on a final line that has no line feed.
std::vector<std::string> linesOf(const std::vector<std::string_view>& pieces) {
  std::vector<std::string> lines;
  agentproc::LineSplitter s([&](std::string_view l) { lines.emplace_back(l); });
  for (auto p : pieces) EXPECT_TRUE(s.Feed(p));
  s.Finish();
  return lines;
}

// Pipes cut their data anywhere, also inside a multi-byte character or between a carriage return
// and its line feed. Each such cut must give the lines of the uncut stream.
TEST(Streams, SplitAtEveryByteGivesTheSameEvents) {
  for (std::string_view stream : {kClaudeStream, kCodexStream}) {
    const std::vector<std::string> whole = linesOf({stream});
    ASSERT_GE(whole.size(), 3u);
    const Json claude = parseStreamResult(whole);
    const auto messages = CodexAgentMessages(whole);
    // The bound is inclusive, so the first and last rounds feed an empty piece before or after the
    // whole stream.
    for (size_t at = 0; at <= stream.size(); ++at) {
      const auto lines = linesOf({stream.substr(0, at), stream.substr(at)});
      ASSERT_EQ(lines, whole) << "split at byte " << at;
      EXPECT_EQ(parseStreamResult(lines), claude) << at;
      EXPECT_EQ(CodexAgentMessages(lines), messages) << at;
    }
  }
  // The loop only proves the results equal to each other; these checks pin them to the right
  // values, so that two equally empty results cannot pass.
  const Json reduced = parseStreamResult(linesOf({kClaudeStream}));
  EXPECT_EQ(reduced["outputs"], (Json{{"sum", 3}}));
  EXPECT_EQ(CodexAgentMessages(linesOf({kCodexStream})),
            (std::vector<std::string>{"d\u00e9j\u00e0", "{\"ok\":true}"}));
}

TEST(Codex, VersionWords) {
  struct Case {
    std::string_view output;
    CodexVersion want;
  };
  // A version needs three numbers: "2.0" has two, "v.1.2" has no major once the "v" is dropped,
  // and the twenty-digit major does not fit in `int64_t`. All of these give 0.0.0, which loses to
  // any real version.
  const std::vector<Case> cases = {
      {"codex-cli 0.46.0\n", {0, 46, 0}},
      {"codex-cli v0.101.2", {0, 101, 2}},
      {"codex 1.2.3-beta.4 (build 7)", {1, 2, 3}},  // the last word reads as nothing
      {"1.2.3rc1", {1, 2, 3}},
      {"2.0", {}},
      {"v.1.2", {}},
      {"x.1.2", {}},
      {"1.2.x", {}},
      {"99999999999999999999.1.1", {}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parseCodexVersion(c.output), c.want) << c.output;
}

TEST(Codex, TheNewestProgramFoundIsChosen) {
  testutil::TempDir tmp("codexbin");
  // Writes a shell script that prints the given version whatever its arguments are, and returns
  // its path. The mode makes it executable; calling it again for the same folder replaces the
  // version.
  const auto script = [&](const std::string& dir, std::string_view version) {
    const std::string p = base::Join(tmp.sub(dir), "codex");
    EXPECT_TRUE(base::MkdirAll(tmp.sub(dir), 0755));
    EXPECT_TRUE(base::WriteFileAtomic(p, "#!/bin/sh\necho 'codex-cli " + std::string(version) + "'\n", 0755));
    return p;
  };
  const std::string on_path = script("path", "0.46.0");
  const std::string beside = script("exe", "v0.101.2");
  // The search path and home folder are replaced so that the programs found are those written
  // here.
  testutil::ScopedEnv env;
  env.Set("PATH", tmp.sub("path") + ":/usr/bin:/bin");
  env.Set("HOME", tmp.sub("home"));
  const std::string exe = base::Join(tmp.sub("exe"), "qvl-runner");
  // Versions compare by number, not as text: 0.101.2 beats 0.46.0 because 101 is above 46,
  // although "1" sorts before "4".
  EXPECT_EQ(ResolveCodexBin("", exe), beside);
  // With no runner path the folder beside it is skipped, which leaves the program on the search
  // path.
  EXPECT_EQ(ResolveCodexBin("", ""), on_path);
  (void)script("exe", "0.46.0");  // a tie keeps the first found
  EXPECT_EQ(ResolveCodexBin("", exe), on_path);
  // The explicit path comes back exactly as given, leading space included, and the file need not
  // exist.
  EXPECT_EQ(ResolveCodexBin(" /opt/x/codex", exe), " /opt/x/codex");  // unchecked
  env.Set("PATH", "/nonexistent");
  // With nothing found the bare name is returned, so the failure shows only when a run tries to
  // start it.
  EXPECT_EQ(ResolveCodexBin("", ""), "codex");
}

TEST_F(Fake, AStreamWrittenAByteAtATimeGivesTheSameRun) {
  replay(kClaudeStream);
  std::vector<std::string> at_once;
  auto whole = runClaudeStream(Context::Background(), claude, tmp.path(), "p", "",
                               [&](std::string_view l) { at_once.emplace_back(l); });
  // Now the program writes single bytes, so the reader sees lines arrive in many parts. The
  // setting also holds for the Codex run below.
  env.Set("FAKE_AGENT_TRICKLE", "1");
  std::vector<std::string> trickled;
  auto bytes = runClaudeStream(Context::Background(), claude, tmp.path(), "p", "",
                               [&](std::string_view l) { trickled.emplace_back(l); });
  ASSERT_TRUE(whole && bytes);
  EXPECT_EQ(trickled, at_once);
  // Compares the complete results, logs included, not just the answers.
  EXPECT_EQ(*bytes, *whole);
  EXPECT_EQ((*bytes)["outputs"], (Json{{"sum", 3}}));

  replay(kCodexStream);
  std::vector<std::string> codex_lines;
  auto chat = runCodexChat(Context::Background(), codex, tmp.path(), "q",
                           [&](std::string_view l) { codex_lines.emplace_back(l); });
  ASSERT_TRUE(chat);
  // The lines from the running program must match those the splitter gives for the same text in
  // memory.
  EXPECT_EQ(codex_lines, linesOf({kCodexStream}));
  EXPECT_EQ((*chat)["output"], "d\u00e9j\u00e0\n\n{\"ok\":true}");
}

TEST_F(Fake, ClaudeExecutorKeepsBothStreamsInOrder) {
  // Both streams are captured into one text, so the note on standard error comes first in the logs
  // and becomes part of the answer.
  env.Set("FAKE_AGENT_STDERR", "note: cached");
  replay("prose answer\n");
  Claude c = driver<Claude>(claude);
  auto r = c.Execute(Context::Background(), Json{{"instruction", "go"}});
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["status"], "succeeded");
  EXPECT_EQ((*r)["logs"], "note: cached\nprose answer\n");
  // The answer is trimmed while the logs keep their last line feed.
  EXPECT_EQ((*r)["output"], "note: cached\nprose answer");

  // A nonzero exit fails the run, but the logs still hold all that was printed, for whoever looks
  // into the failure.
  env.Set("FAKE_AGENT_EXIT", "2");
  auto failed = c.Execute(Context::Background(), Json{{"instruction", "go"}});
  ASSERT_TRUE(failed);
  EXPECT_EQ((*failed)["status"], "failed");
  EXPECT_EQ((*failed)["error"], "exit status 2");
  EXPECT_EQ((*failed)["logs"], "note: cached\nprose answer\n");
}

TEST(Prompts, Fences) {
  // Callers trim what is left.
  EXPECT_EQ(stripFences("```json\n{\"a\":1}\n```"), "{\"a\":1}\n");
  // Blanks outside the fence are trimmed first; otherwise the opening would not be at the start of
  // the text.
  EXPECT_EQ(stripFences("  ```\nplain\n```  "), "plain\n");
  EXPECT_EQ(stripFences("```{\"a\":1}```"), "```{\"a\":1}");  // no line feed: the opening stays
  // Two backticks are shorter than a fence and must come back unchanged.
  EXPECT_EQ(stripFences("``"), "``");
  EXPECT_EQ(stripFences("no fence"), "no fence");
}

TEST_F(Fake, CodexTurnsReduceToTheirAnswerOrFailure) {
  struct Case {
    std::string replay;
    int exit_code;
    std::string status;
    std::string error;
    Json answer;  // outputs (object), output (string) or null
  };
  // A failure's text is the first that applies: a filled `message`, then `error.message`, then the
  // raw `error` as JSON behind "Codex turn failed", as in `[1]`; a null `error` leaves the bare
  // sentence. The exit status is used only when the stream named no failure: exit 1 after "quota"
  // keeps "quota", while exit 3 after a good answer gives "exit status 3". With two messages the
  // last one is the answer.
  const std::vector<Case> cases = {
      {R"({"type":"item.completed","item":{"id":"1","type":"agent_message","text":"first"}}
{"type":"item.completed","item":{"id":"2","type":"agent_message","text":"second"}})",
       0, "succeeded", "", "second"},
      {"{\"type\":\"item.completed\",\"item\":{\"type\":\"agent_message\",\"text\":\"```json\\n{\\\"k\\\":1}\\n```\"}}",
       0, "succeeded", "", Json{{"k", 1}}},
      {R"({"type":"error","message":"","error":{"message":"stream disconnected"}})", 0, "failed",
       "stream disconnected", nullptr},
      {R"({"type":"turn.failed","error":null})", 0, "failed", "Codex turn failed", nullptr},
      {R"({"type":"turn.failed","error":"  "})", 0, "failed", "Codex turn failed: \"  \"", nullptr},
      {R"({"type":"turn.failed","error":[1]})", 0, "failed", "Codex turn failed: [1]", nullptr},
      {R"({"type":"turn.failed","message":"said so","error":{"message":"other"}})", 0, "failed", "said so", nullptr},
      // The answer is kept even when the turn failed afterwards.
      {R"({"type":"item.completed","item":{"type":"agent_message","text":"partial"}}
{"type":"turn.failed","error":{"message":"quota"}})",
       1, "failed", "quota", "partial"},
      {R"({"type":"item.completed","item":{"type":"agent_message","text":"ok"}})", 3, "failed", "exit status 3", "ok"},
  };
  for (const auto& c : cases) {
    replay(c.replay + "\n");
    // Set in every round, also to 0, so that the exit code of one row does not carry over into the
    // next.
    env.Set("FAKE_AGENT_EXIT", std::to_string(c.exit_code));
    Codex x = driver<Codex>(codex);
    std::vector<std::string> lines;
    auto r = x.ExecutePrompt(Context::Background(), "p", [&](std::string_view l) { lines.emplace_back(l); });
    ASSERT_TRUE(r) << c.replay;
    EXPECT_EQ((*r)["status"], c.status) << c.replay;
    EXPECT_EQ((*r)["runner"], "openai-codex");
    EXPECT_EQ((*r)["logs"], base::Join(lines, "\n"));
    if (!c.error.empty()) {
      EXPECT_EQ((*r)["error"], c.error) << c.replay;
    } else {
      // On success the key must be absent altogether, not present with an empty text.
      EXPECT_FALSE(r->contains("error")) << c.replay;
    }
    if (c.answer.is_object()) {
      EXPECT_EQ((*r)["outputs"], c.answer) << c.replay;
    } else if (c.answer.is_string()) {
      EXPECT_EQ((*r)["output"], c.answer) << c.replay;
    } else {
      EXPECT_FALSE(r->contains("output") || r->contains("outputs")) << c.replay;
    }
  }
}

TEST_F(Fake, ClaudeChatSetsInTurnAndCodexChatModel) {
  replay("{\"type\":\"result\",\"result\":\"answer\"}\n");
  // Both of the first sets ask for partial messages: only the third is left.
  env.Set("FAKE_AGENT_REJECT", "--include-partial-messages");
  auto third = runClaudeChat(Context::Background(), claude, tmp.path(), "q", nullptr);
  ASSERT_TRUE(third);
  EXPECT_EQ((*third)["output"], "answer");
  auto c = calls();
  ASSERT_EQ(c.size(), 3u);
  // The positions follow from the first set's layout: five arguments precede `--tools`, and the
  // system prompt is at index 8. A change to that set has to be matched here.
  EXPECT_EQ(c[0].args[5], "--tools");
  EXPECT_EQ(c[0].args[8], std::string(chatSystemPrompt()));
  EXPECT_EQ(c[0].args.back(), "");  // --setting-sources and an empty value
  // The last set has neither the tool options nor partial messages; plan mode alone keeps the chat
  // from changing files.
  EXPECT_EQ(c[2].args, (std::vector<std::string>{"-p", "--output-format", "stream-json", "--verbose",
                                                 "--permission-mode", "plan"}));
  // Rejected by every set: the third set's failure is the answer.
  env.Set("FAKE_AGENT_REJECT", "--verbose");
  auto none = runClaudeChat(Context::Background(), claude, tmp.path(), "q", nullptr);
  ASSERT_TRUE(none);
  EXPECT_EQ((*none)["status"], "failed");
  EXPECT_EQ((*none)["runner"], "claude-code-chat");
  // Three attempts in each of the two runs: the list of sets is tried once and then ends.
  EXPECT_EQ(calls().size(), 6u);

  env.Unset("FAKE_AGENT_REJECT");
  replay("{\"type\":\"item.completed\",\"item\":{\"type\":\"agent_message\",\"text\":\"{\\\"a\\\":1}\"}}\n");
  auto chat = runCodexChat(WithModel(Context::Background(), "gpt-5"), codex, tmp.path(), "q", nullptr);
  ASSERT_TRUE(chat);
  EXPECT_EQ((*chat)["output"], "{\"a\":1}");  // a chat answer is text, never a parsed object
  EXPECT_FALSE(chat->contains("outputs"));
  // The model has to stand before "--"; after it, Codex would take it as part of the prompt.
  EXPECT_EQ(calls().back().args, (std::vector<std::string>{"exec", "--json", "--ephemeral", "--sandbox", "read-only",
                                                           "--model", "gpt-5", "--", "q"}));
}

TEST_F(Fake, ALineOverTheLimitEndsTheRun) {
  // The first line is within the limit and the second is one byte over it, so reading fails in the
  // middle of a stream that began well.
  replay("{\"type\":\"system\"}\n" + std::string(agentproc::kMaxLine + 1, 'x') + "\n");
  auto claude_run = runClaudeStream(Context::Background(), claude, tmp.path(), "p", "", nullptr);
  ASSERT_TRUE(claude_run);
  // The same input ends differently by driver: Claude Code's gives a failed result, while the
  // Codex executor below returns an error, since it treats an unreadable stream as one.
  EXPECT_EQ((*claude_run)["status"], "failed");
  EXPECT_EQ((*claude_run)["error"], "stream line exceeded scanner buffer: bufio.Scanner: token too long");
  Codex x = driver<Codex>(codex);
  auto codex_run = x.ExecutePrompt(Context::Background(), "p", nullptr);
  ASSERT_FALSE(codex_run);
  EXPECT_EQ(codex_run.error().Message(), "bufio.Scanner: token too long");
}

TEST_F(Fake, ClaudeRunsBillTheirAccountAndAQuotaLimitsOnlyTheDefaultPayer) {
  auto active = accounts::addProfileAccount("claude", "Default");
  auto bound = accounts::addProfileAccount("claude", "Bound");
  auto codex_acct = accounts::addProfileAccount("codex", "Work");
  ASSERT_TRUE(active && bound && codex_acct);
  // Two Claude accounts exist, so one is made active; the checks below can then tell the default
  // payer from the account bound to a run.
  ASSERT_TRUE(accounts::activateAccount(active->ID));
  // A run under the active account makes it the one paying by default.
  replay("{\"type\":\"result\",\"result\":\"ok\"}\n");
  ASSERT_TRUE(runClaudeStream(Context::Background(), claude, tmp.path(), "p", "", nullptr));
  ASSERT_EQ(calls().size(), 1u);
  EXPECT_EQ(calls()[0].Env("CLAUDE_CONFIG_DIR"), active->Home);
  replay("{\"type\":\"result\",\"is_error\":true,\"result\":\"429 rate limit exceeded\"}\n");
  // Loads the account file afresh on each call, so it sees what a run has just stored. An account
  // counts as limited once its `Until` is set; an unknown id gives false.
  const auto limited = [](const std::string& id) {
    for (const auto& a : accounts::loadAccountFile().Accounts) {
      if (a.ID == id) return a.Until.has_value();
    }
    return false;
  };

  // A run with an account of its own runs under it and leaves the default
  // payer alone.
  auto own = runClaudeStream(accounts::withRunAccount(Context::Background(), *bound), claude, tmp.path(), "p", "",
                             nullptr);
  ASSERT_TRUE(own);
  EXPECT_EQ((*own)["status"], "failed");
  ASSERT_EQ(calls().size(), 2u);
  EXPECT_EQ(calls()[1].Env("CLAUDE_CONFIG_DIR"), bound->Home);
  // Neither account is marked: the active one did not pay for this run, and a run's own account is
  // not limited by its quota failure.
  EXPECT_FALSE(limited(active->ID));
  EXPECT_FALSE(limited(bound->ID));

  // Without one it runs under the active account, which the quota limits.
  auto chat = runClaudeChat(Context::Background(), claude, tmp.path(), "q", nullptr);
  ASSERT_TRUE(chat);
  ASSERT_EQ(calls().size(), 3u);
  // The chat driver picks its account in the same way as the stream driver, and the same replayed
  // quota message now marks the active account.
  EXPECT_EQ(calls()[2].Env("CLAUDE_CONFIG_DIR"), active->Home);
  EXPECT_TRUE(limited(active->ID));
  EXPECT_FALSE(limited(bound->ID));

  // An account that cannot pay for Claude Code starts nothing.
  auto wrong = runClaudeStream(accounts::withRunAccount(Context::Background(), *codex_acct), claude, tmp.path(), "p",
                               "", nullptr);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().Message(), std::string(accounts::kProviderMismatch));
  // Still three calls: the provider mismatch is found while the environment is being built, before
  // any program starts.
  EXPECT_EQ(calls().size(), 3u);
}

// Every input of the fuzz corpus (the seeds and every input that ever
// broke the target) still passes.
TEST(Fuzz, CorpusReplays) { testutil::ExpectCorpusReplays("/fuzz/corpus/agent_stream", LLVMFuzzerTestOneInput); }

}  // namespace
}  // namespace qvl::drivers
