// Read-only questions about a repository's history: recent commits with
// their refs, a longer trail of commits with their files, the branches,
// diffs, the files changed between revisions, a file at a revision, and
// who last touched each line. Each builds git's arguments (values from a
// request never become options), runs git with a 30 s limit and turns its
// output into records.
//
//   auto commits = qvl::gitops::logQuery(ctx, dir, {.n = 50, .author = "ann"});
//   auto lines = qvl::gitops::blameFile(ctx, dir, "src/a.go", "main");
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/base/json.hpp"
#include "runner/internal/git/gitrepo/status_types.hpp"
#include "runner/internal/git/gitrun/gitrun.hpp"

namespace qvl::gitops {

// The kind of bad input from a request (answered 400 "bad_request" with its text).
[[nodiscard]] Error inputErr(std::string message);
// Whether `err` is, or wraps, bad input.
[[nodiscard]] bool isInputErr(const Error& err);

// Accepts a plain ref: not empty, no leading "-", no blank, tab, CR or LF.
[[nodiscard]] Result<> validRef(std::string_view ref);
// `rel` inside `folder` after the workspace path rule (bad input otherwise).
[[nodiscard]] Result<std::string> checkedPath(std::string_view folder, std::string_view rel);
// The arguments of a git show of one object named with a path
// ("HEAD:a.txt", ":2:a.txt"), read as that object whatever the working tree
// holds.
[[nodiscard]] std::vector<std::string> showArgs(std::string object);

// The kind of the failure of a log of HEAD on a branch that has no commit
// yet (a new repository): the history asked for is empty, not unreadable.
inline constexpr Sentinel ErrUnbornHead{"the branch has no commits yet"};

// One commit of a log.
struct GitCommit {
  std::string Hash;  // abbreviated
  std::string Msg;   // the subject
  std::string Who;   // the author's name
  std::string When;  // the committer date relative to now, in git's words
  std::vector<std::string> Parents;  // abbreviated; left out of JSON when empty
  std::vector<std::string> Refs;     // left out of JSON when empty
  int64_t At = 0;                    // committer date, Unix seconds; left out when 0
};
[[nodiscard]] base::Json ToJSON(const GitCommit& c);
// Appends the compact text of `ToJSON(c)` to `out`, or of a list of them.
void AppendJSON(std::string& out, const GitCommit& c);
void AppendJSON(std::string& out, const std::vector<GitCommit>& cs);

// One commit of the trail.
struct GitTrail {
  std::string Hash;  // full
  std::string At;    // strict ISO 8601
  std::string Title;
  std::string Body;
  std::vector<std::string> Files;
};
[[nodiscard]] base::Json ToJSON(const GitTrail& t);

// One line of a blame.
struct BlameLine {
  int64_t Line = 0;
  std::string Hash;  // "" for a line not yet committed
  std::string Author;
  std::string Email;  // without angle brackets; left out when empty
  int64_t At = 0;
  std::string Summary;
  bool Uncommitted = false;  // left out when false
};
[[nodiscard]] base::Json ToJSON(const BlameLine& b);
// Appends the compact text of `ToJSON(b)` to `out`, or of a list of them.
void AppendJSON(std::string& out, const BlameLine& b);
void AppendJSON(std::string& out, const std::vector<BlameLine>& bs);

// What `logQuery` asks for.
struct LogOptions {
  int n = 0;  // 30 when 0 or less
  std::string path{};
  std::string author{};
  std::string grep{};
  std::string since{};
  std::string until{};
  std::string ref{};
  bool all = false;  // every ref; `ref` is then ignored
};

// The format of a log line: seven fields separated by NUL, which git keeps
// out of names and messages (an author's name may hold 0x1F, say).
inline constexpr std::string_view kLogFormat = "--pretty=format:%h%x00%p%x00%D%x00%an%x00%cr%x00%ct%x00%s";

// Recent commits, newest first.
[[nodiscard]] Result<std::vector<GitCommit>> logQuery(const Context& ctx, std::string_view dir, const LogOptions& o);
// `logQuery`'s commits as the compact text of their list (AppendJSON of
// them), each one written as soon as git has printed its line rather than
// all of them once git has ended. With `keep` above 0 at most that many
// are written, and `*cut` (when given) tells whether git printed more.
[[nodiscard]] Result<std::string> logQueryJSON(const Context& ctx, std::string_view dir, const LogOptions& o,
                                               size_t keep = 0, bool* cut = nullptr);
// The commits of log output in `kLogFormat`.
[[nodiscard]] std::vector<GitCommit> parseLog(std::string_view out);
// The ref names of git's decoration text ("HEAD -> main, tag: v1").
[[nodiscard]] std::vector<std::string> splitRefs(std::string_view decoration);
// The trail: up to `n` commits (200 when `n` is below 1) without merges.
[[nodiscard]] Result<std::vector<GitTrail>> trailQuery(const Context& ctx, std::string_view dir,
                                                       std::string_view since, int n);

// The current branch and the local and remote-tracking branches.
struct Branches {
  std::string current;
  std::vector<std::string> local;
  std::vector<std::string> remote;
};
[[nodiscard]] Result<Branches> branchesOf(const Context& ctx, std::string_view dir);

// The diff of `from` (or from..to), optionally of one path. Here and in
// the reads below, a revision that is not a plain ref (a leading dash, a
// blank) and a path that fails the workspace path rule are bad input.
[[nodiscard]] Result<std::string> diffRange(const Context& ctx, std::string_view dir, std::string_view from,
                                            std::string_view to, std::string_view path);
// One file's diff against HEAD (an untracked file as all added); `found`
// false when the file is neither tracked nor present.
struct PathDiff {
  std::string text;
  bool found = false;
};
[[nodiscard]] Result<PathDiff> diffPath(const Context& ctx, std::string_view dir, std::string_view path);
// The files changed between revisions with their line counts.
[[nodiscard]] Result<std::vector<gitrepo::GitChange>> changesBetween(const Context& ctx, std::string_view dir,
                                                                     std::string_view from, std::string_view to);
// A file's content at a revision; `found` false when the file or revision
// is not there.
struct Blob {
  std::string content;
  bool found = false;
};
[[nodiscard]] Result<Blob> showBlob(const Context& ctx, std::string_view dir, std::string_view ref,
                                    std::string_view path);

// Who last touched each line of `path` (at `ref` when given); git is ended
// once it has run for `limit`. `truncated`, when given, is set to whether
// the file has lines past the most a blame answers.
[[nodiscard]] Result<std::vector<BlameLine>> blameFile(const Context& ctx, std::string_view dir,
                                                       std::string_view path, std::string_view ref,
                                                       base::Duration limit = gitrun::kDefaultTimeout,
                                                       bool* truncated = nullptr);
// `blameFile`'s lines as the compact text of their list, `AppendJSON` of
// them, each line written as soon as git has finished it rather than all
// of them once git has ended.
[[nodiscard]] Result<std::string> blameFileJSON(const Context& ctx, std::string_view dir, std::string_view path,
                                                std::string_view ref, base::Duration limit = gitrun::kDefaultTimeout,
                                                bool* truncated = nullptr);
// The most lines a blame answers.
inline constexpr size_t kMaxBlameLines = 50000;

// Reads `blame --line-porcelain` output piece by piece as git writes it,
// keeping at most kMaxBlameLines lines.
class BlameReader {
 public:
  BlameReader();
  // Takes the next piece of output (lines may be cut anywhere); false once
  // the reader holds its most lines and has met the start of one more.
  bool feed(std::string_view chunk);
  // Whether a line followed the most lines the reader keeps.
  [[nodiscard]] bool cut() const { return cut_; }
  // The lines finished so far (the one still being read not among them).
  [[nodiscard]] const std::vector<BlameLine>& lines() const { return lines_; }
  // The lines read, the last one included when its content line was cut
  // off.
  [[nodiscard]] std::vector<BlameLine> finish();

 private:
  [[nodiscard]] bool full() const { return lines_.size() >= kMaxBlameLines; }
  void line(std::string_view line);

  std::vector<BlameLine> lines_;
  BlameLine pending_;
  bool header_ = false;
  // The start of a line cut between pieces (never a content line's text).
  std::string partial_;
  // Inside a content line, whose text is skipped up to its line end.
  bool in_content_ = false;
  bool cut_ = false;
};

// The lines of `blame --line-porcelain` output, at most 50,000.
[[nodiscard]] std::vector<BlameLine> parseBlamePorcelain(std::string_view out);
// The first line of `text` that is not blank, trimmed.
[[nodiscard]] std::string firstLineOfText(std::string_view text);

}  // namespace qvl::gitops
