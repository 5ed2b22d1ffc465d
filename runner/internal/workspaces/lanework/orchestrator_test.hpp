// An orchestrator on loopback for the tests of the lane worker, in process
// and through the built runner: one queued task, then an idle queue, and
// every request recorded.
#pragma once

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/net/http.hpp"
#include "platform/net/test_support.hpp"

namespace qvl::lanework {

class FakeOrchestrator {
 public:
  struct Seen {
    std::string method;
    std::string path;
    std::string auth;
    std::string org;
    std::string body;
  };

  // Serves `task` (one task as the queue hands it out) to the first
  // GET /tasks/next and 204 to every later one; answers every POST 200 and
  // anything else 404.
  explicit FakeOrchestrator(std::string task)
      : task_(std::move(task)), server_([this](net::ResponseWriter& w, net::Request& r) { serve(w, r); }) {}

  // The address the worker is given: "http://127.0.0.1:<port>/".
  [[nodiscard]] std::string URL() const { return server_.URL("/"); }
  // The requests so far, in the order they came.
  [[nodiscard]] std::vector<Seen> requests() const {
    std::lock_guard lock(mu_);
    return seen_;
  }
  // The task queued again and the record emptied.
  void Reset() {
    std::lock_guard lock(mu_);
    served_ = false;
    seen_.clear();
  }

 private:
  void serve(net::ResponseWriter& w, net::Request& r) {
    auto body = r.ReadBody(1 << 20);
    std::lock_guard lock(mu_);
    seen_.push_back(Seen{r.Method(), r.Path(), r.Header().Get("Authorization"), r.Header().Get("X-QX-Org-Id"),
                         body.value_or("")});
    if (r.Method() == "GET" && r.Path() == "/tasks/next") {
      if (served_) {
        w.WriteHeader(204);
        return;
      }
      served_ = true;
      w.Header().Set("Content-Type", "application/json");
      w.WriteHeader(200);
      (void)w.Write(task_);
      return;
    }
    w.WriteHeader(r.Method() == "POST" ? 200 : 404);
  }

  mutable std::mutex mu_;
  const std::string task_;
  bool served_ = false;
  std::vector<Seen> seen_;
  // Last, so that it stops serving before the rest goes.
  net::testing::TestServer server_;
};

}  // namespace qvl::lanework
