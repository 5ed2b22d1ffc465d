// A stand-in for the Claude Code program in tests. It writes what it was
// given (arguments, standard input, the variables it cares about) into the
// folder FAKE_CLAUDE_RECORD and answers as FAKE_CLAUDE_MODE says:
//   text       a system line, two text deltas and a result line
//   tools      lists the bridged tools, announces a tool use, calls the tool
//              FAKE_CLAUDE_TOOL (else the first) through the bridge with
//              {"path":"README.md"} and reports its answer as text
//   late       calls the tool FAKE_CLAUDE_TOOL through the bridge without
//              announcing it, so it runs after the announcement wait; once
//              the tool has written a byte to the FIFO FAKE_CLAUDE_STARTED,
//              streams "After the call.\n" and waits until the reader has
//              consumed it, then writes a byte to the FIFO
//              FAKE_CLAUDE_SHOWN, and ends with the tool's answer as text
//   login      a failed result that asks for /login, exit 1
//   limit      nothing on stdout, a usage-limit line on stderr, exit 1
//   quiet      nothing at all, exit 0
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/net/client.hpp"
#include "platform/safego/safego.hpp"
#include "runner/internal/models/claude/test_support.hpp"

namespace {

using qvl::base::Json;

std::string Env(const char* n) {
  const char* v = std::getenv(n);
  return v == nullptr ? "" : v;
}

void Out(const Json& line) {
  std::string s = qvl::base::Marshal(line) + "\n";
  std::fwrite(s.data(), 1, s.size(), stdout);
  std::fflush(stdout);
}

Json TextDelta(const std::string& t) {
  return Json{{"type", "stream_event"},
              {"event", Json{{"type", "content_block_delta"}, {"delta", Json{{"type", "text_delta"}, {"text", t}}}}}};
}

Json Rpc(const std::string& url, const Json& req) {
  qvl::net::Client client;
  qvl::net::ClientRequest r;
  r.method = "POST";
  r.url = url;
  r.header.Set("Content-Type", "application/json");
  r.body = qvl::base::Marshal(req);
  auto resp = client.Do(qvl::Context::Background(), r);
  if (!resp) return Json{{"transport", resp.error().Message()}};
  auto v = qvl::base::Unmarshal(resp->body);
  return v ? *v : Json{{"status", resp->status}};
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string rec = Env("FAKE_CLAUDE_RECORD");
  std::string in;
  for (int c; (c = std::fgetc(stdin)) != EOF;) in.push_back(static_cast<char>(c));
  std::string config_path;
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "--mcp-config") config_path = args[i + 1];
  }
  std::string config;
  if (auto c = qvl::base::ReadFile(config_path)) config = *c;
  if (!rec.empty()) {
    (void)qvl::base::WriteFileAtomic(rec + "/args.json", qvl::base::Marshal(Json(args)), 0600);
    (void)qvl::base::WriteFileAtomic(rec + "/stdin.txt", in, 0600);
    (void)qvl::base::WriteFileAtomic(rec + "/config.json", config, 0600);
    Json env = {{"MCP_TOOL_TIMEOUT", Env("MCP_TOOL_TIMEOUT")},
                {"MCP_TIMEOUT", Env("MCP_TIMEOUT")},
                {"TERMINAL_TOKEN", Env("TERMINAL_TOKEN")},
                {"QUORVEL_M2M_TOKEN", Env("QUORVEL_M2M_TOKEN")}};
    (void)qvl::base::WriteFileAtomic(rec + "/env.json", qvl::base::Marshal(env), 0600);
  }
  std::string mode = Env("FAKE_CLAUDE_MODE");
  Json result = {{"type", "result"},
                 {"subtype", "success"},
                 {"is_error", false},
                 {"result", "ok"},
                 {"usage", Json{{"input_tokens", 10},
                                {"output_tokens", 5},
                                {"cache_read_input_tokens", 100},
                                {"cache_creation_input_tokens", 20}}}};
  if (mode == "text") {
    Out(Json{{"type", "system"}, {"subtype", "init"}, {"model", "claude-fake-4"}});
    Out(TextDelta("Hello "));
    Out(TextDelta("from the fake."));
    Out(Json{{"type", "stream_event"}, {"event", Json{{"type", "message_stop"}}}});
    Out(result);
    return 0;
  }
  if (mode == "tools") {
    auto cfg = qvl::base::Unmarshal(config);
    std::string url = cfg ? (*cfg)["mcpServers"]["qvl"]["url"].as_string() : "";
    Json init = Rpc(url, Json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "initialize"}, {"params", Json::object()}});
    Json list = Rpc(url, Json{{"jsonrpc", "2.0"}, {"id", 2}, {"method", "tools/list"}});
    if (!rec.empty()) (void)qvl::base::WriteFileAtomic(rec + "/list.json", qvl::base::Marshal(list), 0600);
    std::string tool = Env("FAKE_CLAUDE_TOOL");
    if (tool.empty()) tool = list["result"]["tools"][0]["name"].as_string();
    Out(Json{{"type", "system"}, {"subtype", "init"}, {"model", "claude-fake-4"}});
    Out(TextDelta("Let me look."));
    Out(Json{{"type", "stream_event"},
             {"event", Json{{"type", "content_block_start"}, {"content_block", Json{{"type", "tool_use"}}}}}});
    Json call = Rpc(url, Json{{"jsonrpc", "2.0"},
                              {"id", "c-1"},
                              {"method", "tools/call"},
                              {"params", Json{{"name", tool}, {"arguments", Json{{"path", "README.md"}}}}}});
    if (!rec.empty()) (void)qvl::base::WriteFileAtomic(rec + "/call.json", qvl::base::Marshal(call), 0600);
    Out(TextDelta("It says: " + call["result"]["content"][0]["text"].as_string()));
    Out(result);
    return 0;
  }
  if (mode == "late") {
    auto cfg = qvl::base::Unmarshal(config);
    std::string url = cfg ? (*cfg)["mcpServers"]["qvl"]["url"].as_string() : "";
    Out(Json{{"type", "system"}, {"subtype", "init"}, {"model", "claude-fake-4"}});
    Out(TextDelta("Before the call.\n"));
    Json call;
    qvl::safego::Group side;
    side.Go(qvl::Context::Background(), "fake/call", [&](const qvl::Context&) -> qvl::Result<> {
      call = Rpc(url, Json{{"jsonrpc", "2.0"},
                           {"id", "c-1"},
                           {"method", "tools/call"},
                           {"params", Json{{"name", Env("FAKE_CLAUDE_TOOL")}, {"arguments", Json{{"path", "a.txt"}}}}}});
      return qvl::Ok();
    });
    if (!qvl::claude::testing::FifoByte(Env("FAKE_CLAUDE_STARTED"), true)) return 3;
    // The text goes out with three pipe-fuls of filler behind it: the write
    // ends only after the reader took more than a pipe-ful past the text's
    // line end, so it has handled that line and come back for more.
    const int pipe = ::fcntl(STDOUT_FILENO, F_GETPIPE_SZ);
    if (pipe <= 0) return 4;
    std::string s = qvl::base::Marshal(TextDelta("After the call.\n")) + "\n";
    s.append(static_cast<size_t>(pipe) * 3, 'x');
    s += "\n";
    std::fwrite(s.data(), 1, s.size(), stdout);
    std::fflush(stdout);
    if (!qvl::claude::testing::FifoByte(Env("FAKE_CLAUDE_SHOWN"), false)) return 5;
    (void)side.Wait();
    Out(TextDelta("It said " + call["result"]["content"][0]["text"].as_string()));
    Out(Json{{"type", "stream_event"}, {"event", Json{{"type", "message_stop"}}}});
    Out(result);
    return 0;
  }
  if (mode == "login") {
    Out(Json{{"type", "result"},
             {"subtype", "error"},
             {"is_error", true},
             {"result", "Invalid API key · Please run /login"}});
    return 1;
  }
  if (mode == "limit") {
    std::fputs("\n  Claude AI usage limit reached|1767225600\n", stderr);
    return 1;
  }
  return 0;  // quiet
}
