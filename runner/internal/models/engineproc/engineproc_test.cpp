/*
 * Checks the engine layer from its plain helpers up to real child processes. The helper tests call
 * functions such as ExitReason, EngineEnvFrom and LoraScales directly and compare exact results.
 * The process tests write short shell scripts into a temporary folder, start them through
 * StartSidecar or StartLlama, and then drive the returned Proc with Ask, Stop and WaitExit.
 * StartSidecar judges an engine after 1.5 s, so a script meant to count as started must outlive
 * that, by blocking on its input or by sleeping. For llama-server the script never serves HTTP
 * itself: a server inside the test answers the health checks on the same port.
 */
#include "runner/internal/models/engineproc/engineproc.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/net/test_support.hpp"
#include "platform/testutil/fixture.hpp"
#include "platform/testutil/testutil.hpp"

namespace qvl::engineproc {
namespace {

using namespace std::chrono_literals;

// Writes an executable shell script named `name` into `dir`.
std::string Script(const testutil::TempDir& dir, const std::string& name, const std::string& body) {
  return testutil::WriteScript(dir.path() + "/" + name, body);
}

TEST(RingTest, KeepsTheLastBytesAndTheLastSixLines) {
  Ring r;
  std::string big;
  // 2000 lines of 11 bytes make 22000 bytes, well over the default limit of 8192. Since 8192 is
  // not a multiple of 11, the kept bytes begin in the middle of a line, which the tail must not
  // show.
  for (int i = 0; i < 2000; ++i) big += fmt::format("line {:05}\n", i);  // 11 bytes each
  ASSERT_GT(big.size(), 20000u);
  r.Write(big);
  EXPECT_EQ(r.Size(), 8192u);
  // The final line feed is trimmed before lines are counted; otherwise an empty last line would
  // use up one of the six and the tail would begin at 01995.
  EXPECT_EQ(r.Tail(), "line 01994\nline 01995\nline 01996\nline 01997\nline 01998\nline 01999");
  Ring few;
  // With fewer than six lines the tail is the whole text, less the blank space at its two ends.
  few.Write("\n  one\ntwo  \n\n");
  EXPECT_EQ(few.Tail(), "one\ntwo");
}

TEST(ExitReasonTest, TellsARunFailureFromAnExit) {
  struct Case {
    std::string bin, text;
    // Compared by address, not by text. This works because the reasons are inline constants, so
    // every source file that includes the header shares one object for each.
    const Sentinel* want;
  };
  // Loader and exec format messages count as a failed run by themselves. "No such file or
  // directory" counts only when it names the engine's own path, whatever the letter case or quote
  // style, since a running engine may print the same words about another file. An empty path must
  // not match a bare ": no such file or directory".
  const std::vector<Case> cases = {
      {"/e/llama-server", "dyld: Library not loaded: @rpath/libggml.dylib", &ErrEngineStartFailed},
      {"/e/llama-server", "/e/llama-server: error while loading shared libraries: libcuda.so", &ErrEngineStartFailed},
      {"/e/llama-server", "taskpolicy: \u2018/E/Llama-Server\u2019: No Such File Or Directory", &ErrEngineStartFailed},
      {"/e/llama-server", "exec: '/e/llama-server': no such file or directory", &ErrEngineStartFailed},
      {"/e/llama-server", "Exec format error", &ErrEngineStartFailed},
      {"/e/llama-server", "ggml_backend: failed to allocate buffer: out of memory", &ErrEngineExited},
      {"", ": no such file or directory", &ErrEngineExited},
      {"/e/llama-server", "/other: no such file or directory", &ErrEngineExited},
  };
  for (const auto& c : cases) EXPECT_EQ(&ExitReason(c.bin, c.text), c.want) << c.text;
}

TEST(EngineErrorTest, ReasonIsFoundThroughWraps) {
  // The reason travels as the error's kind and not in its text, so the message below holds no
  // reason code, and the added "run qwen" prefix does not hide the reason.
  Error e = Wrap(EngineError(ErrEngineLoadTimeout, "llama-server did not finish loading m.gguf within three minutes"),
                 "run qwen");
  EXPECT_EQ(ReasonOf(e), "engine_load_timeout");
  EXPECT_EQ(e.Message(), "run qwen: llama-server did not finish loading m.gguf within three minutes");
  EXPECT_EQ(ReasonOf(Error("plain")), "");
}

TEST(EngineEnvTest, StripsSecretsAndNeverWritesAnEmptyLibraryElement) {
  std::vector<std::string> base_env = {"PATH=/bin", "TERMINAL_TOKEN=secret", "CLAUDECODE=1", "HOME=/h"};
  auto env = EngineEnvFrom(base_env, "/eng/llama/llama-server", {"QVL_EMBED_MODEL=/m/e.gguf", "HOME=/x"});
  // The later HOME wins however the list carries it: look it up as a child would.
  auto lookup = [&](std::string_view name) {
    std::string got;
    bool found = false;
    // The loop runs on after a match, so the last entry of a name wins. The "=" in the prefix
    // keeps HOME from matching a longer name that begins the same way.
    for (const auto& e : env) {
      if (e.starts_with(std::string(name) + "=")) {
        got = e.substr(name.size() + 1);
        found = true;
      }
    }
    // A marker tells a name that is absent from one that is present with an empty value.
    return found ? got : std::string("<unset>");
  };
  EXPECT_EQ(lookup("TERMINAL_TOKEN"), "<unset>");
  EXPECT_EQ(lookup("CLAUDECODE"), "<unset>");
  EXPECT_EQ(lookup("HOME"), "/x");
  EXPECT_EQ(lookup("QVL_EMBED_MODEL"), "/m/e.gguf");
  EXPECT_EQ(lookup("LD_LIBRARY_PATH"), "/eng/llama");

  auto with_own = EngineEnvFrom({"LD_LIBRARY_PATH=/usr/lib/x"}, "/eng/llama/llama-server", {});
  // Comparing the whole list also shows that the runner's own entry was replaced: a second
  // LD_LIBRARY_PATH beside the new one would fail here.
  EXPECT_EQ(with_own, (std::vector<std::string>{"LD_LIBRARY_PATH=/eng/llama:/usr/lib/x"}));
  // A value that is set but empty must not leave "/eng/llama:" behind, because the dynamic loader
  // reads an empty element as the current directory.
  auto empty_own = EngineEnvFrom({"LD_LIBRARY_PATH="}, "/eng/llama/llama-server", {});
  EXPECT_EQ(empty_own, (std::vector<std::string>{"LD_LIBRARY_PATH=/eng/llama"}));
}

TEST(LlamaArgsTest, GpuAndAdaptersInOrder) {
  EXPECT_EQ(LlamaArgs("/m/q.gguf", 11440, false, {}),
            (std::vector<std::string>{"-m", "/m/q.gguf", "--host", "127.0.0.1", "--port", "11440", "-c", "4096"}));
  // The GPU flag adds the -ngl pair, and each adapter gets its own --lora. The order must be kept,
  // since an adapter's position here becomes the id that LoraScales sends later. The closing flag
  // comes once, after the last adapter.
  EXPECT_EQ(LlamaArgs("/m/q.gguf", 9, true, {"/a/1.gguf", "/a/2.gguf"}),
            (std::vector<std::string>{"-m", "/m/q.gguf", "--host", "127.0.0.1", "--port", "9", "-c", "4096", "-ngl",
                                      "99", "--lora", "/a/1.gguf", "--lora", "/a/2.gguf",
                                      "--lora-init-without-apply"}));
}

TEST(LoraTest, ScalesForTheNamedSkill) {
  // The result has two layers: the outer one carries an error, the inner one is empty when the
  // request needs no scales. An id is the adapter's position in the loaded list, so "b" gives {0,
  // 0} and {1, 1}.
  auto b = LoraScales({"a", "b"}, "b");
  ASSERT_TRUE(b.has_value());
  ASSERT_TRUE(b->has_value());
  ASSERT_EQ((*b)->size(), 2u);
  EXPECT_EQ((**b)[0].id, 0);
  EXPECT_EQ((**b)[0].scale, 0);
  EXPECT_EQ((**b)[1].id, 1);
  EXPECT_EQ((**b)[1].scale, 1);

  // No skill asked while adapters are loaded still gives a full list, with every scale at 0, so
  // that the plain base answers.
  auto off = LoraScales({"a", "b"}, "");
  ASSERT_TRUE(off.has_value() && off->has_value());
  for (const auto& s : **off) EXPECT_EQ(s.scale, 0);

  auto c = LoraScales({"a", "b"}, "c");
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().Message(), "skill c is not loaded on this base; loaded: a, b");

