// The runner's local memory store: an append-only file of JSON lines, one
// remembered fact per line, that the companion's memory routes read and
// append to. It shares its default file with the memory service, whose
// lines it lists by their common keys.
//
//   auto store = qvl::memledger::OpenFileMemory(path);
//   auto e = (*store)->Append({.OrgTag = "", .Kind = "preference", .Fact = "tabs, not spaces", .Source = "chat"});
//   auto newest = (*store)->List({.Kind = "preference", .From = {}, .Limit = 20});
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/base/json.hpp"
#include "platform/base/time.hpp"

namespace qvl::memledger {

// One line of the file.
struct MemoryEntry {
  std::string ID{};  // "mem-" and 24 lowercase hexadecimal digits
  std::string OrgTag{};
  std::string Kind{};
  std::string Fact{};
  std::string Source{};
  base::Time LearnedAt{};  // UTC
};
// {"id", "orgTag", "kind", "fact", "source", "learnedAt"}, all present.
[[nodiscard]] base::Json ToJSON(const MemoryEntry& e);
// One line read back; false when it is not an entry (a `learnedAt` that is
// not RFC 3339 text among them; a missing one reads as the zero time).
[[nodiscard]] bool FromLine(std::string_view line, MemoryEntry& out);

// What a listing asks for.
struct MemoryQuery {
  std::string Kind{};   // "" for any; compared exactly
  base::Time From{};    // the zero time for no bound; entries before it are left out
  int Limit = 0;        // 100 when 0 or below
};

// The longest line a listing reads, and the longest an append writes.
inline constexpr size_t kMaxLine = size_t{1} << 20;

// What a listing learnt of the lengths of the file's lines, so that the
// next one measures only what was appended since. The file only grows; a
// file replaced, cut shorter, or rewritten so that its first bytes or the
// bytes before the measured end differ is measured again from its start.
struct LedgerScan {
  bool valid = false;
  uint64_t dev = 0;
  uint64_t ino = 0;
  int64_t end = 0;         // bytes measured, no line in them past the limit
  int64_t lineStart = 0;   // where the line still open at `end` began
  std::string head;        // the first bytes of the file then, at most kScanWindow
  std::string tail;        // the bytes before `end`, at most kScanWindow
  int64_t from = 0;        // where the last listing began measuring
};
inline constexpr size_t kScanWindow = 4096;

// The store as the server uses it.
class MemoryStore {
 public:
  virtual ~MemoryStore() = default;
  // Stores one entry with a new id and the current time; returns it as stored.
  [[nodiscard]] virtual Result<MemoryEntry> Append(MemoryEntry e) = 0;
  // The matching entries, newest first.
  [[nodiscard]] virtual Result<std::vector<MemoryEntry>> List(const MemoryQuery& q) = 0;
};

// The file. One instance per file; its lock makes each call whole.
class FileMemory : public MemoryStore {
 public:
  explicit FileMemory(std::string path) : path_(std::move(path)) {}
  Result<MemoryEntry> Append(MemoryEntry e) override;
  Result<std::vector<MemoryEntry>> List(const MemoryQuery& q) override;
  [[nodiscard]] const std::string& Path() const { return path_; }

 private:
  std::string path_;
  std::mutex mu_;
  LedgerScan scan_;
};

// memory.jsonl in the folder .quorvel of the user's home folder.
[[nodiscard]] Result<std::string> DefaultMemoryPath();
// A store on `path`, its parent folder made (0700); the file comes with the
// first append.
[[nodiscard]] Result<std::shared_ptr<FileMemory>> OpenFileMemory(const std::string& path);

// The matching entries of ledger bytes as a listing answers them: newest
// first, at most the limit; lines that are not entries are skipped; an
// error for a line longer than kMaxLine anywhere.
[[nodiscard]] Result<std::vector<MemoryEntry>> ParseLedger(std::string_view bytes, const MemoryQuery& q);

// The bytes a listing reads at a time.
inline constexpr size_t kListChunk = size_t{256} << 10;

// `ParseLedger` of the file at `path`, read in pieces of `chunk` bytes: the
// whole file once for the lengths of its lines, then back from its end only
// as far as the answer needs. A missing file, or a FIFO, device or socket
// in its place, lists nothing. `List` reads this way.
// With `scan`, what an earlier listing of the same file measured is trusted
// as `LedgerScan` says, and `scan` is brought up to date.
[[nodiscard]] Result<std::vector<MemoryEntry>> ListFile(const std::string& path, const MemoryQuery& q,
                                                        size_t chunk = kListChunk, LedgerScan* scan = nullptr);

}  // namespace qvl::memledger
