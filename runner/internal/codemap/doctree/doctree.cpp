#include "runner/internal/codemap/doctree/doctree.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <cerrno>
#include <optional>

#include "platform/base/beneath.hpp"
#include "platform/base/fd.hpp"
#include "platform/base/regex.hpp"
#include "platform/base/text.hpp"
#include "runner/internal/git/gitops/search.hpp"
#include "runner/internal/git/gitrun/gitrun.hpp"

namespace qvl::doctree {

namespace {

using namespace std::chrono_literals;

// The only part of the product's own folder that reads as documents.
constexpr std::string_view kReadable[] = {".quorvel/decisions"};
constexpr size_t kClipMax = 200;
constexpr size_t kHitMax = 200;
// The walk reads no document larger than this.
constexpr int64_t kFileMax = 1 << 20;
// Folders deeper than this are not entered: no tree of a person's is, and
// the walk's own stack stays small.
constexpr int kDepthMax = 128;

// A path git printed: under the folder, through no dotted or skipped
// folder below it, and a document.
bool pathAllowed(std::string_view path, std::string_view folder) {
  if (!folder.empty()) {
    if (!path.starts_with(folder) || path.size() <= folder.size() || path[folder.size()] != '/') return false;
    path.remove_prefix(folder.size() + 1);
  }
  // Every component but the last is a folder; read in place, since a
  // search over a large tree meets many paths.
  for (size_t slash = path.find('/'), from = 0; slash != std::string_view::npos;
       from = slash + 1, slash = path.find('/', from)) {
    if (SkippedFolder(path.substr(from, slash - from))) return false;
  }
  return !ExtOf(path).empty();
}

// `pathAllowed` for each line git prints, judged once per file: git's
// output holds a file's lines together, so the last verdict answers every
// line until the path changes.
class PathJudge {
 public:
  explicit PathJudge(std::string_view folder) : folder_(folder) {}
  bool Allowed(std::string_view path) {
    if (!judged_ || path != last_) {
      last_.assign(path);
      allowed_ = pathAllowed(path, folder_);
      judged_ = true;
    }
    return allowed_;
  }

