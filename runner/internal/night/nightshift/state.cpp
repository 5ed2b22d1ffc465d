/*
 * Keeps the night shift's shared state in Redis and turns its records into JSON and back. A call
 * builds its key from a fixed name or a prefix plus a date or seat, sends its commands through the
 * one client, and turns the reply into records or an error. Nothing is cached in the process, so
 * concurrent runners are kept apart by single commands or by scripts the server runs as one step.
 * Seeds, claims and heartbeats are read back through one size-checked decoder, and the two calls
 * that list keys share one SCAN loop. Writes to a night's keys also set or renew their expiry.
 */
#include "runner/internal/night/nightshift/state.hpp"

#include <algorithm>
#include <set>

#include "platform/base/json_fields.hpp"
#include "platform/base/text.hpp"
#include "platform/base/unmarshal_as.hpp"
#include "platform/redis/redis.hpp"

namespace qvl::nightshift {

using base::Json;

// ---- records ----

// Each record's members, for writing and reading it.

constexpr auto kSeedFields = base::JsonFields(
    base::Key("id", &Seed::ID), base::Key("goal", &Seed::Goal), base::Key("origin", &Seed::Origin),
    base::Key("source", &Seed::Source), base::Key("benefit", &Seed::Benefit), base::Key("lossLimit", &Seed::LossLimit),
    base::Key("check", &Seed::Check), base::Key("at", &Seed::At));
// The key strings are the stored format, shared with other runners on the same Redis, so renaming
// one changes what they can read. Members are written in the order listed.
Json ToJSON(const Seed& x) { return base::EncodeFields(x, kSeedFields); }
Result<> FromJSON(const Json& v, Seed& x) { return base::DecodeFields(v, x, "Seed", kSeedFields); }

constexpr auto kEvidenceFields =
    base::JsonFields(base::Key("kind", &Evidence::Kind), base::Key("ref", &Evidence::Ref),
                     base::Key("excerpt", &Evidence::Excerpt), base::Key("at", &Evidence::At));
Json ToJSON(const Evidence& x) { return base::EncodeFields(x, kEvidenceFields); }
Result<> FromJSON(const Json& v, Evidence& x) { return base::DecodeFields(v, x, "Evidence", kEvidenceFields); }

constexpr auto kPositionFields = base::JsonFields(base::Key("by", &Position::By), base::Key("brain", &Position::Brain),
                                                  base::Key("note", &Position::Note));
Json ToJSON(const Position& x) { return base::EncodeFields(x, kPositionFields); }
Result<> FromJSON(const Json& v, Position& x) { return base::DecodeFields(v, x, "Position", kPositionFields); }

constexpr auto kClaimFields = base::JsonFields(
    base::Key("id", &Claim::ID), base::Key("seedId", &Claim::SeedID), base::Key("text", &Claim::Text),
    base::Key("by", &Claim::By), base::Key("brain", &Claim::Brain), base::Key("evidence", &Claim::Evidence),
    base::Key("status", &Claim::Status), base::Key("positions", &Claim::Positions));
// A claim carries its evidence and positions inside its own JSON, so a change to their field lists
// changes the stored claim too.
Json ToJSON(const Claim& x) { return base::EncodeFields(x, kClaimFields); }
Result<> FromJSON(const Json& v, Claim& x) { return base::DecodeFields(v, x, "Claim", kClaimFields); }

constexpr auto kHeartbeatFields =
    base::JsonFields(base::Key("pid", &Heartbeat::PID), base::Key("turn", &Heartbeat::Turn),
                     base::Key("role", &Heartbeat::Role), base::Key("at", &Heartbeat::At));
Json ToJSON(const Heartbeat& x) { return base::EncodeFields(x, kHeartbeatFields); }
Result<> FromJSON(const Json& v, Heartbeat& x) { return base::DecodeFields(v, x, "Heartbeat", kHeartbeatFields); }

constexpr auto kLineFields = base::JsonFields(base::Key("id", &Line::ID), base::Key("from", &Line::From),
                                              base::Key("text", &Line::Text), base::Key("at", &Line::At));
// Ledger lines are stored as plain stream fields, not as this JSON; Ledger rebuilds them field by
// field, so there is no reader to match.
Json ToJSON(const Line& x) { return base::EncodeFields(x, kLineFields); }

// Matches only the client's connection error. A server refusal such as WRONGTYPE gives false, and
// so does a call on a closed client.
bool Unreachable(const Error& err) { return Is(err, redis::ErrConnection); }

namespace {

// The most one stored record may be: far beyond what the shift writes,
// well within what a decoder should hold.
constexpr size_t kMaxRecordBytes = size_t{4} << 20;

// Checks the size before parsing, so an oversized record costs no decoding. The limit is 4 *
// 1,048,576 = 4,194,304 bytes, and a record of exactly that size still passes.
template <class T>
Result<T> decodeRecord(std::string_view text) {
  if (text.size() > kMaxRecordBytes) return Failf("record of {} bytes is too large", text.size());
  return base::UnmarshalAs<T>(text);
}

constexpr std::string_view kSeedsKey = "night:seeds";
constexpr std::string_view kLockKey = "night:lock";
constexpr std::string_view kPauseKey = "night:pause";
constexpr std::string_view kSleepKey = "night:sleep-now";
// Both prefixes end in a colon, so what follows is just the date or the seat; Dates and Workers
// cut the prefix off by its length. The night 2026-03-09 has its hash at night:shift:2026-03-09,
// and its other keys add a suffix such as :ledger.
constexpr std::string_view kShiftPrefix = "night:shift:";
constexpr std::string_view kWorkerPrefix = "night:worker:";

// Compare-then-act on the lock, as one step on the server.
constexpr std::string_view kExtendScript =
    "if redis.call('get', KEYS[1]) == ARGV[1] then return redis.call('pexpire', KEYS[1], ARGV[2]) else return 0 end";
// Without the comparison, a holder whose lock had expired could delete the lock of whoever took it
// next. A missing key reads as false in Lua, which equals no owner string, so an expired lock
// gives 0 as well.
constexpr std::string_view kUnlockScript =
    "if redis.call('get', KEYS[1]) == ARGV[1] then return redis.call('del', KEYS[1]) else return 0 end";

std::string nightKey(const std::string& date) { return std::string(kShiftPrefix) + date; }
// EX and EXPIRE take whole seconds: 14 days become "1209600".
std::string ttlSeconds() { return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(kNightTTL).count()); }
// Rounds down to whole milliseconds but never below 1, because Redis rejects a PX of 0 and PEXPIRE
// with 0 would delete the key. So 500 microseconds become "1", and 90 seconds become "90000".
std::string millis(base::Duration d) {
  return std::to_string(std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::milliseconds>(d).count()));
}

