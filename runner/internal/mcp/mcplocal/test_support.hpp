// A stand-in runner for tests of tools that call the runner: a loopback
// HTTP server that answers the routes a test gives it and records every
// request it got.
//
//   mcplocal::testing::FakeRunner runner;
//   runner.On("GET /terms", [](const auto& req) { return Reply{200, R"({"text":"1 session"})"}; });
//   runnerClient rc = runner.Client();
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "platform/base/json.hpp"
#include "platform/base/time.hpp"
#include "platform/net/server.hpp"
#include "platform/net/test_support.hpp"
#include "runner/internal/mcp/mcplocal/hooks.hpp"
#include "runner/internal/mcp/mcplocal/runner_client.hpp"
#include "runner/internal/mcp/mcplocal/tool.hpp"

namespace qvl::mcplocal::testing {

// One request as the fake runner saw it.
struct Seen {
  std::string method, path, query, body, authorization, content_type;
};

// What a route answers.
struct Reply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json; charset=utf-8";
};

class FakeRunner {
 public:
  using Route = std::function<Reply(const Seen&)>;

  FakeRunner() : server_([this](net::ResponseWriter& w, net::Request& r) { Serve(w, r); }) {}
  FakeRunner(const FakeRunner&) = delete;
  FakeRunner& operator=(const FakeRunner&) = delete;

  // Answers "METHOD /path" (the path without its query) with `route`.
  void On(const std::string& key, Route route) {
    std::lock_guard lock(mu_);
    routes_[key] = std::move(route);
  }
  // Answers "METHOD /path" with a fixed reply.
  void Answer(const std::string& key, int status, std::string body) {
    On(key, [status, body = std::move(body)](const Seen&) { return Reply{status, body}; });
  }

  [[nodiscard]] std::string Base() const { return server_.URL(""); }
  [[nodiscard]] runnerClient Client(std::string token = "tok") const {
    return runnerClient{.base = Base(), .token = std::move(token)};
  }
  [[nodiscard]] std::vector<Seen> Requests() const {
    std::lock_guard lock(mu_);
    return seen_;
  }
  // The requests seen so far with `method` and `path`, oldest first.
  [[nodiscard]] std::vector<Seen> RequestsTo(std::string_view method, std::string_view path) const {
    std::vector<Seen> out;
    for (const Seen& s : Requests()) {
      if (s.method == method && s.path == path) out.push_back(s);
    }
    return out;
  }

 private:
  void Serve(net::ResponseWriter& w, net::Request& r) {
    Seen s;
    s.method = r.Method();
    s.path = r.Path();
    s.query = r.RawQuery();
    s.body = r.ReadBody(size_t{8} << 20).value_or("");
    s.authorization = r.Header().Get("Authorization");
    s.content_type = r.Header().Get("Content-Type");
    Route route;
    {
      std::lock_guard lock(mu_);
      seen_.push_back(s);
      auto it = routes_.find(s.method + " " + s.path);
      if (it != routes_.end()) route = it->second;
    }
    Reply reply = route ? route(s) : Reply{404, R"({"error":"not_found","message":"no such route in this test"})"};
    w.Header().Set("Content-Type", reply.content_type);
    w.WriteHeader(reply.status);
    (void)w.Write(reply.body);
  }

  mutable std::mutex mu_;
  std::map<std::string, Route> routes_;
  std::vector<Seen> seen_;
  // Last, so that it stops serving before what its handler uses goes.
  net::testing::TestServer server_;
};

// A fake runner that keeps one board card: GET /board/card answers it and
// PUT /board/card replaces it with the request's "card", answering
// `put_reply`. A test reads `card` under `mu`.
struct CardRunner {
  FakeRunner runner;
  std::mutex mu;
  base::Json card;

  explicit CardRunner(base::Json first, std::string put_reply = R"({"ok":true})") : card(std::move(first)) {
    runner.On("GET /board/card", [this](const Seen&) {
      std::lock_guard lock(mu);
      return Reply{200, base::Marshal(base::Json{{"card", card}})};
    });
    runner.On("PUT /board/card", [this, put_reply = std::move(put_reply)](const Seen& s) {
      std::lock_guard lock(mu);
      card = (*base::Unmarshal(s.body))["card"];
      return Reply{200, put_reply};
    });
  }
  // The requests seen so far with `method` and `path`, oldest first.
  std::vector<Seen> Of(std::string_view method, std::string_view path) { return runner.RequestsTo(method, path); }
};

// The tool of `tools` named `name`; null, failing the test, when none is.
inline const Tool* Named(const std::vector<Tool>& tools, std::string_view name) {
  for (const auto& t : tools) {
    if (t.Name == name) return &t;
  }
  ADD_FAILURE() << "no tool " << name;
  return nullptr;
}

// The tool of `tools` named `name`; when none is, the test fails and a
// tool with no handler stands in.
inline const Tool& ToolNamed(const std::vector<Tool>& tools, std::string_view name) {
  static const Tool kNone;
  const Tool* t = Named(tools, name);
  return t ? *t : kNone;
}

// Calls `t` with the arguments written as JSON.
inline Answer Call(const Tool& t, std::string_view args) {
  auto j = base::Unmarshal(args);
  EXPECT_TRUE(j) << args;
  return t.Handle(Context::Background(), j ? *j : base::Json::object());
}

// Calls the tool of `tools` named `name`; an empty answer, failing the
// test, when there is none.
inline Answer CallNamed(const std::vector<Tool>& tools, std::string_view name, std::string_view args) {
  const Tool* t = Named(tools, name);
  return t ? Call(*t, args) : Answer{};
}

// Calls the tool of `tools` named `name` with `args` as they stand; an
// empty answer, failing the test, when there is none.
inline Answer CallNamedJSON(const std::vector<Tool>& tools, std::string_view name, const base::Json& args) {
  const Tool* t = Named(tools, name);
  return t ? t->Handle(Context::Background(), args) : Answer{};
}

// The text of `a`, the answer of a call that must (`refused`) or must not
// be refused; the test fails naming the tool and its arguments otherwise.
inline std::string TextOf(const Answer& a, bool refused, std::string_view name, std::string_view args) {
  EXPECT_EQ(a.IsError, refused) << name << " " << args << ": " << a.Text;
  return a.Text;
}

// A test that stands the door's clock at `now_` (2026-03-05 14:00 UTC
// until the test moves it) and puts the clock back after.
class ClockedTest : public ::testing::Test {
 protected:
  void SetUp() override { previous_ = SetClockHook([this] { return now_; }); }
  void TearDown() override { SetClockHook(previous_); }

  base::Time now_ = *base::ParseRFC3339("2026-03-05T14:00:00Z");

 private:
  ClockHook previous_;
};

// A clocked test of one tool family, called by tool name through `Call`.
class ToolsTest : public ClockedTest {
 protected:
  virtual Answer Call(std::string_view name, std::string_view args) = 0;
  // A call that must succeed, and its text.
  std::string Ok(std::string_view name, std::string_view args) { return TextOf(Call(name, args), false, name, args); }
  // A call that must be refused, and its sentence.
  std::string Refused(std::string_view name, std::string_view args) {
    return TextOf(Call(name, args), true, name, args);
  }
};

}  // namespace qvl::mcplocal::testing
