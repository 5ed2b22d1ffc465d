#include "runner/internal/cli/onboard/node.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <ostream>
#include <thread>

#include <fmt/format.h>

#include "platform/base/context.hpp"
#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/base/scoped_temp_dir.hpp"
#include "platform/base/text.hpp"
#include "platform/net/server.hpp"
#include "platform/proc/proc.hpp"
#include "platform/term/term.hpp"
#include "runner/internal/cli/onboard/onboard.hpp"
#include "runner/internal/cli/stopinstall/install.hpp"

namespace qvl::onboard {
namespace {

constexpr std::string_view kLabel = "node       ";

std::string FreeLoopback() {
  auto ln = net::Listen("127.0.0.1:0");
  if (!ln) return "";
  return fmt::format("127.0.0.1:{}", ln->Port());  // closed when `ln` goes
}

// A value for a unit file: quoted, with the characters systemd reads
// specially (backslash, quote, and "%" of its specifiers) escaped.
Result<std::string> UnitQuote(std::string_view v) {
  std::string out = "\"";
  for (char c : v) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return Fail(Error(fmt::format("{} holds a control character, which a unit file cannot carry", base::Quote(v))));
    }
    if (c == '\\' || c == '"') out.push_back('\\');
    if (c == '%') out.push_back('%');
    out.push_back(c);
  }
  return out + "\"";
}

