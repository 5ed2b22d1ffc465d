/*
 * Checks the language server client layer by layer: framing and error values on plain strings, the
 * language table, then whole connections to child processes and the pool over them. FakeServer
 * runs a fake server program directly through Client::Start, while ServerTable links the same
 * program under a real server's name, so that lookup, environment and greeting take part too.
 * Environment variables pick how the fake behaves and reach it as it starts, so a test sets them
 * before the start. What the fake was given comes back through log files that the tests read. The
 * last test talks to installed servers instead.
 */
#include "runner/internal/codemap/lspclient/lspclient.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/files.hpp"
#include "platform/base/test_paths.hpp"
#include "platform/base/text.hpp"
#include "platform/testutil/corpus.hpp"
#include "platform/testutil/exiting.hpp"
#include "platform/testutil/testutil.hpp"

// The fuzz entry point has C linkage by libFuzzer's convention; without extern "C" here the linker
// would look for a mangled C++ name.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace qvl::lspclient {
namespace {

using namespace std::chrono_literals;

TEST(FrameReader, SplitsFramesAcrossReads) {
  FrameReader r;
  std::string two = Frame("{\"a\":1}") + "Content-Type: x\r\nContent-Length: 2\r\n\r\n[]";
  // Ten bytes end inside the header's name, at "Content-Le". The reader must report that as
  // success without a message, since an error would end a healthy connection on every short read.
  r.Feed(two.substr(0, 10));
  auto n = r.Next();
  ASSERT_TRUE(n);
  EXPECT_FALSE(*n);
  r.Feed(two.substr(10));
  n = r.Next();
  ASSERT_TRUE(n && *n);
  EXPECT_EQ(**n, "{\"a\":1}");
  // The second message came in with the rest of the first, so this Next needs no further Feed. Its
  // Content-Type line stands before the length and is skipped.
  n = r.Next();
  ASSERT_TRUE(n && *n);
  EXPECT_EQ(**n, "[]");
}

TEST(FrameReader, RefusesWhatItCannotTrust) {
  // Four ways to fail: a length that is no number, a header without a length, a length over this
  // reader's 1 MiB limit, and 9000 bytes with no line end. The last is past the 8 KiB header
  // bound, so the reader must refuse it rather than go on asking for more.
  for (std::string bad : {std::string("Content-Length: x\r\n\r\n"), std::string("Nothing\r\n\r\n"),
                          std::string("Content-Length: 999999999999\r\n\r\n"), std::string(9000, 'a')}) {
    FrameReader r(1 << 20);
    r.Feed(bad);
    EXPECT_FALSE(r.Next()) << bad.substr(0, 30);
  }
}

TEST(FrameReader, FeedEachHandsOutWholeMessagesUntilToldToStop) {
  std::vector<std::string> seen;
  const auto keep = [&seen](const std::string& body) {
    seen.push_back(body);
    // The body is recorded before the verdict, so "stop" itself shows up in the list while "after"
    // is never handed out.
    return body != "stop";
  };
  FrameReader r;
  const std::string all = Frame("a") + Frame("b") + Frame("stop") + Frame("after");
  // True here means only that the stream may go on: three bytes hold no whole message, so the
  // callback has not run yet.
  EXPECT_TRUE(r.FeedEach(all.substr(0, 3), keep));
  EXPECT_TRUE(seen.empty());
  EXPECT_FALSE(r.FeedEach(all.substr(3), keep));
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b", "stop"}));

  FrameReader broken;
  seen.clear();
  // Broken framing gives the same false as a callback that stops, so a caller cannot tell the two
  // apart by the result. Messages ahead of the break are still delivered; the good frame after it
  // is not, as its start can no longer be found.
  EXPECT_FALSE(broken.FeedEach(Frame("ok") + "Nothing\r\n\r\n" + Frame("never"), keep));
  EXPECT_EQ(seen, std::vector<std::string>{"ok"});
}

TEST(FrameReader, FuzzCorpusReplays) {
  testutil::ExpectCorpusReplays("/fuzz/corpus/lsp_frame", LLVMFuzzerTestOneInput);
}

// The connection is a local of each test body, so the test's hold on it ends before the fixture
// takes down the folder the server runs in.
class FakeServer : public ::testing::Test {
 protected:
  std::shared_ptr<Client> Start(const std::string& mode) {
    // Set ahead of Client::Start because the child gets a copy of the environment when it starts;
    // a later change would not reach it.
    env_.Set("QVL_FAKE_LSP_MODE", mode);
    auto c = Client::Start(ctx_, {base::BuiltPath("QVL_FAKE_LSP")}, dir_.path());
    EXPECT_TRUE(c) << c.error().Message();
    return c ? *c : nullptr;
  }
  testutil::TempDir dir_{"lsp-"};
  testutil::ScopedEnv env_;
  Context ctx_;
};

TEST_F(FakeServer, CallsGetTheirAnswers) {
  auto c = Start("ok");
  auto init = c->Call(ctx_, "initialize", base::Json::object());
  ASSERT_TRUE(init) << init.error().Message();
  EXPECT_TRUE((*init)["capabilities"].is_object());
  base::Json params = base::Json::object();
  params["textDocument"] = base::Json{{"uri", "file:///x/a.rs"}};
  auto syms = c->Call(ctx_, "textDocument/documentSymbol", params);
  ASSERT_TRUE(syms);
  EXPECT_EQ((*syms)[0]["name"].as_string(), "Engine");
  auto none = c->Call(ctx_, "textDocument/hover", params);
  // A null result is a successful answer holding null, so the first check is for success and the
  // second for the value. Treating null as an error would turn "nothing to show here" into a
  // failure.
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->is_null());
  ASSERT_TRUE(c->Close());
  EXPECT_FALSE(c->Alive());
  EXPECT_FALSE(c->Call(ctx_, "initialize", base::Json::object()));
}

