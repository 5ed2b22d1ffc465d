// The ledger: its line format, the fold of its lines and the file store.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "platform/base/crypto.hpp"
#include "platform/base/fd.hpp"
#include "platform/base/files.hpp"
#include "platform/base/json_fields.hpp"
#include "platform/base/text.hpp"
#include "platform/base/time.hpp"
#include "platform/homedir/homedir.hpp"
#include "runner/internal/memory/memory/memory.hpp"

namespace qvl::memory {

namespace {

// Every line this store writes carries this id version; below it a line is
// from an older writer.
constexpr int64_t kIDVersion = 2;

// Lower-cases and squeezes whitespace, so "Likes   Tea" and "likes tea" hash to the same id in
// IDIn.
std::string normalize(std::string_view text) { return base::Join(base::Fields(base::ToLower(text)), " "); }

bool known(std::string_view kind) { return kind == kFact || kind == kEpisode || kind == kSummary; }

// One decoded line. A field of the wrong JSON type makes the whole line
// unreadable, as a null leaves the field empty.
struct Line {
  // The defaults stand for an absent member: at, salience and idv all read 0 as not given, so a
  // line without idv counts as legacy.
  std::string id, kind, fact, source, learnedAt, text;
  std::vector<std::string> refs, tags, covers;
  double salience = 0;
  int64_t at = 0;
  std::string origin, scope, topic;
  bool pinned = false;
  int64_t expiresAt = 0;
  bool retracted = false;
  int64_t idv = 0;
  std::string why, where, who, shadows;
  bool muted = false;
};

// The decoded line is thrown away afterwards, so its texts are moved out.
bool getString(base::Json& v, std::string& out) {
  if (v.is_null()) return true;
  if (!v.is_string()) return false;
  out = std::move(v.as_string());
  return true;
}

bool getStrings(base::Json& v, std::vector<std::string>& out) {
  if (v.is_null()) return true;
  if (!v.is_array()) return false;
  out.clear();
  out.reserve(v.size());
  for (auto& s : v.as_array()) {
    // A null element keeps its place as an empty string instead of making the line unreadable.
    if (s.is_null()) {
      out.emplace_back();
      continue;
    }
    if (!s.is_string()) return false;
    out.push_back(std::move(s.as_string()));
  }
  return true;
}

bool getInt(const base::Json& v, int64_t& out) {
  if (v.is_null()) return true;
  if (v.type() == base::Json::Type::kInt) {
    out = v.as_int();
    return true;
  }
  // An unsigned value is taken while it fits: 9223372036854775807 passes, 9223372036854775808 is
  // refused and the line with it.
  if (v.type() == base::Json::Type::kUint && v.as_uint() <= static_cast<uint64_t>(INT64_MAX)) {
    out = static_cast<int64_t>(v.as_uint());
    return true;
  }
  return false;  // fractions, values past int64 and other kinds
}

bool getFloat(const base::Json& v, double& out) {
  if (v.is_null()) return true;
  if (!v.is_number()) return false;
  out = v.as_double();
  return true;
}

bool getBool(const base::Json& v, bool& out) {
  if (v.is_null()) return true;
  if (!v.is_bool()) return false;
  out = v.as_bool();
  return true;
}

// Unknown keys are ignored, so a line with extra members still loads. After a false return the
// line may be half filled, and Add drops it.
bool decodeLine(std::string_view raw, Line& l) {
  auto j = base::Unmarshal(raw);
  if (!j || !j->is_object()) return false;
  for (auto& [k, v] : j->as_object()) {
    bool ok = true;
    if (k == "id") ok = getString(v, l.id);
    else if (k == "kind") ok = getString(v, l.kind);
    else if (k == "fact") ok = getString(v, l.fact);
    else if (k == "source") ok = getString(v, l.source);
    else if (k == "learnedAt") ok = getString(v, l.learnedAt);
    else if (k == "text") ok = getString(v, l.text);
    else if (k == "refs") ok = getStrings(v, l.refs);
    else if (k == "tags") ok = getStrings(v, l.tags);
    else if (k == "salience") ok = getFloat(v, l.salience);
    else if (k == "covers") ok = getStrings(v, l.covers);
    else if (k == "at") ok = getInt(v, l.at);
    else if (k == "origin") ok = getString(v, l.origin);
    else if (k == "scope") ok = getString(v, l.scope);
    else if (k == "topic") ok = getString(v, l.topic);
    else if (k == "pinned") ok = getBool(v, l.pinned);
    else if (k == "expiresAt") ok = getInt(v, l.expiresAt);
    else if (k == "retracted") ok = getBool(v, l.retracted);
    else if (k == "idv") ok = getInt(v, l.idv);
    else if (k == "why") ok = getString(v, l.why);
    else if (k == "where") ok = getString(v, l.where);
    else if (k == "who") ok = getString(v, l.who);
    else if (k == "shadows") ok = getString(v, l.shadows);
    else if (k == "muted") ok = getBool(v, l.muted);
    if (!ok) return false;
  }
  return true;
}

// An empty or unparsable time gives 0, the same as no time at all, and does not cost the line.
int64_t learnedAt(const std::string& s) {
  if (s.empty()) return 0;
  auto t = base::ParseRFC3339(s);
  return t ? t->Unix() : 0;
}

// The state of one fold, line by line.
class Folder {
 public:
  // `lines`: about how many lines there are.
  explicit Folder(size_t lines = 0) {
    slots_.reserve(lines);
    live_.reserve(lines);
  }
  // Applies one line to the state. Lines must come in ledger order, as a later line for an id
  // replaces the earlier one whole and a retraction acts on what came before it.
  void Add(std::string_view raw) {
    Line l;
    // An unreadable line is skipped without an error, so one bad line does not hide the rest of
    // the ledger.
    if (!decodeLine(raw, l)) return;
    const bool legacy = l.idv < kIDVersion;
    if (l.retracted) {
      retract(l, legacy);
      return;
    }
    // A reference into the line, not a copy: it is moved into the entry further down, so the ids
    // must be worked out before that.
    std::string& text = !l.text.empty() ? l.text : l.fact;
    if (text.empty()) return;
    // An unknown kind is filed as a fact, and a missing id is hashed with that resolved kind.
    const std::string kind = known(l.kind) ? l.kind : std::string(kFact);
    std::string id = !l.id.empty() ? l.id : IDIn(kind, "", text);

    std::string canonical = id;
    // A legacy line may carry a scope while its id was hashed without one. Such an entry is filed
    // under the scoped id, and the id as written becomes an alias. An id that is not the unscoped
    // hash is left alone. EncodeLine stamps the current version, so a line it wrote is never
    // mapped again.
    if (legacy && !base::TrimSpace(l.scope).empty() && id == IDIn(kind, "", text)) {
      canonical = IDIn(kind, l.scope, text);
    }
    // One written id stands for one entry at a time. If a legacy line with scope a is followed by
    // the same text with scope b, both carry the same id, and the entry filed for a is dropped
    // when b arrives.
    if (auto prev = canon_.find(id); prev != canon_.end() && prev->second != canonical) clearSlot(prev->second);
    canon_[id] = canonical;
    if (canonical == id) {
      alias_.erase(id);
    } else {
      alias_[id] = canonical;
      // An alias is queued once, even if it is erased and set again later. Finish checks alias_
      // for whether it still holds.
      if (aliasSeen_.insert(id).second) aliasOrder_.push_back(id);
    }

    // Writing an entry again undoes an earlier retraction. The id stays in retracted_, and Finish
    // filters it out through this flag.
    forgotten_[canonical] = false;
    // The entry keeps the place where its id first appeared.
    Entry* slot;
    // The entry is reset, not merged: if the new line has no tags, the old tags are gone. An id
    // that was cleared in between has no slot any more, so it goes to the end.
    if (auto s = slot_.find(canonical); s != slot_.end()) {
      slot = &slots_[s->second];
      *slot = Entry{};
      live_[s->second] = true;
    } else {
      slot_[canonical] = slots_.size();
      // This pointer holds only until the slots grow again, which is why slot_ stores indexes.
      slot = &slots_.emplace_back();
      live_.push_back(true);
    }
    Entry& e = *slot;
    e.ID = canonical;
    e.Kind = kind;
    e.Text = std::move(text);
    e.Source = std::move(l.source);
    e.Refs = std::move(l.refs);
    e.Tags = std::move(l.tags);
    // The numeric time wins; the RFC 3339 text is only parsed when at is absent or 0.
    e.At = l.at != 0 ? l.at : learnedAt(l.learnedAt);
    // A salience of 0 cannot be told from a missing one, so a fact written with 0 loads with 0.7.
    e.Salience = l.salience != 0 ? l.salience : DefaultSalience(kind);
    e.Covers = std::move(l.covers);
    e.Origin = std::move(l.origin);
    e.Scope = std::move(l.scope);
    e.Topic = std::move(l.topic);
    e.Pinned = l.pinned;
    e.ExpiresAt = l.expiresAt;
    e.Why = std::move(l.why);
    e.Where = std::move(l.where);
    e.Who = std::move(l.who);
    e.Shadows = std::move(l.shadows);
    e.Muted = l.muted;
  }

