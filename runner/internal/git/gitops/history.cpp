#include "runner/internal/git/gitops/history.hpp"

#include <algorithm>
#include <array>
#include <functional>

#include "platform/base/files.hpp"
#include "platform/base/json_fields.hpp"
#include "platform/base/text.hpp"
#include "runner/internal/core/pathrule/pathrule.hpp"
#include "runner/internal/git/gitrun/gitrun.hpp"
#include "runner/internal/git/gitrun/pathform.hpp"

namespace qvl::gitops {

using base::Json;
using gitrun::kDefaultTimeout;

namespace {

// A log of HEAD in a repository whose branch has no commit yet: git fails,
// but the history asked for is simply empty.
bool unbornHead(const gitrun::Exec& e, bool of_head) {
  return of_head && e.exit_code == 128 && base::Contains(e.err, "does not have any commits yet");
}

bool isHex40(std::string_view w) { return w.size() == 40 && base::IsLowerHex(w); }

}  // namespace

Error inputErr(std::string message) { return Error(std::move(message), pathrule::ErrBadInput); }
bool isInputErr(const Error& err) { return Is(err, pathrule::ErrBadInput); }

Result<> validRef(std::string_view ref) {
  if (ref.empty() || ref.front() == '-' || ref.find_first_of(" \t\r\n") != std::string_view::npos) {
    return Fail(inputErr("ref must be a plain git ref (no leading dash, no whitespace)"));
  }
  return Ok();
}

Result<std::string> checkedPath(std::string_view folder, std::string_view rel) {
  return pathrule::checkedPath(folder, rel);
}

std::vector<std::string> showArgs(std::string object) {
  // Without the "--" git first looks for a file of that name in the working
  // tree: a name long enough that "HEAD:" makes it longer than a file name
  // may be fails to stat, and a file called "HEAD:a.txt" beside a.txt makes
  // the argument ambiguous. Either way git stops before it reads the object.
  return {"show", std::move(object), "--"};
}

// The compact text of a list of records, each written by its AppendJSON.
template <class T>
void appendArray(std::string& out, const std::vector<T>& items) {
  out.push_back('[');
  for (size_t i = 0; i < items.size(); ++i) {
    if (i != 0) out.push_back(',');
    AppendJSON(out, items[i]);
  }
  out.push_back(']');
}

constexpr auto kGitCommitFields = base::JsonFields(
    base::Key("hash", &GitCommit::Hash), base::Key("msg", &GitCommit::Msg), base::Key("who", &GitCommit::Who),
    base::Key("when", &GitCommit::When), base::OmitEmpty("parents", &GitCommit::Parents),
    base::OmitEmpty("refs", &GitCommit::Refs), base::OmitEmpty("at", &GitCommit::At));
Json ToJSON(const GitCommit& c) { return base::EncodeFields(c, kGitCommitFields); }
void AppendJSON(std::string& out, const GitCommit& c) { base::AppendFieldsJSON(out, c, kGitCommitFields); }
void AppendJSON(std::string& out, const std::vector<GitCommit>& cs) { appendArray(out, cs); }

constexpr auto kGitTrailFields =
    base::JsonFields(base::Key("hash", &GitTrail::Hash), base::Key("at", &GitTrail::At),
                     base::Key("title", &GitTrail::Title), base::Key("body", &GitTrail::Body));
Json ToJSON(const GitTrail& t) {
  Json j = base::EncodeFields(t, kGitTrailFields);
  gitrun::PutPaths(j, "files", t.Files);
  return j;
}

constexpr auto kBlameLineFields = base::JsonFields(
    base::Key("line", &BlameLine::Line), base::Key("hash", &BlameLine::Hash), base::Key("author", &BlameLine::Author),
    base::OmitEmpty("email", &BlameLine::Email), base::Key("at", &BlameLine::At),
    base::Key("summary", &BlameLine::Summary), base::OmitEmpty("uncommitted", &BlameLine::Uncommitted));
Json ToJSON(const BlameLine& b) { return base::EncodeFields(b, kBlameLineFields); }
void AppendJSON(std::string& out, const BlameLine& b) { base::AppendFieldsJSON(out, b, kBlameLineFields); }
void AppendJSON(std::string& out, const std::vector<BlameLine>& bs) { appendArray(out, bs); }

std::vector<std::string> splitRefs(std::string_view decoration) {
  std::vector<std::string> out;
  const std::string d = base::TrimSpace(decoration);
  if (d.empty()) return out;
  for (const auto& part : base::Split(d, ",")) {
    const std::string p = base::TrimSpace(part);
    if (p.empty()) continue;
    if (const size_t arrow = p.find(" -> "); arrow != std::string::npos) {
      out.push_back(base::TrimSpace(std::string_view(p).substr(0, arrow)));
      out.push_back(base::TrimSpace(std::string_view(p).substr(arrow + 4)));
    } else {
      out.push_back(p);
    }
  }
  return out;
}

namespace {

// One line of log output in `kLogFormat` into `c`; false for a line
// without all seven fields. The fields are taken where they stand in the
// line: no copy of it is made, only the texts the record keeps.
bool parseLogLine(std::string_view line, GitCommit& c) {
  // Seven fields, the last (the subject) keeping whatever follows.
  std::array<std::string_view, 7> f;
  std::string_view rest = line;
  size_t got = 0;
  for (; got + 1 < f.size(); ++got) {
    const size_t p = rest.find('\0');
    if (p == std::string_view::npos) break;
    f[got] = rest.substr(0, p);
    rest.remove_prefix(p + 1);
  }
  if (got + 1 != f.size()) return false;
  f[got] = rest;
  c.Hash = std::string(f[0]);
  c.Parents = base::Fields(f[1]);
  c.Refs = splitRefs(f[2]);
  c.Who = std::string(f[3]);
  c.When = std::string(f[4]);
  auto at = base::ParseInt(f[5], 10, 64);
  c.At = at ? *at : 0;
  c.Msg = std::string(f[6]);
  return true;
}

// The text of a log's commits (as AppendJSON writes their list), written
// line by line while git's output comes in: each time more has arrived the
// lines finished so far are written, so once git has ended only its last
// line (the format ends none with a newline) is left to do.
class LogJSONWriter {
 public:
  // At most `keep` commits are written (all when 0).
  explicit LogJSONWriter(size_t keep) : keep_(keep) {}
  // Whether a commit past `keep` was left out.
  [[nodiscard]] bool cut() const { return cut_; }
  // Writes the lines of `so_far` (the whole output read until now) that
  // were not written yet and have their newline.
  void take(std::string_view so_far) {
    for (size_t nl; (nl = so_far.find('\n', done_)) != std::string_view::npos; done_ = nl + 1) {
      write(so_far.substr(done_, nl - done_));
    }
  }
  // The list, with what follows the last newline of the whole `out`.
  std::string finish(std::string_view out) {
    take(out);
    if (done_ < out.size()) write(out.substr(done_));
    done_ = out.size();
    text_.push_back(']');
    return std::move(text_);
  }

