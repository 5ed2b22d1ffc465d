/*
 * Exercises the run registry through its public methods: ids, checkpoints, restore, notifications,
 * cancel and the memory budgets of event lines. The restart tests write runs through one Registry,
 * let it go out of scope and restore a second one from the same temporary folder, so only what
 * reached the disk can come back. A restore has to precede the first add, which is why it directly
 * follows the construction of a registry that uses a history. Registries that skip it have no
 * folder and work in memory alone.
 */
#include "runner/internal/workspaces/workspace/registry.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <functional>

#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/base/text.hpp"
#include "platform/testutil/corpus.hpp"
#include "platform/testutil/testutil.hpp"

// The fuzz target with the C signature libFuzzer expects; the replay test below hands it over as a
// function, so the corpus also runs in an ordinary test run.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace qvl::workspace {
namespace {

using namespace std::chrono_literals;

// The "worktree" isolation is what makes the registry keep a run in the history. The instruction
// holds `<`, `>` and `&` so that the checkpoint test can look for their escaped forms.
workspace::Run archived(std::string repo = "proj") {
  workspace::Run r;
  r.RepoID = std::move(repo);
  r.Isolation = "worktree";
  r.Driver = "claude-cli";
  r.Scope.Instruction = "fix the <bug> & more";
  return r;
}

// The same run with the isolation that is never written to disk, for tests of what stays in
// memory.
workspace::Run inplace() {
  workspace::Run r = archived();
  r.Isolation = "inplace";
  return r;
}

// The id of a run the registry must accept.
std::string mustAdd(Registry& reg, workspace::Run run) {
  // The check is an EXPECT because gtest's ASSERT macros return without a value and don't compile
  // in a function that returns a string. After a refusal the caller goes on with the id "none".
  auto r = reg.add(std::move(run));
  EXPECT_TRUE(r) << r.error().Message();
  return r ? r->ID : std::string("none");
}

// The id of an archived run added to a registry over the history folder
// `dir`; `write` changes the run before that registry goes.
std::string savedRun(const std::string& dir, const std::function<void(Registry&, const std::string&)>& write) {
  // Local on purpose: it is destroyed on return, so a caller that restores `dir` sees only what
  // was persisted.
  Registry reg;
  EXPECT_TRUE(reg.restoreHistory(dir));
  const std::string id = mustAdd(reg, archived());
  write(reg, id);
  return id;
}

TEST(Registry, CountedIdsWithoutHistory) {
  Registry reg;
  for (int i = 1; i <= 3; ++i) {
    auto r = reg.add(archived());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->ID, "run-" + std::to_string(i));
    EXPECT_EQ(r->Status, "queued");
    EXPECT_EQ(r->CreatedAt, r->UpdatedAt);
  }
  // A run counts as active from its acceptance on, since "queued" counts as well as "running".
  EXPECT_EQ(reg.active(), 3);
  EXPECT_FALSE(reg.get("run-9"));
}

TEST(Registry, HistoryRunsGetRandomIdsAndPrivateFiles) {
  testutil::TempDir tmp("registry");
  const std::string dir = tmp.sub(".fleet-runs");
  Registry reg;
  ASSERT_TRUE(reg.restoreHistory(dir));  // missing folder: fine
  auto a = reg.add(archived());
  auto b = reg.add(archived());
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->ID, b->ID);
  // Four characters for `run-`, then 26 from the base32 alphabet A-Z and 2-7 that the loop below
  // checks.
  ASSERT_EQ(a->ID.size(), 4u + 26u);
  for (char c : a->ID.substr(4)) EXPECT_TRUE((c >= 'A' && c <= 'Z') || (c >= '2' && c <= '7')) << a->ID;
  // Owner-only modes: 0700 for the folder, 0600 for the checkpoint.
  EXPECT_EQ(testutil::ModeOf(dir), 0700u);
  EXPECT_EQ(testutil::ModeOf(base::Join(dir, a->ID + ".json")), 0600u);
  // An in-place run is never written.
  workspace::Run inplace = archived();
  inplace.Isolation = "inplace";
  // Accepted and given an id like the others; only the file is absent.
  auto c = reg.add(inplace);
  ASSERT_TRUE(c);
  EXPECT_FALSE(base::Exists(base::Join(dir, c->ID + ".json")));
}

