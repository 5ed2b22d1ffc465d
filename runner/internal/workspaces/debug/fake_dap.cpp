// A debug adapter for tests, on standard input and output. It launches
// nothing: after configurationDone it reports one stop in the file named by
// the launch's `program` at line 3, answers stackTrace, scopes, variables
// and evaluate from a fixed picture, and ends the program on continue.
// QVL_FAKE_DAP_MODE, a comma list, asks for what real adapters will not do:
//   noinit      never sends "initialized"
//   refuse      answers launch with a failure (after "initialized")
//   telemetry   sends output of the category "telemetry" and a console line
//   bigoutput   sends one output event of 3 MiB, a secret at its start
//   vars150     the locals scope holds 150 variables
//   expensive   adds a second cheap scope and an expensive one
//   badlength   writes a frame whose Content-Length is far past any cap
//   emptystack  the stop has no stack frames
//   reverse     asks the runner for a child session and for a terminal,
//               and logs the answers ("answer <command> <message>")
//   elsewhere   names children to attach to on a listener of another
//               machine: a startDebugging whose configuration connects to
//               it (answer logged) and a "debugpyAttach" event
//   childends   asks for a child session on a listener of its own (a
//               forked copy of itself), which ends its program with code 5
//               at configurationDone, while the parent runs on unstopped
//   holdend     answers disconnect only once the file that
//               QVL_FAKE_DAP_RELEASE names exists
//   foreigner   (with --client-addr) has a process of the user nobody dial
//               the address first and hold its connection, logging
//               "foreigner closed" when the runner closes it
//   lingers     at launch starts a stand-in for the program in a session of
//               its own (as launchers start debuggees), logging "adapter
//               <pid>" and "program <pid>", and outlives the end of its
//               input, as an adapter serving on a port of its own does
// QVL_FAKE_DAP_LOG names a file that gets each request's command, a line
// each.
//
// With --client-addr=127.0.0.1:PORT it dials that address and speaks over
// the connection instead, as Delve's `dlv dap --client-addr` does.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "platform/base/json.hpp"
#include "platform/proc/proc.hpp"
#include "runner/internal/codemap/lspclient/lspclient.hpp"