  // Turns the state into the result, with the entries folded so far even when err is set. It moves
  // the slots out, so it is called once, as the last step. Aliases come first, because slot_ holds
  // positions from before the compaction.
  Folded Finish(std::optional<Error> err) {
    Folded out;
    out.err = std::move(err);
    for (const auto& a : aliasOrder_) {
      auto c = alias_.find(a);
      // An old id that names a live entry of its own is not listed as an alias of another.
      if (c == alias_.end() || live(a)) continue;
      auto s = slot_.find(c->second);
      if (s == slot_.end() || !live_[s->second]) continue;
      slots_[s->second].Aliases.push_back(a);
    }
    // Live slots slide down in order: with the first and third of three live, the third moves to
    // index 1, kept ends at 2 and the tail is erased.
    size_t kept = 0;
    for (size_t i = 0; i < slots_.size(); ++i) {
      if (!live_[i]) continue;
      if (kept != i) slots_[kept] = std::move(slots_[i]);
      ++kept;
    }
    slots_.erase(slots_.begin() + static_cast<ptrdiff_t>(kept), slots_.end());
    out.entries = std::move(slots_);
    // Ids written again after their retraction are no longer flagged and drop out here.
    for (const auto& id : retracted_) {
      if (flagged(id)) out.forgotten.push_back(id);
    }
    // A forgotten entry is also reported under its old id, so a holder of either id learns of it.
    // A flagged alias is already in the list from the loop above. live() still answers correctly
    // after the compaction, as slot_ and live_ were left unchanged.
    for (const auto& a : aliasOrder_) {
      auto c = alias_.find(a);
      if (c == alias_.end() || !flagged(c->second) || flagged(a) || live(a)) continue;
      out.forgotten.push_back(a);
    }
    return out;
  }

