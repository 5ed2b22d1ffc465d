/*
 * Takes one snapshot of a development machine. Collect starts four collectors side by side, for
 * the container engine, the kubeconfig files, the command-line tools and the listening ports, and
 * moves their results into one State after the wait. The engine collector works in sequence,
 * because compose projects are built from the containers that joinCompose has already matched with
 * their labels. A source that fails leaves a reason text or less data in its own part, and the
 * other parts go on. The field tables and the ToJSON functions then turn the finished records into
 * JSON.
 */
#include "runner/internal/service/envstate/collect.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <set>

#include "platform/base/files.hpp"
#include "platform/base/hostname.hpp"
#include "platform/base/json_fields.hpp"
#include "platform/base/lazy_regex.hpp"
#include "platform/base/text.hpp"
#include "platform/base/version.hpp"
#include "platform/proc/proc.hpp"
#include "platform/sys/lowprio.hpp"
#include "platform/sys/toolpath.hpp"
#include "platform/yaml/yaml.hpp"
#include "platform/safego/safego.hpp"
#include "runner/internal/service/docker/socket.hpp"

namespace qvl::envstate {

namespace {

using base::Json;
using namespace std::chrono_literals;

// This label is the one passed to ListLabeled to select containers; the three below are only
// looked up among the labels of what that listing returns.
constexpr std::string_view kProjectLabel = "com.docker.compose.project";
constexpr std::string_view kServiceLabel = "com.docker.compose.service";
constexpr std::string_view kWorkingDirLabel = "com.docker.compose.project.working_dir";
constexpr std::string_view kConfigFilesLabel = "com.docker.compose.project.config_files";
// One deadline for the whole measuring pass, not for each container. With eight readings in flight
// at a time, containers still waiting for a place after four seconds stay unmeasured.
constexpr base::Duration kMeasureDeadline = 4s;
constexpr size_t kMeasureInFlight = 8;
// Counted for each tool on its own, starting after its path has been found.
constexpr base::Duration kToolDeadline = 5s;

// Needs at least two numeric parts, so "7" alone gives nothing. The capture leaves out a leading v
// but keeps a suffix after - or +: "v1.2.3-rc.1" gives 1.2.3-rc.1, and "go1.22.3 linux" gives
// 1.22.3.
constinit const base::LazyRegex kVersionPattern(R"(v?(\d+\.\d+(?:\.\d+)?(?:[-+][0-9A-Za-z.\-]+)?))");

// The real tool runner: the runner's tool discovery, and a low-priority
// child with the caller's deadline whose output is bounded.
class execTools final : public ToolRunner {
 public:
  std::string Find(std::string_view bin) const override { return sys::toolpath::Find({std::string(bin)}); }
  // A run that ends badly still hands back its text beside the error, because probeTool searches
  // that text for a version. The text is empty by design only when the child could not be run at
  // all.
  std::pair<std::string, std::optional<Error>> Run(const Context& ctx, const std::string& path,
                                                   const std::vector<std::string>& args) const override {
    proc::Command cmd;
    cmd.argv.push_back(path);
    cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
    cmd.max_output = kMaxToolOutput;
    cmd.fixed_locale = true;
    cmd = sys::lowprio::Lower(std::move(cmd));
    auto out = proc::Run(ctx, cmd);
    if (!out) return {"", out.error()};
    // Both streams are joined because some tools print their version to standard error. Standard
    // output comes first, so a version found there wins.
    std::string text = out->out + out->err;
    // Checked before the exit status, so that a child stopped by the deadline is reported as timed
    // out or canceled and not by the signal that ended it.
    if (out->timed_out || out->canceled) return {text, Error(ctx.Err() ? ctx.Err()->Message() : "timed out")};
    if (out->exit_code != 0 || out->term_signal != 0) return {text, Error(proc::ExitText(*out))};
    return {text, std::nullopt};
  }
};

// Forwards each call unchanged to the Docker client and shares ownership of it. The methods use c_
// without a null check, which holds because EngineOf builds this class only for a client that is
// not null.
class dockerEngine final : public Engine {
 public:
  explicit dockerEngine(std::shared_ptr<const docker::Client> c) : c_(std::move(c)) {}
  Result<std::vector<docker::Container>> Containers(const Context& ctx) const override { return c_->Containers(ctx); }
  Result<EngineInfo> Info(const Context& ctx) const override { return c_->Info(ctx); }
  Result<std::vector<docker::Image>> Images(const Context& ctx) const override { return c_->Images(ctx); }
  Result<std::vector<Labeled>> ListLabeled(const Context& ctx, std::string_view label) const override {
    return c_->ListLabeled(ctx, label);
  }
  Result<Usage> Stats(const Context& ctx, std::string_view id) const override { return c_->Stats(ctx, id); }

