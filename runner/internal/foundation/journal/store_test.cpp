#include "runner/internal/foundation/journal/store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "platform/base/fd.hpp"
#include "platform/base/files.hpp"
#include "platform/base/text.hpp"
#include "platform/testutil/testutil.hpp"

namespace qvl::journal {
namespace {

Event EvTitled(std::string id, std::string title = "t", std::string kind = "note") {
  Event ev;
  ev.ID = std::move(id);
  ev.At = "2026-03-01T10:00:00Z";
  ev.Source = "test";
  ev.Kind = std::move(kind);
  ev.Title = std::move(title);
  return ev;
}

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = base::Join(dir_, "home", ".quorvel", "journal.jsonl");
    auto s = Open(path_);
    ASSERT_TRUE(s.has_value()) << s.error().Message();
    store_.emplace(*s);
  }

  // Adds raw bytes to the file, as another writer (or a crash) would leave them.
  void Raw(std::string_view bytes) {
    int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ::close(fd);
  }
  void Put(const Event& ev) {
    auto ok = store_->Append(ev);
    ASSERT_TRUE(ok.has_value()) << ok.error().Message();
  }
  std::vector<std::string> Ids(const std::vector<Event>& evs) {
    std::vector<std::string> out;
    for (const auto& e : evs) out.push_back(e.ID);
    return out;
  }
  std::vector<std::string> Ids(const Page& p) {
    std::vector<std::string> out;
    for (const auto& e : p.Events) out.push_back(e.Event.ID);
    return out;
  }
  std::string Content() {
    auto c = base::ReadFile(path_);
    return c ? *c : std::string();
  }

  qvl::testutil::TempDir temp_{"journal-test-"};
  std::string dir_ = temp_.path();
  std::string path_;
  std::optional<Store> store_;
};

