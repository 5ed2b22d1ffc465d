#include "runner/internal/core/handover/handoff.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include <fmt/format.h>

#include "platform/base/base64.hpp"
#include "platform/base/files.hpp"
#include "platform/base/writeall.hpp"

namespace qvl::handover {


namespace {

// Reads a whole descriptor.
Result<std::string> ReadAll(int fd, const std::string& path) {
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoError("read", path, errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    if (out.size() > (size_t{16} << 20)) return Failf("read {}: hand-over state too large", path);
  }
  return out;
}

// Opens the file for reading only when it is this user's regular 0600 file.
Result<std::string> ReadOwnFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return Fail(ErrnoError("open", path, errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return Fail(ErrnoError("stat", path, err));
  }
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 0777) != 0600) {
    ::close(fd);
    return Failf("{} is not this user's private (0600) file", path);
  }
  auto data = ReadAll(fd, path);
  ::close(fd);
  return data;
}

Result<std::string> GetString(const base::Json& j, std::string_view key) {
  auto it = j.find(std::string(key));
  if (it == nullptr || it->is_null()) return std::string();
  if (!it->is_string()) return Failf("{} is not a string", key);
  return it->as_string();
}

Result<int64_t> GetInt(const base::Json& j, std::string_view key) {
  auto it = j.find(std::string(key));
  if (it == nullptr || it->is_null()) return int64_t{0};
  if (!it->is_integer()) return Failf("{} is not a whole number", key);
  return it->as_int();
}

// A whole number that fits a descriptor or a process id.
Result<int> GetSmallInt(const base::Json& j, std::string_view key) {
  auto v = GetInt(j, key);
  if (!v) return Fail(v.error());
  if (*v < INT32_MIN || *v > INT32_MAX) return Failf("{} is out of range", key);
  return static_cast<int>(*v);
}

Result<base::Time> GetTime(const base::Json& j, std::string_view key) {
  auto s = GetString(j, key);
  if (!s) return Fail(s.error());
  if (s->empty()) return base::Time();
  auto t = base::ParseRFC3339(*s);
  if (!t) return Fail(Wrapf(t.error(), "{}", key));
  return *t;
}

// Moves what a field reader got into `dest`; the reader's error when it got nothing.
template <class T>
Result<> Into(Result<T> got, T& dest) {
  if (!got) return Fail(got.error());
  dest = std::move(*got);
  return Ok();
}

Result<SessionState> SessionFromJSON(const base::Json& j) {
  if (!j.is_object()) return Failf("a session is not an object");
  SessionState s;
  for (auto [key, dest] : {std::pair{"sid", &s.SID}, std::pair{"scope", &s.Scope}, std::pair{"cmd", &s.Cmd},
                           std::pair{"cwd", &s.Cwd}, std::pair{"desk", &s.Desk}}) {
    if (auto got = Into(GetString(j, key), *dest); !got) return Fail(got.error());
  }
  // In the order of the record: the first field that does not read is the one named.
  for (Result<> got : {Into(GetTime(j, "started"), s.Started), Into(GetTime(j, "lastOutput"), s.LastOutput),
                       Into(GetInt(j, "outBytes"), s.OutBytes), Into(GetSmallInt(j, "pid"), s.Pid),
                       Into(GetSmallInt(j, "fd"), s.Fd)}) {
    if (!got) return Fail(got.error());
  }
  auto tail = GetString(j, "tail");
  if (!tail) return Fail(tail.error());
  if (!tail->empty()) {
    auto raw = base::Base64Decode(*tail);
    if (!raw) return Fail(Wrap(raw.error(), "tail"));
    s.Tail = std::move(*raw);
  }
  return s;
}

// Sets a file aside as "<path>.bad"; removes it when the rename fails.
void SetAside(const std::string& path) {
  if (::rename(path.c_str(), (path + ".bad").c_str()) != 0) ::unlink(path.c_str());
}

}  // namespace

base::Json ToJSON(const SessionState& s) {
  base::Json j = base::Json::object();
  j["sid"] = s.SID;
  j["scope"] = s.Scope;
  j["cmd"] = s.Cmd;
  if (!s.Cwd.empty()) j["cwd"] = s.Cwd;
  if (!s.Desk.empty()) j["desk"] = s.Desk;
  j["started"] = base::FormatRFC3339Nano(s.Started);
  if (!s.LastOutput.IsZero()) j["lastOutput"] = base::FormatRFC3339Nano(s.LastOutput);
  if (s.OutBytes != 0) j["outBytes"] = s.OutBytes;
  j["pid"] = s.Pid;
  j["fd"] = s.Fd;
  if (!s.Tail.empty()) j["tail"] = base::Base64Encode(s.Tail);
  return j;
}

