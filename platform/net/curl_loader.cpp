// libcurl, loaded on first use.
//
// libcurl brings some twenty shared libraries with it (TLS, HTTP/2, IDN,
// Kerberos, LDAP, SSH, ...). Linked the usual way, every start of every
// program maps and relocates all of them, which costs a command like
// `qvl --version` several milliseconds although it never sends a request.
// So the programs do not link libcurl: this file defines the libcurl entry
// points the client calls, and each one opens libcurl.so.4 the first time
// any of them runs and forwards to it. The client is written against the
// ordinary libcurl API and does not know.
//
// When libcurl cannot be opened, the constructors return null and the
// rest return an error code, which the client reports as a failed request.

// The type-checking macros would rename the definitions below.
#define CURL_DISABLE_TYPECHECK 1
#include <curl/curl.h>
#include <dlfcn.h>

#include <cstdarg>
#include <cstdint>

// The entry points keep libcurl's own prototypes, whose last named parameter
// before "..." is an enum, as libcurl's definitions do; clang warns of
// va_start after a promoted parameter, which is exact here: the enums are int.
#if defined(__clang__)
#pragma clang diagnostic ignored "-Wvarargs"
#endif

namespace {

using GenericFn = void (*)();

// OPENSSL_INIT_NO_ATEXIT of <openssl/crypto.h>, which this file does not
// include.
constexpr uint64_t kOpenSSLNoAtExit = 0x00080000L;

struct Curl {
  CURLcode (*global_init)(long) = nullptr;
  const char* (*easy_strerror)(CURLcode) = nullptr;
  CURL* (*easy_init)() = nullptr;
  void (*easy_cleanup)(CURL*) = nullptr;
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...) = nullptr;
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...) = nullptr;
  CURLSH* (*share_init)() = nullptr;
  CURLSHcode (*share_setopt)(CURLSH*, CURLSHoption, ...) = nullptr;
  CURLM* (*multi_init)() = nullptr;
  CURLMcode (*multi_cleanup)(CURLM*) = nullptr;
  CURLMcode (*multi_add_handle)(CURLM*, CURL*) = nullptr;
  CURLMcode (*multi_remove_handle)(CURLM*, CURL*) = nullptr;
  CURLMcode (*multi_perform)(CURLM*, int*) = nullptr;
  CURLMcode (*multi_poll)(CURLM*, curl_waitfd[], unsigned int, int, int*) = nullptr;
  CURLMcode (*multi_wakeup)(CURLM*) = nullptr;
  CURLMsg* (*multi_info_read)(CURLM*, int*) = nullptr;
  curl_slist* (*slist_append)(curl_slist*, const char*) = nullptr;
  void (*slist_free_all)(curl_slist*) = nullptr;
  CURLU* (*url)() = nullptr;
  void (*url_cleanup)(CURLU*) = nullptr;
  CURLUcode (*url_set)(CURLU*, CURLUPart, const char*, unsigned int) = nullptr;
  CURLUcode (*url_get)(CURLU*, CURLUPart, char**, unsigned int) = nullptr;
  void (*free)(void*) = nullptr;
  bool ok = false;
};

template <typename F>
bool Bind(void* lib, const char* name, F& slot) {
  slot = reinterpret_cast<F>(dlsym(lib, name));
  return slot != nullptr;
}