  // Nothing loaded and nothing asked is a success without a list, while asking for a skill in the
  // same state is an error.
  auto none = LoraScales({}, "");
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
  auto missing = LoraScales({}, "x");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(), "skill x is not loaded: the running base has no adapters");
}

TEST(LoraTest, WithLoraReplacesTheClientsListAndSortsKeys) {
  // The client's own list, with id 7, must vanish completely and not be merged. The spaces in the
  // input and its key order show that the result is written anew.
  auto out = WithLora(R"({"model": "q", "lora": [{"id": 7, "scale": 0.5}], "messages": [{"role": "user"}]})",
                      {{0, 0}, {1, 1}});
  ASSERT_TRUE(out.has_value()) << out.error().Message();
  EXPECT_EQ(*out, R"({"lora":[{"id":0,"scale":0},{"id":1,"scale":1}],"messages":[{"role":"user"}],"model":"q"})");
  // "null" and "[1]" are valid JSON but not objects; they get the same message as text that does
  // not parse.
  for (const char* bad : {"null", "[1]", "not json", ""}) {
    auto r = WithLora(bad, {{0, 1}});
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().Message(), "the request body is not a JSON object");
  }
}

// A line engine that answers each request with the request's own `n`,
// after sleeping the number of seconds in its `sleep` member.
constexpr const char* kEchoEngine = R"(
while IFS= read -r line; do
  s=$(printf '%s' "$line" | sed -n 's/.*"sleep":\([0-9.]*\).*/\1/p')
  [ -n "$s" ] && sleep "$s"
  n=$(printf '%s' "$line" | sed -n 's/.*"n":\([0-9]*\).*/\1/p')
  printf '{"text":"reply %s"}\n' "$n"