// Holds nothing but the client, so two instances on the same Redis see the same state.
class RedisState final : public State {
 public:
  explicit RedisState(std::unique_ptr<redis::Client> c) : c_(std::move(c)) {}

  Result<> Close() override {
    c_->Close();
    return Ok();
  }

  // The server picks the stream id, so line.ID is not sent. The append and the expiry are separate
  // commands, and a failure of the first leaves id_on_error untouched.
  Result<std::string> AppendLedger(const Context& ctx, const std::string& date, const Line& line,
                                   std::string* id_on_error) override {
    const std::string key = nightKey(date) + ":ledger";
    auto r = c_->Do(ctx, {"XADD", key, "*", "from", line.From, "text", line.Text, "at", std::to_string(line.At)});
    if (!r) return Fail(r.error());
    std::string id = r->str;
    // By now the line is in the stream. Handing out its id along with the error lets a caller tell
    // this from a failed append and avoid adding the line twice.
    if (auto e = c_->Do(ctx, {"EXPIRE", key, ttlSeconds()}); !e) {
      if (id_on_error != nullptr) *id_on_error = id;
      return Fail(e.error());
    }
    return id;
  }

  Result<std::string> Brief(const Context& ctx, const std::string& date) override {
    auto r = c_->Do(ctx, {"GET", nightKey(date) + ":brief"});
    if (!r) return Fail(r.error());
    // A missing brief is a nil reply, not an error; it looks the same to the caller as a brief
    // stored as "".
    return r->IsNil() ? std::string() : r->str;
  }

