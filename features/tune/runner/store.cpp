/*
 * Stores the tune feature's consent, feedback, examples and jobs as JSON beneath one data folder.
 * A field table per record drives both directions: writeFields walks it to build an object, and
 * readFields walks the same table to fill a fresh record, so a key is spelled in one place.
 * Consent and jobs are single objects, decoded in one go, while feedback and examples are JSON
 * lines, streamed by readLines in pieces that parseLines decodes. Saves end in writeWhole.
 * putFeedback loads, filters and rewrites the whole feedback file, so a second call must start
 * only after the first has returned.
 */
#include "features/tune/runner/store.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <tuple>
#include <type_traits>

#include "platform/base/beneath.hpp"
#include "platform/base/crypto.hpp"
#include "platform/base/files.hpp"
#include "platform/base/json_fields.hpp"
#include "platform/base/readpieces.hpp"
#include "platform/base/text.hpp"

namespace qvl::features::tune {

using base::Json;

namespace {

constexpr std::string_view kConsentFile = "consent.json";
constexpr std::string_view kFeedbackFile = "feedback.jsonl";
// The largest consent or job record read.
constexpr size_t kMaxRecord = size_t{4} << 20;

using base::Key;
using base::OmitEmpty;

// Each record's members, in the order they are written. A member marked
// `OmitEmpty` is left out when it holds empty text, false, the zero time or
// an absent record.
constexpr auto kConsentFields =
    base::JsonFields(Key("projects", &Consent::projects), Key("noProject", &Consent::noProject),
                     OmitEmpty("updated", &Consent::updated));
// `turn` and `at` are plain keys, so turn 0 and a zero time are still written; the optional texts
// vanish when empty.
constexpr auto kFeedbackFields = base::JsonFields(
    Key("chatId", &Feedback::chatId), Key("turn", &Feedback::turn), OmitEmpty("answer", &Feedback::answer),
    OmitEmpty("verdict", &Feedback::verdict), OmitEmpty("correction", &Feedback::correction),
    OmitEmpty("note", &Feedback::note), Key("at", &Feedback::at));
constexpr auto kTurnFields = base::JsonFields(Key("role", &Turn::role), Key("text", &Turn::text));
// An empty `context` is still written, as an empty array, whereas `masked` appears only when true.
constexpr auto kExampleFields = base::JsonFields(
    Key("id", &Example::id), Key("chatId", &Example::chatId), Key("turn", &Example::turn),
    OmitEmpty("project", &Example::project), Key("context", &Example::context), OmitEmpty("label", &Example::label),
    OmitEmpty("labelFrom", &Example::labelFrom), OmitEmpty("rejected", &Example::rejected),
    OmitEmpty("verdict", &Example::verdict), Key("split", &Example::split), Key("status", &Example::status),
    OmitEmpty("masked", &Example::masked));
constexpr auto kSummaryFields = base::JsonFields(
    Key("chats", &Summary::chats), Key("noConsent", &Summary::noConsent), Key("examples", &Summary::examples),
    Key("ready", &Summary::ready), Key("needsTeacher", &Summary::needsTeacher), Key("rejected", &Summary::rejected),
    Key("holdout", &Summary::holdout), Key("masked", &Summary::masked));
constexpr auto kArtifactFields = base::JsonFields(Key("path", &Artifact::path), Key("sha256", &Artifact::sha256),
                                                  Key("bytes", &Artifact::bytes), Key("stub", &Artifact::stub));
// `artifact` has to stay `OmitEmpty`: its value overload dereferences the optional, so a job
// without one must be skipped before that call.
constexpr auto kJobFields = base::JsonFields(
    Key("id", &Job::id), Key("state", &Job::state), Key("base", &Job::base), Key("teacher", &Job::teacher),
    Key("trainer", &Job::trainer), Key("created", &Job::created), Key("updated", &Job::updated),
    Key("summary", &Job::summary), Key("labeled", &Job::labeled), Key("trained", &Job::trained),
    Key("skipped", &Job::skipped), OmitEmpty("artifact", &Job::artifact), OmitEmpty("error", &Job::error));

Json timeJSON(base::Time t) { return Json(storeTime(t)); }

// Picks the emptiness test by type at compile time. Numbers and bools are blank when equal to zero
// or false, strings and containers when empty, optionals when unset. A type with none of these
// tests, such as Summary, counts as filled.
template <class T>
bool blank(const T& v) {
  if constexpr (std::is_same_v<T, base::Time>) {
    return v.IsZero();
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == T{};
  } else if constexpr (requires { v.empty(); }) {
    return v.empty();
  } else if constexpr (requires { v.has_value(); }) {
    return !v.has_value();
  } else {
    return false;
  }
}

Json value(const std::string& v) { return Json(v); }
Json value(int64_t v) { return Json(v); }
Json value(bool v) { return Json(v); }
Json value(const base::Time& v) { return timeJSON(v); }
Json value(const Summary& v) { return ToJSON(v); }
// This overload and the next are built with writeFields, which itself calls value, so they are
// declared ahead of it and defined after it.
Json value(const std::vector<Turn>& v);
Json value(const std::optional<Artifact>& v);
Json value(const std::map<std::string, bool>& v) {
  Json o = Json::object();
  for (const auto& [k, on] : v) o[k] = on;
  return o;
}

// The object of `x`'s members, in list order.
template <class R, class... F>
Json writeFields(const R& x, const std::tuple<F...>& fields) {
  Json o = Json::object();
  auto put = [&](const auto& f) {
    const auto& v = x.*f.field;
    // The blank test comes first, so an omitted member is not converted at all.
    if (!f.omit_empty || !blank(v)) o[f.key] = value(v);
  };
  // The comma fold runs left to right, which makes the members go in by table order.
  std::apply([&](const auto&... f) { (put(f), ...); }, fields);
  return o;
}

Json value(const std::vector<Turn>& v) {
  Json out = Json::array();
  for (const Turn& t : v) out.push_back(writeFields(t, kTurnFields));
  return out;
}

// Needs a set optional; writeFields guarantees that through the `OmitEmpty` mark on the job's
// artifact.
Json value(const std::optional<Artifact>& v) { return writeFields(*v, kArtifactFields); }

// Members of a decoded object, Go's way: an absent or null member keeps
// the zero value, a member of another kind makes the record unreadable.
struct Reader {
  // Borrowed, so the decoded value must outlive the reader.
  const Json& j;
  // Only ever goes from true to false. Later members are still read after a failure, and
  // readFields looks at the flag once at the end.
  bool ok = true;

