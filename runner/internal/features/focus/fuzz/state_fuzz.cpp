// Feeds arbitrary bytes to the focus state file reader and to a store over
// such a file that pauses, resumes, acknowledges and stops: the file lives
// in the home folder, so none of its values, times included, may end the
// process. A state that reads writes back as one that reads the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/base/fuzz_corpus.hpp"
#include "platform/base/json.hpp"
#include "runner/internal/features/focus/focus.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qvl;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  if (auto j = base::Unmarshal(in)) {
    if (auto s = focus::StateFromJSON(*j)) {
      const std::string text = base::Marshal(focus::ToJSON(*s));
      auto again = focus::StateFromJSON(*base::Unmarshal(text));
      if (!again || base::Marshal(focus::ToJSON(*again)) != text) std::abort();
      if (s->running) {
        for (int64_t now : {int64_t{0}, int64_t{1'800'000'000'000}, INT64_MIN, INT64_MAX}) {
          (void)s->running->Done(now);
        }
      }
    }
  }
  focus::Store store(base::FuzzInputFile("focus-fuzz", "focus.json", in));
  constexpr int64_t kNow = 1'800'000'000'000;
  (void)store.Pause(kNow);
  (void)store.Resume(kNow + 1);
  (void)store.Ack(kNow, kNow + 2);
  (void)store.Stop(kNow + 3);
  return 0;
}