namespace {

using qvl::base::Json;

std::string g_mode;
bool g_child = false;      // this is the forked child session of "childends"
bool g_new_input = false;  // standard input now reads another connection
int64_t g_seq = 0;
std::string g_program;

bool has(const char* m) { return ("," + g_mode + ",").find("," + std::string(m) + ",") != std::string::npos; }

void out(Json msg) {
  msg["seq"] = ++g_seq;
  const std::string f = qvl::lspclient::Frame(qvl::base::Marshal(msg));
  (void)!::write(1, f.data(), f.size());
}

void event(const std::string& name, Json body = Json::object()) {
  Json m = Json::object();
  m["type"] = "event";
  m["event"] = name;
  m["body"] = std::move(body);
  out(std::move(m));
}

void respond(const Json& req, bool ok, Json body = Json::object(), const std::string& message = "") {
  Json m = Json::object();
  m["type"] = "response";
  m["request_seq"] = req["seq"].as_int();
  m["command"] = req["command"];
  m["success"] = ok;
  if (!message.empty()) m["message"] = message;
  m["body"] = std::move(body);
  out(std::move(m));
}

Json var(const std::string& name, const std::string& value, int64_t ref = 0, const std::string& type = "str") {
  Json v = Json::object();
  v["name"] = name;
  v["value"] = value;
  v["type"] = type;
  v["variablesReference"] = ref;
  return v;
}

void stop() {
  Json b = Json::object();
  b["reason"] = "breakpoint";
  b["threadId"] = 7;
  event("stopped", std::move(b));
}

void logLine(const std::string& line) {
  if (const char* log = std::getenv("QVL_FAKE_DAP_LOG")) {
    if (FILE* f = std::fopen(log, "a")) {
      std::fprintf(f, "%s\n", line.c_str());
      std::fclose(f);
    }
  }
}

// The end of the debuggee: "exited" with its code, then "terminated".
void exited(int code) {
  Json c = Json::object();
  c["exitCode"] = code;
  event("exited", std::move(c));
  event("terminated");
}

void reverse(const std::string& command, Json args) {
  Json m = Json::object();
  m["type"] = "request";
  m["command"] = command;
  m["arguments"] = std::move(args);
  out(std::move(m));
}

// The process of another user that dials first; ended with this program.
std::unique_ptr<qvl::proc::Child> g_foreigner;
std::string g_foreigner_said;  // what it printed so far

// Logs "foreigner closed" when the foreigner has said, within 5 s, that its
// connection was closed on it.
void foreignerEnd() {
  if (!g_foreigner) return;
  pollfd p{g_foreigner->StdoutFd(), POLLIN, 0};
  std::string& said = g_foreigner_said;
  while (said.find("closed") == std::string::npos && ::poll(&p, 1, 5000) > 0) {
    auto chunk = g_foreigner->ReadStdout();
    if (!chunk) break;
    said += *chunk;
  }
  if (said.find("closed") != std::string::npos) logLine("foreigner closed");
}

void handle(const Json& req) {
  const std::string cmd = req["command"].as_string();
  if (req["type"].as_string() == "response") {
    logLine("answer " + cmd + " " + req["message"].as_string());
    return;
  }
  logLine(cmd);
  if (g_child) {
    if (cmd == "attach") {
      event("initialized");
      respond(req, true);
    } else if (cmd == "configurationDone") {
      respond(req, true);
      exited(5);
    } else if (cmd == "disconnect") {
      respond(req, true);
      std::exit(0);
    } else {
      respond(req, true);
    }
    return;
  }
  if (cmd == "initialize") {
    respond(req, true);
  } else if (cmd == "launch") {
    g_program = req["arguments"]["program"].as_string();
    if (has("lingers")) {
      const pid_t program = ::fork();
      if (program == 0) {
        ::setsid();
        for (int fd = 0; fd < 3; ++fd) ::close(fd);
        while (true) ::pause();
      }
      logLine("adapter " + std::to_string(::getpid()));
      logLine("program " + std::to_string(program));
    }
    if (!has("noinit")) event("initialized");
    if (has("refuse")) {
      Json body = Json::object();
      Json err = Json::object();
      err["format"] = "cannot run {path}";
      body["error"] = std::move(err);
      respond(req, false, std::move(body), "launch refused");
    } else {
      respond(req, true);
    }
    if (has("telemetry")) {
      Json t = Json::object();
      t["category"] = "telemetry";
      t["output"] = "usage data";
      event("output", std::move(t));
    }
    if (has("bigoutput")) {
      // Quotes and controls take more room in a timeline line than here.
      Json b = Json::object();
      b["category"] = "stdout";
      b["output"] = "big token=sk-ant-api03-abcdefghijklmnopqrstuvwxyz012345 " + std::string(size_t{1} << 20, '"') +
                    std::string(size_t{2} << 20, 'x') + " end\n";
      event("output", std::move(b));
    }
    Json o = Json::object();
    o["category"] = "stdout";
    o["output"] = "hello token=sk-ant-api03-abcdefghijklmnopqrstuvwxyz012345\n\n";
    event("output", std::move(o));
  } else if (cmd == "configurationDone") {
    respond(req, true);
    if (has("reverse")) {
      Json sd = Json::object();
      sd["request"] = "launch";
      sd["configuration"] = Json::object();
      reverse("startDebugging", std::move(sd));
      reverse("runInTerminal", Json::object());
    }
    if (has("childends")) {
      // The child's listener; a forked copy of this program serves the
      // one connection it takes.
      const int ln = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      socklen_t len = sizeof a;
      if (ln < 0 || ::bind(ln, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(ln, 1) != 0 ||
          ::getsockname(ln, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        std::exit(4);
      }
      const pid_t pid = ::fork();
      if (pid == 0) {
        const int conn = ::accept(ln, nullptr, nullptr);
        if (conn < 0) std::_Exit(4);
        ::dup2(conn, 0);
        ::dup2(conn, 1);
        ::close(conn);
        ::close(ln);
        g_child = true;
        g_new_input = true;
        g_seq = 0;
        return;
      }
      ::close(ln);
      Json at = Json::object();
      at["host"] = "127.0.0.1";
      at["port"] = ntohs(a.sin_port);
      Json conf = Json::object();
      conf["connect"] = at;
      Json sd = Json::object();
      sd["request"] = "attach";
      sd["configuration"] = conf;
      reverse("startDebugging", std::move(sd));
      return;  // runs on, unstopped
    }
    if (has("elsewhere")) {
      Json at = Json::object();
      at["host"] = "10.1.2.3";
      at["port"] = 5678;
      Json conf = Json::object();
      conf["connect"] = at;
      conf["subProcessId"] = 4242;
      Json sd = Json::object();
      sd["request"] = "attach";
      sd["configuration"] = conf;
      reverse("startDebugging", std::move(sd));
      event("debugpyAttach", conf);
    }
    if (has("badlength")) {
      const std::string f = "Content-Length: 99999999999\r\n\r\n{}";
      (void)!::write(1, f.data(), f.size());
      return;
    }
    stop();
  } else if (cmd == "stackTrace") {
    Json frames = Json::array();
    if (!has("emptystack")) {
      Json sf = Json::object();
      sf["id"] = 100;
      sf["name"] = "main";
      Json src = Json::object();
      src["path"] = g_program;
      sf["source"] = std::move(src);
      sf["line"] = 3;
      sf["column"] = 1;
      frames.push_back(std::move(sf));
    }
    Json b = Json::object();
    b["stackFrames"] = std::move(frames);
    respond(req, true, std::move(b));
  } else if (cmd == "scopes") {
    Json scopes = Json::array();
    Json l = Json::object();
    l["name"] = "Locals";
    l["variablesReference"] = 1;
    l["expensive"] = false;
    scopes.push_back(std::move(l));
    if (has("expensive")) {
      Json g = Json::object();
      g["name"] = "Globals";
      g["variablesReference"] = 2;
      g["expensive"] = false;
      scopes.push_back(std::move(g));
      Json e = Json::object();
      e["name"] = "Registers";
      e["variablesReference"] = 3;
      e["expensive"] = true;
      scopes.push_back(std::move(e));
    }
    Json b = Json::object();
    b["scopes"] = std::move(scopes);
    respond(req, true, std::move(b));
  } else if (cmd == "variables") {
    const int64_t ref = req["arguments"]["variablesReference"].as_int();
    Json vars = Json::array();
    if (ref == 1 && has("vars150")) {
      for (int i = 0; i < 150; ++i) vars.push_back(var("v" + std::to_string(i), std::to_string(i), 0, "int"));
    } else if (ref == 1) {
      vars.push_back(var("count", "3", 0, "int"));
      vars.push_back(var("api_key", "'sk-ant-api03-abcdefghijklmnopqrstuvwxyz012345'", 9));
      vars.push_back(var("obj", "{...}", 10, "dict"));
      vars.push_back(var("__proto__", "{}", 11, "object"));
      vars.push_back(var("window", "{}", 12, "global"));
    } else if (ref == 10) {
      vars.push_back(var("inner", "{...}", 20, "dict"));
    } else if (ref == 20) {
      vars.push_back(var("deep", "{...}", 30, "dict"));
    } else if (ref == 2) {
      vars.push_back(var("g", "1", 0, "int"));
    }
    Json b = Json::object();
    b["variables"] = std::move(vars);
    respond(req, true, std::move(b));
  } else if (cmd == "evaluate") {
    const std::string expr = req["arguments"]["expression"].as_string();
    Json b = Json::object();
    b["result"] = expr == "secret" ? "password=hunter2hunter2" : "42";
    b["type"] = "int";
    respond(req, true, std::move(b));
  } else if (cmd == "next" || cmd == "stepIn" || cmd == "stepOut") {
    respond(req, true);
    stop();
  } else if (cmd == "continue") {
    respond(req, true);
    exited(0);
  } else if (cmd == "disconnect") {
    if (has("holdend")) {
      const char* release = std::getenv("QVL_FAKE_DAP_RELEASE");
      while (release != nullptr && ::access(release, F_OK) != 0) ::poll(nullptr, 0, 10);
    }
    foreignerEnd();
    respond(req, true);
    std::exit(0);
  } else {
    respond(req, true);
  }
}

// Connects to "127.0.0.1:PORT", or -1.
int dial(const std::string& addr) {
  const size_t colon = addr.rfind(':');
  if (colon == std::string::npos) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(std::atoi(addr.c_str() + colon + 1)));
  if (::inet_pton(AF_INET, addr.substr(0, colon).c_str(), &a.sin_addr) != 1) return -1;
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
  return fd;
}

// Starts the process of another user that dials first and waits until it has connected.
bool foreigner(const std::string& addr) {
  const size_t colon = addr.rfind(':');
  qvl::proc::Command cmd;
  cmd.argv = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/python3", "-c",
              "import socket,sys\n"
              "s=socket.create_connection(('" + addr.substr(0, colon) + "'," + addr.substr(colon + 1) + "))\n"
              "print('connected',flush=True)\n"
              "while s.recv(4096): pass\n"
              "print('closed',flush=True)\n"};
  qvl::proc::StartOptions opts;
  opts.stdout_mode = qvl::proc::Stdio::kPipe;
  auto child = qvl::proc::Start(qvl::Context::Background(), cmd, opts);
  if (!child) return false;
  g_foreigner = std::make_unique<qvl::proc::Child>(std::move(*child));
  std::string& said = g_foreigner_said;
  while (said.find('\n') == std::string::npos) {
    auto chunk = g_foreigner->ReadStdout();
    if (!chunk) return false;
    said += *chunk;
  }
  return said.starts_with("connected");
}

}  // namespace

int main(int argc, char** argv) {
  if (const char* m = std::getenv("QVL_FAKE_DAP_MODE")) g_mode = m;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (!arg.starts_with("--client-addr=")) continue;
    const std::string addr = arg.substr(std::string("--client-addr=").size());
    if (has("foreigner") && !foreigner(addr)) return 3;
    const int fd = dial(addr);
    if (fd < 0) return 2;
    ::dup2(fd, 0);
    ::dup2(fd, 1);
    ::close(fd);
  }
  qvl::lspclient::FrameReader frames;
  char buf[4096];
  while (true) {
    const ssize_t n = ::read(0, buf, sizeof buf);
    if (n <= 0 && has("lingers")) {
      while (true) ::pause();
    }
    if (n <= 0) return 0;
    frames.Feed(std::string_view(buf, static_cast<size_t>(n)));
    while (true) {
      auto next = frames.Next();
      if (!next) return 1;
      if (!*next) break;
      auto j = qvl::base::Unmarshal(**next);
      if (j && j->is_object()) handle(*j);
      if (g_new_input) {
        // The forked child: what the parent's connection still held is
        // not its own.
        g_new_input = false;
        frames = qvl::lspclient::FrameReader();
        break;
      }
    }
  }
}