 private:
  // The slots in one block reserved up front (the reservation costs no
  // memory until it is used), so a large ledger's entries are not moved at
  // every doubling; the live ones are compacted in place at the end.
  std::vector<Entry> slots_;
  // Parallel to slots_, one flag for each slot; both must grow together.
  std::vector<bool> live_;
  // Canonical id to index in slots_. clearSlot removes the id, so an id found here has a live
  // slot.
  std::unordered_map<std::string, size_t> slot_;
  // True after a retraction, false once the entry is written again; the last line decides.
  std::unordered_map<std::string, bool> forgotten_;
  // Id as written to the id it is filed under, also when the two are equal.
  std::unordered_map<std::string, std::string> canon_;
  // The part of canon_ where the two ids differ.
  std::unordered_map<std::string, std::string> alias_;
  // In order of first retraction, each id once; it may hold ids that were written again since.
  std::vector<std::string> retracted_;
  std::unordered_set<std::string> retractedSeen_;
  std::vector<std::string> aliasOrder_;
  std::unordered_set<std::string> aliasSeen_;

  // A legacy writer knows only the unscoped id, so its retraction is led through canon_ to the
  // entry filed under the scoped one. A current line is taken to name the canonical id itself. An
  // id with no entry is still recorded as forgotten.
  void retract(const Line& l, bool legacy) {
    if (l.id.empty()) return;
    std::string id = l.id;
    if (legacy) {
      if (auto c = canon_.find(id); c != canon_.end()) id = c->second;
    }
    clearSlot(id);
    if (flagged(id)) return;
    forgotten_[id] = true;
    if (retractedSeen_.insert(id).second) retracted_.push_back(id);
  }

