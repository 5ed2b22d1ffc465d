// The full-screen chat's frame for a conversation of 1,000 turns at 200
// columns, and a keystroke from the terminal to the screen.
#include <benchmark/benchmark.h>
#include <pty.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "runner/internal/agent/chat/chat.hpp"
#include "runner/internal/agent/chatkeys/chatkeys.hpp"

namespace {

using namespace std::chrono_literals;

// A road that answers every request at once.
class Instant : public qvl::message::Model {
 public:
  qvl::message::StreamResult Stream(const qvl::Context&, const std::vector<qvl::message::Message>&,
                                    const std::vector<qvl::message::ToolDef>&,
                                    const qvl::message::DeltaFunc& on_delta) override {
    qvl::message::Reply r;
    r.Text = "an answer of a few words, as a model gives it, long enough to wrap at a narrow width";
    if (on_delta) (void)on_delta(qvl::message::Delta{r.Text, "", ""});
    r.Stop = "stop";
    return {r, std::nullopt};
  }
};

// The terminal: counts the frames written to it and keeps the last one's size.
class Screen : public qvl::term::Writer {
 public:
  qvl::Result<size_t> Write(std::string_view d) override {
    {
      std::lock_guard lock(mu_);
      ++writes_;
      last_ = d.size();
    }
    cv_.notify_all();
    return d.size();
  }
  size_t Writes() {
    std::lock_guard lock(mu_);
    return writes_;
  }
  // Waits for a write after the `seen`th.
  size_t WaitPast(size_t seen) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 2s, [&] { return writes_ > seen; });
    return last_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  size_t writes_ = 0, last_ = 0;
};

struct Fixture {
  explicit Fixture(int in_fd = -1)
      : chat(in_fd, &tty, qvl::term::ColorPalette(), true, [] { return std::make_pair(200, 50); }) {
    s.Root = "/tmp";
    s.Model = &model;
    s.Out = &chat;
    s.Pal = qvl::term::ColorPalette();
    s.ModelName = "compatible/m";
    chat.Attach(&s);
    for (int i = 0; i < 1000; ++i) (void)s.Turn(qvl::Context::Background(), "message number " + std::to_string(i));
    chat.Refresh();
  }
  Instant model;
  Screen tty;
  qvl::chat::Chat chat;
  qvl::session::Session s;
};

// A frame when nothing changed since the last one.
void BM_Frame1000Turns200Cols(benchmark::State& state) {
  static Fixture f;
  for (auto _ : state) benchmark::DoNotOptimize(f.chat.Draw(200, 50));
}
BENCHMARK(BM_Frame1000Turns200Cols)->Unit(benchmark::kMicrosecond);

// A frame after new output in the last turn (its waiting line rewritten in
// place): only that turn's rows are built again.
void BM_FrameAfterOutput1000Turns(benchmark::State& state) {
  static Fixture f;
  int64_t i = 0;
  for (auto _ : state) {
    (void)f.chat.Write("\rthinking, round " + std::to_string(++i));
    benchmark::DoNotOptimize(f.chat.Draw(200, 50));
  }
}
BENCHMARK(BM_FrameAfterOutput1000Turns)->Unit(benchmark::kMicrosecond);

// One typed character through the decoder into the prompt, and the frame
// that shows it: what a keystroke costs before the terminal draws it.
void BM_KeystrokeToFrame(benchmark::State& state) {
  static Fixture f;
  for (auto _ : state) {
    qvl::chatkeys::ByteQueue q;
    q.Push("x");
    q.Close();
    qvl::chatkeys::DecodeKeys(q, [&](const qvl::chatkeys::Key& k) { f.chat.Key(k); }, std::chrono::milliseconds(40));
    benchmark::DoNotOptimize(f.chat.Draw(200, 50));
  }
}
BENCHMARK(BM_KeystrokeToFrame)->Unit(benchmark::kMicrosecond);

// A byte typed on a real terminal until the painter has written the frame
// that shows it: the byte pump, the decoder, the key, the frame and the
// write of the changed lines. Keys come 20 ms apart, as typing does, so
// the painter is not in its pause between frames.
void BM_KeystrokeToScreen(benchmark::State& state) {
  int master = -1, slave = -1;
  struct winsize ws {};
  ws.ws_col = 200;
  ws.ws_row = 50;
  if (::openpty(&master, &slave, nullptr, nullptr, &ws) != 0) {
    state.SkipWithError("no pseudo-terminal");
    return;
  }
  {
    Fixture f(slave);
    if (!f.chat.Open()) {
      state.SkipWithError("raw mode");
    } else {
      std::this_thread::sleep_for(100ms);
      size_t frame_bytes = 0;
      int64_t frames = 0;
      bool flip = false;
      for (auto _ : state) {
        state.PauseTiming();
        std::this_thread::sleep_for(20ms);
        const size_t seen = f.tty.Writes();
        state.ResumeTiming();
        const char key = flip ? 0x7F : 'x';  // type and rub out, so the line stays short
        flip = !flip;
        (void)!::write(master, &key, 1);
        frame_bytes += f.tty.WaitPast(seen);
        ++frames;
      }
      f.chat.Close();
      state.counters["bytes_per_frame"] =
          benchmark::Counter(static_cast<double>(frame_bytes) / static_cast<double>(frames > 0 ? frames : 1));
    }
  }
  ::close(master);
  ::close(slave);
}
BENCHMARK(BM_KeystrokeToScreen)->Unit(benchmark::kMicrosecond)->UseRealTime()->Iterations(200);

// The bytes of a whole frame of this conversation, for comparison with
// the changed lines a keystroke sends.
void BM_FullFrameBytes(benchmark::State& state) {
  static Fixture f;
  size_t bytes = 0;
  for (auto _ : state) {
    auto frame = f.chat.Draw(200, 50);
    bytes = 0;
    for (const auto& l : frame.lines) bytes += l.size() + 8;
    benchmark::DoNotOptimize(bytes);
  }
  state.counters["bytes_per_frame"] = benchmark::Counter(static_cast<double>(bytes));
}
BENCHMARK(BM_FullFrameBytes)->Unit(benchmark::kMicrosecond);

}  // namespace
