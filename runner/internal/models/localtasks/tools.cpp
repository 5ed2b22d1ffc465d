/*
 * Answers the tool calls of a local model on one repository and collects the file changes it
 * proposes. `Call` reads the arguments, picks the tool by name, and the answer comes back as text,
 * as a refusal the model can act on, or as an internal error. Paths go through `safePath`, and
 * files are then read beneath the resolved root instead of by absolute name. Proposals live in a
 * map with a separate list for their order, and later reads and edits of such a path see the
 * proposed text. `UnifiedDiff` turns stored proposals into a patch in a temporary folder, apart
 * from the working copy.
 */
#include "runner/internal/models/localtasks/tools.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <optional>

#include "platform/base/beneath.hpp"
#include "platform/base/crypto.hpp"
#include "platform/base/files.hpp"
#include "platform/base/json_map.hpp"
#include "platform/base/scoped_temp_dir.hpp"
#include "platform/base/text.hpp"
#include "platform/base/time.hpp"
#include "runner/internal/git/gitrun/gitrun.hpp"

namespace qvl::localtasks {
namespace {

using base::Json;

// Holds for one git process, so a diff over several files may take longer in total.
constexpr auto kGitLimit = std::chrono::seconds(30);
constexpr size_t kListLines = 400;
constexpr size_t kSearchLines = 120;
constexpr size_t kSearchLineBytes = 300;
// Bytes of git output kept for `git_status` and `git_diff`; the answer names how many more there
// were.
constexpr size_t kGitCap = 12288;
// Checked after a line is added, so an answer can pass it by the length of its last line and the
// note that follows.
constexpr size_t kReadBudget = 49152;
// Bytes at the start of a text searched for a NUL; one found there makes `read_file` refuse the
// text as binary.
constexpr size_t kBinaryProbe = 8000;
// Covers the container run alone; looking up and downloading the image happen before this clock
// starts.
constexpr auto kCommandLimit = std::chrono::seconds(600);
constexpr size_t kCommandTail = 12288;
constexpr std::string_view kNotWritten = " (not written; the human reviews the diff)";

Json param(std::string_view type, std::string_view description) {
  return Json{{"type", type}, {"description", description}};
}

// `ToolNames` reads `function.name` back out of this shape, so the nesting must stay as it is. An
// empty `required` means the model may call the tool with no arguments.
Json tool(std::string_view name, std::string_view description, Json properties, std::vector<std::string> required) {
  return Json{{"type", "function"},
              {"function", Json{{"name", name},
                                {"description", description},
                                {"parameters", Json{{"type", "object"},
                                                    {"properties", std::move(properties)},
                                                    {"required", Json(required)}}}}}};
}

// The first steps of the guard and of normRel: slashes, blanks, one "./".
std::string prepared(std::string_view path) {
  // Slashes are turned before the prefix test so that a Windows-style path is recognised too: "
  // .\src\a.cpp" becomes " ./src/a.cpp", then "./src/a.cpp", then "src/a.cpp". One prefix is
  // dropped, so "././a" is still "./a" here.
  std::string p = base::TrimSpace(base::ReplaceAll(path, "\\", "/"));
  if (p.starts_with("./")) p.erase(0, 2);
  return p;
}

bool hasControl(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    // Where plain char is signed, bytes from 0x80 up would compare as negative and count as
    // control characters; the cast lets UTF-8 names through.
    const auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
  });
}

// Compares whole path elements, so ".gitignore" and ".github" pass while "sub/.GIT/config" does
// not.
bool gitElement(std::string_view rel) {
  for (const std::string& e : base::Split(rel, "/")) {
    if (base::EqualFoldASCII(e, ".git")) return true;
  }
  return false;
}

