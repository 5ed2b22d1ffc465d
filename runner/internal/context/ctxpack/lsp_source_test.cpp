/*
 * Checks the symbol source at three depths: the pure steps on hand-made JSON, the whole source and
 * the engine over a fake server, and the engine over real language servers. The fake's behaviour
 * is chosen by a mode string that Source puts in the environment, so each test can play one
 * situation, such as empty answers, a hang or a crash. Tests with the fake write files to a
 * temporary repository, ask through a PooledSource or an Engine, and compare names, lines and
 * error texts.
 */
#include "runner/internal/context/ctxpack/lsp_source.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>

#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/base/test_paths.hpp"
#include "platform/base/text.hpp"
#include "platform/testutil/testutil.hpp"
#include "runner/internal/context/ctxpack/answers.hpp"
#include "runner/internal/context/ctxpack/edits.hpp"
#include "runner/internal/context/ctxpack/test_support.hpp"

namespace qvl::ctxpack {
namespace {

using base::Json;
using namespace std::chrono_literals;
using testing::Put;

Json Pos(int l, int c) { return Json{{"line", l}, {"character", c}}; }
// The full range ends one line below its start and the selection range starts at column 2, so a
// test can see which of the two a field was taken from.
Json Sym(const std::string& name, int kind, int line, Json children = Json::array()) {
  return Json{{"name", name},
              {"kind", kind},
              {"range", Json{{"start", Pos(line, 0)}, {"end", Pos(line + 1, 1)}}},
              {"selectionRange", Json{{"start", Pos(line, 2)}, {"end", Pos(line, 5)}}},
              {"children", std::move(children)}};
}

std::vector<std::string> Names(const std::vector<LspSymbol>& v) {
  std::vector<std::string> out;
  for (const auto& s : v) out.push_back(s.Name);
  return out;
}

// The kinds are the protocol's: 2 module, 5 class, 6 method, 7 property, 12 function, 13 variable,
// 14 constant.
TEST(CollectSymbols, QualifiesNamesAndKeepsTheDocumentedKinds) {
  Json doc = Json::array(
      {Sym("mod", 2,
           0,
           Json::array({Sym("V", 13, 1),
                        Sym("Outer", 5, 2,
                            Json::array({Sym("field", 13, 3), Sym("Inner", 5, 4,
                                                                  Json::array({Sym("Deep", 5, 5,
                                                                                   Json::array({Sym("gone", 6, 6)})),
                                                                               Sym("m", 6, 7)}))}))})),
       Sym("top", 14, 9), Sym("fn", 12, 10), Sym("prop", 7, 11)});
  auto [syms, cut] = internal::CollectSymbols(doc);
  EXPECT_FALSE(cut);
  // "mod" is missing because modules are only descended into, "field" because its parent is a
  // class, "gone" because it lies a level too deep, and "prop" because of its kind. The order is
  // depth first.
  EXPECT_EQ(Names(syms), (std::vector<std::string>{"mod.V", "mod.Outer", "mod.Outer.Inner", "mod.Outer.Inner.Deep",
                                                   "mod.Outer.Inner.m", "top", "fn"}));
  EXPECT_EQ(syms[1].Line, 2);
  EXPECT_EQ(syms[1].Char, 2);
  EXPECT_EQ(syms[1].EndLine, 3);
  EXPECT_EQ(syms[1].Container, "mod");
}

// With 499 functions before it, class C is the 500th symbol. The cap is met at its first method,
// and the stop inside the children must reach the caller as a cut list.
TEST(CollectSymbols, StopsAtFiveHundredEvenInsideAClass) {
  Json many = Json::array();
  for (int i = 0; i < 499; ++i) many.as_array().push_back(Sym("f" + std::to_string(i), 12, i));
  Json kids = Json::array();
  for (int i = 0; i < 100; ++i) kids.as_array().push_back(Sym("m" + std::to_string(i), 6, i));
  many.as_array().push_back(Sym("C", 5, 600, std::move(kids)));
  auto [syms, cut] = internal::CollectSymbols(many);
  EXPECT_TRUE(cut);
  ASSERT_EQ(syms.size(), 500u);
  EXPECT_EQ(syms.back().Name, "C");
  // Asked for some by name, every symbol of the answer is looked at.
  auto wanted = internal::CollectSymbolsWhere(
      many, [](const LspSymbol& s) { return s.Name == "C.m99" || s.Name == "f3" || s.Name == "C.m0"; });
  // The methods of C lie past the cap, so finding them shows that the filtered walk does not stop
  // at 500. The result follows the document's order, not the order of the names in the filter.
  EXPECT_EQ(Names(wanted), (std::vector<std::string>{"f3", "C.m0", "C.m99"}));
}

// The space and the hash sign are escaped and come back unchanged, while the slashes stay. An
// upper-case extension is recognised as well.
TEST(LspSource, URIsAndLanguageIDs) {
  EXPECT_EQ(internal::FileURI("/a b/c#d.go"), "file:///a%20b/c%23d.go");
  EXPECT_EQ(internal::URIPath("file:///a%20b/c%23d.go"), "/a b/c#d.go");
  EXPECT_EQ(internal::URIPath("untitled:x"), "");
  EXPECT_EQ(internal::LanguageID("x/App.TSX"), "typescriptreact");
  EXPECT_EQ(internal::LanguageID("a.mjs"), "javascript");
  EXPECT_EQ(internal::LanguageID("a.rs"), "");
}

TEST(LspSource, ClassifiesWhatAServerPointsTo) {
  // The root is "/r". The rows cover a file inside it, a URI that is no file, a path outside, a
  // scoped and a plain npm package, a module named before a bullet in the detail, and a vendored
  // file inside the root, which is external but has no module name.
  struct Case {
    std::string detail, uri;
    std::string file, module;
    bool external, unresolved;
  } cases[] = {
      {"", "file:///r/src/a.ts", "src/a.ts", "", false, false},
      {"", "untitled:1", "", "", false, true},
      {"", "file:///other/x.ts", "", "", true, false},
      {"", "file:///r/node_modules/@scope/pkg/index.d.ts", "", "@scope/pkg", true, false},
      {"", "file:///r/node_modules/left-pad/index.js", "", "left-pad", true, false},
      {"reqwest \u2022 0.11", "file:///home/x/.cargo/reqwest/lib.rs", "", "reqwest", true, false},
      {"", "file:///r/vendor/lib/x.go", "", "", true, false},
  };
  for (const auto& c : cases) {
    CallTarget t = internal::Classify("/r", "n", c.detail, c.uri);
    EXPECT_EQ(t.File, c.file) << c.uri;
    EXPECT_EQ(t.Module, c.module) << c.uri;
    EXPECT_EQ(t.External, c.external) << c.uri;
    EXPECT_EQ(t.Unresolved, c.unresolved) << c.uri;
  }
}

// A source over a pool whose only server is our own fake, standing in for
// rust-analyzer.
class FakeRust : public ::testing::Test {
 protected:
  // A fresh counter for each test; the starter given to the pool adds one for each server it tries
  // to start.
  void SetUp() override {
    Put(repo_.path(), "src/main.rs", "fn main() {}\n");
    Put(repo_.path(), "src/helper.rs", "fn helper() {}\n");
    starts_ = std::make_shared<std::atomic<int>>(0);
  }
  std::shared_ptr<PooledSource> Source(const std::string& mode) {
    // Set before the pool exists, since the fake can be started by the first question.
    env_.Set("QVL_FAKE_LSP_MODE", mode);
    auto starts = starts_;
    auto pool = std::make_shared<lspclient::Pool>(
        [starts](const Context& ctx, const std::string& root, const std::string&)
            -> Result<std::shared_ptr<lspclient::Conn>> {
          // Counted before the start is tried, so a failed start counts too. The counter is
          // captured by shared pointer and lives as long as the pool needs it.
          ++*starts;
          auto c = lspclient::Client::Start(ctx, {base::BuiltPath("QVL_FAKE_LSP")}, root);
          if (!c) return Fail(c.error());
          // The protocol wants initialize as the first request. Its answer is awaited here, so a
          // server that is slow to initialize keeps the pool's Get waiting.
          auto init = (*c)->Call(ctx, "initialize", Json::object());
          if (!init) return Fail(init.error());
          return std::shared_ptr<lspclient::Conn>(*c);
        },
        300s);
    // Kept so that TearDown can close the servers, and so that a test can close a hung one
    // earlier.
    pools_.push_back(pool);
    return std::make_shared<PooledSource>(pool);
  }
  void TearDown() override {
    for (auto& p : pools_) p->CloseAll();
  }
  testutil::TempHome home_{"lsp-src-home-"};
  testutil::TempDir repo_{"lsp-src-repo-"};
  testutil::ScopedEnv env_;
  Context ctx_;
  std::shared_ptr<std::atomic<int>> starts_;
  std::vector<std::shared_ptr<lspclient::Pool>> pools_;
};

// Walks through all the questions on one source, in an order that matters: the first call fills
// the kinds that the "Engine" question relies on, and it leaves the server warm for the workspace
// search.
TEST_F(FakeRust, DocumentSymbolsCallsAndReferences) {
  auto src = Source("ok");
  auto syms = src->DocumentSymbols(ctx_, repo_.path(), "src/main.rs");
  ASSERT_TRUE(syms) << syms.error().Message();
  EXPECT_EQ(Names(*syms), (std::vector<std::string>{"Engine", "Engine.run", "start", "LIMIT"}));
  auto calls = src->OutgoingCalls(ctx_, repo_.path(), "src/main.rs", "start", 8, 4);
  ASSERT_TRUE(calls) << calls.error().Message();
  ASSERT_EQ(calls->size(), 3u);
  EXPECT_EQ((*calls)[0].File, "src/helper.rs");
  EXPECT_EQ((*calls)[1].Module, "reqwest");
  // The three targets cover the outcomes of Classify in turn: a repository file, an outside module
  // and an unresolved one.
  EXPECT_TRUE((*calls)[2].Unresolved);
  // A struct calls nothing: no question reaches the server.
  auto none = src->OutgoingCalls(ctx_, repo_.path(), "src/main.rs", "Engine", 1, 4);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  auto refs = src->References(ctx_, repo_.path(), "src/main.rs", 8, 4);
  ASSERT_TRUE(refs);
  ASSERT_EQ(refs->size(), 1u);
  EXPECT_EQ((*refs)[0].Target.File, "src/helper.rs");
  EXPECT_EQ((*refs)[0].Line, 2);
  auto ws = src->WorkspaceSymbols(ctx_, repo_.path(), "Eng");
  ASSERT_TRUE(ws) << ws.error().Message();
  // Five questions about one root and language have been put by now, and all of them shared the
  // first connection.
  EXPECT_EQ(starts_->load(), 1) << "one server for the whole root and language";
  // A workspace search does not start a server, so a root that nobody has asked about fails with a
  // message naming it.
  auto other = src->WorkspaceSymbols(ctx_, "/no/such/root", "x");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().Message(), "no language server is warm for this workspace: /no/such/root");
  // The path is turned down by its extension, before the pool is asked for anything.
  auto bad = src->DocumentSymbols(ctx_, repo_.path(), "notes.txt");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "no language server handles notes.txt");
}

