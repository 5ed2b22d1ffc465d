#include "platform/base/crypto.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "platform/base/readpieces.hpp"

namespace qvl::base {
namespace {

// OpenSSL frees its state from an exit handler of its own unless told not
// to at its first use. Threads that outlive main (a background job saving
// its file as the process ends) may still need a digest or random bytes
// then; the process's exit frees everything anyway. libcrypto is opened on
// this first use (crypto_loader.cpp); a machine without it cannot hash or
// draw a key at all, and says so rather than failing one digest later.
void InitOpenSSL() {
  static const bool done = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;
  if (!done) {
    std::fputs("crypto: libcrypto.so.3 could not be opened or started (install libssl3)\n", stderr);
    std::abort();
  }
}

[[noreturn]] void DigestFailed() {
  // Only an allocation failure inside OpenSSL gets here.
  std::fputs("crypto: digest failed\n", stderr);
  std::abort();
}

// A digest's implementation, fetched once: handed the built-in handle
// (EVP_sha256()), every digest fetches it again from the provider under
// a lock, and with a fresh context that costs more than hashing a short
// text (the recall index hashes every chunk it cuts).
const EVP_MD* Fetched(const char* name) {
  InitOpenSSL();
  const EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
  if (md == nullptr) DigestFailed();
  return md;
}

std::string Digest(const EVP_MD* md, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), out, &len, md, nullptr) != 1) DigestFailed();
  return std::string(reinterpret_cast<const char*>(out), len);
}

}  // namespace

std::string HexEncode(std::string_view data) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(data.size() * 2);
  for (unsigned char c : data) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

std::string Sha1Hex(std::string_view data) {
  static const EVP_MD* const md = Fetched("SHA1");
  return HexEncode(Digest(md, data));
}

namespace {

const EVP_MD* Sha256Md() {
  static const EVP_MD* const md = Fetched("SHA256");
  return md;
}

}  // namespace

std::string Sha256Hex(std::string_view data) { return HexEncode(Digest(Sha256Md(), data)); }

std::string Sha256(std::string_view data) { return Digest(Sha256Md(), data); }

std::string HmacSha256(std::string_view key, std::string_view data) {
  InitOpenSSL();
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  static const unsigned char kEmpty = 0;
  const void* k = key.empty() ? static_cast<const void*>(&kEmpty) : key.data();
  const unsigned char* d = data.empty() ? &kEmpty : reinterpret_cast<const unsigned char*>(data.data());
  if (HMAC(EVP_sha256(), k, int(key.size()), d, data.size(), out, &len) == nullptr) {
    std::fputs("crypto: hmac failed\n", stderr);
    std::abort();
  }
  return std::string(reinterpret_cast<const char*>(out), len);
}

void OpenCrypto() { InitOpenSSL(); }

std::string RandomBytes(size_t n) {
  InitOpenSSL();
  std::string out(n, '\0');
  if (n == 0) return out;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), int(n)) != 1) {
    std::fputs("crypto: secure random source failed\n", stderr);
    std::abort();
  }
  return out;
}

std::string RandomHex(size_t nbytes) { return HexEncode(RandomBytes(nbytes)); }

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Every byte is read whatever the first difference, so the time taken
  // does not tell how much of a guessed token was right. The comparison
  // stays here, not in libcrypto, as every guarded request makes it.
  const volatile unsigned char* x = reinterpret_cast<const unsigned char*>(a.data());
  const volatile unsigned char* y = reinterpret_cast<const unsigned char*>(b.data());
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= x[i] ^ y[i];
  return diff == 0;
}

bool Ed25519Verify(std::string_view pub, std::string_view msg, std::string_view sig) {
  InitOpenSSL();
  if (pub.size() != 32 || sig.size() != 64) return false;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(pub.data()),
                                  pub.size()),
      &EVP_PKEY_free);
  if (!key) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx) return false;
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
  static const unsigned char kEmpty = 0;
  const unsigned char* m = msg.empty() ? &kEmpty : reinterpret_cast<const unsigned char*>(msg.data());
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(sig.data()), sig.size(), m,
                          msg.size()) == 1;
}

Sha256Stream::Sha256Stream() {
  InitOpenSSL();
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (ctx == nullptr || EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1) {
    std::fputs("crypto: digest failed\n", stderr);
    std::abort();
  }
  ctx_ = ctx;
}

Sha256Stream::~Sha256Stream() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void Sha256Stream::Update(std::string_view data) {
  if (data.empty()) return;
  if (EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data.data(), data.size()) != 1) {
    std::fputs("crypto: digest failed\n", stderr);
    std::abort();
  }
}

std::string Sha256Stream::FinishHex() {
  auto* ctx = static_cast<EVP_MD_CTX*>(ctx_);
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx, out, &len) != 1 || EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1) {
    std::fputs("crypto: digest failed\n", stderr);
    std::abort();
  }
  return HexEncode(std::string_view(reinterpret_cast<const char*>(out), len));
}

Result<ReadDigest> Sha256ReadToEnd(int fd, std::string_view name) {
  Sha256Stream h;
  int64_t total = 0;
  auto read = ReadPieces(fd, name, [&](std::string_view piece) -> Result<> {
    h.Update(piece);
    total += static_cast<int64_t>(piece.size());
    return Ok();
  });
  if (!read) return Fail(read.error());
  return ReadDigest{.sha256 = h.FinishHex(), .size = total};
}

}  // namespace qvl::base
