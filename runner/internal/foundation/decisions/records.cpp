/*
 * Converts decision records between memory and Markdown files with YAML front matter, and keeps a
 * sorted JSON Lines index beside them. A listing first reads the index and compares its file names
 * with the folder; on a mismatch each record is read again, the index is rewritten, and the legacy
 * index is removed last. Path queries filter that listing by text. The disk holds all the state
 * shared between calls, since the static tables here are constant. Writer and reader depend on the
 * same fences and headings, so a change to the layout has to be made on both sides.
 */
#include "runner/internal/foundation/decisions/records.hpp"

#include <algorithm>
#include <map>
#include <set>

#include "platform/base/files.hpp"
#include "platform/base/json_fields.hpp"
#include "platform/base/json_map.hpp"
#include "platform/base/text.hpp"
#include "platform/yaml/yaml.hpp"
#include "runner/internal/foundation/decisions/io.hpp"

namespace qvl::decisions {


namespace {

constexpr size_t kMaxSlugBytes = 56;
// The folder is part of the repository, so whoever commits to it decides
// the size of its files: a record or an index past these is refused by its
// size, before any of it is held.
constexpr size_t kMaxRecordFile = size_t{1} << 20;
constexpr size_t kMaxIndexFile = size_t{16} << 20;

// Lower-case Cyrillic letters and their Latin replacements; ъ and ь map to
// nothing. Built once, only read afterwards.
const std::map<char32_t, std::string_view>& Translit() {
  static const std::map<char32_t, std::string_view> table = {
      {U'а', "a"},  {U'б', "b"},  {U'в', "v"},   {U'г', "g"}, {U'д', "d"},  {U'е', "e"}, {U'ё', "e"},
      {U'ж', "zh"}, {U'з', "z"},  {U'и', "i"},   {U'й', "y"}, {U'к', "k"},  {U'л', "l"}, {U'м', "m"},
      {U'н', "n"},  {U'о', "o"},  {U'п', "p"},   {U'р', "r"}, {U'с', "s"},  {U'т', "t"}, {U'у', "u"},
      {U'ф', "f"},  {U'х', "h"},  {U'ц', "ts"},  {U'ч', "ch"}, {U'ш', "sh"}, {U'щ', "sch"}, {U'ъ', ""},
      {U'ы', "y"},  {U'ь', ""},   {U'э', "e"},   {U'ю', "yu"}, {U'я', "ya"},
  };
  return table;
}

// ---- YAML front matter writing ----

bool IsYamlSpecialWord(std::string_view s) {
  // Words that YAML readers may resolve to a null, boolean, float or merge key instead of text. A
  // title of "no" written bare could come back as false, so a match here forces quotes.
  static const std::set<std::string, std::less<>> words = {
      "~",    "null", "Null",  "NULL",  "true", "True", "TRUE", "false", "False", "FALSE",
      "yes",  "Yes",  "YES",   "no",    "No",   "NO",   "on",   "On",    "ON",    "off",
      "Off",  "OFF",  "y",     "Y",     "n",    "N",    ".inf", ".Inf",  ".INF",  "-.inf",
      "+.inf", ".nan", ".NaN", ".NAN",  "<<",   "=",
  };
  return words.contains(s);
}

// Whether `s` can be written as a plain YAML scalar that reads back as the
// same text. Anything doubtful is quoted: a reader sees ordinary YAML
// either way.
bool PlainSafe(std::string_view s) {
  // A bare empty value would read back as null, so it is quoted. Invalid UTF-8 is sent to
  // DoubleQuoted, which repairs it first.
  if (s.empty() || !base::ValidUTF8(s)) return false;
  if (IsYamlSpecialWord(s)) return false;
  const char first = s.front();
  if (std::string_view("-?:,[]{}#&*!|>'\"%@`.+").find(first) != std::string_view::npos) return false;
  // An id such as 0007 is therefore written as "0007" in quotes, which keeps its leading zeros and
  // stops a reader from taking it for a number.
  if (first >= '0' && first <= '9') return false;  // numbers, times, octal, ...
  // Plain scalars lose their outer spaces, and a final colon would make the text look like a
  // mapping key.
  if (first == ' ' || s.back() == ' ' || s.back() == ':') return false;
  // Only the colon followed by a space and the hash preceded by one are special inside a plain
  // scalar, so a:b and a#b stay unquoted.
  if (s.find(": ") != std::string_view::npos || s.find(" #") != std::string_view::npos) return false;
  for (size_t i = 0; i < s.size();) {
    auto [r, n] = base::DecodeRune(s.substr(i));
    if (r < 0x20 || r == 0x7f || !base::IsPrint(r) || r == 0xFEFF) return false;
    i += n;
  }
  return true;
}

std::string DoubleQuoted(std::string_view raw) {
  // The loop decodes and copies from this repaired string, so the offsets i and n must be applied
  // to s and never to raw.
  const std::string s = base::ToValidUTF8(raw);
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    auto [r, n] = base::DecodeRune(std::string_view(s).substr(i));
    switch (r) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case 0: out += "\\0"; break;
      default:
        // Control characters without a short escape above take the two-digit form: byte 1 becomes
        // \x01.
        if (r < 0x20 || r == 0x7f) {
          out += fmt::format("\\x{:02x}", static_cast<unsigned>(r));
        } else if (r > 0x7f && (!base::IsPrint(r) || r == 0xFEFF)) {
          out += r > 0xFFFF ? fmt::format("\\U{:08x}", static_cast<unsigned>(r))
                            : fmt::format("\\u{:04x}", static_cast<unsigned>(r));
        } else {
          out.append(s, i, n);
        }
    }
    i += n;
  }
  out += '"';
  return out;
}

