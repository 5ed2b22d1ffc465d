// The built qvl looking after another machine of the account: the control
// plane is played on loopback, lists the machines and forwards each call to
// a real qvl-runner, as it forwards over a machine's relay.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/base/test_paths.hpp"
#include "platform/proc/proc.hpp"
#include "platform/testutil/testutil.hpp"
#include "tests/e2e_support.hpp"

namespace qvl {
namespace {

using namespace std::chrono_literals;

// Runs the built qvl against a played control plane and a real runner, and checks both what is
// printed and which calls reached the runner. A command first gets the machines from the plane's
// list; a call for dev-lab then goes through the proxy route, which records it and repeats it to
// the runner. There are two credentials: qvl shows the plane one token, and the plane shows the
// runner this one. The runner also reads a state directory that the fixture fills in place of a
// tunnel watch, and each test starts with all of this new.
constexpr std::string_view kRunnerToken = "runner-token-for-the-plane";

// The directories are declared before the runner and the plane, so they are destroyed after them
// and stay in place while the runner still uses them. Keep that order when adding members.
class MachineManage : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(base::MkdirAll(watch_.path() + "/ask", 0700));
    // The times in this file are Unix seconds, hence the division by 1000. The last action is put
    // 120 seconds back, which the tunnel test expects to read as "2m ago".
    ASSERT_TRUE(base::WriteFileAtomic(watch_.path() + "/state.json",
                                      R"({"iface":"wg0","peer":"hub","checkedAt":)" +
                                          std::to_string(base::Time::Now().UnixMilli() / 1000) +
                                          R"(,"healthy":true,"present":true,"pingOk":true,"enabled":true,)"
                                          R"("lastAction":"restart","lastActionAt":)" +
                                          std::to_string(base::Time::Now().UnixMilli() / 1000 - 120) + "}",
                                      0600));
    // Built here rather than with the fixture, because its options need the paths of the
    // directories and the state file has to be in place first.
    runner_.emplace(e2e::RunnerOptions{.home = runner_home_.path(),
                                       .token = std::string(kRunnerToken),
                                       .env = {"QUORVEL_WG_STATE_DIR=" + watch_.path(),
                                               "QUORVEL_NODE_BASE_URL=http://127.0.0.1:1/nothing-here"}});
    ASSERT_TRUE(runner_->WaitHealthy());
    // Taken once the runner is healthy and copied into the handler, which then needs nothing from
    // runner_ itself.
    const std::string runner_base = runner_->Base();
    (void)plane_.mux().Handle("GET /api/nodes", [](net::ResponseWriter& w, net::Request& r) {
      // The list is given only for the plane's own token, so a test that sees a machine has also
      // shown that qvl sent its credential.
      if (r.Header().Get("Authorization") != "Bearer plane-token") {
        w.WriteHeader(401);
        return;
      }
      // lastSeen is in milliseconds, unlike the watch's state. It lies (3 * 3600 + 60) * 1000 =
      // 10860000 ms back, three hours and one minute, so it reads as 3h with a minute to spare. It
      // is worked out anew for each request.
      w.WriteHeader(200);
      (void)w.Write(R"({"devices":[{"id":"dev-lab","name":"lab-linux","os":"linux","online":true},
                                   {"id":"dev-mac","name":"studio","os":"darwin","online":false,"state":"asleep",
                                    "lastSeen":)" +
                    std::to_string(base::Time::Now().UnixMilli() - (3 * 3600 + 60) * 1000) + "}]}");
    });
    // The forwarded call: the runner's own status and body come back.
    (void)plane_.mux().Handle("/api/nodes/dev-lab/proxy/{rest...}",
                              [this, runner_base](net::ResponseWriter& w, net::Request& r) {
                                // The matched rest has no leading slash, so one is put back: a
                                // call to /api/nodes/dev-lab/proxy/manage is recorded as "GET
                                // /manage". It is recorded before it is forwarded, so a call that
                                // then fails counts too.
                                forwarded_.Add(r.Method() + " /" + r.PathValue("rest"));
                                net::ClientRequest req;
                                req.method = r.Method();
                                req.url = runner_base + "/" + r.PathValue("rest");
                                // At most 1 MiB is read, and a body that cannot be read is
                                // forwarded as an empty one.
                                auto body = r.ReadBody(1 << 20);
                                req.body = body ? *body : "";
                                if (auto ct = r.Header().Get("Content-Type"); !ct.empty()) {
                                  req.header.Set("Content-Type", ct);
                                }
                                // The caller's credential stops at the plane. Passing it on would
                                // fail, since the runner was started with a different token.
                                req.header.Set("Authorization", "Bearer " + std::string(kRunnerToken));
                                req.timeout = 60s;
                                auto resp = net::Client().Do(Context::Background(), req);
                                // 502 means that no answer came from the runner. An error status
                                // the runner does send takes the path below and reaches qvl
                                // unchanged.
                                if (!resp) {
                                  w.WriteHeader(502);
                                  return;
                                }
                                w.WriteHeader(resp->status);
                                (void)w.Write(resp->body);
                              });
    // Started last, so no request can arrive before its route exists.
    plane_.Start();
  }