// In the "text" mode the answers follow the text the server was given, so the lines show whether
// the changed file was sent again.
TEST_F(FakeRust, AChangedFileIsShownAgainBeforeItsSymbolsAreAsked) {
  auto src = Source("text");
  Put(repo_.path(), "src/pool.rs", "fn new_pool() {\n}\n\nfn put() {\n}\n");
  auto first = src->DocumentSymbols(ctx_, repo_.path(), "src/pool.rs");
  ASSERT_TRUE(first) << first.error().Message();
  ASSERT_EQ(first->size(), 2u);
  EXPECT_EQ((*first)[1].Line, 3);
  Put(repo_.path(), "src/pool.rs", "fn new_pool() {\n  a();\n  b();\n  c();\n}\n\nfn put() {\n}\n");
  auto second = src->DocumentSymbols(ctx_, repo_.path(), "src/pool.rs");
  ASSERT_TRUE(second) << second.error().Message();
  ASSERT_EQ(second->size(), 2u);
  EXPECT_EQ((*second)[0].EndLine, 4);
  EXPECT_EQ((*second)[1].Name, "put");
  EXPECT_EQ((*second)[1].Line, 6) << "the server answered from the text it was first shown";
}

TEST_F(FakeRust, TwoSymbolEditsInOneSessionLandOnTheirOwnLines) {
  auto src = Source("text");
  Put(repo_.path(), "src/pool.rs", "// make one\nfn new_pool() {\n}\n\n// get one\nfn get() {\n}\n\nfn put() {\n}\n");
  // The engine gets five seconds for an answer, which leaves the fake time to start, so the edits
  // work from real symbols.
  Engine eng(src, 5s);
  auto first = eng.Edit(ctx_, repo_.path(), "new_pool", "fn new_pool() {\n  a();\n  b();\n  c();\n}");
  ASSERT_TRUE(first) << first.error().Message();
  auto second = eng.Edit(ctx_, repo_.path(), "put", "fn put() {\n  d();\n}");
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_EQ(*base::ReadFile(base::Join(repo_.path(), "src/pool.rs")),
            "// make one\nfn new_pool() {\n  a();\n  b();\n  c();\n}\n\n// get one\nfn get() {\n}\n\nfn put() {\n  "
            "d();\n}\n");
  // A read after a change made outside the engine gives the new lines.
  Put(repo_.path(), "src/pool.rs", "\n\nfn get() {\n  e();\n}\n");
  auto read = eng.Read(ctx_, repo_.path(), "get");
  ASSERT_TRUE(read) << read.error().Message();
  EXPECT_EQ(read->Body, "fn get() {\n  e();\n}");
}

