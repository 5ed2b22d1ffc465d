// The symbol tier of a generated 500-file C++ tree through clangd: reading
// every file's symbols from a cold start (server start included), and
// answering the same question from the stored symbols in a new engine.
#include <benchmark/benchmark.h>

#include <string>

#include "platform/base/context.hpp"
#include "platform/base/files.hpp"
#include "runner/internal/codemap/lspclient/lspclient.hpp"
#include "runner/internal/context/ctxpack/engine.hpp"
#include "runner/internal/context/ctxpack/lsp_source.hpp"

namespace {

constexpr int kFiles = 500;

// Writes the source tree on the first call and returns the same folder afterwards, so both
// benchmarks work on one tree and the second can find what the first stored there. If no temporary
// folder can be made, a fixed path is used.
const std::string& Tree() {
  static const std::string root = [] {
    std::string dir = qvl::base::MakeTempDir("ctx-symbols-bench-").value_or("/tmp/ctx-symbols-bench");
    for (int i = 0; i < kFiles; ++i) {
      std::string n = std::to_string(i);
      // The file's number is part of its namespace, struct, function and class names, so no two
      // files define the same one: file 7 has mod7, Box7, add7 and Worker7.
      std::string text = "#include <string>\n\nnamespace mod" + n + " {\n\nstruct Box" + n +
                         " {\n  int size() const { return " + n + "; }\n  std::string name;\n};\n\nint add" + n +
                         "(int a, int b) {\n  return a + b;\n}\n\nclass Worker" + n +
                         " {\n public:\n  void run();\n  int count = 0;\n};\n\nvoid Worker" + n +
                         "::run() { ++count; }\n\n}  // namespace mod" + n + "\n";
      // Integer division puts 50 files in each folder, part0 to part9; file 123 goes to src/part2.
      std::string sub = qvl::base::Join(dir, "src", "part" + std::to_string(i / 50));
      (void)qvl::base::MkdirAll(sub);
      (void)qvl::base::WriteFileAtomic(qvl::base::Join(sub, "file" + n + ".cpp"), text);
    }
    return dir;
  }();
  return root;
}

std::vector<std::string> AllFiles(qvl::ctxpack::Index& idx) {
  std::vector<std::string> out;
  for (const auto& f : idx.Files()) out.push_back(f.Path);
  return out;
}

void BM_SymbolsCold(benchmark::State& state) {
  const std::string& root = Tree();
  qvl::Context ctx;
  size_t stored = 0;
  for (auto _ : state) {
    // Deleting the index folder and making a new pool keep an earlier iteration from warming this
    // one. Listing the files is also left out of the time.
    state.PauseTiming();
    (void)qvl::base::RemoveAll(qvl::base::Join(root, ".quorvel"));
    auto pool = std::make_shared<qvl::lspclient::Pool>(qvl::lspclient::StartLanguageServer, std::chrono::seconds(300));
    qvl::ctxpack::Engine eng(std::make_shared<qvl::ctxpack::PooledSource>(pool), std::chrono::seconds(600));
    auto idx = eng.Index(ctx, root);
    if (!idx) return state.SkipWithError(idx.error().Message().c_str());
    auto files = AllFiles(**idx);
    state.ResumeTiming();
    auto tier = eng.Symbols(ctx, *idx, files);
    // Symbols can return while work is still going on, so the wait belongs in the timed part. It
    // also has to come before the symbols are counted below.
    eng.Wait();
    state.PauseTiming();
    if (tier.tier != "symbols") return state.SkipWithError("clangd gave no symbols");
    stored = (*idx)->AllSymbols().size();
    pool->CloseAll();
    // The timer has to be running again when the loop comes round, since the library stops it
    // itself at the end.
    state.ResumeTiming();
  }
  state.counters["files"] = kFiles;
  state.counters["symbols"] = static_cast<double>(stored);
}
BENCHMARK(BM_SymbolsCold)->Unit(benchmark::kMillisecond)->Iterations(1);

// Relies on BM_SymbolsCold having run earlier in this process, as the registration order arranges:
// the tree is new each time, and the pool here refuses to start a server that could fill in
// missing symbols.
void BM_SymbolsStored(benchmark::State& state) {
  const std::string& root = Tree();
  qvl::Context ctx;
  for (auto _ : state) {
    // A new engine, as in another process: opens the index from disk and
    // finds every file's symbols current, so no server starts.
    auto pool = std::make_shared<qvl::lspclient::Pool>(
        [](const qvl::Context&, const std::string&, const std::string&)
            -> qvl::Result<std::shared_ptr<qvl::lspclient::Conn>> { return qvl::Fail(qvl::Error("no start")); },
        std::chrono::seconds(300));
    qvl::ctxpack::Engine eng(std::make_shared<qvl::ctxpack::PooledSource>(pool));
    auto idx = eng.Index(ctx, root);
    if (!idx) return state.SkipWithError(idx.error().Message().c_str());
    auto tier = eng.Symbols(ctx, *idx, AllFiles(**idx));
    // An answer that is still warming is rejected too, so an iteration counts only if the stored
    // symbols were enough by themselves.
    if (tier.tier != "symbols" || tier.warming) return state.SkipWithError("stored symbols were not current");
  }
}
BENCHMARK(BM_SymbolsStored)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
