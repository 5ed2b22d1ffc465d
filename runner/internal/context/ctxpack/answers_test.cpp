/*
 * Runs the engine's Find, Locate, Read, Refs and Pack over small trees written to temporary
 * folders, with FakeSource in the place of a language server. The fixture indexes a three-file
 * tree, stores symbols for it by hand and saves the index, so its own engine can answer with no
 * source at all. Tests that need a server build further engines over the same folder, and what one
 * engine recorded there is what the next one finds. Stored symbols and references count lines from
 * 0, while rendered text and messages count from 1. Where an engine works on after its answer,
 * Wait has to come before the next engine or the final counts are checked.
 */
#include "runner/internal/context/ctxpack/answers.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/base/text.hpp"
#include "platform/testutil/testutil.hpp"
#include "runner/internal/context/ctxpack/fake_source.hpp"
#include "runner/internal/context/ctxpack/test_support.hpp"
#include "runner/internal/git/gittest/gittest.hpp"
#include "runner/internal/memory/recall/text.hpp"

namespace qvl::ctxpack {
namespace {

using namespace std::chrono_literals;
using testing::FakeSource;
using testing::Put;

// Builds a stored symbol by hand: the id is "sym:", the path, "#" and the name, and the folded
// name is computed here as lookups by folded name need it. `line` and `end` count from 0 and `end`
// is inclusive, so "func Fetch() {}" on the third line of a file is 2, 2. Both columns stay 0.
SymbolRec Sym(const std::string& path, const std::string& name, const std::string& kind, int line, int end) {
  return {"sym:" + path + "#" + name, kind, name, recall::Fold(name), line, 0, end, 0, ""};
}

// Members are destroyed in reverse order of declaration, so the index and the engine go before the
// temporary folders they work on. Keep the folders declared first.
class AnswersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string& r = repo_.path();
    std::string big;
    for (int i = 0; i < 20; ++i) big += "line " + std::to_string(i + 1) + "\n";
    Put(r, {{"web/api/client.ts", big},
            {"store/store.go", "package store\n\nfunc Fetch() {}\n\nfunc fetch() {}\n\nconst Limit = 3\n"},
            {"main.go", "package main\n\nfunc main() {\n\tstore.Fetch()\n}\n"}});
    // This source is not handed to eng_. It serves the tests that build their own engine and set
    // its refs or delay first.
    src_ = std::make_shared<FakeSource>();
    // Every file's symbols are stored up front; the source answers nothing new.
    src_->table["web/api/client.ts"] = {};
    // With a null source, eng_ has just the stored symbols and the search to answer from, which
    // makes its results independent of timing.
    eng_ = std::make_unique<Engine>(nullptr);
    auto idx = eng_->Index(ctx_, r);
    ASSERT_TRUE(idx);
    idx_ = *idx;
    // Client.Fetch lies inside the range of Client (10-14 within 8-16), and its last name part is
    // Fetch, so it competes with the two functions in store.go for the query "fetch".
    idx_->PutSymbols("web/api/client.ts", {Sym("web/api/client.ts", "Client.Fetch", "method", 10, 14),
                                           Sym("web/api/client.ts", "Client", "class", 8, 16)});
    // Fetch and fetch differ in case alone. Together with Client.Fetch they give the three
    // candidates that the ambiguity tests count on.
    idx_->PutSymbols("store/store.go", {Sym("store/store.go", "Fetch", "func", 2, 2), Sym("store/store.go", "fetch", "func", 4, 4),
                                        Sym("store/store.go", "Limit", "const", 6, 6)});
    idx_->PutSymbols("main.go", {Sym("main.go", "main", "func", 2, 4)});
    // Saved so that other engines opened on this folder later in a test can resolve the same ids
    // without asking a source.
    ASSERT_TRUE(idx_->Save());
  }
  testutil::TempHome home_{"answers-home-"};
  testutil::TempDir repo_{"answers-repo-"};
  Context ctx_;
  std::shared_ptr<FakeSource> src_;
  std::unique_ptr<Engine> eng_;
  std::shared_ptr<Index> idx_;
};

