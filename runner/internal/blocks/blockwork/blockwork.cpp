/*
 * Reads block definitions from a repository's JSON documents into a catalog, and keeps a shelf of
 * blocks whose bodies passed their tests. Load turns definitions into entries whose revision is a
 * digest, and Compose accepts a selected entry only while that revision still matches. Publish
 * writes body, definition and receipt, and Verified later recomputes the digests to tell whether
 * the receipt still holds. RecordReuse appends to a ledger that Verified tallies by entry key.
 * Files are reached through helpers that take the repository root and a relative path, and a
 * version's files are created, never replaced.
 */
#include "runner/internal/blocks/blockwork/blockwork.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <optional>
#include <set>

#include "core/cas/cas.hpp"
#include "core/schema/laws.hpp"
#include "core/schema/schema.hpp"
#include "platform/base/beneath.hpp"
#include "platform/base/crypto.hpp"
#include "platform/base/files.hpp"
#include "platform/base/json_fields.hpp"
#include "platform/base/json_map.hpp"
#include "platform/base/readpieces.hpp"
#include "platform/base/text.hpp"
#include "platform/base/writeall.hpp"

namespace qvl::blockwork {

namespace {

using base::Json;

// These three texts are part of an entry's JSON, and so of its revision: rewording one changes the
// revision of each entry that carries it, and selections made with the old revision are then
// refused by Compose.
constexpr std::string_view kImplEntryFile = "entry file exists; symbol, dependencies, lane and behavior unverified";
constexpr std::string_view kImplDeclared = "declared entrypoint; lane and behavior unverified";
constexpr std::string_view kImplContract = "contract-only; implementation required";

// One regular file beneath the root, at most kMaxDocument bytes.
Result<std::string> readBounded(const std::string& repo, std::string_view path) {
  auto data = base::ReadFileBeneath(repo, path, kMaxDocument);
  if (data) return data;
  if (Is(data.error(), base::ErrNotRegular)) return Fail(Errorf("{} is not a regular file", path));
  if (Is(data.error(), ErrTooLarge)) return Fail(Errorf("{} exceeds {} bytes", path, kMaxDocument));
  // Passed on as it came, because Load and Verified test this error for ErrNotExist to tell an
  // absent file from an unreadable one.
  return Fail(data.error());
}

// A source that was read outweighs the language, so a definition with an entry file but no
// language still counts as having one.
std::string implementationOf(const model::BlockDef& def, const std::optional<Source>& src) {
  if (src) return std::string(kImplEntryFile);
  if (!def.language.empty()) return std::string(kImplDeclared);
  return std::string(kImplContract);
}

// The entry file of a definition whose entrypoint begins with "./".
Result<std::optional<Source>> sourceOf(const std::string& repo, const model::BlockDef& def) {
  // Another form of entrypoint is no error: the entry simply has no source, and its revision then
  // covers the definition alone.
  if (!def.entrypoint.starts_with("./")) return std::optional<Source>{};
  std::string_view ep = def.entrypoint;
  ep = ep.substr(0, ep.find('#'));
  // Cleaning has to come before the check, because SourcePath refuses a segment that starts with a
  // dot and the leading "./" is one. For "./lib/x.mjs#run" the path checked and recorded is
  // "lib/x.mjs".
  std::string path = base::Clean(ep);
  if (auto r = SourcePath(path); !r) return Fail(r.error());
  auto data = readBounded(repo, path);
  if (!data) return Fail(data.error());
  return std::optional<Source>(Source{.path = path, .sha256 = Digest(*data)});
}

// One lock for the whole process, created on first use. It orders the ledger appends of threads
// here; it does nothing between processes, which is why the ledger is also opened with O_APPEND.
std::mutex& reuseLock() {
  static std::mutex mu;
  return mu;
}

// Creates `name` in `folder` beneath the root, never over an existing file.
Result<> createOnly(const std::string& repo, std::string_view folder, std::string_view name, std::string_view data) {
  auto dir = base::MkdirAllBeneath(repo, folder, 0755);
  if (!dir) return Fail(dir.error());
  if (auto r = base::CreateFileAt(dir->get(), name, data, 0644); !r) {
    // The creation itself is the test for an existing file, so two writers of one version cannot
    // both pass an earlier check and then overwrite each other.
    if (Is(r.error(), ErrExist)) {
      return Fail(Errorf("{}/{} already exists; a version is never overwritten", folder, name));
    }
    return Fail(r.error());
  }
  return Ok();
}

// Best effort: failures are dropped, since Publish calls this while it is already returning
// another error. The path must contain a slash, which splits it into the folder to open and the
// name to remove.
void removeBeneath(const std::string& repo, std::string_view path) {
  auto slash = path.rfind('/');
  auto dir = base::OpenBeneath(repo, path.substr(0, slash), O_RDONLY | O_DIRECTORY);
  if (!dir) return;
  (void)base::RemoveAt(dir->get(), path.substr(slash + 1));
}

// The status and the reason of a verified block.
std::pair<std::string, std::string> judge(const Entry& entry, const Receipt& receipt) {
  // Checks run in order and the first that fails gives the reason. Everything is derived again
  // from the entry as just loaded, so nothing stored in the repository says "verified" by itself.
  const auto& def = entry.definition;
  auto stale = [](std::string_view why) { return std::pair<std::string, std::string>{"stale", std::string(why)}; };
  // Zero tests are refused separately, because 0 passed of 0 would otherwise count as every test
  // passing.
  if (receipt.tests <= 0 || receipt.tests != receipt.passed) {
    return stale("the receipt does not record every test passing");
  }
  // A receipt of 3 of 3 stops holding once the contract lists 4 tests, or 2.
  if (receipt.tests != static_cast<int64_t>(def.tests.size())) {
    return stale("the contract's tests changed after verification");
  }
  if (!entry.source || entry.source->sha256 != receipt.sourceSha256) return stale("the body changed after verification");
  // The hash field is cleared before hashing, just as Publish does it. Both sides must do the
  // same, or an unchanged contract would read as changed.
  model::BlockDef unhashed = def;
  unhashed.hash.clear();
  auto hash = cas::Hash(unhashed);
  if (!hash || *hash != receipt.contractHash) return stale("the contract changed after verification");
  if (def.language != "javascript" || def.entrypoint != BodyEntrypoint(def.id, def.version)) {
    return stale("the entrypoint no longer points at the verified body");
  }
  return {"verified", ""};
}

// Whether timestamp a should replace b. An unreadable a never does, an empty or unreadable b
// always gives way to a readable a, and equal times keep b. Instants are compared rather than
// text: on one day 10:00+02:00 is 08:00Z, so it does not replace 09:00Z although it sorts after it
// as text.
bool later(std::string_view a, std::string_view b) {
  auto ta = base::ParseRFC3339(a);
  if (!ta) return false;
  if (b.empty()) return true;
  auto tb = base::ParseRFC3339(b);
  return !tb || tb->Before(*ta);
}

// One line of the reuse ledger, numbered `line_no`, into `tally`; an
// unreadable one is an issue.
void tallyLine(std::string_view raw, int line_no, std::map<std::string, Usage>& tally,
               std::vector<std::string>& issues) {
  std::string_view line = base::TrimSpaceView(raw);
  // A blank line is neither a reuse nor an issue, but the callers have already numbered it, so
  // later issues still point at the right line.
  if (line.empty()) return;
  auto v = base::Unmarshal(line);
  const Json* key = v && v->is_object() ? v->find("key") : nullptr;
  const Json* at = v && v->is_object() ? v->find("at") : nullptr;
  // The key must be a non-empty string, while the time may be missing or null: such a reuse is
  // counted but does not move the latest time.
  bool ok = key && key->is_string() && !key->as_string().empty() && (!at || at->is_string() || at->is_null());
  if (ok) {
    // These two fields are not used in the tally, yet a wrong type in either makes the whole line
    // unreadable rather than half trusted.
    for (const auto* f : {v->find("revision"), v->find("composition")}) {
      if (f && !f->is_string() && !f->is_null()) ok = false;
    }
  }
  if (!ok) {
    issues.push_back(fmt::format("{}:{}: unreadable line", kLedger, line_no));
    return;
  }
  auto& u = tally[key->as_string()];
  ++u.count;
  // A time that is a string but does not parse leaves the latest time alone; the reuse was already
  // counted above.
  if (at && at->is_string() && later(at->as_string(), u.latest)) u.latest = at->as_string();
}

// Tallies the reuse ledger as TallyLedger tallies its text. The ledger is
// only ever appended to, so it is read a piece at a time: however long it
// grew, every reuse is counted, the newest too.
void tallyLedgerFile(const std::string& repo, std::map<std::string, Usage>& tally, std::vector<std::string>& issues) {
  auto fd = base::OpenBeneath(repo, kLedger, O_RDONLY);
  if (!fd) {
    // A ledger that does not exist means nothing was reused yet, so it is not reported.
    if (!Is(fd.error(), ErrNotExist)) issues.push_back(fmt::format("{}: {}", kLedger, fd.error().Message()));
    return;
  }
  struct stat st {};
  // The check is made on the open descriptor, so it concerns the same file that is read below,
  // even if the name is replaced meanwhile.
  if (::fstat(fd->get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    issues.push_back(fmt::format("{}: not a regular file", kLedger));
    return;
  }
  int line_no = 0;
  // An empty optional stands for a line longer than kMaxLedgerLine. Returning false ends the
  // reading there: the lines before it stay counted, and those after it are not.
  auto read = base::ReadLines(fd->get(), kLedger, kMaxLedgerLine, [&](std::optional<std::string_view> line) {
    if (!line) {
      issues.push_back(fmt::format("{}: bufio.Scanner: token too long", kLedger));
      return false;
    }
    tallyLine(*line, ++line_no, tally, issues);
    return true;
  });
  if (!read) issues.push_back(fmt::format("{}: read failed", kLedger));
}

}  // namespace

// ---- records ----

namespace {

constexpr auto kSourceFields = base::JsonFields(base::Key("path", &Source::path), base::Key("sha256", &Source::sha256));
// MakeEntry digests the JSON this table produces, so a renamed, added or dropped key here or in
// kSourceFields gives entries new revisions even when no file in the repository changed.
constexpr auto kEntryFields = base::JsonFields(
    base::Key("key", &Entry::key), base::Key("revision", &Entry::revision), base::Key("file", &Entry::file),
    base::Key("definition", &Entry::definition), base::OmitEmpty("source", &Entry::source),
    base::Key("implementation", &Entry::implementation));
constexpr auto kCatalogFields =
    base::JsonFields(base::Key("entries", &Catalog::entries), base::Key("issues", &Catalog::issues));
// Used both to write a receipt in Publish and to read it back in Verified, so a renamed key
// affects receipts already on disk.
constexpr auto kReceiptFields = base::JsonFields(
    base::Key("key", &Receipt::key), base::Key("block", &Receipt::block), base::Key("version", &Receipt::version),
    base::Key("contractHash", &Receipt::contractHash), base::Key("sourceSha256", &Receipt::sourceSha256),
    base::Key("tests", &Receipt::tests), base::Key("passed", &Receipt::passed),
    base::Key("outputSha256", &Receipt::outputSha256), base::Key("runtime", &Receipt::runtime),
    base::Key("authorModel", &Receipt::authorModel), base::Key("authoredVia", &Receipt::authoredVia),
    base::OmitEmpty("task", &Receipt::task), base::Key("verifiedAt", &Receipt::verifiedAt));
constexpr auto kReuseFields =
    base::JsonFields(base::Key("key", &ReuseEvent::key), base::Key("revision", &ReuseEvent::revision),
                     base::Key("composition", &ReuseEvent::composition), base::Key("at", &ReuseEvent::at));
// The entry a block came from is never written.
constexpr auto kVerifiedFields = base::JsonFields(
    base::Key("key", &VerifiedBlock::key), base::Key("revision", &VerifiedBlock::revision),
    base::Key("id", &VerifiedBlock::id), base::Key("name", &VerifiedBlock::name),
    base::Key("version", &VerifiedBlock::version), base::OmitEmpty("description", &VerifiedBlock::description),
    base::Key("inputs", &VerifiedBlock::inputs), base::Key("outputs", &VerifiedBlock::outputs),
    base::Key("status", &VerifiedBlock::status), base::OmitEmpty("reason", &VerifiedBlock::reason),
    base::Key("receipt", &VerifiedBlock::receipt), base::Key("reuseCount", &VerifiedBlock::reuseCount),
    base::OmitEmpty("lastReusedAt", &VerifiedBlock::lastReusedAt));
constexpr auto kShelfFields =
    base::JsonFields(base::Key("blocks", &Shelf::blocks), base::Key("issues", &Shelf::issues));
constexpr auto kPinFields = base::JsonFields(
    base::Key("instance", &Pin::instance), base::Key("key", &Pin::key), base::Key("revision", &Pin::revision),
    base::Key("version", &Pin::version), base::OmitEmpty("source", &Pin::source),
    base::Key("implementation", &Pin::implementation));
constexpr auto kCompositionFields = base::JsonFields(
    base::Key("ok", &Composition::ok), base::Key("graph", &Composition::graph), base::Key("pins", &Composition::pins),
    base::Key("plan", &Composition::plan), base::Key("issues", &Composition::issues),
    base::Key("executed", &Composition::executed));

}  // namespace

Json ToJSON(const Source& s) { return base::EncodeFields(s, kSourceFields); }

Json ToJSON(const Entry& e) { return base::EncodeFields(e, kEntryFields); }

Json ToJSON(const Catalog& c) { return base::EncodeFields(c, kCatalogFields); }

Json ToJSON(const Receipt& r) { return base::EncodeFields(r, kReceiptFields); }

// Receipts are decoded under the model's strict rules, unlike ledger lines, which tallyLine picks
// apart by hand.
Result<> FromJSON(const Json& v, Receipt& out) {
  return base::DecodeFields(v, out, "Receipt", kReceiptFields, model::strict::kRules);
}

Json ToJSON(const ReuseEvent& e) { return base::EncodeFields(e, kReuseFields); }

Json ToJSON(const VerifiedBlock& b) { return base::EncodeFields(b, kVerifiedFields); }

Json ToJSON(const Shelf& s) { return base::EncodeFields(s, kShelfFields); }

// ---- reading ----

Result<> CheckDocumentSize(std::string_view data) {
  // The limit is inclusive: a document of exactly kMaxDocument bytes passes.
  if (data.size() > kMaxDocument) return Fail(Errorf("block document exceeds {} bytes", kMaxDocument));
  return Ok();
}

// The size is checked first, so an oversized text is refused without being parsed.
Result<Json> DecodeValue(std::string_view data) {
  if (auto r = CheckDocumentSize(data); !r) return Fail(r.error());
  auto doc = model::strict::ReadDocument(data);
  if (!doc) return Fail(doc.error());
  // A second value after the first, as in "{} {}", is an error instead of being dropped unnoticed.
  if (doc->trailing) return Fail(Errorf("expected one JSON value"));
  return std::move(doc->value);
}

// Ids and versions become file names of the form id@version, so this rule keeps them to one path
// component. A slash is excluded, and so is '@', which lets SourcePath split the two at the first
// '@' without ambiguity. The ranges are plain ASCII and do not depend on the locale.
bool ValidName(std::string_view name) {
  if (name.empty() || name.size() > 100 || name == "." || name == "..") return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
           c == '_';
  });
}

