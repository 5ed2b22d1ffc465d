// Stand-ins for the terminal tests: a pseudo-terminal session fed by the
// test (and a held one), the registry's start function that makes them, a
// viewer connection that records what it was sent, and a
// transcript store that records what it was told.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/safego/safego.hpp"
#include "runner/internal/terminals/terminal/registry.hpp"

namespace qvl::terminal::testing {

using namespace std::chrono_literals;

// A session whose output the test pushes and whose input it reads.
class FakeSession : public PtySession {
 public:
  explicit FakeSession(int pid = 0) : pid_(pid) {}
  Result<> Close() override {
    std::lock_guard lock(mu_);
    closed_ = true;
    ++closes;
    cv_.notify_all();
    return Ok();
  }
  std::optional<int> ExitCode() override { return code; }
  int Pid() override { return pid_; }
  Result<size_t> Read(char* buf, size_t n) override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closed_ || !out_.empty(); });
    if (out_.empty()) return Fail(Error("closed", ErrEOF));
    size_t k = std::min(n, out_.front().size());
    std::copy_n(out_.front().data(), k, buf);
    out_.front().erase(0, k);
    if (out_.front().empty()) out_.pop_front();
    return k;
  }
  Result<> Resize(uint16_t r, uint16_t c) override {
    std::lock_guard lock(mu_);
    sizes.emplace_back(r, c);
    return Ok();
  }
  Result<size_t> Write(std::string_view data) override {
    std::lock_guard lock(mu_);
    if (closed_) return Fail(Error("closed", ErrClosed));
    typed += data;
    return data.size();
  }
  // Takes at most `n` bytes of each keystroke message at once from now on.
  void TakeNow(size_t n) {
    std::lock_guard lock(mu_);
    now_limit = n;
  }
  int NowCalls() {
    std::lock_guard lock(mu_);
    return now_calls;
  }
  Result<size_t> WriteNow(std::string_view data) override {
    std::lock_guard lock(mu_);
    if (closed_) return Fail(Error("closed", ErrClosed));
    const size_t k = std::min(now_limit, data.size());
    typed.append(data.substr(0, k));
    ++now_calls;
    return k;
  }
  // Output the pump will read.
  void Push(std::string data) {
    std::lock_guard lock(mu_);
    out_.push_back(std::move(data));
    cv_.notify_all();
  }
  // The program ends by itself.
  void End(std::optional<int> c) {
    std::lock_guard lock(mu_);
    code = c;
    closed_ = true;
    cv_.notify_all();
  }
  std::string Typed() {
    std::lock_guard lock(mu_);
    return typed;
  }
  std::vector<std::pair<uint16_t, uint16_t>> Sizes() {
    std::lock_guard lock(mu_);
    return sizes;
  }
  int closes = 0;
  std::optional<int> code;
  size_t now_limit = 0;
  int now_calls = 0;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> out_;
  bool closed_ = false;
  int pid_;
  std::string typed;
  std::vector<std::pair<uint16_t, uint16_t>> sizes;
};

// A held shell: it outlives the runner, so a shutdown or a hand-over lets
// it go instead of ending it.
class HeldFake : public FakeSession, public Outliver {
 public:
  using FakeSession::FakeSession;
  void Disconnect() override {
    disconnected = true;
    End(std::nullopt);
  }
  std::atomic<bool> disconnected{false};
};

// A start function for the registry that makes a new `S` (a FakeSession or
// a kind of it) with `pid` and leaves it in `*out` for the test to drive.
template <class S>
StartFunc StartFake(S** out, int pid = 0) {
  return [out, pid]() -> Result<std::unique_ptr<PtySession>> {
    auto s = std::make_unique<S>(pid);
    if (out != nullptr) *out = s.get();
    return std::unique_ptr<PtySession>(std::move(s));
  };
}

// The same for a session the test never drives.
inline StartFunc StartFake(std::nullptr_t = nullptr, int pid = 0) { return StartFake<FakeSession>(nullptr, pid); }

