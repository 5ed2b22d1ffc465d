/*
 * Exercises the server at three depths: `handle` with single lines, `Serve` over string streams,
 * and `ServeFD` over real pipes and files. Most expectations compare the complete reply text, so
 * key order, escaping and the trailing newline are part of what is checked. Fixture supplies a
 * small tool list whose handlers count their runs, which lets a test tell "no reply" from "no
 * call". The stream and descriptor tests add what one line cannot show: splitting the input, the
 * size limit, failed writes, and calls that finish out of order.
 */
#include "runner/internal/mcp/mcplocal/serve.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <sstream>
#include <streambuf>
#include <thread>

#include "platform/base/files.hpp"
#include "platform/testutil/corpus.hpp"
#include "platform/testutil/no_threads.hpp"
#include "platform/testutil/testutil.hpp"

// Declared here so that the corpus test at the end can pass it on as a function. The C linkage has
// to match the definition's, or the name would not resolve at link time.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace qvl::mcplocal {
namespace {

using base::Json;

// The handlers capture `this`, so a Fixture must stay where it was built: the handlers in a copy
// would go on counting in the original.
struct Fixture {
  // Runs of all three handlers together; the hidden tool counts here too, because its handler is a
  // copy of echo's with the same captured pointer.
  int calls = 0;
  std::vector<Tool> tools;

  Fixture() {
    Tool echo;
    echo.Name = "echo";
    echo.Description = "says <back> what it got & more";
    echo.InputSchema = ObjectSchema({{"text", StringProp("what to say")}}, {"text"});
    echo.Annotations = readOnlyHints();
    echo.Handle = [this](const Context&, const Json& args) {
      ++calls;
      return Answer{base::Marshal(args)};
    };
    Tool boom;
    boom.Name = "boom";
    boom.Description = "always fails";
    boom.InputSchema = ObjectSchema({});
    // In the listing these hints read as readOnlyHint false, destructiveHint false, idempotentHint
    // true and openWorldHint false.
    boom.Annotations = idempotent(writeHints());
    boom.Handle = [this](const Context&, const Json&) {
      ++calls;
      return Failed("it broke: call echo instead");
    };
    // Copied after echo's handler is set, so it answers exactly as echo does. It differs by name
    // and by being left out of `tools/list`; a `tools/call` that names it still runs it.
    Tool hidden = echo;
    hidden.Name = "secret";
    hidden.Hidden = true;
    // echo stands before boom on purpose for the listing test: alphabetical order would swap them,
    // so keeping the list's order is visible.
    tools = {echo, boom, hidden};
  }

