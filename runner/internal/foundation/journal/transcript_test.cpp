#include "runner/internal/foundation/journal/transcript.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "platform/base/beneath.hpp"
#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/base/text.hpp"
#include "platform/testutil/testutil.hpp"
#include "runner/internal/foundation/journal/lines_test.hpp"

namespace qvl::journal::transcript_test {
namespace {

using namespace qvl::journal;

std::string write(const testutil::TempDir& dir, const std::vector<std::string>& lines) {
  return testing::WriteLines(dir, "t.jsonl", lines);
}

std::string user(std::string_view text) {
  return base::Marshal(base::Json::object(
      {{"type", "user"}, {"timestamp", "T"}, {"message", base::Json::object({{"role", "user"}, {"content", std::string(text)}})}}));
}

std::string assistant(std::string_view model, int64_t in, int64_t out, std::string_view text = "") {
  base::Json msg = base::Json::object({{"model", std::string(model)},
                                       {"usage", base::Json::object({{"input_tokens", in}, {"output_tokens", out}})}});
  if (!text.empty()) msg["content"] = base::Json::array({base::Json::object({{"type", "text"}, {"text", std::string(text)}})});
  return base::Marshal(base::Json::object({{"type", "assistant"}, {"message", msg}}));
}

std::string localCommand(std::string_view content) {
  return base::Marshal(base::Json::object({{"type", "system"}, {"subtype", "local_command"}, {"content", std::string(content)}}));
}

std::vector<std::string> texts(const Transcript& t) {
  std::vector<std::string> out;
  for (const auto& i : t.Items) out.push_back(i.Kind + ":" + i.Text);
  return out;
}

TEST(ReadTranscript, PagesFromAfterWithNext) {
  testutil::TempDir dir;
  const std::string path = write(dir, {user("one"), "not json", user("  "), user("two"), "", user("three"),
                                       R"({"type":"user","isSidechain":true,"message":{"role":"user","content":"side"}})",
                                       user("four"), user("five")});
  Transcript p1 = ReadTranscript(path, "claude", 0, 2);
  EXPECT_EQ(texts(p1), (std::vector<std::string>{"user:one", "user:two"}));
  EXPECT_EQ(p1.Items[1].Seq, 2);
  EXPECT_EQ(p1.Next, 2);
  Transcript p2 = ReadTranscript(path, "claude", p1.Next, 2);
  EXPECT_EQ(texts(p2), (std::vector<std::string>{"user:three", "user:four"}));
  EXPECT_EQ(p2.Next, 4);
  Transcript end = ReadTranscript(path, "claude", 5, 2);
  EXPECT_TRUE(end.Items.empty());
  EXPECT_EQ(end.Next, 5);
  EXPECT_EQ(ReadTranscript(path, "claude", -7, 0).Items.size(), 5u);
  EXPECT_FALSE(p1.ReadError);
}

TEST(ReadTranscript, ItemAndPageCutsAtUTF8Boundaries) {
  testutil::TempDir dir;
  // "é" is two bytes; 4,095 bytes of "a" put its second byte at 4,096.
  const std::string body = std::string(4095, 'a') + "é" + std::string(5903, 'b');
  base::Json use = base::Json::object({{"type", "assistant"},
                                       {"message", base::Json::object({{"content", base::Json::array({base::Json::object(
                                                                                    {{"type", "tool_use"}, {"id", "t1"}, {"name", "Bash"},
                                                                                     {"input", base::Json::object({{"z", 1}, {"a", "x"}})}})})}})}});
  base::Json result = base::Json::object(
      {{"type", "user"},
       {"message", base::Json::object({{"role", "user"},
                                       {"content", base::Json::array({base::Json::object(
                                                       {{"type", "tool_result"}, {"tool_use_id", "t1"}, {"content", body}})})}})}});
  base::Json orphan = base::Json::object(
      {{"type", "user"},
       {"message", base::Json::object({{"role", "user"},
                                       {"content", base::Json::array({base::Json::object(
                                                       {{"type", "tool_result"}, {"tool_use_id", "nope"},
                                                        {"content", base::Json::array({base::Json::object({{"text", "l1"}}),
                                                                                       base::Json::object({{"text", "l2"}})})}})})}})}});
  const std::string path = write(dir, {base::Marshal(use), base::Marshal(result), base::Marshal(orphan)});
  Transcript t = ReadTranscript(path, "claude", 0, 10);
  ASSERT_EQ(t.Items.size(), 3u);
  EXPECT_EQ(t.Items[0].Kind, "tool");
  EXPECT_EQ(t.Items[0].Tool, "Bash");
  EXPECT_EQ(t.Items[0].Text, R"({"a":"x","z":1})");
  EXPECT_EQ(t.Items[1].Tool, "Bash");
  EXPECT_EQ(t.Items[1].Text, std::string(4095, 'a') + "… [truncated " + std::to_string(body.size() - 4095) + " bytes]");
  EXPECT_EQ(t.Items[2].Tool, "");
  EXPECT_EQ(t.Items[2].Text, "l1\nl2");

  // A page stops before the item that would bring its text past 2 MiB, but
  // always takes its first item.
  std::vector<std::string> big;
  for (int i = 0; i < 40; ++i) big.push_back(user(std::string(60000, static_cast<char>('a' + i % 26))));
  const std::string many = write(dir, big);
  Transcript p = ReadTranscript(many, "claude", 0, 500);
  EXPECT_EQ(p.Items.size(), kMaxPageText / 60000);
  EXPECT_EQ(ReadTranscript(many, "claude", p.Next, 500).Items.front().Seq, p.Next + 1);

  EXPECT_EQ(CutText("aé", 2), "a… [truncated 2 bytes]");
  EXPECT_EQ(CutText("abc", 3), "abc");
  // A text that is cut is masked whole first: a token running past the cut
  // shows none of its head, and the count is of what was not shown.
  const std::string cut = CutText(std::string(4090, 'x') + " ghp_abcdefghijklmnopqrstuvwxyz0123 done", kMaxToolText);
  EXPECT_EQ(cut.find("ghp_"), std::string::npos) << cut.substr(4080);
  EXPECT_TRUE(cut.starts_with(std::string(4090, 'x') + " ")) << cut.substr(0, 10);
  EXPECT_TRUE(cut.ends_with("… [truncated 10 bytes]")) << cut.substr(4080);
}

// The model an answer names is read where it lies in the line, escaped or
// not: the same model again changes nothing, another one is reported once,
// and an answer that names none keeps the last.
TEST(ReadTranscript, AnswersNamingTheirModel) {
  testutil::TempDir dir;
  const std::string path = write(dir, {
      R"({"type":"assistant","message":{"model":"claude-a","usage":{"input_tokens":100},"content":[{"type":"text","text":"one"}]}})",
      R"({"type":"assistant","message":{"model":"claude-a","usage":{"input_tokens":200},"content":[{"type":"text","text":"two"}]}})",
      R"({"type":"assistant","message":{"model":7,"usage":{"input_tokens":300}}})",
      R"({"type":"assistant","message":{"model":"claude-\u0062[1m]","usage":{"input_tokens":400},"content":[{"type":"text","text":"three"}]}})",
      R"({"type":"assistant","message":{"model":"claude-b[1m]","usage":{"input_tokens":500}}})",
  });
  for (const Transcript& t : {ReadTranscript(path, "claude", 0, 100), ReadTranscriptWhole(path, "claude", 0, 100)}) {
    EXPECT_EQ(texts(t), (std::vector<std::string>{"assistant:one", "assistant:two", "system:Model changed to claude-b[1m]",
                                                  "assistant:three"}));
    EXPECT_EQ(t.Model, "claude-b[1m]");
    ASSERT_TRUE(t.Context);
    EXPECT_EQ(t.Context->Used, 500);
    EXPECT_EQ(t.Context->Window, 1000000);
  }
  // Read up to the answer that names no model, the window is still the
  // one of the model before.
  const std::string head = write(dir, {
      R"({"type":"assistant","message":{"model":"claude-a","usage":{"input_tokens":100}}})",
      R"({"type":"assistant","message":{"model":7,"usage":{"input_tokens":300}}})",
  });
  Transcript t = ReadTranscript(head, "claude", 0, 100);
  EXPECT_EQ(t.Model, "claude-a");
  ASSERT_TRUE(t.Context);
  EXPECT_EQ(t.Context->Window, 200000);
}

// What an answer's model name tells (a 1M window, a model of the maker's
// whose window is known) follows each change of model, and back: the
// window of each answer's context is that of its own model.
TEST(ReadTranscript, ContextWindowsFollowTheModelOfEachAnswer) {
  testutil::TempDir dir;
  const std::vector<std::pair<std::string, int64_t>> answers = {
      {"claude-a[1m]", 1000000}, {"claude-a[1m]", 1000000}, {"other-b", 0},
      {"claude-c", 200000},      {"claude-a[1m]", 1000000}, {"other-b", 0}};
  std::vector<std::string> lines;
  for (size_t i = 0; i < answers.size(); ++i) {
    lines.push_back(fmt::format(
        R"({{"type":"assistant","message":{{"model":"{}","usage":{{"input_tokens":{}}},"content":[{{"type":"text","text":"a"}}]}}}})",
        answers[i].first, 100 + i));
    const std::string path = write(dir, lines);
    for (const Transcript& t : {ReadTranscript(path, "claude", 0, 100), ReadTranscriptWhole(path, "claude", 0, 100)}) {
      ASSERT_TRUE(t.Context) << i;
      EXPECT_EQ(t.Context->Window, answers[i].second) << i << " " << answers[i].first;
      EXPECT_EQ(t.Context->Used, static_cast<int64_t>(100 + i)) << i;
      EXPECT_EQ(t.Model, answers[i].first) << i;
    }
  }
}

TEST(ReadTranscript, SlashCommandsAndModelChanges) {
  testutil::TempDir dir;
  const std::string path = write(dir, {
      assistant("claude-a", 100, 10),
      user("<command-name>/clear</command-name><command-message>clear</command-message><command-args></command-args>"),
      assistant("claude-b (default)", 150000, 0, "hi"),
      localCommand("<command-name>/model</command-name>"),
      localCommand("<local-command-stdout>Set model to `claude-c` and effort to high</local-command-stdout>"),
      assistant("claude-d", 250000, 0),
      user("<command-name>/effort</command-name><command-args> max </command-args>"),
      user("<local-command-stderr>oops</local-command-stderr>"),
      R"({"type":"attachment","attachment":{"type":"ultrathink_effort"}})",
      R"({"type":"system","subtype":"api_error","content":"  "})",
  });
  Transcript t = ReadTranscript(path, "claude", 0, 100);
  EXPECT_EQ(texts(t), (std::vector<std::string>{"system:Conversation cleared (/clear)", "system:Model changed to claude-b",
                                                "assistant:hi", "system:Model changed to claude-c",
                                                "system:Effort changed to high", "system:Effort changed to max",
                                                "system:Deeper reasoning for this turn (ultrathink)", "system:API error"}));
  EXPECT_EQ(t.Items[0].Event, "clear");
  EXPECT_EQ(t.Items[1].Event, "model");
  EXPECT_EQ(t.Items[4].Event, "effort");
  EXPECT_EQ(t.Model, "claude-d");
  ASSERT_TRUE(t.Context);
  EXPECT_EQ(t.Context->Used, 250000);
  EXPECT_EQ(t.Context->Window, 1000000);
  EXPECT_EQ(t.Context->Source, "usage");

  const std::string small = write(dir, {assistant("claude-x", 150000, 0), user("<command-name>/clear</command-name>")});
  EXPECT_FALSE(ReadTranscript(small, "claude", 0, 10).Context);
  const std::string kept = write(dir, {assistant("claude-x", 150000, 0)});
  EXPECT_EQ(ReadTranscript(kept, "claude", 0, 10).Context->Window, 200000);
  const std::string other = write(dir, {assistant("gpt-x", 150000, 0)});
  EXPECT_EQ(ReadTranscript(other, "claude", 0, 10).Context->Window, 0);
}

TEST(ReadTranscript, ModelAttachments) {
  testutil::TempDir dir;
  const std::string path = write(dir, {
      assistant("claude-a", 150000, 0),
      R"({"type":"attachment","attachment":{"type":"model","identity":{"modelId":"claude-b[1m]","marketingName":"Opus 1M context"}}})",
      localCommand("<local-command-stdout>Set model to `Sonnet (default)`</local-command-stdout>"),
      R"({"type":"attachment","attachment":{"type":"model","identity":{"modelId":"sonnet-id"}}})",
      R"({"type":"attachment","attachment":{"type":"model","identity":{"marketingName":"Haiku"}}})",
      R"({"type":"attachment","attachment":{"type":"ultra_effort_enter"}})",
      R"({"type":"attachment","attachment":{}})",
  });
  Transcript t = ReadTranscript(path, "claude", 0, 10);
  // The first naming only sets the model; the attachment right after the
  // command is the command's own report and stays silent.
  EXPECT_EQ(texts(t), (std::vector<std::string>{"system:Model changed to Sonnet", "system:Model changed to Haiku",
                                                "system:Effort changed to ultra"}));
  ASSERT_TRUE(t.Context);
  EXPECT_EQ(t.Context->Window, 1000000);
  EXPECT_EQ(t.Model, "claude-a");
}

TEST(ReadTranscript, CompactionAndTheContextTable) {
  testutil::TempDir dir;
  const std::string table =
      "<local-command-stdout>claude-x · 45.2k/200k tokens (23%)\n"
      "⛁ System prompt: 3.1k tokens (1.5%)\n"
      "⛁ System tools: 11,400 tokens\n"
      "⛶ Free space: 150k tokens\n"
      "⛝ Autocompact buffer: 45k tokens\n"
      "| Category | Tokens |\n"
      "| Messages | 1.25k | 2% |\n"
      "| messages | 9k | 2% |\n"
      "</local-command-stdout>";
  const std::string path = write(dir, {
      localCommand("<command-name>/context</command-name>"),
      localCommand(table),
      R"({"type":"system","subtype":"compact_boundary","timestamp":"T2","compactMetadata":{"trigger":"auto","preTokens":180000,"postTokens":20000}})",
      R"({"type":"system","subtype":"compact_boundary","compactMetadata":{"trigger":"manual","preTokens":0,"postTokens":0}})",
  });
  Transcript t = ReadTranscript(path, "claude", 0, 10);
  EXPECT_EQ(texts(t), (std::vector<std::string>{"system:Conversation compacted automatically: 180k to 20k tokens",
                                                "system:Conversation compacted"}));
  EXPECT_FALSE(t.Context);

  const std::string only_table = write(dir, {localCommand("<command-name>/context</command-name>"), localCommand(table)});
  Transcript c = ReadTranscript(only_table, "claude", 0, 10);
  ASSERT_TRUE(c.Context);
  EXPECT_EQ(c.Context->Source, "context");
  EXPECT_EQ(c.Context->Used, 45200);
  EXPECT_EQ(c.Context->Window, 200000);
  std::vector<std::pair<std::string, int64_t>> parts;
  for (const auto& p : c.Context->Breakdown) parts.emplace_back(p.Name, p.Tokens);
  EXPECT_EQ(parts, (std::vector<std::pair<std::string, int64_t>>{{"System prompt", 3100}, {"System tools", 11400}, {"Messages", 1250}}));

  // The breakdown rides on later usage numbers; compaction forgets it and
  // keeps the window.
  const std::string later = write(dir, {localCommand("<command-name>/context</command-name>"), localCommand(table),
                                        assistant("claude-x", 1000, 0),
                                        R"({"type":"system","subtype":"compact_boundary","timestamp":"T3","compactMetadata":{"preTokens":5,"postTokens":7}})"});
  Transcript l = ReadTranscript(later, "claude", 0, 10);
  ASSERT_TRUE(l.Context);
  EXPECT_EQ(l.Context->Used, 7);
  EXPECT_EQ(l.Context->Window, 200000);
  EXPECT_EQ(l.Context->Source, "compact");
  EXPECT_TRUE(l.Context->Breakdown.empty());
  EXPECT_EQ(l.Items.back().Text, "Conversation compacted: 5 to 7 tokens");
}

TEST(ShortTokens, Forms) {
  const std::vector<std::pair<int64_t, std::string>> cases = {
      {0, "0"}, {999, "999"}, {1000, "1k"}, {1500, "1.5k"}, {200000, "200k"}, {999999, "1000k"},
      {1000000, "1M"}, {2500000, "2.5M"}, {12340000, "12.3M"}};
  for (const auto& [n, want] : cases) EXPECT_EQ(ShortTokens(n), want) << n;
}

TEST(ReadTranscript, CodexItemsAndTokenCounts) {
  testutil::TempDir dir;
  const std::string path = write(dir, {
      R"({"type":"session_meta","payload":{"cwd":"/proj"}})",
      R"({"type":"turn_context","timestamp":"T1","payload":{"cwd":"/other","model":"gpt-a"}})",
      R"({"type":"response_item","timestamp":"T2","payload":{"type":"message","role":"user","content":[{"type":"input_text","text":"<environment_context>x</environment_context>"},{"type":"input_text","text":"# AGENTS.md"},{"type":"input_text","text":" do it "},{"type":"input_text","text":"now"}]}})",
      R"({"type":"response_item","payload":{"type":"function_call","name":"exec","call_id":"c1","arguments":"{\"cmd\":\"ls\"}"}})",
      R"({"type":"response_item","payload":{"type":"function_call_output","call_id":"c1","output":"file"}})",
      R"({"type":"response_item","payload":{"type":"local_shell_call","call_id":"c2","action":{"type":"exec","command":["ls"]}}})",
      R"({"type":"response_item","payload":{"type":"custom_tool_call_output","call_id":"c2","output":"done"}})",
      R"({"type":"response_item","payload":{"type":"message","role":"assistant","content":[{"type":"output_text","text":" ok "}]}})",
      R"({"type":"turn_context","payload":{"model":"gpt-b"}})",
      R"({"type":"compacted"})",
      R"({"type":"event_msg","timestamp":"T9","payload":{"type":"token_count","info":{"model_context_window":272000,"last_token_usage":{"input_tokens":1000,"cached_input_tokens":1200,"output_tokens":50}}}})",
      R"({"type":"event_msg","payload":{"type":"token_count","info":{"last_token_usage":{"input_tokens":0,"output_tokens":0}}}})",
  });
  Transcript t = ReadTranscript(path, "codex", 0, 50);
  EXPECT_EQ(texts(t), (std::vector<std::string>{"user:<environment_context>x</environment_context>\n\ndo it\n\nnow", "tool:{\"cmd\":\"ls\"}",
                                                "tool_result:file", "tool:{\"command\":[\"ls\"],\"type\":\"exec\"}",
                                                "tool_result:done", "assistant:ok", "system:Model changed to gpt-b",
                                                "system:Conversation compacted"}));
  EXPECT_EQ(t.Items[0].At, "T2");
  EXPECT_EQ(t.Items[2].Tool, "exec");
  EXPECT_EQ(t.Items[4].Tool, "shell");
  EXPECT_EQ(t.Project, "/proj");
  EXPECT_EQ(t.Model, "gpt-b");
  ASSERT_TRUE(t.Context);
  EXPECT_EQ(t.Context->Used, 1050);
  EXPECT_EQ(t.Context->Window, 272000);
  EXPECT_EQ(t.Context->Source, "codex");
  ASSERT_EQ(t.Context->Parts.size(), 3u);
  EXPECT_EQ(t.Context->Parts[1].Name, "New this turn");
  EXPECT_EQ(t.Context->Parts[1].Tokens, 0);
  EXPECT_EQ(base::Marshal(TranscriptContextJSON(*t.Context)),
            R"({"used":1050,"window":272000,"parts":[{"name":"Cached","tokens":1200},{"name":"New this turn","tokens":0},{"name":"Reply","tokens":50}],"source":"codex","at":"T9"})");
}

