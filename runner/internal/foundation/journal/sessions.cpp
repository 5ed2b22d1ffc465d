/*
 * Finds, summarises and reads the conversation files that Claude Code and Codex keep under the
 * home folder, one JSON object per line. Lookups and listings walk two differently shaped trees:
 * Claude's project folders one level down, and the Codex tree recursively. A summary takes a title
 * and project from the head of a file and token figures from its tail, through one descriptor, and
 * listings keep summaries in a mutex-guarded table checked by modification time and size. User
 * text passes one of two filters that drop what programs inserted, and titles and last lines are
 * then squeezed, masked and cut. A line that does not decode to a JSON object is passed over and
 * does not fail the read.
 */
#include "runner/internal/foundation/journal/sessions.hpp"

#include "runner/internal/foundation/journal/lines.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "platform/base/base64.hpp"
#include "platform/base/beneath.hpp"
#include "platform/base/fd.hpp"
#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/base/json_fields.hpp"
#include "platform/base/text.hpp"
#include "runner/internal/foundation/secretmask/secretmask.hpp"

namespace qvl::journal {

namespace {

using namespace lines;

// The live-session files are small; anything larger is not one.
constexpr size_t kMaxLiveFile = 1 << 20;
// How deep the Codex walk goes; its dated folders are three levels deep.
constexpr int kMaxWalkDepth = 16;

// Lstat reports on a link itself and not on its target, so a symlink named like a session file is
// refused, as is a path that does not exist.
bool regularFile(const std::string& path) {
  auto st = base::Lstat(path);
  return st && st->is_regular;
}

// The first "rollout-...-<id>.jsonl" under `dir`, in lexical order, without
// following links.
std::optional<std::string> walkCodex(const std::string& dir, const std::string& suffix, int depth) {
  // The root is depth 0, so folders at depth 16 are still read and deeper ones count as holding
  // nothing.
  if (depth > kMaxWalkDepth) return std::nullopt;
  auto entries = base::ReadDir(dir);
  if (!entries) return std::nullopt;
  for (const auto& e : *entries) {
    const std::string path = base::Join(dir, e.name);
    if (e.is_dir && !e.is_symlink) {
      if (auto found = walkCodex(path, suffix, depth + 1)) return found;
      continue;
    }
    // An entry still marked as a directory at this point is a link to one, since real directories
    // were handled above.
    if (e.is_dir || !base::HasPrefix(e.name, "rollout-") || !base::HasSuffix(e.name, suffix)) continue;
    if (regularFile(path)) return path;
  }
  return std::nullopt;
}

// Whether `line` holds `"key"` (with its quotes).
bool mentions(std::string_view line, std::string_view key) {
  // The quotes keep a longer key that merely contains this one from matching. The text may still
  // occur inside a value, so callers parse the line before relying on it; the search only spares
  // most lines a JSON parse.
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
    // A match here replaces an earlier one, so when a number occurs in several turns the last turn
    // with usable data wins. That is why the callers feed every line and do not stop at the first
    // hit.
    if (mentions(line, "imagePasteIds")) {
      auto turn = base::Unmarshal(line);
      if (turn && turn->is_object()) {
        const base::Json& ids = (*turn)["imagePasteIds"];
        std::optional<size_t> p;
        if (ids.is_array()) {
          for (size_t i = 0; i < ids.size(); ++i) {
            // The index is what links a number to its picture: for 7 in [3, 7] it is 1, the second
            // image block. With duplicates the last index stands.
            if (ids[i].is_integer() && ids[i].as_int() == n_) p = i;
          }
        }
        const base::Json& content = (*turn)["message"]["content"];
        if (p && content.is_array()) {
          size_t image = 0;
          for (const auto& block : content.as_array()) {
            if (block.value("type", "") != "image") continue;
            // Only image blocks advance the counter, so text blocks between pictures do not shift
            // the position.
            if (image++ != *p) continue;
            const base::Json& src = block["source"];
            if (src.value("type", "") == "base64" && !src.value("data", "").empty()) {
              found_ = Picture{.turn = turn->value("uuid", ""),
                               .media = src.value("media_type", ""),
                               .data = src.value("data", ""),
                               .pos = *p};
              // A source path kept from an earlier match belongs to another turn and must go. The
              // countdown also drops once at the end of this same call, which leaves the next 23
              // non-empty lines in which the companion may appear.
              source_.clear();
              countdown_ = 24;
              waiting_for_ = found_->turn;
            }
            break;
          }
        }
      }
    } else if (countdown_ > 0 && mentions(line, "turnCompanion")) {
      auto turn = base::Unmarshal(line);
      // The companion names the picture's turn as its parent, which keeps a companion of some
      // other turn from supplying the path.
      if (turn && turn->is_object() && turn->value("parentUuid", "") == waiting_for_) {
        const base::Json& content = (*turn)["message"]["content"];
        if (content.is_array()) {
          constexpr std::string_view kLead = "[Image: source: ";
          size_t at = 0;
          for (const auto& block : content.as_array()) {
            if (block.value("type", "") != "text") continue;
            const std::string text = block.value("text", "");
            // The lead is 16 characters, so "[Image: source: /tmp/a.png]" with its 27 yields the
            // 10 from offset 16. The length test keeps the subtraction below from wrapping.
            if (!base::HasPrefix(text, kLead) || !base::HasSuffix(text, "]") || text.size() < kLead.size() + 1) continue;
            // Source texts are counted on their own, in the same order as the image blocks, so the
            // picture's position picks its path.
            if (at++ == found_->pos) {
              source_ = text.substr(kLead.size(), text.size() - kLead.size() - 1);
              countdown_ = 0;
              waiting_for_.clear();
              return;
            }
          }
        }
      }
    }
    // Reached by every non-empty line except the one that supplied the path. When the count runs
    // out the picture is kept, only without a source.
    if (countdown_ > 0 && --countdown_ == 0) waiting_for_.clear();
  }

