// The verified-blocks loop: blocks reach the verified shelf of a working
// copy only by passing their own tests in the JavaScript sandbox, and run
// from it only while their body is the one their receipt proved.
//
//   blockloop::NodeSandbox sandbox(settings);         // settings.Root = repo
//   auto verdict = blockloop::Verify(ctx, repo, &sandbox, "human", "ide:blocks/loop/verify", task, {}, draft);
//   if (verdict && verdict->verified) ...             // published with a receipt
//   auto ran = blockloop::RunVerified(ctx, repo, "text.upper@1.0.0", inputs, &sandbox, door, {});
//   auto found = blockloop::Filter(*blockwork::Verified(repo), "upper case");
//
// `Author` asks the expensive model for a missing block and gives each
// draft to `Verify`, sending the reasons for a refusal back once.
// Everything runs on the caller's task; the sandbox runs one child process
// per call.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/lane/lane.hpp"
#include "core/lane/router.hpp"
#include "core/model/model.hpp"
#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/base/json.hpp"
#include "platform/base/time.hpp"
#include "runner/internal/blocks/blockwork/blockwork.hpp"
#include "runner/internal/flows/scriptlane/node.hpp"
#include "runner/internal/foundation/decide/client.hpp"
#include "runner/internal/foundation/decide/contract.hpp"

namespace qvl::blockloop {

using Values = model::Values;
using Clock = std::function<base::Time()>;

// Every failure that comes from the lack of a usable local lane wraps it.
inline constexpr Sentinel ErrNoLocalLane{
    "no local lane can compose blocks on this runner (set LOCAL_LLM_URL or LANES_FILE)"};

// One value a task starts from.
struct TaskInput {
  std::string name{};
  std::string type{};
  base::Json value{};
};

// What the loop is asked to solve.
struct Task {
  std::string id{};
  std::string description{};
  std::vector<TaskInput> inputs{};
  std::vector<model::Port> outputs{};

  // The first rule the task breaks.
  [[nodiscard]] Result<> Validate() const;
  // The inputs as ports: each one's name and type.
  [[nodiscard]] std::vector<model::Port> InputPorts() const;
};

// What the author is asked to write.
struct Need {
  std::string task{};
  std::string missing{};
  std::optional<std::vector<model::Port>> inputs{};
  std::optional<std::vector<model::Port>> outputs{};
};

// The model's reply: a block definition and its module text.
struct Draft {
  model::BlockDef definition{};
  std::string source{};
};

struct TestVerdict {
  std::string name{};
  bool pass = false;
  std::string detail{};
};

// The answer of Verify.
struct Verdict {
  bool verified = false;
  std::string name{};
  std::string key{};
  std::optional<model::BlockDef> block{};
  std::optional<blockwork::Receipt> receipt{};
  std::vector<std::string> issues{};
  std::vector<TestVerdict> tests{};
};

struct AuthorAttempt {
  std::string block{};
  std::vector<std::string> issues{};
  std::vector<TestVerdict> tests{};
};

// The answer of Author.
struct Authored {
  bool verified = false;
  std::string model{};
  std::string key{};
  std::optional<model::BlockDef> block{};
  std::optional<blockwork::Receipt> receipt{};
  std::vector<AuthorAttempt> attempts{};
};

// The answer of RunVerified.
struct Ran {
  std::string name{};
  std::string key{};
  Values outputs{};
  blockwork::Receipt receipt{};
};

// A shelf block that may help with a task.
struct Candidate {
  std::string key{};
  std::string id{};
  std::string name{};
  std::string description{};
  std::vector<model::Port> inputs{};
  std::vector<model::Port> outputs{};
  int64_t reuseCount = 0;
  std::optional<double> fit{};
  int score = 0;  // never serialised
};

// One element of the composer's plan.
struct Pick {
  std::string key{};
  std::string as{};
  std::vector<std::string> uses{};
};

// One composer attempt.
struct ComposeAttempt {
  std::string lane{};
  std::vector<Pick> picks{};
  std::string root{};
  std::string missing{};
  std::vector<std::string> issues{};
};

// A block the solved task reused, with its count after this run.
struct Reuse {
  std::string key{};
  std::string id{};
  int64_t reuseCount = 0;
};

// The answer of Solve, filled as far as the work went.
struct SolveResult {
  std::string task{};
  std::string status{};  // "solved", "failed", "needs_block"; empty after an error
  std::string reason{};
  std::vector<Candidate> candidates{};
  std::vector<ComposeAttempt> attempts{};
  std::optional<Need> need{};
  std::optional<Authored> authored{};
  std::optional<blockwork::Composition> composition{};
  Values outputs{};
  std::vector<Reuse> reused{};
};

[[nodiscard]] base::Json ToJSON(const Pick& p);
[[nodiscard]] base::Json ToJSON(const ComposeAttempt& a);
[[nodiscard]] base::Json ToJSON(const Need& n);
[[nodiscard]] base::Json ToJSON(const SolveResult& r);
[[nodiscard]] base::Json ToJSON(const TestVerdict& t);
[[nodiscard]] base::Json ToJSON(const Verdict& v);
[[nodiscard]] base::Json ToJSON(const AuthorAttempt& a);
[[nodiscard]] base::Json ToJSON(const Authored& a);
[[nodiscard]] base::Json ToJSON(const Ran& r);
[[nodiscard]] base::Json ToJSON(const Candidate& c);
// Request readers: members outside the shape are ignored, except in a
// Draft, which is read strictly.
[[nodiscard]] Result<> FromJSON(const base::Json& v, TaskInput& out);
[[nodiscard]] Result<> FromJSON(const base::Json& v, Task& out);
[[nodiscard]] Result<> FromJSON(const base::Json& v, Need& out);
[[nodiscard]] Result<> FromJSON(const base::Json& v, Draft& out);
// Strict: only key, as and uses.
[[nodiscard]] Result<> FromJSON(const base::Json& v, Pick& out);

// The JavaScript sandbox as the loop uses it: all tests of a body in one
// call, and one run of a body.
class Sandbox {
 public:
  virtual ~Sandbox() = default;
  [[nodiscard]] virtual Result<scriptlane::Report> Call(const Context& ctx, std::string_view body,
                                                        const std::vector<scriptlane::Case>& cases) const = 0;
  [[nodiscard]] virtual Result<Values> RunSource(const Context& ctx, const model::BlockDef& def,
                                                 std::string_view body, const Values& inputs) const = 0;
};

// The sandbox over the machine's node (scriptlane).
class NodeSandbox : public Sandbox {
 public:
  explicit NodeSandbox(scriptlane::Node settings) : node_(std::move(settings)) {}
  [[nodiscard]] Result<scriptlane::Report> Call(const Context& ctx, std::string_view body,
                                                const std::vector<scriptlane::Case>& cases) const override;
  [[nodiscard]] Result<Values> RunSource(const Context& ctx, const model::BlockDef& def, std::string_view body,
                                         const Values& inputs) const override;