// Digests are compared as whole strings, prefix included, so both sides of a comparison have to be
// made here.
std::string Digest(std::string_view data) { return "sha256:" + base::Sha256Hex(data); }

// Judges only the text of a path and never looks at the disk. It expects a path without "./" in
// front; sourceOf and ReadBody remove it first.
Result<> SourcePath(std::string_view path) {
  if (path == "." || path.starts_with("/") || path.find('\\') != std::string_view::npos) {
    return Fail(Errorf("entrypoint must name a repository-relative source file"));
  }
  constexpr std::string_view kBodies = ".quorvel/blocks/src/";
  // Shelf bodies live under a folder whose name starts with a dot, which the segment loop below
  // refuses, so they need their own branch before it.
  if (path.starts_with(kBodies)) {
    std::string_view rest = path.substr(kBodies.size());
    auto at = rest.find('@');
    bool ok = rest.ends_with(".mjs") && at != std::string_view::npos;
    if (ok) {
      std::string_view id = rest.substr(0, at);
      std::string_view version = rest.substr(at + 1, rest.size() - at - 1 - 4);
      ok = ValidName(id) && ValidName(version);
    }
    if (!ok) return Fail(Errorf("shelf body {} must be <id>@<version>{}", base::Quote(path), ".mjs"));
    return Ok();
  }
  for (const auto& seg : base::Split(path, "/")) {
    // Compared in lower case, so "Node_Modules" is refused like "node_modules", also on a file
    // system that treats the two as one folder.
    std::string low = base::ToLower(seg);
    if (seg == ".." || low.starts_with(".") || low == "node_modules" || low == "vendor") {
      return Fail(Errorf("source path {} is outside the project source surface", base::Quote(path)));
    }
  }
  return Ok();
}

