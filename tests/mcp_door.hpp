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
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/base/test_paths.hpp"
#include "platform/proc/proc.hpp"
#include "platform/testutil/testutil.hpp"
#include "tests/e2e_support.hpp"

namespace qvl::e2e {

inline std::string BuiltQvl() { return base::BuiltPath("QVL_BIN_DIR") + "/qvl"; }

// The environment of a door process: BaseEnv(`home`), the runner it asks
// at `runner_url` (a loopback port nothing listens on when empty), then
// `more`.
inline std::vector<std::string> DoorEnv(const std::string& home, const std::string& runner_url = "",
                                        std::vector<std::string> more = {}) {
  std::vector<std::string> env = BaseEnv(home);
  env.push_back("QUORVEL_RUNNER_URL=" +
                (runner_url.empty() ? "http://127.0.0.1:" + std::to_string(FreePort()) : runner_url));
  for (auto& e : more) env.push_back(std::move(e));
  return env;
}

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

// `qvl mcp serve` run once in `dir` with the whole environment `env`, the
// request lines `input` on its standard input until it ends: its output
// (nullopt, with the test failed, when it did not run; an exit other than
// 0 fails the test too).
inline std::optional<proc::Output> DoorOnce(const std::string& dir, std::vector<std::string> env, std::string input) {
  proc::Command cmd;
  cmd.argv = {BuiltQvl(), "mcp", "serve"};
  cmd.dir = dir;
  cmd.env = std::move(env);
  cmd.stdin_data = std::move(input);
  cmd.timeout = std::chrono::seconds(60);
  auto out = proc::Run(Context::Background(), cmd);
  EXPECT_TRUE(out) << (out ? "" : out.error().Message());
  if (!out) return std::nullopt;
  EXPECT_EQ(out->exit_code, 0) << out->err;
  return std::move(*out);
}

// The answer lines of a door's output; a line that is not JSON fails the
// test and is passed over.
inline std::vector<base::Json> AnswerLines(std::string_view out) {
  std::vector<base::Json> answers;
  size_t at = 0;
  while (at < out.size()) {
    size_t nl = out.find('\n', at);
    if (nl == std::string_view::npos) nl = out.size();
    const std::string_view line = out.substr(at, nl - at);
    at = nl + 1;
    if (line.empty()) continue;
    auto j = base::Unmarshal(line);
    EXPECT_TRUE(j) << line;
    if (j) answers.push_back(std::move(*j));
  }
  return answers;
}

// What one tool call of a door answered.
struct ToolAnswer {
  std::string text;
  bool is_error = false;
  bool protocol_error = false;  // an error of the protocol, not of the tool
};

// The answers to the `n` calls of ToolCallLines, by id; answers of other
// ids are passed over, and `*seen` counts the ones taken.
inline std::vector<ToolAnswer> AnswersById(const std::vector<base::Json>& answers, size_t n, size_t* seen = nullptr) {
  std::vector<ToolAnswer> out(n);
  for (const base::Json& r : answers) {
    const int64_t id = r["id"].as_int();
    if (id < 1 || id > static_cast<int64_t>(n)) continue;
    if (seen != nullptr) ++*seen;
    out[static_cast<size_t>(id - 1)] = {.text = r["result"]["content"][0]["text"].as_string(),
                                        .is_error = r["result"]["isError"].as_bool(),
                                        .protocol_error = r.contains("error")};
  }
  return out;
}

// Runs git in `dir` with the environment of a test whose HOME is `home`
// and the identity "t <t@x>"; the test fails when git does.
inline void GitAs(const std::string& home, const std::string& dir, std::vector<std::string> args) {
  proc::Command cmd;
  cmd.argv = {"git", "-C", dir};
  for (auto& a : args) cmd.argv.push_back(std::move(a));
  cmd.env = BaseEnv(home);
  for (const char* e : {"GIT_AUTHOR_NAME=t", "GIT_AUTHOR_EMAIL=t@x", "GIT_COMMITTER_NAME=t", "GIT_COMMITTER_EMAIL=t@x"}) {
    cmd.env->push_back(e);
  }
  auto r = proc::Run(Context::Background(), cmd);
  EXPECT_TRUE(r && r->exit_code == 0) << (r ? r->err : r.error().Message());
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
  // The names of the tools the door lists.
  std::set<std::string> ToolNames() {
    base::Json list = Ask(R"({"jsonrpc":"2.0","id":)" + std::to_string(++id_) + R"(,"method":"tools/list"})");
    std::set<std::string> names;
    for (const auto& t : list["result"]["tools"].as_array()) names.insert(t["name"].as_string());
    return names;
  }

 private:
  std::optional<proc::Child> child_;
  std::function<void()> cancel_;
  std::string buf_;
  int id_ = 0;
};

// A fixture for a tool family tried through door processes: a temporary
// HOME, the repository "shop" with one empty commit in a folder beside it,
// and a loopback port for a runner the doors may ask (none listens there
// unless the test starts one). `name` names the folders.
class DoorRepoTest : public ::testing::Test {
 protected:
  explicit DoorRepoTest(const std::string& name) : home_(name + "-home"), dir_(name) {}