// Two empty answers are followed by a full one, which the third and last try receives.
TEST_F(FakeRust, EmptyAnswersAreAskedAgain) {
  auto src = Source("empty-twice");
  auto start = std::chrono::steady_clock::now();
  auto syms = src->DocumentSymbols(ctx_, repo_.path(), "src/main.rs");
  ASSERT_TRUE(syms);
  EXPECT_EQ(syms->size(), 4u);
  // Two waits of 400 ms make 800; the bound is set a little lower to leave room for timer
  // differences.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 750ms);
}

// The error must keep its kind on the way up through the source, because callers test it with Is
// and not by its text.
TEST_F(FakeRust, UnsupportedRequestsSaySo) {
  auto src = Source("unsupported");
  auto syms = src->DocumentSymbols(ctx_, repo_.path(), "src/main.rs");
  ASSERT_FALSE(syms);
  EXPECT_TRUE(Is(syms.error(), lspclient::ErrUnsupported));
}

// The engine waits 100 ms for symbols and then answers from its skeleton tier, marked as still
// warming, while the question to the server goes on in the background.
TEST_F(FakeRust, HangingServerGivesTheFallbackNotAHang) {
  auto src = Source("hang");
  Engine eng(src, 100ms);
  auto start = std::chrono::steady_clock::now();
  auto out = eng.Outline(ctx_, repo_.path(), "src", "");
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_EQ(out->Tier, "skeleton");
  EXPECT_TRUE(out->Warming);
  EXPECT_TRUE(base::HasPrefix(out->Text, "src  (tier: skeleton, symbols still warming)\n"));
  // Far above the 100 ms budget, so a slow machine passes, but a call that waited for the hung
  // server would not.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  pools_.back()->CloseAll();  // the hung job ends with its server
  eng.Wait();
  auto idx = eng.Index(ctx_, repo_.path());
  ASSERT_TRUE(idx);
  // A question that failed must not be recorded as answered; otherwise the file would keep its
  // skeleton outline for good.
  EXPECT_EQ((*idx)->StaleSymbols({"src/main.rs"}).size(), 1u) << "still stale: tried again next time";
}

