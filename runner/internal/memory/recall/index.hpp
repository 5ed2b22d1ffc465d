// The recall index: documents cut into chunks, a BM25 lexical index over
// them, and the service that keeps the index of a set of sources, loads and
// saves it through a store, reindexes only what changed and answers queries.
//
//   qvl::recall::Service svc({.Sources = {code}, .Store = store});
//   (void)svc.Load();
//   (void)svc.Reindex(ctx);
//   auto r = svc.Recall(ctx, "retry backoff", 6);
//   for (const auto& c : r.Chunks) ...
#pragma once

#include <array>
#include <bit>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/base/context.hpp"
#include "platform/base/error.hpp"

namespace qvl::recall {

// The working-index limit, met by a source over budget and by an index too large.
inline constexpr Sentinel ErrIndexLimit{"recall working index limit reached; narrow the indexed workspaces"};

// The most chunks a working index holds.
inline constexpr size_t kMaxChunks = 20000;

// One document a source offers.
struct Doc {
  std::string Source;
  std::string ID;
  std::string Title;
  std::string Ref;
  std::string Text;
  int64_t At = 0;
  // The file the text was read from (file sources only): where a query
  // reads it again when the index had to leave the document out.
  std::string Path{};
};

// A document a rebuild left out past the limits, as a query finds it
// again: a file read anew when searched (its document id, title and
// reference follow from the path as its source makes them), or, for a
// document no file holds, the document kept whole.
struct LeftOut {
  std::string Source;
  std::string Path{};
  uint32_t RelAt = 0;  // where the path below the source's root begins in Path
  int64_t At = 0;
  std::shared_ptr<const Doc> Kept;
};
// What an index left out: the documents listed for queries to search, in
// the order the sources gave them, and how many more there were.
struct LeftOutList {
  std::vector<LeftOut> listed;
  size_t unlisted = 0;
};
// The document of a left-out entry with `text`: a kept document as kept,
// a file as its source names it ("files": the path, its name and the path
// below the root; others: the path below the root for all three).
[[nodiscard]] Doc DocOf(const LeftOut& l, std::string text);

// One indexed piece of a document.
struct Chunk {
  std::string Key;  // "<source>:<doc id>#<n>"
  std::string Source;
  std::string DocID;
  std::string Title;
  std::string Ref;
  std::string Text;
  int64_t At = 0;
  std::string Hash;  // of Text
};

// A lexical hit: the chunk's position, its rank (1 is best) and score.
struct LexHit {
  size_t index = 0;
  int Rank = 0;
  double Score = 0;
};

// How documents are cut: characters per chunk and characters shared by
// consecutive chunks. Zero means the defaults (600, no overlap); an overlap
// below zero or not below the size becomes size / 8.
struct ChunkOpts {
  int Size = 0;
  int Overlap = 0;
};

// What a query returns: most chunks, token budget, most chunks of one
// document. Values below 1 mean 6, 2000 and 2.
struct FuseOpts {
  int Limit = 0;
  int MaxTokens = 0;
  int PerDoc = 0;
};

// Cuts a document into chunks (positions count characters, not bytes) that
// end at line breaks where one is near and carry the heading they fall under.
[[nodiscard]] std::vector<Chunk> Split(const Doc& d, ChunkOpts opts = {});
// Split as it cuts a text past ASCII, character by character, whatever the
// text: Split cuts an all-ASCII one byte by byte to the same chunks.
[[nodiscard]] std::vector<Chunk> SplitRunes(const Doc& d, ChunkOpts opts = {});

// One ranked chunk of a query: 1 is the best rank.
struct Hit {
  Chunk chunk;
  int Rank = 0;
  double Score = 0;
};

// A row of a vector ranking and its cosine similarity.
struct VecHit {
  size_t Index = 0;
  float Score = 0;
};

// The embeddings of a list of chunks: one flat matrix of unit-length (or
// all-zero) rows, never changed once built.
class Vectors {
 public:
  Vectors() = default;
  [[nodiscard]] size_t Len() const { return dim_ > 0 ? data_.size() / static_cast<size_t>(dim_) : 0; }
  [[nodiscard]] int Dim() const { return dim_; }
  [[nodiscard]] std::vector<float> Row(size_t i) const;
  // At most k rows by cosine similarity to q, best first; ties by row.
  [[nodiscard]] std::vector<VecHit> Search(const std::vector<float>& q, int k) const;
  // Every value as 4 little-endian bytes, one write per value.
  [[nodiscard]] Result<> Encode(const std::function<Result<>(std::string_view)>& write) const;
  // The whole encoding at once.
  [[nodiscard]] std::string Bytes() const;

