#include "runner/internal/usage/tokens/index.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

#include "platform/base/files.hpp"
#include "platform/base/json_fields.hpp"

namespace qvl::tokens {
namespace {

constexpr base::MapRules kIndexRules{};

// The index is this program's own cache, but it lives in the home folder:
// a file past this size is not ours to trust and is rebuilt.
constexpr size_t kMaxIndexFile = size_t{512} << 20;

std::string JoinKey(std::initializer_list<std::string_view> parts) {
  std::string out;
  bool first = true;
  for (auto p : parts) {
    if (!first) out.push_back('\0');
    first = false;
    out.append(p);
  }
  return out;
}

std::string RowKey(const Row& r) {
  return JoinKey({r.Hour, r.Agent, r.Payer, r.Model, r.Project, r.Session, r.Prompt});
}

// How a file as `save` writes it begins, and the member that follows the
// files.
constexpr std::string_view kHead = R"({"version":6,"dirs":)";
constexpr std::string_view kFilesMember = R"(,"files":)";
constexpr std::string_view kKeysMember = R"(,"ids":)";
// How a version 5 file begins.
constexpr std::string_view kHeadNoFolders = R"({"version":5,"files":)";

// The start of the event's hour in UTC, in RFC 3339 with whole seconds.
std::string HourOf(base::Time t) {
  int64_t sec = t.Unix();
  int64_t rem = sec % 3600;
  if (rem < 0) rem += 3600;
  return base::FormatRFC3339(base::Time::FromUnix(sec - rem).UTC());
}

}  // namespace

// Each record's members as the index file holds them; a file's keys are
// written apart from it (see indexState) but read back with it.

constexpr auto kRowFields = base::JsonFields(
    base::Key("h", &Row::Hour), base::Key("a", &Row::Agent), base::Key("p", &Row::Payer), base::Key("m", &Row::Model),
    base::Key("r", &Row::Project), base::Key("s", &Row::Session), base::Key("n", &Row::Calls),
    base::Key("i", &Row::Input), base::Key("w", &Row::CacheWrite), base::Key("c", &Row::CacheRead),
    base::Key("o", &Row::Output), base::OmitEmpty("pr", &Row::Prompt));
base::Json ToJSON(const Row& x) { return base::EncodeFields(x, kRowFields); }
Result<> FromJSON(const base::Json& v, Row& x) { return base::DecodeFields(v, x, "Row", kRowFields, kIndexRules); }

constexpr auto kFolderFields =
    base::JsonFields(base::Key("m", &folderState::modNs), base::Key("c", &folderState::changeNs),
                     base::Key("d", &folderState::dirs), base::Key("f", &folderState::files));
base::Json ToJSON(const folderState& x) { return base::EncodeFields(x, kFolderFields); }
Result<> FromJSON(const base::Json& v, folderState& x) {
  return base::DecodeFields(v, x, "folderState", kFolderFields, kIndexRules);
}

constexpr auto kFileFields =
    base::JsonFields(base::Key("size", &fileState::size), base::Key("modNs", &fileState::modNs),
                     base::Key("offset", &fileState::offset), base::Key("rows", &fileState::rows));
base::Json ToJSON(const fileState& x) { return base::EncodeFields(x, kFileFields); }

Result<> FromJSON(const base::Json& v, fileState& f) {
  base::ObjectMapper m(v, "fileState", kIndexRules);
  return base::MapFields(m, f, kFileFields).Map("ids", f.ids).Done();
}

base::Json ToJSON(const indexState& s) {
  base::Json j = base::Json::object();
  j["version"] = kIndexVersion;
  base::Json files = base::Json::object();
  base::Json ids = base::Json::object();
  for (const auto& [path, f] : s.files) {
    files.as_object().emplace_back(path, ToJSON(f));
    if (!f.ids.empty()) ids.as_object().emplace_back(path, base::Json(f.ids));
  }
  base::Json dirs = base::Json::object();
  for (const auto& [path, d] : s.dirs) dirs.as_object().emplace_back(path, ToJSON(d));
  j["dirs"] = std::move(dirs);
  // The keys last: a reader that needs only the rows stops before them.
  j["files"] = std::move(files);
  j["ids"] = std::move(ids);
  return j;
}

namespace {

// Hands each file of `s` its keys from `ids` (by path).
void GiveKeys(std::map<std::string, std::vector<std::string>>& ids, indexState& s) {
  for (auto& [path, list] : ids) {
    auto it = s.files.find(path);
    if (it != s.files.end()) it->second.ids = std::move(list);
  }
}

}  // namespace

Result<> FromJSON(const base::Json& v, indexState& s) {
  std::map<std::string, std::vector<std::string>> ids;
  base::ObjectMapper m(v, "indexState", kIndexRules);
  m.Map("version", s.version).Map("dirs", s.dirs).Map("files", s.files).Map("ids", ids);
  if (auto r = m.Done(); !r) return r;
  if (s.version != kIndexVersionKeysPerFile) GiveKeys(ids, s);
  return Ok();
}

std::optional<loadedIndex> parseIndexValues(std::string_view data) {
  // A file as `save` writes it (or as version 5 wrote it): the folders and
  // files are decoded and the keys after them are left as text.
  std::optional<base::Json> dirs;
  std::string_view rest;
  if (data.starts_with(kHead)) {
    size_t end = 0;
    auto got = base::DecodeFirst(data.substr(kHead.size()), data.size(), &end);
    if (got) {
      dirs = std::move(*got);
      rest = data.substr(kHead.size() + end);
    }
    if (!rest.starts_with(kFilesMember)) rest = {};
    if (!rest.empty()) rest.remove_prefix(kFilesMember.size());
  } else if (data.starts_with(kHeadNoFolders)) {
    rest = data.substr(kHeadNoFolders.size());
  }
  if (!rest.empty()) {
    size_t end = 0;
    auto files = base::DecodeFirst(rest, data.size(), &end);
    rest = files ? rest.substr(end) : std::string_view{};
    if (files && rest.starts_with(kKeysMember) && rest.size() >= kKeysMember.size() + 3 &&
        rest[kKeysMember.size()] == '{' && rest.ends_with("}}")) {
      base::Json holder = base::Json::object();
      holder["files"] = std::move(*files);
      if (dirs) holder["dirs"] = std::move(*dirs);
      loadedIndex out;
      base::ObjectMapper m(holder, "indexState", kIndexRules);
      m.Map("files", out.state.files).Map("dirs", out.state.dirs);
      if (!m.Done()) return std::nullopt;
      out.state.version = dirs ? kIndexVersion : kIndexVersionNoFolders;
      out.idsText = rest.substr(kKeysMember.size(), rest.size() - kKeysMember.size() - 1);
      return out;
    }
  }
  // Any other text (version 4, or written by hand) is read whole.
  auto v = base::Unmarshal(data);
  if (!v) return std::nullopt;
  loadedIndex out;
  out.state.version = 0;
  if (!FromJSON(*v, out.state)) return std::nullopt;
  if (out.state.version != kIndexVersion && out.state.version != kIndexVersionNoFolders &&
      out.state.version != kIndexVersionKeysPerFile) {
    return std::nullopt;
  }
  return out;
}

namespace {

// Reads the index text as `save` writes it, without building JSON values:
// the members in their order, without white space, numbers as integers.
// Any other text, valid or not, is not its to judge: it gives up, and the
// caller reads the text through the JSON decoder.
class Scanner {
  // The bytes a string holds as they stand: printable ASCII but the quote
  // and the backslash.
  static constexpr auto kPlain = [] {
    std::array<bool, 256> t{};
    for (int c = 0x20; c < 0x80; ++c) t[static_cast<size_t>(c)] = c != '"' && c != '\\';
    return t;
  }();

