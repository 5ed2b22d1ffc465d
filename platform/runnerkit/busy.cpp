#include "platform/runnerkit/busy.hpp"

#include <algorithm>
#include <memory>

namespace qvl::runnerkit {

std::function<void()> busyMeter::begin() {
  n_.fetch_add(1);
  // A plain flag: the end function is called by the one task that began.
  auto ended = std::make_shared<bool>(false);
  return [this, ended] {
    if (*ended) return;
    *ended = true;
    n_.fetch_sub(1);
  };
}

int64_t busyMeter::value() const { return std::max<int64_t>(n_.load(), 0); }

BusyJob::BusyJob(busyMeter* meter) {
  if (meter != nullptr) end_ = meter->begin();
}

void BusyJob::End() {
  if (!end_) return;
  auto end = std::move(end_);
  end_ = nullptr;
  end();
}

}  // namespace qvl::runnerkit
