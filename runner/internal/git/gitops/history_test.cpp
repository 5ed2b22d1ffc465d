#include "runner/internal/git/gitops/history.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/base/text.hpp"
#include "runner/internal/git/gittest/gittest.hpp"

#include "platform/testutil/corpus.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace qvl::gitops {
namespace {

TEST(GitHistoryOutput, FuzzCorpusReplays) {
  testutil::ExpectCorpusReplays("/fuzz/corpus/gitops", LLVMFuzzerTestOneInput);
}

const Context kHist = Context::Background();

TEST(Log, CommitsRefsParentsAndFilters) {
  gittest::Repo repo;
  repo.Write("a.txt", "1\n");
  const std::string root = repo.Commit("root commit");
  repo.Write("a.txt", "2\n");
  repo.Commit("second \x1f with a separator");
  repo.Git({"tag", "v1"});
  auto log = logQuery(kHist, repo.path(), {});
  ASSERT_TRUE(log) << log.error().Message();
  ASSERT_EQ(log->size(), 2u);
  EXPECT_EQ((*log)[0].Msg, "second \x1f with a separator");
  EXPECT_EQ((*log)[0].Refs, (std::vector<std::string>{"HEAD", "main", "tag: v1"}));
  EXPECT_EQ((*log)[0].Who, "Test Author");
  EXPECT_GT((*log)[0].At, 0);
  const std::string root_json = base::Marshal(ToJSON((*log)[1]));
  EXPECT_EQ(root_json.find("parents"), std::string::npos) << root_json;
  EXPECT_EQ(root_json.find("refs"), std::string::npos);
  EXPECT_EQ((*log)[0].Parents, std::vector<std::string>{root.substr(0, (*log)[1].Hash.size())});

  // An author that reads as an option is dropped; a grep is a literal.
  auto dashed = logQuery(kHist, repo.path(), {.author = "--all"});
  ASSERT_TRUE(dashed);
  EXPECT_EQ(dashed->size(), 2u);
  auto grep = logQuery(kHist, repo.path(), {.grep = "ROOT"});
  ASSERT_TRUE(grep);
  ASSERT_EQ(grep->size(), 1u);
  EXPECT_EQ((*grep)[0].Msg, "root commit");
  auto bad_path = logQuery(kHist, repo.path(), {.path = ".git/config"});
  ASSERT_FALSE(bad_path);
  EXPECT_TRUE(isInputErr(bad_path.error()));

  // With all set the ref is ignored.
  repo.Git({"checkout", "-q", "-b", "side", root});
  repo.Commit("on side");
  auto all = logQuery(kHist, repo.path(), {.ref = "main", .all = true});
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 3u);
  auto one = logQuery(kHist, repo.path(), {.ref = "main"});
  ASSERT_TRUE(one);
  EXPECT_EQ(one->size(), 2u);
}

// An author's name may hold 0x1F (a name is any byte git does not strip):
// the commit's other fields stay where they are.
TEST(Log, AnAuthorNameHoldingSeparatorBytesKeepsTheFieldsInPlace) {
  gittest::Repo repo;
  repo.Write("msg", "the subject\n");
  gittest::RunGit(repo.path(), {"commit", "-q", "--allow-empty", "-F", repo.path() + "/msg"}, true,
                  {{"GIT_AUTHOR_NAME", "Ann \x1f Other"}});
  auto log = logQuery(kHist, repo.path(), {});
  ASSERT_TRUE(log) << log.error().Message();
  ASSERT_EQ(log->size(), 1u);
  EXPECT_EQ((*log)[0].Who, "Ann \x1f Other");
  EXPECT_EQ((*log)[0].At, 1767323045);  // the helper's fixed date
  EXPECT_EQ((*log)[0].Msg, "the subject");
  auto text = logQueryJSON(kHist, repo.path(), {});
  ASSERT_TRUE(text) << text.error().Message();
  std::string want;
  AppendJSON(want, *log);
  EXPECT_EQ(*text, want);
}

