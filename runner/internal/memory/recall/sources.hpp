// The file sources of the recall index and the rules they share: which
// files are worth searching and in what order, which names may hold
// secrets, the root's own ignore file, and how a file is read.
//
//   auto files = qvl::recall::NewFiles([] { return workspaceRoots(); });
//   auto code = qvl::recall::NewCode("/abs/repo");
//   auto docs = qvl::recall::NewDocs(notesDir);
#pragma once

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.hpp"
#include "runner/internal/memory/recall/index.hpp"

namespace qvl::recall {

// A file's rank (0 for prose and source code, 1 for anything else), or
// nothing when it is not taken at all (lock files, logs, maps, minified
// files, data files over 64 KiB).
struct Rank {
  bool taken = false;
  int rank = 1;
};
[[nodiscard]] Rank RankOf(std::string_view name, int64_t size);

// Whether a file belongs to the code corpus: not hidden, and of a known
// language or a prose kind.
[[nodiscard]] bool InCorpus(std::string_view rel, std::string_view name);

// Whether a file name (any case) is one that may hold secrets.
[[nodiscard]] bool IsSecret(std::string_view name);

// Whether a NUL byte is among the first 8192 bytes.
[[nodiscard]] bool IsBinary(std::string_view content);

// The content of a regular file (never through a link, never blocking on a
// pipe); ErrIndexLimit for one over 1 MiB, which is not read past that.
[[nodiscard]] Result<std::string> ReadBoundedFile(const std::string& path);
// As ReadBoundedFile, into `out`, whose room is used again (empty on an
// error).
[[nodiscard]] Result<> ReadBoundedFileInto(const std::string& path, std::string& out);

// Whether a folder is a linked worktree of a repository indexed elsewhere.
[[nodiscard]] bool IsWorktreeCopy(const std::string& dir);

// The ignore rules of one root's own .gitignore: folder names, name
// endings ("*.log") and literal names; nothing else is understood.
struct Gitignore {
  std::set<std::string, std::less<>> dirs;
  std::vector<std::string> endings;
  std::set<std::string, std::less<>> names;
  [[nodiscard]] bool Match(std::string_view rel, bool is_dir) const;
};
[[nodiscard]] Gitignore ReadGitignore(const std::string& root);

// Every file worth searching under the roots given at each rebuild (id
// "files"), prose and code first and newest first, within 10000 documents
// and 32 MiB; privacy-guarded places the root is not in are stepped over.
[[nodiscard]] std::shared_ptr<Source> NewFiles(std::function<std::vector<std::string>()> roots);

// The markdown notes of one folder (id "docs").
[[nodiscard]] std::shared_ptr<Source> NewDocs(std::string root);

}  // namespace qvl::recall
