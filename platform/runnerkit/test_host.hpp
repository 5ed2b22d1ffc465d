// A runner host for a feature's own tests: its guard only picks the method
// (405 otherwise), as the runner's guard does last; it has no cloud, git,
// workspaces or tools, and the tasks it is given never run. A test derives
// from it and overrides what its feature needs. `MethodGuard` is that last
// step alone, for tests that register routes through a guard of their own,
// and `Serve` hands the routes one request in the test's own thread.
// `NotingHost` also notes what its guard is handed, so `Served` (and
// `ServedBy`) can list what a feature registered, to compare with a route
// table (`Listed`). `AnswerKeys` lists the keys of a feature's answers
// table, `NotOneObject` those whose answer is not one object record, and
// `KeysOf` the member names of a record, to compare with what a route
// answers.
//
//   struct Host : runnerkit::testing::Host { std::string DataDir(std::string_view) override { ... } };
//   Host host{.guard = runnerkit::testing::MethodGuard, ...};
//   net::ResponseRecorder w = runnerkit::testing::Serve(mux, "POST", "/notes", R"({"text":"hi"})");
//   auto [status, json] = runnerkit::testing::ServeJSON(mux, "GET", "/notes");
//   EXPECT_EQ(runnerkit::testing::ServedBy(Feature()), runnerkit::testing::Listed(RouteTable()));
#pragma once

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/json.hpp"
#include "platform/base/log.hpp"
#include "platform/base/text.hpp"
#include "platform/net/http.hpp"
#include "platform/net/mux.hpp"
#include "platform/runnerkit/feature.hpp"
#include "platform/runnerkit/reply.hpp"

namespace qvl::runnerkit::testing {

// Hands a request to the handler of its method, or answers 405 with no body.
inline runnerkit::Handler MethodGuard(runnerkit::Methods methods) {
  return [methods = std::move(methods)](net::ResponseWriter& w, net::Request& r) {
    auto it = methods.find(r.Method());
    if (it == methods.end()) {
      w.WriteHeader(405);
      return;
    }
    it->second(w, r);
  };
}

// What `mux` answers to `method` on `target`, with `body` when it is not
// empty and each of `headers` set.
inline net::ResponseRecorder Serve(const net::Mux& mux, std::string method, std::string_view target,
                                   std::string body = "",
                                   const std::vector<std::pair<std::string, std::string>>& headers = {}) {
  net::Request r(std::move(method), target);
  for (const auto& [k, v] : headers) r.Header().Set(k, v);
  if (!body.empty()) r.SetBody(std::move(body));
  net::ResponseRecorder w;
  mux.ServeHTTP(w, r);
  return w;
}

// A request whose `body` comes with no length declared ahead, as a chunked
// one arrives.
inline net::Request ChunkedRequest(std::string method, std::string_view target, std::string body) {
  struct Chunked : net::BodyReader {
    std::string rest;
    Result<size_t> Read(char* buf, size_t n) override {
      n = std::min(n, rest.size());
      rest.copy(buf, n);
      rest.erase(0, n);
      return n;
    }
  };
  net::Request r(std::move(method), target);
  auto reader = std::make_shared<Chunked>();
  reader->rest = std::move(body);
  r.SetBodyReader(std::move(reader), -1);
  return r;
}

// `Serve`'s answer as its status and its body decoded (null when the body
// is not JSON).
inline std::pair<int, base::Json> ServeJSON(const net::Mux& mux, std::string method, std::string_view target,
                                            std::string body = "",
                                            const std::vector<std::pair<std::string, std::string>>& headers = {}) {
  const net::ResponseRecorder w = Serve(mux, std::move(method), target, std::move(body), headers);
  return {w.Code(), base::Unmarshal(w.Body()).value_or(base::Json())};
}

struct Host : runnerkit::Host {
  runnerkit::Cloud& Cloud() override { std::abort(); }
  std::string DataDir(std::string_view name) override { return std::string(name); }
  Result<std::string> Git(const Context&, std::string_view, std::vector<std::string>) override {
    return Failf("no git here");
  }
  void Go(const Context&, std::string, runnerkit::Task) override {}
  base::Logger Log(std::string_view) override { return base::Logger(); }
  bool MayLeave(runnerkit::DataKind, std::string_view) override { return false; }
  std::string RealPath(std::string_view p) override { return std::string(p); }
  std::string Tool(std::string_view) override { return ""; }
  runnerkit::Handler Guard(runnerkit::Methods methods) override {
    return [methods = std::move(methods)](net::ResponseWriter& w, net::Request& r) {
      auto it = methods.find(r.Method());
      if (it == methods.end()) {
        (void)runnerkit::WriteErr(w, 405, "method_not_allowed", "method not allowed");
        return;
      }
      it->second(w, r);
    };
  }
  std::optional<std::string> Workspace(net::ResponseWriter&, std::string_view) override { return std::nullopt; }
  std::optional<std::string> WorkspaceDir(net::ResponseWriter&, net::Request&) override { return std::nullopt; }
  std::string WorkspacesRoot() override { return ""; }
};

// A `Host` that also notes the methods of each table its guard is handed,
// in order, so a test can read back what a feature registered.
struct NotingHost : Host {
  std::vector<std::string> guarded;
  runnerkit::Handler Guard(runnerkit::Methods methods) override {
    guarded.push_back(runnerkit::MethodList(methods));
    return Host::Guard(std::move(methods));
  }
};

// What was registered on `mux` through `host`: each pattern in order with
// its methods, space-separated in ascending order.
inline std::vector<std::pair<std::string, std::string>> Served(const net::Mux& mux, const NotingHost& host) {
  std::vector<std::pair<std::string, std::string>> out;
  const std::vector<std::string> patterns = mux.Patterns();
  for (size_t i = 0; i < patterns.size(); ++i) {
    out.emplace_back(patterns[i], i < host.guarded.size() ? host.guarded[i] : "(not guarded)");
  }
  return out;
}

// What `feature` registers on a router of its own over a `NotingHost`, as
// `Served` lists it; a refused registration is the one row {"refused", why}.
inline std::vector<std::pair<std::string, std::string>> ServedBy(const runnerkit::Feature& feature) {
  NotingHost host;
  net::Mux mux;
  if (auto r = feature.Routes(mux, host); !r) return {{"refused", r.error().Message()}};
  return Served(mux, host);
}

// The routes of a table as `Served` gives them.
template <class Routes>
std::vector<std::pair<std::string, std::string>> Listed(const Routes& routes) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& route : routes) {
    std::vector<std::string> methods = base::Fields(route.methods);
    std::sort(methods.begin(), methods.end());
    out.emplace_back(std::string(route.pattern), base::Join(methods, " "));
  }
  return out;
}

// The keys of `feature`'s answers table.
inline std::set<std::string> AnswerKeys(const runnerkit::Feature& feature) {
  std::set<std::string> out;
  for (const auto& [key, any] : feature.Answers) out.insert(key);
  return out;
}

// The keys of `feature`'s answers table whose answer is not one object
// record: none when every answer has a single shape that is an object.
inline std::vector<std::string> NotOneObject(const runnerkit::Feature& feature) {
  std::vector<std::string> out;
  for (const auto& [key, any] : feature.Answers) {
    if (any.shapes.size() != 1 || !any.shapes[0].is_object()) out.push_back(key);
  }
  return out;
}

// The member names of `j`; none when it is no object.
inline std::set<std::string> KeysOf(const base::Json& j) {
  std::set<std::string> out;
  if (j.is_object()) {
    for (const auto& [k, v] : j.as_object()) out.insert(k);
  }
  return out;
}

}  // namespace qvl::runnerkit::testing
