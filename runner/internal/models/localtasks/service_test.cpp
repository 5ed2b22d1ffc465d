#include "runner/internal/models/localtasks/service.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "platform/base/files.hpp"
#include "platform/base/text.hpp"
#include "platform/proc/marked.hpp"
#include "platform/proc/proc.hpp"
#include "platform/testutil/corpus.hpp"
#include "platform/testutil/ended_process.hpp"
#include "platform/testutil/testutil.hpp"
#include "runner/internal/foundation/journal/kept.hpp"
#include "runner/internal/models/localai/classes.hpp"
#include "runner/internal/models/localcompute/localcompute.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace qvl::localtasks {
namespace {

using base::Json;

// A model whose replies are scripted per task text; a task named "hold"
// waits until released or cancelled.
struct Models {
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  std::map<std::string, std::vector<localai::ChatMessage>> scripts;
};

struct FakeChat : localai::Chat {
  std::shared_ptr<Models> m;
  Result<localai::ChatMessage> Ask(const Context& ctx, const localai::ChatRequest& req) override {
    const std::string task = req.Messages.size() > 1 ? req.Messages[1].Content : "";
    size_t n = 0;
    for (const auto& msg : req.Messages) n += msg.Role == "assistant" ? 1 : 0;
    std::unique_lock lock(m->mu);
    if (task == "hold") {
      while (!m->released && !ctx.Done()) m->cv.wait_for(lock, std::chrono::milliseconds(20));
      if (auto err = ctx.Err()) return Fail(Wrap(*err, "local model unreachable at http://x"));
    }
    auto it = m->scripts.find(task);
    if (it != m->scripts.end() && n < it->second.size()) return it->second[n];
    return localai::ChatMessage{.Role = "assistant", .Content = "finished", .ToolCalls = {}, .ToolName = ""};
  }
};

localai::ChatMessage calls(std::string name, Json args) {
  return {.Role = "assistant", .Content = "", .ToolCalls = {{.Name = std::move(name), .Arguments = std::move(args)}},
          .ToolName = ""};
}

struct ServiceFixture : ::testing::Test {
  testutil::TempDir dir{"localtasks-svc-"};
  std::shared_ptr<Models> models = std::make_shared<Models>();
  localcompute::Pool pool{4, 64};
  std::string endpoint = "http://127.0.0.1:1";
  std::string defaultModel = "coder:7b";
  std::shared_ptr<journal::testing::Kept> journal = std::make_shared<journal::testing::Kept>();
  std::atomic<int64_t> clock{1'800'000'000};
  std::unique_ptr<Service> svc;

  std::string work() const { return dir.sub("work"); }
  std::string runs() const { return dir.sub("runs"); }
  void SetUp() override {
    ASSERT_TRUE(base::MkdirAll(work(), 0755));
    ASSERT_TRUE(base::WriteFileAtomic(work() + "/a.txt", "one\n", 0644));
    make();
  }
  void make(std::shared_ptr<CommandEngine> engine = nullptr) {
    svc.reset();
    ModelSource src{.endpoint = [this](const Context&) {
                      return std::pair<std::string, std::string>{endpoint, endpoint.empty() ? "none" : "host"};
                    },
                    .defaultModel = [this](const Context&) { return defaultModel; }};
    auto m = models;
    svc = NewService(src, std::move(engine),
                     {.RunsDir = runs(),
                      .MaxSteps = 0,
                      .NewChat = [m](const std::string&) {
                        auto c = std::make_shared<FakeChat>();
                        c->m = m;
                        return c;
                      },
                      .Pool = &pool,
                      .Images = DefaultImages()});
    // Each reading of the clock is one second later, so every task has its
    // own creation time.
    svc->SetClock([this] { return base::Time::FromUnixNano(clock.fetch_add(1) * 1'000'000'000); });
  }
  Result<View> start(const std::string& task, std::string model = "") {
    return svc->Start(Context::Background(), {.Workspace = "w", .Dir = work(), .Task = task, .Model = std::move(model),
                                              .AllowNetwork = false, .Journal = journal, .Busy = nullptr});
  }
  View finished(const std::string& id) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    View v;
    while (std::chrono::steady_clock::now() < until) {
      auto got = svc->Get(id, 0);
      EXPECT_TRUE(got);
      if (!got) return v;
      v = *got;
      if (v.state != "running") return v;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "task never ended";
    return v;
  }
};

TEST_F(ServiceFixture, RefusesTasksItCannotRun) {
  EXPECT_EQ(start("  \n ").error().Message(), "task is required");
  EXPECT_TRUE(start(std::string(8000, 'x')).has_value());
  EXPECT_EQ(start(std::string(8001, 'x')).error().Message(), "task is longer than 8000 characters");
  // Characters, not bytes, count.
  std::string wide;
  for (int i = 0; i < 8000; ++i) wide += "\xC3\xA9";
  EXPECT_TRUE(start(wide).has_value());
  EXPECT_EQ(start("x", "-rf").error().Message().substr(0, 40), "no model chosen and none is downloaded; ");
  defaultModel = "";
  const std::string tag = localai::Classes().back().Light.Tag;
  EXPECT_EQ(start("x").error().Message(), "no model chosen and none is downloaded; run `ollama pull " + tag +
                                               "`, or ask `qvl machine models` what this machine can carry");
  endpoint = "";
  EXPECT_EQ(start("x", "m:1").error().Message(),
            "no local model server is running: start the local model container, or start Ollama on this machine");
}

TEST_F(ServiceFixture, FeedPagesDecisionsHoldAndConflictsWriteNothing) {
  models->scripts["edit"] = {calls("propose_edit", Json{{"path", "a.txt"}, {"old_text", "one"}, {"new_text", "two"}}),
                             calls("propose_file", Json{{"path", "same.txt"}, {"content", "s\n"}})};
  auto v = start("edit");
  ASSERT_TRUE(v) << v.error().Message();
  EXPECT_EQ(v->state, "running");
  const View done = finished(v->id);
  ASSERT_EQ(done.state, "done");
  EXPECT_EQ(done.summary, "finished");
  const int64_t n = static_cast<int64_t>(done.events.size());
  EXPECT_EQ(n, 6);  // two calls, two results, the answer, "done"
  EXPECT_EQ(svc->Get(v->id, n)->events.size(), 0u);
  EXPECT_EQ(svc->Get(v->id, n)->nextSeq, n + 1);
  EXPECT_EQ(svc->Get(v->id, -5)->events.size(), static_cast<size_t>(n));
  EXPECT_EQ(svc->Get(v->id, 4)->events[0].seq, 5);
  EXPECT_TRUE(Is(svc->Get("nope", 0).error(), ErrNoSuchTask));
  // Cancelling a finished task changes nothing.
  EXPECT_TRUE(svc->Cancel(v->id));
  EXPECT_EQ(svc->Get(v->id, 0)->state, "done");
  EXPECT_TRUE(Is(svc->Cancel("nope").error(), ErrNoSuchTask));

  // A proposed new file that the person created meanwhile is a conflict.
  ASSERT_TRUE(base::WriteFileAtomic(work() + "/same.txt", "s\n", 0644));
  std::vector<std::string> changed;
  auto c = svc->Apply(v->id, journal, &changed);
  ASSERT_FALSE(c);
  EXPECT_TRUE(Is(c.error(), ErrFilesChanged));
  EXPECT_EQ(changed, std::vector<std::string>{"same.txt"});
  EXPECT_EQ(base::ReadFile(work() + "/a.txt").value_or(""), "one\n");
  ASSERT_TRUE(base::Remove(work() + "/same.txt"));
  // Two decisions at once: exactly one wins, the other is told it was
  // already decided.
  std::vector<Result<std::vector<std::string>>> outcomes(4, Result<std::vector<std::string>>(Failf("unset")));
  {
    std::vector<std::jthread> racers;
    for (size_t i = 0; i < outcomes.size(); ++i) {
      racers.emplace_back([&, i] { outcomes[i] = svc->Apply(v->id, journal, nullptr); });
    }
  }
  int won = 0;
  for (const auto& o : outcomes) {
    if (o) {
      ++won;
      EXPECT_EQ(*o, (std::vector<std::string>{"a.txt", "same.txt"}));
    } else {
      EXPECT_TRUE(Is(o.error(), ErrDecided)) << o.error().Message();
    }
  }
  EXPECT_EQ(won, 1);
  EXPECT_EQ(base::ReadFile(work() + "/a.txt").value_or(""), "two\n");
  EXPECT_TRUE(Is(svc->Reject(v->id, journal).error(), ErrDecided));
  // A task that proposed nothing cannot be decided.
  auto plain = start("nothing");
  ASSERT_EQ(finished(plain->id).state, "done");
  EXPECT_TRUE(Is(svc->Reject(plain->id, journal).error(), ErrNoChanges));
}

// A proposal over a file in another encoding keeps its bytes while the
// runner holds it, but the saved record is JSON text: read back after a
// restart, its bytes would be written replaced, so it is refused.
TEST_F(ServiceFixture, AProposalTheRecordCouldNotHoldIsRefusedAfterARestart) {
  const std::string latin = "caf\xE9 \xFF\none\n";
  ASSERT_TRUE(base::WriteFileAtomic(work() + "/a.txt", latin, 0644));
  models->scripts["edit"] = {calls("propose_edit", Json{{"path", "a.txt"}, {"old_text", "one"}, {"new_text", "two"}})};
  auto held = start("edit");
  ASSERT_EQ(finished(held->id).state, "done");
  auto kept = start("edit");
  ASSERT_EQ(finished(kept->id).state, "done");
  // Without a restart the proposal is whole.
  auto applied = svc->Apply(kept->id, nullptr, nullptr);
  ASSERT_TRUE(applied) << applied.error().Message();
  EXPECT_EQ(base::ReadFile(work() + "/a.txt").value_or(""), "caf\xE9 \xFF\ntwo\n");
  ASSERT_TRUE(base::WriteFileAtomic(work() + "/a.txt", latin, 0644));
  make();
  std::vector<std::string> changed;
  auto reloaded = svc->Apply(held->id, nullptr, &changed);
  ASSERT_FALSE(reloaded) << "the file was written from the record's text";
  EXPECT_EQ(reloaded.error().Message(),
            "the saved proposal for a.txt could not keep the file's bytes (it is not UTF-8 text), nothing was "
            "written: run the task again");
  EXPECT_EQ(base::ReadFile(work() + "/a.txt").value_or(""), latin);
  EXPECT_TRUE(svc->Reject(held->id, journal));
}

TEST_F(ServiceFixture, AFileDeletedSinceTheProposalIsAConflict) {
  models->scripts["edit"] = {calls("propose_edit", Json{{"path", "a.txt"}, {"old_text", "one"}, {"new_text", "two"}})};
  auto v = start("edit");
  ASSERT_EQ(finished(v->id).state, "done");
  ASSERT_TRUE(base::Remove(work() + "/a.txt"));
  std::vector<std::string> changed;
  EXPECT_TRUE(Is(svc->Apply(v->id, nullptr, &changed).error(), ErrFilesChanged));
  EXPECT_EQ(changed, std::vector<std::string>{"a.txt"});
  EXPECT_FALSE(base::Exists(work() + "/a.txt"));
  // Still undecided: a rejection is taken.
  EXPECT_TRUE(svc->Reject(v->id, journal));
}

TEST_F(ServiceFixture, ANewFilesPlaceTakenSinceIsAConflictWhateverIsThere) {
  models->scripts["new"] = {calls("propose_file", Json{{"path", "big.bin"}, {"content", "proposed\n"}})};
  auto v = start("new");
  ASSERT_EQ(finished(v->id).state, "done");
  // The person put a file there meanwhile, one too large to be read.
  const std::string theirs(kMaxFileBytes + 1, 'p');
  ASSERT_TRUE(base::WriteFileAtomic(work() + "/big.bin", theirs, 0644));
  std::vector<std::string> changed;
  auto applied = svc->Apply(v->id, nullptr, &changed);
  ASSERT_FALSE(applied) << "the person's file was replaced";
  EXPECT_TRUE(Is(applied.error(), ErrFilesChanged)) << applied.error().Message();
  EXPECT_EQ(changed, std::vector<std::string>{"big.bin"});
  EXPECT_TRUE(base::ReadFile(work() + "/big.bin").value_or("") == theirs) << "the person's file changed";
  // Still undecided: a rejection is taken.
  EXPECT_TRUE(svc->Reject(v->id, journal));
}

TEST_F(ServiceFixture, CancelledAndFailedTasksKeepTheirProposals) {
  models->scripts["hold"] = {};
  auto held = start("hold");
  ASSERT_TRUE(held);
  EXPECT_TRUE(Is(svc->Apply(held->id, nullptr, nullptr).error(), ErrStillRunning));
  ASSERT_TRUE(svc->Cancel(held->id));
  const View c = finished(held->id);
  EXPECT_EQ(c.state, "cancelled");
  EXPECT_EQ(c.error, "");
  EXPECT_EQ(c.events.back().kind, "done");
  EXPECT_EQ(c.events.back().text, "cancelled");

  // Out of steps: failed, the error before "done", the proposal kept.
  std::vector<localai::ChatMessage> forever(16, calls("git_status", Json::object()));
  forever[0] = calls("propose_file", Json{{"path", "n.txt"}, {"content", "n\n"}});
  models->scripts["loop"] = forever;
  auto f = start("loop");
  const View failed = finished(f->id);
  EXPECT_EQ(failed.state, "failed");
  EXPECT_EQ(failed.error, "stopped after 16 steps without a final answer; the proposals so far are kept");
  ASSERT_GE(failed.events.size(), 2u);
  EXPECT_EQ(failed.events[failed.events.size() - 2].kind, "error");
  ASSERT_EQ(failed.changes.size(), 1u);
  EXPECT_TRUE(failed.changes[0].created);
  EXPECT_TRUE(svc->Apply(f->id, nullptr, nullptr));
  EXPECT_EQ(base::ReadFile(work() + "/n.txt").value_or(""), "n\n");
  // The journal: accepted, each tool, ended, decided; ids as the feed's.
  bool ended = false;
  for (const journal::Event& e : journal->Events()) {
    EXPECT_EQ(e.Source, "local-ai");
    EXPECT_EQ(e.Project, "w");
    ended = ended || (e.ID == "local-ai-" + f->id && base::Contains(e.Body, "\n\nerror: stopped after 16 steps"));
  }
  EXPECT_TRUE(ended);
}

TEST_F(ServiceFixture, RecordsArePrivateBoundedAndReloaded) {
  // A running task older than the fifty newest is never pruned.
  models->scripts["hold"] = {};
  auto held = start("hold");
  for (int i = 0; i < 51; ++i) ASSERT_EQ(finished(start("t" + std::to_string(i))->id).state, "done");
  EXPECT_TRUE(svc->Get(held->id, 0).has_value());
  auto list = svc->List();
  EXPECT_EQ(list.size(), 51u);  // 50 finished and the running one
  EXPECT_EQ(list.front().task, "t50");
  EXPECT_FALSE(base::Exists(runs() + "/" + list.back().id + ".json"));  // the running one is not written yet
  struct stat st {};
  ASSERT_EQ(::stat(runs().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((runs() + "/" + list.front().id + ".json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  size_t files = 0;
  for (const auto& e : base::ReadDir(runs()).value_or(std::vector<base::DirEntry>{})) files += e.name.ends_with(".json");
  EXPECT_EQ(files, 50u);
  {
    std::lock_guard lock(models->mu);
    models->released = true;
  }
  models->cv.notify_all();
  // Once it ends there are 51 finished: the oldest goes, and it is the
  // held one.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (svc->Get(held->id, 0).has_value() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(svc->Get(held->id, 0).has_value());
  EXPECT_EQ(svc->List().size(), 50u);

  // Reloading: a record left running reads as failed; temporaries, records
  // under ids that are not task ids and unreadable files are passed over.
  const std::string any = svc->List().front().id;
  auto text = base::ReadFile(runs() + "/" + any + ".json");
  ASSERT_TRUE(text);
  auto rec = ParseRecord(*text);
  ASSERT_TRUE(rec);
  rec->state = "running";
  rec->id = "zz1";
  ASSERT_TRUE(base::WriteFileAtomic(runs() + "/zz1.json", base::Marshal(ToJSON(*rec)), 0600));
  rec->id = "../zz2";
  ASSERT_TRUE(base::WriteFileAtomic(runs() + "/zz2.json", base::Marshal(ToJSON(*rec)), 0600));
  ASSERT_TRUE(base::WriteFileAtomic(runs() + "/zz3.json.tmp", *text, 0600));
  ASSERT_TRUE(base::WriteFileAtomic(runs() + "/zz4.json", "{not json", 0600));
  make();
  auto back = svc->Get("zz1", 0);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->state, "failed");
  EXPECT_EQ(back->error, kRestarted);
  EXPECT_EQ(svc->List().size(), 51u);
  EXPECT_FALSE(svc->Get("../zz2", 0).has_value());
}

// A container engine whose command containers stay listed until removed,
// as those of a runner that ended mid-command do.
struct LeftEngine : CommandEngine {
  std::mutex mu;
  std::vector<docker::LabeledContainer> listed;
  std::vector<std::string> removed;
  Result<bool> HasImage(const Context&, std::string_view) override { return true; }
  Result<> PullImage(const Context&, std::string_view) override { return Ok(); }
  Result<docker::RunResult> RunOnce(const Context&, const docker::RunSpec& spec) override {
    std::lock_guard lock(mu);
    listed.push_back({.ID = spec.Name, .Name = spec.Name, .Image = spec.Image, .State = "running", .Labels = spec.Labels});
    return docker::RunResult{.ExitCode = 0, .Output = "ok\n"};
  }
  Result<std::vector<docker::LabeledContainer>> Labeled(const Context&, std::string_view label) override {
    std::lock_guard lock(mu);
    std::vector<docker::LabeledContainer> out;
    for (const auto& c : listed) {
      if (c.Labels.contains(std::string(label))) out.push_back(c);
    }
    return out;
  }
  Result<> Remove(const Context&, std::string_view id) override {
    std::lock_guard lock(mu);
    removed.emplace_back(id);
    std::erase_if(listed, [&](const docker::LabeledContainer& c) { return c.ID == id; });
    return Ok();
  }
};

// Several runners may share one home, and so one runs folder: a service
// ends what no live runner holds (one that ended, an older build's that
// names none, one of an earlier boot or whose id a later process took) and
// leaves the containers of another runner that still runs.
TEST_F(ServiceFixture, CommandContainersAnEarlierServiceLeftAreEndedByTheNext) {
  auto runner = proc::Start(Context::Background(), proc::Command{.argv = {"sleep", "60"}}, proc::StartOptions{});
  ASSERT_TRUE(runner);
  auto live = proc::MarkProcess(runner->Pid());
  ASSERT_TRUE(live);
  const std::optional<proc::ProcessMark> ended = testutil::MarkOfAnEndedProcess();
  ASSERT_TRUE(ended);
  proc::ProcessMark reused = *live;
  reused.start_ticks += 1;
  proc::ProcessMark earlier_boot = *live;
  earlier_boot.boot_id = "00000000-0000-0000-0000-000000000000";
  struct Left {
    std::string id;
    std::optional<std::string> owner;  // none: no owner label
    bool kept;
  };
  const std::vector<Left> left_by_others = {
      {"live-runner", proc::FormatMark(*live), true},
      {"ended-runner", proc::FormatMark(*ended), false},
      {"reused-id", proc::FormatMark(reused), false},
      {"earlier-boot", proc::FormatMark(earlier_boot), false},
      {"older-build", std::nullopt, false},
      {"garbled-owner", "not a record", false},
  };
  auto engine = std::make_shared<LeftEngine>();
  // Another runs folder's container, and one of ours without any mark.
  engine->listed.push_back({.ID = "elsewhere", .Labels = {{std::string(kRunsLabel), dir.sub("other-runs")}}});
  engine->listed.push_back({.ID = "unmarked", .Labels = {{std::string(kRunsLabel), runs()}}});
  std::vector<std::string> first_removed{"unmarked"};
  for (const Left& l : left_by_others) {
    docker::LabeledContainer c{.ID = l.id,
                               .Labels = {{std::string(kRunsLabel), runs()}, {std::string(kServiceLabel), "another"}}};
    if (l.owner) c.Labels[std::string(kOwnerLabel)] = *l.owner;
    engine->listed.push_back(std::move(c));
    if (!l.kept) first_removed.push_back(l.id);
  }
  models->scripts["check"] = {calls("run_command", Json{{"command", "go test ./..."}})};
  make(engine);
  auto v = start("check");
  ASSERT_TRUE(v);
  ASSERT_EQ(finished(v->id).state, "done");
  svc.reset();  // its sweep is done once the service has closed
  auto self = proc::MarkProcess(::getpid());
  ASSERT_TRUE(self);
  std::string left;
  {
    std::lock_guard lock(engine->mu);
    ASSERT_FALSE(engine->listed.empty());
    const docker::LabeledContainer& ran = engine->listed.back();
    EXPECT_EQ(ran.Labels.at(std::string(kRunsLabel)), runs());
    EXPECT_EQ(ran.Labels.at(std::string(kServiceLabel)).size(), 32u);
    EXPECT_EQ(ran.Labels.at(std::string(kOwnerLabel)), proc::FormatMark(*self));
    left = ran.ID;
    // The first service ended what no live runner holds and nothing of its
    // own or of the live runner.
    EXPECT_EQ(engine->removed, first_removed);
  }
  // The runner ended while that container still ran; the next one (here
  // in the same process, as after an exec) ends it.
  make(engine);
  svc.reset();
  {
    std::lock_guard lock(engine->mu);
    first_removed.push_back(left);
    EXPECT_EQ(engine->removed, first_removed);
    ASSERT_EQ(engine->listed.size(), 2u);
    EXPECT_EQ(engine->listed[0].ID, "elsewhere");
    EXPECT_EQ(engine->listed[1].ID, "live-runner");
  }
  // Once the other runner has ended, its container is a leftover too.
  ASSERT_TRUE(runner->Kill());
  (void)runner->Wait();
  make(engine);
  svc.reset();
  std::lock_guard lock(engine->mu);
  first_removed.push_back("live-runner");
  EXPECT_EQ(engine->removed, first_removed);
  ASSERT_EQ(engine->listed.size(), 1u);
  EXPECT_EQ(engine->listed[0].ID, "elsewhere");
}

TEST(Records, RoundTripAndRefuseBadIds) {
  localtasks::Run r{.id = "abc123", .workspace = "w", .workspacePath = "/w", .task = "t", .model = "m", .endpoint = "http://e",
        .endpointKind = "host", .allowNetwork = true, .state = "done", .summary = "", .error = "",
        .events = {Event{.seq = 1, .at = "2026-12-19T10:00:00Z", .kind = "tool_call", .step = 1, .tool = "read_file",
                         .args = Json{{"path", "a"}}, .text = "", .ok = false, .durationMs = 0}},
        .files = {}, .diff = "", .decision = "", .decidedAt = "", .createdAt = "2026-12-19T10:00:00Z",
        .updatedAt = "2026-12-19T10:00:01Z"};
  const std::string wire = base::Marshal(ToJSON(r));
  EXPECT_EQ(wire,
            R"({"id":"abc123","workspace":"w","workspacePath":"/w","task":"t","model":"m","endpoint":"http://e",)"
            R"("endpointKind":"host","allowNetwork":true,"state":"done","events":[{"seq":1,"at":"2026-12-19T10:00:00Z",)"
            R"("kind":"tool_call","step":1,"tool":"read_file","args":{"path":"a"}}],)"
            R"("createdAt":"2026-12-19T10:00:00Z","updatedAt":"2026-12-19T10:00:01Z"})");
  auto back = ParseRecord(wire);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(base::Marshal(ToJSON(*back)), wire);
  for (std::string id : {"", "ABC", "a-b", "../x", "a/b", "123456789012345678901"}) {
    localtasks::Run bad = r;
    bad.id = id;
    EXPECT_FALSE(ParseRecord(base::Marshal(ToJSON(bad)))) << id;
  }
  EXPECT_FALSE(ParseRecord("[1,2]"));
  EXPECT_EQ(Fold("  a \n\t b  ", 80), "a b");
  EXPECT_EQ(Fold("abcdef", 3), "abc...");
}

// Several large proposals can make a record larger than what is read back
// at the next start; saved, it would read as broken there. The save refuses
// it, and the record saved before stays readable.
TEST(Records, ASaveThatWouldNotReadBackIsRefused) {
  testutil::TempDir dir("localtasks-big-");
  localtasks::Run r{.id = "big1", .workspace = "w", .workspacePath = "/w", .task = "t", .model = "m",
                    .endpoint = "http://e", .endpointKind = "host", .allowNetwork = false, .state = "done",
                    .summary = "", .error = "", .events = {},
                    .files = {ProposedFile{
                        .path = "a.txt", .existed = false, .origHash = "", .original = "", .content = ""}},
                    .diff = "", .decision = "", .decidedAt = "", .createdAt = "2026-12-19T10:00:00Z",
                    .updatedAt = "2026-12-19T10:00:01Z"};
  const size_t around = base::Marshal(ToJSON(r)).size();  // the record without the content
  const std::string path = dir.sub("big1.json");
  const auto saved = [&]() -> size_t {
    auto text = base::ReadFileLimit(path, kMaxRecordBytes);
    if (!text) return 0;
    auto back = ParseRecord(*text);
    return back && back->files.size() == 1 ? back->files[0].content.size() : 0;
  };
  // A record of exactly the bound is saved and reads back.
  r.files[0].content.assign(kMaxRecordBytes - around, 'x');
  ASSERT_TRUE(SaveRecord(dir.path(), r));
  EXPECT_EQ(saved(), kMaxRecordBytes - around);
  // One byte more is refused, and the record there stays as it was.
  r.files[0].content.push_back('x');
  r.decision = "rejected";
  auto big = SaveRecord(dir.path(), r);
  ASSERT_FALSE(big);
  EXPECT_TRUE(Is(big.error(), ErrTooLarge));
  const size_t want = kMaxRecordBytes + 1 + std::string_view(R"(,"decision":"rejected")").size();
  EXPECT_EQ(big.error().Message(),
            fmt::format("the record of task big1 would take {} bytes, past the {} a task record may hold: it is not saved",
                        want, kMaxRecordBytes));
  EXPECT_EQ(saved(), kMaxRecordBytes - around);
}

TEST(LocaltasksFuzz, CorpusReplays) {
  testutil::ExpectCorpusReplays("/fuzz/corpus/localtasks", LLVMFuzzerTestOneInput);
}

}  // namespace
}  // namespace qvl::localtasks