TEST_F(FakeServer, HangingServerEndsWithTheContext) {
  auto c = Start("hang");
  ASSERT_TRUE(c->Call(ctx_, "initialize", base::Json::object()));
  // The first call shows that the server is up, so the 100 ms are spent waiting for an answer and
  // not on the start.
  auto [ctx, cancel] = WithTimeout(ctx_, 100ms);
  auto start = std::chrono::steady_clock::now();
  auto r = c->Call(ctx, "textDocument/documentSymbol", base::Json::object());
  // Cancelled only after Call has returned, so the error tested below comes from the deadline and
  // not from the cancel. The 5 s bound is loose on purpose: it catches a wait that ignores the
  // context without failing on a slow machine.
  cancel();
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrDeadlineExceeded));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST_F(FakeServer, ServerThatDiesMidAnswerFailsTheCall) {
  auto c = Start("die");
  ASSERT_TRUE(c->Call(ctx_, "initialize", base::Json::object()));
  auto r = c->Call(ctx_, "textDocument/documentSymbol", base::Json::object());
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrExited)) << r.error().Message();
  // By the time the call fails with ErrExited the connection must already read as dead, so that a
  // caller can check Alive right after the error.
  EXPECT_FALSE(c->Alive());
}

// SIGPIPE keeps its default here, as in the runner: a write to a server
// that has gone would end this test program rather than fail.
TEST(WriteAll, AServerThatHasGoneFailsTheWriteNotTheProcess) {
  ::signal(SIGPIPE, SIG_DFL);
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  ::close(p[0]);
  // With the read end closed the write fails at once with EPIPE, so neither the 10 ms poll nor the
  // context comes into play. The same write would also raise SIGPIPE, which at its default ends
  // the process, so WriteAll has to keep the signal from being delivered.
  auto r = WriteAll(p[1], Frame("{}"), Context::Background(), 10ms);
  ::close(p[1]);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrExited)) << r.error().Message();
}

TEST_F(FakeServer, MethodNotFoundIsUnsupported) {
  auto c = Start("unsupported");
  ASSERT_TRUE(c->Call(ctx_, "initialize", base::Json::object()));
  auto r = c->Call(ctx_, "callHierarchy/outgoingCalls", base::Json::object());
  ASSERT_FALSE(r);
  // Callers tell a missing feature from a failure by the error's kind, while the message keeps the
  // method, the server's own words and the code for a person to read.
  EXPECT_TRUE(Is(r.error(), ErrUnsupported));
  EXPECT_EQ(r.error().Message(), "callHierarchy/outgoingCalls: nope (code -32601)");
}

