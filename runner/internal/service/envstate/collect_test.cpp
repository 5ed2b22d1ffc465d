/*
 * Checks the collection against fakes for the engine, the tools and the kubeconfig files, and runs
 * one real tool probe through Defaults. The Collect tests go through the whole path from Probes to
 * State, and some on to JSON, while the others call single functions such as DaemonKind, ReadKube
 * and CollectTools. The expected values rest on the rules for order and precedence: running
 * containers first, the first kubeconfig wins, and a version outweighs a failed exit.
 */
#include "runner/internal/service/envstate/collect.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "platform/base/json.hpp"

namespace qvl::envstate {
namespace {

using base::Json;

// Gives prepared answers. The counter is mutable because the interface is const, and atomic
// because measure may call Stats from several tasks at once.
class FakeEngine final : public Engine {
 public:
  std::optional<Error> info_error;
  EngineInfo info{.Version = "27.3.1", .APIVersion = "1.47", .Platform = "Docker Engine - Community",
                  .OperatingSystem = "Debian GNU/Linux 12", .CPUs = 4, .MemoryBytes = 1 << 30};
  std::vector<docker::Container> containers;
  std::vector<Labeled> labeled;
  std::vector<docker::Image> images;
  mutable std::atomic<int> stats_calls{0};

  Result<std::vector<docker::Container>> Containers(const Context&) const override { return containers; }
  Result<EngineInfo> Info(const Context&) const override {
    if (info_error) return Fail(*info_error);
    return info;
  }
  Result<std::vector<docker::Image>> Images(const Context&) const override { return images; }
  // The label argument is ignored, so a test must put only compose containers into labeled.
  Result<std::vector<Labeled>> ListLabeled(const Context&, std::string_view) const override { return labeled; }
  Result<Usage> Stats(const Context&, std::string_view id) const override {
    ++stats_calls;
    if (id == "broken") return Failf("no stats");
    return Usage{.MemoryBytes = 1024, .CPUPercent = 2.5};
  }
};

// Looks up a binary's path first and then the answer for that path. The arguments are ignored, so
// two tools that share a binary get the same answer. The maps are filled before the collection and
// only read during it, which is why they need no lock.
class FakeTools final : public ToolRunner {
 public:
  std::map<std::string, std::string> paths;                                   // bin -> path
  std::map<std::string, std::pair<std::string, std::optional<Error>>> runs;  // path -> answer
  std::string Find(std::string_view bin) const override {
    auto it = paths.find(std::string(bin));
    return it == paths.end() ? "" : it->second;
  }
  std::pair<std::string, std::optional<Error>> Run(const Context&, const std::string& path,
                                                    const std::vector<std::string>&) const override {
    auto it = runs.find(path);
    // A path without a prepared answer behaves like a failed run that printed nothing, so the
    // tool's reason becomes "no such".
    return it == runs.end() ? std::pair<std::string, std::optional<Error>>{"", Error("no such")} : it->second;
  }
};

// With no sources at all, each part must still be present and explain itself where it has a reason
// field.
TEST(Collect, WithNothingStillAFullState) {
  const State st = Collect(Context::Background(), Probes{});
  const Json j = ToJSON(st);
  EXPECT_FALSE(j["daemon"]["available"].as_bool());
  EXPECT_EQ(j["daemon"]["reason"].as_string(), "this runner was started without the containers adapter");
  ASSERT_EQ(st.Tools.size(), 15u);
  for (const auto& t : st.Tools) EXPECT_EQ(t.Reason, "this runner cannot look for tools") << t.Name;
  EXPECT_EQ(st.Tools[1].Name, "docker compose");
  // Empty lists must be written as arrays and not left out, so that a reader of the JSON can loop
  // over them without a check.
  for (const char* key : {"containers", "compose", "images", "ports"}) {
    EXPECT_TRUE(j[key].is_array()) << key;
    EXPECT_TRUE(j[key].empty()) << key;
  }
  EXPECT_EQ(j["portsReason"].as_string(), "this runner cannot list ports");
  EXPECT_TRUE(j["kube"]["configs"].is_array());
}

TEST(Collect, EngineContainersComposeAndImages) {
  auto engine = std::make_shared<FakeEngine>();
  // The engine's order differs from the expected one on purpose, so the test fails if joinCompose
  // stops sorting.
  engine->containers = {{.ID = "c1", .Name = "web-1", .Image = "web", .State = "exited"},
                        {.ID = "c2", .Name = "db-1", .Image = "postgres:16", .State = "running"},
                        {.ID = "c3", .Name = "alone", .Image = "redis", .State = "running"}};
  // The config_files value has spaces and blank pieces around one path; only the trimmed path may
  // remain.
  const std::map<std::string, std::string> common = {
      {"com.docker.compose.project", "shop"},
      {"com.docker.compose.project.working_dir", "/src/shop"},
      {"com.docker.compose.project.config_files", " /src/shop/compose.yaml , ,"}};
  auto with = [&](std::string service) {
    auto l = common;
    l["com.docker.compose.service"] = std::move(service);
    return l;
  };
  // The container "alone" gets no labels, so it must be listed but not counted in any project.
  engine->labeled = {{.Name = "web-1", .Labels = with("web")}, {.Name = "db-1", .Labels = with("db")}};
  engine->images = {{.ID = "i1", .Tags = {"redis:latest", "b:1"}}, {.ID = "i2", .Tags = {"a:2"}}};
  Probes p;
  p.engine = engine;
  // The fake engine reports Debian as its system, so the kind can only come from this socket path.
  p.Socket = "/home/me/.colima/default/docker.sock";
  const State st = Collect(Context::Background(), p);
  EXPECT_TRUE(st.Daemon.Available);
  EXPECT_EQ(st.Daemon.Kind, "colima");
  ASSERT_EQ(st.Containers.size(), 3u);
  EXPECT_EQ(st.Containers[0].Name, "alone");  // running ones first, then by name
  EXPECT_EQ(st.Containers[1].Name, "db-1");
  EXPECT_EQ(st.Containers[2].Name, "web-1");
  EXPECT_TRUE(st.Containers[1].Measured);
  EXPECT_EQ(st.Containers[1].MemoryBytes, 1024);
  EXPECT_FALSE(st.Containers[2].Measured);  // a stopped container is never measured
  // Two of the three containers are running, so exactly two readings are asked for.
  EXPECT_EQ(engine->stats_calls.load(), 2);
  ASSERT_EQ(st.Compose.size(), 1u);
  // web-1 is stopped and db-1 is running, which gives 1 of 2; both services are listed all the
  // same.
  EXPECT_EQ(st.Compose[0].Running, 1);
  EXPECT_EQ(st.Compose[0].Total, 2);
  EXPECT_EQ(st.Compose[0].Services, (std::vector<std::string>{"db", "web"}));
  EXPECT_EQ(st.Compose[0].ConfigFiles, (std::vector<std::string>{"/src/shop/compose.yaml"}));
  // Tags of both images end up in one sorted list.
  EXPECT_EQ(st.Images, (std::vector<std::string>{"a:2", "b:1", "redis:latest"}));
  EXPECT_EQ(ToJSON(st)["containers"][1]["compose"].as_string(), "shop");
}

TEST(Collect, EngineDownSaysWhy) {
  auto engine = std::make_shared<FakeEngine>();
  // Wrapping keeps the underlying error recognizable to Is, which selects the sentence about no
  // running engine. The plain error further down does not match and must come through unchanged.
  engine->info_error = Wrap(Error(docker::ErrEngineUnavailable), "dial unix /x");
  Probes p;
  p.engine = engine;
  State st = Collect(Context::Background(), p);
  EXPECT_FALSE(st.Daemon.Available);
  EXPECT_TRUE(st.Daemon.Reason.starts_with("no container engine is running on this machine (")) << st.Daemon.Reason;
  // The probes share this fake, so the change takes effect in the next collection.
  engine->info_error = Error("docker: server error");
  st = Collect(Context::Background(), p);
  EXPECT_EQ(st.Daemon.Reason, "docker: server error");
}

TEST(DaemonKind, Rules) {
  EXPECT_EQ(DaemonKind("/Users/me/.colima/default/docker.sock", {}), "colima");
  EXPECT_EQ(DaemonKind("C:\\Users\\me\\.colima\\docker.sock", {}), "colima");
  // The same socket path appears again in the last case with another operating system, which shows
  // that the engine's description decides when the path says nothing.
  EXPECT_EQ(DaemonKind("/var/run/docker.sock", {.OperatingSystem = "Docker Desktop"}), "docker-desktop");
  EXPECT_EQ(DaemonKind("/Users/me/.orbstack/run/docker.sock", {}), "orbstack");
  EXPECT_EQ(DaemonKind("/run/user/1000/podman/podman.sock", {}), "podman");
  EXPECT_EQ(DaemonKind("/Users/me/.rd/docker.sock", {}), "rancher-desktop");
  EXPECT_EQ(DaemonKind("/var/run/docker.sock", {.OperatingSystem = "Ubuntu"}), "docker");
}

TEST(Kube, PathsAndFiles) {
  // Pieces are trimmed and the blank one is dropped. The home directory is ignored here because
  // the variable has a value.
  EXPECT_EQ(KubeconfigPaths(" a.yaml : :b.yaml ", "/home/me"), (std::vector<std::string>{"a.yaml", "b.yaml"}));
  // A variable holding only spaces counts as not set, so the home default applies.
  EXPECT_EQ(KubeconfigPaths("  ", "/home/me"), (std::vector<std::string>{"/home/me/.kube/config"}));
  EXPECT_TRUE(KubeconfigPaths("", "").empty());
  // Both good files define dev with different clusters, and lost names a cluster that neither
  // defines. The last file is cut off inside a list, so it fails to parse.
  const std::map<std::string, std::string> files = {
      {"a.yaml",
       "current-context: dev\ncontexts:\n- name: dev\n  context: {cluster: c1, namespace: ns}\n"
       "- name: lost\n  context: {cluster: nowhere}\nclusters:\n- name: c1\n  cluster: {server: https://a}\n"},
      {"b.yaml", "current-context: prod\ncontexts:\n- name: dev\n  context: {cluster: c2}\n- name: prod\n"
                 "  context: {cluster: c2}\nclusters:\n- name: c2\n  cluster: {server: https://b}\n"},
      {"bad.yaml", "a: [\n"},
  };
  auto read = [&](const std::string& f) -> Result<std::string> {
    auto it = files.find(f);
    // The error has to carry ErrNotExist, since ReadKube recognizes a missing file by that and not
    // by the message.
    if (it == files.end()) return Fail(Error("open " + f + ": no such file or directory", ErrNotExist));
    return it->second;
  };
  const Kube k = ReadKube({"a.yaml", "missing.yaml", "b.yaml", "bad.yaml"}, read);
  EXPECT_EQ(k.Configs, (std::vector<std::string>{"a.yaml", "b.yaml"}));
  EXPECT_EQ(k.CurrentContext, "dev");
  // dev is defined twice but counted once, which leaves dev, lost and prod, in name order.
  ASSERT_EQ(k.Contexts.size(), 3u);
  EXPECT_EQ(k.Contexts[0].Name, "dev");
  EXPECT_EQ(k.Contexts[0].Cluster, "c1");  // the first file's definition wins
  EXPECT_EQ(k.Contexts[0].Server, "https://a");
  EXPECT_EQ(k.Contexts[1].Name, "lost");
  EXPECT_EQ(k.Contexts[1].Server, "");
  EXPECT_EQ(k.Contexts[2].Server, "https://b");
  // The problem texts are joined in file order, so this start also shows that the missing file,
  // read earlier, added none.
  EXPECT_TRUE(k.Reason.starts_with("bad.yaml: not a kubeconfig (")) << k.Reason;
  EXPECT_EQ(k.Reason.find("missing"), std::string::npos);
}

TEST(CollectTools, Versions) {
  FakeTools tools;
  // Only four binaries have a path; all other tools must take the branch for tools that are not
  // installed, as kubectl shows below.
  tools.paths = {{"docker", "/bin/docker"}, {"git", "/bin/git"}, {"jq", "/bin/jq"}, {"go", "/bin/go"}};
  tools.runs = {{"/bin/docker", {"Docker version 27.3.1, build ce12230", std::nullopt}},
                {"/bin/git", {"git: a banner\nmore", std::nullopt}},
                {"/bin/jq", {"jq-1.7.1+dirty", Error("exit status 2")}},
                {"/bin/go", {"\n  go: broken\n", Error("exit status 1")}}};
  const auto out = CollectTools(Context::Background(), &tools);
  ASSERT_EQ(out.size(), 15u);
  const auto at = [&](std::string_view name) {
    for (const auto& t : out) {
      if (t.Name == name) return t;
    }
    return Tool{};
  };
  EXPECT_EQ(at("docker").Version, "27.3.1");
  EXPECT_TRUE(at("docker").Found);
  EXPECT_EQ(at("docker compose").Path, "/bin/docker");  // the same binary, its own arguments
  EXPECT_TRUE(at("git").Found);
  EXPECT_EQ(at("git").Reason, "answered without a version: git: a banner");
  EXPECT_TRUE(at("jq").Found);
  EXPECT_EQ(at("jq").Version, "1.7.1+dirty");
  EXPECT_EQ(at("jq").Reason, "");
  EXPECT_FALSE(at("go").Found);
  EXPECT_EQ(at("go").Reason, "go: broken");
  EXPECT_FALSE(at("kubectl").Found);
  EXPECT_EQ(at("kubectl").Reason, "kubectl is not installed (not on PATH nor in the usual places)");
}

TEST(CollectTools, RealProbeOfAToolOnThisMachine) {
  // git is on every machine these tests run on; its version comes through
  // the child-process layer.
  const Probes p = Defaults(nullptr);
  const auto out = CollectTools(Context::Background(), p.Tools.get());
  // git is the seventh row of the inventory, so its index is 6. The name is asserted next, so a
  // reordered inventory stops the test there and not at a puzzling later check.
  const Tool& git = out[6];
  ASSERT_EQ(git.Name, "git");
  EXPECT_TRUE(git.Found) << git.Reason;
  EXPECT_FALSE(git.Version.empty());
}

}  // namespace
}  // namespace qvl::envstate

namespace qvl::envstate {
namespace {

// Each text is valid YAML but breaks a different rule: contexts as a mapping, clusters as plain
// text, current-context as a list, and a list at the top level. In each case the file must be
// missing from Configs and named in Reason.
TEST(Kube, AFileOfAnotherShapeIsNotAKubeconfig) {
  for (std::string_view text : {"contexts: {dev: 1}\n", "clusters: text\n", "current-context: [a]\n", "- a\n"}) {
    const Kube k = ReadKube({"k.yaml"}, [&](const std::string&) -> Result<std::string> { return std::string(text); });
    EXPECT_TRUE(k.Configs.empty()) << text;
    EXPECT_TRUE(k.Reason.starts_with("k.yaml: not a kubeconfig (")) << text << " -> " << k.Reason;
  }
}

}  // namespace
}  // namespace qvl::envstate
