// Feeds arbitrary bytes to the readers of what outside servers send about
// models: the hub's file list, the Link header of its pages and the
// registry manifest (past its signature). Either gives an answer or an
// error, never a crash; an accepted manifest holds only entries that pass
// its checks, and a next page is an address on the hub itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/net/link.hpp"
#include "runner/internal/models/catalog/catalog.hpp"
#include "runner/internal/models/catalog/registry.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  (void)qvl::catalog::ParseHubListing(in, "org/repo", "dir/model.gguf");
  for (std::string_view hub : {"https://hub.example", "http://[::1]:8080/mirror"}) {
    const std::string next = qvl::net::NextPageLink(in, hub);
    if (next.empty()) continue;
    // The page it gives is an address on the hub: named alone, it stands.
    if (qvl::net::NextPageLink("<" + next + ">; rel=next", hub) != next) std::abort();
    for (char c : next) {
      if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7f) std::abort();
    }
    // No user in front of the host ("@" in the path is an ordinary byte).
    const size_t host_at = next.find("://") + 3;
    if (next.substr(host_at, next.find_first_of("/?#", host_at) - host_at).find('@') != std::string::npos) {
      std::abort();
    }
  }
  auto reg = qvl::catalog::registry_internal::ParseRegistry(in, "https://dl.example");
  if (reg) {
    for (const auto& e : reg->Entries) {
      if (e.ID.empty() || e.SHA256.empty() || e.Size < 1 || e.File.find('/') != std::string::npos) std::abort();
      auto got = qvl::catalog::FromRegistry(*reg, e.ID, "");
      if (!got || got->ID != e.ID) std::abort();
    }
  }
  (void)qvl::catalog::Resolve(in, "", nullptr);
  (void)qvl::catalog::Slug(in);
  return 0;
}
