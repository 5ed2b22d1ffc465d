// The machine setup through the built runner, with a temporary HOME and a
// stand-in `systemctl` and `systemd-inhibit` first on its PATH, so that no
// test reaches the machine's own systemd: GET /setup reads the state,
// PATCH stores the name and the builds flag in `setup.json`, saves the
// profile, refuses a relayed request that would make a work machine
// personal, and writes the keep-awake unit into the temporary home.
#include <gtest/gtest.h>

#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/net/client.hpp"
#include "platform/testutil/refusals.hpp"
#include "tests/e2e_support.hpp"

namespace qvl {
namespace {

constexpr std::string_view kToken = "setup-token";

// Records each call in calls.log beside it; the CI runner's unit is
// unknown and nothing is active.
constexpr std::string_view kFakeSystemctl = R"(#!/bin/sh
echo "$*" >> "$(dirname "$0")/calls.log"
case "$*" in
  is-enabled*) echo "Failed to get unit file state for quorvel-ci-runner.service: No such file or directory"; exit 1 ;;
  *is-active*) echo "inactive"; exit 3 ;;
esac
exit 0
)";

// Members are destroyed in reverse order, so the runner goes before the two folders it works in.
struct Setup : ::testing::Test {
  testutil::TempDir home{"setup-e2e"};
  testutil::TempDir bin{"setup-bin"};
  std::unique_ptr<e2e::RunnerProcess> runner;

  void SetUp() override {
    ASSERT_TRUE(base::WriteFileAtomic(bin.sub("systemctl"), kFakeSystemctl, 0755));
    ASSERT_TRUE(base::WriteFileAtomic(bin.sub("systemd-inhibit"), "#!/bin/sh\nexit 0\n", 0755));
    runner = std::make_unique<e2e::RunnerProcess>(e2e::RunnerOptions{
        .home = home.path(),
        .token = std::string(kToken),
        .env = {"WORKSPACES_DIR=" + home.sub("ws"), "PATH=" + bin.path() + ":/usr/bin:/bin"},
    });
    ASSERT_TRUE(runner->WaitHealthy());
  }

  // Returns the status and the parsed body. `relayed` adds the header that marks a request as
  // having come through the relay.
  std::pair<int, base::Json> call(std::string method, std::string body = "", bool relayed = false) {
    auto resp = e2e::Call(*runner, kToken, std::move(method), "/setup", std::move(body), std::chrono::seconds(60),
                          relayed ? e2e::Fields{{"X-Quorvel-Via", "relay"}} : e2e::Fields{});
    // Status 0 stands for no usable reply, so there is no body to parse; the caller's status check
    // then fails.
    if (resp.status == 0) return {0, base::Json()};
    return {resp.status, e2e::ParseJson(resp)};
  }

  // A missing file reads as empty, so comparing with non-empty text also proves that the file
  // exists.
  std::string file(std::string_view rel) {
    auto text = base::ReadFile(home.sub(rel));
    return text ? *text : "";
  }
  // The log grows over the whole test and is never reset, so an exact comparison only works before
  // further requests add to it.
  std::string calls() {
    auto text = base::ReadFile(bin.sub("calls.log"));
    return text ? *text : "";
  }
};