// Gathers the issues of the graph into one error, so a caller learns of them together rather than
// one per attempt.
Result<> Lawful(const model::BlockGraph& graph) {
  auto issues = schema::ValidateGraph(graph);
  if (issues.empty()) return Ok();
  std::vector<std::string> lines;
  for (const auto& i : issues) lines.push_back(i.String());
  return Fail(Errorf("{}", base::Join(lines, "; ")));
}

// Fails when the entrypoint names a source file that is refused or cannot be read, so an entry
// never claims a source whose digest was not taken.
Result<Entry> MakeEntry(const std::string& repo, std::string_view file, const model::BlockDef& def) {
  auto src = sourceOf(repo, def);
  if (!src) return Fail(Wrapf(src.error(), "{}#{}", file, def.id));
  Entry e{.key = fmt::format("{}#{}", file, def.id),
          .revision = "",
          .file = std::string(file),
          .definition = def,
          .source = *src,
          .implementation = implementationOf(def, *src)};
  // Set last, over the entry's JSON while its own revision is still empty. The JSON holds the
  // digest of the source, so editing the body gives a new revision even if the definition stays
  // the same.
  e.revision = Digest(base::Marshal(ToJSON(e)));
  return e;
}

// A document or block that cannot be used becomes an issue and the rest still loads. The call as a
// whole fails only when the root cannot be opened, the shelf cannot be listed or a limit is
// exceeded.
Result<Catalog> Load(const std::string& repo) {
  Catalog cat;
  // Opened only to prove that the root is there; without this, a wrong root would look like a
  // repository with no blocks.
  auto root = base::OpenBeneath(repo, "", O_RDONLY | O_DIRECTORY);
  if (!root) return Fail(root.error());
  std::vector<std::string> docs{std::string(kGraphDocument)};
  auto shelf = base::OpenBeneath(repo, kShelfDir, O_RDONLY | O_DIRECTORY);
  if (!shelf) {
    if (!Is(shelf.error(), ErrNotExist)) cat.issues.push_back(shelf.error().Message());
  } else {
    auto names = base::EntriesAt(shelf->get());
    if (!names) return Fail(names.error());
    // The limit counts each name in the folder, not just those ending in ".json".
    if (names->size() > kMaxShelfNames) return Fail(Errorf("block shelf exceeds {} files", kMaxShelfNames));
    for (const auto& n : *names) {
      bool dir = n.type == DT_DIR;
      // Some file systems do not report the type with the name, so it is asked for separately.
      // Links are not followed, so a link to a folder is not taken for a folder here.
      if (n.type == DT_UNKNOWN) {
        struct stat st {};
        dir = ::fstatat(shelf->get(), n.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
      }
      if (!dir && n.name.ends_with(".json")) docs.push_back(fmt::format("{}/{}", kShelfDir, n.name));
    }
  }
  // Sorted so that documents are read, and issues listed, in the same order whatever order the
  // folder returned.
  std::sort(docs.begin(), docs.end());
  for (const auto& path : docs) {
    auto data = readBounded(repo, path);
    if (!data) {
      // The graph document was put on the list without checking that it exists, so its absence is
      // normal. A shelf file was listed a moment ago, so its absence is reported.
      if (path == kGraphDocument && Is(data.error(), ErrNotExist)) continue;
      cat.issues.push_back(fmt::format("{}: {}", path, data.error().Message()));
      continue;
    }
    model::BlockGraph graph;
    if (auto r = Decode(*data, graph); !r) {
      cat.issues.push_back(fmt::format("{}: {}", path, r.error().Message()));
      continue;
    }
    if (auto r = Lawful(graph); !r) {
      cat.issues.push_back(fmt::format("{}: {}", path, r.error().Message()));
      continue;
    }
    // Tested before the blocks are added, so the catalog never grows past the limit. Blocks that
    // would turn into issues below count as well.
    if (cat.entries.size() + graph.blocks.size() > kMaxEntries) {
      std::sort(cat.entries.begin(), cat.entries.end(), [](const Entry& a, const Entry& b) { return a.key < b.key; });
      return Fail(Errorf("block catalog exceeds {} entries", kMaxEntries));
    }
    for (const auto& def : graph.blocks) {
      auto e = MakeEntry(repo, path, def);
      // A block whose source cannot be read is left out alone; the other blocks of its document
      // stay.
      if (!e) {
        cat.issues.push_back(e.error().Message());
        continue;
      }
      cat.entries.push_back(std::move(*e));
    }
  }
  std::sort(cat.entries.begin(), cat.entries.end(), [](const Entry& a, const Entry& b) { return a.key < b.key; });
  return cat;
}

// Each word of the query must occur somewhere in the key or in the definition's JSON, without
// regard to case or order. Since the text searched is JSON, a word can also match a field name. A
// blank query returns the whole catalog, and issues are kept in either case, as they may explain
// why a block is not found.
Catalog Catalog::Search(std::string_view query) const {
  auto terms = base::Fields(base::ToLower(query));
  if (terms.empty()) return *this;
  Catalog out{.entries = {}, .issues = issues};
  for (const auto& e : entries) {
    std::string text = base::ToLower(e.key + " " + base::Marshal(model::ToJSON(e.definition)));
    bool all = std::all_of(terms.begin(), terms.end(), [&](const std::string& t) { return base::Contains(text, t); });
    if (all) out.entries.push_back(e);
  }
  return out;
}

// ---- the verified shelf ----

std::string DefinitionPath(std::string_view id, std::string_view version) {
  // These path builders do not check their arguments; callers run ValidName on id and version
  // before using the paths on disk.
  return fmt::format("{}/{}@{}.json", kShelfDir, id, version);
}
std::string BodyPath(std::string_view id, std::string_view version) {
  return fmt::format("{}/{}@{}.mjs", kBodyDir, id, version);
}
std::string ReceiptPath(std::string_view id, std::string_view version) {
  return fmt::format("{}/{}@{}.json", kReceiptDir, id, version);
}
// The "./" makes sourceOf treat it as a file, and "run" is the one symbol ReadBody accepts.
// Publish and judge both compare an entrypoint with this exact text.
std::string BodyEntrypoint(std::string_view id, std::string_view version) {
  return fmt::format("./{}#run", BodyPath(id, version));
}

// One of the three files is enough to call the version taken, so one made by Wrap, which has no
// receipt, counts too. False also covers an invalid name and a root that cannot be opened. The
// answer may be outdated by the time it is used; createOnly is what prevents an overwrite.
bool Exists(const std::string& repo, std::string_view id, std::string_view version) {
  if (!ValidName(id) || !ValidName(version)) return false;
  if (!base::OpenBeneath(repo, "", O_RDONLY | O_DIRECTORY)) return false;
  for (const auto& p : {DefinitionPath(id, version), BodyPath(id, version), ReceiptPath(id, version)}) {
    // O_PATH needs no read permission on the file, and O_NOFOLLOW makes a link count by itself,
    // even when its target is gone.
    if (base::OpenBeneath(repo, p, O_PATH | O_NOFOLLOW)) return true;
  }
  return false;
}

// Everything that can be checked without writing is checked first. The files then go out as body,
// definition, receipt: a process killed in between may leave a body nothing refers to or a block
// without a receipt, but not a receipt without its block.
Result<std::pair<Entry, Receipt>> Publish(const std::string& repo, std::string_view body, const model::BlockDef& def,
                                          Receipt receipt) {
  if (!ValidName(def.id) || !ValidName(def.version)) {
    return Fail(Errorf("block id and version must contain only letters, digits, dots, hyphens or underscores"));
  }
  if (!def.refs.empty()) return Fail(Errorf("a verified body is a leaf block; compose dependencies instead"));
  const std::string ep = BodyEntrypoint(def.id, def.version);
  if (def.language != "javascript" || def.entrypoint != ep) {
    return Fail(Errorf("a verified body must be {} at {}", "javascript", ep));
  }
  // The same conditions judge applies later; a receipt let through here against them would be
  // stale at once.
  if (receipt.tests <= 0 || receipt.tests != receipt.passed ||
      receipt.tests != static_cast<int64_t>(def.tests.size())) {
    return Fail(Errorf("only a block whose every test passed can be published as verified"));
  }
  if (body.empty() || body.size() > kMaxDocument) return Fail(Errorf("body is empty or too large"));
  model::BlockGraph graph{.id = def.id, .root = def.id, .blocks = model::List<model::BlockDef>({def})};
  if (auto r = Lawful(graph); !r) return Fail(r.error());
  // Hashed without its own hash field, to match what judge computes; the document written below
  // keeps the definition as it was given.
  model::BlockDef unhashed = def;
  unhashed.hash.clear();
  auto hash = cas::Hash(unhashed);
  if (!hash) return Fail(hash.error());
  std::string doc = base::MarshalIndent(model::ToJSON(graph)) + "\n";
  if (auto root = base::OpenBeneath(repo, "", O_RDONLY | O_DIRECTORY); !root) return Fail(root.error());
  const std::string def_path = DefinitionPath(def.id, def.version);
  const std::string body_path = BodyPath(def.id, def.version);
  const std::string receipt_path = ReceiptPath(def.id, def.version);
  // These fields are derived here, whatever the caller put in them. The test counts and the
  // details of authorship and run remain the caller's.
  receipt.key = fmt::format("{}#{}", def_path, def.id);
  receipt.block = def.id;
  receipt.version = def.version;
  receipt.contractHash = *hash;
  receipt.sourceSha256 = Digest(body);
  std::string rec = base::MarshalIndent(ToJSON(receipt)) + "\n";
  const std::string file = fmt::format("{}@{}", def.id, def.version);
  std::vector<std::string> written;
  // Removes only files this call created. A path is added after its creation succeeded, so a file
  // that already existed and caused the failure is never deleted.
  auto undo = [&] {
    for (const auto& p : written) removeBeneath(repo, p);
  };
  if (auto r = createOnly(repo, kBodyDir, file + ".mjs", body); !r) return Fail(r.error());
  written.push_back(body_path);
  if (auto r = createOnly(repo, kShelfDir, file + ".json", doc); !r) {
    undo();
    return Fail(r.error());
  }
  written.push_back(def_path);
  if (auto r = createOnly(repo, kReceiptDir, file + ".json", rec); !r) {
    undo();
    return Fail(r.error());
  }
  written.push_back(receipt_path);
  // Built from the files just written, because it reads the body back from disk to digest it. If
  // that fails, all three are removed.
  auto e = MakeEntry(repo, def_path, def);
  if (!e) {
    undo();
    return Fail(e.error());
  }
  return std::pair<Entry, Receipt>{std::move(*e), std::move(receipt)};
}

// Returns the body with the digest of those same bytes, so a caller can compare it with a receipt
// without a second read that might see another content.
Result<std::pair<std::string, std::string>> ReadBody(const std::string& repo, std::string_view entrypoint) {
  std::string_view ep = entrypoint;
  // The "./" is optional here, though sourceOf needs it. The path is not cleaned, so a "." or ".."
  // segment further in is refused by SourcePath.
  if (ep.starts_with("./")) ep.remove_prefix(2);
  auto hash = ep.find('#');
  if (hash == std::string_view::npos || ep.substr(hash + 1) != "run") {
    return Fail(Errorf("entrypoint {} must export run", base::Quote(entrypoint)));
  }
  std::string_view path = ep.substr(0, hash);
  if (auto r = SourcePath(path); !r) return Fail(r.error());
  auto data = readBounded(repo, path);
  if (!data) return Fail(data.error());
  std::string digest = Digest(*data);
  return std::pair<std::string, std::string>{std::move(*data), std::move(digest)};
}

// Puts existing code on the shelf by writing only a definition. With no receipt, the block appears
// in the catalog but not in Verified. Unlike Publish, it accepts other languages and paths.
Result<Entry> Wrap(const std::string& repo, const model::BlockDef& def) {
  if (!ValidName(def.id) || !ValidName(def.version)) {
    return Fail(Errorf("block id and version must contain only letters, digits, dots, hyphens or underscores"));
  }
  if (!def.refs.empty()) return Fail(Errorf("wrap takes a leaf block; use blocks_compose for dependencies"));
  if (def.language.empty() || !def.entrypoint.starts_with("./")) {
    return Fail(Errorf("wrap requires a language and an existing ./relative/file#symbol entrypoint; no generated body"));
  }
  model::BlockGraph graph{.id = def.id, .root = def.id, .blocks = model::List<model::BlockDef>({def})};
  if (auto r = Lawful(graph); !r) return Fail(r.error());
  if (auto root = base::OpenBeneath(repo, "", O_RDONLY | O_DIRECTORY); !root) return Fail(root.error());
  const std::string path = DefinitionPath(def.id, def.version);
  // Done before the write, so an entrypoint whose file is missing or refused leaves nothing on the
  // shelf.
  auto e = MakeEntry(repo, path, def);
  if (!e) return Fail(e.error());
  std::string doc = base::MarshalIndent(model::ToJSON(graph));
  if (doc.size() > kMaxDocument) return Fail(Errorf("block document too large"));
  doc += '\n';
  auto dir = base::MkdirAllBeneath(repo, kShelfDir, 0755);
  if (!dir) return Fail(dir.error());
  if (auto r = base::CreateFileAt(dir->get(), fmt::format("{}@{}.json", def.id, def.version), doc, 0644); !r) {
    return Fail(r.error());
  }
  return e;
}

Json ToJSON(const Pin& p) { return base::EncodeFields(p, kPinFields); }

Json ToJSON(const Composition& c) { return base::EncodeFields(c, kCompositionFields); }

// A request that does not fit the catalog is an error, while a well-formed selection that makes an
// unlawful or unplannable graph comes back as a composition with issues, so the caller can still
// inspect the graph.
Result<Composition> Compose(const std::vector<Entry>& entries, const ComposeRequest& req) {
  if (req.id.empty() || req.root.empty() || req.blocks.empty() || req.blocks.size() > 100) {
    return Fail(Errorf("composition needs id, root and 1\u2013100 selected blocks"));
  }
  std::map<std::string, const Entry*> by_key;
  // Holds pointers into the caller's entries, used only during this call. If two entries share a
  // key, the first one stands.
  for (const auto& e : entries) by_key.emplace(e.key, &e);
  std::set<std::string> aliases;
  std::map<std::string, std::vector<std::string>> alias_of_key;
  // All instances are registered before any reference is resolved, because a block may depend on
  // one selected later in the list.
  for (const auto& sel : req.blocks) {
    if (!ValidName(sel.as) || !aliases.insert(sel.as).second) {
      return Fail(Errorf("invalid or duplicate instance {}", base::Quote(sel.as)));
    }
    auto it = by_key.find(sel.key);
    if (it == by_key.end()) {
      return Fail(Errorf("block {} is not in the current catalog; inspect catalog issues or wrap existing code",
                         base::Quote(sel.key)));
    }
    // An empty revision is refused too, so a caller cannot skip stating which state of the block
    // it chose.
    if (sel.revision.empty() || sel.revision != it->second->revision) {
      return Fail(Errorf("block {} changed; read blocks_catalog and review the new revision", base::Quote(sel.key)));
    }
    alias_of_key[sel.key].push_back(sel.as);
  }
  Composition c;
  c.graph.id = req.id;
  c.graph.root = req.root;
  for (const auto& sel : req.blocks) {
    const Entry& e = *by_key.at(sel.key);
    model::BlockDef def = e.definition;
    // The instance name replaces the id, so one block can be selected twice under two names. The
    // old hash belonged to the unrenamed definition and is dropped.
    def.id = sel.as;
    def.hash.clear();
    std::set<std::string> present;
    for (auto& ref : def.refs) {
      // A reference names a block in the same document, so its key is built from this entry's
      // file. None selected means the dependency is missing; two means it is unclear which is
      // meant. Both are refused, and the count is in the message.
      const std::string dep = fmt::format("{}#{}", e.file, ref.to);
      auto found = alias_of_key.find(dep);
      const size_t n = found == alias_of_key.end() ? 0 : found->second.size();
      if (n != 1) {
        return Fail(Errorf("{}: dependency {} needs exactly one selected instance, got {}", sel.as, base::Quote(dep), n));
      }
      ref.to = found->second.front();
      present.insert(ref.kind + ":" + ref.to);
    }
    for (const auto& name : sel.uses) {
      if (!aliases.contains(name)) return Fail(Errorf("{} uses unknown instance {}", sel.as, base::Quote(name)));
      // If the definition already uses a block now selected as "s1", "uses:s1" is present and
      // naming s1 again adds nothing. A reference of another kind to s1 does not prevent the new
      // one.
      if (present.insert("uses:" + name).second) def.refs.push_back({.kind = "uses", .to = name, .as = ""});
    }
    def.refs.unset = false;
    c.graph.blocks.push_back(std::move(def));
    // The graph knows the block only by its instance name, so the pin records which entry and
    // revision that name stands for.
    c.pins.push_back({.instance = sel.as,
                      .key = e.key,
                      .revision = e.revision,
                      .version = e.definition.version,
                      .source = e.source,
                      .implementation = e.implementation});
  }
  if (auto r = Lawful(c.graph); !r) {
    c.issues.push_back(r.error().Message());
    return c;
  }
  plan::Planned planned = plan::BuildGraphWith(c.graph, nullptr, nullptr, lane::Preference{});
  c.plan.flow = c.graph.id;
  // Taken before the error is looked at, so the steps that were planned remain visible beside the
  // issue.
  c.plan.steps = std::move(planned.plan.steps);
  if (planned.error) {
    c.issues.push_back(planned.error->Message());
    return c;
  }
  // An instance the plan has no step for would be selected without effect, so it is reported and
  // keeps the composition from being ok.
  for (const auto& sel : req.blocks) {
    bool stepped = std::any_of(c.plan.steps.begin(), c.plan.steps.end(),
                               [&](const plan::Step& s) { return s.block == sel.as; });
    if (!stepped) {
      c.issues.push_back(fmt::format("instance {} is outside root's executable uses closure", base::Quote(sel.as)));
    }
  }
  c.ok = c.issues.empty();
  return c;
}

// Treats text in memory as tallyLedgerFile treats the file, including the stop at an overlong
// line.
void TallyLedger(std::string_view text, std::map<std::string, Usage>& tally, std::vector<std::string>& issues) {
  size_t pos = 0;
  int line_no = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    size_t end = nl == std::string_view::npos ? text.size() : nl;
    ++line_no;
    if (end - pos > kMaxLedgerLine) {
      issues.push_back(fmt::format("{}: bufio.Scanner: token too long", kLedger));
      return;
    }
    tallyLine(text.substr(pos, end - pos), line_no, tally, issues);
    // With no final line feed, end is the text's size and this steps past it, ending the loop. For
    // "a\nb" the positions are 0, 2 and 4, which gives two lines; a line feed at the end adds no
    // empty third.
    pos = end + 1;
  }
}