TEST(RequestError, ReadsAsThePartSays) {
  EXPECT_EQ((RequestError{"textDocument/hover", -32603, "boom"}.Error()), "textDocument/hover: boom (code -32603)");
  EXPECT_EQ((RequestError{"x", 5, ""}.Error()), "x: language server returned error 5");
  EXPECT_TRUE((RequestError{"x", -32601, ""}.Unsupported()));
  EXPECT_FALSE((RequestError{"x", -32600, ""}.Unsupported()));
  // Code -32600 lies right beside -32601 but must stay an ordinary request error. The two kinds
  // exclude each other, which the next check pins down.
  EXPECT_TRUE(Is(RequestError{"x", -32600, ""}.AsError(), ErrRequest));
  EXPECT_FALSE(Is(RequestError{"x", -32600, ""}.AsError(), ErrUnsupported));
}

TEST(FrameReader, HeaderRules) {
  struct Case {
    std::string input;
    std::string body;   // expected body when ok
    // Valid and invalid input share one table: an empty error marks a row that must give a body.
    // The repeated header announces 9 and then 1, and the body "7" shows that the last one wins.
    // Refused lengths are quoted as they stood after the colon, leading space included.
    std::string error;  // expected error, empty when ok
  } cases[] = {
      {"content-length: 2\r\nContent-Type: application/json\r\n\r\n[]", "[]", ""},
      {"Content-Length: 2\n\n{}", "{}", ""},
      {"Content-Length: 9\r\nno colon here\r\nContent-Length: 1\r\n\r\n7", "7", ""},
      {"Content-Length: 0\r\n\r\n", "", ""},
      {"Content-Type: x\r\n\r\n{}", "", "message without Content-Length"},
      {"Content-Length: -3\r\n\r\n", "", "invalid Content-Length \" -3\""},
      {"Content-Length: 2x\r\n\r\n", "", "invalid Content-Length \" 2x\""},
      {"Content-Length: 100000000000000\r\n\r\n", "", "language server message of 100000000000000 bytes is over the limit"},
  };
  for (const auto& c : cases) {
    // This reader has the default limit of 64 MiB, or 67108864 bytes. The 100000000000000 of the
    // last row is a readable number but past that limit, so it fails on the header alone, before a
    // body arrives.
    FrameReader r;
    r.Feed(c.input);
    auto n = r.Next();
    if (!c.error.empty()) {
      ASSERT_FALSE(n) << c.input;
      EXPECT_EQ(n.error().Message(), c.error);
      continue;
    }
    // Two layers are tested: no error, and a message present. The row with length 0 passes both,
    // because an empty body is a whole message and not a sign that bytes are missing.
    ASSERT_TRUE(n && *n) << c.input;
    EXPECT_EQ(**n, c.body);
  }
}

TEST(LanguageTable, LooksUpCleanedIds) {
  auto go = ServerFor("  Go ");
  ASSERT_TRUE(go);
  EXPECT_EQ(go->program, "gopls");
  // Only the spelling is cleaned, by trimming and lower case; other names of a language are not
  // mapped to its row.
  EXPECT_FALSE(ServerFor("golang"));
  EXPECT_FALSE(ServerFor("scala"));
  // An exact count, so adding or removing a row of the table means changing this number too.
  EXPECT_EQ(Languages().size(), 24u);
  auto dart = ServerFor("dart");
  ASSERT_TRUE(dart);
  EXPECT_EQ(dart->args, (std::vector<std::string>{"language-server", "--protocol=lsp"}));
  auto none = StartClient(Context::Background(), "/", "golang");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "language golang has no language server in this runner");
}

