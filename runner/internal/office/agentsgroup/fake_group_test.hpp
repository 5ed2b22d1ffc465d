// For tests: the agents group of the control plane on loopback. It keeps
// each request it gets and answers a GET (the inbox) with what the test
// sets, anything else (an event) with 204.
//
//   qvl::agentsgroup::testing::FakeGroup group;
//   auto c = qvl::agentsgroup::New(group.URL(), "tok", "box", "shop", "personal", "strict");
//   group.Inbox(200, R"({"replies":[{"id":"r1","text":"hi","to":""}]})");
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "platform/base/json.hpp"
#include "platform/net/test_support.hpp"

namespace qvl::agentsgroup::testing {

class FakeGroup {
 public:
  FakeGroup()
      : server_([this](net::ResponseWriter& w, net::Request& r) {
          auto body = r.ReadBody(1 << 20);
          std::lock_guard lock(mu_);
          seen_.push_back({.method = r.Method(),
                           .path = r.Path(),
                           .query = r.RawQuery(),
                           .authorization = r.Header().Get("Authorization"),
                           .body = body ? *body : ""});
          w.Header().Set("Content-Type", "application/json");
          w.WriteHeader(r.Method() == "GET" ? inbox_status_ : 204);
          if (r.Method() == "GET") (void)w.Write(inbox_);
        }) {}

  [[nodiscard]] std::string URL() const { return server_.URL(""); }
  // Each request as "METHOD /path[?query] <Authorization> <body>", oldest
  // first.
  std::vector<std::string> Seen() {
    std::vector<std::string> out;
    for (const auto& s : requests()) {
      out.push_back(s.method + " " + s.path + (s.query.empty() ? "" : "?" + s.query) + " " + s.authorization + " " +
                    s.body);
    }
    return out;
  }
  // The bodies of the events (every request but a GET), as JSON.
  std::vector<base::Json> Events() {
    std::vector<base::Json> out;
    for (const auto& s : requests()) {
      if (s.method != "GET") out.push_back(base::Unmarshal(s.body).value_or(base::Json()));
    }
    return out;
  }
  // The queries of the inbox reads.
  std::vector<std::string> Pulls() {
    std::vector<std::string> out;
    for (const auto& s : requests()) {
      if (s.method == "GET") out.push_back(s.query);
    }
    return out;
  }
  void Inbox(int status, std::string body) {
    std::lock_guard lock(mu_);
    inbox_status_ = status;
    inbox_ = std::move(body);
  }

 private:
  struct Request {
    std::string method, path, query, authorization, body;
  };
  std::vector<Request> requests() {
    std::lock_guard lock(mu_);
    return seen_;
  }

  std::mutex mu_;
  std::vector<Request> seen_;
  int inbox_status_ = 200;
  std::string inbox_ = R"({"replies":[]})";
  net::testing::TestServer server_;
};

}  // namespace qvl::agentsgroup::testing
