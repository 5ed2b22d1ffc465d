// The block shelf of a working copy: the catalog of every block it
// declares (the read-only graph document .qx/graph.json and the definition
// files under .quorvel/blocks/) and the verified shelf, the blocks proven by
// their own tests, each version three write-once files (definition,
// JavaScript body, receipt) beside an append-only reuse ledger.
//
//   auto catalog = blockwork::Load(repo);            // entries and issues
//   auto found = catalog->Search("parse date");
//   auto shelf = blockwork::Verified(repo);          // judged "verified" or "stale"
//   auto [entry, receipt] = *blockwork::Publish(repo, body, def, receipt);
//
// Every file access goes beneath the working-copy root and never follows a
// link out of it; every read is bounded before it is made. Nothing is
// cached: each call reads the files again.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/model/model.hpp"
#include "core/model/strict.hpp"
#include "core/plan/plan.hpp"
#include "platform/base/error.hpp"
#include "platform/base/json.hpp"
#include "platform/base/time.hpp"

namespace qvl::blockwork {

// Bounds of what is read.
inline constexpr size_t kMaxDocument = 2097152;    // a document, an entry file or a body
inline constexpr size_t kMaxEntries = 500;         // entries of one catalog
inline constexpr size_t kMaxShelfNames = 500;      // names in .quorvel/blocks
inline constexpr size_t kMaxLedgerLine = 1048576;  // one ledger line

inline constexpr std::string_view kGraphDocument = ".qx/graph.json";
inline constexpr std::string_view kShelfDir = ".quorvel/blocks";
inline constexpr std::string_view kBodyDir = ".quorvel/blocks/src";
inline constexpr std::string_view kReceiptDir = ".quorvel/blocks/receipts";
inline constexpr std::string_view kLedger = ".quorvel/blocks/reuse.jsonl";

// A block entry file's fingerprint.
struct Source {
  std::string path{};    // repository-relative, cleaned, without "./" or "#symbol"
  std::string sha256{};  // "sha256:" and 64 lowercase hex digits

  friend bool operator==(const Source&, const Source&) = default;
};

// One block of the catalog.
struct Entry {
  std::string key{};       // file "#" id
  std::string revision{};  // digest of the entry's compact JSON with an empty revision
  std::string file{};      // the document the block came from
  model::BlockDef definition{};
  std::optional<Source> source{};
  std::string implementation{};
};

// Every block a working copy declares, sorted by key, and what could not
// be read.
struct Catalog {
  std::vector<Entry> entries{};
  std::vector<std::string> issues{};

