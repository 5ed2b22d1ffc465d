/*
 * Drives symbol edits end to end on small temporary repositories: a test writes files, has the
 * engine index them, records symbol ranges, then plans or applies an edit and compares both the
 * message and the bytes left on disk. Most tests run an engine without a symbol source, so the
 * ranges are exactly the ones put in by hand; the overload test feeds them through a fake source
 * instead. Recorded lines count from 0 while messages count from 1. Records belong to one text of
 * a file, so a test that changes a file indexes it again and records its symbols anew before the
 * next edit.
 */
#include "runner/internal/context/ctxpack/edits.hpp"
#include "runner/internal/context/ctxpack/answers.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/base/files.hpp"
#include "platform/base/text.hpp"
#include "platform/testutil/testutil.hpp"
#include "runner/internal/context/ctxpack/fake_source.hpp"
#include "runner/internal/context/ctxpack/test_support.hpp"
#include "runner/internal/memory/recall/text.hpp"

namespace qvl::ctxpack {
namespace {

using testing::Put;

// The old side has 8 lines: l1 and l2 (no third line exists above), three removed, and l6 to l8.
// The new side has 2 + 2 + 3 = 7, hence "-1,8 +1,7".
TEST(UnifiedDiff, OneHunkWithThreeLinesOfContext) {
  std::string before, after;
  for (int i = 1; i <= 10; ++i) before += "l" + std::to_string(i) + "\n";
  for (int i = 1; i <= 10; ++i) {
    // This has to come before the skip below: l3 is itself dropped, so after the continue the new
    // lines would never be added.
    if (i == 3) after += "n1\nn2\n";
    if (i >= 3 && i <= 5) continue;
    after += "l" + std::to_string(i) + "\n";
  }
  EXPECT_EQ(UnifiedDiff("a.go", before, after, 3),
            "--- a/a.go\n+++ b/a.go\n@@ -1,8 +1,7 @@\n l1\n l2\n-l3\n-l4\n-l5\n+n1\n+n2\n l6\n l7\n l8\n");
  // Equal texts give an empty string, without even the two file headers.
  EXPECT_EQ(UnifiedDiff("a.go", before, before, 3), "");
}

// Members are destroyed in reverse order, so the engine, which waits for its jobs, is gone before
// the temporary directories are.
class EditsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Put(repo_.path(), "a.go",
        "package a\n\n// F does.\nfunc F() int {\n\treturn 1\n}\n\nfunc G() {}\n");
    Put(repo_.path(), "b.go", "package a\n\nfunc G() {}\n");
    // 0640 differs from the 0644 a plan starts with, so the rename test can tell a mode taken from
    // the file from the default one.
    ASSERT_EQ(::chmod(base::Join(repo_.path(), "a.go").c_str(), 0640), 0);
    auto idx = eng_.Index(ctx_, repo_.path());
    ASSERT_TRUE(idx);
    idx_ = *idx;
    idx_->PutSymbols("a.go", {Sym("a.go", "F", 3, 5), Sym("a.go", "G", 7, 7)});
    idx_->PutSymbols("b.go", {Sym("b.go", "G", 2, 2)});
  }
  // The columns are fixed: 5 is where a name stands after "func ", and 1 is just past a lone
  // closing brace. Edits work on whole lines, so the same columns also serve the one-line G and
  // the indented Python methods.
  static SymbolRec Sym(const std::string& path, const std::string& name, int line, int end) {
    return {"sym:" + path + "#" + name, "func", name, recall::Fold(name), line, 5, end, 1, ""};
  }
  std::string A() { return *base::ReadFile(base::Join(repo_.path(), "a.go")); }
  testutil::TempHome home_{"edits-home-"};
  testutil::TempDir repo_{"edits-repo-"};
  Context ctx_;
  // Without a source the engine starts no symbol job, so nothing replaces the records a test puts
  // in.
  Engine eng_{nullptr};
  std::shared_ptr<Index> idx_;
};

