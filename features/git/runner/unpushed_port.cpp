/*
 * Answers report requests from memory while a report is young enough, and turns the outcome of a
 * push into an HTTP status and a JSON body. The whole-machine report and the per-folder reports
 * have separate locks, so a slow one does not hold up the other kind. A push empties both caches
 * on its way out, whatever its outcome.
 */
#include "features/git/runner/unpushed_port.hpp"

#include <algorithm>
#include <map>
#include <mutex>

#include "runner/internal/service/wipguard/wipguard.hpp"

namespace qvl::features::git {

namespace {

using Clock = std::chrono::steady_clock;

class UnpushedDoor final : public Port {
 public:
  explicit UnpushedDoor(std::shared_ptr<wipguard::Guard> guard) : guard_(std::move(guard)) {}

  // The other methods use the guard without a null check, so they need this to be true.
  bool Ready() override { return guard_ != nullptr; }

  base::Json Report(const Context& ctx, bool fresh) override {
    // Held across the guard's work: callers queued behind it reuse the
    // new report.
    std::lock_guard lock(mu_);
    // The empty case is tested first because *at_ needs a value. A report 12 seconds old is
    // returned as it is; one 25 seconds old is rebuilt.
    if (!at_ || Clock::now() - *at_ > kUnpushedFresh || fresh) {
      rep_ = wipguard::ToJSON(guard_->Report(ctx));
      at_ = Clock::now();
    }
    return rep_;
  }

  base::Json ReportFor(const Context& ctx, std::string_view folder, bool fresh) override {
    std::lock_guard lock(ws_mu_);
    const auto now = Clock::now();
    const std::string key(folder);
    if (auto it = ws_.find(key); it != ws_.end() && now - it->second.at < kUnpushedFresh && !fresh) {
      return it->second.rep;
    }
    base::Json rep = wipguard::ToJSON(guard_->ReportFor(ctx, wipguard::WorktreesOf(ctx, {key})));
    std::erase_if(ws_, [&](const auto& kv) { return now - kv.second.at >= kUnpushedFresh; });
    // The age counts from before the guard's work: if that took 5 seconds, the entry serves for 15
    // more.
    ws_[key] = Entry{.rep = rep, .at = now};
    return rep;
  }

  std::pair<int, base::Json> Push(const Context& ctx, std::string_view path) override {
    auto [pctx, cancel] = WithTimeout(ctx, kUnpushedPushLimit);
    // The destructor covers every return below, so no outcome leaves a report from before the push
    // in a cache.
    struct Drop {
      UnpushedDoor* door;
      std::function<void()> cancel;
      ~Drop() {
        cancel();
        door->drop();
      }
    } drop{this, cancel};
    if (path.empty()) return {200, wipguard::ToJSON(guard_->Pass(pctx))};
    const std::string folder(path);
    auto [copies, held] = guard_->Discover(pctx);
    if (std::find(copies.begin(), copies.end(), folder) == copies.end()) {
      return {404, base::Json{{"error", "not_found"}, {"message", "this is not a working copy the runner knows"}}};
    }
    auto [copy, err] = guard_->PushNow(pctx, folder);
    // Tested before the plain failure, since a push cut short also sets err. An end of the
    // caller's own context counts too.
    if (err && pctx.Done()) {
      std::string message = copy.Reason;
      if (message.empty()) message = "the push did not finish in " + base::FormatDuration(kUnpushedPushLimit);
      return {504, base::Json{{"error", "push_timeout"}, {"message", message}, {"copy", wipguard::ToJSON(copy)}}};
    }
    if (err) {
      return {502,
              base::Json{{"error", "push_failed"}, {"message", copy.Reason}, {"copy", wipguard::ToJSON(copy)}}};
    }
    return {200, base::Json{{"copy", wipguard::ToJSON(copy)}}};
  }

 private:
  struct Entry {
    base::Json rep;
    Clock::time_point at;
  };

  void drop() {
    {
      std::lock_guard lock(mu_);
      at_.reset();
    }
    // Taken after mu_ is released, so the two locks are never held together.
    std::lock_guard lock(ws_mu_);
    ws_.clear();
  }

  std::shared_ptr<wipguard::Guard> guard_;
  std::mutex mu_;
  base::Json rep_;
  std::optional<Clock::time_point> at_;
  std::mutex ws_mu_;
  std::map<std::string, Entry> ws_;
};

}  // namespace

std::shared_ptr<Port> NewUnpushedPort(std::shared_ptr<wipguard::Guard> guard) {
  return std::make_shared<UnpushedDoor>(std::move(guard));
}

}  // namespace qvl::features::git
