/*
 * Keeps the promised shares in memory and on disk and decides whether they stand in the way of a
 * run. The constructor loads the file once; from then on memory is what counts, and Set replaces
 * it first and saves afterwards. Readers take the shared lock, and Blocked works on a copy of the
 * promises.
 */
#include "runner/internal/capacity/broker/reserve.hpp"

#include <fmt/format.h>

#include <cmath>
#include <mutex>

#include "platform/base/files.hpp"
#include "platform/base/log.hpp"
#include "platform/homedir/homedir.hpp"

namespace qvl::broker {

namespace {

// The reserve file is small; anything bigger is not ours.
constexpr size_t kMaxReserveFile = size_t{1} << 20;

}  // namespace

// Collects into a local map first, so one value that is not a number leaves the reserve empty
// instead of half filled. Zero and negative numbers are taken as they stand; Blocked skips them.
WindowReserve::WindowReserve(std::string path) : path_(std::move(path)) {
  if (path_.empty()) return;
  auto data = base::ReadFileLimit(path_, kMaxReserveFile);
  if (!data) return;
  auto v = base::Unmarshal(*data);
  if (!v || !v->is_object()) return;
  Promises read;
  for (const auto& [k, n] : v->as_object()) {
    if (!n.is_number()) return;
    read[k] = n.as_double();
  }
  byPool_ = std::move(read);
}

void WindowReserve::Set(const Promises& promises) {
  Promises kept;
  for (const auto& [k, v] : promises) {
    if (!k.empty() && v > 0) kept[k] = v;
  }
  std::string path;
  {
    // Only the swap happens under the lock; the path is copied out so that readers do not wait for
    // the disk.
    std::unique_lock lock(mu_);
    byPool_ = kept;
    path = path_;
  }
  if (path.empty()) return;
  // A failed save is logged and otherwise not reported: the promises in
  // memory stay in force until the runner restarts.
  if (auto made = base::MkdirAll(base::Dir(path), 0700); !made) {
    base::Logf("window reserve: not saved: {}", made.error().Message());
    return;
  }
  base::Json obj = base::Json::object();
  for (const auto& [k, v] : kept) obj[k] = v;
  if (auto wrote = base::WriteFileAtomic(path, base::Marshal(obj), 0600); !wrote) {
    base::Logf("window reserve: not saved: {}", wrote.error().Message());
  }
}

WindowReserve::Promises WindowReserve::All() const {
  std::shared_lock lock(mu_);
  return byPool_;
}

bool WindowReserve::Empty() const {
  std::shared_lock lock(mu_);
  return byPool_.empty();
}

std::string WindowReserve::Blocked(std::string_view connection, const std::vector<ProviderSnapshot>& snaps) const {
  const Promises promises = All();
  if (promises.empty()) return "";
  const base::Time now = base::Time::Now();
  for (const auto& s : snaps) {
    if (s.ConnectionID != connection) continue;
    for (const auto& p : s.Pools) {
      if (p.Unit != "percent" || !p.Limit || *p.Limit <= 0 || !p.Remaining) continue;
      // Once the reset time is reached, the reading describes the previous window.
      if (p.ResetsAt && !p.ResetsAt->After(now)) continue;
      auto it = promises.find(std::string(connection) + ":" + p.ID);
      if (it == promises.end() || it->second <= 0) continue;
      // With 50 left of 200 this is 25, below a promise of 30, so the run is refused; exactly 30
      // left would pass.
      const double left = *p.Remaining / *p.Limit * 100;
      if (left < it->second) {
        return fmt::format(
            "{:.0f}% of {} ({}) is promised to other people and only {:.0f}% is left: this turn would spend their "
            "share. Lower or remove the promise in {}, or wait for the window to reset.",
            it->second, connection, p.ID, left, kReserveSection);
      }
    }
  }
  return "";
}

std::unique_ptr<WindowReserve> NewWindowReserve(std::string_view home) {
  if (home.empty()) return std::make_unique<WindowReserve>("");
  return std::make_unique<WindowReserve>(base::Join(homedir::ProductHome(home), "window-reserve.json"));
}

}  // namespace qvl::broker
