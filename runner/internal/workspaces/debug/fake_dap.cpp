// A debug adapter for tests, on standard input and output. It launches
// nothing: after configurationDone it reports one stop in the file named by
// the launch's `program` at line 3, answers stackTrace, scopes, variables
// and evaluate from a fixed picture, and ends the program on continue.
// QVL_FAKE_DAP_MODE, a comma list, asks for what real adapters will not do:
//   noinit      never sends "initialized"
//   refuse      answers launch with a failure (after "initialized")
//   telemetry   sends output of the category "telemetry" and a console line
//   vars150     the locals scope holds 150 variables
//   expensive   adds a second cheap scope and an expensive one
//   badlength   writes a frame whose Content-Length is far past any cap
//   emptystack  the stop has no stack frames
//   reverse     asks the runner for a child session and for a terminal,
//               and logs the answers ("answer <command> <message>")
//   elsewhere   names children to attach to on a listener of another
//               machine: a startDebugging whose configuration connects to
//               it (answer logged) and a "debugpyAttach" event
// QVL_FAKE_DAP_LOG names a file that gets each request's command, a line
// each.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/base/json.hpp"
#include "runner/internal/codemap/lspclient/lspclient.hpp"

namespace {

using qvl::base::Json;

std::string g_mode;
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

void reverse(const std::string& command, Json args) {
  Json m = Json::object();
  m["type"] = "request";
  m["command"] = command;
  m["arguments"] = std::move(args);
  out(std::move(m));
}

void handle(const Json& req) {
  const std::string cmd = req["command"].as_string();
  if (req["type"].as_string() == "response") {
    logLine("answer " + cmd + " " + req["message"].as_string());
    return;
  }
  logLine(cmd);
  if (cmd == "initialize") {
    respond(req, true);
  } else if (cmd == "launch") {
    g_program = req["arguments"]["program"].as_string();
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
    Json c = Json::object();
    c["exitCode"] = 0;
    event("exited", std::move(c));
    event("terminated");
  } else if (cmd == "disconnect") {
    respond(req, true);
    std::exit(0);
  } else {
    respond(req, true);
  }
}

}  // namespace

int main() {
  if (const char* m = std::getenv("QVL_FAKE_DAP_MODE")) g_mode = m;
  qvl::lspclient::FrameReader frames;
  char buf[4096];
  while (true) {
    const ssize_t n = ::read(0, buf, sizeof buf);
    if (n <= 0) return 0;
    frames.Feed(std::string_view(buf, static_cast<size_t>(n)));
    while (true) {
      auto next = frames.Next();
      if (!next) return 1;
      if (!*next) break;
      auto j = qvl::base::Unmarshal(**next);
      if (j && j->is_object()) handle(*j);
    }
  }
}
