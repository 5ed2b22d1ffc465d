#include "runner/internal/codemap/lspclient/lspclient.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include "platform/base/files.hpp"
#include "platform/base/fuzz_corpus.hpp"
#include "platform/base/test_paths.hpp"
#include "platform/base/text.hpp"
#include "platform/testutil/testutil.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace qvl::lspclient {
namespace {

using namespace std::chrono_literals;

TEST(FrameReader, SplitsFramesAcrossReads) {
  FrameReader r;
  std::string two = Frame("{\"a\":1}") + "Content-Type: x\r\nContent-Length: 2\r\n\r\n[]";
  r.Feed(two.substr(0, 10));
  auto n = r.Next();
  ASSERT_TRUE(n);
  EXPECT_FALSE(*n);
  r.Feed(two.substr(10));
  n = r.Next();
  ASSERT_TRUE(n && *n);
  EXPECT_EQ(**n, "{\"a\":1}");
  n = r.Next();
  ASSERT_TRUE(n && *n);
  EXPECT_EQ(**n, "[]");
}

TEST(FrameReader, RefusesWhatItCannotTrust) {
  for (std::string bad : {std::string("Content-Length: x\r\n\r\n"), std::string("Nothing\r\n\r\n"),
                          std::string("Content-Length: 999999999999\r\n\r\n"), std::string(9000, 'a')}) {
    FrameReader r(1 << 20);
    r.Feed(bad);
    EXPECT_FALSE(r.Next()) << bad.substr(0, 30);
  }
}

TEST(FrameReader, FuzzCorpusReplays) {
  auto n = base::ReplayCorpus(base::BuiltPath("QVL_SOURCE_DIR") + "/fuzz/corpus/lsp_frame", LLVMFuzzerTestOneInput);
  ASSERT_TRUE(n) << n.error().Message();
  EXPECT_GT(*n, 0);
}

class FakeServer : public ::testing::Test {
 protected:
  std::shared_ptr<Client> Start(const std::string& mode) {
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
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->is_null());
  ASSERT_TRUE(c->Close());
  EXPECT_FALSE(c->Alive());
  EXPECT_FALSE(c->Call(ctx_, "initialize", base::Json::object()));
}

TEST_F(FakeServer, HangingServerEndsWithTheContext) {
  auto c = Start("hang");
  ASSERT_TRUE(c->Call(ctx_, "initialize", base::Json::object()));
  auto [ctx, cancel] = WithTimeout(ctx_, 100ms);
  auto start = std::chrono::steady_clock::now();
  auto r = c->Call(ctx, "textDocument/documentSymbol", base::Json::object());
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
  EXPECT_FALSE(c->Alive());
}

TEST_F(FakeServer, MethodNotFoundIsUnsupported) {
  auto c = Start("unsupported");
  ASSERT_TRUE(c->Call(ctx_, "initialize", base::Json::object()));
  auto r = c->Call(ctx_, "callHierarchy/outgoingCalls", base::Json::object());
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrUnsupported));
  EXPECT_TRUE(base::HasPrefix(r.error().Message(), "language server does not support this request: "));
}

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
  auto none = StartLanguageServer(ctx_, root_.path(), "cobol");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "language cobol has no language server in this runner");
  auto missing = StartLanguageServer(ctx_, root_.path(), "go");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "gopls is not installed: apt-get install gopls");
}

TEST_F(ServerTable, SlowGreetingFailsAndClosesTheServer) {
  env_.Set("QVL_FAKE_LSP_MODE", "slow-init");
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
  std::this_thread::sleep_for(700ms);
  EXPECT_FALSE((*a)->Alive()) << "closed after standing idle";
  auto c = pool.Get(ctx_, root_.path(), "rust");
  ASSERT_TRUE(c);
  EXPECT_NE(c->get(), a->get());
  pool.CloseAll();
  EXPECT_FALSE((*c)->Alive());
  auto d = pool.Get(ctx_, root_.path(), "rust");
  ASSERT_FALSE(d);
  EXPECT_TRUE(Is(d.error(), ErrPoolClosed));
}

}  // namespace
}  // namespace qvl::lspclient