  // The entries whose key and definition JSON hold every lower-cased word
  // of `query` as a substring; an empty query keeps all. Issues stay.
  [[nodiscard]] Catalog Search(std::string_view query) const;
};

// The record of the test run that admitted a block to the verified shelf.
struct Receipt {
  std::string key{};
  std::string block{};
  std::string version{};
  std::string contractHash{};
  std::string sourceSha256{};
  int64_t tests = 0;
  int64_t passed = 0;
  std::string outputSha256{};
  std::string runtime{};
  std::string authorModel{};
  std::string authoredVia{};
  std::string task{};
  std::string verifiedAt{};  // RFC 3339
};

// One use of a verified block.
struct ReuseEvent {
  std::string key{};
  std::string revision{};
  std::string composition{};  // a composition id, or "run:" and the door
  std::string at{};           // RFC 3339
};

// One block of the verified shelf as it is judged now.
struct VerifiedBlock {
  std::string key{};
  std::string revision{};
  std::string id{};
  std::string name{};
  std::string version{};
  std::string description{};
  std::vector<model::Port> inputs{};
  std::vector<model::Port> outputs{};
  std::string status{};  // "verified" or "stale"
  std::string reason{};
  Receipt receipt{};
  int64_t reuseCount = 0;
  std::string lastReusedAt{};
  Entry entry{};  // the catalog entry it came from; never serialised
};

struct Shelf {
  std::vector<VerifiedBlock> blocks{};
  std::vector<std::string> issues{};
};

[[nodiscard]] base::Json ToJSON(const Source& s);
[[nodiscard]] base::Json ToJSON(const Entry& e);
[[nodiscard]] base::Json ToJSON(const Catalog& c);
[[nodiscard]] base::Json ToJSON(const Receipt& r);
[[nodiscard]] base::Json ToJSON(const ReuseEvent& e);
[[nodiscard]] base::Json ToJSON(const VerifiedBlock& b);
[[nodiscard]] base::Json ToJSON(const Shelf& s);
// Strict: an unknown key is refused.
[[nodiscard]] Result<> FromJSON(const base::Json& v, Receipt& out);

// Strict reading of one block document: at most kMaxDocument bytes
// ("block document exceeds %d bytes"), keys outside the target refused,
// exactly one JSON value ("expected one JSON value").
template <class T>
[[nodiscard]] Result<> Decode(std::string_view data, T& target);
[[nodiscard]] Result<> CheckDocumentSize(std::string_view data);
[[nodiscard]] Result<base::Json> DecodeValue(std::string_view data);

template <class T>
Result<> Decode(std::string_view data, T& target) {
  auto v = DecodeValue(data);
  if (!v) return Fail(v.error());
  using model::FromJSON;
  using blockwork::FromJSON;
  return FromJSON(*v, target);
}

// A block id, version or alias: 1 to 100 bytes, not "." or "..", only
// ASCII letters, digits, '.', '-' and '_'.
[[nodiscard]] bool ValidName(std::string_view name);
// "sha256:" and the lowercase hex SHA-256 of `data`.
[[nodiscard]] std::string Digest(std::string_view data);
// Whether a cleaned repository-relative path may serve as an entry file.
[[nodiscard]] Result<> SourcePath(std::string_view path);
// The core graph laws of a one-document graph, as one error.
[[nodiscard]] Result<> Lawful(const model::BlockGraph& graph);
// The catalog entry of `def` from document `file` of the working copy.
[[nodiscard]] Result<Entry> MakeEntry(const std::string& repo, std::string_view file, const model::BlockDef& def);

// The block catalog of the working copy `repo`.
[[nodiscard]] Result<Catalog> Load(const std::string& repo);

// Registers existing code as a leaf block: one definition document on the
// shelf, written exclusively; the code itself is never touched.
[[nodiscard]] Result<Entry> Wrap(const std::string& repo, const model::BlockDef& def);

// One chosen instance of a composition.
struct Selection {
  std::string key{};
  std::string revision{};
  std::string as{};
  std::vector<std::string> uses{};
};

struct ComposeRequest {
  std::string id{};
  std::string root{};
  std::vector<Selection> blocks{};
};

// The exact revision a composition pinned one instance to.
struct Pin {
  std::string instance{};
  std::string key{};
  std::string revision{};
  std::string version{};
  std::optional<Source> source{};
  std::string implementation{};
};

// Blocks of the catalog assembled into one graph, judged by the core laws
// and the planner; composing never runs a block.
struct Composition {
  bool ok = false;
  model::BlockGraph graph{};
  std::vector<Pin> pins{};
  plan::Plan plan{};
  std::vector<std::string> issues{};
  bool executed = false;
};

[[nodiscard]] base::Json ToJSON(const Pin& p);
[[nodiscard]] base::Json ToJSON(const Composition& c);

// Assembles `req` from `entries`: an error refuses the request; problems of
// the assembled graph are issues of the composition.
[[nodiscard]] Result<Composition> Compose(const std::vector<Entry>& entries, const ComposeRequest& req);

// The path of a version's files, and the entrypoint of its body.
[[nodiscard]] std::string DefinitionPath(std::string_view id, std::string_view version);
[[nodiscard]] std::string BodyPath(std::string_view id, std::string_view version);
[[nodiscard]] std::string ReceiptPath(std::string_view id, std::string_view version);
[[nodiscard]] std::string BodyEntrypoint(std::string_view id, std::string_view version);

// Whether any of the three files of the version is there.
[[nodiscard]] bool Exists(const std::string& repo, std::string_view id, std::string_view version);
// Puts a tested block version on the verified shelf: the body, the
// definition document and the receipt, each created exclusively, in that
// order; the completed receipt comes back with the catalog entry.
[[nodiscard]] Result<std::pair<Entry, Receipt>> Publish(const std::string& repo, std::string_view body,
                                                        const model::BlockDef& def, Receipt receipt);
// The body an entrypoint "./<path>#run" names, and its digest.
[[nodiscard]] Result<std::pair<std::string, std::string>> ReadBody(const std::string& repo,
                                                                   std::string_view entrypoint);
// The verified shelf of the working copy; the reuse ledger is read in
// pieces, to its end whatever its size.
[[nodiscard]] Result<Shelf> Verified(const std::string& repo);
// Appends the events to the reuse ledger in one write, under one
// process-wide lock; no events writes nothing, and neither does a batch
// with an event whose line would pass kMaxLedgerLine (refused).
[[nodiscard]] Result<> RecordReuse(const std::string& repo, const std::vector<ReuseEvent>& events);

// The reuse tally of one key.
struct Usage {
  int64_t count = 0;
  std::string latest{};  // RFC 3339
};
// Tallies ledger text by key, line by line (blank lines counted in the
// numbering, a line longer than kMaxLedgerLine ends the reading with an
// issue); `issues` gets the unreadable lines.
void TallyLedger(std::string_view text, std::map<std::string, Usage>& tally, std::vector<std::string>& issues);

}  // namespace qvl::blockwork
