// The machine's inventory for development work: the container engine and
// what runs in it, compose projects, local images, Kubernetes contexts,
// fifteen command-line tools with their versions, and the listening ports.
//
//   envstate::State st = envstate::Collect(ctx, envstate::Defaults(engine));
//
// `Collect` never fails: a source that cannot be read leaves its part empty
// and says why in its reason field. All access to the outside goes through
// `Probes`, so a collection runs as well against fakes.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/base/json.hpp"
#include "platform/base/time.hpp"
#include "runner/internal/service/ports/ports.hpp"
#include "runner/internal/service/docker/client.hpp"

namespace qvl::envstate {

// The engine's description, a labelled container and one reading of a
// container's use, as the Docker Engine client gives them.
using EngineInfo = docker::EngineInfo;
using Labeled = docker::LabeledContainer;
using Usage = docker::ContainerStats;

// The container engine as a collection sees it.
class Engine {
 public:
  virtual ~Engine() = default;
  [[nodiscard]] virtual Result<std::vector<docker::Container>> Containers(const Context& ctx) const = 0;
  [[nodiscard]] virtual Result<EngineInfo> Info(const Context& ctx) const = 0;
  [[nodiscard]] virtual Result<std::vector<docker::Image>> Images(const Context& ctx) const = 0;
  [[nodiscard]] virtual Result<std::vector<Labeled>> ListLabeled(const Context& ctx, std::string_view label) const = 0;
  [[nodiscard]] virtual Result<Usage> Stats(const Context& ctx, std::string_view id) const = 0;
};

// Finds and runs the tools whose versions are asked.
class ToolRunner {
 public:
  virtual ~ToolRunner() = default;
  // The binary's path, "" when it is not installed.
  [[nodiscard]] virtual std::string Find(std::string_view bin) const = 0;
  // Standard output and standard error as one text, and the run's error.
  [[nodiscard]] virtual std::pair<std::string, std::optional<Error>> Run(const Context& ctx, const std::string& path,
                                                                          const std::vector<std::string>& args) const = 0;
};

struct Probes {
  std::shared_ptr<const Engine> engine{};  // may be null
  std::string Socket{};
  // Lists the listening ports; null: this runner cannot.
  std::function<std::pair<ports::Listing, std::optional<Error>>(const Context&)> Listening{};
  std::vector<std::string> KubePaths{};
  // Reads a whole file; null: the real read.
  std::function<Result<std::string>(const std::string&)> ReadFile{};
  std::shared_ptr<const ToolRunner> Tools{};  // may be null
  std::function<base::Time()> Now{};           // null: the real clock
};

struct Daemon {
  std::string Kind{};
  bool Available = false;
  std::string Socket{};
  std::optional<EngineInfo> Engine{};
  std::string Reason{};
};
[[nodiscard]] base::Json ToJSON(const Daemon& d);

struct Container {
  std::string ID{}, Name{}, Image{}, State{}, Compose{}, Service{};
  std::vector<docker::Port> Ports{};
  bool Measured = false;
  int64_t MemoryBytes = 0;
  double CPUPercent = 0;
};
[[nodiscard]] base::Json ToJSON(const Container& c);

struct ComposeProject {
  std::string Name{}, WorkingDir{};
  std::vector<std::string> ConfigFiles{};
  std::vector<std::string> Services{};
  int64_t Running = 0;
  int64_t Total = 0;
};
[[nodiscard]] base::Json ToJSON(const ComposeProject& p);

struct KubeContext {
  std::string Name{}, Cluster{}, Namespace{}, Server{};
};
[[nodiscard]] base::Json ToJSON(const KubeContext& c);

struct Kube {
  std::vector<std::string> Configs{};
  std::string CurrentContext{};
  std::vector<KubeContext> Contexts{};
  std::string Reason{};
};
[[nodiscard]] base::Json ToJSON(const Kube& k);

struct Tool {
  std::string Name{};
  bool Found = false;
  std::string Path{}, Version{}, Reason{};
};

struct State {
  std::string OS{}, Arch{}, Hostname{};
  envstate::Daemon Daemon{};
  std::vector<Container> Containers{};
  std::vector<ComposeProject> Compose{};
  std::vector<std::string> Images{};
  envstate::Kube Kube{};
  std::vector<Tool> Tools{};
  std::vector<ports::Port> Ports{};
  std::string PortsReason{};
  base::Time TakenAt{};
  int64_t TookMs = 0;
};

[[nodiscard]] base::Json ToJSON(const State& s);
// One tool record: name, found, and path, version and reason when set.
[[nodiscard]] base::Json ToJSON(const Tool& t);
// This machine's host name; empty when it cannot be read.
[[nodiscard]] std::string HostName();

// One tool of the inventory: its name, the binary and the version arguments.
struct toolSpec {
  std::string Name{}, Bin{};
  std::vector<std::string> Args{};
};
[[nodiscard]] const std::vector<toolSpec>& ToolInventory();

// The container engine reached through the Docker Engine client; null for
// a null client.
[[nodiscard]] std::shared_ptr<const Engine> EngineOf(std::shared_ptr<const docker::Client> client);

// The real sources; `engine` may be null.
[[nodiscard]] Probes Defaults(std::shared_ptr<const Engine> engine);
[[nodiscard]] State Collect(const Context& ctx, const Probes& p);

[[nodiscard]] std::vector<std::string> KubeconfigPaths(std::string_view kubeconfig, std::string_view home);
[[nodiscard]] Kube ReadKube(const std::vector<std::string>& files,
                            const std::function<Result<std::string>(const std::string&)>& read);
[[nodiscard]] std::vector<Tool> CollectTools(const Context& ctx, const ToolRunner* tools);
[[nodiscard]] std::string DaemonKind(std::string_view socket, const EngineInfo& info);
[[nodiscard]] std::vector<Container> joinCompose(const std::vector<docker::Container>& engine,
                                                 const std::vector<Labeled>& labeled);
[[nodiscard]] std::vector<ComposeProject> ComposeProjects(const std::vector<Container>& containers,
                                                          const std::vector<Labeled>& labeled);
// The first line of a text, trimmed.
[[nodiscard]] std::string firstLine(std::string_view text);
// The version a tool's output shows, "" when none.
[[nodiscard]] std::string versionIn(std::string_view output);

// The most of one kubeconfig file that is read.
inline constexpr size_t kMaxKubeconfigBytes = size_t{4} << 20;
// The most of a tool's output that is kept.
inline constexpr size_t kMaxToolOutput = size_t{64} << 10;

}  // namespace qvl::envstate
