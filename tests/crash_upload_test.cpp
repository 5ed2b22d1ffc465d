// Starts the built qvl-runner in a HOME whose previous run ended in a panic,
// with consent to full reports and a control plane on loopback: the one
// upload of the start carries the failure line and the log tail through the
// secret mask, so a password or a token in them stays on this machine.
#include <gtest/gtest.h>

#include <string>

#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/testutil/recording_server.hpp"
#include "platform/testutil/testutil.hpp"
#include "tests/e2e_support.hpp"

namespace qvl {
namespace {

TEST(CrashUpload, TheReportLeavesWithItsSecretsMasked) {
  testutil::TempDir home("crash-upload-");
  const std::string crash = home.sub(".qvl/crash");
  ASSERT_TRUE(base::MkdirAll(crash, 0700));
  ASSERT_TRUE(base::WriteFileAtomic(home.sub(".qvl/diagnostics.json"), R"({"allowed":true})", 0600));
  // Shapes the crash redaction alone lets through: a value after a
  // secret-sounding name and a Slack token.
  const std::string password = "hunter2hunter2";
  const std::string slack = "xoxb-1234567890-abcdefghij";
  ASSERT_TRUE(base::WriteFileAtomic(crash + "/panic.out",
                                    "panic: connect failed: password=" + password + " with " + slack +
                                        "\n[signal SIGSEGV: segmentation violation code=1 addr=0x0]\n\n"
                                        "thread 4242 [crashed]:\nqvl::relay::Pump(...)\n\t/x/qvl-runner +0x1a2b\n",
                                    0600));
  const std::string log = home.sub("runner.log");
  ASSERT_TRUE(base::WriteFileAtomic(log, "runner: dialing the store, password=" + password + "\n", 0600));

  testutil::RecordingServer plane;
  plane.Answer(200, "{}");
  e2e::RunnerOptions o = e2e::OnControlPlane(home, plane.URL(""));
  o.env.push_back("RUNNER_LOG_FILE=" + log);
  e2e::RunnerProcess runner(std::move(o));
  ASSERT_TRUE(runner.WaitHealthy());

  std::string sent;
  ASSERT_TRUE(testutil::Eventually([&] {
    for (const auto& r : plane.Requests()) {
      if (r.path == "/api/errors") sent = r.body;
    }
    return !sent.empty();
  })) << "no report reached the control plane";
  auto doc = base::Unmarshal(sent);
  ASSERT_TRUE(doc) << sent;
  EXPECT_NE((*doc)["message"].as_string().find("panic: connect failed: password="), std::string::npos) << sent;
  EXPECT_NE((*doc)["stack"].as_string().find("runner: dialing the store, password="), std::string::npos) << sent;
  EXPECT_EQ(sent.find(password), std::string::npos) << sent;
  EXPECT_EQ(sent.find(slack), std::string::npos) << sent;
}

}  // namespace
}  // namespace qvl
