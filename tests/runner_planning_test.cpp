// The reservation planner and the window reserve through the built runner:
// the runner opens the journal at start and serves the planning routes and
// the reserve route; a second runner on the same home finds the journal
// taken at once and serves the planning view read-only.
#include <gtest/gtest.h>

#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "tests/e2e_support.hpp"

namespace qvl {
namespace {

constexpr std::string_view kToken = "planning-token";

e2e::RunnerOptions options(const testutil::TempDir& home, std::string ws) {
  return e2e::RunnerOptions{.exe = "",
                            .home = home.path(),
                            .token = std::string(kToken),
                            .env = e2e::RunnerEnv(home.sub(ws), e2e::NoAgentBins(home)),
                            .port = 0,
                            .pipe_stderr = false};
}

TEST(RunnerPlanning, TheFirstRunnerOwnsTheJournalAndASecondOneServesReadOnly) {
  testutil::TempDir home{"planning-e2e"};
  e2e::RunnerProcess first(options(home, "ws1"));
  ASSERT_TRUE(first.WaitHealthy());
  const auto json = [](e2e::RunnerProcess& r, std::string method, std::string path, std::string body = "") {
    auto resp = e2e::Call(r, kToken, std::move(method), std::move(path), std::move(body));
    return std::pair{resp.status, base::Unmarshal(resp.body).value_or(base::Json())};
  };

  auto [view_status, view] = json(first, "GET", "/companion/planning");
  ASSERT_EQ(view_status, 200);
  EXPECT_FALSE(view.contains("planner")) << base::Marshal(view);
  EXPECT_EQ(view["scope"],
            "one runner; cooperative reservations, not a provider guarantee; tokens and quota percentages are "
            "different units");
  // No connection of the stand-in programs is known: the plan says so.
  auto [plan_status, plan] =
      json(first, "POST", "/companion/planning",
           R"({"connectionId":"claude-cli","model":"claude-sonnet-4","scenario":{"inputPerTurn":1,"outputPerTurn":1,"turns":1}})");
  ASSERT_EQ(plan_status, 200) << base::Marshal(plan);
  EXPECT_EQ(base::Marshal(plan["reasons"]), R"(["connection not ready: unavailable","subscription connection required","model quota mapping unknown; refresh provider observations"])");
  auto [bad_status, bad] = json(first, "POST", "/companion/reservations", R"({"requestId":"a","extra":1})");
  EXPECT_EQ(bad_status, 400);
  EXPECT_EQ(bad["error"], "invalid_reservation");

  // The reserve route keeps the promises in the product home.
  auto [set_status, set] = json(first, "POST", "/companion/reserve", R"({"pools":{"claude-cli:five_hour":30}})");
  ASSERT_EQ(set_status, 200) << base::Marshal(set);
  auto [read_status, read] = json(first, "GET", "/companion/reserve");
  ASSERT_EQ(read_status, 200);
  EXPECT_EQ(base::Marshal(read), R"({"pools":{"claude-cli:five_hour":30}})");
  auto [over_status, over] = json(first, "POST", "/companion/reserve", R"({"pools":{"claude-cli:five_hour":100.5}})");
  EXPECT_EQ(over_status, 400);
  EXPECT_EQ(over["error"], "bad_request");

  // A second runner on the same home does not wait for the journal.
  e2e::RunnerProcess second(options(home, "ws2"));
  ASSERT_TRUE(second.WaitHealthy());
  auto [ro_status, ro] = json(second, "GET", "/companion/planning");
  ASSERT_EQ(ro_status, 200);
  EXPECT_EQ(ro["planner"], "read-only: another runner on this machine holds the reservations");
  auto [post_status, post] = json(second, "POST", "/companion/quota-conditions", "{}");
  EXPECT_EQ(post_status, 503);
  EXPECT_EQ(post["error"], "planning_unavailable");
  // Both read the same promises file.
  auto [second_reserve_status, second_reserve] = json(second, "GET", "/companion/reserve");
  ASSERT_EQ(second_reserve_status, 200);
  EXPECT_EQ(base::Marshal(second_reserve), R"({"pools":{"claude-cli:five_hour":30}})");
}

}  // namespace
}  // namespace qvl
