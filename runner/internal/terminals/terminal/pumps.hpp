// The output loop of the live terminals: one thread waits in epoll for the
// output of every session that has a descriptor to wait on (a terminal of
// the runner, or the connection to a held shell) and feeds it to the
// session's ring, transcript and viewers, so that an idle terminal holds
// no thread. A session leaves the loop for a thread of its own when its
// output ends or its connection fails: what happens then may wait (a held
// shell taken back, the end reported by the holder).
//
//   Pumps pumps;                      // the loop runs in pumps.Run(ctx)
//   if (!pumps.Add(live, [=] { pumpOnThread(live); })) pumpOnThread(live);
//   pumps.Remove(live.get());         // no read of it is under way after this
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "platform/base/context.hpp"

namespace qvl::terminal {

class Live;

class Pumps {
 public:
  Pumps();
  ~Pumps();
  Pumps(const Pumps&) = delete;
  Pumps& operator=(const Pumps&) = delete;

  // Reads `l`'s output in the loop from now on; when it ends or fails
  // there, `rest` is called (off the loop's lock) to go on with it on a
  // thread. False when `l` has no descriptor or the loop cannot take it.
  bool Add(std::shared_ptr<Live> l, std::function<void()> rest);
  // Takes `l` out of the loop: once it returns, no read of it is under
  // way and none starts. Whether it was there.
  bool Remove(const Live* l);
  // The loop, until `ctx` ends.
  void Run(const Context& ctx);

 private:
  struct Entry {
    std::shared_ptr<Live> live;
    std::function<void()> rest;
    int fd = -1;
  };
  int ep_ = -1;
  int wake_ = -1;
  std::mutex mu_;  // entries_, and every read with its delivery
  uint64_t next_ = 1;
  std::unordered_map<uint64_t, Entry> entries_;
  std::unordered_map<const Live*, uint64_t> ids_;
};

}  // namespace qvl::terminal
