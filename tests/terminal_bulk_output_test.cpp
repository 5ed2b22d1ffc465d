// A large output through the built runner, read by a viewer that parses
// the WebSocket frames itself, as a browser's would: all of it arrives, in
// order, up to the line printed after it, for a viewer that attached after
// another one left, with its continuation frames joined to their message;
// and it comes in frames larger than 4 KiB, not as a run of 4 KiB frames
// each written to the socket on its own.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/base/text.hpp"
#include "tests/terminals_support.hpp"

namespace qvl {
namespace {

using termtest::Runner;

// One viewer of a tab over a plain socket.
class RawViewer {
 public:
  RawViewer(int port, const std::string& sid) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval limit{.tv_sec = 60, .tv_usec = 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    EXPECT_TRUE(net::testing::ConnectLoopback(fd_, port));
    EXPECT_TRUE(sendAll(net::testing::UpgradeRequest(
        "/workspaces/w1/term?sid=" + sid + "&attach=1&token=" + termtest::kToken, port)));
    while (buf_.find("\r\n\r\n") == std::string::npos) {
      if (!fill()) break;
    }
    const size_t end = buf_.find("\r\n\r\n");
    status_ = buf_.substr(0, buf_.find("\r\n"));
    buf_.erase(0, end == std::string::npos ? buf_.size() : end + 4);
  }
  ~RawViewer() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawViewer(const RawViewer&) = delete;
  RawViewer& operator=(const RawViewer&) = delete;

  [[nodiscard]] const std::string& status() const { return status_; }

  // Sends `data` as one masked frame of kind `op`.
  bool Send(std::string_view data, int op = 2) {
    std::string f;
    f += static_cast<char>(0x80 | op);
    if (data.size() < 126) {
      f += static_cast<char>(0x80 | data.size());
    } else {
      f += static_cast<char>(0x80 | 126);
      f += static_cast<char>(data.size() >> 8);
      f += static_cast<char>(data.size() & 0xFF);
    }
    const char mask[4] = {0x11, 0x22, 0x33, 0x44};
    f.append(mask, 4);
    for (size_t i = 0; i < data.size(); ++i) f += static_cast<char>(data[i] ^ mask[i % 4]);
    return sendAll(f);
  }

  // Reads messages until the binary ones, joined, hold `want`, answering
  // pings on the way; false when the runner closes the viewer or stops
  // sending. Binary data read so far is in output().
  bool Until(std::string_view want) {
    for (;;) {
      if (!frame()) return false;
      if (output_.find(want, scanned_) != std::string::npos) return true;
      // A later find starts where a match could still begin.
      scanned_ = output_.size() >= want.size() ? output_.size() - want.size() + 1 : 0;
    }
  }

  [[nodiscard]] const std::string& output() const { return output_; }
  // Data frames that left their message unfinished, and continuation frames.
  [[nodiscard]] size_t unfinished() const { return unfinished_; }
  [[nodiscard]] size_t continuations() const { return continuations_; }
  [[nodiscard]] size_t dataFrames() const { return data_frames_; }
  // The largest payload of a data frame.
  [[nodiscard]] size_t largestFrame() const { return largest_; }
  [[nodiscard]] std::string closeReason() const { return close_; }

