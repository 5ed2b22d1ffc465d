// The qor feature's own state: the asks and offers feeds (in memory, the
// last fifty entries each), the answer cache (one small file per question
// and context), and the readers of what agents post to them. The route
// handlers over them are in the same files; `qor.cpp` registers them.
//
//   AskFeed asks;                                   // the system clock
//   Ask a = asks.Add("agent", "summarise the diff");
//   auto moved = asks.Move(a.Seq, "running", "", "win-1");   // 200
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/json.hpp"
#include "platform/runnerkit/reply.hpp"

namespace qvl::features::qor {

// The clock of the feeds and the cache: Unix time in milliseconds.
using Clock = std::function<int64_t()>;
// The system clock.
[[nodiscard]] int64_t SystemMillis();

// How many asks and offers a feed keeps.
inline constexpr size_t kFeedKeep = 50;

// ---- the values made once ----

// "^[A-Za-z0-9_.:@-]{1,64}$": who posts an ask or an offer.
[[nodiscard]] bool FromOK(std::string_view s);
// "^[a-f0-9]{0,128}$": the context hash of a cached answer.
[[nodiscard]] bool ContextOK(std::string_view s);
// 1 to 160 characters, none a control character U+0000 to U+001F: who
// answered, and the model.
[[nodiscard]] bool PrintableOK(std::string_view s);

// A decimal signed 64-bit number as Go's strconv.ParseInt reads it: the
// value and whether it read (a number beyond the range reads as the nearest
// bound and counts as not read).
[[nodiscard]] std::pair<int64_t, bool> ParseInt64(std::string_view s);

// A refusal: its status, code and message.
using Refusal = runnerkit::DoorError;

// ---- asks ----

struct Ask {
  int64_t Seq = 0;
  int64_t At = 0;
  std::string From{};
  std::string Text{};
  std::string State{};
  std::string Answer{};
  std::string Window{};
  int64_t DoneAt = 0;
};
[[nodiscard]] base::Json ToJSON(const Ask& a);

// A queued ask older than this shows as "expired".
inline constexpr int64_t kAskExpiryMillis = 600'000;

class AskFeed {
 public:
  // `now` null: the system clock.
  explicit AskFeed(Clock now = nullptr) : now_(std::move(now)) {}

  // The new ask, as stored.
  Ask Add(std::string from, std::string text);
  // The views of the kept asks after number `n`, oldest first, and the
  // last number given out.
  [[nodiscard]] std::pair<std::vector<Ask>, int64_t> Since(int64_t n);
  // The view of ask `n`, when it is kept.
  [[nodiscard]] std::optional<Ask> Get(int64_t n);
  // The outcome of a move: 200 with the ask as stored, 409 with its view,
  // or 404 without an ask.
  struct Moved {
    int status = 404;
    Ask ask{};
  };
  // Moves ask `n` to "running", "answered" or "failed" when its viewed
  // state and the window allow it.
  Moved Move(int64_t n, std::string_view state, std::string answer, std::string window);

 private:
  [[nodiscard]] int64_t clock() const { return now_ ? now_() : SystemMillis(); }
  [[nodiscard]] static Ask view(const Ask& a, int64_t now);

  std::mutex mu_;
  int64_t seq_ = 0;
  std::vector<Ask> ring_;
  Clock now_;
};

// The bodies of POST /qor/asks and POST /qor/asks/state, read and checked
// (the checks of the routes, in their order).
struct AskPost {
  std::string From{};
  std::string Text{};
};
struct AskState {
  int64_t Seq = 0;
  std::string State{};
  std::string Answer{};
  std::string Window{};
};
[[nodiscard]] std::expected<AskPost, Refusal> ReadAskPost(const std::optional<base::Json>& body);
[[nodiscard]] std::expected<AskState, Refusal> ReadAskState(const std::optional<base::Json>& body);

void HandleAsks(AskFeed& feed, net::ResponseWriter& w, net::Request& r);
void HandleAskPost(AskFeed& feed, net::ResponseWriter& w, net::Request& r);
void HandleAskState(AskFeed& feed, net::ResponseWriter& w, net::Request& r);

// ---- offers ----

struct OfferSolution {
  std::string Problem{};
  std::string Solution{};
  std::vector<std::string> Tags{};
  std::string Evidence{};
  // Trims the texts in place, keeps the first eight tags; false when a
  // text is empty or too long.
  [[nodiscard]] bool valid();
};
[[nodiscard]] base::Json ToJSON(const OfferSolution& s);

struct Offer {
  int64_t Seq = 0;
  int64_t At = 0;
  std::string Scenario{};
  std::string From{};
  std::string Why{};
  std::optional<OfferSolution> Solution{};
};
[[nodiscard]] base::Json ToJSON(const Offer& o);

// The known plans, in the order the refusal lists them.
[[nodiscard]] const std::vector<std::string_view>& KnownPlans();

class OfferFeed {
 public:
  // The offer with its number, as stored.
  Offer Add(Offer o);
  // The kept offers after number `n`, oldest first, and the last number.
  [[nodiscard]] std::pair<std::vector<Offer>, int64_t> Since(int64_t n);

