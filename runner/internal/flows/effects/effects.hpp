// The effects approvals book: the runner's memory of the questions it put
// to the person about effects (commands, file changes, network use, screen
// actions, purchases, shares) and of the lasting answers they gave.
//
//   auto book = effects::Book::Open(*effects::DefaultPath());
//   auto r = (*book)->Raise(req, {.mode = "check"});
//   if (r.verdict.outcome == approve::kAsk && r.ask) {
//     auto v = (*book)->Wait(ctx, r.ask->id);   // until answered, lapsed or ctx ends
//   }
//   (void)(*book)->Answer("e1", "session");      // settles e1 and what its grant covers
//
// The ladder of core/approve decides; the book opens a question (an ask)
// when the ladder asks, lets identical requests join it, keeps it ten
// minutes, settles it with the person's answer and writes every change
// through to one JSON file (indented, 0600, folder 0700). Every event goes
// to the observer hook. Times are whole milliseconds since 1970 read from
// the book's clock. Safe to use from any thread.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/approve/ladder.hpp"
#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/base/json.hpp"
#include "runner/internal/foundation/journal/event.hpp"

namespace qvl::effects {

using approve::Millis;

// An ask id that no open or settled question has.
inline constexpr Sentinel ErrUnknownAsk{"no such question: it was answered, expired long ago, or never asked here"};
// An answer to a question whose time ran out.
inline constexpr Sentinel ErrLapsedAsk{"this question expired: ask again before answering"};

// One question.
struct Ask {
  std::string id{};  // "e" and the sequence number
  approve::Request request{};
  std::string scope{};
  std::string question{};
  Millis at = 0;
  Millis expiresAt = 0;
  bool passedToOwner = false;
  std::string answer{};
  std::optional<approve::Verdict> verdict{};  // present once settled
  bool delivered = false;  // a "once" answer was handed out
  std::string words{};     // listings of open asks only

  friend bool operator==(const Ask&, const Ask&) = default;
};

// One event handed to the observer.
struct Line {
  std::string kind{};  // "asked", "joined", "decided" or "answered"
  std::string askId{};
  approve::Request request{};
  std::string answer{};
  approve::Verdict verdict{};
  Millis at = 0;
};

// The book file's content.
struct State {
  int64_t version = 1;
  int64_t next = 0;
  std::vector<approve::Grant> grants{};
  std::vector<Ask> asks{};
};

[[nodiscard]] base::Json ToJSON(const Ask& a);
[[nodiscard]] base::Json ToJSON(const Line& l);
[[nodiscard]] base::Json ToJSON(const State& s);

// The journal line of one event (source "effects", kind "approval"): every
// event of one question has the same id, so the journal folds them to the
// question's last state.
[[nodiscard]] journal::Event JournalEvent(const Line& l);

// Reads a book file; a version-0 file has its "once" answers marked
// delivered. The message is the reader's.
[[nodiscard]] Result<State> ParseState(std::string_view data);

// "approvals-effects.json" in ".quorvel" of the home folder.
[[nodiscard]] Result<std::string> DefaultPath();

// What Raise and Answer give: a verdict, perhaps an ask, perhaps an error
// (a failed write comes with the verdict it did not stop).
struct Outcome {
  approve::Verdict verdict{};
  std::optional<Ask> ask{};
  std::optional<Error> error{};
};

class Book : public std::enable_shared_from_this<Book> {
 public:
  // A book backed by the file at `path` (missing: an empty book), or, for
  // an empty path, one that keeps everything in memory. A file that does
  // not parse: "approvals book %s does not parse: %w".
  [[nodiscard]] static Result<std::shared_ptr<Book>> Open(const std::string& path);

  // Replaces the observer hook.
  void Observe(std::function<void(const Line&)> hook);
  // Replaces the clock (tests).
  void SetClock(std::function<Millis()> clock);

  // Decides `req` (the context's time is ignored), opening or joining an ask
  // when the ladder asks.
  [[nodiscard]] Outcome Raise(const approve::Request& req, const approve::Context& ctx);
  // Settles ask `id` with an answer word.
  [[nodiscard]] Outcome Answer(std::string_view id, std::string_view answer);
  // Moves an open ask's expiry ten minutes from now.
  [[nodiscard]] Result<> Renew(std::string_view id);
  // Waits until ask `id` is settled, lapses, or `ctx` ends.
  [[nodiscard]] Result<approve::Verdict> Wait(const Context& ctx, std::string_view id);
  // How many callers wait on ask `id` now.
  [[nodiscard]] size_t Waiters(std::string_view id);
  // Copies of the asks, open ones with their expiry in words, oldest first.
  [[nodiscard]] std::vector<Ask> Asks();
  // Copies of the live grants, in book order.
  [[nodiscard]] std::vector<approve::Grant> Grants();
  // Removes the grants of `scope`; how many, and a failed write.
  [[nodiscard]] std::pair<int, std::optional<Error>> Forget(std::string_view scope);

  struct Slot;

 private:
  Book() = default;
  [[nodiscard]] Millis now() const;
  void prune(Millis now);
  [[nodiscard]] Result<> save();
  Result<approve::Verdict> takeOnce(Ask& a, Millis now);
  void emit(const std::vector<Line>& lines);

  std::mutex mu_;
  std::string path_;
  State state_;
  std::map<std::string, std::vector<std::shared_ptr<Slot>>, std::less<>> waiters_;
  std::function<Millis()> clock_;
  std::function<void(const Line&)> hook_;
};

}  // namespace qvl::effects
