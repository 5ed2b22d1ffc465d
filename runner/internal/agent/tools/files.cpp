// The looking tools: list_dir, read_file and search.
#include <sys/stat.h>

#include <algorithm>

#include <fmt/format.h>

#include "platform/base/files.hpp"
#include "platform/base/readpieces.hpp"
#include "platform/base/text.hpp"
#include "runner/internal/agent/jail/jail.hpp"
#include "runner/internal/agent/tools/builtin.hpp"

namespace qvl::tools {

namespace {

// Counts files and directories together. The listing is sorted before this cap applies, so what
// gets dropped is the tail of the sorted order.
constexpr size_t kMaxEntries = 200;
constexpr size_t kMaxExcerpt = 65536;
// What read_file keeps of the lines asked for: past the excerpt's limit,
// enough to find where the cut goes without splitting a character.
constexpr size_t kKeptExcerpt = kMaxExcerpt + 8;
constexpr int kMaxMatches = 100;
// In bytes, and inclusive: a file of exactly this size is still searched, a larger one is passed
// over without a word in the result.
constexpr int64_t kMaxSearchFile = 1048576;
constexpr size_t kBinaryProbe = 8000;
constexpr size_t kMaxMatchLine = 300;

class ListDir : public Tool {
 public:
  std::string Name() const override { return "list_dir"; }
  message::ToolDef Schema() const override {
    return {Name(), "List the files and directories at a path inside the repository. Use \"\" or \".\" for the root.",
            ObjectSchema({{"path", "string", "Directory path relative to the repository root.", {}, true}})};
  }
  Result<std::string> Call(const Context&, const std::string& root, std::string_view raw) override {
    auto got = Args::Texts(raw, {"path"});
    if (!got) return Fail(got.error());
    const auto& [path] = *got;
    auto abs = jail::Inside(root, path);
    if (!abs) return Fail(abs.error());
    const std::string shown = ShowPath(path);
    auto entries = base::ReadDir(*abs);
    if (!entries) return Fail(Wrapf(entries.error(), "cannot list {}", shown));
    // Directories come first, then names in byte order, so uppercase sorts before lowercase.
    // Sorting has to precede the cap below: it makes the cut repeatable and drops plain files
    // before directories.
    std::sort(entries->begin(), entries->end(), [](const base::DirEntry& a, const base::DirEntry& b) {
      if (a.is_dir != b.is_dir) return a.is_dir;
      return a.name < b.name;
    });
    std::string out = shown + "\n";
    if (entries->empty()) return out + "(empty)\n";
    size_t n = 0;
    for (const auto& e : *entries) {
      if (n == kMaxEntries) break;
      ++n;
      if (e.is_dir) {
        out += e.name + "/\n";
        continue;
      }
      // Lstat describes the entry itself, so a symbolic link shows the size of the link and not of
      // its target. An entry that cannot be examined, such as one deleted since ReadDir, is still
      // listed, with 0 bytes.
      auto st = base::Lstat(base::Join(*abs, e.name));
      out += fmt::format("{} ({} bytes)\n", e.name, st ? st->size : 0);
    }
    // With 230 entries the loop prints 200 and this line reports the other 30.
    if (entries->size() > kMaxEntries) {
      out += fmt::format("\u2026 {} more entries not shown\n", entries->size() - kMaxEntries);
    }
    return out;
  }
};

class ReadFile : public Tool {
 public:
  std::string Name() const override { return "read_file"; }
  message::ToolDef Schema() const override {
    return {Name(),
            "Read a file from the repository. Optionally a line range (1-based, inclusive). Read a file before "
            "proposing an edit to it.",
            ObjectSchema({{"path", "string", "File path relative to the repository root.", {}, true},
                          {"from", "integer", "First line to read, 1-based."},
                          {"to", "integer", "Last line to read, inclusive."}})};
  }
  Result<std::string> Call(const Context& ctx, const std::string& root, std::string_view raw) override {
    auto args = Args::Parse(raw);
    if (!args) return Fail(args.error());
    auto path = args->String("path");
    if (!path) return Fail(path.error());
    auto from = args->Int("from");
    if (!from) return Fail(from.error());
    auto to = args->Int("to");
    if (!to) return Fail(to.error());
    auto abs = jail::Inside(root, *path);
    if (!abs) return Fail(abs.error());
    const std::string shown = ShowPath(*path);
    auto fd = jail::OpenInside(root, *abs);
    if (!fd) return Fail(Wrapf(fd.error(), "cannot read {}", shown));
    int64_t f = *from;
    const int64_t asked_to = *to;
    // Zero or a negative number means the first line. In the same way, a "to" of zero or less
    // means the end of the file.
    if (f <= 0) f = 1;
    // The file goes by a piece at a time: every line is counted, and of the
    // lines asked for only what the cut below can look at is kept, so any
    // size of file gives the same answer as reading it whole would.
    auto wanted = [&](int64_t i) { return i >= f && (asked_to <= 0 || i <= asked_to); };
    std::string excerpt;
    // Bytes past the limit are dropped silently while line counting goes on. Since the limit lies
    // above kMaxExcerpt, an excerpt longer than kMaxExcerpt is the later sign that text was cut.
    auto keep = [&](std::string_view s) {
      if (excerpt.size() < kKeptExcerpt) excerpt.append(s.substr(0, kKeptExcerpt - excerpt.size()));
    };
    // The number of the line being read, kept outside the callback so that a line split across two
    // pieces carries on under the same number. It ends as the count of newlines plus one: "a\nb\n"
    // has 3 lines, the last one empty, and an empty file has 1.
    int64_t n = 1;
    auto read = base::ReadPieces(fd->get(), shown, [&](std::string_view piece) -> Result<> {
      if (ctx.Done()) return Fail(*ctx.Err());
      size_t pos = 0;
      while (true) {
        const size_t nl = piece.find('\n', pos);
        if (wanted(n)) keep(piece.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos));
        if (nl == std::string_view::npos) break;
        ++n;
        if (n > f && wanted(n)) keep("\n");
        pos = nl + 1;
      }
      return Ok();
    });
    if (!read) return Fail(Wrapf(read.error(), "cannot read {}", shown));
    int64_t t = asked_to;
    if (t <= 0 || t > n) t = n;
    // This has to wait until the whole file has been read, because only then is n the total.
    if (f > n) return fmt::format("{} has {} lines; line {} does not exist\n", shown, n, f);
    std::string note;
    if (excerpt.size() > kMaxExcerpt) {
      // Prefers to end on a whole line, at the last newline within the limit. When there is none,
      // or it is the very first byte, the cut falls at the byte limit itself, so one huge line
      // still yields text.
      size_t cut = std::string_view(excerpt).substr(0, kMaxExcerpt).rfind('\n');
      if (cut == std::string::npos || cut == 0) cut = kMaxExcerpt;
      excerpt = std::string(base::TruncateBytes(excerpt, cut));
      note = fmt::format("\u2026 truncated at {} bytes \u2014 ask for a line range to see more\n", kMaxExcerpt);
    }
    return fmt::format("{} (lines {}-{} of {})\n{}\n{}", shown, f, t, n, excerpt, note);
  }
};

// Compared with a directory's exact name at any depth. A plain file with one of these names is
// still searched.
const char* const kSkipDirs[] = {".git",  "node_modules", "dist",        "build",  ".next",  ".turbo",
                                 "vendor", "target",      ".venv",       "__pycache__", ".cache", "coverage"};

bool SkippedDir(const std::string& name) {
  for (const char* s : kSkipDirs) {
    if (name == s) return true;
  }
  return false;
}

class Search : public Tool {
 public:
  std::string Name() const override { return "search"; }
  message::ToolDef Schema() const override {
    return {Name(),
            "Find a literal string in the repository, line by line. Optionally restrict to files matching a glob, "
            "e.g. \"*.go\" or \"src/*.ts\".",
            ObjectSchema({{"query", "string", "Literal text to find. Not a regular expression.", {}, true},
                          {"glob", "string",
                           "Optional file pattern; matched against the file name, or the whole relative path when "
                           "it contains a slash."}})};
  }
  Result<std::string> Call(const Context& ctx, const std::string& root, std::string_view raw) override {
    auto got = Args::Texts(raw, {"query", "glob"});
    if (!got) return Fail(got.error());
    const auto& [query, glob] = *got;
    // Trimming serves only this test; the search uses the query as given, so leading and trailing
    // spaces count in a match.
    if (base::TrimSpace(query).empty()) return Fail(Error("search needs a non-empty query"));
    auto top = jail::Inside(root, "");
    if (!top) return Fail(top.error());
    State st;
    st.query = query;
    st.glob = glob;
    st.top = *top;
    if (auto r = Walk(ctx, st, *top); !r) return Fail(r.error());
    if (st.listed == 0) return fmt::format("no matches for {} in {} files\n", base::Quote(query), st.files);
    if (st.stopped) st.out += fmt::format("\u2026 stopped at {} matches \u2014 narrow the query or add a glob\n", kMaxMatches);
    return st.out;
  }