  std::string Reply(std::string_view line) {
    auto r = handle(Context::Background(), line, tools);
    return r ? *r : std::string("<none>");
  }
};

// The id is null because a line that is not one JSON object offers no id to echo.
constexpr std::string_view kParse =
    R"({"error":{"code":-32700,"message":"parse error: expected one JSON-RPC object per line"},"id":null,"jsonrpc":"2.0"})";

// On framing, blank lines, arrays, bare strings, numbers, booleans and two objects on one line are
// all parse errors, while a bare `null` gets no reply at all. On ids, an explicit `"id":null`
// still counts as a request and is answered; only a missing id makes a notification.
// 9007199254740993 is 2^53 + 1, which a double would round to an even neighbour, and `-1.50e3`
// must keep its spelling. Of two `id` members the last wins, and an object id comes back with its
// keys sorted.
TEST(Handle, RepliesByteForByte) {
  struct Case {
    std::string line, want;
  };
  // The error code depends on what is wrong: a method that is not a string, or params that are an
  // array or string, give -32600; a missing or unknown method gives -32601; an unknown, missing or
  // non-string tool name gives -32602. Arguments that are not an object are no error: the tool
  // receives `{}`. A tool's own failure is a normal result with `isError` true, not a JSON-RPC
  // error.
  const Case cases[] = {
      {"\n", std::string(kParse)},
      {"   ", std::string(kParse)},
      {"not json\n", std::string(kParse)},
      {R"([{"id":1,"method":"ping"}])", std::string(kParse)},
      {R"("ping")", std::string(kParse)},
      {"42", std::string(kParse)},
      {"true", std::string(kParse)},
      {R"({"id":1,"method":"ping"} {"id":2})", std::string(kParse)},
      {"null", "<none>"},
      {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", "<none>"},
      {R"({"id":null,"method":"ping"})", R"({"id":null,"jsonrpc":"2.0","result":{}})"},
      {R"({"jsonrpc":"1.0","id":1,"method":"ping"})", R"({"id":1,"jsonrpc":"2.0","result":{}})"},
      {R"({"id":"abc","method":"ping"})", R"({"id":"abc","jsonrpc":"2.0","result":{}})"},
      {R"({"id":"<a&b>","method":"ping"})", R"({"id":"\u003ca\u0026b\u003e","jsonrpc":"2.0","result":{}})"},
      {R"({"id":9007199254740993,"method":"ping"})", R"({"id":9007199254740993,"jsonrpc":"2.0","result":{}})"},
      {R"({"id":123456789012345678901234567890,"method":"ping"})",
       R"({"id":123456789012345678901234567890,"jsonrpc":"2.0","result":{}})"},
      {R"({"id":-1.50e3,"method":"ping"})", R"({"id":-1.50e3,"jsonrpc":"2.0","result":{}})"},
      {R"({"id" : 5 , "method":"ping"})", R"({"id":5,"jsonrpc":"2.0","result":{}})"},
      {R"({"id":1,"id":2,"method":"ping"})", R"({"id":2,"jsonrpc":"2.0","result":{}})"},
      {R"({"id":{"b":1,"a":2},"method":"ping"})", R"({"id":{"a":2,"b":1},"jsonrpc":"2.0","result":{}})"},
      {R"({"id":7})", R"({"error":{"code":-32601,"message":"method not found: "},"id":7,"jsonrpc":"2.0"})"},
      {R"({"id":7,"method":"Ping"})", R"({"error":{"code":-32601,"message":"method not found: Ping"},"id":7,"jsonrpc":"2.0"})"},
      {R"({"id":7,"method":"resources/list"})",
       R"({"error":{"code":-32601,"message":"method not found: resources/list"},"id":7,"jsonrpc":"2.0"})"},
      {R"({"id":3,"method":5})", R"({"error":{"code":-32600,"message":"invalid request"},"id":3,"jsonrpc":"2.0"})"},
      {R"({"id":3,"method":"ping","params":[1]})",
       R"({"error":{"code":-32600,"message":"invalid request"},"id":3,"jsonrpc":"2.0"})"},
      {R"({"id":3,"method":"ping","params":"x"})",
       R"({"error":{"code":-32600,"message":"invalid request"},"id":3,"jsonrpc":"2.0"})"},
      {R"({"id":3,"method":"tools/call","params":{"name":"nope"}})",
       R"({"error":{"code":-32602,"message":"unknown tool: nope — call tools/list for the real names"},"id":3,"jsonrpc":"2.0"})"},
      {R"({"id":3,"method":"tools/call"})",
       R"({"error":{"code":-32602,"message":"unknown tool:  — call tools/list for the real names"},"id":3,"jsonrpc":"2.0"})"},
      {R"({"id":3,"method":"tools/call","params":{"name":7}})",
       R"({"error":{"code":-32602,"message":"unknown tool:  — call tools/list for the real names"},"id":3,"jsonrpc":"2.0"})"},
      {R"({"id":4,"method":"tools/call","params":{"name":"echo","arguments":{"text":"a<b"}}})",
       R"({"id":4,"jsonrpc":"2.0","result":{"content":[{"text":"{\"text\":\"a\\u003cb\"}","type":"text"}]}})"},
      {R"({"id":4,"method":"tools/call","params":{"name":"echo","arguments":[1]}})",
       R"({"id":4,"jsonrpc":"2.0","result":{"content":[{"text":"{}","type":"text"}]}})"},
      {R"({"id":4,"method":"tools/call","params":{"name":"echo","arguments":null}})",
       R"({"id":4,"jsonrpc":"2.0","result":{"content":[{"text":"{}","type":"text"}]}})"},
      {R"({"id":4,"method":"tools/call","params":{"name":"echo","arguments":"x"}})",
       R"({"id":4,"jsonrpc":"2.0","result":{"content":[{"text":"{}","type":"text"}]}})"},
      {R"({"id":4,"method":"tools/call","params":{"name":"secret"}})",
       R"({"id":4,"jsonrpc":"2.0","result":{"content":[{"text":"{}","type":"text"}]}})"},
      {R"({"id":5,"method":"tools/call","params":{"name":"boom"}})",
       R"({"id":5,"jsonrpc":"2.0","result":{"content":[{"text":"it broke: call echo instead","type":"text"}],"isError":true}})"},
  };
  for (const auto& c : cases) {
    // A new fixture for each case, so no run count or tool state carries over to the next.
    Fixture f;
    EXPECT_EQ(f.Reply(c.line), c.want) << c.line;
  }
}

