// Decoding throughput of a long streamed answer in each dialect: bytes of
// server-sent events in, through the decoder and the assembly of the reply,
// in chunks of the size a socket read hands over.
#include <benchmark/benchmark.h>

#include <string>

#include "runner/internal/models/stream/stream.hpp"

namespace {

// About `bytes` of event stream: a long answer of short text pieces, as the
// providers send them, with a ping now and then.
std::string Anthropic(size_t bytes) {
  std::string out =
      "event: message_start\ndata: {\"type\":\"message_start\",\"message\":{\"model\":\"claude-sonnet-5\",\"usage\":"
      "{\"input_tokens\":1200,\"output_tokens\":1}}}\n\n";
  for (int i = 0; out.size() < bytes; ++i) {
    out += "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":"
           "\"text_delta\",\"text\":\"the quick brown fox \\\"jumps\\\" over " +
           std::to_string(i) + "\\n\"}}\n\n";
    if (i % 50 == 0) out += "event: ping\ndata: {\"type\": \"ping\"}\n\n";
  }
  out += "event: message_delta\ndata: {\"type\":\"message_delta\",\"delta\":{\"stop_reason\":\"end_turn\"},\"usage\":"
         "{\"output_tokens\":9000}}\n\n";
  return out;
}

std::string Chat(size_t bytes) {
  std::string out;
  for (int i = 0; out.size() < bytes; ++i) {
    out += "data: {\"id\":\"c1\",\"object\":\"chat.completion.chunk\",\"created\":1,\"model\":\"qwen2.5-coder:7b\","
           "\"choices\":[{\"index\":0,\"delta\":{\"content\":\"the quick brown fox " +
           std::to_string(i) + " \"},\"finish_reason\":null}]}\n\n";
  }
  out += "data: [DONE]\n\n";
  return out;
}

std::string Responses(size_t bytes) {
  std::string out;
  for (int i = 0; out.size() < bytes; ++i) {
    out += "event: response.output_text.delta\ndata: {\"type\":\"response.output_text.delta\",\"item_id\":\"msg_1\","
           "\"output_index\":0,\"content_index\":0,\"delta\":\"the quick brown fox " +
           std::to_string(i) + " \"}\n\n";
  }
  out += "data: {\"type\":\"response.completed\",\"response\":{\"status\":\"completed\"}}\n\n";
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

void BM_DecodeAnthropic(benchmark::State& s) { Run(s, qvl::stream::DecodeAnthropic, Anthropic(4 << 20)); }
void BM_DecodeChatCompletions(benchmark::State& s) { Run(s, qvl::stream::DecodeChatCompletions, Chat(4 << 20)); }
void BM_DecodeResponses(benchmark::State& s) { Run(s, qvl::stream::DecodeResponses, Responses(4 << 20)); }

BENCHMARK(BM_DecodeAnthropic)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeChatCompletions)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeResponses)->Unit(benchmark::kMillisecond);

}  // namespace
