/*
 * Turns control messages into JSON and back, packs payloads into frames, moves frames over a
 * descriptor, and settles where the holder's files live. An outgoing message passes through
 * ToJSON, Marshal and EncodeFrame into one write loop. Incoming bytes are read frame by frame from
 * a descriptor, or split by DecodeFramesUsed from a buffer the caller fills, and DecodeMsg then
 * checks the fields of a control payload. Nothing is remembered between calls, so after a read or
 * write that failed inside a frame the next bytes need not start at a header.
 */
#include "runner/internal/terminals/ptydwire/ptydwire.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/base/base64.hpp"
#include "platform/base/files.hpp"
#include "platform/base/json_fields.hpp"
#include "platform/proc/proc.hpp"
#include "platform/sys/fdpass.hpp"

namespace qvl::ptydwire {

namespace {

// A peer that has gone makes the write fail with EPIPE; it never raises
// SIGPIPE, which would end the writing process.
ssize_t sendSome(int fd, const char* p, size_t n) {
  // A descriptor that is no socket, such as a pipe, refuses send with ENOTSOCK before any byte
  // moves, so the write that follows cannot send data twice.
  ssize_t r = ::send(fd, p, n, MSG_NOSIGNAL);
  if (r < 0 && errno == ENOTSOCK) r = ::write(fd, p, n);
  return r;
}

// Repeats short writes until all of `data` is out. On a failure part of it may already have gone,
// which leaves the stream cut inside a frame.
Result<> writeAll(int fd, std::string_view data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = sendSome(fd, data.data() + done, data.size() - done);
    // A signal that arrives before any byte was taken is no failure: the same range is tried
    // again.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Fail(ErrnoError("ptyd: write", errno));
    done += static_cast<size_t>(n);
  }
  return Ok();
}

// Reads what comes of the first `n` bytes with recvmsg, taking the
// descriptors passed with them: the first into `*passed`, others closed.
ssize_t recvTaking(int fd, char* buf, size_t n, int* passed) {
  // Answering false hands the descriptor back to RecvTakingFds, which closes it. So `*passed` must
  // be -1 before the first call, or even the first descriptor would be let go.
  return RecvTakingFds(fd, buf, n, 0, [passed](int got) {
    if (*passed >= 0) return false;
    *passed = got;
    return true;
  });
}

// Loops until exactly `n` bytes are in `buf`. It never asks for more than is still missing, so the
// bytes of the next frame stay in the socket.
Result<> readFull(int fd, char* buf, size_t n, int* passed = nullptr) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = passed != nullptr ? recvTaking(fd, buf + got, n - got, passed) : ::read(fd, buf + got, n - got);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return Fail(ErrnoError("ptyd: read", errno));
    // Both texts carry ErrEOF. "EOF" means that nothing of this piece had come; "unexpected EOF"
    // means that it broke off partway.
    if (r == 0) return Fail(Error(got == 0 ? "EOF" : "unexpected EOF", ErrEOF));
    got += static_cast<size_t>(r);
  }
  return Ok();
}

// A missing key and a null both read as the empty string, which matches the encoder leaving empty
// members out; a value of another type is an error.
Result<std::string> str(const base::Json& v, const char* key) {
  const auto* f = v.find(key);
  if (f == nullptr || f->is_null()) return std::string();
  if (!f->is_string()) return Failf("json: {} is not a string", key);
  return f->as_string();
}

// A missing key or null gives 0 without a look at `lo` and `hi`, so a caller that must tell absent
// from zero has to test for the key first.
Result<int64_t> num(const base::Json& v, const char* key, int64_t lo, int64_t hi) {
  const auto* f = v.find(key);
  if (f == nullptr || f->is_null()) return int64_t{0};
  // A value held as unsigned is compared with `hi` before as_int is used, so one too large for
  // int64_t is refused here and not first turned into a signed number.
  if (!f->is_integer() || (f->is_unsigned() && f->as_uint() > static_cast<uint64_t>(hi)) || f->as_int() < lo ||
      f->as_int() > hi) {
    return Failf("json: {} is not a number in range", key);
  }
  return f->as_int();
}