done
)";

TEST(SidecarTest, AnswersInOrderAndDropsALateReply) {
  testutil::TempDir dir;
  std::string bin = Script(dir, "qvl-voice", kEchoEngine);
  auto s = StartSidecar(bin, {"/m/model.bin"}, {}, "whisper", Kind::kSpeech, "qvl-voice");
  ASSERT_FALSE(s.err.has_value()) << s.err->Message();
  ASSERT_NE(s.proc, nullptr);
  EXPECT_GT(s.proc->Pid(), 0);

  auto first = s.proc->Ask(Context::Background(), R"({"n":1})", 20s);
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  EXPECT_EQ(*first, R"({"text":"reply 1"})");

  // The caller gives up before the slow reply comes: the engine is left
  // running and its reply must not answer the next request.
  auto [ctx, cancel] = WithTimeout(Context::Background(), 200ms);
  // The context ends after 200 ms while the engine sleeps for 1 s, so the caller's deadline ends
  // this call and not the 20 s timeout. Only the latter stops the engine.
  auto late = s.proc->Ask(ctx, R"({"n":2,"sleep":1})", 20s);
  ASSERT_FALSE(late.has_value());
  EXPECT_TRUE(Is(late.error(), ErrDeadlineExceeded)) << late.error().Message();
  cancel();
  EXPECT_FALSE(s.proc->Exited());

  // Reply 2 is still owed when this request is written and arrives first, about 0.8 s later. Ask
  // has to skip it by count, or the caller would receive "reply 2".
  auto third = s.proc->Ask(Context::Background(), R"({"n":3})", 20s);
  ASSERT_TRUE(third.has_value()) << third.error().Message();
  EXPECT_EQ(*third, R"({"text":"reply 3"})");

  s.proc->Stop();
  EXPECT_TRUE(s.proc->Exited());
  auto after = s.proc->Ask(Context::Background(), R"({"n":4})", 20s);
  ASSERT_FALSE(after.has_value());
  // Only the start of the text is fixed; the rest tells how the engine ended, which may be through
  // its closed input or through SIGINT.
  EXPECT_TRUE(after.error().Message().starts_with("qvl-voice is not running: ")) << after.error().Message();
}