Result<Shelf> Verified(const std::string& repo) {
  Shelf shelf;
  auto cat = Load(repo);
  if (!cat) return Fail(cat.error());
  shelf.issues = cat->issues;
  if (auto root = base::OpenBeneath(repo, "", O_RDONLY | O_DIRECTORY); !root) return Fail(root.error());
  std::map<std::string, Usage> tally;
  tallyLedgerFile(repo, tally, shelf.issues);
  for (const auto& e : cat->entries) {
    const auto& def = e.definition;
    // Only a definition in the file named after its own id and version can be on the shelf. A
    // block in the graph document, or in a file of another name, is passed over without an issue.
    if (!ValidName(def.id) || !ValidName(def.version) || e.file != DefinitionPath(def.id, def.version)) continue;
    const std::string rpath = ReceiptPath(def.id, def.version);
    auto data = readBounded(repo, rpath);
    // A block without a receipt was never published as verified, for instance one made by Wrap, so
    // it is not an issue.
    if (!data && Is(data.error(), ErrNotExist)) continue;
    Receipt receipt;
    if (data) {
      // A receipt that does not decode is turned into a failed read, so both cases are reported in
      // one place below.
      if (auto r = Decode(*data, receipt); !r) data = Fail(r.error());
    }
    if (!data) {
      shelf.issues.push_back(fmt::format("{}: {}", rpath, data.error().Message()));
      continue;
    }
    VerifiedBlock b{.key = e.key,
                    .revision = e.revision,
                    .id = def.id,
                    .name = def.name,
                    .version = def.version,
                    .description = {},
                    .inputs = def.inputs,
                    .outputs = def.outputs,
                    .status = {},
                    .reason = {},
                    .receipt = receipt,
                    .reuseCount = 0,
                    .lastReusedAt = {},
                    .entry = e};
    if (auto it = def.metadata.find("description"); it != def.metadata.end() && it->second.is_string()) {
      b.description = it->second.as_string();
    }
    // A stale block stays on the shelf with its reason; only a missing or unreadable receipt
    // leaves it out.
    std::tie(b.status, b.reason) = judge(e, receipt);
    // Matched by key alone, so reuses of earlier revisions of the same block are included in the
    // count.
    if (auto it = tally.find(e.key); it != tally.end()) {
      b.reuseCount = it->second.count;
      b.lastReusedAt = it->second.latest;
    }
    shelf.blocks.push_back(std::move(b));
  }
  std::sort(shelf.blocks.begin(), shelf.blocks.end(),
            [](const VerifiedBlock& a, const VerifiedBlock& b) { return a.key < b.key; });
  return shelf;
}

