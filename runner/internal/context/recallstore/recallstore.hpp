// The recall index store on disk: one folder of three files (manifest.json,
// chunks.jsonl and, when there are vectors, vectors.f32), each replaced
// whole through a temporary file and a rename, the manifest last; read back
// with limits on sizes and counts.
//
//   auto store = qvl::recallstore::ForRepo(ctx, "/abs/repo");
//   if (!store) return qvl::Fail(store.error());
//   auto saved = (*store)->Load();
#pragma once

#include <memory>
#include <string>

#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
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
  [[nodiscard]] const std::string& Dir() const { return dir_; }

 private:
  std::string dir_;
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

// The folder of a repository's recall index: <repo>/.quorvel/recall where
// the machine lets the system write there, else the second root's
// recall/<sha256 of the absolute repository path>.
[[nodiscard]] Result<std::string> RepoDir(const Context& ctx, std::string_view repo);

// A store on RepoDir of the repository.
[[nodiscard]] Result<std::shared_ptr<Disk>> ForRepo(const Context& ctx, std::string_view repo);

// One chunk as its line of chunks.jsonl (no newline), and back.
[[nodiscard]] std::string EncodeChunk(const recall::Chunk& c);
[[nodiscard]] bool DecodeChunk(std::string_view line, recall::Chunk& c);

}  // namespace qvl::recallstore
