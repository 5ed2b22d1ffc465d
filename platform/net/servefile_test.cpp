/*
 * Checks range parsing on its own, then whole replies recorded in memory instead of sent over a
 * socket. The fixture gives each test a fresh ten-byte file in which every digit equals its own
 * offset, so a reply's body shows directly which bytes were picked. One descriptor serves several
 * requests in a test, which works only because the body is read at explicit offsets.
 */
#include "platform/net/servefile.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/files.hpp"
#include "platform/net/http.hpp"

namespace qvl::net {
namespace {

TEST(ParseByteRange, Forms) {
  struct Case {
    std::string header;
    int64_t size;
    std::optional<std::pair<int64_t, int64_t>> want;
  };
  // The wanted pairs are inclusive: 0 and 9 stand for ten bytes. A start equal to the size, as in
  // "bytes=100-", is already outside the file.
  const Case cases[] = {
      {"bytes=0-9", 100, std::make_pair(0, 9)},
      {"bytes=90-", 100, std::make_pair(90, 99)},
      {"bytes=-10", 100, std::make_pair(90, 99)},
      {"bytes=-500", 100, std::make_pair(0, 99)},
      {"bytes=50-500", 100, std::make_pair(50, 99)},
      {"bytes=100-", 100, std::nullopt},
      {"bytes=9-3", 100, std::nullopt},
      {"bytes=0-1,5-6", 100, std::nullopt},
      {"bytes=-0", 100, std::nullopt},
      {"items=0-1", 100, std::nullopt},
      {"bytes=a-b", 100, std::nullopt},
      {"bytes=0-", 0, std::nullopt},
      {"bytes=99999999999999999999-", 100, std::nullopt},
      // A last position or a suffix past any file's size means to the end.
      {"bytes=0-99999999999999999999", 100, std::make_pair(0, 99)},
      {"bytes=10-9223372036854775807", 100, std::make_pair(10, 99)},
      {"bytes=-99999999999999999999", 100, std::make_pair(0, 99)},
  };
  // EXPECT rather than ASSERT lets the remaining rows run after a failure, and the printed header
  // tells which row it was.
  for (const auto& c : cases) EXPECT_EQ(ParseByteRange(c.header, c.size), c.want) << c.header;
}

class ServeFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = *base::MakeTempDir("servefile");
    path_ = dir_ + "/f";
    ASSERT_TRUE(base::WriteFileAtomic(path_, "0123456789"));
    fd_ = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    // A fatal failure here skips the test body, but TearDown still runs.
    ASSERT_GE(fd_, 0);
  }
  void TearDown() override {
    ::close(fd_);
    (void)base::RemoveAll(dir_);
  }
  // One GET of the file with the request header `fields`, served with
  // `etag`: the recorded answer (the test fails when serving fails).
  std::unique_ptr<ResponseRecorder> Get(const std::vector<std::pair<std::string, std::string>>& fields,
                                        std::string_view etag = "") {
    // The path is only a label: ServeFile works from the descriptor and never opens it.
    Request r("GET", "/f");
    for (const auto& [k, v] : fields) r.Header().Set(k, v);
    auto w = std::make_unique<ResponseRecorder>();
    EXPECT_TRUE(ServeFile(*w, r, fd_, etag));
    return w;
  }
  std::string dir_, path_;
  // Until the open succeeds this is no valid descriptor, so the close in TearDown merely fails.
  int fd_ = -1;
};

TEST_F(ServeFileTest, WholeRangeAndConditional) {
  auto w = Get({}, "\"abc\"");
  EXPECT_EQ(w->Code(), 200);
  EXPECT_EQ(w->Body(), "0123456789");
  EXPECT_EQ(w->SentHeader().Get("Content-Length"), "10");
  EXPECT_EQ(w->SentHeader().Get("Accept-Ranges"), "bytes");
  // The file's time differs from run to run, so the value is kept and sent back below instead of
  // being compared with a fixed text.
  const std::string modified = w->SentHeader().Get("Last-Modified");
  EXPECT_FALSE(modified.empty());

  auto p = Get({{"Range", "bytes=2-4"}}, "\"abc\"");
  EXPECT_EQ(p->Code(), 206);
  EXPECT_EQ(p->Body(), "234");
  EXPECT_EQ(p->SentHeader().Get("Content-Range"), "bytes 2-4/10");

  auto o = Get({{"Range", "bytes=20-"}});
  EXPECT_EQ(o->Code(), 416);
  EXPECT_EQ(o->SentHeader().Get("Content-Range"), "bytes */10");

  // The matching tag comes second, after a space, so both the splitting and the trimming of the
  // list are exercised.
  auto t = Get({{"If-None-Match", "\"other\", \"abc\""}}, "\"abc\"");
  EXPECT_EQ(t->Code(), 304);
  EXPECT_EQ(t->Body(), "");

  // The date alone would give 304, as the last check shows, so a 200 here proves that the date was
  // ignored.
  auto st = Get({{"If-None-Match", "\"other\""}, {"If-Modified-Since", modified}}, "\"abc\"");
  EXPECT_EQ(st->Code(), 200) << "If-None-Match decides when both are sent";

  EXPECT_EQ(Get({{"If-Modified-Since", modified}})->Code(), 304);
}

// Calls SendFileRange directly with a status and body that ServeFile does not use, so a refused
// reply can only have come from the callback.
TEST_F(ServeFileTest, SendFileRangeLeavesTheRefusalToTheCaller) {
  auto send = [&](std::string_view range) {
    Request r("GET", "/f");
    if (!range.empty()) r.Header().Set("Range", std::string(range));
    auto w = std::make_unique<ResponseRecorder>();
    w->Header().Set("Content-Type", "image/png");
    // The size is passed by hand and must match the ten bytes SetUp wrote.
    EXPECT_TRUE(SendFileRange(*w, r, fd_, 10, [](ResponseWriter& out) {
      out.WriteHeader(418);
      return out.Write("refused");
    }));
    return w;
  };
  auto whole = send("");
  EXPECT_EQ(whole->Code(), 200);
  EXPECT_EQ(whole->Body(), "0123456789");
  EXPECT_EQ(whole->SentHeader().Get("Content-Type"), "image/png");
  // The suffix 3 starts at 10 - 3 = 7 and ends at the last byte, 9.
  auto part = send("bytes=-3");
  EXPECT_EQ(part->Code(), 206);
  EXPECT_EQ(part->Body(), "789");
  EXPECT_EQ(part->SentHeader().Get("Content-Range"), "bytes 7-9/10");
  EXPECT_EQ(part->SentHeader().Get("Content-Length"), "3");
  // Both ranges lie inside the file; it is their number that is refused. Content-Range is set
  // before the callback runs, so it appears in the callback's reply too.
  auto refused = send("bytes=0-1,4-5");
  EXPECT_EQ(refused->Code(), 418);
  EXPECT_EQ(refused->Body(), "refused");
  EXPECT_EQ(refused->SentHeader().Get("Content-Range"), "bytes */10");
}

TEST_F(ServeFileTest, RefusesAFolder) {
  // The folder opens as a valid descriptor, so it is the file type check that fails, not fstat.
  const int d = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(d, 0);
  Request r("GET", "/f");
  ResponseRecorder w;
  EXPECT_FALSE(ServeFile(w, r, d));
  // With no header written, a caller is still free to answer with an error of its own.
  EXPECT_FALSE(w.HeaderWritten());
  ::close(d);
}

}  // namespace
}  // namespace qvl::net