TEST(SidecarTest, ExitAtStartIsDescribed) {
  testutil::TempDir dir;
  struct Case {
    std::string body, want;
  };
  // The cases follow the order in which a description is chosen: a line on standard output beats
  // standard error, standard error beats the exit status, and a silent exit with status 0 leaves
  // only the general text.
  const std::vector<Case> cases = {
      {"echo 'model file is missing'\necho noise >&2\nexit 3\n", "qvl-embed exited at start: model file is missing"},
      {"echo 'cannot map model' >&2\nexit 3\n", "qvl-embed exited at start: cannot map model"},
      {"exit 0\n", "qvl-embed exited at start: the engine exited"},
      {"exit 4\n", "qvl-embed exited at start: exit status 4"},
  };
  int i = 0;
  for (const auto& c : cases) {
    // The file name differs from case to case, yet the messages say "qvl-embed", since that name
    // comes from the last argument of StartSidecar.
    std::string bin = Script(dir, "qvl-embed-" + std::to_string(i++), c.body);
    auto s = StartSidecar(bin, {}, {"QVL_EMBED_MODEL=/m/e.gguf"}, "e5", Kind::kEmbed, "qvl-embed");
    ASSERT_TRUE(s.err.has_value()) << c.body;
    EXPECT_EQ(s.err->Message(), c.want);
    // A process that ran and died is still returned, so its failure text can be read. When the
    // program cannot be started at all, as below, there is no process to return.
    ASSERT_NE(s.proc, nullptr);
  }
  auto missing = StartSidecar(dir.path() + "/nope", {}, {}, "e5", Kind::kEmbed, "qvl-embed");
  ASSERT_TRUE(missing.err.has_value());
  EXPECT_EQ(missing.proc, nullptr);
  EXPECT_TRUE(missing.err->Message().starts_with("start qvl-embed: ")) << missing.err->Message();
}

TEST(SidecarTest, SeesItsModelAndNoSecrets) {
  testutil::TempDir dir;
  testutil::ScopedEnv env;
  // Set in the test's real environment, because StartSidecar takes the runner's own and accepts
  // only additions.
  env.Set("TERMINAL_TOKEN", "do-not-pass");
  // The script reports three of its variables in one JSON reply; an unset one expands to an empty
  // string. The sleep keeps it running while the reply is read.
  std::string bin = Script(dir, "qvl-embed",
                           "read -r line\n"
                           "printf '{\"m\":\"%s\",\"t\":\"%s\",\"l\":\"%s\"}\\n' \"$QVL_EMBED_MODEL\" "
                           "\"$TERMINAL_TOKEN\" \"$LD_LIBRARY_PATH\"\nsleep 30\n");
  auto s = StartSidecar(bin, {}, {"QVL_EMBED_MODEL=/m/e.gguf"}, "e5", Kind::kEmbed, "qvl-embed");
  ASSERT_FALSE(s.err.has_value()) << s.err->Message();
  auto r = s.proc->Ask(Context::Background(), R"({"kind":"query","texts":["ok"]})", 20s);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  auto j = base::Unmarshal(*r);
  ASSERT_TRUE(j.has_value());
  EXPECT_EQ((*j)["m"].as_string(), "/m/e.gguf");
  EXPECT_EQ((*j)["t"].as_string(), "");
  // The test's own LD_LIBRARY_PATH is not known here and may follow the script's folder, so only
  // the start is compared. The next two checks rule out an empty element in the middle or at the
  // end.
  EXPECT_TRUE((*j)["l"].as_string().starts_with(dir.path())) << (*j)["l"].as_string();
  EXPECT_EQ((*j)["l"].as_string().find("::"), std::string::npos);
  EXPECT_FALSE((*j)["l"].as_string().ends_with(":"));
}

