/*
 * Checks the `qvl on` parser, its machines table and its parsed entry point, with a loopback
 * server standing in for the control plane and the machine behind it. The parser and table tests
 * compare whole strings. The others go through `go`, which parses the words, points `Deps` at a
 * `Plane` and captures exit code, output and errors. `Plane` records what the command sent, under
 * a mutex because the server answers from its own thread, and a test changes its canned answers
 * before it sends the request that needs them.
 */
#include "runner/internal/remote/on/on.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <sstream>

#include "platform/net/test_support.hpp"
#include "platform/net/websocket.hpp"
#include "platform/testutil/testutil.hpp"

namespace qvl::on {
namespace {

// Flattens a parse result into one line, so a case in the table below is a plain string
// comparison. A refusal becomes its code and message, which pins the exact wording people see.
std::string parsed(std::vector<std::string> args) {
  auto o = Parse(args);
  if (!o) return "error " + std::to_string(o.error().code) + ": " + o.error().error.Message();
  return fmt::format("m={} p={} in={} run={} rem={} help={}", o->machine, o->program, o->folder, o->command,
                     o->remember, o->help);
}

// The table fixes more than the happy path: `google` is an alias that yields gemini, program names
// ignore case, and a flag is accepted as `--in=web` as well as `-in web`. The refusals cover
// combinations that each parse alone but contradict each other, such as a program name together
// with `--run`.
TEST(Parse, FormsAndRefusals) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {{}, "m= p= in= run= rem=false help=false"},
      {{"studio", "google"}, "m=studio p=gemini in= run= rem=false help=false"},
      {{"studio", "Claude", "--in=web"}, "m=studio p=claude in=web run= rem=false help=false"},
      {{"studio", "-in", "web", "--run", "ls -la"}, "m=studio p= in=web run=ls -la rem=false help=false"},
      {{"none", "--default"}, "m=none p= in= run= rem=true help=false"},
      {{"studio", "vim"},
       "error 2: \"vim\" is not a program this door can start; it knows shell, claude, codex, gemini, grok and "
       "opencode, and an arbitrary command goes to --run \"…\""},
      {{"a", "shell", "b"}, "error 2: unexpected argument \"b\""},
      {{"--run", "ls"}, "error 2: name the machine first: qvl on <machine> …"},
      {{"a", "claude", "--run", "ls"}, "error 2: --run starts a command, a program name starts a session: pick one"},
      {{"a", "--default", "--run", "ls"}, "error 2: --default only remembers a machine; it starts nothing"},
      {{"--default"}, "error 2: --default needs a machine (or the word `none` to forget the choice)"},
      {{"a", "--in"}, "error 2: --in needs a folder"},
      {{"a", "--run"}, "error 2: --run needs a command"},
      {{"a", "--bogus"}, "error 2: unknown flag \"--bogus\""},
      // Help skips the checks of free words, not the flag errors.
      {{"a", "b", "c", "help"}, "m= p= in= run= rem=false help=true"},
      {{"help", "--in"}, "error 2: --in needs a folder"},
  };
  for (const Case& c : cases) EXPECT_EQ(parsed(c.args), c.want);
}

TEST(ListMachines, TableOrPairingHint) {
  std::ostringstream none;
  EXPECT_EQ(ListMachines({}, "", none), 0);
  EXPECT_EQ(none.str(), "No machines yet. Pair one by running `qvl onboard --node <code>` on it.\n");

  // The three machines each exercise a different fallback. With no architecture the slash is
  // dropped, with no system a dash is shown, and an empty zone reads as personal. A revoked
  // machine says so even while it is online, and an offline one shows its state.
  remote::Device a{.ID = "d1", .Name = "studio", .OS = "darwin", .Arch = "arm64", .Status = "approved", .Online = true,
                   .State = "", .Privacy = ""};
  remote::Device b{.ID = "d2", .Name = "box", .OS = "linux", .Arch = "", .Status = "pending", .Online = false,
                   .State = "asleep", .Privacy = "work"};
  remote::Device c{.ID = "d3", .Name = "old", .OS = "", .Arch = "", .Status = "revoked", .Online = true, .State = "",
                   .Privacy = ""};
  std::ostringstream out;
  // The preferred machine is matched by id: `d2` puts the star on the row named box.
  EXPECT_EQ(ListMachines({a, b, c}, "d2", out), 0);
  EXPECT_EQ(out.str(),
            "MACHINE  SYSTEM        REACHABLE  ZONE      DEFAULT\n"
            "studio   darwin/arm64  yes        personal  \n"
            "box      linux         asleep     work      *\n"
            "old      –             revoked    personal  \n"
            "\n`qvl on <machine>` opens a shell there; `qvl on <machine> --default` sends work there by default.\n");
}