TEST(ReadTranscript, UnreadableFilesAndFifosGiveTheError) {
  testutil::TempDir dir;
  Transcript missing = ReadTranscript(dir.sub("none.jsonl"), "codex", 3, 10);
  EXPECT_TRUE(missing.ReadError);
  EXPECT_EQ(missing.Next, 3);
  EXPECT_EQ(missing.Agent, "codex");
  ASSERT_EQ(::mkfifo(dir.sub("pipe.jsonl").c_str(), 0600), 0);
  Transcript pipe = ReadTranscript(dir.sub("pipe.jsonl"), "claude", 0, 10);
  ASSERT_TRUE(pipe.ReadError);
  EXPECT_TRUE(Is(*pipe.ReadError, base::ErrNotRegular));

  // A line past the limit is passed over; the lines around it count.
  const std::string path = write(dir, {user("before"), user(std::string(kMaxTranscriptLine, 'x')), user("after")});
  EXPECT_EQ(texts(ReadTranscript(path, "claude", 0, 10)), (std::vector<std::string>{"user:before", "user:after"}));
}

}  // namespace
}  // namespace qvl::journal::transcript_test

namespace qvl::journal::transcript_test {
namespace {

// Reads of one file again and again, as a stream does while the file
// grows, give what a first read of the same bytes under a new name gives.
TEST(ReadTranscript, LaterReadsOfAGrowingFileMatchAFirstRead) {
  testutil::TempDir dir("resume");
  const std::string path = dir.sub("grow.jsonl");
  int copies = 0;
  const auto same = [&](int64_t after, int limit) {
    const std::string copy = dir.sub("copy-" + std::to_string(++copies) + ".jsonl");
    ASSERT_TRUE(base::WriteFileAtomic(copy, base::ReadFile(path).value_or(""), 0600));
    const Transcript want = ReadTranscript(copy, "claude", after, limit);
    const Transcript got = ReadTranscript(path, "claude", after, limit);
    ASSERT_EQ(got.Items.size(), want.Items.size()) << "after " << after;
    for (size_t i = 0; i < got.Items.size(); ++i) {
      EXPECT_EQ(got.Items[i].Seq, want.Items[i].Seq);
      EXPECT_EQ(got.Items[i].Text, want.Items[i].Text);
    }
    EXPECT_EQ(got.Next, want.Next) << "after " << after;
    EXPECT_EQ(got.Model, want.Model) << "after " << after;
    ASSERT_EQ(got.Context.has_value(), want.Context.has_value());
    if (got.Context) {
      EXPECT_EQ(got.Context->Used, want.Context->Used) << "after " << after;
    }
    EXPECT_EQ(got.Project, want.Project);
  };
  const auto append = [&](std::string_view text) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fd);
  };
  std::string text = base::Marshal(base::Json::object({{"type", "user"},
                                                       {"cwd", "/work/app"},
                                                       {"message", base::Json::object({{"content", "first"}})}})) +
                     "\n";
  for (int i = 0; i < 3000; ++i) {
    text += user("ask " + std::to_string(i)) + "\n";
    text += assistant(i < 1500 ? "model-a" : "model-b", i, 1, "answer " + std::to_string(i)) + "\n";
  }
  ASSERT_TRUE(base::WriteFileAtomic(path, text, 0600));
  // Page after page, and the whole file's model and context on each.
  for (int64_t after = 0; after < 6001; after += 500) same(after, 500);
  same(0, 10);
  same(5990, 500);
  // Lines added, the last one not yet whole; then whole.
  const std::string late = user("late question");
  append(assistant("model-c", 9, 9, "late answer") + "\n" + late.substr(0, 20));
  same(6001, 500);
  same(6000, 500);
  append(late.substr(20) + "\n");
  same(6002, 500);
  same(4000, 50);
  // The same file written anew in place.
  const std::string prefix = user("a new beginning") + "\n" + assistant("model-z", 1, 2, "fresh") + "\n";
  {
    const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const std::string other = prefix + text;
    ASSERT_EQ(::write(fd, other.data(), other.size()), static_cast<ssize_t>(other.size()));
    ::close(fd);
  }
  same(0, 5);
  same(6002, 500);
  // Written anew with the same beginning, a long line more in the middle,
  // and more after it.
  {
    const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    std::string longer =
        prefix + base::ReplaceAll(text, user("ask 100"), user("ask 100") + "\n" + user(std::string(20000, 'x'))) + text;
    ASSERT_EQ(::write(fd, longer.data(), longer.size()), static_cast<ssize_t>(longer.size()));
    ::close(fd);
  }
  same(6002, 500);
  same(1, 5);
  same(12000, 500);
}

}  // namespace
}  // namespace qvl::journal::transcript_test

