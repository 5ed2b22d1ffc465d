// The messages an adopted conversation keeps, read from Claude Code files.
#include <gtest/gtest.h>

#include <string>

#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/testutil/testutil.hpp"
#include "runner/internal/server/termdoor/door.hpp"

namespace qvl::termdoor {
namespace {

using base::Json;

// The files under test hold one JSON value per line, so each record ends with a newline.
std::string line(const Json& j) { return base::Marshal(j) + "\n"; }

// A user turn whose content is a plain string; the tool result in the first test uses the array
// form instead. The quarter second in the stamp lets a test see that milliseconds are kept.
std::string user(const std::string& text) {
  return line(Json{{"type", "user"},
                   {"timestamp", "2026-12-18T05:00:00.250Z"},
                   {"message", Json{{"role", "user"}, {"content", text}}}});
}

// Five lines become four messages. The tool call sits on the same line as the answer's text and is
// dropped without taking the answer along, and the tool result disappears although its line has
// the type "user".
TEST(Adopt, KeepsTurnsAndNoticesInOrderAndLeavesToolsOut) {
  testutil::TempDir tmp{"adopt-"};
  const std::string path = tmp.sub("c.jsonl");
  const std::string text =
      user("first question") +
      line(Json{{"type", "assistant"},
                {"timestamp", "bad time"},
                {"message", Json{{"role", "assistant"},
                                 {"model", "m"},
                                 {"content", Json::array({Json{{"type", "text"}, {"text", "an answer"}},
                                                          Json{{"type", "tool_use"},
                                                               {"id", "t1"},
                                                               {"name", "Bash"},
                                                               {"input", Json{{"command", std::string(9000, 'x')}}}}})}}}}) +
      line(Json{{"type", "user"},
                {"message", Json{{"role", "user"},
                                 {"content", Json::array({Json{{"type", "tool_result"},
                                                               {"tool_use_id", "t1"},
                                                               {"content", "ok"}}})}}}}) +
      line(Json{{"type", "system"}, {"subtype", "api_error"}, {"content", "overloaded"}}) + user("second");
  ASSERT_TRUE(base::WriteFileAtomic(path, text, 0600));
  auto got = adoptMessages(path, "claude");
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_EQ(got->size(), 4u);
  EXPECT_EQ((*got)[0].Role, "user");
  EXPECT_EQ((*got)[0].Text, "first question");
  // Compared in milliseconds, so a reader that cut the stamp to whole seconds would fail here.
  EXPECT_EQ((*got)[0].At, base::ParseRFC3339("2026-12-18T05:00:00.250Z")->UnixMilli());
  EXPECT_EQ((*got)[1].Role, "assistant");
  // "bad time" cannot be parsed: the message stays and its time is 0.
  EXPECT_EQ((*got)[1].At, 0);
  EXPECT_FALSE((*got)[1].Service);
  EXPECT_EQ((*got)[2].Role, "assistant");
  EXPECT_EQ((*got)[2].Text, "overloaded");
  // Role alone would make this notice look like an answer, so the flag is checked as well as the
  // text.
  EXPECT_TRUE((*got)[2].Service);
  EXPECT_EQ((*got)[3].Text, "second");
}

TEST(Adopt, AConversationPastTheChatLimitIsRefusedAcrossPages) {
  testutil::TempDir tmp{"adopt-"};
  const std::string path = tmp.sub("big.jsonl");
  // Items are cut to 64 KiB: 130 of them pass 8 MiB, over more than one
  // page of at most 2 MiB of text.
  std::string text;
  // 130 × 65536 is 8519680 bytes of text, past the 8388608 of 8 MiB even before any overhead is
  // added.
  for (int i = 0; i < 130; ++i) text += user(std::string(65536, static_cast<char>('a' + i % 26)));
  ASSERT_TRUE(base::WriteFileAtomic(path, text, 0600));
  auto got = adoptMessages(path, "claude");
  ASSERT_FALSE(got);
  // The kind of the error is checked, so that a failed read cannot pass for the size refusal.
  EXPECT_TRUE(Is(got.error(), ErrAdoptTooLarge)) << got.error().Message();
  // Just below the limit it is kept whole.
  text.clear();
  // 127 × 65536 is 8323072 bytes, which leaves 65536 for the overhead of 127 messages, about 516
  // bytes each. One more message would fill 8 MiB with text alone, so a larger kMessageOverhead
  // can break this case.
  for (int i = 0; i < 127; ++i) text += user(std::string(65536, 'q'));
  ASSERT_TRUE(base::WriteFileAtomic(path, text, 0600));
  got = adoptMessages(path, "claude");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->size(), 127u);
}

}  // namespace
}  // namespace qvl::termdoor
