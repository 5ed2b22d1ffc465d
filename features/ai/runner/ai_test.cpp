/*
 * Drives the feature through a real mux: a fixture builds the feature record over a given port,
 * mounts its routes and serves requests whose recorded code and body are then checked. One test
 * gives no port and tells 503 from 405; the other gives a port with two overrides and checks that
 * the rest keep the default answer.
 */
#include "features/ai/runner/ai.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/base/json.hpp"
#include "platform/base/log.hpp"
#include "platform/net/http.hpp"
#include "platform/net/mux.hpp"
#include "platform/runnerkit/reply.hpp"
#include "platform/runnerkit/test_host.hpp"

namespace qvl::features::ai {
namespace {

using TestHost = runnerkit::testing::Host;

// Serves two operations and says which one was reached.
struct TwoOps : Port {
  void Economy(W& w, R&) override { (void)runnerkit::WriteJSONValue(w, 200, base::Json("economy")); }
  void RouteDecision(W& w, R& r) override { (void)runnerkit::WriteJSONValue(w, 200, base::Json(r.PathValue("id"))); }
};

// Host and mux are members because `Do` sends requests through the routes after the constructor
// has returned.
struct Mounted {
  TestHost host;
  net::Mux mux;
  explicit Mounted(std::shared_ptr<Port> port) {
    auto f = Feature(std::move(port));
    EXPECT_EQ(f.Name, "ai");
    auto r = f.Routes(mux, host);
    // The error is read only when mounting failed; a successful result has none to show.
    EXPECT_TRUE(r) << (r ? "" : r.error().Message());
  }
  net::ResponseRecorder Do(std::string method, std::string target) {
    return runnerkit::testing::Serve(mux, std::move(method), std::move(target), "");
  }
};

TEST(AIFeature, WithoutAPortEveryRouteIsOffAndMethodsStillCount) {
  Mounted m(nullptr);
  struct Case {
    std::string method, path;
    int status;
    std::string code;
  };
  // A 405 row shows that the path matched but its method map lacks the method:
  // `/companion/economy` has GET and PUT, so POST is refused before the port is asked.
  const std::vector<Case> cases = {
      {"GET", "/companion/status", 503, "ai_off"},
      {"POST", "/companion/accounts", 503, "ai_off"},
      {"GET", "/companion/economy", 503, "ai_off"},
      {"PUT", "/companion/economy", 503, "ai_off"},
      {"POST", "/companion/economy", 405, "method_not_allowed"},
      // The literal pattern wins over the account id wildcard.
      {"POST", "/companion/accounts/bought", 503, "ai_off"},
      {"DELETE", "/companion/accounts/bought", 405, "method_not_allowed"},
      {"DELETE", "/companion/accounts/claude-work", 503, "ai_off"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    auto w = m.Do(c.method, c.path);
    EXPECT_EQ(w.Code(), c.status);
    auto body = base::Unmarshal(w.Body());
    // ASSERT leaves the test here, since the lines below dereference the parsed body.
    ASSERT_TRUE(body) << w.Body();
    EXPECT_EQ((*body)["error"], c.code);
    if (c.status == 503) EXPECT_EQ((*body)["message"], "this runner serves no AI accounts doors");
  }
}

TEST(AIFeature, EachRouteReachesItsOwnOperation) {
  Mounted m(std::make_shared<TwoOps>());
  EXPECT_EQ(m.Do("GET", "/companion/economy").Body(), "\"economy\"\n");
  // The echoed id shows that the `{id}` part of the pattern reaches the operation as a path value.
  EXPECT_EQ(m.Do("GET", "/companion/route-decisions/route-7").Body(), "\"route-7\"\n");
  // What the port does not serve answers as the feature does without one.
  EXPECT_EQ(m.Do("PUT", "/companion/economy").Code(), 503);
  EXPECT_EQ(m.Do("GET", "/companion/usage").Code(), 503);
}

}  // namespace
}  // namespace qvl::features::ai
