/*
 * Checks the three Base64 alphabets against fixed vectors, exact error messages and generated data
 * of many lengths. The tests share no state and do not depend on their order. Error cases compare
 * the whole message, which pins the reported offset as well as the failure. The last test hands a
 * stored corpus to the check function declared at the top.
 */
#include "platform/base/base64.hpp"

#include <gtest/gtest.h>

#include "platform/testutil/corpus.hpp"

namespace qvl::base {
namespace fuzzcheck {
// Declared by hand, so the namespace and parameter types have to match the definition or the link
// fails.
int Base64One(const uint8_t* data, size_t size);
}
namespace {

TEST(Base64, EncodeVectors) {
  struct Case {
    std::string in, std, url, raw;
  };
  // Lengths 0 to 6 cover the three remainders modulo 3, which decide the padding. In the last row
  // the alphabets differ: bytes fb ff split into 62, 63 and 60, giving "+/8" or "-_8".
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
  // An unfinished quantum without padding is reported at its start ("Zg" gives 0), a missing
  // second '=' at the end of the text ("Zg=" gives 3), and a lone '=' before another character at
  // the '=' itself ("Zg=x" gives 2).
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

TEST(Base64, LongInputsKeepTheirBytesAndTheirErrorOffsets) {
  // Every byte value at lengths around the quantum, so the bulk of a text
  // and its end meet at each remainder.
  for (size_t n = 0; n < 600; n += (n < 24 ? 1 : 97)) {
    // The loop takes n from 0 to 24 one by one, then 121, 218, 315, 412 and 509.
    std::string data;
    for (size_t i = 0; i < n; ++i) data += static_cast<char>((i * 37 + n) & 0xff);
    const std::string text = Base64Encode(data);
    EXPECT_EQ(text.size(), (n + 2) / 3 * 4) << n;
    auto back = Base64Decode(text);
    ASSERT_TRUE(back) << n;
    EXPECT_EQ(*back, data) << n;
    auto raw = Base64RawURLDecode(Base64RawURLEncode(data));
    ASSERT_TRUE(raw) << n;
    EXPECT_EQ(*raw, data) << n;
    // Lines broken every 76 characters, and one break inside a quantum.
    std::string wrapped;
    for (size_t i = 0; i < text.size(); i += 76) wrapped += text.substr(i, 76) + "\r\n";
    // One quantum plus the line end makes 6 characters, so the inner break needs a second quantum
    // and falls after its first character.
    if (wrapped.size() > 6) wrapped.insert(5, "\n");
    auto unwrapped = Base64Decode(wrapped);
    ASSERT_TRUE(unwrapped) << n;
    EXPECT_EQ(*unwrapped, data) << n;
  }
  const std::string good = Base64Encode(std::string(3000, 'q'));  // 4,000 characters
  struct Case {
    size_t at;
    char with;
    std::string msg;
  };
  // Quantums start at multiples of 4. An '=' at 2002 lacks its partner and is blamed itself; at
  // 2003 it completes a padded quantum, so the error moves to 2004, the first character after that
  // end.
  const Case cases[] = {
      {0, '!', "illegal base64 data at input byte 0"},
      {2001, '!', "illegal base64 data at input byte 2001"},
      {3999, '*', "illegal base64 data at input byte 3999"},
      {2002, '=', "illegal base64 data at input byte 2002"},
      {2003, '=', "illegal base64 data at input byte 2004"},
      {1000, '-', "illegal base64 data at input byte 1000"},
  };
  for (const auto& c : cases) {
    std::string bad = good;
    bad[c.at] = c.with;
    auto r = Base64Decode(bad);
    ASSERT_FALSE(r) << c.at;
    EXPECT_EQ(r.error().Message(), c.msg) << c.at;
  }
  // A padded end after a long run decodes; anything after it does not.
  auto padded = Base64Decode(good + "Zg==");
  ASSERT_TRUE(padded);
  EXPECT_EQ(*padded, std::string(3000, 'q') + "f");
  auto after = Base64Decode(good + "Zg==Zm9v");
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().Message(), "illegal base64 data at input byte 4004");
}

// Every input of the fuzz corpus (the seeds and every input that ever
// crashed) goes through the fuzz target's checks.
TEST(Base64, FuzzCorpusReplays) { testutil::ExpectCorpusReplays("/fuzz/corpus/base64", fuzzcheck::Base64One); }

}  // namespace
}  // namespace qvl::base