// Covers the ways a name query can end: several exact hits, a kind filter, a limit, a folded
// match, a blank name, and a name that exists under another kind.
TEST_F(AnswersTest, FindListsExactHitsFirstAndChoosesNone) {
  auto f = eng_->Find(ctx_, repo_.path(), "fetch", "", 0);
  ASSERT_TRUE(f) << f.error().Message();
  ASSERT_EQ(f->Hits.size(), 3u);
  EXPECT_EQ(f->Hits[0].ID, "sym:store/store.go#Fetch");
  EXPECT_EQ(f->Hits[1].ID, "sym:store/store.go#fetch");
  EXPECT_EQ(f->Hits[2].ID, "sym:web/api/client.ts#Client.Fetch");
  EXPECT_TRUE(f->Ambiguous);
  // The reason quotes two spellings: the query as typed, and the last part of the name that was
  // hit, "Fetch" out of Client.Fetch.
  EXPECT_EQ(f->Hits[2].Why, "name matches \"fetch\" exactly (ambiguous: 3 symbols answer to \"Fetch\")");
  EXPECT_TRUE(base::HasPrefix(f->Text, "3 symbol(s) answer to \"fetch\" (tier: symbols)\nMore than one answers to "
                                       "this name. Nothing was chosen for you: pick by id.\n"))
      << f->Text;
  // A shortened kind in another case is enough: "Meth" selects "method". That leaves Client.Fetch
  // alone, so the answer is no longer ambiguous.
  auto methods = eng_->Find(ctx_, repo_.path(), "fetch", "Meth", 0);
  ASSERT_TRUE(methods);
  ASSERT_EQ(methods->Hits.size(), 1u);
  EXPECT_FALSE(methods->Ambiguous);
  // "function" also selects the stored kind "func". Two functions match, the limit of 1 keeps one,
  // and the budget has to report that cut with a hint on how to get the rest.
  auto one = eng_->Find(ctx_, repo_.path(), "fetch", "function", 1);
  ASSERT_TRUE(one);
  ASSERT_EQ(one->Hits.size(), 1u);
  EXPECT_TRUE(one->budget.Truncated);
  EXPECT_EQ(one->budget.Next, "call again with a larger limit");
  // No symbol is spelled Lymit, so the hit comes from comparing folded names, and the reason has
  // to show both spellings.
  auto folded = eng_->Find(ctx_, repo_.path(), "Lymit", "", 0);
  ASSERT_TRUE(folded);
  ASSERT_EQ(folded->Hits.size(), 1u);
  EXPECT_EQ(folded->Hits[0].Why, "folded name: \"Lymit\" and \"Limit\" fold together");
  // A name of blanks is an error, not a query that matches everything or nothing.
  auto blank = eng_->Find(ctx_, repo_.path(), "  ", "", 0);
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().Message(), "find needs a name to look for");
  // Limit is stored as a const, so asking for a struct finds no symbol. The answer still succeeds
  // by falling back to search, and its first line says that the name exists under a different
  // kind.
  auto miss = eng_->Find(ctx_, repo_.path(), "Limit", "struct", 0);
  ASSERT_TRUE(miss);
  EXPECT_EQ(miss->Tier, "search");
  EXPECT_TRUE(base::HasPrefix(miss->Text, "\"Limit\" is indexed in this repository, but not as struct; answering by "
                                          "search (tier: search)\n"))
      << miss->Text;
}

// Locate has three outcomes: a symbol, a list of candidates with no symbol set, or an error.
// Callers must check `symbol` even when the result itself is good.
TEST_F(AnswersTest, LocateInsistsOnOneSymbol) {
  auto by_id = eng_->Locate(ctx_, idx_, "sym:main.go#main");
  ASSERT_TRUE(by_id);
  ASSERT_TRUE(by_id->symbol);
  // An unknown id and an unknown name get different advice: an id was handed out earlier, so the
  // file has probably changed, while a name may just be typed wrongly.
  auto gone = eng_->Locate(ctx_, idx_, "sym:main.go#gone");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().Message(), "no symbol sym:main.go#gone in the index: the file may have changed since, ask find again");
  auto two = eng_->Locate(ctx_, idx_, "fetch");
  ASSERT_TRUE(two);
  // Ambiguity is a successful result with `symbol` unset, which lets each caller decide how to
  // present the three candidates.
  EXPECT_FALSE(two->symbol);
  EXPECT_EQ(two->candidates.size(), 3u);
  EXPECT_TRUE(base::HasSuffix(RenderAmbiguous("fetch", two->candidates), "\nAsk again with one of the ids above.\n"));
  auto none = eng_->Locate(ctx_, idx_, "nothing");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(),
            "no symbol called \"nothing\" is indexed here: try outline on the package, or find with a shorter name");
  EXPECT_FALSE(eng_->Locate(ctx_, idx_, " "));
}