 private:
  friend Vectors NewVectors(int dim, const std::vector<std::vector<float>>& rows);
  friend Result<Vectors> ReadVectors(std::string_view bytes, int dim);
  int dim_ = 0;
  std::vector<float> data_;
};

// A set of dim-long rows, each cut or zero-filled to dim and normalised.
[[nodiscard]] Vectors NewVectors(int dim, const std::vector<std::vector<float>>& rows);
// The rows of an encoding, taken as stored.
[[nodiscard]] Result<Vectors> ReadVectors(std::string_view bytes, int dim);

struct RecallResult;
// Merges a lexical and a vector ranking by reciprocal rank (1 / (60 + rank)
// per ranking) and fills the limit and the token budget, at most PerDoc
// chunks of one document; the first chunk always fits.
[[nodiscard]] RecallResult Fuse(const std::vector<Hit>& lexical, const std::vector<Hit>& vector, FuseOpts opts);

// A file's bytes by offset: how an index a store left on disk is read a
// part at a time.
class FileBytes {
 public:
  virtual ~FileBytes() = default;
  // Reads `n` bytes at `at` into `out`; false when the file does not hold them.
  [[nodiscard]] virtual bool ReadAt(uint64_t at, size_t n, char* out) const = 0;
};

// The chunks of a saved index as a store handed them back without
// building them: each is read from where the store keeps it when it is
// wanted, so that a new process answers without building every chunk.
// Every record was found whole when the list was made.
class ChunkRecords {
 public:
  virtual ~ChunkRecords() = default;
  [[nodiscard]] virtual size_t Size() const = 0;
  // Chunk i without its text (i below Size()).
  [[nodiscard]] virtual Chunk At(size_t i) const = 0;
  // Its key, source and document id, as views of what the list holds.
  [[nodiscard]] virtual std::string_view Key(size_t i) const = 0;
  [[nodiscard]] virtual std::string_view SourceOf(size_t i) const = 0;
  [[nodiscard]] virtual std::string_view DocOf(size_t i) const = 0;
};

// A BM25 index over one list of chunks; read-only once built. It is held
// in its encoded form (the one a store saves), so an index read back from
// disk answers without tokenising the chunks again:
//
//   Lexical lex(chunks);
//   auto bytes = std::make_shared<const std::string>(lex.Encode());
//   auto again = Lexical::Decode(bytes, 0, keys);  // nullopt: damaged or not for these chunks
class Lexical {
 public:
  Lexical() = default;
  // Built by as many threads as the machine has, at most four.
  explicit Lexical(const std::vector<Chunk>& chunks) : Lexical(chunks, 0) {}
  // Built by at most `workers` threads (0: as the machine allows); the
  // index is the same whatever their number.
  Lexical(const std::vector<Chunk>& chunks, size_t workers);
  // The same index over a list it holds on to, naming each chunk by the
  // key the list keeps rather than by a copy of its own: for an index
  // published with its chunks, which would otherwise hold every key twice.
  explicit Lexical(std::shared_ptr<const std::vector<Chunk>> chunks, size_t workers = 0);
  // The index of `chunks` made from `old`: chunk i with origin[i] >= 0 is
  // chunk origin[i] of the old index, unchanged, and keeps its words from
  // there; only the others are tokenised. It encodes as Lexical(chunks) does.
  [[nodiscard]] static Lexical Refresh(const Lexical& old, const std::vector<int64_t>& origin,
                                       const std::vector<Chunk>& chunks);
  // As Refresh, over a list it holds on to as Lexical(shared list) does.
  [[nodiscard]] static Lexical Refresh(const Lexical& old, const std::vector<int64_t>& origin,
                                       std::shared_ptr<const std::vector<Chunk>> chunks);
  // As Lexical(shared list) and Refresh over one, given up between blocks
  // of chunks once `ctx` ends (a stop need not wait for a large tree's
  // index): then the context's error and no index.
  [[nodiscard]] static Result<Lexical> Build(const Context& ctx, std::shared_ptr<const std::vector<Chunk>> chunks);
  [[nodiscard]] static Result<Lexical> Refresh(const Context& ctx, const Lexical& old,
                                               const std::vector<int64_t>& origin,
                                               std::shared_ptr<const std::vector<Chunk>> chunks);
  // At most k hits, best first; equal scores by chunk key.
  [[nodiscard]] std::vector<LexHit> Search(std::string_view query, int k) const;
  // The positions of the chunks that hold the word exactly (as a token).
  [[nodiscard]] std::vector<size_t> ChunksWith(std::string_view word) const;
  // The encoded index (chunk lengths, the sorted words and their
  // postings): the buffer that holds it, from the returned position on.
  [[nodiscard]] std::pair<std::shared_ptr<const std::string>, size_t> Encoded() const;
  [[nodiscard]] std::string Encode() const;
  // The encoded index held by `bytes` from `at` to its end, over chunks
  // with these keys in this order; every count, offset and order in it is
  // checked, and anything that does not hold gives nullopt.
  [[nodiscard]] static std::optional<Lexical> Decode(std::shared_ptr<const std::string> bytes, size_t at,
                                                     std::vector<std::string> keys);
  // The encoded index that lies in `file` from `at` on, `size` bytes, over
  // the chunks of `records`, left there: the counts, the chunks' lengths
  // and the words are read now, each word's postings when a query names
  // it. Sizes are checked now and every value when it is used (a posting
  // that names no chunk is passed over), so a file that does not hold
  // cannot lead a read astray; nullopt when the sizes do not hold.
  [[nodiscard]] static std::optional<Lexical> Open(std::shared_ptr<const FileBytes> file, uint64_t at,
                                                   uint64_t size, std::shared_ptr<const ChunkRecords> records);
  // Whether its postings are read from a file (Open).
  [[nodiscard]] bool Lazy() const { return file_ != nullptr; }
  // An index that Open left in its file, read whole and checked as Decode
  // checks it (the one a refresh builds on and a save writes); nullopt
  // when it does not hold. Of an index held whole, a copy.
  [[nodiscard]] std::optional<Lexical> Whole() const;
  // The number of chunks it is over.
  [[nodiscard]] size_t Count() const { return records_ ? records_->Size() : keys_.size(); }
  // The same index over `chunks`, the chunks it is over in the same order
  // (their texts may be left out), held as Lexical(shared list) holds its
  // list; of an index left in its file or over another count, a copy.
  [[nodiscard]] Lexical Over(std::shared_ptr<const std::vector<Chunk>> chunks) const;