TEST(Log, TheJSONTextIsTheListOfTheCommits) {
  // logQueryJSON writes the commits while git's output comes in: its text is
  // the list logQuery's answer makes, whatever the options, also when the
  // output takes several reads (lines, and a letter of two bytes, cut
  // between them) and ends without a newline; a failure is the same one.
  gittest::Repo repo;
  auto unborn = logQueryJSON(kHist, repo.path(), {});
  ASSERT_FALSE(unborn);
  EXPECT_TRUE(Is(unborn.error(), ErrUnbornHead)) << unborn.error().Message();
  repo.Write("a.txt", "0\n");
  repo.Commit("root commit");
  for (int i = 1; i <= 3; ++i) {
    repo.Write("a.txt", std::to_string(i) + "\n");
    repo.Commit(std::string(50000 + i, 'x') + "\xc3\xa9 \x1f <&> " + std::to_string(i));
  }
  repo.Git({"tag", "v1"});
  const std::vector<LogOptions> options = {{}, {.n = 2}, {.n = 1}, {.grep = "ROOT"}, {.author = "nobody"},
                                           {.ref = "v1"}, {.all = true}, {.path = "a.txt"}};
  for (const LogOptions& o : options) {
    auto list = logQuery(kHist, repo.path(), o);
    ASSERT_TRUE(list) << list.error().Message();
    auto text = logQueryJSON(kHist, repo.path(), o);
    ASSERT_TRUE(text) << text.error().Message();
    std::string want;
    AppendJSON(want, *list);
    EXPECT_TRUE(*text == want) << "n " << o.n << " grep " << o.grep << ": " << text->size() << " vs " << want.size();
    EXPECT_TRUE(base::ValidUTF8(*text));
  }
  auto four = logQueryJSON(kHist, repo.path(), {});
  ASSERT_TRUE(four);
  auto parsed = base::Unmarshal(*four);
  ASSERT_TRUE(parsed) << parsed.error().Message();
  EXPECT_EQ(parsed->as_array().size(), 4u);

  auto bad = logQueryJSON(kHist, repo.path(), {.ref = "no-such-ref"});
  ASSERT_FALSE(bad);
  EXPECT_FALSE(Is(bad.error(), ErrUnbornHead));
  auto bad_list = logQuery(kHist, repo.path(), {.ref = "no-such-ref"});
  ASSERT_FALSE(bad_list);
  EXPECT_EQ(bad.error().Message(), bad_list.error().Message());
  EXPECT_TRUE(isInputErr(logQueryJSON(kHist, repo.path(), {.path = ".git/config"}).error()));
}

TEST(Log, SplitRefs) {
  EXPECT_TRUE(splitRefs("  ").empty());
  EXPECT_EQ(splitRefs("HEAD -> main, origin/main, tag: v2"),
            (std::vector<std::string>{"HEAD", "main", "origin/main", "tag: v2"}));
}

TEST(Log, ParseTakesSevenFieldsPerLine) {
  // One commit record of git's log format, fields apart by NUL.
  const auto rec = [](std::string_view hash, std::string_view parents, std::string_view refs,
                      std::string_view at, std::string_view msg) {
    return base::Join(std::vector<std::string>{std::string(hash), std::string(parents), std::string(refs), "Ann",
                                               "2 days ago", std::string(at), std::string(msg)},
                      std::string_view("\0", 1));
  };
  struct Case {
    std::string name;
    std::string out;
    std::vector<std::string> hashes;
  };
  const std::vector<Case> cases = {
      {"empty", "", {}},
      {"only newlines", "\n\n", {}},
      {"no final newline", rec("a1", "b2", "", "10", "one") + "\n" + rec("b2", "", "", "9", "two"), {"a1", "b2"}},
      {"trailing newlines", rec("a1", "", "", "1", "x") + "\n\n\n", {"a1"}},
      {"short line between", rec("a1", "", "", "1", "x") + std::string("\nnot\0 a record\n", 15) + rec("c3", "", "", "1", "y"),
       {"a1", "c3"}},
      {"six fields is no record", std::string("a\0b\0c\0d\0e\0f\n", 12) + rec("c3", "", "", "1", "y"), {"c3"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> got;
    for (const GitCommit& commit : parseLog(c.out)) got.push_back(commit.Hash);
    EXPECT_EQ(got, c.hashes) << c.name;
  }

  // Every field lands in its member; the subject keeps 0x1F of its own and
  // a time that is no number reads as zero.
  const auto log = parseLog(rec("m1", "p1 p2", "HEAD -> main, tag: v1", "1700000000", "merge \x1f of two") + "\n" +
                            rec("p1", "", "", "soon", "root"));
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].Parents, (std::vector<std::string>{"p1", "p2"}));
  EXPECT_EQ(log[0].Refs, (std::vector<std::string>{"HEAD", "main", "tag: v1"}));
  EXPECT_EQ(log[0].Who, "Ann");
  EXPECT_EQ(log[0].When, "2 days ago");
  EXPECT_EQ(log[0].At, 1700000000);
  EXPECT_EQ(log[0].Msg, "merge \x1f of two");
  EXPECT_TRUE(log[1].Parents.empty());
  EXPECT_TRUE(log[1].Refs.empty());
  EXPECT_EQ(log[1].At, 0);
  EXPECT_EQ(log[1].Msg, "root");
  EXPECT_EQ(base::Marshal(ToJSON(log[0])),
            "{\"hash\":\"m1\",\"msg\":\"merge \\u001f of two\",\"who\":\"Ann\",\"when\":\"2 days ago\","
            "\"parents\":[\"p1\",\"p2\"],\"refs\":[\"HEAD\",\"main\",\"tag: v1\"],\"at\":1700000000}");
  EXPECT_EQ(base::Marshal(ToJSON(log[1])),
            "{\"hash\":\"p1\",\"msg\":\"root\",\"who\":\"Ann\",\"when\":\"2 days ago\"}");
}