  // Empties the slot in place. Erasing it from the vector would shift the later slots and break
  // the indexes in slot_.
  void clearSlot(const std::string& id) {
    auto s = slot_.find(id);
    if (s == slot_.end()) return;
    slots_[s->second] = Entry{};
    live_[s->second] = false;
    slot_.erase(s);
  }

  bool flagged(const std::string& id) const {
    auto f = forgotten_.find(id);
    return f != forgotten_.end() && f->second;
  }

  bool live(const std::string& id) const {
    auto s = slot_.find(id);
    return s != slot_.end() && live_[s->second];
  }
};

Error lineTooLong() { return Error(fmt::format("memory ledger: a line is longer than {} bytes", kMaxLine)); }

}  // namespace

namespace {

// The members that close both the answered entry and the ledger line.
constexpr auto kAboutFields =
    base::JsonFields(base::OmitEmpty("why", &Entry::Why), base::OmitEmpty("where", &Entry::Where),
                     base::OmitEmpty("who", &Entry::Who), base::OmitEmpty("shadows", &Entry::Shadows),
                     base::OmitEmpty("muted", &Entry::Muted));
constexpr auto kEntryFields = base::JsonFields(
    base::Key("id", &Entry::ID), base::Key("kind", &Entry::Kind), base::Key("text", &Entry::Text),
    base::OmitEmpty("source", &Entry::Source), base::OmitEmpty("refs", &Entry::Refs),
    base::OmitEmpty("tags", &Entry::Tags), base::Key("at", &Entry::At), base::OmitEmpty("salience", &Entry::Salience),
    base::OmitEmpty("covers", &Entry::Covers), base::OmitEmpty("origin", &Entry::Origin),
    base::OmitEmpty("scope", &Entry::Scope), base::OmitEmpty("topic", &Entry::Topic),
    base::OmitEmpty("pinned", &Entry::Pinned), base::OmitEmpty("expiresAt", &Entry::ExpiresAt),
    base::OmitEmpty("retracted", &Entry::Retracted), base::OmitEmpty("aliases", &Entry::Aliases));
// A ledger line: the text under "fact" first, then "learnedAt", these, the
// id version and the closing members.
constexpr auto kLineHeadFields = base::JsonFields(base::Key("id", &Entry::ID), base::Key("kind", &Entry::Kind),
                                                  base::Key("fact", &Entry::Text),
                                                  base::OmitEmpty("source", &Entry::Source));
// The text goes out a second time here, under "text", which Add prefers to "fact". Aliases are not
// written: a fold derives them from the legacy lines, so they are lost once only the encoded entry
// remains.
constexpr auto kLineFields = base::JsonFields(
    base::OmitEmpty("text", &Entry::Text), base::OmitEmpty("refs", &Entry::Refs),
    base::OmitEmpty("tags", &Entry::Tags), base::OmitEmpty("salience", &Entry::Salience),
    base::OmitEmpty("covers", &Entry::Covers), base::OmitEmpty("at", &Entry::At),
    base::OmitEmpty("origin", &Entry::Origin), base::OmitEmpty("scope", &Entry::Scope),
    base::OmitEmpty("topic", &Entry::Topic), base::OmitEmpty("pinned", &Entry::Pinned),
    base::OmitEmpty("expiresAt", &Entry::ExpiresAt), base::OmitEmpty("retracted", &Entry::Retracted));

}  // namespace

base::Json ToJson(const Entry& e) {
  base::Json j = base::EncodeFields(e, kEntryFields);
  base::AppendFields(j, e, kAboutFields);
  return j;
}

double DefaultSalience(std::string_view kind) {
  if (kind == kFact) return 0.7;
  if (kind == kSummary) return 0.8;
  return 0.5;
}

// Ids are stored in the ledger and compared with fresh hashes by Add, so any change to the key or
// to normalize cuts the tie to existing lines. Without a scope the key is kind, a bar and the
// text; with one, NUL bytes set the scope apart. The scope is trimmed but keeps its case. Eight
// bytes of SHA-256 give 16 hex digits.
std::string IDIn(std::string_view kind, std::string_view scope, std::string_view text) {
  const std::string norm = normalize(text);
  const std::string sc = base::TrimSpace(scope);
  std::string key(kind);
  if (sc.empty()) {
    key += '|';
  } else {
    key += '\0';
    key += sc;
    key += '\0';
  }
  key += norm;
  return base::HexEncode(base::Sha256(key).substr(0, 8));
}

// Returns the line without its newline. The order of the steps is the order of the members.
std::string EncodeLine(const Entry& e) {
  base::Json j = base::EncodeFields(e, kLineHeadFields);
  // With At at 0 this is empty and "at" is left out below, which folds back to 0.
  j["learnedAt"] = e.At > 0 ? base::FormatRFC3339(base::Time::FromUnix(e.At)) : std::string();
  base::AppendFields(j, e, kLineFields);
  j["idv"] = kIDVersion;
  base::AppendFields(j, e, kAboutFields);
  return base::Marshal(j);
}

// Folds a ledger held in memory, with the same line rules as FoldFile. A last line without a
// newline counts too.
Folded Fold(std::string_view bytes) {
  Folder f(static_cast<size_t>(std::count(bytes.begin(), bytes.end(), '\n')) + 1);
  while (!bytes.empty()) {
    const size_t nl = bytes.find('\n');
    const std::string_view line = bytes.substr(0, nl);
    // An overlong line ends the fold: later lines are not read, and the entries before it are
    // returned along with the error.
    if (line.size() > kMaxLine) return f.Finish(lineTooLong());
    f.Add(line);
    if (nl == std::string_view::npos) break;
    bytes.remove_prefix(nl + 1);
  }
  return f.Finish(std::nullopt);
}

// Reads in chunks, so memory is needed for the entries and the unfinished line but not for the
// whole file. It takes mu_ itself, and an error comes back inside the result beside what was
// folded until then.
Folded FileStore::FoldFile() {
  std::lock_guard lock(mu_);
  Folder f;
  // Never through a link in the ledger's place, never blocking on a pipe.
  int raw = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (raw < 0) {
    // No file yet means an empty ledger, not a failure.
    if (errno == ENOENT) return f.Finish(std::nullopt);
    return f.Finish(ErrnoError("open", path_, errno));
  }
  base::Fd fd(raw);
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return f.Finish(ErrnoError("stat", path_, errno));
  if (!S_ISREG(st.st_mode)) return f.Finish(Error(fmt::format("open {}: not a regular file", path_)));
  // Lines are rarely shorter than this; more only means one regrowth.
  f = Folder(static_cast<size_t>(st.st_size) / 96 + 1);
  std::string buf;
  std::string chunk(size_t{1} << 20, '\0');
  for (;;) {
    ssize_t n = ::read(fd.get(), chunk.data(), chunk.size());
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) return f.Finish(ErrnoError("read", path_, errno));
    if (n == 0) break;
    buf.append(chunk.data(), static_cast<size_t>(n));
    size_t start = 0;
    for (;;) {
      const void* nl = std::memchr(buf.data() + start, '\n', buf.size() - start);
      if (!nl) break;
      const size_t end = static_cast<size_t>(static_cast<const char*>(nl) - buf.data());
      if (end - start > kMaxLine) return f.Finish(lineTooLong());
      f.Add(std::string_view(buf).substr(start, end - start));
      start = end + 1;
    }
    // What follows the last newline moves to the front and is completed by the next chunk.
    buf.erase(0, start);
    // Without this check a file with no newlines would be gathered whole before the limit was
    // noticed.
    if (buf.size() > kMaxLine) return f.Finish(lineTooLong());
  }
  // The last line may lack its newline; if it was torn in the middle, decodeLine refuses it and it
  // is skipped.
  if (!buf.empty()) f.Add(buf);
  return f.Finish(std::nullopt);
}

