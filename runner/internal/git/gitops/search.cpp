#include "runner/internal/git/gitops/search.hpp"

#include "platform/base/text.hpp"
#include "runner/internal/git/gitrepo/repo.hpp"
#include "runner/internal/git/gitrun/gitrun.hpp"
#include "runner/internal/git/gitrun/pathform.hpp"

namespace qvl::gitops {

namespace {

using namespace std::chrono_literals;

constexpr size_t kTextMax = 400;
// What is kept of one grep line: room for the longest path the system
// allows, the number and more than the text that is shown.
constexpr size_t kLineKeep = 8192;
// No path is longer than this; a longer record is not a path.
constexpr size_t kRecordKeep = 8192;

std::optional<int64_t> decimal(std::string_view s) {
  if (s.empty() || s.size() > 18) return std::nullopt;
  int64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  return n;
}

// Appends what of `piece` fits in `cap` bytes of `kept`; sets `cut` when
// some of it is left out.
void keepUpTo(std::string& kept, std::string_view piece, size_t cap, bool& cut) {
  const size_t room = kept.size() < cap ? cap - kept.size() : 0;
  kept.append(piece.substr(0, room));
  if (piece.size() > room) cut = true;
}

}  // namespace

base::Json ToJSON(const SearchHit& h) {
  base::Json j = base::Json::object();
  gitrun::PutPath(j, "path", h.Path);
  j["line"] = h.Line;
  j["text"] = h.Text;
  return j;
}

int searchLimit(int max) { return max >= 1 && max <= 5000 ? max : 500; }
int fileListLimit(int max) { return max >= 1 && max <= 2000 ? max : 200; }

std::string clipHitText(std::string_view text, bool cut) {
  if (!cut && text.size() <= kTextMax) return std::string(text);
  std::string out(text.substr(0, kTextMax));
  out += "\u2026";
  return out;
}

bool GrepLineReader::emit() {
  const bool cut = cut_;
  cut_ = false;
  std::string_view l(line_);
  const size_t nul1 = l.find('\0');
  if (nul1 == std::string_view::npos) return true;
  const std::string_view path = l.substr(0, nul1);
  const std::string_view rest = l.substr(nul1 + 1);
  const size_t nul2 = rest.find('\0');
  if (nul2 == std::string_view::npos) return true;
  auto n = decimal(rest.substr(0, nul2));
  if (!n) return true;
  std::string_view text = rest.substr(nul2 + 1);
  if (!cut && !text.empty() && text.back() == '\r') text.remove_suffix(1);
  return on_line_(path, *n, text, cut);
}

bool GrepLineReader::Feed(std::string_view chunk) {
  while (!stopped_ && !chunk.empty()) {
    // A record is the path, a NUL, the number, a NUL and the text up to
    // its line feed: a path may hold a line feed of its own.
    const size_t end = nuls_ < 2 ? chunk.find('\0') : chunk.find('\n');
    if (!skip_) keepUpTo(line_, chunk.substr(0, end), kLineKeep, cut_);
    if (end == std::string_view::npos) break;
    chunk.remove_prefix(end + 1);
    if (nuls_ < 2) {
      if (nuls_ == 0 && want_path_ != nullptr && !want_path_(line_)) skip_ = true;
      if (!skip_) line_ += '\0';
      ++nuls_;
      continue;
    }
    if (!skip_ && !line_.empty() && !emit()) stopped_ = true;
    line_.clear();
    cut_ = false;
    skip_ = false;
    nuls_ = 0;
  }
  return !stopped_;
}

bool GrepLineReader::Finish() {
  if (!stopped_ && !skip_ && nuls_ == 2 && !emit()) stopped_ = true;
  line_.clear();
  skip_ = false;
  nuls_ = 0;
  return !stopped_;
}

bool PathListReader::emit() {
  const bool cut = cut_;
  cut_ = false;
  if (cut || rec_.empty()) return true;
  return on_path_(rec_);
}

bool PathListReader::Feed(std::string_view chunk) {
  while (!stopped_ && !chunk.empty()) {
    const size_t nul = chunk.find('\0');
    const std::string_view piece = chunk.substr(0, nul);
    keepUpTo(rec_, piece, kRecordKeep, cut_);
    if (nul == std::string_view::npos) break;
    if (!emit()) stopped_ = true;
    rec_.clear();
    chunk.remove_prefix(nul + 1);
  }
  return !stopped_;
}

bool PathListReader::Finish() {
  if (!stopped_ && !emit()) stopped_ = true;
  rec_.clear();
  return !stopped_;
}

Result<SearchFound> grepTree(const Context& ctx, std::string_view dir, std::string_view query, bool regex,
                             bool case_sensitive, int max) {
  if (auto refused = gitrepo::workTreeRefusal(dir)) return Fail(std::move(*refused));
  // The person's colours (color.ui=always) and columns (grep.column) are
  // for their screen; here they would wrap each field in escape codes and
  // put a column before each line's text.
  std::vector<std::string> args = {"grep", "-nI", "--no-color", "--no-column", "--untracked", "--null"};
  if (!case_sensitive) args.emplace_back("-i");
  args.emplace_back(regex ? "-E" : "--fixed-strings");
  // The query follows "-e", so git never reads it as an option.
  args.insert(args.end(), {"-e", std::string(query), "--", "."});
  const size_t limit = static_cast<size_t>(searchLimit(max));
  SearchFound found;
  GrepLineReader reader([&](std::string_view path, int64_t line, std::string_view text, bool cut) {
    if (found.hits.size() >= limit) {
      found.truncated = true;
      return false;
    }
    found.hits.push_back(SearchHit{.Path = std::string(path), .Line = line, .Text = clipHitText(text, cut)});
    return true;
  });
  gitrun::Exec e = gitrun::gitExecStream(ctx, dir, 30s, {}, args,
                                         [&](std::string_view chunk) { return reader.Feed(chunk); });
  if (e.exit_code == 1 && !e.ok()) return SearchFound{};
  if (!e.ok()) return Fail(std::move(*e.error));
  (void)reader.Finish();
  return found;
}

Result<FilesFound> listTreeFiles(const Context& ctx, std::string_view dir, std::string_view filter_in, int max) {
  if (auto refused = gitrepo::workTreeRefusal(dir)) return Fail(std::move(*refused));
  const std::string filter = base::ToLower(base::TrimSpace(filter_in));
  const size_t limit = static_cast<size_t>(fileListLimit(max));
  FilesFound found;
  PathListReader reader([&](std::string_view path) {
    if (!filter.empty() && base::ToLower(path).find(filter) == std::string::npos) return true;
    if (found.files.size() >= limit) {
      found.truncated = true;
      return false;
    }
    found.files.emplace_back(path);
    return true;
  });
  gitrun::Exec e = gitrun::gitExecStream(ctx, dir, 30s, {},
                                         {"ls-files", "--cached", "--others", "--exclude-standard", "-z"},
                                         [&](std::string_view chunk) { return reader.Feed(chunk); });
  if (!e.ok()) return Fail(std::move(*e.error));
  (void)reader.Finish();
  return found;
}

}  // namespace qvl::gitops
