/*
 * Tests the request path at three levels. Most cases call Handle and EncodeReply directly through
 * Reply, with a FakeEngine whose recorded samples show what reached the recognizer; MixDown and
 * Resample are called alone. The loop tests run RunLoop over real pipes, with threads feeding it
 * and reading from it. The last test replays stored inputs through the fuzz entry point.
 */
#include "apps/voice/voice.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "platform/base/base64.hpp"
#include "platform/base/json.hpp"
#include "platform/testutil/corpus.hpp"

// Defined in the fuzz target, which has to be linked into this test; the C linkage must match for
// the names to meet.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace qvl::voice {
namespace {

// An engine that records what it was given and answers as told.
class FakeEngine : public Engine {
 public:
  // One entry per Transcribe call. The samples are copied because the span points into a buffer
  // that Handle frees when it returns.
  std::vector<std::vector<float>> calls;
  // Given for every call until a test replaces it.
  Result<Transcript> answer = Transcript{"hello world", "en"};
  Result<Transcript> Transcribe(std::span<const float> s) override {
    calls.emplace_back(s.begin(), s.end());
    return answer;
  }
};

// Writes each sample low byte first, as Handle reads it, so {1} becomes bytes 01 00 and then
// "AQA=". The cast to unsigned keeps the shift from dragging in the sign.
std::string PCM(const std::vector<int16_t>& samples) {
  std::string bytes;
  for (int16_t s : samples) {
    bytes.push_back(static_cast<char>(static_cast<uint16_t>(s) & 0xff));
    bytes.push_back(static_cast<char>(static_cast<uint16_t>(s) >> 8));
  }
  return base::Base64Encode(bytes);
}

// The text is pasted in unescaped, which base64 allows. Without `channels` the key is left out
// altogether, which is a different case from sending 0.
std::string Line(const std::string& pcm, uint64_t rate, std::optional<int> channels = std::nullopt) {
  std::string s = "{\"pcm\":\"" + pcm + "\",\"rate\":" + std::to_string(rate);
  if (channels) s += ",\"channels\":" + std::to_string(*channels);
  return s + "}";
}

std::string Reply(std::string_view line, FakeEngine& e) { return EncodeReply(Handle(line, e)); }

TEST(Request, Refusals) {
  FakeEngine e;
  struct Case {
    std::string line;
    std::string reply_starts;
  };
  // An expected text that stops early leaves the rest of the message open. The case with both bad
  // base64 and rate 0 fixes the order of the checks: the rate is reported.
  const Case cases[] = {
      {"not json", R"({"error":"bad request: )"},
      {R"({"pcm":"AAAA","rate":16000,"rate":8000})", R"({"error":"bad request: duplicate field `rate` at line 1 column 28"})"},
      {R"({"rate":16000})", R"({"error":"bad request: missing field `pcm`"})"},
      {R"({"pcm":"AAAA"})", R"({"error":"bad request: missing field `rate`"})"},
      {R"({"pcm":"AAAA","rate":-1})", R"({"error":"bad request: field `rate`: expected an unsigned 32-bit integer"})"},
      {R"({"pcm":"AAAA","rate":4294967296})", R"({"error":"bad request: field `rate`)"},
      {R"({"pcm":"AAAA","rate":1.5})", R"({"error":"bad request: field `rate`)"},
      {R"({"pcm":"AAAA","rate":16000,"channels":65536})", R"({"error":"bad request: field `channels`)"},
      {R"({"pcm":7,"rate":16000})", R"({"error":"bad request: field `pcm`: expected a string)"},
      {R"({"pcm":"AAAA","rate":16000} x)", R"({"error":"bad request: )"},
      {R"([1])", R"({"error":"bad request: expected a JSON object)"},
      {R"({"pcm":"not base64!","rate":0})", R"({"error":"sample rate is missing"})"},
      {R"({"pcm":"ab*d","rate":16000})", R"({"error":"audio is not base64: Invalid symbol 42, offset 2."})"},
      {R"({"pcm":"abc","rate":16000})", R"({"error":"audio is not base64: Invalid input length."})"},
      {R"({"pcm":"AB==","rate":16000})", R"({"error":"audio is not base64: Invalid last symbol 66, offset 1."})"},
      {R"({"pcm":"A===","rate":16000})", R"({"error":"audio is not base64: Invalid padding"})"},
      {R"({"pcm":"AA=A","rate":16000})", R"({"error":"audio is not base64: Invalid padding"})"},
      {R"({"pcm":"AA==","rate":16000})", R"({"error":"audio is not 16-bit samples"})"},
      {R"({"pcm":"","rate":16000})", R"({"error":"nothing was recorded"})"},
      {R"({"pcm":"  ","rate":16000})", R"({"error":"nothing was recorded"})"},
  };
  for (const Case& c : cases) {
    const std::string r = Reply(c.line, e);
    EXPECT_TRUE(r.starts_with(c.reply_starts)) << c.line << " -> " << r;
    EXPECT_TRUE(r.ends_with("\n"));
  }
  // Every refusal above has to come before the engine is called.
  EXPECT_TRUE(e.calls.empty());
}

TEST(Request, OtherKeysAreIgnoredAndChannelsDefaultToOne) {
  FakeEngine e;
  // The repeated `rate` inside `x` is nested and so is no duplicate, and the blanks around the
  // base64 are trimmed before decoding.
  EXPECT_EQ(Reply(R"({"x":{"rate":1,"rate":2},"pcm":" )" + PCM({100, 200}) + R"( ","rate":16000,"y":[1]})", e),
            R"({"text":"hello world","language":"en"})"
            "\n");
  ASSERT_EQ(e.calls.size(), 1u);
  EXPECT_EQ(e.calls[0], (std::vector<float>{100 / 32768.0f, 200 / 32768.0f}));
  EXPECT_EQ(Reply(Line(PCM({1, 2}), 16000, 0), e), R"({"text":"hello world","language":"en"})" "\n");
  // Zero channels are taken as one, so both samples arrive unmixed.
  EXPECT_EQ(e.calls[1].size(), 2u);
}

// A rate of 1 puts the limit at 300 frames, so a few hundred samples are enough to reach it.
TEST(Request, FiveMinuteLimitCountsFramesIn64Bits) {
  FakeEngine e;
  // 300 x 1 frames at a rate of 1 are accepted; one more is refused.
  EXPECT_EQ(Reply(Line(PCM(std::vector<int16_t>(300, 1)), 1), e).find("error"), std::string::npos);
  EXPECT_EQ(Reply(Line(PCM(std::vector<int16_t>(301, 1)), 1), e),
            R"({"error":"that is longer than five minutes of audio"})" "\n");
  // Stereo: 600 samples are 300 frames.
  EXPECT_EQ(Reply(Line(PCM(std::vector<int16_t>(600, 1)), 1, 2), e).find("error"), std::string::npos);
  // Odd sample count rounds the frames up: 601 samples in two channels are 301 frames.
  EXPECT_EQ(Reply(Line(PCM(std::vector<int16_t>(601, 1)), 1, 2), e),
            R"({"error":"that is longer than five minutes of audio"})" "\n");
  // An absurd rate: 300 times it does not fit in 32 bits, and is no limit
  // to a short request.
  e.answer = Fail(Error("transcription failed: Input sample buffer was empty."));
  // One sample at this rate covers far less than one 16 kHz sample, so Resample returns nothing
  // and the engine is still called, with an empty span. Its message must reach the reply without a
  // prefix.
  EXPECT_EQ(Reply(Line(PCM({1}), 4294967295u), e),
            R"({"error":"transcription failed: Input sample buffer was empty."})" "\n");
}

TEST(Convert, MixDown) {
  EXPECT_EQ(MixDown({0.5f, -0.5f, 0.5f, -0.5f}, 2), (std::vector<float>{0, 0}));
  // The last group holds one sample and is divided by 1, not 2.
  EXPECT_EQ(MixDown({0.25f, 0.75f, 0.125f}, 2), (std::vector<float>{0.5f, 0.125f}));
  EXPECT_EQ(MixDown({1, 2, 3}, 1), (std::vector<float>{1, 2, 3}));
  EXPECT_EQ(MixDown({1, 2, 3}, 0), (std::vector<float>{1, 2, 3}));
}

TEST(Convert, Resample) {
  EXPECT_EQ(Resample({1, 2}, 8000), (std::vector<float>{1, 1, 2, 2}));
  // Three inputs per output: (3 + 6 + 9) / 3 is 6, and the three ones give 1.
  EXPECT_EQ(Resample({3, 6, 9, 1, 1, 1}, 48000), (std::vector<float>{6, 1}));
  // A third of an output sample rounds down to none.
  EXPECT_EQ(Resample({0.5f}, 48000), std::vector<float>{});
  EXPECT_EQ(Resample({1, 2, 3}, 16000), (std::vector<float>{1, 2, 3}));
  EXPECT_EQ(Resample(std::vector<float>(44100, 1.0f), 44100).size(), 16000u);
}

// Owns both ends of a pipe. A closed end is set to -1, so closing early and then destroying the
// object closes each descriptor once.
class Pipe {
 public:
  Pipe() { EXPECT_EQ(::pipe(fd_), 0); }
  ~Pipe() {
    CloseRead();
    CloseWrite();
  }
  int r() const { return fd_[0]; }
  int w() const { return fd_[1]; }
  void CloseRead() {
    if (fd_[0] >= 0) ::close(fd_[0]);
    fd_[0] = -1;
  }
  void CloseWrite() {
    if (fd_[1] >= 0) ::close(fd_[1]);
    fd_[1] = -1;
  }
  // Returns only when the write end has been closed or a read fails, so the writing side must call
  // CloseWrite.
  std::string ReadAll() {
    std::string s;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd_[0], buf, sizeof buf)) > 0) s.append(buf, static_cast<size_t>(n));
    return s;
  }

 private:
  int fd_[2] = {-1, -1};
};

