// Code reviews on request: of a working copy's uncommitted work, of its
// branch against the upstream, or of a pull request on the forge. A review
// runs as a background task: it reads the diff, runs the checks of the
// modules the change touches, checks the added lines against the
// repository rules and asks the reviewer (the Claude Code program, with its
// read-only tools) for a written review. Clients start one with a POST and
// poll it until its stage is final.
//
//   auto reviews = std::make_shared<review::Reviews>(review::Options{.runs = runs, .claudeBin = bin});
//   auto live = reviews->startReview(folder, "working", false);
//   base::Json now = review::ToJSON(live->snapshot());
//
// The registry keeps the newest 20 reviews of the runner, of every
// workspace; each review lives at most 30 minutes.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/base/json.hpp"
#include "platform/net/http.hpp"
#include "platform/safego/safego.hpp"
#include "runner/internal/workspaces/review/plan.hpp"
#include "runner/internal/workspaces/review/rules.hpp"
#include "runner/internal/workspaces/scriptruns/scriptruns.hpp"

namespace qvl::forge {
class AccountStore;
}

namespace qvl::review {

// Reviews kept by the registry.
inline constexpr size_t kKeptReviews = 20;
// The most checks one review runs.
inline constexpr int kCheckLimit = 6;
// The most of a pull request's diff that is read.
inline constexpr size_t kPullDiffLimit = size_t{2} << 20;

// The record served for one review.
struct Review {
  std::string ID{};
  std::string Scope{};  // "working", "branch" or "pull"
  int64_t Number = 0;
  std::string Stage{};  // diff, harness, arch, brain; done, failed, stopped
  std::string Note{};
  std::vector<HarnessOutcome> Harness{};
  std::vector<ArchViolation> Violations{};
  std::vector<std::string> Uncovered{};
  int64_t Skipped = 0;
  std::string Answer{};
  std::string Via{};
  std::string Error{};
  int64_t StartedAt = 0;
  int64_t EndedAt = 0;
  std::vector<std::string> Files{};
  std::string Head{};
  std::string Trigger{};  // "human" or "push"
};
[[nodiscard]] base::Json ToJSON(const Review& r);
// True for the stages of a review under way.
[[nodiscard]] bool runningStage(std::string_view stage);

// One review as it runs: its record under its own lock, and the function
// that ends its context.
class LiveReview {
 public:
  explicit LiveReview(Review r) : rec_(std::move(r)) {}
  [[nodiscard]] Review snapshot() const;
  void set(const std::function<void(Review&)>& change);
  void setCancel(std::function<void()> cancel);
  void cancel();

 private:
  mutable std::mutex mu_;
  Review rec_;
  std::function<void()> cancel_{};
};

struct Options {
  std::shared_ptr<scriptruns::Registry> runs{};
  // The Claude Code program found at start; empty when there is none.
  std::string claudeBin{};
  // The forge accounts, for pull-request reviews.
  std::shared_ptr<forge::AccountStore> accounts{};
  CoreRule core{};
};

// The review settings of a working copy (`.quorvel/review.json`): whether a
// branch review runs after each push. A missing or bad file reads false.
[[nodiscard]] bool reviewOnPush(const std::string& folder);

class Reviews {
 public:
  explicit Reviews(Options opts);
  // Ends every review's context and waits for their tasks.
  ~Reviews();
  // The same, for the runner's shutdown; later reviews end at once.
  void Close();
  Reviews(const Reviews&) = delete;
  Reviews& operator=(const Reviews&) = delete;

  // The routes, each after the workspace's folder was resolved.
  void handleReviewCreate(net::ResponseWriter& w, net::Request& r, const std::string& folder);
  void handleReviewList(net::ResponseWriter& w, net::Request& r);
  void handleReviewGet(net::ResponseWriter& w, net::Request& r);
  void handleReviewCancel(net::ResponseWriter& w, net::Request& r);

  std::shared_ptr<LiveReview> startReview(const std::string& folder, const std::string& scope, bool full);
  std::shared_ptr<LiveReview> startPullReview(const std::string& folder, int64_t number);
  // Starts a branch review after a push when the working copy asks for one,
  // no review is running and no kept push review covers HEAD yet.
  void reviewAfterPush(const std::string& folder);
  [[nodiscard]] bool reviewedHead(std::string_view commit) const;

  [[nodiscard]] std::shared_ptr<LiveReview> get(std::string_view id) const;
  // Snapshots of the kept reviews, newest first.
  [[nodiscard]] std::vector<Review> list() const;

  // One check: from the cache when the module has not changed, else a
  // script run of the runner, waited for until the context ends.
  [[nodiscard]] HarnessOutcome runCheck(const Context& ctx, const std::string& folder, const std::string& name,
                                        const std::string& cmd, const std::string& module);
  // The reviewer's answer and the road that gave it.
  [[nodiscard]] Result<std::pair<std::string, std::string>> askReviewer(const Context& ctx, const std::string& folder,
                                                                        const std::string& prompt);

 private:
  std::shared_ptr<LiveReview> begin(Review rec, const std::function<void(const Context&, LiveReview&)>& run);
  void add(const std::shared_ptr<LiveReview>& live);
  void runReview(const Context& ctx, LiveReview& live, const std::string& folder, const std::string& scope, bool full);
  void runPullReview(const Context& ctx, LiveReview& live, const std::string& folder, int64_t number);
  void fail(const Context& ctx, LiveReview& live, const std::string& error);
  // Whether `diff` is there to review; otherwise the review has ended:
  // failed when the diff could not be had, done with `empty_note` when it
  // changes nothing.
  bool diffToReview(const Context& ctx, LiveReview& live, const Result<std::string>& diff,
                    const std::string& empty_note);

  Options opts_;
  Cache cache_;
  Context root_;
  std::function<void()> stop_{};
  mutable std::mutex mu_;
  // Held from the look at what runs to the start of a review after a push:
  // two pushes at once start one review, not one each.
  std::mutex after_push_mu_;
  std::map<std::string, std::shared_ptr<LiveReview>, std::less<>> reviews_;
  std::deque<std::string> order_;
  safego::Group tasks_;
};

// The diff of pull request `number` from the forge's REST API, at most
// 2 MiB of it.
[[nodiscard]] Result<std::string> pullDiff(const Context& ctx, std::string_view token, std::string_view owner,
                                           std::string_view repo, std::string_view api, int64_t number);

}  // namespace qvl::review