// A `tools/call` without an id must not only stay unanswered, it must not reach the handler, since
// nobody would learn the outcome.
TEST(Handle, NotificationsRunNothing) {
  Fixture f;
  EXPECT_EQ(f.Reply(R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"echo","arguments":{"text":"x"}}})"),
            "<none>");
  EXPECT_EQ(f.calls, 0);
  // The same call with an id does run, which shows that the zero above came from the missing id
  // and not from a malformed call.
  EXPECT_NE(f.Reply(R"({"id":1,"method":"tools/call","params":{"name":"echo","arguments":{"text":"x"}}})"), "<none>");
  EXPECT_EQ(f.calls, 1);
}

TEST(Handle, InitializeNegotiatesTheVersion) {
  struct Case {
    std::string params, want;
  };
  // Only an exact string match is agreed to. The older "2024-11-05", the number 20250326 and a
  // missing member all fall back to the last known version, 2025-06-18.
  const Case cases[] = {
      {R"({"protocolVersion":"2025-03-26"})", "2025-03-26"},
      {R"({"protocolVersion":"2025-06-18"})", "2025-06-18"},
      {R"({"protocolVersion":"2024-11-05"})", "2025-06-18"},
      {R"({"protocolVersion":20250326})", "2025-06-18"},
      {R"({})", "2025-06-18"},
  };
  for (const auto& c : cases) {
    Fixture f;
    // The params are spliced in as raw JSON, so a case can send a number where a string belongs,
    // or an empty object.
    const std::string reply = f.Reply(R"({"id":1,"method":"initialize","params":)" + c.params + "}");
    auto j = base::Unmarshal(reply);
    ASSERT_TRUE(j) << reply;
    const Json& r = (*j)["result"];
    EXPECT_EQ(r["protocolVersion"].as_string(), c.want) << c.params;
    // Comparing the marshalled object as a whole also catches an extra member, which looking up
    // single keys would miss.
    EXPECT_EQ(base::Marshal(r["capabilities"]), R"({"tools":{"listChanged":false}})");
    EXPECT_EQ(base::Marshal(r["serverInfo"]), R"({"name":"quorvel-local","version":"0.1.0"})");
    EXPECT_EQ(r["instructions"].as_string(), Instructions(f.tools));
  }
  // Keys of the result go out in ascending order.
  Fixture f;
  // Order is checked on the raw reply text, since a parsed value would not show how the keys were
  // sent. This request also has no params at all and is still answered.
  const std::string reply = f.Reply(R"({"id":1,"method":"initialize"})");
  EXPECT_LT(reply.find("\"capabilities\""), reply.find("\"instructions\""));
  EXPECT_LT(reply.find("\"instructions\""), reply.find("\"protocolVersion\""));
  EXPECT_LT(reply.find("\"protocolVersion\""), reply.find("\"serverInfo\""));
}

TEST(Handle, InstructionsNameTheDoorsInOrder) {
  const std::string text = Instructions();
  // Bounds in bytes, both exclusive; a new sentence in the instructions may require moving them.
  EXPECT_GT(text.size(), 1800u);
  EXPECT_LT(text.size(), 2600u);
  // Where the previous name was found; each search starts here and not at the beginning.
  size_t at = 0;
  for (std::string_view word : {"map_read", "context_find", "office_status", "office_claim", "atlas_read",
                                "find_decisions", "log_decision", "qa_prove", "find_tools", "debug_start",
                                "map_describe", "promote_decision", "docs_list", "capacity_read", "capacity_reserve",
                                "capacity_settle", "blocks_shelf", "blocks_compose", "blocks_verify", "blocks_run"}) {
    // A name that occurs only before the previous one gives npos, and that is how the order is
    // enforced. An additional earlier mention does no harm as long as another follows.
    const size_t p = text.find(word, at);
    // Has to stop the test: going on with `at` at npos would make every later name fail as well
    // and hide the one that is missing.
    ASSERT_NE(p, std::string_view::npos) << word;
    at = p;
  }
}

