/*
 * Locates the conversation files of Claude Code and Codex by id, lists live Claude Code sessions
 * by process id, and pulls one pasted picture out of a conversation. Both picture readers pass
 * lines in file order to an attachmentScan, which keeps the latest match together with the state
 * that ties it to its source path, and then call Finish once. They differ in where the lines come
 * from: eachLine streams a file, while the in-memory reader slices a view.
 */
#include "runner/internal/memory/journal/sessions.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/base/base64.hpp"
#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/base/text.hpp"

namespace qvl::journal {

namespace {

// The live-session files are small; anything larger is not one.
constexpr size_t kMaxLiveFile = 1 << 20;
// How deep the Codex walk goes; its dated folders are three levels deep.
constexpr int kMaxWalkDepth = 16;

// Lstat looks at the entry itself, so a link to a regular file gives false, as does a path that
// cannot be examined.
bool regularFile(const std::string& path) {
  auto st = base::Lstat(path);
  return st && st->is_regular;
}

// The first "rollout-...-<id>.jsonl" under `dir`, in lexical order, without
// following links.
std::optional<std::string> walkCodex(const std::string& dir, const std::string& suffix, int depth) {
  // The root is depth 0, so folders down to depth 16 are read. Too deep and unreadable both end as
  // not found, and the caller's loop goes on to its next entry.
  if (depth > kMaxWalkDepth) return std::nullopt;
  auto entries = base::ReadDir(dir);
  if (!entries) return std::nullopt;
  for (const auto& e : *entries) {
    const std::string path = base::Join(dir, e.name);
    if (e.is_dir && !e.is_symlink) {
      if (auto found = walkCodex(path, suffix, depth + 1)) return found;
      continue;
    }
    // An entry that is both a folder and a link falls through the branch above and is dropped
    // here.
    if (e.is_dir || !base::HasPrefix(e.name, "rollout-") || !base::HasSuffix(e.name, suffix)) continue;
    if (regularFile(path)) return path;
  }
  return std::nullopt;
}

// Reads a file line by line through a 1 MiB buffer; lines longer than
// `max_line` are passed over whole. The last line counts without its line
// feed. `visit` returns false to stop. A link in the file's place is not
// followed, even one put there after the file was found.
template <class Visit>
bool eachLine(const std::string& path, size_t max_line, Visit visit) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  std::vector<char> buf(size_t{1} << 20);
  std::string line;
  bool skipping = false;
  bool more = true;
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    size_t at = 0;
    const size_t got = static_cast<size_t>(n);
    while (at < got && more) {
      const char* nl = static_cast<const char*>(std::memchr(buf.data() + at, '\n', got - at));
      const size_t end = nl ? static_cast<size_t>(nl - buf.data()) : got;
      if (!skipping) {
        // `line` may already hold the start of this line from an earlier read, so both parts
        // count. With max_line 10, 8 bytes kept and 3 more make 11: the line is dropped, and its
        // remaining bytes are ignored up to the line feed.
        if (line.size() + (end - at) > max_line) {
          skipping = true;
          line.clear();
          // clear() alone keeps the capacity, which can be close to max_line.
          line.shrink_to_fit();
        } else {
          line.append(buf.data() + at, end - at);
        }
      }
      // The line goes on in the next read; `line` and `skipping` carry its state over.
      if (!nl) {
        at = got;
        break;
      }
      if (!skipping) more = visit(std::string_view(line));
      line.clear();
      skipping = false;
      at = end + 1;
    }
    if (!more) break;
  }
  // A file that ends in a line feed leaves `line` empty here, so no extra line is visited.
  if (more && !skipping && !line.empty()) visit(std::string_view(line));
  ::close(fd);
  return true;
}

// Whether `line` holds `"key"` (with its quotes).
bool mentions(std::string_view line, std::string_view key) {
  std::string quoted = "\"" + std::string(key) + "\"";
  return line.find(quoted) != std::string_view::npos;
}

// Finds picture number `n` in a conversation read one line at a time.
class attachmentScan {
 public:
  explicit attachmentScan(int64_t n) : n_(n) {}