 private:
  std::string_view folder_;
  std::string last_;
  bool judged_ = false;
  bool allowed_ = false;
};

// Whether the first bytes of `s` end inside a UTF-8 sequence.
bool endsMidCharacter(std::string_view s) {
  size_t i = s.size();
  size_t cont = 0;
  while (i > 0 && (static_cast<unsigned char>(s[i - 1]) & 0xC0) == 0x80 && cont < 4) {
    --i;
    ++cont;
  }
  if (i == 0) return cont > 0;
  const auto lead = static_cast<unsigned char>(s[i - 1]);
  size_t need = 0;
  if (lead >= 0xF0) {
    need = 3;
  } else if (lead >= 0xE0) {
    need = 2;
  } else if (lead >= 0xC0) {
    need = 1;
  } else {
    return cont > 0;
  }
  return cont < need;
}

}  // namespace

bool SkippedFolder(std::string_view name) {
  if (name.starts_with('.')) return true;
  for (auto s : kSkippedFolders) {
    if (s == name) return true;
  }
  return false;
}

std::string ExtOf(std::string_view name) {
  const std::string lower = base::ToLower(name);
  for (auto ext : kDocExtensions) {
    if (lower.size() >= ext.size() && std::string_view(lower).ends_with(ext)) {
      return std::string(name.substr(name.size() - ext.size()));
    }
  }
  return "";
}

Result<std::string> ReadDir(std::string_view folder_in) {
  const std::string folder = base::TrimSpace(folder_in);
  if (folder.starts_with('/')) {
    return Fail(Error(folder + " is an absolute path: documents are addressed relative to the working copy"));
  }
  std::vector<std::string> kept;
  for (const auto& part : base::Split(folder, "/")) {
    if (part.empty() || part == ".") continue;
    if (part == "..") return Fail(Error(folder + " is outside this working copy"));
    kept.push_back(part);
  }
  const std::string cleaned = base::Join(kept, "/");
  for (const auto& part : kept) {
    const std::string lower = base::ToLower(part);
    if (lower == ".git") return Fail(Error(".git is the repository's own history, not a document"));
    if (lower == ".agent-hub") return Fail(Error(".agent-hub is the room where sessions announce their work, not a document"));
    if (lower.starts_with(".env") || lower == ".npmrc") return Fail(Error(part + " holds credentials and is never read"));
    if (lower == ".quorvel") {
      bool readable = false;
      for (auto r : kReadable) {
        if (cleaned == r || (cleaned.size() > r.size() && cleaned.starts_with(r) && cleaned[r.size()] == '/')) {
          readable = true;
        }
      }
      if (!readable) {
        std::vector<std::string> names(std::begin(kReadable), std::end(kReadable));
        return Fail(Error(".quorvel holds Quorvel's own records. Only " + base::Join(names, ", ") +
                          " is readable as documents"));
      }
    }
  }
  return cleaned;
}

base::Json ToJSON(const Hit& h) {
  base::Json j = base::Json::object();
  j["path"] = h.Path;
  j["line"] = h.Line;
  j["text"] = h.Text;
  return j;
}

std::string clip(std::string_view line) {
  std::string t = base::TrimSpace(line);
  if (t.size() <= kClipMax) return t;
  t.resize(kClipMax);
  while (!t.empty() && endsMidCharacter(t)) t.pop_back();
  return t + "...";
}

namespace {

// The git road: git's grep over tracked and untracked files that git does
// not ignore, binary files passed over. Sets `started` false when git
// could not be run at all.
Result<Found> gitGrep(const Context& ctx, std::string_view root, std::string_view folder, std::string_view query,
                      bool regex, bool case_sensitive, size_t limit, bool& started) {
  started = true;
  // No column either (grep.column): each line's text follows its number.
  std::vector<std::string> args = {"grep", "-n", "-I", "--untracked", "--no-color", "--no-column", "--null"};
  args.emplace_back(regex ? "-E" : "-F");
  if (!case_sensitive) args.emplace_back("-i");
  // The runner's git reads every pathspec literally, so the folder narrows
  // the search and the extensions are checked on what git prints.
  args.insert(args.end(), {"-e", std::string(query), "--", folder.empty() ? "." : std::string(folder)});
  Found found;
  PathJudge judge(folder);
  gitops::GrepLineReader reader(
      [&](std::string_view path, int64_t line, std::string_view text, bool) {
        if (found.hits.size() >= limit) {
          found.truncated = true;
          return false;
        }
        found.hits.push_back(Hit{.Path = std::string(path), .Line = line, .Text = clip(text)});
        return true;
      },
      [&](std::string_view path) { return judge.Allowed(path); });
  gitrun::Exec e = gitrun::gitExecStream(ctx, root, 30s, {}, args,
                                         [&](std::string_view chunk) { return reader.Feed(chunk); });
  if (e.exit_code == 1 && !e.ok()) return Found{};
  if (!e.ok()) {
    if (ctx.Done()) return Fail(std::move(*e.error));
    if (e.exit_code == -1 && !Is(*e.error, gitrun::ErrExitStatus)) {
      started = false;
      return Fail(std::move(*e.error));
    }
    std::string why = base::TrimSpace(e.err);
    if (why.empty()) why = e.error->Message();
    return Fail(Error("git grep refused the query: " + why));
  }
  (void)reader.Finish();
  return found;
}

// Finds the lower-cased ASCII `needle` in `hay` from `from` on, ASCII
// letters in either case: the needle's first byte in either case is found
// by memchr (each of the two scans kept until it is passed), the rest
// compared folded.
size_t foldFind(std::string_view hay, std::string_view needle, size_t from) {
  if (needle.empty()) return from <= hay.size() ? from : std::string_view::npos;
  const char lo = needle[0];
  const char up = lo >= 'a' && lo <= 'z' ? static_cast<char>(lo - 32) : lo;
  const char* base = hay.data();
  auto next = [&](char c, size_t at) -> size_t {
    if (at >= hay.size()) return std::string_view::npos;
    const void* p = std::memchr(base + at, c, hay.size() - at);
    return p == nullptr ? std::string_view::npos : static_cast<size_t>(static_cast<const char*>(p) - base);
  };
  size_t pl = next(lo, from);
  size_t pu = up == lo ? std::string_view::npos : next(up, from);
  while (true) {
    const size_t p = std::min(pl, pu);
    if (p == std::string_view::npos || p + needle.size() > hay.size()) return std::string_view::npos;
    bool same = true;
    for (size_t k = 1; k < needle.size() && same; ++k) same = base::LowerASCII(hay[p + k]) == needle[k];
    if (same) return p;
    if (p == pl) pl = next(lo, p + 1);
    if (p == pu) pu = next(up, p + 1);
  }
}

// What a line must hold on the walk road.
class Matcher {
 public:
  static Result<Matcher> Make(std::string_view query, bool regex, bool case_sensitive) {
    Matcher m;
    m.case_sensitive_ = case_sensitive;
    if (regex) {
      auto re = base::Regex::Compile(case_sensitive ? std::string(query) : "(?i)" + std::string(query));
      if (!re) return Fail(Error("that is not a valid regular expression: " + re.error().Message()));
      m.re_.emplace(std::move(*re));
    } else {
      m.needle_ = case_sensitive ? std::string(query) : base::ToLower(query);
    }
    return m;
  }

