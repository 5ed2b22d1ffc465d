// `qvl mcp serve --full` of the built qvl, spoken to one line at a time, for
// the tests of the tool families through the real server.
//
//   e2e::Door door(repo, env);
//   auto [text, is_error] = door.Call("browser_sessions", "{}");
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/json.hpp"
#include "platform/base/test_paths.hpp"
#include "platform/proc/proc.hpp"

namespace qvl::e2e {

inline std::string BuiltQvl() { return base::BuiltPath("QVL_BIN_DIR") + "/qvl"; }

// The request lines that call the tools `calls` names (a tool and its
// arguments as JSON text) in order, with ids from 1.
inline std::string ToolCallLines(const std::vector<std::pair<std::string, std::string>>& calls) {
  std::string input;
  for (size_t i = 0; i < calls.size(); ++i) {
    input += "{\"jsonrpc\":\"2.0\",\"id\":" + std::to_string(i + 1) +
             ",\"method\":\"tools/call\",\"params\":{\"name\":\"" + calls[i].first +
             "\",\"arguments\":" + calls[i].second + "}}\n";
  }
  return input;
}

class Door {
 public:
  // The server in the folder `dir` with the whole environment `env`.
  Door(const std::string& dir, const std::vector<std::string>& env) {
    proc::Command cmd;
    cmd.argv = {BuiltQvl(), "mcp", "serve", "--full"};
    cmd.dir = dir;
    cmd.env = env;
    auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::minutes(10));
    cancel_ = cancel;
    auto child = proc::Start(ctx, cmd,
                             proc::StartOptions{.stdin_mode = proc::Stdio::kPipe, .stdout_mode = proc::Stdio::kPipe});
    EXPECT_TRUE(child) << child.error().Message();
    if (child) child_.emplace(std::move(*child));
    hello = Ask(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-03-26"}})");
  }
  ~Door() {
    if (child_) {
      child_->CloseStdin();
      (void)child_->Wait();
    }
    cancel_();
  }
  Door(const Door&) = delete;
  Door& operator=(const Door&) = delete;

  // The answer to initialize.
  base::Json hello;

  // One request line and its answer.
  base::Json Ask(const std::string& line) {
    if (!child_) return base::Json::object();
    EXPECT_TRUE(child_->WriteStdin(line + "\n"));
    size_t nl;
    while ((nl = buf_.find('\n')) == std::string::npos) {
      auto chunk = child_->ReadStdout();
      if (!chunk) {
        ADD_FAILURE() << "the door closed: " << buf_;
        return base::Json::object();
      }
      buf_ += *chunk;
    }
    const std::string reply = buf_.substr(0, nl);
    buf_.erase(0, nl + 1);
    auto j = base::Unmarshal(reply);
    EXPECT_TRUE(j) << reply;
    return j ? *j : base::Json::object();
  }
  // A tool call: its text and error flag.
  std::pair<std::string, bool> Call(std::string_view tool, std::string_view args) {
    base::Json r = Ask(R"({"jsonrpc":"2.0","id":)" + std::to_string(++id_) +
                       R"(,"method":"tools/call","params":{"name":")" + std::string(tool) + R"(","arguments":)" +
                       std::string(args) + "}}");
    return {r["result"]["content"][0]["text"].as_string(), r["result"]["isError"].as_bool()};
  }

 private:
  std::optional<proc::Child> child_;
  std::function<void()> cancel_;
  std::string buf_;
  int id_ = 0;
};

}  // namespace qvl::e2e