Result<std::vector<std::string>> strs(const base::Json& v, const char* key) {
  std::vector<std::string> out;
  const auto* f = v.find(key);
  if (f == nullptr || f->is_null()) return out;
  if (!f->is_array()) return Failf("json: {} is not a list", key);
  for (const auto& e : f->as_array()) {
    if (!e.is_string()) return Failf("json: {} holds a value that is not a string", key);
    out.push_back(e.as_string());
  }
  return out;
}

// Builds a Msg from parsed JSON and gives up at the first field of the wrong type. Keys it does
// not know are ignored, and a missing `op` is left empty, so callers get no error for either.
Result<Msg> fromJSON(const base::Json& v) {
  if (!v.is_object()) return Fail(Error("json: not an object"));
  Msg m;
  for (auto [k, out] : {std::pair{"op", &m.op}, {"build", &m.build}, {"dir", &m.dir}, {"hid", &m.hid},
                        {"label", &m.label}, {"error", &m.error}}) {
    auto s = str(v, k);
    if (!s) return Fail(s.error());
    *out = std::move(*s);
  }
  // The ranges make the casts below exact. Without the limit of 65535, 70000 rows would wrap to
  // 4464 in a uint16_t.
  auto proto = num(v, "proto", INT32_MIN, INT32_MAX);
  auto pid = num(v, "pid", INT32_MIN, INT32_MAX);
  auto rows = num(v, "rows", 0, 65535);
  auto cols = num(v, "cols", 0, 65535);
  for (auto* n : {&proto, &pid, &rows, &cols}) {
    if (!*n) return Fail(n->error());
  }
  m.proto = static_cast<int>(*proto);
  m.pid = static_cast<int>(*pid);
  m.rows = static_cast<uint16_t>(*rows);
  m.cols = static_cast<uint16_t>(*cols);
  auto argv = strs(v, "argv");
  auto env = strs(v, "env");
  if (!argv) return Fail(argv.error());
  if (!env) return Fail(env.error());
  m.argv = std::move(*argv);
  m.env = std::move(*env);
  // The tail is raw bytes, which JSON text cannot hold as they are, so it travels in base64: the
  // bytes 00 ff arrive as "AP8=".
  if (auto tail = str(v, "tail"); !tail) {
    return Fail(tail.error());
  } else if (!tail->empty()) {
    auto raw = base::Base64Decode(*tail);
    if (!raw) return Fail(raw.error());
    m.tail = std::move(*raw);
  }
  if (const auto* e = v.find("exited"); e && !e->is_null()) {
    if (!e->is_bool()) return Fail(Error("json: exited is not a boolean"));
    m.exited = e->as_bool();
  }
  if (const auto* e = v.find("master"); e && !e->is_null()) {
    if (!e->is_bool()) return Fail(Error("json: master is not a boolean"));
    m.master = e->as_bool();
  }
  // The key is looked for first because num answers 0 for a missing one. An absent code must stay
  // nullopt, distinct from a real exit code of 0.
  if (const auto* c = v.find("code"); c && !c->is_null()) {
    auto code = num(v, "code", INT32_MIN, INT32_MAX);
    if (!code) return Fail(code.error());
    m.code = static_cast<int>(*code);
  }
  if (const auto* s = v.find("sessions"); s && !s->is_null()) {
    if (!s->is_array()) return Fail(Error("json: sessions is not a list"));
    for (const auto& e : s->as_array()) {
      if (!e.is_object()) return Fail(Error("json: a session is not an object"));
      Held h;
      auto hid = str(e, "hid");
      auto label = str(e, "label");
      auto hpid = num(e, "pid", INT32_MIN, INT32_MAX);
      if (!hid || !label || !hpid) return Fail(Error("json: a session has a field of the wrong type"));
      h.hid = *hid;
      h.label = *label;
      h.pid = static_cast<int>(*hpid);
      if (const auto* x = e.find("exited"); x && x->is_bool()) h.exited = x->as_bool();
      if (const auto* c = e.find("code"); c && !c->is_null()) {
        auto code = num(e, "code", INT32_MIN, INT32_MAX);
        if (!code) return Fail(code.error());
        h.code = static_cast<int>(*code);
      }
      m.sessions.push_back(std::move(h));
    }
  }
  return m;
}

}  // namespace

