/*
 * Exercises listing, picking and reopening of recorded conversations against real files in a
 * temporary directory. Header writes the logs, Lines plays the typed answers, and string writers
 * catch both output streams. The first test runs several Reopen calls on one session and shares
 * writers between them, so their order matters: the calls that reopen nothing come before the one
 * that carries a conversation on.
 */
#include "runner/internal/agent/resume/resume.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <deque>

#include "platform/base/files.hpp"
#include "platform/testutil/testutil.hpp"

namespace qvl::resume {
namespace {

// Scripted input: each ReadLine takes the next queued string, and an empty queue answers ErrEOF,
// so a prompt that asks once too often ends instead of blocking.
class Lines : public gate::LineSource {
 public:
  explicit Lines(std::deque<std::string> l) : l_(std::move(l)) {}
  gate::LineRead ReadLine() override {
    if (l_.empty()) return {"", Error(ErrEOF)};
    auto s = l_.front();
    l_.pop_front();
    return {s, std::nullopt};
  }

 private:
  std::deque<std::string> l_;
};

// Builds a log of two JSON lines, a header record with root and branch in its args and one user
// message. That single message is the "1 earlier messages" reported further down.
std::string Header(const std::string& root, const std::string& title) {
  return base::Marshal(base::Json{{"at", "x"}, {"kind", "header"}, {"text", title},
                                  {"args", base::Json{{"root", root}, {"branch", "main"}}}}) +
         "\n" + base::Marshal(base::Json{{"at", "x"}, {"kind", "user"}, {"text", title}}) + "\n";
}

TEST(Resume, ListsTheWorkingCopysConversationsNewestFirst) {
  testutil::TempDir dir;
  const std::string root = dir.sub("repo");
  ASSERT_TRUE(base::MkdirAll(root));
  // The link gives the same folder a second path. The log recorded under "via" has to be matched
  // by where the path leads, since its spelling differs from root.
  ASSERT_EQ(::symlink(root.c_str(), dir.sub("via").c_str()), 0);
  const std::string folder = dir.sub("qvlcode");
  ASSERT_TRUE(base::MkdirAll(folder));
  ASSERT_TRUE(base::WriteFileAtomic(folder + "/20260101-100000-old.jsonl", Header(root, "old one")));
  ASSERT_TRUE(base::WriteFileAtomic(folder + "/20260102-100000-new.jsonl", Header(dir.sub("via"), "new one")));
  // This log and the next two must stay off the list: another root, an empty file, and a first
  // record that is no header. Their stamps are the newest, so any that slipped through would come
  // first.
  ASSERT_TRUE(base::WriteFileAtomic(folder + "/20260103-100000-other.jsonl", Header("/elsewhere", "other")));
  ASSERT_TRUE(base::WriteFileAtomic(folder + "/20260104-100000-empty.jsonl", ""));
  ASSERT_TRUE(base::WriteFileAtomic(folder + "/20260105-100000-bad.jsonl", "{\"kind\":\"user\"}\n"));
  auto list = Sessions(folder, root);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].Title, "new one");
  // At comes from the start of the file name; the records' own "at" is just "x".
  EXPECT_EQ((*list)[0].At, "20260102-100000");
  EXPECT_EQ((*list)[1].Title, "old one");
  EXPECT_EQ(ReadHeader(folder + "/20260104-100000-empty.jsonl").error().Message(), "20260104-100000-empty.jsonl is empty");
  EXPECT_EQ(ReadHeader(folder + "/20260105-100000-bad.jsonl").error().Message(), "20260105-100000-bad.jsonl has no header");
  auto none = Latest(folder, dir.sub("nothing"));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "no earlier conversation in " + dir.sub("nothing"));
  EXPECT_FALSE(Sessions(dir.sub("missing"), root));

  session::Session s;
  s.Root = root;
  s.LogDir = folder;
  term::StringWriter out, err;
  Lines nothing({});
  // A number given up front is checked against the two listed conversations: "0" is outside 1 to
  // 2, which gives code 2 and a message on err.
  EXPECT_EQ(Reopen(s, false, true, "0", nothing, out, err), 2);
  EXPECT_EQ(err.str(), "--resume takes a number from 1 to 2\n");
  Lines enter({""});
  EXPECT_EQ(Reopen(s, false, true, "", enter, out, err), 0);
  EXPECT_NE(out.str().find(" 1  20260102-100000  main          new one\n"), std::string::npos) << out.str();
  EXPECT_TRUE(s.Conversation().empty());
  // A wrong number typed at the prompt is milder than one given up front: "7" starts fresh and
  // still returns 0.
  Lines none_of_them({"7"});
  EXPECT_EQ(Reopen(s, false, true, "", none_of_them, out, err), 0);
  EXPECT_NE(out.str().find("that is not one of them; starting fresh\n"), std::string::npos);
  // A new writer, because out already holds the earlier lists and this check compares the whole
  // text.
  term::StringWriter done;
  EXPECT_EQ(Reopen(s, true, false, "", nothing, done, err), 0);
  EXPECT_EQ(done.str(), "carrying on \"new one\" \u00b7 1 earlier messages \u00b7 20260102-100000-new.jsonl\n");
  (void)s.Close();
  session::Session nowhere;
  nowhere.Root = root;
  term::StringWriter e2;
  EXPECT_EQ(Reopen(nowhere, true, false, "", nothing, out, e2), 1);
  EXPECT_EQ(e2.str(), "there is nowhere on this machine where conversations are kept\n");
}

TEST(Resume, TheWorkingCopysNameIsShownWithItsControls) {
  // The folder's name came with the copy (an archive, a clone): an escape in
  // it is shown in the refusals, never sent to the terminal.
  testutil::TempDir dir;
  // The literal is split because a hex escape takes every hex digit that follows: "\x07b" would be
  // read as the one character 0x7b.
  const std::string root = dir.sub("a\x1b]0;owned\x07" "b");
  ASSERT_TRUE(base::MkdirAll(root));
  const std::string folder = dir.sub("qvlcode");
  ASSERT_TRUE(base::MkdirAll(folder));
  session::Session s;
  s.Root = root;
  s.LogDir = folder;
  Lines nothing({});
  const std::string shown = dir.sub("a\\e]0;owned\\x07b");
  // Carrying on and picking from the list must refuse an empty folder with the same text and code.
  for (const bool cont : {true, false}) {
    term::StringWriter out, err;
    EXPECT_EQ(Reopen(s, cont, !cont, "", nothing, out, err), 1) << cont;
    EXPECT_EQ(err.str(), "no earlier conversation in " + shown + "\n") << cont;
  }
}

}  // namespace
}  // namespace qvl::resume