TEST_F(EditsTest, ReplacesTheBodyThroughARename) {
  struct stat before{};
  ASSERT_EQ(::stat(base::Join(repo_.path(), "a.go").c_str(), &before), 0);
  // The body ends in a blank line, yet the file is expected to keep just the one blank line it
  // already had before G, and the body counts as 3 lines.
  auto r = eng_.Edit(ctx_, repo_.path(), "sym:a.go#F", "func F() int {\n\treturn 2\n}\n\n");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(A(), "package a\n\n// F does.\nfunc F() int {\n\treturn 2\n}\n\nfunc G() {}\n");
  EXPECT_EQ(r->LinesBefore, 3);
  EXPECT_EQ(r->LinesAfter, 3);
  EXPECT_TRUE(base::HasPrefix(r->Text, "replaced the body of func F in a.go: lines 4-6 (3 line(s)) became 3 line(s)\n--- a/a.go\n"));
  EXPECT_TRUE(base::Contains(r->Diff, "-\treturn 1\n+\treturn 2\n"));
  EXPECT_TRUE(base::HasSuffix(r->Text, " tokens of source)\n"));
  struct stat after{};
  ASSERT_EQ(::stat(base::Join(repo_.path(), "a.go").c_str(), &after), 0);
  // Until the rename, the old file and the temporary one exist together, so they cannot share an
  // inode number; equal numbers would mean the file was written in place.
  EXPECT_NE(before.st_ino, after.st_ino) << "a new file renamed over the old";
  // A newly created file does not inherit the mode of the one it replaces, so the edit has to
  // carry it over.
  EXPECT_EQ(after.st_mode & 0777, 0640u);
}

// A body is written as given: its own indentation, blank lines around it
// included, and nothing added where it brings none.
TEST_F(EditsTest, BodiesAreWrittenVerbatim) {
  Put(repo_.path(), "c.py", "class C:\n    def m(self):\n        return 1\n\n    def n(self):\n        pass\n");
  // The symbols of c.py as its current text has them, in a fresh index.
  auto symbols = [&](std::vector<SymbolRec> syms) {
    // Indexing first brings the file's record up to the text now on disk, so that the symbols put
    // in next belong to that text.
    auto idx = eng_.Index(ctx_, repo_.path());
    ASSERT_TRUE(idx);
    (*idx)->PutSymbols("c.py", std::move(syms));
  };
  symbols({Sym("c.py", "m", 1, 2), Sym("c.py", "n", 4, 5)});
  auto r = eng_.Edit(ctx_, repo_.path(), "sym:c.py#m", "    def m(self):\n        return 2\n");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(*base::ReadFile(base::Join(repo_.path(), "c.py")),
            "class C:\n    def m(self):\n        return 2\n\n    def n(self):\n        pass\n");
  // The edit made the earlier records stale. The ranges themselves are unchanged, because two
  // lines were replaced by two.
  symbols({Sym("c.py", "m", 1, 2), Sym("c.py", "n", 4, 5)});
  auto ins = eng_.Insert(ctx_, repo_.path(), "sym:c.py#n", "after", "\n    def o(self):\n        pass\n");
  ASSERT_TRUE(ins) << ins.error().Message();
  EXPECT_TRUE(base::HasPrefix(ins->Text, "inserted 3 line(s) after")) << ins->Text;
  EXPECT_EQ(*base::ReadFile(base::Join(repo_.path(), "c.py")),
            "class C:\n    def m(self):\n        return 2\n\n    def n(self):\n        pass\n\n    def o(self):\n"
            "        pass\n");
  symbols({Sym("c.py", "m", 1, 2), Sym("c.py", "n", 4, 5), Sym("c.py", "o", 7, 8)});
  // Neither indentation nor a final newline is given. The indentation stays absent, but the line
  // is still ended, or the blank line after the method would be lost.
  auto bare = eng_.Edit(ctx_, repo_.path(), "sym:c.py#m", "def m(self):\n        return 3");
  ASSERT_TRUE(bare) << bare.error().Message();
  EXPECT_TRUE(base::HasPrefix(*base::ReadFile(base::Join(repo_.path(), "c.py")), "class C:\ndef m(self):\n        return 3\n"));
}