// Keeps the first `keep` lines of a stream (each at most `line_max` bytes,
// longer ones marked) and counts the rest, so a huge answer costs bounded
// memory.
class Lines {
 public:
  // `mark_cut` decides whether a shortened line ends in "...". The mark comes on top of
  // `line_max`, so a kept line can be three bytes longer than that limit.
  Lines(size_t keep, size_t line_max, bool mark_cut) : keep_(keep), lineMax_(line_max), markCut_(mark_cut) {}
  // A chunk may end in the middle of a line; the state carries over to the next one. With `keep`
  // 2, the chunks "a\nb" and "\nc" followed by `finish` keep "a" and "b" and give a total of 3.
  bool feed(std::string_view chunk) {
    for (char c : chunk) {
      if (c == '\n') {
        end();
        continue;
      }
      // Set also for lines past `keep_`, whose bytes are dropped. Without the flag, `finish` could
      // not tell an unterminated last line from no line at all, since `cur_` is empty in both
      // cases.
      open_ = true;
      if (kept_.size() < keep_) {
        if (cur_.size() < lineMax_) {
          cur_ += c;
        } else {
          cut_ = true;
        }
      }
    }
    return true;
  }
  // Counts a last line that has no newline. Call it once the stream has ended and before reading
  // `kept` or `total`; a stream that ended in a newline adds nothing here.
  void finish() {
    if (open_) end();
  }
  [[nodiscard]] const std::vector<std::string>& kept() const { return kept_; }
  [[nodiscard]] size_t total() const { return total_; }

 private:
  void end() {
    ++total_;
    if (kept_.size() < keep_) {
      if (cut_ && markCut_) cur_ += "...";
      kept_.push_back(std::move(cur_));
    }
    // `cur_` may have just been moved from, which leaves its content unspecified; clearing makes
    // it a known empty string for the next line.
    cur_.clear();
    cut_ = false;
    open_ = false;
  }
  size_t keep_, lineMax_;
  bool markCut_;
  std::vector<std::string> kept_;
  std::string cur_;
  bool cut_ = false, open_ = false;
  size_t total_ = 0;
};

// Opens by root and relative path, not by `abs`, so the file is resolved beneath the root again
// when it is read, and a link changed since the guard ran is not simply followed out.
Result<std::string> readBeneath(const GuardedPath& g) { return base::ReadFileBeneath(g.root, g.rel, kMaxFileBytes); }

// False for anything that cannot be opened as a folder, a missing path included, so a false answer
// does not mean that a file is there.
bool isDir(const GuardedPath& g) {
  return base::OpenBeneath(g.root, g.rel, O_PATH | O_DIRECTORY).has_value();
}

// `needle` must not be empty: the search would find it at the same place again and never end.
// `proposeEdit` refuses an empty snippet before it gets here.
size_t countOf(std::string_view text, std::string_view needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + needle.size())) ++n;
  return n;
}

// Writes `data` to `rel` beneath `dir`, making its folders.
Result<> writeUnder(const std::string& dir, const std::string& rel, std::string_view data) {
  if (auto ok = base::CheckRelPath(rel); !ok) return Fail(ok.error());
  const std::string parent = base::Dir(rel);
  // A file directly in `dir` has the parent ".", which is passed on as "", the name for `dir`
  // itself.
  auto folder = base::MkdirAllBeneath(dir, parent == "." ? "" : parent, 0755);
  if (!folder) return Fail(folder.error());
  return base::WriteFileAt(folder->get(), base::Base(rel), data, 0644);
}

}  // namespace

Error ToolError(std::string msg) { return Error(std::move(msg), ErrToolRefusal); }

bool IsToolError(const Error& err) { return Is(err, ErrToolRefusal); }

// The keys here and in `FromJSON` must match, or a stored proposal no longer reads back.
Json ToJSON(const ProposedFile& f) {
  return Json{{"path", f.path},
              {"existed", f.existed},
              {"origHash", f.origHash},
              {"original", f.original},
              {"content", f.content}};
}

Result<> FromJSON(const Json& v, ProposedFile& f) {
  base::ObjectMapper m(v, "ProposedFile");
  m.Map("path", f.path).Map("existed", f.existed).Map("origHash", f.origHash);
  m.Map("original", f.original).Map("content", f.content);
  return m.Done();
}