 private:
  std::vector<std::string> keys_;
  // The chunks it is over (their keys), when it holds them rather than
  // keys_: those of a list it was built over, or those a store left with
  // an index left in its file. Of the latter: the file, where the index
  // lies in it and where its postings begin.
  std::shared_ptr<const ChunkRecords> records_;
  std::shared_ptr<const FileBytes> file_;
  uint64_t file_at_ = 0, file_size_ = 0, file_postings_at_ = 0;
  std::shared_ptr<const std::string> blob_;
  size_t base_ = 0;
  uint32_t terms_ = 0;
  uint64_t postings_ = 0;
  double avg_len_ = 0;
  size_t lengths_at_ = 0, term_off_at_ = 0, post_off_at_ = 0, postings_at_ = 0, strings_at_ = 0;

  [[nodiscard]] uint32_t U32(size_t at) const {
    uint32_t v = 0;
    std::memcpy(&v, blob_->data() + at, sizeof v);
    if constexpr (std::endian::native == std::endian::big) v = std::byteswap(v);
    return v;
  }
  [[nodiscard]] std::string_view Term(uint32_t t) const;
  [[nodiscard]] std::string_view KeyOf(size_t i) const { return records_ ? records_->Key(i) : keys_[i]; }
  // The postings [from, to) as (chunk, count) pairs of u32: a view of the
  // index, or of `spare` where they were read from the file; empty when
  // they cannot be read.
  [[nodiscard]] std::string_view Postings(uint64_t from, uint64_t to, std::string& spare) const;
  // The postings of one word: [first, end) positions in the postings table.
  [[nodiscard]] std::pair<uint64_t, uint64_t> Find(std::string_view term) const;
  // The first word not below `term`.
  [[nodiscard]] uint32_t TermIndex(std::string_view term) const;
  [[nodiscard]] bool Index();
  // The builds behind the constructors and Refresh: the chunks are named
  // by `over` when it is given, else by a copy of their keys. Once `stop`
  // (when given) ends they give up, leaving an index without its encoding
  // (blob_ null), which must not be used.
  Lexical(const std::vector<Chunk>& chunks, size_t workers, std::shared_ptr<const ChunkRecords> over,
          const Context* stop = nullptr);
  [[nodiscard]] static Lexical RefreshOver(const Lexical& old, const std::vector<int64_t>& origin,
                                           const std::vector<Chunk>& chunks,
                                           std::shared_ptr<const ChunkRecords> over, const Context* stop = nullptr);
};

// What a source answers: new or changed documents, and the ids of the
// unchanged ones; `limit` is set when it stopped at its budget.
struct SourceDocs {
  std::vector<Doc> docs;
  std::vector<std::string> unchanged;
  bool limit = false;
  size_t left_out = 0;  // documents past the budget, not offered
  // Those documents (files a query reads again), in the source's order.
  std::vector<LeftOut> left;
  // What each offered document was when read ("<source>:<id>" -> a stamp
  // such as its size and modification time), for the next Docs call.
  std::map<std::string, std::string> stamps;
  // Set instead of `stamps` when they are exactly the stamps the source
  // was given: every document offered was found as stamped then, and
  // there were as many.
  bool stamps_as_given = false;
};

// What the system said of files (not following links) at one moment, by
// absolute path, shared by walks of the same tree made at the same time:
// each file is asked about once between them. Safe between threads.
class StatMemo {
 public:
  struct Stat {
    bool regular = false;
    int64_t size = 0;
    int64_t mtime_ns = 0;
  };
  // What was said of `path`, if anything was.
  [[nodiscard]] std::optional<Stat> Find(const std::string& path) const;
  // Records what a walk was told of `path`.
  void Put(std::string path, Stat st);