// Checks that a name may be typed with or without the Go receiver's "(*...)", with "." or "::" and
// in another case, and that a C++ definition is preferred to the declaration it belongs to.
TEST_F(AnswersTest, NamesAsPeopleTypeThemAndDeclarationsPairedWithDefinitions) {
  const std::string& r = repo_.path();
  Put(r, "pool/pool.go", "package pool\n\ntype Pool struct{}\n\nfunc (p *Pool) Get() int {\n\treturn 1\n}\n");
  Put(r, "native/calc.h", "namespace calc {\nint add(int a, int b);\nstruct Box { int size() const; };\n}\n");
  Put(r, "native/calc.cpp", "#include \"calc.h\"\nnamespace calc {\nint add(int a, int b) {\n  return a + b;\n}\nint "
                            "Box::size() const { return 1; }\n}\n");
  Put(r, "native/other.cpp", "int add(double a) { return 0; }\n");
  // Indexes again so that the files just written are known before symbols are stored for them.
  ASSERT_TRUE(eng_->Index(ctx_, r));
  idx_->PutSymbols("pool/pool.go", {Sym("pool/pool.go", "Pool", "struct", 2, 2), Sym("pool/pool.go", "(*Pool).Get", "method", 4, 6)});
  // These are declarations: each one has a partner in calc.cpp with the same qualified name, apart
  // from the separator. Without pairing, "calc.add" would have two candidates and stay ambiguous.
  idx_->PutSymbols("native/calc.h", {Sym("native/calc.h", "calc", "namespace", 0, 3), Sym("native/calc.h", "calc.add", "func", 1, 1),
                                     Sym("native/calc.h", "calc.Box", "struct", 2, 2),
                                     Sym("native/calc.h", "calc.Box.size", "method", 2, 2)});
  // The method is stored here as calc.Box::size but as calc.Box.size in the header. Pairing and
  // lookup therefore have to treat both separators alike, and the last two cases below depend on
  // it.
  idx_->PutSymbols("native/calc.cpp", {Sym("native/calc.cpp", "calc", "namespace", 1, 6), Sym("native/calc.cpp", "calc.add", "func", 2, 4),
                                       Sym("native/calc.cpp", "calc.Box::size", "method", 5, 5)});
  struct Case {
    const char* typed;
    const char* id;  // "" when the name stays ambiguous
  } cases[] = {
      {"Pool.Get", "sym:pool/pool.go#(*Pool).Get"},
      {"(*Pool).Get", "sym:pool/pool.go#(*Pool).Get"},
      {"pool.get", "sym:pool/pool.go#(*Pool).Get"},
      {"calc.add", "sym:native/calc.cpp#calc.add"},
      {"calc::add", "sym:native/calc.cpp#calc.add"},
      {"Box::size", "sym:native/calc.cpp#calc.Box::size"},
      {"calc.Box.size", "sym:native/calc.cpp#calc.Box::size"},
  };
  // Each typed form must settle on one symbol. For the calc names that is the one in calc.cpp,
  // never the one in calc.h.
  for (const auto& c : cases) {
    auto loc = eng_->Locate(ctx_, idx_, c.typed);
    ASSERT_TRUE(loc) << c.typed << ": " << loc.error().Message();
    ASSERT_TRUE(loc->symbol) << c.typed << " stayed ambiguous";
    EXPECT_EQ(loc->symbol->ID, c.id) << c.typed;
  }
  // Two definitions in two sources are two symbols: no guess.
  idx_->PutSymbols("native/other.cpp", {Sym("native/other.cpp", "add", "func", 0, 0)});
  // The candidates are calc.add in calc.h, calc.add in calc.cpp and add in other.cpp. With two
  // definitions present the pairing no longer decides, and the declaration stays in the list too.
  auto two = eng_->Locate(ctx_, idx_, "add");
  ASSERT_TRUE(two);
  EXPECT_FALSE(two->symbol);
  EXPECT_EQ(two->candidates.size(), 3u);
  // Read goes through the same name lookup, so the form without the receiver's star works there as
  // well. The stored range 4-6 is the whole method including its closing brace.
  auto read = eng_->Read(ctx_, r, "Pool.Get");
  ASSERT_TRUE(read) << read.error().Message();
  EXPECT_EQ(read->Body, "func (p *Pool) Get() int {\n\treturn 1\n}");
}