// The names must equal those compared in `Tools::Call`, and the property names those it reads from
// the arguments; a tool listed here alone would be answered with "unknown tool".
Json Definitions() {
  Json list = Json::array();
  list.push_back(tool("list_files", "List tracked and untracked files in the repository, optionally under a directory.",
                      Json{{"path", param("string", "directory relative to the repo root; empty for the whole repo")}},
                      {}));
  list.push_back(tool("read_file",
                      "Read a text file from the repository. Shows your proposed version if you already proposed "
                      "changes to it.",
                      Json{{"path", param("string", "file path relative to the repo root")},
                           {"start_line", param("integer", "first line to return, 1-based; optional")},
                           {"end_line", param("integer", "last line to return; optional")}},
                      {"path"}));
  list.push_back(tool("search_repo",
                      "Search file contents for a fixed string (not a regex). Returns path:line:text matches.",
                      Json{{"query", param("string", "text to find")},
                           {"path", param("string", "limit the search to this directory; optional")}},
                      {"query"}));
  list.push_back(
      tool("git_status", "Show the current branch and which files are modified, staged or untracked.", Json::object(), {}));
  list.push_back(tool("git_diff", "Show uncommitted changes in the working tree against HEAD.",
                      Json{{"path", param("string", "limit the diff to this path; optional")}}, {}));
  // The allowed commands are put into the description from `AllowedCommands`, so the model is told
  // the current list without a second copy to maintain here.
  list.push_back(tool("run_command",
                      "Run a test, build or lint command in a disposable container. The repository is mounted "
                      "read-only. Allowed: " +
                          base::Join(AllowedCommands(), "; ") + ".",
                      Json{{"command", param("string", "the command, for example: go test ./internal/foo/")},
                           {"cwd", param("string", "directory relative to the repo root to run it in; optional")}},
                      {"command"}));
  list.push_back(tool("propose_edit",
                      "Propose replacing one exact, unique snippet of a file. Nothing is written until the human "
                      "applies it.",
                      Json{{"path", param("string", "file path relative to the repo root")},
                           {"old_text", param("string", "exact text currently in the file; must occur exactly once")},
                           {"new_text", param("string", "replacement text")}},
                      {"path", "old_text", "new_text"}));
  list.push_back(tool("propose_file",
                      "Propose the full content of a new file, or of an existing file you rewrite completely. Nothing "
                      "is written until the human applies it.",
                      Json{{"path", param("string", "file path relative to the repo root")},
                           {"content", param("string", "complete file content")}},
                      {"path", "content"}));
  return list;
}

// Derived from the definitions themselves, so names and order cannot drift from what the model is
// offered.
std::vector<std::string> ToolNames() {
  std::vector<std::string> out;
  const Json defs = Definitions();
  for (const Json& d : defs.as_array()) out.push_back(d["function"]["name"].as_string());
  return out;
}

std::string normRel(std::string_view path) { return base::Clean(prepared(path)); }

std::string hashOf(std::string_view text) { return base::Sha256Hex(text); }

Result<GuardedPath> safePath(std::string_view root, std::string_view path, bool must_exist) {
  const std::string p = prepared(path);
  if (p.empty() || p == ".") {
    // An empty path or "." means the repository itself. When the root cannot be resolved, this
    // branch falls back to the root as given, whereas the main path below reports an error.
    auto real = base::EvalSymlinks(root);
    return GuardedPath{.abs = std::string(root), .rel = "", .root = real ? *real : std::string(root)};
  }
  if (p.starts_with("/")) return Fail(ToolError(fmt::format("path {} must be relative to the repo root", base::Quote(p))));
  // The elements are checked before `Clean` runs, because cleaning folds "a/../b" into "b" and the
  // ".." would no longer be seen.
  for (const std::string& e : base::Split(p, "/")) {
    if (e == "..") return Fail(ToolError(fmt::format("path {} leaves the repository", base::Quote(p))));
    if (base::EqualFoldASCII(e, ".git")) return Fail(ToolError("paths under .git are off limits"));
  }
  if (hasControl(p)) return Fail(ToolError(fmt::format("path {} holds a control character", base::Quote(p))));
  const std::string rel = base::Clean(p);
  auto real = base::EvalSymlinks(root);
  if (!real) return Fail(Wrap(real.error(), "resolve the repository root"));
  // Cleaning can still leave nothing but the root: "././" is prepared to "./" and cleaned to ".",
  // which is stored as "" like the other spellings of the root.
  GuardedPath g{.abs = base::Join(*real, rel), .rel = rel == "." ? "" : rel, .root = *real};
  if (g.rel.empty()) return g;
  bool missing = false;
  // The element check above sees the path as written; this step follows links and shows where it
  // really leads. Both are needed, since a harmless name can be a link to a folder that is off
  // limits.
  auto resolved = base::ResolveBeneath(g.root, g.rel);
  if (!resolved) {
    if (Is(resolved.error(), base::ErrOutsideRoot)) {
      return Fail(ToolError(fmt::format("path {} resolves outside the repository", base::Quote(p))));
    }
    // A leading part that is no folder: nothing can be there.
    if (!Is(resolved.error(), ErrNotExist) && !resolved.error().Message().ends_with("not a directory")) {
      return Fail(resolved.error());
    }
    // Not an error yet: a proposal for a new file names a path that does not exist. `must_exist`
    // decides further down.
    missing = true;
  } else if (gitElement(*resolved)) {
    // A link inside that leads into .git.
    return Fail(ToolError("paths under .git are off limits"));
  }
  if (must_exist) {
    // A path already known to be missing gets a ready-made not-found error, so it takes the same
    // branch as one that fails to open. O_PATH asks for a handle without read access, so an
    // unreadable file still counts as existing.
    auto fd = missing ? Result<base::Fd>(Fail(Error(ErrNotExist))) : base::OpenBeneath(g.root, g.rel, O_PATH);
    if (!fd) {
      if (Is(fd.error(), base::ErrOutsideRoot)) {
        return Fail(ToolError(fmt::format("path {} resolves outside the repository", base::Quote(p))));
      }
      // A leading part that is a file (ENOTDIR) means nothing is there
      // either.
      if (Is(fd.error(), ErrNotExist) || fd.error().Message().ends_with("not a directory")) {
        return Fail(ToolError(fmt::format("{} does not exist", p)));
      }
      return Fail(fd.error());
    }
  }
  return g;
}