std::string YamlScalar(std::string_view s) { return PlainSafe(s) ? std::string(s) : DoubleQuoted(s); }

// Keys come out in a fixed order. The optional ones are dropped when empty, which loses nothing
// because the parser gives an empty string for a missing key.
std::string FrontMatter(const Decision& d) {
  std::string out;
  auto key = [&](std::string_view k, std::string_view v) { out += fmt::format("{}: {}\n", k, YamlScalar(v)); };
  key("id", d.ID);
  if (!d.JournalID.empty()) key("journalId", d.JournalID);
  key("at", d.At);
  key("title", d.Title);
  if (d.Paths.empty()) {
    out += "paths: []\n";
  } else {
    out += "paths:\n";
    for (const auto& p : d.Paths) out += fmt::format("  - {}\n", YamlScalar(p));
  }
  if (!d.Commit.empty()) key("commit", d.Commit);
  if (!d.Task.empty()) key("task", d.Task);
  if (!d.Role.empty()) key("role", d.Role);
  if (d.Provisional) out += "provisional: true\n";
  return out;
}

// ---- YAML front matter reading ----

Result<std::string> ScalarText(const yaml::Node* n, std::string_view key) {
  // A missing key and an explicit null both count as empty text. Only a list or a mapping is
  // refused.
  if (n == nullptr || n->IsNull()) return std::string();
  if (!n->IsScalar()) return Failf("front matter key {} is not a text", key);
  return n->text;
}

Result<Decision> ParseFrontMatter(std::string_view text) {
  Decision d;
  auto doc = yaml::Parse(text);
  if (!doc) return Failf("{}", doc.error().Message());
  const yaml::Node& root = *doc;
  // Empty front matter is not an error: it gives a decision with default fields, and the caller
  // still fills in the body sections.
  if (root.IsNull()) return d;
  if (!root.IsMap()) return Failf("front matter is not a mapping");
  struct Field {
    std::string_view key;
    std::string* dst;
  };
  const Field fields[] = {{"id", &d.ID},         {"journalId", &d.JournalID}, {"at", &d.At},
                          {"title", &d.Title},   {"commit", &d.Commit},       {"task", &d.Task},
                          {"role", &d.Role}};
  for (const auto& f : fields) {
    auto v = ScalarText(root.Find(f.key), f.key);
    if (!v) return Fail(v.error());
    *f.dst = std::move(*v);
  }
  if (const yaml::Node* paths = root.Find("paths"); paths != nullptr && !paths->IsNull()) {
    if (!paths->IsSequence()) return Failf("front matter key paths is not a list");
    for (const auto& p : paths->items) {
      // A null item inside the list is kept as an empty path rather than skipped.
      auto v = ScalarText(&p, "paths");
      if (!v) return Fail(v.error());
      d.Paths.push_back(std::move(*v));
    }
  }
  if (const yaml::Node* prov = root.Find("provisional"); prov != nullptr && !prov->IsNull()) {
    auto b = yaml::Bool(*prov);
    if (!b) return Failf("front matter key provisional is not true or false");
    d.Provisional = *b;
  }
  return d;
}

