// Feeds arbitrary bytes to the page escapers as a value and as an address.
// Escaped text holds no character that could end an element, an attribute
// or a quote, and an address that passes never starts, as a browser reads
// it, with a scheme that runs or embeds something.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/htmlpage/htmlpage.hpp"

namespace {

void RequireEscaped(bool ok) {
  if (!ok) std::abort();
}

// `url` as a browser's URL parser starts reading it: tab, LF and CR
// removed, leading controls and spaces dropped, lower case.
std::string AsRead(std::string_view url) {
  std::string out;
  for (char c : url) {
    if (c == '\t' || c == '\n' || c == '\r') continue;
    if (out.empty() && static_cast<unsigned char>(c) <= 0x20) continue;
    out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qvl::htmlpage;
  const std::string_view in(reinterpret_cast<const char*>(data), size);

  const std::string text = EscapeText(in);
  RequireEscaped(text.find_first_of(std::string_view("<>\"'\0", 5)) == std::string::npos);

  const std::string url = EscapeURL(in);
  if (SafeURL(in)) {
    RequireEscaped(url == EscapeAttr(in));
    const std::string read = AsRead(in);
    for (std::string_view bad : {"javascript:", "vbscript:", "data:", "file:", "blob:"}) {
      RequireEscaped(!read.starts_with(bad));
    }
  } else {
    RequireEscaped(url == kBlockedURL);
  }
  return 0;
}