// The whole batch is encoded and measured before the lock is taken or the ledger opened, so one
// event that is too long means none of them is recorded.
Result<> RecordReuse(const std::string& repo, const std::vector<ReuseEvent>& events) {
  if (events.empty()) return Ok();
  std::string buf;
  for (const auto& e : events) {
    const std::string line = base::Marshal(ToJSON(e));
    // A line past what the shelf reads ends its reading there, so every
    // reuse recorded after it would go uncounted.
    if (line.size() > kMaxLedgerLine) {
      return Fail(Errorf("{}: a reuse of {} bytes is more than the {} a reader takes: nothing is written", kLedger,
                         line.size(), kMaxLedgerLine));
    }
    // Line feeds go between events only; AppendLineAt receives the batch as a single piece.
    if (!buf.empty()) buf += '\n';
    buf += line;
  }
  // Held until the append is done, so no other thread here can write between the look at the
  // ledger's last line and the write that depends on it.
  std::lock_guard lock(reuseLock());
  auto dir = base::MkdirAllBeneath(repo, kShelfDir, 0755);
  if (!dir) return Fail(dir.error());
  // Read access too, to see whether a torn last line needs a line feed: a
  // writer killed in the middle of its lines leaves one, and the reuses
  // recorded after it must not be glued to it. A ledger that may only be
  // written is appended to as it stands. The lines go out in one write.
  auto fd = base::OpenBeneath(repo, kLedger, O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW, 0644);
  if (!fd && Is(fd.error(), ErrPermission)) {
    fd = base::OpenBeneath(repo, kLedger, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW, 0644);
  }
  if (!fd) return Fail(fd.error());
  if (!base::AppendLineAt(fd->get(), kLedger, buf)) return Fail(Errorf("{}: write failed", kLedger));
  return Ok();
}

}  // namespace qvl::blockwork