 public:
  explicit Scanner(std::string_view s) : s_(s) {}

  [[nodiscard]] size_t pos() const { return i_; }
  [[nodiscard]] bool at(std::string_view lit) const { return s_.substr(i_).starts_with(lit); }
  // Passes over `lit`, which must come next.
  bool lit(std::string_view lit) {
    if (!at(lit)) return false;
    i_ += lit.size();
    return true;
  }
  // The same for a literal of the code, compared in place.
  template <size_t N>
  bool lit(const char (&lit)[N]) {
    constexpr size_t n = N - 1;
    if (s_.size() - i_ < n || std::memcmp(s_.data() + i_, lit, n) != 0) return false;
    i_ += n;
    return true;
  }
  bool str(std::string& out) {
    if (i_ >= s_.size() || s_[i_] != '"') return false;
    const size_t start = i_ + 1;
    size_t j = start;
    bool plain = true;
    for (;; ++j) {
      while (j < s_.size() && kPlain[static_cast<unsigned char>(s_[j])]) ++j;
      if (j >= s_.size()) return false;
      if (s_[j] == '"') break;
      plain = false;
      if (s_[j] == '\\') ++j;  // the escaped byte never ends the string
    }
    i_ = j + 1;
    if (plain) {
      out.assign(s_.data() + start, j - start);
      return true;
    }
    // Escapes, control bytes and bytes past ASCII are the decoder's.
    auto v = base::Unmarshal(s_.substr(start - 1, j - start + 2));
    if (!v || !v->is_string()) return false;
    out = std::move(v->as_string());
    return true;
  }
  bool num(int64_t& out) {
    size_t j = i_;
    const bool neg = j < s_.size() && s_[j] == '-';
    if (neg) ++j;
    const size_t digits = j;
    uint64_t v = 0;
    // Nineteen digits never overflow, and an int64 has no more.
    for (; j < s_.size() && s_[j] >= '0' && s_[j] <= '9' && j - digits < 19; ++j) v = v * 10 + uint64_t(s_[j] - '0');
    if (j < s_.size() && s_[j] >= '0' && s_[j] <= '9') return false;
    // As `save` writes integers: no leading zero, no "-0".
    if (j == digits || (s_[digits] == '0' && (j > digits + 1 || neg))) return false;
    if (j < s_.size() && (s_[j] == '.' || s_[j] == 'e' || s_[j] == 'E')) return false;
    if (neg) {
      if (v > uint64_t{1} << 63) return false;
      out = static_cast<int64_t>(~v + 1);
    } else {
      if (v > uint64_t(INT64_MAX)) return false;
      out = static_cast<int64_t>(v);
    }
    i_ = j;
    return true;
  }
  bool strs(std::vector<std::string>& out) {
    if (!lit("[")) return false;
    if (lit("]")) return true;
    do {
      if (!str(out.emplace_back())) return false;
    } while (lit(","));
    return lit("]");
  }
  // `{` then `key:value` members, each read by `member`, then `}`.
  template <class F>
  bool object(const F& member) {
    if (!lit("{")) return false;
    if (lit("}")) return true;
    do {
      if (!member()) return false;
    } while (lit(","));
    return lit("}");
  }

