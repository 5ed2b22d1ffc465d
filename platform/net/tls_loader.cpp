// libssl, opened on first use.
//
// The WebSocket client's TLS (Asio's stream over OpenSSL) is the programs'
// only use of libssl. Linked statically, OpenSSL's tables cost every start
// of every program their relocations; so this file defines the entry points
// that TLS stream calls (lazy_entry.hpp), and libssl.so.3, with the
// libcrypto.so.3 it needs, is opened the first time one of them runs. The
// few libcrypto names the stream calls (errors, certificate checks) are
// found through libssl's handle, which searches the libraries it needs.
#include <dlfcn.h>
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include "platform/base/lazy_entry.hpp"

namespace {

void* TlsSymbol(const char* name) {
  // Never closed: a connection may still be shut while the process exits.
  static void* const lib = [] {
    void* l = dlopen("libssl.so.3", RTLD_NOW | RTLD_LOCAL);
    // As the crypto layer does (platform/base/crypto.cpp): no cleanup
    // from an exit handler while other threads may still use the library.
    using Init = int (*)(uint64_t, const OPENSSL_INIT_SETTINGS*);
    if (l != nullptr) {
      if (auto init = reinterpret_cast<Init>(dlsym(l, "OPENSSL_init_crypto"))) {
        (void)init(OPENSSL_INIT_NO_ATEXIT, nullptr);
      }
    }
    return l;
  }();
  return lib == nullptr ? nullptr : dlsym(lib, name);
}

}  // namespace

QVL_LAZY_ENTRY(TlsSymbol, const SSL_METHOD*, TLS_method, (void), ())
QVL_LAZY_ENTRY(TlsSymbol, const SSL_METHOD*, TLS_client_method, (void), ())
QVL_LAZY_ENTRY(TlsSymbol, const SSL_METHOD*, TLS_server_method, (void), ())
QVL_LAZY_ENTRY(TlsSymbol, SSL_CTX*, SSL_CTX_new, (const SSL_METHOD* method), (method))
QVL_LAZY_ENTRY(TlsSymbol, void, SSL_CTX_free, (SSL_CTX * ctx), (ctx))
QVL_LAZY_ENTRY(TlsSymbol, long, SSL_CTX_ctrl, (SSL_CTX * ctx, int cmd, long larg, void* parg), (ctx, cmd, larg, parg))
QVL_LAZY_ENTRY(TlsSymbol, uint64_t, SSL_CTX_set_options, (SSL_CTX * ctx, uint64_t op), (ctx, op))
QVL_LAZY_ENTRY(TlsSymbol, int, SSL_CTX_set_default_verify_paths, (SSL_CTX * ctx), (ctx))
QVL_LAZY_ENTRY(TlsSymbol, void, SSL_CTX_set_verify, (SSL_CTX * ctx, int mode, SSL_verify_cb cb), (ctx, mode, cb))
QVL_LAZY_ENTRY(TlsSymbol, SSL_verify_cb, SSL_CTX_get_verify_callback, (const SSL_CTX* ctx), (ctx))
QVL_LAZY_ENTRY(TlsSymbol, void*, SSL_CTX_get_ex_data, (const SSL_CTX* ctx, int idx), (ctx, idx))
QVL_LAZY_ENTRY(TlsSymbol, int, SSL_CTX_set_ex_data, (SSL_CTX * ctx, int idx, void* data), (ctx, idx, data))
QVL_LAZY_ENTRY(TlsSymbol, void*, SSL_CTX_get_default_passwd_cb_userdata, (SSL_CTX * ctx), (ctx))
QVL_LAZY_ENTRY(TlsSymbol, void, SSL_CTX_set_default_passwd_cb_userdata, (SSL_CTX * ctx, void* u), (ctx, u))
QVL_LAZY_ENTRY(TlsSymbol, SSL*, SSL_new, (SSL_CTX * ctx), (ctx))
QVL_LAZY_ENTRY(TlsSymbol, void, SSL_free, (SSL * ssl), (ssl))
QVL_LAZY_ENTRY(TlsSymbol, long, SSL_ctrl, (SSL * ssl, int cmd, long larg, void* parg), (ssl, cmd, larg, parg))
QVL_LAZY_ENTRY(TlsSymbol, void, SSL_set_bio, (SSL * ssl, BIO* rbio, BIO* wbio), (ssl, rbio, wbio))
QVL_LAZY_ENTRY(TlsSymbol, void, SSL_set_verify, (SSL * ssl, int mode, SSL_verify_cb cb), (ssl, mode, cb))
QVL_LAZY_ENTRY(TlsSymbol, int, SSL_get_verify_mode, (const SSL* ssl), (ssl))
QVL_LAZY_ENTRY(TlsSymbol, void*, SSL_get_ex_data, (const SSL* ssl, int idx), (ssl, idx))
QVL_LAZY_ENTRY(TlsSymbol, int, SSL_set_ex_data, (SSL * ssl, int idx, void* data), (ssl, idx, data))
QVL_LAZY_ENTRY(TlsSymbol, int, SSL_get_ex_data_X509_STORE_CTX_idx, (void), ())
QVL_LAZY_ENTRY(TlsSymbol, int, SSL_connect, (SSL * ssl), (ssl))
QVL_LAZY_ENTRY(TlsSymbol, int, SSL_accept, (SSL * ssl), (ssl))
QVL_LAZY_ENTRY(TlsSymbol, int, SSL_read, (SSL * ssl, void* buf, int num), (ssl, buf, num))
QVL_LAZY_ENTRY(TlsSymbol, int, SSL_write, (SSL * ssl, const void* buf, int num), (ssl, buf, num))
QVL_LAZY_ENTRY(TlsSymbol, int, SSL_shutdown, (SSL * ssl), (ssl))
QVL_LAZY_ENTRY(TlsSymbol, int, SSL_get_shutdown, (const SSL* ssl), (ssl))
QVL_LAZY_ENTRY(TlsSymbol, int, SSL_get_error, (const SSL* ssl, int ret), (ssl, ret))
QVL_LAZY_ENTRY(TlsSymbol, int, BIO_new_bio_pair, (BIO * *bio1, size_t writebuf1, BIO** bio2, size_t writebuf2),
               (bio1, writebuf1, bio2, writebuf2))
