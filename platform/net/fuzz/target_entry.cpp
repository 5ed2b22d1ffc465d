#include "platform/net/fuzz/target_entry.hpp"

#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/net/http.hpp"
#include "platform/net/mux.hpp"
#include "platform/net/servefile.hpp"

namespace qvl::net::fuzz {

namespace {

void HoldsTarget(bool ok) {
  if (!ok) std::abort();
}

// A router with wildcards of both kinds, a method and an exact root; built
// once, read-only afterwards.
const Mux& TargetRouter() {
  static const Mux* mux = [] {
    auto* m = new Mux();
    auto echo = [](std::string_view name) {
      return [name = std::string(name)](ResponseWriter& w, Request& r) {
        (void)w.Write(r.PathValue(name));
      };
    };
    HoldsTarget(static_cast<bool>(m->Handle("GET /items/{id}", echo("id"))));
    HoldsTarget(static_cast<bool>(m->Handle("/files/{rest...}", echo("rest"))));
    HoldsTarget(static_cast<bool>(m->Handle("POST /items/{id}/parts/{part}", echo("part"))));
    HoldsTarget(static_cast<bool>(m->Handle("GET /{$}", echo(""))));
    return m;
  }();
  return *mux;
}

}  // namespace

int FeedTarget(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);

  // Whatever the bytes, escaping then unescaping gives them back.
  auto q = Unescape(QueryEscape(in), true);
  HoldsTarget(q && *q == in);
  auto p = Unescape(PathEscape(in));
  HoldsTarget(p && *p == in);

  // A clean path is rooted and stays as it is when cleaned again.
  const std::string clean = CleanPath(in);
  HoldsTarget(!clean.empty() && clean.front() == '/');
  HoldsTarget(CleanPath(clean) == clean);

  for (const char* method : {"GET", "POST"}) {
    Request r(method, in);
    (void)r.Query("id");
    (void)r.QueryValues("a");
    (void)r.HasQuery("");
    ResponseRecorder w;
    TargetRouter().ServeHTTP(w, r);
  }

  // An accepted range lies inside the file and is not reversed.
  for (int64_t file : {int64_t{1}, int64_t{100}, INT64_MAX}) {
    if (auto range = ParseByteRange(in, file)) {
      HoldsTarget(range->first >= 0 && range->first <= range->second && range->second < file);
    }
  }
  return 0;
}

}  // namespace qvl::net::fuzz