TEST(Registry, CheckpointRoundTripsByteForByte) {
  testutil::TempDir tmp("registry");
  const std::string dir = tmp.sub(".fleet-runs");
  Registry reg;
  ASSERT_TRUE(reg.restoreHistory(dir));
  workspace::Run r = archived();
  r.AccountID = "acct";
  r.Node = RunNode{.ParentRunID = "run-P", .Depth = 1};
  r.Scope.Paths = {"a/b.go"};
  auto added = reg.add(r);
  ASSERT_TRUE(added);
  reg.setMeta(added->ID, "qx/run/x", "/w/x");
  reg.setChanges(added->ID, {.Files = 2, .Added = 10, .Deleted = 0});
  reg.setSandbox(added->ID, "unavailable", {"bwrap"}, "no bwrap");
  // The output count is unset while the cached count is zero, so the round trip covers both an
  // absent value and a real 0.
  reg.setUsage(added->ID, "claude-cli", "sonnet", 12, std::nullopt, 0, 1500, "stream");
  reg.setResult(added->ID, base::Json{{"status", "succeeded"}, {"logs", "noise"}, {"output", "done"}});
  reg.markDriverExited(added->ID);

  // The setters persist as they go, so by now the file holds the state after markDriverExited.
  auto data = base::ReadFile(base::Join(dir, added->ID + ".json"));
  ASSERT_TRUE(data);
  EXPECT_EQ(data->back(), '}');  // compact, no final line feed
  auto v = base::Unmarshal(*data);
  ASSERT_TRUE(v);
  workspace::Run back;
  ASSERT_TRUE(FromJSON(*v, back));
  // Comparing bytes rather than chosen fields means that a written value lost or altered in
  // decoding shows up as a difference.
  EXPECT_EQ(encodeCheckpoint(back), *data);
  EXPECT_FALSE(back.Result.contains("logs"));
  EXPECT_EQ(back.Result["output"], "done");
  EXPECT_NE(data->find("\\u003cbug\\u003e \\u0026"), std::string::npos) << *data;
  // reviewInterruption compares this time exactly, so a checkpoint that rounded it would make a
  // review after a restart fail.
  EXPECT_EQ(back.UpdatedAt, reg.get(added->ID)->UpdatedAt);  // nanoseconds survive
}

TEST(Registry, RestartMarksCutOffRunsAndRestoresEvents) {
  testutil::TempDir tmp("registry");
  const std::string dir = tmp.sub(".fleet-runs");
  std::string running, done, cancelled, exited, inplace;
  {
    Registry reg;
    ASSERT_TRUE(reg.restoreHistory(dir));
    running = mustAdd(reg, archived());
    // The status matters: a run still "queued" at the restart would come back "cancelled" as never
    // started, not as interrupted.
    reg.setStatus(running, "running", "");
    reg.appendEvent(running, "{\"type\":\"system\"}");
    // The events file holds one JSON string per line. Written raw, the line feed in this event
    // would split it in two, and the quotes would end the string early.
    reg.appendEvent(running, "line \"two\"\n<&>");
    done = mustAdd(reg, archived());
    reg.setStatus(done, "succeeded", "");
    cancelled = mustAdd(reg, archived());
    // Cancelled, but its driver never reported its return, so the restart still has to mark it
    // interrupted.
    reg.setStatus(cancelled, "cancelled", "cancelled by user");
    exited = mustAdd(reg, archived());
    reg.setStatus(exited, "cancelled", "cancelled by user");
    // The only difference from the run before: with the driver's return recorded, nothing was cut
    // off.
    reg.markDriverExited(exited);
    workspace::Run ip = archived();
    ip.Isolation = "inplace";
    inplace = mustAdd(reg, ip);
    reg.appendEvent(inplace, "gone");
  }
  Registry reg;
  ASSERT_TRUE(reg.restoreHistory(dir));
  auto r = reg.get(running);
  ASSERT_TRUE(r);
  // A cut-off run becomes "failed" with the restart message, whereas the cancelled run below keeps
  // its status and error and only gains the interrupted mark.
  EXPECT_EQ(r->Status, "failed");
  EXPECT_TRUE(r->Interrupted);
  EXPECT_EQ(r->Error, kRestartedMessage);
  EXPECT_EQ(reg.events(running), (std::vector<std::string>{"{\"type\":\"system\"}", "line \"two\"\n<&>"}));
  auto d = reg.get(done);
  EXPECT_EQ(d->Status, "succeeded");
  EXPECT_FALSE(d->Interrupted);
  auto c = reg.get(cancelled);
  EXPECT_EQ(c->Status, "cancelled");
  EXPECT_EQ(c->Error, "cancelled by user");
  EXPECT_TRUE(c->Interrupted);
  EXPECT_FALSE(reg.get(exited)->Interrupted);
  EXPECT_FALSE(reg.get(inplace));
  EXPECT_TRUE(reg.events(inplace).empty());
  // A restore comes once, before any run.
  auto again = reg.restoreHistory(dir);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), kHistoryLateMessage);

  // The review: one nanosecond off is refused; the exact value is taken.
  const base::Time seen = r->UpdatedAt;
  // The time works as a version of the run: a person may only review the state they saw, so even 1
  // ns of difference counts as a change.
  auto off = reg.reviewInterruption(running, seen.Add(1ns));
  ASSERT_FALSE(off);
  EXPECT_EQ(off.error().Message(), kReviewChangedMessage);
  EXPECT_TRUE(Is(off.error(), ErrBadInput));
  ASSERT_TRUE(reg.reviewInterruption(running, seen));
  auto reviewed = reg.get(running);
  ASSERT_TRUE(reviewed->InterruptionReviewedAt);
  // Both fields carry the same instant, since the review is itself a change of the run.
  EXPECT_EQ(*reviewed->InterruptionReviewedAt, reviewed->UpdatedAt);
  EXPECT_FALSE(reg.reviewInterruption(done, d->UpdatedAt));  // never interrupted
}

