#include "runner/internal/terminals/terminal/pumps.hpp"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "runner/internal/terminals/terminal/registry.hpp"

namespace qvl::terminal {

namespace {

// The most read from one terminal per wake, so that a busy one does not
// hold the others back.
constexpr size_t kPumpPiece = 65536;
constexpr uint64_t kWakeId = 0;

}  // namespace

Pumps::Pumps() {
  ep_ = ::epoll_create1(EPOLL_CLOEXEC);
  wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (ep_ >= 0 && wake_ >= 0) {
    epoll_event e{};
    e.events = EPOLLIN;
    e.data.u64 = kWakeId;
    ::epoll_ctl(ep_, EPOLL_CTL_ADD, wake_, &e);
  }
}

Pumps::~Pumps() {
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

void Pumps::Run(const Context& ctx) {
  if (ep_ < 0 || wake_ < 0) return;
  auto stop = ctx.OnDone([this] {
    uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
  });
  // Left uninitialised: only the pages output filled are touched.
  const std::unique_ptr<char[]> buf(new char[kPumpPiece]);
  std::vector<epoll_event> evs(64);
  while (!ctx.Done()) {
    const int n = ::epoll_wait(ep_, evs.data(), static_cast<int>(evs.size()), -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (int i = 0; i < n && !ctx.Done(); ++i) {
      const uint64_t id = evs[static_cast<size_t>(i)].data.u64;
      if (id == kWakeId) continue;
      std::function<void()> rest;
      {
        std::lock_guard lock(mu_);
        auto it = entries_.find(id);
        if (it == entries_.end()) continue;  // removed meanwhile
        Live& l = *it->second.live;
        auto got = l.session().ReadNow(buf.get(), kPumpPiece);
        if (got && *got > 0) {
          l.deliver(std::string_view(buf.get(), *got));
          continue;
        }
        if (got) continue;
        // Its output ended or its connection failed: the rest may wait,
        // and goes on on a thread of its own.
        ::epoll_ctl(ep_, EPOLL_CTL_DEL, it->second.fd, nullptr);
        rest = std::move(it->second.rest);
        ids_.erase(&l);
        entries_.erase(it);
      }
      if (rest) rest();
    }
  }
}

}  // namespace qvl::terminal
