/*
 * Pins down how a declared environment is judged against a machine, and how a declaration is
 * proposed from a project's files. The Check tests build a State by hand, pass it with a Manifest,
 * and compare the count of requirements, the gaps in order and the exact texts a person reads. The
 * Propose tests write real files into a temporary directory and compare both halves of the answer,
 * the manifest and the reasons behind it. Two helpers, withTag and envKeys, are also called
 * directly for their edge cases.
 */
#include "runner/internal/service/envstate/verdict.hpp"

#include <gtest/gtest.h>

#include "platform/base/files.hpp"
#include "platform/testutil/fixture.hpp"
#include "platform/testutil/testutil.hpp"

namespace qvl::envstate {
namespace {

// The baseline the Check tests start from: the engine answers, node is found without a version,
// docker compose is known but absent, and go is 1.22.1. Each call builds a fresh State, so a test
// may change its copy freely.
State machine(std::string os = "linux") {
  State st;
  st.OS = std::move(os);
  st.Daemon.Available = true;
  st.Tools = {{.Name = "node", .Found = true, .Path = "/bin/node", .Version = "", .Reason = ""},
              {.Name = "docker compose", .Found = false, .Path = "", .Version = "", .Reason = "docker is not installed"},
              {.Name = "go", .Found = true, .Path = "/bin/go", .Version = "1.22.1", .Reason = ""}};
  return st;
}

TEST(Check, NothingDeclared) {
  Verdict v = Check("/p", Manifest{}, machine());
  // No gaps does not mean ready: with nothing checked, Ready stays false.
  EXPECT_FALSE(v.Ready);
  EXPECT_EQ(v.Checked, 0);
  EXPECT_TRUE(v.Gaps.empty());
  EXPECT_EQ(v.Summary, "nothing is declared in .quorvel/env.yaml yet");
  EXPECT_TRUE(ToJSON(v)["gaps"].is_array());
  // Secrets do not count as requirements. They add a note, but the summary still says nothing is
  // declared.
  v = Check("/p", Manifest{.Secrets = {"A", "B"}}, machine());
  EXPECT_EQ(v.Summary, "nothing is declared in .quorvel/env.yaml yet");
  ASSERT_EQ(v.Notes.size(), 1u);
  EXPECT_EQ(v.Notes[0], "secrets are checked by name only: A, B; their values live in Doppler");
}

TEST(Check, Tools) {
  // One tool per outcome: bun is not in the State at all, docker compose is listed but not found,
  // node has no version to compare, and go 1.22.1 satisfies ^1.22. Four are checked and three
  // become gaps.
  Manifest m{.Tools = {{"bun", "any"}, {"docker compose", "any"}, {"node", ">=22"}, {"go", "^1.22"}}};
  Verdict v = Check("/p", m, machine());
  EXPECT_EQ(v.Checked, 4);
  ASSERT_EQ(v.Gaps.size(), 3u);
  // Tools is a map ordered by name, so the gaps come as bun, docker compose, node whatever order
  // the manifest lists them in.
  EXPECT_EQ(v.Gaps[0].Name, "bun");
  EXPECT_EQ(v.Gaps[0].Fix, "ask for it to be added to the inventory, or drop it from .quorvel/env.yaml");
  EXPECT_EQ(v.Gaps[1].Fix, "install the docker compose plugin (docker-compose-plugin)");
  EXPECT_EQ(v.Gaps[1].Why, "docker is not installed");
  EXPECT_EQ(v.Gaps[2].Why, "node (version unknown) does not satisfy >=22");
  EXPECT_EQ(v.Gaps[2].Fix, "upgrade node");
  EXPECT_EQ(v.Summary, "missing 3 of 4: bun, docker compose, node");
  // Only the OS differs here: the gap is the same, but the advice follows the State's platform.
  EXPECT_EQ(Check("/p", m, machine("darwin")).Gaps[1].Fix,
            "install Docker Desktop or OrbStack (brew install --cask orbstack)");
  // "any" accepts a found tool even when its version is unknown, and a bare "1.22" accepts 1.22.1.
  v = Check("/p", Manifest{.Tools = {{"node", "any"}, {"go", "1.22"}}}, machine());
  EXPECT_TRUE(v.Ready);
  EXPECT_EQ(v.Summary, "set up: all 2 requirements are met on this machine");
}

TEST(Check, EngineComposeImagesKubePorts) {
  State st = machine();
  st.Daemon.Available = false;
  // Declaring images brings in the engine as a requirement of its own, so two images make three
  // checks. With the engine down it is the only gap; the images are not reported as well.
  Manifest m{.Images = {"redis", "postgres:16"}};
  Verdict v = Check("/p", m, st);
  EXPECT_EQ(v.Checked, 3);
  ASSERT_EQ(v.Gaps.size(), 1u);
  EXPECT_EQ(v.Gaps[0].Kind, "engine");
  EXPECT_EQ(v.Gaps[0].Why, "no container engine answers on this machine");
  EXPECT_EQ(v.Gaps[0].Fix, "start the docker service (systemctl start docker)");

  st.Daemon.Available = true;
  // A declared "redis" is matched as redis:latest, while postgres:15 does not stand in for
  // postgres:16.
  st.Images = {"redis:latest", "postgres:15"};
  // The running projects list absolute config paths. "./compose.yaml" is found because it is
  // resolved against the project root /p; /abs/db.yaml matches as it stands and is fully up, so it
  // leaves no gap.
  st.Compose = {{.Name = "shop", .WorkingDir = "/p", .ConfigFiles = {"/p/compose.yaml"}, .Services = {},
                 .Running = 2, .Total = 3},
                {.Name = "db", .WorkingDir = "", .ConfigFiles = {"/abs/db.yaml"}, .Services = {}, .Running = 1,
                 .Total = 1}};
  st.Kube.Reason = "x.yaml: not a kubeconfig (bad)";
  st.Ports = {{.port = 5432, .addr = "127.0.0.1", .pid = 1, .process = "", .command = ""}};
  st.PortsReason = "";
  // 6379 is declared twice on purpose: duplicates are neither merged in the count nor in the gaps.
  m = Manifest{.Compose = {"./compose.yaml", "/abs/db.yaml", "other.yaml"},
               .Images = {"redis", "postgres:16", "x@sha256:ab"},
               .Kube = KubeNeed{.Context = "dev"},
               .Ports = {5432, 6379, 6379}};
  v = Check("/p", m, st);
  // The terms are engine, compose files, images, kube context and ports: 11 checks. Seven fail
  // below; the engine, /abs/db.yaml, redis and port 5432 are met.
  EXPECT_EQ(v.Checked, 1 + 3 + 3 + 1 + 3);
  std::vector<std::string> kinds;
  for (const auto& g : v.Gaps) kinds.push_back(g.Kind + ":" + g.Name);
  EXPECT_EQ(kinds, (std::vector<std::string>{"compose:./compose.yaml", "compose:other.yaml", "image:postgres:16",
                                             "image:x@sha256:ab", "kube:dev", "port:6379", "port:6379"}));
  EXPECT_EQ(v.Gaps[0].Have, "2 of 3 running");
  EXPECT_EQ(v.Gaps[0].Why, "compose project shop is only partly up");
  EXPECT_EQ(v.Gaps[0].Fix, "docker compose -f ./compose.yaml up -d");
  EXPECT_EQ(v.Gaps[1].Why, "no compose project on this machine was started from other.yaml");
  EXPECT_EQ(v.Gaps[4].Why, "kubeconfig on this machine has no context \"dev\" (x.yaml: not a kubeconfig (bad))");
  EXPECT_EQ(v.Gaps[5].Why, "nothing listens on 6379");
  // When the ports could not be read, the reason is appended, so a missing listener can be told
  // from a failed look.
  st.PortsReason = "lsof is not installed";
  v = Check("/p", Manifest{.Ports = {80}}, st);
  EXPECT_EQ(v.Gaps[0].Why, "nothing listens on 80 (ports could not be read: lsof is not installed)");
}

TEST(WithTag, Forms) {
  EXPECT_EQ(withTag("redis"), "redis:latest");
  // A colon before the last slash belongs to the registry's port, so this name still lacks a tag.
  // A digest, as in the last case, already fixes the image and gets none.
  EXPECT_EQ(withTag("localhost:5000/app"), "localhost:5000/app:latest");
  EXPECT_EQ(withTag("postgres:16"), "postgres:16");
  EXPECT_EQ(withTag("x@sha256:ab"), "x@sha256:ab");
}

class ProposeTest : public ::testing::Test {
 protected:
  testutil::TempDir dir{"envstate-propose-"};
  // ASSERT_TRUE needs a function returning void, and a failure leaves only this helper: the test
  // body goes on after it.
  void write(const std::string& rel, std::string_view text) {
    ASSERT_TRUE(testutil::WriteFixture(dir.sub(rel), text));
  }
};

TEST_F(ProposeTest, ARepository) {
  // package.json asks for node >=20 and .nvmrc says v18; the engines field wins. From
  // packageManager only the major version of pnpm is kept: 9.12.1 becomes >=9.
  write("package.json", R"({"engines":{"node":">=20"},"packageManager":"pnpm@9.12.1+sha512.x"})");
  write(".nvmrc", "v18\n");
  // Two modules with different versions: the higher one, 1.23, is proposed and named in the
  // reasons.
  write("a/go.mod", "module a\n\ngo 1.22\n");
  write("b/go.mod", "module b\n\ngo 1.23\n");
  write("compose.yaml", "services: {}\n");
  write("web/Dockerfile", "FROM x\n");
  write(".env.example", "export API_TOKEN=\nlowercase=x\n");
  // Neither .tf file may lead to terraform: one lies under node_modules, the other four
  // directories deep. The next test finds one at three.
  write("node_modules/x/main.tf", "");
  write("a/b/c/d/deep.tf", "");
  auto [m, because] = Propose(dir.path());
  EXPECT_EQ(m.Tools, (std::map<std::string, std::string>{{"node", ">=20"},
                                                         {"pnpm", ">=9"},
                                                         {"go", ">=1.23"},
                                                         {"docker", "any"},
                                                         {"docker compose", "any"}}));
  EXPECT_EQ(m.Compose, (std::vector<std::string>{"compose.yaml"}));
  EXPECT_EQ(m.Secrets, (std::vector<std::string>{"API_TOKEN"}));
  EXPECT_EQ(because, (std::vector<std::string>{"docker compose: compose.yaml", "docker: a Dockerfile or compose file",
                                               "go: b/go.mod", "node: package.json engines.node",
                                               "pnpm: package.json packageManager pnpm@9.12.1+sha512.x",
                                               "secrets: names from .env.example"}));
}

TEST_F(ProposeTest, ComposeOnlyBelowTheRoot) {
  // A compose file below the root is only mentioned in the reasons. It does not enter Compose and
  // does not ask for docker compose, though docker itself is still proposed.
  write("svc/compose.yml", "");
  write("svc/Dockerfile.dev", "");
  write("a/b/c/main.tf", "");
  auto [m, because] = Propose(dir.path());
  EXPECT_TRUE(m.Compose.empty());
  EXPECT_EQ(m.Tools.at("docker"), "any");
  EXPECT_EQ(m.Tools.at("terraform"), "any");
  EXPECT_FALSE(m.Tools.contains("docker compose"));
  EXPECT_EQ(because, (std::vector<std::string>{
                         "docker: a Dockerfile or compose file", "docker: svc/Dockerfile.dev",
                         "not proposed, compose files below the root (add the ones this project needs here): "
                         "svc/compose.yml",
                         "terraform: a/b/c/main.tf"}));
}

TEST_F(ProposeTest, PythonAndEnvKeys) {
  write(".python-version", "3.12.4\n");
  write("requirements.txt", "");
  write("doppler.yaml", "");
  auto [m, because] = Propose(dir.path());
  // The patch number is dropped: 3.12.4 becomes 3.12.
  EXPECT_EQ(m.Tools.at("python3"), "3.12");
  EXPECT_EQ(m.Tools.at("doppler"), "any");
  EXPECT_TRUE(envKeys(dir.sub("missing")).empty());
  // Leading spaces, spaces around "=" and "export" are accepted and a commented key is skipped.
  // The 70 KiB line ends the reading: keys before it are kept, D after it is not.
  write("e", "  A_1 = x\nexport B=\n#C=1\n" + std::string(70 * 1024, 'x') + "\nD=1\n");
  EXPECT_EQ(envKeys(dir.sub("e")), (std::vector<std::string>{"A_1", "B"}));
}

}  // namespace
}  // namespace qvl::envstate