  // The control address ends in a slash on purpose of the check: qvl has to join it with
  // /api/nodes and still hit the route. Its home is not the runner's, so the two share no files
  // there.
  proc::Output Qvl(std::vector<std::string> words) {
    return e2e::RunOrFail(e2e::QvlCommand(qvl_home_.path(), "", std::move(words),
                                          {"QUORVEL_CONTROL_URL=" + plane_.url() + "/", "QUORVEL_M2M_TOKEN=plane-token"},
                                          120s));
  }

  std::vector<std::string> Forwarded() const { return forwarded_.All(); }

  testutil::TempDir runner_home_{"qvl-mm-runner-"};
  testutil::TempDir qvl_home_{"qvl-mm-home-"};
  testutil::TempDir watch_{"qvl-mm-watch-"};
  std::optional<e2e::RunnerProcess> runner_;
  e2e::LoopbackHost plane_;
  // Filled by the proxy route only. Fetching the list of machines leaves no entry, so the expected
  // calls below never include it.
  e2e::Recorded<std::string> forwarded_;
};

TEST_F(MachineManage, TunnelShowsWhatTheWatchOnThatMachineSaw) {
  // LAB finds lab-linux: part of the name is enough, and case does not matter.
  auto r = Qvl({"machine", "tunnel", "LAB"});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_TRUE(r.out.starts_with("lab-linux: online through the cloud, ")) << r.out;
  EXPECT_NE(r.out.find("\n  the watch last did \"restart\" 2m ago\n"), std::string::npos) << r.out;
  // The advice to install a watch must stay away, because the runner found the state file.
  EXPECT_EQ(r.out.find("install the watch"), std::string::npos) << r.out;
  EXPECT_EQ(Forwarded(), std::vector<std::string>{"GET /machine/tunnel"});
}

TEST_F(MachineManage, HealLeavesTheAskForTheWatch) {
  auto r = Qvl({"machine", "heal", "lab"});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_TRUE(r.out.starts_with("lab-linux: asked the tunnel watch to look now")) << r.out;
  // The hint repeats the name as it was typed, lab, and not the full lab-linux.
  EXPECT_TRUE(r.out.ends_with("\n  `qvl machine tunnel lab` in a minute says what it found\n")) << r.out;
  // SetUp made this directory empty and no watch runs here to pick the request up, so the one file
  // must be the one this command caused.
  auto asked = base::ReadDir(watch_.path() + "/ask");
  ASSERT_TRUE(asked);
  ASSERT_EQ(asked->size(), 1u);
  EXPECT_TRUE((*asked)[0].name.starts_with("heal-"));
}

