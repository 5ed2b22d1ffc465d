// The readers of a working copy's feature files and feature tags over
// arbitrary bytes: whatever a file holds, every feature read has a domain
// and the cells it gives are never empty.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "runner/internal/codemap/atlas/document.hpp"

namespace qvl::atlas {

inline void FuzzFeatureInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  featureMap m;
  readFeatureFile("f", bytes, &m);
  if (!m.domain.contains("f") || m.domain.at("f").empty()) std::abort();
  m.tag["x/y.go"] = tagIn(bytes);
  for (const auto& [path, _] : m.legacy) {
    const Cell c = m.cellOf(path);
    if (c.zone.empty() || c.sub.empty()) std::abort();
  }
  (void)m.cellOf("x/y.go");
  (void)KindOf(bytes);
  (void)CellOf(bytes);
}

}  // namespace qvl::atlas
