// What the runner's assistant has learned about the person's work: facts,
// episodes and summaries, kept in one append-only ledger of JSON lines
// (memory.jsonl in the product home). Every change is a new line; reading
// folds every line, in file order, into the current entries and the ids
// that were forgotten. Nothing is ever rewritten.
//
//   auto store = qvl::memory::OpenFile(path);
//   if (!store) return qvl::Fail(store.error());
//   qvl::memory::Service mem({.Store = *store});
//   auto e = mem.Remember({.Kind = "fact", .Text = "deploys go through the staging lane"});
//   auto top = mem.Recall(0);                     // the weightiest entries now
//   std::string block = qvl::memory::Prompt(*top); // the block a prompt carries
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/base/json.hpp"
#include "runner/internal/models/llm/llm.hpp"

namespace qvl::memory {

// "fact", "episode" or "summary"; any other kind in a line reads as "fact".
using Kind = std::string;
inline constexpr std::string_view kFact = "fact";
inline constexpr std::string_view kEpisode = "episode";
inline constexpr std::string_view kSummary = "summary";

// One memory entry.
struct Entry {
  std::string ID{};  // 16 lowercase hexadecimal digits
  std::string Kind{};
  std::string Text{};  // stored unchanged
  std::string Source{};
  std::vector<std::string> Refs{};
  std::vector<std::string> Tags{};
  int64_t At = 0;  // Unix seconds
  double Salience = 0;
  std::vector<std::string> Covers{};  // of a summary: the episodes it folds
  std::string Origin{};
  std::string Scope{};  // where the fact holds; part of the id
  std::string Topic{};
  bool Pinned = false;
  int64_t ExpiresAt = 0;
  bool Retracted = false;            // only on tombstones
  std::vector<std::string> Aliases{};  // older ids; filled by the fold
  std::string Why{};
  std::string Where{};
  std::string Who{};
  std::string Shadows{};
  bool Muted = false;  // never recalled
};

// The entry as it is answered: empty and zero fields left out.
[[nodiscard]] base::Json ToJson(const Entry& e);

// The salience an entry of `kind` gets when it has none.
[[nodiscard]] double DefaultSalience(std::string_view kind);

// The id of an entry: the first 8 bytes of the SHA-256 of the kind and the
// text (trimmed, lower-cased, inner white space as one blank), with the
// trimmed scope between them when there is one.
[[nodiscard]] std::string IDIn(std::string_view kind, std::string_view scope, std::string_view text);

// The ledger line of an entry (compact JSON, no newline).
[[nodiscard]] std::string EncodeLine(const Entry& e);

// What a fold gives: the current entries in ledger order, the forgotten ids,
// and the error that stopped it early (the entries before it are kept).
struct Folded {
  std::vector<Entry> entries;
  std::vector<std::string> forgotten;
  std::optional<Error> err;
};

// The longest ledger line a fold reads; a longer one stops the fold.
inline constexpr size_t kMaxLine = size_t{4} << 20;

// The longest line an append writes, its line feed included: the limit of
// the other reader of the same file.
inline constexpr size_t kMaxAppend = size_t{1} << 20;

// Folds ledger bytes; a last line without a newline counts.
[[nodiscard]] Folded Fold(std::string_view bytes);

// What the service needs of its store.
class Store {
 public:
  virtual ~Store() = default;
  [[nodiscard]] virtual Result<Entry> Append(const Entry& e) = 0;
  // All entries when limit <= 0, else the last `limit` of them. (FoldFile
  // of the file store also keeps what came before a failure part-way.)
  [[nodiscard]] virtual Result<std::vector<Entry>> List(int limit) = 0;
  // The forgotten ids, when the store keeps them (nothing otherwise).
  [[nodiscard]] virtual std::optional<Result<std::vector<std::string>>> Forgotten() { return std::nullopt; }
};

// The ledger file. Appends and folds of one store are serialised; each line
// is one append-mode write, so writers of their own never interleave.
class FileStore : public Store {
 public:
  explicit FileStore(std::string path) : path_(std::move(path)) {}
  Result<Entry> Append(const Entry& e) override;
  Result<std::vector<Entry>> List(int limit) override;
  std::optional<Result<std::vector<std::string>>> Forgotten() override;
  // The fold of the whole file; a missing file folds to nothing.
  [[nodiscard]] Folded FoldFile();
  [[nodiscard]] const std::string& Path() const { return path_; }