Curl Load() {
  Curl c;
  // Never closed: transfers may still run while the process exits.
  void* lib = dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) return c;
  // libcurl's TLS is the same libcrypto the programs open for digests and
  // keys (platform/base/crypto_loader.cpp). Started first by libcurl, it
  // would free its state from an exit handler while other threads may
  // still take a digest; started here first, it never does.
  using InitCrypto = int (*)(uint64_t, const void*);
  if (auto init = reinterpret_cast<InitCrypto>(dlsym(lib, "OPENSSL_init_crypto"))) {
    (void)init(kOpenSSLNoAtExit, nullptr);
  }
  c.ok = Bind(lib, "curl_global_init", c.global_init) && Bind(lib, "curl_easy_strerror", c.easy_strerror) &&
         Bind(lib, "curl_easy_init", c.easy_init) && Bind(lib, "curl_easy_cleanup", c.easy_cleanup) &&
         Bind(lib, "curl_easy_setopt", c.easy_setopt) && Bind(lib, "curl_easy_getinfo", c.easy_getinfo) &&
         Bind(lib, "curl_share_init", c.share_init) && Bind(lib, "curl_share_setopt", c.share_setopt) &&
         Bind(lib, "curl_multi_init", c.multi_init) && Bind(lib, "curl_multi_cleanup", c.multi_cleanup) &&
         Bind(lib, "curl_multi_add_handle", c.multi_add_handle) &&
         Bind(lib, "curl_multi_remove_handle", c.multi_remove_handle) &&
         Bind(lib, "curl_multi_perform", c.multi_perform) && Bind(lib, "curl_multi_poll", c.multi_poll) &&
         Bind(lib, "curl_multi_wakeup", c.multi_wakeup) && Bind(lib, "curl_multi_info_read", c.multi_info_read) &&
         Bind(lib, "curl_slist_append", c.slist_append) && Bind(lib, "curl_slist_free_all", c.slist_free_all) &&
         Bind(lib, "curl_url", c.url) && Bind(lib, "curl_url_cleanup", c.url_cleanup) &&
         Bind(lib, "curl_url_set", c.url_set) && Bind(lib, "curl_url_get", c.url_get) && Bind(lib, "curl_free", c.free);
  return c;
}

const Curl& Lib() {
  static const Curl c = Load();
  return c;
}

// The one argument of a setopt call, passed on with the type its option
// number says it has.
template <typename Set, typename Handle, typename Opt>
auto Forward(Set set, Handle h, Opt opt, int type_base, va_list ap) {
  switch (type_base) {
    case CURLOPTTYPE_LONG:
      return set(h, opt, va_arg(ap, long));
    case CURLOPTTYPE_FUNCTIONPOINT:
      return set(h, opt, va_arg(ap, GenericFn));
    case CURLOPTTYPE_OFF_T:
      return set(h, opt, va_arg(ap, curl_off_t));
    default:  // object pointers and blobs
      return set(h, opt, va_arg(ap, void*));
  }
}

}  // namespace