  // One claim that does not decode fails the whole read, and the error names its id.
  Result<std::vector<Claim>> Claims(const Context& ctx, const std::string& date) override {
    auto r = c_->Do(ctx, {"HGETALL", nightKey(date) + ":claims"});
    if (!r) return Fail(r.error());
    std::vector<Claim> out;
    // HGETALL replies with a flat list of field, value, field, value, so the id sits at i and its
    // JSON at i + 1.
    for (size_t i = 0; i + 1 < r->elements.size(); i += 2) {
      auto c = decodeRecord<Claim>(r->elements[i + 1].str);
      if (!c) return Fail(Wrapf(c.error(), "nightshift: claim {} json", r->elements[i].str));
      out.push_back(std::move(*c));
    }
    // A hash has no useful order, so the sort makes the result stable. It compares bytes, not
    // numbers: s1-c10 comes before s1-c2.
    std::sort(out.begin(), out.end(), [](const Claim& a, const Claim& b) { return a.ID < b.ID; });
    return out;
  }

  // SCAN may return a key more than once; the set drops repeats and keeps the dates sorted.
  Result<std::vector<std::string>> Dates(const Context& ctx) override {
    std::set<std::string> dates;
    auto walked = scan(ctx, std::string(kShiftPrefix) + "*", [&](const std::string& key) {
      std::string rest = key.substr(kShiftPrefix.size());
      // The pattern also matches a night's ledger, claims and brief. Their remainder still holds a
      // colon, as in 2026-03-09:ledger, and is passed over, as is the bare prefix with no date.
      if (!rest.empty() && rest.find(':') == std::string::npos) dates.insert(rest);
      return Result<>(Ok());
    });
    if (!walked) return Fail(walked.error());
    // Reading the set backwards gives newest first, because dates written year-month-day sort as
    // text in time order.
    return std::vector<std::string>(dates.rbegin(), dates.rend());
  }

  Result<> Extend(const Context& ctx, const std::string& owner, base::Duration ttl) override {
    auto r = c_->Do(ctx, {"EVAL", std::string(kExtendScript), "1", std::string(kLockKey), owner, millis(ttl)});
    if (!r) return Fail(r.error());
    // The script gives 0 for another owner's lock and for one that has expired, so both come back
    // as ErrLockHeld.
    if (r->integer == 0) return Fail(Error(ErrLockHeld));
    return Ok();
  }

  // The expiry is what marks a seat as gone: unless it writes again within ttl, its key vanishes
  // and Workers no longer lists it. The type needs its namespace here because this method's name
  // hides it inside the class.
  Result<> Heartbeat(const Context& ctx, const std::string& worker, const nightshift::Heartbeat& hb,
                     base::Duration ttl) override {
    auto r = c_->Do(ctx, {"SET", std::string(kWorkerPrefix) + worker, base::Marshal(ToJSON(hb)), "PX", millis(ttl)});
    if (!r) return Fail(r.error());
    return Ok();
  }

  Result<std::vector<Line>> Ledger(const Context& ctx, const std::string& date, const std::string& after) override {
    // XRANGE includes both ends, and "(" makes the start exclusive. Passing the last id already
    // seen therefore returns just the newer entries, while "-" and "+" stand for the first and
    // last possible ids.
    auto r = c_->Do(ctx, {"XRANGE", nightKey(date) + ":ledger", after.empty() ? "-" : "(" + after, "+"});
    if (!r) return Fail(r.error());
    std::vector<Line> out;
    // An entry is a pair of its id and a flat list of names and values. Fields are matched by
    // name, so their order does not matter, unknown ones are ignored and missing ones keep their
    // defaults.
    for (const auto& entry : r->elements) {
      if (entry.elements.size() < 2) continue;
      Line l;
      l.ID = entry.elements[0].str;
      const auto& fields = entry.elements[1].elements;
      for (size_t i = 0; i + 1 < fields.size(); i += 2) {
        const std::string& name = fields[i].str;
        const redis::Reply& value = fields[i + 1];
        if (name == "from" && value.type == redis::Reply::Type::kString) l.From = value.str;
        if (name == "text" && value.type == redis::Reply::Type::kString) l.Text = value.str;
        if (name == "at") {
          auto n = base::ParseInt(value.str, 10, 64);
          // A time that is not a number becomes 0 rather than failing the whole ledger.
          l.At = n ? *n : 0;
        }
      }
      out.push_back(std::move(l));
    }
    return out;
  }

