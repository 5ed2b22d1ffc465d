// The image generation service: checks picture requests, keeps them in a
// short queue, makes them one at a time on the first ready provider, turns
// the provider's progress into numbered events that clients follow live,
// stores each finished picture and notes it in the journal.
//
//   auto svc = Service::New(store, journal, providers);
//   svc->SetStarter(host_go);                       // before any request
//   contract::ImageGenJob job = svc->Submit({.Prompt = "a red fox"});
//   if (job.State == "failed") ...                  // job.Error says why
//   auto f = svc->Follow(job.ID);                   // events so far, then live ones
//
// `Submit` never fails: a refused request comes back as a job in state
// "failed" and stays in the history like any other.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "features/image-gen/contract/contract.hpp"
#include "features/image-gen/runner/chan.hpp"
#include "features/image-gen/runner/store.hpp"
#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/base/time.hpp"

namespace qvl::features::image_gen {

// What a provider is asked to draw. Absent values stay absent.
struct Ask {
  std::string Prompt{};
  std::string NegativePrompt{};
  int64_t Width = 0;
  int64_t Height = 0;
  std::optional<int64_t> Seed{};
  std::optional<double> Cfg{};
  std::optional<double> Tau{};
};

// What a provider answers.
struct Picture {
  std::string PNG{};
  int64_t Width = 0;
  int64_t Height = 0;
  // The seed actually used.
  int64_t Seed = 0;
};

// The kind of a provider's error that says the ask itself cannot be
// answered (a size the model does not make): the caller's fault.
inline constexpr Sentinel ErrAsk{"the model cannot make this ask"};
// An ask error with `message` as its whole text.
[[nodiscard]] inline Error AskError(std::string message) { return Error(std::move(message), ErrAsk); }

// Progress of a picture: `scale` steps done of `scales`.
using Progress = std::function<void(int64_t scale, int64_t scales)>;

// One image model.
class Provider {
 public:
  virtual ~Provider() = default;
  // Ends the model and the processes it started.
  virtual Result<> Close() = 0;
  // Makes one picture; `ctx` ending stops the work.
  [[nodiscard]] virtual Result<Picture> Generate(const Context& ctx, const Ask& ask, const Progress& progress) = 0;
  // The provider's present state, computed at each call.
  [[nodiscard]] virtual contract::ImageGenProvider Info() = 0;
  // Starts fetching what the model needs and returns at once.
  [[nodiscard]] virtual Result<> Prepare(const Context& ctx) = 0;
};

// Writes one journal note.
using JournalFunc = std::function<void(std::string_view title, std::string_view body)>;
// A background task and the function that starts one under a name.
using TaskFunc = std::function<Result<>(const Context& ctx)>;
using Starter = std::function<void(const Context& ctx, std::string name, TaskFunc task)>;

// The service's port name.
inline constexpr std::string_view kPortName = "image.generate@1";
inline constexpr size_t kMaxPromptRunes = 2000;
inline constexpr int64_t kDefaultSide = 1024;
inline constexpr int64_t kMinSide = 64;
inline constexpr int64_t kMaxSide = 4096;
inline constexpr size_t kMaxQueued = 16;
inline constexpr size_t kLineRoom = 1024;
inline constexpr size_t kHistory = 64;
inline constexpr size_t kFollowRoom = 64;

// What `Follow` gives.
struct Following {
  bool Known = false;
  std::vector<contract::ImageGenEvent> Events{};
  std::shared_ptr<Chan<contract::ImageGenEvent>> Live{};
  std::function<void()> Stop{};
};

class Service : public std::enable_shared_from_this<Service> {
 public:
  // A service with an empty history, the system clock, and a starter that
  // runs each task as a named panic-safe background task of its own.
  [[nodiscard]] static std::shared_ptr<Service> New(std::shared_ptr<Store> store, JournalFunc journal,
                                                    std::vector<std::shared_ptr<Provider>> providers);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Replaces the task starter; call before the first request.
  void SetStarter(Starter starter);
  // Replaces the clock (tests).
  void SetClock(std::function<base::Time()> clock);

  [[nodiscard]] contract::ImageGenStatus Status();
  // `Prepare` of the provider with that id; "no provider %q" when none has it.
  [[nodiscard]] Result<> Prepare(const Context& ctx, std::string_view provider_id);
  [[nodiscard]] contract::ImageGenJob Submit(const contract::ImageGenRequest& req);
  [[nodiscard]] std::optional<contract::ImageGenJob> Cancel(std::string_view id);
  [[nodiscard]] std::optional<contract::ImageGenJob> Job(std::string_view id);
  // Every job in the history, newest first.
  [[nodiscard]] std::vector<contract::ImageGenJob> Jobs();
  [[nodiscard]] Following Follow(std::string_view id);
  // Closes every provider in list order; the worker and the history stay.
  void Close();

  // Closes the line: the worker makes what is on it and ends.
  void CloseLine();
  // The worker's loop: takes jobs from the line in order and makes each,
  // until the line is closed and empty or `ctx` ends.
  Result<> Work(const Context& ctx);

  [[nodiscard]] const std::shared_ptr<Store>& store() const { return store_; }

 private:
  struct JobRec;
  Service(std::shared_ptr<Store> store, JournalFunc journal, std::vector<std::shared_ptr<Provider>> providers);

  void make(const std::shared_ptr<JobRec>& j);
  void emit(JobRec& j, std::string_view kind, std::optional<int64_t> scale, std::optional<int64_t> scales,
            const std::optional<contract::ImageGenResult>& result, const std::optional<contract::ImageGenError>& err);
  void finish(JobRec& j, std::string_view state, std::optional<contract::ImageGenResult> result,
              std::optional<contract::ImageGenError> err);
  void note(const JobRec& j);
  std::string now() const;
  std::string whyNoProvider() const;

  std::vector<std::shared_ptr<Provider>> providers_;
  std::shared_ptr<Store> store_;
  JournalFunc journal_;
  std::function<base::Time()> clock_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<JobRec>, std::less<>> jobs_;
  std::vector<std::string> order_;
  Chan<std::shared_ptr<JobRec>> line_{kLineRoom};
  bool started_ = false;
  Starter starter_;
};

// The checked form of a request: the ask, or the sentence that refuses it;
// `view` is the request as the job shows it.
struct Normalized {
  Ask ask{};
  contract::ImageGenRequest view{};
  std::optional<std::string> refusal{};
};
[[nodiscard]] Normalized Normalize(const contract::ImageGenRequest& req);

}  // namespace qvl::features::image_gen
