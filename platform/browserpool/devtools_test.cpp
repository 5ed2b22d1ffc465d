// The DevTools client's framing and message decoding.
#include "platform/browserpool/devtools.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <future>

#include "platform/testutil/corpus.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace qvl::browserpool::devtools {
namespace {

TEST(DevTools, SplitterGivesWholeMessagesAcrossReadsAndRefusesOversizedOnes) {
  FrameSplitter s(8);
  ASSERT_TRUE(s.Feed("ab"));
  EXPECT_FALSE(s.Next());
  ASSERT_TRUE(s.Feed(std::string("c\0de\0f", 6)));
  EXPECT_EQ(s.Next(), "abc");
  EXPECT_EQ(s.Next(), "de");
  EXPECT_FALSE(s.Next());
  ASSERT_TRUE(s.Feed(std::string("\0", 1)));
  EXPECT_EQ(s.Next(), "f");
  // A message that grows past the budget before its NUL ends the stream.
  FrameSplitter small(4);
  ASSERT_TRUE(small.Feed("abcd"));
  EXPECT_FALSE(small.Feed("e"));
}

TEST(DevTools, MessagesAreRepliesOrEvents) {
  struct Case {
    std::string raw;
    bool ok;
    std::optional<int64_t> id;
    std::string method;
    std::optional<std::string> error;
  };
  const std::vector<Case> cases = {
      {R"({"id":3,"result":{"a":1}})", true, 3, "", std::nullopt},
      {R"({"id":4,"error":{"code":-32000,"message":"No node","data":"id 7"}})", true, 4, "", "No node: id 7"},
      {R"({"method":"Page.frameNavigated","sessionId":"S","params":{}})", true, std::nullopt, "Page.frameNavigated",
       std::nullopt},
      {R"({"id":"x"})", false, std::nullopt, "", std::nullopt},
      {R"({"result":{}})", false, std::nullopt, "", std::nullopt},
      {R"([1])", false, std::nullopt, "", std::nullopt},
      {R"({"id":1,)", false, std::nullopt, "", std::nullopt},
  };
  for (const auto& c : cases) {
    auto m = ParseMessage(c.raw);
    ASSERT_EQ(m.has_value(), c.ok) << c.raw;
    if (!m) continue;
    EXPECT_EQ(m->id, c.id) << c.raw;
    EXPECT_EQ(m->method, c.method) << c.raw;
    EXPECT_EQ(m->error, c.error) << c.raw;
  }
  auto ev = ParseMessage(R"({"method":"X","sessionId":"S","params":{"k":"v"}})");
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->session, "S");
  EXPECT_EQ(ev->result["k"], "v");
}

// SIGPIPE keeps its default here, as in the runner: a message to a browser
// that has died would end this test program rather than fail.
TEST(DevTools, PipeToABrowserThatHasGoneFailsTheSendNotTheProcess) {
  ::signal(SIGPIPE, SIG_DFL);
  int to[2];
  int from[2];
  ASSERT_EQ(::pipe(to), 0);
  ASSERT_EQ(::pipe(from), 0);
  ::close(to[0]);
  auto t = PipeTransport(to[1], from[0]);
  auto r = t->Send(R"({"id":1,"method":"Page.enable"})", Context::Background());
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Message(), ::testing::HasSubstr("broken pipe"));
  ::close(from[1]);
  // The browser's side has closed, so the next read is the end, not a hang.
  auto m = t->Receive();
  ASSERT_FALSE(m);
  EXPECT_TRUE(Is(m.error(), ErrEOF)) << m.error().Message();
}

// A browser that stops reading its pipe (hung, or stopped) fills it; a
// call then ends by its own limit or its caller's deadline, whichever
// comes first, and the connection, whose stream a cut command has spoilt,
// ends with it, so later calls fail at once instead of queueing behind.
TEST(DevTools, ACallToABrowserThatTakesNoCommandsEndsWithinItsBounds) {
  using namespace std::chrono_literals;
  ::signal(SIGPIPE, SIG_DFL);
  struct Case {
    std::string name;
    base::Duration limit;
    std::optional<base::Duration> caller;  // the caller's own deadline
    std::string want;
  };
  const std::vector<Case> cases = {
      {"the call's limit", 200ms, std::nullopt, "Runtime.evaluate: the browser took no command within 200ms"},
      {"the caller's deadline", 30s, 200ms, "Runtime.evaluate: context deadline exceeded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int to[2];
    int from[2];
    ASSERT_EQ(::pipe(to), 0);
    ASSERT_EQ(::pipe(from), 0);
    // The browser's ends stay open and untouched: it neither reads nor answers.
    auto conn = Conn::Start(PipeTransport(to[1], from[0]));
    auto call = std::async(std::launch::async, [&] {
      Context ctx;
      std::function<void()> cancel = [] {};
      if (c.caller) std::tie(ctx, cancel) = WithTimeout(Context::Background(), *c.caller);
      // More than a pipe holds, so the send itself waits on the browser.
      auto r = conn->Call(ctx, "Runtime.evaluate", Json::object({{"expression", std::string(1 << 20, 'x')}}), {}, c.limit);
      cancel();
      return r;
    });
    const bool ended = call.wait_for(10s) == std::future_status::ready;
    if (!ended) ::close(to[0]);  // lets the stuck write fail, so the test ends
    auto r = call.get();
    EXPECT_TRUE(ended) << "the call waited on the browser past its bounds";
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.want);
    EXPECT_TRUE(conn->Closed());
    auto next = conn->Call(Context::Background(), "Page.enable", Json::object(), {}, 30s);
    ASSERT_FALSE(next);
    EXPECT_THAT(next.error().Message(), ::testing::HasSubstr("the browser stopped taking commands"));
    conn->Close();
    if (ended) ::close(to[0]);
    ::close(from[1]);
  }
}

TEST(DevTools, FuzzCorpusReplays) { testutil::ExpectCorpusReplays("/fuzz/corpus/devtools", LLVMFuzzerTestOneInput); }

}  // namespace
}  // namespace qvl::browserpool::devtools
