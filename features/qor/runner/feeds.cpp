// The asks and offers feeds, their readers and routes, and the checks
// that the feature's readers share.
#include "features/qor/runner/feeds.hpp"

#include <algorithm>
#include <charconv>
#include <limits>
#include <string>
#include <vector>

#include "platform/base/json_fields.hpp"
#include "platform/base/text.hpp"
#include "platform/base/time.hpp"
#include "platform/net/http.hpp"

namespace qvl::features::qor {

using base::Json;

int64_t SystemMillis() { return base::Time::Now().UnixMilli(); }

// The ranges are spelled out so that the locale plays no part. Since only ASCII passes, the
// 64-byte limit is also a limit of 64 characters.
bool FromOK(std::string_view s) {
  if (s.empty() || s.size() > 64) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
           c == ':' || c == '@' || c == '-';
  });
}

bool ContextOK(std::string_view s) {
  // Only lower-case hex passes, so one hash has one spelling; "AB" and "ab" would otherwise give
  // two cache keys.
  return s.size() <= 128 && base::IsLowerHex(s);
}

bool PrintableOK(std::string_view s) {
  // Characters are counted as a regular expression counts them: each
  // invalid byte is one character.
  const size_t n = base::RuneCount(s);
  if (n < 1 || n > 160) return false;
  // The cast matters where char is signed: the bytes of a character such as "é" would be negative
  // there and would count as control characters.
  return std::none_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; });
}

// Returns the value and whether the text was exactly a 64-bit number. Text that is not a number
// gives 0 and false, while a number out of range gives the nearest bound and false, so a caller
// may use the value even when the flag is false.
std::pair<int64_t, bool> ParseInt64(std::string_view s) {
  if (s.empty()) return {0, false};
  bool neg = false;
  std::string_view digits = s;
  if (digits[0] == '+' || digits[0] == '-') {
    neg = digits[0] == '-';
    // The sign is removed by hand because `from_chars` takes no plus sign and, for an unsigned
    // type, no minus. A second sign, as in "+-5", therefore stops the parse and is refused.
    digits.remove_prefix(1);
  }
  if (digits.empty()) return {0, false};
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v, 10);
  // On overflow `from_chars` still moves `end` past all the digits, so this test separates
  // "99999999999999999999", which goes on to the bound, from the same digits followed by a letter,
  // which is not a number.
  if (end != digits.data() + digits.size()) return {0, false};
  constexpr uint64_t kMaxPos = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (ec == std::errc::result_out_of_range || (!neg && v > kMaxPos) || (neg && v > kMaxPos + 1)) {
    return {neg ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max(), false};
  }
  if (ec != std::errc()) return {0, false};
  // The magnitude of the lowest value, 9223372036854775808, does not fit int64, so that value is
  // named directly instead of being negated.
  if (neg) return {v == kMaxPos + 1 ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(v), true};
  return {static_cast<int64_t>(v), true};
}

namespace {

void refuse(net::ResponseWriter& w, const Refusal& e) { (void)runnerkit::WriteDoorError(w, e); }

// The first `n` characters of `s`.
std::string firstRunes(std::string_view s, size_t n) { return std::string(base::TruncateRunes(s, n)); }

// The decoded body, or none with the too-large answer already written.
// A body that does not decode gives an empty value.
struct Body {
  bool answered = false;
  std::optional<Json> value{};
};
Body readBody(net::ResponseWriter& w, net::Request& r) {
  auto body = runnerkit::DecodeJSONValue(r);
  // `WriteTooLarge` both tests the error and writes the reply. After that the handler must write
  // nothing more, which is what `answered` tells it.
  if (!body && runnerkit::WriteTooLarge(w, body.error())) return {.answered = true};
  if (!body) return {};
  return {.value = std::move(*body)};
}

// Answers {key: [the feed's items after the query's "since"], "seq": the
// feed's last number}.
template <class Feed>
void writeSince(net::ResponseWriter& w, net::Request& r, Feed& feed, std::string_view key) {
  auto [since, read] = ParseInt64(r.Query("since"));
  (void)read;  // not a number: 0; beyond the range: the nearest bound
  // Items and number come from one call under the feed's lock. A client that sends `seq` back as
  // its next "since" therefore does not skip an item added in between.
  auto [items, seq] = feed.Since(since);
  Json list = Json::array();
  for (const auto& item : items) list.as_array().push_back(ToJSON(item));
  Json out = Json::object();
  out[key] = std::move(list);
  out["seq"] = seq;
  (void)runnerkit::WriteJSONValue(w, 200, out);
}

}  // namespace

