/*
 * Gives features their view of the runner and mounts them on its router. A host answers what needs
 * no HTTP through its own machine (git, background tasks, control-plane calls) and passes guards
 * and workspace questions to a `Server`, which for the real runner is an adapter over the
 * workspace server. `Mount` settles the ports first, then makes and keeps the host, then builds
 * the features and registers their routes. Control-plane calls run down one chain, `laneCloud`,
 * `cloudCall`, `CloudDo`, `SendControl`, and the credential is resolved anew in `CloudDo`. Kept
 * objects and mounted hosts are two process-wide lists under one mutex.
 */
#include "runner/internal/features/featurehost/featurehost.hpp"
#include "runner/internal/features/featurehost/chatsport.hpp"
#include "runner/internal/features/featurehost/homeports.hpp"

#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>

#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/base/log.hpp"
#include "platform/base/text.hpp"
#include "platform/homedir/homedir.hpp"
#include "platform/net/client.hpp"
#include "platform/net/http.hpp"
#include "platform/net/keep_body.hpp"
#include "platform/net/mux.hpp"
#include "platform/proc/proc.hpp"
#include "platform/runnerkit/reply.hpp"
#include "runner/internal/git/gitrun/gitrun.hpp"
#include "runner/internal/foundation/egress/egress.hpp"
#include "platform/qvlauth/qvlauth.hpp"
#include "platform/sys/toolpath.hpp"
#include "runner/internal/workspaces/workspace/manager.hpp"
#include "runner/internal/workspaces/workspace/routedir.hpp"
#include "platform/safego/safego.hpp"
#include "runner/internal/server/server/server.hpp"
#include "runner/internal/foundation/zones/zones.hpp"

namespace qvl::featurehost {

namespace {

// Handed to gitOut with each git command, beside the caller's Context.
constexpr auto kGitTimeout = std::chrono::seconds(30);

// ---- the features' background tasks ----

// The background tasks a machine started for its features, run by the
// runner's panic-safe starter: whatever escapes a task is caught and
// reported so one feature's fault never ends the runner, and an error other
// than cancellation or an expired deadline is logged. Each task ends when
// its own Context ends or when the tasks are stopped; stopping waits for
// all of them, so none outlives the machine that started it.
class Tasks {
 public:
  // The lifetime starts from the background Context and not from a caller's, so only `Stop` ends
  // it.
  Tasks() {
    auto [life, stop] = WithCancel(Context::Background());
    life_ = life;
    stop_ = std::move(stop);
  }
  ~Tasks() { Stop(); }
  Tasks(const Tasks&) = delete;
  Tasks& operator=(const Tasks&) = delete;

  // A task must end with either of two Contexts. Its own is derived from `ctx`, and a callback on
  // `life_` cancels it too: a caller that goes away ends one task, while `Stop` ends them all.
  void Go(const Context& ctx, std::string name, runnerkit::Task fn) {
    auto [task_ctx, end_task] = WithCancel(ctx);
    // The step owns the registration, so it is dropped with the step even
    // when the task throws.
    auto with_machine = std::make_shared<qvl::Registration>(life_.OnDone(end_task));
    // Releases the task's Context from its parent once the step is gone.
    struct Ending {
      explicit Ending(std::function<void()> f) : end(std::move(f)) {}
      // Not copyable, because the destructor of a copy would cancel the task's Context while the
      // task still runs.
      Ending(const Ending&) = delete;
      Ending& operator=(const Ending&) = delete;
      ~Ending() { end(); }
      std::function<void()> end;
    };
    // Held through a shared pointer, like the registration, so that copies of the step share one
    // Ending and the Context is released with the last of them.
    auto ending = std::make_shared<Ending>(end_task);
    // Copied before `name` is moved into the group, since the step needs the name as well.
    std::string label = name;
    group_.Go(task_ctx, std::move(name),
              [fn = std::move(fn), with_machine, ending, label](const Context& c) -> Result<> {
                Result<> r = fn(c);
                safego::LogResult(label, r);
                return r;
              });
  }

  // Ends every task's Context and waits for the tasks. Safe to call again.
  void Stop() {
    // Cancel first, then wait; the other way round the wait would last until each task finished of
    // its own accord. The group's result can be dropped because each step has already logged what
    // its task returned. A task must not call this itself, or it would wait for its own end.
    stop_();
    (void)group_.Wait();
  }

