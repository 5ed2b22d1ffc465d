// Stand-ins the index's tests share.
#pragma once

#include <optional>

#include "platform/base/error.hpp"
#include "runner/internal/memory/recall/index.hpp"

namespace qvl::recall::testing {

// A store in memory that counts its saves.
class MemStore : public Store {
 public:
  Result<std::optional<Saved>> Load() override { return saved; }
  Result<> Save(const Saved& s) override {
    ++saves;
    saved = s;
    return Ok();
  }
  std::optional<Saved> saved;
  int saves = 0;
};

}  // namespace qvl::recall::testing