std::string StringArg(const Json& args, std::string_view key) {
  const Json* v = args.find(key);
  return v != nullptr && v->is_string() ? base::TrimSpace(v->as_string()) : std::string();
}

int64_t IntArg(const Json& args, std::string_view key) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  const Json* v = args.find(key);
  if (v == nullptr) return 0;
  // An unsigned value above the signed maximum is saturated; a plain cast would turn it into a
  // negative line number.
  if (v->is_unsigned()) return v->as_uint() > static_cast<uint64_t>(kMax) ? kMax : static_cast<int64_t>(v->as_uint());
  if (v->is_integer()) return v->as_int();
  if (v->is_double()) {
    const double d = std::trunc(v->as_double());
    if (std::isnan(d)) return 0;
    // 9.2e18 lies a little below 2^63 (about 9.223e18), so whatever passes these two tests fits
    // into int64_t. Casting a double outside that range is undefined behaviour.
    if (d >= 9.2e18) return kMax;
    if (d <= -9.2e18) return kMin;
    return static_cast<int64_t>(d);
  }
  if (!v->is_string()) return 0;
  std::string_view s = v->as_string();
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  bool neg = false;
  // After the optional sign, digits are read up to the first other character: "12abc" gives 12,
  // "-5" gives -5, "3.9" gives 3 and "abc" gives 0.
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
  int64_t n = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    const int digit = s[i] - '0';
    // Tested before multiplying, as signed overflow is undefined. With n at 922337203685477580, a
    // next digit 7 still fits and gives the maximum exactly; a digit 8 makes the bound
    // 922337203685477579, so the result saturates.
    if (n > (kMax - digit) / 10) return neg ? kMin : kMax;
    n = n * 10 + digit;
  }
  return neg ? -n : n;
}

// The compared files are laid out as "a/<path>" and "b/<path>" in the scratch folder, and git runs
// there. With `--no-prefix` the folder names themselves play the part of the usual "a/" and "b/"
// prefixes.
Result<std::string> UnifiedDiff(const Context& ctx, const std::vector<ProposedFile>& files) {
  if (files.empty()) return std::string();
  auto scratch = base::ScopedTempDir::Make("qvl-local-ai-diff-");
  if (!scratch) return Fail(scratch.error());
  const std::string& tmp = scratch->path();
  // Sorts pointers, so the file contents are not copied and the caller's order stays as it was;
  // sorting makes the patch independent of the order of the proposals.
  std::vector<const ProposedFile*> sorted;
  for (const ProposedFile& f : files) sorted.push_back(&f);
  std::sort(sorted.begin(), sorted.end(), [](const ProposedFile* a, const ProposedFile* b) { return a->path < b->path; });
  std::string out;
  for (const ProposedFile* f : sorted) {
    if (auto w = writeUnder(tmp, "b/" + f->path, f->content); !w) return Fail(w.error());
    std::string from = "/dev/null";
    if (f->existed) {
      if (auto w = writeUnder(tmp, "a/" + f->path, f->original); !w) return Fail(w.error());
      from = "a/" + f->path;
    }
    // The two variables keep the system-wide and personal git settings out, so the patch does not
    // depend on the machine it is made on.
    gitrun::Exec run = gitrun::gitExecEnv(ctx, tmp, kGitLimit, {"GIT_CONFIG_NOSYSTEM=1", "GIT_CONFIG_GLOBAL=/dev/null"},
                                          {"diff", "--no-index", "--no-color", "--no-prefix", "--", from, "b/" + f->path});
    // With `--no-index`, git exits 1 when the two files differ, which is the normal case here;
    // other failing codes are real errors.
    if (!run.ok() && run.exit_code != 1) {
      std::string why = base::TrimSpace(run.err);
      return Fail(Wrap(why.empty() ? *run.error : Error(why), "git diff"));
    }
    std::vector<std::string> lines = base::Split(run.out, "\n");
    for (size_t i = 0; i < lines.size(); ++i) {
      std::string& line = lines[i];
      if (line.starts_with("diff --git ")) {
        line = "diff --git a/" + f->path + " b/" + f->path;
      } else if (line.starts_with("--- a/")) {
        line = "--- a/" + f->path;
      } else if (line.starts_with("+++ b/")) {
        line = "+++ b/" + f->path;
      }
      out += line;
      // A newline goes between the pieces but not after the last one, which gives back the line
      // endings that the split took out.
      if (i + 1 < lines.size()) out += '\n';
    }
  }
  return out;
}