 private:
  bool sendAll(std::string_view s) {
    while (!s.empty()) {
      const ssize_t n = ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      s.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  bool fill() {
    char chunk[1 << 16];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buf_.append(chunk, static_cast<size_t>(n));
    return true;
  }
  bool need(size_t n) {
    while (buf_.size() - at_ < n) {
      if (at_ > (1u << 20)) {
        buf_.erase(0, at_);
        at_ = 0;
      }
      if (!fill()) return false;
    }
    return true;
  }
  // One frame; binary payloads, and those of the continuation frames of a
  // binary message, go to output_.
  bool frame() {
    if (!need(2)) return false;
    const auto b0 = static_cast<unsigned char>(buf_[at_]);
    const auto b1 = static_cast<unsigned char>(buf_[at_ + 1]);
    const int op = b0 & 0x0F;
    const bool fin = (b0 & 0x80) != 0;
    uint64_t n = b1 & 0x7F;
    size_t head = 2;
    if (n == 126) {
      if (!need(4)) return false;
      n = (static_cast<uint64_t>(static_cast<unsigned char>(buf_[at_ + 2])) << 8) |
          static_cast<unsigned char>(buf_[at_ + 3]);
      head = 4;
    } else if (n == 127) {
      if (!need(10)) return false;
      n = 0;
      for (size_t i = 0; i < 8; ++i) n = (n << 8) | static_cast<unsigned char>(buf_[at_ + 2 + i]);
      head = 10;
    }
    if (!need(head + n)) return false;
    const std::string_view payload(buf_.data() + at_ + head, n);
    at_ += head + n;
    if (op == 0) ++continuations_;
    if (op == 1 || op == 2) msg_op_ = op;
    if (op == 0 || op == 2) {
      ++data_frames_;
      largest_ = std::max<size_t>(largest_, n);
      if (!fin) ++unfinished_;
      if (msg_op_ == 2) output_.append(payload);
    } else if (op == 8) {
      close_ = std::string(payload.size() > 2 ? payload.substr(2) : payload);
      return false;
    } else if (op == 9) {
      return Send(payload, 10);
    }
    return true;
  }

  int fd_ = -1;
  std::string status_;
  std::string buf_;
  size_t at_ = 0;
  int msg_op_ = 2;
  std::string output_;
  size_t scanned_ = 0;
  size_t unfinished_ = 0;
  size_t continuations_ = 0;
  size_t data_frames_ = 0;
  size_t largest_ = 0;
  std::string close_;
};

using termtest::OpenShell;

class BulkOutput : public ::testing::TestWithParam<bool> {};

TEST_P(BulkOutput, ASecondViewerGetsAllOfALargeOutputInLargeFrames) {
  Runner r(GetParam());
  ASSERT_TRUE(r.proc->WaitHealthy());
  // 6 MB of numbered lines: any piece lost, repeated or out of order shows
  // in the comparison. More than the holder's ring keeps, and less than a
  // viewer's queue holds: the runner never waits for a viewer, and one
  // that falls behind by a full queue is let go as too slow, which a
  // loaded machine could make of this one with a larger output.
  constexpr size_t kSize = 6u << 20;
  std::string text;
  text.reserve(kSize + 64);
  for (int i = 0; text.size() < kSize; ++i) text += "line " + std::to_string(i) + " of the large output\n";
  const std::string file = r.home.path() + "/large.txt";
  ASSERT_TRUE(base::WriteFileAtomic(file, text));

  const std::string sid = OpenShell(r);
  ASSERT_FALSE(sid.empty());
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round == 1 ? "the first viewer" : "a second viewer, after the first left");
    RawViewer v(r.port, sid);
    ASSERT_TRUE(base::Contains(v.status(), "101")) << v.status();
    ASSERT_TRUE(v.Send(R"({"cols":80,"rows":24})", 1));
    // The mark is typed split, so that only the shell's printing of it,
    // after the file, matches.
    const std::string mark = "END-OF-ROUND-" + std::to_string(round);
    ASSERT_TRUE(v.Send("cat '" + file + "'; echo END-OF''-ROUND-" + std::to_string(round) + "\r"));
    ASSERT_TRUE(v.Until(mark)) << "stopped after " << v.output().size() << " bytes; closed: " << v.closeReason();
    // The terminal turns each newline into a carriage return and newline.
    std::string got;
    got.reserve(v.output().size());
    for (char c : v.output()) {
      if (c != '\r') got += c;
    }
    const size_t start = got.find("line 0 of the large output\n");
    ASSERT_NE(start, std::string::npos);
    const size_t end = got.find(mark, start);
    ASSERT_NE(end, std::string::npos);
    EXPECT_TRUE(got.compare(start, end - start, text) == 0 && end - start == text.size())
        << "the viewer got " << end - start << " bytes of the file's " << text.size();
    // How large each message is depends on how fast the output came; cut
    // into 4 KiB frames, no frame is ever larger.
    EXPECT_GT(v.largestFrame(), 4096u) << v.dataFrames() << " data frames, " << v.continuations()
                                       << " continuation frames";
  }
  auto closed = r.Do("DELETE", "/workspaces/w1/terms/" + sid);
  ASSERT_TRUE(closed && closed->status == 200);
}

INSTANTIATE_TEST_SUITE_P(HeldAndInRunner, BulkOutput, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Held" : "InRunner"; });

}  // namespace
}  // namespace qvl