 private:
  scriptlane::Node node_;
};

// The expensive authoring model.
class Expensive {
 public:
  virtual ~Expensive() = default;
  [[nodiscard]] virtual Result<std::string> Complete(const Context& ctx, std::string_view system,
                                                     std::string_view user, int max_tokens) = 0;
  [[nodiscard]] virtual std::string Model() const = 0;
};

// The local lane that composes: one placement per capability need of a
// block, and a run of the block on the lane it is placed on.
class Composer {
 public:
  virtual ~Composer() = default;
  [[nodiscard]] virtual std::vector<lane::Placement> Place(const model::BlockDef& def) const = 0;
  [[nodiscard]] virtual lane::ClassRun Run(const Context& ctx, const model::BlockDef& def,
                                           const Values& inputs) const = 0;
};

// The runner's lane table as the composer; `keep` holds what owns the
// router alive.
class RouterComposer : public Composer {
 public:
  RouterComposer(const lane::ClassRouter& router, std::shared_ptr<const void> keep)
      : router_(router), keep_(std::move(keep)) {}
  [[nodiscard]] std::vector<lane::Placement> Place(const model::BlockDef& def) const override {
    return router_.Place(def);
  }
  [[nodiscard]] lane::ClassRun Run(const Context& ctx, const model::BlockDef& def,
                                   const Values& inputs) const override {
    return router_.Run(ctx, inputs, def);
  }

 private:
  const lane::ClassRouter& router_;
  std::shared_ptr<const void> keep_;
};

// Orders candidate blocks for a task through the decision rail's
// "block-pick" contract: one question per candidate, each answer the
// candidate's fit. In shadow mode the order stays and the ledger records
// what the rail would have picked; in live mode the candidates are
// reordered by fit. Never fails.
struct Ranker {
  std::optional<decide::Client> client{};
  decide::Contract contract{};
  std::string ledger{};  // empty: no ledger
  decide::Mode mode{};
  bool loaded = false;

  [[nodiscard]] std::vector<Candidate> Rank(const Context& ctx, const Task& task,
                                            const std::vector<Candidate>& candidates) const;
};

// A ranker with the contract "block-pick" version 1; an error when the
// contract does not load.
[[nodiscard]] Result<Ranker> NewRanker(std::optional<decide::Client> client, std::string ledger, decide::Mode mode);
// "name: type" of each port, joined by ", ".
[[nodiscard]] std::string portsLine(const std::vector<model::Port>& ports);
// The state of the question about one candidate.
[[nodiscard]] decide::State stateFor(const Task& task, const Candidate& candidate);

// What `compose` found: a composition that passed the check, or the block
// that is missing.
struct Composed {
  std::optional<blockwork::Composition> composition{};
  std::optional<Need> need{};
};

// The loop for one working copy. `Node` holds the sandbox settings; the
// loop always uses a copy whose root is `Repo`.
struct Loop {
  std::string Repo{};
  std::shared_ptr<const Composer> Local{};
  std::string Class{};
  std::shared_ptr<blockloop::Expensive> Expensive{};
  scriptlane::Node Node{};
  Clock Now{};
  std::shared_ptr<const blockloop::Ranker> Ranker{};