// ---- the tools ----

Tools::Tools(std::string root, std::shared_ptr<CommandEngine> engine, bool allow_network, SandboxImages images)
    : root_(std::move(root)), engine_(std::move(engine)), allowNetwork_(allow_network), images_(std::move(images)) {}

// Does not delete the scratch folder; the owner of the task calls `RemoveScratch` for that.
Tools::~Tools() = default;

std::vector<ProposedFile> Tools::Proposals() const {
  std::vector<ProposedFile> out;
  // `at` throws for a path without a proposal, so `order_` and `proposals_` must hold the same
  // paths; `propose` adds to both together.
  for (const std::string& p : order_) out.push_back(proposals_.at(p));
  return out;
}

void Tools::RemoveScratch() {
  if (scratch_.empty()) return;
  (void)base::RemoveAll(scratch_);
  // Forgetting the name makes a second call harmless and lets a later command make a new folder.
  scratch_.clear();
}

Result<std::string> Tools::Call(const Context& ctx, std::string_view name, const Json& args) {
  if (name == "list_files") return listFiles(ctx, StringArg(args, "path"));
  if (name == "read_file") return readFile(StringArg(args, "path"), IntArg(args, "start_line"), IntArg(args, "end_line"));
  if (name == "search_repo") return searchRepo(ctx, StringArg(args, "query"), StringArg(args, "path"));
  // Also used for a diff: these answers are cut by bytes, while file lists and search results are
  // cut by lines.
  if (name == "git_status") return gitCapped(ctx, {"status", "--short", "--branch"});
  if (name == "git_diff") {
    const std::string path = StringArg(args, "path");
    // git's own patch, not what the person's external diff tool shows them.
    // "--" ends the revisions: a file named HEAD would make git ask which
    // of the two is meant.
    if (path.empty()) return gitCapped(ctx, {"diff", "--no-color", "--no-ext-diff", "HEAD", "--"});
    if (auto g = safePath(root_, path, true); !g) return Fail(g.error());
    return gitCapped(ctx, {"diff", "--no-color", "--no-ext-diff", "HEAD", "--", path});
  }
  if (name == "run_command") return runCommand(ctx, StringArg(args, "command"), StringArg(args, "cwd"));
  if (name == "propose_edit") {
    // The two texts are taken untrimmed, unlike the path, because indentation and line ends are
    // part of the snippet to match. A missing `old_text` arrives as "" and is refused in
    // `proposeEdit`.
    return proposeEdit(StringArg(args, "path"), args.value("old_text", ""), args.value("new_text", ""));
  }
  if (name == "propose_file") return proposeFile(StringArg(args, "path"), args.value("content", ""));
  return Fail(ToolError(fmt::format("unknown tool {}; use one of the listed tools", base::Quote(name))));
}