TEST(SidecarTest, SilenceTimesOutAndStops_ClosedOutputIsReported) {
  testutil::TempDir dir;
  std::string silent = Script(dir, "qvl-embed", "while read -r line; do :; done\n");
  auto s = StartSidecar(silent, {}, {}, "e5", Kind::kEmbed, "qvl-embed");
  ASSERT_FALSE(s.err.has_value());
  // Here Ask's own timeout runs out, not a context. Ask then stops the engine before it returns,
  // so Exited is already true below.
  auto r = s.proc->Ask(Context::Background(), R"({"kind":"query","texts":["ok"]})", 300ms);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "qvl-embed did not answer in time and was stopped");
  EXPECT_TRUE(s.proc->Exited());

  // Blocking on read carries this script past the start check. It then ends without a reply, and
  // Ask must report the closed output instead of waiting out its 20 s.
  std::string closer = Script(dir, "qvl-voice", "read -r line\necho 'decoder crashed' >&2\nexit 2\n");
  auto c = StartSidecar(closer, {}, {}, "w", Kind::kSpeech, "qvl-voice");
  ASSERT_FALSE(c.err.has_value());
  auto rc = c.proc->Ask(Context::Background(), R"({"channels":1,"pcm":"","rate":16000})", 20s);
  ASSERT_FALSE(rc.has_value());
  EXPECT_TRUE(rc.error().Message().starts_with("qvl-voice closed its output")) << rc.error().Message();
}

// An engine that reads nothing (busy, or hung) fills its input pipe with a
// large request; the request still ends in its time and the engine, left
// with half a request, is stopped.
TEST(SidecarTest, AnEngineThatReadsNothingTimesOutAndStops) {
  testutil::TempDir dir;
  // exec puts sleep in place of the shell, so the signals of Stop reach the one process there is.
  std::string deaf = Script(dir, "qvl-voice", "exec sleep 1000\n");
  auto s = StartSidecar(deaf, {}, {}, "w", Kind::kSpeech, "qvl-voice");
  ASSERT_FALSE(s.err.has_value());
  // 4 MiB is far more than a pipe holds, so with no reader the write itself blocks. The time limit
  // must therefore cover writing the request as well as waiting for the reply.
  const std::string big = R"({"channels":1,"rate":16000,"pcm":")" + std::string(4 << 20, 'A') + R"("})";
  // Runs on its own thread so that a stuck request fails the test after 10 s instead of hanging
  // it.
  auto asked = std::async(std::launch::async, [&] { return s.proc->Ask(Context::Background(), big, 300ms); });
  const bool ended = asked.wait_for(10s) == std::future_status::ready;
  if (!ended) s.proc->Stop();  // its signals end the stuck write, so the test ends
  auto r = asked.get();
  EXPECT_TRUE(ended) << "the request waited on an engine that reads nothing";
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "qvl-voice did not answer in time and was stopped");
  EXPECT_TRUE(s.proc->Exited());
}

TEST(SidecarTest, LateExitCountsAsStartedThenIsNotRunning) {
  testutil::TempDir dir;
  // Two seconds outlast the 1.5 s start check, so the start succeeds and the end is noticed only
  // later.
  std::string bin = Script(dir, "qvl-voice", "sleep 2\necho 'gone now' >&2\n");
  auto s = StartSidecar(bin, {}, {}, "w", Kind::kSpeech, "qvl-voice");
  ASSERT_FALSE(s.err.has_value());
  ASSERT_TRUE(s.proc->WaitExit(30s));
  auto r = s.proc->Ask(Context::Background(), "{}", 20s);
  ASSERT_FALSE(r.has_value());
  // The script ends with status 0, so the text can only come from its standard error.
  EXPECT_EQ(r.error().Message(), "qvl-voice is not running: gone now");
}