  // Takes the next line.
  void Line(std::string_view line) {
    if (line.empty()) return;
    // The text search spares most lines a JSON parse. It can also match a value, so the parsed
    // object is what decides.
    if (mentions(line, "imagePasteIds")) {
      auto turn = base::Unmarshal(line);
      if (turn && turn->is_object()) {
        const base::Json& ids = (*turn)["imagePasteIds"];
        std::optional<size_t> p;
        if (ids.is_array()) {
          for (size_t i = 0; i < ids.size(); ++i) {
            // There is no break, so a number listed twice takes its last position. With n_ 2 and
            // ids [1, 2], p is 1: the second image block.
            if (ids[i].is_integer() && ids[i].as_int() == n_) p = i;
          }
        }
        const base::Json& content = (*turn)["message"]["content"];
        if (p && content.is_array()) {
          size_t image = 0;
          for (const auto& block : content.as_array()) {
            if (block.value("type", "") != "image") continue;
            if (image++ != *p) continue;
            const base::Json& src = block["source"];
            // A match without inline base64 data leaves an earlier find in place; one with data
            // replaces it.
            if (src.value("type", "") == "base64" && !src.value("data", "").empty()) {
              found_ = Picture{.turn = turn->value("uuid", ""),
                               .media = src.value("media_type", ""),
                               .data = src.value("data", ""),
                               .pos = *p};
              // Any path held here belongs to the picture just replaced.
              source_.clear();
              // The decrement at the end of this same call leaves 23 for the lines that follow.
              // Blank lines return before the count, so they do not use it up.
              countdown_ = 24;
              waiting_for_ = found_->turn;
            }
            break;
          }
        }
      }
    } else if (countdown_ > 0 && mentions(line, "turnCompanion")) {
      auto turn = base::Unmarshal(line);
      // A companion of another turn is ignored but still uses up one line of the count.
      if (turn && turn->is_object() && turn->value("parentUuid", "") == waiting_for_) {
        const base::Json& content = (*turn)["message"]["content"];
        if (content.is_array()) {
          constexpr std::string_view kLead = "[Image: source: ";
          size_t at = 0;
          for (const auto& block : content.as_array()) {
            if (block.value("type", "") != "text") continue;
            const std::string text = block.value("text", "");
            if (!base::HasPrefix(text, kLead) || !base::HasSuffix(text, "]") || text.size() < kLead.size() + 1) continue;
            // Only blocks shaped like a source note advance `at`, so the second image takes the
            // second note even with other text in between.
            if (at++ == found_->pos) {
              // "[Image: source: /tmp/a.png]" has 27 characters and the lead 16, so this takes the
              // 10 characters "/tmp/a.png".
              source_ = text.substr(kLead.size(), text.size() - kLead.size() - 1);
              countdown_ = 0;
              waiting_for_.clear();
              return;
            }
          }
        }
      }
    }
    // When the count runs out the picture stays found, with an empty source.
    if (countdown_ > 0 && --countdown_ == 0) waiting_for_.clear();
  }

  // The picture found once every line was seen.
  std::optional<Attachment> Finish(size_t max_bytes) {
    if (!found_) return std::nullopt;
    // Four characters of standard base64 carry three bytes, less the padding.
    const std::string& d = found_->data;
    // "QUI=" has one pad character: 4 / 4 * 3 - 1 is 2 bytes.
    const size_t pad = d.size() >= 2 && d[d.size() - 1] == '=' ? (d[d.size() - 2] == '=' ? 2 : 1) : 0;
    // min keeps the unsigned subtraction from wrapping on data under four characters: "==" gives 0
    // - 0. Testing before decoding means an oversized picture costs no decode, and its data is not
    // validated.
    if (d.size() / 4 * 3 - std::min(pad, d.size() / 4 * 3) > max_bytes) {
      return Attachment{.Source = std::move(source_), .MediaType = std::move(found_->media), .Bytes = {}, .TooLarge = true};
    }
    auto bytes = base::Base64Decode(found_->data);
    if (!bytes || bytes->empty()) return std::nullopt;
    // The strings are moved out of the scan, so Finish can be called once.
    return Attachment{.Source = std::move(source_), .MediaType = std::move(found_->media), .Bytes = std::move(*bytes)};
  }

 private:
  struct Picture {
    std::string turn;
    std::string media;
    std::string data;
    size_t pos = 0;
  };
  int64_t n_;
  std::optional<Picture> found_;
  std::string source_;
  // Lines left in which a companion is accepted. Above 0 it implies that found_ is set, which Line
  // relies on when it reads found_->pos.
  int countdown_ = 0;
  std::string waiting_for_;
};

}  // namespace

