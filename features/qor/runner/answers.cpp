// The answer cache: one compact JSON file per question and context, named
// by the answer key, served until it expires and removed when a read finds
// it expired, broken or under another key.
#include <cmath>
#include <limits>
#include <string>
#include <tuple>

#include "features/qor/runner/feeds.hpp"
#include "platform/base/crypto.hpp"
#include "platform/base/files.hpp"
#include "platform/base/json_fields.hpp"
#include "platform/base/text.hpp"
#include "platform/net/http.hpp"

namespace qvl::features::qor {

using base::Json;

namespace {

// The first factor is 64-bit so that the products are computed in 64 bits: a minute is
// 60,000,000,000 ns, which a 32-bit int cannot hold. The longest lifetime is 720 hours, or 30
// days, and the default 168 hours, or 7 days.
constexpr int64_t kMinuteNs = int64_t{60} * 1'000'000'000;
constexpr int64_t kHourNs = 60 * kMinuteNs;
constexpr int64_t kMaxLifetimeNs = 720 * kHourNs;
constexpr int64_t kDefaultLifetimeNs = 168 * kHourNs;

// The member `key` of `j` as text; `ok` false for another kind.
std::string str(const Json& j, std::string_view key, bool& ok) {
  const Json* m = j.find(key);
  // Absent and null both read as empty and leave `ok` alone. `ok` is only ever lowered, so a
  // caller can read many members with one flag and test it once at the end.
  if (m == nullptr || m->is_null()) return "";
  if (!m->is_string()) {
    ok = false;
    return "";
  }
  return m->as_string();
}

// The member `key` of `j` as a whole signed 64-bit number; `ok` false for
// anything else.
int64_t whole(const Json& j, std::string_view key, bool& ok) {
  const Json* m = j.find(key);
  if (m == nullptr || m->is_null()) return 0;
  // An unsigned value can be an integer and still not fit: 9223372036854775808 is one above
  // INT64_MAX and is refused here instead of turning negative in `as_int`.
  if (!m->is_integer() || (m->is_unsigned() && m->as_uint() > uint64_t{INT64_MAX})) {
    ok = false;
    return 0;
  }
  return m->as_int();
}

// These two overloads let the fold in `ReadAnswerFile` pick the reader from the type of each
// struct field. A field of another type in `kAnswerFields` needs its own overload.
void read(const Json& j, std::string_view key, std::string& out, bool& ok) { out = str(j, key, ok); }
void read(const Json& j, std::string_view key, int64_t& out, bool& ok) { out = whole(j, key, ok); }

// A cache file's members, in the order they are written.
constexpr auto kAnswerFields =
    base::JsonFields(base::Key("key", &CachedAnswer::Key), base::Key("question", &CachedAnswer::Question),
                     base::Key("rail", &CachedAnswer::Rail), base::OmitEmpty("model", &CachedAnswer::Model),
                     base::Key("answer", &CachedAnswer::Answer), base::Key("at", &CachedAnswer::At),
                     base::Key("expires", &CachedAnswer::Expires));

}  // namespace

Json ToJSON(const CachedAnswer& a) { return base::EncodeFields(a, kAnswerFields); }

std::expected<CachedAnswer, Refusal> ReadAnswerFile(std::string_view content) {
  const Refusal bad{500, "bad_file", "not an answer record"};
  // The size is tested before parsing, so an oversized record costs no decoding.
  if (content.size() > kMaxAnswerFile) return std::unexpected(bad);
  auto doc = base::Unmarshal(content);
  if (!doc || !doc->is_object()) return std::unexpected(bad);
  bool ok = true;
  CachedAnswer a;
  // Reads the members through the same table that `ToJSON` writes them with, so both directions
  // stay in step. Members not in the table are ignored, and an absent one leaves an empty text or
  // 0, which `Get` then rejects by key or expiry.
  std::apply([&](const auto&... f) { (read(*doc, f.key, a.*f.field, ok), ...); }, kAnswerFields);
  if (!ok) return std::unexpected(bad);
  return a;
}

std::string NormaliseQuestion(std::string_view text) { return base::Join(base::Fields(text), " "); }

// The NUL byte marks where the question ends. Without it, question "ab" with context "c" and
// question "a" with context "bc" would both hash "abc" and share one file. Runs of white space are
// collapsed first, so "what  is it" and "what is it" give the same key.
std::string AnswerKey(std::string_view question, std::string_view context) {
  std::string data = NormaliseQuestion(question);
  data.push_back('\0');
  data.append(context);
  return base::Sha256Hex(data);
}

std::string AnswerCache::path(std::string_view key) const { return base::Join(dir_, std::string(key) + ".json"); }

std::optional<CachedAnswer> AnswerCache::Get(std::string_view question, std::string_view context) {
  if (dir_.empty()) return std::nullopt;
  const std::string key = AnswerKey(question, context);
  // The lock spans the read, the check and the removal. If it were released in between, a `Put` on
  // this cache could store a fresh answer that the removal below would then delete.
  std::lock_guard lock(mu_);
  const std::string file = path(key);
  auto content = base::ReadFileLimit(file, kMaxAnswerFile);
  // A failed read is a plain miss and leaves the folder as it is; only content that was read and
  // rejected leads to a removal.
  if (!content) return std::nullopt;
  auto rec = ReadAnswerFile(*content);
  // The comparison is strict: a record whose `Expires` equals the current time is already expired.
  if (rec && rec->Key == key && clock() < rec->Expires) return *rec;
  (void)base::Remove(file);
  return std::nullopt;
}

Result<CachedAnswer> AnswerCache::Put(std::string_view question, std::string_view context, std::string rail,
                                      std::string model, std::string answer, int64_t lifetime_ms) {
  // One reading of the clock serves both `At` and `Expires`, so their difference is exactly the
  // lifetime unless the sum is capped. The cap test subtracts instead of adding, because the sum
  // itself could overflow. It relies on `lifetime_ms` not being negative, which `ReadAnswerPost`
  // ensures with its one-minute floor.
  const int64_t now = clock();
  CachedAnswer rec{.Key = AnswerKey(question, context),
                   .Question = NormaliseQuestion(question),
                   .Rail = std::move(rail),
                   .Model = std::move(model),
                   .Answer = std::move(answer),
                   .At = now,
                   .Expires = now > INT64_MAX - lifetime_ms ? INT64_MAX : now + lifetime_ms};
  const std::string encoded = base::Marshal(ToJSON(rec));
  if (dir_.empty()) return Failf("the answer cache has no folder");
  std::lock_guard lock(mu_);
  // The folder is created on each write, so it need not exist beforehand. Folder and file modes
  // give access to the owner alone.
  if (auto r = base::MkdirAll(dir_, 0700); !r) return Fail(r.error());
  if (auto r = base::WriteFileAtomic(path(rec.Key), encoded, 0600, ".answer-*"); !r) return Fail(r.error());
  return rec;
}

std::expected<AnswerPost, Refusal> ReadAnswerPost(const std::optional<Json>& body) {
  const Refusal bad{400, "bad_request", "body must be JSON: {question, context, rail, model, answer, ttlHours}"};
  if (!body || !body->is_object()) return std::unexpected(bad);
  bool ok = true;
  AnswerPost p;
  // The question is normalised before it is counted, so the 4000-character limit applies to the
  // collapsed text, the same text that is hashed and stored.
  p.Question = NormaliseQuestion(str(*body, "question", ok));
  p.Context = str(*body, "context", ok);
  p.Rail = base::TrimSpace(str(*body, "rail", ok));
  p.Model = base::TrimSpace(str(*body, "model", ok));
  p.Answer = base::TrimSpace(str(*body, "answer", ok));
  // Zero stands for "not given": an absent, null, zero or negative `ttlHours` gets the default
  // lifetime.
  double ttl = 0;
  if (const Json* t = body->find("ttlHours"); t != nullptr && !t->is_null()) {
    if (!t->is_number()) {
      ok = false;
    } else {
      ttl = t->as_double();
    }
  }
  // Wrong kinds are reported before any range check, so the messages below speak only of members
  // that decoded.
  if (!ok) return std::unexpected(bad);
  if (p.Question.empty() || base::RuneCount(p.Question) > 4000) {
    return std::unexpected(Refusal{400, "bad_request", "question: 1 to 4000 characters"});
  }
  if (!ContextOK(p.Context)) {
    return std::unexpected(Refusal{400, "bad_request", "context: a hex hash, up to 128 characters"});
  }
  if (!PrintableOK(p.Rail)) {
    return std::unexpected(Refusal{400, "bad_request", "rail: who answered, 1 to 160 printable characters"});
  }
  if (!p.Model.empty() && !PrintableOK(p.Model)) {
    return std::unexpected(Refusal{400, "bad_request", "model: up to 160 printable characters"});
  }
  if (p.Answer.empty() || p.Answer.size() > kMaxAnswerBytes) {
    return std::unexpected(Refusal{400, "bad_request", "answer: 1 byte to 64 KiB"});
  }
  // Hours to whole nanoseconds, held to 1 minute .. 30 days. A lifetime
  // beyond the range of nanoseconds is the longest one, never a wrapped
  // value.
  int64_t ns = kDefaultLifetimeNs;
  if (ttl > 0) {
    const double want = ttl * static_cast<double>(kHourNs);
    // The bound is tested as a double because casting a double outside the int64 range is
    // undefined. For example, 0.5 hours gives 1,800,000,000,000 ns, 1000 hours is held to 720, and
    // 0.001 hours (3.6 seconds) is raised to one minute.
    ns = want >= static_cast<double>(kMaxLifetimeNs) ? kMaxLifetimeNs : static_cast<int64_t>(std::trunc(want));
    if (ns < kMinuteNs) ns = kMinuteNs;
  }
  // The result lies between 60,000 and 2,592,000,000 ms.
  p.LifetimeMs = ns / 1'000'000;
  return p;
}

void HandleAnswerGet(AnswerCache& cache, net::ResponseWriter& w, net::Request& r) {
  const std::string question = NormaliseQuestion(r.Query("question"));
  const std::string context = r.Query("context");
  if (question.empty() || base::RuneCount(question) > 4000 || !ContextOK(context)) {
    (void)runnerkit::WriteErr(w, 400, "bad_request",
                              "question (up to 4000 characters) and context (a hex hash) are required");
    return;
  }
  Json out = Json::object();
  if (auto hit = cache.Get(question, context)) {
    out["hit"] = true;
    out["answer"] = ToJSON(*hit);
  } else {
    // A miss is a normal 200 reply with "hit" false and no "answer" member, so clients must test
    // "hit" and not the status.
    out["hit"] = false;
  }
  (void)runnerkit::WriteJSONValue(w, 200, out);
}

void HandleAnswerPost(AnswerCache& cache, net::ResponseWriter& w, net::Request& r) {
  auto body = runnerkit::DecodeJSONValue(r);
  // Only a too-large body is answered here. Other decoding failures go on as an empty optional,
  // which `ReadAnswerPost` refuses with its 400.
  if (!body && runnerkit::WriteTooLarge(w, body.error())) return;
  auto post = ReadAnswerPost(body ? std::optional<Json>(std::move(*body)) : std::nullopt);
  if (!post) {
    (void)runnerkit::WriteDoorError(w, post.error());
    return;
  }
  // Tested before `Put`, whose own check for a missing folder would reach the client as a 500. It
  // comes after the body checks, so a bad body gets its 400 even where there is no folder.
  if (cache.dir().empty()) {
    (void)runnerkit::WriteErr(w, 503, "no_store", "this machine has no data folder for the answer cache");
    return;
  }
  auto kept = cache.Put(post->Question, post->Context, std::move(post->Rail), std::move(post->Model),
                        std::move(post->Answer), post->LifetimeMs);
  if (!kept) {
    (void)runnerkit::WriteErr(w, 500, "store_failed", "the answer was not kept on this machine");
    return;
  }
  Json out = Json::object();
  out["saved"] = true;
  out["answer"] = ToJSON(*kept);
  (void)runnerkit::WriteJSONValue(w, 200, out);
}

}  // namespace qvl::features::qor