// ---- index ----

std::string IndexPath(std::string_view root) { return base::Join(Dir(root), kIndexName); }
std::string LegacyIndexPath(std::string_view root) { return base::Join(Dir(root), kLegacyIndexName); }

// Ids compare as text, so "0002" comes before "0010" because of the zero padding; text order
// follows number order only among ids of equal width. The file name settles equal ids.
void SortEntries(std::vector<Entry>& entries) {
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    if (a.ID != b.ID) return a.ID < b.ID;
    return a.File < b.File;
  });
}

// One bad element discards the whole array, unlike ParseIndexLines, which skips bad lines. An
// empty array is a valid empty list.
std::optional<std::vector<Entry>> ReadLegacyIndex(std::string_view root) {
  auto data = base::ReadFileLimit(LegacyIndexPath(root), kMaxIndexFile);
  if (!data) return std::nullopt;
  auto v = base::Unmarshal(*data);
  if (!v || !v->is_array()) return std::nullopt;
  std::vector<Entry> out;
  for (const auto& item : v->as_array()) {
    if (item.is_null()) {  // a null element decodes as an empty entry
      out.emplace_back();
      continue;
    }
    auto e = EntryFromJSON(item);
    if (!e) return std::nullopt;
    out.push_back(std::move(*e));
  }
  return out;
}

bool HasMdSuffix(const base::DirEntry& e) { return !e.is_dir && base::HasSuffix(e.name, ".md"); }

// Compares file names only, so the contents of the records play no part in the answer. A listing
// error other than a missing folder counts as a mismatch, which makes List go on to rebuild and
// report the error from there.
bool IndexMatchesDisk(std::string_view root, const std::vector<Entry>& entries) {
  auto listing = base::ReadDir(Dir(root));
  if (!listing) return Is(listing.error(), ErrNotExist) && entries.empty();
  std::set<std::string, std::less<>> names;
  for (const auto& e : *listing) {
    if (HasMdSuffix(e)) names.insert(e.name);
  }
  // Equal counts, known names and no repeats together prove a one-to-one match. With files a.md
  // and b.md and two entries for a.md, the counts agree at 2, but the second insert into claimed
  // fails and the index is rejected.
  if (names.size() != entries.size()) return false;
  std::set<std::string, std::less<>> claimed;
  for (const auto& e : entries) {
    if (!names.contains(e.File) || !claimed.insert(e.File).second) return false;
  }
  return true;
}

Result<> WriteIndex(std::string_view root, std::vector<Entry> entries) {
  SortEntries(entries);
  std::string text;
  for (const auto& e : entries) {
    // The whole text is built before anything is written, so an entry that cannot be encoded
    // leaves the existing index untouched.
    auto line = base::MarshalChecked(ToJSON(e));
    if (!line) return Fail(line.error());
    text += *line;
    text += '\n';
  }
  // The index can be rebuilt from the records, so it does not ask for the sync that WriteFile
  // requests.
  return internal::WritePlain(IndexPath(root), text, 0644, /*sync=*/false);
}

// Keys match regardless of ASCII case, the last matching member counting;
// unknown keys are ignored; an entry must be an object. A value of the wrong
// type reads in the record reader's own words.
constexpr base::MapRules kRules{.pick = base::MapRules::Pick::kLast, .null_record = false};

// An entry's members around its paths, which are written as null when
// there are none.
constexpr auto kEntryHead =
    base::JsonFields(base::Key("id", &Entry::ID), base::OmitEmpty("journalId", &Entry::JournalID),
                     base::Key("title", &Entry::Title));