TEST_F(Setup, ReadsTheMachineAndStoresNameBuildsAndProfile) {
  auto [code, v] = call("GET");
  ASSERT_EQ(code, 200) << v;
  EXPECT_EQ(v["name"].as_string(), "");
  EXPECT_EQ(v["profile"].as_string(), "personal");
  EXPECT_FALSE(v["stayAwake"].as_bool());
  EXPECT_EQ(base::Marshal(v["ci"]), R"({"on":false,"installed":false})");
  EXPECT_EQ(v["os"].as_string(), "linux");
  EXPECT_TRUE(v["supported"]["stayAwake"].as_bool());
  EXPECT_FALSE(v["supported"]["ci"].as_bool());
  EXPECT_EQ(v["notes"]["ci"].as_string(),
            "no CI runner is installed on this machine. Install it once with the script in infra/ci (a laptop) or "
            "infra/server (a server); after that this switch starts and stops it.");
  EXPECT_FALSE(v.contains("problems"));
  // Reading asked and changed nothing.
  EXPECT_EQ(calls(), "is-enabled quorvel-ci-runner.service\n--user is-active quorvel-awake.service\n");

  // The spaces around the name are trimmed before it is stored: "  studio " becomes "studio".
  std::tie(code, v) = call("PATCH", R"({"name":"  studio ","builds":true})");
  ASSERT_EQ(code, 200) << v;
  EXPECT_EQ(v["name"].as_string(), "studio");
  EXPECT_TRUE(v["builds"].as_bool());
  EXPECT_EQ(file(".quorvel/setup.json"), "{\n  \"name\": \"studio\",\n  \"builds\": true\n}\n");
  auto st = base::Stat(home.sub(".quorvel/setup.json"));
  ASSERT_TRUE(st);
  // The mask drops the file type bits, leaving the permissions: the owner alone may read and
  // write.
  EXPECT_EQ(st->mode & 0777, 0600u);

  std::tie(code, v) = call("PATCH", R"({"profile":"Work"})");
  ASSERT_EQ(code, 200) << v;
  EXPECT_EQ(v["profile"].as_string(), "work");
  EXPECT_EQ(file(".quorvel/profile.json"), "{\"privacy\":\"work\"}\n");

  // Over the relay a work machine is not made personal; on the machine it is.
  std::tie(code, v) = call("PATCH", R"({"profile":" PERSONAL "})", true);
  EXPECT_EQ(code, 403);
  EXPECT_EQ(v["error"].as_string(), "machine_setting_local_only");
  EXPECT_EQ(v["message"].as_string(),
            "make a work machine personal on the machine itself: Quorvel desktop settings or qvl machine profile");
  EXPECT_EQ(file(".quorvel/profile.json"), "{\"privacy\":\"work\"}\n");
  // The relay refusal concerns the profile change, not the header alone: a relayed rename passes.
  std::tie(code, v) = call("PATCH", R"({"name":"relayed"})", true);
  EXPECT_EQ(code, 200);
  EXPECT_EQ(v["name"].as_string(), "relayed");
  std::tie(code, v) = call("PATCH", R"({"profile":" PERSONAL "})");
  EXPECT_EQ(code, 200);
  EXPECT_EQ(v["profile"].as_string(), "personal");

  // The bodies cover text that is not JSON, a number where a boolean belongs, a name of 65
  // characters, one over the limit, and an unknown profile.
  const std::vector<testutil::Refusal> refused = {
      {"name=x", 400, "bad_request",
       "body must be JSON with any of name, profile, stayAwake, builds, ci, lights, service"},
      {R"({"builds":1})", 400, "bad_request",
       "body must be JSON with any of name, profile, stayAwake, builds, ci, lights, service"},
      {R"({"name":")" + std::string(65, 'a') + R"("})", 400, "bad_setup", "name must be 1 to 64 printable characters"},
      {R"({"profile":"guest"})", 400, "bad_setup", "profile must be personal or work"},
  };
  testutil::ExpectRefusals(refused, [&](const std::string& body) { return call("PATCH", body); });
  // No refused body reached the file, and `builds` from the first PATCH outlived the later change
  // that sent a name alone.
  EXPECT_EQ(file(".quorvel/setup.json"), "{\n  \"name\": \"relayed\",\n  \"builds\": true\n}\n");
}

TEST_F(Setup, StayAwakeWritesTheUnitInTheHomeAndAsksSystemdForIt) {
  auto [code, v] = call("PATCH", R"({"stayAwake":true})");
  ASSERT_EQ(code, 200) << v;
  EXPECT_FALSE(v.contains("problems")) << v;
  const std::string unit = file(".config/systemd/user/quorvel-awake.service");
  EXPECT_NE(unit.find("ExecStart=" + bin.sub("systemd-inhibit") + " --what=sleep:idle --who=Quorvel"),
            std::string::npos)
      << unit;
  const std::string log = calls();
  // The reload must come directly before the enable, so that systemd knows the newly written unit.
  // A search is used because the log may hold other queries too.
  EXPECT_NE(log.find("--user daemon-reload\n--user enable --now quorvel-awake.service\n"), std::string::npos) << log;
}

TEST_F(Setup, ARunnerNotStartedAsANodeInstallsNoLoginService) {
  auto [code, v] = call("PATCH", R"({"service":true})");
  // A setting that cannot be applied still answers 200; the reason is in `problems`.
  ASSERT_EQ(code, 200) << v;
  ASSERT_EQ(v["problems"].size(), 1u) << v;
  EXPECT_EQ(v["problems"][0].as_string(),
            "service: this system does not support that setting: this machine is not paired with Quorvel yet, and a "
            "runner nobody can reach has no reason to outlive its window.");
  EXPECT_FALSE(v["service"]["on"].as_bool());
  EXPECT_FALSE(v["supported"]["service"].as_bool());
  EXPECT_FALSE(base::Exists(home.sub(".config/systemd/user/quorvel-node.service")));
  // State queries may be logged, but no unit may be enabled.
  EXPECT_EQ(calls().find("--user enable"), std::string::npos) << calls();
}

}  // namespace
}  // namespace qvl