namespace {
// The failure of a git run as the model reads it; success for a run that
// exited 1 with nothing on its standard error (a search that found
// nothing).
Result<> gitOutcome(const gitrun::Exec& run, const std::vector<std::string>& args) {
  if (run.ok()) return Ok();
  const std::string err = base::TrimSpace(run.err);
  if (run.exit_code == 1 && err.empty()) return Ok();
  // Names just the git subcommand, not the whole argument list, and prefers git's own message to
  // the general error of the run.
  return Fail(ToolError(fmt::format("git {} failed: {}", args.empty() ? "" : args[0], err.empty() ? run.error->Message() : err)));
}

// Runs git in `root` with `args`, narrowed to `path` when one is given, and
// gathers what it prints in `lines`; a path the guard refuses, or a failed
// run, is the error.
Result<> gitLines(const Context& ctx, const std::string& root, std::vector<std::string> args, const std::string& path,
                  Lines& lines) {
  if (!path.empty()) {
    if (auto g = safePath(root, path, true); !g) return Fail(g.error());
    // "--" makes git read what follows as a path and not as a revision or an option.
    args.insert(args.end(), {"--", path});
  }
  gitrun::Exec run =
      gitrun::gitExecStream(ctx, root, kGitLimit, {}, args, [&](std::string_view chunk) { return lines.feed(chunk); });
  // Must come before the callers look at the totals, or a last line without a newline would be
  // missing from them.
  lines.finish();
  return gitOutcome(run, args);
}
}  // namespace

Result<std::string> Tools::gitCapped(const Context& ctx, const std::vector<std::string>& args) {
  std::string kept;
  size_t total = 0;
  gitrun::Exec run = gitrun::gitExecStream(ctx, root_, kGitLimit, {}, args, [&](std::string_view chunk) {
    // Counts past the cap as well, because the closing note needs the full size: 12300 bytes of
    // output keep 12288 and report 12 more.
    total += chunk.size();
    if (kept.size() < kGitCap) kept.append(chunk.substr(0, kGitCap - kept.size()));
    return true;
  });
  if (auto ok = gitOutcome(run, args); !ok) return Fail(ok.error());
  if (base::TrimSpace(kept).empty() && total <= kGitCap) return std::string("(no output)");
  if (total > kGitCap) kept += fmt::format("\n[truncated: {} more bytes]", total - kGitCap);
  return kept;
}

Result<std::string> Tools::listFiles(const Context& ctx, const std::string& path) {
  // Names longer than 4096 bytes are shortened without a mark.
  Lines lines(kListLines, 4096, false);
  if (auto ok = gitLines(ctx, root_, {"ls-files", "--cached", "--others", "--exclude-standard"}, path, lines); !ok) {
    return Fail(ok.error());
  }
  std::vector<std::string> kept = lines.kept();
  if (lines.total() == 0) return std::string("(no files)");
  // The total includes lines that were not kept: for 450 files the answer holds 400 names and "[50
  // more files; list a subdirectory]".
  if (lines.total() > kListLines) kept.push_back(fmt::format("[{} more files; list a subdirectory]", lines.total() - kListLines));
  return base::Join(kept, "\n");
}

// Three outcomes: a text, an empty optional when nothing is there, and a refusal when something is
// there but cannot be read. The proposal is looked up first, so edits build on one another.
Result<std::optional<std::string>> Tools::current(const GuardedPath& g) {
  // Proposals are keyed by the form `normRel` gives, where the root is "."; the guard stores it as
  // "", hence the translation.
  const std::string key = g.rel.empty() ? "." : g.rel;
  if (auto it = proposals_.find(key); it != proposals_.end()) return std::optional<std::string>(it->second.content);
  auto text = readBeneath(g);
  if (text) return std::optional<std::string>(std::move(*text));
  if (Is(text.error(), ErrNotExist)) return std::optional<std::string>();
  return Fail(ToolError(fmt::format("cannot read {}: {}", key, text.error().Message())));
}

Result<Tools::Named> Tools::named(const std::string& path) {
  // Must come before `normRel`, which turns an empty path into "." and would make a forgotten
  // argument look like the root.
  if (path.empty()) return Fail(ToolError("path is required"));
  // The path need not exist on disk, since it may name a new file that so far is just a proposal.
  auto g = safePath(root_, normRel(path), false);
  if (!g) return Fail(g.error());
  auto cur = current(*g);
  if (!cur) return Fail(cur.error());
  return Named{.guarded = std::move(*g), .text = std::move(*cur)};
}