// Checks that a symbol is found through the files that mention its name, wherever they sort, and
// that a miss is not called final before the whole tree has been covered.
TEST(FindReach, ANameInAFileFarPastTheFirstFilesIsFoundAndAMissSaysWhatItCovered) {
  testutil::TempHome home("reach-home-");
  testutil::TempDir repo("reach-repo-");
  const std::string& r = repo.path();
  // 700 files that do not mention the name, in folders that sort before
  // the one that defines it; the defining file's path says nothing either.
  for (int i = 0; i < 700; ++i)
    Put(r, "a" + std::to_string(i / 100) + "/f" + std::to_string(i) + ".go",
        "package a\n\nfunc Other" + std::to_string(i) + "() {}\n");
  Put(r, "zz/server.go", "package zz\n\nfunc ListenAndServe() error { return nil }\n");
  Put(r, "zz/native.cpp", "int listen_and_serve_cpp() { return 0; }\n");
  auto src = std::make_shared<FakeSource>();
  src->table["zz/server.go"] = {{"ListenAndServe", "", 12, 2, 5, 2, 44, "", false, ""}};
  src->table["zz/native.cpp"] = {{"listen_and_serve_cpp", "", 12, 0, 4, 0, 40, "", false, ""}};
  // The other 700 files answer with an empty list, so a symbol hit has to come from one of the two
  // files in zz.
  for (int i = 0; i < 700; ++i)
    src->table["a" + std::to_string(i / 100) + "/f" + std::to_string(i) + ".go"] = {};
  // The second argument is how long a question waits for the source. It is generous here, as this
  // test is about reach and not about deadlines.
  Engine eng(src, 20s);
  Context ctx;
  // The first question builds the search index on its way to an answer;
  // whatever it says, it does not claim the name is absent.
  auto first = eng.Find(ctx, r, "ListenAndServe", "", 0);
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_FALSE(base::Contains(first->Text, "is indexed in this repository;")) << first->Text;
  // Lets the work started by the first question finish, so the questions below start from a built
  // search index.
  eng.Wait();
  for (const char* name : {"ListenAndServe", "listen_and_serve_cpp"}) {
    // On a loaded machine the symbol pass over the files that mention the
    // name may still be under way after the first answer; it is asked again
    // until it has them.
    auto f = eng.Find(ctx, r, name, "", 0);
    // The lambda assigns to the outer `f`, so after success it holds the answer that had hits, and
    // after a timeout the last one, which the failure message prints.
    ASSERT_TRUE(testutil::Eventually(
        [&] {
          f = eng.Find(ctx, r, name, "", 0);
          return f && !f->Hits.empty();
        },
        60s))
        << name << "\n" << (f ? f->Text : f.error().Message());
    EXPECT_EQ(f->Hits[0].Name, name);
    auto read = eng.Read(ctx, r, name);
    ASSERT_TRUE(read) << read.error().Message();
  }
  // The tree has 702 files, so a count under 100 shows that the search index chose what to read.
  // `asked` is loaded atomically because requests can come from background work.
  EXPECT_LT(src->asked.load(), 100) << "the files that hold the name are read, not the whole tree";
  // A name that no file holds is absent, and once the index has read the
  // whole tree that is said plainly (on a loaded machine a first pass may
  // still say it is no proof, which is true then).
  std::string said;
  // The prefix is the plain statement of absence. An earlier answer with weaker wording is
  // accepted and asked again, and `said` keeps the last one for the failure message.
  EXPECT_TRUE(testutil::Eventually(
      [&] {
        auto none = eng.Find(ctx, r, "NoSuchThingAnywhere", "", 0);
        said = none ? none->Text : none.error().Message();
        return none && base::HasPrefix(said, "no symbol called \"NoSuchThingAnywhere\" is indexed in this repository");
      },
      60s))
      << said;
}