namespace qvl::journal::transcript_test {
namespace {

// Everything a page says, in one text, to compare two reads by.
std::string pageText(const Transcript& t) {
  base::Json items = base::Json::array();
  for (const auto& i : t.Items) items.push_back(TranscriptItemJSON(i));
  return base::Marshal(base::Json::object({{"items", items},
                                           {"next", t.Next},
                                           {"agent", t.Agent},
                                           {"model", t.Model},
                                           {"project", t.Project},
                                           {"context", t.Context ? TranscriptContextJSON(*t.Context) : base::Json()},
                                           {"error", t.ReadError.has_value()}}));
}

// Lines of every kind a reader meets, read lazily or left to the full
// decoder: items of each kind, lines that change only the state, lines
// that are skipped, bad JSON, JSON that is no object, escapes, surrogates,
// deep nesting, numbers past the lazy reader's forms, repeated keys.
std::vector<std::string> mixedClaudeLines(int round) {
  const std::string n = std::to_string(round);
  return {
      R"({"type":"user","cwd":"/work/app","timestamp":"T)" + n + R"(","message":{"role":"user","content":"ask )" + n + R"("}})",
      R"({"type":"user","message":{"content":"  \t\n "}})",
      R"({"type":"user","message":{"content":"<system-reminder>hidden</system-reminder>"}})",
      R"({"type":"user","message":{"content":"caf\u00e9 \"quoted\" \\ back\/slash \ud83d\ude00 lone \ud800 end"}})",
      R"({"type":"user","message":{"content":"caf)" "\xc3\xa9" " and bad " "\xff\xfe" R"( bytes"}})",
      R"({"type":"user","isMeta":true,"message":{"content":"meta"}})",
      R"({"type":"user","isCompactSummary":true,"message":{"content":"summary"}})",
      R"({"type":"user","isSidechain":true,"message":{"content":"side"}})",
      R"({"type":"user","message":{"content":[{"type":"text","text":"block )" + n + R"("},{"type":"image"},7,{"type":"tool_result","tool_use_id":"id)" + n + R"(","content":[{"type":"text","text":"out"},{"text":""},{"text":"more"}]}]}})",
      R"({"type":"user","message":{"content":"<command-name>/model</command-name><command-args></command-args>"}})",
      R"({"type":"user","message":{"content":"<local-command-stdout>Set model to `claude-x[1m] (default)` and effort high</local-command-stdout>"}})",
      R"({"type":"user","message":{"content":"<command-name>/effort</command-name><command-args>max</command-args>"}})",
      R"({"type":"user","message":{"content":"<command-name>/context</command-name>"}})",
      R"({"type":"user","message":{"content":"<local-command-stdout>12.5k/200k tokens (6%)\n| Category | Tokens |\n| System prompt | 3k |\n| Messages | 9.5k |\nFree space: 187k tokens</local-command-stdout>"}})",
      R"({"type":"user","message":{"content":"<command-name>/context</command-name>"}})",
      R"({"type":"user","message":{"content":"<local-command-stdout>| System prompt | 9000000000000000000 |\n| Messages | 9000000000000000000 |</local-command-stdout>"}})",
      R"({"type":"system","subtype":"local_command","content":"<command-name>/clear</command-name>"})",
      R"({"type":"system","subtype":"compact_boundary","compactMetadata":{"preTokens":150000,"postTokens":12000,"trigger":"auto"}})",
      R"({"type":"system","subtype":"api_error","content":"  "})",
      R"({"type":"system","subtype":"api_error","content":"overloaded"})",
      R"({"type":"assistant","timestamp":"A)" + n + R"(","message":{"model":"claude-a","usage":{"input_tokens":1200,"cache_read_input_tokens":3e2,"cache_creation_input_tokens":1.5,"output_tokens":-4},"content":[{"type":"text","text":" answer )" + n + R"( "},{"type":"tool_use","id":"id)" + n + R"(","name":"Bash","input":{"z":1,"a":[true,null,"x"]}},{"type":"tool_use","id":"e","name":"Nil","input":null},{"type":"tool_use","id":"s","name":"Empty","input":""},{"type":"tool_use","id":"w","name":"Space","input":" "},{"type":"tool_use","name":"Missing"}]}})",
      R"({"type":"assistant","message":{"model":"<synthetic>","content":[{"type":"text","text":"synthetic"}]}})",
      R"({"type":"assistant","message":{"model":"claude-b","usage":{"input_tokens":123456789012345678901234,"output_tokens":1e400}}})",
      R"({"type":"assistant","message":{"model":"claude-b","usage":{"input_tokens":99999999999999999999,"output_tokens":0.000000000000000000000000001}}})",
      R"({"type":"attachment","attachment":{"type":"ultrathink_effort"}})",
      R"({"type":"attachment","attachment":{"type":"ultra_effort_enter"}})",
      R"j({"type":"attachment","attachment":{"type":"model","identity":{"modelId":"claude-c[1m]","marketingName":"Claude C (1M context)"}}})j",
      R"({"type":"attachment","attachment":{}})",
      R"({"type":"user","type":"assistant","message":{"model":"dup","content":[{"type":"text","text":"repeated key"}]}})",
      R"({"t\u0079pe":"user","message":{"content":"escaped key"}})",
      "{\"typ\xc3\xa9\":\"user\",\"type\":\"user\",\"message\":{\"content\":\"non-ASCII key\"}}",
      R"({"type":"user","message":{"content":"deep"},"x":)" + std::string(80, '[') + std::string(80, ']') + "}",
      R"({"type":"user","message":{"content":"bad json")",
      R"({"type":"user","message":{"content":"trailing"}} x)",
      R"({"type":"user","message":{"content":"ctrl)" "\x01" R"("}})",
      R"({"type":"user","message":{"content":"bad escape \q"}})",
      R"(["type","user"])",
      R"("just a string")",
      "42",
      "",
      "   ",
      R"({"type":"user","message":{"content":"crlf"}})" "\r",
      R"(  {"type" : "user" , "message" : { "content" : "spaced" } }  )",
      R"({"type":"user","message":{"content":-0}})",
      R"({"type":"user","message":{"content":"x","n":01}})",
  };
}

