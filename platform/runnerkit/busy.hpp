// The busy meter: how much long work the runner's request handlers are
// doing right now. A handler raises it when its long work starts and lowers
// it, once, when that work ends; the stay-awake keeper, the self-swap watch
// and `/healthz` read the count.
//
//   runnerkit::busyMeter jobs;
//   {
//     runnerkit::BusyJob job(&jobs);   // raised until the scope ends
//     ... long work ...
//   }
//   auto end = jobs.begin();           // for work that outlives the request
//   safego::Go(ctx, "reindex", [end](const Context& c) { ...; end(); return Ok(); });
//
// Safe from any thread: the count is one atomic counter.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

namespace qvl::runnerkit {

class busyMeter {
 public:
  busyMeter() = default;
  busyMeter(const busyMeter&) = delete;
  busyMeter& operator=(const busyMeter&) = delete;

  // Raises the count by one. Calling the returned function lowers it again
  // on its first call; later calls do nothing. Each end function belongs to
  // the task that called begin.
  [[nodiscard]] std::function<void()> begin();
  // The count now; never below 0.
  [[nodiscard]] int64_t value() const;

 private:
  std::atomic<int64_t> n_{0};
};

// One job on a meter (which may be null) from construction until `End` or
// destruction, whichever comes first.
class BusyJob {
 public:
  explicit BusyJob(busyMeter* meter);
  ~BusyJob() { End(); }
  BusyJob(const BusyJob&) = delete;
  BusyJob& operator=(const BusyJob&) = delete;
  // Lowers the meter now; the destructor then does nothing.
  void End();

 private:
  std::function<void()> end_;
};

}  // namespace qvl::runnerkit
