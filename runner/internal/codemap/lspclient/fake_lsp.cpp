// A language server of our own for tests, speaking the protocol's framing
// on standard input and output. What it does is chosen by
// QVL_FAKE_LSP_MODE:
//   ok           answers every request (symbols, calls, references, workspace symbols)
//   hang         answers initialize, then never answers anything else
//   die          answers initialize, then on the first other request writes
//                half a frame and exits
//   slow-init    takes 3 s to answer initialize
//   empty-twice  answers documentSymbol with [] twice, then the full list
//   first-only   answers the first documentSymbol, then never answers one again
//   unsupported  answers every request after initialize with -32601
//   text         keeps every document's text from didOpen and didChange and
//                answers documentSymbol from it: each line "fn NAME..." is a
//                function from that line to the next line "}"
//   asks         before answering initialize, asks its client for three
//                settings (workspace/configuration, id "s1") and for a
//                capability registration (id 7)
//   huge         answers initialize, then announces a frame of 10^14 bytes
//   stubborn     as ok, but ignores SIGTERM and the end of its input
// Every received message is appended, one per line, to QVL_FAKE_LSP_LOG
// when that is set; QVL_FAKE_LSP_START_LOG gets one line at start: the
// arguments, the working folder, what TERMINAL_TOKEN and TMPDIR hold and
// its pid.
#include <signal.h>
#include <unistd.h>

#include <climits>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/files.hpp"
#include "platform/base/json.hpp"

namespace {

using qvl::base::Json;

bool ReadMessage(std::string& body) {
  std::string header;
  int c;
  while ((c = std::fgetc(stdin)) != EOF) {
    header += static_cast<char>(c);
    if (header.size() >= 4 && header.compare(header.size() - 4, 4, "\r\n\r\n") == 0) break;
  }
  if (c == EOF) return false;
  size_t pos = header.find("Content-Length:");
  if (pos == std::string::npos) return false;
  size_t n = std::stoul(header.substr(pos + 15));
  body.resize(n);
  return std::fread(body.data(), 1, n, stdin) == n;
}

void Send(const Json& msg) {
  std::string body = qvl::base::Marshal(msg);
  std::printf("Content-Length: %zu\r\n\r\n%s", body.size(), body.c_str());
  std::fflush(stdout);
}

Json Pos(int line, int ch) { return Json{{"line", line}, {"character", ch}}; }
Json Range(int l1, int c1, int l2, int c2) { return Json{{"start", Pos(l1, c1)}, {"end", Pos(l2, c2)}}; }

Json Symbol(const char* name, int kind, int line, int end, Json children = Json::array()) {
  return Json{{"name", name},
              {"kind", kind},
              {"range", Range(line, 0, end, 1)},
              {"selectionRange", Range(line, 4, line, 8)},
              {"children", std::move(children)}};
}

std::map<std::string, std::string> g_docs;

Json SymbolsOfText(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == '\n') {
      lines.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  Json out = Json::array();
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].rfind("fn ", 0) != 0) continue;
    size_t end = lines[i].find_first_of("( {", 3);
    std::string name = lines[i].substr(3, end == std::string::npos ? std::string::npos : end - 3);
    size_t last = i;
    while (last < lines.size() && lines[last] != "}") ++last;
    if (last == lines.size()) last = i;
    const int l = static_cast<int>(i), e = static_cast<int>(last);
    out.as_array().push_back(Json{{"name", name},
                                  {"kind", 12},
                                  {"range", Range(l, 0, e, 1)},
                                  {"selectionRange", Range(l, 3, l, 3 + static_cast<int>(name.size()))}});
  }
  return out;
}