 private:
  // The walks' threads ask at once: paths are spread over parts, each
  // with its own lock.
  struct Part {
    std::mutex mu;
    std::unordered_map<std::string, Stat> seen;
  };
  static constexpr size_t kParts = 32;
  mutable std::array<Part, kParts> parts_;
  Part& PartOf(const std::string& path) const;
};

// A source of documents.
class Source {
 public:
  virtual ~Source() = default;
  // The source id ("code", ...).
  [[nodiscard]] virtual std::string ID() const = 0;
  // The documents whose hash differs from `known` ("<source>:<id>" -> hash).
  [[nodiscard]] virtual Result<SourceDocs> Docs(const Context& ctx,
                                                const std::map<std::string, std::string>& known) = 0;
  // As Docs; a source may count a document whose stamp is still the one
  // in `stamps` as unchanged without reading it.
  [[nodiscard]] virtual Result<SourceDocs> Docs(const Context& ctx, const std::map<std::string, std::string>& known,
                                                const std::map<std::string, std::string>& stamps) {
    (void)stamps;
    return Docs(ctx, known);
  }
  // Looks at what the source holds (without reading any document) ahead of
  // the next Docs call, which may then take that look if it is recent, so
  // that the look can run beside other work. Nothing by default.
  virtual void Prefetch(const Context& ctx) { (void)ctx; }
  // As Prefetch, taking what `memo` holds of the files instead of asking
  // the system again.
  virtual void Prefetch(const Context& ctx, const std::shared_ptr<StatMemo>& memo) {
    (void)memo;
    Prefetch(ctx);
  }
};

// The texts of chunks that a store handed back without them: the text of
// chunk i, or nullopt when it cannot be read back as that chunk.
class ChunkTexts {
 public:
  virtual ~ChunkTexts() = default;
  [[nodiscard]] virtual std::optional<std::string> Text(size_t i) const = 0;
};

// What a store did ahead with the chunks of a save (Store::Stage); it is
// undone when dropped without being saved.
class Staged {
 public:
  virtual ~Staged() = default;
};

// What a store saves and loads: the chunks, their vector rows when there
// are any (row i belongs to chunk i) and the manifest.
struct Saved {
  std::vector<Chunk> chunks;
  std::string model;
  int dim = 0;
  int64_t updated_at = 0;
  std::map<std::string, std::string> doc_hashes;
  std::map<std::string, std::string> doc_stamps;
  std::optional<Vectors> vectors;
  // The encoded word index over the chunks (Lexical::Encoded): the buffer
  // that holds it from words_at on, none when there is none. A load checks
  // it against the chunks before using it.
  std::shared_ptr<const std::string> words;
  size_t words_at = 0;
  // Set by a load that left the chunks' texts on disk: then every chunk's
  // Text is empty and comes from here when it is wanted.
  std::shared_ptr<const ChunkTexts> texts;
  // Set by a load that left the chunks and their word index on disk as
  // well, to be read a part at a time as queries need them: then `chunks`
  // and `words` are empty, chunk i (without its text) is records->At(i),
  // and `lexical` is the word index over them (Lexical::Open).
  std::shared_ptr<const ChunkRecords> records;
  std::shared_ptr<const Lexical> lexical;
  // What Store::Stage did with these same chunks, for Save to finish.
  std::shared_ptr<Staged> staged;
};

// An embedder that cannot embed now asks to be tried later with this.
inline constexpr Sentinel ErrEmbeddingDeferred{"recall: embedding deferred"};
// What the embedder of a lexical-only index answers.
inline constexpr Sentinel ErrNoEmbedder{"recall: no embedder"};

// Turns texts into vectors.
class Embedder {
 public:
  virtual ~Embedder() = default;
  // The vector length; 0 or less means no vectors.
  [[nodiscard]] virtual int Dim() const = 0;
  // One vector per text, in order. `kind` is "passage" (chunk texts, at most
  // 32 a call) or "query" (exactly one text).
  [[nodiscard]] virtual Result<std::vector<std::vector<float>>> Embed(const Context& ctx, std::string_view kind,
                                                                      const std::vector<std::string>& texts) = 0;
  // The model in use; a change re-embeds every chunk.
  [[nodiscard]] virtual std::string Model() const = 0;
  // Whether Embed can be tried now.
  [[nodiscard]] virtual bool Ready() const = 0;
};

// The embedder of a lexical-only index.
class NoEmbedder : public Embedder {
 public:
  int Dim() const override { return 0; }
  Result<std::vector<std::vector<float>>> Embed(const Context&, std::string_view,
                                                const std::vector<std::string>&) override {
    return Fail(Error(ErrNoEmbedder));
  }
  std::string Model() const override { return ""; }
  bool Ready() const override { return false; }
};

// Where an index is kept.
class Store {
 public:
  virtual ~Store() = default;
  [[nodiscard]] virtual Result<std::optional<Saved>> Load() = 0;
  [[nodiscard]] virtual Result<> Save(const Saved& s) = 0;
  // Work on the chunks of a coming save that can run while the rest of it
  // (the word index) is still being built, handed to Save in
  // Saved::staged; nothing is in place before Save. None by default.
  [[nodiscard]] virtual std::shared_ptr<Staged> Stage(const std::vector<Chunk>& chunks) {
    (void)chunks;
    return nullptr;
  }
  // The texts of the chunks the last Save wrote (chunk i of its Saved),
  // read back from where it wrote them when one is wanted, as a load that
  // leaves them there gives them; none by default, or when that save
  // failed.
  [[nodiscard]] virtual std::shared_ptr<const ChunkTexts> SavedTexts() { return nullptr; }
};

// What a query past the index's limits did besides searching the index:
// of the documents the index left out, how many it searched directly for
// the query's exact words (within its time) and how many it could not.
struct Beyond {
  size_t LeftOut = 0;
  size_t Searched = 0;
  [[nodiscard]] bool Complete() const { return Searched >= LeftOut; }
};
// What a degraded answer says of itself, in a sentence.
[[nodiscard]] std::string Note(const Beyond& b);

// The answer of a query.
struct RecallResult {
  std::vector<Chunk> Chunks;
  int Tokens = 0;
  bool Vector = false;
  // Set when the index had left documents out: the answer is then ranked
  // from the index and from what a direct search of those found.
  std::optional<Beyond> Degraded;
  // Set while the index answers as it was loaded (or before anything was
  // loaded), before a refresh of this process walked its sources: what
  // it left out is known only from such a walk, so documents past its
  // limits and documents not indexed yet were not searched.
  bool Unsurveyed = false;
};
// What an unsurveyed answer says of itself, in a sentence.
inline constexpr std::string_view kUnsurveyedNote =
    "the index is answering as it was saved, before its first refresh since start: documents it has not read "
    "again and those past its limits were not searched";

// How long a query may spend searching the documents the index left out
// when its context gives it no earlier deadline.
inline constexpr auto kLeftOutSearchLimit = std::chrono::seconds(2);
// The most left-out documents a rebuild lists for queries to search, and
// the most text of left-out documents without a file that it keeps; the
// rest is counted, and a query says it could not search them.
inline constexpr size_t kMaxLeftOutListed = 200000;
inline constexpr size_t kMaxLeftOutKept = size_t{16} << 20;

// The state of a service.
struct Status {
  size_t Docs = 0;      // distinct (source, document) pairs among the chunks
  size_t Chunks = 0;
  size_t Embedded = 0;  // vector rows
  std::string Model;
  int64_t UpdatedAt = 0;
  bool VectorReady = false;  // vectors present and the embedder ready
  bool Indexing = false;     // a rebuild is running
  std::string LastError;
};

// Whether a file is written work rather than code: a Markdown document
// (".md" in any case) whose path holds "/.quorvel/decisions/",
// "/.quorvel/tasks/" or "/docs/".
[[nodiscard]] bool WrittenDown(std::string_view path);

// The recall service over a set of sources and a store.
class Service {
 public:
  struct Config {
    std::vector<std::shared_ptr<recall::Source>> Sources;
    std::shared_ptr<recall::Store> Store;
    std::shared_ptr<recall::Embedder> Embedder;  // none: lexical only
    ChunkOpts Chunk;
    FuseOpts Fuse;
    // How long a query may search the left-out documents (0: kLeftOutSearchLimit).
    std::chrono::milliseconds LeftOutSearch{0};
  };
  explicit Service(Config cfg);

