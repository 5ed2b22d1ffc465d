#include "features/image-gen/runner/service.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "features/image-gen/runner/test_support.hpp"
#include "platform/base/files.hpp"

namespace qvl::features::image_gen {
namespace {

using contract::ImageGenRequest;
using namespace std::chrono_literals;

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = *base::MakeTempDir("imagegen-svc");
    store_ = std::make_shared<Store>(base::Join(dir_, "assets"));
  }
  void TearDown() override {
    if (svc_) svc_->CloseLine();
    tasks_.Join();
    svc_.reset();
    (void)base::RemoveAll(dir_);
  }
  std::shared_ptr<Service> make(std::vector<std::shared_ptr<Provider>> providers, JournalFunc journal = nullptr) {
    svc_ = Service::New(store_, std::move(journal), std::move(providers));
    svc_->SetStarter(tasks_.starter());
    return svc_;
  }
  // A service over one provider "a" that holds every picture until it is
  // released (drawing `steps` steps when given), and the job of `prompt`
  // already inside that provider.
  struct Holding {
    std::shared_ptr<testing::FakeProvider> p;
    std::shared_ptr<Service> svc;
    contract::ImageGenJob running;
  };
  Holding holdRunning(const std::string& prompt, std::optional<int> steps = std::nullopt) {
    auto p = std::make_shared<testing::FakeProvider>("a");
    p->SetHold(true);
    if (steps) p->SetSteps(*steps);
    auto svc = make({p});
    auto running = svc->Submit({.Prompt = prompt});
    p->WaitRunning();
    return {p, svc, running};
  }
  // Waits until job `id` reaches a final state.
  contract::ImageGenJob waitFinal(const std::string& id) {
    for (int i = 0; i < 2000; ++i) {
      auto j = svc_->Job(id);
      if (j && (j->State == "done" || j->State == "failed" || j->State == "cancelled")) return *j;
      std::this_thread::sleep_for(5ms);
    }
    ADD_FAILURE() << "job " << id << " never ended";
    return {};
  }

  std::string dir_;
  std::shared_ptr<Store> store_;
  testing::Tasks tasks_;
  std::shared_ptr<Service> svc_;
};

TEST(Normalize, Limits) {
  struct Case {
    std::string name;
    ImageGenRequest req;
    std::string refusal;
  };
  const std::string max(2000, 'a');
  const std::vector<Case> cases = {
      {"2000 characters", {.Prompt = max}, ""},
      {"2000 characters within white space", {.Prompt = "  \n" + max + " \t"}, ""},
      {"2000 code points of 2 bytes", {.Prompt = [] { std::string s; for (int i = 0; i < 2000; ++i) s += "é"; return s; }()}, ""},
      {"2001 characters", {.Prompt = max + "a"}, "the prompt is longer than 2000 characters"},
      {"empty", {.Prompt = " \t\n"}, "the prompt is empty"},
      {"negative of 2001 with trailing spaces", {.Prompt = "p", .NegativePrompt = std::string(1990, 'n') + std::string(11, ' ')},
       "the negative prompt is longer than 2000 characters"},
      {"sides 64 and 4096", {.Prompt = "p", .Width = 64, .Height = 4096}, ""},
      {"width 63", {.Prompt = "p", .Width = 63}, "a side of 63 is out of range (64 to 4096)"},
      {"height 4097", {.Prompt = "p", .Height = 4097}, "a side of 4097 is out of range (64 to 4096)"},
      {"width 0", {.Prompt = "p", .Width = 0}, "a side of 0 is out of range (64 to 4096)"},
      {"negative height", {.Prompt = "p", .Height = -5}, "a side of -5 is out of range (64 to 4096)"},
      {"both wrong: the width first", {.Prompt = "p", .Width = 10, .Height = 20}, "a side of 10 is out of range (64 to 4096)"},
  };
  for (const auto& c : cases) {
    Normalized n = Normalize(c.req);
    EXPECT_EQ(n.refusal.value_or(""), c.refusal) << c.name;
  }
}

TEST(Normalize, KeepsTheRequestWithEffectiveSizes) {
  Normalized n = Normalize({.Prompt = "  a fox ", .NegativePrompt = " blur ", .Seed = 5, .Cfg = 2.5, .Actor = "agent"});
  ASSERT_FALSE(n.refusal);
  EXPECT_EQ(n.view.Prompt, "a fox");
  EXPECT_EQ(n.view.Width, 1024);
  EXPECT_EQ(n.view.Height, 1024);
  EXPECT_EQ(n.view.NegativePrompt, " blur ") << "the view keeps what was sent";
  EXPECT_EQ(n.ask.NegativePrompt, "blur");
  EXPECT_EQ(n.ask.Seed, 5);
  EXPECT_EQ(n.ask.Cfg, 2.5);
  EXPECT_FALSE(n.ask.Tau) << "absent stays absent";
}

