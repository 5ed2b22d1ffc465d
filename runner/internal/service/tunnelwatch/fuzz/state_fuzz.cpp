// The tunnel watch's state file under libFuzzer; the corpus replays in
// tunnelwatch_test.cpp.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/base/json.hpp"
#include "runner/internal/service/tunnelwatch/tunnelwatch.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto s = qvl::tunnelwatch::ParseState(text);
  if (!s) return 0;
  // Whatever the watch wrote, the sentence is made and the state written back reads again.
  if (qvl::tunnelwatch::Line(qvl::base::Time::FromUnix(1'800'000'000), *s).empty()) __builtin_trap();
  if (!qvl::tunnelwatch::ParseState(qvl::base::Marshal(qvl::tunnelwatch::ToJSON(*s)))) __builtin_trap();
  return 0;
}