TEST(Registry, ForeignCheckpointBreaksArchivedWorkOnly) {
  testutil::TempDir tmp("registry");
  const std::string dir = tmp.sub(".fleet-runs");
  ASSERT_TRUE(base::MkdirAll(dir, 0700));
  // The id inside the file, run-TWO, contradicts the file name, run-ONE, which makes the
  // checkpoint invalid.
  ASSERT_TRUE(base::WriteFileAtomic(base::Join(dir, "run-ONE.json"),
                                    R"({"id":"run-TWO","isolation":"worktree","status":"queued"})", 0600));
  ASSERT_TRUE(base::WriteFileAtomic(base::Join(dir, ".run-ONE.123.tmp"), "{", 0600));  // a crash's leftover
  Registry reg;
  auto r = reg.restoreHistory(dir);
  ASSERT_FALSE(r);
  // The error names the checkpoint, not the temporary file, whose lone `{` would not decode
  // either; leftovers of that kind are passed over.
  EXPECT_EQ(r.error().Message(), "fleet history run-ONE.json: invalid history checkpoint");
  auto refused = reg.add(archived());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), r.error().Message());
  EXPECT_TRUE(reg.list().empty());
  workspace::Run ip = archived();
  ip.Isolation = "inplace";
  auto ok = reg.add(ip);
  ASSERT_TRUE(ok);
  // The history is still broken here, but its error is filled in for archived runs only.
  EXPECT_TRUE(reg.get(ok->ID)->HistoryError.empty());
}

TEST(Registry, LinkInPlaceOfEventsFailsTheNextSaveAndKeepsTheOldRecord) {
  testutil::TempDir tmp("registry");
  const std::string dir = tmp.sub(".fleet-runs");
  Registry reg;
  ASSERT_TRUE(reg.restoreHistory(dir));
  const std::string id = mustAdd(reg, archived());
  const std::string checkpoint = base::Join(dir, id + ".json");
  auto before = base::ReadFile(checkpoint);
  ASSERT_TRUE(before);
  // Placed after the add, whose own save must succeed to leave an old record. No event was
  // appended yet, so the name is still free for the link.
  ASSERT_EQ(::symlink(tmp.sub("elsewhere").c_str(), base::Join(dir, id + ".jsonl").c_str()), 0);
  // setStatus returns nothing, so the failed save can only be seen through historyError and the
  // run's HistoryError.
  reg.setStatus(id, "running", "");
  auto err = reg.historyError();
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Message(), "not a regular history file");
  EXPECT_EQ(*base::ReadFile(checkpoint), *before);
  EXPECT_EQ(reg.get(id)->HistoryError, "not a regular history file");
  // Nothing more is written, and no temporary was left.
  auto entries = base::ReadDir(dir);
  ASSERT_TRUE(entries);
  // The two entries are the checkpoint and the link.
  EXPECT_EQ(entries->size(), 2u);
}