// A language server is started on a thread of its own, which the process
// may leave running as it ends (a question answered before its server came
// up): the language table that start reads must outlast the exit handlers.
// The handler registered here runs after every table built later is torn
// down, and holds the exit open while the thread goes on.
void LookUpWhileExiting() {
  testutil::ExitWhileRunning([] {
    const std::vector<std::string> want{"language-server", "--protocol=lsp"};
    auto dart = ServerFor("dart");
    // The dart row has both a program and fixed arguments, so the check reads strings and a vector
    // out of the table. _Exit ends the process without running exit handlers, which lets code 3
    // get out although an exit is already under way.
    if (!dart || dart->program != "dart" || dart->args != want) std::_Exit(3);
  });
}

TEST(LanguageTable, AServerStartStillRunningAsTheProcessExitsReadsNoFreedTable) {
  // A fresh process: the handler must be registered before the table is built.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A crash on freed memory ends the child by a signal and a wrong row ends it with code 3; both
  // differ from the expected plain exit with 0.
  EXPECT_EXIT(LookUpWhileExiting(), ::testing::ExitedWithCode(0), "");
}

// Closes off the program lookup from the machine: PATH is one folder holding only the link, HOME
// starts empty and GOPATH is unset. A server is therefore found only where a test put it, even if
// the machine has that server installed.
class ServerTable : public ::testing::Test {
 protected:
  void SetUp() override {
    // The fake stands in for rust-analyzer, which this machine lacks.
    ASSERT_EQ(::symlink(base::BuiltPath("QVL_FAKE_LSP").c_str(), bin_.sub("rust-analyzer").c_str()), 0);
    env_.Set("PATH", bin_.path());
    env_.Set("HOME", home_.path());
    env_.Unset("GOPATH");
  }
  testutil::TempDir bin_{"lsp-bin-"};
  testutil::TempDir home_{"lsp-home-"};
  testutil::TempDir root_{"lsp-root-"};
  testutil::ScopedEnv env_;
  Context ctx_;
};

TEST_F(ServerTable, StartsAndGreetsTheServerOfALanguage) {
  auto c = StartLanguageServer(ctx_, root_.path(), "rust");
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_TRUE((*c)->Alive());
  (void)(*c)->Close();
  // Two different failures follow: cobol has no row in the table, while go has one but its program
  // is nowhere in the closed lookup, so that error carries the install hint.
  auto none = StartLanguageServer(ctx_, root_.path(), "cobol");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "language cobol has no language server in this runner");
  auto missing = StartLanguageServer(ctx_, root_.path(), "go");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "gopls is not installed: go install golang.org/x/tools/gopls@latest");
}

TEST_F(ServerTable, InstallFoldersNeedAnExecuteBit) {
  const std::string bin = home_.sub("go/bin");
  ASSERT_TRUE(base::MkdirAll(bin, 0755));
  // Mode 0644 has no execute bit, so the file lies in the right folder and is still passed over.
  ASSERT_TRUE(base::WriteFileAtomic(bin + "/gopls", "#!/bin/sh\n", 0644));
  auto none = FindProgram("gopls");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "gopls not found on PATH or in the standard install locations");
  ASSERT_EQ(::chmod((bin + "/gopls").c_str(), 0701), 0);
  auto found = FindProgram("gopls");
  ASSERT_TRUE(found) << found.error().Message();
  EXPECT_EQ(*found, bin + "/gopls");
  // A folder of that name is no program; GOPATH's bin comes first.
  ASSERT_TRUE(base::MkdirAll(root_.sub("gp/bin/gopls"), 0755));
  env_.Set("GOPATH", root_.sub("gp"));
  // The folder's mode 0755 does have execute bits, so the mode alone would let it through. The
  // search must skip it and go on to ~/go/bin instead of failing at the first match of the name.
  EXPECT_EQ(*FindProgram("gopls"), bin + "/gopls");
}

