/*
 * Registers the feature without a port on a test mux and checks that the served routes, their
 * order and their 503 answers agree with `RouteTable`.
 */
#include "features/terminal/runner/terminal.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "platform/base/json.hpp"
#include "platform/base/text.hpp"
#include "platform/net/mux.hpp"
#include "platform/runnerkit/test_host.hpp"

namespace qvl::features::terminal {
namespace {

TEST(TerminalRoutes, TheTableIsWhatIsServed) {
  EXPECT_EQ(runnerkit::testing::ServedBy(New(nullptr)), runnerkit::testing::Listed(RouteTable()));
}

TEST(TerminalRoutes, WithoutAPortEveryMethodOfTheTableIsOff) {
  runnerkit::testing::Host host;
  net::Mux mux;
  ASSERT_TRUE(New(nullptr).Routes(mux, host));
  std::vector<std::string> patterns;
  for (const Route& route : RouteTable()) {
    patterns.emplace_back(route.pattern);
    // Fills the placeholders to get a path the mux can match: "/workspaces/{id}/terms/{sid}/log"
    // becomes "/workspaces/w1/terms/s1/log".
    const std::string target = base::ReplaceAll(base::ReplaceAll(std::string(route.pattern), "{id}", "w1"), "{sid}", "s1");
    for (const std::string& method : base::Fields(route.methods)) {
      auto [status, body] = runnerkit::testing::ServeJSON(mux, method, target);
      EXPECT_EQ(status, 503) << method << " " << target;
      EXPECT_EQ(body, base::Json::object({{"error", "terminal_off"}, {"message", "this runner serves no terminal doors"}}))
          << method << " " << target;
    }
  }
  // Compares order as well as content, so registration has to follow the table row by row.
  EXPECT_EQ(mux.Patterns(), patterns);
  // "/ws" has a GET row only; a known path with another method gives 405, not the feature's 503.
  EXPECT_EQ(runnerkit::testing::ServeJSON(mux, "PUT", "/ws").first, 405);
}

}  // namespace
}  // namespace qvl::features::terminal