TEST(Registry, CancelledIsFinalAndStillWakes) {
  Registry reg;
  const std::string id = mustAdd(reg, archived());
  auto [q, unsubscribe] = reg.subscribe(id);
  reg.setStatus(id, "cancelled", "cancelled by user");
  // Waiting also takes the notification; without that, the Pending check below could be satisfied
  // by the first change instead of the second.
  EXPECT_TRUE(q->Wait(Context::Background(), 1s));
  reg.setStatus(id, "succeeded", "");
  EXPECT_TRUE(q->Pending());
  EXPECT_EQ(reg.get(id)->Status, "cancelled");
  EXPECT_EQ(reg.get(id)->Error, "cancelled by user");
  unsubscribe();
}

TEST(Registry, OneNotificationForManyLinesAndUnsubscribeOnce) {
  Registry reg;
  const std::string id = mustAdd(reg, archived());
  auto [q, unsubscribe] = reg.subscribe(id);
  auto [other, unsubscribe_other] = reg.subscribe(id);
  for (int i = 0; i < 100; ++i) reg.appendEvent(id, std::to_string(i));
  // A zero timeout only asks whether something is pending. The hundred appends left a single
  // notification, so the first call takes it and the second finds none.
  EXPECT_TRUE(q->Wait(Context::Background(), 0ms));
  EXPECT_FALSE(q->Wait(Context::Background(), 0ms));
  EXPECT_EQ(reg.events(id).size(), 100u);
  EXPECT_EQ(reg.eventsFrom(id, 98), (std::vector<std::string>{"98", "99"}));
  unsubscribe();
  unsubscribe();
  EXPECT_TRUE(q->Closed());
  EXPECT_FALSE(other->Closed());  // the other follower is untouched
  reg.appendEvent(id, "more");
  EXPECT_TRUE(other->Pending());
  unsubscribe_other();
}

TEST(Registry, CancelIsCalledOutsideTheLock) {
  Registry reg;
  const std::string id = mustAdd(reg, archived());
  EXPECT_FALSE(reg.invokeCancel(id));
  // The cancel function takes the registry's lock itself.
  reg.setCancel(id, [&] { reg.setStatus(id, "cancelled", "cancelled by user"); });
  // The registry's mutex is not recursive, so calling the function with the lock held would make
  // its setStatus block on the same thread.
  EXPECT_TRUE(reg.invokeCancel(id));
  EXPECT_EQ(reg.get(id)->Status, "cancelled");
}

TEST(Registry, EventsThatStopDecodingServeWhatCameBefore) {
  testutil::TempDir tmp("registry");
  const std::string dir = tmp.sub(".fleet-runs");
  const std::string id = savedRun(dir, [](Registry& reg, const std::string& id) {
    reg.setStatus(id, "succeeded", "");
    reg.appendEvent(id, "one");
  });
  // A string literal without its closing quote, as a write cut short would leave it.
  ASSERT_TRUE(base::AppendLine(base::Join(dir, id + ".jsonl"), "\"two", 0600));
  Registry reg;
  // The restore succeeds because it loads checkpoints; the events file is read at the first call
  // of events, so the error can only be asked for after that.
  ASSERT_TRUE(reg.restoreHistory(dir));
  EXPECT_EQ(reg.events(id), std::vector<std::string>{"one"});
  auto err = reg.historyError();
  ASSERT_TRUE(err);
  EXPECT_TRUE(err->Message().starts_with("read saved run output: ")) << err->Message();
}

// Every input of the fuzz corpus (the seeds and every input that ever
// broke the target) still passes.
TEST(Fuzz, CorpusReplays) { testutil::ExpectCorpusReplays("/fuzz/corpus/run_record", LLVMFuzzerTestOneInput); }