// The control plane on loopback: the directory, the default, the folders
// and exec of machine d1, and a terminal socket that echoes.
struct Plane {
  std::mutex mu;
  std::string devices = R"({"devices":[{"id":"d1","name":"studio","status":"approved","online":true},
      {"id":"d2","name":"sleepy","status":"approved","online":false,"state":"asleep"}]})";
  std::string folders = R"([{"id":"web"}])";
  // What the command sent, kept for the tests to compare: the body that set the default, the body
  // of the exec call, and the query of the terminal socket.
  std::string preferred_put, exec_body, term_query;
  // Each frame the socket got, as its binary flag and its data. Keyboard bytes arrive as binary
  // frames and window sizes as text frames, so the flag tells them apart.
  std::vector<std::pair<bool, std::string>> received;
  net::testing::TestServer server{[this](net::ResponseWriter& w, net::Request& r) {
    const std::string path = r.Path();
    std::string body;
    if (auto b = r.ReadBody(1 << 20)) body = *b;
    if (path == "/api/nodes/d1/proxy/workspaces/web/term") {
      {
        // The lock covers only this assignment. Holding it for the life of the socket would block
        // the test thread, which polls `received` under the same mutex while the session runs.
        std::lock_guard lock(mu);
        term_query = r.RawQuery();
      }
      auto ws = net::AcceptWebSocket(w, r);
      if (!ws) return;
      (void)(*ws)->Write("hello ", true);
      (void)(*ws)->Write("ignored text", false);
      // Echoes only binary frames, so a size message leaves no trace on the screen. The loop ends
      // when a read yields no message, which is how the handler returns after the client leaves.
      while (auto m = (*ws)->Read()) {
        std::lock_guard lock(mu);
        received.emplace_back(m->binary, m->data);
        if (m->binary) (void)(*ws)->Write("got:" + m->data, true);
      }
      return;
    }
    // From here on each request is answered under the lock, because these routes read the canned
    // answers and write the recorded bodies.
    std::lock_guard lock(mu);
    auto answer = [&](int status, std::string_view text) {
      w.WriteHeader(status);
      (void)w.Write(text);
    };
    if (path == "/api/nodes") return answer(200, devices);
    // The write has to be matched before the plain path below, which would otherwise answer it as
    // a read and leave `preferred_put` empty.
    if (path == "/api/nodes/settings" && r.Method() == "PUT") {
      preferred_put = body;
      return answer(204, "");
    }
    if (path == "/api/nodes/settings") return answer(200, R"({"preferredNodeId":"d1"})");
    if (path == "/api/nodes/d1/proxy/workspaces") return answer(200, folders);
    if (path == "/api/nodes/d1/proxy/workspaces/web/exec") {
      exec_body = body;
      return answer(200, exec_answer);
    }
    // Any other path gets a 404 with the text in `missing`. Tests use this on purpose: a folder
    // called `nosock` has no terminal route, so opening a session there is refused.
    answer(404, missing);
  }};
  std::string missing = "no such thing";
  std::string exec_answer = "out\n[exit 3]";
};

using testutil::Ran;

// Runs one command line against the plane without a real terminal: `raw_fd` is -1, so no
// descriptor is put in raw mode. The words must parse, since the options are dereferenced right
// after the check; refusals of the parser belong in the `Parse` table.
Ran go(Plane& p, std::vector<std::string> args, int in_fd = 0) {
  auto o = Parse(args);
  EXPECT_TRUE(o);
  Deps d{.base = p.server.URL(""), .token = "tok", .in_fd = in_fd, .raw_fd = -1, .size_fd = 1, .interact = false};
  return testutil::Capture([&](std::ostream& out, std::ostream& err) {
    return RunParsed(Context::Background(), *o, out, err, d);
  });
}