Result<std::string> Tools::readFile(const std::string& path, int64_t start, int64_t end) {
  auto file = named(path);
  if (!file) return Fail(file.error());
  const std::string rel = normRel(path);
  if (!file->text) return Fail(ToolError(fmt::format("{} does not exist; use list_files to find the right path", rel)));
  const bool proposed = proposals_.contains(rel);
  if (!proposed && isDir(file->guarded)) return Fail(ToolError(fmt::format("{} is a directory; use list_files", rel)));
  const std::string& text = *file->text;
  if (text.substr(0, kBinaryProbe).find('\0') != std::string::npos) {
    return Fail(ToolError(fmt::format("{} looks binary", rel)));
  }
  const std::vector<std::string> lines = base::Split(text, "\n");
  const int64_t n = static_cast<int64_t>(lines.size());
  const int64_t first = start <= 0 ? 1 : start;
  // An end that is missing, before the start or past the last line means "to the end". In a file
  // of 50 lines, start 10 with end 0 gives 10 to 50, and start 10 with end 20 gives 10 to 20. As
  // `last` never exceeds `n`, the index below stays in range; a start beyond `n` returns no lines.
  const int64_t last = end >= first && end <= n ? end : n;
  std::string out;
  if (proposed) out += "[this is your proposed version]\n";
  for (int64_t i = first; i <= last; ++i) {
    out += fmt::format("{}\t{}\n", i, lines[static_cast<size_t>(i - 1)]);
    // The note gives the next line to ask for, so the model can page through a long file without
    // gaps or repeats.
    if (out.size() > kReadBudget) {
      out += fmt::format("[stopped at line {} of {}; read on with start_line={}]\n", i, n, i + 1);
      break;
    }
  }
  return out;
}

Result<std::string> Tools::searchRepo(const Context& ctx, const std::string& query, const std::string& path) {
  if (query.empty()) return Fail(ToolError("query is required"));
  Lines lines(kSearchLines, kSearchLineBytes, true);
  // Plain "path:line:text", whatever colours or columns the person set.
  const std::vector<std::string> grep = {"grep",        "-n",          "-I", "-F", "--no-color",
                                         "--no-column", "--untracked", "-e", query};
  if (auto ok = gitLines(ctx, root_, grep, path, lines); !ok) {
    return Fail(ok.error());
  }
  std::vector<std::string> kept = lines.kept();
  // git grep exits 1 when nothing matches; `gitOutcome` lets that pass as success, so an empty
  // search arrives here with a total of 0.
  const bool nothing = lines.total() == 0 || (lines.total() == 1 && base::TrimSpace(kept[0]).empty());
  if (nothing) return "no matches for " + query;
  if (lines.total() > kSearchLines) {
    kept.push_back(fmt::format("[{} more matches; narrow the query or the path]", lines.total() - kSearchLines));
  }
  return base::Join(kept, "\n");
}

// The command and the folder are checked before the engine is touched, so a bad request is refused
// without making a scratch folder or downloading an image.
Result<std::string> Tools::runCommand(const Context& ctx, const std::string& line, const std::string& cwd) {
  auto cmd = ParseCommand(line, images_);
  if (!cmd) return Fail(cmd.error());
  std::string workdir = "/repo";
  if (!cwd.empty()) {
    auto g = safePath(root_, cwd, true);
    if (!g) return Fail(g.error());
    if (!isDir(*g)) return Fail(ToolError(fmt::format("cwd {} is not a directory", cwd)));
    const std::string rel = normRel(cwd);
    // The container sees the repository under /repo, so the cleaned relative path is appended
    // there: "./src/" runs in "/repo/src", while "." stays at "/repo".
    if (rel != ".") workdir = "/repo/" + rel;
  }
  if (!engine_) return Fail(ToolError("run_command needs Docker, and Docker is not reachable on this machine"));
  // Made for the first command and reused by later ones of the same task, so what one command
  // leaves there is available to the next.
  if (scratch_.empty()) {
    auto made = base::MakeTempDir("qvl-local-ai-scratch-");
    if (!made) return Fail(Wrap(made.error(), "make the scratch folder"));
    scratch_ = std::move(*made);
  }
  auto real = base::EvalSymlinks(root_);
  if (!real) return Fail(Wrap(real.error(), "resolve the repository root"));
  auto present = engine_->HasImage(ctx, cmd->image);
  if (!present) return Fail(ToolError(fmt::format("docker: {}", present.error().Message())));
  if (!*present) {
    if (auto pulled = engine_->PullImage(ctx, cmd->image); !pulled) {
      return Fail(ToolError(fmt::format("could not download sandbox image {}: {}", cmd->image, pulled.error().Message())));
    }
  }
  const docker::RunSpec spec =
      CommandSpec(*cmd, *real, scratch_, workdir, allowNetwork_, base::Time::Now().UnixNano());
  // A steady clock, so that a change of the system time during a long build does not distort the
  // duration.
  const auto began = std::chrono::steady_clock::now();
  auto [limited, stop] = WithTimeout(ctx, kCommandLimit);
  auto ran = engine_->RunOnce(limited, spec);
  stop();
  // Reached when the run itself failed. A command that ran and exited non-zero is a normal answer
  // with its code in the "[exit ...]" line, because a failing test is what the model needs to
  // read.
  if (!ran) return Fail(ToolError(fmt::format("container run failed: {}", ran.error().Message())));
  const std::string took = FormatTook(std::chrono::steady_clock::now() - began);
  return fmt::format("$ {}  (in {}, {}, network {}, {})\n[exit {}]\n", base::Join(cmd->argv, " "), workdir, cmd->image,
                     spec.Network, took, ran->ExitCode) +
         clipTail(ran->Output, kCommandTail);
}