TEST(Registry, ARunKeepsItsNewestLinesWithinItsBudgetAndSaysWhatWentFirst) {
  Registry reg;
  const std::string id = mustAdd(reg, inplace());
  const std::string mib(size_t{1} << 20, 'x');
  // Each line is 1 MiB plus its number. Sixteen lines with two digits already pass 16 MiB, so at
  // most fifteen can stay.
  for (int i = 0; i < 40; ++i) reg.appendEvent(id, std::to_string(i) + mib);
  const std::vector<std::string> kept = reg.events(id);
  size_t bytes = 0;
  for (const auto& l : kept) bytes += l.size();
  EXPECT_LE(bytes, kRunEventBudget);
  // The lower bound catches trimming that goes too far: fourteen lines still satisfy it, thirteen
  // don't.
  EXPECT_GE(bytes, kRunEventBudget - (size_t{2} << 20));
  EXPECT_TRUE(kept.back().starts_with("39x"));
  // With fifteen lines kept, for example, 25 were dropped and the first one kept is number 25.
  const size_t dropped = 40 - kept.size();
  // Positions count every line: a page from the start begins with the
  // marker, a page past the dropped ones has none, and `next` is 40.
  EventPage all = reg.eventPage(id, 0);
  EXPECT_EQ(all.next, 40u);
  ASSERT_EQ(all.lines.size(), kept.size() + 1);
  auto marker = base::Unmarshal(all.lines.front());
  ASSERT_TRUE(marker);
  EXPECT_EQ((*marker)["type"], "output_dropped");
  EXPECT_EQ((*marker)["lines"], static_cast<int64_t>(dropped));
  EXPECT_EQ(all.lines[1], kept.front());
  EventPage tail = reg.eventPage(id, 38);
  ASSERT_EQ(tail.lines.size(), 2u);
  EXPECT_TRUE(tail.lines[0].starts_with("38x"));
  EXPECT_TRUE(reg.eventPage(id, 40).lines.empty());
  // One line larger than the budget still keeps the newest line whole.
  reg.appendEvent(id, std::string(kRunEventBudget + 10, 'y'));
  // The older lines all had to go, yet the position still moves on from 40 to 41.
  ASSERT_EQ(reg.events(id).size(), 1u);
  EXPECT_EQ(reg.eventPage(id, 0).next, 41u);
}

TEST(Registry, TheFleetKeepsItsBudgetByTrimmingTheLargestRun) {
  Registry reg;
  const std::string line(size_t{1} << 20, 'z');
  std::vector<std::string> ids;
  for (int r = 0; r < 12; ++r) {
    ids.push_back(mustAdd(reg, inplace()));
    // Fifteen lines of 1 MiB stay under a run's own 16 MiB, so only the shared budget can trim
    // here: 12 runs with 15 MiB make 180 MiB against 128 MiB.
    for (int i = 0; i < 15; ++i) reg.appendEvent(ids.back(), line);
  }
  EXPECT_LE(reg.eventBytes(), kFleetEventBudget);
  EXPECT_GE(reg.eventBytes(), kFleetEventBudget - (size_t{2} << 20));
  // Every run still has its newest lines.
  for (const auto& id : ids) EXPECT_GE(reg.events(id).size(), 1u) << id;
}

TEST(Registry, ARestoredRunReadsOnlyTheTailOfALongSavedOutput) {
  testutil::TempDir tmp("reg-tail");
  const std::string dir = tmp.sub(".fleet-runs");
  const std::string id = savedRun(dir, [](Registry& reg, const std::string& id) {
    const std::string chunk(size_t{256} << 10, 'q');
    for (int i = 0; i < 100; ++i) reg.appendEvent(id, std::to_string(i) + chunk);  // 25 MiB
  });
  RunEventsTail tail = readRunEventsTail(dir, id, size_t{1} << 20);
  EXPECT_FALSE(tail.err);
  // Each line is 256 KiB plus its number, so four lines with two digits exceed 1 MiB by 8 bytes.
  // Three fit, and the other 97 are counted as dropped.
  ASSERT_EQ(tail.lines.size(), 3u);
  EXPECT_TRUE(tail.lines.back().starts_with("99q"));
  EXPECT_EQ(tail.dropped, 97u);

  Registry back;
  ASSERT_TRUE(back.restoreHistory(dir));
  EventPage page = back.eventPage(id, 0);
  // The position includes the lines left on disk, so a follower's position from before the restart
  // stays valid.
  EXPECT_EQ(page.next, 100u);
  EXPECT_LE(back.eventBytes(), kRunEventBudget);
  ASSERT_GE(page.lines.size(), 2u);
  EXPECT_TRUE(base::Contains(page.lines.front(), "output_dropped"));
  EXPECT_TRUE(page.lines.back().starts_with("99q"));
  // Leaving out older lines for the budget is no fault of the history.
  EXPECT_FALSE(back.historyError());
}

}  // namespace
}  // namespace qvl::workspace
