// Decoding throughput of a long streamed answer in each dialect: bytes of
// server-sent events in, through the decoder and the assembly of the reply,
// in chunks of the size a socket read hands over.
#include <benchmark/benchmark.h>

#include <string>
#include <string_view>

#include "runner/internal/models/stream/stream.hpp"

namespace {

// What a dialect's long streamed answer is made of: its opening event,
// each short text piece (the text before the piece's number and after it),
// a ping after every 50th piece where the dialect has one, and its closing
// event.
struct Dialect {
  std::string_view head{}, before{}, after{}, ping{}, tail{};
};

constexpr Dialect kAnthropic{
    .head = "event: message_start\ndata: {\"type\":\"message_start\",\"message\":{\"model\":\"claude-sonnet-5\","
            "\"usage\":{\"input_tokens\":1200,\"output_tokens\":1}}}\n\n",
    .before = "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":"
              "\"text_delta\",\"text\":\"the quick brown fox \\\"jumps\\\" over ",
    .after = "\\n\"}}\n\n",
    .ping = "event: ping\ndata: {\"type\": \"ping\"}\n\n",
    .tail = "event: message_delta\ndata: {\"type\":\"message_delta\",\"delta\":{\"stop_reason\":\"end_turn\"},"
            "\"usage\":{\"output_tokens\":9000}}\n\n",
};

// Neither of the OpenAI dialects opens with an event of its own or pings.
constexpr Dialect kChat{
    .before = "data: {\"id\":\"c1\",\"object\":\"chat.completion.chunk\",\"created\":1,\"model\":\"qwen2.5-coder:7b\","
              "\"choices\":[{\"index\":0,\"delta\":{\"content\":\"the quick brown fox ",
    .after = " \"},\"finish_reason\":null}]}\n\n",
    .tail = "data: [DONE]\n\n",
};

constexpr Dialect kResponses{
    .before = "event: response.output_text.delta\ndata: {\"type\":\"response.output_text.delta\",\"item_id\":\"msg_1\","
              "\"output_index\":0,\"content_index\":0,\"delta\":\"the quick brown fox ",
    .after = " \"}\n\n",
    .tail = "data: {\"type\":\"response.completed\",\"response\":{\"status\":\"completed\"}}\n\n",
};

// About `bytes` of `d`'s event stream.
std::string Events(const Dialect& d, size_t bytes) {
  std::string out(d.head);
  for (int i = 0; out.size() < bytes; ++i) {
    out += d.before;
    out += std::to_string(i);
    out += d.after;
    if (!d.ping.empty() && i % 50 == 0) out += d.ping;
  }
  out += d.tail;
  return out;
}

void Run(benchmark::State& state, qvl::stream::Decoder decode, const std::string& body) {
  const size_t chunk = 16 << 10;
  size_t pieces = 0;
  for (auto _ : state) {
    qvl::stream::Assembler a(decode, [&](const qvl::message::Delta&) {
      ++pieces;
      return qvl::Ok();
    });
    for (size_t at = 0; at < body.size(); at += chunk) {
      if (!a.Write(std::string_view(body).substr(at, chunk))) break;
    }
    auto got = a.Finish();
    benchmark::DoNotOptimize(got);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
  state.counters["deltas"] = benchmark::Counter(static_cast<double>(pieces), benchmark::Counter::kIsRate);
}

void BM_DecodeAnthropic(benchmark::State& s) { Run(s, qvl::stream::DecodeAnthropic, Events(kAnthropic, 4 << 20)); }
void BM_DecodeChatCompletions(benchmark::State& s) {
  Run(s, qvl::stream::DecodeChatCompletions, Events(kChat, 4 << 20));
}
void BM_DecodeResponses(benchmark::State& s) { Run(s, qvl::stream::DecodeResponses, Events(kResponses, 4 << 20)); }

BENCHMARK(BM_DecodeAnthropic)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeChatCompletions)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeResponses)->Unit(benchmark::kMillisecond);

}  // namespace