// ---- asks ----

Json ToJSON(const Ask& a) {
  // The last three members are empty until `Move` fills them, and are left out until then.
  static constexpr auto kFields = base::JsonFields(
      base::Key("seq", &Ask::Seq), base::Key("at", &Ask::At), base::Key("from", &Ask::From),
      base::Key("text", &Ask::Text), base::Key("state", &Ask::State), base::OmitEmpty("answer", &Ask::Answer),
      base::OmitEmpty("window", &Ask::Window), base::OmitEmpty("doneAt", &Ask::DoneAt));
  return base::EncodeFields(a, kFields);
}

// Expiry is worked out at each reading and not stored: the ring keeps "queued" while readers see
// "expired". Only a queued ask can expire; a running one waits without limit. An ask exactly
// `kAskExpiryMillis` old is still queued. The test that `now` is later comes first, because with a
// clock set back the unsigned difference would wrap to a huge age.
Ask AskFeed::view(const Ask& a, int64_t now) {
  Ask v = a;
  // Written as a difference that cannot overflow for any stored time.
  if (v.State == "queued" && now > a.At && static_cast<uint64_t>(now) - static_cast<uint64_t>(a.At) >
                                               static_cast<uint64_t>(kAskExpiryMillis)) {
    v.State = "expired";
  }
  return v;
}

Ask AskFeed::Add(std::string from, std::string text) {
  std::lock_guard lock(mu_);
  // The number is taken under the lock, so the ring is in rising order of `Seq`.
  Ask a{.Seq = ++seq_, .At = clock(), .From = std::move(from), .Text = std::move(text), .State = "queued"};
  ring_.push_back(a);
  // Drops the oldest asks beyond `kFeedKeep`. `seq_` keeps counting, so the number of a dropped
  // ask is not given to a new one.
  if (ring_.size() > kFeedKeep) ring_.erase(ring_.begin(), ring_.end() - kFeedKeep);
  return a;
}

std::pair<std::vector<Ask>, int64_t> AskFeed::Since(int64_t n) {
  std::lock_guard lock(mu_);
  // One time for the whole list, so all its asks are judged at the same moment.
  const int64_t now = clock();
  std::vector<Ask> out;
  for (const Ask& a : ring_) {
    if (a.Seq > n) out.push_back(view(a, now));
  }
  return {std::move(out), seq_};
}

std::optional<Ask> AskFeed::Get(int64_t n) {
  std::lock_guard lock(mu_);
  const int64_t now = clock();
  for (const Ask& a : ring_) {
    if (a.Seq == n) return view(a, now);
  }
  // An ask that was dropped from the ring and a number that was never given look the same here.
  return std::nullopt;
}

// A queued ask may go to running, answered or failed, and a running one to answered or failed.
// Answered, failed and expired are final. A refused move changes nothing and returns 409 with the
// ask as a reader sees it.
AskFeed::Moved AskFeed::Move(int64_t n, std::string_view state, std::string answer, std::string window) {
  std::lock_guard lock(mu_);
  const int64_t now = clock();
  auto it = std::find_if(ring_.begin(), ring_.end(), [n](const Ask& a) { return a.Seq == n; });
  if (it == ring_.end()) return {};
  // The move is judged on the viewed state. Judged on the stored one, an expired ask would still
  // say "queued" and could be started.
  const Ask seen = view(*it, now);
  bool allowed = false;
  if (state == "running") {
    allowed = seen.State == "queued";
  } else if (state == "answered" || state == "failed") {
    // An ask that carries a window can be finished only by a post naming the same one: if "w1"
    // took it, "w2" or an empty name gets 409. An ask without a window can be finished by whoever
    // posts.
    allowed = (seen.State == "queued" || seen.State == "running") && (it->Window.empty() || it->Window == window);
  }
  if (!allowed) return {.status = 409, .ask = seen};
  it->State = std::string(state);
  // An empty name keeps the stored window. The name is moved only now, after the comparison above
  // has used it.
  if (!window.empty()) it->Window = std::move(window);
  // An answer sent along with "running" is ignored; answer and finishing time are set together at
  // the end.
  if (state != "running") {
    it->Answer = std::move(answer);
    it->DoneAt = now;
  }
  return {.status = 200, .ask = *it};
}