constexpr auto kHeldFields =
    base::JsonFields(base::Key("hid", &Held::hid), base::Key("pid", &Held::pid), base::OmitEmpty("label", &Held::label),
                     base::OmitEmpty("exited", &Held::exited), base::OmitEmpty("code", &Held::code));
base::Json ToJSON(const Held& h) { return base::EncodeFields(h, kHeldFields); }

// The members before and after the tail, which goes in base64.
constexpr auto kMsgHead = base::JsonFields(
    base::Key("op", &Msg::op), base::OmitEmpty("proto", &Msg::proto), base::OmitEmpty("build", &Msg::build),
    base::OmitEmpty("pid", &Msg::pid), base::OmitEmpty("argv", &Msg::argv), base::OmitEmpty("dir", &Msg::dir),
    base::OmitEmpty("env", &Msg::env), base::OmitEmpty("rows", &Msg::rows), base::OmitEmpty("cols", &Msg::cols),
    base::OmitEmpty("hid", &Msg::hid), base::OmitEmpty("label", &Msg::label));
// Split from the head only so that "tail" lands between "label" and "sessions"; the order of the
// keys is part of the text that the tests compare.
constexpr auto kMsgTail =
    base::JsonFields(base::OmitEmpty("sessions", &Msg::sessions), base::OmitEmpty("exited", &Msg::exited),
                     base::OmitEmpty("code", &Msg::code), base::OmitEmpty("error", &Msg::error),
                     base::OmitEmpty("master", &Msg::master));

base::Json ToJSON(const Msg& m) {
  base::Json o = base::EncodeFields(m, kMsgHead);
  if (!m.tail.empty()) o["tail"] = base::Base64Encode(m.tail);
  base::AppendFields(o, m, kMsgTail);
  return o;
}

// The limit is checked before the header is made, so the length fits its 32 bits. The payload
// "first" of kind 'D' becomes ten bytes: 'D', 0, 0, 0, 5 and the text.
Result<std::string> EncodeFrame(char kind, std::string_view payload) {
  if (payload.size() > kMaxPayload) return Fail(Error(ErrFrameTooBig));
  std::string out;
  out.reserve(5 + payload.size());
  AppendFrameHead(out, kind, payload.size());
  out.append(payload);
  return out;
}

Result<> WriteFrame(int fd, char kind, std::string_view payload) {
  auto bytes = EncodeFrame(kind, payload);
  if (!bytes) return Fail(bytes.error());
  return writeAll(fd, *bytes);
}

Result<> WriteMsg(int fd, const Msg& m) { return WriteFrame(fd, kControl, base::Marshal(ToJSON(m))); }

Result<Frame> ReadFrame(int fd) {
  // With a null pointer the header is read by plain read, which has no place to receive a
  // descriptor.
  int* none = nullptr;
  return ReadFrameTakingFd(fd, none);
}

// Reads the five header bytes, then as many payload bytes as they announce. On each failure path
// `*passed` ends at -1 with the descriptor closed, so the caller owns one only after success.
Result<Frame> ReadFrameTakingFd(int fd, int* passed) {
  if (passed != nullptr) *passed = -1;
  char head[5];
  auto r = readFull(fd, head, sizeof head, passed);
  if (!r && passed != nullptr && *passed >= 0) {
    ::close(*passed);
    *passed = -1;
  }
  if (!r) return Fail(r.error());
  const uint32_t n = FrameLength(head);
  auto dropPassed = [&] {
    if (passed != nullptr && *passed >= 0) ::close(*passed);
    if (passed != nullptr) *passed = -1;
  };
  // Checked before the string is made: four length bytes could otherwise ask for an allocation of
  // nearly 4 GiB.
  if (n > kMaxPayload) {
    dropPassed();
    return Fail(Error(ErrFrameTooBig));
  }
  Frame f{.kind = head[0], .payload = std::string(n, '\0')};
  if (n > 0) {
    // Plain read is enough here, because a descriptor attached to the start of the frame was
    // already taken with the header.
    if (auto r = readFull(fd, f.payload.data(), n); !r) {
      dropPassed();
      // By now the header is in, so even an end before the first payload byte is a cut frame;
      // readFull alone would call that plain "EOF".
      return Fail(Error("ptyd: unexpected EOF", ErrEOF));
    }
  }
  return f;
}