TEST_F(MachineManage, AnAsleepMachineIsNeverCalled) {
  auto r = Qvl({"machine", "ps", "studio"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "machine ps: studio is asleep\n");
  // tunnel adds how long the machine has slept, worked out from lastSeen, while ps only says that
  // it is asleep.
  r = Qvl({"machine", "tunnel", "studio"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "machine tunnel: studio: asleep for 3h\n");
  EXPECT_TRUE(Forwarded().empty());
}

TEST_F(MachineManage, PsListsTheRunnersProcesses) {
  auto r = Qvl({"machine", "ps", "lab-linux"});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_TRUE(r.out.starts_with("lab-linux: ")) << r.out;
  EXPECT_NE(r.out.find(" Quorvel processes\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("  ceilings: "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\nPID  "), std::string::npos) << r.out;
  // The runner is itself a Quorvel process, so its own row must be in the table whatever else runs
  // on the host.
  EXPECT_NE(r.out.find("qvl-runner"), std::string::npos) << r.out;
  EXPECT_EQ(Forwarded(), std::vector<std::string>{"GET /manage"});
}

TEST_F(MachineManage, CleanShowsThePlanOfThatMachine) {
  auto r = Qvl({"machine", "clean", "lab", "--dry-run"});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_TRUE(r.out.starts_with("lab-linux: ")) << r.out;
  EXPECT_NE(r.out.find(" can go, "), std::string::npos) << r.out;
  // The plan is worked out from the same reading that ps uses. A dry run must send nothing more,
  // so a second call here would be a failure.
  EXPECT_EQ(Forwarded(), std::vector<std::string>{"GET /manage"});
}

TEST_F(MachineManage, StatusAddsTheFleetLines) {
  // The state file named here does not exist, which gives "not paired" whatever the host running
  // the test has.
  auto r = Qvl({"machine", "status", "--state", qvl_home_.path() + "/none.json"});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("machine    not paired"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\nfleet      lab-linux: online through the cloud, "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\nfleet      studio: asleep for 3h\n"), std::string::npos) << r.out;
  r = Qvl({"machine", "status", "extra"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.err, "machine status: unexpected argument \"extra\"\n");
  // The extra word is refused before any of the report is printed, so stdout stays empty.
  EXPECT_EQ(r.out, "");
}

TEST_F(MachineManage, SetupReadsTheSettingsOfThatMachine) {
  auto r = Qvl({"machine", "setup", "lab"});
  EXPECT_TRUE(r.out.starts_with("lab-linux (")) << r.out << r.err;
  EXPECT_NE(r.out.find("\n\nSETTING     VALUE"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\nstay awake  "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\nservice     "), std::string::npos) << r.out;
  // lights opens the same command as setup, as the name in the error shows. The sleeping machine
  // is turned away before its settings are asked for.
  r = Qvl({"machine", "lights", "studio"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "machine setup: studio is asleep: wake it from Devices first\n");
  EXPECT_EQ(Forwarded(), std::vector<std::string>{"GET /setup"});
}

TEST_F(MachineManage, UpdateAsksTheBuildAndTellsARunnerThatIsBehind) {
  // Asked of the runner directly, not through the plane, so this call is not among the forwarded
  // ones counted at the end.
  auto health = e2e::Call(*runner_, "", "GET", "/healthz");
  auto doc = base::Unmarshal(health.body);
  ASSERT_TRUE(doc && doc->is_object()) << health.body;
  const std::string build = doc->value("build", std::string());
  ASSERT_FALSE(build.empty());
  // The wanted version equals the running one, so the command stops after reading /healthz and
  // posts nothing.
  auto r = Qvl({"machine", "update", "lab", "--to", build});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("\nlab-linux  " + build + "  already current\n"), std::string::npos) << r.out;
  // Another version: the runner is told, and its refusal (a runner that is
  // not a node leaves updates to the app) shows in its row.
  r = Qvl({"machine", "update", "lab", "--to", "0.0.1"});
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  EXPECT_NE(r.out.find("\nlab-linux  " + build + "  "), std::string::npos) << r.out;
  // The arrow would announce a move to the new version, and a refused update must not show one.
  EXPECT_EQ(r.out.find("→ 0.0.1"), std::string::npos) << r.out;
  // The first GET belongs to the update that was already current; the second GET and the POST
  // belong to the one that was refused.
  EXPECT_EQ(Forwarded(), (std::vector<std::string>{"GET /healthz", "GET /healthz", "POST /runner/self-update"}));
}

}  // namespace
}  // namespace qvl
