// The credential door inside a Linux cage. The cage has a network of its
// own with nothing in it; the caged agent is pointed at the door on
// 127.0.0.1:<port>. Once bubblewrap names its sandbox, a listener is made
// inside the sandbox's network at that port, bubblewrap is let go on, and
// every connection made to it inside is carried to the door on this
// machine's loopback. Nothing else of the machine's network is reachable
// from inside.
//
//   guests::CageDoor door(turn_ctx, std::move(info_read), std::move(block_write), plan.DoorPort);
//   auto ran = proc::Run(turn_ctx, cmd);    // bubblewrap, handed the other ends
//   door.Close();                            // ends the listener and every connection
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>

#include "platform/base/context.hpp"
#include "platform/base/fd.hpp"
#include "platform/safego/safego.hpp"

namespace qvl::guests {

// The most connections carried at once; more wait in the listener's queue.
inline constexpr int kCageDoorConnections = 16;

class CageDoor {
 public:
  // Starts at once: reads the sandbox's pid from `info`, opens the door
  // inside, and only then writes to `block` (closing it either way, so the
  // cage never waits on a door that could not be opened: the agent then
  // reaches nothing at all).
  CageDoor(const Context& ctx, base::Fd info, base::Fd block, uint16_t port);
  ~CageDoor();
  CageDoor(const CageDoor&) = delete;
  CageDoor& operator=(const CageDoor&) = delete;

  // Ends the listener and every connection, and waits for them.
  void Close();
  // Whether the door was opened inside the cage (for tests and logs).
  [[nodiscard]] bool Opened() const { return opened_.load(); }

 private:
  [[nodiscard]] Result<> serve(const Context& ctx, base::Fd info, base::Fd block);
  void carry(int inside, int outside);
  void track(int fd, bool add);

  uint16_t port_;
  base::Fd stop_;  // an eventfd: readable once Close was called
  std::atomic<bool> opened_{false};
  std::mutex mu_;
  std::set<int> open_;  // the connections' descriptors, shut down at Close
  safego::Group tasks_;
  bool closed_ = false;
};

}  // namespace qvl::guests
