/*
 * Holds a table of debug adapters by language and the steps that make one usable: looking up its
 * row, checking that it can run, reading the address it prints and building its launch request.
 * The Go row's launch asks DlvOutput for a binary path, which lies in the folder that PrivateTemp
 * makes once per process and removes at its end. EnsureJSDebug installs js-debug separately: it
 * fetches the archive through the function it is given, checks the digest, unpacks with Untgz
 * beside the final place and renames the result into it.
 */
#include "runner/internal/workspaces/debug/adapters.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "platform/base/crypto.hpp"
#include "platform/base/fd.hpp"
#include "platform/base/process_end.hpp"
#include "platform/base/files.hpp"
#include "platform/base/regex.hpp"
#include "platform/base/text.hpp"
#include "platform/base/writeall.hpp"
#include "platform/homedir/homedir.hpp"
#include "platform/net/client.hpp"
#include "platform/proc/proc.hpp"
#include "runner/internal/workspaces/backup/tarwalk.hpp"

namespace qvl::debug {

using base::Json;

namespace {

// The launch request of `program`: the adapter's own members in `j`, then
// what every adapter takes, keys sorted.
Json launchRequest(Json j, const std::string& program, const std::string& cwd, const std::vector<std::string>& args) {
  j["request"] = "launch";
  j["program"] = program;
  // An empty working folder or argument list is left out of the request, not sent as an empty
  // value.
  if (!cwd.empty()) j["cwd"] = cwd;
  if (!args.empty()) {
    Json a = Json::array();
    for (const auto& s : args) a.push_back(s);
    j["args"] = std::move(a);
  }
  return base::SortKeys(std::move(j));
}

// The rows are built on the first call and shared from then on. The Launch functions run later,
// once per request, so what they compute is fresh each time.
const std::vector<Adapter>& table() {
  static const std::vector<Adapter> rows = [] {
    std::vector<Adapter> t;
    // Port 0 lets the system choose a free port, so the address is known only from the line the
    // adapter prints.
    t.push_back(Adapter{
        .Lang = "node",
        .transport = Transport::kTCP,
        .Cmd = "node",
        .Args = {"{jsdebug}/js-debug/src/dapDebugServer.js", "0", "127.0.0.1"},
        .Hint = "раннер скачивает js-debug сам; нужен node на PATH",
        .Probe = {},
        .Launch = [](const std::string& program, const std::string& cwd, const std::vector<std::string>& args) {
          return launchRequest(Json{{"type", "pwa-node"}, {"console", "internalConsole"}, {"sourceMaps", true}},
                               program, cwd, args);
        }});
    t.push_back(Adapter{
        .Lang = "go",
        // Delve dials in: listening itself, it refuses a loopback caller
        // it cannot find among the machine's first 10,000 TCP sockets as
        // one of another user, and a busy machine has more than that
        // (most of them closed connections waiting out their time).
        .transport = Transport::kDialIn,
        .Cmd = "dlv",
        .Args = {"dap", "--client-addr={client}"},
        .Hint = "go install github.com/go-delve/delve/cmd/dlv@latest",
        .Probe = {},
        .Launch = [](const std::string& program, const std::string& cwd, const std::vector<std::string>& args) {
          Json j{{"mode", "debug"}};
          // Each launch gets its own output path, so two sessions do not build over each other's
          // binary. If no private folder can be made, the member is left out and the request is
          // still built.
          if (auto out = DlvOutput()) j["output"] = *out;
          return launchRequest(std::move(j), program, cwd, args);
        }});
    t.push_back(Adapter{
        .Lang = "python",
        .transport = Transport::kStdio,
        .Cmd = "python3",
        .Args = {"-m", "debugpy.adapter"},
        .Hint = "python3 -m pip install debugpy",
        .Probe = {"-c", "import debugpy"},
        // debugpy gives the launcher and the program 15 s each to start
        // and call back, which a busy machine outlasts.
        .Env = {fmt::format("DEBUGPY_PROCESS_SPAWN_TIMEOUT={}", kLaunchWait.count())},
        .Launch = [](const std::string& program, const std::string& cwd, const std::vector<std::string>& args) {
          return launchRequest(Json{{"console", "internalConsole"}, {"justMyCode", true}}, program, cwd, args);
        }});
    return t;
  }();
  return rows;
}

}  // namespace

// Gives a copy of the row, so a caller may change its arguments without touching the shared table:
// " Python " finds the "python" row.
std::optional<Adapter> AdapterFor(std::string_view lang) {
  const std::string key = base::ToLower(base::TrimSpace(lang));
  for (const auto& a : table()) {
    if (a.Lang == key) return a;
  }
  return std::nullopt;
}

Result<> Available(const Adapter& a) {
  if (!proc::LookPath(a.Cmd)) return Failf("{} not found: {}", a.Cmd, a.Hint);
  // Only the Python row has a probe: python3 may be on PATH without debugpy, and the import then
  // exits with a nonzero code. The other rows pass once their program is found.
  if (!a.Probe.empty()) {
    proc::Command cmd;
    cmd.argv.push_back(a.Cmd);
    cmd.argv.insert(cmd.argv.end(), a.Probe.begin(), a.Probe.end());
    cmd.timeout = std::chrono::seconds(30);
    auto out = proc::Run(Context::Background(), cmd);
    if (!out || out->exit_code != 0) return Failf("{} debug adapter is not installed: {}", a.Lang, a.Hint);
  }
  return Ok();
}

std::string ListenAddr(std::string_view line) {
  static const base::Regex kAddr =
      base::Regex::MustCompile(R"(^(?:Debug server listening at|DAP server listening at:)\s+(\S+:\d+)\s*$)");
  auto m = kAddr.FindSubmatch(base::TrimSpace(line));
  if (!m) return "";
  return (*m)[1];
}

Result<std::string> PrivateTemp() {
  // The process's private folder, removed with what Delve built in it when
  // the process ends (exits, or replaces itself by exec). A child forked
  // from the process (and not exec'd) inherits the path but never removes
  // it: the folder is its parent's.
  static std::mutex mu;
  static std::string path;
  static pid_t owner = 0;
  // Held over both the check and the creation, so that concurrent callers get the same folder.
  std::lock_guard lock(mu);
  // A forked child inherits the path but fails the owner test, so it makes a folder of its own. A
  // folder that has been deleted meanwhile is replaced too.
  if (!path.empty() && owner == ::getpid() && base::Exists(path)) return path;
  // mkdtemp under TMPDIR: a name nobody can guess or take first, 0700.
  auto made = base::MakeTempDir("qvl-debug-*");
  if (!made) return Fail(made.error());
  if (!path.empty() && owner == ::getpid()) (void)base::RemoveAll(path);
  path = *made;
  owner = ::getpid();
  // The handler holds its own copy of the path, so replacing the static one later does not change
  // what it removes.
  base::AtProcessEnd([dir = path] { (void)base::RemoveAll(dir); });
  return path;
}

// Only composes a path; no file is created. In process 4242 the first call ends in
// "qvl-debug-bin-4242-1" and the second in "-2", and the atomic counter keeps the numbers distinct
// across threads.
Result<std::string> DlvOutput() {
  static std::atomic<int64_t> counter{0};
  auto dir = PrivateTemp();
  if (!dir) return Fail(dir.error());
  const int64_t n = ++counter;
  return base::Join(*dir, fmt::format("qvl-debug-bin-{}-{}", ::getpid(), n));
}

JSDebugSource JSDebugConfig() {
  JSDebugSource s;
  const char* url = std::getenv("QVL_JSDEBUG_BASE_URL");
  // A variable that is set but empty counts as unset.
  s.base_url = url != nullptr && *url != '\0' ? url : "https://github.com/microsoft/vscode-js-debug/releases/download";
  const char* sha = std::getenv("QVL_JSDEBUG_SHA256");
  // Lower case, because the digest is later compared as text. Without the variable it stays empty,
  // and EnsureJSDebug refuses to download.
  s.sha256 = sha != nullptr ? base::ToLower(base::TrimSpace(sha)) : "";
  return s;
}

Result<std::string> HttpGet(const std::string& url) {
  constexpr size_t kMax = size_t{64} << 20;
  net::ClientRequest req;
  req.url = url;
  req.timeout = std::chrono::seconds(120);
  std::string body;
  req.on_body = [&body](std::string_view chunk) {
    if (body.size() < kMax) body.append(chunk.substr(0, kMax - body.size()));
    return true;
  };
  auto resp = net::Client().Do(Context::Background(), req);
  if (!resp) return Fail(resp.error());
  if (resp->status != 200) return Failf("download {}: {}", url, resp->status_text);
  return body;
}

Result<> Untgz(std::string_view archive, const std::string& target) {
  const std::string root = base::Clean(target);
  return backup::WalkTarGz(archive, [&](const backup::TarEntry& e) -> Result<> {
    const std::string joined = base::Clean(root + "/" + e.name);
    // The slash after the root matters: for root "/t", the name "../t2/x" cleans to "/t2/x", which
    // a bare "/t" prefix would accept. A name holding a NUL is refused because open would stop at
    // it and use a shorter path than the one checked.
    if (!joined.starts_with(root + "/") || e.name.find('\0') != std::string::npos) {
      return Failf("js-debug archive escapes its folder: {}", e.name);
    }
    if (!e.regular) return Ok();  // folders come with their files; no link is ever made
    if (auto m = base::MkdirAll(base::Dir(joined), 0755); !m) return m;
    // Never through a link that an earlier step could have left.
    base::Fd out(::open(joined.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0644));
    if (!out) return Failf("open {}: {}", joined, std::strerror(errno));
    struct stat st{};
    // Checked on the open descriptor, so the answer is about the very file being written.
    // O_NONBLOCK keeps the open from waiting on a FIFO found at that name.
    if (::fstat(out.get(), &st) != 0 || !S_ISREG(st.st_mode)) return Failf("{} is not a file", joined);
    return e.read([&](std::string_view chunk) -> Result<> {
      if (const int err = base::WriteAllOrErrno(out.get(), chunk); err != 0) {
        return Failf("write {}: {}", joined, std::strerror(err));
      }
      return Ok();
    });
  });
}

Result<std::string> EnsureJSDebug(const std::string& home, std::string_view version, const JSDebugSource& src,
                                  const FetchFunc& fetch) {
  const std::string folder = base::Join(homedir::Root(home), "tools", "js-debug", std::string(version));
  const std::string entry = base::Join(folder, std::string(kJSDebugEntry));
  // The entry file alone marks a finished install, which holds because the folder is put in place
  // by one rename after unpacking. An installed version needs neither digest nor network.
  if (base::Exists(entry)) return folder;
  if (src.sha256.size() != 64) {
    return Failf("js-debug {}: no pinned sha256 digest is configured (QVL_JSDEBUG_SHA256)", version);
  }
  // The version appears twice: "v1.140.0" gives "<base>/v1.140.0/js-debug-dap-v1.140.0.tar.gz".
  const std::string url = fmt::format("{}/{}/js-debug-dap-{}.tar.gz", base::TrimSuffix(src.base_url, "/"), version, version);
  auto bytes = fetch(url);
  if (!bytes) return Fail(bytes.error());
  // The digest is compared before anything is written, so a mismatch leaves no files behind.
  if (base::Sha256Hex(*bytes) != src.sha256) return Failf("js-debug {}: sha256 mismatch", version);
  const std::string parent = base::Dir(folder);
  if (auto m = base::MkdirAll(parent, 0755); !m) return Fail(m.error());
  // A sibling of the final folder, so that the rename stays within one directory. mkdtemp replaces
  // the six X's in place, which is why it gets the string's own buffer.
  std::string tmpl = base::Join(parent, std::string(version) + ".part-XXXXXX");
  if (::mkdtemp(tmpl.data()) == nullptr) return Failf("mkdtemp {}: {}", tmpl, std::strerror(errno));
  const std::string tmp = tmpl;
  auto cleanup = [&] { (void)base::RemoveAll(tmp); };
  // mkdtemp creates the folder with mode 0700; the installed one is to be readable by others.
  if (auto c = base::Chmod(tmp, 0755); !c) {
    cleanup();
    return Fail(c.error());
  }
  if (auto u = Untgz(*bytes, tmp); !u) {
    cleanup();
    return Fail(u.error());
  }
  // The rename fails when another install has already filled the folder. This copy is then
  // removed, and the call still succeeds if the entry file is there.
  if (auto r = base::Rename(tmp, folder); !r) {
    cleanup();
    if (!base::Exists(entry)) return Fail(r.error());
  }
  return folder;
}

}  // namespace qvl::debug
