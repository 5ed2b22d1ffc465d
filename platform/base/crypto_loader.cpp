// libcrypto, opened on first use.
//
// Linked statically, OpenSSL put some 360 KB of pointer tables into every
// program, and the loader had to relocate them, page by page, at every
// start: about a third of what `qvl --version` cost. The digests, the MAC,
// the random bytes and the signature check below are all the programs ask
// of it here, so this file defines those entry points (lazy_entry.hpp) and
// libcrypto.so.3 is opened the first time one of them runs.
#include <dlfcn.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include "platform/base/lazy_entry.hpp"

namespace {

void* CryptoSymbol(const char* name) {
  // Never closed: digests may still be taken while the process exits.
  static void* const lib = dlopen("libcrypto.so.3", RTLD_NOW | RTLD_LOCAL);
  return lib == nullptr ? nullptr : dlsym(lib, name);
}

}  // namespace

QVL_LAZY_ENTRY(CryptoSymbol, int, OPENSSL_init_crypto, (uint64_t opts, const OPENSSL_INIT_SETTINGS* settings),
               (opts, settings))
QVL_LAZY_ENTRY(CryptoSymbol, const EVP_MD*, EVP_sha1, (void), ())
QVL_LAZY_ENTRY(CryptoSymbol, const EVP_MD*, EVP_sha256, (void), ())
QVL_LAZY_ENTRY(CryptoSymbol, EVP_MD*, EVP_MD_fetch, (OSSL_LIB_CTX * ctx, const char* algorithm, const char* properties),
               (ctx, algorithm, properties))
QVL_LAZY_ENTRY(CryptoSymbol, int, EVP_Digest,
               (const void* data, size_t count, unsigned char* md, unsigned int* size, const EVP_MD* type,
                ENGINE* impl),
               (data, count, md, size, type, impl))
QVL_LAZY_ENTRY(CryptoSymbol, unsigned char*, HMAC,
               (const EVP_MD* md, const void* key, int key_len, const unsigned char* data, size_t data_len,
                unsigned char* out, unsigned int* out_len),
               (md, key, key_len, data, data_len, out, out_len))
QVL_LAZY_ENTRY(CryptoSymbol, int, RAND_bytes, (unsigned char* buf, int num), (buf, num))
QVL_LAZY_ENTRY(CryptoSymbol, EVP_PKEY*, EVP_PKEY_new_raw_public_key,
               (int type, ENGINE* e, const unsigned char* pub, size_t len), (type, e, pub, len))
QVL_LAZY_ENTRY(CryptoSymbol, void, EVP_PKEY_free, (EVP_PKEY * key), (key))
QVL_LAZY_ENTRY(CryptoSymbol, EVP_MD_CTX*, EVP_MD_CTX_new, (void), ())
QVL_LAZY_ENTRY(CryptoSymbol, void, EVP_MD_CTX_free, (EVP_MD_CTX * ctx), (ctx))
QVL_LAZY_ENTRY(CryptoSymbol, int, EVP_DigestInit_ex, (EVP_MD_CTX * ctx, const EVP_MD* type, ENGINE* impl),
               (ctx, type, impl))
QVL_LAZY_ENTRY(CryptoSymbol, int, EVP_DigestUpdate, (EVP_MD_CTX * ctx, const void* d, size_t cnt), (ctx, d, cnt))
QVL_LAZY_ENTRY(CryptoSymbol, int, EVP_DigestFinal_ex, (EVP_MD_CTX * ctx, unsigned char* md, unsigned int* s),
               (ctx, md, s))
QVL_LAZY_ENTRY(CryptoSymbol, int, EVP_DigestVerifyInit,
               (EVP_MD_CTX * ctx, EVP_PKEY_CTX** pctx, const EVP_MD* type, ENGINE* e, EVP_PKEY* pkey),
               (ctx, pctx, type, e, pkey))
QVL_LAZY_ENTRY(CryptoSymbol, int, EVP_DigestVerify,
               (EVP_MD_CTX * ctx, const unsigned char* sig, size_t siglen, const unsigned char* tbs, size_t tbslen),
               (ctx, sig, siglen, tbs, tbslen))
