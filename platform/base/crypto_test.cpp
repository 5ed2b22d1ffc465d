/*
 * Checks the digests, MAC, random bytes and signature check against fixed vectors, against each
 * other and on failing input. Sha256Hex is pinned to known digests in one test and then serves as
 * the reference for the streamed and descriptor-fed digests. The descriptor test works on files in
 * a temporary directory it makes itself, and the exit-handler test runs in a child process because
 * it ends the process it runs in.
 */
#include "platform/base/crypto.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <set>

#include "platform/base/base64.hpp"
#include "platform/base/fd.hpp"
#include "platform/base/files.hpp"

namespace qvl::base {
namespace {

// Turns each pair of hex digits into one byte, so "ba" gives 0xba; an odd last digit is dropped,
// and std::stoi throws on a pair that does not start as a number.
std::string Unhex(std::string_view h) {
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out += char(std::stoi(std::string(h.substr(i, 2)), nullptr, 16));
  return out;
}

TEST(Crypto, KnownDigests) {
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Sha256("abc"), Unhex("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
  EXPECT_EQ(Sha1Hex("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
  // RFC 4231 test case 2.
  EXPECT_EQ(HexEncode(HmacSha256("Jefe", "what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  EXPECT_EQ(HexEncode(HmacSha256("", "")), "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
}

TEST(Crypto, StreamedDigestMatchesOneShotAcrossPieces) {
  Sha256Stream h;
  EXPECT_EQ(h.FinishHex(), Sha256Hex(""));
  std::string big(3 << 20, 'q');
  big[12345] = 'x';
  // 65537 is one more than a multiple of SHA-256's 64-byte block, so each piece starts a byte
  // further into a block than the last. The 3145728 bytes take 48 pieces, and substr cuts the
  // final one to 65489.
  for (size_t at = 0; at < big.size(); at += 65537) h.Update(std::string_view(big).substr(at, 65537));
  EXPECT_EQ(h.FinishHex(), Sha256Hex(big));
  // Finishing starts afresh.
  h.Update("abc");
  EXPECT_EQ(h.FinishHex(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// Reading a file to its end gives the digest of the bytes after the
// descriptor's position, across several blocks, and a failed read names
// the file.
TEST(Crypto, DigestReadToTheEndOfADescriptor) {
  auto dir = MakeTempDir("crypto-test-");
  ASSERT_TRUE(dir) << dir.error().Message();
  std::string body;
  // The i / 251 term keeps the bytes from repeating every 256: byte 0 is 0 but byte 256 is 1. A
  // block read twice or out of order would thus change the digest.
  for (size_t i = 0; i < 200003; ++i) body += static_cast<char>((i * 7 + i / 251) & 0xff);
  const std::string file = Join(*dir, "body");
  const std::string empty = Join(*dir, "empty");
  ASSERT_TRUE(WriteFileAtomic(file, body));
  ASSERT_TRUE(WriteFileAtomic(empty, ""));

  Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd);
  auto whole = Sha256ReadToEnd(fd.get(), file);
  ASSERT_TRUE(whole) << whole.error().Message();
  EXPECT_EQ(whole->sha256, Sha256Hex(body));
  EXPECT_EQ(whole->size, static_cast<int64_t>(body.size()));
  // The first read left the offset at the end of the file, so it is set back to 5; the digest must
  // then cover the remaining 199998 bytes.
  ASSERT_EQ(::lseek(fd.get(), 5, SEEK_SET), 5);
  auto rest = Sha256ReadToEnd(fd.get(), file);
  ASSERT_TRUE(rest);
  EXPECT_EQ(rest->sha256, Sha256Hex(std::string_view(body).substr(5)));
  EXPECT_EQ(rest->size, static_cast<int64_t>(body.size() - 5));

  Fd none(::open(empty.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(none);
  auto nothing = Sha256ReadToEnd(none.get(), empty);
  ASSERT_TRUE(nothing);
  EXPECT_EQ(nothing->sha256, Sha256Hex(""));
  EXPECT_EQ(nothing->size, 0);

  // A directory can be opened read-only but not read, which gives a read error without needing a
  // damaged file.
  Fd folder(::open(dir->c_str(), O_RDONLY | O_CLOEXEC | O_DIRECTORY));
  ASSERT_TRUE(folder);
  auto bad = Sha256ReadToEnd(folder.get(), "the folder");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "read the folder: is a directory");
  EXPECT_TRUE(RemoveAll(*dir));
}

// Threads that outlive main may still hash and draw random bytes while the
// process's exit handlers run; an exit handler registered before the
// library's first use runs after any handler the library registers then.
void CryptoInExitHandler() {
  std::atexit([] {
    const bool ok = RandomBytes(16).size() == 16 &&
                    Sha256Hex("abc") == "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
    // _Exit reports the result as the status and ends the process here; calling exit again from an
    // exit handler is undefined.
    std::_Exit(ok ? 0 : 3);
  });
  (void)RandomBytes(16);
  // Hashed before the exit too: nothing a digest keeps may be gone by then.
  (void)Sha256Hex("abc");
  std::exit(0);
}

TEST(Crypto, WorksInExitHandlers) {
  // The threadsafe style runs the test binary afresh for the child, so digests taken by earlier
  // tests have not already started the library before the handler is registered.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(CryptoInExitHandler(), ::testing::ExitedWithCode(0), "");
}

TEST(Crypto, Random) {
  std::set<std::string> seen;
  for (int i = 0; i < 8; ++i) {
    std::string h = RandomHex(16);
    ASSERT_EQ(h.size(), 32u);
    EXPECT_EQ(h.find_first_not_of("0123456789abcdef"), std::string::npos);
    seen.insert(h);
  }
  // Eight draws of 128 bits practically never collide, so a smaller set means that the source
  // repeats itself.
  EXPECT_EQ(seen.size(), 8u);
  EXPECT_EQ(RandomBytes(0), "");
  EXPECT_EQ(RandomBytes(100).size(), 100u);
}

TEST(Crypto, ConstantTimeEqual) {
  EXPECT_TRUE(ConstantTimeEqual("", ""));
  EXPECT_TRUE(ConstantTimeEqual("token", "token"));
  EXPECT_FALSE(ConstantTimeEqual("token", "tokeN"));
  EXPECT_FALSE(ConstantTimeEqual("token", "Token"));
  EXPECT_FALSE(ConstantTimeEqual("token", "token2"));
  EXPECT_FALSE(ConstantTimeEqual("", "x"));
}

TEST(Crypto, Ed25519VerifyRfc8032Test1) {
  const std::string pub = Unhex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  const std::string sig = Unhex(
      "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b");
  EXPECT_TRUE(Ed25519Verify(pub, "", sig));
  EXPECT_FALSE(Ed25519Verify(pub, "x", sig));
  std::string bad = sig;
  // Flipping one bit keeps the length at 64, so the refusal comes from the verification itself and
  // not from the size check.
  bad[10] = char(bad[10] ^ 1);
  EXPECT_FALSE(Ed25519Verify(pub, "", bad));
  EXPECT_FALSE(Ed25519Verify(pub.substr(1), "", sig));
  EXPECT_FALSE(Ed25519Verify(pub, "", sig.substr(1)));
}

}  // namespace
}  // namespace qvl::base