std::vector<std::string> mixedCodexLines(int round) {
  const std::string n = std::to_string(round);
  return {
      R"({"type":"session_meta","payload":{"cwd":"/work/codex","id":"s"}})",
      R"({"type":"turn_context","payload":{"cwd":"/other","model":"gpt-)" + std::to_string(round % 3) + R"("}})",
      R"({"type":"response_item","timestamp":"C)" + n + R"(","payload":{"type":"message","role":"user","content":[{"type":"input_text","text":"ask )" + n + R"("},{"type":"input_text","text":"# AGENTS.md rules"}]}})",
      R"({"type":"response_item","payload":{"type":"message","role":"assistant","content":[{"type":"output_text","text":" done "},{"type":"input_text","text":"not mine"}]}})",
      R"({"type":"response_item","payload":{"type":"message","role":"developer","content":[{"type":"input_text","text":"dev"}]}})",
      R"({"type":"response_item","payload":{"type":"function_call","name":"shell","arguments":"{\"cmd\":[\"ls\"]}","call_id":"c)" + n + R"("}})",
      R"({"type":"response_item","payload":{"type":"custom_tool_call","name":"patch","input":"*** Begin","call_id":"p"}})",
      R"({"type":"response_item","payload":{"type":"local_shell_call","action":{"command":["ls","-la"]},"call_id":"l"}})",
      R"({"type":"response_item","payload":{"type":"local_shell_call","call_id":"m"}})",
      R"({"type":"response_item","payload":{"type":"function_call_output","call_id":"c)" + n + R"(","output":"files"}})",
      R"({"type":"response_item","payload":{"type":"custom_tool_call_output","call_id":"p","output":[{"text":"patched"}]}})",
      R"({"type":"event_msg","payload":{"type":"token_count","info":{"last_token_usage":{"input_tokens":900,"cached_input_tokens":300,"output_tokens":100},"model_context_window":272000}}})",
      R"({"type":"event_msg","payload":{"type":"token_count","info":{"last_token_usage":{"input_tokens":0,"output_tokens":0}}}})",
      R"({"type":"event_msg","payload":{"type":"token_count","info":null}})",
      R"({"type":"event_msg","payload":{"type":"token_count","info":{"last_token_usage":{"input_tokens":-9223372036854775808,"cached_input_tokens":9223372036854775807,"output_tokens":-1}}}})",
      R"({"type":"event_msg","payload":{"type":"token_count","info":{"last_token_usage":{"input_tokens":9223372036854775807,"output_tokens":9223372036854775807}}}})",
      R"({"type":"compacted","payload":{}})",
      R"({"type":"response_item","payload":{"type":"message","role":"user","content":[{"type":"input_text","text":"bad \x"}]}})",
      R"({"type":"response_item","payload":{"type":"message","role":"user","content":[{"type":"input_text","text":"\u0000nul"}]}})",
  };
}

