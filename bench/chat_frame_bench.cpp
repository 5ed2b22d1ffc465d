// The full-screen chat's frame for a conversation of 1,000 turns at 200
// columns, and a key from the decoder to the redrawn frame.
#include <benchmark/benchmark.h>

#include "runner/internal/agent/chat/chat.hpp"
#include "runner/internal/agent/chatkeys/chatkeys.hpp"

namespace {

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

class Discard : public qvl::term::Writer {
 public:
  qvl::Result<size_t> Write(std::string_view d) override { return d.size(); }
};

struct Fixture {
  Fixture() : chat(-1, &tty, qvl::term::ColorPalette(), true, [] { return std::make_pair(200, 50); }) {
    s.Root = "/tmp";
    s.Model = &model;
    s.Out = &chat;
    s.Pal = qvl::term::ColorPalette();
    s.ModelName = "compatible/m";
    chat.Attach(&s);
    for (int i = 0; i < 1000; ++i) (void)s.Turn(qvl::Context::Background(), "message number " + std::to_string(i));
  }
  Instant model;
  Discard tty;
  qvl::chat::Chat chat;
  qvl::session::Session s;
};

void BM_Frame1000Turns200Cols(benchmark::State& state) {
  static Fixture f;
  for (auto _ : state) benchmark::DoNotOptimize(f.chat.Draw(200, 50));
}
BENCHMARK(BM_Frame1000Turns200Cols)->Unit(benchmark::kMillisecond);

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
BENCHMARK(BM_KeystrokeToFrame)->Unit(benchmark::kMillisecond);

}  // namespace