// Checks the step from a stored range to text: both ends are included, so 10-14 gives five lines,
// shown as 11-15.
TEST_F(AnswersTest, ReadCutsTheRecordedRangeOutOfTheFile) {
  auto r = eng_->Read(ctx_, repo_.path(), "Client.Fetch");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Body, "line 11\nline 12\nline 13\nline 14\nline 15");
  EXPECT_TRUE(base::HasPrefix(r->Text, "method Client.Fetch  web/api/client.ts:11-15\nline 11\n")) << r->Text;
  // Read takes no size from its caller. Its answer is made to the large budget, which leaves room
  // for a long declaration.
  EXPECT_EQ(r->budget.Size, "large");
  auto one = eng_->Read(ctx_, repo_.path(), "sym:main.go#main");
  ASSERT_TRUE(one);
  // Limit is stored as 6-6. The one line is returned, but a single-line range may also mean that
  // the end was not reported, so Next carries a hint although nothing was cut.
  auto flat = eng_->Read(ctx_, repo_.path(), "sym:store/store.go#Limit");
  ASSERT_TRUE(flat);
  EXPECT_EQ(flat->Body, "const Limit = 3");
  EXPECT_EQ(flat->budget.Next, "the end of this declaration is not known yet: ask again once the language server is warm");
  auto amb = eng_->Read(ctx_, repo_.path(), "fetch");
  ASSERT_TRUE(amb);
  // An ambiguous Read lists candidates in place of source, so it must carry no cost line claiming
  // to stand in for any.
  EXPECT_FALSE(base::Contains(amb->Text, "tokens, standing in"));
  EXPECT_TRUE(base::HasPrefix(amb->budget.Next, "call again with the full id, for example sym:"));
  // The file shrank under the symbol.
  idx_->PutSymbols("main.go", {Sym("main.go", "main", "func", 8, 9)});
  auto shrunk = eng_->Read(ctx_, repo_.path(), "sym:main.go#main");
  ASSERT_FALSE(shrunk);
  EXPECT_EQ(shrunk.error().Message(), "main is recorded at line 9, which main.go no longer has: ask find again");
}

// Follows one reference through its life: a live server reports it, the engine records it as an
// edge, and an engine without a server later answers from that edge in both directions.
TEST_F(AnswersTest, RefsFromRecordedEdgesAndFromTheServer) {
  // The direction is trimmed before it is checked, so the message quotes "up" without its blanks.
  // The mixed-case "Callers" further down is accepted.
  auto bad = eng_->Refs(ctx_, repo_.path(), "Limit", " up ");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "direction must be callers or callees, not \"up\"");
  // With no source and no edge recorded yet, the question still succeeds, and the text explains
  // why it has nothing to list.
  auto none = eng_->Refs(ctx_, repo_.path(), "sym:store/store.go#Fetch", "");
  ASSERT_TRUE(none);
  EXPECT_TRUE(base::Contains(none->Text, "ask again once a language server for this language is warm.\n"));

  // A server that answers: the mention inside main is recorded as a "uses" edge.
  Reference inside;
  inside.Target.File = "main.go";
  inside.Line = 3;
  Reference top;
  top.Target.File = "main.go";
  top.Line = 0;
  src_->refs = {inside, top};
  Engine live(src_, 2s);
  auto refs = live.Refs(ctx_, repo_.path(), "sym:store/store.go#Fetch", "Callers");
  ASSERT_TRUE(refs) << refs.error().Message();
  ASSERT_EQ(refs->Refs.size(), 2u);
  EXPECT_EQ(refs->Refs[0].Why, "main mentions Fetch");
  EXPECT_EQ(refs->Refs[0].ID, "sym:main.go#main");
  EXPECT_TRUE(base::Contains(refs->Text, "\n  (unnamed mention)\n    main.go:1\n"));
  // The edge has to be recorded before the next engine is asked, since that engine has nothing
  // else to answer from.
  live.Wait();

  // Later, with no server at all, the recorded edge answers.
  Engine later(nullptr);
  auto recorded = later.Refs(ctx_, repo_.path(), "sym:store/store.go#Fetch", "callers");
  ASSERT_TRUE(recorded);
  // Two mentions came in and one comes back: an edge joins two symbols, and the mention at the top
  // of the file had no symbol to start from.
  ASSERT_EQ(recorded->Refs.size(), 1u);
  EXPECT_EQ(recorded->Refs[0].Why, "recorded earlier: it uses Fetch");
  // The same edge read from its other end. The reason changes its wording with the direction.
  auto callees = later.Refs(ctx_, repo_.path(), "sym:main.go#main", "callees");
  ASSERT_TRUE(callees);
  ASSERT_EQ(callees->Refs.size(), 1u);
  EXPECT_EQ(callees->Refs[0].Why, "recorded earlier: main uses it");

  // Ambiguity fills its own list and leaves Truncated false, because nothing was cut. Next still
  // says how to go on, with the first candidate's id as the example.
  auto amb = later.Refs(ctx_, repo_.path(), "fetch", "");
  ASSERT_TRUE(amb);
  EXPECT_EQ(amb->Ambiguous.size(), 3u);
  EXPECT_FALSE(amb->budget.Truncated);
  EXPECT_TRUE(base::HasPrefix(amb->budget.Next, "call again with the full id, for example sym:store/store.go#Fetch"));
}