base::Json ToJSON(const Handoff& h) {
  base::Json j = base::Json::object();
  j["version"] = h.Version;
  if (!h.Addr.empty()) j["addr"] = h.Addr;
  if (h.ListenFd != 0) j["listenFd"] = h.ListenFd;
  base::Json sessions = base::Json::array();
  for (const auto& s : h.Sessions) sessions.push_back(ToJSON(s));
  j["sessions"] = std::move(sessions);
  return j;
}

Result<Handoff> HandoffFromJSON(const base::Json& j) {
  if (!j.is_object()) return Failf("hand-over state is not a JSON object");
  Handoff h;
  auto version = GetInt(j, "version");
  if (!version) return Fail(version.error());
  h.Version = static_cast<int>(*version);
  if (auto got = Into(GetString(j, "addr"), h.Addr); !got) return Fail(got.error());
  if (auto got = Into(GetSmallInt(j, "listenFd"), h.ListenFd); !got) return Fail(got.error());
  if (auto it = j.find("sessions"); it != nullptr && !it->is_null()) {
    if (!it->is_array()) return Failf("sessions is not a list");
    for (const auto& e : it->as_array()) {
      auto s = SessionFromJSON(e);
      if (!s) return Fail(Wrap(s.error(), "session"));
      h.Sessions.push_back(std::move(*s));
    }
  }
  return h;
}

std::set<int> Handoff::Pids() const {
  std::set<int> out;
  for (const auto& s : Sessions) {
    if (s.Pid > 0) out.insert(s.Pid);
  }
  return out;
}

Result<> Handoff::Save(const std::string& path) const {
  std::string data = base::Marshal(ToJSON(*this));
  // Exclusive creation: whatever is at the path (a stale file of ours, or a
  // link planted by someone else) is removed, never written through.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Fail(ErrnoError("remove", path, errno));
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(ErrnoError("open", path, errno));
  auto fail = [&](std::string_view op, int err) {
    ::close(fd);
    ::unlink(path.c_str());
    return Fail(ErrnoError(op, path, err));
  };
  if (::fchmod(fd, 0600) != 0) return fail("chmod", errno);
  if (const int err = base::WriteAllOrErrno(fd, data); err != 0) return fail("write", err);
  if (::fsync(fd) != 0) return fail("sync", errno);
  if (::close(fd) != 0) {
    ::unlink(path.c_str());
    return Fail(ErrnoError("close", path, errno));
  }
  return Ok();
}

Result<Handoff> TakeHandoff(const EnvLookup& lookup) {
  std::optional<std::string> path = lookup ? lookup(kStateEnv) : std::nullopt;
  if (!path || path->empty()) return Fail(ErrNoHandoff);
  struct stat st {};
  if (::lstat(path->c_str(), &st) != 0 && errno == ENOENT) return Fail(ErrNoHandoff);
  auto data = ReadOwnFile(*path);
  if (!data) {
    SetAside(*path);
    return Fail(data.error());
  }
  auto j = base::Unmarshal(*data);
  if (!j) {
    SetAside(*path);
    return Fail(Wrapf(j.error(), "handover state {}", *path));
  }
  auto h = HandoffFromJSON(*j);
  if (!h) {
    SetAside(*path);
    return Fail(Wrapf(h.error(), "handover state {}", *path));
  }
  if (h->Version != kVersion) {
    SetAside(*path);
    return Failf("handover state v{}, this build speaks v{}", h->Version, kVersion);
  }
  ::unlink(path->c_str());
  return h;
}

Result<> ClearCloexec(int fd) {
  // The descriptor's number in the text: the caller's error names which of
  // its descriptors would not survive the exec.
  int flags = ::fcntl(fd, F_GETFD);
  if (flags < 0) return Fail(ErrnoError(fmt::format("clear FD_CLOEXEC on {}", fd), errno));
  if (::fcntl(fd, F_SETFD, flags & ~FD_CLOEXEC) != 0) {
    return Fail(ErrnoError(fmt::format("clear FD_CLOEXEC on {}", fd), errno));
  }
  return Ok();
}

}  // namespace qvl::handover