  // Loads the saved index and makes it the searchable one.
  [[nodiscard]] Result<> Load();
  // As Load, while every source looks at what it holds for the next
  // reindex (Source::Prefetch) on a thread beside it.
  [[nodiscard]] Result<> LoadAndPrefetch(const Context& ctx, const std::shared_ptr<StatMemo>& memo = nullptr);
  // Every source looks at what it holds for the next reindex (taking what
  // `memo` holds, when given, of the files).
  void Prefetch(const Context& ctx, const std::shared_ptr<StatMemo>& memo = nullptr);
  // Asks every source for changes; when something changed, rebuilds,
  // publishes and saves. Past the limits it keeps what fits (the sources'
  // order decides) and says in the status what was left out.
  [[nodiscard]] Result<> Reindex(const Context& ctx);
  // Up to `limit` chunks for a query, lexical and (when the embedder is
  // ready) vector rankings fused: at most 2 per document, about 2000 tokens
  // in all (the first always fits). A failed query embedding answers
  // lexically and shows in the status.
  [[nodiscard]] Result<RecallResult> Recall(const Context& ctx, std::string_view query, int limit);
  // The same, only chunks of the given sources (blank ids ignored; none: all);
  // with `written_only`, chunks of the "files" source only of written work
  // (WrittenDown). The filters pick before the ranking is cut to the limit,
  // so a match is never crowded out by chunks that would be dropped.
  [[nodiscard]] Result<RecallResult> RecallSources(const Context& ctx, std::string_view query, int limit,
                                                   const std::vector<std::string>& sources,
                                                   bool written_only = false);
  // The same, only chunks of the "files" source inside one of the folders.
  [[nodiscard]] Result<RecallResult> RecallWithin(const Context& ctx, std::string_view query, int limit,
                                                  const std::vector<std::string>& folders,
                                                  bool written_only = false);
  [[nodiscard]] Status Stat() const;
  // The documents whose text holds one of the words exactly, each once,
  // in index order.
  [[nodiscard]] std::vector<std::string> DocsWith(const std::vector<std::string>& words) const;

