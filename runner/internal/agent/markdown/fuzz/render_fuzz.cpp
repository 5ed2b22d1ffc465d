// Feeds arbitrary model text to the markdown renderer in two pieces, at a
// width taken from the first byte: with colour off and no marks, nothing it
// writes may be a control character other than a line feed or a tab.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "runner/internal/agent/markdown/markdown.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const int width = data[0] % 64;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  qvl::term::StringWriter out;
  qvl::markdown::MdStream md(&out, qvl::term::Palette{});
  md.SetWidth(width);
  const size_t half = in.size() / 2;
  (void)md.Write(in.substr(0, half));
  (void)md.Write(in.substr(half));
  (void)md.End();
  for (const char c : out.str()) {
    const auto b = static_cast<unsigned char>(c);
    if ((b < 0x20 && b != '\n' && b != '\t') || b == 0x7F) std::abort();
  }
  // With colour and marks on it must simply not fail.
  qvl::term::StringWriter styled;
  qvl::markdown::MdStream md2(&styled, qvl::term::ColorPalette());
  md2.SetWidth(width);
  md2.SetMarks(true);
  (void)md2.Write(in);
  (void)md2.End();
  return 0;
}
