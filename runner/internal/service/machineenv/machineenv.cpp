#include "runner/internal/service/machineenv/machineenv.hpp"

#include <fcntl.h>
#include <poll.h>

#include <chrono>

#include <fmt/format.h>

#include "platform/base/beneath.hpp"
#include "platform/base/json.hpp"
#include "platform/base/lazy_regex.hpp"
#include "platform/base/text.hpp"
#include "platform/net/http.hpp"
#include "platform/proc/proc.hpp"
#include "platform/runnerkit/reply.hpp"
#include "platform/sys/shell.hpp"
#include "platform/yaml/writer.hpp"
#include "runner/internal/core/workmark/workmark.hpp"
#include "runner/internal/foundation/secretmask/secretmask.hpp"
#include "runner/internal/service/envstate/manifest.hpp"
#include "runner/internal/service/envstate/verdict.hpp"
#include "runner/internal/service/tunnelwatch/tunnelwatch.hpp"

namespace qvl::machineenv {

namespace {

using base::Json;
using namespace std::chrono_literals;

void writeJSON(net::ResponseWriter& w, int status, const Json& v) { (void)runnerkit::WriteJSONValue(w, status, v); }
using runnerkit::Refuse;

bool fresh(const net::Request& r) {
  const auto values = r.QueryValues("fresh");
  return !values.empty() && values.front() == "1";
}

constinit const base::LazyRegex kEnvName("^[A-Za-z_][A-Za-z0-9_]*$");

constexpr std::string_view kPutUsage = "expected {\"manifest\":{\xE2\x80\xA6},\"confirm\":true}";

// The answer of GET /workspaces/{id}/env.
struct envReply {
  bool Declared = false;
  envstate::Manifest Manifest{};
  std::vector<std::string> Because{};
  std::string Error{};
  std::optional<envstate::Verdict> Verdict{};
  std::string Machine{};
  base::Time TakenAt{};
};

Json toJSON(const envReply& e) {
  Json o = Json::object({{"declared", e.Declared}, {"manifest", envstate::ToJSON(e.Manifest)}});
  if (!e.Because.empty()) {
    Json a = Json::array();
    for (const auto& b : e.Because) a.push_back(b);
    o["because"] = std::move(a);
  }
  if (!e.Error.empty()) o["error"] = e.Error;
  if (e.Verdict) o["verdict"] = envstate::ToJSON(*e.Verdict);
  if (!e.Machine.empty()) o["machine"] = e.Machine;
  o["takenAt"] = e.TakenAt.IsZero() ? std::string("0001-01-01T00:00:00Z") : base::FormatRFC3339Nano(e.TakenAt.UTC());
  return o;
}

}  // namespace

Result<std::optional<std::vector<std::string>>> envWithSecrets(const std::map<std::string, std::string>& secrets) {
  if (secrets.empty()) return std::optional<std::vector<std::string>>{};
  for (const auto& [name, value] : secrets) {
    if (!kEnvName->Match(name)) {
      return Failf("secret name {} is not a valid environment variable name", base::Quote(name));
    }
  }
  // The runner's own credentials never reach the child: the base is the
  // child-process layer's environment.
  std::vector<std::string> env = proc::ChildEnv();
  for (const auto& [name, value] : secrets) env = proc::SetEnv(std::move(env), name, value);
  return std::optional<std::vector<std::string>>{std::move(env)};
}

base::Time Routes::now() const { return host_.now ? host_.now() : base::Time::Now(); }

envstate::State Routes::envSnapshot(const Context& ctx, bool want_fresh) {
  std::lock_guard lock(envState_.mu);
  if (!want_fresh && !envState_.at.IsZero() && now().Sub(envState_.at) < kSnapshotFresh) return envState_.state;
  const envstate::Probes probes = host_.probes ? host_.probes() : envstate::Defaults(nullptr);
  envState_.state = envstate::Collect(ctx, probes);
  envState_.at = now();
  return envState_.state;
}

runnerkit::Methods Routes::MachineEnv() {
  return {{"GET", [self = shared_from_this()](net::ResponseWriter& w, net::Request& r) {
             writeJSON(w, 200, envstate::ToJSON(self->envSnapshot(r.Context(), fresh(r))));
           }}};
}

runnerkit::Methods Routes::WorkspaceEnv() {
  return {{"GET", [self = shared_from_this()](net::ResponseWriter& w, net::Request& r) { self->handleWorkspaceEnv(w, r); }},
          {"PUT", [self = shared_from_this()](net::ResponseWriter& w, net::Request& r) { self->handleWorkspaceEnvPut(w, r); }}};
}

void Routes::handleWorkspaceEnv(net::ResponseWriter& w, net::Request& r) {
  auto dir = host_.wsDir(w, r);
  if (!dir) return;
  const std::string folder = std::get<0>(*dir);
  envReply reply;
  auto text = base::ReadFileBeneath(folder, envstate::kManifestPath, envstate::kMaxManifestBytes);
  envstate::Manifest manifest;
  if (!text) {
    if (!Is(text.error(), ErrNotExist)) {
      reply.Error = text.error().Message();
      return writeJSON(w, 200, toJSON(reply));
    }
    auto [proposed, because] = envstate::Propose(folder);
    manifest = std::move(proposed);
    reply.Because = std::move(because);
  } else {
    reply.Declared = true;
    auto parsed = envstate::ParseManifest(*text);
    if (!parsed) {
      reply.Error = parsed.error().Message();
      return writeJSON(w, 200, toJSON(reply));
    }
    auto resolved = envstate::Resolve(folder, *parsed);
    if (!resolved) {
      reply.Error = resolved.error().Message();
      return writeJSON(w, 200, toJSON(reply));
    }
    manifest = std::move(*resolved);
  }
  const envstate::State snap = envSnapshot(r.Context(), fresh(r));
  reply.Verdict = envstate::Check(folder, manifest, snap);
  reply.Manifest = std::move(manifest);
  reply.Machine = snap.Hostname;
  reply.TakenAt = snap.TakenAt;
  writeJSON(w, 200, toJSON(reply));
}

void Routes::handleWorkspaceEnvPut(net::ResponseWriter& w, net::Request& r) {
  auto dir = host_.wsDir(w, r);
  if (!dir) return;
  const std::string folder = std::get<0>(*dir);
  auto body = r.ReadBody(kMaxPutBody);
  if (!body) return Refuse(w, 400, "bad_request", kPutUsage);
  auto doc = base::Unmarshal(*body);
  if (!doc || !doc->is_object()) return Refuse(w, 400, "bad_request", kPutUsage);
  const Json* manifest = doc->find("manifest");
  const Json* confirm = doc->find("confirm");
  if (!manifest || manifest->is_null()) return Refuse(w, 400, "bad_request", kPutUsage);
  if (confirm && !confirm->is_null() && !confirm->is_bool()) return Refuse(w, 400, "bad_request", kPutUsage);
  if (!manifest->is_object()) {
    return Refuse(w, 400, "bad_request",
                    fmt::format("manifest is not an object: json: cannot unmarshal {} into an object",
                                manifest->type_name()));
  }
  // The object goes through the file's own reader, so its keys are the
  // file's keys and every rule of the file applies.
  auto parsed = envstate::ParseManifest(yaml::WriteBlock(*manifest));
  if (!parsed) return Refuse(w, 422, "bad_manifest", parsed.error().Message());
  const std::string text = envstate::WriteManifest(*parsed);
  if (!confirm || !confirm->as_bool()) {
    return writeJSON(w, 409,
                     Json::object({{"error", "confirm_required"},
                                   {"message",
                                    "this would write .quorvel/env.yaml in the project; send confirm:true to write it"},
                                   {"path", std::string(envstate::kManifestPath)},
                                   {"text", text}}));
  }
  // Made beneath the project folder, never through a link out of it.
  auto quorvel = base::MkdirAllBeneath(folder, ".quorvel", 0755);
  if (!quorvel) return Refuse(w, 500, "write_failed", quorvel.error().Message());
  if (auto written = base::WriteFileAt(quorvel->get(), "env.yaml", text, 0644); !written) {
    return Refuse(w, 500, "write_failed", written.error().Message());
  }
  writeJSON(w, 200, Json::object({{"written", std::string(envstate::kManifestPath)}, {"text", text}}));
}

runnerkit::Methods Routes::Exec() {
  return {{"POST", [self = shared_from_this()](net::ResponseWriter& w, net::Request& r) { self->handleExec(w, r); }}};
}

void Routes::handleExec(net::ResponseWriter& w, net::Request& r) {
  auto dir = host_.wsDir(w, r);
  if (!dir) return;
  const std::string folder = std::get<0>(*dir);
  auto body = runnerkit::DecodeJSONValue(r);
  if (runnerkit::WriteTooLarge(w, body)) return;
  std::string cmd;
  std::map<std::string, std::string> secrets;
  bool readable = body && body->is_object();
  if (readable) {
    if (const Json* c = body->find("cmd"); c && !c->is_null()) {
      readable = c->is_string();
      if (readable) cmd = c->as_string();
    }
    if (const Json* s = body->find("secrets"); readable && s && !s->is_null()) {
      readable = s->is_object();
      if (readable) {
        for (const auto& [k, v] : s->as_object()) {
          if (!v.is_string()) {
            readable = false;
            break;
          }
          secrets[k] = v.as_string();
        }
      }
    }
  }
  if (!readable || base::TrimSpace(cmd).empty()) return Refuse(w, 400, "bad_request", "cmd is required");
  auto env = envWithSecrets(secrets);
  if (!env) return Refuse(w, 400, "bad_request", env.error().Message());
  std::vector<std::string> base_env = env->value_or(std::vector<std::string>{});
  if (host_.worldEnv) base_env = host_.worldEnv(folder, std::move(base_env));
  runnerkit::BusyJob job(host_.busy);

  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(200);
  bool client_gone = !w.Flush();

  auto [ctx, cancel] = WithTimeout(r.Context(), host_.execDeadline);
  // The shell ends with the request's thread, what it started does not:
  // that carries the mark by which the next runner ends it.
  proc::Command command{.argv = {sys::shell::defaultShell(), "-lc", cmd}, .dir = folder};
  command.env = workmark::Carry(base_env.empty() ? proc::ChildEnv() : std::move(base_env));
  int code = -1;
  // What the command leaves running in the background ends with it.
  auto child = proc::Start(ctx, command, proc::ReadToItsEnd());
  if (!child) {
    if (!client_gone) (void)w.Write(fmt::format("exec: {}\n", child.error().Message()));
  } else {
    // Set once the person pressed stop while the command ran.
    bool halted = false;
    const auto send = [&](std::string_view data) {
      if (client_gone || halted) return;
      if (!w.Write(data) || !w.Flush()) {
        client_gone = true;
        cancel();  // nobody reads on: the command is ended
      }
    };
    // The output passes the secret mask a line at a time: a line is held
    // until its end, or until the command pauses or the line grows past
    // kMaskHold, so a secret is seen whole and a prompt still shows.
    std::string pending;
    const auto pass = [&](bool all) {
      size_t cut = pending.size();
      if (!all) {
        const size_t nl = pending.rfind('\n');
        if (nl != std::string::npos) {
          cut = nl + 1;
        } else if (pending.size() < kMaskHold) {
          return;
        }
      }
      if (cut == 0) return;
      send(secretmask::Mask(std::string_view(pending).substr(0, cut)).text);
      pending.erase(0, cut);
    };
    std::optional<std::chrono::steady_clock::time_point> ended;
    std::optional<proc::ExitStatus> status;
    const int fd = child->StdoutFd();
    while (true) {
      // A command that was running when the person pressed stop is ended
      // with the rest of the agents' work, and nothing it prints after the
      // stop reaches its caller.
      if (!halted && !status && host_.stopped && host_.stopped()) {
        pass(true);
        send("exec: the person pressed stop, so the command was ended\n");
        halted = true;
        cancel();
      }
      if (!status) {
        auto st = child->TryWait();
        if (st && *st) {
          status = **st;
          ended = std::chrono::steady_clock::now();
        } else if (!st) {
          break;
        }
      }
      if (ended && std::chrono::steady_clock::now() - *ended > kExecDrain) break;
      pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
      if (::poll(&p, 1, 100) <= 0) {
        pass(true);
        continue;
      }
      auto chunk = child->ReadStdout(64 * 1024);
      if (!chunk) break;  // the end of the output
      pending += *chunk;
      pass(false);
    }
    pass(true);
    if (!status) {
      auto st = child->Wait();
      if (st) status = *st;
    }
    if (status) code = status->term_signal == 0 ? status->exit_code : -1;
  }
  cancel();
  if (!client_gone) {
    (void)w.Write(fmt::format("\n[exit {}]\n", code));
    (void)w.Flush();
  }
}

runnerkit::Methods Routes::Check() {
  return {{"GET", [self = shared_from_this()](net::ResponseWriter& w, net::Request&) {
             const machinecheck::EngineLookup engine =
                 self->host_.engine ? self->host_.engine() : machinecheck::EngineLookup{.name = "llama-server", .status = "absent"};
             writeJSON(w, 200, machinecheck::ToJSON(machinecheck::Check(engine, self->host_.checks)));
           }}};
}

runnerkit::Methods Routes::InstallCommandLineTools() {
  return {{"POST", [self = shared_from_this()](net::ResponseWriter& w, net::Request& r) {
             auto got = machinecheck::InstallCommandLineTools(r.Context(), self->host_.checks);
             if (const auto* ok = std::get_if<machinecheck::InstallResult>(&got)) {
               return writeJSON(w, 200, machinecheck::ToJSON(*ok));
             }
             const auto& e = std::get<machinecheck::InstallError>(got);
             Refuse(w, e.Code == "not_macos" ? 409 : 502, e.Code, e.Message);
           }}};
}

runnerkit::Methods Routes::Tunnel() {
  return {{"GET", [self = shared_from_this()](net::ResponseWriter& w, net::Request&) {
             const std::string dir = self->host_.tunnelDir ? self->host_.tunnelDir() : tunnelwatch::Dir();
             writeJSON(w, 200, tunnelwatch::ToJSON(tunnelwatch::Read(dir, self->now())));
           }}};
}

runnerkit::Methods Routes::TunnelHeal() {
  return {{"POST", [self = shared_from_this()](net::ResponseWriter& w, net::Request& r) {
             auto body = runnerkit::DecodeJSONValue(r);
             if (runnerkit::WriteTooLarge(w, body)) return;
             const Json* confirm = body && body->is_object() ? body->find("confirm") : nullptr;
             if (!confirm || !confirm->is_string() || confirm->as_string() != "heal") {
               return Refuse(w, 400, "confirmation_required", R"(confirm the heal with {"confirm":"heal"})");
             }
             const std::string dir = self->host_.tunnelDir ? self->host_.tunnelDir() : tunnelwatch::Dir();
             if (auto asked = tunnelwatch::Ask(dir, self->now()); !asked) {
               return Refuse(w, 409, Is(asked.error(), tunnelwatch::ErrNoWatch) ? "no_tunnel_watch" : "heal_refused",
                               asked.error().Message());
             }
             writeJSON(w, 202,
                       Json::object({{"asked", true},
                                     {"line", "asked the tunnel watch to look now; it restarts the tunnel within "
                                              "seconds if it is unwell"}}));
           }}};
}

}  // namespace qvl::machineenv