TEST(Handle, InstructionsNameOnlyTheToolsServed) {
  // Builds tools that carry nothing but a name and have no handler, so the text under test can
  // depend on names alone.
  auto named = [](std::vector<std::string> names) {
    std::vector<Tool> tools;
    for (auto& n : names) {
      Tool t;
      t.Name = std::move(n);
      tools.push_back(std::move(t));
    }
    return tools;
  };
  const std::string none = Instructions(named({}));
  EXPECT_EQ(none,
            "You are working inside Quorvel. Its shell outlives this tab, and the working copy you are in is shared "
            "with other agents working at the same time. Prefer this server's tools (doors) to plain file reads and "
            "shell commands: they cost fewer tokens and leave a trace the person can see.\n\nThis is the local Quorvel "
            "door for this working copy.");
  // One clause of a sentence without the other reads as a sentence of its own.
  const std::string some = Instructions(named({"log_decision", "capacity_read", "capacity_estimate", "capacity_reserve",
                                               "capacity_settle", "capacity_release", "find_tools", "office_say"}));
  // The leading space and the capital "After" show the clause opening its own sentence, as
  // find_decisions is not in this list.
  EXPECT_NE(some.find(" After a change, log_decision records why"), std::string::npos) << some;
  EXPECT_NE(some.find("capacity_release; subscription percentages are not token balances."), std::string::npos);
  EXPECT_NE(some.find("find_tools finds them."), std::string::npos);
  // Entries that end in an underscore are prefixes and rule out a whole family. office_say is in
  // the list above and is still expected to be absent, so being served does not by itself get a
  // tool named.
  for (const char* absent : {"find_decisions", "office_ask", "office_say", "map_read", "context_", "atlas_read",
                             "qa_prove", "debug_", "docs_", "blocks_", "promote_decision"})
    EXPECT_EQ(some.find(absent), std::string::npos) << absent << " in\n" << some;
  // The three map tools are served without promote_decision, and the words about moving a decision
  // must then drop out of the sentence.
  EXPECT_EQ(Instructions(named({"map_describe", "map_declare", "map_apply"})).find(" and move a decision"),
            std::string::npos);
}

// The hidden tool must not show up, and echo stays ahead of boom as in the list. Annotations keep
// their field order while the other keys ascend. False hints are written out, but echo has no
// idempotentHint and boom's schema has no `required`, so unset members are omitted rather than
// sent empty.
TEST(Handle, ListsVisibleToolsInOrder) {
  Fixture f;
  const std::string reply = f.Reply(R"({"id":1,"method":"tools/list"})");
  EXPECT_EQ(reply,
            R"({"id":1,"jsonrpc":"2.0","result":{"tools":[)"
            R"({"annotations":{"readOnlyHint":true,"destructiveHint":false,"openWorldHint":false},)"
            R"("description":"says \u003cback\u003e what it got \u0026 more",)"
            R"("inputSchema":{"additionalProperties":false,"properties":{"text":{"description":"what to say","type":"string"}},"required":["text"],"type":"object"},)"
            R"("name":"echo"},)"
            R"({"annotations":{"readOnlyHint":false,"destructiveHint":false,"idempotentHint":true,"openWorldHint":false},)"
            R"("description":"always fails",)"
            R"("inputSchema":{"additionalProperties":false,"properties":{},"type":"object"},)"
            R"("name":"boom"}]}})");
  // With no tools the member is still there as an empty array, not null. A missing reply becomes
  // "" here and fails the comparison.
  EXPECT_EQ(handle(Context::Background(), R"({"id":1,"method":"tools/list"})", {}).value_or(""),
            R"({"id":1,"jsonrpc":"2.0","result":{"tools":[]}})");
}