TEST_F(EditsTest, InsertsBeforeAndAfter) {
  // The position is accepted despite its capital and trailing blank. The line in the answer is
  // that of G, 7 counted from 0 and so 8, while the new code lands on the ninth.
  auto after = eng_.Insert(ctx_, repo_.path(), "sym:a.go#G", "After ", "func H() {}");
  ASSERT_TRUE(after) << after.error().Message();
  EXPECT_TRUE(base::HasSuffix(A(), "func G() {}\nfunc H() {}\n"));
  EXPECT_TRUE(base::HasPrefix(after->Text, "inserted 1 line(s) after func G in a.go, at line 8\n"));
  // The index refreshes on the next question: the old symbols of a.go are gone.
  auto gone = eng_.Insert(ctx_, repo_.path(), "sym:a.go#F", "before", "// x");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(base::HasPrefix(gone.error().Message(), "no symbol sym:a.go#F in the index")) << gone.error().Message();
  // An insertion needs a position, so a blank one is refused here, whereas an empty one given to
  // PlanEdit means replacing the body.
  EXPECT_EQ(eng_.Insert(ctx_, repo_.path(), "sym:b.go#G", " ", "x").error().Message(),
            "say where the new code goes: before or after the symbol");
}

TEST_F(EditsTest, Refusals) {
  auto where = eng_.PlanEdit(ctx_, repo_.path(), "sym:a.go#F", "below", "x");
  ASSERT_FALSE(where);
  EXPECT_EQ(where.error().Message(), "where is \"below\": say before or after, or leave it out to replace the body");
  // A body of nothing but blanks and newlines counts as empty, so a symbol cannot be deleted by
  // replacing it with nothing.
  auto empty = eng_.PlanEdit(ctx_, repo_.path(), "sym:a.go#F", "", " \n\n");
  ASSERT_FALSE(empty);
  EXPECT_TRUE(base::HasPrefix(empty.error().Message(), "the body is empty: say what should stand there."));
  // A bare name is accepted only when a single symbol answers to it; here both files declare G,
  // and the refusal lists the full ids to choose from.
  auto amb = eng_.PlanEdit(ctx_, repo_.path(), "G", "", "x");
  ASSERT_FALSE(amb);
  EXPECT_EQ(amb.error().Message(),
            "\"G\" answers to 2 symbols here, and an edit must never guess which one you meant:\n  sym:a.go#G  a.go:8\n  "
            "sym:b.go#G  b.go:3\nCall again with the full id.");
  // The missing final newline does not count as a difference.
  auto same = eng_.PlanEdit(ctx_, repo_.path(), "sym:b.go#G", "", "func G() {}");
  ASSERT_FALSE(same);
  EXPECT_EQ(same.error().Message(), "G already reads exactly like this: nothing to change in b.go");
  // An end before the start (1 < 2) marks a range whose end is unknown, and is refused before any
  // line is touched.
  idx_->PutSymbols("b.go", {Sym("b.go", "G", 2, 1)});
  auto end = eng_.PlanEdit(ctx_, repo_.path(), "sym:b.go#G", "", "x");
  ASSERT_FALSE(end);
  EXPECT_TRUE(base::HasPrefix(end.error().Message(), "the end of G is not known yet"));
  // b.go has three lines, so a range of 2 to 9 runs past its end.
  idx_->PutSymbols("b.go", {Sym("b.go", "G", 2, 9)});
  auto past = eng_.PlanEdit(ctx_, repo_.path(), "sym:b.go#G", "", "x");
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error().Message(), "G is recorded at lines 3-10, which b.go no longer has: ask context_find again");
}

TEST_F(EditsTest, ARangeWhoseFirstLineNoLongerNamesTheSymbolIsRefused) {
  // Recorded against the present text but one line off: that line holds
  // "Fx", not F.
  Put(repo_.path(), "a.go", "package a\n\nvar Fx = 1\nfunc F() int {\n\treturn 1\n}\n\nfunc G() {}\n");
  // With the new text indexed before the symbols are put in, the records match the file, and only
  // the check of the name on the first line can refuse the edit. "Fx" must not pass for F, so the
  // name has to match as a whole word.
  ASSERT_TRUE(eng_.Index(ctx_, repo_.path()));
  idx_->PutSymbols("a.go", {Sym("a.go", "F", 2, 4), Sym("a.go", "G", 7, 7)});
  auto r = eng_.Edit(ctx_, repo_.path(), "sym:a.go#F", "func F() int {\n\treturn 2\n}");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "F is recorded at line 3, which no longer names it: the recorded range may cover something else, so "
            "nothing was written: ask context_find again");
  EXPECT_EQ(A(), "package a\n\nvar Fx = 1\nfunc F() int {\n\treturn 1\n}\n\nfunc G() {}\n");
}