  void SetUp() override {
    ASSERT_TRUE(base::MkdirAll(repo_, 0755));
    Git(repo_, {"init", "-q"});
    Git(repo_, {"commit", "-q", "--allow-empty", "-m", "start"});
  }

  void Git(const std::string& dir, std::vector<std::string> args) { GitAs(home_.path(), dir, std::move(args)); }

  // One door process in `dir` (with every family when `full`): the request
  // lines `input` go in on its standard input, and its answers come back.
  std::vector<base::Json> Door(const std::string& dir, const std::string& input, bool full = false) {
    std::vector<std::string> more;
    if (full) more.emplace_back("QVL_MCP_FULL=1");
    auto out = DoorOnce(dir, DoorEnv(home_.path(), "http://127.0.0.1:" + std::to_string(port_), std::move(more)), input);
    return out ? AnswerLines(out->out) : std::vector<base::Json>{};
  }

  // Calls the tools in order in one door process in `dir`: the answers by
  // id, one for each call.
  std::vector<ToolAnswer> Calls(const std::string& dir, const std::vector<std::pair<std::string, std::string>>& calls,
                                bool full = false) {
    std::vector<base::Json> replies = Door(dir, ToolCallLines(calls), full);
    EXPECT_EQ(replies.size(), calls.size());
    size_t seen = 0;
    auto answers = AnswersById(replies, calls.size(), &seen);
    EXPECT_EQ(seen, calls.size());
    return answers;
  }

  testutil::TempDir home_;
  testutil::TempDir dir_;
  std::string repo_ = dir_.path() + "/shop";
  int port_ = FreePort();
};

// A fixture for tools tried through door processes in a fresh repository:
// a temporary HOME and, in a folder beside it, the repository "shop" on
// branch main with `files` written in it (each a path inside it and its
// text) and nothing committed. `name` names the folders.
class DoorShopTest : public ::testing::Test {
 protected:
  DoorShopTest(const std::string& name, std::vector<std::pair<std::string, std::string>> files)
      : home(name + "-home"), dir(name), files_(std::move(files)) {}

  void SetUp() override {
    ASSERT_TRUE(base::MkdirAll(repo, 0755));
    Git(repo, {"init", "-q", "-b", "main"});
    for (const auto& [rel, text] : files_) ASSERT_TRUE(base::WriteFileAtomic(base::Join(repo, rel), text)) << rel;
  }

  // The environment of a door process that asks no runner (see DoorEnv).
  std::vector<std::string> env() const { return DoorEnv(home.path()); }

  testutil::TempDir home;
  testutil::TempDir dir;
  std::string repo = dir.sub("shop");

 private:
  std::vector<std::pair<std::string, std::string>> files_;
};

}  // namespace qvl::e2e