// A pipe holds a limited amount, so writing, looping and reading must run at the same time or a
// long input would block. The threads are declared after the pipes and are therefore joined before
// the descriptors close. An input on which RunLoop stops early must fit in the pipe, since nobody
// drains the rest.
std::string Loop(const std::string& input, FakeEngine& e) {
  Pipe in, out;
  std::jthread writer([&] {
    EXPECT_TRUE(WriteAll(in.w(), input));
    in.CloseWrite();
  });
  std::jthread loop([&] {
    RunLoop(in.r(), out.w(), e);
    // Gives ReadAll its end of input; without it the test would wait for ever.
    out.CloseWrite();
  });
  return out.ReadAll();
}

TEST(Loop, OneReplyPerLineInOrder) {
  FakeEngine e;
  const std::string ok = Line(PCM({1, 2}), 16000);
  // Three blank lines of different kinds get no reply, CR LF endings are accepted, and the last
  // request is answered though no line feed follows it.
  const std::string got = Loop("\n   \r\n" + ok + "\r\n{\"pcm\":\"\",\"rate\":16000}\n\t\n" + ok, e);
  EXPECT_EQ(got,
            "{\"text\":\"hello world\",\"language\":\"en\"}\n"
            "{\"error\":\"nothing was recorded\"}\n"
            "{\"text\":\"hello world\",\"language\":\"en\"}\n");
}

