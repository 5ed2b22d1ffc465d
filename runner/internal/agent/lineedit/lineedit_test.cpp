/*
 * Drives the line editor with scripted key bytes and checks the text it returns and the bytes it
 * writes. `Type` fills a pipe with the keys and runs an editor on the read end, and `Line` wraps
 * it for cases that need just one successful line. A pipe has no terminal mode, so those cases
 * call `Read` directly, while the pseudo-terminal test goes through `WithRawMode`. A history
 * passed to several calls in one test is the same object, so lines entered by an earlier call can
 * be there for a later one.
 */
#include "runner/internal/agent/lineedit/lineedit.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "platform/base/files.hpp"
#include "platform/testutil/corpus.hpp"
#include "platform/testutil/pty.hpp"
#include "platform/testutil/fixture.hpp"
#include "platform/testutil/testutil.hpp"

namespace qvl::lineedit {
namespace {

// "/model" and "/more" share "/mo", which gives completion an ambiguous case, and the third field
// of "/model" makes its argument complete from the road prefixes.
const std::vector<surface::Slash> kSlash = {
    {"/model", "switch the model", "model"}, {"/more", "more things", ""}, {"/cost", "what it cost", ""}};
// "openai/" and "ollama/" agree in their first letter and no further, so "o" is an ambiguous
// prefix that Tab cannot extend.
const std::vector<std::string> kPrefixes = {"anthropic/", "openai/", "ollama/", "local/"};

// Keys fed through a pipe to an editor; what it returned and wrote.
struct Typed {
  // One entry per `Read`, in call order, errors included.
  std::vector<Result<std::string>> lines;
  std::string out;
};

// All the keys are written before the editor exists, so they must fit in the pipe's buffer or the
// write would block. Closing the write end then turns the end of `keys` into end of input, so a
// `Read` that runs out of keys returns instead of hanging.
Typed Type(std::string_view keys, int reads, history::History* hist = nullptr,
         std::unique_ptr<Completer> files = nullptr) {
  int fds[2];
  EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  EXPECT_EQ(::write(fds[1], keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
  ::close(fds[1]);
  term::StringWriter out;
  // One editor serves all the reads, so state it keeps between lines carries over from one read to
  // the next.
  Editor ed(fds[0], &out, kSlash, std::move(files), hist, kPrefixes);
  Typed run;
  for (int i = 0; i < reads; ++i) run.lines.push_back(ed.Read());
  ::close(fds[0]);
  run.out = out.str();
  return run;
}

std::string Line(std::string_view keys, history::History* hist = nullptr, std::unique_ptr<Completer> files = nullptr) {
  Typed r = Type(keys, 1, hist, std::move(files));
  EXPECT_TRUE(r.lines[0]) << r.lines[0].error().Message();
  // After a failed read the placeholder keeps the caller from dereferencing an error, and the
  // comparison there fails too.
  return r.lines[0] ? *r.lines[0] : "<error>";
}

TEST(Editor, Keys) {
  struct Case {
    std::string keys, want;
  };
  // In the first case the left arrow moves the cursor from 2 to 1, so X lands between a and b.
  // Ctrl+D at the end of typed text deletes nothing, arrows stop at the ends of the line, and an
  // unknown escape sequence is swallowed whole. In a paste, CR LF and a lone CR both become one LF
  // without ending the line, and the ESC byte is dropped while the "[31m" after it stays as text.
  const Case cases[] = {
      {"ab\x1b[DX\r", "aXb"},
      {"abc\x04\n", "abc"},
      {"abc\x01Z\x05!\r", "Zabc!"},
      {"abc\x7f\x08x\r", "ax"},
      {"abc\x15q\r", "q"},
      {"a\x1b[C\x1b[C\x1b[Db\r", "ba"},
      {"\x02\x1b[Zok\r", "ok"},
      {"\xc3\xa9t\xc3\xa9\r", "\xc3\xa9t\xc3\xa9"},
      {"\x1b[200~a\r\nb\rc\x1b[31md\x1b[201~\r", "a\nb\nc[31md"},
      {"x\x1b[200~p\x1b[201~y\r", "xpy"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Line(c.keys), c.want) << ::testing::PrintToString(c.keys);
  }
}

TEST(Editor, EndsAndErrors) {
  Typed r = Type("\x04", 1);
  ASSERT_FALSE(r.lines[0]);
  EXPECT_TRUE(Is(r.lines[0].error(), ErrEOF));
  r = Type("abc\x03", 1);
  ASSERT_FALSE(r.lines[0]);
  EXPECT_TRUE(Is(r.lines[0].error(), ErrInterrupted));
  history::History hist;
  // No CR follows, so the read ends at end of input with text typed: the text comes back, but the
  // history must stay empty.
  r = Type("cut short", 1, &hist);
  ASSERT_TRUE(r.lines[0]);
  EXPECT_EQ(*r.lines[0], "cut short");
  EXPECT_TRUE(hist.lines().empty());
}

TEST(Editor, RedrawSavesTheAnchorOnce) {
  Typed r = Type("ab\x1b[D\r", 1);
  // ESC 7 saves the cursor place once, and each of the three redraws goes back to it with ESC 8
  // and clears below. The last one steps left once, as the cursor stands at 1 of 2. The literals
  // are split because "\x1b7" would read as one longer hex escape.
  EXPECT_EQ(r.out, "\x1b" "7\x1b" "8\x1b[Ja\x1b" "8\x1b[Jab\x1b" "8\x1b[Jab\x1b[D\n");
}

TEST(Editor, HistoryBrowsing) {
  history::History hist;
  hist.Add("first");
  hist.Add("second");
  // Up twice, up at the oldest changes nothing, down twice restores the
  // typed text.
  EXPECT_EQ(Line("typed\x1b[A\x1b[A\x1b[A\r", &hist), "first");
  EXPECT_EQ(Line("typed\x1b[A\x1b[A\x1b[B\x1b[B\r", &hist), "typed");
  // An empty line counts as typed text too: stepping back down must end at the empty line, not at
  // a history entry.
  EXPECT_EQ(Line("\x1b[A\x1b[A\x1b[B\x1b[B\r", &hist), "");
  // Down without browsing keeps what is typed.
  EXPECT_EQ(Line("keep\x1b[B\r", &hist), "keep");
  EXPECT_EQ(hist.lines().back(), "keep");
  // Entered lines go into the history, answers do not.
  EXPECT_EQ(Line("y\r", &hist), "y");
  EXPECT_EQ(hist.lines().back(), "keep");
}

TEST(Editor, ReverseSearch) {
  history::History hist;
  for (const char* s : {"git status", "ls", "git diff"}) hist.Add(s);
  // Two entries contain "git" and the newer one wins. Two CRs follow, so the line ends even if the
  // first one just leaves the search.
  EXPECT_EQ(Line("\x12git\r\r", &hist), "git diff");
  EXPECT_EQ(Line("\x12git\x7f\x7f\x7fls\r\r", &hist), "ls");
  // Ctrl+C inside the search drops the search, not the line: "old" comes back and no
  // ErrInterrupted is returned.
  EXPECT_EQ(Line("old\x12git\x03\r", &hist), "old");
  Typed r = Type("\x12zz\r\r", 1, &hist);
  EXPECT_EQ(*r.lines[0], "");
  EXPECT_NE(r.out.find("(search) zz"), std::string::npos);
}

TEST(Editor, SlashMenuAndCompletion) {
  Typed r = Type("/\r", 1);
  // Cutting at the first ESC 7 shows that the menu is printed before the redraw place is saved, so
  // redraws clear nothing of it.
  EXPECT_EQ(r.out.substr(0, r.out.find("\x1b" "7")),
            "\n  /model     switch the model\n  /more      more things\n  /cost      what it cost\n");
  EXPECT_EQ(*r.lines[0], "/");
  EXPECT_EQ(Line("/mod\t\r"), "/model ");
  // Two commands match, so Tab extends to their common part "/mo" and adds no space, unlike the
  // single match above.
  EXPECT_EQ(Line("/m\t\r"), "/mo");
  // Here Tab has nothing left to add, so the candidates are listed instead.
  Typed two = Type("/mo\t\r", 1);
  EXPECT_NE(two.out.find("\n  /model  /more\n"), std::string::npos);
  EXPECT_EQ(Line("/model an\t\r"), "/model anthropic/ ");
  EXPECT_EQ(Line("/model o\t\r"), "/model o");
  EXPECT_EQ(Line("/cost o\t\r"), "/cost o");
}

TEST(Editor, PathCompletion) {
  testutil::TempDir repo;
  ASSERT_TRUE(base::MkdirAll(repo.sub("src/apps")));
  ASSERT_TRUE(base::WriteFileAtomic(repo.sub("src/app.c"), "int x;\n"));
  ASSERT_TRUE(base::WriteFileAtomic(repo.sub(".env"), "SECRET=1\n"));
  ASSERT_TRUE(base::MkdirAll(repo.sub("node_modules/x")));
  ASSERT_TRUE(base::MkdirAll(repo.sub("notes")));
  auto files = [&] { return std::make_unique<RepoFiles>(repo.path()); };
  // app.c and apps/ share "app", so the first Tab stops there; in the next case a second Tab lists
  // both.
  EXPECT_EQ(Line("see @src/ap\t\r", nullptr, files()), "see @src/app");
  Typed r = Type("see @src/ap\t\t\r", 1, nullptr, files());
  EXPECT_NE(r.out.find("\n  src/app.c  src/apps/\n"), std::string::npos);
  EXPECT_EQ(RepoFiles(repo.path()).Paths(""), (std::vector<std::string>{"notes/", "src/"}));
  EXPECT_EQ(RepoFiles(repo.path()).Paths("n"), std::vector<std::string>{"notes/"});
  // With the folder gone one candidate is left, which completes in full with a space after it.
  ASSERT_TRUE(base::Remove(repo.sub("src/apps")));
  EXPECT_EQ(Line("@src/ap\t\r", nullptr, files()), "@src/app.c ");
  EXPECT_EQ(Line("@a b\t\r", nullptr, files()), "@a b");
  EXPECT_TRUE(RepoFiles(repo.path()).Paths("missing/").empty());
  EXPECT_TRUE(RepoFiles("").Paths("").empty());
}

TEST(Editor, ManyPathsAreCut) {
  testutil::TempDir repo;
  for (int i = 0; i < 250; ++i) ASSERT_TRUE(testutil::WriteFixture(repo.sub("f" + std::to_string(1000 + i)), ""));
  // Of f1000 to f1249 this keeps f1000 to f1199 and then f1249.
  EXPECT_EQ(RepoFiles(repo.path()).Paths("f").size(), 201u);
  // The first 201 names all begin with "f1", but f2 does not: Tab must not
  // complete to "f1", which would leave f2 out.
  ASSERT_TRUE(testutil::WriteFixture(repo.sub("f2"), ""));
  const auto cut = RepoFiles(repo.path()).Paths("f");
  EXPECT_EQ(cut.size(), 201u);
  EXPECT_NE(std::find(cut.begin(), cut.end(), "f2"), cut.end());
  EXPECT_EQ(Line("@f\t\r", nullptr, std::make_unique<RepoFiles>(repo.path())), "@f");
  // The fifty names from f1200 to f1249 differ right after "f12", so Tab has nothing to add.
  EXPECT_EQ(Line("@f12\t\r", nullptr, std::make_unique<RepoFiles>(repo.path())), "@f12");
  EXPECT_EQ(Line("@f124\t\r", nullptr, std::make_unique<RepoFiles>(repo.path())), "@f124");
  EXPECT_EQ(Line("@f2\t\r", nullptr, std::make_unique<RepoFiles>(repo.path())), "@f2 ");
}

// In a real pseudo-terminal: raw mode delivers keys one by one without
// echo, output processing stays on, and the terminal is restored after.
TEST(Editor, RawModeInAPseudoTerminal) {
  testutil::Pty pty;
  ASSERT_TRUE(pty.ok());
  const int master = pty.master(), slave = pty.slave();
  struct termios before {};
  ASSERT_EQ(::tcgetattr(slave, &before), 0);
  term::FdWriter out(slave);
  Editor ed(slave, &out, kSlash, nullptr, nullptr, kPrefixes);
  // Starts as an error, so the test fails if the thread never stores a result.
  Result<std::string> got = Fail(Error("not read"));
  struct termios during {};
  std::jthread reader([&] {
    got = WithRawMode(slave, [&]() -> Result<std::string> {
      (void)::tcgetattr(slave, &during);
      return ed.Read();
    });
  });
  const std::string keys = "ab\x1b[DX\r";
  ASSERT_EQ(::write(master, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
  // `got` and `during` are written by the thread without a lock, so they may be read only after
  // this join.
  reader.join();
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, "aXb");
  EXPECT_EQ(during.c_lflag & (ICANON | ECHO), 0u);
  EXPECT_NE(during.c_oflag & OPOST, 0u);
  EXPECT_NE(during.c_oflag & ONLCR, 0u);
  struct termios after {};
  ASSERT_EQ(::tcgetattr(slave, &after), 0);
  EXPECT_EQ(after.c_lflag, before.c_lflag);
  // The screen got the redraws, and the final LF as CR LF.
  std::string screen;
  char buf[4096];
  struct pollfd p {
    master, POLLIN, 0
  };
  // The slave side is still open, so no end of file would come; 100 ms without output ends the
  // loop instead of a blocking read.
  while (::poll(&p, 1, 100) > 0) {
    const ssize_t n = ::read(master, buf, sizeof buf);
    if (n <= 0) break;
    screen.append(buf, static_cast<size_t>(n));
  }
  EXPECT_NE(screen.find("aXb\x1b[D\r\n"), std::string::npos) << ::testing::PrintToString(screen);
  EXPECT_EQ(screen.find("ab\x1b[DX"), std::string::npos);  // no echo of the raw keys
  pty.CloseSlave();
  pty.CloseMaster();
}

}  // namespace
}  // namespace qvl::lineedit

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

// Every input of the fuzz corpus goes through the fuzz target's own entry.
TEST(AgentFuzzCorpus, KeysReplays) { qvl::testutil::ExpectCorpusReplays("/fuzz/corpus/keys", LLVMFuzzerTestOneInput); }