 private:
  Config cfg_;
  mutable std::mutex mu_;
  std::shared_ptr<const std::vector<Chunk>> chunks_ = std::make_shared<const std::vector<Chunk>>();
  // The number of documents among docs_of_, the chunks it was counted for
  // (held weakly: a list that was replaced is not kept for it).
  mutable std::weak_ptr<const std::vector<Chunk>> docs_of_;
  mutable size_t docs_ = 0;
  std::shared_ptr<const Lexical> lexical_;
  std::shared_ptr<const Vectors> vectors_;
  // The texts of chunks_ when they were loaded without them.
  std::shared_ptr<const ChunkTexts> texts_;
  // The chunks as a store left them, when they were loaded so: chunks_ is
  // then empty, and it is built from them only when a refresh changes the
  // index.
  std::shared_ptr<const ChunkRecords> records_;
  // The loaded index had no word index that held: the next refresh saves one.
  bool words_stale_ = false;
  std::string model_;
  int dim_ = 0;
  bool indexing_ = false;
  // The documents' hashes and stamps are replaced whole, never changed in
  // place: a refresh holds the ones it compares with without copying them.
  using DocMap = std::map<std::string, std::string>;
  std::shared_ptr<const DocMap> doc_hashes_ = std::make_shared<const DocMap>();
  std::shared_ptr<const DocMap> doc_stamps_ = std::make_shared<const DocMap>();
  int64_t updated_at_ = 0;
  std::string last_error_;
  std::mutex reindex_mu_;
  // What the published index left out past its limits, replaced whole
  // with the index.
  std::shared_ptr<const LeftOutList> left_ = std::make_shared<const LeftOutList>();
  // A refresh of this process has walked the sources, so left_ holds what
  // the published index leaves out.
  bool surveyed_ = false;