// Checks when a server's answer may be reused: for the same question over the same tree. A
// different question or any added file sends the request to the server again.
TEST_F(AnswersTest, AnUnchangedTreeAnswersRefsWithTheServersKeptAnswer) {
  Reference inside;
  inside.Target.File = "main.go";
  inside.Line = 3;
  src_->refs = {inside};
  Engine first(src_, 5s);
  auto asked = first.Refs(ctx_, repo_.path(), "sym:store/store.go#Fetch", "");
  ASSERT_TRUE(asked) << asked.error().Message();
  ASSERT_EQ(asked->Refs.size(), 1u);
  // The answer is kept for later engines, so the work that stores it has to end before the next
  // engine starts.
  first.Wait();
  EXPECT_EQ(src_->asked_refs, 1);

  // A later engine over the same tree: a server that would answer nothing,
  // and only after the deadline, is not asked at all.
  auto busy = std::make_shared<FakeSource>();
  busy->delay = 300ms;
  // The source takes 300ms and the engine waits 20ms, so had the server been asked, the answer
  // would be marked Warming. A false Warming and a count of 0 both show the kept answer was used.
  Engine second(busy, 20ms);
  auto kept = second.Refs(ctx_, repo_.path(), "sym:store/store.go#Fetch", "");
  ASSERT_TRUE(kept);
  EXPECT_EQ(busy->asked_refs, 0);
  EXPECT_FALSE(kept->Warming);
  ASSERT_EQ(kept->Refs.size(), 1u);
  EXPECT_EQ(kept->Refs[0].Why, "main mentions Fetch");
  EXPECT_EQ(kept->Refs[0].Line, 3);
  // Another question of the same tree was never answered: the server is asked.
  (void)second.Refs(ctx_, repo_.path(), "sym:main.go#main", "callees");
  second.Wait();
  EXPECT_EQ(busy->asked_calls, 1);

  // A file added anywhere: the kept answer is not given, the server is asked, and
  // its empty answer is never kept as the last word.
  Put(repo_.path(), "store/more.go", "package store\n\nfunc More() {}\n");
  // The second round is the real check: had round 0 kept its empty answer, the new source of round
  // 1 would not be asked and its count would be 0.
  for (int round = 0; round < 2; ++round) {
    auto now = std::make_shared<FakeSource>();
    Engine later(now, 5s);
    auto again = later.Refs(ctx_, repo_.path(), "sym:store/store.go#Fetch", "");
    ASSERT_TRUE(again) << again.error().Message();
    later.Wait();
    EXPECT_EQ(now->asked_refs, 1) << round;
    // The edge recorded earlier may still be listed with its own reason, so the test rules out the
    // kept answer's wording instead of expecting an empty list.
    for (const auto& r : again->Refs) EXPECT_NE(r.Why, "main mentions Fetch") << round;
  }
}

// A deadline that passes is not an error: the answer comes from what is recorded, is marked
// Warming and says why it may be incomplete.
TEST_F(AnswersTest, SlowServerGivesRecordedRefsAndWarming) {
  src_->delay = 300ms;
  Engine slow(src_, 20ms);
  auto refs = slow.Refs(ctx_, repo_.path(), "sym:store/store.go#Fetch", "");
  ASSERT_TRUE(refs);
  EXPECT_TRUE(refs->Warming);
  // Cuts off the cost line so that the suffix is compared with the end of the body. If the marker
  // were missing, npos + 1 would wrap to 0, the text would be empty and the check would fail.
  EXPECT_TRUE(base::HasSuffix(refs->Text.substr(0, refs->Text.find("\n\n(~") + 1),
                              "the language server was still busy, so ask again in a moment.\n"))
      << refs->Text;
  // The delayed request is still running after Refs has returned, and has to end before the
  // fixture is taken down.
  slow.Wait();
}

