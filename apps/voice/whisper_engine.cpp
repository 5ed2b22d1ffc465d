#include "apps/voice/whisper_engine.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <ggml.h>
#include <whisper.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include <fmt/format.h>

#include "platform/base/beneath.hpp"
#include "platform/base/cpus.hpp"
#include "platform/base/text.hpp"

namespace qvl::voice {
namespace {

constexpr std::string_view kNoContext = "Failed to create a new whisper context.";

struct StateFree {
  void operator()(whisper_state* s) const { whisper_free_state(s); }
};

std::string Reason(int status) {
  switch (status) {
    case -1: return "Failed to calculate the spectrogram for some reason.";
    case 7: return "Failed to run the encoder.";
    case 8: return "Failed to run the decoder.";
    default: return fmt::format("Generic whisper error. Varies depending on the function. Error code: {}", status);
  }
}

int Threads() {
  // The processors this process may run on (a CPU mask, a container's
  // share), not every online one: whisper's threads wait for each other at
  // every step, and more of them than there are processors turns those
  // waits into seconds.
  int usable = static_cast<int>(base::UsableCPUs());
  if (usable <= 0) usable = 4;
  // For the end-to-end tests only: their tiny model has so little to
  // compute that even one thread per processor spends most of its time
  // waiting on the others, above all on a machine busy with other tests.
  if (const char* env = std::getenv("QVL_VOICE_THREADS"); env != nullptr) {
    int want = 0;
    const char* end = env + std::strlen(env);
    if (auto [at, ec] = std::from_chars(env, end, want); ec == std::errc() && at == end && want > 0) {
      return std::min(want, usable);
    }
  }
  return usable;
}

bool OneOf(int v, std::initializer_list<int> set) {
  for (int x : set) {
    if (v == x) return true;
  }
  return false;
}

// The weight formats whisper models come in.
bool KnownFileType(int ftype) {
  return OneOf(ftype % GGML_QNT_VERSION_FACTOR,
               {GGML_FTYPE_ALL_F32, GGML_FTYPE_MOSTLY_F16, GGML_FTYPE_MOSTLY_Q4_0, GGML_FTYPE_MOSTLY_Q4_1,
                GGML_FTYPE_MOSTLY_Q5_0, GGML_FTYPE_MOSTLY_Q5_1, GGML_FTYPE_MOSTLY_Q8_0, GGML_FTYPE_MOSTLY_Q2_K,
                GGML_FTYPE_MOSTLY_Q3_K, GGML_FTYPE_MOSTLY_Q4_K, GGML_FTYPE_MOSTLY_Q5_K, GGML_FTYPE_MOSTLY_Q6_K});
}

bool KnownTensorType(int t) {
  return OneOf(t, {GGML_TYPE_F32, GGML_TYPE_F16, GGML_TYPE_Q4_0, GGML_TYPE_Q4_1, GGML_TYPE_Q5_0, GGML_TYPE_Q5_1,
                   GGML_TYPE_Q8_0, GGML_TYPE_Q2_K, GGML_TYPE_Q3_K, GGML_TYPE_Q4_K, GGML_TYPE_Q5_K, GGML_TYPE_Q6_K});
}

// Walks the whole model file before the library sees it. The library's
// loader stops the process on some damage (an unknown weight format, a
// size that cannot be allocated) instead of failing, so a file is handed
// to it only when every size in it is sane and every part lies inside it.
bool SaneModelFile(const std::string& path) {
  // Only a regular file is a model, and looking never waits: a FIFO in the
  // model's place would hold an open without O_NONBLOCK for ever.
  struct stat st{};
  auto fd = base::OpenRead(path, &st);
  if (!fd || !S_ISREG(st.st_mode)) return false;
  std::FILE* f = ::fdopen(fd->get(), "rb");
  if (f == nullptr) return false;
  (void)fd->release();
  struct Closer {
    std::FILE* f;
    ~Closer() { std::fclose(f); }
  } closer{f};
  if (std::fseek(f, 0, SEEK_END) != 0) return false;
  const long end = std::ftell(f);
  if (end < 0 || std::fseek(f, 0, SEEK_SET) != 0) return false;
  const int64_t size = end;
  auto i32 = [&](int32_t& v) { return std::fread(&v, 4, 1, f) == 1; };
  auto skip = [&](int64_t n) {
    if (n < 0 || std::ftell(f) + n > size) return false;
    return std::fseek(f, static_cast<long>(n), SEEK_CUR) == 0;
  };
  int32_t magic = 0;
  if (!i32(magic) || static_cast<uint32_t>(magic) != 0x67676d6cu) return false;
  int32_t h[11];
  for (int32_t& v : h) {
    if (!i32(v)) return false;
  }
  const int32_t n_vocab = h[0], a_ctx = h[1], a_state = h[2], a_head = h[3], a_layer = h[4], t_ctx = h[5],
                t_state = h[6], t_head = h[7], t_layer = h[8], n_mels = h[9], ftype = h[10];
  auto in = [](int32_t v, int32_t lo, int32_t hi) { return v >= lo && v <= hi; };
  if (!in(n_vocab, 51864, 60000) || !in(a_ctx, 1, 4096) || !in(a_state, 1, 8192) || !in(a_head, 1, 256) ||
      !in(a_layer, 1, 256) || !in(t_ctx, 1, 4096) || t_state != a_state || !in(t_head, 1, 256) ||
      !in(t_layer, 1, 256) || !in(n_mels, 1, 512) || ftype < 0 || !KnownFileType(ftype) || a_state % a_head != 0 ||
      t_state % t_head != 0) {
    return false;
  }
  // What the loader allocates from these sizes before it reads a weight
  // must be backed by the file: a header that promises more is damage.
  const int64_t s = a_state;
  const int64_t promised = s * n_vocab / 4 + s * (a_ctx + t_ctx) + (a_layer + t_layer) * s * s;
  if (promised > size) return false;
  int32_t n_mel = 0, n_fft = 0;
  if (!i32(n_mel) || !i32(n_fft) || !in(n_mel, 1, 512) || !in(n_fft, 1, 4096)) return false;
  if (!skip(int64_t{n_mel} * n_fft * 4)) return false;
  int32_t words = 0;
  if (!i32(words) || !in(words, 0, n_vocab)) return false;
  for (int32_t i = 0; i < words; ++i) {
    int32_t len = 0;
    if (!i32(len) || !in(len, 0, 1 << 16) || !skip(len)) return false;
  }
  for (int tensors = 0;; ++tensors) {
    int32_t dims = 0, name_len = 0, ttype = 0;
    if (std::fread(&dims, 4, 1, f) != 1) return tensors > 0 && std::feof(f);
    if (!i32(name_len) || !i32(ttype) || !in(dims, 1, 4) || !in(name_len, 1, 256) || !KnownTensorType(ttype)) {
      return false;
    }
    int64_t elements = 1;
    for (int d = 0; d < dims; ++d) {
      int32_t ne = 0;
      if (!i32(ne) || !in(ne, 1, 1 << 24)) return false;
      elements *= ne;
      if (elements > size * 8) return false;
    }
    const auto type = static_cast<ggml_type>(ttype);
    const int64_t block = ggml_blck_size(type);
    if (block <= 0 || elements % block != 0) return false;
    if (!skip(name_len) || !skip(elements / block * static_cast<int64_t>(ggml_type_size(type)))) return false;
  }
}

}  // namespace

Result<std::unique_ptr<WhisperEngine>> WhisperEngine::Load(const std::string& path) {
  if (!SaneModelFile(path)) return Fail(Error(std::string(kNoContext)));
  whisper_context_params p = whisper_context_default_params();
  p.use_gpu = false;
  p.flash_attn = false;
  p.gpu_device = 0;
  p.dtw_token_timestamps = false;
  p.dtw_aheads_preset = WHISPER_AHEADS_NONE;
  p.dtw_n_top = -1;
  p.dtw_aheads = {0, nullptr};
  p.dtw_mem_size = size_t{128} << 20;
  whisper_context* ctx = whisper_init_from_file_with_params_no_state(path.c_str(), p);
  if (ctx == nullptr) return Fail(Error(std::string(kNoContext)));
  return std::unique_ptr<WhisperEngine>(new WhisperEngine(ctx));
}

WhisperEngine::~WhisperEngine() { whisper_free(ctx_); }

bool WhisperEngine::Multilingual() const { return whisper_is_multilingual(ctx_) != 0; }

Result<Transcript> WhisperEngine::Transcribe(std::span<const float> samples) {
  // The state is owned here from the moment it exists, so every way out of
  // this function frees it once and only once.
  std::unique_ptr<whisper_state, StateFree> state(whisper_init_state(ctx_));
  if (!state) return Fail(Error(fmt::format("whisper state failed: {}", kNoContext)));

  whisper_full_params params = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
  params.greedy.best_of = 1;
  params.n_threads = Threads();
  params.translate = false;
  // A model of many languages detects the language first; an English-only
  // model has no language tokens to detect with and hears English.
  params.language = Multilingual() ? nullptr : "en";
  params.print_special = false;
  params.print_progress = false;
  params.print_realtime = false;
  params.print_timestamps = false;

  if (samples.empty()) return Fail(Error("transcription failed: Input sample buffer was empty."));
  const int status =
      whisper_full_with_state(ctx_, state.get(), params, samples.data(), static_cast<int>(samples.size()));
  if (status != 0) return Fail(Error("transcription failed: " + Reason(status)));

  Transcript t;
  std::string text;
  const int n = whisper_full_n_segments_from_state(state.get());
  for (int i = 0; i < n; ++i) {
    const char* seg = whisper_full_get_segment_text_from_state(state.get(), i);
    if (seg == nullptr || !base::ValidUTF8(seg)) continue;
    text += base::TrimSpace(seg);
    text += ' ';
  }
  t.Text = base::TrimSpace(text);
  if (const char* lang = whisper_lang_str(whisper_full_lang_id_from_state(state.get()))) t.Language = lang;
  return t;
}

}  // namespace qvl::voice