 private:
  Context life_;
  std::function<void()> stop_;
  safego::Group group_;
};

// ---- git ----

Result<std::string> runGit(const Context& ctx, std::string_view folder, std::vector<std::string> args) {
  gitrun::Text out = gitrun::gitOut(ctx, folder, kGitTimeout, args);
  // On failure only the error is returned; text the command may have produced is dropped.
  if (!out) return Fail(std::move(*out.error));
  return std::move(out.text);
}

// ---- the adapters ----

class CloudImpl final : public runnerkit::Cloud {
 public:
  Result<runnerkit::CloudReply> Do(const Context& ctx, std::string_view method, std::string_view path,
                                   const runnerkit::CloudBody& body, const net::Header* headers) override {
    return CloudDo(ctx, method, path, body, headers);
  }
  Result<> Linked() override {
    // Looks at the credential alone and sends nothing, so success does not mean that the control
    // plane would accept it.
    auto cred = LinkedCredential();
    if (!cred) return Fail(cred.error());
    return Ok();
  }
};

class MachineImpl final : public runnerkit::Machine {
 public:
  runnerkit::Cloud& Cloud() override { return cloud_; }

  std::string DataDir(std::string_view name) override {
    // Without a home folder the path starts at ".", so it then depends on the process's working
    // folder.
    auto home = base::UserHomeDir();
    return homedir::Dir(home ? *home : std::string("."), name);
  }

  Result<std::string> Git(const Context& ctx, std::string_view folder, std::vector<std::string> args) override {
    return runGit(ctx, folder, std::move(args));
  }

  void Go(const Context& ctx, std::string name, runnerkit::Task fn) override {
    tasks_.Go(ctx, std::move(name), std::move(fn));
  }

  // Ends the tasks started through Go and waits for them.
  void StopTasks() { tasks_.Stop(); }

  base::Logger Log(std::string_view module) override {
    return base::Logger().With({base::Attr("module", std::string(module))});
  }

  bool MayLeave(runnerkit::DataKind kind, std::string_view folder) override {
    return featurehost::MayLeave(kind, folder);
  }

  std::string RealPath(std::string_view path) override { return workspace::physicalDir(path); }

  std::string Tool(std::string_view name) override { return sys::toolpath::Find({std::string(name)}); }

 private:
  CloudImpl cloud_;
  // Last: the tasks end before anything they may use through the machine.
  Tasks tasks_;
};

class HostImpl final : public runnerkit::Host {
 public:
  explicit HostImpl(Server& srv) : srv_(srv) {}

  runnerkit::Cloud& Cloud() override { return machine_.Cloud(); }
  std::string DataDir(std::string_view name) override { return machine_.DataDir(name); }
  Result<std::string> Git(const Context& ctx, std::string_view folder, std::vector<std::string> args) override {
    return machine_.Git(ctx, folder, std::move(args));
  }
  void Go(const Context& ctx, std::string name, runnerkit::Task fn) override {
    machine_.Go(ctx, std::move(name), std::move(fn));
  }
  runnerkit::Handler Guard(runnerkit::Methods methods) override { return srv_.Guard(std::move(methods)); }
  base::Logger Log(std::string_view module) override { return machine_.Log(module); }
  bool MayLeave(runnerkit::DataKind kind, std::string_view folder) override {
    return machine_.MayLeave(kind, folder);
  }
  std::string RealPath(std::string_view path) override { return machine_.RealPath(path); }
  std::string Tool(std::string_view name) override { return machine_.Tool(name); }
  std::optional<std::string> Workspace(net::ResponseWriter& w, std::string_view id) override {
    return srv_.Workspace(w, id);
  }
  std::optional<std::string> WorkspaceDir(net::ResponseWriter& w, net::Request& r) override {
    return srv_.WorkspaceDir(w, r);
  }
  std::string WorkspacesRoot() override { return srv_.WorkspacesRoot(); }

  // Not part of the `Host` interface, which is why the list of mounted hosts holds HostImpl
  // pointers.
  void StopTasks() { machine_.StopTasks(); }

 private:
  Server& srv_;
  MachineImpl machine_;
};

// The runner's workspace server seen as the feature host's `Server`.
class WorkspaceServer final : public Server {
 public:
  explicit WorkspaceServer(server::Server& srv) : srv_(srv) {}

  // The server's own ports: the stored chats.
  AnyPort Port(std::string_view name) override {
    // Makes a new port for each ask. The key tags it with the type ChatsPort, which `Mount`
    // compares with the type in the feature's registration.
    if (name == kChatsPortName) return AnyPort::Of(PortKey<ChatsPort>{kChatsPortName}, NewChatsPort());
    return {};
  }

  runnerkit::Handler Guard(runnerkit::Methods methods) override { return srv_.guard(std::move(methods)); }

  std::optional<std::string> Workspace(net::ResponseWriter& w, std::string_view id) override {
    // The empty id is answered here with the manager's root and never reaches routePhysicalDir.
    if (id.empty()) return srv_.manager().Root;
    return workspace::routePhysicalDir(w, srv_.manager(), id);
  }