std::expected<AskPost, Refusal> ReadAskPost(const std::optional<Json>& body) {
  const Refusal bad{400, "bad_request", "body must be JSON: {text, from}"};
  if (!body || !body->is_object()) return std::unexpected(bad);
  runnerkit::Fields f{*body};
  std::string txt = base::TrimSpace(f.str("text"));
  std::string from = base::TrimSpace(f.str("from"));
  if (!f.ok) return std::unexpected(bad);
  if (txt.empty()) return std::unexpected(Refusal{400, "bad_request", "text is required: what QOR should do, in words"});
  if (base::RuneCount(txt) > 2000) {
    return std::unexpected(Refusal{400, "bad_request", "text is longer than 2000 characters; say it shorter"});
  }
  // The default is filled in before the check, because `FromOK` refuses an empty name.
  if (from.empty()) from = "agent";
  if (!FromOK(from)) {
    return std::unexpected(Refusal{400, "bad_request", "from: letters, digits and . _ : @ - only, up to 64"});
  }
  return AskPost{.From = std::move(from), .Text = std::move(txt)};
}

std::expected<AskState, Refusal> ReadAskState(const std::optional<Json>& body) {
  const Refusal bad{400, "bad_request", "body must be JSON: {seq, state, answer, window}"};
  if (!body || !body->is_object()) return std::unexpected(bad);
  runnerkit::Fields f{*body};
  AskState s;
  if (const Json* seq = body->find("seq"); seq != nullptr && !seq->is_null()) {
    // A JSON number that is not a whole 64-bit number does not decode.
    if (!seq->is_integer() || (seq->is_unsigned() && seq->as_uint() > uint64_t{INT64_MAX})) return std::unexpected(bad);
    s.Seq = seq->as_int();
  }
  s.State = f.str("state");
  std::string answer = f.str("answer");
  std::string window = f.str("window");
  if (!f.ok) return std::unexpected(bad);
  if (s.State != "running" && s.State != "answered" && s.State != "failed") {
    return std::unexpected(Refusal{400, "bad_request", "state is running, answered or failed"});
  }
  // Long values are cut here, not refused as in `ReadAskPost`. Trimming comes first, so leading
  // spaces do not use up the limit. The window is cut the same way on every post, so `Move`
  // compares like with like.
  s.Answer = firstRunes(base::TrimSpace(answer), 8000);
  s.Window = firstRunes(base::TrimSpace(window), 64);
  return s;
}

void HandleAskPost(AskFeed& feed, net::ResponseWriter& w, net::Request& r) {
  Body body = readBody(w, r);
  if (body.answered) return;
  auto post = ReadAskPost(body.value);
  if (!post) return refuse(w, post.error());
  Json out = Json::object();
  out["ask"] = ToJSON(feed.Add(std::move(post->From), std::move(post->Text)));
  (void)runnerkit::WriteJSONValue(w, 200, out);
}

void HandleAsks(AskFeed& feed, net::ResponseWriter& w, net::Request& r) {
  if (const std::string id = r.Query("id"); !id.empty()) {
    auto [n, read] = ParseInt64(id);
    // An id must be an exact number, unlike "since", where a bad value falls back to 0 or a bound:
    // a guessed id could return another ask.
    if (!read) return refuse(w, {400, "bad_request", "id is the number qor_ask returned"});
    auto ask = feed.Get(n);
    if (!ask) {
      // The id is repeated as it was sent, but it has parsed by now, so it holds nothing but
      // digits and perhaps a sign.
      return refuse(w, {404, "not_found",
                        "no ask " + id + " here; the runner keeps the last fifty and forgets them on restart"});
    }
    Json out = Json::object();
    out["ask"] = ToJSON(*ask);
    (void)runnerkit::WriteJSONValue(w, 200, out);
    return;
  }
  writeSince(w, r, feed, "asks");
}

