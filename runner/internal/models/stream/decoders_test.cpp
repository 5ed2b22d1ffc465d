/*
 * Checks that three stream decoders turn event-stream bytes into the expected events, and that the
 * assembler folds those events into the right reply. Tests work at two depths: Collect runs a
 * decoder alone and keeps its events and error, while Assemble, AssembleIn and Assembler go on to
 * the finished text, calls, counts and stop. Recorded streams are compared with a table of
 * expected replies, and the other bodies are built from JSON literals through SSE and ChatChunk.
 * Further tests cover cut streams, provider errors, stop words, call slots and the size bound.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "platform/testutil/corpus.hpp"
#include "runner/internal/models/stream/stream.hpp"
#include "runner/internal/models/stream/test_support.hpp"

// Defined in fuzz/decode_fuzz.cpp. The last test hands it to the corpus replay, so the fuzz checks
// also run as part of the ordinary tests.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace qvl::stream {
namespace {

using message::Reply;
using message::StreamResult;
using message::ToolCall;
using testing::Fixture;

// An event stream of these data texts.
std::string SSE(const std::vector<std::string>& frames) {
  std::string out;
  // The blank line is what ends an event, so a body built here stops on a whole event: {"a", "b"}
  // gives "data: a\n\ndata: b\n\n". A frame must hold no newline of its own, because the text
  // after it would lack the "data: " prefix.
  for (const auto& f : frames) out += "data: " + f + "\n\n";
  return out;
}

// What a decoder emitted and how it ended. The list keeps the events that came before an error, so
// a test can check both the error and what preceded it.
struct Events {
  std::vector<StreamEvent> list;
  std::optional<Error> err;
  // The kinds in order, for short expectations.
  [[nodiscard]] std::vector<std::string> Kinds() const {
    std::vector<std::string> k;
    for (const auto& e : list) k.push_back(e.Kind);
    return k;
  }
};

// Runs a decoder without the assembler, so a test sees the events before any folding. The callback
// accepts each event, which means an error found in `err` did not come from the callback.
Events Collect(Decoder d, std::string_view body) {
  Events out;
  auto r = Decode(d, body, [&](const StreamEvent& ev) {
    out.list.push_back(ev);
    return Ok();
  });
  if (!r) out.err = r.error();
  return out;
}

// Assembles `body` written in the given pieces.
StreamResult AssembleIn(Decoder d, std::string_view body, const std::vector<size_t>& cuts,
                        std::vector<message::Delta>* deltas = nullptr) {
  // Without a `deltas` vector the assembler gets an empty callback. Otherwise the lambda keeps the
  // pointer and appends through it, so the vector must live until Finish has returned.
  Assembler a(d, deltas == nullptr ? message::DeltaFunc() : message::DeltaFunc([deltas](const message::Delta& x) {
    deltas->push_back(x);
    return Ok();
  }));
  size_t at = 0;
  // Cuts are offsets from the start of the body in ascending order, not piece lengths; a smaller
  // offset after a larger one would make c - at wrap. For "abcdef" and {2, 5} the writes are "ab",
  // "cde" and, after the loop, "f". With no cuts the body goes in as one piece.
  for (size_t c : cuts) {
    if (!a.Write(body.substr(at, c - at))) break;
    at = c;
  }
  (void)a.Write(body.substr(at));
  return a.Finish();
}

// Compares field by field, so that a failure names the field that differs, with `where` telling
// which stream and cut it was. The checks are EXPECTs, so one mismatch does not hide the others.
void ExpectSameReply(const Reply& a, const Reply& b, const std::string& where) {
  EXPECT_EQ(a.Text, b.Text) << where;
  EXPECT_EQ(a.Calls, b.Calls) << where;
  EXPECT_EQ(a.Stop, b.Stop) << where;
  EXPECT_EQ(a.Model, b.Model) << where;
  EXPECT_EQ(a.InputTokens, b.InputTokens) << where;
  EXPECT_EQ(a.OutputTokens, b.OutputTokens) << where;
  EXPECT_EQ(a.CacheReadTokens, b.CacheReadTokens) << where;
  EXPECT_EQ(a.CacheCreationTokens, b.CacheCreationTokens) << where;
}

// A fixture file, the decoder for its dialect and the reply it must fold to.
struct Recorded {
  const char* file;
  Decoder decode;
  Reply want;
};

std::vector<Recorded> RecordedStreams() {
  Reply anthropic;
  // Whether the fixture holds them raw or as JSON escapes, the dash and the accented letters take
  // several bytes each, so cutting at every byte also falls inside a character.
  anthropic.Text = "I'll read both files — ünïcode ok.";
  // Calls are not sorted by id: toolu_01B comes before toolu_01A. In the raw string both
  // backslashes are part of the JSON text, so the decoded pattern is func \w+.
  anthropic.Calls = {{"toolu_01B", "grep", R"({"pattern": "func \\w+"})"},
                     {"toolu_01A", "read_file", R"({"path": "src/main.go"})"}};
  anthropic.Stop = "tool_call";
  anthropic.Model = "claude-sonnet-5-20261001";
  // The total for this dialect includes the cache counts: 117 is 12 plain input tokens plus the
  // 100 read from the cache and the 5 written to it.
  anthropic.InputTokens = 117;
  anthropic.OutputTokens = 87;
  anthropic.CacheReadTokens = 100;
  anthropic.CacheCreationTokens = 5;

  Reply responses;
  responses.Text = "Looking at the tests.";
  responses.Calls = {{"call_abc", "run_command", R"({"command":"go test ./..."})"}};
  responses.Stop = "tool_call";
  responses.Model = "gpt-5.1-2026";
  // Here the decoder copies the input count as it stands; the 256 cached tokens are not added to
  // the 320.
  responses.InputTokens = 320;
  responses.OutputTokens = 41;
  responses.CacheReadTokens = 256;

  Reply chat;
  chat.Text = "Two calls coming.\n";
  chat.Calls = {{"call_x1", "read_file", R"({"path": "README.md"})"}, {"call_x2", "list_dir", "{}"}};
  chat.Stop = "tool_call";
  chat.Model = "qwen2.5-coder:7b";
  chat.InputTokens = 410;
  chat.OutputTokens = 33;
  chat.CacheReadTokens = 128;
  return {{"anthropic_tools.sse", DecodeAnthropic, anthropic},
          {"responses_tools.sse", DecodeResponses, responses},
          {"chat_tools.sse", DecodeChatCompletions, chat}};
}

TEST(Decoders, RecordedStreamsGiveTheSameAnswerHoweverTheBytesArrive) {
  for (const auto& rec : RecordedStreams()) {
    std::string body = Fixture(rec.file);
    ASSERT_FALSE(body.empty());
    std::vector<message::Delta> whole_deltas;
    // No cuts means a single write. Its deltas become the reference for the byte-by-byte run
    // below.
    StreamResult whole = AssembleIn(rec.decode, body, {}, &whole_deltas);
    EXPECT_FALSE(whole.error) << rec.file;
    ExpectSameReply(whole.reply, rec.want, rec.file);
    // Split once at every byte boundary.
    for (size_t cut = 0; cut <= body.size(); ++cut) {
      // The first and last cuts, 0 and body.size(), leave one side empty, so an empty write is
      // covered too.
      StreamResult split = AssembleIn(rec.decode, body, {cut});
      ASSERT_FALSE(split.error) << rec.file << " cut at " << cut;
      ExpectSameReply(split.reply, rec.want, std::string(rec.file) + " cut at " + std::to_string(cut));
      // One fault would otherwise be reported again for nearly every offset of the body. The
      // return leaves the whole test, so later recordings are not tried either.
      if (::testing::Test::HasFailure()) return;
    }
    // One byte at a time: the same reply and the same deltas.
    std::vector<size_t> every;
    // The last byte needs no cut, because AssembleIn writes the remainder after its loop: a body
    // of 3 bytes gives the cuts 1 and 2, and so three writes of one byte.
    for (size_t i = 1; i < body.size(); ++i) every.push_back(i);
    std::vector<message::Delta> byte_deltas;
    StreamResult bytes = AssembleIn(rec.decode, body, every, &byte_deltas);
    ExpectSameReply(bytes.reply, rec.want, std::string(rec.file) + " byte by byte");
    // Must be an ASSERT, since the loop below uses one index for both vectors. Equal sizes also
    // show that deltas follow the events and not the writes that carried them.
    ASSERT_EQ(byte_deltas.size(), whole_deltas.size()) << rec.file;
    for (size_t i = 0; i < byte_deltas.size(); ++i) {
      EXPECT_EQ(byte_deltas[i].Text, whole_deltas[i].Text);
      EXPECT_EQ(byte_deltas[i].ToolName, whole_deltas[i].ToolName);
      EXPECT_EQ(byte_deltas[i].ToolArgs, whole_deltas[i].ToolArgs);
    }
  }
}

TEST(Decoders, StreamCutMidEventIsAnErrorWithThePartialReply) {
  for (const auto& rec : RecordedStreams()) {
    std::string body = Fixture(rec.file);
    // Cut inside the tool call's argument events.
    size_t cut = body.find("arguments");
    // This dialect carries argument text under "partial_json", so the cut is looked for in the
    // argument text itself, inside the path src/main.go.
    if (rec.decode == DecodeAnthropic) cut = body.find("in.go");
    ASSERT_NE(cut, std::string::npos);
    Assembler a(rec.decode, nullptr);
    (void)a.Write(std::string_view(body).substr(0, cut));
    // Stands for a read error from the connection. Finish takes it by pointer and reports it
    // behind the prefix "reading the model stream: ".
    Error reset("unexpected EOF");
    StreamResult got = a.Finish(&reset);
    ASSERT_TRUE(got.error) << rec.file;
    EXPECT_EQ(got.error->Message(), "reading the model stream: unexpected EOF") << rec.file;
    // A call enters the reply when its end event arrives, and the cut comes before that.
    // Half-received arguments must not turn into a call that could be run.
    EXPECT_TRUE(got.reply.Calls.empty()) << rec.file;
    EXPECT_EQ(got.reply.Stop, "") << rec.file;  // never reported as complete
    EXPECT_FALSE(got.reply.Text.empty()) << rec.file;
  }
}

// Unlike the test above, no read error is passed in, so the unfinished event at the end of the
// body is the sole sign that the answer was cut.
TEST(Decoders, ABodyThatEndsQuietlyMidEventOrIsNoStreamIsAnError) {
  for (const auto& rec : RecordedStreams()) {
    const std::string body = Fixture(rec.file);
    // A connection that closes without a read error (a body delimited by
    // the close) in the middle of the tool call's events.
    size_t cut = body.find("arguments");
    if (rec.decode == DecodeAnthropic) cut = body.find("in.go");
    ASSERT_NE(cut, std::string::npos);
    StreamResult got = Assemble(rec.decode, std::string_view(body).substr(0, cut), nullptr);
    ASSERT_TRUE(got.error) << rec.file;
    EXPECT_EQ(got.error->Message(),
              "model stream error: the model's stream stopped before the answer ended: the connection closed in the "
              "middle of an event")
        << rec.file;
    EXPECT_TRUE(got.reply.Calls.empty()) << rec.file;
    EXPECT_FALSE(got.reply.Text.empty()) << rec.file;  // what came is kept to show
  }
  struct Case {
    std::string body;
    std::string want;
  };
  const std::string prefix =
      "model stream error: the model's server answered 200 with something that is not an event stream: ";
  // The message quotes the body with control bytes escaped and the line ends at its tail dropped:
  // the escape byte shows as \x1b and the bell as \a, so printing the error cannot drive a
  // terminal. An empty body has its own wording. The ping row is a well-formed event but carries
  // no data, and that is not enough to count as a model stream.
  const Case cases[] = {
      {"<html><body>Bad gateway</body></html>\n", prefix + "\"<html><body>Bad gateway</body></html>\""},
      {"", prefix + "an empty body"},
      {"garbage\x1b]52;c;aGk=\x07\n", prefix + "\"garbage\\x1b]52;c;aGk=\\a\""},
      {"event: ping\n\n", prefix + "\"event: ping\""},
  };
  // The same bodies go through each dialect, because the verdict and its wording must not depend
  // on the decoder chosen.
  for (const auto decode : {DecodeChatCompletions, DecodeAnthropic, DecodeResponses}) {
    for (const auto& c : cases) {
      StreamResult got = Assemble(decode, c.body, nullptr);
      ASSERT_TRUE(got.error) << c.body;
      EXPECT_EQ(got.error->Message(), c.want);
    }
  }
  // A stream of whole events that names no end is still an answer.
  StreamResult whole = Assemble(DecodeChatCompletions, "data: {\"choices\":[{\"delta\":{\"content\":\"hi\"}}]}\n\n", nullptr);
  EXPECT_FALSE(whole.error);
  EXPECT_EQ(whole.reply.Text, "hi");
}

// Checks the assembler's folding rules alone: the events come from a script and not from wire
// text, so no dialect's parsing is involved.
TEST(Assemble, FoldsCountsAndStops) {
  // An event of `kind` with its input and cache-read counts.
  auto counts = [](const char* kind, int64_t in, int64_t read) {
    StreamEvent e;
    e.Kind = kind;
    e.InputTokens = in;
    e.CacheReadTokens = read;
    return e;
  };
  StreamEvent stop;
  stop.Kind = "stop";
  stop.Stop = "stop";
  StreamEvent end;
  end.Kind = "tool_end";
  end.ToolID = "t1";
  end.ToolName = "ls";
  // Blank arguments, which must come out of the fold as an empty JSON object.
  end.Args = "  ";
  // A decoder that replays a fixed list of events, then an optional error.
  static std::vector<StreamEvent> script;
  // Static, like `script`, because the local class below may not use automatic variables of the
  // function around it.
  static std::optional<Error> fail;
  struct Replay : BodySink {
    EmitFunc emit;
    // The body is ignored. The whole script is played in Close, which is why the runs below can
    // pass an empty body.
    Result<> Write(std::string_view) override { return Ok(); }
    Result<> Close(const Error*) override {
      for (const auto& e : script) {
        // A refusal from the receiver ends the replay at once and is handed back, so later events
        // are not sent.
        if (auto r = emit(e); !r) return r;
      }
      if (fail) return Fail(*fail);
      return Ok();
    }
  };
  // The lambda captures nothing, so it converts to the same Decoder type as the real decoders; the
  // events reach it through the statics.
  Decoder replay = [](EmitFunc emit) -> std::unique_ptr<BodySink> {
    auto r = std::make_unique<Replay>();
    r->emit = std::move(emit);
    return r;
  };

  // The largest value seen for a count stands. Input goes 0, 12, 0 and gives 12; cache reads go
  // 50, 30, 0 and give 50. A later event that leaves a count out therefore does not erase it.
  script = {counts("start", 0, 50), counts("usage", 12, 30), counts("usage", 0, 0)};
  fail.reset();
  auto a = Assemble(replay, "", nullptr);
  EXPECT_EQ(a.reply.InputTokens, 12);
  EXPECT_EQ(a.reply.CacheReadTokens, 50);
  EXPECT_EQ(a.reply.Stop, "stop");  // no stop event, no error

  // The stream says "stop", but a finished call was gathered, and the call decides the reply's
  // stop word.
  script = {end, stop};
  auto b = Assemble(replay, "", nullptr);
  EXPECT_EQ(b.reply.Stop, "tool_call");
  ASSERT_EQ(b.reply.Calls.size(), 1u);
  // The inner parentheses keep the macro from splitting the braced list at its commas.
  EXPECT_EQ(b.reply.Calls[0], (ToolCall{"t1", "ls", "{}"}));

  // An error with nothing gathered leaves the stop word empty, so a failed run does not look like
  // a finished answer.
  script = {};
  fail = Error("model stream error: boom");
  auto c = Assemble(replay, "", nullptr);
  ASSERT_TRUE(c.error);
  EXPECT_EQ(c.reply.Stop, "");
  // `fail` is still set from the run above, so this run ends in the same error, now after a
  // finished call.
  script = {end};
  auto d = Assemble(replay, "", nullptr);
  EXPECT_EQ(d.reply.Stop, "tool_call");  // calls were gathered before the error
  fail.reset();
}

// The callback refuses the first delta. Its error must come back unchanged, without a stream
// prefix, and the second event must not reach the callback.
TEST(Assemble, DeltaErrorStopsTheStream) {
  std::string body = SSE({R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"a"}})",
                          R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"b"}})"});
  int seen = 0;
  auto got = Assemble(DecodeAnthropic, body, [&](const message::Delta&) -> Result<> {
    ++seen;
    return Fail(Error("terminal closed"));
  });
  ASSERT_TRUE(got.error);
  EXPECT_EQ(got.error->Message(), "terminal closed");
  EXPECT_EQ(seen, 1);
  // The text is folded in before the callback is asked, so the piece whose delivery failed is
  // still in the reply.
  EXPECT_EQ(got.reply.Text, "a");
}

// Nine frames give six events. The text block's start, the argument delta sent to that text block,
// the frame that is not JSON and the message_delta with an empty reason and a zero count each give
// nothing. The max_tokens frame gives two events, usage and stop; the last frame has no usage and
// gives just a stop.
TEST(Anthropic, EdgeCases) {
  auto ev = Collect(DecodeAnthropic, SSE({
      R"({"type":"message_start","message":{"model":"m","usage":{"input_tokens":10,"cache_read_input_tokens":100,"cache_creation_input_tokens":5}}})",
      R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})",
      R"({"type":"content_block_delta","index":0,"delta":{"type":"input_json_delta","partial_json":"{}"}})",
      "not json at all",
      R"({"type":"content_block_start","index":3,"content_block":{"type":"tool_use","id":"t","name":"n"}})",
      R"({"type":"content_block_stop","index":3})",
      R"({"type":"message_delta","delta":{"stop_reason":""},"usage":{"output_tokens":0}})",
      R"({"type":"message_delta","delta":{"stop_reason":"max_tokens"},"usage":{"output_tokens":1}})",
      R"({"type":"message_delta","delta":{"stop_reason":"brand_new"}})",
  }));
  EXPECT_FALSE(ev.err);
  ASSERT_EQ(ev.Kinds(), (std::vector<std::string>{"start", "tool_start", "tool_end", "usage", "stop", "stop"}));
  // 10 plain tokens + 100 read from the cache + 5 written to it = 115.
  EXPECT_EQ(ev.list[0].InputTokens, 115);
  EXPECT_EQ(ev.list[0].CacheReadTokens, 100);
  EXPECT_EQ(ev.list[0].CacheCreationTokens, 5);
  // The block was opened and closed without any argument delta, yet its arguments must still parse
  // as JSON.
  EXPECT_EQ(ev.list[2].Args, "{}");
  EXPECT_EQ(ev.list[3].OutputTokens, 1);
  // The frame names no input count, so the event carries zero. Folding keeps the larger count from
  // the start event.
  EXPECT_EQ(ev.list[3].InputTokens, 0);
  EXPECT_EQ(ev.list[4].Stop, "length");
  EXPECT_EQ(ev.list[4].RawStop, "max_tokens");
  // An unknown reason is mapped to a general word and is not an error, so a new reason from the
  // provider does not break an answer.
  EXPECT_EQ(ev.list[5].Stop, "other");
}

// A cache count past int64 is read as the largest count; the input total
// stops there instead of wrapping to a negative number.
TEST(Anthropic, InputTokensStopAtTheLimit) {
  auto ev = Collect(DecodeAnthropic, SSE({
      R"({"type":"message_start","message":{"model":"m","usage":{"input_tokens":12,"cache_read_input_tokens":1e60,"cache_creation_input_tokens":5}}})",
  }));
  EXPECT_FALSE(ev.err);
  ASSERT_EQ(ev.Kinds(), (std::vector<std::string>{"start"}));
  // 1e60 is a valid JSON number far above the int64 range, so it is read as 9223372036854775807.
  // Adding 12 and 5 leaves the sum at that value; a plain signed addition would overflow, which is
  // undefined in C++.
  EXPECT_EQ(ev.list[0].InputTokens, std::numeric_limits<int64_t>::max());
  EXPECT_EQ(ev.list[0].CacheReadTokens, std::numeric_limits<int64_t>::max());
}

// The provider's message is empty, so a fixed text takes its place. The error is both emitted as
// an event and returned, with the prefix in the returned one alone, and the "late" text after it
// gives no event.
TEST(Anthropic, ErrorEventEndsTheStream) {
  auto ev = Collect(DecodeAnthropic, SSE({R"({"type":"error","error":{"type":"overloaded_error","message":""}})",
                                          R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"late"}})"}));
  ASSERT_TRUE(ev.err);
  EXPECT_EQ(ev.err->Message(), "model stream error: the provider reported an error mid-stream");
  ASSERT_EQ(ev.Kinds(), std::vector<std::string>{"error"});
  EXPECT_EQ(ev.list[0].Message, "the provider reported an error mid-stream");
}

// The body ends on a whole event but before the block's stop, with the arguments standing at {"a".
// A call needs its stop event, so none may appear.
TEST(Anthropic, UnfinishedToolBlockGivesNoCall) {
  auto got = Assemble(DecodeAnthropic,
                      SSE({R"({"type":"content_block_start","index":1,"content_block":{"type":"tool_use","id":"t","name":"n"}})",
                           R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":"{\"a\""}})"}),
                      nullptr);
  EXPECT_TRUE(got.reply.Calls.empty());
}

// A stream's frames and the stop it ends with: the reason word and the
// provider's own.
struct StopCase {
  // Label printed when the case fails.
  const char* name;
  std::vector<std::string> frames;
  const char* stop;
  // Empty when the stream gave no reason.
  const char* raw;
};

// Covers how the closing event's status, an earlier refusal and an earlier call combine into one
// stop word, and which id a call gets when its fields are empty or unknown.
TEST(Responses, StopsAndNames) {
  const StopCase cases[] = {
      {"completed", {R"({"type":"response.completed","response":{"status":"completed"}})"}, "stop", "completed"},
      {"length",
       {R"({"type":"response.incomplete","response":{"status":"incomplete","incomplete_details":{"reason":"max_output_tokens"}}})"},
       "length", "incomplete:max_output_tokens"},
      {"other incomplete",
       {R"({"type":"response.incomplete","response":{"status":"incomplete","incomplete_details":{"reason":"content_filter"}}})"},
       "other", "incomplete:content_filter"},
      {"refusal",
       {R"({"type":"response.refusal.delta","delta":"I can't help with that."})",
        R"({"type":"response.completed","response":{"status":"completed"}})"},
       "refusal", "completed"},
      {"call wins over status",
       {R"({"type":"response.output_item.done","item":{"type":"function_call","id":"fc","name":"x","arguments":""}})",
        R"({"type":"response.incomplete","response":{"status":"incomplete","incomplete_details":{"reason":"max_output_tokens"}}})"},
       "tool_call", "incomplete:max_output_tokens"},
  };
  for (const auto& c : cases) {
    auto ev = Collect(DecodeResponses, SSE(c.frames));
    ASSERT_FALSE(ev.err) << c.name;
    ASSERT_FALSE(ev.list.empty()) << c.name;
    // The stop must be the last event, after the usage event that the same closing frame produces.
    EXPECT_EQ(ev.list.back().Kind, "stop") << c.name;
    EXPECT_EQ(ev.list.back().Stop, c.stop) << c.name;
    EXPECT_EQ(ev.list.back().RawStop, c.raw) << c.name;
  }
  // Picks the refusal row by its position, so a row added above it would shift this index. The run
  // checks that refusal text reaches the reply like ordinary text.
  auto refusal = Assemble(DecodeResponses, SSE(cases[3].frames), nullptr);
  EXPECT_EQ(refusal.reply.Text, "I can't help with that.");
  EXPECT_EQ(refusal.reply.Stop, "refusal");

  auto named = Collect(DecodeResponses,
                       SSE({R"({"type":"response.output_item.added","item":{"type":"function_call","id":"fc_9","call_id":"","name":"x"}})",
                            R"({"type":"response.function_call_arguments.delta","item_id":"fc_9","delta":"{"})",
                            R"({"type":"response.function_call_arguments.delta","item_id":"unknown","delta":"}"})"}));
  ASSERT_EQ(named.Kinds(), (std::vector<std::string>{"tool_start", "tool_args", "tool_args"}));
  // call_id is empty, so the item's own id names the call, and the next delta finds the call under
  // that id.
  EXPECT_EQ(named.list[0].ToolID, "fc_9");
  EXPECT_EQ(named.list[1].ToolID, "fc_9");
  // A delta for an item that was not announced is still passed on, with no call id.
  EXPECT_EQ(named.list[2].ToolID, "");
}

TEST(Responses, Errors) {
  // The top-level message is empty, so the text comes from the nested error object.
  auto a = Collect(DecodeResponses, SSE({R"({"type":"error","message":"","error":{"message":"rate limited"}})"}));
  ASSERT_TRUE(a.err);
  EXPECT_EQ(a.err->Message(), "model stream error: rate limited");
  auto b = Collect(DecodeResponses,
                   SSE({R"({"type":"response.failed","response":{"status":"failed","usage":{"input_tokens":9,"output_tokens":2},"error":{"message":"server broke"}}})"}));
  ASSERT_TRUE(b.err);
  EXPECT_EQ(b.err->Message(), "model stream error: server broke");
  // Usage comes before the error, so the tokens of a failed response are still reported.
  ASSERT_EQ(b.Kinds(), (std::vector<std::string>{"usage", "error"}));
  EXPECT_EQ(b.list[0].InputTokens, 9);
}

// Both parameters are pasted in as raw JSON, so a finish word must bring its own quotes:
// R"("stop")" and not "stop". The default writes a JSON null, which means the chunk names no
// finish reason.
std::string ChatChunk(const std::string& delta, const std::string& finish = "null") {
  return R"({"model":"m","choices":[{"index":0,"delta":)" + delta + R"(,"finish_reason":)" + finish + "}]}";
}

TEST(Chat, SlotsIdsAndNames) {
  // Only indexes, no ids: ids are made from the index, in index order.
  auto a = Assemble(DecodeChatCompletions,
                    SSE({ChatChunk(R"({"tool_calls":[{"index":1,"function":{"name":"b","arguments":"{}"}}]})"),
                         ChatChunk(R"({"tool_calls":[{"index":0,"function":{"name":"a"}}]})")}),
                    nullptr);
  ASSERT_EQ(a.reply.Calls.size(), 2u);
  // The fragment for index 1 came first, but calls leave in index order. This one had no arguments
  // at all and still gets an empty object.
  EXPECT_EQ(a.reply.Calls[0], (ToolCall{"call_0", "a", "{}"}));
  EXPECT_EQ(a.reply.Calls[1], (ToolCall{"call_1", "b", "{}"}));
  EXPECT_EQ(a.reply.Stop, "tool_call");

  // No index but new ids open slots 0, 1, 2; a bare fragment continues 2.
  auto b = Collect(DecodeChatCompletions,
                   SSE({ChatChunk(R"({"tool_calls":[{"id":"x","function":{"name":"f"}}]})"),
                        ChatChunk(R"({"tool_calls":[{"id":"y","function":{"name":"g"}}]})"),
                        ChatChunk(R"({"tool_calls":[{"id":"z","function":{"name":"h","arguments":"{\"k\":"}}]})"),
                        ChatChunk(R"({"tool_calls":[{"function":{"arguments":"1}"}}]})"),
                        ChatChunk(R"({"tool_calls":[{"id":"x","function":{"arguments":"{}"}}]})")}));
  std::vector<StreamEvent> ends;
  for (const auto& e : b.list) {
    if (e.Kind == "tool_end") ends.push_back(e);
  }
  // Five fragments make three calls: the one without an id continues z, and the last one carries
  // the id x again and so returns to slot 0.
  ASSERT_EQ(ends.size(), 3u);
  EXPECT_EQ(ends[0].ToolID, "x");
  EXPECT_EQ(ends[0].Args, "{}");
  EXPECT_EQ(ends[2].ToolID, "z");
  // Joined from two fragments, {"k": and 1}, neither of which is valid JSON alone.
  EXPECT_EQ(ends[2].Args, R"({"k":1})");

  // A name that arrives late starts the call then, once.
  auto c = Collect(DecodeChatCompletions,
                   SSE({ChatChunk(R"({"tool_calls":[{"index":0,"id":"q","function":{"arguments":"{"}}]})"),
                        ChatChunk(R"({"tool_calls":[{"index":0,"function":{"name":"late","arguments":"}"}}]})"),
                        ChatChunk(R"({"tool_calls":[{"index":0,"function":{"name":"late"}}]})")}));
  // The first fragment has arguments but no name, so its tool_args comes before tool_start. The
  // second brings the name, which gives tool_start and then its own arguments. The third repeats
  // the name and gives nothing. The end of the body adds tool_end and stop.
  EXPECT_EQ(c.Kinds(), (std::vector<std::string>{"start", "tool_args", "tool_start", "tool_args", "tool_end", "stop"}));
}

TEST(Chat, ACallAtTheHighestIndexLeavesNoRoomAboveIt) {
  // A new id without an index goes above the highest slot; at the top of
  // the range there is none above, and the fragment joins that slot.
  auto ev = Collect(
      DecodeChatCompletions,
      SSE({ChatChunk(R"({"tool_calls":[{"index":9223372036854775807,"id":"a","function":{"name":"f"}}]})"),
           ChatChunk(R"({"tool_calls":[{"id":"b","function":{"name":"g","arguments":"{}"}}]})")}));
  ASSERT_FALSE(ev.err);
  std::vector<std::string> ends;
  for (const auto& e : ev.list) {
    if (e.Kind == "tool_end") ends.push_back(e.ToolID + " " + e.ToolName + " " + e.Args);
  }
  // Both fragments share slot 9223372036854775807: the second replaces id a with b and name f with
  // g, then adds its arguments, so one call ends and not two.
  EXPECT_EQ(ends, (std::vector<std::string>{"b g {}"}));
  EXPECT_EQ(ev.list.back().Stop, "tool_call");
}

// Covers the mapping from finish reasons to stop words, and the shapes in which an error may
// arrive. The finish word stays readable in RawStop even where a call overrides it.
TEST(Chat, StopsAndErrors) {
  const StopCase cases[] = {
      {"no finish reason", {ChatChunk(R"({"content":"hi"})")}, "stop", ""},
      {"calls with stop", {ChatChunk(R"({"tool_calls":[{"index":0,"id":"a","function":{"name":"f"}}]})", R"("stop")")},
       "tool_call", "stop"},
      {"content filter", {ChatChunk(R"({"content":"x"})", R"("content_filter")")}, "refusal", "content_filter"},
      {"length", {ChatChunk(R"({"content":"x"})", R"("length")")}, "length", "length"},
      {"other", {ChatChunk(R"({"content":"x"})", R"("function_call")")}, "other", "function_call"},
      {"error null is none", {R"({"model":"m","error":null,"choices":[]})"}, "stop", ""},
  };
  for (const auto& c : cases) {
    auto ev = Collect(DecodeChatCompletions, SSE(c.frames));
    ASSERT_FALSE(ev.err) << c.name;
    EXPECT_EQ(ev.list.back().Stop, c.stop) << c.name;
    EXPECT_EQ(ev.list.back().RawStop, c.raw) << c.name;
    int starts = 0;
    for (const auto& e : ev.list) starts += e.Kind == "start";
    // The row with empty choices has a start as well, because the model is read before the choices
    // are looked at.
    EXPECT_EQ(starts, 1) << c.name;
  }
  // An error may be a plain string, an object with a message, or some other JSON value, which is
  // then shown as its JSON text.
  struct Err {
    const char* value;
    const char* want;
  } errs[] = {{R"("quota")", "model stream error: quota"},
              {R"({"message":"bad key","code":401})", "model stream error: bad key"},
              {"42", "model stream error: 42"}};
  for (const auto& e : errs) {
    auto ev = Collect(DecodeChatCompletions, SSE({std::string(R"({"error":)") + e.value + "}"}));
    ASSERT_TRUE(ev.err) << e.value;
    EXPECT_EQ(ev.err->Message(), e.want);
    EXPECT_EQ(ev.Kinds(), std::vector<std::string>{"error"});  // no stop after an error
  }
}

// The call has its id and name, but this dialect sends no end for a single call. Ends are emitted
// at a finish reason or at a clean end of the body, and a read error gives neither.
TEST(Chat, ErrorKeepsPendingCallsUnfinished) {
  std::string body = SSE({ChatChunk(R"({"tool_calls":[{"index":0,"id":"a","function":{"name":"f"}}]})")});
  Assembler a(DecodeChatCompletions, nullptr);
  (void)a.Write(body);
  Error cut("connection reset");
  auto got = a.Finish(&cut);
  ASSERT_TRUE(got.error);
  EXPECT_TRUE(got.reply.Calls.empty());
  EXPECT_EQ(got.reply.Stop, "");
}

// An answer that never ends: a start, then one event of about 1 MiB of
// text or call arguments after another, until more than kMaxAnswer was
// sent. The events go to an assembler one at a time, as a socket would
// deliver them.
TEST(Decoders, AnAnswerPastTheBoundEndsTheRun) {
  // A plain letter needs no JSON escaping, so each piece counts as exactly 1 MiB of answer.
  const std::string piece(size_t{1} << 20, 'a');
  struct Case {
    const char* name;
    Decoder decode;
    std::string start;  // the data before the endless events
    std::vector<std::string> each;  // the data of the events sent again and again
  };
  // The rows differ in where the bulk sits: text, arguments, or a call's id or name. The bound has
  // to count all of these, or a stream could grow through the one left out.
  const Case cases[] = {
      {"anthropic text", DecodeAnthropic, R"({"type":"message_start","message":{"model":"m"}})",
       {R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":")" + piece + R"("}})"}},
      {"anthropic arguments", DecodeAnthropic,
       R"({"type":"content_block_start","index":0,"content_block":{"type":"tool_use","id":"t","name":"n"}})",
       {R"({"type":"content_block_delta","index":0,"delta":{"type":"input_json_delta","partial_json":")" + piece +
        R"("}})"}},
      {"anthropic calls", DecodeAnthropic, R"({"type":"message_start","message":{"model":"m"}})",
       {R"({"type":"content_block_start","index":0,"content_block":{"type":"tool_use","id":")" + piece +
            R"(","name":"n"}})",
        R"({"type":"content_block_stop","index":0})"}},
      {"responses text", DecodeResponses, R"({"type":"response.created","response":{"model":"m"}})",
       {R"({"type":"response.output_text.delta","delta":")" + piece + R"("})"}},
      {"responses arguments", DecodeResponses, R"({"type":"response.created","response":{"model":"m"}})",
       {R"({"type":"response.output_item.done","item":{"type":"function_call","id":"i","name":"n","arguments":")" +
        piece + R"("}})"}},
      {"responses calls", DecodeResponses, R"({"type":"response.created","response":{"model":"m"}})",
       {R"({"type":"response.output_item.done","item":{"type":"function_call","id":"i","name":")" + piece +
        R"(","arguments":""}})"}},
      {"chat text", DecodeChatCompletions, R"({"model":"m","choices":[]})",
       {R"({"choices":[{"delta":{"content":")" + piece + R"("}}]})"}},
      {"chat arguments", DecodeChatCompletions, R"({"model":"m","choices":[]})",
       {R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"c","function":{"name":"n","arguments":")" + piece +
        R"("}}]}}]})"}},
  };
  for (const auto& c : cases) {
    Assembler a(c.decode, nullptr);
    ASSERT_TRUE(a.Write(SSE({c.start}))) << c.name;
    // Built once and sent again and again. The two-frame row opens and closes a call in each
    // round, so its finished calls pile up.
    const std::string event = SSE(c.each);
    size_t sent = 0;
    Result<> wrote = Ok();
    // `sent` counts the pieces without their JSON framing. With the 64 MiB the error names, 64
    // pieces reach the bound exactly and the loop still sends one more, so the limit is passed
    // even if framing is not counted.
    while (wrote && sent <= kMaxAnswer) {
      wrote = a.Write(event);
      sent += piece.size();
    }
    StreamResult got = a.Finish();
    // Reports and moves on where an ASSERT would end the test, so the other rows still run and the
    // missing error is not dereferenced below.
    if (!got.error) {
      ADD_FAILURE() << c.name << ": an answer of " << sent << " bytes was taken whole";
      continue;
    }
    EXPECT_EQ(got.error->Message(), "reading the model stream: the answer is longer than 64 MiB") << c.name;
    // The error can be told apart by its kind as well as by its text, even behind the added
    // prefix.
    EXPECT_TRUE(Is(*got.error, ErrTooLarge)) << c.name;
    EXPECT_LE(got.reply.Text.size(), kMaxAnswer) << c.name;
  }
}

TEST(Chat, CallsWithoutEndPastTheBoundEndTheRun) {
  // Each fragment opens a call of its own with a long id; all are held
  // until the answer ends.
  const std::string piece(size_t{1} << 20, 'c');
  Assembler a(DecodeChatCompletions, nullptr);
  Result<> wrote = Ok();
  size_t sent = 0;
  // A new index in each round opens a new slot, and no finish reason is sent, so nothing is
  // released. The bound must act while calls are being held; a check made when they end would come
  // too late.
  for (int index = 0; wrote && sent <= kMaxAnswer; ++index) {
    wrote = a.Write(SSE({R"({"choices":[{"delta":{"tool_calls":[{"index":)" + std::to_string(index) + R"(,"id":")" +
                         piece + R"("}]}}]})"}));
    sent += piece.size();
  }
  StreamResult got = a.Finish();
  ASSERT_TRUE(got.error) << "calls of " << sent << " bytes were held whole";
  EXPECT_TRUE(Is(*got.error, ErrTooLarge));
}

// Replays the stored inputs through the fuzz function, which aborts the process when a whole and a
// split run differ or a call's arguments do not parse.
TEST(Decoders, FuzzCorpusReplays) { testutil::ExpectCorpusReplays("/fuzz/corpus", LLVMFuzzerTestOneInput); }

}  // namespace
}  // namespace qvl::stream
