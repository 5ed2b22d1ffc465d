/*
 * Feeds literal event streams to an SSEReader and checks the data texts it delivers and the error
 * it ends with, then checks how WholeArgs turns gathered argument text into JSON. Most stream
 * tests go through one helper that writes a body whole or in small pieces, so the same
 * expectations also cover lines carried over between writes. The callback error test drives a
 * reader directly, because it has to call it again after the failure.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runner/internal/models/stream/stream.hpp"

namespace qvl::stream {
namespace {

struct Read {
  std::vector<std::string> data;
  std::optional<Error> err;
};

// Reads `body` through an SSEReader in pieces of `piece` bytes (0: whole).
Read ReadIn(std::string_view body, size_t piece, const Error* read_error = nullptr) {
  Read out;
  // The callback copies the text, since the reader clears and reuses its buffer once the callback
  // returns.
  SSEReader r([&](std::string_view d) {
    out.data.emplace_back(d);
    return Ok();
  });
  Result<> res = Ok();
  if (piece == 0) {
    res = r.Write(body);
  } else {
    for (size_t i = 0; i < body.size() && res; i += piece) res = r.Write(body.substr(i, piece));
  }
  // Close is skipped after a failed Write, so the error kept is the one that ended the reading.
  if (res) res = r.Close(read_error);
  if (!res) out.err = res.error();
  return out;
}

TEST(ReadSSE, CutsEventsAsTheProvidersSendThem) {
  struct Case {
    const char* name;
    std::string body;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"no blank after colon", "data:hi\n\n", {"hi"}},
      {"one blank after colon", "data: hi\n\n", {"hi"}},
      {"two blanks keep one", "data:  hi\n\n", {" hi"}},
      {"two data lines join with LF", "data: a\ndata: b\n\n", {"a\nb"}},
      {"empty first data line adds no LF", "data:\ndata: x\n\n", {"x"}},
      {"DONE is skipped, reading goes on", "data: [DONE]\n\ndata: later\n\n", {"later"}},
      {"event line alone delivers nothing", "event: ping\n\n", {}},
      {"comments, ids and retries ignored", ": c\nid: 7\nretry: 10\nevent: x\ndata: d\n\n", {"d"}},
      {"last event without blank line", "data: one\n\ndata: two", {"one", "two"}},
      {"CRLF reads as LF", "data: a\r\n\r\ndata: b\r\n\r\n", {"a", "b"}},
      {"CR CR LF loses both", "data: a\r\r\n\r\n", {"a"}},
      {"lone CR does not end a line", "data: a\rb\n\n", {"a\rb"}},
      {"other lines ignored", "nonsense\ndata: z\n\n", {"z"}},
  };
  for (const auto& c : cases) {
    // One-byte pieces split even a CR from its LF and "data:" from its value, which puts the
    // carried-over partial line to use.
    for (size_t piece : {size_t{0}, size_t{1}, size_t{2}, size_t{3}}) {
      Read got = ReadIn(c.body, piece);
      EXPECT_FALSE(got.err) << c.name;
      EXPECT_EQ(got.data, c.want) << c.name << " in pieces of " << piece;
    }
  }
}

TEST(ReadSSE, OverlongLineEndsTheReadAfterThePendingEvent) {
  std::string body = "data: before\n";
  // The line is over the bound in both runs: whole, its LF is found too far away; in 64 KiB
  // pieces, the carried part grows until the next piece would pass 8 MiB.
  body += "data: " + std::string(kMaxSSELine + 1, 'x') + "\n\n";
  for (size_t piece : {size_t{0}, size_t{1} << 16}) {
    Read got = ReadIn(body, piece);
    ASSERT_TRUE(got.err);
    EXPECT_TRUE(got.err->Message().starts_with("reading the model stream: ")) << got.err->Message();
    EXPECT_TRUE(Is(*got.err, ErrTooLarge));
    EXPECT_EQ(got.data, std::vector<std::string>{"before"});
  }
}

TEST(ReadSSE, AnEventPastItsBoundEndsTheRead) {
  // Every line is short; the event they make together is not.
  const std::string line = "data: " + std::string(size_t{1} << 20, 'x') + "\n";
  std::string body = "data: before\n\n";
  // The loop includes its upper end, so it adds nine lines of 1 MiB. The eighth already fails:
  // seven lines hold 7 MiB and 6 joining LFs, and one more makes 8 MiB + 7.
  for (size_t n = 0; n <= kMaxSSEEvent >> 20; ++n) body += line;
  body += "\ndata: after\n\n";
  for (size_t piece : {size_t{0}, size_t{1} << 16}) {
    Read got = ReadIn(body, piece);
    ASSERT_TRUE(got.err) << "an event of " << (body.size() >> 20) << " MiB was delivered";
    EXPECT_EQ(got.err->Message(), "reading the model stream: event stream event longer than 8 MiB");
    EXPECT_TRUE(Is(*got.err, ErrTooLarge));
    EXPECT_EQ(got.data, std::vector<std::string>{"before"});
  }
  // Exactly at the bound is still an event.
  const std::string full = std::string(kMaxSSEEvent - 1, 'y');
  // The LF that joins the two lines counts too: 10 + (kMaxSSEEvent - 11) + 1 is exactly
  // kMaxSSEEvent.
  Read at = ReadIn("data: " + full.substr(0, 10) + "\ndata: " + full.substr(10) + "\n\n", 0);
  ASSERT_FALSE(at.err) << at.err->Message();
  ASSERT_EQ(at.data.size(), 1u);
  EXPECT_EQ(at.data[0].size(), kMaxSSEEvent);
}

TEST(ReadSSE, ReadFailureIsWrappedAfterThePendingEvent) {
  Error cut("connection reset by peer", ErrClosed);
  // Event b has no blank line after it, so Close must deliver it before reporting the failed read.
  Read got = ReadIn("data: a\n\ndata: b\n", 0, &cut);
  ASSERT_TRUE(got.err);
  EXPECT_EQ(got.err->Message(), "reading the model stream: connection reset by peer");
  EXPECT_TRUE(Is(*got.err, ErrClosed));
  EXPECT_EQ(got.data, (std::vector<std::string>{"a", "b"}));
}

TEST(ReadSSE, CallbackErrorStopsAndIsReturnedUnchanged) {
  int calls = 0;
  SSEReader r([&](std::string_view) -> Result<> {
    ++calls;
    return Fail(Error("screen gone"));
  });
  auto res = r.Write("data: a\n\ndata: b\n\n");
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().Message(), "screen gone");
  EXPECT_FALSE(r.Write("data: c\n\n"));
  EXPECT_FALSE(r.Close(nullptr));
  // One call in total: event b in the same chunk is not reached, and the later Write and Close
  // return the stored error without reading.
  EXPECT_EQ(calls, 1);
}

TEST(WholeArgs, AlwaysValidJSON) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "{}"},
      {" \n\t ", "{}"},
      {R"( {"a": 1} )", R"({"a": 1})"},
      {"[1,2]", "[1,2]"},
      {"{\"a\":", R"("{\"a\":")"},
      {"path <x>", R"("path \u003cx\u003e")"},
  };
  for (const auto& c : cases) EXPECT_EQ(WholeArgs(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace qvl::stream