// A server that dies is an error and not a delay, so the outline falls back without the warming
// mark.
TEST_F(FakeRust, ServerThatDiesMidAnswerLeavesTheSkeleton) {
  auto src = Source("die");
  // The budget is long on purpose: the fallback must come from the failed answer, not from time
  // running out, which would set Warming.
  Engine eng(src, 20s);
  auto out = eng.Outline(ctx_, repo_.path(), "src/main.rs", "");
  ASSERT_TRUE(out);
  EXPECT_EQ(out->Tier, "skeleton");
  EXPECT_FALSE(out->Warming);
}

TEST_F(FakeRust, WarmingWhenTheServerIsStillStarting) {
  env_.Set("QVL_FAKE_LSP_MODE", "slow-init");
  auto src = Source("slow-init");
  // The deadline passes while the server is still initializing. The caller gets its answer then,
  // though the thread that starts the server runs on.
  auto [ctx, cancel] = WithTimeout(ctx_, 100ms);
  auto syms = src->DocumentSymbols(ctx, repo_.path(), "src/main.rs");
  cancel();
  ASSERT_FALSE(syms);
  // The message joins the context's own error with the file that was asked about.
  EXPECT_EQ(syms.error().Message(), "context deadline exceeded: the language server for src/main.rs is still warming");
}