  [[nodiscard]] base::Time now() const { return Now ? Now() : base::Time::Now(); }
  // Author with the loop's folder, model, sandbox and clock.
  [[nodiscard]] Result<Authored> Author(const Context& ctx, const Need& need) const;
  // Answers `task` by composing verified blocks on the local lane, and,
  // with `author`, has the expensive model write the missing block once.
  // `out` is filled as far as the work went, also on an error.
  [[nodiscard]] Result<> Solve(const Context& ctx, const Task& task, bool author, SolveResult& out) const;
  // One composing pass: appends to `out.attempts`, sets `out.candidates`.
  [[nodiscard]] Result<Composed> compose(const Context& ctx, const Task& task, SolveResult& out) const;
  // Runs a checked composition step by step on a lane that runs only the
  // pinned bodies; the task's outputs.
  [[nodiscard]] Result<Values> execute(const Context& ctx, const Task& task,
                                       const blockwork::Composition& composition) const;
};

// What a runner holds for the loop, given at start: the authoring model
// (may be absent) and the JavaScript sandbox settings.
struct BlockLoopDeps {
  std::shared_ptr<blockloop::Expensive> Expensive{};
  scriptlane::Node Node{};
};

// The composer's block definition for capability class `cls` (empty:
// "reasoning").
[[nodiscard]] model::BlockDef ComposerBlock(std::string_view cls);
// The composer's outputs as a plan.
struct Plan {
  std::vector<Pick> picks{};
  std::string root{};
  std::string missing{};
  std::string error{};  // why `blocks` could not be read; no picks then
};
[[nodiscard]] Plan readPlan(const Values& outputs);
// The result sink's catalog entry for `task`.
[[nodiscard]] blockwork::Entry resultSink(const Task& task);
// Turns a plan into a lawful composition of verified blocks framed by the
// task source and the result sink, or says why not.
[[nodiscard]] std::pair<std::optional<blockwork::Composition>, std::vector<std::string>> check(
    const Task& task, const std::vector<Pick>& picks, std::string_view root,
    const std::map<std::string, const blockwork::VerifiedBlock*>& verified, const std::set<std::string>& offered);
// One value of a producer along `path` (output name, then fields).
[[nodiscard]] Result<base::Json> pull(const std::map<std::string, Values>& values, std::string_view producer,
                                      const std::vector<std::string>& path);

// The door Author records as where its blocks came from.
inline constexpr std::string_view kAuthorDoor = "model facade POST /api/llm/complete";
// The fixed system text of an authoring request.
[[nodiscard]] std::string_view AuthorSystem();

// Runs the draft's tests in the sandbox and publishes a passing block with
// a receipt naming `author` and `door`. Problems of the draft are issues of
// the verdict; only a missing sandbox, author or door is an error.
[[nodiscard]] Result<Verdict> Verify(const Context& ctx, const std::string& repo, const Sandbox* sandbox,
                                     std::string_view author, std::string_view door, std::string_view task,
                                     const Clock& clock, Draft draft);
// Asks `model` for the block `need` lacks, at most twice.
[[nodiscard]] Result<Authored> Author(const Context& ctx, const std::string& repo, const Need& need,
                                      Expensive* model, const Sandbox* sandbox, const Clock& clock);

[[nodiscard]] std::string authorPrompt(const Need& need, std::string_view refusal);
[[nodiscard]] Result<Draft> parseDraft(std::string_view reply);
[[nodiscard]] std::vector<std::string> prepare(const std::string& repo, Draft& draft);
[[nodiscard]] std::vector<TestVerdict> judgeTests(const std::vector<scriptlane::Outcome>& outcomes,
                                                  const model::BlockDef& def);
[[nodiscard]] std::string compareOutputs(const std::optional<Values>& expected, const Values& outputs,
                                         const model::BlockDef& def);
[[nodiscard]] std::string describeAttempt(const AuthorAttempt& attempt);

// The match words of a text: runs of ASCII lowercase letters and digits,
// longer than two bytes, stop words left out.
[[nodiscard]] std::set<std::string> tokens(std::string_view text);
// The verified shelf blocks that may help with `task`, best first; a limit
// of 0 or less keeps all.
[[nodiscard]] std::vector<Candidate> Candidates(const std::vector<blockwork::VerifiedBlock>& blocks,
                                                const Task& task, int limit);
// The shelf narrowed to the blocks whose id, name and description hold
// every word of `query`; the issues pass unchanged.
[[nodiscard]] blockwork::Shelf Filter(blockwork::Shelf shelf, std::string_view query);
// Runs one verified block by its key or by id@version, after checking that
// its body is the one its receipt proved; records one reuse line.
[[nodiscard]] Result<Ran> RunVerified(const Context& ctx, const std::string& repo, std::string_view name,
                                      const std::optional<Values>& inputs, const Sandbox* runner,
                                      std::string_view door, const Clock& clock);

}  // namespace qvl::blockloop