Result<std::string> Pair(const NodeOptions& o, const std::string& runner, const std::string& identity) {
  std::vector<std::string> argv = {runner, "node", "--pair", o.Code};
  if (!o.Name.empty()) argv.insert(argv.end(), {"--name", o.Name});
  if (!o.Control.empty()) argv.insert(argv.end(), {"--control", o.Control});
  if (o.Takeover) argv.emplace_back("--takeover");
  if (const std::string listen = FreeLoopback(); !listen.empty()) argv.insert(argv.end(), {"--listen", listen});
  const std::string before = PairedDevice(identity);

  // The child's standard error goes to a file of its own, read back for the
  // last 4096 bytes: no reader thread, and nothing it says is lost.
  auto tmp = base::ScopedTempDir::Make("qvl-pair-");
  if (!tmp) return Fail(tmp.error());
  const std::string log = tmp->path() + "/stderr";
  const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(Error(fmt::format("open {}: failed", log)));
  proc::StartOptions opts;
  opts.stderr_fd = fd;
  auto child = proc::Start(Context::Background(), proc::Command{.argv = argv}, opts);
  ::close(fd);
  auto tail = [&] {
    TailBuffer t;
    t.Write(base::ReadFile(log).value_or(""));
    return t.Text();
  };
  if (!child) return Fail(child.error());
  // The pairing run is temporary: it ends here whatever happens, and the
  // service is what keeps the node running.
  auto end_child = [&] {
    (void)child->Kill();
    (void)child->Wait();
  };
  const auto until = std::chrono::steady_clock::now() + o.PairWait;
  while (std::chrono::steady_clock::now() < until) {
    const std::string now = PairedDevice(identity);
    if (!now.empty() && now != before) {
      (void)base::Remove(base::Dir(identity) + "/node-identity.json");
      end_child();
      return now;
    }
    if (auto ended = child->TryWait(); ended && ended->has_value()) {
      end_child();
      return Fail(Error("the engine exited before pairing finished:\n" + tail()));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  end_child();
  return Fail(Error(fmt::format("no credentials after {}; the engine said:\n{}", base::FormatDuration(o.PairWait),
                                tail())));
}

Result<std::string> InstallSystemdUnit(const NodeOptions& o, const std::string& runner) {
  auto unit = NodeUnit(runner, o.Home, o.PathEnv, o.Name, o.Control);
  if (!unit) return Fail(unit.error());
  const std::string dir = o.UnitDir.empty() ? o.Home + "/.config/systemd/user" : o.UnitDir;
  if (auto r = base::MkdirAll(dir, 0755); !r) return Fail(r.error());
  if (auto r = base::WriteFileAtomic(dir + "/" + std::string(kNodeUnit), *unit, 0644); !r) return Fail(r.error());
  (void)base::MkdirAll(o.Home + "/.quorvel", 0700);
  const std::vector<std::vector<std::string>> steps = {
      {"systemctl", "--user", "daemon-reload"},
      {"systemctl", "--user", "enable", std::string(kNodeUnit)},
      // A restart, not a start: a second onboarding brings up the new unit.
      {"systemctl", "--user", "restart", std::string(kNodeUnit)},
  };
  for (const auto& argv : steps) {
    auto [output, r] = o.Run(argv);
    if (!r) return Fail(Error(fmt::format("{}: {}: {}", base::Join(argv, " "), r.error().Message(), output)));
  }
  return std::string("a systemd user unit (quorvel-node.service — starts with this user's session; "
                     "`loginctl enable-linger` keeps it up without one)");
}

Result<std::string> InstallLaunchAgent(const NodeOptions& o, const std::string& runner) {
  const std::string dir = o.UnitDir.empty() ? o.Home + "/Library/LaunchAgents" : o.UnitDir;
  if (auto r = base::MkdirAll(dir, 0755); !r) return Fail(r.error());
  const std::string plist = dir + "/com.quorvel.node.plist";
  if (auto r = base::WriteFileAtomic(plist, LaunchAgentPlist(runner, o.Home, o.PathEnv, o.Name, o.Control), 0644);
      !r) {
    return Fail(r.error());
  }
  const std::string domain = fmt::format("gui/{}", o.UID);
  (void)o.Run({"launchctl", "bootout", domain, plist});  // stops an earlier copy; its failure is no failure
  if (auto [out, r] = o.Run({"launchctl", "bootstrap", domain, plist}); !r) {
    if (auto [out2, r2] = o.Run({"launchctl", "load", "-w", plist}); !r2) {
      return Fail(Wrap(r2.error(), "launchctl"));
    }
  }
  return std::string("a LaunchAgent (com.quorvel.node — survives reboots of this user session)");
}

Result<std::string> InstallService(const NodeOptions& o, const std::string& runner) {
  if (o.Platform == "linux") return InstallSystemdUnit(o, runner);
  if (o.Platform == "darwin") return InstallLaunchAgent(o, runner);
  return Fail(Error("the node service needs systemd or launchd and is not available on this system"));
}

}  // namespace

void TailBuffer::Write(std::string_view s) {
  buf_.append(s);
  if (buf_.size() > limit_) buf_.erase(0, buf_.size() - limit_);
}

std::string TailBuffer::Text() const {
  std::string t = base::TrimSpace(buf_);
  return t.empty() ? "(nothing on stderr)" : t;
}

std::string PairedDevice(const std::string& path) {
  auto data = base::ReadFileLimit(path, size_t{1} << 20);
  if (!data) return "";
  auto doc = base::Unmarshal(*data);
  if (!doc || !doc->is_object()) return "";
  const std::string id = (*doc)["deviceId"].as_string();
  if (id.empty()) return "";
  if ((*doc)["deviceToken"].as_string().empty() && (*doc)["token"].as_string().empty()) return "";
  return id;
}

Result<std::string> FindNodeRunner(std::string_view home) {
  for (const char* name : {"qvl-runner", "qvl-node"}) {
    if (auto p = proc::LookPath(name)) return *p;
  }
  for (const std::string& p : {std::string("/Applications/Quorvel.app/Contents/MacOS/qvl-runner"),
                              std::string(home) + "/.local/bin/qvl-node"}) {
    if (base::Exists(p)) return p;
  }
  return Fail(Error(fmt::format("neither qvl-runner nor qvl-node is on this machine; install first:\n  {}",
                                kInstallCommand)));
}

Result<std::string> NodeUnit(std::string_view runner, std::string_view home, std::string_view path_env,
                             std::string_view name, std::string_view control) {
  auto q = [](std::string_view v) { return UnitQuote(v); };
  auto exe = q(runner);
  auto h = q(fmt::format("HOME={}", home));
  auto p = q(fmt::format("PATH={}", path_env));
  if (!exe || !h || !p) return Fail((!exe ? exe : !h ? h : p).error());
  std::string u =
      "[Unit]\n"
      "Description=Quorvel node: this machine as a compute of the control plane\n"
      "After=network-online.target\n"
      "\n"
      "[Service]\n"
      "ExecStart=" + *exe + " node\n"
      "Environment=" + *h + "\n"
      "Environment=" + *p + "\n";
  if (!name.empty()) {
    auto n = q(fmt::format("QUORVEL_NODE_NAME={}", name));
    if (!n) return Fail(n.error());
    u += "Environment=" + *n + "\n";
  }
  if (!control.empty()) {
    auto c = q(fmt::format("QUORVEL_CONTROL_URL={}", control));
    if (!c) return Fail(c.error());
    u += "Environment=" + *c + "\n";
  }
  const std::string log = std::string(home) + "/.quorvel/node.log";
  for (char c : log) {
    if (static_cast<unsigned char>(c) < 0x20 || c == ' ' || c == '%') {
      return Fail(Error(fmt::format("{} cannot be a log path in a unit file", base::Quote(log))));
    }
  }
  u += "Restart=always\n"
       "RestartSec=2\n"
       "StandardOutput=append:" + log + "\n"
       "StandardError=append:" + log + "\n"
       "\n"
       "[Install]\n"
       "WantedBy=default.target\n";
  return u;
}

std::string LaunchAgentPlist(std::string_view runner, std::string_view home, std::string_view path_env,
                             std::string_view name, std::string_view control) {
  // The same escaping as the stop switch's property list.
  auto str = [](std::string_view v) { return "<string>" + stopinstall::XMLText(v) + "</string>"; };
  const std::string log = std::string(home) + "/.quorvel/node.log";
  std::string p =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n"
      "  <dict>\n"
      "    <key>Label</key>" + str("com.quorvel.node") + "\n"
      "    <key>ProgramArguments</key>\n"
      "    <array>" + str(runner) + str("node") + "</array>\n"
      "    <key>RunAtLoad</key><true/>\n"
      "    <key>KeepAlive</key><true/>\n"
      "    <key>EnvironmentVariables</key>\n"
      "    <dict>\n"
      "      <key>HOME</key>" + str(home) + "\n"
      "      <key>PATH</key>" + str(path_env) + "\n";
  if (!name.empty()) p += "      <key>QUORVEL_NODE_NAME</key>" + str(name) + "\n";
  if (!control.empty()) p += "      <key>QUORVEL_CONTROL_URL</key>" + str(control) + "\n";
  p += "    </dict>\n"
       "    <key>StandardOutPath</key>" + str(log) + "\n"
       "    <key>StandardErrorPath</key>" + str(log) + "\n"
       "  </dict>\n"
       "</plist>\n";
  return p;
}

NodeOptions NodeOptions::ForMachine(std::string code, std::string name, std::string control, bool takeover) {
  NodeOptions o;
  o.Code = std::move(code);
  o.Name = std::move(name);
  o.Control = std::move(control);
  o.Takeover = takeover;
  auto home = base::UserHomeDir();
  o.Home = home ? *home : std::string();
  o.PathEnv = proc::Getenv("PATH");
#if defined(__APPLE__)
  o.Platform = "darwin";
#elif defined(__linux__)
  o.Platform = "linux";
#endif
  o.UID = static_cast<int>(::getuid());
  o.Run = [](const std::vector<std::string>& argv) -> std::pair<std::string, Result<>> {
    auto r = proc::Run(Context::Background(), proc::Command{.argv = argv, .timeout = std::chrono::seconds(30)});
    if (!r) return {"", Fail(r.error())};
    std::string text = base::TrimSpace(r->out + r->err);
    if (r->exit_code != 0) return {text, Fail(Error(proc::ExitText(*r)))};
    return {text, {}};
  };
  return o;
}

int RunNode(NodeOptions o, std::ostream& out, std::ostream& err) {
  const std::string identity = o.Home + "/.quorvel/node.json";
  if (o.Takeover && PairedDevice(identity).empty()) {
    err << kLabel
        << fmt::format("--takeover needs the old identity: no credentials at {}, so there is nothing to move — pair "
                       "normally instead\n",
                       identity);
    return 1;
  }
  std::string runner = o.RunnerPath;
  if (runner.empty()) {
    auto found = FindNodeRunner(o.Home);
    if (!found) {
      err << kLabel << found.error().Message() << "\n";
      return 1;
    }
    runner = *found;
  }
  if (!o.Takeover && !PairedDevice(identity).empty()) {
    out << kLabel << fmt::format("already paired (credentials at {})\n", identity);
  } else {
    if (o.Takeover) {
      out << kLabel << fmt::format("moving the identity in {} to this machine…\n", identity);
    } else {
      out << kLabel << "pairing with the control plane…\n";
    }
    out.flush();
    if (auto r = Pair(o, runner, identity); !r) {
      // The reason ends with what the engine wrote on its way out.
      err << kLabel << "pairing failed: " << term::Visible(r.error().Message()) << "\n";
      return 1;
    }
    if (o.Takeover) {
      out << kLabel << fmt::format("moved — the old identity is revoked, credentials at {}\n", identity);
    } else {
      out << kLabel << fmt::format("paired — credentials at {}\n", identity);
    }
  }
  auto service = InstallService(o, runner);
  if (!service) {
    // The reason carries what the service manager printed.
    err << kLabel << "service: " << term::Visible(service.error().Message()) << "\n";
    return 1;
  }
  out << kLabel << "running via " << *service << "\n"
      << "\nThis machine is a Quorvel compute now — it shows up in Device Console, and sessions reach it through the "
         "relay (no open ports).\n";
  return 0;
}

}  // namespace qvl::onboard