TEST_F(ServerTable, JavaGetsAFreshDataFolderThatGoesWithIt) {
  ASSERT_EQ(::symlink(base::BuiltPath("QVL_FAKE_LSP").c_str(), bin_.sub("jdtls").c_str()), 0);
  const std::string tmp = root_.sub("tmp");
  ASSERT_TRUE(base::MkdirAll(tmp, 0755));
  env_.Set("TMPDIR", tmp);
  const std::string log = root_.sub("start.log");
  env_.Set("QVL_FAKE_LSP_START_LOG", log);
  env_.Set("TERMINAL_TOKEN", "runner-secret");
  auto a = StartClient(ctx_, root_.path(), "java");
  ASSERT_TRUE(a) << a.error().Message();
  auto b = StartClient(ctx_, root_.path(), "java");
  ASSERT_TRUE(b) << b.error().Message();
  // An answer shows that the server is up, and the log read next relies on both start lines being
  // written by then. Without these calls the read could come before the children have run.
  ASSERT_TRUE((*a)->Call(ctx_, "initialize", base::Json::object()));
  ASSERT_TRUE((*b)->Call(ctx_, "initialize", base::Json::object()));
  auto text = base::ReadFile(log);
  ASSERT_TRUE(text);
  std::vector<std::string> folders;
  // Trimming drops the last line end; otherwise the split would give an empty last piece, which is
  // no JSON and would fail the test.
  for (const auto& line : base::Split(base::TrimSpace(*text), "\n")) {
    auto j = base::Unmarshal(line);
    ASSERT_TRUE(j) << line;
    ASSERT_EQ((*j)["args"].size(), 2u) << line;
    EXPECT_EQ((*j)["args"][0].as_string(), "-data");
    // The data folder is inside the start's own TMPDIR, which goes with it.
    const std::string data = (*j)["args"][1].as_string();
    EXPECT_EQ(base::Base(data), "jdtls-data") << line;
    folders.push_back(base::Dir(data));
    EXPECT_EQ((*j)["tmpdir"].as_string(), folders.back()) << line;
    EXPECT_TRUE(base::HasPrefix(base::Base(folders.back()), "quorvel-lsp-")) << line;
    EXPECT_TRUE(base::HasPrefix(folders.back(), tmp + "/")) << line;
    // The runner's own credentials never reach a language server.
    EXPECT_EQ((*j)["token"].as_string(), "") << line;
  }
  ASSERT_EQ(folders.size(), 2u);
  // Both servers run at once for the same root, so sharing one data folder would let them get in
  // each other's way.
  EXPECT_NE(folders[0], folders[1]);
  EXPECT_TRUE(base::Exists(folders[0]));
  (void)(*a)->Close();
  (void)(*b)->Close();
  EXPECT_FALSE(base::Exists(folders[0]));
  EXPECT_FALSE(base::Exists(folders[1]));
  // A start that fails after the folder was made removes it too.
  ASSERT_EQ(::unlink(bin_.sub("jdtls").c_str()), 0);
  // The execute bits let the lookup accept the file, but the system cannot run its text. The start
  // thus fails late, after the private folder was made, and not early as "not installed".
  ASSERT_TRUE(base::WriteFileAtomic(bin_.sub("jdtls"), "not a program", 0755));
  auto bad = StartClient(ctx_, root_.path(), "java");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(base::HasPrefix(bad.error().Message(), "could not start jdtls: ")) << bad.error().Message();
  // TMPDIR points to a folder of this test's own, so its being empty covers all three starts, the
  // two closed ones and the failed one.
  auto names = base::ReadDir(tmp);
  ASSERT_TRUE(names);
  EXPECT_TRUE(names->empty()) << names->size() << " entries left";
}

