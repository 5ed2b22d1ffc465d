/*
 * Checks the parser of the agent's model listing directly, and the status and open routes through
 * a mux, with small shell scripts in place of the agent and the editor. The scripts leave traces
 * in files under a temporary folder, and the tests read those files to learn which commands ran,
 * in what order and in which folder. The fixture holds the folders, an Opener and the mux; a test
 * calls Serve before its first request, because that is what registers the routes. Opening answers
 * before the launcher has finished, so tests that expect a trace poll for it. The last test uses
 * an Opener of its own, since it must destroy it to see the editor end.
 */
#include "runner/internal/workspaces/cursor/cursor.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/base/text.hpp"
#include "platform/proc/proc.hpp"
#include "platform/net/http.hpp"
#include "platform/net/mux.hpp"
#include "platform/runnerkit/reply.hpp"
#include "platform/runnerkit/test_host.hpp"
#include "platform/testutil/alive.hpp"
#include "platform/testutil/refusals.hpp"
#include "platform/testutil/testutil.hpp"

namespace qvl::cursor {
namespace {

using base::Json;

// A line counts when an identifier, " - " with a blank on both sides, and a label can be told
// apart, which is why "id -nospace" gives nothing. Blanks at the ends, a trailing carriage return
// and one final remark in parentheses are dropped: "  auto - Auto  (default)  " becomes {"auto",
// "Auto"}, while "A (b) c" keeps its parentheses because text follows them.
TEST(ParseCursorModels, KeepsIdentifierAndLabelDropsTrailingRemark) {
  struct Case {
    std::string line;
    std::vector<CursorModel> want;
  };
  const std::vector<Case> cases = {
      {"gpt-5 - GPT-5 (current)", {{"gpt-5", "GPT-5"}}},
      {"sonnet-4.5 - Claude 4.5 Sonnet", {{"sonnet-4.5", "Claude 4.5 Sonnet"}}},
      {"  auto - Auto  (default)  ", {{"auto", "Auto"}}},
      {"vendor/m:1_x - A (b) c", {{"vendor/m:1_x", "A (b) c"}}},
      // Only the last remark goes.
      {"x - A (b) (c)", {{"x", "A (b)"}}},
      // A label that is nothing but a remark stays whole.
      {"x - (only a remark)", {{"x", "(only a remark)"}}},
      {"(hint) - not a model", {}},
      {"Available models", {}},
      {"", {}},
      {"-lead - dash first", {}},
      {"id -nospace", {}},
      {"a - b\r", {{"a", "b"}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parseCursorModels(c.line), c.want) << c.line;
  }
  // The heading, the blank line and the tip are skipped without ending the parse: "--model" in the
  // tip is not the " - " separator. Two models remain, in the order of their lines.
  const auto all = parseCursorModels("Available models\n\nauto - Auto\ngpt-5 - GPT-5 (current)\nTip: use --model\n");
  // The size is asserted, not just expected, so that a short result stops the test before the
  // indexing below reads past its end.
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].ID, "auto");
  EXPECT_EQ(all[1].Label, "GPT-5");
}

// A stand-in Cursor agent that logs its arguments, one start a line, and
// answers the probes; `signed_in` picks the status it prints.
std::string writeAgent(const std::string& dir, const std::string& log, bool signed_in) {
  const std::string path = base::Join(dir, "cursor-agent");
  // The arguments are appended to the log before the case is chosen, so an unexpected command
  // would show up there too. The log path sits in single quotes and so must not contain one
  // itself.
  const std::string script = "#!/bin/sh\necho \"$*\" >> '" + log +
                             "'\n"
                             "case \"$1\" in\n"
                             "  --version) echo 2025.11.06-abc ;;\n"
                             "  status) echo '" +
                             std::string(signed_in ? "Logged in as a@b.c" : "Not logged in") +
                             "' ;;\n"
                             "  models) printf 'Available models\\n\\nauto - Auto\\ngpt-5 - GPT-5 (current)\\n' ;;\n"
                             "esac\n";
  // EXPECT and not ASSERT, because a fatal assertion can only be used in a function that returns
  // void. Mode 0755 lets the script be started as a program.
  EXPECT_TRUE(base::WriteFileAtomic(path, script, 0755));
  return path;
}

// A stand-in editor launcher that writes its working folder and arguments.
std::string writeEditor(const std::string& dir, const std::string& out) {
  const std::string path = base::Join(dir, "cursor");
  // The shell creates or empties the output file before echo writes to it, so a reader can briefly
  // find it empty and must wait for content, not just for the file.
  EXPECT_TRUE(base::WriteFileAtomic(path, "#!/bin/sh\necho \"$PWD|$*\" > '" + out + "'\n", 0755));
  return path;
}

// Members are destroyed in reverse order, so the mux and the fixture's hold on the opener go
// before the temporary folder in which the scripts and their output live.
struct CursorRoutes : ::testing::Test {
  testutil::TempDir tmp{"cursor-routes-"};
  std::string ws = tmp.sub("ws");
  std::string bin = tmp.sub("bin");
  std::shared_ptr<Opener> opener = std::make_shared<Opener>();
  net::Mux mux;