  const Json* at(std::string_view key) {
    const Json* v = j.find(key);
    return v == nullptr || v->is_null() ? nullptr : v;
  }
  void read(std::string_view key, std::string& out) {
    if (const Json* v = at(key)) {
      if (v->is_string()) out = v->as_string();
      else ok = false;
    }
  }
  void read(std::string_view key, int64_t& out) {
    if (const Json* v = at(key)) {
      // An unsigned number above INT64_MAX is refused instead of wrapping to a negative:
      // 9223372036854775807 is read, 9223372036854775808 makes the record unreadable.
      if (v->is_integer() && (!v->is_unsigned() || v->as_uint() <= static_cast<uint64_t>(INT64_MAX))) out = v->as_int();
      else ok = false;
    }
  }
  void read(std::string_view key, bool& out) {
    if (const Json* v = at(key)) {
      if (v->is_bool()) out = v->as_bool();
      else ok = false;
    }
  }
  void read(std::string_view key, base::Time& out) {
    if (const Json* v = at(key)) {
      if (!v->is_string()) {
        ok = false;
        return;
      }
      auto t = base::ParseRFC3339(v->as_string());
      // Held in UTC whatever offset was written: 12:00:00+02:00 becomes 10:00:00Z.
      if (t) out = t->UTC();
      else ok = false;
    }
  }
  void read(std::string_view key, std::map<std::string, bool>& out) {
    const Json* v = at(key);
    if (v == nullptr) return;
    if (!v->is_object()) {
      ok = false;
      return;
    }
    for (const auto& [id, on] : v->as_object()) {
      // Null is not forgiven inside the map as it is for a whole member: one entry that is not a
      // bool refuses the record. Entries already copied do no harm, since readFields discards its
      // partial record.
      if (!on.is_bool()) {
        ok = false;
        return;
      }
      out[id] = on.as_bool();
    }
  }
  // Defined after readFields, which they call for nested records and which needs the complete
  // Reader.
  void read(std::string_view key, std::vector<Turn>& out);
  void read(std::string_view key, Summary& out);
  void read(std::string_view key, std::optional<Artifact>& out);
};

// Reads the object `j` by the list into `out`, which is left as it was
// unless every member read.
template <class R, class... F>
bool readFields(const Json& j, R& out, const std::tuple<F...>& fields) {
  if (!j.is_object()) return false;
  // Reading into a fresh record means a member absent from the JSON ends up zero, not with
  // whatever `out` held before.
  R rec;
  Reader r{j};
  std::apply([&](const auto&... f) { (r.read(f.key, rec.*f.field), ...); }, fields);
  if (!r.ok) return false;
  out = std::move(rec);
  return true;
}

void Reader::read(std::string_view key, std::vector<Turn>& out) {
  const Json* c = at(key);
  if (c == nullptr) return;
  if (!c->is_array()) {
    ok = false;
    return;
  }
  for (const Json& t : c->as_array()) {
    Turn turn;
    // A null element becomes an empty turn and keeps its place in the list; any other element that
    // is not a readable turn refuses the whole record.
    if (!t.is_null() && !readFields(t, turn, kTurnFields)) {
      ok = false;
      return;
    }
    out.push_back(std::move(turn));
  }
}

void Reader::read(std::string_view key, Summary& out) {
  if (const Json* v = at(key); v != nullptr && !readFields(*v, out, kSummaryFields)) ok = false;
}

void Reader::read(std::string_view key, std::optional<Artifact>& out) {
  const Json* v = at(key);
  if (v == nullptr) return;
  Artifact art;
  if (!readFields(*v, art, kArtifactFields)) {
    ok = false;
    return;
  }
  out = std::move(art);
}

// The plain names of a relative path: the shared check of outside paths.
Result<> checkRel(std::string_view rel) { return base::CheckRelPath(rel); }

// Decodes each line on its own, so a damaged line costs only itself. An overlong line stops the
// parse, with the items found before it still returned.
template <class T>
Lines<T> parseLines(std::string_view text) {
  Lines<T> out;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // A last line without a newline is taken whole, and the emptied text then ends the loop.
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    // Measured before the carriage return is dropped: 4,194,304 bytes pass, one more is an error.
    if (line.size() > kMaxLine) {
      out.error = Error("bufio.Scanner: token too long");
      return out;
    }
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (base::TrimSpaceView(line).empty()) continue;
    auto j = base::Unmarshal(line);
    if (!j || !j->is_object()) continue;
    T item;
    if (FromJSON(*j, item)) out.items.push_back(std::move(item));
  }
  return out;
}

// Streams the file line by line, never holding more than one line past
// the limit.
template <class T>
Lines<T> readLines(const std::string& dir, std::string_view rel) {
  Lines<T> out;
  // O_NONBLOCK keeps the open from waiting for a writer should the path be a FIFO.
  auto fd = base::OpenBeneath(dir, rel, O_RDONLY | O_NONBLOCK);
  if (!fd) {
    if (!Is(fd.error(), ErrNotExist)) out.error = fd.error();
    return out;
  }
  std::string pending;
  auto read = base::ReadPieces(fd->get(), rel, [&](std::string_view piece) -> Result<> {
    // A piece may end in the middle of a line, so only the text up to the last newline is parsed
    // and the rest waits. With pieces `{"turn":1}\n{"tu` and `rn":2}\n`, the first gives one
    // record and leaves `{"tu`, which the second completes.
    pending.append(piece);
    const size_t last = pending.rfind('\n');
    if (last == std::string::npos) {
      // Without this check a file with no newline would gather in memory whole.
      if (pending.size() > kMaxLine) return Fail(Error("bufio.Scanner: token too long"));
      return Ok();
    }
    Lines<T> got = parseLines<T>(std::string_view(pending).substr(0, last + 1));
    // Moved out before the error is looked at, so the good lines ahead of an overlong one are
    // kept.
    std::ranges::move(got.items, std::back_inserter(out.items));
    if (got.error) return Fail(*got.error);
    pending.erase(0, last + 1);
    return Ok();
  });
  // After a failed read the unfinished line in `pending` is dropped, as its end was not seen.
  if (!read) {
    out.error = read.error();
    return out;
  }
  // What remains is a last line without its newline, or nothing, which parses to no items.
  Lines<T> tail = parseLines<T>(pending);
  std::ranges::move(tail.items, std::back_inserter(out.items));
  out.error = tail.error;
  return out;
}

}  // namespace