// Real language servers on a small project in three languages.
class RealServers : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string npm = base::BuiltPath("QVL_NPM_BIN");
    // Replaces the whole search path, so just the npm directory and the system directories are
    // searched for servers.
    path_.Set("PATH", npm + ":/usr/bin:/bin");
    const std::string& r = repo_.path();
    Put(r, "go.mod", "module example.com/m\n\ngo 1.19\n");
    Put(r, "store/store.go",
        "package store\n\n// Pool holds things.\ntype Pool struct {\n\tn int\n}\n\n// Get gives one.\nfunc (p *Pool) Get() int "
        "{\n\treturn p.n\n}\n\nfunc New() *Pool {\n\treturn &Pool{}\n}\n");
    Put(r, "native/math.cpp",
        "namespace calc {\nint add(int a, int b) {\n  return a + b;\n}\n}  // namespace calc\n\nstruct Box {\n  int "
        "size() const { return 1; }\n};\n");
    Put(r, "tools/gen.py", "import os\n\n\nclass Maker:\n    def build(self):\n        return 1\n\n\ndef main():\n    "
                           "pass\n");
  }
  bool Have(const char* program) { return static_cast<bool>(lspclient::FindProgram(program)); }
  testutil::TempHome home_{"real-lsp-home-"};
  testutil::TempDir repo_{"real-lsp-repo-"};
  testutil::ScopedEnv path_;
  Context ctx_;
};

