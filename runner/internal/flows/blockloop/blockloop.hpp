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
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/model/model.hpp"
#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/base/json.hpp"
#include "platform/base/time.hpp"
#include "runner/internal/blocks/blockwork/blockwork.hpp"
#include "runner/internal/flows/scriptlane/node.hpp"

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

// The loop for one working copy. `Node` holds the sandbox settings; the
// loop always uses a copy whose root is `Repo`.
struct Loop {
  std::string Repo{};
  std::string Class{};
  std::shared_ptr<Expensive> Expensive{};
  scriptlane::Node Node{};
  Clock Now{};

  [[nodiscard]] base::Time now() const { return Now ? Now() : base::Time::Now(); }
  // Author with the loop's folder, model, sandbox and clock.
  [[nodiscard]] Result<Authored> Author(const Context& ctx, const Need& need) const;
};

// What a runner holds for the loop, given at start: the authoring model
// (may be absent) and the JavaScript sandbox settings.
struct BlockLoopDeps {
  std::shared_ptr<blockloop::Expensive> Expensive{};
  scriptlane::Node Node{};
};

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
