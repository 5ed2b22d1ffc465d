// Feeds arbitrary transcript text to the tree's reader: it must never fail
// on content, and the head it rebuilds must be a turn of the tree.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "runner/internal/agent/tree/tree.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto t = qvl::tree::ParseTree(std::string_view(reinterpret_cast<const char*>(data), size));
  const int head = t->At();
  if (head != 0 && !t->Has(head)) std::abort();
  (void)t->ConvoOf(head);
  (void)t->Descend(0);
  return 0;
}
