#include "runner/internal/runs/runsteps/generate.hpp"

#include <gtest/gtest.h>

#include <condition_variable>

#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/testutil/testutil.hpp"

namespace qvl::runsteps {
namespace {

using namespace std::chrono_literals;
using base::Json;
using runs::Call;
using runs::StepResult;

const base::Time kNow = base::Time::FromUnix(1'800'000'000);

// A model whose answers the test hands out one at a time.
struct Scripted : Model {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Result<Answer>> answers;
  std::vector<Prompt> asked;
  bool throws = false;
  Result<Answer> Ask(const Context& ctx, const Prompt& p) override {
    std::unique_lock l(mu);
    asked.push_back(p);
    if (throws) throw std::runtime_error("boom");
    // The context's end wakes no condition: look again every few ms.
    while (answers.empty() && !ctx.Done()) cv.wait_for(l, std::chrono::milliseconds(5));
    if (answers.empty()) return Fail(Error("context deadline exceeded"));
    auto a = std::move(answers.front());
    answers.erase(answers.begin());
    return a;
  }
  std::string Name() const override { return "tiny"; }
  void give(Result<Answer> a) {
    std::lock_guard l(mu);
    answers.push_back(std::move(a));
    cv.notify_all();
  }
  size_t calls() {
    std::lock_guard l(mu);
    return asked.size();
  }
};

struct GenerateTest : ::testing::Test {
  testutil::TempDir dir{"runs-generate-"};
  std::shared_ptr<Scripted> model = std::make_shared<Scripted>();
  Routes routes = [this](const Context&, std::string_view route) -> Result<Routed> {
    return Routed{.model = model, .route = route == "cloud" ? "cloud" : "local"};
  };
  Call call(Json args, std::string token = "", int64_t attempt = 1) {
    return Call{.Run = "r", .Step = "g", .Args = args, .Raw = args, .Attempt = attempt, .Token = std::move(token),
                .Started = kNow, .Dir = dir.sub("g")};
  }
  // Turns until the step leaves waiting; the last result.
  StepResult settle(Generate& g, const Json& args, std::string token) {
    StepResult r;
    EXPECT_TRUE(testutil::Eventually([&] {
      r = g.Step(Context::Background(), call(args, token));
      return r.Done || r.Err.has_value();
    }));
    return r;
  }
};

TEST_F(GenerateTest, AsksInTheBackgroundAndIsDoneOnceTheOutcomeIsWritten) {
  Generate gen([] { return kNow; }, routes);
  const Json args{{"prompt", "say hi"}, {"route", "Cloud"}, {"system", "be brief"}, {"maxTokens", 40.9}};
  StepResult first = gen.Step(Context::Background(), call(args));
  ASSERT_FALSE(first.Err) << first.Err->Message();
  EXPECT_EQ(first.Note, "asking tiny (cloud)");
  EXPECT_EQ(first.Token, dir.sub("g/1"));
  EXPECT_EQ(first.WaitUntil, kNow.Add(3s));
  StepResult thinking = gen.Step(Context::Background(), call(args, first.Token));
  EXPECT_FALSE(thinking.Done);
  EXPECT_EQ(thinking.Note, "tiny (cloud) is thinking, 0 s");
  model->give(Answer{.Text = "hi there", .Model = "tiny-2", .InputTokens = 5, .OutputTokens = 2, .Counted = true});
  StepResult done = settle(gen, args, first.Token);
  ASSERT_TRUE(done.Done) << (done.Err ? done.Err->Message() : "");
  EXPECT_EQ(done.Out["text"].as_string(), "hi there");
  EXPECT_EQ(done.Out["model"].as_string(), "tiny-2");
  EXPECT_EQ(done.Out["inputTokens"].as_int(), 5);
  EXPECT_EQ(done.Out["asks"].as_int(), 1);
  EXPECT_EQ(*base::ReadFile(done.Out["file"].as_string()), "hi there");
  ASSERT_EQ(model->calls(), 1u);
  EXPECT_EQ(model->asked[0].System, "be brief");
  EXPECT_EQ(model->asked[0].MaxTokens, 40);
}

TEST_F(GenerateTest, ARestartAsksAgainInTheSameFolderAndAStoredAnswerIsNotAskedAgain) {
  const Json args{{"prompt", "think"}};
  std::string token;
  {
    Generate before([] { return kNow; }, routes);
    token = before.Step(Context::Background(), call(args)).Token;
    // The runner stops while the model thinks: the task ends and leaves
    // no outcome.
  }
  EXPECT_FALSE(base::Exists(base::Join(token, "result.json")));
  Generate after([] { return kNow; }, routes);
  StepResult again = after.Step(Context::Background(), call(args, token));
  EXPECT_EQ(again.Note, "asking tiny (local) again after runner restart");
  auto job = base::Unmarshal(*base::ReadFile(base::Join(token, "job.json")));
  EXPECT_EQ((*job)["asks"].as_int(), 2);
  EXPECT_EQ((*job)["want"].as_string(), "auto");
  model->give(Answer{.Text = "deep thought", .Model = "", .InputTokens = 0, .OutputTokens = 0, .Counted = false});
  StepResult done = settle(after, args, token);
  ASSERT_TRUE(done.Done);
  EXPECT_FALSE(done.Out.contains("inputTokens")) << "the local route counts no tokens";
  EXPECT_EQ(done.Out["asks"].as_int(), 2);
  const size_t calls = model->calls();
  Generate later([] { return kNow; }, routes);
  StepResult stored = later.Step(Context::Background(), call(args, token));
  EXPECT_TRUE(stored.Done);
  EXPECT_EQ(model->calls(), calls) << "an answer already kept is not asked for again";
}

// The engine asks the same attempt again without its token when the
// step's outcome was not saved: the question already out is waited for,
// and the model is asked once.
TEST_F(GenerateTest, TheSameAttemptAskedAgainPutsNoSecondQuestion) {
  Generate gen([] { return kNow; }, routes);
  const Json args{{"prompt", "think"}};
  StepResult first = gen.Step(Context::Background(), call(args));
  ASSERT_FALSE(first.Err) << first.Err->Message();
  StepResult again = gen.Step(Context::Background(), call(args));
  ASSERT_FALSE(again.Err) << again.Err->Message();
  EXPECT_EQ(again.Token, first.Token);
  EXPECT_EQ(again.Note, "tiny (local) is thinking, 0 s");
  model->give(Answer{.Text = "one answer", .Model = "", .InputTokens = 0, .OutputTokens = 0, .Counted = false});
  StepResult done = settle(gen, args, "");
  ASSERT_TRUE(done.Done) << (done.Err ? done.Err->Message() : "");
  EXPECT_EQ(done.Out["text"].as_string(), "one answer");
  EXPECT_EQ(done.Out["asks"].as_int(), 1);
  EXPECT_EQ(model->calls(), 1u);
}

TEST_F(GenerateTest, FailedAnswersLongAnswersAndRefusals) {
  Generate gen([] { return kNow; }, routes);
  const Json args{{"prompt", "x"}};
  std::string token = gen.Step(Context::Background(), call(args)).Token;
  model->give(Answer{.Text = " \n ", .Model = "", .InputTokens = 0, .OutputTokens = 0, .Counted = false});
  StepResult blank = settle(gen, args, token);
  ASSERT_TRUE(blank.Err);
  EXPECT_EQ(blank.Err->Message(), "local: the model returned nothing");
  EXPECT_FALSE(blank.Permanent);

  std::string big(39'999, 'a');
  big += "\xC3\xA9";  // a two-byte character across the cut
  token = gen.Step(Context::Background(), call(args, "", 2)).Token;
  std::string cut(32'767, 'b');
  cut += "\xC3\xA9";
  cut += big;
  model->give(Answer{.Text = cut, .Model = "", .InputTokens = 0, .OutputTokens = 0, .Counted = false});
  StepResult long_one = settle(gen, args, token);
  ASSERT_TRUE(long_one.Done);
  EXPECT_EQ(long_one.Out["truncated"], Json(true));
  EXPECT_EQ(long_one.Out["text"].as_string().size(), 32'767u) << "the cut never splits a character";
  EXPECT_EQ(long_one.Out["chars"].as_int(), 32'767 + 1 + 39'999 + 1);

  model->throws = true;
  token = gen.Step(Context::Background(), call(args, "", 3)).Token;
  StepResult panicked = settle(gen, args, token);
  ASSERT_TRUE(panicked.Err);
  EXPECT_EQ(panicked.Err->Message(), "local: model call panicked: boom");

  struct Case {
    Json args;
    std::string err;
    bool permanent;
  };
  for (const Case& c : {Case{Json{{"route", "local"}}, "generate needs prompt", true},
                        Case{Json{{"prompt", "x"}, {"route", "gpu"}}, "route must be auto, cloud or local, not \"gpu\"",
                             true}}) {
    StepResult r = gen.Step(Context::Background(), call(c.args));
    ASSERT_TRUE(r.Err);
    EXPECT_EQ(r.Err->Message(), c.err);
    EXPECT_EQ(r.Permanent, c.permanent);
  }
  Generate none([] { return kNow; }, nullptr);
  StepResult r = none.Step(Context::Background(), call(args));
  ASSERT_TRUE(r.Err);
  EXPECT_EQ(r.Err->Message(), "no model routes on this runner");
  EXPECT_FALSE(r.Permanent);
}

}  // namespace
}  // namespace qvl::runsteps
