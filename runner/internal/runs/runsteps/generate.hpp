// The "generate" step kind: one question to a language model, its answer
// handed to later steps as outputs ("text", "file" and counts).
//
//   auto gen = std::make_shared<runsteps::Generate>(nullptr, routes, std::chrono::seconds(600));
//   cfg.Handlers["generate"] = gen;
//
// The first turn of an attempt only starts the question in a background
// task and waits; later turns look for the outcome file the task writes in
// the attempt folder. The question (job.json), the answer (out.txt) and the
// outcome (result.json) stay in that folder, so that a runner restart
// neither loses an answer that arrived nor waits for a question nobody asks
// any more: one that was in flight is asked again. Answer tasks end with
// their own time limit, not with the turn, the run or a cancel; they end
// with the handler.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/base/time.hpp"
#include "platform/safego/safego.hpp"
#include "runner/internal/runs/runs/engine.hpp"
#include "runner/internal/runs/runs/steps.hpp"

namespace qvl::runsteps {

// One question.
struct Prompt {
  std::string System{};
  std::string User{};
  std::string Model{};  // the model asked for; may be empty
  int64_t MaxTokens = 0;
};

// One answer.
struct Answer {
  std::string Text{};
  std::string Model{};  // the model that answered
  int64_t InputTokens = 0;
  int64_t OutputTokens = 0;
  bool Counted = false;  // the two counts are real
};

// A model that answers one question at a time.
class Model {
 public:
  virtual ~Model() = default;
  [[nodiscard]] virtual Result<Answer> Ask(const Context& ctx, const Prompt& p) = 0;
  // The model's name for notes and records; empty when it has none.
  [[nodiscard]] virtual std::string Name() const { return ""; }
};

// What a route function gives: the model and the route taken.
struct Routed {
  std::shared_ptr<Model> model{};
  std::string route{};
};
// Finds the model of a route ("auto", "cloud" or "local") without asking
// it anything.
using Routes = std::function<Result<Routed>(const Context& ctx, std::string_view route)>;

// The most of the answer the outputs carry: 32 KiB.
inline constexpr size_t kMaxAnswerOutput = 32 * 1024;

class Generate : public runs::ClockedHandler {
 public:
  Generate(runs::Clock now, Routes routes, base::Duration timeout = std::chrono::seconds(600));
  // Ends the answer tasks still running and waits for them.
  ~Generate() override;
  Generate(const Generate&) = delete;
  Generate& operator=(const Generate&) = delete;

  [[nodiscard]] runs::StepResult Step(const Context& ctx, const runs::Call& call) override;
  // Whether a question of this handler is in flight in `folder`.
  [[nodiscard]] bool isLive(const std::string& folder);

 private:
  struct Asking;
  [[nodiscard]] runs::StepResult ask(const Context& ctx, const Asking& a, base::Json job, std::string_view suffix);

  Routes routes_;
  base::Duration timeout_;
  std::mutex mu_;
  std::map<std::string, base::Time> live_;
  Context life_;
  std::function<void()> end_;
  safego::Group tasks_;
};

}  // namespace qvl::runsteps