Result<Entry> FileStore::Append(const Entry& e) {
  const std::string line = EncodeLine(e);
  // The local memory store reads the same file with a 1 MiB line limit: a
  // longer line would make every one of its listings fail.
  if (line.size() + 1 > kMaxAppend) {
    return Fail(Error(fmt::format("memory: the entry is {} bytes, more than a line may hold ({})", line.size() + 1, kMaxAppend)));
  }
  // The same lock as in FoldFile, so a fold through this store never meets its own append half
  // done. Other processes are not held off by it.
  std::lock_guard lock(mu_);
  // Read access too, for a look at the last byte; a ledger that may only be
  // written is appended to as it stands.
  constexpr int kAppend = O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
  int raw = ::open(path_.c_str(), O_RDWR | kAppend, 0600);
  if (raw < 0 && errno == EACCES) raw = ::open(path_.c_str(), O_WRONLY | kAppend, 0600);
  if (raw < 0) return Fail(ErrnoError("open", path_, errno));
  base::Fd fd(raw);
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return Fail(ErrnoError("stat", path_, errno));
  if (!S_ISREG(st.st_mode)) return Fail(Error(fmt::format("open {}: not a regular file", path_)));
  // One write, on a line of its own after a line a writer left torn: a
  // failure leaves the ledger as it was before the line.
  if (auto r = base::AppendLineAt(fd.get(), path_, line); !r) {
    return Fail(r.error());
  }
  return e;
}