// The text a list answer writes record by record is the encoder's text of
// the record: escapes, text that is not UTF-8, members left out when empty.
TEST(Log, RecordTextIsTheEncodersText) {
  const std::string odd = std::string("<a & b>\x01\"\\ \xe2\x80\xa8 caf\xc3\xa9 \xff\xfe", 23);
  const GitCommit commits[] = {
      {},
      {"abc1234", "plain", "A", "2 days ago", {}, {}, 1700000000},
      {odd, odd, odd, odd, {"p1", odd}, {"HEAD", "tag: v1", odd}, -5},
      {"h", "", "", "", {""}, {""}, INT64_MAX},
  };
  for (const GitCommit& c : commits) {
    SCOPED_TRACE(c.Hash);
    std::string text;
    AppendJSON(text, c);
    EXPECT_EQ(text, base::Marshal(ToJSON(c)));
  }
  const BlameLine lines[] = {
      {},
      {7, "0123456789abcdef0123456789abcdef01234567", "B", "b@x", 1, "s", false},
      {INT64_MIN, "", odd, odd, 0, odd, true},
  };
  for (const BlameLine& l : lines) {
    SCOPED_TRACE(l.Line);
    std::string text;
    AppendJSON(text, l);
    EXPECT_EQ(text, base::Marshal(ToJSON(l)));
  }
}

// With log.showSignature set git writes the check of each signed commit
// beside the commit's file names: the trail lists only the files.
TEST(Trail, SignatureChecksAreNoFiles) {
  gittest::Repo repo;
  repo.Identify();
  ASSERT_NO_FATAL_FAILURE(repo.SignWithANewKey());
  repo.Write("a.txt", "1\n");
  repo.Git({"add", "-A"});
  repo.Git({"commit", "-q", "-S", "-m", "first"});
  repo.Write("b.txt", "1\n");
  repo.Git({"add", "-A"});
  repo.Git({"commit", "-q", "-S", "-m", "second"});
  repo.Git({"config", "log.showSignature", "true"});
  auto t = trailQuery(kHist, repo.path(), "", 0);
  ASSERT_TRUE(t) << t.error().Message();
  ASSERT_EQ(t->size(), 2u);
  EXPECT_EQ((*t)[0].Title, "second");
  EXPECT_EQ((*t)[0].Files, (std::vector<std::string>{"b.txt"}));
  EXPECT_EQ((*t)[1].Files, (std::vector<std::string>{"a.txt"}));
}

