// Round trips of the MCP loop over a pipe: a client thread writes one
// request line and waits for its reply line before sending the next, as an
// agent does. `ping` measures the loop itself; `tools/list` adds the
// listing of a 60-tool list (written once per served list).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "runner/internal/mcp/mcplocal/listings.hpp"
#include "runner/internal/mcp/mcplocal/serve.hpp"

namespace {

using qvl::mcplocal::Tool;

std::vector<Tool> sixtyTools() {
  std::vector<Tool> tools;
  for (int i = 0; i < 60; ++i) {
    Tool t;
    // The remainder spreads the tools over twelve prefixes, five tools each, and the full index
    // keeps names unique: i = 13 gives "family1_tool13".
    t.Name = "family" + std::to_string(i % 12) + "_tool" + std::to_string(i);
    t.Description = "A tool that does a thing with the working copy, described in a sentence or two of the usual size.";
    t.InputSchema = qvl::mcplocal::ObjectSchema({{"path", qvl::mcplocal::StringProp("repo-relative path")},
                                                 {"limit", qvl::mcplocal::IntProp("how many")},
                                                 {"names", qvl::mcplocal::StringsProp("names")}},
                                                {"path"});
    t.Annotations = qvl::mcplocal::readOnlyHints();
    t.Handle = [](const qvl::Context&, const qvl::base::Json&) { return qvl::mcplocal::Answer{"ok"}; };
    tools.push_back(std::move(t));
  }
  return tools;
}

void roundTrips(benchmark::State& state, const std::string& request, const std::vector<Tool>& tools) {
  // In each pair, index 0 is the read end and index 1 the write end. Requests go in at
  // to_server[1], and replies come out at from_server[0].
  int to_server[2], from_server[2];
  if (::pipe(to_server) != 0 || ::pipe(from_server) != 0) {
    state.SkipWithError("pipe");
    return;
  }
  // The thread borrows the descriptors and `tools` by reference, so it has to be joined before
  // this function returns. It closes its own write end when serving ends, which turns a waiting
  // read on this side into end of input instead of a hang.
  std::jthread server([&] {
    (void)qvl::mcplocal::ServeFD(qvl::Context::Background(), to_server[0], from_server[1], tools);
    ::close(from_server[1]);
  });
  std::string line = request + "\n";
  std::vector<char> buf(1 << 20);
  int64_t bytes = 0;
  for (auto _ : state) {
    if (::write(to_server[1], line.data(), line.size()) != static_cast<ssize_t>(line.size())) break;
    // Read until the reply's newline.
    while (true) {
      const ssize_t n = ::read(from_server[0], buf.data(), buf.size());
      if (n <= 0) break;
      bytes += n;
      // With one request outstanding, nothing can follow the reply's newline, so checking the last
      // byte read is enough. A long listing may take several reads, each overwriting the buffer.
      if (buf[static_cast<size_t>(n) - 1] == '\n') break;
    }
  }
  ::close(to_server[1]);
  // The write end has to be closed before this join, because that is how the server sees the end
  // of its input; joining first would leave both sides waiting. The ends the server uses stay open
  // until it has finished.
  server.join();
  ::close(to_server[0]);
  ::close(from_server[0]);
  state.SetItemsProcessed(state.iterations());
  // Only reply bytes are counted, not the requests.
  state.SetBytesProcessed(bytes);
}

void BM_Ping(benchmark::State& state) {
  // The library may call this function several times while it settles on an iteration count; the
  // static list is built just once.
  static const std::vector<Tool> tools = sixtyTools();
  roundTrips(state, R"({"jsonrpc":"2.0","id":1,"method":"ping"})", tools);
}
// The server works on another thread, so the rates are based on wall time rather than on this
// thread's CPU time.
BENCHMARK(BM_Ping)->UseRealTime();

void BM_ToolsListMedium(benchmark::State& state) {
  static const std::vector<Tool> tools = qvl::mcplocal::Medium(sixtyTools());
  roundTrips(state, R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})", tools);
}
BENCHMARK(BM_ToolsListMedium)->UseRealTime();

void BM_ToolsListFull(benchmark::State& state) {
  static const std::vector<Tool> tools = sixtyTools();
  roundTrips(state, R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})", tools);
}
BENCHMARK(BM_ToolsListFull)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