// A positive limit keeps the last entries in ledger order, not by At: of five entries, a limit of
// 2 drops the first three. Zero or less returns all of them. Unlike FoldFile, it gives up the
// partial entries when there is an error.
Result<std::vector<Entry>> FileStore::List(int limit) {
  Folded f = FoldFile();
  if (limit > 0 && static_cast<size_t>(limit) < f.entries.size()) {
    f.entries.erase(f.entries.begin(), f.entries.end() - limit);
  }
  if (f.err) return Fail(std::move(*f.err));
  return std::move(f.entries);
}

// The optional is always filled here; a failed fold is an error inside it, not an empty optional.
std::optional<Result<std::vector<std::string>>> FileStore::Forgotten() {
  Folded f = FoldFile();
  if (f.err) return Result<std::vector<std::string>>(Fail(std::move(*f.err)));
  return Result<std::vector<std::string>>(std::move(f.forgotten));
}

// Creates the directory, open to its owner only, but not the ledger, which the first Append
// creates.
Result<std::shared_ptr<FileStore>> OpenFile(const std::string& path) {
  if (auto r = base::MkdirAll(base::Dir(path), 0700); !r) return Fail(Wrap(r.error(), "memory dir"));
  return std::make_shared<FileStore>(path);
}

Result<std::string> DefaultMemoryPath(std::string_view home) {
  if (home.empty()) return Fail(Error("$HOME is not defined"));
  return homedir::ProductHome(home) + "/memory.jsonl";
}

}  // namespace qvl::memory