// A connection that records every message and its close. Sends go out in
// order on a task of their own, as a socket's would: a test that holds
// `mu_` stalls them.
class FakeConn : public ViewerConn, public std::enable_shared_from_this<FakeConn> {
 public:
  void Close(int status, std::string_view reason) override {
    std::lock_guard lock(mu_);
    if (closed_status == 0) {
      closed_status = status;
      closed_reason = std::string(reason);
    }
    cv_.notify_all();
  }
  void Send(bool text, std::shared_ptr<const std::string> data, std::function<void(Result<>)> done) override {
    std::lock_guard lock(qmu_);
    queue_.push_back({text, std::move(data), std::move(done)});
    if (sending_) return;
    sending_ = true;
    safego::Go(Context::Background(), "test/fake-conn", [self = shared_from_this()](const Context&) -> Result<> {
      for (;;) {
        Out o;
        {
          std::lock_guard lock(self->qmu_);
          if (self->queue_.empty()) {
            self->sending_ = false;
            return Ok();
          }
          o = std::move(self->queue_.front());
          self->queue_.pop_front();
        }
        auto r = self->Write(o.text, *o.data);
        if (o.done) o.done(r);
      }
    });
  }
  // Records one message.
  Result<> Write(bool text, std::string_view data) {
    std::lock_guard lock(mu_);
    if (fail_writes) return Fail(Error("broken pipe", ErrEOF));
    if (text) {
      texts.emplace_back(data);
    } else {
      binary += data;
      ++binaries;
    }
    cv_.notify_all();
    return Ok();
  }
  void Ping() override {}
  void Drop() override {}

  // Waits until `pred` holds (under the lock), at most 5 s.
  template <class P>
  bool WaitFor(P pred) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 5s, [&] { return pred(*this); });
  }
  std::vector<std::string> Texts() {
    std::lock_guard lock(mu_);
    return texts;
  }
  std::string Binary() {
    std::lock_guard lock(mu_);
    return binary;
  }
  std::pair<int, std::string> Closed() {
    std::lock_guard lock(mu_);
    return {closed_status, closed_reason};
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> texts;
  std::string binary;
  int binaries = 0;
  int closed_status = 0;
  std::string closed_reason;
  bool fail_writes = false;

 private:
  struct Out {
    bool text = false;
    std::shared_ptr<const std::string> data;
    std::function<void(Result<>)> done;
  };
  std::mutex qmu_;
  std::deque<Out> queue_;
  bool sending_ = false;
};

// A store whose transcripts record their calls.
class FakeStore : public TranscriptStore {
 public:
  struct Tr : Transcript {
    void Write(std::string_view data) override {
      std::lock_guard lock(mu);
      out += data;
    }
    void NoteSize(uint16_t r, uint16_t c) override {
      std::lock_guard lock(mu);
      sizes.emplace_back(r, c);
    }
    void Close(base::Time, std::string_view reason, std::optional<int> c) override {
      std::lock_guard lock(mu);
      if (closed) return;
      closed = true;
      this->reason = std::string(reason);
      code = c;
      cv.notify_all();
    }
    void Release() override {
      std::lock_guard lock(mu);
      released = true;
    }
    bool WaitClosed() {
      std::unique_lock lock(mu);
      return cv.wait_for(lock, 5s, [&] { return closed; });
    }
    std::mutex mu;
    std::condition_variable cv;
    std::string out;
    std::vector<std::pair<uint16_t, uint16_t>> sizes;
    bool closed = false;
    bool released = false;
    std::string reason;
    std::optional<int> code;
  };
  std::shared_ptr<Transcript> Open(const TranscriptStart& start) override {
    auto t = std::make_shared<Tr>();
    std::lock_guard lock(mu);
    opened[start.SID] = t;
    return t;
  }
  void Prune(base::Time) override {}
  std::shared_ptr<Tr> Of(const std::string& sid) {
    std::lock_guard lock(mu);
    return opened[sid];
  }
  std::mutex mu;
  std::map<std::string, std::shared_ptr<Tr>> opened;
};

// A registry whose transcripts go to `store`, on the heap for a test that
// ends it (as a restart does) while the store lives on.
inline std::unique_ptr<Registry> RecordingTo(const std::shared_ptr<FakeStore>& store) {
  return std::make_unique<Registry>(Context::Background(), std::vector<Option>{WithTranscripts(store)});
}

}  // namespace qvl::terminal::testing