// The path written in the task is what seeds the pack, and the symbol named in it is ranked first.
TEST_F(AnswersTest, PackRendersItsSectionsWithinTheBudget) {
  auto p = eng_->Pack(ctx_, repo_.path(), "make Fetch in store/store.go faster", "small");
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(p->Seeds, std::vector<std::string>{"store/store.go"});
  ASSERT_EQ(p->Files.size(), 1u);
  ASSERT_FALSE(p->Symbols.empty());
  EXPECT_EQ(p->Symbols[0].ID, "sym:store/store.go#Fetch");
  EXPECT_TRUE(base::HasPrefix(p->Text, "context for: make Fetch in store/store.go faster\n(tier: symbols)\n\nstarting "
                                       "from: store/store.go\n\n## shape\n\nstore/store.go  [go]\n  3    func Fetch() {}\n"))
      << p->Text;
  EXPECT_TRUE(base::Contains(p->Text, "\n## symbols, ranked\n"));
  // 2000 is the token ceiling that CapsOf gives for "small".
  EXPECT_LE(p->budget.Tokens, 2000);
  // A task that names nothing in the tree still gets an answer, with a sentence in place of the
  // sections.
  auto nothing = eng_->Pack(ctx_, repo_.path(), "tidy up", "");
  ASSERT_TRUE(nothing);
  EXPECT_TRUE(base::Contains(nothing->Text, "\nNothing in this repository matched the task by name or by path."));
  base::Json j = ToJSON(*p);
  EXPECT_TRUE(base::HasPrefix(base::Marshal(j), R"({"size":"small","tokens":)"));
}

}  // namespace
}  // namespace qvl::ctxpack

namespace qvl::ctxpack {
namespace {

// Checks that files are linked by commits that changed them together, with counts small enough to
// read in the reason text.
TEST_F(AnswersTest, PackListsFilesThatMoveWithTheSeedInGitHistory) {
  auto git = [&](const std::vector<std::string>& args) { gittest::RunGit(repo_.path(), args); };
  git({"init", "-q"});
  for (int i = 0; i < 2; ++i) {
    // The loop number goes into both files so that the second round changes each of them.
    // Unchanged files would leave git nothing to commit.
    Put(repo_.path(), "store/store.go", "package store\n\nfunc Fetch() {}\n\nfunc fetch() {}\n\nconst Limit = " +
                                            std::to_string(i) + "\n");
    Put(repo_.path(), "main.go", "package main\n\nfunc main() {\n\tstore.Fetch(" + std::to_string(i) + ")\n}\n");
    // Just these two files are added. client.ts stays out of the history, so main.go is the single
    // companion expected.
    git({"add", "store/store.go", "main.go"});
    git({"commit", "-q", "-m", "together"});
  }
  auto p = eng_->Pack(ctx_, repo_.path(), "store/store.go", "small");
  ASSERT_TRUE(p) << p.error().Message();
  ASSERT_EQ(p->Together.size(), 1u);
  EXPECT_EQ(p->Together[0].Path, "main.go");
  EXPECT_TRUE(base::Contains(p->Text, "\n## moves with it (git history, not imports)\n\n  main.go\n    why: changed in 2 of "
                                      "the 2 commits that changed store/store.go\n"))
      << p->Text;
}


// A file with more symbols than a source's answer keeps: a name past them
// is still found, read and located, by name and by id; a name the stored
// symbols answer costs no further request.
// A name that stands in more files than one question reads for symbols:
// an answer without it says it is no proof, and each next question reads
// files not read yet instead of the same ones again, until it finds it.
TEST(AnswersPastTheCap, ANameInMoreFilesThanOneQuestionReadsIsFoundByTheNext) {
  testutil::TempHome home{"answers-home-"};
  testutil::TempDir repo{"answers-repo-"};
  const Context ctx;
  auto src = std::make_shared<FakeSource>();
  // Makes a one-line symbol as the source would report it. Column 5 is where a name starts after
  // "func ", and the end column is 5 plus the length of the name.
  auto fn = [](const std::string& name, int line) {
    return LspSymbol{.Name = name, .Container = "", .Kind = 12, .Line = line, .Char = 5, .EndLine = line,
                     .EndChar = 5 + static_cast<int>(name.size()), .File = "", .External = false, .Detail = ""};
  };
  // More users of the name than one question reads, all before its
  // definition in path order: files that hold it, and files named after it.
  for (int i = 0; i < 100; ++i) {
    // Files in use/ mention Target in their text, and those in target/ carry it in their path, so
    // both kinds look worth reading. Their symbols are U and T names, so none of them can answer
    // the question.
    const std::string file = fmt::format("use/u{:03d}.go", i);
    Put(repo.path(), file, fmt::format("package use\n\nfunc U{}() {{ Target() }}\n", i));
    src->table[file] = {fn(fmt::format("U{}", i), 2)};
    const std::string named = fmt::format("target/t{:03d}.go", i);
    Put(repo.path(), named, fmt::format("package target\n\nfunc T{}() {{}}\n", i));
    src->table[named] = {fn(fmt::format("T{}", i), 2)};
  }
  Put(repo.path(), "zz/def.go", "package zz\n\nfunc Target() {}\n");
  src->table["zz/def.go"] = {fn("Target", 2)};
  Engine eng(src, 20s);

  // This is the first question of the four. It also checks that Locate turns unfinished coverage
  // into an error that says so, instead of calling the name absent.
  auto first = eng.Locate(ctx, *eng.Index(ctx, repo.path()), "Target");
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().Message(),
            "no symbol called \"Target\" is indexed yet: not every file that mentions it could be read for symbols, "
            "so this is no proof that it is not there; ask again");
  // 200 files to read at most 64 a question: the fourth reads the definition.
  std::optional<Result<FindResult>> found;
  // Three more questions are enough: after three in all, at most 192 files are read, and the
  // fourth brings the total to as many as 256, past the 200 users and the definition. Reading the
  // same files again would never get there.
  for (int asked = 0; asked < 3; ++asked) {
    found = eng.Find(ctx, repo.path(), "Target", "", 0);
    ASSERT_TRUE(*found) << found->error().Message();
    if (!(*found)->Hits.empty()) break;
    EXPECT_TRUE(base::Contains((*found)->Text, "so this is no proof that it is not there")) << (*found)->Text;
  }
  ASSERT_EQ((*found)->Hits.size(), 1u) << (*found)->Text;
  EXPECT_EQ((*found)->Hits[0].ID, "sym:zz/def.go#Target");
}

TEST(AnswersPastTheCap, ANamePastAFilesStoredSymbolsIsFound) {
  testutil::TempHome home{"answers-home-"};
  testutil::TempDir repo{"answers-repo-"};
  const Context ctx;
  const std::string file = "gen/big.go";
  std::string text = "package gen\n\n";
  auto src = std::make_shared<FakeSource>();
  for (int i = 0; i < 600; ++i) {
    text += fmt::format("func F{}() {{}}\n", i);
    LspSymbol sym;
    sym.Name = fmt::format("F{}", i);
    sym.Kind = 12;
    sym.Line = sym.EndLine = i + 2;
    sym.Char = 5;
    sym.EndChar = 14;
    src->table[file].push_back(std::move(sym));
  }
  Put(repo.path(), file, text);
  Engine eng(src);
  auto idx = eng.Index(ctx, repo.path());
  ASSERT_TRUE(idx) << idx.error().Message();
  // Asks the source directly to get the list as it arrives after its cap, then stores just that.
  // The test needs the cap to fall between F247, which must be stored, and F547, which must not.
  auto stored = src->DocumentSymbols(ctx, repo.path(), file);
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->size(), kMaxDocumentSymbols);
  (*idx)->PutSymbols(file, SymbolRecords(file, *stored));
  ASSERT_TRUE((*idx)->Save());