  // The picture found once every line was seen.
  std::optional<Attachment> Finish(size_t max_bytes) {
    // Call this once, after the last line: it moves the stored strings out.
    if (!found_) return std::nullopt;
    // Four characters of standard base64 carry three bytes, less the padding.
    const std::string& d = found_->data;
    const size_t pad = d.size() >= 2 && d[d.size() - 1] == '=' ? (d[d.size() - 2] == '=' ? 2 : 1) : 0;
    // The size is worked out from the text length so that an oversized picture is never decoded.
    // Eight characters ending in "==" give 8 / 4 * 3 - 2 = 4 bytes. The min keeps malformed short
    // data such as "==" at 0, where the unsigned subtraction would otherwise wrap to a huge
    // number.
    if (d.size() / 4 * 3 - std::min(pad, d.size() / 4 * 3) > max_bytes) {
      return Attachment{.Source = std::move(source_), .MediaType = std::move(found_->media), .Bytes = {}, .TooLarge = true};
    }
    auto bytes = base::Base64Decode(found_->data);
    // Data that is not valid base64, or decodes to nothing, counts as no picture at all, unlike
    // the oversized case, which still reports its source and type.
    if (!bytes || bytes->empty()) return std::nullopt;
    return Attachment{.Source = std::move(source_), .MediaType = std::move(found_->media), .Bytes = std::move(*bytes)};
  }

 private:
  struct Picture {
    std::string turn;
    std::string media;
    std::string data;
    // Zero-based position among the turn's image blocks, used again to choose among the
    // companion's source texts.
    size_t pos = 0;
  };
  int64_t n_;
  std::optional<Picture> found_;
  std::string source_;
  // Lines left in which a companion is still accepted; 0 means none is awaited, and waiting_for_
  // is then empty.
  int countdown_ = 0;
  std::string waiting_for_;
};

}  // namespace

// Fails only when the home folder cannot be determined. Whether the two folders exist is not
// checked here; the readers treat a folder they cannot read as empty.
Result<SessionRoots> DefaultSessionRoots() {
  auto home = base::UserHomeDir();
  if (!home) return Fail(home.error());
  return SessionRoots{.ClaudeProjects = base::Join(*home, ".claude", "projects"),
                      .CodexSessions = base::Join(*home, ".codex", "sessions")};
}

