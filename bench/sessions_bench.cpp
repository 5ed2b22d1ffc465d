// The agent-conversation readers on real-size input: a listing over 2,000
// conversation files (cold, every summary built, and from the summary
// cache), and one page of a 100 MB conversation, read again and (in the
// shape bench/conversations_vs_find.sh writes) on a first read. With QVL_BENCH_INPUTS set
// to a folder, the files are written there (claude/, codex/ and big.jsonl)
// so that bench/sessions_vs_find_jq.sh can run find and jq over the same
// bytes.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/base/files.hpp"
#include "runner/internal/foundation/journal/linejson.hpp"
#include "runner/internal/foundation/journal/sessions.hpp"
#include "runner/internal/foundation/journal/transcript.hpp"

namespace {

namespace base = qvl::base;
namespace journal = qvl::journal;

struct Inputs {
  std::string dir;
  journal::SessionRoots roots;
  std::vector<std::string> files;
  std::string big;
  std::string turns;
};

// About 20 KB of conversation: a title line, turns with usage, tool calls.
std::string conversation(int i, bool codex) {
  std::string out;
  const std::string pad(800, 'w');
  if (codex) {
    out += fmt::format(R"({{"type":"session_meta","timestamp":"2026-12-01T10:00:00Z","payload":{{"session_id":"s{}","cwd":"/work/p{}","git":{{"branch":"main"}}}}}})" "\n", i, i % 20);
    out += fmt::format(R"({{"type":"event_msg","payload":{{"type":"user_message","message":"fix bug {}"}}}})" "\n", i);
    for (int t = 0; t < 20; ++t) {
      out += fmt::format(R"({{"type":"response_item","payload":{{"type":"message","role":"assistant","content":[{{"type":"output_text","text":"{}"}}]}}}})" "\n", pad);
    }
    out += R"({"type":"event_msg","payload":{"type":"token_count","info":{"model_context_window":272000,"last_token_usage":{"input_tokens":9000}}}})" "\n";
    return out;
  }
  out += fmt::format(R"({{"type":"user","timestamp":"2026-12-01T10:00:00Z","cwd":"/work/p{}","gitBranch":"main","message":{{"role":"user","content":"fix bug {}"}}}})" "\n", i % 20, i);
  for (int t = 0; t < 20; ++t) {
    out += fmt::format(R"({{"type":"assistant","message":{{"model":"claude-x","usage":{{"input_tokens":10,"cache_read_input_tokens":{}}},"content":[{{"type":"text","text":"{}"}}]}}}})" "\n", t * 1000, pad);
  }
  return out;
}

// A conversation of about 100 MB: user turns, answers, tool calls and
// results of 2 KB.
std::string bigConversation() {
  std::string out;
  out.reserve(size_t{105} << 20);
  const std::string result(2000, 'r');
  for (int i = 0; out.size() < (size_t{100} << 20); ++i) {
    out += fmt::format(R"({{"type":"user","timestamp":"2026-12-01T10:00:00Z","message":{{"role":"user","content":"question {}"}}}})" "\n", i);
    out += fmt::format(R"({{"type":"assistant","message":{{"model":"claude-x","usage":{{"input_tokens":10,"output_tokens":5}},"content":[{{"type":"text","text":"answer {}"}},{{"type":"tool_use","id":"t{}","name":"Bash","input":{{"command":"ls -la","z":1}}}}]}}}})" "\n", i, i);
    out += fmt::format(R"({{"type":"user","message":{{"role":"user","content":[{{"type":"tool_result","tool_use_id":"t{}","content":"{}"}}]}}}})" "\n", i, result);
  }
  return out;
}

// About 100 MB of the turns bench/conversations_vs_find.sh writes: a
// person's text and an answer with its usage, in turn.
std::string turnsConversation() {
  std::string out;
  out.reserve(size_t{105} << 20);
  std::string body;
  for (int i = 0; i < 6; ++i) body += "the change touches the parser and its tests, ";
  const std::string sid = "0f0f0f0f-0000-4000-8000-000000000000";
  for (int n = 0; out.size() < (size_t{100} << 20); ++n) {
    if (n % 2 == 0) {
      out += fmt::format(R"({{"type": "user", "cwd": "/work/app", "sessionId": "{}", "gitBranch": "main", )"
                         R"("timestamp": "2026-12-18T05:00:00Z", "message": {{"role": "user", "content": "turn {}: {}"}}}})" "\n",
                         sid, n, body);
    } else {
      out += fmt::format(R"({{"type": "assistant", "timestamp": "2026-12-18T05:00:01Z", "message": {{"role": "assistant", )"
                         R"("model": "claude-bench", "content": [{{"type": "text", "text": "answer {}: {}"}}], )"
                         R"("usage": {{"input_tokens": 1200, "output_tokens": 300}}}}}})" "\n",
                         n, body);
    }
  }
  return out;
}

const Inputs& inputs() {
  static const Inputs in = [] {
    Inputs r;
    const char* keep = std::getenv("QVL_BENCH_INPUTS");
    r.dir = keep && *keep ? std::string(keep) : base::MakeTempDir("sessions-bench-").value_or("");
    if (!(keep && *keep) && !r.dir.empty()) {
      // A made folder (a quarter of a gigabyte) goes with the program.
      static std::string made;
      made = r.dir;
      std::atexit([] { (void)base::RemoveAll(made); });
    }
    r.roots = {.ClaudeProjects = base::Join(r.dir, "claude", "projects"), .CodexSessions = base::Join(r.dir, "codex", "sessions")};
    for (int i = 0; i < 2000; ++i) {
      const bool codex = i % 2 == 1;
      const std::string path = codex ? base::Join(r.roots.CodexSessions, "2026", "12", fmt::format("{:02}", 1 + i % 28),
                                                  fmt::format("rollout-2026-12-01T10-00-00-s{}.jsonl", i))
                                     : base::Join(r.roots.ClaudeProjects, fmt::format("-work-p{}", i % 20), fmt::format("c{}.jsonl", i));
      (void)base::MkdirAll(base::Dir(path), 0700);
      (void)base::WriteFileAtomic(path, conversation(i, codex), 0600);
      r.files.push_back(path);
    }
    r.big = base::Join(r.dir, "big.jsonl");
    (void)base::WriteFileAtomic(r.big, bigConversation(), 0600);
    r.turns = base::Join(r.dir, "turns.jsonl");
    (void)base::WriteFileAtomic(r.turns, turnsConversation(), 0600);
    return r;
  }();
  return in;
}

void BM_ListSessions2000_Cold(benchmark::State& state) {
  const Inputs& in = inputs();
  int64_t stamp = 1800000000;
  for (auto _ : state) {
    state.PauseTiming();
    // A new time on every file: no summary in the cache stays valid.
    ++stamp;
    for (const auto& f : in.files) {
      timespec ts[2] = {{stamp, 0}, {stamp, 0}};
      (void)::utimensat(AT_FDCWD, f.c_str(), ts, 0);
    }
    state.ResumeTiming();
    benchmark::DoNotOptimize(journal::ListSessions(in.roots, "", 50));
  }
}
BENCHMARK(BM_ListSessions2000_Cold)->Unit(benchmark::kMillisecond);

void BM_ListSessions2000_Cached(benchmark::State& state) {
  const Inputs& in = inputs();
  (void)journal::ListSessions(in.roots, "", 50);
  for (auto _ : state) benchmark::DoNotOptimize(journal::ListSessions(in.roots, "", 50));
}
BENCHMARK(BM_ListSessions2000_Cached)->Unit(benchmark::kMillisecond);

void BM_TranscriptPage100MB(benchmark::State& state) {
  const Inputs& in = inputs();
  for (auto _ : state) benchmark::DoNotOptimize(journal::ReadTranscript(in.big, "claude", 1000, 100));
}
BENCHMARK(BM_TranscriptPage100MB)->Unit(benchmark::kMillisecond);

// The last page of 100 MB of turns, nothing kept from an earlier read.
void BM_TranscriptLastPageFirstRead100MB(benchmark::State& state) {
  const Inputs& in = inputs();
  for (auto _ : state) {
    journal::ForgetTranscriptReads();
    benchmark::DoNotOptimize(journal::ReadTranscript(in.turns, "claude", 211100, 500));
  }
}
BENCHMARK(BM_TranscriptLastPageFirstRead100MB)->Unit(benchmark::kMillisecond);

// The lazy line reader alone over the lines of the same 100 MB, held in
// memory: the structural reading of every line, no lookups.
void BM_LineReadOnly100MB(benchmark::State& state) {
  const Inputs& in = inputs();
  auto text = base::ReadFile(in.turns);
  if (!text) return;
  std::vector<std::string_view> lines;
  for (std::string_view rest(*text); !rest.empty();) {
    const size_t nl = rest.find('\n');
    lines.push_back(rest.substr(0, nl));
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
  }
  journal::linejson::Doc doc;
  for (auto _ : state) {
    size_t ok = 0;
    for (auto l : lines) ok += doc.Read(l) ? 1 : 0;
    benchmark::DoNotOptimize(ok);
  }
}
BENCHMARK(BM_LineReadOnly100MB)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