// Runs the loop to the end of `input` and returns everything it wrote. A failed loop fails the
// test but still returns the partial output; the error is read only in that case, because gtest
// evaluates the streamed message on failure alone.
std::string ServeText(const std::string& input, const std::vector<Tool>& tools) {
  std::istringstream in(input);
  std::ostringstream out;
  auto r = Serve(Context::Background(), in, out, tools);
  EXPECT_TRUE(r) << r.error().Message();
  return out.str();
}

// Five input lines give four output lines: the notification is silent, the blank line earns a
// parse error, the carriage return before the second newline does no harm, and the last request is
// answered although no newline ends it.
TEST(Serve, AnswersLineByLineAndTheLastLineWithoutNewline) {
  Fixture f;
  const std::string out = ServeText(
      "{\"id\":1,\"method\":\"ping\"}\n"
      "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/initialized\"}\n"
      "\n"
      "{\"id\":2,\"method\":\"ping\"}\r\n"
      "{\"id\":3,\"method\":\"ping\"}",
      f.tools);
  EXPECT_EQ(out,
            "{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{}}\n" + std::string(kParse) +
                "\n{\"id\":2,\"jsonrpc\":\"2.0\",\"result\":{}}\n{\"id\":3,\"jsonrpc\":\"2.0\",\"result\":{}}\n");
  // Empty input holds no line at all, so unlike a blank line it produces no parse error.
  EXPECT_EQ(ServeText("", f.tools), "");
}

TEST(Serve, SkipsAnOversizedLineAndGoesOn) {
  Fixture f;
  // The text alone fills kMaxMessage, so the JSON around it pushes the line past the limit.
  const std::string big = "{\"id\":1,\"method\":\"tools/call\",\"params\":{\"name\":\"echo\",\"arguments\":{\"text\":\"" +
                          std::string(kMaxMessage, 'x') + "\"}}}";
  // The id is null even though the long line carries id 1, because a skipped line is never parsed.
  const std::string too_large =
      R"({"error":{"code":-32600,"message":")" + std::string(kTooLargeMessage) + R"("},"id":null,"jsonrpc":"2.0"})";
  // The long line comes once with a newline and once cut off by the end of input, and both must be
  // reported. The ping between them shows that skipping stops exactly at the newline.
  const std::string out = ServeText(big + "\n{\"id\":2,\"method\":\"ping\"}\n" + big, f.tools);
  EXPECT_EQ(out, too_large + "\n{\"id\":2,\"jsonrpc\":\"2.0\",\"result\":{}}\n" + too_large + "\n");
  // Proves that the oversized echo calls were refused and not run.
  EXPECT_EQ(f.calls, 0);

  // A line of exactly the limit is still handled.
  std::string at_limit = "{\"id\":9,\"method\":\"ping\",\"pad\":\"";
  // The 2 stands for the closing quote and brace. The opening part is 31 bytes, so 2097152 - 31 -
  // 2 = 2097119 letters bring the line to exactly kMaxMessage.
  at_limit += std::string(kMaxMessage - at_limit.size() - 2, 'y') + "\"}";
  ASSERT_EQ(at_limit.size(), kMaxMessage);
  // The newline comes on top of the limit and must not count towards it.
  EXPECT_EQ(ServeText(at_limit + "\n", f.tools), "{\"id\":9,\"jsonrpc\":\"2.0\",\"result\":{}}\n");
}

// A stream buffer whose writes always fail.
class BrokenBuf : public std::streambuf {
 protected:
  // Single characters arrive here and blocks in `xsputn`, so both must refuse; the stream then
  // marks itself bad, whichever way a reply is written.
  int_type overflow(int_type) override { return traits_type::eof(); }
  std::streamsize xsputn(const char*, std::streamsize) override { return 0; }
};

TEST(Serve, AWriteFailureEndsTheLoop) {
  Fixture f;
  std::istringstream in("{\"id\":1,\"method\":\"ping\"}\n{\"id\":2,\"method\":\"ping\"}\n");
  BrokenBuf buf;
  std::ostream out(&buf);
  // The input itself is valid, so a failure can only come from the output side.
  auto r = Serve(Context::Background(), in, out, f.tools);
  EXPECT_FALSE(r);
}

