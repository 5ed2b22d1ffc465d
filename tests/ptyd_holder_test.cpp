// The shell holder end to end: the built qvl-runner in its ptyd mode with a
// private folder, spoken to over its unix socket frame by frame.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/base64.hpp"
#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/base/text.hpp"
#include "tests/e2e_support.hpp"
#include "tests/holder_conn.hpp"

namespace qvl {
namespace {

using namespace std::chrono_literals;

struct Holder {
  testutil::TempDir tmp{"ptyd-e2e"};
  std::string dir = tmp.path() + "/holder";
  std::optional<proc::Child> child;

  // The holder is chosen before the askpass mode, so the variable of the
  // latter changes nothing here.
  std::optional<proc::Child> start(const proc::StartOptions& opts = {}) {
    auto c = proc::Start(Context::Background(),
                         proc::Command{.argv = {e2e::BuiltRunner(), "ptyd"},
                                       .env = std::vector<std::string>{"HOME=" + tmp.path(), "PATH=/usr/bin:/bin",
                                                                       "QVL_PTYD_DIR=" + dir, "QUORVEL_ASKPASS=1"}},
                         opts);
    EXPECT_TRUE(c);
    if (!c) return std::nullopt;
    return std::move(*c);
  }
  explicit Holder(bool serve = true) {
    if (!serve) return;
    // The socket's file is there from its bind on, before the holder
    // listens: it serves once it has said so in its log.
    const int log = ::open(log_path().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    EXPECT_GE(log, 0);
    child = start({.stderr_fd = log});
    if (log >= 0) ::close(log);
    // Bounded far above a start on a loaded machine under the sanitizers.
    EXPECT_TRUE(testutil::Eventually(
        [&] { return base::Contains(base::ReadFile(log_path()).value_or(""), "holding shells at " + sock()); }, 60s))
        << base::ReadFile(log_path()).value_or("");
  }
  std::string sock() const { return dir + "/ptyd.sock"; }
  std::string log_path() const { return tmp.path() + "/holder.log"; }
  ~Holder() {
    if (child) {
      (void)child->Kill();
      (void)child->Wait();
    }
  }
};

// The start of a shell command line that goes on once `file` exists: what
// follows is printed only after the test has made it, when its client has
// gone.
std::string Once(const std::string& file) { return "while [ ! -e " + file + " ]; do sleep 0.01; done; "; }
void Touch(const std::string& file) { ASSERT_TRUE(base::WriteFileAtomic(file, "")); }
bool Appears(const std::string& file) {
  return testutil::Eventually([&] { return base::Exists(file); }, 60s);
}
// Whether one write put all of `bytes` on `fd`.
bool WroteAll(int fd, std::string_view bytes) {
  return ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
}

// One connection to the holder with the requests these tests make.
struct Conn : HolderConn {
  using HolderConn::HolderConn;
  // Opens `argv` (a JSON list) with `more` keys; the "attached" answer.
  base::Json open(const std::string& argv, const std::string& more = "") {
    Send('C', R"({"op":"open","argv":)" + argv + R"(,"env":["PATH=/bin:/usr/bin","PS1=$ "])" + more + "}");
    return Control();
  }
  // Opens /bin/sh with `more` keys, asking for its terminal: the shell's
  // id in `*hid` (when given), the terminal in `*master` (-1 when none
  // came); the test stops unless the "attached" answer came first and the
  // terminal with it.
  void openWithMaster(const std::string& more, int* master, std::string* hid = nullptr) {
    Send('C', R"({"op":"open","argv":["/bin/sh"],"env":["PATH=/bin:/usr/bin","PS1=$ "])" + more + R"(,"master":true})");
    auto [kind, payload] = NextTakingFd(master);
    EXPECT_EQ(kind, 'C') << payload;
    auto attached = base::Unmarshal(payload);
    EXPECT_TRUE(attached) << payload;
    ASSERT_TRUE(kind == 'C' && attached);
    ASSERT_EQ((*attached)["op"].as_string(), "attached") << base::Marshal(*attached);
    if (hid != nullptr) *hid = (*attached)["hid"].as_string();
    ASSERT_GE(*master, 0);
  }
  base::Json attach(const std::string& hid, int pid) {
    Send('C', R"({"op":"attach","hid":")" + hid + R"(","pid":)" + std::to_string(pid) + "}");
    return Control();
  }
  // Attaches `hid` again where the answer must come first: the answer
  // (null, with the test failed, when another frame came first).
  base::Json attachFirst(const std::string& hid, int pid) {
    Send('C', R"({"op":"attach","hid":")" + hid + R"(","pid":)" + std::to_string(pid) + "}");
    auto [kind, payload] = Next();
    EXPECT_EQ(kind, 'C');
    auto back = base::Unmarshal(payload);
    EXPECT_TRUE(kind == 'C' && back);
    return kind == 'C' && back ? *back : base::Json();
  }
  // Data frames, and nothing else, until `want` shows up; the largest
  // frame's size in `*biggest`. The test fails on any other frame.
  std::string onlyDataUntil(std::string_view want, size_t* biggest = nullptr) {
    std::string out;
    while (out.find(want) == std::string::npos) {
      auto [k, p] = Next();
      EXPECT_EQ(k, 'D');
      if (k != 'D') break;
      if (biggest != nullptr) *biggest = std::max(*biggest, p.size());
      out += p;
    }
    return out;
  }
  // Data until `want` shows up (control frames are kept in `controls`).
  std::string dataUntil(std::string_view want, std::vector<base::Json>* controls = nullptr) {
    std::string out;
    while (out.find(want) == std::string::npos) {
      auto [k, p] = Next();
      if (k == 0) break;
      if (k == 'D') out += p;
      if (k == 'C' && controls) controls->push_back(*base::Unmarshal(p));
    }
    return out;
  }
};

// The answer to one control `request` on a connection of its own.
base::Json Ask(const std::string& sock, const std::string& request) {
  Conn c(sock);
  c.Send('C', request);
  return c.Control();
}

// The holder's list once it holds one session and that has ended (the
// list as it last was when that never happens).
base::Json OneEndedListed(const Holder& h) {
  base::Json listed;
  (void)testutil::Eventually([&] {
    listed = Ask(h.sock(), R"({"op":"list"})")["sessions"];
    return listed.size() == 1 && listed[0].find("exited") != nullptr;
  }, 60s);
  return listed;
}

TEST(ShellHolder, FilesAreOursAndASecondHolderLeaves) {
  Holder h;
  struct stat st {};
  ASSERT_EQ(::stat(h.sock().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const ino_t sock_inode = st.st_ino;
  ASSERT_EQ(::stat(h.dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  auto lock = base::ReadFile(h.dir + "/ptyd.lock");
  ASSERT_TRUE(lock);
  EXPECT_EQ(*lock, "pid=" + std::to_string(h.child->Pid()) + " build=0.9.58 proto=1\n");
  ASSERT_EQ(::stat((h.dir + "/ptyd.lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto second = h.start({.stderr_mode = proc::Stdio::kPipe});
  ASSERT_TRUE(second);
  const std::string said = e2e::DrainStderr(*second);
  auto st2 = second->Wait();
  ASSERT_TRUE(st2);
  EXPECT_EQ(st2->exit_code, 0);
  EXPECT_EQ(said, "");  // the other holder serves: nothing to say
  // It left without touching the first holder's socket or lock line.
  ASSERT_EQ(::stat(h.sock().c_str(), &st), 0);
  EXPECT_EQ(st.st_ino, sock_inode);
  EXPECT_EQ(base::ReadFile(h.dir + "/ptyd.lock").value_or(""), *lock);
  auto hello = Ask(h.sock(), R"({"op":"hello"})");
  EXPECT_EQ(hello["op"].as_string(), "hello");
  EXPECT_EQ(hello["proto"].as_int(), 1);
  EXPECT_EQ(hello["pid"].as_int(), h.child->Pid());
  EXPECT_EQ(Ask(h.sock(), R"({"op":"resize","rows":4,"cols":20})")["error"].as_string(), "unknown_op");
}

TEST(ShellHolder, LabelledShellOutlivesItsClientAndReplaysWhatItMissed) {
  Holder h;
  std::string hid;
  {
    Conn c(h.sock());
    c.Send('C', R"({"op":"open","argv":["/bin/sh"],"env":["PATH=/bin:/usr/bin","PS1=$ "],"label":"mine","pid":1})");
    auto attached = c.Control();
    ASSERT_EQ(attached["op"].as_string(), "attached") << base::Marshal(attached);
    hid = attached["hid"].as_string();
    EXPECT_EQ(hid.size(), 16u);
    c.Send('I', "echo seen$((1+1))\r");
    EXPECT_NE(c.dataUntil("seen2\r\n").find("seen2"), std::string::npos);
    // Output while nobody is attached: counting to 3, one per line.
    c.Send('I', Once(h.tmp.sub("go")) + "for i in 1 2 3; do echo n$i; done; : > " + h.tmp.sub("counted") + "\r");
    // The terminal's echo of the line is still this client's.
    EXPECT_TRUE(base::Contains(c.dataUntil(h.tmp.sub("counted")), h.tmp.sub("counted")));
  }
  Touch(h.tmp.sub("go"));
  ASSERT_TRUE(Appears(h.tmp.sub("counted")));
  Conn again(h.sock());
  auto back = again.attach(hid, 2);
  ASSERT_EQ(back["op"].as_string(), "attached") << base::Marshal(back);
  EXPECT_EQ(back["label"].as_string(), "mine");
  auto tail = base::Base64Decode(back["tail"].as_string());
  ASSERT_TRUE(tail);
  EXPECT_NE(tail->find("seen2"), std::string::npos);
  EXPECT_EQ(tail->find("n3"), std::string::npos);  // not delivered yet: it comes as data
  std::string missed = again.dataUntil("n3");
  EXPECT_NE(missed.find("n1\r\nn2\r\nn3"), std::string::npos) << missed;
  auto l = Ask(h.sock(), R"({"op":"list"})");
  ASSERT_EQ(l["sessions"].size(), 1u);
  EXPECT_EQ(l["sessions"][0]["hid"].as_string(), hid);
  EXPECT_EQ(Ask(h.sock(), R"({"op":"attach","hid":"nope"})")["error"].as_string(), "no such session");
}

TEST(ShellHolder, AClientThatAsksForTheMasterTypesThereAndTheNextClientTypesInFrames) {
  Holder h;
  std::string hid;
  {
    Conn c(h.sock());
    int master = -1;
    ASSERT_NO_FATAL_FAILURE(c.openWithMaster(R"(,"label":"m","pid":1)", &master, &hid));
    EXPECT_EQ(::isatty(master), 1);
    EXPECT_NE(::fcntl(master, F_GETFD) & FD_CLOEXEC, 0);
    // Typed on the terminal itself; the output still comes through the
    // holder.
    ASSERT_TRUE(WroteAll(master, "echo direct$((2+3))\r"));
    EXPECT_NE(c.dataUntil("direct5\r\n").find("direct5"), std::string::npos);
    ::close(master);
  }
  // The next client asks for nothing and gets no descriptor: its input
  // goes in frames, to the same shell.
  Conn again(h.sock());
  again.Send('C', R"({"op":"attach","hid":")" + hid + R"(","pid":2})");
  int none = -1;
  auto [kind, payload] = again.NextTakingFd(&none);
  ASSERT_EQ(kind, 'C');
  EXPECT_TRUE(base::Contains(payload, R"("op":"attached")")) << payload;
  EXPECT_EQ(none, -1);
  again.Send('I', "echo framed$((3+4))\r");
  EXPECT_NE(again.dataUntil("framed7\r\n").find("framed7"), std::string::npos);
}

// What the terminal `master` gives until `want` shows up, waiting at most
// 60 s for each piece.
std::string ReadTerminalUntil(int master, std::string_view want) {
  std::string out;
  while (out.find(want) == std::string::npos) {
    pollfd p{master, POLLIN, 0};
    if (::poll(&p, 1, 60000) <= 0) break;
    char buf[4096];
    const ssize_t n = ::read(master, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

TEST(ShellHolder, AClientThatReadsTheTerminalItselfIsToldAfterWhatItLackedAndFeedsTheRing) {
  Holder h;
  std::string hid;
  {
    Conn c(h.sock());
    int master = -1;
    ASSERT_NO_FATAL_FAILURE(c.openWithMaster(R"(,"label":"r","pid":1)", &master, &hid));
    // Output the holder read before the client asked comes through it,
    // and only then the word that the terminal is the client's to read.
    ASSERT_TRUE(WroteAll(master, "echo before$((1+1))\r"));
    EXPECT_NE(c.dataUntil("before2\r\n").find("before2"), std::string::npos);
    // The request comes with the read end of the pipe the client takes
    // the terminal's output into.
    int pipe[2];
    ASSERT_EQ(::pipe2(pipe, O_CLOEXEC | O_NONBLOCK), 0);
    c.SendPassingFd('C', R"({"op":"reads"})", pipe[0]);
    ::close(pipe[0]);
    std::vector<base::Json> controls;
    std::string more;
    while (controls.empty()) {
      auto [k, p] = c.Next();
      ASSERT_NE(k, 0) << "the holder closed the connection";
      if (k == 'D') more += p;
      if (k == 'C') controls.push_back(*base::Unmarshal(p));
    }
    EXPECT_EQ(controls[0]["op"].as_string(), "reads") << base::Marshal(controls[0]);
    // From here the holder leaves the terminal alone: all of the next
    // output is there to read on it.
    ASSERT_TRUE(WroteAll(master, "echo after$((2+2))\r"));
    const std::string read = ReadTerminalUntil(master, "after4\r\n");
    EXPECT_NE(read.find("after4\r\n"), std::string::npos) << read;
    // What the client read goes to the ring with a data frame; the next
    // client gets it in its tail.
    c.Send('D', "fed" + std::string("-by-client\r\n"));
    // Output made once this client has gone is the holder's to read again.
    ASSERT_TRUE(WroteAll(master, Once(h.tmp.sub("go")) + "echo la''ter$((3+3))\r"));
    (void)ReadTerminalUntil(master, h.tmp.sub("go"));
    ::close(master);
    // It ends in the middle of sending what it read: the start of a data
    // frame on the connection, the rest still in its pipe. Neither is
    // lost.
    const std::string cut = std::string("D\0\0\0\x13", 5) + "half-sent";
    ASSERT_TRUE(WroteAll(c.fd, cut));
    ASSERT_EQ(::write(pipe[1], "-in-pipe\r\n", 10), 10);
    ::close(pipe[1]);
  }
  Touch(h.tmp.sub("go"));
  Conn again(h.sock());
  auto back = again.attach(hid, 2);
  ASSERT_EQ(back["op"].as_string(), "attached") << base::Marshal(back);
  auto tail = base::Base64Decode(back["tail"].as_string());
  ASSERT_TRUE(tail);
  EXPECT_NE(tail->find("before2"), std::string::npos) << *tail;
  EXPECT_NE(tail->find("fed-by-client\r\nhalf-sent-in-pipe\r\n"), std::string::npos) << *tail;
  EXPECT_NE(again.dataUntil("later6\r\n").find("later6"), std::string::npos);
}

// A client that leaves the terminal to the holder (output in bulk) gets
// the output in frames again, and the terminal back when it asks again.
TEST(ShellHolder, AClientThatLeavesTheTerminalGetsFramesUntilItAsksAgain) {
  Holder h;
  Conn c(h.sock());
  int master = -1;
  ASSERT_NO_FATAL_FAILURE(c.openWithMaster(R"(,"label":"l","pid":1)", &master));
  int pipe[2];
  ASSERT_EQ(::pipe2(pipe, O_CLOEXEC | O_NONBLOCK), 0);
  c.SendPassingFd('C', R"({"op":"reads"})", pipe[0]);
  ::close(pipe[0]);
  auto told = c.Control();
  ASSERT_EQ(told["op"].as_string(), "reads") << base::Marshal(told);
  c.Send('C', R"({"op":"leave"})");
  ASSERT_TRUE(WroteAll(master, "echo framed$((6+6))\r"));
  EXPECT_NE(c.dataUntil("framed12\r\n").find("framed12"), std::string::npos);
  c.Send('C', R"({"op":"reads"})");
  told = c.Control();
  EXPECT_EQ(told["op"].as_string(), "reads") << base::Marshal(told);
  ASSERT_TRUE(WroteAll(master, "echo direct$((7+7))\r"));
  EXPECT_NE(ReadTerminalUntil(master, "direct14\r\n").find("direct14"), std::string::npos);
  ::close(master);
  ::close(pipe[1]);
}

// Asking without the terminal, or without a pipe, changes nothing.
TEST(ShellHolder, AClientWithoutTheTerminalThatAsksToReadItStillGetsTheOutput) {
  Holder h;
  std::string hid;
  {
    Conn c(h.sock());
    auto attached = c.open(R"(["/bin/sh"])", R"(,"label":"n","pid":1)");
    ASSERT_EQ(attached["op"].as_string(), "attached") << base::Marshal(attached);
    hid = attached["hid"].as_string();
    c.Send('C', R"({"op":"reads"})");
    // Data from it is not output of the shell either.
    c.Send('D', "not-output");
    c.Send('I', "echo framed$((4+5))\r");
    std::vector<base::Json> controls;
    EXPECT_NE(c.dataUntil("framed9\r\n", &controls).find("framed9"), std::string::npos);
    EXPECT_TRUE(controls.empty());
  }
  Conn again(h.sock());
  auto back = again.attach(hid, 2);
  ASSERT_EQ(back["op"].as_string(), "attached") << base::Marshal(back);
  auto tail = base::Base64Decode(back["tail"].as_string());
  ASSERT_TRUE(tail);
  EXPECT_EQ(tail->find("not-output"), std::string::npos) << *tail;
  // With the terminal but no pipe: the holder goes on reading it.
  Conn m(h.sock());
  int master = -1;
  ASSERT_NO_FATAL_FAILURE(m.openWithMaster(R"(,"pid":3)", &master));
  m.Send('C', R"({"op":"reads"})");
  ASSERT_TRUE(WroteAll(master, "echo piped$((5+5))\r"));
  std::vector<base::Json> told;
  EXPECT_NE(m.dataUntil("piped10\r\n", &told).find("piped10"), std::string::npos);
  EXPECT_TRUE(told.empty());
  ::close(master);
}

TEST(ShellHolder, AShellHeldByAnotherLiveRunnerIsRefused) {
  Holder h;
  // This test process is the live "runner" that holds the shell.
  Conn c(h.sock());
  c.Send('C', R"({"op":"open","argv":["/bin/sh"],"env":["PATH=/bin"],"label":"x","pid":)" + std::to_string(::getpid()) +
                  "}");
  auto attached = c.Control();
  ASSERT_EQ(attached["op"].as_string(), "attached");
  const std::string attach = R"({"op":"attach","hid":")" + attached["hid"].as_string() + R"(","pid":1})";
  EXPECT_EQ(Ask(h.sock(), attach)["error"].as_string(),
            "held by another runner (pid " + std::to_string(::getpid()) + ")");
}

TEST(ShellHolder, ExitIsReportedWithItsCode) {
  Holder h;
  Conn c(h.sock());
  c.Send('C', R"({"op":"open","argv":["/bin/sh","-c","printf bye; exit 3"],"env":["PATH=/bin"]})");
  ASSERT_EQ(c.Control()["op"].as_string(), "attached");
  std::vector<base::Json> controls;
  std::string out = c.dataUntil("\x01never", &controls);
  EXPECT_NE(out.find("bye"), std::string::npos);
  ASSERT_FALSE(controls.empty());
  EXPECT_EQ(base::Marshal(controls.back()), R"({"op":"exit","exited":true,"code":3})");
  EXPECT_EQ(Ask(h.sock(), R"({"op":"open","argv":[""]})")["error"].as_string(), "nothing to run");
}

TEST(ShellHolder, AFolderOthersMayWriteToIsNotServed) {
  for (mode_t mode : {0770, 0777}) {
    Holder h(/*serve=*/false);
    ASSERT_TRUE(base::MkdirAll(h.dir, 0700));
    ASSERT_EQ(::chmod(h.dir.c_str(), mode), 0);
    auto c = h.start({.stderr_mode = proc::Stdio::kPipe});
    ASSERT_TRUE(c);
    const std::string err = e2e::DrainStderr(*c);
    auto st = c->Wait();
    ASSERT_TRUE(st);
    EXPECT_EQ(st->exit_code, 1) << mode;
    EXPECT_TRUE(base::Contains(err, "no home for the socket: ptyd: " + h.dir + " is open to other users")) << err;
    EXPECT_TRUE(base::HasPrefix(err, "ptyd: ")) << err;
    EXPECT_FALSE(base::Exists(h.sock()));
    EXPECT_FALSE(base::Exists(h.dir + "/ptyd.lock"));
  }
}

TEST(ShellHolder, AFirstFrameThatIsNoControlMessageGetsNoAnswer) {
  Holder h;
  const std::pair<char, std::string> firsts[] = {
      {'I', "echo hi\r"},
      {'D', R"({"op":"hello"})"},
      {'C', "{not json"},
      {'C', R"({"op":7})"},
  };
  for (const auto& [kind, payload] : firsts) {
    Conn c(h.sock());
    c.Send(kind, payload);
    auto [k, p] = c.Next();
    EXPECT_EQ(k, 0) << kind << " " << payload << " got " << p;
  }
  // A header announcing more than 1 MiB is not read on.
  Conn big(h.sock());
  const char head[] = {'C', 0x00, 0x10, 0x00, 0x01};
  ASSERT_EQ(::write(big.fd, head, sizeof head), 5);
  EXPECT_EQ(big.Next().first, 0);
  // The holder still serves.
  EXPECT_EQ(Ask(h.sock(), R"({"op":"hello"})")["op"].as_string(), "hello");
}

TEST(ShellHolder, AShellKilledByASignalEndsWithoutACode) {
  Holder h;
  Conn c(h.sock());
  ASSERT_EQ(c.open(R"(["/bin/sh","-c","printf going; kill -9 $$"])")["op"].as_string(), "attached");
  std::vector<base::Json> controls;
  EXPECT_TRUE(base::Contains(c.dataUntil("\x01never", &controls), "going"));
  ASSERT_FALSE(controls.empty());
  EXPECT_EQ(base::Marshal(controls.back()), R"({"op":"exit","exited":true})");
}

TEST(ShellHolder, AnUnlabelledShellEndsWithItsClientAndStaysListedAsEnded) {
  Holder h;
  int pid = 0;
  {
    Conn c(h.sock());
    auto attached = c.open(R"(["/bin/sh"])");
    ASSERT_EQ(attached["op"].as_string(), "attached");
    pid = static_cast<int>(attached["pid"].as_int());
    ASSERT_GT(pid, 1);
  }
  const base::Json listed = OneEndedListed(h);
  ASSERT_EQ(listed.size(), 1u) << base::Marshal(listed);
  EXPECT_EQ(base::Marshal(listed[0]), R"({"hid":")" + listed[0]["hid"].as_string() + R"(","pid":)" +
                                          std::to_string(pid) + R"(,"exited":true})");
  EXPECT_NE(::kill(pid, 0), 0);
}

TEST(ShellHolder, AShellThatEndedUnattachedIsReportedAtTheNextAttachAndForgotten) {
  Holder h;
  std::string hid;
  {
    Conn c(h.sock());
    auto attached = c.open(R"(["/bin/sh","-c",")" + Once(h.tmp.sub("go")) + R"(printf late; exit 5"])",
                           R"(,"label":"keep")");
    ASSERT_EQ(attached["op"].as_string(), "attached");
    hid = attached["hid"].as_string();
  }
  Touch(h.tmp.sub("go"));
  const base::Json listed = OneEndedListed(h);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["code"].as_int(), 5) << base::Marshal(listed);
  EXPECT_EQ(listed[0]["label"].as_string(), "keep");
  Conn again(h.sock());
  ASSERT_EQ(again.attach(hid, 2)["op"].as_string(), "attached");
  std::vector<base::Json> controls;
  EXPECT_EQ(again.dataUntil("\x01never", &controls), "late");
  ASSERT_EQ(controls.size(), 1u);
  EXPECT_EQ(base::Marshal(controls[0]), R"({"op":"exit","exited":true,"code":5})");
  EXPECT_EQ(base::Marshal(Ask(h.sock(), R"({"op":"list"})")), R"({"op":"list"})");
}

TEST(ShellHolder, AnEndedJobOfTheShellDoesNotHoldItsEndBack) {
  Holder h;
  Conn c(h.sock());
  // The background job keeps the terminal open long after the shell ends.
  ASSERT_EQ(c.open(R"(["/bin/sh","-c","sleep 30 & printf bye; exit 4"])")["op"].as_string(), "attached");
  std::vector<base::Json> controls;
  EXPECT_TRUE(base::Contains(c.dataUntil("\x01never", &controls), "bye"));
  ASSERT_FALSE(controls.empty());
  EXPECT_EQ(base::Marshal(controls.back()), R"({"op":"exit","exited":true,"code":4})");
}

TEST(ShellHolder, TheSameProcessOrOneWhoseOwnerIsGoneTakesTheShellOver) {
  Holder h;
  // The first client claims to be a process that the test then ends.
  auto stand_in = proc::Start(Context::Background(), proc::Command{.argv = {"/bin/sleep", "30"}});
  ASSERT_TRUE(stand_in);
  const int owner = stand_in->Pid();
  Conn first(h.sock());
  auto attached = first.open(R"(["/bin/sh"])", R"(,"label":"x","pid":)" + std::to_string(owner));
  ASSERT_EQ(attached["op"].as_string(), "attached");
  const std::string hid = attached["hid"].as_string();
  // The same process attaching again takes over; the first connection ends.
  Conn second(h.sock());
  ASSERT_EQ(second.attach(hid, owner)["op"].as_string(), "attached");
  EXPECT_TRUE(first.Closes());
  // Another process is refused while the owner lives ...
  Conn refused(h.sock());
  EXPECT_EQ(refused.attach(hid, 1)["error"].as_string(), "held by another runner (pid " + std::to_string(owner) + ")");
  // ... and served once it is gone.
  ASSERT_TRUE(stand_in->Kill());
  (void)stand_in->Wait();
  Conn third(h.sock());
  ASSERT_EQ(third.attach(hid, 1)["op"].as_string(), "attached");
  EXPECT_TRUE(second.Closes());
  third.Send('I', "echo mine$((2+3))\r");
  EXPECT_TRUE(base::Contains(third.dataUntil("mine5"), "mine5"));
}

// A client that stops reading while its shell floods: a second client's
// attach is answered at once, and a client that reads nothing for a few
// seconds is dropped, while the shell goes on for whoever comes next.
TEST(ShellHolder, AClientThatStopsReadingWedgesNeitherItsShellNorTheNextClient) {
  Holder h;
  const std::string me = std::to_string(::getpid());
  Conn deaf(h.sock());
  int small = 4096;
  ::setsockopt(deaf.fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  auto attached = deaf.open(R"(["/bin/sh","-c","yes flood"])", R"(,"label":"x","pid":)" + me);
  ASSERT_EQ(attached["op"].as_string(), "attached") << base::Marshal(attached);
  const std::string hid = attached["hid"].as_string();
  std::this_thread::sleep_for(300ms);  // the deaf client's socket is full by now
  Conn next(h.sock());
  EXPECT_EQ(next.attach(hid, ::getpid())["op"].as_string(), "attached");
  EXPECT_TRUE(deaf.Closes());
  EXPECT_TRUE(base::Contains(next.dataUntil("flood\r\n"), "flood"));
  // Now this one stops reading too, past the holder's send limit.
  std::this_thread::sleep_for(7s);
  EXPECT_TRUE(next.Closes()) << "a client that read nothing for 7 s is still served";
  Conn last(h.sock());
  EXPECT_EQ(last.attach(hid, ::getpid())["op"].as_string(), "attached");
  EXPECT_TRUE(base::Contains(last.dataUntil("flood\r\n"), "flood"));
  last.Send('C', R"({"op":"close"})");
}

// Opens a shell labelled `label` that prints `seen` while this test is
// attached, then `unseen` only once the test has detached: it returns when
// the shell has printed it all (the file `printed` appears). The shell's hid.
std::string PrintWhileDetached(Holder& h, const std::string& label, const std::string& seen,
                               const std::string& seen_mark, const std::string& unseen, const std::string& printed) {
  std::string hid;
  {
    Conn c(h.sock());
    auto attached = c.open(R"(["/bin/sh"])", R"(,"label":")" + label + R"(")");
    EXPECT_EQ(attached["op"].as_string(), "attached");
    hid = attached["hid"].as_string();
    c.Send('I', seen);
    EXPECT_TRUE(base::Contains(c.dataUntil(seen_mark), seen_mark));
    c.Send('I', Once(h.tmp.sub("go")) + unseen + "; : > " + printed + "\r");
    EXPECT_TRUE(base::Contains(c.dataUntil(printed), printed));
  }
  Touch(h.tmp.sub("go"));
  if (!Appears(printed)) {
    ADD_FAILURE() << printed << " never appeared";
    return "";
  }
  return hid;
}

TEST(ShellHolder, TheTailIsTheLastQuarterMebibyteDeliveredAndTheRestComesInPieces) {
  Holder h;
  // 300,000 bytes that this client receives, then a mark; then 200,000
  // bytes that nobody receives.
  const std::string hid =
      PrintWhileDetached(h, "big", "head -c 300000 /dev/zero | tr '\\0' d; echo; echo DELIV''ERED\r",
                         "DELIVERED\r\n", "head -c 200000 /dev/zero | tr '\\0' u; echo; echo MIS''SED",
                         h.tmp.sub("printed"));
  ASSERT_FALSE(hid.empty());
  Conn again(h.sock());
  const base::Json back = again.attachFirst(hid, 3);
  ASSERT_TRUE(back.is_object());
  auto tail = base::Base64Decode(back["tail"].as_string());
  ASSERT_TRUE(tail);
  EXPECT_EQ(tail->size(), 262144u);
  EXPECT_TRUE(base::Contains(*tail, "DELIVERED"));
  EXPECT_FALSE(base::Contains(*tail, "uuu"));
  // The undelivered output follows at once, in frames of at most 64 KiB.
  size_t biggest = 0;
  const std::string missed = again.onlyDataUntil("MISSED\r\n", &biggest);
  EXPECT_EQ(std::count(missed.begin(), missed.end(), 'u'), 200000);
  EXPECT_FALSE(base::Contains(missed, "ddd"));
  EXPECT_LE(biggest, 65536u);
  EXPECT_GT(biggest, 32768u);  // the backlog went out in pieces, not read by read
}

TEST(ShellHolder, MoreThanFiveMebibytesUnattachedKeepsTheNewestAndAllOfItIsBacklog) {
  Holder h;
  // Six mebibytes while nobody is attached, the last line a mark.
  const std::string hid =
      PrintWhileDetached(h, "flood", "echo SE''EN\r", "SEEN\r\n",
                         "head -c 6291456 /dev/zero | tr '\\0' f; echo; echo FLO''ODED", h.tmp.path() + "/flooded");
  ASSERT_FALSE(hid.empty());
  // The holder reads on without a client: the last bytes leave the
  // terminal at once.
  std::this_thread::sleep_for(300ms);
  Conn again(h.sock());
  const base::Json back = again.attachFirst(hid, 4);
  ASSERT_TRUE(back.is_object());
  EXPECT_EQ(back["op"].as_string(), "attached");
  const bool has_tail = back.find("tail") != nullptr;
  const std::string backlog = again.onlyDataUntil("FLOODED\r\n");
  // Older output fell out of the ring: nothing counts as delivered, the
  // tail is empty and the whole ring (4 to 5 MiB) is the backlog.
  EXPECT_FALSE(has_tail);
  EXPECT_GE(backlog.size(), 4194304u);
  EXPECT_LE(backlog.size(), 5242880u);
  EXPECT_FALSE(base::Contains(backlog, "SEEN"));
}

}  // namespace
}  // namespace qvl