 private:
  std::string path_;
  std::mutex mu_;
};

// A store on `path`, its folder made (0700) but not the file.
[[nodiscard]] Result<std::shared_ptr<FileStore>> OpenFile(const std::string& path);

// memory.jsonl in the product home of the home folder `home` ("" when the
// home folder is not known: an error).
[[nodiscard]] Result<std::string> DefaultMemoryPath(std::string_view home);

// What folds episodes into a summary.
class Summarizer {
 public:
  virtual ~Summarizer() = default;
  [[nodiscard]] virtual bool Ready() const = 0;
  [[nodiscard]] virtual Result<std::string> Summarize(const Context& ctx, const std::vector<Entry>& episodes) = 0;
};

// A language model as the summarizer asks it.
class ModelClient {
 public:
  virtual ~ModelClient() = default;
  [[nodiscard]] virtual Result<std::string> Complete(const Context& ctx, std::string_view system,
                                                     std::string_view user, int max_tokens) = 0;
  [[nodiscard]] virtual bool Ready() const = 0;
};

// The system text of a summary request.
extern const std::string_view kSummarySystem;

// The summarizer over a model client: one short paragraph per request,
// within MaxTokens (300 when 0 or below).
class ModelSummarizer : public Summarizer {
 public:
  ModelSummarizer(std::shared_ptr<ModelClient> client, int max_tokens = 0)
      : client_(std::move(client)), max_tokens_(max_tokens) {}
  bool Ready() const override { return client_ && client_->Ready(); }
  Result<std::string> Summarize(const Context& ctx, const std::vector<Entry>& episodes) override;
  // The user text for `episodes` (the first one's local date heads it).
  [[nodiscard]] static std::string UserText(const std::vector<Entry>& episodes);

 private:
  std::shared_ptr<ModelClient> client_;
  int max_tokens_;
};

// The weight of an entry at time `now` (Unix seconds): its salience decayed
// with a half-life of 180 days (facts, which never fall below 90 % of it),
// 90 days (summaries) or 30 days (episodes), straight between half-lives.
[[nodiscard]] double Weight(int64_t now, const Entry& e);

// At most `limit` (12 when 0 or below) entries, heaviest first: neither
// muted nor covered by a summary, with a third of the places kept for the
// heaviest episodes.
[[nodiscard]] std::vector<Entry> Select(const std::vector<Entry>& entries, int64_t now, int limit);

// The memory block of a prompt; empty for no entries.
[[nodiscard]] std::string Prompt(const std::vector<Entry>& entries);

// What Journal answers.
struct JournalView {
  std::vector<Entry> entries;
  std::vector<std::string> forgotten;
};

// The memory service over a store.
class Service {
 public:
  struct Config {
    std::shared_ptr<memory::Store> Store;
    std::shared_ptr<memory::Summarizer> Summarizer;  // may be absent
    std::function<int64_t()> Now;                    // Unix seconds; the system clock when absent
  };
  explicit Service(Config cfg) : cfg_(std::move(cfg)) {}

  // Stores a new entry: a fact or summary already known under its id is
  // answered as stored; every episode is an entry of its own.
  [[nodiscard]] Result<Entry> Remember(Entry e);
  // Stores a fact, or changes the marks of the one stored under its id.
  [[nodiscard]] Result<Entry> Put(Entry e);
  // Retracts the entry with this id (or carrying it as an alias).
  [[nodiscard]] Result<bool> Forget(std::string_view id);
  // Every entry and the forgotten ids.
  [[nodiscard]] Result<JournalView> Journal();
  // The entries that matter now (Select over all of them).
  [[nodiscard]] Result<std::vector<Entry>> Recall(int limit);
  // Folds the uncovered episodes at least a day old (four or more) into one
  // summary through the summarizer; nothing when there is nothing to fold.
  [[nodiscard]] Result<std::optional<Entry>> Consolidate(const Context& ctx);

  [[nodiscard]] const std::shared_ptr<memory::Store>& store() const { return cfg_.Store; }

 private:
  [[nodiscard]] int64_t now() const;
  Config cfg_;
};

}  // namespace qvl::memory

namespace qvl::memory {

// The control plane's completion client as the memory service's model:
// the summarizer and the answering loop ask it for one text. Not ready
// when the runner has no client (no service token).
class CloudCompleter : public ModelClient {
 public:
  explicit CloudCompleter(llm::Client client) : client_(std::move(client)) {}
  Result<std::string> Complete(const Context& ctx, std::string_view system, std::string_view user,
                               int max_tokens) override {
    return client_.Complete(ctx, system, user, max_tokens);
  }
  bool Ready() const override { return client_.Ready(); }

 private:
  llm::Client client_;
};

}  // namespace qvl::memory