// The returned pointer refers to an entry of `proposals_`; a std::map does not move its entries
// when others are added, so it stays valid as long as that entry does.
Result<ProposedFile*> Tools::propose(const std::string& path, const std::string& content) {
  if (path.empty()) return Fail(ToolError("path is required"));
  const std::string rel = normRel(path);
  auto g = safePath(root_, rel, false);
  if (!g) return Fail(g.error());
  if (auto it = proposals_.find(rel); it != proposals_.end()) {
    // A repeated proposal replaces the content and nothing else. The original, its hash and
    // `existed` stay as first recorded, so the diff keeps covering all changes since then, and the
    // path keeps its place in the order.
    it->second.content = content;
    return &it->second;
  }
  if (g->rel.empty() || isDir(*g)) return Fail(ToolError(fmt::format("{} is a directory", rel)));
  ProposedFile f{.path = rel, .existed = false, .origHash = "", .original = "", .content = content};
  auto text = readBeneath(*g);
  if (text) {
    f.existed = true;
    f.original = std::move(*text);
    // Hashes the very text stored as the original, so the two always describe the same read of the
    // file.
    f.origHash = hashOf(f.original);
  } else if (!Is(text.error(), ErrNotExist)) {
    // Something is there that cannot be read whole (too large, not a
    // regular file): proposing over it would overwrite it unseen.
    return Fail(ToolError(fmt::format("cannot read {}: {}", rel, text.error().Message())));
  }
  order_.push_back(rel);
  return &proposals_.emplace(rel, std::move(f)).first->second;
}

Result<std::string> Tools::proposeEdit(const std::string& path, const std::string& old_text,
                                       const std::string& new_text) {
  if (old_text.empty()) return Fail(ToolError("old_text is required; to create a file use propose_file"));
  auto file = named(path);
  if (!file) return Fail(file.error());
  const std::string rel = normRel(path);
  if (!file->text) return Fail(ToolError(fmt::format("{} does not exist; use propose_file to create it", rel)));
  const std::string& text = *file->text;
  // The count is taken in the current version, which may be an earlier proposal. In "a=1\nb=1" the
  // snippet "1" occurs twice and is refused, while "b=1" occurs once and is accepted.
  const size_t n = countOf(text, old_text);
  if (n == 0) {
    return Fail(ToolError(fmt::format("old_text was not found in {}; read the file again and copy the text exactly", rel)));
  }
  if (n > 1) {
    return Fail(ToolError(
        fmt::format("old_text occurs {} times in {}; include more surrounding lines so it is unique", n, rel)));
  }
  std::string next = text;
  // Exactly one match was counted, so the first one found is the one meant.
  next.replace(next.find(old_text), old_text.size(), new_text);
  auto p = propose(rel, next);
  if (!p) return Fail(p.error());
  return "proposed an edit to " + rel + std::string(kNotWritten);
}

Result<std::string> Tools::proposeFile(const std::string& path, const std::string& content) {
  auto p = propose(path, content);
  if (!p) return Fail(p.error());
  // `existed` dates from the first proposal, so a new file proposed a second time is still
  // reported as new.
  return fmt::format("proposed {} {}{}", (*p)->existed ? "a full rewrite of" : "a new file", (*p)->path, kNotWritten);
}

}  // namespace qvl::localtasks