TEST(Trail, FilesAndBodies) {
  gittest::Repo repo;
  repo.Write("a.txt", "1\n");
  repo.Write("dir/b.txt", "1\n");
  repo.Git({"add", "-A"});
  repo.Git({"commit", "-q", "-m", "title", "-m", "the body\n\nsecond paragraph"});
  auto t = trailQuery(kHist, repo.path(), "", 0);
  ASSERT_TRUE(t) << t.error().Message();
  ASSERT_EQ(t->size(), 1u);
  EXPECT_EQ((*t)[0].Title, "title");
  EXPECT_EQ((*t)[0].Body, "the body\n\nsecond paragraph");
  EXPECT_EQ((*t)[0].Files, (std::vector<std::string>{"a.txt", "dir/b.txt"}));
  EXPECT_EQ((*t)[0].Hash.size(), 40u);
}

// A message may hold any byte but NUL: separators of git's output inside
// one neither split a commit in two nor shift its fields.
TEST(Trail, AMessageHoldingSeparatorBytesStaysOneCommit) {
  gittest::Repo repo;
  repo.Write("a.txt", "1\n");
  repo.Commit("first");
  repo.Write("b.txt", "1\n");
  repo.Git({"add", "-A"});
  const std::string body = "body \x1e dead\x1f" "beef\x1f" "2027\x1fx\x1fy\x1f";
  repo.Git({"commit", "-q", "-m", "sub\x1fject", "-m", body});
  auto t = trailQuery(kHist, repo.path(), "", 0);
  ASSERT_TRUE(t) << t.error().Message();
  ASSERT_EQ(t->size(), 2u);
  EXPECT_EQ((*t)[0].Hash, base::TrimSpace(repo.Git({"rev-parse", "HEAD"})));
  EXPECT_EQ((*t)[0].Title, "sub\x1fject");
  EXPECT_EQ((*t)[0].Body, body);
  EXPECT_EQ((*t)[0].Files, (std::vector<std::string>{"b.txt"}));
  EXPECT_EQ((*t)[1].Title, "first");
  EXPECT_EQ((*t)[1].Files, (std::vector<std::string>{"a.txt"}));
}

TEST(Diffs, UntrackedTrackedAndAbsent) {
  gittest::Repo repo;
  repo.Write("t.txt", "one\n");
  repo.Commit("first");
  repo.Write("t.txt", "two\n");
  repo.Write("new.txt", "fresh\nlines\n");
  auto tracked = diffPath(kHist, repo.path(), "t.txt");
  ASSERT_TRUE(tracked);
  EXPECT_TRUE(tracked->found);
  EXPECT_TRUE(base::Contains(tracked->text, "+two"));
  auto untracked = diffPath(kHist, repo.path(), "new.txt");
  ASSERT_TRUE(untracked) << untracked.error().Message();
  EXPECT_TRUE(untracked->found);
  EXPECT_TRUE(base::Contains(untracked->text, "+fresh\n+lines"));
  auto absent = diffPath(kHist, repo.path(), "nope.txt");
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent->found);
  EXPECT_TRUE(absent->text.empty());
  auto range = diffRange(kHist, repo.path(), "HEAD", "", "t.txt");
  ASSERT_TRUE(range);
  EXPECT_TRUE(base::Contains(*range, "-one"));
}

// git refusing the repository is a failure of the diff, never a file it
// does not track: read as untracked, a tracked file's change would come
// back as the whole file added, and a deleted one as not there.
TEST(DiffPath, RepositoryGitRefusesFailsRatherThanUntracked) {
  gittest::Repo repo;
  repo.Write("t.txt", "one\n");
  repo.Write("gone.txt", "x\n");
  repo.Commit("first");
  repo.Write("t.txt", "two\n");
  ASSERT_TRUE(base::Remove(base::Join(repo.path(), "gone.txt")));
  if (!repo.GiveToAnotherUser()) GTEST_SKIP() << "cannot give files to another user here";
  for (std::string_view path : {"t.txt", "gone.txt"}) {
    auto d = diffPath(kHist, repo.path(), path);
    ASSERT_FALSE(d) << path << ": answered " << (d->found ? "found" : "not found") << ": " << d->text;
    EXPECT_TRUE(base::Contains(d.error().Message(), "dubious ownership")) << d.error().Message();
  }
}

