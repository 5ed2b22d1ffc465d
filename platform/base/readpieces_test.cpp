#include "platform/base/readpieces.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/base/fd.hpp"
#include "platform/base/files.hpp"
#include "platform/testutil/testutil.hpp"

namespace qvl::base {
namespace {

// The scheduler's state of thread `tid` of this process ('S' while it
// sleeps in a call such as poll).
char threadState(pid_t tid) {
  auto stat = ReadFile("/proc/self/task/" + std::to_string(tid) + "/stat");
  if (!stat) return '?';
  const size_t close = stat->rfind(')');
  return close != std::string::npos && close + 2 < stat->size() ? (*stat)[close + 2] : '?';
}

// A non-blocking pipe (a standard input another program made so) that is
// still empty when the reading starts: the reader waits for the writer as
// on a blocking pipe instead of ending with EAGAIN, and gets every piece.
TEST(ReadPieces, ANonBlockingPipeIsWaitedOnWhileEmpty) {
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  Fd r(p[0]), w(p[1]);
  ASSERT_EQ(::fcntl(r.get(), F_SETFL, O_NONBLOCK), 0);
  const pid_t reader = ::gettid();
  std::jthread writer([&] {
    for (const std::string_view piece : {"first ", "second ", "third"}) {
      // Each piece only once the reader sleeps on the empty pipe.
      (void)testutil::Eventually([&] { return threadState(reader) == 'S'; });
      if (::write(w.get(), piece.data(), piece.size()) != static_cast<ssize_t>(piece.size())) break;
    }
    w.Reset();
  });
  std::string got;
  auto read = ReadPieces(r.get(), "stdin", [&](std::string_view piece) -> Result<> {
    got.append(piece);
    return Ok();
  });
  writer.join();
  EXPECT_TRUE(read.has_value()) << read.error().Message();
  EXPECT_EQ(got, "first second third");
}

TEST(ReadPieces, HandsOverTheRestOfTheFileInOrder) {
  testutil::TempDir dir("readpieces-");
  const std::string path = dir.sub("in");
  std::string data(200 << 10, 'a');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 26);
  ASSERT_TRUE(WriteFileAtomic(path, data));
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd);
  ASSERT_EQ(::lseek(fd.get(), 10, SEEK_SET), 10);
  std::string got;
  size_t pieces = 0;
  ASSERT_TRUE(ReadPieces(fd.get(), path, [&](std::string_view piece) -> Result<> {
    EXPECT_LE(piece.size(), size_t{64} << 10);
    got.append(piece);
    ++pieces;
    return Ok();
  }));
  EXPECT_EQ(got, data.substr(10));
  EXPECT_GE(pieces, 4u);
}

TEST(ReadPieces, TheTakersErrorEndsTheReading) {
  testutil::TempDir dir("readpieces-");
  const std::string path = dir.sub("in");
  ASSERT_TRUE(WriteFileAtomic(path, std::string(300 << 10, 'x')));
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd);
  int calls = 0;
  auto r = ReadPieces(fd.get(), path, [&](std::string_view) -> Result<> {
    ++calls;
    return Fail(Error("enough", ErrTooLarge));
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "enough");
  EXPECT_TRUE(Is(r.error(), ErrTooLarge));
  EXPECT_EQ(calls, 1);
}

TEST(ReadPieces, AFailedReadNamesWhatWasRead) {
  testutil::TempDir dir("readpieces-");
  Fd folder(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(folder);
  auto r = ReadPieces(folder.get(), "the folder", [](std::string_view) -> Result<> { return Ok(); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "read the folder: is a directory");
}

// What ReadLines hands over for `data`, with lines of at most `max`
// bytes: each line as it is, "<long>" for one past the bound; reading
// stops after the line `stop_after` when it is given.
std::vector<std::string> LinesOf(const std::string& data, size_t max, std::string_view stop_after = {}) {
  testutil::TempDir dir("readlines-");
  const std::string path = dir.sub("in");
  EXPECT_TRUE(WriteFileAtomic(path, data));
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  EXPECT_TRUE(fd);
  std::vector<std::string> got;
  EXPECT_TRUE(ReadLines(fd.get(), path, max, [&](std::optional<std::string_view> line) {
    got.emplace_back(line ? std::string(*line) : "<long>");
    return stop_after.empty() || got.back() != stop_after;
  }));
  return got;
}

TEST(ReadLines, EveryLineOnceAndALongOneOnlyNamed) {
  // Lines past a 64 KiB piece are joined; one past the bound is named
  // where it ends and never held.
  const std::string wide(100 << 10, 'w');
  const std::string longer(300 << 10, 'L');
  struct Case {
    std::string data;
    std::vector<std::string> want;
  } cases[] = {
      {"", {}},
      {"a\nb\n", {"a", "b"}},
      {"a\n\nb", {"a", "", "b"}},  // an empty line inside, a last line without its line feed
      {"a\n" + wide + "\nb\n", {"a", wide, "b"}},
      {"a\n" + longer + "\nb\n", {"a", "<long>", "b"}},
      {"a\n" + longer, {"a", "<long>"}},
      {std::string(8, 'x') + "\n" + std::string(9, 'y') + "\n", {std::string(8, 'x'), "<long>"}},
  };
  for (const auto& c : cases) {
    const size_t max = c.data.size() < 100 ? 8 : size_t{200} << 10;
    EXPECT_EQ(LinesOf(c.data, max), c.want) << c.data.substr(0, 40);
  }
}

TEST(ReadLines, TheTakerEndsTheReading) {
  EXPECT_EQ(LinesOf("a\nstop\nb\n", 64, "stop"), (std::vector<std::string>{"a", "stop"}));
  EXPECT_EQ(LinesOf("a\n" + std::string(100, 'L') + "\nb\n", 64, "<long>"), (std::vector<std::string>{"a", "<long>"}));
}

}  // namespace
}  // namespace qvl::base