TEST(StopTest, SigintIgnoredGetsSigkill) {
  testutil::TempDir dir;
  // The loop never reads its input and ignores SIGINT, so neither of the first two steps of Stop
  // ends it and SIGKILL must.
  std::string bin = Script(dir, "qvl-embed", "trap '' INT\nwhile :; do sleep 1; done\n");
  auto s = StartSidecar(bin, {}, {}, "e5", Kind::kEmbed, "qvl-embed");
  ASSERT_FALSE(s.err.has_value());
  auto t0 = std::chrono::steady_clock::now();
  s.proc->Stop();
  EXPECT_TRUE(s.proc->Exited());
  // Slightly under the 3 s grace, to leave room for timer differences. A shorter time would mean
  // SIGKILL came too early.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 2900ms);
  EXPECT_EQ(s.proc->Failure(), "signal: killed");
  // A second stop of an ended engine returns at once.
  t0 = std::chrono::steady_clock::now();
  s.proc->Stop();
  // Less than the 3 s grace, so the second call cannot have waited through it again.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
}

TEST(LlamaTest, DeathsWhileLoadingAreClassified) {
  testutil::TempDir dir;
  struct Case {
    std::string body;
    std::string reason;
    std::string message_end;
  };
  // The first program could not load its libraries and so never ran; the second ran and then
  // failed. In the second, both lines of standard error must reach the message.
  const std::vector<Case> cases = {
      {"echo 'llama-server: error while loading shared libraries: libggml.so' >&2\nexit 127\n", "engine_start_failed",
       "libggml.so"},
      {"echo 'loading model' >&2\necho 'ggml: failed to allocate: out of memory' >&2\nexit 1\n", "engine_exited",
       "loading model\nggml: failed to allocate: out of memory"},
  };
  int i = 0;
  for (const auto& c : cases) {
    // A folder for each case lets every script carry the real name llama-server.
    std::string sub = dir.path() + "/e" + std::to_string(i++);
    ASSERT_TRUE(base::MkdirAll(sub, 0755).has_value());
    std::string bin = sub + "/llama-server";
    ASSERT_TRUE(base::WriteFileAtomic(bin, "#!/bin/sh\n" + c.body, 0755).has_value());
    auto s = StartLlama(Context::Background(), bin, "/m/qwen.gguf", 1, false, "qwen", {});
    ASSERT_TRUE(s.err.has_value());
    EXPECT_EQ(ReasonOf(*s.err), c.reason);
    EXPECT_TRUE(s.err->Message().starts_with("llama-server exited while loading qwen.gguf: ")) << s.err->Message();
    EXPECT_TRUE(s.err->Message().ends_with(c.message_end)) << s.err->Message();
    ASSERT_NE(s.proc, nullptr);
  }
  auto none = StartLlama(Context::Background(), dir.path() + "/absent", "/m/q.gguf", 1, false, "q", {});
  ASSERT_TRUE(none.err.has_value());
  EXPECT_EQ(none.proc, nullptr);
  EXPECT_EQ(ReasonOf(*none.err), "engine_start_failed");
}