// The lazy first read and every later read give the pages a whole decode
// of every line gives, over lines of every kind, an over-long one, one
// longer than a worker reading ahead holds and a last line without its
// line feed among them; the Claude Code file is long enough to be read
// ahead.
TEST(ReadTranscript, LazyReadsMatchTheWholeDecode) {
  testutil::TempDir dir("lazy");
  for (std::string_view agent : {"claude", "codex"}) {
    std::string text;
    const bool codex = agent == "codex";
    for (int round = 0; round < (codex ? 130 : 60); ++round) {
      for (const auto& l : codex ? mixedCodexLines(round) : mixedClaudeLines(round)) text += l + "\n";
      if (round == 30 && !codex) text += user(std::string(kMaxTranscriptLine + 10, 'x')) + "\n";
      if (round == 40 && !codex) text += user(std::string((size_t{3} << 19) + 3, 'y')) + "\n";
    }
    text += agent == "codex" ? R"({"type":"compacted","payload":{}})" : user("torn");
    const std::string path = dir.sub(std::string(agent) + ".jsonl");
    ASSERT_TRUE(base::WriteFileAtomic(path, text, 0600));
    // The whole decode of a page, made once: the file does not change.
    std::map<std::pair<int64_t, int>, Transcript> decoded;
    const auto whole = [&](int64_t after, int limit) -> const Transcript& {
      auto it = decoded.find({after, limit});
      if (it == decoded.end()) {
        it = decoded.try_emplace({after, limit}, ReadTranscriptWhole(path, agent, after, limit)).first;
      }
      return it->second;
    };
    const Transcript& all = whole(0, 500);
    ASSERT_GT(all.Items.size(), 100u) << agent;
    int64_t items = 0;
    for (int64_t after = 0;; after += 500) {
      const Transcript& page = whole(after, 500);
      if (page.Items.empty()) break;
      items = page.Next;
    }
    ASSERT_GT(items, 1100) << agent;  // past the first kept mark
    for (int limit : {1, 500}) {
      for (int64_t after : {int64_t{0}, int64_t{2}, int64_t{333}, int64_t{1024}, int64_t{1025}, items - 3, items + 5}) {
        const Transcript& want = whole(after, limit);
        ForgetTranscriptReads();
        EXPECT_EQ(pageText(ReadTranscript(path, agent, after, limit)), pageText(want))
            << agent << " first read after " << after << " limit " << limit;
        EXPECT_EQ(pageText(ReadTranscript(path, agent, after, limit)), pageText(want))
            << agent << " read again after " << after << " limit " << limit;
      }
    }
    // A client reading page after page from the start.
    ForgetTranscriptReads();
    for (int64_t after = 0; after <= items; after += 250) {
      EXPECT_EQ(pageText(ReadTranscript(path, agent, after, 250)), pageText(whole(after, 250)))
          << agent << " paging after " << after;
    }
  }
}

}  // namespace
}  // namespace qvl::journal::transcript_test