 private:
  std::shared_ptr<const docker::Client> c_;
};

// Decides Found by whether the tool answered, not by its exit status alone. A version in the
// output is enough even when the run failed, and a clean run without a version also counts, with a
// reason added. Only a failed run without a version leaves Found false, and then Path is still
// set, which sets it apart from a tool that is not installed.
Tool probeTool(const Context& ctx, const ToolRunner& tools, const toolSpec& spec) {
  Tool t{.Name = spec.Name};
  const std::string path = tools.Find(spec.Bin);
  if (path.empty()) {
    t.Reason = spec.Bin + " is not installed (not on PATH nor in the usual places)";
    return t;
  }
  t.Path = path;
  auto [sub, cancel] = WithTimeout(ctx, kToolDeadline);
  auto [output, err] = tools.Run(sub, path, spec.Args);
  cancel();
  t.Version = versionIn(output);
  if (!err) {
    t.Found = true;
    if (t.Version.empty()) t.Reason = "answered without a version: " + firstLine(output);
  } else if (!t.Version.empty()) {
    t.Found = true;
  } else {
    // The tool's own first line usually explains more than an exit status, so the error's message
    // is used only when nothing was printed.
    const std::string line = firstLine(output);
    t.Reason = line.empty() ? err->Message() : line;
  }
  return t;
}

// Fills in the use figures in place. Each task writes through a pointer to its own element, so no
// lock is needed, but the vector must not be resized or sorted before the wait has returned.
void measure(const Context& ctx, const Engine& engine, std::vector<Container>& containers) {
  auto [sub, cancel] = WithTimeout(ctx, kMeasureDeadline);
  {
    safego::Group group(kMeasureInFlight);
    for (auto& c : containers) {
      // Containers that are not running keep Measured false and cost no call to the engine.
      if (c.State != "running") continue;
      Container* slot = &c;
      group.Go(sub, "envstate/measure", [&engine, slot](const Context& task) -> Result<> {
        if (task.Done()) return Ok();  // no place before the deadline
        auto u = engine.Stats(task, slot->ID);
        // A failed reading is not passed on to the group; it shows only as Measured staying false,
        // and the other containers are read as usual.
        if (!u) return Ok();
        slot->Measured = true;
        slot->MemoryBytes = u->MemoryBytes;
        slot->CPUPercent = u->CPUPercent;
        return Ok();
      });
    }
    (void)group.Wait();
  }
  // Must come after the wait, since cancelling earlier would cut off readings still under way.
  cancel();
}

// Writes only the Daemon, Containers, Images and Compose parts of the state. A failure of Info or
// of the container list ends the work with a reason. A failure of the labels, readings or images
// only leaves those details out, with no reason given.
void collectDaemon(const Context& ctx, const Probes& p, State& st) {
  st.Daemon.Socket = p.Socket;
  if (!p.engine) {
    st.Daemon.Reason = "this runner was started without the containers adapter";
    return;
  }
  auto info = p.engine->Info(ctx);
  if (!info) {
    st.Daemon.Reason = Is(info.error(), docker::ErrEngineUnavailable)
                           ? "no container engine is running on this machine (" + info.error().Message() + ")"
                           : info.error().Message();
    return;
  }
  // Set as soon as Info has answered, so a failed container list below gives Available true
  // together with a Reason.
  st.Daemon.Available = true;
  st.Daemon.Kind = DaemonKind(p.Socket, *info);
  st.Daemon.Engine = *info;
  auto listed = p.engine->Containers(ctx);
  if (!listed) {
    st.Daemon.Reason = "the engine answered but did not list its containers: " + listed.error().Message();
    return;
  }
  auto labeled = p.engine->ListLabeled(ctx, kProjectLabel);
  // A failed label listing is treated as an empty one: the containers are still listed, but
  // without compose names, and no projects come out.
  const std::vector<Labeled> with_labels = labeled ? std::move(*labeled) : std::vector<Labeled>{};
  st.Containers = joinCompose(*listed, with_labels);
  // The vector has its final size and order by now, so the pointers that measure hands to its
  // tasks stay valid.
  measure(ctx, *p.engine, st.Containers);
  if (auto images = p.engine->Images(ctx)) {
    std::vector<std::string> tags;
    // An image with two tags gives two entries, and an image without tags does not appear.
    for (const auto& i : *images) tags.insert(tags.end(), i.Tags.begin(), i.Tags.end());
    std::sort(tags.begin(), tags.end());
    st.Images = std::move(tags);
  }
  st.Compose = ComposeProjects(st.Containers, with_labels);
}

// A missing label and an empty one give the same result, and the callers treat both as not set.
std::string labelOf(const Labeled& l, std::string_view key) {
  auto it = l.Labels.find(std::string(key));
  return it == l.Labels.end() ? "" : it->second;
}

// A scalar member's text, "" for anything else.
std::string text(const yaml::Node* n) { return n && n->IsScalar() ? n->text : ""; }

}  // namespace

// Built on first use and then shared. The row order is also the order of the results, because
// CollectTools writes by index. Two rows use the docker binary with different arguments, so a tool
// is identified by its name and not by its binary. Names must not be empty, since CollectTools
// takes an empty name as the mark of a probe that did not finish.
const std::vector<toolSpec>& ToolInventory() {
  static const std::vector<toolSpec> tools = {
      {"docker", "docker", {"--version"}},
      {"docker compose", "docker", {"compose", "version"}},
      {"kubectl", "kubectl", {"version", "--client"}},
      {"helm", "helm", {"version", "--short"}},
      {"colima", "colima", {"version"}},
      {"podman", "podman", {"--version"}},
      {"git", "git", {"--version"}},
      {"node", "node", {"--version"}},
      {"pnpm", "pnpm", {"--version"}},
      {"go", "go", {"version"}},
      {"python3", "python3", {"--version"}},
      {"terraform", "terraform", {"-version"}},
      {"doppler", "doppler", {"--version"}},
      {"mise", "mise", {"--version"}},
      {"jq", "jq", {"--version"}},
  };
  return tools;
}

std::string HostName() { return base::HostName(); }

// Key members are written whatever their value, while OmitEmpty members are dropped when empty. An
// engine that is down therefore still shows available as false.
constexpr auto kDaemonFields = base::JsonFields(
    base::OmitEmpty("kind", &Daemon::Kind), base::Key("available", &Daemon::Available),
    base::OmitEmpty("socket", &Daemon::Socket), base::OmitEmpty("engine", &Daemon::Engine),
    base::OmitEmpty("reason", &Daemon::Reason));
Json ToJSON(const Daemon& d) { return base::EncodeFields(d, kDaemonFields); }

// The figures are dropped at zero but measured is always written, so a reader must look at
// measured to tell an idle container without cpuPercent from one that was not read.
constexpr auto kContainerFields = base::JsonFields(
    base::Key("id", &Container::ID), base::Key("name", &Container::Name), base::Key("image", &Container::Image),
    base::Key("state", &Container::State), base::OmitEmpty("compose", &Container::Compose),
    base::OmitEmpty("service", &Container::Service), base::OmitEmpty("ports", &Container::Ports),
    base::Key("measured", &Container::Measured), base::OmitEmpty("memoryBytes", &Container::MemoryBytes),
    base::OmitEmpty("cpuPercent", &Container::CPUPercent));
Json ToJSON(const Container& c) { return base::EncodeFields(c, kContainerFields); }

// The counts are written even at zero, so a project whose containers have all stopped shows
// running as 0.
constexpr auto kComposeFields = base::JsonFields(
    base::Key("name", &ComposeProject::Name), base::OmitEmpty("workingDir", &ComposeProject::WorkingDir),
    base::OmitEmpty("configFiles", &ComposeProject::ConfigFiles), base::Key("services", &ComposeProject::Services),
    base::Key("running", &ComposeProject::Running), base::Key("total", &ComposeProject::Total));
Json ToJSON(const ComposeProject& p) { return base::EncodeFields(p, kComposeFields); }

// The server is left out when the context names a cluster that no file defines; the cluster name
// itself stays.
constexpr auto kKubeContextFields =
    base::JsonFields(base::Key("name", &KubeContext::Name), base::Key("cluster", &KubeContext::Cluster),
                     base::OmitEmpty("namespace", &KubeContext::Namespace),
                     base::OmitEmpty("server", &KubeContext::Server));
Json ToJSON(const KubeContext& c) { return base::EncodeFields(c, kKubeContextFields); }

constexpr auto kKubeFields =
    base::JsonFields(base::Key("configs", &Kube::Configs), base::OmitEmpty("currentContext", &Kube::CurrentContext),
                     base::Key("contexts", &Kube::Contexts), base::OmitEmpty("reason", &Kube::Reason));
Json ToJSON(const Kube& k) { return base::EncodeFields(k, kKubeFields); }

constexpr auto kToolFields =
    base::JsonFields(base::Key("name", &Tool::Name), base::Key("found", &Tool::Found),
                     base::OmitEmpty("path", &Tool::Path), base::OmitEmpty("version", &Tool::Version),
                     base::OmitEmpty("reason", &Tool::Reason));
Json ToJSON(const Tool& t) { return base::EncodeFields(t, kToolFields); }

// All but the time the state was taken at, which is written in UTC.
constexpr auto kStateFields = base::JsonFields(
    base::Key("os", &State::OS), base::Key("arch", &State::Arch), base::OmitEmpty("hostname", &State::Hostname),
    base::Key("daemon", &State::Daemon), base::Key("containers", &State::Containers),
    base::Key("compose", &State::Compose), base::Key("images", &State::Images), base::Key("kube", &State::Kube),
    base::Key("tools", &State::Tools), base::Key("ports", &State::Ports),
    base::OmitEmpty("portsReason", &State::PortsReason));

Json ToJSON(const State& s) {
  Json o = base::EncodeFields(s, kStateFields);
  o["takenAt"] = base::FormatRFC3339Nano(s.TakenAt.UTC());
  // Set by hand like takenAt and not through OmitEmpty, so a collection that took less than a
  // millisecond still shows 0.
  o["tookMs"] = s.TookMs;
  return o;
}

// A null client gives a null engine and not an adapter around nothing, so the one null check in
// collectDaemon covers both cases.
std::shared_ptr<const Engine> EngineOf(std::shared_ptr<const docker::Client> client) {
  if (!client) return nullptr;
  return std::make_shared<dockerEngine>(std::move(client));
}

// KUBECONFIG, HOME and the socket path are looked up once, at this call. A Probes object that is
// kept and used again does not see later changes to those two variables.
Probes Defaults(std::shared_ptr<const Engine> engine) {
  Probes p;
  p.engine = std::move(engine);
  p.Socket = docker::SocketPath();
  p.Listening = [](const Context& ctx) { return ports::Listening(ctx); };
  p.KubePaths = KubeconfigPaths(proc::Getenv("KUBECONFIG"), proc::Getenv("HOME"));
  p.ReadFile = [](const std::string& path) { return base::ReadFileLimit(path, kMaxKubeconfigBytes); };
  p.Tools = std::make_shared<execTools>();
  p.Now = [] { return base::Time::Now(); };
  return p;
}

// A default-constructed Probes is valid input. The clock and the file reader fall back to the real
// ones, while a missing engine, tool runner or port lister becomes a reason text.
State Collect(const Context& ctx, const Probes& p) {
  const auto now = p.Now ? p.Now : [] { return base::Time::Now(); };
  const auto read =
      p.ReadFile ? p.ReadFile : [](const std::string& path) { return base::ReadFileLimit(path, kMaxKubeconfigBytes); };
  const base::Time start = now();
  State st;
  st.OS = std::string(base::BuildOS());
  st.Arch = std::string(base::BuildArch());
  st.Hostname = base::HostName();
  st.TakenAt = start.UTC();
  // Each collector writes only its own fields; the results are read after
  // the wait, so no lock is needed.
  Daemon daemon;
  std::vector<Container> containers;
  std::vector<ComposeProject> compose;
  std::vector<std::string> images;
  Kube kube;
  std::vector<Tool> tools;
  std::vector<ports::Port> port_list;
  std::string ports_reason;
  {
    // The tasks hold references to the locals above, so the wait at the end of this block must
    // finish before any of them is read or moved.
    safego::Group group;
    group.Go(ctx, "envstate/daemon", [&](const Context& c) -> Result<> {
      // collectDaemon fills a scratch state, so nothing reaches the shared locals until it has
      // returned.
      State part;
      collectDaemon(c, p, part);
      daemon = std::move(part.Daemon);
      containers = std::move(part.Containers);
      compose = std::move(part.Compose);
      images = std::move(part.Images);
      return Ok();
    });
    // ReadKube takes no context, so once started this task reads all its files even if the
    // collection is canceled.
    group.Go(ctx, "envstate/kube", [&](const Context&) -> Result<> {
      kube = ReadKube(p.KubePaths, read);
      return Ok();
    });
    group.Go(ctx, "envstate/tools", [&](const Context& c) -> Result<> {
      tools = CollectTools(c, p.Tools.get());
      return Ok();
    });
    group.Go(ctx, "envstate/ports", [&](const Context& c) -> Result<> {
      if (!p.Listening) {
        ports_reason = "this runner cannot list ports";
        return Ok();
      }
      // A listing may come with an error. Ports that were found are kept either way, and the
      // listing's own reason is preferred to the error's message.
      auto [listing, err] = p.Listening(c);
      port_list = std::move(listing.ports);
      ports_reason = listing.reason;
      if (ports_reason.empty() && err) ports_reason = err->Message();
      return Ok();
    });
    (void)group.Wait();
  }
  st.Daemon = std::move(daemon);
  st.Containers = std::move(containers);
  st.Compose = std::move(compose);
  st.Images = std::move(images);
  st.Kube = std::move(kube);
  st.Tools = std::move(tools);
  st.Ports = std::move(port_list);
  st.PortsReason = std::move(ports_reason);
  // Elapsed time for the whole collection, not the sum of the collectors, which overlap. The cast
  // drops fractions, so 1.9 ms is stored as 1.
  st.TookMs = std::chrono::duration_cast<std::chrono::milliseconds>(now().Sub(start)).count();
  return st;
}

// A KUBECONFIG that is not blank replaces the home default completely, even when it holds only
// separators: ":" gives an empty list. The order of the pieces is kept, because ReadKube lets
// earlier files win.
std::vector<std::string> KubeconfigPaths(std::string_view kubeconfig, std::string_view home) {
  std::vector<std::string> out;
  if (!base::TrimSpace(kubeconfig).empty()) {
    for (const auto& piece : base::Split(kubeconfig, ":")) {
      std::string t = base::TrimSpace(piece);
      if (!t.empty()) out.push_back(std::move(t));
    }
    return out;
  }
  if (!home.empty()) out.push_back(base::Join(home, ".kube", "config"));
  return out;
}

// Merges the files in the order given, and the first definition of a context, a cluster or the
// current context wins. A file that cannot be used is skipped with an entry in Reason, so Reason
// can be set while contexts from other files are present.
Kube ReadKube(const std::vector<std::string>& files,
              const std::function<Result<std::string>(const std::string&)>& read) {
  Kube k;
  std::vector<std::string> problems;
  std::map<std::string, std::string> servers;
  // A sorted map, so the contexts come out by name whatever order the files list them in.
  std::map<std::string, KubeContext> contexts;
  for (const auto& file : files) {
    auto data = read(file);
    if (!data) {
      // A file that does not exist is an ordinary case, such as a machine without a kubeconfig,
      // and is passed over without a reason. Other read errors are reported.
      if (!Is(data.error(), ErrNotExist)) problems.push_back(file + ": " + data.error().Message());
      continue;
    }
    auto doc = yaml::Parse(*data);
    // All shape checks run before anything is stored, so a file is either merged or left out as a
    // whole.
    std::optional<std::string> bad;
    if (!doc) {
      bad = doc.error().Message();
    } else if (!doc->IsMap() && !doc->IsNull()) {
      // A null document gets past this check and counts as a config without contexts.
      bad = "the document is not a mapping";
    } else if (const yaml::Node* cur = doc->Find("current-context"); cur && !cur->IsNull() && !cur->IsScalar()) {
      bad = "current-context is not a text";
    } else {
      for (std::string_view key : {"contexts", "clusters"}) {
        const yaml::Node* list = doc->Find(key);
        // A missing or null list is accepted. When both lists have the wrong shape, the message
        // names clusters, the one checked last.
        if (list && !list->IsNull() && !list->IsSequence()) bad = std::string(key) + " is not a list";
      }
    }
    if (bad) {
      problems.push_back(file + ": not a kubeconfig (" + *bad + ")");
      continue;
    }
    k.Configs.push_back(file);
    const std::string current = text(doc->Find("current-context"));
    // An empty current-context does not claim the place, so a later file can still supply it.
    if (k.CurrentContext.empty() && !current.empty()) k.CurrentContext = current;
    if (const yaml::Node* cl = doc->Find("clusters"); cl && cl->IsSequence()) {
      for (const auto& c : cl->items) {
        const std::string name = text(c.Find("name"));
        const yaml::Node* body = c.Find("cluster");
        // The first entry claims the name even when it has no server, so a later file does not
        // fill the gap.
        if (!servers.contains(name)) servers[name] = body ? text(body->Find("server")) : "";
      }
    }
    if (const yaml::Node* cs = doc->Find("contexts"); cs && cs->IsSequence()) {
      for (const auto& c : cs->items) {
        const std::string name = text(c.Find("name"));
        // A repeated context is ignored as a whole; its cluster and namespace are not mixed into
        // the first definition.
        if (name.empty() || contexts.contains(name)) continue;
        const yaml::Node* body = c.Find("context");
        contexts[name] = KubeContext{.Name = name,
                                     .Cluster = body ? text(body->Find("cluster")) : "",
                                     .Namespace = body ? text(body->Find("namespace")) : "",
                                     .Server = ""};
      }
    }
  }
  // Servers are matched only after every file has been read, so a context may name a cluster from
  // a later file. With an unknown cluster the context is still listed, with Server empty.
  for (auto& [name, c] : contexts) {
    if (auto it = servers.find(c.Cluster); it != servers.end()) c.Server = it->second;
    k.Contexts.push_back(c);
  }
  k.Reason = base::Join(problems, "; ");
  return k;
}

// Returns one record for each inventory row, at the same index, whatever happens to the probes.
std::vector<Tool> CollectTools(const Context& ctx, const ToolRunner* tools) {
  const auto& inventory = ToolInventory();
  // Sized in advance so that each task can assign its own slot without a lock and without moving
  // the others.
  std::vector<Tool> out(inventory.size());
  if (!tools) {
    for (size_t i = 0; i < inventory.size(); ++i) {
      out[i] = Tool{.Name = inventory[i].Name, .Reason = "this runner cannot look for tools"};
    }
    return out;
  }
  safego::Group group;
  for (size_t i = 0; i < inventory.size(); ++i) {
    // The index is copied because the loop changes it while tasks run; the rest is held by
    // reference and outlives the wait.
    group.Go(ctx, "envstate/tool", [&, i](const Context& c) -> Result<> {
      out[i] = probeTool(c, *tools, inventory[i]);
      return Ok();
    });
  }
  (void)group.Wait();
  for (size_t i = 0; i < inventory.size(); ++i) {
    // probeTool sets the name before anything else, so a slot whose name is still empty belongs to
    // a probe that did not finish.
    if (out[i].Name.empty()) out[i] = Tool{.Name = inventory[i].Name, .Reason = "the probe of this tool failed"};
  }
  return out;
}

// The first match wins, so the order of the checks matters: a socket under /.colima/ whose path
// also contains "podman" gives colima. Everything is lowercased first, and an engine that matches
// nothing is called docker.
std::string DaemonKind(std::string_view socket, const EngineInfo& info) {
  const std::string sock = base::ToLower(socket);
  const std::string os = base::ToLower(info.OperatingSystem);
  const std::string platform = base::ToLower(info.Platform);
  if (base::Contains(sock, "orbstack") || base::Contains(os, "orbstack")) return "orbstack";
  // Tested with both kinds of separator, for Unix and Windows paths. The separators also make sure
  // that .colima is a whole directory name.
  if (base::Contains(sock, "/.colima/") || base::Contains(sock, "\\.colima\\")) return "colima";
  if (base::Contains(sock, "podman") || base::Contains(platform, "podman")) return "podman";
  if (base::Contains(sock, "/.rd/") || base::Contains(os, "rancher desktop")) return "rancher-desktop";
  if (base::Contains(os, "docker desktop") || base::Contains(platform, "docker desktop")) return "docker-desktop";
  return "docker";
}

// Keeps every container of the engine's list and adds compose data where a labelled container has
// the same name. Labelled names that the list lacks are ignored.
std::vector<Container> joinCompose(const std::vector<docker::Container>& engine, const std::vector<Labeled>& labeled) {
  std::map<std::string, const Labeled*> by_name;
  // The map points into the labelled list without copying it; of two entries with one name, the
  // first is kept.
  for (const auto& l : labeled) by_name.emplace(l.Name, &l);
  std::vector<Container> out;
  for (const auto& c : engine) {
    Container rec{.ID = c.ID, .Name = c.Name, .Image = c.Image, .State = c.State, .Ports = c.Ports};
    if (auto it = by_name.find(c.Name); it != by_name.end()) {
      rec.Compose = labelOf(*it->second, kProjectLabel);
      rec.Service = labelOf(*it->second, kServiceLabel);
    }
    out.push_back(std::move(rec));
  }
  // Running containers come first, then names in order. The sort is stable, so records equal in
  // both keep the engine's order.
  std::stable_sort(out.begin(), out.end(), [](const Container& a, const Container& b) {
    const bool ra = a.State == "running";
    const bool rb = b.State == "running";
    if (ra != rb) return ra;
    return a.Name < b.Name;
  });
  return out;
}

// Works in two passes: the labels create the projects with their directory and files, then the
// containers add the counts and services. A container alone does not create a project.
std::vector<ComposeProject> ComposeProjects(const std::vector<Container>& containers,
                                            const std::vector<Labeled>& labeled) {
  std::vector<ComposeProject> projects;
  const auto find = [&](std::string_view name) -> ComposeProject* {
    for (auto& p : projects) {
      if (p.Name == name) return &p;
    }
    return nullptr;
  };
  for (const auto& l : labeled) {
    const std::string name = labelOf(l, kProjectLabel);
    if (name.empty()) continue;
    ComposeProject* p = find(name);
    if (!p) {
      projects.push_back(ComposeProject{.Name = name});
      // push_back may move the projects, so the pointer is taken again from the vector and is not
      // kept beyond this round of the loop.
      p = &projects.back();
    }
    if (p->WorkingDir.empty()) p->WorkingDir = labelOf(l, kWorkingDirLabel);
    // The list is taken from the first container that has one. Later containers of the project do
    // not add to it, so a shared file is not repeated for each service.
    if (p->ConfigFiles.empty()) {
      for (const auto& piece : base::Split(labelOf(l, kConfigFilesLabel), ",")) {
        std::string t = base::TrimSpace(piece);
        if (!t.empty()) p->ConfigFiles.push_back(std::move(t));
      }
    }
  }
  for (const auto& c : containers) {
    if (c.Compose.empty()) continue;
    ComposeProject* p = find(c.Compose);
    // Containers joined with this same labelled list always find their project; the check covers
    // lists that do not belong together.
    if (!p) continue;
    ++p->Total;
    if (c.State == "running") ++p->Running;
    // Three containers of one service add 3 to Total but a single entry to Services.
    if (!c.Service.empty() && std::find(p->Services.begin(), p->Services.end(), c.Service) == p->Services.end()) {
      p->Services.push_back(c.Service);
    }
  }
  for (auto& p : projects) std::sort(p.Services.begin(), p.Services.end());
  std::sort(projects.begin(), projects.end(),
            [](const ComposeProject& a, const ComposeProject& b) { return a.Name < b.Name; });
  return projects;
}

// Trimming comes before the search for a line end, so blank lines at the start do not yield an
// empty result.
std::string firstLine(std::string_view text) {
  const std::string t = base::TrimSpace(text);
  const size_t nl = t.find('\n');
  return nl == std::string::npos ? t : t.substr(0, nl);
}

// Takes the leftmost match, so "tool 2.4.1 (lib 1.0)" gives 2.4.1. probeTool relies on the empty
// result to tell that no version was printed.
std::string versionIn(std::string_view output) {
  auto m = kVersionPattern->FindSubmatch(output);
  return m ? (*m)[1] : "";
}

}  // namespace qvl::envstate
