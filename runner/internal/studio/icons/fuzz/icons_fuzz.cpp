// The icon studio's readers of outside text under libFuzzer: a description
// (icon.json), a drawing and a sprite sheet, each given the same bytes.
// The corpus replays in svg_test.cpp.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "runner/internal/studio/icons/internal.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace icons = qvl::icons;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  // A description that passes its checks writes out and reads back the same.
  if (auto v = icons::ParseJSON(text)) {
    if (auto spec = icons::ParseIcon(*v)) {
      const std::string once = spec->JSON();
      auto again = icons::ParseJSON(once);
      if (!again) __builtin_trap();
      auto spec2 = icons::ParseIcon(*again);
      if (!spec2 || spec2->JSON() != once) __builtin_trap();
    }
  }

  // The scanner's elements lie inside the text, in order.
  if (auto kids = icons::childElements(text, 0, text.size())) {
    size_t last = 0;
    for (const auto& k : *kids) {
      if (k.start < last || k.bodyStart > k.bodyEnd || k.bodyEnd > k.end || k.end > text.size()) __builtin_trap();
      last = k.end;
    }
  }
  (void)icons::SvgDirt(text);
  (void)icons::BoxOf(text);
  (void)icons::prefixIds(text, "p-");
  if (auto root = icons::rootSvg(text)) (void)icons::viewBoxOf(root->open);

  // A drawing compiles or is refused; a compiled clean drawing is clean.
  icons::Spec s;
  s.ID = "f";
  s.Name = "F";
  s.W = 24;
  s.H = 24;
  s.Frames = {icons::Frame{.File = "frames/01.svg", .Hold = 0}};
  if (auto svg = icons::Compile(s, {std::string(text)})) {
    // The compiled document only wraps what passed the check.
    if (!icons::ruleDirt(*svg).empty()) __builtin_trap();
  }

  // A sheet's cells each hold one root svg.
  if (auto cells = icons::SplitSheet(text, 512, 512)) {
    for (const auto& c : *cells) {
      if (c.SVG.rfind("<svg ", 0) != 0) __builtin_trap();
    }
  }
  return 0;
}
