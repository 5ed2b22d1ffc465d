// qvl-voice end to end: the built program over whisper.cpp with a tiny
// model of the test's own (real format, random weights), fed real speech
// that espeak-ng says and sox turns into 16-bit PCM.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "apps/voice/tiny_model.hpp"
#include "platform/base/base64.hpp"
#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/base/text.hpp"
#include "platform/base/test_paths.hpp"
#include "platform/proc/proc.hpp"
#include "platform/testutil/testutil.hpp"

namespace qvl {
namespace {

using namespace std::chrono_literals;

const std::string kVoice = base::BuiltPath("QVL_BIN_DIR") + "/qvl-voice";

// The environment qvl-voice runs with here: one thread, since the tiny
// model's few sums would otherwise spend seconds in the threads' waits on
// each other at every step.
std::vector<std::string> VoiceEnv() { return {"PATH=/usr/bin:/bin", "QVL_VOICE_THREADS=1"}; }

proc::Output Voice(std::vector<std::string> args, std::string input, std::vector<std::string> env = {},
                   std::chrono::seconds timeout = 300s) {
  std::vector<std::string> argv = {kVoice};
  argv.insert(argv.end(), args.begin(), args.end());
  for (auto& e : VoiceEnv()) env.push_back(std::move(e));
  auto out = proc::Run(Context::Background(),
                       proc::Command{.argv = argv, .env = env, .stdin_data = std::move(input), .timeout = timeout});
  EXPECT_TRUE(out) << (out ? "" : out.error().Message());
  return out ? *out : proc::Output{};
}

std::vector<base::Json> Replies(const std::string& out) {
  std::vector<base::Json> r;
  for (const std::string& line : base::Split(out, "\n")) {
    if (line.empty()) continue;
    auto j = base::Unmarshal(line);
    EXPECT_TRUE(j) << line;
    r.push_back(j ? *j : base::Json());
  }
  return r;
}

// Speech as raw 16-bit little-endian PCM at `rate` with `channels`.
std::string Speech(const std::string& dir, const std::string& words, int rate, int channels) {
  const std::string wav = dir + "/say.wav", raw = dir + "/say-" + std::to_string(rate) + ".raw";
  auto say = proc::Run(Context::Background(), proc::Command{.argv = {"espeak-ng", "-w", wav, words}, .timeout = 60s});
  EXPECT_TRUE(say && say->exit_code == 0) << (say ? say->err : say.error().Message());
  auto conv = proc::Run(Context::Background(),
                        proc::Command{.argv = {"sox", wav, "-r", std::to_string(rate), "-c", std::to_string(channels),
                                               "-b", "16", "-e", "signed-integer", "-L", "-t", "raw", raw},
                                      .timeout = 60s});
  EXPECT_TRUE(conv && conv->exit_code == 0) << (conv ? conv->err : conv.error().Message());
  return base::ReadFile(raw).value_or("");
}

std::string Request(const std::string& pcm, uint64_t rate, int channels = 1) {
  return "{\"pcm\":\"" + base::Base64Encode(pcm) + "\",\"rate\":" + std::to_string(rate) +
         ",\"channels\":" + std::to_string(channels) + "}\n";
}

TEST(Voice, ModelPathAndBrokenModels) {
  proc::Output none = Voice({}, "");
  EXPECT_EQ(none.exit_code, 2);
  EXPECT_EQ(none.err, "usage: qvl-voice <path/to/ggml-model.bin>\n");
  EXPECT_TRUE(none.out.empty());

  testutil::TempDir dir("voice-e2e");
  const std::string want = "{\"error\":\"model did not load: Failed to create a new whisper context.\"}\n";
  proc::Output missing = Voice({dir.path() + "/nothing.bin"}, "");
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_EQ(missing.out, want);

  // A damaged model: the right magic, then garbage; and a model cut short.
  ASSERT_TRUE(base::WriteFileAtomic(dir.path() + "/junk.bin", std::string("lmgg") + std::string(64, '\x7f'), 0600));
  proc::Output junk = Voice({}, "", {"QVL_VOICE_MODEL=" + dir.path() + "/junk.bin"});
  EXPECT_EQ(junk.exit_code, 1);
  EXPECT_EQ(junk.out, want);
  ASSERT_TRUE(voice::WriteTinyModel(dir.path() + "/tiny.bin"));
  auto whole = base::ReadFile(dir.path() + "/tiny.bin");
  ASSERT_TRUE(whole);
  ASSERT_TRUE(base::WriteFileAtomic(dir.path() + "/cut.bin", whole->substr(0, whole->size() / 2), 0600));
  proc::Output cut = Voice({dir.path() + "/cut.bin"}, "");
  EXPECT_EQ(cut.exit_code, 1);
  EXPECT_EQ(cut.out, want);

  // A pipe or a device in the model's place is no model: refused at once,
  // never waited on. A short while is given, so that a wait fails here.
  ASSERT_EQ(::mkfifo((dir.path() + "/pipe.bin").c_str(), 0600), 0);
  ASSERT_EQ(::symlink("/dev/zero", (dir.path() + "/zero.bin").c_str()), 0);
  for (const char* name : {"/pipe.bin", "/zero.bin"}) {
    proc::Output odd = Voice({dir.path() + name}, "", {}, 20s);
    EXPECT_FALSE(odd.timed_out) << name;
    EXPECT_EQ(odd.exit_code, 1) << name;
    EXPECT_EQ(odd.out, want) << name;
  }
}

// Real speech in two shapes, with bad requests between them: one reply per
// request, in order, and the loop goes on after each refusal.
TEST(Voice, TranscribesSpeechAndRefusesBadRequests) {
  testutil::TempDir dir("voice-e2e");
  ASSERT_TRUE(voice::WriteTinyModel(dir.path() + "/tiny.bin", {.multilingual = true}));
  const std::string mono = Speech(dir.path(), "hello, this is the stop switch", 16000, 1);
  const std::string stereo = Speech(dir.path(), "hello, this is the stop switch", 48000, 2);
  ASSERT_GT(mono.size(), 16000u);
  const std::string input = Request(stereo, 48000, 2) + "\n" +
                            "{\"pcm\":\"@@@@\",\"rate\":16000}\n" +       // not base64
                            Request(mono.substr(0, 3), 16000) +             // not 16-bit samples
                            Request(mono.substr(0, 2), 4294967295u) +       // an absurd rate
                            "{\"pcm\":\"AAAA\",\"rate\":16000,\"rate\":1}\n" +  // a repeated key
                            Request(mono, 16000);
  proc::Output out = Voice({dir.path() + "/tiny.bin"}, input);
  EXPECT_EQ(out.exit_code, 0) << out.err;
  const std::vector<base::Json> r = Replies(out.out);
  ASSERT_EQ(r.size(), 6u) << out.out;
  for (size_t i : {size_t{0}, size_t{5}}) {
    EXPECT_TRUE(r[i]["text"].is_string()) << out.out;
    EXPECT_FALSE(r[i].contains("error"));
    EXPECT_TRUE(r[i]["language"].is_string());
    EXPECT_GE(r[i]["language"].as_string().size(), 2u);
  }
  EXPECT_TRUE(r[1]["error"].as_string().starts_with("audio is not base64: ")) << out.out;
  EXPECT_EQ(r[2]["error"], "audio is not 16-bit samples");
  EXPECT_EQ(r[3]["error"], "transcription failed: Input sample buffer was empty.");
  EXPECT_TRUE(r[4]["error"].as_string().starts_with("bad request: duplicate field `rate`")) << out.out;
}

TEST(Voice, EnglishOnlyModelHearsEnglish) {
  testutil::TempDir dir("voice-e2e");
  ASSERT_TRUE(voice::WriteTinyModel(dir.path() + "/en.bin", {.multilingual = false}));
  const std::string mono = Speech(dir.path(), "good morning", 16000, 1);
  proc::Output out = Voice({dir.path() + "/en.bin"}, Request(mono, 16000));
  EXPECT_EQ(out.exit_code, 0) << out.err;
  const std::vector<base::Json> r = Replies(out.out);
  ASSERT_EQ(r.size(), 1u) << out.out;
  EXPECT_EQ(r[0]["language"], "en");
  EXPECT_TRUE(r[0]["text"].is_string());
}

// A reader that went away ends the loop with status 0, not the process by
// the broken-pipe signal.
TEST(Voice, ClosedReaderEndsCleanly) {
  testutil::TempDir dir("voice-e2e");
  ASSERT_TRUE(voice::WriteTinyModel(dir.path() + "/tiny.bin"));
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  ::close(out[0]);  // nobody reads the replies
  proc::StartOptions opts;
  opts.stdin_mode = proc::Stdio::kPipe;
  opts.stdout_fd = out[1];
  auto child = proc::Start(Context::Background(),
                           proc::Command{.argv = {kVoice, dir.path() + "/tiny.bin"},
                                         .env = VoiceEnv()},
                           opts);
  ::close(out[1]);
  ASSERT_TRUE(child);
  ASSERT_TRUE(child->WriteStdin("{\"pcm\":\"\",\"rate\":16000}\n{\"pcm\":\"\",\"rate\":16000}\n"));
  child->CloseStdin();
  auto st = child->Wait();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->term_signal, 0);
  EXPECT_EQ(st->exit_code, 0);
}

}  // namespace
}  // namespace qvl