TEST_F(ServiceTest, TheNotesTitleIsMaskedBeforeThePromptIsCut) {
  // The title leaves the machine with the journal's mirror: a token in the
  // prompt that runs past the 80 characters kept shows none of its head.
  auto p = std::make_shared<testing::FakeProvider>("node-local/a");
  std::vector<std::string> titles;
  std::mutex notes_mu;
  auto svc = make({p}, [&](std::string_view t, std::string_view) {
    std::lock_guard lock(notes_mu);
    titles.emplace_back(t);
  });
  auto job = svc->Submit({.Prompt = std::string(70, 'x') + " ghp_abcdefghijklmnopqrstuvwxyz0123 fox", .Seed = 1});
  ASSERT_EQ(job.State, "queued");
  auto done = waitFinal(job.ID);
  ASSERT_EQ(done.State, "done") << (done.Error ? done.Error->Message : "");
  std::lock_guard lock(notes_mu);
  ASSERT_EQ(titles.size(), 1u);
  EXPECT_EQ(titles[0].find("ghp_"), std::string::npos) << titles[0];
  EXPECT_EQ(titles[0].rfind("Picture made: " + std::string(70, 'x') + " ", 0), 0u) << titles[0];
}

TEST_F(ServiceTest, MakesAPictureWithNumberedEventsAndAJournalNote) {
  auto p = std::make_shared<testing::FakeProvider>("node-local/a");
  p->SetSteps(3);
  std::vector<std::pair<std::string, std::string>> notes;
  std::mutex notes_mu;
  auto svc = make({p}, [&](std::string_view t, std::string_view b) {
    std::lock_guard lock(notes_mu);
    notes.emplace_back(t, b);
  });
  const std::string prompt(100, 'x');
  auto job = svc->Submit({.Prompt = prompt, .Seed = 42});
  ASSERT_EQ(job.State, "queued");
  EXPECT_EQ(job.ID.size(), 20u);
  EXPECT_EQ(job.ID.rfind("img-", 0), 0u);
  auto done = waitFinal(job.ID);
  ASSERT_EQ(done.State, "done") << (done.Error ? done.Error->Message : "");
  ASSERT_TRUE(done.Result);
  EXPECT_EQ(done.Result->ProviderID, "node-local/a");
  EXPECT_EQ(done.Result->ModelID, "fake-model");
  EXPECT_EQ(done.Result->Seed, 42);
  EXPECT_EQ(done.Result->AssetRef, Store::RefOf(testing::TinyPNG()));
  EXPECT_EQ(done.Scale, 3);
  EXPECT_EQ(done.Scales, 3);
  auto card = store_->Card(done.Result->AssetRef.substr(7));
  ASSERT_TRUE(card) << card.error().Message();
  EXPECT_EQ(card->Prompt, prompt);

  auto f = svc->Follow(job.ID);
  ASSERT_TRUE(f.Known);
  std::vector<std::string> kinds;
  for (size_t i = 0; i < f.Events.size(); ++i) {
    EXPECT_EQ(f.Events[i].Seq, static_cast<int64_t>(i + 1));
    kinds.push_back(f.Events[i].Kind);
  }
  EXPECT_EQ(kinds, (std::vector<std::string>{"queued", "started", "scale", "scale", "scale", "finished"}));
  EXPECT_EQ(f.Live->Recv(Context::Background()).first, RecvEnd::kClosed) << "a finished job's channel is closed";

  std::lock_guard lock(notes_mu);
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].first, "Picture made: " + std::string(80, 'x') + "...");
  EXPECT_EQ(notes[0].second.rfind("port image.generate@1, asked by person\nprompt: " + prompt + "\n", 0), 0u)
      << notes[0].second;
  EXPECT_NE(notes[0].second.find("provider node-local/a, model fake-model, 1024x1024, seed 42, "), std::string::npos);
  EXPECT_NE(notes[0].second.find("\nasset sha256:"), std::string::npos);
  EXPECT_EQ(tasks_.Names(), (std::vector<std::string>{"image-gen worker"}));
}