  // NX sets the key only if it is absent, and the reply is nil otherwise. A lock held elsewhere is
  // thus the value false, not an error. Giving the expiry in the same command means a holder that
  // dies cannot leave the lock behind for good.
  Result<bool> Lock(const Context& ctx, const std::string& owner, base::Duration ttl) override {
    auto r = c_->Do(ctx, {"SET", std::string(kLockKey), owner, "NX", "PX", millis(ttl)});
    if (!r) return Fail(r.error());
    return !r->IsNil();
  }

  // The flag has no expiry, so a pause lasts until it is switched off. Repeating either setting
  // does no harm.
  Result<> Pause(const Context& ctx, bool on) override {
    auto r = on ? c_->Do(ctx, {"SET", std::string(kPauseKey), "1"}) : c_->Do(ctx, {"DEL", std::string(kPauseKey)});
    if (!r) return Fail(r.error());
    return Ok();
  }

  Result<bool> Paused(const Context& ctx) override {
    auto r = c_->Do(ctx, {"EXISTS", std::string(kPauseKey)});
    if (!r) return Fail(r.error());
    return r->integer > 0;
  }

  Result<std::vector<Seed>> PopSeeds(const Context& ctx, int n, std::vector<Seed>* before_error) override {
    std::vector<Seed> out;
    // Returns before any command, so zero or a negative count never reaches the server.
    if (n <= 0) return out;
    // LPOP with a count removes and returns the batch in one step, so two runners cannot take the
    // same seed. On an empty queue the reply has no elements and the result is an empty list.
    auto r = c_->Do(ctx, {"LPOP", std::string(kSeedsKey), std::to_string(n)});
    if (!r) return Fail(r.error());
    const auto& items = r->elements;
    for (size_t i = 0; i < items.size(); ++i) {
      auto s = decodeRecord<Seed>(items[i].str);
      if (!s) {
        // The elements after the bad one go back to the head, raw and in
        // their order, for the next batch (one LPUSH of them reversed).
        if (i + 1 < items.size()) {
          // LPUSH puts its values at the head one after another, so the last one named ends up
          // first. If c, bad, d, e were popped, i is 1 and the command names e then d, which
          // leaves d, e in front of the seeds not popped. The bad element is not put back, so it
          // cannot block the next batch.
          std::vector<std::string> back = {"LPUSH", std::string(kSeedsKey)};
          for (size_t j = items.size(); j > i + 1; --j) back.push_back(items[j - 1].str);
          (void)c_->Do(ctx, back);
        }
        // The seeds before the bad one have already left the queue; this is the caller's one way
        // to get them.
        if (before_error != nullptr) *before_error = std::move(out);
        return Fail(Wrap(s.error(), "nightshift: seed json"));
      }
      out.push_back(std::move(*s));
    }
    return out;
  }

  // Pushing at the tail while PopSeeds takes from the head makes the queue first in, first out.
  Result<> PushSeed(const Context& ctx, const Seed& seed) override {
    auto r = c_->Do(ctx, {"RPUSH", std::string(kSeedsKey), base::Marshal(ToJSON(seed))});
    if (!r) return Fail(r.error());
    return Ok();
  }

  // The id is the hash field, so writing a claim with an id already there replaces it. The renewal
  // covers the night's whole claims hash.
  Result<> PutClaim(const Context& ctx, const std::string& date, const Claim& claim) override {
    if (claim.ID.empty()) return Failf("nightshift: claim without id");
    const std::string key = nightKey(date) + ":claims";
    if (auto r = c_->Do(ctx, {"HSET", key, claim.ID, base::Marshal(ToJSON(claim))}); !r) return Fail(r.error());
    if (auto r = c_->Do(ctx, {"EXPIRE", key, ttlSeconds()}); !r) return Fail(r.error());
    return Ok();
  }

  // Value and expiry go in one command, so no brief is left without an expiry.
  Result<> SetBrief(const Context& ctx, const std::string& date, const std::string& text) override {
    auto r = c_->Do(ctx, {"SET", nightKey(date) + ":brief", text, "EX", ttlSeconds()});
    if (!r) return Fail(r.error());
    return Ok();
  }

  Result<> SetShift(const Context& ctx, const std::string& date,
                    const std::map<std::string, std::string>& fields) override {
    const std::string key = nightKey(date);
    // HSET with no field is an error in Redis, so an empty map skips straight to the renewal.
    // Fields not named in the map keep their values.
    if (!fields.empty()) {
      std::vector<std::string> cmd = {"HSET", key};
      for (const auto& [k, v] : fields) {
        cmd.push_back(k);
        cmd.push_back(v);
      }
      if (auto r = c_->Do(ctx, cmd); !r) return Fail(r.error());
    }
    if (auto r = c_->Do(ctx, {"EXPIRE", key, ttlSeconds()}); !r) return Fail(r.error());
    return Ok();
  }

