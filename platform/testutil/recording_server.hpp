// A fake HTTP service on a free loopback port for tests of clients: it
// answers with what the test set and keeps every request it was sent.
//
//   qvl::testutil::RecordingServer plane;
//   plane.SetHeader("Content-Type", "application/json");
//   plane.Answer(201, R"({"id":"a"})");
//   ... the code under test calls plane.URL("/api") ...
//   auto asked = plane.Requests();
//   EXPECT_EQ(asked[0].header.Get("Authorization"), "Bearer tok");
//
// What it answers, first that applies: the next of the scripted answers
// (the last one repeats), the answer set for the request's method and path
// as sent, the answer set for its path, the default answer (200 with an
// empty body until Answer changes it).
#pragma once

#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/net/http.hpp"
#include "platform/net/test_support.hpp"

namespace qvl::testutil {

// One request as the server received it.
struct RecordedRequest {
  std::string method;
  std::string path;        // decoded, without the query
  std::string target;      // the request URI as sent: path and query
  net::Header header;
  std::string body;        // "" when it could not be read
  bool body_read = false;  // whether the body was read whole
};

class RecordingServer {
 public:
  // `body_limit`: the most of a request's body that is read.
  explicit RecordingServer(size_t body_limit = size_t{1} << 20)
      : body_limit_(body_limit),
        server_([this](net::ResponseWriter& w, net::Request& r) { Serve(w, r); }) {}

  // Every request is answered so unless a scripted or a path's answer applies.
  void Answer(int status, std::string body, net::Header header = {}) {
    std::lock_guard lock(mu_);
    default_ = Reply{status, std::move(body), std::move(header)};
  }
  // Requests whose path is `path` are answered so.
  void AnswerPath(std::string path, int status, std::string body) {
    std::lock_guard lock(mu_);
    by_path_[std::move(path)] = Reply{status, std::move(body), {}};
  }
  // Requests of `method` whose path as sent (not decoded, without the
  // query) is `raw_path` are answered so, whatever AnswerPath set.
  void AnswerRoute(std::string_view method, std::string_view raw_path, int status, std::string body) {
    std::lock_guard lock(mu_);
    by_route_[RouteKey(method, raw_path)] = Reply{status, std::move(body), {}};
  }
  // The next requests are answered with these in order; the last repeats.
  void Script(const std::vector<std::pair<int, std::string>>& replies) {
    std::lock_guard lock(mu_);
    script_.clear();
    for (const auto& [status, body] : replies) script_.push_back(Reply{status, body, {}});
  }
  // A header field sent with every answer.
  void SetHeader(std::string_view key, std::string_view value) {
    std::lock_guard lock(mu_);
    always_.Set(key, value);
  }

  // The requests so far, in the order they came.
  std::vector<RecordedRequest> Requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }
  // "METHOD target" of each request so far, in the order they came.
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& r : requests_) out.push_back(r.method + " " + r.target);
    return out;
  }
  // The last request; an empty one when none came.
  RecordedRequest Last() {
    std::lock_guard lock(mu_);
    return requests_.empty() ? RecordedRequest{} : requests_.back();
  }
  [[nodiscard]] std::string URL(std::string_view path = "") const { return server_.URL(path); }
  [[nodiscard]] int Port() const { return server_.Port(); }

 private:
  // A status, a body and the header fields to send with them.
  struct Reply {
    int status = 200;
    std::string body;
    net::Header header;
  };

  static std::string RouteKey(std::string_view method, std::string_view raw_path) {
    return std::string(method) + " " + std::string(raw_path);
  }

  void Serve(net::ResponseWriter& w, net::Request& r) {
    auto body = r.ReadBody(body_limit_);
    Reply reply;
    net::Header always;
    {
      std::lock_guard lock(mu_);
      requests_.push_back({r.Method(), r.Path(), r.RequestURI(), r.Header(), body ? *body : "", body.has_value()});
      if (!script_.empty()) {
        reply = script_.front();
        if (script_.size() > 1) script_.pop_front();
      } else if (auto route = by_route_.find(RouteKey(r.Method(), r.RawPath())); route != by_route_.end()) {
        reply = route->second;
      } else if (auto it = by_path_.find(r.Path()); it != by_path_.end()) {
        reply = it->second;
      } else {
        reply = default_;
      }
      always = always_;
    }
    for (const auto& [key, values] : always) {
      for (const auto& v : values) w.Header().Add(key, v);
    }
    for (const auto& [key, values] : reply.header) {
      for (const auto& v : values) w.Header().Add(key, v);
    }
    w.WriteHeader(reply.status);
    (void)w.Write(reply.body);
  }

  const size_t body_limit_;
  std::mutex mu_;
  Reply default_;
  std::map<std::string, Reply> by_route_;  // by "METHOD raw-path"
  std::map<std::string, Reply> by_path_;
  std::deque<Reply> script_;
  net::Header always_;
  std::vector<RecordedRequest> requests_;
  // Last, so that it stops serving before what its handler uses goes.
  net::testing::TestServer server_;
};

}  // namespace qvl::testutil
