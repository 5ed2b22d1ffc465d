#include "runner/internal/cli/onboard/node.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "platform/base/files.hpp"
#include "platform/testutil/testutil.hpp"

namespace qvl::onboard {
namespace {

using namespace std::chrono_literals;

// A node onboarding over a temporary home, a runner program of the test's
// own (a shell script) and a service manager that only records.
struct NodeRig {
  testutil::TempDir home{"node-"};
  std::vector<std::string> commands;
  bool systemctl_fails = false;
  std::string systemctl_says = "Failed to connect to bus: No medium found";
  NodeOptions o;
  std::ostringstream out, err;
  NodeRig() {
    o.Code = "PAIR-1";
    o.Home = home.path();
    o.PathEnv = "/usr/bin:/bin";
    o.PairWait = 5s;
    o.Platform = "linux";
    o.Run = [this](const std::vector<std::string>& argv) -> std::pair<std::string, Result<>> {
      std::string line;
      for (const auto& a : argv) line += (line.empty() ? "" : " ") + a;
      commands.push_back(line);
      if (systemctl_fails) return {systemctl_says, Fail(Error("exit status 1"))};
      return {"", {}};
    };
  }
  std::string Identity() const { return home.path() + "/.quorvel/node.json"; }
  // A runner program that records its arguments and, after a moment,
  // writes the identity (or fails, or writes nothing).
  void Runner(const std::string& body) {
    const std::string path = home.path() + "/fake-runner";
    ASSERT_TRUE(base::WriteFileAtomic(path, "#!/bin/sh\necho \"$@\" > \"" + home.path() + "/args\"\n" + body, 0755));
    o.RunnerPath = path;
  }
  int Go() { return RunNode(o, out, err); }
};

TEST(Node, PairsThenInstallsTheUserUnit) {
  NodeRig rig;
  rig.o.Name = "big & fast";
  rig.o.Control = "https://cp.example";
  rig.Runner("sleep 0.3\nmkdir -p \"" + rig.home.path() + "/.quorvel\"\n"
             "printf '{\"deviceId\":\"dev-7\",\"deviceToken\":\"t\"}' > \"" + rig.Identity() + "\"\n"
             "touch \"" + rig.home.path() + "/.quorvel/node-identity.json\"\nsleep 30\n");
  ASSERT_EQ(rig.Go(), 0) << rig.err.str();
  EXPECT_EQ(rig.out.str(),
            "node       pairing with the control plane…\n"
            "node       paired — credentials at " + rig.Identity() + "\n"
            "node       running via a systemd user unit (quorvel-node.service — starts with this user's session; "
            "`loginctl enable-linger` keeps it up without one)\n"
            "\nThis machine is a Quorvel compute now — it shows up in Device Console, and sessions reach it through "
            "the relay (no open ports).\n");
  const std::string args = *base::ReadFile(rig.home.path() + "/args");
  EXPECT_TRUE(args.starts_with("node --pair PAIR-1 --name big & fast --control https://cp.example --listen 127.0.0.1:"))
      << args;
  EXPECT_FALSE(base::Exists(rig.home.path() + "/.quorvel/node-identity.json"));
  EXPECT_EQ(rig.commands, (std::vector<std::string>{"systemctl --user daemon-reload",
                                                    "systemctl --user enable quorvel-node.service",
                                                    "systemctl --user restart quorvel-node.service"}));
  auto unit = base::ReadFile(rig.home.path() + "/.config/systemd/user/quorvel-node.service");
  ASSERT_TRUE(unit);
  EXPECT_EQ(*unit,
            "[Unit]\n"
            "Description=Quorvel node: this machine as a compute of the control plane\n"
            "After=network-online.target\n"
            "\n"
            "[Service]\n"
            "ExecStart=\"" + rig.o.RunnerPath + "\" node\n"
            "Environment=\"HOME=" + rig.home.path() + "\"\n"
            "Environment=\"PATH=/usr/bin:/bin\"\n"
            "Environment=\"QUORVEL_NODE_NAME=big & fast\"\n"
            "Environment=\"QUORVEL_CONTROL_URL=https://cp.example\"\n"
            "Restart=always\n"
            "RestartSec=2\n"
            "StandardOutput=append:" + rig.home.path() + "/.quorvel/node.log\n"
            "StandardError=append:" + rig.home.path() + "/.quorvel/node.log\n"
            "\n"
            "[Install]\n"
            "WantedBy=default.target\n");
}

TEST(Node, AlreadyPairedSkipsPairingAndAServiceFailureSaysWhy) {
  NodeRig rig;
  ASSERT_TRUE(base::MkdirAll(base::Dir(rig.Identity()), 0700));
  ASSERT_TRUE(base::WriteFileAtomic(rig.Identity(), R"({"deviceId":"dev-1","token":"old"})", 0600));
  rig.Runner("exit 1\n");
  rig.systemctl_fails = true;
  EXPECT_EQ(rig.Go(), 1);
  EXPECT_EQ(rig.out.str(), "node       already paired (credentials at " + rig.Identity() + ")\n");
  EXPECT_EQ(rig.err.str(),
            "node       service: systemctl --user daemon-reload: exit status 1: Failed to connect to bus: No medium "
            "found\n");
  EXPECT_FALSE(base::Exists(rig.home.path() + "/args")) << "pairing did not run";
}

TEST(Node, PairingFailures) {
  {
    NodeRig rig;  // --takeover with nothing to move is refused before any program is looked for
    rig.o.Takeover = true;
    rig.o.RunnerPath = "/nonexistent";
    EXPECT_EQ(rig.Go(), 1);
    EXPECT_EQ(rig.err.str(), "node       --takeover needs the old identity: no credentials at " + rig.Identity() +
                                 ", so there is nothing to move — pair normally instead\n");
  }
  {
    NodeRig rig;  // a runner that tells a long story and gives up: only its last 4096 bytes
    rig.Runner("i=0; while [ $i -lt 600 ]; do echo \"line $i of the log\" >&2; i=$((i+1)); done\nexit 3\n");
    EXPECT_EQ(rig.Go(), 1);
    const std::string e = rig.err.str();
    EXPECT_TRUE(e.starts_with("node       pairing failed: the engine exited before pairing finished:\n")) << e;
    EXPECT_NE(e.find("line 599 of the log"), std::string::npos);
    EXPECT_EQ(e.find("line 1 of the log\n"), std::string::npos);
    EXPECT_LE(e.size(), 4096u + 120);
    EXPECT_TRUE(rig.commands.empty());
  }
  {
    NodeRig rig;  // an identity that keeps its old device id does not count; the wait runs out
    ASSERT_TRUE(base::MkdirAll(base::Dir(rig.Identity()), 0700));
    ASSERT_TRUE(base::WriteFileAtomic(rig.Identity(), R"({"deviceId":"dev-1","deviceToken":"t"})", 0600));
    rig.o.Takeover = true;
    rig.o.PairWait = 1500ms;
    rig.Runner("sleep 30\n");
    EXPECT_EQ(rig.Go(), 1);
    EXPECT_EQ(rig.out.str(), "node       moving the identity in " + rig.Identity() + " to this machine…\n");
    EXPECT_EQ(rig.err.str(),
              "node       pairing failed: no credentials after 1.5s; the engine said:\n(nothing on stderr)\n");
  }
}

// What the engine and the service manager print reaches the terminal
// with its control bytes shown.
TEST(Node, ControlBytesOfWhatTheProgramsSaidAreShown) {
  {
    NodeRig rig;
    rig.Runner("printf 'refused\\033]52;c;aGk=\\007\\n' >&2\nexit 3\n");
    EXPECT_EQ(rig.Go(), 1);
    EXPECT_NE(rig.err.str().find("refused\\e]52;c;aGk=\\x07"), std::string::npos) << rig.err.str();
    EXPECT_EQ(rig.err.str().find_first_of("\x1b\a"), std::string::npos) << rig.err.str();
  }
  {
    NodeRig rig;
    ASSERT_TRUE(base::MkdirAll(base::Dir(rig.Identity()), 0700));
    ASSERT_TRUE(base::WriteFileAtomic(rig.Identity(), R"({"deviceId":"dev-1","token":"old"})", 0600));
    rig.Runner("exit 1\n");
    rig.systemctl_fails = true;
    rig.systemctl_says = "\x1b[2JFailed";
    EXPECT_EQ(rig.Go(), 1);
    EXPECT_EQ(rig.err.str(), "node       service: systemctl --user daemon-reload: exit status 1: \\e[2JFailed\n");
  }
}

// The macOS service: the property list, and bootstrap refused on an older
// system falls back to load -w.
TEST(Node, LaunchAgentOnMacOS) {
  NodeRig rig;
  rig.o.Platform = "darwin";
  rig.o.UID = 501;
  rig.o.Name = "a&b <c>";
  ASSERT_TRUE(base::MkdirAll(base::Dir(rig.Identity()), 0700));
  ASSERT_TRUE(base::WriteFileAtomic(rig.Identity(), R"({"deviceId":"dev-1","deviceToken":"t"})", 0600));
  rig.o.RunnerPath = "/usr/local/bin/qvl-runner";
  rig.o.Run = [&](const std::vector<std::string>& argv) -> std::pair<std::string, Result<>> {
    std::string line;
    for (const auto& a : argv) line += (line.empty() ? "" : " ") + a;
    rig.commands.push_back(line);
    if (argv[1] == "bootstrap") return {"Bootstrap failed: 5", Fail(Error("exit status 5"))};
    return {"", {}};
  };
  ASSERT_EQ(rig.Go(), 0) << rig.err.str();
  const std::string plist = rig.home.path() + "/Library/LaunchAgents/com.quorvel.node.plist";
  EXPECT_EQ(rig.commands, (std::vector<std::string>{"launchctl bootout gui/501 " + plist,
                                                    "launchctl bootstrap gui/501 " + plist,
                                                    "launchctl load -w " + plist}));
  EXPECT_NE(rig.out.str().find("node       running via a LaunchAgent (com.quorvel.node — survives reboots of this "
                               "user session)\n"),
            std::string::npos);
  const std::string h = rig.home.path();
  EXPECT_EQ(*base::ReadFile(plist),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
            "<plist version=\"1.0\">\n"
            "  <dict>\n"
            "    <key>Label</key><string>com.quorvel.node</string>\n"
            "    <key>ProgramArguments</key>\n"
            "    <array><string>/usr/local/bin/qvl-runner</string><string>node</string></array>\n"
            "    <key>RunAtLoad</key><true/>\n"
            "    <key>KeepAlive</key><true/>\n"
            "    <key>EnvironmentVariables</key>\n"
            "    <dict>\n"
            "      <key>HOME</key><string>" + h + "</string>\n"
            "      <key>PATH</key><string>/usr/bin:/bin</string>\n"
            "      <key>QUORVEL_NODE_NAME</key><string>a&amp;b &lt;c&gt;</string>\n"
            "    </dict>\n"
            "    <key>StandardOutPath</key><string>" + h + "/.quorvel/node.log</string>\n"
            "    <key>StandardErrorPath</key><string>" + h + "/.quorvel/node.log</string>\n"
            "  </dict>\n"
            "</plist>\n");
}

TEST(Node, IdentityAndUnitValues) {
  testutil::TempDir dir("node-id-");
  const std::string p = dir.path() + "/node.json";
  EXPECT_EQ(PairedDevice(p), "");
  ASSERT_TRUE(base::WriteFileAtomic(p, R"({"deviceId":"d"})", 0600));
  EXPECT_EQ(PairedDevice(p), "") << "a device id without a token is not paired";
  ASSERT_TRUE(base::WriteFileAtomic(p, R"({"deviceId":"d","deviceToken":"x"})", 0600));
  EXPECT_EQ(PairedDevice(p), "d");
  ASSERT_TRUE(base::WriteFileAtomic(p, "{broken", 0600));
  EXPECT_EQ(PairedDevice(p), "");

  auto bad = NodeUnit("/r", "/home/a", "/bin", "evil\nExecStartPre=/bin/rm -rf ~", "");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().Message().find("control character"), std::string::npos);
  auto quoted = NodeUnit("/r", "/home/a", "/bin", R"(say "100%" \ ok)", "");
  ASSERT_TRUE(quoted);
  EXPECT_NE(quoted->find(R"(Environment="QUORVEL_NODE_NAME=say \"100%%\" \\ ok")"), std::string::npos) << *quoted;

  TailBuffer t(8);
  EXPECT_EQ(t.Text(), "(nothing on stderr)");
  t.Write("abcdefghij  ");
  EXPECT_EQ(t.Text(), "efghij");
}

}  // namespace
}  // namespace qvl::onboard
