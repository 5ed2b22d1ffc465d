// Entry points of a C library that is opened on first use instead of linked.
//
// A library linked the usual way costs every start of every program: the
// loader maps it and applies its relocations although most commands never
// call it. A file that defines the library's entry points itself, each one
// opening the library the first time it runs and forwarding to it, lets the
// callers keep the ordinary API and headers:
//
//   void* TlsSymbol(const char* name);   // dlsym in the library, opened once
//   QVL_LAZY_ENTRY(TlsSymbol, SSL*, SSL_new, (SSL_CTX * ctx), (ctx))
//
// The definitions are hidden: the program does not offer them to other
// shared libraries, so a copy of the same library that something else loads
// (libcurl brings its own TLS library) binds to itself, not to these.
//
// When the library cannot be opened, or lacks the name, an entry point
// returns a zero value of its type (null, 0, false), which the library's
// callers already treat as a failure.
#pragma once

#include <type_traits>

namespace qvl::base::lazy {

// The value an entry point returns when the library is missing.
template <typename R>
R Nothing() {
  if constexpr (!std::is_void_v<R>) return R{};
}

}  // namespace qvl::base::lazy

// Defines `name` with C linkage: `params` are its parameters as declared,
// `args` the same names in a call. `find` looks a name up in the library.
#define QVL_LAZY_ENTRY(find, ret, name, params, args)                                          \
  extern "C" __attribute__((visibility("hidden"))) ret name params {                           \
    static const auto real = reinterpret_cast<decltype(&::name)>(find(#name));                 \
    if (real == nullptr) return ::qvl::base::lazy::Nothing<ret>();                             \
    return real args;                                                                          \
  }