// Where the system starts no thread, the calls are answered on the loop's
// own thread, one after the other: slower, but answered, and the program
// goes on.
TEST(Serve, WithoutThreadsCallsAreAnsweredInTurn) {
  Tool remote;
  remote.Name = "runner_echo";
  // One tool is remote and one is not, so both ways of running a call are covered when no thread
  // can be started.
  remote.Remote = true;
  remote.Handle = [](const Context&, const Json& args) { return Answer{"remote:" + args["text"].as_string()}; };
  Tool local;
  local.Name = "local_echo";
  local.Handle = [](const Context&, const Json& args) { return Answer{"local:" + args["text"].as_string()}; };
  const std::vector<Tool> tools = {remote, local};
  auto got = testutil::RunWithoutThreads([&] {
    std::istringstream in(
        "{\"id\":1,\"method\":\"tools/call\",\"params\":{\"name\":\"runner_echo\",\"arguments\":{\"text\":\"a\"}}}\n"
        "{\"id\":2,\"method\":\"tools/call\",\"params\":{\"name\":\"local_echo\",\"arguments\":{\"text\":\"b\"}}}\n"
        "{\"id\":3,\"method\":\"ping\"}\n");
    std::ostringstream out;
    auto r = Serve(Context::Background(), in, out, tools);
    // The lambda hands back one string, so the loop's outcome is put in front of its output as a
    // first line, "ok" or "failed: ...".
    return (r ? std::string("ok\n") : "failed: " + r.error().Message() + "\n") + out.str();
  });
  // Stops here when the run could not be set up, giving the reason, since the output would mean
  // nothing then.
  ASSERT_TRUE(got.ran) << got.why;
  EXPECT_TRUE(got.out.starts_with("ok\n")) << got.out;
  // Each reply is searched for on its own, so this test leaves their order open.
  EXPECT_NE(got.out.find("remote:a"), std::string::npos) << got.out;
  EXPECT_NE(got.out.find("local:b"), std::string::npos) << got.out;
  EXPECT_NE(got.out.find("{\"id\":3,\"jsonrpc\":\"2.0\",\"result\":{}}"), std::string::npos) << got.out;
}