  Result<std::map<std::string, std::string>> Shift(const Context& ctx, const std::string& date) override {
    auto r = c_->Do(ctx, {"HGETALL", nightKey(date)});
    if (!r) return Fail(r.error());
    std::map<std::string, std::string> out;
    for (size_t i = 0; i + 1 < r->elements.size(); i += 2) out[r->elements[i].str] = r->elements[i + 1].str;
    return out;
  }

  Result<> SleepNow(const Context& ctx) override {
    auto r = c_->Do(ctx, {"SET", std::string(kSleepKey), "1", "EX", "3600"});
    if (!r) return Fail(r.error());
    return Ok();
  }

  // DEL reports how many keys it removed. Deleting is the test itself, so of several callers
  // racing for one flag just one sees 1; a separate read first could let two through.
  Result<bool> TakeSleepNow(const Context& ctx) override {
    auto r = c_->Do(ctx, {"DEL", std::string(kSleepKey)});
    if (!r) return Fail(r.error());
    return r->integer > 0;
  }

  Result<> Unlock(const Context& ctx, const std::string& owner) override {
    auto r = c_->Do(ctx, {"EVAL", std::string(kUnlockScript), "1", std::string(kLockKey), owner});
    if (!r) return Fail(r.error());
    if (r->integer == 0) return Fail(Error(ErrLockHeld));
    return Ok();
  }

  // Lists the seat keys and fetches them one at a time. An error on any key ends the walk, and the
  // heartbeats read until then go to `partial`.
  Result<std::map<std::string, nightshift::Heartbeat>> Workers(
      const Context& ctx, std::map<std::string, nightshift::Heartbeat>* partial) override {
    std::map<std::string, nightshift::Heartbeat> out;
    auto walked = scan(ctx, std::string(kWorkerPrefix) + "*", [&](const std::string& key) -> Result<> {
      auto r = c_->Do(ctx, {"GET", key});
      if (!r) return Fail(r.error());
      if (r->IsNil()) return Ok();  // expired in between
      auto hb = decodeRecord<nightshift::Heartbeat>(r->str);
      if (!hb) return Fail(Wrapf(hb.error(), "nightshift: heartbeat {} json", key));
      out[key.substr(kWorkerPrefix.size())] = *hb;
      return Ok();
    });
    if (!walked) {
      if (partial != nullptr) *partial = std::move(out);
      return Fail(walked.error());
    }
    return out;
  }

 private:
  // Walks the keys matching `pattern` in pages of about 100.
  template <class F>
  Result<> scan(const Context& ctx, const std::string& pattern, F&& each) {
    // The cursor is opaque text handed back as received; "0" both starts a walk and marks its end.
    std::string cursor = "0";
    // A server that never answers cursor 0 again cannot keep us here.
    for (int pages = 0; pages < 1'000'000; ++pages) {
      auto r = c_->Do(ctx, {"SCAN", cursor, "MATCH", pattern, "COUNT", "100"});
      if (!r) return Fail(r.error());
      if (r->elements.size() != 2) return Failf("nightshift: unexpected SCAN reply");
      cursor = r->elements[0].str;
      for (const auto& k : r->elements[1].elements) {
        // An error from the callback stops the walk and is returned as it is.
        if (auto e = each(k.str); !e) return e;
      }
      // Checked after the page is handled, because the last page can still hold keys. An empty
      // page with another cursor does not end the walk.
      if (cursor == "0") return Ok();
    }
    return Failf("nightshift: SCAN did not end");
  }

  std::unique_ptr<redis::Client> c_;
};

}  // namespace

// The state takes over the client, and the returned pointer can be shared between callers.
Result<std::shared_ptr<State>> NewRedisState(std::string_view url) {
  auto c = redis::Client::Open(url);
  if (!c) return Fail(Wrap(c.error(), "nightshift: redis url"));
  return std::shared_ptr<State>(std::make_shared<RedisState>(std::move(*c)));
}

}  // namespace qvl::nightshift
