// The conversation logs of a checkpoint put where their programs look for
// them on this machine, and the portable form of a remote address.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>

#include "platform/base/fd.hpp"
#include "platform/base/files.hpp"
#include "platform/base/text.hpp"
#include "platform/base/writeall.hpp"
#include "runner/internal/memory/continuity/continuity.hpp"

namespace qvl::continuity {

namespace {

using base::Json;

// The longest log a restore reads: no member is larger.
constexpr size_t kMaxLogBytes = static_cast<size_t>(kMaxCheckpointBytes);

bool asciiAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// 1 to 128 characters: a letter or digit, then letters, digits, "_" or "-".
bool conversationID(std::string_view id) {
  if (id.empty() || id.size() > 128 || !asciiAlnum(id.front())) return false;
  for (char c : id) {
    if (!asciiAlnum(c) && c != '_' && c != '-') return false;
  }
  return true;
}

bool digits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Moves the recorded working folder of one row object from `old` to `dest`.
void moveCwd(Json& obj, const std::string& old, const std::string& dest) {
  Json* cwd = obj.find("cwd");
  if (cwd == nullptr || !cwd->is_string()) return;
  const std::string now = cwd->as_string();
  if (now == old) {
    *cwd = dest;
    return;
  }
  const char sep = old.find('\\') != std::string::npos ? '\\' : '/';
  if (!now.starts_with(old + sep)) return;
  std::string rest = now.substr(old.size() + 1);
  for (char& c : rest) {
    if (c == '\\') c = '/';
  }
  if (!safePath(rest)) return;
  *cwd = base::Join(dest, rest);
}

// Removes the files in `made`, newest first.
void removeAll(const std::vector<std::string>& made) {
  for (auto it = made.rbegin(); it != made.rend(); ++it) (void)::unlink(it->c_str());
}

Result<> writeNew(const std::string& path, std::string_view data, std::vector<std::string>& made) {
  if (auto r = base::MkdirAll(base::Dir(path), 0700); !r) return r;
  base::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return Fail(ErrnoError("open", path, errno));
  made.push_back(path);
  if (auto r = base::WriteAll(fd.get(), data, path); !r) return r;
  if (::fsync(fd.get()) != 0) return Fail(ErrnoError("sync", path, errno));
  if (::close(fd.release()) != 0) return Fail(ErrnoError("close", path, errno));
  return Ok();
}

}  // namespace

std::string portableRemote(std::string_view address) {
  for (char c : address) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return "";
  }
  if (address.size() > 3 && address.starts_with("git@") && address.find(':') != std::string_view::npos &&
      address.find(' ') == std::string_view::npos) {
    return std::string(address);
  }
  if (address.find(' ') != std::string_view::npos) return "";
  const size_t colon = address.find("://");
  if (colon == std::string_view::npos) return "";
  const std::string scheme = base::ToLower(address.substr(0, colon));
  if (scheme != "https" && scheme != "http" && scheme != "ssh") return "";
  std::string_view rest = address.substr(colon + 3);
  if (const size_t hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  const size_t end = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, end);
  const std::string_view tail = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  std::string_view user;
  bool has_user = false;
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
    user = authority.substr(0, at);
    authority = authority.substr(at + 1);
    has_user = true;
  }
  if (authority.empty() || authority.find('@') != std::string_view::npos) return "";
  std::string out = scheme + "://";
  if (scheme == "ssh" && has_user) {
    const std::string_view name = user.substr(0, user.find(':'));
    if (!name.empty()) out += std::string(name) + "@";
  }
  out += std::string(authority);
  out += std::string(tail);
  return out;
}

Result<std::map<std::string, std::string>> NativeLogs(const std::string& folder, const std::string& dest,
                                                      const std::string& claude_projects,
                                                      const std::string& codex_sessions, const Manifest& m) {
  std::map<std::string, std::string> out;
  if (!m.sessions) return out;
  std::string claude_folder = dest;
  for (char& c : claude_folder) {
    if (!asciiAlnum(c)) c = '-';
  }
  for (const auto& s : *m.sessions) {
    if (!conversationID(s.id)) return Failf("invalid session id");
    std::string target;
    if (s.agent == "codex") {
      // The date and time as written, in the zone the manifest carries.
      const std::string& c = m.created;
      if (c.size() < 19 || !digits(c.substr(0, 4)) || !digits(c.substr(5, 2)) || !digits(c.substr(8, 2)) ||
          !digits(c.substr(11, 2)) || !digits(c.substr(14, 2)) || !digits(c.substr(17, 2))) {
        return Failf("unsupported checkpoint manifest");
      }
      const std::string day = c.substr(0, 4) + "-" + c.substr(5, 2) + "-" + c.substr(8, 2);
      target = base::Join(codex_sessions, c.substr(0, 4), c.substr(5, 2), c.substr(8, 2),
                          "rollout-" + day + "T" + c.substr(11, 2) + "-" + c.substr(14, 2) + "-" + c.substr(17, 2) +
                              "-" + s.id + ".jsonl");
    } else if (s.agent == "claude") {
      target = base::Join(claude_projects, claude_folder, s.id + ".jsonl");
    } else {
      return Failf("unsupported session provider");
    }
    auto data = base::ReadFileLimit(base::Join(folder, "sessions", s.agent, s.id + ".jsonl"), kMaxLogBytes);
    if (!data) return Fail(data.error());
    if (data->empty() || data->back() != '\n') return Failf("session log has an unfinished write");
    std::string bytes;
    std::string_view rest = *data;
    while (!rest.empty()) {
      const size_t nl = rest.find('\n');
      const std::string_view line = rest.substr(0, nl);
      rest.remove_prefix(nl + 1);
      if (line.size() > kMaxLogLine) return Failf("bufio.Scanner: token too long");
      auto row = base::Unmarshal(line);
      if (!row) return Fail(Wrap(row.error(), "invalid session log"));
      if (row->is_null()) return Failf("session log row must be an object");
      if (!row->is_object()) {
        return Fail(Wrap(Error("json: cannot unmarshal non-object into a row"), "invalid session log"));
      }
      moveCwd(*row, m.project, dest);
      if (Json* payload = row->find("payload"); payload != nullptr && payload->is_object()) {
        moveCwd(*payload, m.project, dest);
      }
      bytes += base::Marshal(base::SortKeys(std::move(*row)));
      bytes += '\n';
    }
    if (out.contains(target)) return Failf("duplicate session");
    out.emplace(std::move(target), std::move(bytes));
  }
  return out;
}

Result<Undo> InstallLogs(const std::map<std::string, std::string>& logs) {
  std::vector<std::string> made;
  for (const auto& [path, bytes] : logs) {
    auto there = base::ReadFileLimit(path, bytes.size() + 1);
    if (there) {
      if (*there == bytes) continue;
      removeAll(made);
      return Failf("destination already has a different version of this conversation");
    }
    if (Is(there.error(), ErrTooLarge)) {
      removeAll(made);
      return Failf("destination already has a different version of this conversation");
    }
    if (auto r = writeNew(path, bytes, made); !r) {
      removeAll(made);
      return Fail(r.error());
    }
  }
  return Undo([made] { removeAll(made); });
}

}  // namespace qvl::continuity