  // The published parts of the index, taken together so that a reader
  // works on one index while a refresh replaces them.
  struct Snapshot {
    std::shared_ptr<const std::vector<Chunk>> chunks;
    std::shared_ptr<const ChunkRecords> records;
    std::shared_ptr<const ChunkTexts> texts;
    std::shared_ptr<const Lexical> lexical;
    std::shared_ptr<const Vectors> vectors;
    std::shared_ptr<const LeftOutList> left;
    bool surveyed = false;
  };
  // The caller holds mu_.
  [[nodiscard]] Snapshot snapshotLocked() const;
  [[nodiscard]] Snapshot snapshot() const;

  // Which chunks a query may answer with; empty members let all through.
  struct Within {
    std::set<std::string> sources;
    std::vector<std::string> folders;
    bool written_only = false;
    [[nodiscard]] bool any() const { return !sources.empty() || !folders.empty() || written_only; }
  };
  [[nodiscard]] Result<RecallResult> Query(const Context& ctx, std::string_view query, int limit, const Within& within);
};

// The source of one repository's code and prose (id "code"): files of a
// known language or a prose kind, not hidden, not secret-named, not in
// dependency or build folders nor what the root's .gitignore names, up to
// 1 MiB each, ranked prose-and-code first and newest first, within 10000
// documents and 32 MiB. A file whose size and modification time are those
// of its stamp is not read again. The other file sources are in sources.hpp.
[[nodiscard]] std::shared_ptr<Source> NewCode(std::string root);

}  // namespace qvl::recall
