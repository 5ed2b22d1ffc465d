// Rendering throughput of the streaming markdown renderer: a 1 MB answer of
// mixed markdown fed in small pieces, as a model streams it.
#include <benchmark/benchmark.h>

#include <string>

#include "runner/internal/agent/markdown/markdown.hpp"

namespace {

class NullWriter : public qvl::term::Writer {
 public:
  // Returning the full size reports a complete write, so the measurement carries no cost of real
  // output.
  qvl::Result<size_t> Write(std::string_view data) override { return data.size(); }
};

std::string Answer() {
  const std::string chunk =
      "## Step\n\nThe **change** touches `parse()` and the loop that calls it, so the reader "
      "keeps its place across pieces of input.\n- first item of the list\n- second item, a little longer "
      "than the first one\n> a quoted remark\n```cpp\nint main() { return parse(argv[1]); }\n```\n"
      "Wide text \u754c\u754c\u754c and accents e\u0301 too.\n";
  // Whole chunks are appended until the text reaches 1,048,576 bytes, so it overshoots by less
  // than one chunk and stops after a closed code fence.
  std::string all;
  while (all.size() < (1u << 20)) all += chunk;
  return all;
}

void BM_RenderStream(benchmark::State& state) {
  const std::string answer = Answer();
  const size_t piece = static_cast<size_t>(state.range(0));
  const int width = static_cast<int>(state.range(1));
  NullWriter out;
  for (auto _ : state) {
    // A fresh stream per iteration keeps parser state from one answer out of the next; its
    // construction is part of the measured time.
    qvl::markdown::MdStream md(&out, qvl::term::ColorPalette());
    md.SetWidth(width);
    md.SetMarks(true);
    for (size_t at = 0; at < answer.size(); at += piece) {
      // substr shortens the last piece by itself. Cuts fall on byte counts, so a 16-byte piece can
      // end inside a multi-byte character or a marker such as `**`.
      benchmark::DoNotOptimize(md.Write(std::string_view(answer).substr(at, piece)));
    }
    benchmark::DoNotOptimize(md.End());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * answer.size()));
}
BENCHMARK(BM_RenderStream)->Args({16, 100})->Args({64, 100})->Args({16, 0})->Unit(benchmark::kMillisecond);

}  // namespace