Json Answer(const std::string& method, const Json& params, int& symbol_calls, const std::string& mode) {
  const std::string uri =
      params["item"].is_object() ? params["item"]["uri"].as_string() : params["textDocument"]["uri"].as_string();
  std::string dir = uri.substr(0, uri.rfind('/'));
  if (method == "initialize") return Json{{"capabilities", Json::object()}};
  if (method == "textDocument/documentSymbol") {
    if (mode == "text") return SymbolsOfText(g_docs[uri]);
    if (mode == "empty-twice" && ++symbol_calls <= 2) return Json::array();
    return Json::array({Symbol("Engine", 23, 1, 6, Json::array({Symbol("run", 6, 3, 5)})), Symbol("start", 12, 8, 10),
                        Symbol("LIMIT", 14, 12, 12)});
  }
  if (method == "textDocument/prepareCallHierarchy")
    return Json::array({Json{{"name", "start"}, {"kind", 12}, {"uri", uri}, {"range", Range(8, 0, 10, 1)},
                             {"selectionRange", Range(8, 4, 8, 9)}}});
  if (method == "callHierarchy/outgoingCalls")
    return Json::array({Json{{"to", Json{{"name", "helper"}, {"kind", 12}, {"uri", dir + "/helper.rs"}}}},
                        Json{{"to", Json{{"name", "get"}, {"kind", 12}, {"detail", "reqwest • 0.11"},
                                         {"uri", "file:///elsewhere/registry/reqwest/src/lib.rs"}}}},
                        Json{{"to", Json{{"name", "dyn_call"}, {"kind", 12}, {"uri", "untitled:x"}}}}});
  if (method == "textDocument/references")
    return Json::array({Json{{"uri", dir + "/helper.rs"}, {"range", Range(2, 4, 2, 9)}}});
  if (method == "workspace/symbol")
    return Json::array({Json{{"name", "Engine"}, {"kind", 23}, {"containerName", ""},
                             {"location", Json{{"uri", "file://" + std::string(std::getenv("PWD") ? std::getenv("PWD") : "") + "/src/main.rs"},
                                               {"range", Range(1, 0, 6, 1)}}}}});
  return Json();
}

}  // namespace

int main(int argc, char** argv) {
  const char* m = std::getenv("QVL_FAKE_LSP_MODE");
  const std::string mode = m ? m : "ok";
  const char* log = std::getenv("QVL_FAKE_LSP_LOG");
  int symbol_calls = 0;
  if (const char* start_log = std::getenv("QVL_FAKE_LSP_START_LOG")) {
    Json args = Json::array();
    for (int i = 1; i < argc; ++i) args.push_back(Json(argv[i]));
    char cwd[PATH_MAX] = {0};
    const char* token = std::getenv("TERMINAL_TOKEN");
    const char* tmpdir = std::getenv("TMPDIR");
    (void)qvl::base::AppendLine(start_log, qvl::base::Marshal(Json{{"args", std::move(args)},
                                                                   {"cwd", ::getcwd(cwd, sizeof cwd) ? cwd : ""},
                                                                   {"token", token ? token : ""},
                                                                   {"tmpdir", tmpdir ? tmpdir : ""},
                                                                   {"pid", static_cast<int64_t>(::getpid())}}));
  }
  if (mode == "stubborn") (void)::signal(SIGTERM, SIG_IGN);
  std::string body;
  while (ReadMessage(body)) {
    if (log) (void)qvl::base::AppendLine(log, body);
    auto msg = qvl::base::Unmarshal(body);
    if (!msg) continue;
    const Json& in = *msg;
    const std::string method = in["method"].as_string();
    if (in["id"].is_null()) {
      if (method == "exit") return 0;
      const Json& p = in["params"];
      if (method == "textDocument/didOpen") g_docs[p["textDocument"]["uri"].as_string()] = p["textDocument"]["text"].as_string();
      if (method == "textDocument/didChange" && p["contentChanges"].is_array() && !p["contentChanges"].as_array().empty())
        g_docs[p["textDocument"]["uri"].as_string()] = p["contentChanges"].as_array().back()["text"].as_string();
      continue;
    }
    if (method == "initialize" && mode == "slow-init") std::this_thread::sleep_for(std::chrono::seconds(3));
    if (method == "initialize" && mode == "asks") {
      Json items = Json::array({Json::object(), Json::object(), Json::object()});
      Send(Json{{"jsonrpc", "2.0"}, {"id", "s1"}, {"method", "workspace/configuration"}, {"params", Json{{"items", items}}}});
      Send(Json{{"jsonrpc", "2.0"}, {"id", 7}, {"method", "client/registerCapability"}, {"params", Json::object()}});
    }
    if (method != "initialize" && mode == "huge") {
      std::printf("Content-Length: 100000000000000\r\n\r\n");
      std::fflush(stdout);
      continue;
    }
    if (method != "initialize" && method != "shutdown") {
      if (mode == "hang") continue;
      if (mode == "first-only" && method == "textDocument/documentSymbol" && ++symbol_calls > 1) continue;
      if (mode == "die") {
        std::printf("Content-Length: 100\r\n\r\n{\"jsonrpc\":");
        std::fflush(stdout);
        _exit(3);
      }
      if (mode == "unsupported") {
        Send(Json{{"jsonrpc", "2.0"}, {"id", in["id"]}, {"error", Json{{"code", -32601}, {"message", "nope"}}}});
        continue;
      }
    }
    Send(Json{{"jsonrpc", "2.0"}, {"id", in["id"]}, {"result", Answer(method, in["params"], symbol_calls, mode)}});
  }
  if (mode == "stubborn") {
    while (true) std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  return 0;
}