TEST_F(RealServers, OutlineComesBackAtTheSymbolTierWithDeclarationLines) {
  struct Case {
    const char* program;
    const char* path;
    std::vector<std::string> lines;
  } cases[] = {
      {"gopls", "store/store.go", {"  4    type Pool struct", "  9    func (p *Pool) Get() int"}},
      {"clangd", "native/math.cpp", {"int add(int a, int b)", "struct Box"}},
      {"pyright-langserver", "tools/gen.py", {"  4    class Maker:", "  5    def build(self):", "def main():"}},
  };
  auto pool = std::make_shared<lspclient::Pool>(lspclient::StartLanguageServer, 300s);
  auto src = std::make_shared<PooledSource>(pool);
  Engine eng(src, 1500ms);
  for (const auto& c : cases) {
    // A missing server fails the test but does not stop it, so the remaining languages are still
    // checked.
    if (!Have(c.program)) {
      ADD_FAILURE() << c.program << " is not installed: run scripts/setup.sh";
      continue;
    }
    // The first answer may come while the server still warms; ask until the
    // background read has written the symbols.
    Result<OutlineResult> out = Fail(Error("not asked"));
    // Each round asks again and, if the symbols are not there yet, gives the background work up to
    // a minute. The loop ends as soon as the symbol tier answers.
    for (int i = 0; i < 40; ++i) {
      out = eng.Outline(ctx_, repo_.path(), c.path, "");
      ASSERT_TRUE(out) << out.error().Message();
      if (out->Tier == "symbols") break;
      (void)eng.WaitFor(60s);
    }
    // Reached also when all the rounds are used up, in which case the outline text is printed to
    // show what was there instead.
    ASSERT_EQ(out->Tier, "symbols") << c.program << "\n" << out->Text;
    for (const auto& l : c.lines) EXPECT_TRUE(base::Contains(out->Text, l)) << c.program << ": " << l << "\n" << out->Text;
  }
  pool->CloseAll();

  // Another process answers from symbols.jsonl without starting a server.
  std::atomic<int> starts{0};
  // Wraps the real starter to count its calls. The counter is captured by reference, so it must
  // outlive the pool, which is closed before the test ends.
  auto counting = std::make_shared<lspclient::Pool>(
      [&](const Context& ctx, const std::string& root, const std::string& lang) {
        ++starts;
        return lspclient::StartLanguageServer(ctx, root, lang);
      },
      300s);
  // A new engine, source and pool share nothing in memory with the first ones; only the files on
  // disk link them.
  Engine later(std::make_shared<PooledSource>(counting), 1500ms);
  auto again = later.Outline(ctx_, repo_.path(), "store/store.go", "");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Tier, "symbols");
  EXPECT_FALSE(again->Warming);
  later.Wait();
  // Read after Wait, so a start made by background work would be counted too.
  EXPECT_EQ(starts.load(), 0);
  counting->CloseAll();
}

// New stands after Get in the file and is edited twice. The first edit makes it seven lines long
// instead of three, so the last edit must cover all seven; with the old end, four lines would be
// left behind.
TEST_F(RealServers, TwoEditsInOneSessionWithGoplsLandOnTheirSymbols) {
  if (!Have("gopls")) GTEST_SKIP() << "gopls is not installed: run scripts/setup.sh";
  auto pool = std::make_shared<lspclient::Pool>(lspclient::StartLanguageServer, 300s);
  // A long budget, because an edit needs the server's symbols and gopls has to load the module
  // first.
  Engine eng(std::make_shared<PooledSource>(pool), 60s);
  const std::string path = base::Join(repo_.path(), "store/store.go");
  // New grows by three lines; the method after it is then named as a
  // person types it.
  auto first = eng.Edit(ctx_, repo_.path(), "New", "func New() *Pool {\n\tp := &Pool{}\n\tp.n = 1\n\t_ = p.n\n\treturn p\n}");
  ASSERT_TRUE(first) << first.error().Message();
  auto second = eng.Edit(ctx_, repo_.path(), "Pool.Get", "func (p *Pool) Get() int {\n\treturn p.n + 1\n}");
  ASSERT_TRUE(second) << second.error().Message();
  auto third = eng.Edit(ctx_, repo_.path(), "New", "func New() *Pool {\n\treturn &Pool{n: 2}\n}");
  ASSERT_TRUE(third) << third.error().Message();
  // The whole file is compared, so a lost comment, a doubled line or a changed blank line between
  // the declarations would show as well.
  EXPECT_EQ(*base::ReadFile(path),
            "package store\n\n// Pool holds things.\ntype Pool struct {\n\tn int\n}\n\n// Get gives one.\nfunc (p *Pool) Get() "
            "int {\n\treturn p.n + 1\n}\n\nfunc New() *Pool {\n\treturn &Pool{n: 2}\n}\n");
  // Reads the method back by its name once all the edits are done, which shows that the server's
  // view still matches the file.
  auto read = eng.Read(ctx_, repo_.path(), "Pool.Get");
  ASSERT_TRUE(read) << read.error().Message();
  EXPECT_EQ(read->Body, "func (p *Pool) Get() int {\n\treturn p.n + 1\n}");
  pool->CloseAll();
}

}  // namespace
}  // namespace qvl::ctxpack
