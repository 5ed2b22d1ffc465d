// One run of a costly piece of work per key at a time, its answer handed to
// every caller that asked for the same key while it ran: a dashboard and a
// fleet of agents asking at once for the same large tree walk it once.
//
//   static qvl::base::SharedRuns<Inventory> runs;
//   auto inv = runs.Run(ctx, root, [&](const Context& c) { return Walk(c, root); });
//
// A waiter whose own context ends is released with that end. A run whose
// caller's context had ended by the time it came back may be cut short by
// that end, so it is no answer for the others: one of them runs again.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/base/wake.hpp"

namespace qvl::base {

template <class T>
class SharedRuns {
 public:
  // Runs `work` for `key` with the caller's context, or, while a run for
  // `key` is under way, waits for it and answers with what it found.
  Result<T> Run(const Context& ctx, const std::string& key, const std::function<Result<T>(const Context&)>& work) {
    for (;;) {
      std::shared_ptr<Running> run;
      bool mine = false;
      {
        std::lock_guard lock(mu_);
        auto& slot = runs_[key];
        if (!slot) {
          slot = std::make_shared<Running>();
          mine = true;
        }
        run = slot;
      }
      if (mine) return Lead(ctx, key, run, work);
      auto reg = WakeOnDone(ctx, run->mu, run->cv);
      std::unique_lock l(run->mu);
      ++run->waiting;
      run->cv.wait(l, [&] { return run->done || ctx.Done(); });
      --run->waiting;
      if (!run->done) return Fail(ctx.Err().value_or(Error(ErrCanceled)));
      if (!run->answer) continue;  // its caller left: the answer may be cut short
      return *run->answer;
    }
  }

  // How many callers wait now for the run of `key` under way (for tests).
  [[nodiscard]] size_t Waiting(const std::string& key) {
    std::lock_guard lock(mu_);
    auto it = runs_.find(key);
    if (it == runs_.end()) return 0;
    std::lock_guard l(it->second->mu);
    return static_cast<size_t>(it->second->waiting);
  }

 private:
  struct Running {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    int waiting = 0;
    std::optional<Result<T>> answer;  // none when its caller had left
  };

  Result<T> Lead(const Context& ctx, const std::string& key, const std::shared_ptr<Running>& run,
                 const std::function<Result<T>(const Context&)>& work) {
    std::optional<Result<T>> got;
    try {
      got.emplace(work(ctx));
    } catch (...) {
      Finish(key, run, std::nullopt);
      throw;
    }
    Finish(key, run, ctx.Done() ? std::nullopt : got);
    return std::move(*got);
  }

  void Finish(const std::string& key, const std::shared_ptr<Running>& run, std::optional<Result<T>> answer) {
    {
      std::lock_guard lock(mu_);
      if (auto it = runs_.find(key); it != runs_.end() && it->second == run) runs_.erase(it);
    }
    {
      std::lock_guard lock(run->mu);
      run->done = true;
      run->answer = std::move(answer);
    }
    run->cv.notify_all();
  }

  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Running>> runs_;
};

}  // namespace qvl::base
