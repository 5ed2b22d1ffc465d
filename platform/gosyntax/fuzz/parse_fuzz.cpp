// Parses arbitrary bytes as a Go file. Nothing may crash, and every node
// lies within the source and within its parent.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/gosyntax/gosyntax.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto f = qvl::gosyntax::File::Parse(std::string(reinterpret_cast<const char*>(data), size));
  for (size_t i = 0; i < f.Size(); ++i) {
    const auto& n = f.At(static_cast<int>(i));
    if (n.start > n.end || n.end > f.Source().size()) std::abort();
    if (n.parent >= 0) {
      const auto& p = f.At(n.parent);
      if (n.start < p.start || n.end > p.end) std::abort();
    }
  }
  return 0;
}
