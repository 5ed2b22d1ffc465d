// The machine as a place to work, through the built runner: the environment
// snapshot and its cache, a workspace's manifest (proposed, written only
// after confirmation, read back with the verdict), one shell command in a
// workspace with named secrets, the readiness check off a Mac, and the
// tunnel watch's state and heal request.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "tests/e2e_support.hpp"

namespace qvl {
namespace {

struct MachineEnv : e2e::RunnerTest {
  MachineEnv() : RunnerTest("machine-env-e2e", "machine-env-token") {}
  std::string ws = home.sub("ws/proj");
  std::string wg = home.sub("wg");

  void SetUp() override {
    ASSERT_TRUE(base::MkdirAll(ws, 0755));
    ASSERT_TRUE(base::MkdirAll(wg, 0755));
    ASSERT_NO_FATAL_FAILURE(StartRunner({"WORKSPACES_DIR=" + home.sub("ws"), "QUORVEL_WG_STATE_DIR=" + wg}));
  }

  std::pair<int, base::Json> call(std::string method, std::string path, std::string body = "") {
    auto r = Call(std::move(method), std::move(path), std::move(body));
    return {r.status, e2e::ParseJson(r)};
  }

  void write(const std::string& rel, std::string_view text) {
    ASSERT_TRUE(base::MkdirAll(base::Dir(base::Join(ws, rel)), 0755));
    ASSERT_TRUE(base::WriteFileAtomic(base::Join(ws, rel), text, 0644));
  }
};

TEST_F(MachineEnv, TheSnapshotIsCachedUnlessFreshIsExactlyOne) {
  auto [code, first] = call("GET", "/machine/env");
  ASSERT_EQ(code, 200) << first;
  EXPECT_FALSE(first["os"].as_string().empty());
  ASSERT_EQ(first["tools"].size(), 15u);
  EXPECT_EQ(first["tools"][6]["name"].as_string(), "git");
  EXPECT_TRUE(first["tools"][6]["found"].as_bool()) << first["tools"][6];
  for (const char* key : {"containers", "compose", "images", "ports"}) EXPECT_TRUE(first[key].is_array()) << key;
  auto [c2, second] = call("GET", "/machine/env?fresh=true");
  EXPECT_EQ(second["takenAt"].as_string(), first["takenAt"].as_string());
  auto [c3, third] = call("GET", "/machine/env?fresh=1");
  EXPECT_NE(third["takenAt"].as_string(), first["takenAt"].as_string());
}

TEST_F(MachineEnv, AProjectWithoutAManifestGetsAProposalAndTheWriteWaitsForConfirm) {
  write("package.json", R"({"engines":{"node":">=20"}})");
  write("go.mod", "module x\n\ngo 1.22\n");
  auto [code, v] = call("GET", "/workspaces/proj/env");
  ASSERT_EQ(code, 200) << v;
  EXPECT_FALSE(v["declared"].as_bool());
  EXPECT_EQ(v["manifest"]["tools"]["node"].as_string(), ">=20");
  EXPECT_EQ(v["manifest"]["tools"]["go"].as_string(), ">=1.22");
  EXPECT_EQ(base::Marshal(v["because"]), R"(["go: go.mod","node: package.json engines.node"])");
  EXPECT_EQ(v["verdict"]["checked"].as_int(), 2);
  EXPECT_FALSE(v["machine"].as_string().empty());

  // Refusals write nothing.
  const std::string file = base::Join(ws, ".quorvel/env.yaml");
  std::tie(code, v) = call("PUT", "/workspaces/proj/env", R"({"manifest":{"ports":[70000]},"confirm":true})");
  EXPECT_EQ(code, 422);
  EXPECT_EQ(v["error"].as_string(), "bad_manifest");
  EXPECT_EQ(v["message"].as_string(), ".quorvel/env.yaml: port 70000 is not a port");
  std::tie(code, v) = call("PUT", "/workspaces/proj/env", R"({"manifest":{"driftExceptions":[]},"confirm":true})");
  EXPECT_EQ(code, 422) << v;
  std::tie(code, v) = call("PUT", "/workspaces/proj/env", R"({"confirm":true})");
  EXPECT_EQ(code, 400);
  EXPECT_EQ(v["message"].as_string(), "expected {\"manifest\":{\xE2\x80\xA6},\"confirm\":true}");
  std::tie(code, v) = call("PUT", "/workspaces/proj/env", R"({"manifest":[1]})");
  EXPECT_EQ(code, 400);
  EXPECT_TRUE(v["message"].as_string().starts_with("manifest is not an object: ")) << v;
  const std::string body = R"({"manifest":{"tools":{"git":"any","bun":"any"},"ports":[1],"secrets":["API_KEY"]}})";
  std::tie(code, v) = call("PUT", "/workspaces/proj/env", body);
  EXPECT_EQ(code, 409);
  EXPECT_EQ(v["error"].as_string(), "confirm_required");
  EXPECT_EQ(v["path"].as_string(), ".quorvel/env.yaml");
  const std::string text = v["text"].as_string();
  EXPECT_TRUE(text.starts_with("# What this project needs on a machine (QVL-23)")) << text;
  EXPECT_FALSE(base::Exists(file));

  std::tie(code, v) = call("PUT", "/workspaces/proj/env", body.substr(0, body.size() - 1) + R"(,"confirm":true})");
  ASSERT_EQ(code, 200) << v;
  EXPECT_EQ(v["written"].as_string(), ".quorvel/env.yaml");
  EXPECT_EQ(v["text"].as_string(), text);
  EXPECT_EQ(base::ReadFile(file).value_or(""), text);

  std::tie(code, v) = call("GET", "/workspaces/proj/env");
  ASSERT_EQ(code, 200);
  EXPECT_TRUE(v["declared"].as_bool());
  EXPECT_FALSE(v.contains("because"));
  EXPECT_EQ(v["verdict"]["checked"].as_int(), 3);
  EXPECT_EQ(v["verdict"]["gaps"][0]["name"].as_string(), "bun");
  EXPECT_EQ(v["verdict"]["notes"][0].as_string(),
            "secrets are checked by name only: API_KEY; their values live in Doppler");

  write(".quorvel/env.yaml", "tools: [\n");
  std::tie(code, v) = call("GET", "/workspaces/proj/env");
  EXPECT_EQ(code, 200);
  EXPECT_TRUE(v["declared"].as_bool());
  EXPECT_EQ(base::Marshal(v["manifest"]), "{}");
  EXPECT_TRUE(v["error"].as_string().starts_with(".quorvel/env.yaml: ")) << v;
  EXPECT_FALSE(v.contains("verdict"));

  std::tie(code, v) = call("GET", "/workspaces/missing/env");
  EXPECT_EQ(code, 404);
}

TEST_F(MachineEnv, ExecStreamsBothStreamsAndEndsWithTheExitLine) {
  auto r = Call("POST", "/workspaces/proj/exec",
                R"({"cmd":"echo out; echo err >&2; pwd; exit 3"})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r.body, "out\nerr\n" + ws + "\n\n[exit 3]\n");

  r = Call("POST", "/workspaces/proj/exec",
           R"({"cmd":"echo \"$HOME $API_KEY ${TERMINAL_TOKEN:-none}\"","secrets":{"HOME":"/secret/home","API_KEY":"k1"}})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "/secret/home k1 none\n\n[exit 0]\n");