 private:
  void write(std::string_view line) {
    if (cut_) return;
    GitCommit c;
    if (!parseLogLine(line, c)) return;
    if (keep_ != 0 && written_ == keep_) {
      cut_ = true;
      return;
    }
    if (written_++ != 0) text_.push_back(',');
    AppendJSON(text_, c);
  }

  std::string text_ = "[";
  size_t done_ = 0;  // bytes of the output written (up to a newline)
  size_t keep_ = 0;
  size_t written_ = 0;
  bool cut_ = false;
};

// The arguments of the log `o` asks for.
Result<std::vector<std::string>> logArgs(std::string_view dir, const LogOptions& o) {
  std::vector<std::string> args = {"log", "-n", std::to_string(o.n <= 0 ? 30 : o.n), std::string(kLogFormat)};
  if (o.all) {
    args.push_back("--all");
  } else if (std::string ref = gitrun::safeArg(o.ref); !ref.empty()) {
    args.push_back(ref);
  }
  if (std::string a = gitrun::safeArg(o.author); !a.empty()) args.push_back("--author=" + a);
  if (std::string g = gitrun::safeArg(o.grep); !g.empty()) {
    args.insert(args.end(), {"--fixed-strings", "--regexp-ignore-case", "--grep=" + g});
  }
  if (std::string s = gitrun::safeArg(o.since); !s.empty()) args.push_back("--since=" + s);
  if (std::string u = gitrun::safeArg(o.until); !u.empty()) args.push_back("--until=" + u);
  // The "--" ends the revisions even without a path: a file called like
  // the revision ("HEAD", a branch's name) would make it ambiguous.
  args.emplace_back("--");
  if (!o.path.empty()) {
    if (auto p = checkedPath(dir, o.path); !p) return Fail(p.error());
    args.push_back(o.path);
  }
  return args;
}

Error logFailure(const gitrun::Exec& e, const LogOptions& o) {
  return unbornHead(e, o.ref.empty() && !o.all) ? Error(e.error->Message(), ErrUnbornHead) : *e.error;
}

}  // namespace

std::vector<GitCommit> parseLog(std::string_view out) {
  std::vector<GitCommit> commits;
  // Room for the lines at once, within a bound: the text comes from outside.
  commits.reserve(std::min<size_t>(static_cast<size_t>(std::count(out.begin(), out.end(), '\n')) + 1, 1024));
  while (!out.empty()) {
    const size_t nl = out.find('\n');
    const std::string_view line = out.substr(0, nl);
    out.remove_prefix(nl == std::string_view::npos ? out.size() : nl + 1);
    GitCommit c;
    if (parseLogLine(line, c)) commits.push_back(std::move(c));
  }
  return commits;
}

Result<std::vector<GitCommit>> logQuery(const Context& ctx, std::string_view dir, const LogOptions& o) {
  auto args = logArgs(dir, o);
  if (!args) return Fail(args.error());
  gitrun::Exec e = gitrun::gitExecEnv(ctx, dir, kDefaultTimeout, {}, *args);
  if (!e) return Fail(logFailure(e, o));
  return parseLog(e.out);
}

Result<std::string> logQueryJSON(const Context& ctx, std::string_view dir, const LogOptions& o, size_t keep,
                                 bool* cut) {
  auto args = logArgs(dir, o);
  if (!args) return Fail(args.error());
  // git prints the whole log in one burst just before it exits, and its
  // exit takes a while longer still: the commits are written while it
  // exits, not after.
  LogJSONWriter writer(keep);
  const gitrun::OutputWatch watch = [&writer](std::string_view so_far) { writer.take(so_far); };
  gitrun::Exec e = gitrun::gitExecWatched(ctx, dir, kDefaultTimeout, {}, *args, watch);
  if (!e) return Fail(logFailure(e, o));
  std::string text = writer.finish(e.out);
  if (cut != nullptr) *cut = writer.cut();
  return text;
}

Result<std::vector<GitTrail>> trailQuery(const Context& ctx, std::string_view dir, std::string_view since, int n) {
  std::vector<std::string> args = {"log",
                                   "-n",
                                   std::to_string(n >= 1 ? n : 200),
                                   "--no-merges",
                                   // NUL around every field: git keeps it out of
                                   // commit messages, which may hold any other
                                   // byte, 0x1E and 0x1F included.
                                   "--pretty=format:%x00%H%x00%cI%x00%s%x00%b%x00",
                                   "--name-only"};
  if (std::string s = gitrun::safeArg(since); !s.empty()) args.push_back("--since=" + s);
  gitrun::Exec e = gitrun::gitExecEnv(ctx, dir, kDefaultTimeout, {}, args);
  if (!e) return Fail(unbornHead(e, true) ? Error(e.error->Message(), ErrUnbornHead) : *e.error);
  std::vector<GitTrail> out;
  // Each commit is five fields, each after a NUL: id, time, subject, body
  // and the names of its files.
  const std::vector<std::string> fields = base::Split(e.out, std::string_view("\0", 1));
  for (size_t i = 1; i + 5 <= fields.size(); i += 5) {
    const std::string* f = &fields[i];
    GitTrail t;
    t.Hash = std::string(f[0]);
    t.At = std::string(f[1]);
    t.Title = std::string(f[2]);
    t.Body = base::TrimRightByte(f[3], '\n');
    for (const auto& l : base::Split(f[4], "\n")) {
      std::string p = base::TrimSpace(l);
      // git quotes a name with unusual bytes: the answer holds the name.
      if (!p.empty()) t.Files.push_back(gitrun::unquotePath(p));
    }
    out.push_back(std::move(t));
  }
  return out;
}

Result<Branches> branchesOf(const Context& ctx, std::string_view dir) {
  Branches b;
  gitrun::Text cur = gitrun::gitOut(ctx, dir, kDefaultTimeout, {"rev-parse", "--abbrev-ref", "HEAD"});
  if (!cur) return Fail(*cur.error);
  b.current = cur.text;
  for (auto [ns, list] : {std::pair{"refs/heads", &b.local}, std::pair{"refs/remotes", &b.remote}}) {
    gitrun::Text t = gitrun::gitOut(ctx, dir, kDefaultTimeout, {"for-each-ref", "--format=%(refname:short)", ns});
    if (!t) return Fail(*t.error);
    for (const auto& l : base::Split(t.text, "\n")) {
      std::string n = base::TrimSpace(l);
      if (!n.empty() && !base::HasSuffix(n, "/HEAD")) list->push_back(std::move(n));
    }
  }
  return b;
}

namespace {
std::string revision(std::string_view from, std::string_view to) {
  std::string r(from);
  if (!to.empty()) r += ".." + std::string(to);
  return r;
}

// The revisions of a read, each one given: a value that reads as an option
// ("--output=<file>" has git write its answer over any file) is bad input.
Result<> plainRevisions(std::initializer_list<std::string_view> revs) {
  for (std::string_view r : revs) {
    if (r.empty()) continue;
    if (auto v = validRef(r); !v) return v;
  }
  return Ok();
}
}  // namespace

Result<std::string> diffRange(const Context& ctx, std::string_view dir, std::string_view from, std::string_view to,
                              std::string_view path) {
  if (auto v = plainRevisions({from, to}); !v) return Fail(v.error());
  if (!path.empty()) {
    if (auto p = checkedPath(dir, path); !p) return Fail(p.error());
  }
  std::vector<std::string> args = {"diff", revision(from, to), "--"};
  if (!path.empty()) args.emplace_back(path);
  return gitrun::gitDiffOut(ctx, dir, args);
}

Result<PathDiff> diffPath(const Context& ctx, std::string_view dir, std::string_view path) {
  // An untracked file is read from the disk: only one inside the working copy.
  if (auto c = checkedPath(dir, path); !c) return Fail(c.error());
  const std::string p(path);
  const gitrun::Text tracked = gitrun::gitOut(ctx, dir, kDefaultTimeout, {"ls-files", "--error-unmatch", "--", p});
  if (tracked) {
    auto d = gitrun::gitDiffOut(ctx, dir, {"diff", "HEAD", "--", p});
    if (!d) return Fail(d.error());
    return PathDiff{.text = std::move(*d), .found = true};
  }
  // Exit status 1 is git's "not tracked". Any other failure (a repository
  // git refuses to read as another user's, a broken index, git missing)
  // says nothing about the file: read as untracked, a tracked file would
  // come back whole as new, or a deleted one as not there.
  if (tracked.exit_code != 1) return Fail(*tracked.error);
  if (!base::Exists(base::Join(std::string(dir), p))) return PathDiff{};
  auto d = gitrun::gitDiffOut(ctx, dir, {"diff", "--no-index", "--", "/dev/null", p});
  if (!d) return Fail(d.error());
  return PathDiff{.text = std::move(*d), .found = true};
}

Result<std::vector<gitrepo::GitChange>> changesBetween(const Context& ctx, std::string_view dir,
                                                       std::string_view from, std::string_view to) {
  if (auto v = plainRevisions({from, to}); !v) return Fail(v.error());
  const std::string rev = revision(from, to);
  auto names = gitrun::gitDiffOut(ctx, dir, {"diff", "--name-status", rev, "--"});
  if (!names) return Fail(names.error());
  auto nums = gitrun::gitDiffOut(ctx, dir, {"diff", "--numstat", rev, "--"});
  if (!nums) return Fail(nums.error());
  const gitrun::Numstat numstat = gitrun::parseNumstat(*nums);
  std::vector<gitrepo::GitChange> out;
  for (const auto& line : base::Split(base::TrimRightByte(*names, '\n'), "\n")) {
    auto f = base::Split(line, "\t");
    if (f.size() < 2 || f[0].empty()) continue;
    gitrepo::GitChange c;
    switch (f[0][0]) {
      case 'A': c.Status = "A"; break;
      case 'R':
      case 'C': c.Status = "R"; break;
      case 'D': c.Status = "D"; break;
      default: c.Status = "M"; break;
    }
    c.Path = gitrun::unquotePath(f.back());
    if (auto it = numstat.find(c.Path); it != numstat.end()) {
      c.Add = it->second.first;
      c.Del = it->second.second;
    }
    out.push_back(std::move(c));
  }
  return out;
}

Result<Blob> showBlob(const Context& ctx, std::string_view dir, std::string_view ref, std::string_view path) {
  if (auto v = plainRevisions({ref}); !v) return Fail(v.error());
  if (auto p = checkedPath(dir, path); !p) return Fail(p.error());
  gitrun::Exec e =
      gitrun::gitExecEnv(ctx, dir, kDefaultTimeout, {}, showArgs(std::string(ref) + ":" + std::string(path)));
  if (e) return Blob{.content = std::move(e.out), .found = true};
  const std::string& msg = e.error->Message();
  for (std::string_view gone : {"does not exist", "exists on disk, but not in", "invalid object name", "bad revision"}) {
    if (base::Contains(msg, gone)) return Blob{};
  }
  return Fail(*e.error);
}

void BlameReader::line(std::string_view line) {
  if (full()) {
    // Held full, the reader looks only for the start of one more line.
    const std::string_view first = line.substr(0, line.find(' '));
    cut_ = cut_ || isHex40(first);
    return;
  }
  if (!line.empty() && line.front() == '\t') {
    if (header_) {
      lines_.push_back(std::move(pending_));
      pending_ = BlameLine{};
      header_ = false;
    }
    return;
  }
  const size_t sp = line.find(' ');
  const std::string_view first = line.substr(0, sp);
  if (isHex40(first)) {
    pending_ = BlameLine{};
    const auto nums = base::Fields(sp == std::string_view::npos ? std::string_view() : line.substr(sp + 1));
    if (nums.size() >= 2) {
      auto v = base::ParseInt(nums[1], 10, 64);
      pending_.Line = v ? *v : 0;
    }
    if (first.find_first_not_of('0') == std::string_view::npos) {
      pending_.Uncommitted = true;
    } else {
      pending_.Hash = std::string(first);
    }
    header_ = true;
    return;
  }
  if (!header_ || sp == std::string_view::npos) return;
  const std::string_view rest = line.substr(sp + 1);
  if (first == "author") {
    pending_.Author = std::string(rest);
  } else if (first == "author-mail") {
    std::string_view m = rest;
    while (!m.empty() && m.front() == '<') m.remove_prefix(1);
    while (!m.empty() && m.back() == '>') m.remove_suffix(1);
    pending_.Email = std::string(m);
  } else if (first == "author-time") {
    auto v = base::ParseInt(rest, 10, 64);
    pending_.At = v ? *v : 0;
  } else if (first == "summary") {
    pending_.Summary = std::string(rest);
  }
}

bool BlameReader::feed(std::string_view chunk) {
  while (!chunk.empty() && !cut_) {
    const size_t nl = chunk.find('\n');
    const std::string_view piece = chunk.substr(0, nl);
    if (partial_.empty() && !in_content_ && !piece.empty() && piece.front() == '\t') {
      // A content line ends its record at the tab; its text (a line of
      // the file, however long) is never kept.
      line("\t");
      in_content_ = true;
    }
    if (nl == std::string_view::npos) {
      if (!in_content_) partial_.append(piece);
      return true;
    }
    if (!in_content_) {
      if (partial_.empty()) {
        line(piece);
      } else {
        partial_.append(piece);
        line(partial_);
        partial_.clear();
      }
    }
    in_content_ = false;
    chunk.remove_prefix(nl + 1);
  }
  return !cut_;
}

BlameReader::BlameReader() { lines_.reserve(256); }

std::vector<BlameLine> BlameReader::finish() {
  if (!partial_.empty() && !in_content_) line(partial_);
  partial_.clear();
  in_content_ = false;
  if (header_ && !full()) lines_.push_back(std::move(pending_));
  header_ = false;
  return std::move(lines_);
}

std::vector<BlameLine> parseBlamePorcelain(std::string_view out) {
  BlameReader reader;
  (void)reader.feed(out);
  return reader.finish();
}

namespace {

// Runs the blame of `path`, handing git's output to `reader` and telling
// `read` after each piece.
Result<> runBlame(const Context& ctx, std::string_view dir, std::string_view path, std::string_view ref,
                  base::Duration limit, BlameReader& reader, const std::function<void()>& read) {
  if (auto p = checkedPath(dir, path); !p) return Fail(p.error());
  const std::string r = base::TrimSpace(ref);
  if (!r.empty()) {
    if (auto v = validRef(r); !v) return Fail(v.error());
  }
  std::vector<std::string> args = {"blame", "--line-porcelain"};
  if (!r.empty()) args.push_back(r);
  args.insert(args.end(), {"--", std::string(path)});
  // Read as git writes it: once the answer holds its most lines and the
  // next one begins, git is ended, rather than the rest of its output read
  // and dropped (several hundred bytes a line, for a file of hundreds of
  // thousands of lines).
  const gitrun::OutputSink sink = [&reader, &read](std::string_view chunk) {
    const bool more = reader.feed(chunk);
    if (read) read();
    return more;
  };
  gitrun::Exec e = gitrun::gitExecStream(ctx, dir, limit, {}, args, sink);
  if (!e) return Fail(*e.error);
  return Ok();
}

}  // namespace

Result<std::vector<BlameLine>> blameFile(const Context& ctx, std::string_view dir, std::string_view path,
                                         std::string_view ref, base::Duration limit, bool* truncated) {
  BlameReader reader;
  if (auto r = runBlame(ctx, dir, path, ref, limit, reader, nullptr); !r) return Fail(r.error());
  if (truncated != nullptr) *truncated = reader.cut();
  return reader.finish();
}

Result<std::string> blameFileJSON(const Context& ctx, std::string_view dir, std::string_view path,
                                  std::string_view ref, base::Duration limit, bool* truncated) {
  // git writes a blame only once it has worked it all out, and in a burst:
  // each line's text is made while the rest are still arriving, so what is
  // left after git has ended is the last line or so, not tens of thousands.
  BlameReader reader;
  std::string out = "[";
  size_t written = 0;
  const auto append = [&](const std::vector<BlameLine>& lines) {
    for (; written < lines.size(); ++written) {
      if (written != 0) out.push_back(',');
      AppendJSON(out, lines[written]);
    }
  };
  if (auto r = runBlame(ctx, dir, path, ref, limit, reader, [&] { append(reader.lines()); }); !r) {
    return Fail(r.error());
  }
  if (truncated != nullptr) *truncated = reader.cut();
  append(reader.finish());
  out.push_back(']');
  return out;
}

std::string firstLineOfText(std::string_view text) {
  for (const auto& l : base::Split(text, "\n")) {
    std::string t = base::TrimSpace(l);
    if (!t.empty()) return t;
  }
  return "";
}

}  // namespace qvl::gitops