TEST(ServeFD, AHungRemoteCallHoldsUpNeitherPingNorOtherTools) {
  // These locals and the tools are captured or passed by reference. They are declared before the
  // server thread so that they are destroyed after it has been joined.
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  Tool hung;
  hung.Name = "runner_wait";
  hung.Remote = true;
  hung.Handle = [&](const Context&, const Json&) {
    std::unique_lock lock(mu);
    // The predicate keeps the call blocked through spurious wakeups, and lets it pass at once if
    // `release` was set before the wait began.
    cv.wait(lock, [&] { return release; });
    return Answer{"late"};
  };
  Tool local;
  local.Name = "local_echo";
  local.Handle = [](const Context&, const Json& args) { return Answer{args["text"].as_string()}; };
  const std::vector<Tool> tools = {hung, local};
  // In each pair, index 0 is the reading end and index 1 the writing end.
  int to_server[2], from_server[2];
  ASSERT_EQ(::pipe(to_server), 0);
  ASSERT_EQ(::pipe(from_server), 0);
  // The thread closes its writing end once the loop returns; without that the final read loop
  // below would never see the end of the output.
  std::jthread server([&] {
    EXPECT_TRUE(ServeFD(Context::Background(), to_server[0], from_server[1], tools));
    ::close(from_server[1]);
  });
  const std::string input =
      "{\"id\":1,\"method\":\"tools/call\",\"params\":{\"name\":\"runner_wait\"}}\n"
      "{\"id\":2,\"method\":\"ping\"}\n"
      "{\"id\":3,\"method\":\"tools/call\",\"params\":{\"name\":\"local_echo\",\"arguments\":{\"text\":\"here\"}}}\n";
  ASSERT_EQ(::write(to_server[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  // The two answers that owe nothing to the hung call come while it hangs.
  std::string got;
  char buf[4096];
  // Counts newlines, not reads, since one read may bring part of a reply or several at once.
  // `release` is still false here, so these two replies cannot have waited for the hung call.
  while (std::count(got.begin(), got.end(), '\n') < 2) {
    const ssize_t n = ::read(from_server[0], buf, sizeof buf);
    ASSERT_GT(n, 0);
    got.append(buf, static_cast<size_t>(n));
  }
  EXPECT_EQ(got, "{\"id\":2,\"jsonrpc\":\"2.0\",\"result\":{}}\n"
                 "{\"id\":3,\"jsonrpc\":\"2.0\",\"result\":{\"content\":[{\"text\":\"here\",\"type\":\"text\"}]}}\n");
  {
    std::lock_guard lock(mu);
    // Set under the mutex so that the waiting handler cannot check the old value, miss the
    // notification and then sleep for good.
    release = true;
  }
  cv.notify_all();
  ::close(to_server[1]);
  // The end of the input waits for the late answer, which still goes out.
  std::string rest;
  // Reads until the server's end of the pipe closes, so any surplus reply would also land in
  // `rest` and fail the comparison.
  while (true) {
    const ssize_t n = ::read(from_server[0], buf, sizeof buf);
    if (n <= 0) break;
    rest.append(buf, static_cast<size_t>(n));
  }
  // Joined before the remaining descriptors are closed, so none is closed while the server may
  // still use it.
  server.join();
  ::close(to_server[0]);
  ::close(from_server[0]);
  // The first request is answered last: replies may leave in another order than the requests came,
  // and the id is what pairs them.
  EXPECT_EQ(rest, "{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{\"content\":[{\"text\":\"late\",\"type\":\"text\"}]}}\n");
}

TEST(ServeFD, ServesFileDescriptors) {
  Fixture f;
  testutil::TempDir dir;
  const std::string in_path = dir.path() + "/in", out_path = dir.path() + "/out";
  std::string input;
  // At most 28 bytes a line, the 2000 pings come to less than one kReadBuffer, so a single read
  // can deliver many lines that must be split and answered one by one.
  for (int i = 0; i < 2000; ++i) input += "{\"id\":" + std::to_string(i) + ",\"method\":\"ping\"}\n";
  // The final request has a string id and no newline, so the end of the file has to complete it.
  input += "{\"id\":\"last\",\"method\":\"tools/call\",\"params\":{\"name\":\"echo\",\"arguments\":{\"text\":\"t\"}}}";
  ASSERT_TRUE(base::WriteFileAtomic(in_path, input));
  const int in_fd = ::open(in_path.c_str(), O_RDONLY | O_CLOEXEC);
  const int out_fd = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(in_fd, 0);
  ASSERT_GE(out_fd, 0);
  // The descriptors remain the caller's: the test closes both itself after the loop returns.
  auto r = ServeFD(Context::Background(), in_fd, out_fd, f.tools);
  ::close(in_fd);
  ::close(out_fd);
  ASSERT_TRUE(r) << r.error().Message();
  auto out = base::ReadFile(out_path);
  ASSERT_TRUE(out);
  std::string want;
  for (int i = 0; i < 2000; ++i) want += "{\"id\":" + std::to_string(i) + ",\"jsonrpc\":\"2.0\",\"result\":{}}\n";
  // The newline is a separate ordinary literal because a raw string would keep `\n` as two
  // characters.
  want += R"({"id":"last","jsonrpc":"2.0","result":{"content":[{"text":"{\"text\":\"t\"}","type":"text"}]}})" "\n";
  EXPECT_EQ(*out, want);

  // A closed output is a write error, not a crash or a silent success.
  const int in2 = ::open(in_path.c_str(), O_RDONLY | O_CLOEXEC);
  // 12345 stands for a descriptor that is not open, so the first reply cannot be written; the
  // input is the same valid file as before.
  EXPECT_FALSE(ServeFD(Context::Background(), in2, 12345, f.tools));
  ::close(in2);
}

TEST(JsonID, DecodesOrGivesNull) {
  // Empty bytes and the truncated object on the next line both give null, so a caller always has
  // some value to echo.
  EXPECT_TRUE(jsonID("").is_null());
  EXPECT_TRUE(jsonID("{").is_null());
  // A string and a number each keep their JSON type, so "12" and 12 would not be confused as ids.
  EXPECT_EQ(jsonID("\"x\""), Json("x"));
  EXPECT_EQ(jsonID("12"), Json(12));
}

// Every input of the fuzz corpus (the seeds and every input that ever
// broke the loop) still goes through.
TEST(Serve, FuzzCorpusReplays) { testutil::ExpectCorpusReplays("/fuzz/corpus/lines", LLVMFuzzerTestOneInput); }

}  // namespace
}  // namespace qvl::mcplocal