TEST(ChangesBetween, RenameCopyBinaryAndOddName) {
  gittest::Repo repo;
  repo.Write("keep.txt", std::string(200, 'k') + "\nline\n");
  repo.Write("bin.dat", std::string("\0\1\2\3", 4));
  const std::string from = repo.Commit("first");
  repo.Git({"mv", "keep.txt", "moved.txt"});
  repo.Write("bin.dat", std::string("\0\7\7\7", 4));
  repo.Write("na\xefme.txt", "x\n");  // not valid UTF-8: git quotes it
  repo.Commit("second");
  auto ch = changesBetween(kHist, repo.path(), from, "HEAD");
  ASSERT_TRUE(ch) << ch.error().Message();
  std::map<std::string, gitrepo::GitChange> by;
  for (const auto& c : *ch) by[c.Path] = c;
  ASSERT_TRUE(by.count("moved.txt"));
  EXPECT_EQ(by["moved.txt"].Status, "R");
  ASSERT_TRUE(by.count("bin.dat"));
  EXPECT_EQ(by["bin.dat"].Status, "M");
  EXPECT_EQ(by["bin.dat"].Add, 0);  // binary: "-" counts as 0
  ASSERT_TRUE(by.count("na\xefme.txt"));
  EXPECT_EQ(by["na\xefme.txt"].Status, "A");
  EXPECT_EQ(by["na\xefme.txt"].Add, 1);
}

TEST(ShowBlob, FoundAndNotThere) {
  gittest::Repo repo;
  repo.Write("a.txt", "content\n");
  repo.Commit("first");
  auto b = showBlob(kHist, repo.path(), "HEAD", "a.txt");
  ASSERT_TRUE(b);
  EXPECT_TRUE(b->found);
  EXPECT_EQ(b->content, "content\n");
  for (auto [ref, path] : {std::pair{"HEAD", "nope.txt"}, std::pair{"nobranch", "a.txt"}}) {
    auto gone = showBlob(kHist, repo.path(), ref, path);
    ASSERT_TRUE(gone) << gone.error().Message();
    EXPECT_FALSE(gone->found);
  }
}

// The file at a revision is read as that object, whatever the working tree
// holds: a name so long that "HEAD:" before it is no file name at all, and
// a file beside that is named like the object asked for.
TEST(ShowBlob, TheObjectWhateverTheWorkingTreeHolds) {
  gittest::Repo repo;
  const std::string long_name(251, 'n');
  repo.Write(long_name, "long\n");
  repo.Write("a.txt", "a\n");
  repo.Commit("first");
  repo.Write("HEAD:a.txt", "not the object\n");
  for (auto [path, want] : {std::pair{long_name, "long\n"}, std::pair{std::string("a.txt"), "a\n"}}) {
    auto b = showBlob(kHist, repo.path(), "HEAD", path);
    ASSERT_TRUE(b) << path.size() << ": " << b.error().Message();
    EXPECT_TRUE(b->found) << path;
    EXPECT_EQ(b->content, want) << path;
  }
}

template <class R>
std::optional<Error> errOf(const R& r) {
  return r ? std::nullopt : std::optional<Error>(r.error());
}

// The revisions and paths these reads take come from requests: a
// revision that reads as an option ("--output=<file>" has git write the
// answer over any file) and a path out of the working copy are refused as
// bad input, and git never runs with them.
TEST(Reads, OptionLikeRevisionsAndOutsidePathsAreRefused) {
  gittest::Repo repo;
  repo.Write("a.txt", "one\n");
  repo.Commit("first");
  repo.Write("a.txt", "two\n");
  const std::string written = repo.Beside("written");
  const std::string option = "--output=" + written;
  ASSERT_TRUE(base::WriteFileAtomic(repo.Beside("secret"), "kept beside the repository\n", 0600));
  struct Case {
    std::string name;
    std::function<std::optional<Error>()> run;
  } cases[] = {
      {"diff from", [&] { return errOf(diffRange(kHist, repo.path(), option, "", "")); }},
      {"diff to", [&] { return errOf(diffRange(kHist, repo.path(), "HEAD", option, "")); }},
      {"changes from", [&] { return errOf(changesBetween(kHist, repo.path(), option, "")); }},
      {"changes to", [&] { return errOf(changesBetween(kHist, repo.path(), "HEAD", option)); }},
      {"show ref", [&] { return errOf(showBlob(kHist, repo.path(), option, "a.txt")); }},
      {"show path", [&] { return errOf(showBlob(kHist, repo.path(), "HEAD", "../secret")); }},
      {"diff path", [&] { return errOf(diffPath(kHist, repo.path(), "../secret")); }},
      {"range path", [&] { return errOf(diffRange(kHist, repo.path(), "HEAD", "", "../secret")); }},
  };
  for (const auto& c : cases) {
    auto err = c.run();
    EXPECT_TRUE(err.has_value()) << c.name << ": accepted";
    if (err) EXPECT_TRUE(isInputErr(*err)) << c.name << ": " << err->Message();
    EXPECT_FALSE(base::Exists(written)) << c.name << ": git wrote " << written;
    (void)base::Remove(written);
  }
  // Plain revisions and paths still read.
  auto range = diffRange(kHist, repo.path(), "HEAD", "", "a.txt");
  ASSERT_TRUE(range) << range.error().Message();
  EXPECT_TRUE(base::Contains(*range, "+two"));
  auto ch = changesBetween(kHist, repo.path(), "HEAD~0", "");
  ASSERT_TRUE(ch) << ch.error().Message();
}

