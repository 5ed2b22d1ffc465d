// The hands of a local AI coding task: eight tools a local model may call
// on one working copy. Five only read (`list_files`, `read_file`,
// `search_repo`, `git_status`, `git_diff`), one runs an allowlisted test or
// build command in a throwaway container (`run_command`, commands.hpp) and
// two propose changes (`propose_edit`, `propose_file`). A proposal is kept
// in the task's `Tools` with the file's original content and its SHA-256;
// nothing is written to the working copy here.
//
//   localtasks::Tools tools(root, engine, /*allow_network=*/false, localtasks::DefaultImages());
//   auto answer = tools.Call(ctx, "read_file", base::Json{{"path", "main.go"}});
//   if (!answer && localtasks::IsToolError(answer.error())) { /* a refusal the model can act on */ }
//   std::vector<localtasks::ProposedFile> files = tools.Proposals();
//
// Every path a model gives passes `safePath`: relative, no "..", nothing
// under .git in any letter case, no control byte, and resolved by the
// kernel beneath the root so that a link leading out is refused; files are
// then read through the same root, opened without blocking (a FIFO is
// refused, never waited on). Every answer is bounded for a small model's
// context.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/base/json.hpp"
#include "runner/internal/models/localtasks/commands.hpp"

namespace qvl::localtasks {

// The kind of a refusal the model can act on (a bad argument, a path
// outside the repository, a snippet that is not unique). Other errors are
// internal failures.
inline constexpr Sentinel ErrToolRefusal{"tool refusal"};
// A refusal with the text `msg`.
[[nodiscard]] Error ToolError(std::string msg);
[[nodiscard]] bool IsToolError(const Error& err);

// One proposed file, as the task record stores it.
struct ProposedFile {
  std::string path;      // relative, normalised
  bool existed = false;  // the file existed when first proposed
  std::string origHash;  // SHA-256 of `original`; empty when it did not exist
  std::string original;  // the content when first proposed
  std::string content;   // the proposed content, in full
};

[[nodiscard]] base::Json ToJSON(const ProposedFile& f);
[[nodiscard]] Result<> FromJSON(const base::Json& v, ProposedFile& f);

// The tool list offered to the model: `type` "function" and a `function`
// with name, description and a parameters schema, in a fixed order.
[[nodiscard]] base::Json Definitions();
// The tool names in the order of Definitions.
[[nodiscard]] std::vector<std::string> ToolNames();

// The most of a working-copy file a tool reads.
inline constexpr size_t kMaxFileBytes = size_t{16} << 20;

// A path the guard let through.
struct GuardedPath {
  std::string abs;   // the real root joined with `rel`
  std::string rel;   // the path cleaned; "" for the root itself
  std::string root;  // the root with its links resolved
};

// The path guard: `path` (backslashes read as slashes, blanks around it
// and one leading "./" dropped) must be relative, hold no ".." element and
// no ".git" element in any letter case and no control byte, and resolve
// beneath `root` (a link leading out is refused, also for the parent of a
// file that does not exist yet). With `must_exist` the path must name
// something. Refusals are ToolErrors.
[[nodiscard]] Result<GuardedPath> safePath(std::string_view root, std::string_view path, bool must_exist);

// Backslashes read as slashes, blanks around dropped, one leading "./"
// dropped, then cleaned lexically ("." for nothing).
[[nodiscard]] std::string normRel(std::string_view path);

// SHA-256 of `text` as 64 lower-case hexadecimal digits.
[[nodiscard]] std::string hashOf(std::string_view text);

// The unified diff of `files` (sorted by path), each compared from its
// original ("a/<path>") or from /dev/null for a new file, made by git in a
// temporary folder that is removed afterwards. A file whose content equals
// its original adds nothing.
[[nodiscard]] Result<std::string> UnifiedDiff(const Context& ctx, const std::vector<ProposedFile>& files);

// The reading of a tool argument: a string trimmed (not a string: ""), and
// an integer (a float cut toward zero and saturated, the leading decimal
// integer of a string, else 0).
[[nodiscard]] std::string StringArg(const base::Json& args, std::string_view key);
[[nodiscard]] int64_t IntArg(const base::Json& args, std::string_view key);

// The tools of one task. Used by that task's loop only, one call at a time.
class Tools {
 public:
  Tools(std::string root, std::shared_ptr<CommandEngine> engine, bool allow_network, SandboxImages images);
  ~Tools();
  Tools(const Tools&) = delete;
  Tools& operator=(const Tools&) = delete;

  // Runs the tool `name` with `args` (an object): its answer text, a
  // ToolError, or an internal error.
  [[nodiscard]] Result<std::string> Call(const Context& ctx, std::string_view name, const base::Json& args);

  // The proposals in the order each path was first proposed.
  [[nodiscard]] std::vector<ProposedFile> Proposals() const;
  // Removes the task's scratch folder when one was made.
  void RemoveScratch();
  // The scratch folder, "" until the first command reached the container.
  [[nodiscard]] const std::string& Scratch() const { return scratch_; }

 private:
  [[nodiscard]] Result<std::string> git(const Context& ctx, const std::vector<std::string>& args);
  [[nodiscard]] Result<std::string> listFiles(const Context& ctx, const std::string& path);
  [[nodiscard]] Result<std::string> readFile(const std::string& path, int64_t start, int64_t end);
  [[nodiscard]] Result<std::string> searchRepo(const Context& ctx, const std::string& query, const std::string& path);
  [[nodiscard]] Result<std::string> gitCapped(const Context& ctx, const std::vector<std::string>& args);
  [[nodiscard]] Result<std::string> runCommand(const Context& ctx, const std::string& line, const std::string& cwd);
  [[nodiscard]] Result<std::string> proposeEdit(const std::string& path, const std::string& old_text,
                                                const std::string& new_text);
  [[nodiscard]] Result<std::string> proposeFile(const std::string& path, const std::string& content);
  // The current version of a normalised path: the proposal, else the file;
  // absent when neither exists.
  [[nodiscard]] Result<std::optional<std::string>> current(const GuardedPath& g);
  // A path a tool names (required), guarded, with its current version.
  struct Named {
    GuardedPath guarded;
    std::optional<std::string> text;
  };
  [[nodiscard]] Result<Named> named(const std::string& path);
  [[nodiscard]] Result<ProposedFile*> propose(const std::string& path, const std::string& content);

  std::string root_;
  std::shared_ptr<CommandEngine> engine_;
  bool allowNetwork_ = false;
  SandboxImages images_;
  std::string scratch_;
  std::map<std::string, ProposedFile> proposals_;
  std::vector<std::string> order_;
};

}  // namespace qvl::localtasks
