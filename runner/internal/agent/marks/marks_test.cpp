/*
 * Checks when a marker exists and what bytes it writes. The marker test needs a real
 * pseudo-terminal, because NewMarker asks whether the writer is one; the others build a Marker
 * straight on a StringWriter and read the marks back from its buffer. Body checks the frame of a
 * single mark and returns its JSON, which the tests then query by key.
 */
#include "runner/internal/agent/marks/marks.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include "platform/base/json.hpp"
#include "platform/testutil/pty.hpp"
#include "platform/testutil/testutil.hpp"

namespace qvl::marks {
namespace {

// The JSON body of the one mark in `wire`.
base::Json Body(const std::string& wire) {
  const std::string head = "\x1b]7717;qvl;";
  EXPECT_EQ(wire.substr(0, head.size()), head);
  EXPECT_EQ(wire.back(), '\x07');
  // Takes the prefix off the front and the single BEL off the end.
  auto j = base::Unmarshal(wire.substr(head.size(), wire.size() - head.size() - 1));
  EXPECT_TRUE(j);
  return j ? *j : base::Json();
}

TEST(NewMarker, OnlyOnATerminalWithMarksExactlyOne) {
  testutil::Pty pty;
  ASSERT_TRUE(pty.ok());
  const int slave = pty.slave();
  term::FdWriter tty(slave);
  term::StringWriter buf;
  testutil::ScopedEnv env;
  // Near misses of "1" must not pass: spaces around it or another word for true leave marks off.
  for (const char* v : {"true", " 1", "1 ", ""}) {
    env.Set("QUORVEL_MARKS", v);
    EXPECT_EQ(NewMarker(&tty), nullptr) << v;
  }
  env.Set("QUORVEL_MARKS", "1");
  EXPECT_NE(NewMarker(&tty), nullptr);
  EXPECT_EQ(NewMarker(&buf), nullptr);
  EXPECT_EQ(NewMarker(nullptr), nullptr);
  pty.CloseSlave();
  pty.CloseMaster();
}

TEST(Marks, WireFormatKeysSorted) {
  term::StringWriter out;
  Marker m(&out);
  Send(&m, "turn", base::Json{{"state", "done"}, {"model", "x"}, {"ms", 12}, {"tools", 1}, {"tokens", 30}});
  EXPECT_EQ(out.str(),
            "\x1b]7717;qvl;{\"model\":\"x\",\"ms\":12,\"state\":\"done\",\"t\":\"turn\",\"tokens\":30,\"tools\":1,\"v\":1}"
            "\x07");
  EXPECT_EQ(out.writes(), 1u);
}

TEST(Marks, BlockLinesAndBigText) {
  term::StringWriter out;
  Marker m(&out);
  Block(&m, "", "");
  Block(&m, "go", "a\nb");
  Block(&m, "txt", std::string(60000, 'x'));
  const std::string all = out.str();
  std::vector<std::string> marks;
  // JSON escapes control characters, so a raw BEL can only be the end of a mark and is enough to
  // split on.
  for (size_t at = 0; at < all.size();) {
    const size_t end = all.find('\x07', at);
    marks.push_back(all.substr(at, end - at + 1));
    at = end + 1;
  }
  ASSERT_EQ(marks.size(), 3u);
  base::Json empty = Body(marks[0]);
  EXPECT_EQ(empty["lines"].as_int(), 0);
  EXPECT_EQ(empty["text"].as_string(), "");
  base::Json two = Body(marks[1]);
  EXPECT_EQ(two["lines"].as_int(), 2);
  EXPECT_EQ(two["lang"].as_string(), "go");
  // 60000 bytes exceed kMaxBlockText, so the text is missing while lines still says 1.
  base::Json big = Body(marks[2]);
  EXPECT_EQ(big["lines"].as_int(), 1);
  EXPECT_FALSE(big.contains("text"));
  EXPECT_TRUE(big.contains("id"));
  // Ids are compared with each other and not with fixed numbers, since the counter runs on across
  // the whole process.
  EXPECT_EQ(two["id"].as_int(), empty["id"].as_int() + 1);
}

TEST(Marks, AskTitleCutAndIdsShared) {
  term::StringWriter out;
  Marker m(&out);
  const int64_t a = Ask(&m, "question", std::string(300, 'q'));
  const int64_t b = Ask(&m, "run", "make");
  const std::string block = BlockBytes("sh", "ls");
  EXPECT_EQ(b, a + 1);
  EXPECT_EQ(Body(block)["id"].as_int(), a + 2);
  const std::string all = out.str();
  base::Json first = Body(all.substr(0, all.find('\x07') + 1));
  EXPECT_EQ(first["what"].as_string(), "question");
  // The ellipsis comes on top of the 200 characters kept.
  EXPECT_EQ(first["title"].as_string(), std::string(200, 'q') + "\u2026");
  EXPECT_EQ(base::Marshal(first["keys"]), "[{\"label\":\"Yes\",\"send\":\"y\\n\"},{\"label\":\"No\",\"send\":\"n\\n\"}]");
  EXPECT_EQ(Ask(nullptr, "run", "x"), 0);
  Send(nullptr, "turn", base::Json());  // a missing marker does nothing
}

}  // namespace
}  // namespace qvl::marks
