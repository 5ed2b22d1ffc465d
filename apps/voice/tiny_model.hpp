// A tiny whisper model in the library's own ggml file format: the real
// layout (magic, sizes, mel filters, vocabulary, every tensor the loader
// asks for, by name and shape) with one encoder and one decoder layer of
// width 8 and random weights. It loads and runs through the real code and
// transcribes nonsense, quickly; tests and the benchmark use it.
//
//   qvl::voice::WriteTinyModel("/tmp/tiny.bin", {.multilingual = true});
#pragma once

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace qvl::voice {

// A float as IEEE half-precision bits (round to nearest; the small values
// here never overflow).
inline uint16_t HalfBits(float f) {
  uint32_t x;
  std::memcpy(&x, &f, 4);
  const uint32_t sign = (x >> 16) & 0x8000;
  const int32_t exp = static_cast<int32_t>((x >> 23) & 0xff) - 127 + 15;
  uint32_t mant = x & 0x7fffff;
  if (exp <= 0) return static_cast<uint16_t>(sign);  // flushed to zero
  if (exp >= 31) return static_cast<uint16_t>(sign | 0x7c00);
  mant += 0x1000;  // round
  if (mant & 0x800000) return static_cast<uint16_t>(sign | (static_cast<uint32_t>(exp + 1) << 10));
  return static_cast<uint16_t>(sign | (static_cast<uint32_t>(exp) << 10) | (mant >> 13));
}

struct TinyModelOptions {
  bool multilingual = true;  // 51865 tokens (many languages), else 51864 (English only)
  uint32_t seed = 1;
  int state = 8;  // width of both stacks
  int heads = 2;
};

// Writes the model to `path`; false when the file cannot be written.
inline bool WriteTinyModel(const std::string& path, const TinyModelOptions& o = {}) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  bool ok = true;
  auto put = [&](const void* p, size_t n) { ok = ok && std::fwrite(p, 1, n, f) == n; };
  auto i32 = [&](int32_t v) { put(&v, 4); };
  uint32_t rng = o.seed * 2654435761u + 1;
  auto rnd = [&](float scale) {
    rng = rng * 1664525u + 1013904223u;
    return (static_cast<float>(rng >> 8) / 16777216.0f * 2 - 1) * scale;
  };

  const int n_vocab = o.multilingual ? 51865 : 51864;
  const int n_audio_ctx = 1500, n_text_ctx = 448, n_mels = 80, n_fft = 201;
  const int s = o.state;
  const uint32_t magic = 0x67676d6c;  // "ggml"
  put(&magic, 4);
  // ftype 1: the weight matrices and convolutions in half precision, as
  // the published models are; the rest in single precision.
  for (int v : {n_vocab, n_audio_ctx, s, o.heads, 1, n_text_ctx, s, o.heads, 1, n_mels, 1}) i32(v);

  i32(n_mels);
  i32(n_fft);
  for (int i = 0; i < n_mels * n_fft; ++i) {
    const float v = std::abs(rnd(0.05f));
    put(&v, 4);
  }
  // The ordinary tokens: a letter each, every other one after a blank,
  // and the lone blank where GPT-2's vocabulary has it (the decoder looks
  // it up by text); the loader names the special tokens itself.
  const int words = 50256;
  i32(words);
  for (int i = 0; i < words; ++i) {
    std::string w = i == 220 ? std::string(" ") : std::string(i % 2 ? " " : "") + static_cast<char>('a' + i % 26);
    i32(static_cast<int32_t>(w.size()));
    put(w.data(), w.size());
  }

  // fill: '1' ones, '0' zeros, 'r' random single, 'h' random half.
  auto tensor = [&](const std::string& name, std::vector<int32_t> ne, char fill) {
    i32(static_cast<int32_t>(ne.size()));
    i32(static_cast<int32_t>(name.size()));
    i32(fill == 'h' ? 1 : 0);  // F16 or F32
    int64_t n = 1;
    for (int32_t d : ne) {
      i32(d);
      n *= d;
    }
    put(name.data(), name.size());
    for (int64_t i = 0; i < n; ++i) {
      const float v = fill == '1' ? 1.0f : fill == '0' ? 0.0f : rnd(0.3f);
      if (fill == 'h') {
        const uint16_t h = HalfBits(v);
        put(&h, 2);
      } else {
        put(&v, 4);
      }
    }
  };
  auto block = [&](const std::string& p, bool cross) {
    tensor(p + "mlp_ln.weight", {s}, '1');
    tensor(p + "mlp_ln.bias", {s}, '0');
    tensor(p + "mlp.0.weight", {s, 4 * s}, 'h');
    tensor(p + "mlp.0.bias", {4 * s}, '0');
    tensor(p + "mlp.2.weight", {4 * s, s}, 'h');
    tensor(p + "mlp.2.bias", {s}, '0');
    for (const std::string& a : cross ? std::vector<std::string>{"attn", "cross_attn"} : std::vector<std::string>{"attn"}) {
      tensor(p + a + "_ln.weight", {s}, '1');
      tensor(p + a + "_ln.bias", {s}, '0');
      tensor(p + a + ".query.weight", {s, s}, 'h');
      tensor(p + a + ".query.bias", {s}, '0');
      tensor(p + a + ".key.weight", {s, s}, 'h');
      tensor(p + a + ".value.weight", {s, s}, 'h');
      tensor(p + a + ".value.bias", {s}, '0');
      tensor(p + a + ".out.weight", {s, s}, 'h');
      tensor(p + a + ".out.bias", {s}, '0');
    }
  };
  tensor("encoder.positional_embedding", {s, n_audio_ctx}, 'r');
  tensor("encoder.conv1.weight", {3, n_mels, s}, 'h');
  tensor("encoder.conv1.bias", {1, s}, '0');
  tensor("encoder.conv2.weight", {3, s, s}, 'h');
  tensor("encoder.conv2.bias", {1, s}, '0');
  tensor("encoder.ln_post.weight", {s}, '1');
  tensor("encoder.ln_post.bias", {s}, '0');
  block("encoder.blocks.0.", false);
  tensor("decoder.positional_embedding", {s, n_text_ctx}, 'r');
  tensor("decoder.token_embedding.weight", {s, n_vocab}, 'h');
  tensor("decoder.ln.weight", {s}, '1');
  tensor("decoder.ln.bias", {s}, '0');
  block("decoder.blocks.0.", true);
  ok = std::fclose(f) == 0 && ok;
  return ok;
}

}  // namespace qvl::voice