constexpr auto kEntryTail = base::JsonFields(base::Key("at", &Entry::At), base::OmitEmpty("commit", &Entry::Commit),
                                             base::Key("file", &Entry::File));

}  // namespace

// ---- public ----

base::Json ToJSON(const Entry& e) {
  // The order of these three steps sets the key order: head fields, then paths, then tail fields.
  base::Json j = base::EncodeFields(e, kEntryHead);
  j["paths"] = e.Paths.empty() ? base::Json(nullptr) : base::Json(e.Paths);
  base::AppendFields(j, e, kEntryTail);
  return j;
}

Result<> FromJSON(const base::Json& v, Entry& e) {
  base::ObjectMapper m(v, "Entry", kRules);
  // This result is not used: both calls feed the same mapper, and Done() below gives the outcome
  // for all the fields.
  base::MapFields(m, e, kEntryHead);
  return base::MapFields(m, e, kEntryTail).Map("paths", e.Paths).Done();
}

Result<Entry> EntryFromJSON(const base::Json& v) {
  Entry e;
  if (auto r = FromJSON(v, e); !r) return Fail(r.error());
  return e;
}

std::string Dir(std::string_view root) { return base::Join(root, kFolder); }

Result<std::string> RepoRoot(std::string_view start) {
  // The climb needs an absolute path, since a relative one such as "." has no parent folders in
  // its text.
  auto abs = base::Abs(start);
  if (!abs) return Fail(abs.error());
  std::string dir = base::Clean(*abs);
  for (;;) {
    // Each folder is tested before its parent, so in nested repositories the innermost wins. From
    // /r/src/a the walk tries /r/src/a, /r/src and then /r.
    if (base::Lstat(base::Join(dir, ".git"))) return dir;
    std::string parent = base::Dir(dir);
    // The top folder is its own parent, which ends the loop after the top itself has been tested.
    if (parent == dir) break;
    dir = parent;
  }
  return Failf("not inside a git repository — decisions live next to the code they explain");
}

// "Почему SQLite?" is lowered and mapped to "pochemu-sqlite-", then split at the hyphens and
// joined without the empty pieces as "pochemu-sqlite". The result holds only a-z, 0-9 and hyphens,
// so it can add no folder separator to a file name.
std::string Slug(std::string_view title) {
  const std::string lowered = base::ToLower(base::TrimSpace(title));
  const auto& table = Translit();
  std::string mapped;
  for (size_t i = 0; i < lowered.size();) {
    auto [r, n] = base::DecodeRune(std::string_view(lowered).substr(i));
    // Without this stop, a decode that consumes nothing would repeat forever.
    if (n == 0) break;
    if ((r >= '0' && r <= '9') || (r >= 'a' && r <= 'z')) {
      mapped += static_cast<char>(r);
    } else if (auto it = table.find(r); it != table.end()) {
      // The hard and soft signs add nothing here instead of becoming a separator, so "объект"
      // stays one word, "obekt".
      mapped += it->second;
    } else {
      mapped += '-';
    }
    i += n;
  }
  std::vector<std::string> pieces;
  for (auto& p : base::Split(mapped, "-")) {
    if (!p.empty()) pieces.push_back(std::move(p));
  }
  if (pieces.empty()) return "decision";
  std::string out = pieces.front();
  for (size_t i = 1; i < pieces.size(); ++i) {
    // The extra 1 is the hyphen. After 50 bytes a 5-letter word fits exactly (56), while a
    // 6-letter one makes 57 and ends the slug; later, shorter words are not tried.
    if (out.size() + 1 + pieces[i].size() > kMaxSlugBytes) break;
    out += '-';
    out += pieces[i];
  }
  // Only a first word that is too long by itself gets here. The text is ASCII by now, so cutting
  // at a byte cannot split a character.
  if (out.size() > kMaxSlugBytes) out.resize(kMaxSlugBytes);
  return out;
}

std::string FileName(int num, std::string_view title) { return fmt::format("{:04d}-{}.md", num, Slug(title)); }