Result<SessionRoots> DefaultSessionRoots() {
  auto home = base::UserHomeDir();
  if (!home) return Fail(home.error());
  return SessionRoots{.ClaudeProjects = base::Join(*home, ".claude", "projects"),
                      .CodexSessions = base::Join(*home, ".codex", "sessions")};
}

std::optional<FoundSession> FindSession(const SessionRoots& roots, std::string_view id) {
  // The id becomes part of a file name, so separators and ".." are refused before a path is built
  // from it.
  if (id.empty() || id.find('/') != std::string_view::npos || id.find('\\') != std::string_view::npos ||
      id.find("..") != std::string_view::npos) {
    return std::nullopt;
  }
  const std::string file = std::string(id) + ".jsonl";
  if (!roots.ClaudeProjects.empty()) {
    if (auto entries = base::ReadDir(roots.ClaudeProjects)) {
      for (const auto& e : *entries) {
        if (!e.is_dir || e.is_symlink) continue;
        const std::string path = base::Join(roots.ClaudeProjects, e.name, file);
        if (regularFile(path)) return FoundSession{.Path = path, .Agent = "claude"};
      }
    }
  }
  if (!roots.CodexSessions.empty()) {
    // The dash makes the id start right after a dash: "34" does not match "rollout-1234.jsonl".
    if (auto path = walkCodex(roots.CodexSessions, "-" + file, 0)) {
      return FoundSession{.Path = std::move(*path), .Agent = "codex"};
    }
  }
  return std::nullopt;
}

std::optional<std::map<int, LiveSession>> ClaudeLiveByPID(const std::string& claude_projects) {
  const std::string dir = base::Join(base::Dir(claude_projects), "sessions");
  auto entries = base::ReadDir(dir);
  if (!entries) return std::nullopt;
  std::map<int, LiveSession> out;
  for (const auto& e : *entries) {
    if (e.is_dir || !base::HasSuffix(e.name, ".json") || std::count(e.name.begin(), e.name.end(), '.') != 1) continue;
    const std::string path = base::Join(dir, e.name);
    if (!regularFile(path)) continue;
    auto text = base::ReadFileLimit(path, kMaxLiveFile);
    if (!text) continue;
    auto v = base::Unmarshal(*text);
    if (!v || !v->is_object()) continue;
    LiveSession s{.PID = static_cast<int>(v->value("pid", int64_t{0})),
                  .SessionID = v->value("sessionId", ""),
                  .Cwd = v->value("cwd", ""),
                  .ProcStart = v->value("procStart", "")};
    const std::string kind = v->value("kind", "");
    const int64_t pid = v->value("pid", int64_t{0});
    // The range is tested on the 64-bit value, not on the narrowed s.PID: 4294967297 would narrow
    // to 1 and pass as a real process id.
    if (s.SessionID.empty() || pid < 1 || pid > INT32_MAX || !(kind.empty() || kind == "interactive")) continue;
    // When two files name the same pid, the one listed later wins.
    out[s.PID] = std::move(s);
  }
  return out;
}

std::optional<Attachment> ClaudeAttachment(const std::string& file, int64_t n, size_t max_bytes) {
  if (n < 1) return std::nullopt;
  attachmentScan scan(n);
  // The visitor does not stop early, because a later turn can still replace the picture.
  if (!eachLine(file, kMaxAttachmentLine, [&](std::string_view line) {
        scan.Line(line);
        return true;
      })) return std::nullopt;
  return scan.Finish(max_bytes);
}

std::optional<Attachment> ClaudeAttachmentIn(std::string_view conversation, int64_t n, size_t max_bytes) {
  if (n < 1) return std::nullopt;
  attachmentScan scan(n);
  while (!conversation.empty()) {
    const size_t nl = conversation.find('\n');
    const std::string_view line = conversation.substr(0, nl);
    // A line of exactly the limit is still read, as in eachLine.
    if (line.size() <= kMaxAttachmentLine) scan.Line(line);
    conversation.remove_prefix(nl == std::string_view::npos ? conversation.size() : nl + 1);
  }
  return scan.Finish(max_bytes);
}

}  // namespace qvl::journal
