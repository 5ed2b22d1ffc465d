// A ledger for tests: it keeps every event it is given, in order.
//
//   auto ledger = std::make_shared<savers::testing::MemoryLedger>();
//   ... the code under test appends ...
//   std::lock_guard lock(ledger->mu);
//   EXPECT_EQ(ledger->events.size(), 1u);
#pragma once

#include <mutex>
#include <utility>
#include <vector>

#include "runner/internal/foundation/savers/savers.hpp"

namespace qvl::savers::testing {

struct MemoryLedger : Ledger {
  std::mutex mu;  // held by Append; hold it to read `events` while appends may run
  std::vector<Event> events;

  Result<> Append(Event e) override {
    std::lock_guard lock(mu);
    events.push_back(std::move(e));
    return Ok();
  }
};

}  // namespace qvl::savers::testing