TEST(Blame, CommittedAndUncommittedLines) {
  gittest::Repo repo;
  repo.Write("f.txt", "one\ntwo\n");
  const std::string c1 = repo.Commit("first lines");
  repo.Write("f.txt", "one\ntwo\nthree\n");
  auto lines = blameFile(kHist, repo.path(), "f.txt", "");
  ASSERT_TRUE(lines) << lines.error().Message();
  ASSERT_EQ(lines->size(), 3u);
  EXPECT_EQ((*lines)[0].Hash, c1);
  EXPECT_EQ((*lines)[0].Author, "Test Author");
  EXPECT_EQ((*lines)[0].Email, "author@example.com");
  EXPECT_EQ((*lines)[0].Summary, "first lines");
  EXPECT_EQ((*lines)[1].Line, 2);
  EXPECT_TRUE((*lines)[2].Uncommitted);
  EXPECT_EQ((*lines)[2].Hash, "");
  EXPECT_TRUE(base::Contains(base::Marshal(ToJSON((*lines)[2])), "\"uncommitted\":true"));
  EXPECT_FALSE(base::Contains(base::Marshal(ToJSON((*lines)[0])), "uncommitted"));
  // The text made line by line as git writes is the text of the lines.
  std::string want;
  AppendJSON(want, *lines);
  auto text = blameFileJSON(kHist, repo.path(), "f.txt", "");
  ASSERT_TRUE(text) << text.error().Message();
  EXPECT_EQ(*text, want);
  auto parsed = base::Unmarshal(*text);
  ASSERT_TRUE(parsed && parsed->is_array()) << *text;
  EXPECT_EQ(parsed->as_array().size(), 3u);

  auto at_ref = blameFile(kHist, repo.path(), "f.txt", "HEAD");
  ASSERT_TRUE(at_ref);
  EXPECT_EQ(at_ref->size(), 2u);
  auto dash = blameFile(kHist, repo.path(), "f.txt", "--reverse");
  ASSERT_FALSE(dash);
  EXPECT_TRUE(isInputErr(dash.error()));
  auto missing = blameFile(kHist, repo.path(), "nope.txt", "HEAD");
  ASSERT_FALSE(missing);
  EXPECT_FALSE(isInputErr(missing.error()));
  auto missing_text = blameFileJSON(kHist, repo.path(), "nope.txt", "HEAD");
  ASSERT_FALSE(missing_text);
  EXPECT_EQ(missing_text.error().Message(), missing.error().Message());
  auto dash_text = blameFileJSON(kHist, repo.path(), "f.txt", "--reverse");
  ASSERT_FALSE(dash_text);
  EXPECT_TRUE(isInputErr(dash_text.error()));
  EXPECT_FALSE(firstLineOfText(missing.error().Message()).empty());
}

TEST(Blame, PorcelainEdgeCases) {
  EXPECT_TRUE(parseBlamePorcelain("").empty());
  const std::string h(40, 'a');
  auto one = parseBlamePorcelain(h + " 1 7 1\nauthor A\nauthor-mail <a@x>\nauthor-time 12\nsummary S\n\tline\n");
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].Line, 7);
  EXPECT_EQ(one[0].Email, "a@x");
  EXPECT_EQ(one[0].At, 12);
  EXPECT_EQ(firstLineOfText("\n  \n  first  \nsecond"), "first");
}

