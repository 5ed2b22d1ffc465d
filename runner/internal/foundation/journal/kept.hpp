// A journal in memory for tests of what writes to one: it keeps every event
// it is given, in order, and checks none of them.
#pragma once

#include <mutex>
#include <vector>

#include "runner/internal/foundation/journal/store.hpp"

namespace qvl::journal::testing {

class Kept : public Appender {
 public:
  Result<> Append(const Event& ev) const override {
    std::lock_guard lock(mu_);
    events_.push_back(ev);
    return Ok();
  }

  // A copy of the events appended so far.
  [[nodiscard]] std::vector<Event> Events() const {
    std::lock_guard lock(mu_);
    return events_;
  }

 private:
  mutable std::mutex mu_;
  mutable std::vector<Event> events_;
};

}  // namespace qvl::journal::testing