TEST(RunParsed, ListsRemembersAndForgets) {
  Plane p;
  Ran list = go(p, {});
  EXPECT_EQ(list.code, 0);
  EXPECT_NE(list.out.find("studio   –       yes        personal  *\n"), std::string::npos) << list.out;

  // Forgetting is a write like any other: `none` with `--default` sends an empty id.
  Ran forget = go(p, {"none", "--default"});
  EXPECT_EQ(forget.code, 0);
  EXPECT_EQ(forget.out, "Default compute forgotten: work goes wherever you are.\n");
  EXPECT_EQ(p.preferred_put, R"({"preferredNodeId":""})");

  // Part of a name is enough, and the id is what gets stored, so `sleep` ends as `d2`. A sleeping
  // machine can be made the default with a hint to wake it, while the `--run` below fails on the
  // same machine with code 1.
  Ran asleep = go(p, {"sleep", "--default"});
  EXPECT_EQ(asleep.code, 0);
  EXPECT_EQ(asleep.out,
            "Work goes to sleepy by default now, on every surface of yours.\n"
            "It is asleep: wake it from Devices (or `qvl` on your phone) and try again right now.\n");
  EXPECT_EQ(p.preferred_put, R"({"preferredNodeId":"d2"})");

  Ran refused = go(p, {"sleepy", "--run", "ls"});
  EXPECT_EQ(refused.code, 1);
  EXPECT_EQ(refused.err, "on: sleepy is asleep: wake it from Devices (or `qvl` on your phone) and try again\n");

  // Without `--default` the word `none` has no special meaning and is looked up as a machine name.
  Ran none = go(p, {"none"});
  EXPECT_EQ(none.code, 1);
  EXPECT_EQ(none.err, "on: no machine called \"none\"; yours are: studio, sleepy\n");
}

