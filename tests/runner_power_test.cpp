// The built runner's power and wake routes and its stay-awake keeper: what
// GET /power reports, the sleep command this machine lacks, the wake
// route's refusals, and the policy file that the stay-awake routes write
// and the next runner reads.

#include <gtest/gtest.h>

#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/base/text.hpp"
#include "platform/testutil/testutil.hpp"
#include "tests/e2e_support.hpp"

namespace qvl {
namespace {

using base::Json;
// Handed to each runner at start and sent by call() with every request. A test that wants to be
// turned away has to use e2e::Call with another token, as the 401 check does with an empty one.
constexpr std::string_view kToken = "power-token";

using Answer = e2e::JsonReply;

// Sends one request with the right token and gives back the status, the raw text and the parsed
// body. Tests compare raw where the exact bytes matter, trailing newline included, and body where
// single fields do.
Answer call(e2e::RunnerProcess& r, std::string method, std::string path, std::string body = "") {
  return e2e::ReplyOf(e2e::Call(r, kToken, std::move(method), std::move(path), std::move(body)));
}

// Names in the order the object iterates them, so a comparison with a vector checks order as well
// as presence. Anything that is not an object gives an empty list, which fails the comparison
// instead of reading the wrong type.
std::vector<std::string> keysOf(const Json& j) {
  std::vector<std::string> keys;
  if (!j.is_object()) return keys;
  for (const auto& [k, v] : j.as_object()) keys.push_back(k);
  return keys;
}

TEST(RunnerPower, PowerReportsTheKeeperAndTheSleepThisMachineLacks) {
  testutil::TempDir home;
  // The home is declared before the runner and so is destroyed after it: the folder outlasts the
  // process that works in it.
  e2e::RunnerProcess runner({.home = home.path(), .token = std::string(kToken)});
  ASSERT_TRUE(runner.WaitHealthy());

  Answer power = call(runner, "GET", "/power");
  ASSERT_EQ(power.status, 200) << power.raw;
  // No sleep command on this system: the plan says so and nothing more.
  EXPECT_EQ(base::Marshal(power.body["sleep"]), R"({"supported":false})");
  EXPECT_TRUE(power.body["onAC"].is_bool());
  // The battery is optional in the reply. Only its type is checked, because its value depends on
  // the machine.
  if (const Json* battery = power.body.find("battery")) {
    EXPECT_TRUE(battery->is_number()) << power.raw;
  }
  const Json& keeper = power.body["stayAwake"];
  // The complete list in order: a field added, dropped or moved fails here, even where its value
  // is not checked below.
  EXPECT_EQ(keysOf(keeper), (std::vector<std::string>{"enabled", "onBatteryToo", "lidGuard", "lanServe", "holding",
                                                      "onAC", "supported", "lidGuardInstalled", "lidGuardArmed",
                                                      "busy", "lowBattery"}))
      << power.raw;
  // The home is new and holds no policy, so these are the keeper's starting values.
  EXPECT_FALSE(keeper["enabled"].as_bool());
  EXPECT_FALSE(keeper["holding"].as_bool());
  EXPECT_EQ(keeper["busy"].as_int(), 0);
  // The power source appears at the top level and again inside the keeper, and the two must agree.
  // They come from two requests, so this counts on the machine not being plugged in or out in
  // between.
  EXPECT_EQ(call(runner, "GET", "/power").body["stayAwake"]["onAC"].as_bool(), power.body["onAC"].as_bool());
  // Behind the token like every machine route.
  EXPECT_EQ(e2e::Call(runner, "", "GET", "/power").status, 401);

  Answer sleep = call(runner, "POST", "/power/sleep");
  EXPECT_EQ(sleep.status, 500);
  EXPECT_EQ(sleep.raw, R"({"error":"sleep_failed","message":"this machine has no sleep command we can call"})" "\n");
  // The path exists and just the method is wrong, hence 405 and not 404.
  EXPECT_EQ(call(runner, "GET", "/power/sleep").status, 405);
}

TEST(RunnerPower, WakeRefusesWhatIsNotAnAddress) {
  testutil::TempDir home;
  e2e::RunnerProcess runner({.home = home.path(), .token = std::string(kToken)});
  ASSERT_TRUE(runner.WaitHealthy());
  struct Case {
    std::string body;
    int status;
    std::string reply;
  } cases[] = {
      {R"({"mac":"aa:bb:cc:dd:ee"})", 400,
       R"({"error":"wake_failed","message":"not a 6-octet MAC: \"aa:bb:cc:dd:ee\""})"},
      {R"({"mac":"aa:bb:cc:dd:ee:gg","bcast":"192.168.1.255"})", 400,
       R"({"error":"wake_failed","message":"not a 6-octet MAC: \"aa:bb:cc:dd:ee:gg\""})"},
      {R"({})", 400, R"({"error":"wake_failed","message":"not a 6-octet MAC: \"\""})"},
      {R"({"mac":"aa:bb:cc:dd:ee:ff\u003c"})", 400,
       R"({"error":"wake_failed","message":"not a 6-octet MAC: \"aa:bb:cc:dd:ee:ff\u003c\""})"},
      {"not json", 400, R"({"error":"bad_request","message":"invalid JSON body"})"},
      {R"({"mac":7})", 400, R"({"error":"bad_request","message":"invalid JSON body"})"},
      {R"(["aa:bb:cc:dd:ee:ff"])", 400, R"({"error":"bad_request","message":"invalid JSON body"})"},
      {"", 400, R"({"error":"bad_request","message":"invalid JSON body"})"},
  };
  // The last four bodies fail earlier, as the wrong JSON shape or no JSON at all, and share one
  // bad_request reply that does not quote the input.
  for (const auto& c : cases) {
    Answer a = call(runner, "POST", "/wake", c.body);
    EXPECT_EQ(a.status, c.status) << c.body;
    EXPECT_EQ(a.raw, c.reply + "\n") << c.body;
  }
  // A body past the decoder's limit is refused as too large, unread.
  Answer big = call(runner, "POST", "/wake", R"({"mac":")" + std::string(2 << 20, 'a') + R"("})");
  // 2 << 20 is 2,097,152 letters inside well-formed JSON, so the status can only be about size.
  EXPECT_EQ(big.status, 413);
  EXPECT_EQ(big.body["error"].as_string(), "too_large");
}