  // The output passes the secret mask whole lines at a time, even when a
  // credential reaches the pipe in pieces.
  r = Call("POST", "/workspaces/proj/exec",
           R"({"cmd":"printf 'export GITHUB_TOKEN=ghp_0123'; printf '456789abcdefXYZ\\n'; printf 'no newline'"})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "export GITHUB_TOKEN=\u00abhidden\u00bb\nno newline\n[exit 0]\n");

  auto [code, v] = call("POST", "/workspaces/proj/exec", R"({"cmd":"true","secrets":{"1ABC":"x"}})");
  EXPECT_EQ(code, 400);
  EXPECT_EQ(v["message"].as_string(), "secret name \"1ABC\" is not a valid environment variable name");
  std::tie(code, v) = call("POST", "/workspaces/proj/exec", R"({"cmd":"  "})");
  EXPECT_EQ(code, 400);
  EXPECT_EQ(v["message"].as_string(), "cmd is required");
  std::tie(code, v) = call("POST", "/workspaces/nope/exec", R"({"cmd":"true"})");
  EXPECT_EQ(code, 404);

  // While the person has stopped the agents nothing runs.
  std::tie(code, v) = call("POST", "/stop", "");
  ASSERT_EQ(code, 200) << v;
  std::tie(code, v) = call("POST", "/workspaces/proj/exec", R"({"cmd":"touch ran"})");
  EXPECT_EQ(code, 423);
  EXPECT_EQ(v["error"].as_string(), "stopped");
  EXPECT_FALSE(base::Exists(base::Join(ws, "ran")));
}

// A command already running when the person presses stop is ended with the
// agents' work; what it would print later never comes back.
TEST_F(MachineEnv, TheStopEndsAnExecAlreadyRunning) {
  net::ClientResponse r;
  {
    std::jthread exec(
        [&] { r = Call("POST", "/workspaces/proj/exec", R"({"cmd":"touch started; sleep 20; echo after"})"); });
    for (int i = 0; i < 200 && !base::Exists(base::Join(ws, "started")); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(base::Exists(base::Join(ws, "started")));
    auto [code, v] = call("POST", "/stop", "");
    ASSERT_EQ(code, 200) << v;
  }
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "exec: the person pressed stop, so the command was ended\n\n[exit -1]\n");
}

TEST_F(MachineEnv, ReadinessOffAMacHasNoCommandLineToolsItem) {
  auto [code, v] = call("GET", "/machine/check");
  ASSERT_EQ(code, 200) << v;
  EXPECT_EQ(v["os"].as_string(), "linux");
  ASSERT_GE(v["items"].size(), 3u);
  EXPECT_EQ(v["items"][0]["id"].as_string(), "git");
  EXPECT_EQ(v["items"][0]["code"].as_string(), "git_ok");
  EXPECT_TRUE(v["ready"].as_bool());
  for (const auto& item : v["items"].as_array()) EXPECT_NE(item["id"].as_string(), "command_line_tools");
  std::tie(code, v) = call("POST", "/machine/check/install-command-line-tools");
  EXPECT_EQ(code, 409);
  EXPECT_EQ(v["error"].as_string(), "not_macos");
  EXPECT_EQ(v["message"].as_string(), "Command Line Tools are only needed on a Mac.");
}

TEST_F(MachineEnv, TheTunnelWatchIsReadAndAskedOnlyWithTheConfirmWord) {
  auto [code, v] = call("GET", "/machine/tunnel");
  EXPECT_EQ(code, 200);
  EXPECT_FALSE(v["installed"].as_bool());
  EXPECT_EQ(v["line"].as_string(), "no tunnel watch on this machine");
  ASSERT_TRUE(base::WriteFileAtomic(base::Join(wg, "state.json"),
                                    R"({"iface":"wg0","healthy":true,"handshakeAgeSec":3.2,"mtu":1380})", 0644));
  std::tie(code, v) = call("GET", "/machine/tunnel");
  EXPECT_TRUE(v["installed"].as_bool());
  EXPECT_EQ(v["line"].as_string(), "tunnel wg0 up, handshake 3s ago, MTU 1380");
  EXPECT_EQ(v["state"]["mtu"].as_int(), 1380);

  std::tie(code, v) = call("POST", "/machine/tunnel/heal", R"({"confirm":"yes"})");
  EXPECT_EQ(code, 400);
  EXPECT_EQ(v["error"].as_string(), "confirmation_required");
  std::tie(code, v) = call("POST", "/machine/tunnel/heal", R"({"confirm":"heal"})");
  EXPECT_EQ(code, 409);
  EXPECT_EQ(v["error"].as_string(), "no_tunnel_watch");
  ASSERT_TRUE(base::MkdirAll(base::Join(wg, "ask"), 0755));
  std::tie(code, v) = call("POST", "/machine/tunnel/heal", R"({"confirm":"heal"})");
  EXPECT_EQ(code, 202) << v;
  EXPECT_TRUE(v["asked"].as_bool());
  auto asked = base::ReadDir(base::Join(wg, "ask"));
  ASSERT_TRUE(asked);
  ASSERT_EQ(asked->size(), 1u);
  EXPECT_TRUE((*asked)[0].name.starts_with("heal-"));
}

}  // namespace
}  // namespace qvl