TEST_F(EditsTest, AReadOfAFileChangedSinceItsSymbolsWereReadSaysSo) {
  // The symbols stay recorded against the old text (no source reads them
  // again); the file now has two more lines above F.
  Put(repo_.path(), "a.go", "package a\n\n\n\n// F does.\nfunc F() int {\n\treturn 1\n}\n\nfunc G() {}\n");
  ASSERT_TRUE(eng_.Index(ctx_, repo_.path()));
  idx_->PutSymbols("a.go", {Sym("a.go", "F", 3, 5)}, recall::Hash("package a\n\n// F does.\nfunc F() int {\n\treturn 1\n}\n\nfunc G() {}\n"));
  auto read = eng_.Read(ctx_, repo_.path(), "sym:a.go#F");
  ASSERT_FALSE(read) << read->Text;
  EXPECT_EQ(read.error().Message(),
            "a.go changed after its symbols were read, and line 4 may no longer hold F: ask again in a moment, once the "
            "language server has read the new text");
}

// A symbol of a file whose name holds control bytes is read and edited
// like any other: the index found the file under that name in the tree.
TEST(OddNames, ASymbolInAFileWhoseNameHoldsControlBytesIsReadAndEdited) {
  testutil::TempHome home("odd-edits-home-");
  testutil::TempDir repo("odd-edits-repo-");
  // Newline, carriage return and tab would break a name apart if ids or paths were split or
  // cleaned on such characters.
  const std::string names[] = {"new\nline.go", "cr\rname.go", "tab\tname.go", "esc\x1b]0;t\x07.go"};
  for (const auto& n : names) Put(repo.path(), n, "package a\n\nfunc F() int {\n\treturn 1\n}\n");
  Context ctx;
  Engine eng(nullptr);
  auto idx = eng.Index(ctx, repo.path());
  ASSERT_TRUE(idx) << idx.error().Message();
  for (const auto& n : names) {
    (*idx)->PutSymbols(n, {{"sym:" + n + "#F", "func", "F", recall::Fold("F"), 2, 5, 4, 1, ""}});
  }
  // All records are in place before the first edit, so each later round also shows that editing
  // one file leaves the symbols of the others usable.
  for (const auto& n : names) {
    auto read = eng.Read(ctx, repo.path(), "sym:" + n + "#F");
    ASSERT_TRUE(read) << n << ": " << read.error().Message();
    // The body is returned without the newline that ends its last line.
    EXPECT_EQ(read->Body, "func F() int {\n\treturn 1\n}") << n;
    auto edit = eng.Edit(ctx, repo.path(), "sym:" + n + "#F", "func F() int {\n\treturn 2\n}\n");
    ASSERT_TRUE(edit) << n << ": " << edit.error().Message();
    EXPECT_EQ(*base::ReadFile(base::Join(repo.path(), n)), "package a\n\nfunc F() int {\n\treturn 2\n}\n") << n;
  }
}

// Qualifiers are cut at a dot or "::", receiver included, and the last part must be an identifier,
// in which "$" is allowed. "operator==" and "<function>" are not, and give an empty name.
TEST(DeclaredName, TheBareNameADeclarationLineSpells) {
  struct Case {
    const char* name;
    const char* bare;
  } cases[] = {{"(*Pool).Get", "Get"}, {"Maker.build", "build"}, {"calc::Box::size", "size"}, {"main", "main"},
               {"Box.operator==", ""}, {"<function>", ""}, {"ns.Outer::$init", "$init"}};
  for (const auto& c : cases) EXPECT_EQ(DeclaredName(c.name), c.bare) << c.name;
}

TEST_F(EditsTest, APlanAppliedAfterSomeoneElseChangedTheFileWritesNothing) {
  auto plan = eng_.PlanEdit(ctx_, repo_.path(), "sym:a.go#G", "", "func G() { panic(1) }");
  ASSERT_TRUE(plan) << plan.error().Message();
  Put(repo_.path(), "a.go", "package a\n\nfunc G() {}\n");
  auto r = plan->Apply();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "the file changed after it was read: a.go. The recorded lines of G may now point at something else, so "
            "nothing was written: read it again (context_read G) and repeat the edit against what it says now");
  EXPECT_EQ(A(), "package a\n\nfunc G() {}\n");
}

