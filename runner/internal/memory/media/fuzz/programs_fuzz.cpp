// Feeds arbitrary bytes to the readers of ffprobe's and the speech
// program's JSON, and of a saved index: the first byte picks the reader.
// Whatever they accept must give sane values.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/base/json.hpp"
#include "runner/internal/memory/media/media.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 3) {
    case 0: {
      auto m = qvl::media::ParseProbe("video", bytes);
      if (m && (m->Duration < 0 || m->Width < 0 || m->Height < 0)) std::abort();
      break;
    }
    case 1: {
      auto segs = qvl::media::ParseTranscript(bytes);
      if (segs) {
        for (const auto& s : *segs) {
          if (s.Text.empty()) std::abort();
        }
        (void)qvl::media::Compact(*segs, 30'000'000'000);
      }
      break;
    }
    default: {
      auto j = qvl::base::Unmarshal(bytes);
      qvl::media::Index x;
      if (j && qvl::media::FromJson(*j, x)) {
        (void)x.Text();
        (void)qvl::base::Marshal(qvl::media::ToJson(x));
      }
    }
  }
  return 0;
}
