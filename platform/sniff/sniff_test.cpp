#include "platform/sniff/sniff.hpp"

#include <gtest/gtest.h>

#include <string>

namespace qvl::sniff {
namespace {

using namespace std::string_view_literals;

TEST(Sniff, PicturesByTheirSignatureElseTextOrBinary) {
  struct Case {
    std::string_view data;
    std::string_view want;
  };
  const Case cases[] = {
      {"\x89PNG\r\n\x1a\n\0\0\0\rIHDR"sv, "image/png"},
      {"\xff\xd8\xff\xe0\0\x10JFIF"sv, "image/jpeg"},
      {"GIF89a\x10\0"sv, "image/gif"},
      {"GIF87a"sv, "image/gif"},
      {"RIFF\x24\x10\0\0WEBPVP8 "sv, "image/webp"},
      {"BM\x36\0"sv, "image/bmp"},
      {"\0\0\1\0\1\0"sv, "image/x-icon"},
      // Near misses: the size bytes of RIFF are free, the rest is not.
      {"RIFF\x24\x10\0\0WEBQVP8 "sv, "application/octet-stream"},
      {"\x89PNG\r\n\x1a"sv, "application/octet-stream"},
      {"\xff\xd8"sv, "text/plain; charset=utf-8"},
      {"hello, world\n"sv, "text/plain; charset=utf-8"},
      {""sv, "text/plain; charset=utf-8"},
      {"text then \x01"sv, "application/octet-stream"},
      {"tab\tand\x1b escape\r\n"sv, "text/plain; charset=utf-8"},
  };
  for (const Case& c : cases) EXPECT_EQ(ContentType(c.data), c.want) << c.data;
  // Only the first 512 bytes are looked at.
  EXPECT_EQ(ContentType(std::string(512, 'a') + "\x01"), "text/plain; charset=utf-8");
}

}  // namespace
}  // namespace qvl::sniff