 private:
  std::mutex mu_;
  int64_t seq_ = 0;
  std::vector<Offer> ring_;
};

// The body of POST /qor/offers read and checked, stamped with `now`.
[[nodiscard]] std::expected<Offer, Refusal> ReadOffer(const std::optional<base::Json>& body, int64_t now);

void HandleOffers(OfferFeed& feed, net::ResponseWriter& w, net::Request& r);
void HandleOfferPost(OfferFeed& feed, net::ResponseWriter& w, net::Request& r);

// ---- the answer cache ----

struct CachedAnswer {
  std::string Key{};
  std::string Question{};
  std::string Rail{};
  std::string Model{};
  std::string Answer{};
  int64_t At = 0;
  int64_t Expires = 0;
};
[[nodiscard]] base::Json ToJSON(const CachedAnswer& a);
// A cache file's content as a record; an error for anything else. Reads
// at most kMaxAnswerFile bytes' worth (the caller bounds the read).
[[nodiscard]] std::expected<CachedAnswer, Refusal> ReadAnswerFile(std::string_view content);

inline constexpr size_t kMaxAnswerBytes = 65536;
// The most a cache file can hold: the answer escaped six bytes to a byte,
// the question and names, and the keys.
inline constexpr size_t kMaxAnswerFile = 8 * kMaxAnswerBytes;

// The text split at runs of white space, the words joined by one blank.
[[nodiscard]] std::string NormaliseQuestion(std::string_view text);
// SHA-256 of the normalised question, a zero byte and the context, in hex.
[[nodiscard]] std::string AnswerKey(std::string_view question, std::string_view context);

class AnswerCache {
 public:
  // `dir` "" keeps nothing; `now` null: the system clock.
  explicit AnswerCache(std::string dir, Clock now = nullptr) : dir_(std::move(dir)), now_(std::move(now)) {}

  // The answer kept for the question and context, before its expiry; a
  // file that is broken, under another key or expired is removed.
  [[nodiscard]] std::optional<CachedAnswer> Get(std::string_view question, std::string_view context);
  // Keeps the answer for `lifetime_ms`; the record as kept.
  [[nodiscard]] Result<CachedAnswer> Put(std::string_view question, std::string_view context, std::string rail,
                                         std::string model, std::string answer, int64_t lifetime_ms);
  [[nodiscard]] const std::string& dir() const { return dir_; }
  // The file of `key`.
  [[nodiscard]] std::string path(std::string_view key) const;

 private:
  [[nodiscard]] int64_t clock() const { return now_ ? now_() : SystemMillis(); }
  std::mutex mu_;
  std::string dir_;
  Clock now_;
};

// The body of POST /qor/answers read and checked: the normalised question,
// the context, rail, model, answer and the lifetime in milliseconds.
struct AnswerPost {
  std::string Question{};
  std::string Context{};
  std::string Rail{};
  std::string Model{};
  std::string Answer{};
  int64_t LifetimeMs = 0;
};
[[nodiscard]] std::expected<AnswerPost, Refusal> ReadAnswerPost(const std::optional<base::Json>& body);

void HandleAnswerGet(AnswerCache& cache, net::ResponseWriter& w, net::Request& r);
void HandleAnswerPost(AnswerCache& cache, net::ResponseWriter& w, net::Request& r);

// The feature's state for one mount: the offers, the asks and the cache.
struct State {
  OfferFeed qorOffers;
  AskFeed qorAsks;
  AnswerCache answers;
  State(std::string answers_dir, Clock now) : qorAsks(now), answers(std::move(answers_dir), now) {}
};

}  // namespace qvl::features::qor