std::string storeTime(base::Time t) { return base::FormatRFC3339Nano(t.UTC()); }

// ---- consent ----

bool Consent::Allows(std::string_view project) const {
  if (project.empty()) return noProject;
  auto it = projects.find(std::string(project));
  // A project that is not listed is refused just like one listed as false.
  return it != projects.end() && it->second;
}

bool Consent::Any() const {
  return noProject || std::ranges::any_of(projects, [](const auto& kv) { return kv.second; });
}

Json ToJSON(const Consent& c) { return writeFields(c, kConsentFields); }

// Every failure, be it a missing file, bad JSON or a member of the wrong kind, gives the default
// record, which allows nothing. The caller gets no error and cannot tell these cases apart.
Consent loadConsent(const std::string& dir) {
  auto data = base::ReadFileBeneath(dir, kConsentFile, kMaxRecord);
  if (!data) return {};
  auto j = base::Unmarshal(*data);
  Consent c;
  if (!j || !readFields(*j, c, kConsentFields)) return {};
  return c;
}

Result<> saveConsent(const std::string& dir, const Consent& c) {
  return writeWhole(dir, kConsentFile, base::MarshalIndent(ToJSON(c)));
}

// ---- feedback ----

std::string answerKey(std::string_view chat, std::string_view answer) {
  std::string k(chat);
  k += '\0';
  // A turn key has a number after the separator, so this prefix keeps the two kinds of key from
  // ever matching for one chat.
  k += "a:";
  k += answer;
  return k;
}