 private:
  // One State is shared by the whole recursion, so the match cap holds across all directories and
  // not for each one.
  struct State {
    std::string query, glob, top;
    std::string out;
    int listed = 0;
    // Files whose contents were scanned, leaving out those dropped by the glob, the size limit, a
    // failed read or the binary probe.
    int files = 0;
    bool stopped = false;
  };

  // Goes depth first in name order, so the same tree gives the same matches in the same order.
  // Cancellation is the only failure it returns; a directory that cannot be read is skipped so
  // that the rest still gets searched.
  static Result<> Walk(const Context& ctx, State& st, const std::string& dir) {
    auto entries = base::ReadDir(dir);
    if (!entries) return Ok();
    std::sort(entries->begin(), entries->end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    for (const auto& e : *entries) {
      if (ctx.Done()) return Fail(*ctx.Err());
      // A nested Walk that reaches the cap returns Ok, so this check is what ends the loops of the
      // directories above it.
      if (st.stopped) return Ok();
      const std::string path = base::Join(dir, e.name);
      if (e.is_dir) {
        if (SkippedDir(e.name)) continue;
        if (auto r = Walk(ctx, st, path); !r) return r;
        continue;
      }
      // The cap was reached earlier and there is still something left to visit, so the search
      // stops before reading more. Exactly 100 matches with nothing after them leave stopped
      // false, and no note is added.
      if (st.listed >= kMaxMatches) {
        st.stopped = true;
        return Ok();
      }
      // Drops the top directory and the slash after it: with top "/r", "/r/src/a.ts" becomes
      // "src/a.ts". A top of "/" already ends in the slash, so nothing extra is skipped.
      const std::string rel = path.substr(st.top.size() + (st.top == "/" ? 0 : 1));
      if (!GlobMatches(st.glob, rel)) continue;
      // Lstat does not follow links, so a symbolic link is not a regular file here and its target
      // is not read through it.
      auto info = base::Lstat(path);
      if (!info || !info->is_regular || info->size > kMaxSearchFile) continue;
      // The limit is given again because the file may have grown since Lstat.
      auto data = base::ReadFileLimit(path, static_cast<size_t>(kMaxSearchFile));
      if (!data) continue;
      // A NUL byte near the start marks the file as binary. One that first appears after the probe
      // does not stop the file from being searched.
      if (data->substr(0, kBinaryProbe).find('\0') != std::string::npos) continue;
      ++st.files;
      size_t start = 0;
      int line_no = 0;
      while (start <= data->size()) {
        const size_t nl = data->find('\n', start);
        std::string_view line =
            std::string_view(*data).substr(start, nl == std::string::npos ? std::string::npos : nl - start);
        ++line_no;
        // A line counts once however often the query occurs in it.
        if (line.find(st.query) != std::string_view::npos) {
          if (st.listed >= kMaxMatches) {
            st.stopped = true;
            return Ok();
          }
          while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
          std::string shown(line);
          // The limit is in bytes and applies before the ellipsis is added. The cut keeps the
          // start of the line, so a match far to the right may not be visible in the text shown.
          if (shown.size() > kMaxMatchLine) shown = std::string(base::TruncateBytes(shown, kMaxMatchLine)) + "\u2026";
          st.out += fmt::format("{}:{}: {}\n", rel, line_no, shown);
          ++st.listed;
        }
        if (nl == std::string::npos) break;
        start = nl + 1;
      }
    }
    return Ok();
  }
};

}  // namespace

std::shared_ptr<Tool> NewListDir() { return std::make_shared<ListDir>(); }
std::shared_ptr<Tool> NewReadFile() { return std::make_shared<ReadFile>(); }
std::shared_ptr<Tool> NewSearch() { return std::make_shared<Search>(); }

}  // namespace qvl::tools
