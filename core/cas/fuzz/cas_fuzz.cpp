// Feeds arbitrary bytes to the block hashes as a block graph (a repository
// holds them) and to the canonical writer as any JSON value. A block's
// hash is the SHA-256 of its canonical form's canonical bytes, whichever
// way they are written; the canonical bytes of a value read back to the
// same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/cas/cas.hpp"
#include "core/model/model.hpp"
#include "platform/base/crypto.hpp"
#include "platform/base/json.hpp"

namespace {

void RequireHash(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qvl;
  const std::string_view in(reinterpret_cast<const char*>(data), size);

  if (auto v = base::Unmarshal(in)) {
    if (auto bytes = cas::WriteCanonical(*v)) {
      auto back = base::Unmarshal(*bytes);
      RequireHash(back.has_value());
      auto again = cas::WriteCanonical(*back);
      RequireHash(again && *again == *bytes);
    }
  }

  auto graph = model::DecodeGraph(in);
  if (!graph) return 0;
  for (const auto& block : graph->blocks) {
    auto hash = cas::Hash(block);
    auto bytes = cas::WriteCanonical(cas::Canonical(block));
    RequireHash(hash.has_value() == bytes.has_value());
    if (hash) RequireHash(*hash == "sha256:" + base::Sha256Hex(*bytes));
  }
  if (auto hashed = cas::HashGraph(*graph)) {
    RequireHash(hashed->graph.blocks.size() == graph->blocks.size());
    for (const auto& block : hashed->graph.blocks) RequireHash(hashed->hashes.contains(block.id));
  }
  return 0;
}