QVL_LAZY_ENTRY(TlsSymbol, int, BIO_free, (BIO * bio), (bio))
QVL_LAZY_ENTRY(TlsSymbol, long, BIO_ctrl, (BIO * bio, int cmd, long larg, void* parg), (bio, cmd, larg, parg))
QVL_LAZY_ENTRY(TlsSymbol, size_t, BIO_ctrl_pending, (BIO * bio), (bio))
QVL_LAZY_ENTRY(TlsSymbol, int, BIO_read, (BIO * bio, void* data, int len), (bio, data, len))
QVL_LAZY_ENTRY(TlsSymbol, int, BIO_write, (BIO * bio, const void* data, int len), (bio, data, len))
QVL_LAZY_ENTRY(TlsSymbol, void, CRYPTO_free, (void* ptr, const char* file, int line), (ptr, file, line))
QVL_LAZY_ENTRY(TlsSymbol, void, ERR_clear_error, (void), ())
QVL_LAZY_ENTRY(TlsSymbol, unsigned long, ERR_get_error, (void), ())
QVL_LAZY_ENTRY(TlsSymbol, const char*, ERR_lib_error_string, (unsigned long e), (e))
QVL_LAZY_ENTRY(TlsSymbol, const char*, ERR_reason_error_string, (unsigned long e), (e))
QVL_LAZY_ENTRY(TlsSymbol, X509*, SSL_get1_peer_certificate, (const SSL* ssl), (ssl))
QVL_LAZY_ENTRY(TlsSymbol, SSL_verify_cb, SSL_get_verify_callback, (const SSL* ssl), (ssl))
QVL_LAZY_ENTRY(TlsSymbol, int, i2d_X509, (const X509* x, unsigned char** out), (x, out))
QVL_LAZY_ENTRY(TlsSymbol, void, X509_free, (X509 * x), (x))
QVL_LAZY_ENTRY(TlsSymbol, X509*, X509_STORE_CTX_get_current_cert, (const X509_STORE_CTX* ctx), (ctx))
QVL_LAZY_ENTRY(TlsSymbol, int, X509_STORE_CTX_get_error_depth, (const X509_STORE_CTX* ctx), (ctx))
QVL_LAZY_ENTRY(TlsSymbol, void*, X509_STORE_CTX_get_ex_data, (const X509_STORE_CTX* ctx, int idx), (ctx, idx))
QVL_LAZY_ENTRY(TlsSymbol, int, X509_check_host,
               (X509 * x, const char* chk, size_t chklen, unsigned int flags, char** peername),
               (x, chk, chklen, flags, peername))
QVL_LAZY_ENTRY(TlsSymbol, int, X509_check_ip_asc, (X509 * x, const char* ipasc, unsigned int flags), (x, ipasc, flags))