TEST_F(ServiceTest, RefusedRequestsAreFailedJobsInTheHistory) {
  auto svc = make({std::make_shared<testing::FakeProvider>("a")});
  auto job = svc->Submit({.Prompt = "   "});
  EXPECT_EQ(job.State, "failed");
  ASSERT_TRUE(job.Error);
  EXPECT_EQ(job.Error->Code, "bad_request");
  EXPECT_EQ(job.Error->Message, "the prompt is empty");
  auto f = svc->Follow(job.ID);
  ASSERT_EQ(f.Events.size(), 1u);
  EXPECT_EQ(f.Events[0].Seq, 1);
  EXPECT_EQ(f.Events[0].Kind, "failed");
  EXPECT_EQ(svc->Jobs().size(), 1u);
  EXPECT_TRUE(tasks_.Names().empty()) << "no worker for a refused job";
}

TEST_F(ServiceTest, NoReadyProviderNamesEveryReason) {
  auto a = std::make_shared<testing::FakeProvider>("node-local/a");
  a->SetUnready("no_gpu");
  auto b = std::make_shared<testing::FakeProvider>("node-local/b");
  b->SetUnready("");
  auto svc = make({a, b});
  auto job = svc->Submit({.Prompt = "p"});
  ASSERT_TRUE(job.Error);
  EXPECT_EQ(job.Error->Code, "no_provider");
  EXPECT_EQ(job.Error->Message, "no image provider is ready on this machine (node-local/a: no_gpu; node-local/b: not ready)");
  auto none = make({});
  EXPECT_EQ(none->Submit({.Prompt = "p"}).Error->Message, "no image provider is registered on this machine");
}

TEST_F(ServiceTest, SixteenWaitingFillTheQueueAndACancelMakesRoom) {
  auto [p, svc, running] = holdRunning("first");
  std::vector<std::string> waiting;
  for (int i = 0; i < 16; ++i) {
    auto j = svc->Submit({.Prompt = "p"});
    ASSERT_EQ(j.State, "queued") << i;
    waiting.push_back(j.ID);
  }
  EXPECT_EQ(svc->Status().Queued, 17);
  auto full = svc->Submit({.Prompt = "p"});
  EXPECT_EQ(full.State, "failed");
  ASSERT_TRUE(full.Error);
  EXPECT_EQ(full.Error->Code, "queue_full");
  EXPECT_EQ(full.Error->Message, "16 pictures already wait");
  auto cancelled = svc->Cancel(waiting[3]);
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(cancelled->State, "cancelled");
  EXPECT_EQ(cancelled->Error->Code, "cancelled");
  EXPECT_EQ(svc->Submit({.Prompt = "p"}).State, "queued");
  // The cancelled job is skipped: the provider sees 17 pictures in all.
  for (int i = 0; i < 17; ++i) p->Release();
  auto last = waitFinal(svc->Jobs().front().ID);
  EXPECT_EQ(last.State, "done");
  EXPECT_EQ(p->Asks().size(), 17u);
}

TEST_F(ServiceTest, CancelRunningQueuedAndDone) {
  auto [p, svc, running] = holdRunning("one");
  auto queued = svc->Submit({.Prompt = "two"});
  EXPECT_EQ(svc->Cancel(queued.ID)->State, "cancelled");
  auto stopped = svc->Cancel(running.ID);
  EXPECT_EQ(stopped->State, "cancelled");
  // The provider saw its context end; the job stays cancelled.
  auto later = waitFinal(running.ID);
  EXPECT_EQ(later.State, "cancelled");
  auto f = svc->Follow(running.ID);
  EXPECT_EQ(f.Events.back().Kind, "cancelled");
  EXPECT_EQ(f.Events.size(), 3u) << "queued, started, cancelled";
  EXPECT_EQ(p->Asks().size(), 1u) << "the queued job never reached the provider";

  p->SetHold(false);
  auto done = waitFinal(svc->Submit({.Prompt = "three"}).ID);
  ASSERT_EQ(done.State, "done");
  auto again = svc->Cancel(done.ID);
  EXPECT_EQ(again->State, "done");
  EXPECT_FALSE(again->Error);
  EXPECT_FALSE(svc->Cancel("img-nope"));
}

