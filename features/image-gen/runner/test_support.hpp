// Pieces the feature's tests share: a provider whose answers the test
// sets, a task starter that runs tasks on threads the test joins, and a
// tiny real PNG.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "features/image-gen/runner/service.hpp"
#include "platform/base/wake.hpp"

namespace qvl::features::image_gen::testing {

// A 1x1 RGB PNG.
inline std::string TinyPNG() {
  static const unsigned char bytes[] = {
      0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44, 0x52, 0x00, 0x00,
      0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x02, 0x00, 0x00, 0x00, 0x90, 0x77, 0x53, 0xde, 0x00, 0x00, 0x00,
      0x0c, 0x49, 0x44, 0x41, 0x54, 0x08, 0xd7, 0x63, 0xf8, 0xcf, 0xc0, 0x00, 0x00, 0x03, 0x01, 0x01, 0x00, 0x18,
      0xdd, 0x8d, 0xb0, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};
  return std::string(reinterpret_cast<const char*>(bytes), sizeof bytes);
}

// Runs each task on a thread of its own; the destructor cancels and joins.
class Tasks {
 public:
  ~Tasks() { Join(); }
  Starter starter() {
    return [this](const Context& ctx, std::string name, TaskFunc task) {
      std::lock_guard lock(mu_);
      names_.push_back(name);
      auto [tctx, cancel] = WithCancel(ctx);
      cancels_.push_back(cancel);
      threads_.emplace_back([tctx, task = std::move(task)] { (void)task(tctx); });
    };
  }
  void Join() {
    std::vector<std::function<void()>> cancels;
    std::vector<std::jthread> threads;
    {
      std::lock_guard lock(mu_);
      cancels.swap(cancels_);
      threads.swap(threads_);
    }
    for (auto& c : cancels) c();
    for (auto& t : threads) t.join();
  }
  std::vector<std::string> Names() {
    std::lock_guard lock(mu_);
    return names_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> names_;
  std::vector<std::function<void()>> cancels_;
  std::vector<std::jthread> threads_;
};

// A provider whose state and answers the test sets. `Generate` waits for
// `Release` when `hold` is set.
class FakeProvider : public Provider {
 public:
  explicit FakeProvider(std::string id, bool ready = true) : id_(std::move(id)), ready_(ready) {}

  Result<> Close() override {
    std::lock_guard lock(mu_);
    ++closed_;
    return Ok();
  }
  Result<Picture> Generate(const Context& ctx, const Ask& ask, const Progress& progress) override {
    // Registered with the lock free: an ended context runs it at once.
    auto reg = WakeOnDone(ctx, mu_, cv_);
    std::unique_lock lock(mu_);
    asks_.push_back(ask);
    ++running_;
    cv_.notify_all();
    if (hold_) {
      cv_.wait(lock, [&] { return released_ > 0 || ctx.Done(); });
      if (released_ > 0) --released_;
    }
    --running_;
    for (int i = 1; i <= steps_; ++i) {
      lock.unlock();
      progress(i, steps_);
      lock.lock();
    }
    if (ctx.Done()) return Fail(*ctx.Err());
    if (answer_) {
      auto a = answer_;
      lock.unlock();
      return a(ask);
    }
    return Picture{.PNG = TinyPNG(), .Width = ask.Width, .Height = ask.Height, .Seed = ask.Seed.value_or(7)};
  }
  contract::ImageGenProvider Info() override {
    std::lock_guard lock(mu_);
    contract::ImageGenProvider p;
    p.ID = id_;
    p.Kind = "node-local";
    p.ModelID = "fake-model";
    p.Ready = ready_;
    if (!ready_) p.Unready = unready_;
    return p;
  }
  Result<> Prepare(const Context&) override {
    std::lock_guard lock(mu_);
    ++prepared_;
    return Ok();
  }

  void SetHold(bool h) {
    std::lock_guard lock(mu_);
    hold_ = h;
  }
  void Release() {
    std::lock_guard lock(mu_);
    ++released_;
    cv_.notify_all();
  }
  void SetSteps(int n) {
    std::lock_guard lock(mu_);
    steps_ = n;
  }
  void SetUnready(std::string why) {
    std::lock_guard lock(mu_);
    ready_ = false;
    unready_ = std::move(why);
  }
  void SetAnswer(std::function<Result<Picture>(const Ask&)> a) {
    std::lock_guard lock(mu_);
    answer_ = std::move(a);
  }
  // Waits until a Generate call is inside the provider.
  void WaitRunning() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return running_ > 0; });
  }
  std::vector<Ask> Asks() {
    std::lock_guard lock(mu_);
    return asks_;
  }
  int Prepared() {
    std::lock_guard lock(mu_);
    return prepared_;
  }
  int Closed() {
    std::lock_guard lock(mu_);
    return closed_;
  }

 private:
  std::string id_;
  bool ready_;
  std::string unready_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool hold_ = false;
  int released_ = 0;
  int running_ = 0;
  int steps_ = 0;
  int prepared_ = 0;
  int closed_ = 0;
  std::vector<Ask> asks_;
  std::function<Result<Picture>(const Ask&)> answer_;
};

}  // namespace qvl::features::image_gen::testing
