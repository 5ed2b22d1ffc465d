// The output loop of the live terminals: the output of every session that
// has a descriptor to wait on (a terminal of the runner, or the connection
// to a held shell) is waited for in one epoll set and fed to the session's
// ring, transcript and viewers, so that an idle terminal holds no thread.
// The set itself waits in the viewers' event loop, so that output reaches
// a viewer's socket with no hand-over between threads; where that loop
// cannot take it, Run waits for it on a thread. A session leaves the loop for a thread of its own when its
// output ends or its connection fails: what happens then may wait (a held
// shell taken back, the end reported by the holder).
//
//   Pumps pumps;                      // if (!pumps.InLoop()) pumps.Run(ctx) on a thread
//   if (!pumps.Add(live, [=] { pumpOnThread(live); })) pumpOnThread(live);
//   pumps.Remove(live.get());         // no read of it is under way after this
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "platform/base/context.hpp"
#include "platform/net/loop_websocket.hpp"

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
  // Reads `l`'s output now, as its wake would, when it is in the loop: a
  // keystroke's echo seen ready goes out without another turn of the loop.
  void PumpNow(const Live* l);
  // Whether the set waits in the viewers' event loop.
  [[nodiscard]] bool InLoop() const { return watch_ != nullptr; }
  // Waits for the set on this thread until `ctx` ends.
  void Run(const Context& ctx);

 private:
  // Reads what the set says is ready, and what sessions left over last
  // time; whether anything was.
  bool drain(int timeout_ms);
  // Reads `id`'s output until none is there now, at most kPumpReads
  // times: a session may hold output of its own (frames of a held shell
  // already taken from the socket) that the set cannot see. Whether it
  // may have more.
  bool pumpOne(uint64_t id);

  struct Entry {
    std::shared_ptr<Live> live;
    std::function<void()> rest;
    int fd = -1;
  };
  int ep_ = -1;
  int wake_ = -1;
  // Held for entries_ and over every read with its delivery; a delivery
  // may end in a call that takes it again on the same thread.
  std::recursive_mutex mu_;
  uint64_t next_ = 1;
  // Left uninitialised: only the pages output filled are touched.
  std::unique_ptr<char[]> buf_;
  std::unordered_map<uint64_t, Entry> entries_;
  std::unordered_map<const Live*, uint64_t> ids_;
  // Sessions that stopped at kPumpReads with output left.
  std::vector<uint64_t> more_;
  std::unique_ptr<net::LoopWatch> watch_;
};

}  // namespace qvl::terminal