std::optional<FoundSession> FindSession(const SessionRoots& roots, std::string_view id) {
  // The id becomes part of a file name, so separators and ".." are refused to keep the joined path
  // inside the roots. An id such as "a..b" is refused too.
  if (id.empty() || id.find('/') != std::string_view::npos || id.find('\\') != std::string_view::npos ||
      id.find("..") != std::string_view::npos) {
    return std::nullopt;
  }
  const std::string file = std::string(id) + ".jsonl";
  if (!roots.ClaudeProjects.empty()) {
    // Claude folders are searched first, so an id present in both trees resolves to the Claude
    // file.
    if (auto entries = base::ReadDir(roots.ClaudeProjects)) {
      for (const auto& e : *entries) {
        if (!e.is_dir || e.is_symlink) continue;
        const std::string path = base::Join(roots.ClaudeProjects, e.name, file);
        if (regularFile(path)) return FoundSession{.Path = path, .Agent = "claude"};
      }
    }
  }
  if (!roots.CodexSessions.empty()) {
    // The leading dash makes the id begin at a dash in the file name: "b" does not match
    // "rollout-1-ab.jsonl", while "ab" does.
    if (auto path = walkCodex(roots.CodexSessions, "-" + file, 0)) {
      return FoundSession{.Path = std::move(*path), .Agent = "codex"};
    }
  }
  return std::nullopt;
}

// An unreadable folder gives no value, while a readable one without live sessions gives an empty
// map. The folder is a sibling of the projects folder: ".claude/projects" leads to
// ".claude/sessions".
std::optional<std::map<int, LiveSession>> ClaudeLiveByPID(const std::string& claude_projects) {
  const std::string dir = base::Join(base::Dir(claude_projects), "sessions");
  auto entries = base::ReadDir(dir);
  if (!entries) return std::nullopt;
  std::map<int, LiveSession> out;
  for (const auto& e : *entries) {
    // Exactly one dot is allowed, so "123.json" is read and "123.tmp.json" is not.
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
    // The pid is read again at full width because the field above was already narrowed to int.
    // Without the range check, 4294967297 would be stored as pid 1.
    const int64_t pid = v->value("pid", int64_t{0});
    // A file without a kind is accepted as interactive; any other kind is left out.
    if (s.SessionID.empty() || pid < 1 || pid > INT32_MAX || !(kind.empty() || kind == "interactive")) continue;
    out[s.PID] = std::move(s);
  }
  return out;
}

// Picture numbers start at 1. The callback always returns true, so the whole file is read, and a
// failed read gives no picture even if one had been found by then.
std::optional<Attachment> ClaudeAttachment(const std::string& file, int64_t n, size_t max_bytes) {
  if (n < 1) return std::nullopt;
  attachmentScan scan(n);
  if (!eachLine(file, kMaxAttachmentLine, [&](std::string_view line) {
        scan.Line(line);
        return true;
      })) {
    return std::nullopt;
  }
  return scan.Finish(max_bytes);
}

std::optional<Attachment> ClaudeAttachmentIn(std::string_view conversation, int64_t n, size_t max_bytes) {
  if (n < 1) return std::nullopt;
  attachmentScan scan(n);
  while (!conversation.empty()) {
    const size_t nl = conversation.find('\n');
    const std::string_view line = conversation.substr(0, nl);
    // An overlong line is skipped, not cut, and does not use up the scan's countdown.
    if (line.size() <= kMaxAttachmentLine) scan.Line(line);
    // The last line may lack its newline; the rest of the text is then removed whole, which ends
    // the loop.
    conversation.remove_prefix(nl == std::string_view::npos ? conversation.size() : nl + 1);
  }
  return scan.Finish(max_bytes);
}

}  // namespace qvl::journal

