// Feeds arbitrary bytes to the readers of what outside servers send about
// models: the hub's file list and the registry manifest (past its
// signature). Either gives an answer or an error, never a crash, and an
// accepted manifest holds only entries that pass its checks.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "runner/internal/models/catalog/catalog.hpp"
#include "runner/internal/models/catalog/registry.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  (void)qvl::catalog::ParseHubListing(in, "org/repo", "dir/model.gguf");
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
