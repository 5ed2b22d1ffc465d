#include "platform/sniff/sniff.hpp"

#include <cstddef>

namespace qvl::sniff {

namespace {

// One row of the pattern table: the bytes under `mask` must equal
// `pattern`; both are as long as each other.
struct Pattern {
  std::string_view pattern;
  std::string_view mask;
  std::string_view type;
};

using namespace std::string_view_literals;

constexpr Pattern kImages[] = {
    {"\x00\x00\x01\x00"sv, "\xff\xff\xff\xff"sv, "image/x-icon"},
    {"\x00\x00\x02\x00"sv, "\xff\xff\xff\xff"sv, "image/x-icon"},
    {"BM"sv, "\xff\xff"sv, "image/bmp"},
    {"GIF87a"sv, "\xff\xff\xff\xff\xff\xff"sv, "image/gif"},
    {"GIF89a"sv, "\xff\xff\xff\xff\xff\xff"sv, "image/gif"},
    {"RIFF\x00\x00\x00\x00WEBPVP"sv, "\xff\xff\xff\xff\x00\x00\x00\x00\xff\xff\xff\xff\xff\xff"sv, "image/webp"},
    {"\x89PNG\r\n\x1a\n"sv, "\xff\xff\xff\xff\xff\xff\xff\xff"sv, "image/png"},
    {"\xff\xd8\xff"sv, "\xff\xff\xff"sv, "image/jpeg"},
};

bool matches(std::string_view data, const Pattern& p) {
  if (data.size() < p.pattern.size()) return false;
  for (size_t i = 0; i < p.pattern.size(); ++i) {
    if ((static_cast<unsigned char>(data[i]) & static_cast<unsigned char>(p.mask[i])) !=
        static_cast<unsigned char>(p.pattern[i])) {
      return false;
    }
  }
  return true;
}

// The binary data bytes: controls other than tab, line feed, form feed,
// carriage return and escape.
bool binaryByte(unsigned char c) {
  return c <= 0x08 || c == 0x0b || (c >= 0x0e && c <= 0x1a) || (c >= 0x1c && c <= 0x1f);
}

}  // namespace

std::string_view ContentType(std::string_view data) {
  for (const Pattern& p : kImages) {
    if (matches(data, p)) return p.type;
  }
  const std::string_view head = data.substr(0, 512);
  for (char c : head) {
    if (binaryByte(static_cast<unsigned char>(c))) return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

}  // namespace qvl::sniff