// A machine's name is the control plane's: remembering it shows its control
// bytes rather than handing them to the terminal.
TEST(RunParsed, RememberingShowsTheNameNotItsEscapes) {
  Plane p;
  // The JSON escape is decoded to a real escape byte on the way in, so the name the command holds
  // does contain a control sequence.
  p.devices = R"({"devices":[{"id":"d1","name":"stu\u001b[2Jdio","status":"approved","online":true}]})";
  Ran remembered = go(p, {"d1", "--default"});
  EXPECT_EQ(remembered.code, 0);
  EXPECT_EQ(remembered.out, "Work goes to stu\\e[2Jdio by default now, on every surface of yours.\n");
}

TEST(RunParsed, OneCommandComesBackWhole) {
  Plane p;
  Ran ran = go(p, {"stud", "--run", "make test"});
  // The remote command reported exit 3, yet the code here is 0: the far status is only part of the
  // printed answer. The answer has no final newline, and the output gains one.
  EXPECT_EQ(ran.code, 0) << ran.err;
  EXPECT_EQ(ran.out, "out\n[exit 3]\n");
  EXPECT_EQ(ran.err, "on: running on studio in web; the answer comes when it finishes\n");
  EXPECT_EQ(p.exec_body, R"({"cmd":"make test"})");

  // With no folder a session could fall back to the machine's own terminal, but `--run` has
  // nowhere to run. The notice goes to the output and the refusal to the errors, with code 1; two
  // folders without `--in` give code 2 instead.
  p.folders = "[]";
  Ran nofolder = go(p, {"studio", "--run", "ls"});
  EXPECT_EQ(nofolder.code, 1);
  EXPECT_NE(nofolder.out.find("studio has no folder open; taking its own terminal instead"), std::string::npos);
  EXPECT_EQ(nofolder.err,
            "on: --run needs a folder on studio (that is where the command runs); open one there or name it with "
            "--in\n");

  p.folders = R"([{"id":"a"},{"id":"b"}])";
  Ran several = go(p, {"studio", "--run", "ls"});
  EXPECT_EQ(several.code, 2);
  EXPECT_NE(several.err.find("on: pick a folder with --in <folder>\n"), std::string::npos) << several.err;
}

TEST(Session, PipedInputSendsTheSizeOnceAndEndsWithThePipe) {
  Plane p;
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // The bytes wait in the pipe before the session starts, so the input is already readable when
  // the keyboard task first looks.
  ASSERT_EQ(::write(fds[1], "ls\n", 3), 3);
  Ran ran;
  {
    // The pipe ends only once the far side answered the bytes, so the
    // answer is on the screen before the session ends.
    std::jthread closer([&] {
      // Waits for two frames, the size and the typed line, for at most 200 × 20 ms, about four
      // seconds. The bound keeps a broken session from hanging the test forever.
      for (int i = 0; i < 200; ++i) {
        {
          std::lock_guard lock(p.mu);
          if (p.received.size() >= 2) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      // The frame is recorded before its echo is written, so this pause gives `got:ls` time to
      // travel back before the pipe closes.
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      ::close(fds[1]);
    });
    // The session runs on this thread while `closer` watches. The block's end joins `closer`, so
    // the write end is closed before the read end is.
    ran = go(p, {"studio", "claude"}, fds[0]);
  }
  ::close(fds[0]);
  EXPECT_EQ(ran.code, 0);
  EXPECT_EQ(ran.out, "hello got:ls\n");
  EXPECT_EQ(ran.err, "on: claude on studio:web (exit the program to come back)\n");  // no closing line
  EXPECT_EQ(p.term_query, "cmd=claude");
  std::lock_guard lock(p.mu);
  ASSERT_GE(p.received.size(), 2u);
  // Sizes are counted over all frames instead of expected first, so the test does not depend on
  // whether the size or the typed bytes arrive first.
  int sizes = 0;
  for (const auto& [binary, data] : p.received) {
    if (!binary) {
      ++sizes;
      EXPECT_EQ(data, R"({"cols":80,"rows":24})");
    }
  }
  EXPECT_EQ(sizes, 1);
}

TEST(Session, ARefusedUpgradeSaysWhy) {
  Plane p;
  // `nosock` is the only folder, so it is chosen without `--in`, and its terminal path has no
  // route in `Plane`.
  p.folders = R"([{"id":"nosock"}])";
  Ran ran = go(p, {"studio"});
  EXPECT_EQ(ran.code, 1);
  EXPECT_EQ(ran.err, "on: studio did not open a session: no such thing (HTTP 404)\n");
}

TEST(RunParsed, WhatTheCommandPrintedThereIsShownNotObeyed) {
  // The answer is what a command printed on the other machine: its lines
  // and tabs stay, its escape sequences reach this terminal as text.
  Plane p;
  // Covers both kinds of control byte: newline and tab pass through, while escape, bell and
  // carriage return come out as `\e`, `\x07` and `\r` in visible text.
  p.exec_answer = "ok\tdone\n\x1b]0;owned\x07\x1b[2J\r\n[exit 0]";
  Ran ran = go(p, {"stud", "--run", "make test"});
  EXPECT_EQ(ran.code, 0) << ran.err;
  EXPECT_EQ(ran.out, "ok\tdone\n\\e]0;owned\\x07\\e[2J\\r\n[exit 0]\n");
}

TEST(RunParsed, NamesAndRefusalsFromTheOtherSideShowTheirControlBytes) {
  // The session's own lines go to a raw terminal and keep their CR; what the
  // control plane and the other machine sent is shown, never obeyed.
  Plane p;
  p.devices = R"({"devices":[{"id":"d1","name":"stu\u001b[2Jdio","status":"approved","online":true},
      {"id":"d2","name":"sl\u001b]0;x\u0007eepy","status":"approved","online":false,"state":"asleep"}]})";
  // The refusal text carries its own escape and carriage return, so the last check covers the
  // machine's name and the server's words in one line.
  p.missing = "no \u001b[31mentry\r here";
  struct Case {
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {{"stu", "--run", "ls"}, "on: running on stu\\e[2Jdio in web; the answer comes when it finishes\n"},
      {{"sl"}, "on: sl\\e]0;x\\x07eepy is asleep: wake it from Devices (or `qvl` on your phone) and try again\n"},
  };
  for (const Case& c : cases) {
    Ran ran = go(p, c.args);
    EXPECT_EQ(ran.err, c.want) << c.args[0];
  }
  p.folders = R"([{"id":"nosock"}])";
  Ran refused = go(p, {"stu"});
  EXPECT_EQ(refused.code, 1);
  EXPECT_EQ(refused.err, "on: stu\\e[2Jdio did not open a session: no \\e[31mentry\\r here (HTTP 404)\n");
}

}  // namespace
}  // namespace qvl::on