std::string feedbackKey(std::string_view chat, int64_t turn) {
  std::string k(chat);
  // A valid chat id holds no NUL, so the parts cannot run together. Without it, chat "a" turn 12
  // and chat "a1" turn 2 would both give "a12".
  k += '\0';
  k += std::to_string(turn);
  return k;
}

// With an answer hash the turn is ignored, so the same answer keeps its identity if its turn
// changes. An item with a hash and one with only a turn have different keys and are stored side by
// side.
std::string Feedback::key() const { return answer.empty() ? feedbackKey(chatId, turn) : answerKey(chatId, answer); }

std::string AnswerHash(std::string_view text) {
  // The 32 characters kept here are the length validAnswer demands; change both together.
  return base::Sha256Hex(base::TrimSpaceView(text)).substr(0, 32);
}

// Job ids go through this rule too before they become part of a path. It admits neither a dot nor
// a slash, so an id such as ".." cannot name another folder.
bool validChatID(std::string_view s) {
  if (s.empty() || s.size() > 96) return false;
  return std::ranges::all_of(s, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

bool validAnswer(std::string_view s) {
  return s.size() == 32 && base::IsLowerHex(s);
}

Result<> Feedback::check() const {
  auto bad = [](std::string_view msg) { return Fail(Error("bad feedback\n" + std::string(msg), errBadFeedback)); };
  if (!validChatID(chatId)) return bad("chatId must be 1 to 96 letters, digits, dash or underscore");
  if (turn < 0) return bad("turn must be 0 or more");
  if (!answer.empty() && !validAnswer(answer)) return bad("answer must be 32 hex digits");
  if (!verdict.empty() && verdict != "up" && verdict != "down") return bad("verdict must be up or down");
  // A note alone is not feedback, and a correction of blanks counts as none.
  if (verdict.empty() && base::TrimSpaceView(correction).empty()) return bad("give a verdict or a correction");
  // Counted in code points, not bytes, so the limit is the same for every script.
  if (base::RuneCount(correction) > 16000) return bad("correction is too long");
  if (base::RuneCount(note) > 2000) return bad("note is too long");
  return Ok();
}

Json ToJSON(const Feedback& f) { return writeFields(f, kFeedbackFields); }

bool FromJSON(const Json& j, Feedback& out) { return readFields(j, out, kFeedbackFields); }

Lines<Feedback> readFeedback(const std::string& dir, std::string_view rel) { return readLines<Feedback>(dir, rel); }
Lines<Feedback> parseFeedback(std::string_view text) { return parseLines<Feedback>(text); }
Lines<Feedback> loadFeedback(const std::string& dir) { return readFeedback(dir, kFeedbackFile); }

Result<> putFeedback(const std::string& dir, const Feedback& item) {
  if (auto c = item.check(); !c) return c;
  Lines<Feedback> stored = loadFeedback(dir);
  // A read that ended early holds only part of the file, and rewriting from it would lose the
  // rest.
  if (stored.error) return Fail(*stored.error);
  const std::string k = item.key();
  std::vector<Json> keep;
  for (const Feedback& f : stored.items) {
    // Dropping the old item and appending the new one moves it to the end: A, B, C with a new B
    // becomes A, C, B.
    if (f.key() != k) keep.push_back(ToJSON(f));
  }
  keep.push_back(ToJSON(item));
  return writeWhole(dir, kFeedbackFile, jsonLines(keep));
}

// ---- examples ----

Json ToJSON(const Example& e) { return writeFields(e, kExampleFields); }

bool FromJSON(const Json& j, Example& out) { return readFields(j, out, kExampleFields); }

Lines<Example> readExamples(const std::string& dir, std::string_view rel) { return readLines<Example>(dir, rel); }
Lines<Example> parseExamples(std::string_view text) { return parseLines<Example>(text); }

Json ToJSON(const Summary& s) { return writeFields(s, kSummaryFields); }

bool FromJSON(const Json& j, Summary& out) { return readFields(j, out, kSummaryFields); }

// ---- jobs ----

Json ToJSON(const Job& j) { return writeFields(j, kJobFields); }

bool FromJSON(const Json& j, Job& out) { return readFields(j, out, kJobFields); }

// Puts the id in as it stands; saveJob and loadJob check it first.
std::string jobPath(std::string_view id) { return "jobs/" + std::string(id) + "/job.json"; }

Result<> saveJob(const std::string& dir, const Job& job) {
  if (!validChatID(job.id)) return Failf("job id {} is not a job id", base::Quote(job.id));
  return writeWhole(dir, jobPath(job.id), base::MarshalIndent(ToJSON(job)));
}

std::optional<Job> loadJob(const std::string& dir, std::string_view id) {
  if (!validChatID(id)) return std::nullopt;
  auto data = base::ReadFileBeneath(dir, jobPath(id), kMaxRecord);
  if (!data) return std::nullopt;
  auto j = base::Unmarshal(*data);
  if (!j) return std::nullopt;
  Job job;
  if (!FromJSON(*j, job)) return std::nullopt;
  return job;
}

std::vector<Job> listJobs(const std::string& dir) {
  std::vector<Job> out;
  auto folder = base::OpenBeneath(dir, "jobs", O_RDONLY | O_DIRECTORY);
  if (!folder) return out;
  auto names = base::NamesAt(folder->get());
  if (!names) return out;
  for (const std::string& name : *names) {
    // loadJob refuses names that are not ids and records that do not decode, so stray entries are
    // passed over.
    if (auto job = loadJob(dir, name)) out.push_back(std::move(*job));
  }
  // The arguments are swapped to put the newest first. Jobs created at the same instant come in no
  // fixed order.
  std::ranges::sort(out, [](const Job& a, const Job& b) { return b.created.Before(a.created); });
  return out;
}

// ---- files ----

std::string jsonLines(const std::vector<Json>& items) {
  std::string out;
  for (const Json& item : items) {
    // JSON escapes a newline inside a string, so the one added after each item is the only kind
    // parseLines can split on.
    out += base::Marshal(item, base::MarshalOptions{.escape_html = false, .indent = 0});
    out += '\n';
  }
  return out;
}

Result<> writeWhole(const std::string& dir, std::string_view rel, std::string_view data) {
  // Checked before anything is created, so a refused path leaves no folders behind.
  if (auto c = checkRel(rel); !c) return c;
  // The data folder itself must exist before folders can be made beneath it.
  if (auto made = base::MkdirAll(dir, 0700); !made) return made;
  const size_t slash = rel.rfind('/');
  // "jobs/j1/job.json" splits into "jobs/j1" and "job.json"; "consent.json" has an empty parent
  // and lands in `dir` itself.
  const std::string_view parent = slash == std::string_view::npos ? std::string_view() : rel.substr(0, slash);
  const std::string_view name = slash == std::string_view::npos ? rel : rel.substr(slash + 1);
  auto folder = base::MkdirAllBeneath(dir, parent, 0700);
  if (!folder) return Fail(folder.error());
  // Written relative to the folder just opened, so the path is not looked up a second time.
  return base::WriteFileAt(folder->get(), name, data, 0600);
}

}  // namespace qvl::features::tune
