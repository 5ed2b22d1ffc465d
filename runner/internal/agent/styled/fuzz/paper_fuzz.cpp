// Feeds arbitrary terminal output to a paper and measures and wraps what it
// keeps: no stored line may hold a line feed, a carriage return or a bell,
// and wrapping never yields a line wider than asked (unless one character is).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "runner/internal/agent/styled/paper.hpp"
#include "runner/internal/agent/styled/styled.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  qvl::styled::Paper paper;
  (void)paper.Write(in.substr(0, size / 3));
  (void)paper.Write(in.substr(size / 3));
  const int width = size > 0 ? 1 + data[0] % 40 : 10;
  for (const auto& line : paper.Text()) {
    for (const char c : line) {
      if (c == '\n' || c == '\r' || c == '\x07') {
        std::fprintf(stderr, "a stored line holds a control character\n");
        std::abort();
      }
    }
    for (const auto& w : qvl::styled::WrapStyled(line, width)) {
      if (qvl::styled::VisibleWidth(w) > width && qvl::styled::VisibleWidth(w) > 2) {
        std::fprintf(stderr, "a wrapped line of %d cells at width %d\n", qvl::styled::VisibleWidth(w), width);
        std::abort();
      }
    }
    (void)qvl::styled::ClipStyled(line, width, "\u2026");
  }
  (void)qvl::styled::StripANSI(in);
  return 0;
}