  std::optional<std::string> WorkspaceDir(net::ResponseWriter& w, net::Request& r) override {
    auto got = srv_.wsDir(w, r);
    if (!got) return std::nullopt;
    return std::get<0>(*got);
  }

  std::string WorkspacesRoot() override { return srv_.manager().Root; }

 private:
  server::Server& srv_;
};

// What Mount made lives as long as the process: routes hold references to
// the host and the ports, and nothing is ever unmounted.
std::mutex g_keep_mu;
std::vector<std::shared_ptr<void>>& keepAlive() {
  // Allocated once and never deleted, so no destructor runs at process exit while another thread
  // may still be using a route.
  static auto* kept = new std::vector<std::shared_ptr<void>>();
  return *kept;
}
// A shared_ptr<void> still destroys its object as the type it was made with, so hosts, options and
// adapters can share one list.
void keep(std::shared_ptr<void> p) {
  std::lock_guard lock(g_keep_mu);
  keepAlive().push_back(std::move(p));
}

// The hosts Mount made, whose tasks the serving entry stops on its way out.
std::vector<std::shared_ptr<HostImpl>>& mountedHosts() {
  // Read and changed only with `g_keep_mu` held; left undeleted like the list above, since
  // destroying a host would wait for its tasks.
  static auto* hosts = new std::vector<std::shared_ptr<HostImpl>>();
  return *hosts;
}
}  // namespace

// ---- egress ----

bool MayLeave(std::string_view kind, std::string_view folder) {
  const std::string zone = zones::For(folder);
  const std::string mode = zones::Mode();
  // Only an outright allow counts as yes, so any other verdict keeps the data on the machine.
  return egress::Judge(kind, zone, mode) == egress::kAllow;
}

// ---- control-plane calls ----

std::string ControlBase() { return qvlauth::ControlURL(); }

Result<std::vector<std::pair<std::string, std::string>>> LinkedCredential() {
  // An error from ResolveWith is not passed on: callers see ErrNotLinked whether nothing was found
  // or the bearer is missing, and need to test for just that one.
  auto cred = qvlauth::ResolveWith({"QUORVEL_LLM_KEY", "ANTHROPIC_API_KEY"}, "", Error(runnerkit::ErrNotLinked));
  // A model key alone pays for models but says nobody is asking: the
  // control plane refuses it, so it is no link.
  if (!cred || cred->Bearer.empty()) return Fail(Error(runnerkit::ErrNotLinked));
  return cred->Headers();
}

Result<runnerkit::CloudReply> SendControl(const Context& ctx, std::string_view base,
                                          const std::vector<std::pair<std::string, std::string>>& auth,
                                          std::string_view method, std::string_view path,
                                          const runnerkit::CloudBody& body, const net::Header* headers) {
  net::ClientRequest req;
  req.method = std::string(method);
  // A plain join, so `base` must not end in "/" and `path` must begin with one.
  req.url = std::string(base) + std::string(path);
  // Kept apart from the body's length: an empty byte body is still a body and gets the
  // Content-Type.
  bool has_body = false;
  switch (body.kind) {
    case runnerkit::CloudBody::Kind::kNone:
      break;
    case runnerkit::CloudBody::Kind::kBytes:
      req.body = body.bytes;
      has_body = true;
      break;
    case runnerkit::CloudBody::Kind::kJSON: {
      auto encoded = base::MarshalChecked(body.json);
      // A value that cannot be encoded ends the call here, before anything is sent.
      if (!encoded) return Fail(Wrap(encoded.error(), "encode body"));
      req.body = std::move(*encoded);
      has_body = true;
      break;
    }
  }
  // The order of the three steps decides who wins, since a later Set replaces an earlier one:
  // first this default, then the credential, then the caller's headers. A caller that gives its
  // own Content-Type therefore overrides JSON.
  if (has_body) req.header.Set("Content-Type", "application/json");
  for (const auto& [name, value] : auth) req.header.Set(name, value);
  if (headers) {
    for (const auto& [name, values] : *headers) {
      // Only the first value of a name is sent, so {"a", "b"} goes out as "a". A name with no
      // values is skipped, as front() on an empty list is undefined.
      if (!values.empty()) req.header.Set(name, values.front());
    }
  }
  req.timeout = kCloudTimeout;
  std::string kept;
  // The callback fills `kept` while the exchange runs, so `kept` has to live until `Do` returns. A
  // 9 MiB reply comes back as 8 MiB with nothing in the result to say it was cut, so a parser may
  // then fail on it.
  req.on_body = net::KeepUpTo(kept, kCloudReplyLimit);
  net::Client client;
  auto resp = client.Do(ctx, req);
  if (!resp) return Fail(resp.error());
  return runnerkit::CloudReply{.status = resp->status, .body = std::move(kept)};
}

Result<runnerkit::CloudReply> CloudDo(const Context& ctx, std::string_view method, std::string_view path,
                                      const runnerkit::CloudBody& body, const net::Header* headers) {
  auto auth = LinkedCredential();
  if (!auth) return Fail(auth.error());
  return SendControl(ctx, ControlBase(), *auth, method, path, body, headers);
}

Result<runnerkit::CloudReply> cloudCall(const Context& ctx, std::string_view method, std::string_view path,
                                        const runnerkit::CloudBody& body) {
  // Lives on the stack and is passed by pointer, which is enough because the call is finished
  // before this function returns.
  net::Header h;
  h.Set("X-QVL-Agent", "qvl-tasks");
  return CloudDo(ctx, method, path, body, &h);
}

Result<std::pair<int, std::string>> laneCloud(const Context& ctx, std::string_view method, std::string_view path,
                                              const base::Json* body) {
  // A null pointer means no body, while a pointer to a JSON null is still a body and is sent as
  // the text null.
  auto reply = cloudCall(ctx, method, path, body != nullptr ? runnerkit::CloudBody::JSON(*body) : runnerkit::CloudBody{});
  if (!reply) return Fail(reply.error());
  return std::pair{reply->status, std::move(reply->body)};
}

// ---- the adapters' makers ----

std::shared_ptr<runnerkit::Host> NewHost(Server& srv) { return std::make_shared<HostImpl>(srv); }

std::shared_ptr<runnerkit::Machine> NewMachine() { return std::make_shared<MachineImpl>(); }

std::shared_ptr<runnerkit::Cloud> NewCloud() { return std::make_shared<CloudImpl>(); }

std::shared_ptr<Server> ServerOf(server::Server& srv) { return std::make_shared<WorkspaceServer>(srv); }

// ---- mounting ----

Result<> Mount(net::Mux& mux, Server& srv, Options opts) {
  // One copy of the table serves both loops, so the features made below are the ones whose ports
  // were checked here.
  const std::vector<Registration> table = Registered();
  for (const Registration& row : table) {
    for (const PortId& port : row.Ports) {
      // A port given in `opts` wins over the server's. When two features list "Chats", the first
      // gets it from `srv` and the second finds the same object stored in `opts`.
      AnyPort held = opts.Ports.Find(port.Name());
      if (!held) {
        held = srv.Port(port.Name());
        opts.Ports.Put(port.Name(), held);
      }
      // A port of another type would read as missing; say so instead.
      if (held && !held.Holds(port.Type())) {
        // Ports are checked for the whole table before any route is registered, so this failure
        // leaves the router as it was.
        return Failf("feature {}: port {} is not of the type of its key", row.Name, port.Name());
      }
    }
  }

  auto host = std::make_shared<HostImpl>(srv);
  // Kept before any feature sees it: a later failure returns with earlier routes still on the
  // router, and those refer to this host.
  keep(host);
  {
    std::lock_guard lock(g_keep_mu);
    // Listed before the features are made, so StopMountedTasks also reaches tasks started by a
    // mount that fails halfway.
    mountedHosts().push_back(host);
  }
  // Needs the host, so it cannot run with the other ports above, and it must come before the
  // makers read `opts`.
  FillHomePorts(opts, *host);
  // The copy is taken once the ports are filled in, and keeps them alive after the local `opts` is
  // gone.
  keep(std::make_shared<Options>(opts));
  for (const Registration& row : table) {
    runnerkit::Feature feature = row.Make(opts);
    if (feature.Name != row.Name) {
      return Failf("feature {}: its maker made a feature named {}", row.Name, base::Quote(feature.Name));
    }
    // A feature may have no routes; it is still made and its name checked.
    if (!feature.Routes) continue;
    if (auto r = feature.Routes(mux, *host); !r) return r;
  }
  return Ok();
}

Result<> Mount(net::Mux& mux, server::Server& srv, Options opts) {
  auto adapter = ServerOf(srv);
  // The host stores a plain reference to the adapter, which would dangle after this function
  // returned if nothing kept it.
  keep(adapter);
  return Mount(mux, *adapter, std::move(opts));
}

void StopMountedTasks() {
  std::vector<std::shared_ptr<HostImpl>> hosts;
  {
    std::lock_guard lock(g_keep_mu);
    // The list is copied under the lock and the hosts are stopped outside it, because stopping
    // waits for tasks and would block anyone who needs the mutex. Hosts stay listed; a second call
    // finds their tasks already ended.
    hosts = mountedHosts();
  }
  for (auto& h : hosts) h->StopTasks();
}

}  // namespace qvl::featurehost