  // The 0-based numbers of the lines of `text` that match, in order, up
  // to `want` of them (and one more, to tell a cut list).
  std::vector<size_t> Lines(std::string_view text, size_t want) const {
    std::vector<size_t> out;
    if (re_) {
      size_t n = 0;
      // A line feed that ends the text begins no line of its own, and an
      // empty text has no lines.
      for (size_t at = 0; at < text.size() && out.size() <= want; ++n) {
        size_t nl = text.find('\n', at);
        if (nl == std::string_view::npos) nl = text.size();
        if (re_->Match(text.substr(at, nl - at))) out.push_back(n);
        at = nl + 1;
      }
      return out;
    }
    // A plain text: find it in the whole file, then name its lines.
    if (needle_.find('\n') != std::string::npos) return out;
    size_t line = 0, counted_to = 0;
    auto collect = [&](std::string_view hay, auto&& find_from) {
      size_t at = find_from(0);
      while (at != std::string_view::npos && out.size() <= want) {
        for (; counted_to < at; ++counted_to) {
          if (hay[counted_to] == '\n') ++line;
        }
        out.push_back(line);
        const size_t nl = hay.find('\n', at);
        if (nl == std::string_view::npos) break;
        at = find_from(nl + 1);
      }
    };
    if (case_sensitive_) {
      collect(text, [&](size_t from) { return text.find(needle_, from); });
      return out;
    }
    // Most documents are ASCII, where letter case is a byte's: searched in
    // place. The rest are lower-cased whole by the Unicode mapping (a line
    // feed keeps its place).
    auto ascii = [](std::string_view s) {
      return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    };
    if (ascii(needle_) && ascii(text)) {
      collect(text, [&](size_t from) { return foldFind(text, needle_, from); });
      return out;
    }
    const std::string lowered = base::ToLower(text);
    const std::string_view hay = lowered;
    collect(hay, [&](size_t from) { return hay.find(needle_, from); });
    return out;
  }

 private:
  bool case_sensitive_ = false;
  std::optional<base::Regex> re_;
  std::string needle_;
};

struct Walk {
  const Context& ctx;
  std::string root;
  const Matcher& match;
  size_t limit;
  Found found;
  bool stop = false;

  // Reads a document whole from an open descriptor: a regular file of at
  // most 1 MiB, else nothing.
  static std::optional<std::string> readDoc(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kFileMax) return std::nullopt;
    std::string data(static_cast<size_t>(st.st_size), '\0');
    size_t got = 0;
    while (got < data.size()) {
      ssize_t n = ::read(fd, data.data() + got, data.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::nullopt;
      if (n == 0) break;
      got += static_cast<size_t>(n);
    }
    data.resize(got);
    return data;
  }