extern "C" {

CURLcode curl_global_init(long flags) {
  const Curl& c = Lib();
  return c.ok ? c.global_init(flags) : CURLE_FAILED_INIT;
}

const char* curl_easy_strerror(CURLcode code) {
  const Curl& c = Lib();
  return c.ok ? c.easy_strerror(code) : "libcurl (libcurl.so.4) could not be loaded";
}

CURL* curl_easy_init(void) {
  const Curl& c = Lib();
  return c.ok ? c.easy_init() : nullptr;
}

void curl_easy_cleanup(CURL* h) {
  const Curl& c = Lib();
  if (c.ok && h != nullptr) c.easy_cleanup(h);
}

CURLcode curl_easy_setopt(CURL* h, CURLoption opt, ...) {
  const Curl& c = Lib();
  if (!c.ok || h == nullptr) return CURLE_FAILED_INIT;
  const int n = static_cast<int>(opt);
  const int base = n >= CURLOPTTYPE_BLOB          ? CURLOPTTYPE_BLOB
                   : n >= CURLOPTTYPE_OFF_T        ? CURLOPTTYPE_OFF_T
                   : n >= CURLOPTTYPE_FUNCTIONPOINT ? CURLOPTTYPE_FUNCTIONPOINT
                   : n >= CURLOPTTYPE_OBJECTPOINT   ? CURLOPTTYPE_OBJECTPOINT
                                                    : CURLOPTTYPE_LONG;
  va_list ap;
  va_start(ap, opt);
  const CURLcode rc = Forward(c.easy_setopt, h, opt, base, ap);
  va_end(ap);
  return rc;
}

CURLcode curl_easy_getinfo(CURL* h, CURLINFO info, ...) {
  const Curl& c = Lib();
  if (!c.ok || h == nullptr) return CURLE_FAILED_INIT;
  va_list ap;
  va_start(ap, info);
  void* out = va_arg(ap, void*);  // every info is written through a pointer
  va_end(ap);
  return c.easy_getinfo(h, info, out);
}

CURLSH* curl_share_init(void) {
  const Curl& c = Lib();
  return c.ok ? c.share_init() : nullptr;
}

CURLSHcode curl_share_setopt(CURLSH* h, CURLSHoption opt, ...) {
  const Curl& c = Lib();
  if (!c.ok || h == nullptr) return CURLSHE_INVALID;
  int base = CURLOPTTYPE_OBJECTPOINT;
  if (opt == CURLSHOPT_SHARE || opt == CURLSHOPT_UNSHARE) base = CURLOPTTYPE_LONG;
  if (opt == CURLSHOPT_LOCKFUNC || opt == CURLSHOPT_UNLOCKFUNC) base = CURLOPTTYPE_FUNCTIONPOINT;
  va_list ap;
  va_start(ap, opt);
  const CURLSHcode rc = Forward(c.share_setopt, h, opt, base, ap);
  va_end(ap);
  return rc;
}

CURLM* curl_multi_init(void) {
  const Curl& c = Lib();
  return c.ok ? c.multi_init() : nullptr;
}

CURLMcode curl_multi_cleanup(CURLM* m) {
  const Curl& c = Lib();
  return c.ok ? c.multi_cleanup(m) : CURLM_BAD_HANDLE;
}

CURLMcode curl_multi_add_handle(CURLM* m, CURL* h) {
  const Curl& c = Lib();
  return c.ok ? c.multi_add_handle(m, h) : CURLM_BAD_HANDLE;
}

CURLMcode curl_multi_remove_handle(CURLM* m, CURL* h) {
  const Curl& c = Lib();
  return c.ok ? c.multi_remove_handle(m, h) : CURLM_BAD_HANDLE;
}

CURLMcode curl_multi_perform(CURLM* m, int* running) {
  const Curl& c = Lib();
  return c.ok ? c.multi_perform(m, running) : CURLM_BAD_HANDLE;
}

CURLMcode curl_multi_poll(CURLM* m, curl_waitfd extra[], unsigned int extra_nfds, int timeout_ms, int* numfds) {
  const Curl& c = Lib();
  return c.ok ? c.multi_poll(m, extra, extra_nfds, timeout_ms, numfds) : CURLM_BAD_HANDLE;
}

CURLMcode curl_multi_wakeup(CURLM* m) {
  const Curl& c = Lib();
  return c.ok ? c.multi_wakeup(m) : CURLM_BAD_HANDLE;
}

CURLMsg* curl_multi_info_read(CURLM* m, int* left) {
  const Curl& c = Lib();
  return c.ok ? c.multi_info_read(m, left) : nullptr;
}

curl_slist* curl_slist_append(curl_slist* list, const char* s) {
  const Curl& c = Lib();
  return c.ok ? c.slist_append(list, s) : nullptr;
}

void curl_slist_free_all(curl_slist* list) {
  const Curl& c = Lib();
  if (c.ok) c.slist_free_all(list);
}

CURLU* curl_url(void) {
  const Curl& c = Lib();
  return c.ok ? c.url() : nullptr;
}

void curl_url_cleanup(CURLU* u) {
  const Curl& c = Lib();
  if (c.ok && u != nullptr) c.url_cleanup(u);
}

CURLUcode curl_url_set(CURLU* u, CURLUPart what, const char* part, unsigned int flags) {
  const Curl& c = Lib();
  return c.ok && u != nullptr ? c.url_set(u, what, part, flags) : CURLUE_BAD_HANDLE;
}

CURLUcode curl_url_get(CURLU* u, CURLUPart what, char** part, unsigned int flags) {
  const Curl& c = Lib();
  return c.ok && u != nullptr ? c.url_get(u, what, part, flags) : CURLUE_BAD_HANDLE;
}

void curl_free(void* p) {
  const Curl& c = Lib();
  if (c.ok) c.free(p);
}

}  // extern "C"