// git's output arrives in pieces cut anywhere: the lines read are the same
// whatever the cuts, a content line's text is never needed whole, and a
// long subject is kept whole.
TEST(Blame, ReadInPiecesAsGitWritesIt) {
  const std::string h1(40, 'a');
  const std::string h2(40, '0');
  const std::string subject(100000, 's');
  const std::string out = h1 + " 1 1 2\nauthor A\nauthor-mail <a@x>\nauthor-time 12\nsummary " + subject +
                          "\nfilename f\n\t" + std::string(200000, 'c') + "\n" + h1 + " 2 2\nauthor A\nsummary " +
                          subject + "\n\tsecond\n" + h2 + " 3 3 1\nauthor Not Committed Yet\nsummary S\n\tthird";
  const auto whole = parseBlamePorcelain(out);
  ASSERT_EQ(whole.size(), 3u);
  EXPECT_EQ(whole[0].Summary, subject);
  EXPECT_EQ(whole[1].Line, 2);
  EXPECT_TRUE(whole[2].Uncommitted);
  for (size_t step : {1, 2, 3, 7, 64, 4096, 65536, 1000000}) {
    BlameReader r;
    for (size_t i = 0; i < out.size(); i += step) ASSERT_TRUE(r.feed(std::string_view(out).substr(i, step)));
    const auto got = r.finish();
    ASSERT_EQ(got.size(), whole.size()) << step;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(base::Marshal(ToJSON(got[i])), base::Marshal(ToJSON(whole[i]))) << step << " line " << i;
    }
  }
}

TEST(Blame, StopsAtItsMostLinesAndSaysWhenItRanOutOfTime) {
  std::string out;
  const std::string h(40, 'b');
  for (size_t i = 1; i <= kMaxBlameLines + 10; ++i) {
    out += h + " " + std::to_string(i) + " " + std::to_string(i) + " 1\nauthor A\nsummary S\n\tx\n";
  }
  BlameReader r;
  EXPECT_FALSE(r.feed(out)) << "the reader wants no more once full";
  EXPECT_TRUE(r.cut());
  EXPECT_EQ(r.finish().size(), kMaxBlameLines);

  // A file of exactly the most lines is whole, one line more is cut, as
  // git blames them.
  for (const size_t n : {kMaxBlameLines, kMaxBlameLines + 1}) {
    gittest::Repo long_file;
    std::string text;
    for (size_t i = 1; i <= n; ++i) text += std::to_string(i) + "\n";
    long_file.Write("long.txt", text);
    long_file.Commit("long");
    bool cut = n == kMaxBlameLines;
    auto lines = blameFile(kHist, long_file.path(), "long.txt", "", gitrun::kDefaultTimeout, &cut);
    ASSERT_TRUE(lines) << lines.error().Message();
    EXPECT_EQ(lines->size(), kMaxBlameLines) << n;
    EXPECT_EQ(cut, n > kMaxBlameLines) << n;
    // Written as git writes them, the lines are the same and so is the cut.
    bool text_cut = n == kMaxBlameLines;
    auto json = blameFileJSON(kHist, long_file.path(), "long.txt", "", gitrun::kDefaultTimeout, &text_cut);
    ASSERT_TRUE(json) << json.error().Message();
    std::string want;
    AppendJSON(want, *lines);
    EXPECT_EQ(*json, want) << n;
    EXPECT_EQ(text_cut, cut) << n;
  }

  gittest::Repo repo;
  repo.Write("f.txt", "one\n");
  repo.Commit("first");
  auto [ctx, cancel] = WithTimeout(kHist, std::chrono::nanoseconds(1));
  auto late = blameFile(ctx, repo.path(), "f.txt", "");
  cancel();
  ASSERT_FALSE(late);
  EXPECT_TRUE(Is(late.error(), ErrDeadlineExceeded)) << late.error().Message();
  EXPECT_FALSE(isInputErr(late.error()));
}

}  // namespace
}  // namespace qvl::gitops
