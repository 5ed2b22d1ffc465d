/*
 * Drives the reader as a server would: bytes are offered in pieces, consumed ones are dropped, and
 * the rest is offered again with what comes next. ReadHead does this for the head and hands back
 * what follows it, which the body tests then pass to ReadBody. Tables of inputs cover the limits,
 * malformed heads and the demands of Check. The last test sends stored inputs through the fuzz
 * entry point.
 */
#include "platform/net/request_reader.hpp"
#include "platform/base/test_paths.hpp"

#include <dirent.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/net/fuzz/feed_request.hpp"

namespace qvl::net {
namespace {

using Status = RequestReader::Status;

// Feeds `input` to a fresh reader `piece` bytes at a time, as a socket
// would deliver it; returns the final head status and leaves the rest.
Status ReadHead(RequestReader& r, std::string_view input, size_t piece, std::string* rest) {
  // Bytes handed to the reader but not yet consumed. The first round offers none, which has to
  // give kNeedMore. `piece` must not be 0, or the loop would never move on.
  std::string pending;
  size_t offered = 0;
  for (;;) {
    size_t used = 0;
    Status st = r.ReadHeader(pending, &used);
    pending.erase(0, used);
    // Ends at a verdict, or when all input was offered and the head is still incomplete; the
    // caller then sees kNeedMore.
    if (st != Status::kNeedMore || offered == input.size()) {
      // What the reader left plus what it was never given: in pieces of 1 the "abc" after the head
      // comes wholly from the second part, and with everything offered at once wholly from the
      // first.
      if (rest != nullptr) *rest = pending + std::string(input.substr(offered));
      return st;
    }
    size_t n = std::min(piece, input.size() - offered);
    pending.append(input.substr(offered, n));
    offered += n;
  }
}

TEST(RequestReaderTest, TheSameHeadWhateverPiecesItArrivesIn) {
  const std::string req =
      "POST /a%20b?x=1 HTTP/1.1\r\nHost: example\r\nX-One: 1\r\nx-two:  two  \r\nContent-Length: 3\r\n\r\nabc";
  // Pieces of 1 cut through every name, value and line end; the last size offers the request
  // whole.
  for (size_t piece : {size_t{1}, size_t{2}, size_t{7}, req.size()}) {
    RequestReader r;
    std::string rest;
    ASSERT_EQ(ReadHead(r, req, piece, &rest), Status::kDone) << piece;
    EXPECT_EQ(r.Method(), "POST");
    EXPECT_EQ(r.Target(), "/a%20b?x=1");
    EXPECT_EQ(r.Version(), 11u);
    EXPECT_TRUE(r.KeepAlive());
    ASSERT_EQ(r.FieldCount(), 4u);
    EXPECT_EQ(r.FieldName(2), "x-two");
    // The name keeps its case, while the spaces around the value are gone.
    EXPECT_EQ(r.FieldValue(2), "two");
    EXPECT_EQ(r.ContentLength(), 3);
    // The head announces 3 bytes, and none has been read yet.
    EXPECT_FALSE(r.BodyDone());
    EXPECT_EQ(r.Check(), "");
    EXPECT_EQ(rest, "abc") << piece;
  }
}

TEST(RequestReaderTest, LimitsAndMalformedHeads) {
  RequestLimits small;
  // With the slack of 4096 bytes the parser refuses a head past 5120, so runs of 6000 letters are
  // over it.
  small.max_header_bytes = 1024;
  small.max_field_bytes = 100;
  small.max_fields = 5;
  struct Case {
    std::string what;
    std::string input;
    Status want;
  };
  std::string many;
  // Six fields, one more than max_fields allows.
  for (int i = 0; i < 6; ++i) many += "X-" + std::to_string(i) + ": v\r\n";
  // For the field limit of 100 the name counts too: "X" with 101 letters makes 102 and fails, with
  // 99 it makes 100 and passes. The unfinished head lacks only its closing empty line, which is no
  // error.
  const std::vector<Case> cases = {
      {"head over the limit", "GET / HTTP/1.1\r\nHost: x\r\nX: " + std::string(6000, 'a'), Status::kTooLarge},
      {"request line over the limit", "GET /" + std::string(6000, 'a'), Status::kTooLarge},
      {"field over its limit", "GET / HTTP/1.1\r\nX: " + std::string(101, 'a') + "\r\n\r\n", Status::kTooLarge},
      {"too many fields", "GET / HTTP/1.1\r\n" + many + "\r\n", Status::kTooLarge},
      {"garbage", "GARBAGE\r\n\r\n", Status::kBad},
      {"a response", "HTTP/1.1 200 OK\r\n\r\n", Status::kBad},
      {"bare LF inside a field", "GET / HTTP/1.1\r\nX: a\nb\r\n\r\n", Status::kBad},
      {"two different lengths", "POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", Status::kBad},
      {"unfinished", "GET / HTTP/1.1\r\nHost: x\r\n", Status::kNeedMore},
      {"field just within its limit", "GET / HTTP/1.1\r\nX: " + std::string(99, 'a') + "\r\n\r\n", Status::kDone},
  };
  for (const auto& c : cases) {
    // The verdict must not depend on the delivery: byte by byte and all at once have to end the
    // same.
    for (size_t piece : {size_t{1}, size_t{1} << 20}) {
      RequestReader r(small);
      EXPECT_EQ(ReadHead(r, c.input, piece, nullptr), c.want) << c.what << " in pieces of " << piece;
      if (c.want == Status::kTooLarge || c.want == Status::kBad) {
        EXPECT_FALSE(r.Error().empty()) << c.what;
      }
    }
  }
}

TEST(RequestReaderTest, TheServersChecksOfAHead) {
  struct Case {
    std::string input;
    std::string_view want;
  };
  // The parser accepts each of these heads, so a refusal is Check's own. Only HTTP/1.1 needs a
  // Host: the 1.0 request without one passes, and the last case is refused for its coding alone.
  const std::vector<Case> cases = {
      {"GET / HTTP/1.1\r\nHost: x\r\n\r\n", ""},
      {"GET /x HTTP/1.0\r\n\r\n", ""},
      {"OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n", ""},
      {"GET http://h:1/a?q=%zz HTTP/1.1\r\nHost: x\r\n\r\n", ""},  // only the path's escapes count
      {"GET /x HTTP/1.1\r\n\r\n", "400 Bad Request: missing required Host header"},
      {"GET / HTTP/1.1\r\nHost: a\r\nhost: b\r\n\r\n", "400 Bad Request: too many Host headers"},
      {"GET /a%zz HTTP/1.1\r\nHost: x\r\n\r\n", "400 Bad Request"},
      {"GET /a% HTTP/1.1\r\nHost: x\r\n\r\n", "400 Bad Request"},
      {"GET ftp://h/ HTTP/1.1\r\nHost: x\r\n\r\n", "400 Bad Request"},
      {"GET x HTTP/1.1\r\nHost: x\r\n\r\n", "400 Bad Request"},
      // Only a body in chunks is read by its coding; any other coding
      // would leave the body to be read as the next request.
      {"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n", ""},
      {"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: Chunked\r\n\r\n", ""},
      {"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, identity\r\n\r\n",
       "501 Not Implemented: unsupported transfer encoding"},
      {"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: identity\r\n\r\n",
       "501 Not Implemented: unsupported transfer encoding"},
      {"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n",
       "501 Not Implemented: unsupported transfer encoding"},
      {"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: xchunked\r\n\r\n",
       "501 Not Implemented: unsupported transfer encoding"},
      {"POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n",
       "501 Not Implemented: unsupported transfer encoding"},
  };
  for (const auto& c : cases) {
    RequestReader r;
    // Asserted first, as Check judges a head that has been read to its end.
    ASSERT_EQ(ReadHead(r, c.input, 1 << 20, nullptr), Status::kDone) << c.input;
    EXPECT_EQ(r.Check(), c.want) << c.input;
  }
}

TEST(RequestReaderTest, ChunkedBodyIntoASmallBufferTrailersDropped) {
  const std::string req =
      "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
      "3;ext=1\r\nabc\r\n10\r\n0123456789abcdef\r\n0\r\nX-Trailer: t\r\n\r\nGET /next";
  RequestReader r;
  std::string pending;
  ASSERT_EQ(ReadHead(r, req, 1 << 20, &pending), Status::kDone);
  EXPECT_EQ(r.ContentLength(), -1);
  // Host and Transfer-Encoding; the count is compared again after the trailer has been read.
  EXPECT_EQ(r.FieldCount(), 2u);
  std::string body;
  // Smaller than the body on purpose: chunk sizes are hexadecimal, so "3" and "10" make 3 + 16 =
  // 19 bytes, which need at least four calls.
  char out[5];
  // The bound ends the loop should the reader stop making progress, and the checks below then fail
  // instead of the test hanging.
  for (int guard = 0; guard < 100 && !r.BodyDone(); ++guard) {
    size_t used = 0, produced = 0;
    Status st = r.ReadBody(pending, out, sizeof out, &used, &produced);
    ASSERT_NE(st, Status::kBad) << r.Error();
    pending.erase(0, used);
    body.append(out, produced);
  }
  EXPECT_TRUE(r.BodyDone());
  EXPECT_EQ(body, "abc0123456789abcdef");
  // The parser stops at the end of the trailers, so bytes of the following request are not
  // consumed.
  EXPECT_EQ(pending, "GET /next");
  EXPECT_EQ(r.FieldCount(), 2u) << "trailers are not header fields";

  // The next request on the same reader.
  r.Reset();
  EXPECT_FALSE(r.HeaderDone());
  // Completes the request line left over from the last exchange, now byte by byte.
  ASSERT_EQ(ReadHead(r, pending + " HTTP/1.1\r\nHost: y\r\n\r\n", 1, nullptr), Status::kDone);
  EXPECT_EQ(r.Target(), "/next");
  // A GET without a length has no body, so it is complete with its head.
  EXPECT_TRUE(r.BodyDone());
}

TEST(RequestReaderTest, AChunkLineThatNeverEndsIsRefused) {
  RequestLimits limits;
  limits.max_chunk_meta_bytes = 1024;
  RequestReader r(limits);
  std::string pending;
  ASSERT_EQ(ReadHead(r, "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n", 1 << 20, &pending),
            Status::kDone);
  // Digits of a chunk size without a line end: the parser consumes none of them, and 2048 waiting
  // bytes are past the limit of 1024, so a single call has to refuse.
  pending = std::string(2048, '1');
  char out[16];
  size_t used = 0, produced = 0;
  EXPECT_EQ(r.ReadBody(pending, out, sizeof out, &used, &produced), Status::kTooLarge);
  EXPECT_FALSE(r.Error().empty());
}

// Every input in the fuzz corpus (the seeds and every input that ever
// crashed) goes through the fuzz target's own entry point.
TEST(RequestReaderTest, FuzzCorpusReplays) {
  std::string dir = base::BuiltPath("QVL_SOURCE_DIR") + "/fuzz/corpus";
  DIR* d = opendir(dir.c_str());
  ASSERT_NE(d, nullptr) << dir;
  int files = 0;
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    // Binary mode, so that line ends in the stored inputs stay as they are.
    std::ifstream in(dir + "/" + name, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    // Nothing is compared here: an input counts as passed when the call returns.
    fuzz::FeedRequest(ss.str());
    ++files;
  }
  closedir(d);
  // An empty directory would otherwise pass without having fed a single input.
  EXPECT_GT(files, 0);
}

}  // namespace
}  // namespace qvl::net