// May send fewer than `n` bytes. The descriptor goes with the first part, so a caller sends the
// remainder without attaching it again. The const_cast is there because the message header wants a
// mutable pointer, though sendmsg only reads the bytes.
ssize_t SendPassingFd(int fd, const char* p, size_t n, int pass, int flags) {
  sys::FdMessage m(const_cast<char*>(p), n);
  m.Attach(pass);
  return ::sendmsg(fd, m.Header(), flags);
}

ssize_t RecvTakingFds(int fd, char* buf, size_t n, int flags, const std::function<bool(int)>& take) {
  iovec iov{buf, n};
  // Room for four descriptors, aligned because the CMSG macros read cmsghdr structures straight
  // out of it.
  alignas(cmsghdr) char space[CMSG_SPACE(sizeof(int) * 4)];
  msghdr mh{};
  mh.msg_iov = &iov;
  mh.msg_iovlen = 1;
  mh.msg_control = space;
  mh.msg_controllen = sizeof space;
  // The flag marks the descriptors as they are received; setting it afterwards would leave a
  // moment in which another thread's exec could inherit them.
  const ssize_t r = ::recvmsg(fd, &mh, flags | MSG_CMSG_CLOEXEC);
  if (r < 0) return r;
  for (cmsghdr* c = CMSG_FIRSTHDR(&mh); c != nullptr; c = CMSG_NXTHDR(&mh, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    // cmsg_len counts the header too. Without it, 8 bytes of data are two descriptors of 4 bytes.
    const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (size_t i = 0; i < count; ++i) {
      int got = -1;
      // Copied rather than read through an int pointer, since CMSG_DATA promises no alignment.
      std::memcpy(&got, CMSG_DATA(c) + i * sizeof(int), sizeof got);
      if (got >= 0 && !take(got)) ::close(got);
    }
  }
  return r;
}

// Copies each whole frame out and stops at the first unfinished one. Thirteen bytes that hold a
// ten-byte frame and three bytes of the next give one frame and `*used` 10. On an error `*used` is
// not written and the frames already split are dropped.
Result<std::vector<Frame>> DecodeFramesUsed(std::string_view bytes, size_t* used) {
  std::vector<Frame> out;
  size_t at = 0;
  while (bytes.size() - at >= 5) {
    const uint32_t n = FrameLength(bytes.data() + at);
    // Must come before the test for missing bytes, or an oversized length would look like an
    // unfinished frame and the reader would go on waiting for it.
    if (n > kMaxPayload) return Fail(Error(ErrFrameTooBig));
    if (bytes.size() - at < 5 + static_cast<size_t>(n)) break;
    out.push_back(Frame{.kind = bytes[at], .payload = std::string(bytes.substr(at + 5, n))});
    at += 5 + static_cast<size_t>(n);
  }
  if (used) *used = at;
  return out;
}

Result<std::vector<Frame>> DecodeFrames(std::string_view bytes, std::string* rest) {
  size_t used = 0;
  auto out = DecodeFramesUsed(bytes, &used);
  // On an error `*rest` keeps what it held.
  if (out && rest) *rest = std::string(bytes.substr(used));
  return out;
}

// Does not check `n`: the length is cut to 32 bits and the limit is left to the caller. 70000 is
// 0x00011170 and is written as 00 01 11 70.
void PutFrameHead(char* at, char kind, size_t n) {
  const auto len = static_cast<uint32_t>(n);
  at[0] = kind;
  at[1] = static_cast<char>((len >> 24) & 0xff);
  at[2] = static_cast<char>((len >> 16) & 0xff);
  at[3] = static_cast<char>((len >> 8) & 0xff);
  at[4] = static_cast<char>(len & 0xff);
}

void AppendFrameHead(std::string& out, char kind, size_t n) {
  char head[5];
  PutFrameHead(head, kind, n);
  out.append(head, sizeof head);
}

uint32_t FrameLength(const char* head) {
  // The step through unsigned char matters where char is signed: a byte of 0x80 or more would
  // otherwise extend its sign over the higher bytes.
  auto b = [&](int i) { return static_cast<uint32_t>(static_cast<unsigned char>(head[i])); };
  return (b(1) << 24) | (b(2) << 16) | (b(3) << 8) | b(4);
}

// Broken JSON and a field of the wrong type get the same prefix, with the cause after it.
Result<Msg> DecodeMsg(std::string_view payload) {
  auto v = base::Unmarshal(payload);
  if (!v) return Fail(Wrap(v.error(), "ptyd: bad control frame"));
  auto m = fromJSON(*v);
  if (!m) return Fail(Wrap(m.error(), "ptyd: bad control frame"));
  return m;
}

Result<std::string> Dir() {
  // A variable set to nothing counts as unset. A value is used as it stands, so a relative path
  // stays relative to the working directory.
  if (std::string d = proc::Getenv("QVL_PTYD_DIR"); !d.empty()) return d;
  if (auto home = base::UserHomeDir(); home && !home->empty()) return base::Join(*home, ".quorvel");
  return Fail(Error("ptyd: no private folder for the shell holder: set HOME or QVL_PTYD_DIR"));
}

Result<> CheckPrivate(const std::string& dir) {
  struct stat st {};
  // lstat looks at the link itself, where stat would follow it and report the folder behind it.
  if (::lstat(dir.c_str(), &st) != 0) return Fail(ErrnoError("lstat", dir, errno));
  if (!S_ISDIR(st.st_mode)) return Fail(Error("ptyd: " + dir + " is not a folder"));
  if (st.st_uid != ::geteuid()) return Fail(Error("ptyd: " + dir + " belongs to another user"));
  // A folder others could write to may already hold their links and
  // sockets under our file names: tightening it now would not undo that.
  if ((st.st_mode & 0022) != 0) return Fail(Error("ptyd: " + dir + " is open to other users"));
  // Reached only when group and others cannot write, so a folder at 0755 is narrowed to 0700 while
  // one at 0775 was refused above.
  if ((st.st_mode & 0777) != 0700 && ::chmod(dir.c_str(), 0700) != 0) return Fail(ErrnoError("chmod", dir, errno));
  return Ok();
}

Result<std::string> PrivateDir() {
  auto d = Dir();
  if (!d) return d;
  // The folder may already exist with another owner or mode, so making it proves nothing and the
  // check has to follow.
  if (auto r = base::MkdirAll(*d, 0700); !r) return Fail(r.error());
  if (auto r = CheckPrivate(*d); !r) return Fail(r.error());
  return d;
}

// Compares effective user ids as the kernel reports them. A lookup that fails counts as a
// stranger.
bool PeerIsUs(int fd) {
#if defined(__linux__)
  struct ucred cred {};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  return cred.uid == ::geteuid();
#else
  uid_t uid = 0;
  gid_t gid = 0;
  if (::getpeereid(fd, &uid, &gid) != 0) return false;
  return uid == ::geteuid();
#endif
}

// Like the two below, this only puts a name together; it neither makes nor checks the folder,
// which is the work of PrivateDir.
Result<std::string> SocketPath() {
  auto d = Dir();
  if (!d) return d;
  return base::Join(*d, "ptyd.sock");
}

Result<std::string> LockPath() {
  auto d = Dir();
  if (!d) return d;
  return base::Join(*d, "ptyd.lock");
}

Result<std::string> LogPath() {
  auto d = Dir();
  if (!d) return d;
  return base::Join(*d, "ptyd.log");
}

}  // namespace qvl::ptydwire