TEST_F(ServerTable, GreetsInThePartsFormAndAnswersTheServersRequests) {
  const std::string log = root_.sub("in.log");
  env_.Set("QVL_FAKE_LSP_LOG", log);
  env_.Set("QVL_FAKE_LSP_MODE", "asks");
  auto c = StartLanguageServer(ctx_, root_.path(), "rust");
  ASSERT_TRUE(c) << c.error().Message();
  // The answers to the server's own requests reach it before it is done.
  std::vector<base::Json> seen;
  // Waits up to 500 times 20 ms, about 10 s, for four messages: initialize, initialized and the
  // two answers. The whole log is read anew each round, hence the clear, and a last line caught
  // half written does not parse and is picked up in a later round.
  for (int i = 0; i < 500; ++i) {
    seen.clear();
    auto text = base::ReadFile(log);
    if (text) {
      for (const auto& line : base::Split(base::TrimSpace(*text), "\n")) {
        if (auto j = base::Unmarshal(line)) seen.push_back(*j);
      }
    }
    if (seen.size() >= 4) break;
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_GE(seen.size(), 4u);
  const base::Json& init = seen[0];
  EXPECT_EQ(init["method"].as_string(), "initialize");
  EXPECT_EQ(init["id"].as_int(), 1);
  EXPECT_TRUE(init["params"]["processId"].is_null());
  // Field gives nullptr for a key that is absent, which sets it apart from a key holding null:
  // rootPath must not be sent at all.
  EXPECT_EQ(base::Field(init["params"], "rootPath"), nullptr);
  EXPECT_EQ(init["params"]["rootUri"].as_string(), "file://" + root_.path());
  // Compared as whole text, so a capability added to the greeting, or a change in key order, has
  // to be made here as well.
  EXPECT_EQ(base::Marshal(init["params"]["capabilities"]),
            "{\"textDocument\":{\"documentSymbol\":{\"hierarchicalDocumentSymbolSupport\":true},\"callHierarchy\":{"
            "\"dynamicRegistration\":false},\"references\":{\"dynamicRegistration\":false}},\"workspace\":{\"symbol\":{"
            "\"dynamicRegistration\":false}}}");
  EXPECT_EQ(init["params"]["workspaceFolders"][0]["name"].as_string(), base::Base(root_.path()));
  bool config = false, reg = false, initialized = false;
  // Flags instead of fixed positions, because the answers and "initialized" may reach the log in
  // differing order; only initialize is sure to be first.
  for (const auto& m : seen) {
    if (m["id"].is_string() && m["id"].as_string() == "s1") {
      config = true;
      // One null for each of the three settings asked for; a shorter list would no longer line up
      // with the request. The id "s1" must come back as a string, just as 7 below must stay a
      // number.
      EXPECT_EQ(base::Marshal(m["result"]), "[null,null,null]");
    }
    if (m["id"].is_integer() && m["id"].as_int() == 7 && !m["method"].is_string()) {
      reg = true;
      EXPECT_TRUE(m["result"].is_null());
      // JSON-RPC tells a successful answer by its result member, so the null has to be written out
      // and not left off.
      EXPECT_NE(base::Field(m, "result"), nullptr);
    }
    if (m["method"].is_string() && m["method"].as_string() == "initialized") initialized = true;
  }
  EXPECT_TRUE(config);
  EXPECT_TRUE(reg);
  EXPECT_TRUE(initialized);
  (void)(*c)->Close();
}

TEST_F(ServerTable, AHugeAnnouncedFrameEndsTheConnectionNotTheProcess) {
  env_.Set("QVL_FAKE_LSP_MODE", "huge");
  auto c = StartLanguageServer(ctx_, root_.path(), "rust");
  ASSERT_TRUE(c) << c.error().Message();
  // The greeting has passed, so it is this call that meets the oversized frame. It sees ErrExited,
  // the same as for a server that ended, and not the framing error itself.
  auto r = (*c)->Call(ctx_, "textDocument/hover", base::Json::object());
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrExited)) << r.error().Message();
  EXPECT_FALSE((*c)->Alive());
  (void)(*c)->Close();
}

TEST_F(ServerTable, SlowGreetingFailsAndClosesTheServer) {
  env_.Set("QVL_FAKE_LSP_MODE", "slow-init");
  // The caller's 200 ms run out well before the 60 s that StartLanguageServer grants the greeting,
  // so the shorter limit has to hold. The prefix checked below shows that the start worked and the
  // greeting failed.
  auto [ctx, cancel] = WithTimeout(ctx_, 200ms);
  auto slow = StartLanguageServer(ctx, root_.path(), "rust");
  cancel();
  ASSERT_FALSE(slow);
  EXPECT_TRUE(base::HasPrefix(slow.error().Message(), "greeting the rust server: ")) << slow.error().Message();
}