TEST_F(StoreTest, OpenMakesPrivateFolderButNoFile) {
  auto info = base::Stat(base::Dir(path_));
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->mode & 0777, 0700u);
  EXPECT_FALSE(base::Exists(path_));
  EXPECT_EQ(store_->Path(), path_);

  ASSERT_TRUE(base::WriteFileAtomic(base::Join(dir_, "plain"), "x").has_value());
  auto bad = Open(base::Join(dir_, "plain", "sub", "journal.jsonl"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(base::HasPrefix(bad.error().Message(), "journal dir: ")) << bad.error().Message();
}

TEST_F(StoreTest, MissingFileReadsEmpty) {
  auto list = store_->List({});
  ASSERT_TRUE(list.has_value());
  EXPECT_TRUE(list->empty());
  auto fold = store_->Fold({});
  ASSERT_TRUE(fold.has_value());
  EXPECT_TRUE(fold->empty());
  auto one = store_->ByID("x");
  ASSERT_TRUE(one.has_value());
  EXPECT_FALSE(one->has_value());
  auto page = store_->After(0, {});
  ASSERT_TRUE(page.has_value());
  EXPECT_TRUE(page->Events.empty());
  EXPECT_EQ(page->End, 0);
  auto end = store_->End();
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(*end, 0);
}

// A pipe or a device in the journal's place reads as no journal at once
// (a blocking open would hold the store's lock for ever) and is never
// written into; it stays what it is.
TEST_F(StoreTest, APipeOrDeviceInItsPlaceReadsEmptyAndIsNotWritten) {
  for (const std::string kind : {"fifo", "zero"}) {
    SCOPED_TRACE(kind);
    ASSERT_TRUE(base::RemoveAll(path_));
    if (kind == "fifo") {
      ASSERT_EQ(::mkfifo(path_.c_str(), 0600), 0);
    } else {
      ASSERT_EQ(::symlink("/dev/zero", path_.c_str()), 0);
    }
    // Held open for reading and writing, as another program could: a write
    // into the pipe would then succeed until it is full.
    base::Fd holder(::open(path_.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
    ASSERT_TRUE(holder);
    auto list = store_->List({});
    ASSERT_TRUE(list.has_value()) << list.error().Message();
    EXPECT_TRUE(list->empty());
    auto fold = store_->Fold({});
    ASSERT_TRUE(fold.has_value()) << fold.error().Message();
    EXPECT_TRUE(fold->empty());
    auto one = store_->ByID("a");
    ASSERT_TRUE(one.has_value());
    EXPECT_FALSE(one->has_value());
    auto end = store_->End();
    ASSERT_TRUE(end.has_value());
    EXPECT_EQ(*end, 0);
    auto wrote = store_->Append(EvTitled("a"));
    ASSERT_FALSE(wrote.has_value());
    EXPECT_EQ(wrote.error().Message(), "write " + path_ + ": not a regular file");
    if (kind == "fifo") {
      char c;
      EXPECT_EQ(::read(holder.get(), &c, 1), -1) << "a line went into the pipe";
      struct stat st{};
      ASSERT_EQ(::lstat(path_.c_str(), &st), 0);
      EXPECT_TRUE(S_ISFIFO(st.st_mode));
    }
  }
}

TEST_F(StoreTest, AppendWritesOneSyncedLineAndRefusesInvalid) {
  Event bad = EvTitled("x", "   ");
  auto refused = store_->Append(bad);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(Is(refused.error(), ErrInvalid));
  EXPECT_FALSE(base::Exists(path_));  // nothing written, not even the file

  Put(EvTitled("a", "first"));
  EXPECT_EQ(Content(), EncodeLine(EvTitled("a", "first")));
  auto info = base::Stat(path_);
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->mode & 0777, 0600u);
}

// Every reader passes over a line past kMaxLine, so such a line is never
// written: an event stored as appended must be one that reads back. The
// encoder's escapes count (a "<" is six bytes on the line).
TEST_F(StoreTest, AppendRefusesALineNoReaderTakes) {
  Event at_limit = EvTitled("fits", "t");
  at_limit.Body = "x";
  at_limit.Body = std::string(kMaxLine + 2 - EncodeLine(at_limit).size(), 'x');
  ASSERT_EQ(EncodeLine(at_limit).size(), kMaxLine + 1);  // the line feed is not the line's
  ASSERT_TRUE(store_->Append(at_limit).has_value());

  Event over = EvTitled("over", "t");
  over.Body = std::string(kMaxLine / 6 + 1, '<');
  auto refused = store_->Append(over);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(Is(refused.error(), ErrInvalid));
  EXPECT_TRUE(base::Contains(refused.error().Message(), "2097152")) << refused.error().Message();

  auto list = store_->List({});
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(Ids(*list), (std::vector<std::string>{"fits"}));
  EXPECT_EQ(Content(), EncodeLine(at_limit));
}

TEST_F(StoreTest, FoldListAndByID) {
  Event a1 = EvTitled("a", "one");
  a1.Status = "open";
  Event b = EvTitled("b", "bee");
  Event a2 = EvTitled("a", "new title");
  a2.Status = "done";
  Put(a1);
  Put(b);
  Put(a2);

  auto fold = store_->Fold({});
  ASSERT_TRUE(fold.has_value());
  ASSERT_EQ(fold->size(), 2u);
  EXPECT_EQ((*fold)[0].ID, "a");
  EXPECT_EQ((*fold)[0].Title, "new title");
  EXPECT_EQ((*fold)[1].ID, "b");

  // The filter tests the last version.
  auto done = store_->Fold({.Status = "done"});
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ(Ids(*done), (std::vector<std::string>{"a"}));
  auto open = store_->Fold({.Status = "open"});
  ASSERT_TRUE(open.has_value());
  EXPECT_TRUE(open->empty());

  Put(EvTitled("a", "third"));
  auto third = store_->ByID("a");
  ASSERT_TRUE(third.has_value());
  ASSERT_TRUE(third->has_value());
  EXPECT_EQ((*third)->Title, "third");
  auto blank = store_->ByID("  ");
  ASSERT_TRUE(blank.has_value());
  EXPECT_FALSE(blank->has_value());
  auto none = store_->ByID("A");
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
}

TEST_F(StoreTest, ReadsTakeEachLineAsItDecodes) {
  // Ids spelled with an escape, or with bytes that are not UTF-8 (read as
  // U+FFFD), are found by what they decode to.
  Raw(R"({"id":"\u0071","title":"escaped"})" "\n");
  Raw("{\"id\":\"x\xff\",\"title\":\"bad byte\"}\n");
  // A first line that does not decode neither counts nor claims its place.
  Raw(R"({"id":"z","title":5})" "\n");
  Raw(R"({"id":"b","title":"bee","status":"open","anchors":[{"kind":"file","path":"a.go"}]})" "\n");
  Raw(R"({"id":"z","title":"zed"})" "\n");
  // A later version leaves out the status and the anchors; one after it
  // that does not decode replaces nothing.
  Raw(R"({"id":"b","title":"plain"})" "\n");
  Raw(R"({"id":"b","title":"late","anchors":{}})" "\n");

  auto q = store_->ByID("q");
  ASSERT_TRUE(q.has_value() && q->has_value());
  EXPECT_EQ((*q)->Title, "escaped");
  auto bad = store_->ByID("x\xEF\xBF\xBD");
  ASSERT_TRUE(bad.has_value() && bad->has_value());
  EXPECT_EQ((*bad)->Title, "bad byte");
  auto b = store_->ByID("b");
  ASSERT_TRUE(b.has_value() && b->has_value());
  EXPECT_EQ((*b)->Title, "plain");

  auto fold = store_->Fold({});
  ASSERT_TRUE(fold.has_value());
  EXPECT_EQ(Ids(*fold), (std::vector<std::string>{"q", "x\xEF\xBF\xBD", "b", "z"}));
  EXPECT_EQ((*fold)[2].Title, "plain");
  EXPECT_EQ((*fold)[2].Status, "");
  EXPECT_TRUE((*fold)[2].Anchors.empty());
  auto open = store_->Fold({.Status = "open"});
  ASSERT_TRUE(open.has_value());
  EXPECT_TRUE(open->empty());
}

TEST_F(StoreTest, ListFiltersAndKeepsTheLastLimit) {
  for (int i = 1; i <= 5; ++i) Put(EvTitled("e" + std::to_string(i)));
  Event other = EvTitled("p", "t", "session");
  other.Project = "y";
  other.ProjectPath = "x";
  Put(other);

  auto last2 = store_->List({.Kind = "note", .Limit = 2});
  ASSERT_TRUE(last2.has_value());
  EXPECT_EQ(Ids(*last2), (std::vector<std::string>{"e4", "e5"}));

  auto by_path = store_->List({.Project = "x"});
  ASSERT_TRUE(by_path.has_value());
  EXPECT_EQ(Ids(*by_path), (std::vector<std::string>{"p"}));
  auto by_name = store_->List({.Project = "y", .Source = "test", .Kind = "session"});
  ASSERT_TRUE(by_name.has_value());
  EXPECT_EQ(by_name->size(), 1u);
  auto miss = store_->List({.Project = "y", .Surface = "s"});
  ASSERT_TRUE(miss.has_value());
  EXPECT_TRUE(miss->empty());
}

TEST_F(StoreTest, ReadsPassOverBadAndOverlongLines) {
  Put(EvTitled("a"));
  Raw("not json\n\n{\"id\":5}\n");
  Raw(R"({"id":"huge","title":")" + std::string(kMaxLine + 10, 'x') + "\"}\n");
  Put(EvTitled("b"));
  // A last line without its line feed: whole-file reads take it, a follower
  // leaves it for later.
  std::string tail = base::Marshal(ToJSON(EvTitled("c")));
  Raw(tail);

  auto list = store_->List({});
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(Ids(*list), (std::vector<std::string>{"a", "b", "c"}));

  auto page = store_->After(0, {});
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(Ids(*page), (std::vector<std::string>{"a", "b"}));
  const int64_t torn_at = static_cast<int64_t>(Content().size() - tail.size());
  EXPECT_EQ(page->End, torn_at);
  EXPECT_EQ(page->Events.back().End, torn_at);

  Raw("\n");
  auto rest = store_->After(page->End, {});
  ASSERT_TRUE(rest.has_value());
  EXPECT_EQ(Ids(*rest), (std::vector<std::string>{"c"}));
  EXPECT_EQ(rest->End, static_cast<int64_t>(Content().size()));
  // Nothing new: no events, the same end.
  auto again = store_->After(rest->End, {});
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(again->Events.empty());
  EXPECT_EQ(again->End, rest->End);
}

TEST_F(StoreTest, AfterOffsets) {
  Put(EvTitled("a"));
  const int64_t after_a = static_cast<int64_t>(Content().size());
  Put(EvTitled("b"));
  Put(EvTitled("c", "t", "fix"));

  // Exactly at a line's start loses nothing; inside a line skips the rest.
  auto from_b = store_->After(after_a, {});
  ASSERT_TRUE(from_b.has_value());
  EXPECT_EQ(Ids(*from_b), (std::vector<std::string>{"b", "c"}));
  auto mid_b = store_->After(after_a + 3, {});
  ASSERT_TRUE(mid_b.has_value());
  EXPECT_EQ(Ids(*mid_b), (std::vector<std::string>{"c"}));
  auto mid_a = store_->After(1, {.Kind = "note", .Limit = 1});
  ASSERT_TRUE(mid_a.has_value());
  EXPECT_EQ(Ids(*mid_a), (std::vector<std::string>{"b"}));
  EXPECT_EQ(mid_a->End, mid_a->Events[0].End);  // the limit stops the walk

  // Beyond the size (the file was replaced): from the start.
  auto beyond = store_->After(1 << 20, {});
  ASSERT_TRUE(beyond.has_value());
  EXPECT_EQ(Ids(*beyond), (std::vector<std::string>{"a", "b", "c"}));
}

TEST_F(StoreTest, EndWalksPastMoreThanALimitOfLines) {
  std::string many;
  for (int i = 0; i < 700; ++i) many += EncodeLine(EvTitled("e" + std::to_string(i)));
  Raw(many);
  Raw("{\"id\":\"torn");
  auto end = store_->End();
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(*end, static_cast<int64_t>(many.size()));
  auto page = store_->After(-1, {});
  ASSERT_TRUE(page.has_value());
  EXPECT_TRUE(page->Events.empty());
  EXPECT_EQ(page->End, *end);
}

TEST_F(StoreTest, FollowerWakesOnNextAppend) {
  Put(EvTitled("a"));
  auto end = store_->End();
  ASSERT_TRUE(end.has_value());
  Signal wake = store_->Changed();
  EXPECT_FALSE(wake.Fired());

  std::atomic<bool> woke{false};
  std::jthread follower([&] {
    woke = wake.Wait(Context::Background());
  });
  Store copy = *store_;  // a copy is the same store
  auto ok = copy.Append(EvTitled("b"));
  ASSERT_TRUE(ok.has_value());
  follower.join();
  EXPECT_TRUE(woke.load());
  EXPECT_TRUE(wake.Fired());
  auto page = store_->After(*end, {});
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(Ids(*page), (std::vector<std::string>{"b"}));

  // The fired signal is forgotten: the next one is new.
  Signal next = store_->Changed();
  EXPECT_FALSE(next.Fired());
  // A refused append fires nothing.
  EXPECT_FALSE(store_->Append(EvTitled("")).has_value());
  EXPECT_FALSE(next.Fired());
  // A waiter whose context ends gives up.
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::jthread stopper([c = cancel] { c(); });
  EXPECT_FALSE(next.Wait(ctx));
  stopper.join();
}

TEST_F(StoreTest, TornLastLineLosesOnlyItself) {
  Put(EvTitled("a"));
  Put(EvTitled("b"));
  // A writer died in the middle of its line.
  Raw(R"({"id":"dead","at":"2026-)");
  auto before = store_->After(0, {});
  ASSERT_TRUE(before.has_value());
  EXPECT_EQ(Ids(*before), (std::vector<std::string>{"a", "b"}));

  Put(EvTitled("c"));
  Put(EvTitled("d"));
  auto list = store_->List({});
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(Ids(*list), (std::vector<std::string>{"a", "b", "c", "d"}));
  auto follow = store_->After(before->End, {});
  ASSERT_TRUE(follow.has_value());
  EXPECT_EQ(Ids(*follow), (std::vector<std::string>{"c", "d"}));
  EXPECT_EQ(follow->End, static_cast<int64_t>(Content().size()));
  // The mend adds one line feed, and only after a torn line.
  EXPECT_EQ(Content().find("\n\n"), std::string::npos);
  EXPECT_NE(Content().find(R"("at":"2026-)" "\n" R"({"id":"c")"), std::string::npos);
}

TEST_F(StoreTest, TwoProcessesAppendingAtOnceReadBackWhole) {
  constexpr int kChildren = 3;
  constexpr int kEach = 150;
  // Long lines make a torn or interleaved write show up as a bad line.
  const std::string body(6000, 'b');
  std::vector<pid_t> kids;
  for (int c = 0; c < kChildren; ++c) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // A process of its own, with its own store and lock.
      auto s = Open(path_);
      if (!s) ::_exit(2);
      for (int i = 0; i < kEach; ++i) {
        Event ev = EvTitled("c" + std::to_string(c) + "-" + std::to_string(i));
        ev.Body = body;
        if (!s->Append(ev)) ::_exit(3);
      }
      ::_exit(0);
    }
    kids.push_back(pid);
  }
  for (int i = 0; i < kEach; ++i) {
    Event ev = EvTitled("p-" + std::to_string(i));
    ev.Body = body;
    Put(ev);
  }
  for (pid_t pid : kids) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }

  auto all = store_->List({.Limit = 100000});
  ASSERT_TRUE(all.has_value());
  std::set<std::string> ids;
  for (const auto& ev : *all) {
    EXPECT_EQ(ev.Body, body);
    ids.insert(ev.ID);
  }
  EXPECT_EQ(ids.size(), static_cast<size_t>((kChildren + 1) * kEach));
  std::string content = Content();
  EXPECT_EQ(static_cast<size_t>(std::count(content.begin(), content.end(), '\n')), ids.size());
  // Each process's own events keep their order.
  int last = -1;
  for (const auto& ev : *all) {
    if (ev.ID.rfind("c1-", 0) != 0) continue;
    int n = std::stoi(ev.ID.substr(3));
    EXPECT_GT(n, last);
    last = n;
  }
}

}  // namespace
}  // namespace qvl::journal