void HandleAskState(AskFeed& feed, net::ResponseWriter& w, net::Request& r) {
  Body body = readBody(w, r);
  if (body.answered) return;
  auto st = ReadAskState(body.value);
  if (!st) return refuse(w, st.error());
  AskFeed::Moved moved = feed.Move(st->Seq, st->State, std::move(st->Answer), std::move(st->Window));
  if (moved.status == 404) return refuse(w, {404, "not_found", "no such ask"});
  Json out = Json::object();
  // A conflict carries the error members and the ask, so the client learns the current state from
  // the same reply, for example "the ask is expired".
  if (moved.status == 409) {
    out["error"] = "conflict";
    out["message"] = "the ask is " + moved.ask.State;
  }
  out["ask"] = ToJSON(moved.ask);
  (void)runnerkit::WriteJSONValue(w, moved.status, out);
}

// ---- offers ----

const std::vector<std::string_view>& KnownPlans() {
  // The views point at string literals, which live as long as the program. `ReadOffer` accepts
  // only these names and lists them in this order in its refusal.
  static const std::vector<std::string_view> plans = {
      "browser.profile.signin", "tour.developer", "tour.founder",  "tour.sales",       "tour.researcher",
      "guide.show-me-around",   "walk.story",     "guide.ide-tour", "offer.bring-team", "solution.share",
  };
  return plans;
}

// This check also changes the object: it trims the texts and keeps only the first 8 tags. It must
// run before the solution is stored, or the untrimmed texts and extra tags would go into the feed.
bool OfferSolution::valid() {
  Problem = base::TrimSpace(Problem);
  Solution = base::TrimSpace(Solution);
  Evidence = base::TrimSpace(Evidence);
  if (Problem.empty() || Solution.empty()) return false;
  if (base::RuneCount(Problem) > 2000 || base::RuneCount(Solution) > 2000 || base::RuneCount(Evidence) > 300) {
    return false;
  }
  if (Tags.size() > 8) Tags.resize(8);
  return true;
}

Json ToJSON(const OfferSolution& s) {
  static constexpr auto kFields = base::JsonFields(
      base::Key("problem", &OfferSolution::Problem), base::Key("solution", &OfferSolution::Solution),
      base::Key("tags", &OfferSolution::Tags), base::OmitEmpty("evidence", &OfferSolution::Evidence));
  return base::EncodeFields(s, kFields);
}

Json ToJSON(const Offer& o) {
  static constexpr auto kFields = base::JsonFields(
      base::Key("seq", &Offer::Seq), base::Key("at", &Offer::At), base::Key("scenario", &Offer::Scenario),
      base::Key("from", &Offer::From), base::OmitEmpty("why", &Offer::Why),
      base::OmitEmpty("solution", &Offer::Solution));
  return base::EncodeFields(o, kFields);
}

Offer OfferFeed::Add(Offer o) {
  std::lock_guard lock(mu_);
  // Overwrites any number the caller had set. `At` was chosen earlier, outside the lock, so with
  // two posts at once the order of `Seq` may differ from that of `At`.
  o.Seq = ++seq_;
  ring_.push_back(o);
  if (ring_.size() > kFeedKeep) ring_.erase(ring_.begin(), ring_.end() - kFeedKeep);
  return o;
}

std::pair<std::vector<Offer>, int64_t> OfferFeed::Since(int64_t n) {
  std::lock_guard lock(mu_);
  std::vector<Offer> out;
  for (const Offer& o : ring_) {
    // Offers are returned as stored; unlike asks, they have no state and do not expire.
    if (o.Seq > n) out.push_back(o);
  }
  return {std::move(out), seq_};
}