TEST(RunnerPower, TheStayAwakePolicyIsKeptWhereStayAwakePathSays) {
  testutil::TempDir home;
  // The test does not create the "elsewhere" folder; the runner has to make it when it first saves
  // the policy.
  const std::string path = home.path() + "/elsewhere/policy.json";
  {
    // The inner block ends this runner before the second one starts on the same home and policy
    // file.
    e2e::RunnerProcess runner(
        {.home = home.path(), .token = std::string(kToken), .env = {"STAY_AWAKE_PATH=" + path}});
    ASSERT_TRUE(runner.WaitHealthy());
    Answer before = call(runner, "GET", "/companion/awake");
    ASSERT_EQ(before.status, 200) << before.raw;
    EXPECT_FALSE(before.body["enabled"].as_bool());
    EXPECT_FALSE(before.body["lanListening"].as_bool());

    // The two settings left out stay false, and the unknown "other" is accepted but must not reach
    // the file, as the exact comparison below shows.
    Answer set = call(runner, "PUT", "/companion/awake", R"({"enabled":true,"lidGuard":true,"other":1})");
    ASSERT_EQ(set.status, 200) << set.raw;
    EXPECT_TRUE(set.body["enabled"].as_bool());
    EXPECT_TRUE(set.body["lidGuard"].as_bool());
    // The lid guard cannot be armed on this system.
    EXPECT_FALSE(set.body["lidGuardArmed"].as_bool());
    // Holding follows mains power: on mains, or on battery with nothing
    // telling it to hold there too.
    EXPECT_EQ(set.body["holding"].as_bool(), set.body["onAC"].as_bool()) << set.raw;
    auto file = base::ReadFile(path);
    ASSERT_TRUE(file);
    EXPECT_EQ(base::TrimSpace(*file), R"({"enabled":true,"onBatteryToo":false,"lidGuard":true,"lanServe":false})");
    // Both the file and the folder made for it are open to their owner alone.
    EXPECT_EQ(testutil::ModeOf(path), 0600u);
    EXPECT_EQ(testutil::ModeOf(home.path() + "/elsewhere"), 0700u);
    // The variable replaces the default place; no second copy is kept there.
    EXPECT_FALSE(base::Exists(home.path() + "/.quorvel/awake.json"));
    EXPECT_TRUE(call(runner, "GET", "/power").body["stayAwake"]["lidGuard"].as_bool());
    // A value of the wrong type is refused, and the next runner still finds enabled set to true.
    EXPECT_EQ(call(runner, "PUT", "/companion/awake", R"({"enabled":"yes"})").status, 400);
  }
  // The next runner starts from the file, and says that it keeps the
  // machine awake.
  e2e::RunnerProcess again({.home = home.path(),
                            .token = std::string(kToken),
                            .env = {"STAY_AWAKE_PATH=" + path},
                            .pipe_stderr = true});
  ASSERT_TRUE(again.WaitHealthy());
  Answer view = call(again, "GET", "/companion/awake");
  EXPECT_TRUE(view.body["enabled"].as_bool()) << view.raw;
  EXPECT_TRUE(view.body["lidGuard"].as_bool()) << view.raw;
  // Whether the test machine is on mains is not known beforehand, so the expected log line is
  // built from what the runner itself reports.
  const bool holding = view.body["holding"].as_bool(), ac = view.body["onAC"].as_bool();
  // The runner is told to stop before its log is drained, since a pipe reaches its end once the
  // writer has closed it.
  ASSERT_TRUE(again.child().Signal(SIGTERM));
  const std::string log = again.DrainStderr();
  EXPECT_NE(log.find(fmt::format("stay awake: on (holding={}, on AC={}, battery too=false)", holding, ac)),
            std::string::npos)
      << log;
}

TEST(RunnerPower, ThePolicyLivesInTheProductHomeByDefault) {
  testutil::TempDir home;
  e2e::RunnerProcess runner({.home = home.path(), .token = std::string(kToken)});
  ASSERT_TRUE(runner.WaitHealthy());
  // Without STAY_AWAKE_PATH the policy goes under the home. One setting is sent, yet the file
  // holds all four, the others at false.
  ASSERT_EQ(call(runner, "PUT", "/companion/awake", R"({"onBatteryToo":true})").status, 200);
  auto file = base::ReadFile(home.path() + "/.quorvel/awake.json");
  ASSERT_TRUE(file);
  EXPECT_EQ(base::TrimSpace(*file), R"({"enabled":false,"onBatteryToo":true,"lidGuard":false,"lanServe":false})");
  EXPECT_EQ(testutil::ModeOf(home.path() + "/.quorvel/awake.json"), 0600u);
}

}  // namespace
}  // namespace qvl