  void searchDoc(const std::string& rel, std::string_view text) {
    const auto lines = match.Lines(text, limit - found.hits.size());
    if (lines.empty()) return;
    size_t line = 0, at = 0;
    for (size_t want : lines) {
      for (; line < want; ++line) {
        const size_t nl = text.find('\n', at);
        at = nl == std::string_view::npos ? text.size() : nl + 1;
      }
      if (found.hits.size() >= limit) {
        found.truncated = true;
        stop = true;
        return;
      }
      size_t nl = text.find('\n', at);
      if (nl == std::string_view::npos) nl = text.size();
      found.hits.push_back(Hit{.Path = rel, .Line = static_cast<int64_t>(want) + 1, .Text = clip(text.substr(at, nl - at))});
    }
  }

  void dir(int dirfd, const std::string& rel, int depth) {
    auto entries = base::EntriesAt(dirfd);
    if (!entries) return;
    for (const auto& e : *entries) {
      if (stop) return;
      if (ctx.Done()) {
        stop = true;
        return;
      }
      unsigned char type = e.type;
      if (type == DT_UNKNOWN) {
        struct stat st {};
        if (::fstatat(dirfd, e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : S_ISLNK(st.st_mode) ? DT_LNK : DT_FIFO;
      }
      const std::string child = rel.empty() ? e.name : rel + "/" + e.name;
      if (type == DT_DIR) {
        // A linked folder is never entered: it may lead out of the tree
        // or round in a circle.
        if (SkippedFolder(e.name) || depth >= kDepthMax) continue;
        base::Fd sub(::openat(dirfd, e.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
        if (sub.get() < 0) continue;
        dir(sub.get(), child, depth + 1);
        continue;
      }
      if (ExtOf(e.name).empty()) continue;
      base::Fd fd;
      if (type == DT_REG) {
        fd = base::Fd(::openat(dirfd, e.name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
      } else if (type == DT_LNK) {
        // A linked document is read only where it stays inside the tree.
        auto opened = base::OpenBeneath(root, child, O_RDONLY);
        if (!opened) continue;
        fd = std::move(*opened);
      } else {
        continue;
      }
      if (fd.get() < 0) continue;
      auto text = readDoc(fd.get());
      if (!text) continue;
      searchDoc(child, *text);
    }
  }
};

// The walk road: the documents under the folder, read from disk.
Result<Found> walkGrep(const Context& ctx, std::string_view root, std::string_view folder, std::string_view query,
                       bool regex, bool case_sensitive, size_t limit) {
  auto match = Matcher::Make(query, regex, case_sensitive);
  if (!match) return Fail(match.error());
  Walk w{.ctx = ctx, .root = std::string(root), .match = *match, .limit = limit, .found = {}};
  auto start = base::OpenBeneath(root, folder, O_RDONLY | O_DIRECTORY);
  if (!start) return Found{};
  w.dir(start->get(), std::string(folder), 0);
  return std::move(w.found);
}

}  // namespace

Result<Found> Search(const Context& ctx, std::string_view root, std::string_view folder, std::string_view query,
                     bool regex, bool case_sensitive, int max) {
  const size_t limit = max >= 1 && static_cast<size_t>(max) <= kHitMax ? static_cast<size_t>(max) : kHitMax;
  struct stat st {};
  const std::string dot_git = std::string(root) + "/.git";
  if (::lstat(dot_git.c_str(), &st) == 0 && (S_ISDIR(st.st_mode) || S_ISREG(st.st_mode))) {
    bool started = true;
    auto found = gitGrep(ctx, root, folder, query, regex, case_sensitive, limit, started);
    if (found || started || ctx.Done()) return found;
  }
  return walkGrep(ctx, root, folder, query, regex, case_sensitive, limit);
}

}  // namespace qvl::doctree