 private:
  std::string_view s_;
  size_t i_ = 0;
};

bool ScanRow(Scanner& in, Row& r) {
  if (!(in.lit(R"({"h":)") && in.str(r.Hour) && in.lit(R"(,"a":)") && in.str(r.Agent) && in.lit(R"(,"p":)") &&
        in.str(r.Payer) && in.lit(R"(,"m":)") && in.str(r.Model) && in.lit(R"(,"r":)") && in.str(r.Project) &&
        in.lit(R"(,"s":)") && in.str(r.Session) && in.lit(R"(,"n":)") && in.num(r.Calls) && in.lit(R"(,"i":)") &&
        in.num(r.Input) && in.lit(R"(,"w":)") && in.num(r.CacheWrite) && in.lit(R"(,"c":)") &&
        in.num(r.CacheRead) && in.lit(R"(,"o":)") && in.num(r.Output))) {
    return false;
  }
  if (in.lit(R"(,"pr":)") && !in.str(r.Prompt)) return false;
  return in.lit("}");
}

bool ScanFile(Scanner& in, fileState& f) {
  if (!(in.lit(R"({"size":)") && in.num(f.size) && in.lit(R"(,"modNs":)") && in.num(f.modNs) &&
        in.lit(R"(,"offset":)") && in.num(f.offset) && in.lit(R"(,"rows":[)"))) {
    return false;
  }
  if (!in.lit("]")) {
    do {
      if (!ScanRow(in, f.rows.emplace_back())) return false;
    } while (in.lit(","));
    if (!in.lit("]")) return false;
  }
  return in.lit("}");
}

bool ScanFolder(Scanner& in, folderState& f) {
  return in.lit(R"({"m":)") && in.num(f.modNs) && in.lit(R"(,"c":)") && in.num(f.changeNs) && in.lit(R"(,"d":)") &&
         in.strs(f.dirs) && in.lit(R"(,"f":)") && in.strs(f.files) && in.lit("}");
}

// Reads `{path:value,...}` into `out`, each value by `value`; a path
// given twice gives up (the decoder keeps the last one).
template <class T, class F>
bool ScanByPath(Scanner& in, std::map<std::string, T>& out, const F& value) {
  auto hint = out.end();
  return in.object([&] {
    std::string path;
    if (!in.str(path) || !in.lit(":")) return false;
    // `save` writes the paths in order: each lands after the last one.
    const size_t before = out.size();
    hint = out.try_emplace(hint, std::move(path));
    if (out.size() == before) return false;
    if (!value(in, hint->second)) return false;
    hint = std::next(hint);
    return true;
  });
}

}  // namespace

std::optional<scannedIndex> scanIndex(std::string_view data) {
  Scanner in(data);
  scannedIndex out;
  if (!in.lit(kHead) || !ScanByPath(in, out.state.dirs, ScanFolder) || !in.lit(kFilesMember) ||
      !ScanByPath(in, out.state.files, ScanFile) || !in.at(kKeysMember)) {
    return std::nullopt;
  }
  out.state.version = kIndexVersion;
  out.keysAt = in.pos();
  return out;
}

std::optional<loadedIndex> parseIndex(std::string_view data) {
  if (auto got = scanIndex(data)) {
    std::string_view rest = data.substr(got->keysAt);
    // What the decoder's reader asks of the keys before it leaves them
    // unread.
    if (rest.size() >= kKeysMember.size() + 3 && rest[kKeysMember.size()] == '{' && rest.ends_with("}}")) {
      loadedIndex out;
      out.state = std::move(got->state);
      out.idsText = rest.substr(kKeysMember.size(), rest.size() - kKeysMember.size() - 1);
      return out;
    }
  }
  return parseIndexValues(data);
}

Result<> claimsOf(std::string_view text, indexState& s) {
  auto v = base::Unmarshal(text);
  if (!v) return Fail(v.error());
  base::Json holder = base::Json::object();
  holder["ids"] = std::move(*v);
  std::map<std::string, std::vector<std::string>> ids;
  base::ObjectMapper m(holder, "indexState", kIndexRules);
  m.Map("ids", ids);
  if (auto r = m.Done(); !r) return r;
  if (!holder["ids"].is_object()) return Fail(Errorf("tokens: index keys are not an object"));
  GiveKeys(ids, s);
  return Ok();
}

std::string eventKey(const Event& e) {
  return JoinKey({HourOf(e.At), e.Agent, e.Payer, e.Model, e.Project, e.Session, e.Prompt});
}

constexpr auto kHealthFields =
    base::JsonFields(base::Key("name", &Health::Name), base::Key("root", &Health::Root),
                     base::Key("files", &Health::Files), base::Key("state", &Health::State),
                     base::OmitEmpty("last", &Health::Last), base::OmitEmpty("note", &Health::Note));
base::Json ToJSON(const Health& h) { return base::EncodeFields(h, kHealthFields); }

Result<std::string> DefaultIndexPath() {
  auto home = base::UserHomeDir();
  if (!home) return Fail(home.error());
  return base::Join(*home, ".quorvel", "tokens", "index.json");
}

void Index::reset() {
  state_ = indexState{};
  data_.clear();
  ids_text_ = {};
  keys_file_.Reset();
  claimed_.clear();
  claims_built_ = false;
  broken_ = false;
  dirty_ = true;
}

namespace {

// Reads `n` bytes at `at` of `fd` into `out` from `out[pos]`; false when
// the file ends first or a read fails.
bool ReadAt(int fd, char* out, size_t n, int64_t at) {
  size_t got = 0;
  while (got < n) {
    const ssize_t r = ::pread(fd, out + got, n - got, static_cast<off_t>(at) + static_cast<off_t>(got));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  return true;
}

}  // namespace

bool Index::loadHead() {
  // Opened as `base::ReadFile` opens: a pipe put in its place never blocks.
  base::Fd fd(::open(Path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return false;
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) > kMaxIndexFile) {
    return false;
  }
  const auto size = static_cast<size_t>(st.st_size);
  // Read on until the keys member shows: whatever `scanIndex` takes lies
  // before it. The first `,"ids":` of the text lies outside any string,
  // where a quote always follows a backslash; should it not be the member
  // that follows the files, the scan tells.
  constexpr size_t kChunk = size_t{512} << 10;
  std::string head;
  size_t found = std::string::npos;
  while (head.size() < size && found == std::string::npos) {
    const size_t from = head.size();
    const size_t want = std::min(kChunk, size - from);
    head.resize(from + want);
    if (!ReadAt(fd.get(), head.data() + from, want, static_cast<int64_t>(from))) return false;
    found = head.find(kKeysMember, from >= kKeysMember.size() ? from - kKeysMember.size() : 0);
  }
  if (found == std::string::npos) return false;
  const size_t keys = found + kKeysMember.size();
  // What `parseIndex` asks of the text after the files.
  if (size < keys + 3) return false;
  char first = 0;
  char tail[2] = {};
  if (!ReadAt(fd.get(), &first, 1, static_cast<int64_t>(keys)) || first != '{' ||
      !ReadAt(fd.get(), tail, 2, static_cast<int64_t>(size - 2)) || tail[0] != '}' || tail[1] != '}') {
    return false;
  }
  auto got = scanIndex(std::string_view(head).substr(0, keys));
  if (!got || got->keysAt != found) return false;
  state_ = std::move(got->state);
  dirty_ = false;
  keys_file_ = std::move(fd);
  keys_from_ = keys;
  keys_to_ = size - 1;
  return true;
}

void Index::load() {
  reset();
  if (Path.empty()) return;
  // Most loads find the file as `save` wrote it, whose keys are read only
  // once a journal changed.
  if (loadHead()) return;
  auto data = base::ReadFileLimit(Path, kMaxIndexFile);
  if (!data) return;
  data_ = std::move(*data);
  auto got = parseIndex(data_);
  if (!got) {
    data_.clear();
    return;
  }
  // An index of the older layout is written anew even when nothing changed.
  dirty_ = got->state.version != kIndexVersion;
  state_ = std::move(got->state);
  state_.version = kIndexVersion;
  ids_text_ = got->idsText;
  if (ids_text_.empty()) data_.clear();
}

bool Index::keys() {
  if (keys_file_) {
    std::string text(keys_to_ - keys_from_, '\0');
    const bool read = ReadAt(keys_file_.get(), text.data(), text.size(), static_cast<int64_t>(keys_from_));
    keys_file_.Reset();
    if (!read || !claimsOf(text, state_)) broken_ = true;
    return !broken_;
  }
  if (ids_text_.empty()) return !broken_;
  auto r = claimsOf(ids_text_, state_);
  ids_text_ = {};
  data_ = std::string();
  if (!r) broken_ = true;
  return !broken_;
}

void Index::claims() {
  if (claims_built_) return;
  if (!keys()) return;
  claims_built_ = true;
  size_t n = 0;
  for (const auto& [_, f] : state_.files) n += f.ids.size();
  claimed_.reserve(n);
  // Should two files list the same key, the first in path order keeps it.
  for (const auto& [path, f] : state_.files) {
    for (const auto& id : f.ids) claimed_.try_emplace(id, &path);
  }
}

const fileState* Index::readFile(const Source& src, const std::string& path, const std::optional<fileStamp>* stamp) {
  fileStamp info;
  if (stamp != nullptr) {
    if (!*stamp) return nullptr;
    info = **stamp;
  } else {
    auto got = base::Stat(path);
    if (!got) return nullptr;
    info = fileStamp{got->size, got->mtime_unix_nano};
  }
  // Listings come sorted as the files are: the entry after the last one
  // read is mostly the one wanted.
  auto stored = next_ != state_.files.end() && next_->first == path ? next_ : state_.files.find(path);
  if (stored != state_.files.end() && stored->second.size == info.size && stored->second.modNs == info.modNs) {
    next_ = std::next(stored);
    return &stored->second;
  }
  claims();
  if (broken_) return nullptr;
  dirty_ = true;
  if (stored == state_.files.end() || info.size < stored->second.offset || stored->second.offset < 0) {
    // Replaced or truncated: what it claimed may be claimed again as it is
    // read from the start.
    if (stored != state_.files.end()) {
      for (const auto& id : stored->second.ids) {
        auto c = claimed_.find(id);
        if (c != claimed_.end() && *c->second == path) claimed_.erase(c);
      }
    }
    stored = state_.files.insert_or_assign(path, fileState{}).first;
  }
  const std::string* owner = &stored->first;
  fileState& st = stored->second;

  std::map<std::string, Row> rows;
  for (auto& r : st.rows) {
    std::string key = RowKey(r);
    rows.emplace(std::move(key), std::move(r));
  }
  const auto* dedup = dynamic_cast<const deduper*>(&src);
  std::vector<std::string> fresh_ids;
  FileContext ctx;
  auto [offset, err] = readLines(path, st.offset, [&](std::string_view line) {
    if (dedup != nullptr) {
      std::string key = dedup->dedupKey(line);
      if (!key.empty()) {
        if (claimed_.contains(key)) return;
        claimed_.emplace(key, owner);
        fresh_ids.push_back(std::move(key));
      }
    }
    auto ev = src.Parse(path, line, ctx);
    if (!ev) return;
    Row probe;
    probe.Hour = HourOf(ev->At);
    probe.Agent = ev->Agent;
    probe.Payer = ev->Payer;
    probe.Model = ev->Model;
    probe.Project = ev->Project;
    probe.Session = ev->Session;
    probe.Prompt = ev->Prompt;
    std::string key = RowKey(probe);
    auto it = rows.find(key);
    if (it == rows.end()) it = rows.emplace(std::move(key), std::move(probe)).first;
    Row& r = it->second;
    r.Calls = SatAdd(r.Calls, 1);
    r.Input = SatAdd(r.Input, ev->Input);
    r.CacheWrite = SatAdd(r.CacheWrite, ev->CacheWrite);
    r.CacheRead = SatAdd(r.CacheRead, ev->CacheRead);
    r.Output = SatAdd(r.Output, ev->Output);
  });
  (void)err;  // an unopened journal keeps its rows and offset; its new size is still recorded
  st.rows.clear();
  st.rows.reserve(rows.size());
  for (auto& [_, r] : rows) st.rows.push_back(std::move(r));
  st.offset = offset;
  st.size = info.size;
  st.modNs = info.modNs;
  for (auto& id : fresh_ids) st.ids.push_back(std::move(id));
  next_ = std::next(stored);
  return &st;
}

Result<> Index::save() const {
  if (Path.empty()) return Ok();
  if (auto r = base::MkdirAll(base::Dir(Path), 0700); !r) return r;
  // A temporary of its own: `qvl` and the runner may save the same index at
  // the same moment, and one shared temporary name would let them tear each
  // other's file.
  return base::WriteFileAtomic(Path, base::Marshal(ToJSON(state_)), 0600);
}

Refreshed Index::Refresh() {
  load();
  auto out = pass();
  if (!out) {
    // The loaded keys were damaged: the file is no index to trust, and the
    // journals are read again from their starts.
    reset();
    out = pass();
  }
  data_ = std::string();
  ids_text_ = {};
  keys_file_.Reset();
  if (!out) return Refreshed{{}, Fail(Errorf("tokens: the index could not be rebuilt"))};
  return std::move(*out);
}

bool Index::forgetUnlisted(const std::vector<std::string_view>& listed) {
  // Both in byte order: one walk through the two.
  bool forgot = false;
  auto l = listed.begin();
  for (auto f = state_.files.begin(); f != state_.files.end();) {
    while (l != listed.end() && *l < f->first) ++l;
    if (l != listed.end() && *l == f->first) {
      ++f;
    } else {
      f = state_.files.erase(f);
      forgot = true;
    }
  }
  return forgot;
}

std::optional<Refreshed> Index::pass() {
  SourceHealth.clear();
  // Every listed path, sorted: views into `listings`, which outlive every use.
  std::vector<std::string_view> present;
  folderCache folders;
  folders.folders = std::move(state_.dirs);
  struct timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  folders.nowNs = base::Time::FromUnix(now.tv_sec, now.tv_nsec).UnixNano();
  // Every source is listed before any journal is read, and the journals no
  // listing holds any more are forgotten first: a journal moved to a new
  // path (its folder renamed) is read there afresh, and the calls it
  // recorded must not stay claimed by the path it left.
  std::vector<Listing> listings;
  listings.reserve(Sources.size());
  for (const auto& src : Sources) {
    listings.push_back(src ? src->filesCached(folders) : Listing{});
    present.insert(present.end(), listings.back().Paths.begin(), listings.back().Paths.end());
  }
  // Each listing is sorted, and the sources' roots mostly are too.
  if (!std::is_sorted(present.begin(), present.end())) std::sort(present.begin(), present.end());
  if (forgetUnlisted(present)) dirty_ = true;
  next_ = state_.files.begin();
  // The rows that make the events, with their hours read: sorted by hour
  // first, the events are made once in their order.
  struct Found {
    base::Time at;
    const Row* row;
  };
  std::vector<Found> found;
  for (size_t s = 0; s < Sources.size(); ++s) {
    const auto& src = Sources[s];
    if (!src) continue;
    Listing& files = listings[s];
    Health h;
    h.Name = src->Name();
    h.Root = src->Root();
    h.Files = static_cast<int64_t>(files.Paths.size());
    if (files.Err) h.Note = files.Err->Message();
    if (files.Paths.empty()) {
      h.State = "missing";
      SourceHealth.push_back(std::move(h));
      continue;
    }
    std::optional<base::Time> latest;
    int64_t calls = 0;
    const bool stamped = files.Stamps.size() == files.Paths.size();
    for (size_t i = 0; i < files.Paths.size(); ++i) {
      const std::string& path = files.Paths[i];
      const fileState* st = readFile(*src, path, stamped ? &files.Stamps[i] : nullptr);
      if (broken_) return std::nullopt;
      if (st == nullptr) continue;
      // A later journal's read never touches this one's rows.
      for (const auto& r : st->rows) {
        auto at = base::ParseRFC3339(r.Hour);
        if (!at) continue;
        if (!latest || *latest < *at) latest = *at;
        calls = SatAdd(calls, r.Calls);
        found.push_back(Found{*at, &r});
      }
    }
    h.State = "empty";
    if (calls > 0) {
      h.State = "silent";
      h.Last = latest;
    }
    SourceHealth.push_back(std::move(h));
  }
  // Folders no walk passed through any more are forgotten.
  if (std::erase_if(folders.folders, [&](const auto& kv) { return !folders.seen.contains(kv.first); }) > 0) {
    folders.changed = true;
  }
  if (folders.changed) dirty_ = true;
  state_.dirs = std::move(folders.folders);
  std::stable_sort(found.begin(), found.end(), [](const Found& a, const Found& b) { return a.at < b.at; });
  std::vector<Event> events;
  events.reserve(found.size());
  for (const Found& f : found) {
    const Row& r = *f.row;
    Event& e = events.emplace_back();
    e.At = f.at;
    e.Agent = r.Agent;
    e.Payer = r.Payer;
    e.Model = r.Model;
    e.Project = r.Project;
    e.Session = r.Session;
    e.Input = r.Input;
    e.CacheWrite = r.CacheWrite;
    e.CacheRead = r.CacheRead;
    e.Output = r.Output;
    e.Calls = r.Calls;
    e.Prompt = r.Prompt;
  }
  claimed_.clear();  // it points into the files about to be forgotten
  if (forgetUnlisted(present)) dirty_ = true;

  // Saving writes every file's keys: those not read yet are read now.
  if (dirty_ && !keys()) return std::nullopt;
  Refreshed out;
  // Nothing read and nothing forgotten: the file already says all this.
  out.Saved = dirty_ ? save() : Ok();
  out.Events = std::move(events);
  return out;
}

}  // namespace qvl::tokens