TEST_F(ServerTable, PoolSharesConnectionsAndClosesIdleOnes) {
  Pool pool(StartLanguageServer, 200ms);
  auto a = pool.Get(ctx_, root_.path(), "rust");
  ASSERT_TRUE(a) << a.error().Message();
  auto b = pool.Get(ctx_, root_.path(), "rust");
  ASSERT_TRUE(b);
  EXPECT_EQ(a->get(), b->get());
  // Much longer than the 200 ms idle time, to leave the janitor room to run. The pool closes the
  // connection although the test still holds it: a shared pointer keeps the object, not the
  // server.
  std::this_thread::sleep_for(700ms);
  EXPECT_FALSE((*a)->Alive()) << "closed after standing idle";
  auto c = pool.Get(ctx_, root_.path(), "rust");
  ASSERT_TRUE(c);
  // The old object is still held through a, so its address cannot be used again and differing
  // pointers do prove a new connection.
  EXPECT_NE(c->get(), a->get());
  pool.CloseAll();
  EXPECT_FALSE((*c)->Alive());
  auto d = pool.Get(ctx_, root_.path(), "rust");
  ASSERT_FALSE(d);
  EXPECT_TRUE(Is(d.error(), ErrPoolClosed));
}

// The servers of the set-up script take the greeting in its plain form
// (no process id, no configuration capability) and answer a request.
TEST(RealServers, GreetAndAnswer) {
  testutil::ScopedEnv env;
  // HOME is left as it is, so the usual install folders are searched as well when PATH lacks a
  // server.
  env.Set("PATH", base::BuiltPath("QVL_NPM_BIN") + ":/usr/bin:/bin");
  testutil::TempDir root("lsp-real-");
  ASSERT_TRUE(base::WriteFileAtomic(root.sub("a.c"), "int f(void) { return 1; }\n", 0644));
  // Gives the folder a Go module, so that gopls can place a.go in a package.
  ASSERT_TRUE(base::WriteFileAtomic(root.sub("go.mod"), "module example.com/m\n\ngo 1.19\n", 0644));
  ASSERT_TRUE(base::WriteFileAtomic(root.sub("a.go"), "package m\n\nfunc F() int { return 1 }\n", 0644));
  ASSERT_TRUE(base::WriteFileAtomic(root.sub("a.py"), "def f():\n    return 1\n", 0644));
  ASSERT_TRUE(base::WriteFileAtomic(root.sub("a.ts"), "export function f(): number { return 1; }\n", 0644));
  struct Case {
    const char* lang;
    const char* file;
    // The table's id and the protocol's id are separate values: "ts" finds the server, while
    // didOpen must say "typescript".
    const char* languageId;
  } cases[] = {{"c", "a.c", "c"}, {"go", "a.go", "go"}, {"python", "a.py", "python"}, {"ts", "a.ts", "typescript"}};
  Context ctx;
  for (const auto& c : cases) {
    auto conn = StartLanguageServer(ctx, root.path(), c.lang);
    ASSERT_TRUE(conn) << c.lang << ": " << conn.error().Message();
    const std::string uri = "file://" + root.sub(c.file);
    auto text = base::ReadFile(root.sub(c.file));
    ASSERT_TRUE(text);
    // Sent before the symbol request, since a server answers for the text it was given in didOpen.
    ASSERT_TRUE((*conn)->DidOpen(uri, c.languageId, *text));
    auto [cctx, cancel] = WithTimeout(ctx, 60s);
    auto syms = (*conn)->Call(cctx, "textDocument/documentSymbol", base::Json{{"textDocument", base::Json{{"uri", uri}}}});
    cancel();
    // These checks do not stop the test, so Close below still runs and the remaining languages get
    // their turn.
    EXPECT_TRUE(syms) << c.lang << ": " << (syms ? "" : syms.error().Message());
    // The servers shape their answers differently, so the text is searched for the quoted name
    // only. Lower case makes Go's F match as well, and a failed call searches the text of a null
    // value and finds nothing.
    EXPECT_NE(base::ToLower(base::Marshal(syms ? *syms : base::Json())).find("\"f\""), std::string::npos)
        << c.lang << ": " << (syms ? base::Marshal(*syms) : "");
    (void)(*conn)->Close();
  }
}

}  // namespace
}  // namespace qvl::lspclient
