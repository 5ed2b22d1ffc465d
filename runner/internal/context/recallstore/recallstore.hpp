// The recall index store on disk: one folder of manifest.json,
// chunks.jsonl, words.bin (the word index, so that a new process answers
// without tokenising the chunks again) and, when there are vectors,
// vectors.f32, each replaced whole through a temporary file and a rename,
// the manifest last; read back with limits on sizes and counts. words.bin
// and chunks.jsonl are not synced: the manifest, synced and written last,
// names their checksums, and a load takes neither when its bytes are not
// the named ones, so a crash mid-save costs a rebuild. A load that checked
// both whole leaves checked.json, so that the next one takes those same
// files without reading them whole again (Disk::SettleFor).
//
//   auto store = qvl::recallstore::ForRepo(ctx, "/abs/repo");
//   if (!store) return qvl::Fail(store.error());
//   auto saved = (*store)->Load();
#pragma once

#include <atomic>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/base/time.hpp"
#include "runner/internal/memory/recall/index.hpp"

namespace qvl::recallstore {

// The store of one folder.
class Disk : public recall::Store {
 public:
  explicit Disk(std::string dir) : dir_(std::move(dir)) {}
  // Vectors load only when they were made by this model with this
  // dimension; other ones are dropped on load and made again.
  void Expect(std::string model, int dim) {
    want_model_ = std::move(model);
    want_dim_ = dim;
    expect_ = true;
  }
  [[nodiscard]] Result<std::optional<recall::Saved>> Load() override;
  [[nodiscard]] Result<> Save(const recall::Saved& s) override;
  // Writes the chunks file beside its place, to be put there by the Save
  // of these same chunks; none when it cannot be written.
  [[nodiscard]] std::shared_ptr<recall::Staged> Stage(const std::vector<recall::Chunk>& chunks) override;
  // Read from the chunks file the last Save wrote, held open (a later
  // save's rename does not move it), each text checked against its chunk.
  [[nodiscard]] std::shared_ptr<const recall::ChunkTexts> SavedTexts() override { return saved_texts_; }
  [[nodiscard]] const std::string& Dir() const { return dir_; }
  // A load that checked a lexical index whole keeps a proof of the files
  // it checked (checked.json), and the next load takes those same files
  // without reading them whole again; a file is vouched for only when it
  // has not changed for `d` (2 s by default).
  void SettleFor(base::Duration d) { settle_ = d; }

 private:
  // Whether a chunks file may be put in place unsynced: a load would then
  // take it only when the manifest names its checksums, that is when
  // there is no manifest yet or the one this store last read or wrote
  // named them (an older one's chunks file was synced and is taken as it is).
  [[nodiscard]] bool ChunksSummed() const;
  std::string dir_;
  // Set by a load and a save, read by a staging that may run beside them.
  struct Flag {
    std::atomic<bool> on{false};
    Flag() = default;
    Flag(const Flag& o) : on(o.on.load()) {}
    Flag& operator=(const Flag& o) {
      on = o.on.load();
      return *this;
    }
  } sums_chunks_;
  std::shared_ptr<const recall::ChunkTexts> saved_texts_;
  base::Duration settle_ = std::chrono::seconds(2);
  bool expect_ = false;
  std::string want_model_;
  int want_dim_ = 0;
};

// The limits of a stored index: chunks.jsonl size and lines, one line,
// vectors.f32 size and the widest vector.
inline constexpr size_t kMaxChunksFile = 64u << 20;
inline constexpr size_t kMaxLine = 8u << 20;
inline constexpr size_t kMaxVectorsFile = 128u << 20;
inline constexpr int kMaxDim = 4096;
inline constexpr size_t kMaxWordsFile = 192u << 20;

// The folder a repository's `kind` of index lives in: <repo>/.quorvel/<kind>
// where the machine lets the system write there, else the second root's
// <kind>/<sha256 of the absolute repository path>.
[[nodiscard]] Result<std::string> RepoStateDir(const Context& ctx, std::string_view repo, std::string_view kind);

// The folder of a repository's recall index: RepoStateDir of "recall".
[[nodiscard]] Result<std::string> RepoDir(const Context& ctx, std::string_view repo);

// A store on RepoDir of the repository.
[[nodiscard]] Result<std::shared_ptr<Disk>> ForRepo(const Context& ctx, std::string_view repo);

// One chunk as its line of chunks.jsonl (no newline), and back.
[[nodiscard]] std::string EncodeChunk(const recall::Chunk& c);
[[nodiscard]] bool DecodeChunk(std::string_view line, recall::Chunk& c);

// What words.bin holds when it belongs to a chunks file: every chunk
// without its text, where its line is in the chunks file, and the encoded
// word index over them (recall::Lexical::Encode).
struct Words {
  std::vector<recall::Chunk> chunks;
  std::vector<std::pair<uint64_t, uint32_t>> lines;  // offset and length of each chunk's line
  size_t index_at = 0;  // where the word index begins in the file; it runs to the end
};

// The words.bin of chunks whose lines are at `lines` of a chunks file of
// `chunks_size` bytes.
[[nodiscard]] std::string EncodeWords(const std::vector<recall::Chunk>& chunks,
                                      const std::vector<std::pair<uint64_t, uint32_t>>& lines, uint64_t chunks_size,
                                      std::string_view index);
// A words.bin read back: nullopt when it is not of this version, is
// damaged (its checksum, a count or an offset does not hold) or was made
// for a chunks file of another size. The word index itself is checked by
// its reader, and each chunk's text when it is read.
[[nodiscard]] std::optional<Words> DecodeWords(std::string_view file, uint64_t chunks_size);
// A words.bin left where it is, read through `file` (of `size` bytes) a
// part at a time: its records are read and checked, its word index opened
// over them (recall::Lexical::Open), and the texts of the chunks are read
// from `chunks` (their chunks file) when they are wanted; nullopt when it
// is not of this version, does not hold together or was made for a chunks
// file of another size. Its checksum is not computed: `checksum` is the
// one it records of itself, for a caller that knows which file it wants.
struct LeftWords {
  std::shared_ptr<const recall::ChunkRecords> records;
  std::shared_ptr<const recall::ChunkTexts> texts;
  std::shared_ptr<const recall::Lexical> lexical;
  uint64_t checksum = 0;
};
[[nodiscard]] std::optional<LeftWords> OpenWords(std::shared_ptr<const recall::FileBytes> file, uint64_t size,
                                                 uint64_t chunks_size, std::shared_ptr<const recall::FileBytes> chunks);
// The checksum a words.bin records of itself (0 when it is too short);
// the manifest names it.
[[nodiscard]] uint64_t WordsChecksum(std::string_view file);

// The checksum words.bin keeps of itself and of its chunks file: a fast
// 64-bit hash against damage and staleness, not against an adversary.
[[nodiscard]] uint64_t Checksum(std::string_view data);
// Checksum of the parts one after another, without joining them.
[[nodiscard]] uint64_t ChecksumParts(std::initializer_list<std::string_view> parts);

}  // namespace qvl::recallstore
