// `History`: what a person typed into `qvl code` in one repository, with a
// browsing cursor for the up and down keys and a reverse search, backed by a
// small text file per repository in the product home
// (~/.quorvel/history/<key>.txt, one encoded entry per line).
//
//   auto hist = qvl::history::History::Open(home, root);
//   hist.Add("git status");      // remembered, and appended to the file
//   hist.Add("y");               // answers to y/n questions are not
//   std::string prev = hist.Prev();
//
// Nothing here reports an error: an unreadable file gives an empty history,
// a file that cannot be written loses the entry on disk only.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace qvl::history {

// Entries kept when a history file is read.
inline constexpr size_t kKeep = 500;

// The per-repository key: the first 8 bytes of the SHA-256 of `root` (as
// given, not normalised) in 16 lower-case hexadecimal digits.
[[nodiscard]] std::string RepoKey(std::string_view root);

// One entry as a file line: "\" doubled, then LF written as "\n".
[[nodiscard]] std::string EncodeLine(std::string_view entry);
// The reverse of `EncodeLine`; any other backslash pair stays as it is.
[[nodiscard]] std::string DecodeLine(std::string_view line);

class History {
 public:
  // A history in memory only.
  History() = default;

  // The history of repository `root` under home folder `home`: the newest
  // 500 entries of its file. An empty home or root gives a history in
  // memory only.
  [[nodiscard]] static History Open(const std::string& home, const std::string& root);

  // Remembers `text` (trimmed) unless it is empty, a y/n answer, or equal
  // to the newest entry; moves the cursor to the end either way. An entry
  // whose line would be longer than Open reads (1 MiB) is not written to
  // the file.
  void Add(std::string_view text);
  // The entry before the cursor, moving to it; "" at the oldest.
  [[nodiscard]] std::string Prev();
  // The entry after the cursor, moving to it; "" past the newest.
  [[nodiscard]] std::string Next();
  // Moves the cursor past the newest entry.
  void Rewind() { at_ = lines_.size(); }
  // The newest entry before the cursor that holds `query`, moving the
  // cursor to it; "" (cursor unchanged) when none does or `query` is empty.
  [[nodiscard]] std::string Search(std::string_view query);

  // The history file, or "" for a history in memory.
  [[nodiscard]] const std::string& path() const { return path_; }
  // The entries, oldest first.
  [[nodiscard]] const std::vector<std::string>& lines() const { return lines_; }

 private:
  std::string path_;
  std::vector<std::string> lines_;
  size_t at_ = 0;
};

}  // namespace qvl::history