Result<> WriteFile(const std::string& path, const Decision& d) {
  std::string text = "---\n";
  text += FrontMatter(d);
  text += "---\n\n";
  text += fmt::format("{}\n\n{}\n\n", kWhyHeading, base::TrimSpace(d.Why));
  // Nothing here checks that this section has text, yet ReadFile refuses a record without it, so
  // the caller must supply Alternatives.
  text += fmt::format("{}\n\n{}\n", kRejectedHeading, base::TrimSpace(d.Alternatives));
  if (std::string risks = base::TrimSpace(d.Risks); !risks.empty()) {
    text += fmt::format("\n{}\n\n{}\n", kRisksHeading, risks);
  }
  return internal::WritePlain(path, text, 0644, /*sync=*/true);
}

Result<Decision> ReadFile(const std::string& path) {
  auto data = base::ReadFileLimit(path, kMaxRecordFile);
  if (!data) return Fail(data.error());
  // The views below all point into data, which must stay alive until the sections have been copied
  // out.
  std::string_view text = *data;
  // The opening fence must be the very first bytes and end in a bare line feed; a file with CRLF
  // line ends is refused here.
  if (text.size() <= 3 || !text.starts_with("---\n")) return Failf("{}: no front matter", path);
  std::string_view rest = text.substr(4);
  // The closing fence needs a line feed on both sides, so one that ends the file without a newline
  // is not found.
  const size_t close = rest.find("\n---\n");
  if (close == std::string_view::npos) return Failf("{}: front matter is not closed", path);
  // The front matter keeps its last line feed, and the body starts after the 5 bytes of the fence.
  // For "id: x\n---\nbody", close is 5, so the YAML is "id: x\n" and the body starts at offset 10.
  auto parsed = ParseFrontMatter(rest.substr(0, close + 1));
  if (!parsed) return Fail(Wrap(parsed.error(), path));
  Decision d = std::move(*parsed);
  const std::string_view body = rest.substr(close + 5);

  // Headings are tried in the order given, not in file order, and an empty section falls through
  // to the next heading.
  auto first_section = [&](std::initializer_list<std::string_view> headings) {
    for (std::string_view h : headings) {
      std::string s = internal::NamedSection(body, h);
      if (!s.empty()) return s;
    }
    return std::string();
  };
  d.Why = first_section({"## Почему так", "## Что решили", "## What we decided", "## What was decided",
                         "## Why it is like this"});
  d.Alternatives = first_section(
      {"## Что отвергли", "## Отвергнуто", "## Rejected", "## What we rejected", "## What was rejected"});
  d.Risks = first_section({"## Чем платим", "## Cost and honesty"});
  // This is the only section that is required; Why and Risks may come back empty.
  if (d.Alternatives.empty()) {
    return Failf("{}: no {} section — that is a diff retold, not a decision", path, base::Quote(kRejectedHeading));
  }
  d.Num = 0;
  return d;
}

namespace {

// The rebuild of the index: every decision file read, the index written.
// The entries written are handed back in `built`, in the index's order.
Result<int> rebuild(std::string_view root, std::vector<Entry>* built) {
  const std::string dir = Dir(root);
  auto listing = base::ReadDir(dir);
  if (!listing) {
    // A missing folder is a valid state with no records; built is left as the caller passed it.
    if (Is(listing.error(), ErrNotExist)) return 0;
    return Fail(listing.error());
  }
  std::vector<Entry> entries;
  for (const auto& e : *listing) {
    if (!HasMdSuffix(e)) continue;
    auto d = ReadFile(base::Join(dir, e.name));
    if (!d) return Fail(d.error());
    entries.push_back(Entry{.ID = d->ID,
                            .JournalID = d->JournalID,
                            .Title = d->Title,
                            .Paths = d->Paths,
                            .At = d->At,
                            .Commit = d->Commit,
                            .File = e.name});
  }
  const int n = static_cast<int>(entries.size());
  // The copy has to be taken before entries is moved into WriteIndex, and it needs its own sort
  // because WriteIndex sorts only the list it receives.
  if (built != nullptr) {
    *built = entries;
    SortEntries(*built);
  }
  if (auto w = WriteIndex(root, std::move(entries)); !w) return Fail(w.error());
  // Removal comes last, so a failed write still leaves the legacy index in place. Its absence is
  // the normal case, but any other error is returned even though the new index is already written.
  if (auto r = base::Remove(LegacyIndexPath(root)); !r && !Is(r.error(), ErrNotExist)) return Fail(r.error());
  return n;
}

}  // namespace

