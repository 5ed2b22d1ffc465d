#include "features/tune/runner/store.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/base/beneath.hpp"
#include "platform/base/crypto.hpp"
#include "platform/base/files.hpp"
#include "platform/base/text.hpp"

namespace qvl::features::tune {

using base::Json;

namespace {

constexpr std::string_view kConsentFile = "consent.json";
constexpr std::string_view kFeedbackFile = "feedback.jsonl";
// The largest consent or job record read.
constexpr size_t kMaxRecord = size_t{4} << 20;

// Members of a decoded object, Go's way: an absent or null member keeps
// the zero value, a member of another kind makes the record unreadable.
struct Reader {
  const Json& j;
  bool ok = true;

  const Json* at(std::string_view key) {
    const Json* v = j.find(key);
    return v == nullptr || v->is_null() ? nullptr : v;
  }
  void str(std::string_view key, std::string& out) {
    if (const Json* v = at(key)) {
      if (v->is_string()) out = v->as_string();
      else ok = false;
    }
  }
  void integer(std::string_view key, int64_t& out) {
    if (const Json* v = at(key)) {
      if (v->is_integer() && (!v->is_unsigned() || v->as_uint() <= static_cast<uint64_t>(INT64_MAX))) out = v->as_int();
      else ok = false;
    }
  }
  void boolean(std::string_view key, bool& out) {
    if (const Json* v = at(key)) {
      if (v->is_bool()) out = v->as_bool();
      else ok = false;
    }
  }
  void time(std::string_view key, base::Time& out) {
    if (const Json* v = at(key)) {
      if (!v->is_string()) {
        ok = false;
        return;
      }
      auto t = base::ParseRFC3339(v->as_string());
      if (t) out = t->UTC();
      else ok = false;
    }
  }
};

Json timeJSON(base::Time t) { return Json(storeTime(t)); }

// The plain names of a relative path: the shared check of outside paths.
Result<> checkRel(std::string_view rel) { return base::CheckRelPath(rel); }

template <class T>
Lines<T> parseLines(std::string_view text) {
  Lines<T> out;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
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
  auto fd = base::OpenBeneath(dir, rel, O_RDONLY | O_NONBLOCK);
  if (!fd) {
    if (!Is(fd.error(), ErrNotExist)) out.error = fd.error();
    return out;
  }
  std::string pending;
  std::vector<char> buf(size_t{64} << 10);
  while (true) {
    const ssize_t n = ::read(fd->get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      out.error = ErrnoError("read", rel, errno);
      return out;
    }
    if (n == 0) break;
    pending.append(buf.data(), static_cast<size_t>(n));
    const size_t last = pending.rfind('\n');
    if (last == std::string::npos) {
      if (pending.size() > kMaxLine) {
        out.error = Error("bufio.Scanner: token too long");
        return out;
      }
      continue;
    }
    Lines<T> got = parseLines<T>(std::string_view(pending).substr(0, last + 1));
    std::ranges::move(got.items, std::back_inserter(out.items));
    if (got.error) {
      out.error = got.error;
      return out;
    }
    pending.erase(0, last + 1);
  }
  Lines<T> tail = parseLines<T>(pending);
  std::ranges::move(tail.items, std::back_inserter(out.items));
  out.error = tail.error;
  return out;
}

Json summaryJSON(const Summary& s) {
  Json o = Json::object();
  o["chats"] = s.chats;
  o["noConsent"] = s.noConsent;
  o["examples"] = s.examples;
  o["ready"] = s.ready;
  o["needsTeacher"] = s.needsTeacher;
  o["rejected"] = s.rejected;
  o["holdout"] = s.holdout;
  o["masked"] = s.masked;
  return o;
}

}  // namespace

std::string storeTime(base::Time t) { return base::FormatRFC3339Nano(t.UTC()); }

// ---- consent ----

bool Consent::Allows(std::string_view project) const {
  if (project.empty()) return noProject;
  auto it = projects.find(std::string(project));
  return it != projects.end() && it->second;
}

bool Consent::Any() const {
  return noProject || std::ranges::any_of(projects, [](const auto& kv) { return kv.second; });
}

Json ToJSON(const Consent& c) {
  Json projects = Json::object();
  for (const auto& [id, on] : c.projects) projects[id] = on;
  Json o = Json::object();
  o["projects"] = std::move(projects);
  o["noProject"] = c.noProject;
  if (!c.updated.IsZero()) o["updated"] = timeJSON(c.updated);
  return o;
}

Consent loadConsent(const std::string& dir) {
  auto data = base::ReadFileBeneath(dir, kConsentFile, kMaxRecord);
  if (!data) return {};
  auto j = base::Unmarshal(*data);
  if (!j || !j->is_object()) return {};
  Consent c;
  Reader r{*j};
  r.boolean("noProject", c.noProject);
  r.time("updated", c.updated);
  if (const Json* p = r.at("projects")) {
    if (!p->is_object()) return {};
    for (const auto& [id, on] : p->as_object()) {
      if (!on.is_bool()) return {};
      c.projects[id] = on.as_bool();
    }
  }
  if (!r.ok) return {};
  return c;
}

Result<> saveConsent(const std::string& dir, const Consent& c) {
  return writeWhole(dir, kConsentFile, base::MarshalIndent(ToJSON(c)));
}

// ---- feedback ----

std::string answerKey(std::string_view chat, std::string_view answer) {
  std::string k(chat);
  k += '\0';
  k += "a:";
  k += answer;
  return k;
}

std::string feedbackKey(std::string_view chat, int64_t turn) {
  std::string k(chat);
  k += '\0';
  k += std::to_string(turn);
  return k;
}

std::string Feedback::key() const { return answer.empty() ? feedbackKey(chatId, turn) : answerKey(chatId, answer); }

std::string AnswerHash(std::string_view text) {
  return base::Sha256Hex(base::TrimSpaceView(text)).substr(0, 32);
}

bool validChatID(std::string_view s) {
  if (s.empty() || s.size() > 96) return false;
  return std::ranges::all_of(s, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

bool validAnswer(std::string_view s) {
  return s.size() == 32 && std::ranges::all_of(s, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

Result<> Feedback::check() const {
  auto bad = [](std::string_view msg) { return Fail(Error("bad feedback\n" + std::string(msg), errBadFeedback)); };
  if (!validChatID(chatId)) return bad("chatId must be 1 to 96 letters, digits, dash or underscore");
  if (turn < 0) return bad("turn must be 0 or more");
  if (!answer.empty() && !validAnswer(answer)) return bad("answer must be 32 hex digits");
  if (!verdict.empty() && verdict != "up" && verdict != "down") return bad("verdict must be up or down");
  if (verdict.empty() && base::TrimSpaceView(correction).empty()) return bad("give a verdict or a correction");
  if (base::RuneCount(correction) > 16000) return bad("correction is too long");
  if (base::RuneCount(note) > 2000) return bad("note is too long");
  return Ok();
}

Json ToJSON(const Feedback& f) {
  Json o = Json::object();
  o["chatId"] = f.chatId;
  o["turn"] = f.turn;
  if (!f.answer.empty()) o["answer"] = f.answer;
  if (!f.verdict.empty()) o["verdict"] = f.verdict;
  if (!f.correction.empty()) o["correction"] = f.correction;
  if (!f.note.empty()) o["note"] = f.note;
  o["at"] = timeJSON(f.at);
  return o;
}

bool FromJSON(const Json& j, Feedback& out) {
  if (!j.is_object()) return false;
  Feedback f;
  Reader r{j};
  r.str("chatId", f.chatId);
  r.integer("turn", f.turn);
  r.str("answer", f.answer);
  r.str("verdict", f.verdict);
  r.str("correction", f.correction);
  r.str("note", f.note);
  r.time("at", f.at);
  if (!r.ok) return false;
  out = std::move(f);
  return true;
}

Lines<Feedback> readFeedback(const std::string& dir, std::string_view rel) { return readLines<Feedback>(dir, rel); }
Lines<Feedback> parseFeedback(std::string_view text) { return parseLines<Feedback>(text); }
Lines<Feedback> loadFeedback(const std::string& dir) { return readFeedback(dir, kFeedbackFile); }

Result<> putFeedback(const std::string& dir, const Feedback& item) {
  if (auto c = item.check(); !c) return c;
  Lines<Feedback> stored = loadFeedback(dir);
  if (stored.error) return Fail(*stored.error);
  const std::string k = item.key();
  std::vector<Json> keep;
  for (const Feedback& f : stored.items) {
    if (f.key() != k) keep.push_back(ToJSON(f));
  }
  keep.push_back(ToJSON(item));
  return writeWhole(dir, kFeedbackFile, jsonLines(keep));
}

// ---- examples ----

Json ToJSON(const Example& e) {
  Json ctx = Json::array();
  for (const Turn& t : e.context) {
    Json o = Json::object();
    o["role"] = t.role;
    o["text"] = t.text;
    ctx.push_back(std::move(o));
  }
  Json o = Json::object();
  o["id"] = e.id;
  o["chatId"] = e.chatId;
  o["turn"] = e.turn;
  if (!e.project.empty()) o["project"] = e.project;
  o["context"] = std::move(ctx);
  if (!e.label.empty()) o["label"] = e.label;
  if (!e.labelFrom.empty()) o["labelFrom"] = e.labelFrom;
  if (!e.rejected.empty()) o["rejected"] = e.rejected;
  if (!e.verdict.empty()) o["verdict"] = e.verdict;
  o["split"] = e.split;
  o["status"] = e.status;
  if (e.masked) o["masked"] = true;
  return o;
}

bool FromJSON(const Json& j, Example& out) {
  if (!j.is_object()) return false;
  Example e;
  Reader r{j};
  r.str("id", e.id);
  r.str("chatId", e.chatId);
  r.integer("turn", e.turn);
  r.str("project", e.project);
  if (const Json* c = r.at("context")) {
    if (!c->is_array()) return false;
    for (const Json& t : c->as_array()) {
      if (t.is_null()) {
        e.context.emplace_back();
        continue;
      }
      if (!t.is_object()) return false;
      Turn turn;
      Reader tr{t};
      tr.str("role", turn.role);
      tr.str("text", turn.text);
      if (!tr.ok) return false;
      e.context.push_back(std::move(turn));
    }
  }
  r.str("label", e.label);
  r.str("labelFrom", e.labelFrom);
  r.str("rejected", e.rejected);
  r.str("verdict", e.verdict);
  r.str("split", e.split);
  r.str("status", e.status);
  r.boolean("masked", e.masked);
  if (!r.ok) return false;
  out = std::move(e);
  return true;
}

Lines<Example> readExamples(const std::string& dir, std::string_view rel) { return readLines<Example>(dir, rel); }
Lines<Example> parseExamples(std::string_view text) { return parseLines<Example>(text); }

Json ToJSON(const Summary& s) { return summaryJSON(s); }

bool FromJSON(const Json& j, Summary& out) {
  if (!j.is_object()) return false;
  Summary s;
  Reader r{j};
  r.integer("chats", s.chats);
  r.integer("noConsent", s.noConsent);
  r.integer("examples", s.examples);
  r.integer("ready", s.ready);
  r.integer("needsTeacher", s.needsTeacher);
  r.integer("rejected", s.rejected);
  r.integer("holdout", s.holdout);
  r.integer("masked", s.masked);
  if (!r.ok) return false;
  out = s;
  return true;
}

// ---- jobs ----

Json ToJSON(const Job& j) {
  Json o = Json::object();
  o["id"] = j.id;
  o["state"] = j.state;
  o["base"] = j.base;
  o["teacher"] = j.teacher;
  o["trainer"] = j.trainer;
  o["created"] = timeJSON(j.created);
  o["updated"] = timeJSON(j.updated);
  o["summary"] = summaryJSON(j.summary);
  o["labeled"] = j.labeled;
  o["trained"] = j.trained;
  o["skipped"] = j.skipped;
  if (j.artifact) {
    Json a = Json::object();
    a["path"] = j.artifact->path;
    a["sha256"] = j.artifact->sha256;
    a["bytes"] = j.artifact->bytes;
    a["stub"] = j.artifact->stub;
    o["artifact"] = std::move(a);
  }
  if (!j.error.empty()) o["error"] = j.error;
  return o;
}

bool FromJSON(const Json& j, Job& out) {
  if (!j.is_object()) return false;
  Job job;
  Reader r{j};
  r.str("id", job.id);
  r.str("state", job.state);
  r.str("base", job.base);
  r.str("teacher", job.teacher);
  r.str("trainer", job.trainer);
  r.time("created", job.created);
  r.time("updated", job.updated);
  if (const Json* s = r.at("summary"); s != nullptr && !FromJSON(*s, job.summary)) return false;
  r.integer("labeled", job.labeled);
  r.integer("trained", job.trained);
  r.integer("skipped", job.skipped);
  if (const Json* a = r.at("artifact")) {
    if (!a->is_object()) return false;
    Artifact art;
    Reader ar{*a};
    ar.str("path", art.path);
    ar.str("sha256", art.sha256);
    ar.integer("bytes", art.bytes);
    ar.boolean("stub", art.stub);
    if (!ar.ok) return false;
    job.artifact = std::move(art);
  }
  r.str("error", job.error);
  if (!r.ok) return false;
  out = std::move(job);
  return true;
}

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
    if (auto job = loadJob(dir, name)) out.push_back(std::move(*job));
  }
  std::ranges::sort(out, [](const Job& a, const Job& b) { return b.created.Before(a.created); });
  return out;
}

// ---- files ----

std::string jsonLines(const std::vector<Json>& items) {
  std::string out;
  for (const Json& item : items) {
    out += base::Marshal(item, base::MarshalOptions{.escape_html = false, .indent = 0});
    out += '\n';
  }
  return out;
}

Result<> writeWhole(const std::string& dir, std::string_view rel, std::string_view data) {
  if (auto c = checkRel(rel); !c) return c;
  if (auto made = base::MkdirAll(dir, 0700); !made) return made;
  const size_t slash = rel.rfind('/');
  const std::string_view parent = slash == std::string_view::npos ? std::string_view() : rel.substr(0, slash);
  const std::string_view name = slash == std::string_view::npos ? rel : rel.substr(slash + 1);
  auto folder = base::MkdirAllBeneath(dir, parent, 0700);
  if (!folder) return Fail(folder.error());
  return base::WriteFileAt(folder->get(), name, data, 0600);
}

}  // namespace qvl::features::tune
