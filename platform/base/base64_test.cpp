#include "platform/base/base64.hpp"

#include <gtest/gtest.h>

namespace qvl::base {
namespace {

TEST(Base64, EncodeVectors) {
  struct Case {
    std::string in, std, url, raw;
  };
  const Case cases[] = {
      {"", "", "", ""},
      {"f", "Zg==", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy", "Zm9vYmFy"},
      {"\xfb\xff", "+/8=", "-_8=", "-_8"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Base64Encode(c.in), c.std);
    EXPECT_EQ(Base64URLEncode(c.in), c.url);
    EXPECT_EQ(Base64RawURLEncode(c.in), c.raw);
    auto d = Base64Decode(c.std);
    ASSERT_TRUE(d) << c.std;
    EXPECT_EQ(*d, c.in);
    auto u = Base64URLDecode(c.url);
    ASSERT_TRUE(u);
    EXPECT_EQ(*u, c.in);
    auto r = Base64RawURLDecode(c.raw);
    ASSERT_TRUE(r) << c.raw;
    EXPECT_EQ(*r, c.in);
  }
}

TEST(Base64, DecodeErrors) {
  struct Case {
    std::string in;
    std::string msg;  // empty: decodes
  };
  const Case cases[] = {
      {"Zg\r\n==", ""},
      {"Z", "illegal base64 data at input byte 0"},
      {"Zg", "illegal base64 data at input byte 0"},
      {"Zg=", "illegal base64 data at input byte 3"},
      {"Zg=x", "illegal base64 data at input byte 2"},
      {"Zm9v!", "illegal base64 data at input byte 4"},
      {"Zg==Zg==", "illegal base64 data at input byte 4"},
      {"=Zg=", "illegal base64 data at input byte 0"},
      {"-_8=", "illegal base64 data at input byte 0"},
  };
  for (const auto& c : cases) {
    auto r = Base64Decode(c.in);
    if (c.msg.empty()) {
      EXPECT_TRUE(r) << c.in;
      continue;
    }
    ASSERT_FALSE(r) << c.in;
    EXPECT_EQ(r.error().Message(), c.msg) << c.in;
  }
  auto raw = Base64RawURLDecode("Zg==");
  ASSERT_FALSE(raw);
  EXPECT_EQ(raw.error().Message(), "illegal base64 data at input byte 2");
  EXPECT_FALSE(Base64RawURLDecode("Z"));
  EXPECT_FALSE(Base64URLDecode("+/8="));
}

}  // namespace
}  // namespace qvl::base