Result<int> Reindex(std::string_view root) { return rebuild(root, nullptr); }

Result<std::vector<Entry>> List(std::string_view root) {
  // Index lines that could not be read were skipped by ReadIndex, so their files have no entry;
  // the comparison then fails and the index is rebuilt.
  if (auto idx = internal::ReadIndex(root); idx && IndexMatchesDisk(root, *idx)) return std::move(*idx);
  std::vector<Entry> built;
  if (auto r = rebuild(root, &built); !r) return Fail(r.error());
  if (auto idx = internal::ReadIndex(root)) return std::move(*idx);
  // An index just written that does not read back is one past the size a
  // read takes: its entries are the ones the rebuild wrote, not none. Each
  // list then reads the decision files again, which is slower but whole.
  return built;
}

namespace {
std::string_view TrimSlashes(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

// Expects asked to be trimmed already, which PathMatches does once for the whole list.
bool Explains(std::string_view recorded, std::string_view asked) {
  recorded = TrimSlashes(recorded);
  if (recorded == asked) return true;
  auto inside = [](std::string_view longer, std::string_view prefix) {
    // The slash test keeps matches on folder borders: "src/cache" covers "src/cache/a.cpp" but not
    // "src/cached.cpp". The size test comes first so that the index stays within the text.
    return longer.size() > prefix.size() && longer.starts_with(prefix) && longer[prefix.size()] == '/';
  };
  return inside(recorded, asked) || inside(asked, recorded);
}
}  // namespace

bool PathMatches(const std::vector<std::string>& recorded, std::string_view asked) {
  asked = TrimSlashes(asked);
  return std::any_of(recorded.begin(), recorded.end(), [&](const std::string& r) { return Explains(r, asked); });
}

// Matches keep the order of List. The listing belongs to this call, so its entries can be moved
// out.
Result<std::vector<Entry>> ForPath(std::string_view root, std::string_view path) {
  auto all = List(root);
  if (!all) return Fail(all.error());
  std::vector<Entry> out;
  for (auto& e : *all) {
    if (PathMatches(e.Paths, path)) out.push_back(std::move(e));
  }
  return out;
}

namespace internal {

std::optional<std::vector<Entry>> ReadIndex(std::string_view root) {
  auto data = base::ReadFileLimit(IndexPath(root), kMaxIndexFile);
  if (data) return ParseIndexLines(*data);
  // Only a missing index leads to the legacy one. An index that exists but is too large or
  // unreadable gives no list, so older data never stands in for it.
  if (Is(data.error(), ErrNotExist)) return ReadLegacyIndex(root);
  return std::nullopt;
}

std::optional<std::vector<Entry>> ParseIndexLines(std::string_view data) {
  std::vector<Entry> out;
  for (const auto& raw : base::Split(data, "\n")) {
    std::string line = base::TrimSpace(raw);
    if (line.empty()) continue;
    auto v = base::Unmarshal(line);
    // A damaged line costs only itself: a merge marker such as ======= is not JSON and is passed
    // over.
    if (!v) continue;
    auto e = EntryFromJSON(*v);
    if (!e) continue;
    out.push_back(std::move(*e));
  }
  // Empty text gives no list rather than an empty one. For a folder without records, List
  // therefore rebuilds on each call and returns the empty built list.
  if (out.empty()) return std::nullopt;
  SortEntries(out);
  return out;
}

std::string NamedSection(std::string_view body, std::string_view heading) {
  const size_t at = body.find(heading);
  if (at == std::string_view::npos) return "";
  std::string_view rest = body.substr(at + heading.size());
  // The search starts right after the heading, with its line feed still in rest, so a heading on
  // the very next line gives an empty section. Deeper headings such as ### do not end it.
  if (size_t next = rest.find("\n## "); next != std::string_view::npos) rest = rest.substr(0, next);
  return base::TrimSpace(rest);
}

}  // namespace internal

}  // namespace qvl::decisions
