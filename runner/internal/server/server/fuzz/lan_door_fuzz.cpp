// Feeds arbitrary bytes to the phone door's readers of what a client on the
// local network sends: the Origin header, the method and path it asks for,
// the pass in its header or query, and the keys of a body as written. The
// first byte picks the reader; every result keeps its reader's promises.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "platform/base/json.hpp"
#include "platform/net/http.hpp"
#include "runner/internal/server/server/lan_door.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  namespace s = qvl::server;
  switch (data[0] % 4) {
    case 0:
      // Only literal addresses pass: nothing with a letter past the scheme
      // but the hexadecimal digits of an IPv6 address.
      if (s::lanOriginFor(text, 7682) && text.find(".local") != std::string_view::npos) std::abort();
      break;
    case 1: {
      const size_t cut = text.find(' ');
      const std::string_view method = text.substr(0, cut);
      const std::string_view path = cut == std::string_view::npos ? std::string_view{} : text.substr(cut + 1);
      if (s::lanAllowed(method, path) && method != "GET" && method != "POST") std::abort();
      break;
    }
    case 3: {
      // On any text the keys stay within their bound; on a body the
      // decoder reads as an object they are that object's keys, repeats
      // and all.
      auto keys = s::topLevelKeys(text, 64);
      if (keys && keys->size() > 64) std::abort();
      size_t end = 0;
      auto doc = qvl::base::DecodeFirst(text, text.size(), &end);
      if (doc && doc->is_object()) {
        auto whole = s::topLevelKeys(text.substr(0, end), text.size());
        if (!whole) std::abort();
        std::set<std::string> written(whole->begin(), whole->end());
        std::set<std::string> decoded;
        for (const auto& [k, v] : doc->as_object()) decoded.insert(k);
        if (written != decoded) std::abort();
      }
      break;
    }
    default: {
      qvl::net::Request r("GET", "/runs/x/stream");
      r.Header().Set("Authorization", std::string(text));
      if (s::lanPass(r).size() > text.size()) std::abort();
      break;
    }
  }
  return 0;
}
