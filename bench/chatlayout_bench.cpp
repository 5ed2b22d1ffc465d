// The chat layout's frame for a conversation of 1,000 turns at 200 columns,
// the bytes that bring the terminal from one frame to the next, and one
// keystroke from the decoder to those bytes.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "runner/internal/agent/chatkeys/chatkeys.hpp"
#include "runner/internal/agent/chatlayout/chatlayout.hpp"

namespace {

// Builds the long conversation that the benchmarks below draw. The vectors turns and panels are
// declared before scene, so they are destroyed after it. Nothing fills panels, so the item list
// comes from the turns alone.
struct Fixture {
  Fixture() {
    for (int i = 1; i <= 1000; ++i) {
      qvl::chatlayout::TurnView t;
      t.id = i;
      t.text = "message number " + std::to_string(i) + ": rename the parser and every caller of it";
      t.answer = "renamed it in four files";
      // These lines carry colour escapes, so byte length and visible width differ: the bold
      // "renamed" is 15 bytes but 7 columns.
      t.out = {"\x1b[1mrenamed\x1b[0m it in four files, and the tests pass again after the change",
               "\x1b[35mread_file\x1b[0m \x1b[90mparser.go\x1b[0m", "\x1b[90m  120 lines\x1b[0m"};
      t.state = "done";
      t.tools = 2;
      t.tokens = 15320;
      t.model = "anthropic/claude-x";
      // Folds turns 3, 6 and so on up to 999, which leaves 333 folded and 667 open.
      t.folded = i % 3 == 0;
      turns.push_back(std::move(t));
    }
    // Built after the loop because a turn pushed later would not be in scene.items.
    scene.items = qvl::chatlayout::Items(turns, panels);
    scene.pal = qvl::term::ColorPalette();
    scene.root = "/src/app";
    scene.branch = "main";
    scene.model = "anthropic/claude-x";
    scene.context = "12.8k (10%)";
    scene.cache = "40%";
    scene.mcp = "2/2";
  }
  std::vector<qvl::chatlayout::TurnView> turns;
  std::vector<qvl::chatlayout::Panel> panels;
  qvl::chatlayout::Scene scene;
};

// The first call builds the fixture and later calls share it, so the 1,000 turns are made once.
// Each benchmark keeps its own State, and a prompt typed in one does not show up in another.
Fixture& F() {
  static Fixture f;
  return f;
}

void BM_Frame1000Turns200Cols(benchmark::State& state) {
  auto& f = F();
  qvl::chatlayout::State st;
  for (auto _ : state) benchmark::DoNotOptimize(qvl::chatlayout::Frame(st, f.scene, 200, 50));
}
BENCHMARK(BM_Frame1000Turns200Cols)->Unit(benchmark::kMillisecond);

// The bytes after one typed character: only the prompt line is rewritten.
void BM_PaintOneChangedLine(benchmark::State& state) {
  auto& f = F();
  qvl::chatlayout::State st;
  const auto before = qvl::chatlayout::Frame(st, f.scene, 200, 50);
  // The prompt text and the cursor change together: one character, with the cursor at 1, just
  // after it. Both frames are built before the loop, so only Paint is timed.
  st.input.assign(1, U'x');
  st.pos = 1;
  const auto after = qvl::chatlayout::Frame(st, f.scene, 200, 50);
  size_t bytes = 0;
  for (auto _ : state) {
    auto b = qvl::chatlayout::Paint(&before, after);
    bytes = b.size();
    benchmark::DoNotOptimize(b);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
  // With no earlier frame to compare against, Paint gives the bytes of the whole screen. This runs
  // once, after the timed loop.
  state.counters["whole_frame_bytes"] = static_cast<double>(qvl::chatlayout::Paint(nullptr, after).size());
}
BENCHMARK(BM_PaintOneChangedLine);

// A key host that changes nothing beyond the state.
class Host : public qvl::chatkeys::Host {
 public:
  explicit Host(Fixture& f) : f_(f) {}
  // Returns the list by value, so each call copies it, and that cost counts towards the keystroke.
  std::vector<qvl::chatlayout::Item> Items() override { return f_.scene.items; }
  int Rows() override { return 50; }
  bool Post(const qvl::chatkeys::Action&) override { return true; }
  void Interrupt() override {}
  bool HasTree() override { return true; }
  void FoldTurn(int, bool) override {}
  void FoldPanel(int, bool) override {}
  void FoldAll(bool) override {}
  void Answer(const std::string&) override {}
  void Terminal(std::string_view) override {}
  void Repaint() override {}

 private:
  Fixture& f_;
};

// One typed character: decoded, handled, framed and turned into the bytes
// for the terminal.
void BM_KeystrokeToBytes(benchmark::State& state) {
  auto& f = F();
  Host host(f);
  qvl::chatlayout::State st;
  auto last = qvl::chatlayout::Frame(st, f.scene, 200, 50);
  for (auto _ : state) {
    qvl::chatkeys::ByteQueue q;
    // Sends "x" until the prompt holds 101 characters, then Ctrl-U (0x15), the usual line-erase
    // key, so that the prompt does not keep growing with the iteration count.
    q.Push(st.input.size() > 100 ? "\x15" : "x");
    // Closed before decoding because this same thread fills and drains the queue: nobody else
    // could push or close it later.
    q.Close();
    qvl::chatkeys::DecodeKeys(q, [&](const qvl::chatkeys::Key& k) { qvl::chatkeys::HandleKey(st, host, k); },
                              std::chrono::milliseconds(40));
    auto next = qvl::chatlayout::Frame(st, f.scene, 200, 50);
    benchmark::DoNotOptimize(qvl::chatlayout::Paint(&last, next));
    // Must follow Paint, which still needs the old frame. The next keystroke is then compared with
    // what this one drew.
    last = std::move(next);
  }
}
BENCHMARK(BM_KeystrokeToBytes)->Unit(benchmark::kMillisecond);

}  // namespace
