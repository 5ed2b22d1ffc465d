// The shell holder's wire format, shared by the holder and the runner: the
// holder's private folder and its files, the frames on its unix socket (a
// kind byte, a big-endian 32-bit length, the payload, at most 1 MiB), and
// the JSON control message `Msg`.
//
//   auto dir = ptydwire::Dir();                  // QVL_PTYD_DIR, else ~/.quorvel; never a shared folder
//   (void)ptydwire::WriteMsg(fd, ptydwire::Msg{.op = "hello"});
//   auto frame = ptydwire::ReadFrame(fd);        // {kind, payload}
//   auto msg = ptydwire::DecodeMsg(frame->payload);
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/base/json.hpp"

namespace qvl::ptydwire {

// The protocol number.
inline constexpr int kProto = 1;
// The largest payload of one frame: 1 MiB.
inline constexpr size_t kMaxPayload = 1048576;
// The frame kinds: control, data (holder to client, and from a client that
// reads the terminal itself, what it read there), input (client to holder).
inline constexpr char kControl = 'C';
inline constexpr char kData = 'D';
inline constexpr char kInput = 'I';
// The refusal of a payload over the limit.
inline constexpr Sentinel ErrFrameTooBig{"ptyd: frame too big"};

// One shell in the answer to "list".
struct Held {
  std::string hid{};
  int pid = 0;
  std::string label{};
  bool exited = false;
  std::optional<int> code{};
};
[[nodiscard]] base::Json ToJSON(const Held& h);

// The control message; every key but `op` is left out when empty.
struct Msg {
  std::string op{};
  int proto = 0;
  std::string build{};
  int pid = 0;
  std::vector<std::string> argv{};
  std::string dir{};
  std::vector<std::string> env{};
  uint16_t rows = 0;
  uint16_t cols = 0;
  std::string hid{};
  std::string label{};
  std::string tail{};
  std::vector<Held> sessions{};
  bool exited = false;
  std::optional<int> code{};
  std::string error{};
  // In "open" and "attach": the client takes the terminal's master
  // descriptor with the answer and types its input there itself.
  bool master = false;
};
[[nodiscard]] base::Json ToJSON(const Msg& m);

// One frame as read.
struct Frame {
  char kind = 0;
  std::string payload;
};

// Writes one frame on `fd` in one buffer; a payload over 1 MiB is refused
// with ErrFrameTooBig and nothing is written.
[[nodiscard]] Result<> WriteFrame(int fd, char kind, std::string_view payload);
// Writes `m` as a control frame.
[[nodiscard]] Result<> WriteMsg(int fd, const Msg& m);
// Reads one whole frame; a stream that ends inside one is an error, a
// length over 1 MiB fails with ErrFrameTooBig before the payload is read.
[[nodiscard]] Result<Frame> ReadFrame(int fd);
// As ReadFrame; a descriptor passed with the frame's first bytes
// (SCM_RIGHTS) is taken close-on-exec into `*passed`, which the caller then
// owns; any further ones are closed. `*passed` is -1 when none came.
[[nodiscard]] Result<Frame> ReadFrameTakingFd(int fd, int* passed);
// One send of `n` bytes on the unix socket `fd` with `pass` attached to
// them, as send(2) with `flags` answers (bytes sent, or -1 and errno).
[[nodiscard]] ssize_t SendPassingFd(int fd, const char* p, size_t n, int pass, int flags);
// One recvmsg(2) of up to `n` bytes on the unix socket `fd` with `flags`
// (MSG_CMSG_CLOEXEC added), as it answers. Each descriptor passed with them
// is offered to `take`, which owns it when it answers true; the others are
// closed.
[[nodiscard]] ssize_t RecvTakingFds(int fd, char* buf, size_t n, int flags, const std::function<bool(int)>& take);
// Decodes a control payload: "ptyd: bad control frame: <cause>".
[[nodiscard]] Result<Msg> DecodeMsg(std::string_view payload);
// The frame as bytes (header and payload), for tests and the fuzz target.
[[nodiscard]] Result<std::string> EncodeFrame(char kind, std::string_view payload);
// Splits `bytes` into whole frames; the rest (an unfinished frame) is left.
[[nodiscard]] Result<std::vector<Frame>> DecodeFrames(std::string_view bytes, std::string* rest);
// As above, telling in `used` how many bytes the whole frames took, so
// that a reader can keep its buffer and drop only those.
[[nodiscard]] Result<std::vector<Frame>> DecodeFramesUsed(std::string_view bytes, size_t* used);
// Appends the header of a frame of `kind` with a payload of `n` bytes
// (at most kMaxPayload), which the caller appends next.
void AppendFrameHead(std::string& out, char kind, size_t n);
// Writes that header over the 5 bytes at `at`.
void PutFrameHead(char* at, char kind, size_t n);
// The payload length a frame header (5 bytes at `head`) gives.
[[nodiscard]] uint32_t FrameLength(const char* head);

// The holder folder: QVL_PTYD_DIR when set, else ".quorvel" in the home
// folder. Without either there is no private place, and it fails rather
// than fall back to a folder others can write to.
[[nodiscard]] Result<std::string> Dir();
// Checks that `dir` is a folder (not a link to one) of this user that
// nobody else may write to, and narrows its mode to 0700.
[[nodiscard]] Result<> CheckPrivate(const std::string& dir);
// Makes the holder folder (0700, parents too) and checks it as
// CheckPrivate does.
[[nodiscard]] Result<std::string> PrivateDir();
// Whether the process at the other end of the unix socket `fd` runs as
// this user.
[[nodiscard]] bool PeerIsUs(int fd);
[[nodiscard]] Result<std::string> SocketPath();
[[nodiscard]] Result<std::string> LockPath();
[[nodiscard]] Result<std::string> LogPath();

}  // namespace qvl::ptydwire