namespace {

// The solution member: none when absent or null; `ok` false when it is not
// an object of the declared kinds.
std::optional<OfferSolution> readSolution(const Json& body, bool& ok) {
  const Json* m = body.find("solution");
  if (m == nullptr || m->is_null()) return std::nullopt;
  if (!m->is_object()) {
    ok = false;
    return std::nullopt;
  }
  OfferSolution s;
  runnerkit::Fields f{*m};
  s.Problem = f.str("problem");
  s.Solution = f.str("solution");
  s.Evidence = f.str("evidence");
  // Joined with the earlier value, so a good solution cannot hide a failure already found in the
  // body.
  ok = ok && f.ok;
  if (const Json* tags = m->find("tags"); tags != nullptr && !tags->is_null()) {
    if (!tags->is_array()) {
      ok = false;
    } else {
      for (const Json& t : tags->as_array()) {
        // A null tag is kept as an empty text, in its place, and counts towards the limit of 8.
        if (t.is_null()) {
          s.Tags.emplace_back();
        } else if (t.is_string()) {
          s.Tags.push_back(t.as_string());
        } else {
          ok = false;
        }
      }
    }
  }
  return s;
}

}  // namespace

std::expected<Offer, Refusal> ReadOffer(const std::optional<Json>& body, int64_t now) {
  const Refusal bad{400, "bad_request", "body must be JSON: {scenario, from, why}"};
  if (!body || !body->is_object()) return std::unexpected(bad);
  runnerkit::Fields f{*body};
  Offer o;
  o.Scenario = base::TrimSpace(f.str("scenario"));
  o.From = base::TrimSpace(f.str("from"));
  std::string why = f.str("why");
  // The flag of the outer fields is shared with `readSolution`, so one test covers both levels. A
  // malformed solution refuses the offer even when its scenario does not use one.
  std::optional<OfferSolution> solution = readSolution(*body, f.ok);
  if (!f.ok) return std::unexpected(bad);
  const auto& plans = KnownPlans();
  // The name must match exactly, including case; only surrounding white space was removed.
  if (std::find(plans.begin(), plans.end(), o.Scenario) == plans.end()) {
    std::string known;
    for (std::string_view p : plans) {
      if (!known.empty()) known += ", ";
      known += p;
    }
    return std::unexpected(
        Refusal{404, "unknown_scenario", "QOR has no plan " + base::Quote(o.Scenario) + "; known: " + known});
  }
  if (o.From.empty()) o.From = "agent";
  if (!FromOK(o.From)) {
    return std::unexpected(Refusal{400, "bad_request", "from: letters, digits and . _ : @ - only, up to 64"});
  }
  // Cut at 280 bytes, as the cards expect: a character split by the cut
  // leaves its bytes, which the JSON answer writes as U+FFFD.
  o.Why = base::TrimSpace(why);
  if (o.Why.size() > 280) o.Why.resize(280);
  o.At = now;
  if (o.Scenario == "solution.share") {
    // `valid` runs only when a solution is present, and its trimming is what gets stored below.
    // With any other scenario, a well-formed solution is dropped without an error.
    if (!solution || !solution->valid()) {
      return std::unexpected(Refusal{
          400, "bad_request",
          "solution.share needs solution: {problem, solution, tags, evidence}, each text up to 2000 characters"});
    }
    o.Solution = std::move(solution);
  }
  return o;
}

void HandleOfferPost(OfferFeed& feed, net::ResponseWriter& w, net::Request& r) {
  Body body = readBody(w, r);
  if (body.answered) return;
  // The time is passed in, so `ReadOffer` itself reads no clock and its result depends on its
  // arguments alone.
  auto offer = ReadOffer(body.value, SystemMillis());
  if (!offer) return refuse(w, offer.error());
  Json out = Json::object();
  out["offer"] = ToJSON(feed.Add(std::move(*offer)));
  (void)runnerkit::WriteJSONValue(w, 200, out);
}

void HandleOffers(OfferFeed& feed, net::ResponseWriter& w, net::Request& r) { writeSince(w, r, feed, "offers"); }

}  // namespace qvl::features::qor
