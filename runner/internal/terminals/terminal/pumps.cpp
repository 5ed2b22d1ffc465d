#include "runner/internal/terminals/terminal/pumps.hpp"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "runner/internal/terminals/terminal/registry.hpp"

namespace qvl::terminal {

namespace {

// The most read from one terminal at once, so that a busy one does not
// hold the others back.
constexpr size_t kPumpPiece = 65536;
// Output in bulk comes in reads of a few KiB up to a piece each: reads in
// a row are gathered into one chunk of up to a piece before it is
// delivered, so that each of its viewers' sends and transcript writes
// carries that much. A read smaller than this (a keystroke's echo, a
// prompt) is delivered at once, and so is a chunk with less room left.
constexpr size_t kGatherFrom = 4096;
constexpr uint64_t kWakeId = 0;
// The most reads from one session in a row before the others get theirs.
constexpr int kPumpReads = 16;

}  // namespace

Pumps::Pumps() : buf_(new char[kPumpPiece]) {
  ep_ = ::epoll_create1(EPOLL_CLOEXEC);
  wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (ep_ >= 0 && wake_ >= 0) {
    epoll_event e{};
    e.events = EPOLLIN;
    e.data.u64 = kWakeId;
    ::epoll_ctl(ep_, EPOLL_CTL_ADD, wake_, &e);
    auto w = net::WatchInLoop(ep_, [this] { return drain(0); });
    if (w) watch_ = std::move(*w);
  }
}

Pumps::~Pumps() {
  // The set leaves the viewers' loop before its descriptor is closed.
  watch_.reset();
  if (ep_ >= 0) ::close(ep_);
  if (wake_ >= 0) ::close(wake_);
}

bool Pumps::Add(std::shared_ptr<Live> l, std::function<void()> rest) {
  if (ep_ < 0 || wake_ < 0) return false;
  const int fd = l->session().OutputFD();
  if (fd < 0) return false;
  std::lock_guard lock(mu_);
  const uint64_t id = next_++;
  epoll_event e{};
  e.events = EPOLLIN;
  e.data.u64 = id;
  if (::epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &e) != 0) return false;
  ids_[l.get()] = id;
  entries_[id] = Entry{std::move(l), std::move(rest), fd};
  return true;
}

bool Pumps::Remove(const Live* l) {
  std::lock_guard lock(mu_);
  auto it = ids_.find(l);
  if (it == ids_.end()) return false;
  auto e = entries_.find(it->second);
  if (e != entries_.end()) {
    ::epoll_ctl(ep_, EPOLL_CTL_DEL, e->second.fd, nullptr);
    entries_.erase(e);
  }
  ids_.erase(it);
  return true;
}

void Pumps::PumpNow(const Live* l) {
  uint64_t id = 0;
  {
    std::lock_guard lock(mu_);
    auto it = ids_.find(l);
    if (it == ids_.end()) return;
    id = it->second;
  }
  // What is left past kPumpReads waits in more_ for the loop's next turn,
  // which the readiness that brought this read has already set off.
  (void)pumpOne(id);
}

void Pumps::Run(const Context& ctx) {
  if (ep_ < 0 || wake_ < 0 || watch_) return;
  auto stop = ctx.OnDone([this] {
    uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
  });
  while (!ctx.Done()) (void)drain(-1);
}

bool Pumps::drain(int timeout_ms) {
  std::vector<uint64_t> again;
  {
    std::lock_guard lock(mu_);
    again.swap(more_);
  }
  epoll_event evs[64];
  const int n = ::epoll_wait(ep_, evs, 64, again.empty() ? timeout_ms : 0);
  for (uint64_t id : again) (void)pumpOne(id);
  for (int i = 0; i < n; ++i) {
    const uint64_t id = evs[i].data.u64;
    if (id != kWakeId) (void)pumpOne(id);
  }
  return n > 0 || !again.empty();
}

bool Pumps::pumpOne(uint64_t id) {
  std::function<void()> rest;
  {
    std::lock_guard lock(mu_);
    auto it = entries_.find(id);
    if (it == entries_.end()) return false;  // removed meanwhile
    std::shared_ptr<Live> l = it->second.live;
    Result<size_t> got = size_t{0};
    for (int i = 0; i < kPumpReads; ++i) {
      size_t have = 0;
      do {
        got = l->session().ReadNow(buf_.get() + have, kPumpPiece - have);
        if (got) have += *got;
      } while (got && *got >= kGatherFrom && kPumpPiece - have >= kGatherFrom);
      if (have > 0) {
        l->deliver(std::string_view(buf_.get(), have));
        // A delivery may have taken the session out of the loop.
        if (!entries_.contains(id)) return false;
      }
      if (!got || *got == 0) break;
    }
    if (got && *got > 0) {
      more_.push_back(id);
      return true;
    }
    if (got) return false;
    // Its output ended or its connection failed: the rest may wait, and
    // goes on on a thread of its own.
    it = entries_.find(id);
    ::epoll_ctl(ep_, EPOLL_CTL_DEL, it->second.fd, nullptr);
    rest = std::move(it->second.rest);
    ids_.erase(l.get());
    entries_.erase(it);
  }
  if (rest) rest();
  return false;
}

}  // namespace qvl::terminal