TEST(LlamaTest, StartsWhenHealthyTimesOutWhenNot) {
  testutil::TempDir dir;
  // Atomic because StartLlama blocks this thread while the handler reads the value on another.
  std::atomic<int> status{503};
  std::atomic<int> asked{0};
  // The stand-in records its argument list and then only waits; the test's
  // server answers its health checks on the port it was given, once the
  // stand-in runs (before that nothing of it holds the port).
  net::testing::TestServer health([&](net::ResponseWriter& w, net::Request& r) {
    if (r.Path() == "/health") ++asked;
    // Until the script has written argv the answer is 503, whatever status says. StartLlama checks
    // the port before it starts anything, and a 200 there would make it refuse the port as taken.
    w.WriteHeader(base::Stat(dir.path() + "/argv") ? status.load() : 503);
  });
  std::string bin = Script(dir, "llama-server", "echo \"$@\" > \"$(dirname \"$0\")/argv\"\nexec sleep 60\n");
  // Gives up after 1.5 s and asks every 100 ms, in place of three minutes and half a second.
  LlamaTiming quick{1500ms, 100ms};
  auto slow = StartLlama(Context::Background(), bin, "/m/q.gguf", health.Port(), true, "q", {}, quick);
  ASSERT_TRUE(slow.err.has_value());
  EXPECT_EQ(ReasonOf(*slow.err), "engine_load_timeout");
  EXPECT_EQ(slow.err->Message(), "llama-server did not finish loading q.gguf within three minutes");
  EXPECT_TRUE(slow.proc->Exited());
  // The check before the start counts as one, so more than one shows that polling went on after
  // it.
  EXPECT_GT(asked.load(), 1);

  status = 200;
  // The old file must go before the next start: with status now 200 it would make the port look
  // taken.
  ASSERT_TRUE(base::RemoveAll(dir.path() + "/argv").has_value());
  auto ok = StartLlama(Context::Background(), bin, "/m/q.gguf", health.Port(), false, "q", {"/a/x.gguf"}, quick);
  ASSERT_FALSE(ok.err.has_value()) << ok.err->Message();
  EXPECT_EQ(ok.proc->Endpoint(), "http://127.0.0.1:" + std::to_string(health.Port()));
  EXPECT_FALSE(ok.proc->Exited());
  // The test's server may answer before the stand-in has written its file.
  std::string argv;
  EXPECT_TRUE(testutil::Eventually([&] {
    auto f = base::ReadFile(dir.path() + "/argv");
    argv = f ? base::TrimSpace(*f) : "";
    return argv.find("--lora") != std::string::npos;
  }));
  EXPECT_EQ(argv, fmt::format("-m /m/q.gguf --host 127.0.0.1 --port {} -c 4096 --lora /a/x.gguf "
                                                "--lora-init-without-apply",
                                                health.Port()));
  ok.proc->Stop();
  EXPECT_TRUE(ok.proc->Exited());

  status = 503;
  ASSERT_TRUE(base::RemoveAll(dir.path() + "/argv").has_value());
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  // The context is already canceled, yet a process comes back: the engine was started, and
  // StartLlama must stop it before returning the error.
  auto gone = StartLlama(ctx, bin, "/m/q.gguf", health.Port(), false, "q", {}, quick);
  ASSERT_TRUE(gone.err.has_value());
  EXPECT_TRUE(Is(*gone.err, ErrCanceled)) << gone.err->Message();
  ASSERT_NE(gone.proc, nullptr);
  EXPECT_TRUE(gone.proc->Exited());
}

TEST(LlamaTest, APortAnotherServerAnswersOnIsNotTakenForTheEngine) {
  testutil::TempDir dir;
  // Another server already answers health checks on the port: an engine
  // started there cannot bind it and ends, while those answers would pass
  // for its own.
  net::testing::TestServer other([](net::ResponseWriter& w, net::Request&) { w.WriteHeader(200); });
  // The file "ran" proves whether the script was ever started. Its half second of life spans
  // several 100 ms polls, in which the other server's 200 would pass for a good start.
  std::string bin = Script(dir, "llama-server",
                           "touch \"$(dirname \"$0\")/ran\"\nsleep 0.5\n"
                           "echo 'couldn'\\''t bind HTTP server socket' >&2\nexit 1\n");
  auto s = StartLlama(Context::Background(), bin, "/m/q.gguf", other.Port(), false, "q", {}, LlamaTiming{3s, 100ms});
  ASSERT_TRUE(s.err.has_value()) << "the other server's answer was taken for the engine's";
  EXPECT_EQ(ReasonOf(*s.err), "engine_start_failed");
  EXPECT_EQ(s.err->Message(), fmt::format("llama-server cannot start: http://127.0.0.1:{} already answers a health "
                                          "check, so another server holds port {}; stop it or set QVL_LLAMA_PORT to "
                                          "a free port",
                                          other.Port(), other.Port()));
  EXPECT_EQ(s.proc, nullptr);
  EXPECT_FALSE(base::Stat(dir.path() + "/ran")) << "an engine was started on a taken port";
}

}  // namespace
}  // namespace qvl::engineproc