// Two overloads of one name in one file: each is reached by its own id, the
// id the name would have alone is refused with both, and an edit of one
// leaves the other as it was.
TEST(OverloadEdits, EachOverloadHasItsOwnIdAndThePlainIdIsRefused) {
  testutil::TempHome home("overload-home-");
  testutil::TempDir repo("overload-repo-");
  Put(repo.path(), "w.hpp",
      "#pragma once\nstruct W {\n  int v = 0;\n  int get() { return v; }\n  int get() const { return v; }\n};\n");
  auto src = std::make_shared<testing::FakeSource>();
  // Both methods carry the same name and differ only in the detail, from which the id takes the
  // part starting at the parameter list: "int () const" gives "W.get() const". Kind 6 is a method,
  // and 23 below a struct.
  auto method = [](std::string detail, int line) {
    LspSymbol s;
    s.Name = "W.get";
    s.Container = "W";
    s.Kind = 6;
    s.Line = line;
    s.Char = 6;
    s.EndLine = line;
    s.EndChar = 30;
    s.Detail = std::move(detail);
    return s;
  };
  LspSymbol w;
  w.Name = "W";
  w.Kind = 23;
  w.Line = 1;
  w.Char = 7;
  w.EndLine = 5;
  src->table["w.hpp"] = {w, method("int ()", 3), method("int () const", 4)};
  // Symbols are read by a background job; the long soft deadline makes the first question wait for
  // it instead of answering before the symbols are there.
  Engine eng(src, std::chrono::seconds(20));
  Context ctx;
  auto found = eng.Find(ctx, repo.path(), "get", "", 0);
  ASSERT_TRUE(found) << found.error().Message();
  ASSERT_EQ(found->Hits.size(), 2u) << found->Text;
  EXPECT_EQ(found->Hits[0].ID, "sym:w.hpp#W.get()");
  EXPECT_EQ(found->Hits[1].ID, "sym:w.hpp#W.get() const");
  EXPECT_TRUE(found->Ambiguous);

  // The id without a signature belongs to neither overload, so it is as ambiguous as the bare
  // name.
  for (const char* plain : {"sym:w.hpp#W.get", "W.get"}) {
    auto refused = eng.Edit(ctx, repo.path(), plain, "  int get() const { return -1; }");
    ASSERT_FALSE(refused) << plain;
    EXPECT_EQ(refused.error().Message(),
              std::string("\"") + plain +
                  "\" answers to 2 symbols here, and an edit must never guess which one you meant:\n"
                  "  sym:w.hpp#W.get()  w.hpp:4\n  sym:w.hpp#W.get() const  w.hpp:5\nCall again with the full id.");
    // Reading is more lenient than editing: the same name that an edit refuses is answered with
    // both candidates.
    auto read = eng.Read(ctx, repo.path(), plain);
    ASSERT_TRUE(read) << read.error().Message();
    EXPECT_TRUE(base::HasPrefix(read->Text, "2 symbols answer to")) << read->Text;
  }
  auto edited = eng.Edit(ctx, repo.path(), "sym:w.hpp#W.get() const", "  int get() const { return v + 1; }");
  ASSERT_TRUE(edited) << edited.error().Message();
  EXPECT_EQ(*base::ReadFile(base::Join(repo.path(), "w.hpp")),
            "#pragma once\nstruct W {\n  int v = 0;\n  int get() { return v; }\n  int get() const { return v + 1; }\n};\n");
  // The file changed, and is read again: the ids are what they were.
  auto again = eng.Read(ctx, repo.path(), "sym:w.hpp#W.get()");
  ASSERT_TRUE(again) << again.error().Message();
  // Line counts from 0 here, so 3 is the line the refusal above shows as w.hpp:4. The edit swapped
  // one line for one, so the fake source's fixed ranges still fit the new text.
  EXPECT_EQ(again->Line, 3);
}

}  // namespace
}  // namespace qvl::ctxpack
