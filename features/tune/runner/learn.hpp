// From chats to adapters: the examples a dataset build makes of the
// owner's chats, the teachers that label what has no label, the trainers,
// and the run of one job.
//
//   auto [examples, summary] = tune::Build(chats, feedback, consent, mask, tune::OpenModel);
//   tune::StubTeacher teacher;
//   tune::StubTrainer trainer;
//   Job done = tune::run(ctx, dir, examples, teacher, trainer, now, job);
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "features/tune/runner/store.hpp"
#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "runner/internal/features/featurehost/homeports.hpp"

namespace qvl::features::tune {

using Chat = featurehost::TuneChat;
using Message = featurehost::TuneMessage;

// The system prompt of every train row and teacher request.
inline constexpr std::string_view kSystemPrompt =
    "You are QOR, the assistant inside Quorvel. Answer the person's last message the way this person likes to be "
    "answered: in their language, at the length and in the tone their earlier messages show.";

// Whether `name` (after its last "/") is of an open-weight family.
[[nodiscard]] bool OpenModel(std::string_view name);
// Whether a chat's examples are held out (its FNV-1a hash divisible by 10).
[[nodiscard]] bool holdout(std::string_view chat);
[[nodiscard]] std::string exampleID(std::string_view chat, int64_t turn);
// Trimmed, at most 6,000 characters.
[[nodiscard]] std::string clip(std::string_view text);

using MaskFn = std::function<std::pair<std::string, bool>(std::string_view)>;
using OpenFn = std::function<bool(std::string_view)>;

// One example per assistant answer of the consented chats. Pure.
[[nodiscard]] std::pair<std::vector<Example>, Summary> Build(const std::vector<Chat>& chats,
                                                             const std::vector<Feedback>& feedback,
                                                             const Consent& consent, const MaskFn& mask,
                                                             const OpenFn& open);

// A labeller of examples.
class Teacher {
 public:
  virtual ~Teacher() = default;
  [[nodiscard]] virtual Result<std::string> Label(const Context& ctx, const Example& e) = 0;
  [[nodiscard]] virtual std::string Name() const = 0;
};

class StubTeacher final : public Teacher {
 public:
  Result<std::string> Label(const Context& ctx, const Example& e) override;
  std::string Name() const override { return "stub"; }
};

// A local OpenAI-compatible chat endpoint running an open-weight model.
class HTTPTeacher final : public Teacher {
 public:
  Result<std::string> Label(const Context& ctx, const Example& e) override;
  std::string Name() const override { return "local:" + model_; }

 private:
  friend Result<std::shared_ptr<HTTPTeacher>> NewHTTPTeacher(std::string_view url, std::string_view model);
  std::string base_;
  std::string model_;
};
// Refuses an address off this machine and a model off the open list.
[[nodiscard]] Result<std::shared_ptr<HTTPTeacher>> NewHTTPTeacher(std::string_view url, std::string_view model);

// The messages sent to a teacher for `e`.
[[nodiscard]] base::Json teacherMessages(const Example& e);

// What a trainer is given.
struct TrainRequest {
  std::string JobID{};
  std::string Base{};
  std::string TrainFile{};
  std::string HoldoutFile{};
  int64_t Rows = 0;
  std::string OutDir{};
};

class Trainer {
 public:
  virtual ~Trainer() = default;
  [[nodiscard]] virtual std::string Name() const = 0;
  [[nodiscard]] virtual Result<Artifact> Train(const Context& ctx, const TrainRequest& req) = 0;
  // Whether training can run here; nothing when the trainer has no check.
  [[nodiscard]] virtual std::optional<Result<>> Ready() const { return std::nullopt; }
};

// Trains nothing and leaves a receipt that says so.
class StubTrainer final : public Trainer {
 public:
  std::string Name() const override { return "stub"; }
  Result<Artifact> Train(const Context& ctx, const TrainRequest& req) override;
};

// The weights of a base: its Hugging Face repository and Ollama tag.
struct TrainBase {
  std::string HF{};
  std::string Ollama{};
};
[[nodiscard]] std::optional<TrainBase> BaseOf(std::string_view name);

// LoRA training with uv on Linux and an NVIDIA GPU.
class LoraTrainer final : public Trainer {
 public:
  std::string GOOS{};
  std::function<std::string(std::string_view)> LookPath{};  // "" when not found
  std::function<std::string(std::string_view)> Getenv{};

  std::string Name() const override { return "lora"; }
  Result<Artifact> Train(const Context& ctx, const TrainRequest& req) override;
  std::optional<Result<>> Ready() const override;
  [[nodiscard]] Result<std::string> uv() const;
  [[nodiscard]] Result<std::string> llamaCpp() const;
  // The training command's arguments.
  [[nodiscard]] Result<std::vector<std::string>> Command(const std::string& script, const TrainRequest& req) const;
};
[[nodiscard]] std::shared_ptr<LoraTrainer> NewLoraTrainer();

// The adapter the trainer script left in `folder`, checked against its
// receipt.
[[nodiscard]] Result<Artifact> readAdapter(const std::string& folder);

// Carries `job` from the examples to the trainer; every failure becomes
// the job's state "failed" and its error.
[[nodiscard]] Job run(const Context& ctx, const std::string& dir, const std::vector<Example>& examples,
                      Teacher& teacher, Trainer& trainer, const std::function<base::Time()>& now, Job job);

}  // namespace qvl::features::tune