TEST_F(ServiceTest, ProviderFailures) {
  auto p = std::make_shared<testing::FakeProvider>("a");
  auto svc = make({p});
  struct Case {
    std::function<Result<Picture>(const Ask&)> answer;
    std::string code, message;
  };
  const std::vector<Case> cases = {
      {[](const Ask&) -> Result<Picture> { return Picture{}; }, "provider_failed", "the provider answered no picture"},
      {[](const Ask&) -> Result<Picture> { return Fail(AskError("this model makes 1024x1024 only")); }, "bad_request",
       "this model makes 1024x1024 only"},
      {[](const Ask&) -> Result<Picture> { return Failf("the image model stopped answering and was ended; try again"); },
       "provider_failed", "the image model stopped answering and was ended; try again"},
  };
  for (const auto& c : cases) {
    p->SetAnswer(c.answer);
    auto j = waitFinal(svc->Submit({.Prompt = "p"}).ID);
    EXPECT_EQ(j.State, "failed");
    ASSERT_TRUE(j.Error);
    EXPECT_EQ(j.Error->Code, c.code);
    EXPECT_EQ(j.Error->Message, c.message);
  }
}

TEST_F(ServiceTest, HistoryIsTrimmedToSixtyFourNewestFirst) {
  auto svc = make({std::make_shared<testing::FakeProvider>("a")});
  std::vector<std::string> ids;
  for (int i = 0; i < 70; ++i) ids.push_back(svc->Submit({.Prompt = ""}).ID);
  auto jobs = svc->Jobs();
  ASSERT_EQ(jobs.size(), 64u);
  EXPECT_EQ(jobs.front().ID, ids.back());
  EXPECT_EQ(jobs.back().ID, ids[6]);
  EXPECT_FALSE(svc->Job(ids[5]));
}

TEST_F(ServiceTest, FollowingARunningJobGetsLiveEventsThenTheEnd) {
  auto [p, svc, job] = holdRunning("p", 2);
  auto f = svc->Follow(job.ID);
  ASSERT_EQ(f.Events.size(), 2u);
  p->Release();
  std::vector<std::string> live;
  while (true) {
    auto [end, ev] = f.Live->Recv(Context::Background(), std::chrono::steady_clock::now() + 10s);
    if (end != RecvEnd::kValue) {
      EXPECT_EQ(end, RecvEnd::kClosed);
      break;
    }
    live.push_back(ev->Kind + ":" + std::to_string(ev->Seq));
  }
  EXPECT_EQ(live, (std::vector<std::string>{"scale:3", "scale:4", "finished:5"}));
  f.Stop();
  EXPECT_FALSE(svc->Follow("img-none").Known);
}

TEST_F(ServiceTest, PrepareAndCloseReachTheProviders) {
  auto a = std::make_shared<testing::FakeProvider>("a");
  auto b = std::make_shared<testing::FakeProvider>("b");
  auto svc = make({a, b});
  ASSERT_TRUE(svc->Prepare(Context::Background(), "b"));
  EXPECT_EQ(b->Prepared(), 1);
  auto none = svc->Prepare(Context::Background(), "zz");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "no provider \"zz\"");
  svc->Close();
  EXPECT_EQ(a->Closed(), 1);
  EXPECT_EQ(b->Closed(), 1);
  auto st = svc->Status();
  EXPECT_EQ(st.Port, "image.generate@1");
  EXPECT_TRUE(st.Available);
  EXPECT_EQ(st.Providers.size(), 2u);
}

// The worker: jobs in the order queued, one at a time, and an end once
// the line is closed.
TEST_F(ServiceTest, WorkerMakesJobsInOrderOneAtATime) {
  auto p = std::make_shared<testing::FakeProvider>("a");
  p->SetHold(true);
  auto svc = make({p});
  auto first = svc->Submit({.Prompt = "first"});
  auto second = svc->Submit({.Prompt = "second"});
  p->WaitRunning();
  std::this_thread::sleep_for(50ms);
  ASSERT_EQ(p->Asks().size(), 1u) << "the second waits until the first returned";
  EXPECT_EQ(svc->Job(second.ID)->State, "queued");
  p->Release();
  p->Release();
  EXPECT_EQ(waitFinal(second.ID).State, "done");
  auto asks = p->Asks();
  ASSERT_EQ(asks.size(), 2u);
  EXPECT_EQ(asks[0].Prompt, "first");
  EXPECT_EQ(asks[1].Prompt, "second");
  EXPECT_TRUE(svc->Job(first.ID)->FinishedAt);
}

TEST(Worker, EndsAtOnceWhenTheLineCloses) {
  auto svc = Service::New(std::make_shared<Store>("/nonexistent"), nullptr, {});
  Result<> ended = Failf("not yet");
  std::jthread worker([&] { ended = svc->Work(Context::Background()); });
  std::this_thread::sleep_for(20ms);
  svc->CloseLine();
  worker.join();
  EXPECT_TRUE(ended);
}

}  // namespace
}  // namespace qvl::features::image_gen