namespace qvl::journal {

namespace {

using namespace lines;

// The closing bracket is left off so that tags carrying attributes match as well.
constexpr std::string_view kWrappedMarkers[] = {
    "<system-reminder",   "<local-command-caveat", "<recommended_plugins",      "<command-name",
    "<command-message",   "<command-args",         "<local-command-stdout",     "<task-notification",
    "<user-prompt-submit-hook", "<session-start-hook", "<ide_opened_file", "<ide_selection",
    "<ide_diagnostics",   "<function_results"};

constexpr size_t kTitleRunes = 120;

std::optional<base::Json> decode(std::string_view line) {
  if (line.empty()) return std::nullopt;
  auto v = base::Unmarshal(line);
  if (!v || !v->is_object()) return std::nullopt;
  return std::move(*v);
}

// A missing or malformed stamp gives the zero time, so the summaries go on to try later lines
// until one has a usable stamp.
base::Time stamp(const base::Json& line) {
  const base::Json* t = line.find("timestamp");
  if (!t || !t->is_string()) return {};
  auto parsed = base::ParseRFC3339(t->as_string());
  return parsed ? *parsed : base::Time{};
}

// The first block of `type` in a list of content blocks whose "text" the
// wrapped-text filter keeps, filtered; empty when none is.
std::string firstKeptText(const base::Json& content, std::string_view type) {
  if (!content.is_array()) return {};
  for (const auto& block : content.as_array()) {
    if (!block.is_object() || block.value("type", "") != type) continue;
    std::string t = WrappedTextFilter(block.value("text", ""));
    if (!t.empty()) return t;
  }
  return {};
}

// The first text of a Claude Code content that the wrapped-text filter
// keeps: the string itself, or the first such "text" block.
std::string humanText(const base::Json& content) {
  if (content.is_string()) return WrappedTextFilter(content.as_string());
  return firstKeptText(content, "text");
}

std::string stripJsonl(std::string_view name) { return std::string(base::TrimSuffix(name, ".jsonl")); }

SessionInfo summarizeClaude(const std::string& path, int fd) {
  SessionInfo s;
  s.Agent = "claude";
  s.ID = stripJsonl(base::Base(path));
  s.Path = path;
  std::string fallback;
  bool titled = false;
  bool have_human = false;
  headScan(fd, [&](std::string_view raw) {
    auto line = decode(raw);
    if (!line) return true;
    // These three keep the first value that is not empty, so a later change of folder or branch
    // within the session does not show.
    if (s.Started.IsZero()) s.Started = stamp(*line);
    if (s.Project.empty()) s.Project = line->value("cwd", "");
    if (s.Branch.empty()) s.Branch = line->value("gitBranch", "");
    const std::string type = line->value("type", "");
    if (type == "ai-title") {
      const std::string t = line->value("aiTitle", "");
      if (!base::TrimSpace(t).empty()) {
        s.Title = SqueezeTitle(t);
        titled = true;
        // This ends the head scan, so whatever start, project or branch has not turned up by now
        // stays empty. The title set here takes precedence over the first human message.
        return false;
      }
    }
    if (!have_human && type == "user" && !line->value("isMeta", false) && !line->value("isSidechain", false) &&
        (*line)["message"].value("role", "") == "user") {
      std::string t = humanText((*line)["message"]["content"]);
      // Only a text that survives the filter settles the fallback; user lines holding nothing but
      // wrapped text are passed over and the search goes on.
      if (!t.empty()) {
        fallback = std::move(t);
        have_human = true;
      }
    }
    return true;
  });
  if (!titled) s.Title = SqueezeTitle(fallback);
  // The callback's result means the opposite of the one above: here true ends the scan, and false
  // asks for another line.
  tailScanFd(fd, [&](std::string_view raw) {
    auto line = decode(raw);
    if (!line) return false;
    const base::Json& msg = (*line)["message"];
    const base::Json* usage = msg.is_object() ? msg.find("usage") : nullptr;
    if (!usage || !usage->is_object()) return false;
    // Cached input is reported apart from fresh input, so the three are added to get the full
    // context: 10 fresh, 9000 read from cache and 500 written to it make 9510.
    s.Context = usage->value("input_tokens", int64_t{0}) + usage->value("cache_read_input_tokens", int64_t{0}) +
                usage->value("cache_creation_input_tokens", int64_t{0});
    s.Model = msg.value("model", "");
    return true;
  });
  return s;
}

// The first "input_text" block of a Codex content the filter keeps.
std::string codexInputText(const base::Json& content) { return firstKeptText(content, "input_text"); }

// The ID is left empty when no metadata line supplies one; SummarizeSession then falls back to the
// file name.
SessionInfo summarizeCodex(const std::string& path, int fd) {
  SessionInfo s;
  s.Agent = "codex";
  s.Path = path;
  std::string fallback;
  bool titled = false;
  headScan(fd, [&](std::string_view raw) {
    auto line = decode(raw);
    if (!line) return true;
    if (s.Started.IsZero()) s.Started = stamp(*line);
    const std::string type = line->value("type", "");
    const base::Json& p = (*line)["payload"];
    const std::string ptype = p.value("type", "");
    if (type == "session_meta") {
      if (std::string id = p.value("session_id", ""); !id.empty()) {
        s.ID = std::move(id);
      } else if (std::string id2 = p.value("id", ""); !id2.empty()) {
        s.ID = std::move(id2);
      }
      // The metadata's folder overrides one picked up from an earlier payload, whereas the general
      // rule further down only fills an empty project.
      if (std::string cwd = p.value("cwd", ""); !cwd.empty()) s.Project = std::move(cwd);
      if (const base::Json* git = p.is_object() ? p.find("git") : nullptr; git && git->is_object()) {
        s.Branch = git->value("branch", "");
      }
    } else if (type == "event_msg" && ptype == "user_message") {
      std::string t = WrappedTextFilter(p.value("message", ""));
      if (!t.empty()) {
        s.Title = SqueezeTitle(t);
        titled = true;
        // A user_message event is preferred over a user response item, which serves only as the
        // fallback title, so the scan can stop here.
        return false;
      }
    } else if (type == "response_item" && ptype == "message" && p.value("role", "") == "user" && fallback.empty()) {
      fallback = codexInputText(p["content"]);
    }
    if (s.Project.empty()) s.Project = p.value("cwd", "");
    return true;
  });
  if (!titled) s.Title = SqueezeTitle(fallback);
  tailScanFd(fd, [&](std::string_view raw) {
    auto line = decode(raw);
    if (!line) return false;
    const base::Json& p = (*line)["payload"];
    if (p.value("type", "") != "token_count") return false;
    const base::Json* info = p.is_object() ? p.find("info") : nullptr;
    // A token_count without details is no use, so the scan moves on to another one.
    if (!info || info->is_null()) return false;
    s.Window = info->value("model_context_window", int64_t{0});
    if (const base::Json* last = info->find("last_token_usage"); last && last->is_object()) {
      // Taken from the last request's usage, not a running total. If that part is missing, the
      // context stays 0 but the window is still kept.
      s.Context = last->value("input_tokens", int64_t{0});
    }
    return true;
  });
  return s;
}

struct cacheEntry {
  base::Time mtime;
  int64_t size = 0;
  SessionInfo info;
};

// Guards the summary table. It is not held while a file is being read, so one slow summary does
// not block other callers.
std::mutex g_cache_mu;
std::unordered_map<std::string, cacheEntry>& cache() {
  // Allocated once and never freed, so the table stays usable while other static objects are being
  // destroyed at exit.
  static auto* table = new std::unordered_map<std::string, cacheEntry>();
  return *table;
}
// Counts summaries actually attempted, including those whose file could not be opened. Cache hits
// do not add to it.
std::atomic<uint64_t> g_built{0};

// The caller passes the file status it has just taken, and a hit needs both time and size to
// match. Two threads that miss together may both build the summary; the later store wins.
SessionInfo cachedSummary(const std::string& path, std::string_view agent, const base::FileInfo& st) {
  {
    std::lock_guard lock(g_cache_mu);
    auto it = cache().find(path);
    if (it != cache().end() && it->second.mtime == st.mtime && it->second.size == st.size) return it->second.info;
  }
  SessionInfo info = SummarizeSession(path, agent);
  // Keeps the activity time equal to the time stored with the entry. If the file grew while it was
  // being read, the entry holds the older status and the next listing builds it afresh.
  info.LastActivity = st.mtime;
  std::lock_guard lock(g_cache_mu);
  // A full table is emptied outright instead of evicting single entries, which bounds memory at
  // the cost of rebuilding summaries later.
  if (cache().size() >= kSummaryCacheMax) cache().clear();
  cache()[path] = cacheEntry{.mtime = st.mtime, .size = st.size, .info = info};
  return info;
}

// Visits the same files as walkCodex but appends a summary of each one instead of stopping at a
// match. Unreadable folders are skipped, keeping what was gathered so far.
void listCodex(const std::string& dir, int depth, std::vector<SessionInfo>& out) {
  if (depth > kMaxWalkDepth) return;
  auto entries = base::ReadDir(dir);
  if (!entries) return;
  for (const auto& e : *entries) {
    const std::string path = base::Join(dir, e.name);
    if (e.is_dir && !e.is_symlink) {
      listCodex(path, depth + 1, out);
      continue;
    }
    if (e.is_dir || e.is_symlink || !base::HasPrefix(e.name, "rollout-") || !base::HasSuffix(e.name, ".jsonl")) continue;
    auto st = base::Lstat(path);
    if (!st || !st->is_regular) continue;
    out.push_back(cachedSummary(path, "codex", *st));
  }
}


// Used for listing what was said, apart from the wrapped-text markers used for titles: this set
// also drops interruption notices and caveats.
constexpr std::string_view kSaidMarkers[] = {"<system-reminder>", "<command-name>", "<command-message>",
                                             "<local-command", "<user-prompt-submit-hook>", "<task-notification>",
                                             "[Request interrupted", "Caveat:", "# AGENTS.md"};

// What the person typed, without the programs' own insertions and without
// a text that opens with a one-word markup tag.
std::string humanFilter(std::string_view raw) {
  std::string t = base::TrimSpace(raw);
  if (t.empty()) return t;
  for (std::string_view m : kSaidMarkers) {
    if (base::HasPrefix(t, m)) return {};
  }
  if (t[0] == '<') {
    // "<task>do it" is dropped because its bracket closes at index 5 with no space before it. "<a
    // href=x>" has a space and is kept, as is text whose first ">" lies beyond index 39.
    const size_t gt = t.find('>');
    if (gt != std::string::npos && gt >= 1 && gt <= 39 && t.substr(0, gt).find(' ') == std::string::npos) return {};
  }
  return t;
}

// Joins every kept text block with newlines, where humanText settles for the first one.
std::string saidText(const base::Json& content) {
  if (content.is_string()) return humanFilter(content.as_string());
  if (!content.is_array()) return {};
  std::string out;
  for (const auto& b : content.as_array()) {
    if (!b.is_object() || b.value("type", "") != "text") continue;
    std::string t = humanFilter(b.value("text", ""));
    if (t.empty()) continue;
    if (!out.empty()) out += "\n";
    out += t;
  }
  return out;
}

// A line whose time stamp is absent or valid, with that time.
std::optional<std::pair<base::Json, base::Time>> saidLine(std::string_view raw) {
  auto line = decode(raw);
  if (!line) return std::nullopt;
  base::Time at;
  if (const base::Json* ts = line->find("timestamp")) {
    // Unlike stamp, a time that is present but malformed rejects the whole line; only an absent
    // one is let through, with the zero time.
    if (!ts->is_string()) return std::nullopt;
    auto parsed = base::ParseRFC3339(ts->as_string());
    if (!parsed) return std::nullopt;
    at = *parsed;
  }
  return std::make_pair(std::move(*line), at);
}

// The agent's own text is trimmed but not run through the wrapped-text filter, which applies to
// user text.
std::string agentText(const base::Json& content) {
  if (content.is_string()) return base::TrimSpace(content.as_string());
  if (!content.is_array()) return {};
  for (const auto& b : content.as_array()) {
    if (!b.is_object() || b.value("type", "") != "text") continue;
    std::string t = base::TrimSpace(b.value("text", ""));
    if (!t.empty()) return t;
  }
  return {};
}

std::string lastSaidClaude(const base::Json& line) {
  if (line.value("isMeta", false)) return {};
  const std::string type = line.value("type", "");
  if (type == "user") return humanText(line["message"]["content"]);
  if (type == "assistant") return agentText(line["message"]["content"]);
  return {};
}

std::string lastSaidCodex(const base::Json& line) {
  const std::string type = line.value("type", "");
  const base::Json& p = line["payload"];
  if (!p.is_object()) return {};
  const std::string ptype = p.value("type", "");
  if (type == "event_msg" && ptype == "agent_message") return base::TrimSpace(p.value("message", ""));
  if (type == "event_msg" && ptype == "user_message") return WrappedTextFilter(p.value("message", ""));
  if (type == "response_item" && ptype == "message" && p["content"].is_array()) {
    for (const auto& b : p["content"].as_array()) {
      if (!b.is_object()) continue;
      const std::string bt = b.value("type", "");
      // Stays empty for block types other than these two, so the loop goes on to the next block.
      std::string t;
      if (bt == "input_text") t = WrappedTextFilter(b.value("text", ""));
      if (bt == "output_text") t = base::TrimSpace(b.value("text", ""));
      if (!t.empty()) return t;
    }
  }
  return {};
}

}  // namespace

std::string WrappedTextFilter(std::string_view text) { return std::string(WrappedTextView(text)); }

// The result points into the caller's text, which must outlive it; WrappedTextFilter returns a
// copy instead. Markers count only at the start, so a tag mentioned later in a message does not
// drop it.
std::string_view WrappedTextView(std::string_view text) {
  const std::string_view t = base::TrimSpaceView(text);
  if (t.empty() || base::HasPrefix(t, "# AGENTS.md")) return {};
  for (std::string_view m : kWrappedMarkers) {
    // Comparing the first character rejects most text before the full prefix test. Indexing is
    // valid because empty text has already returned.
    if (t[0] == m[0] && base::HasPrefix(t, m)) return {};
  }
  return t;
}

std::string SqueezeTitle(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Remembers a pending gap, written only once another visible character follows. Runs therefore
  // collapse and the ends are trimmed: "  a \n b " becomes "a b".
  bool space = false;
  size_t at = 0;
  while (at < text.size()) {
    auto [r, n] = base::DecodeRune(text.substr(at));
    // Guarantees progress should the decoder report a zero length; otherwise the loop would never
    // end.
    if (n == 0) n = 1;
    if (base::IsSpace(r)) {
      space = true;
    } else {
      if (space && !out.empty()) out.push_back(' ');
      space = false;
      out.append(text.substr(at, n));
    }
    at += n;
  }
  // Masked whole before the cut: a token pasted into the first words that
  // runs past it would leave a head too short for the mask to know it.
  out = secretmask::Mask(out).text;
  // The limit counts runes, not bytes, so multi-byte characters are not split. A cut title has 120
  // runes plus the ellipsis.
  if (base::RuneCount(out) > kTitleRunes) return std::string(base::TruncateRunes(out, kTitleRunes)) + "…";
  return out;
}

namespace {

// A session's members around its start, which is left out when unknown.
constexpr auto kSessionHead = base::JsonFields(
    base::Key("agent", &SessionInfo::Agent), base::Key("id", &SessionInfo::ID), base::Key("title", &SessionInfo::Title),
    base::OmitEmpty("project", &SessionInfo::Project), base::OmitEmpty("branch", &SessionInfo::Branch),
    base::Key("lastActivity", &SessionInfo::LastActivity));
constexpr auto kSessionTail =
    base::JsonFields(base::Key("path", &SessionInfo::Path), base::OmitEmpty("context", &SessionInfo::Context),
                     base::OmitEmpty("window", &SessionInfo::Window), base::OmitEmpty("model", &SessionInfo::Model));

}  // namespace

base::Json SessionJSON(const SessionInfo& s) {
  base::Json j = base::EncodeFields(s, kSessionHead);
  if (!s.Started.IsZero()) j["started"] = base::FormatRFC3339Nano(s.Started);
  base::AppendFields(j, s, kSessionTail);
  return j;
}

// Always returns a summary: a file that cannot be opened still yields its agent, path, name-based
// ID and, if available, activity time. Any agent other than "codex" is read as Claude.
SessionInfo SummarizeSession(const std::string& path, std::string_view agent) {
  g_built.fetch_add(1, std::memory_order_relaxed);
  auto fd = openConversation(path);
  if (!fd) {
    SessionInfo s;
    s.Agent = agent == "codex" ? "codex" : "claude";
    s.ID = stripJsonl(base::Base(path));
    s.Path = path;
    if (auto st = base::Lstat(path)) s.LastActivity = st->mtime;
    return s;
  }
  SessionInfo s = agent == "codex" ? summarizeCodex(path, fd->get()) : summarizeClaude(path, fd->get());
  if (s.ID.empty()) s.ID = stripJsonl(base::Base(path));
  struct stat st{};
  // Asking the open descriptor gives the time of the file that was actually read, even if the path
  // has since been replaced.
  if (::fstat(fd->get(), &st) == 0) s.LastActivity = base::Time::FromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  return s;
}

uint64_t SummariesBuilt() { return g_built.load(std::memory_order_relaxed); }

std::vector<SessionInfo> ListSessions(const SessionRoots& roots, std::string_view project, int limit) {
  std::vector<SessionInfo> all;
  if (!roots.ClaudeProjects.empty()) {
    if (auto dirs = base::ReadDir(roots.ClaudeProjects)) {
      for (const auto& d : *dirs) {
        if (!d.is_dir || d.is_symlink) continue;
        const std::string dir = base::Join(roots.ClaudeProjects, d.name);
        auto files = base::ReadDir(dir);
        if (!files) continue;
        for (const auto& f : *files) {
          if (f.is_dir || f.is_symlink || !base::HasSuffix(f.name, ".jsonl")) continue;
          const std::string path = base::Join(dir, f.name);
          auto st = base::Lstat(path);
          if (!st || !st->is_regular) continue;
          all.push_back(cachedSummary(path, "claude", *st));
        }
      }
    }
  }
  if (!roots.CodexSessions.empty()) listCodex(roots.CodexSessions, 0, all);
  // The project is known only from a file's contents, so filtering has to wait until the summaries
  // exist. The match is exact.
  if (!project.empty()) std::erase_if(all, [&](const SessionInfo& s) { return s.Project != project; });
  std::sort(all.begin(), all.end(), [](const SessionInfo& a, const SessionInfo& b) {
    if (a.LastActivity != b.LastActivity) return a.LastActivity > b.LastActivity;
    // Equal times are ordered by path, so the order, and with it the cut below, does not depend on
    // how the folders were read.
    return a.Path < b.Path;
  });
  // A limit below 1 means the default of 50, not an empty list.
  const size_t cap = limit < 1 ? 50 : static_cast<size_t>(limit);
  if (all.size() > cap) all.resize(cap);
  return all;
}

// Builds a full summary for this one field, without consulting the cache or adding to the count in
// SummariesBuilt.
std::string SessionProject(const std::string& path, std::string_view agent) {
  auto fd = openConversation(path);
  if (!fd) return {};
  return agent == "codex" ? summarizeCodex(path, fd->get()).Project : summarizeClaude(path, fd->get()).Project;
}

bool ClaudeSessionLive(const SessionRoots& roots, std::string_view id,
                       const std::function<bool(int, const std::string&)>& alive) {
  auto live = ClaudeLiveByPID(roots.ClaudeProjects);
  if (!live) return false;
  for (const auto& [pid, s] : *live) {
    // The recorded start is passed along with the pid, which lets the callback tell the original
    // process from a later one that reuses the number. Without a callback no session counts as
    // live.
    if (s.SessionID == id && alive && alive(pid, s.ProcStart)) return true;
  }
  return false;
}

base::Json SaidJSON(const Said& s) {
  return base::Json::object({{"at", base::FormatRFC3339Nano(s.At)}, {"text", s.Text}});
}

// Any count outside 1 to 500 becomes 500, so 0 and 600 both ask for the maximum. A failed read is
// an error, while a file with nothing said gives an empty list.
Result<std::vector<Said>> SessionSaid(const std::string& path, int count) {
  if (count < 1 || count > 500) count = 500;
  // Only the last `count` are kept while the file streams past.
  std::deque<Said> kept;
  auto read = eachLine(path, kMaxSaidLine, [&](std::string_view raw) {
    auto parsed = saidLine(raw);
    if (!parsed) return true;
    const base::Json& line = parsed->first;
    const std::string type = line.value("type", "");
    std::string text;
    if (type == "user" && !line.value("isMeta", false) && !line.value("isSidechain", false) &&
        line["message"].value("role", "") == "user") {
      text = saidText(line["message"]["content"]);
    }
    // The agent is not passed in, so both layouts are tried on each line: Claude's user turn
    // first, then the Codex event.
    if (text.empty() && type == "event_msg" && line["payload"].value("type", "") == "user_message") {
      text = humanFilter(line["payload"].value("message", ""));
    }
    if (text.empty()) return true;
    kept.push_back(Said{.At = parsed->second, .Text = std::move(text)});
    if (kept.size() > static_cast<size_t>(count)) kept.pop_front();
    return true;
  });
  if (!read) return Fail(read.error());
  return std::vector<Said>(std::make_move_iterator(kept.begin()), std::make_move_iterator(kept.end()));
}

std::string LastLine(const std::string& path, std::string_view agent) {
  auto fd = openConversation(path);
  if (!fd) return {};
  std::string found;
  tailScanFd(fd->get(), [&](std::string_view raw) {
    auto line = decode(raw);
    if (!line) return false;
    if (agent == "codex") {
      found = lastSaidCodex(*line);
    } else {
      found = lastSaidClaude(*line);
      // With an agent that is neither name, both layouts are tried, Claude's first. An empty
      // result keeps the scan going.
      if (found.empty() && agent != "claude") found = lastSaidCodex(*line);
    }
    return !found.empty();
  });
  // The line gets the same squeezing, masking and 120-rune cut as a title, so it is not the full
  // message. If nothing was found, the result is empty.
  return SqueezeTitle(found);
}

}  // namespace qvl::journal
