// A request router with method and path patterns.
//
// A pattern is "[METHOD ]PATH". PATH is made of segments: literals,
// `{name}` (one whole segment), a final `{name...}` (the rest of the path),
// a final `{$}` (the path ends here, after a slash) or a trailing "/" (the
// whole subtree). A pattern without a method serves every method; "GET"
// also serves HEAD.
//
//   qvl::net::Mux mux;
//   auto ok = mux.Handle("GET /workspaces/{id}/files/{path...}", files);
//   if (!ok) return qvl::Fail(ok.error());   // conflict with an earlier pattern
//   mux.Handle("/healthz", health);
//   server = std::make_unique<qvl::net::Server>(mux.AsHandler());
//   ... in the handler: r.PathValue("id"), r.Pattern()
//
// The most specific pattern wins: one that matches a strict subset of the
// requests another matches. Two patterns that match the same requests, or
// overlap with neither more specific, are refused by Handle with an error
// naming both. Path values are decoded segment by segment, so "%2F" inside
// a segment stays inside that value.
//
// Answers of the router itself: "404 page not found\n" (plain text) when
// nothing matches; 405 "Method Not Allowed\n" with an Allow header when the
// path matches only under other methods; 301 to the cleaned path (query
// kept) for paths with "//", "." or ".." segments; 301 from "/x" to "/x/"
// when only the "/x/" subtree is registered.
//
// Handle may be called while serving; routing takes a shared lock.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/net/http.hpp"

namespace qvl::net {

class Mux {
 public:
  Mux();
  ~Mux();
  Mux(const Mux&) = delete;
  Mux& operator=(const Mux&) = delete;

  // Registers `handler` for `pattern`. Fails (ErrInvalid) on a malformed
  // pattern or a null handler, and when the pattern duplicates or conflicts
  // with one registered before; the error names both patterns.
  [[nodiscard]] Result<> Handle(std::string_view pattern, Handler handler);
  // Routes one request: sets its Pattern() and path values and calls the
  // handler, or answers 301/404/405 itself.
  void ServeHTTP(ResponseWriter& w, Request& r) const;
  // A Handler that routes through this Mux; the Mux must outlive it.
  [[nodiscard]] Handler AsHandler() const;
  // The registered patterns, in registration order.
  [[nodiscard]] std::vector<std::string> Patterns() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Go's path cleaning for request paths: a leading "/" added, "//", "." and
// ".." removed, a trailing "/" kept ("" -> "/", "/a//b/../c/" -> "/a/c/").
[[nodiscard]] std::string CleanPath(std::string_view p);

}  // namespace qvl::net
