// qvl-voice with the tiny test model: the real-time factor of transcribing
// 10 s of speech (espeak-ng and sox make it; a tone stands in when they are
// missing), and what the request loop adds to one request (parse, base64,
// checks, conversion, reply) beside calling the library directly.
//
//   build/dev/bench/bench_voice
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <cstdio>
#include <string>
#include <vector>

#include "apps/voice/tiny_model.hpp"
#include "apps/voice/voice.hpp"
#include "apps/voice/whisper_engine.hpp"
#include "platform/base/base64.hpp"
#include "platform/base/context.hpp"
#include "platform/base/files.hpp"
#include "platform/proc/proc.hpp"

namespace {

using namespace qvl;

struct Fixture {
  std::string dir;
  std::unique_ptr<voice::WhisperEngine> engine;
  std::vector<int16_t> speech;  // 10 s at 16 kHz
};

std::vector<int16_t> Speech(const std::string& dir) {
  const std::string wav = dir + "/s.wav", raw = dir + "/s.raw";
  auto say = proc::Run(Context::Background(),
                       proc::Command{.argv = {"espeak-ng", "-w", wav, "-s", "130",
                                              "The person stays in charge of every effect. Edits, commands, pushes "
                                              "and spending all wait for a yes. This is ten seconds of speech."}});
  auto conv = say && say->exit_code == 0
                  ? proc::Run(Context::Background(),
                              proc::Command{.argv = {"sox", wav, "-r", "16000", "-c", "1", "-b", "16", "-e",
                                                     "signed-integer", "-t", "raw", raw, "pad", "0", "10", "trim",
                                                     "0", "10"}})
                  : Result<proc::Output>(Fail(Error("no espeak-ng")));
  std::vector<int16_t> out(160000);
  auto data = conv && conv->exit_code == 0 ? base::ReadFile(raw) : Result<std::string>(Fail(Error("none")));
  if (data && data->size() >= out.size() * 2) {
    std::memcpy(out.data(), data->data(), out.size() * 2);
  } else {
    for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<int16_t>(8000 * std::sin(i * 0.05));
  }
  return out;
}

Fixture& Get() {
  static Fixture f = [] {
    Fixture x;
    x.dir = *base::MakeTempDir("voice-bench-");
    voice::WriteTinyModel(x.dir + "/tiny.bin");
    x.engine = std::move(*voice::WhisperEngine::Load(x.dir + "/tiny.bin"));
    x.speech = Speech(x.dir);
    return x;
  }();
  return f;
}

std::vector<float> Floats(const std::vector<int16_t>& s, size_t n) {
  std::vector<float> f(n);
  for (size_t i = 0; i < n; ++i) f[i] = s[i] / 32768.0f;
  return f;
}

void BM_Transcribe10s(benchmark::State& state) {
  Fixture& f = Get();
  const std::vector<float> samples = Floats(f.speech, f.speech.size());
  double wall = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(f.engine->Transcribe(samples));
    wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  // Real-time factor: wall time of a transcription over the audio's 10 s.
  state.counters["rtf"] = wall / static_cast<double>(state.iterations()) / 10.0;
}
BENCHMARK(BM_Transcribe10s)->Unit(benchmark::kMillisecond)->Iterations(5);

// One second of audio, straight to the library.
void BM_Library1s(benchmark::State& state) {
  Fixture& f = Get();
  const std::vector<float> samples = Floats(f.speech, 16000);
  for (auto _ : state) benchmark::DoNotOptimize(f.engine->Transcribe(samples));
}
BENCHMARK(BM_Library1s)->Unit(benchmark::kMillisecond)->Iterations(10);

// The same second as a request line through the loop's handling.
void BM_Request1s(benchmark::State& state) {
  Fixture& f = Get();
  std::string bytes(reinterpret_cast<const char*>(f.speech.data()), 32000);
  const std::string line = "{\"pcm\":\"" + base::Base64Encode(bytes) + "\",\"rate\":16000}";
  for (auto _ : state) benchmark::DoNotOptimize(voice::EncodeReply(voice::Handle(line, *f.engine)));
}
BENCHMARK(BM_Request1s)->Unit(benchmark::kMillisecond)->Iterations(10);

// The loop's own work alone: the same line with an engine that answers at once.
class Instant : public voice::Engine {
 public:
  Result<voice::Transcript> Transcribe(std::span<const float>) override { return voice::Transcript{"", "en"}; }
};
void BM_LoopOverhead1s(benchmark::State& state) {
  Fixture& f = Get();
  std::string bytes(reinterpret_cast<const char*>(f.speech.data()), 32000);
  const std::string line = "{\"pcm\":\"" + base::Base64Encode(bytes) + "\",\"rate\":16000}";
  Instant e;
  for (auto _ : state) benchmark::DoNotOptimize(voice::EncodeReply(voice::Handle(line, e)));
}
BENCHMARK(BM_LoopOverhead1s)->Unit(benchmark::kMicrosecond);

}  // namespace