TEST(Loop, ALineThatIsNotUTF8EndsTheLoop) {
  FakeEngine e;
  const std::string ok = Line(PCM({1, 2}), 16000);
  // The request before the bad line is answered; the valid one after it is not.
  EXPECT_EQ(Loop(ok + "\n\xff\xfe\n" + ok + "\n", e), "{\"text\":\"hello world\",\"language\":\"en\"}\n");
}

TEST(Loop, LongLineAndNoLanguage) {
  FakeEngine e;
  e.answer = Transcript{"", std::nullopt};
  // Ten seconds of 48 kHz stereo in one line of about 2.5 MB.
  EXPECT_EQ(Loop(Line(PCM(std::vector<int16_t>(960000, 7)), 48000, 2) + "\n", e), "{\"text\":\"\"}\n");
  ASSERT_EQ(e.calls.size(), 1u);
  // 960000 samples in two channels are 480000 frames, and 48 kHz to 16 kHz leaves a third of them.
  EXPECT_EQ(e.calls[0].size(), 160000u);
}

// A reader that went away: the write fails and the loop ends, the process
// does not (the broken-pipe signal is ignored, as the program does).
TEST(Loop, ClosedReaderEndsTheLoop) {
  ::signal(SIGPIPE, SIG_IGN);
  FakeEngine e;
  Pipe in, out;
  // Closed before the loop starts, so the very first reply fails to be written.
  out.CloseRead();
  const std::string ok = Line(PCM({1, 2}), 16000) + "\n";
  std::jthread writer([&] {
    (void)WriteAll(in.w(), ok + ok + ok);
    in.CloseWrite();
  });
  RunLoop(in.r(), out.w(), e);
  // The first request was transcribed before its reply failed; the other two were never handled.
  EXPECT_EQ(e.calls.size(), 1u);
}

TEST(Reply, Encoding) {
  // Quotes are escaped but < and > stay as they are, since HTML escaping is turned off.
  EXPECT_EQ(EncodeReply(Response{"a \"b\" <c>", "en", std::nullopt}), "{\"text\":\"a \\\"b\\\" <c>\",\"language\":\"en\"}\n");
  EXPECT_EQ(EncodeReply(Response{std::string("\xff"), std::nullopt, std::nullopt}),
            "{\"error\":\"reply could not be encoded\"}\n");
}

// The fuzz entry aborts on a reply that is not exactly one line, which ends the whole test program
// and not just this test.
TEST(Voice, FuzzCorpusReplays) { testutil::ExpectCorpusReplays("/fuzz/corpus/request", LLVMFuzzerTestOneInput); }

}  // namespace
}  // namespace qvl::voice
