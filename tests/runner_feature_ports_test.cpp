// Every route of every feature, asked once of the built runner. The same
// features mounted here in process over a server that offers no ports
// show how each route answers while its port is missing (503 and the
// feature's own code); the built runner must answer none of them so: a
// port its start-up forgot to hand over shows here, not in use.
#include <gtest/gtest.h>

#include <set>
#include <utility>
#include <string>
#include <vector>

#include "platform/base/json.hpp"
#include "platform/base/text.hpp"
#include "platform/net/client.hpp"
#include "platform/net/http.hpp"
#include "platform/net/mux.hpp"
#include "runner/internal/server/server/server.hpp"
#include "runner/internal/features/featurehost/featurehost.hpp"
#include "tests/e2e_support.hpp"

namespace qvl {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kToken = "feature-ports-token";

// A path for `pattern`: every {name} and {name...} filled with a value no
// workspace, job or session has, so a wired route answers without doing
// any work.
std::string targetOf(std::string_view pattern) {
  std::string out;
  for (size_t i = 0; i < pattern.size();) {
    if (pattern[i] != '{') {
      out.push_back(pattern[i++]);
      continue;
    }
    const size_t end = pattern.find('}', i);
    const bool rest = end != std::string_view::npos && end >= 3 && pattern.substr(end - 3, 3) == "...";
    out += rest ? "nosuch0/a" : "nosuch0";
    i = end == std::string_view::npos ? pattern.size() : end + 1;
  }
  return out;
}

struct OffAnswer {
  std::string method, target, code, message;
};

// The `error` and `message` of an error reply; empty when it is none.
std::pair<std::string, std::string> errorOf(std::string_view body) {
  auto j = base::Unmarshal(body);
  if (!j || !j->is_object()) return {};
  const base::Json* code = j->find("error");
  const base::Json* message = j->find("message");
  return {code != nullptr && code->is_string() ? code->as_string() : "",
          message != nullptr && message->is_string() ? message->as_string() : ""};
}

// Each route of the features, and each method it serves, that answers 503
// when mounted over a server that offers no ports; with the code it gives.
std::vector<OffAnswer> portlessAnswers(const std::string& root) {
  auto srv = server::NewServer(workspace::Manager{.Root = root}, std::string(kToken), {}, nullptr, {});
  net::Mux mux;
  EXPECT_TRUE(srv->Register(mux));
  const size_t own = mux.Patterns().size();
  auto mounted = featurehost::Mount(mux, *srv, {});
  EXPECT_TRUE(mounted) << (mounted ? "" : mounted.error().Message());
  const std::vector<std::string> patterns = mux.Patterns();
  auto [gone, end] = WithCancel(Context::Background());
  end();
  std::vector<OffAnswer> out;
  for (size_t i = own; i < patterns.size(); ++i) {
    std::string pattern = patterns[i];
    // A pattern may name its method ("POST /x"): only that one is asked.
    std::vector<std::string> methods = {"GET", "POST", "PUT", "DELETE", "PATCH"};
    if (const size_t sp = pattern.find(' '); sp != std::string::npos) {
      methods = {pattern.substr(0, sp)};
      pattern = pattern.substr(sp + 1);
    }
    const std::string target = targetOf(pattern);
    for (const auto& m : methods) {
      net::Request r(m, target);
      r.Header().Set("Authorization", "Bearer " + std::string(kToken));
      // As from a client already gone: a stream a feature serves without
      // any port ends at once instead of waiting for events.
      r.SetContext(gone);
      net::ResponseRecorder w;
      mux.ServeHTTP(w, r);
      if (w.Code() != 503) continue;
      auto [code, message] = errorOf(w.Body());
      out.push_back({m, target, code, message});
    }
  }
  featurehost::StopMountedTasks();
  return out;
}

TEST(FeaturePorts, NoRouteOfTheBuiltRunnerAnswersAsAFeatureWithoutItsPort) {
  testutil::TempDir home("feature-ports");
  // What the features mounted here touch stays in a home of the test's.
  testutil::ScopedEnv env;
  env.Set("HOME", home.path());
  const std::string ws = home.sub("ws");
  ASSERT_TRUE(base::MkdirAll(ws, 0755));
  const std::vector<OffAnswer> off = portlessAnswers(home.sub("inproc"));
  // Every feature has routes that need a port; a table this small would
  // mean the features were not linked in here.
  ASSERT_GT(off.size(), 50u);
  std::set<std::string> codes;
  for (const auto& o : off) codes.insert(o.code);
  // The account-bound run is among them: the route without its port.
  EXPECT_TRUE(codes.contains("fleet_disabled"));

  // A container engine socket that nobody serves: the Docker panel's port
  // then answers with the engine's own failure, which no missing port
  // gives (without any engine both say "not reachable").
  e2e::RunnerProcess runner(e2e::RunnerOptions{.home = home.path(),
                                               .token = std::string(kToken),
                                               .env = {"WORKSPACES_DIR=" + ws, "RUNNER_SELF_SWAP=off",
                                                       "QUORVEL_DOCKER_SOCKET=" + home.sub("docker.sock")}});
  ASSERT_TRUE(runner.WaitHealthy());
  std::vector<std::string> unwired;
  for (const auto& o : off) {
    net::ClientRequest req;
    req.method = o.method;
    req.url = runner.Base() + o.target;
    req.timeout = 20s;
    req.header.Set("Authorization", "Bearer " + std::string(kToken));
    if (o.method != "GET" && o.method != "DELETE") {
      req.header.Set("Content-Type", "application/json");
      req.body = "{}";
    }
    // Only a 503 is read on: a stream or a long answer of a wired route
    // ends with its status.
    req.on_response = [](int status, const net::Header&) { return status == 503; };
    auto r = net::Client().Do(Context::Background(), req);
    ASSERT_TRUE(r) << o.method << " " << o.target << ": " << r.error().Message();
    if (r->status != 503) continue;
    if (errorOf(r->body) == std::pair{o.code, o.message}) {
      unwired.push_back(o.method + " " + o.target + " -> " + o.code + " " + o.message);
    }
  }
  EXPECT_EQ(unwired, std::vector<std::string>{}) << "answered as without their port";
}

}  // namespace
}  // namespace qvl