  void SetUp() override {
    ASSERT_TRUE(base::MkdirAll(base::Join(ws, "src/app")));
    ASSERT_TRUE(base::MkdirAll(bin));
    ASSERT_TRUE(base::WriteFileAtomic(base::Join(ws, "README.md"), "x\n"));
  }
  // Registers the routes with the given binaries; meant to be called once per test, on the
  // fixture's fresh mux. A failed assertion in here returns from this helper only, not from the
  // test that called it.
  void Serve(agentprobe::AgentBinaries bins) {
    // The workspace lookup is replaced by a fixed answer, so "w1" in the request paths needs no
    // registered workspace, and the 400/404 answers of a real lookup are not covered here.
    Host host{.guard = runnerkit::testing::MethodGuard,
              .wsDir = [this](net::ResponseWriter&, net::Request&) {
                return std::optional(std::tuple<std::string, std::string>{ws, "w1"});
              },
              .bins = std::move(bins),
              .opener = opener};
    ASSERT_TRUE(Register(mux, host));
  }
  net::ResponseRecorder Do(std::string method, std::string target, std::string body = "") {
    return runnerkit::testing::Serve(mux, std::move(method), target, std::move(body));
  }
  // A body that does not parse gives a default Json, so the test goes on to a failed comparison
  // that shows the mismatch.
  static Json json(const net::ResponseRecorder& w) { return base::Unmarshal(w.Body()).value_or(Json()); }
};

TEST_F(CursorRoutes, StatusSignedInListsModels) {
  const std::string log = tmp.sub("calls");
  Serve({.Cursor = writeAgent(bin, log, true), .CursorEditor = writeEditor(bin, tmp.sub("opened"))});
  auto w = Do("GET", "/cursor/status");
  ASSERT_EQ(w.Code(), 200) << w.Body();
  // Comparing the whole text, and not single members, also pins the order of the keys that the
  // clients receive.
  EXPECT_EQ(base::TrimSpace(w.Body()),
            R"({"installed":true,"authenticated":true,"version":"2025.11.06-abc","editor":true,)"
            R"("installUrl":"https://cursor.com/cli","models":[{"id":"auto","label":"Auto"},{"id":"gpt-5","label":"GPT-5"}]})");
  // The log proves the order of the probes and that each ran once: version, sign-in, then the
  // listing.
  EXPECT_EQ(base::ReadFile(log).value_or(""), "--version\nstatus\nmodels\n");
}

// The listing is asked for only after a successful sign-in check, so the log must end at "status".
TEST_F(CursorRoutes, StatusSignedOutDoesNotListModels) {
  const std::string log = tmp.sub("calls");
  Serve({.Cursor = writeAgent(bin, log, false), .CursorEditor = tmp.sub("no-editor")});
  auto w = Do("GET", "/cursor/status");
  ASSERT_EQ(w.Code(), 200) << w.Body();
  Json body = json(w);
  EXPECT_EQ(body["installed"], true);
  EXPECT_EQ(body["authenticated"], false);
  EXPECT_EQ(body["editor"], false);
  // Comparing the marshalled text tells an empty array from null or a missing member.
  EXPECT_EQ(base::Marshal(body["models"]), "[]");
  EXPECT_EQ(base::ReadFile(log).value_or(""), "--version\nstatus\n");
}

// A missing agent is a normal state to report, so the answer is 200 with the same members as ever:
// empty version, empty model list, and the install page.
TEST_F(CursorRoutes, StatusWithoutTheAgentNeverFails) {
  Serve({.Cursor = tmp.sub("nothing-here"), .CursorEditor = tmp.sub("no-editor")});
  auto w = Do("GET", "/cursor/status");
  ASSERT_EQ(w.Code(), 200) << w.Body();
  EXPECT_EQ(base::TrimSpace(w.Body()),
            R"({"installed":false,"authenticated":false,"version":"","editor":false,"installUrl":"https://cursor.com/cli","models":[]})");
}

TEST_F(CursorRoutes, OpenStartsTheEditorOnTheFolder) {
  const std::string out = tmp.sub("opened");
  Serve({.Cursor = "", .CursorEditor = writeEditor(bin, out)});
  struct Case {
    std::string body;
    std::string folder;
  };
  // No body means the workspace folder itself. A relative cwd is taken from that folder, an
  // absolute one is accepted when it lies inside, and dots and a trailing slash are cleaned away:
  // "src/../src/app/" opens ws/src/app.
  const std::vector<Case> cases = {
      {"", ws},
      {R"({"cwd":"src/app"})", base::Join(ws, "src/app")},
      {R"({"cwd":")" + base::Join(ws, "src") + R"("})", base::Join(ws, "src")},
      {R"({"cwd":"src/../src/app/"})", base::Join(ws, "src/app")},
  };
  // The previous case's output is removed first; otherwise the wait below could be met by the old
  // file.
  for (const auto& c : cases) {
    (void)base::Remove(out);
    auto w = Do("POST", "/workspaces/w1/cursor/open", c.body);
    ASSERT_EQ(w.Code(), 200) << c.body << " " << w.Body();
    EXPECT_EQ(base::TrimSpace(w.Body()), R"({"opened":true})");
    ASSERT_TRUE(testutil::Eventually([&] { return base::Exists(out) && !base::ReadFile(out).value_or("").empty(); }));
    // The folder appears twice because the script prints its working folder and then its
    // arguments, and the launcher gets the same path as both.
    EXPECT_EQ(base::ReadFile(out).value_or(""), c.folder + "|" + c.folder + "\n") << c.body;
  }
}

// A chunked body declares no length ahead: it is read as any other, and
// only an empty one is no body.
TEST_F(CursorRoutes, OpenReadsAChunkedBody) {
  const std::string out = tmp.sub("opened");
  Serve({.Cursor = "", .CursorEditor = writeEditor(bin, out)});
  struct Case {
    std::string body;
    int code;
    std::string folder;
  };
  // The empty chunked body must behave like no body and open the workspace folder, while text that
  // is not JSON is still refused.
  const std::vector<Case> cases = {
      {R"({"cwd":"src/app"})", 200, base::Join(ws, "src/app")},
      {"", 200, ws},
      {"not json", 400, ""},
  };
  for (const auto& c : cases) {
    (void)base::Remove(out);
    net::Request r = runnerkit::testing::ChunkedRequest("POST", "/workspaces/w1/cursor/open", c.body);
    net::ResponseRecorder w;
    mux.ServeHTTP(w, r);
    ASSERT_EQ(w.Code(), c.code) << c.body << " " << w.Body();
    // A refused request starts no editor, so there is no output to wait for.
    if (c.code != 200) continue;
    ASSERT_TRUE(testutil::Eventually([&] { return base::Exists(out) && !base::ReadFile(out).value_or("").empty(); }));
    EXPECT_EQ(base::ReadFile(out).value_or(""), c.folder + "|" + c.folder + "\n") << c.body;
  }
}

TEST_F(CursorRoutes, OpenRefusals) {
  const std::string out = tmp.sub("opened");
  // The link points at the parent of the workspace, so "out" looks inside by its name and is
  // outside once resolved.
  ASSERT_EQ(::symlink(tmp.path().c_str(), base::Join(ws, "out").c_str()), 0);
  Serve({.Cursor = "", .CursorEditor = writeEditor(bin, out)});
  // Two messages are told apart: a path that leads out of the workspace, and one that stays inside
  // but is not an existing folder. In "src/../../x" the first ".." cancels "src" and the second
  // climbs above the workspace. README.md exists, but as a file it gets the second message.
  const std::vector<testutil::Refusal> refusals = {
      {R"({"cwd":"../"})", 400, "bad_request", "cwd must be a directory inside this workspace"},
      {R"({"cwd":"src/../../x"})", 400, "bad_request", "cwd must be a directory inside this workspace"},
      {R"({"cwd":"/etc"})", 400, "bad_request", "cwd must be a directory inside this workspace"},
      // A link inside the workspace that leads out of it.
      {R"({"cwd":"out"})", 400, "bad_request", "cwd must be a directory inside this workspace"},
      {R"({"cwd":"README.md"})", 400, "bad_request", "that folder does not exist"},
      {R"({"cwd":"missing"})", 400, "bad_request", "that folder does not exist"},
      {R"({"cwd":5})", 400, "bad_request", "valid JSON body required"},
      {"not json", 400, "bad_request", "valid JSON body required"},
  };
  testutil::ExpectRefusals(refusals, [&](const std::string& body) {
    auto w = Do("POST", "/workspaces/w1/cursor/open", body);
    return testutil::JsonAnswer::Of(w.Code(), w.Body());
  });
  EXPECT_FALSE(base::Exists(out));
}

// The agent is present and signed in here, which shows that opening depends on the editor's
// launcher alone.
TEST_F(CursorRoutes, OpenWithoutTheEditorIs503) {
  Serve({.Cursor = writeAgent(bin, tmp.sub("calls"), true), .CursorEditor = tmp.sub("no-editor")});
  auto w = Do("POST", "/workspaces/w1/cursor/open");
  EXPECT_EQ(w.Code(), 503) << w.Body();
  EXPECT_EQ(json(w)["error"], "cursor_missing");
  EXPECT_EQ(json(w)["message"], "Install Cursor on this machine to open the project in it.");
}

TEST_F(CursorRoutes, AnEditorThatCannotStartIs500) {
  // The file exists and is executable, so the launcher resolves; only the start fails, as the
  // interpreter on its first line does not exist. That separates this 500 from the 503 for a
  // missing editor.
  const std::string broken = base::Join(bin, "cursor");
  ASSERT_TRUE(base::WriteFileAtomic(broken, "#!/nonexistent/interpreter\n", 0755));
  Serve({.Cursor = "", .CursorEditor = broken});
  auto w = Do("POST", "/workspaces/w1/cursor/open");
  EXPECT_EQ(w.Code(), 500) << w.Body();
  EXPECT_EQ(json(w)["error"], "cursor_failed");
  EXPECT_EQ(json(w)["message"], "Cursor did not start.");
}

// The editor runs on after the request that opened it: the end of the
// thread that started it (a server worker that retires once idle) does not
// end it; the opener's own end does.
TEST_F(CursorRoutes, TheEditorOutlivesTheThreadThatOpenedIt) {
  const std::string pid_file = tmp.sub("editor.pid");
  auto sleep = proc::LookPath("sleep");
  ASSERT_TRUE(sleep.has_value());
  const std::string editor = base::Join(bin, "cursor");
  // The pid is written to a side file and then renamed, so once the pid file exists it is complete
  // and can be parsed. The final exec keeps the shell's pid, so that number names the running
  // sleep.
  ASSERT_TRUE(base::WriteFileAtomic(
      editor, "#!/bin/sh\necho $$ > '" + pid_file + ".tmp'\nmv '" + pid_file + ".tmp' '" + pid_file + "'\nexec '" +
                  *sleep + "' 60\n",
      0755));
  // A separate opener, because the test ends it at a chosen moment while the fixture's lives on
  // until teardown.
  auto own = std::make_unique<Opener>();
  pid_t opener_tid = 0;
  std::jthread request([&] {
    // The kernel's thread id, which names the entry under /proc/self/task; it is read by the test
    // only after the join.
    opener_tid = ::gettid();
    EXPECT_TRUE(own->openInCursor(editor, ws));
  });
  request.join();
  ASSERT_TRUE(testutil::Eventually([&] { return base::Exists(pid_file); }, std::chrono::seconds(10)))
      << "the editor ended before it was under way";
  const int pid = std::stoi(base::ReadFile(pid_file).value_or("0"));
  // The kernel sends the signal of a parent's death before the thread's
  // entry goes: once it is gone, a signal sent at its end has been sent.
  ASSERT_TRUE(testutil::Eventually([&] { return !base::Exists("/proc/self/task/" + std::to_string(opener_tid)); }));
  // A SIGKILL sent is either still pending or has ended the editor.
  const auto kill_pending = [pid] {
    const std::string status = base::ReadFile("/proc/" + std::to_string(pid) + "/status").value_or("");
    for (const std::string& line : base::Split(status, "\n")) {
      if (!line.starts_with("SigPnd:") && !line.starts_with("ShdPnd:")) continue;
      // Both prefixes are seven characters long, and the rest is a hexadecimal mask in which
      // signal n is bit n-1. SIGKILL is 9, so the bit tested is 1 << 8, or 0x100.
      if (std::stoull(base::TrimSpace(line.substr(7)), nullptr, 16) & (1ull << (SIGKILL - 1))) return true;
    }
    return false;
  };
  EXPECT_TRUE(testutil::Alive(pid) && !kill_pending()) << "the editor was ended with the thread that opened it";
  // Destroying the opener also waits for its waiters, so the check that follows needs no polling.
  own.reset();
  EXPECT_FALSE(testutil::Alive(pid)) << "the editor outlived the opener";
}

}  // namespace
}  // namespace qvl::cursor