  auto near = eng.Find(ctx, repo.path(), "F247", "", 0);
  ASSERT_TRUE(near) << near.error().Message();
  ASSERT_EQ(near->Hits.size(), 1u);
  // F247 is among the stored symbols, so the source's search for a name must not have been used at
  // this point. The check stands before the F547 query for that reason.
  EXPECT_EQ(src->asked_where.load(), 0);

  auto far = eng.Find(ctx, repo.path(), "F547", "", 0);
  ASSERT_TRUE(far) << far.error().Message();
  ASSERT_EQ(far->Hits.size(), 1u) << far->Text;
  EXPECT_EQ(far->Hits[0].ID, "sym:gen/big.go#F547");
  // Hits keep the stored count from 0: 547 plus the two header lines.
  EXPECT_EQ(far->Hits[0].Line, 549);
  // An id past the stored symbols must resolve as well as the bare name, since Find has just
  // handed that id out.
  for (const char* asked : {"F547", "sym:gen/big.go#F547"}) {
    auto read = eng.Read(ctx, repo.path(), asked);
    ASSERT_TRUE(read) << asked << ": " << read.error().Message();
    EXPECT_EQ(read->Symbol, "sym:gen/big.go#F547") << asked;
    EXPECT_TRUE(base::Contains(read->Text, "func F547() {}")) << asked << ": " << read->Text;
  }
  // Looking past the stored symbols must not weaken a real miss: a name found nowhere still gets
  // the plain message.
  auto none = eng.Read(ctx, repo.path(), "Gone");
  ASSERT_FALSE(none);
  EXPECT_TRUE(base::HasPrefix(none.error().Message(), "no symbol called \"Gone\" is indexed here"))
      << none.error().Message();
}

}  // namespace
}  // namespace qvl::ctxpack
