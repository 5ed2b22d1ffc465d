// The focus timer through the built runner: its routes over focus.json in a
// temporary home.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/testutil/testutil.hpp"
#include "tests/e2e_support.hpp"

namespace qvl {
namespace {

using base::Json;

// Members are built in declaration order and destroyed in reverse, so home exists before runner
// and file take its path, and outlives the runner that works in it. Moving home below either would
// hand them a path from an unbuilt object.
struct Focus {
  testutil::TempDir home{"focus-e2e"};
  e2e::RunnerProcess runner{e2e::RunnerOptions{.home = home.path(), .token = "t"}};
  std::string file = home.path() + "/.quorvel/focus.json";

  // Sends one request and requires the body to parse as JSON whatever the status, so error replies
  // are held to the same form as successes. A body that does not parse fails the test without
  // ending it, and the path and raw text are printed.
  e2e::JsonReply Do(const std::string& method, const std::string& path, const std::string& body = "") {
    auto r = e2e::Call(runner, "t", method, path, body);
    EXPECT_TRUE(base::Unmarshal(r.body)) << path << ": " << r.body;
    return e2e::ReplyOf(r);
  }
};

TEST(RunnerFocus, TheStateMachineOnItsSixRoutes) {
  Focus f;
  ASSERT_TRUE(f.runner.WaitHealthy());
  auto empty = f.Do("GET", "/focus");
  ASSERT_EQ(empty.status, 200) << empty.raw;
  EXPECT_TRUE(empty.body["running"].is_null());
  EXPECT_TRUE(empty.body["closed"].is_array() && empty.body["closed"].empty()) << empty.raw;
  EXPECT_EQ(empty.body["updatedAt"].as_int(), 0);
  EXPECT_GT(empty.body["now"].as_int(), 0);
  // Reading the idle state must not create the file; updatedAt is still 0 because nothing has been
  // saved.
  EXPECT_FALSE(base::Exists(f.file));

  struct Step {
    std::string method, path, body;
    int status;
    std::string code;     // the error's, or "" on success
    std::string message;  // checked when not empty
  };
  // The rows run in order against one runner, and each depends on the state left by those before
  // it. The refused starts must leave the timer idle, or the good start would get 409 instead of
  // 200. That start also shows the title being trimmed and an unknown key being accepted: "  write
  // <it>  " comes back as "write <it>" in the later messages.
  const std::vector<Step> steps = {
      {"POST", "/focus/pause", "", 409, "focus_idle", "no focus is running"},
      {"POST", "/focus/resume", "", 409, "focus_idle", "no focus is running"},
      {"POST", "/focus/stop", "", 409, "focus_idle", "no focus is running"},
      {"POST", "/focus/start", "[1,2", 400, "bad_request", "ожидается {title, minutes?, ref?, refKey?, visibility?}"},
      {"POST", "/focus/start", R"({"title":"x","minutes":1.5})", 400, "bad_request", ""},
      {"POST", "/focus/start", R"({"title":"x","minutes":481})", 400, "focus_refused",
       "minutes must be between 0 and 480"},
      {"POST", "/focus/start", R"({"title":"x","visibility":"Self"})", 400, "focus_refused",
       "unknown visibility \"Self\": self or log"},
      {"POST", "/focus/start", R"({"title":"  write <it>  ","minutes":25,"ref":"r","refKey":"k","extra":1})", 200, "",
       ""},
      {"POST", "/focus/start", R"({"title":"other"})", 409, "focus_busy", "focus already running: write <it>"},
      {"POST", "/focus/resume", "", 409, "focus_idle", "write <it> is already running"},
      {"POST", "/focus/pause", "", 200, "", ""},
      {"POST", "/focus/pause", "", 409, "focus_idle", "write <it> is already paused"},
      {"POST", "/focus/start", R"({"title":"other"})", 409, "focus_busy", ""},
      {"POST", "/focus/resume", "", 200, "", ""},
      {"POST", "/focus/stop", "", 200, "", ""},
      {"GET", "/focus/stop", "", 405, "method_not_allowed", ""},
      {"POST", "/focus/ack", R"({"upto":0})", 400, "bad_request",
       "ожидается {upto}: время конца последнего забранного отрезка"},
      {"POST", "/focus/ack", "{}", 400, "bad_request", ""},
  };
  Json last;
  for (const auto& s : steps) {
    auto r = f.Do(s.method, s.path, s.body);
    EXPECT_EQ(r.status, s.status) << s.path << " " << s.body << ": " << r.raw;
    // last keeps the newest successful reply. Every row after the stop is refused, so once the
    // loop ends it holds the stop's reply.
    if (s.code.empty()) {
      last = r.body;
      EXPECT_TRUE(r.body.contains("now")) << r.raw;
    } else {
      EXPECT_EQ(r.body.value("error", ""), s.code) << s.path << " " << s.body;
    }
    if (!s.message.empty()) {
      EXPECT_EQ(r.body.value("message", ""), s.message) << s.path;
    }
  }
  // Two stretches, two slots; the stop cleared the focus.
  EXPECT_TRUE(last["running"].is_null()) << base::Marshal(last);
  // Start to pause closes one slot and resume to stop the other; the refused pause in between adds
  // none.
  ASSERT_EQ(last["closed"].size(), 2u);
  const Json& first = last["closed"][0];
  EXPECT_EQ(first.value("title", ""), "write <it>");
  EXPECT_EQ(first.value("ref", ""), "r");
  EXPECT_EQ(first.value("refKey", ""), "k");
  EXPECT_EQ(first.value("visibility", ""), "log");
  EXPECT_EQ(first["ms"].as_int(), first["endedAt"].as_int() - first["at"].as_int());

  // The file: its form, its keys in order, its modes.
  auto text = base::ReadFile(f.file);
  ASSERT_TRUE(text);
  EXPECT_TRUE(text->starts_with("{\n  \"running\": null,\n  \"closed\": [\n")) << *text;
  EXPECT_TRUE(text->ends_with("}\n"));
  struct stat st{};
  ASSERT_EQ(::stat(f.file.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries, leaving the permissions to
  // compare.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((f.home.path() + "/.quorvel").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // Ack of the first slot's end keeps only the second.
  const int64_t upto = first["endedAt"].as_int();
  // The bound is inclusive: a slot whose endedAt equals upto is dropped, and what stays must end
  // strictly later.
  auto acked = f.Do("POST", "/focus/ack", R"({"upto":)" + std::to_string(upto) + "}");
  ASSERT_EQ(acked.status, 200) << acked.raw;
  ASSERT_EQ(acked.body["closed"].size(), 1u);
  EXPECT_GT(acked.body["closed"][0]["endedAt"].as_int(), upto);
}

TEST(RunnerFocus, TheReplyCountsSpentLeftAndDone) {
  Focus f;
  ASSERT_TRUE(f.runner.WaitHealthy());
  // A focus whose plan was used up long ago, written as the runner writes
  // it: it keeps running, left stays 0 and spent grows.
  ASSERT_TRUE(base::MkdirAll(f.home.path() + "/.quorvel", 0700));
  // The file appears only after the runner is up, so the reply has to come from a read made after
  // startup. The null closed list must still be answered as an array.
  ASSERT_TRUE(base::WriteFileAtomic(
      f.file,
      R"({"running":{"focusId":"a","title":"t","plannedMs":60000,"startedAt":1000,"spentBefore":5,"visibility":"self"},"closed":null,"updatedAt":1000})"));
  auto r = f.Do("GET", "/focus");
  ASSERT_EQ(r.status, 200) << r.raw;
  const Json& run = r.body["running"];
  // The plan of 60000 ms is far exceeded, so left stops at 0 instead of going negative.
  EXPECT_EQ(run["left"].as_int(), 0);
  EXPECT_EQ(run["done"], true);
  // Spent is the current stretch plus what earlier ones saved. With now at 1700000000000 it is
  // 1699999999005. Taking now from the same reply makes exact equality possible.
  EXPECT_EQ(run["spent"].as_int(), r.body["now"].as_int() - 1000 + 5);
  EXPECT_FALSE(run.contains("ref"));
  EXPECT_TRUE(r.body["closed"].is_array());
  // Without a plan, left is null and done never comes.
  ASSERT_TRUE(f.Do("POST", "/focus/stop").status == 200);
  auto s = f.Do("POST", "/focus/start", R"({"title":"open","focusId":"  mine "})");
  ASSERT_EQ(s.status, 200) << s.raw;
  EXPECT_TRUE(s.body["running"]["left"].is_null());
  EXPECT_EQ(s.body["running"]["done"], false);
  EXPECT_EQ(s.body["running"].value("focusId", ""), "mine");
  // Equality holds only if the start and its reply share one clock reading.
  EXPECT_EQ(s.body["running"]["startedAt"].as_int(), s.body["now"].as_int());
}

TEST(RunnerFocus, BodiesAreReadThroughTheirLimits) {
  Focus f;
  ASSERT_TRUE(f.runner.WaitHealthy());
  // The value is complete only past 8,192 bytes (start) or 4,096 (ack).
  const std::string long_start = R"({"title":"x","pad":")" + std::string(8200, 'p') + "\"}";
  EXPECT_EQ(f.Do("POST", "/focus/start", long_start).body.value("error", ""), "bad_request");
  // The padding comes first, so upto itself lies beyond byte 4096.
  const std::string long_ack = R"({"pad":")" + std::string(4100, 'p') + R"(","upto":5})";
  EXPECT_EQ(f.Do("POST", "/focus/ack", long_ack).body.value("error", ""), "bad_request");
  // Within the limit, what follows the value is not read.
  const std::string fits = R"({"title":"x","pad":")" + std::string(8000, 'p') + "\"}" + std::string(20000, ' ');
  // A 200 here also shows that the refused start above left no focus running.
  EXPECT_EQ(f.Do("POST", "/focus/start", fits).status, 200);
}

TEST(RunnerFocus, ADamagedFileIsAnsweredBrokenThenSetAside) {
  Focus f;
  ASSERT_TRUE(f.runner.WaitHealthy());
  ASSERT_TRUE(base::MkdirAll(f.home.path() + "/.quorvel", 0700));
  ASSERT_TRUE(base::WriteFileAtomic(f.file, "{\"running\": tru"));
  // The read reports the damage as an error and does not pass it off as an idle timer.
  auto broken = f.Do("GET", "/focus");
  EXPECT_EQ(broken.status, 500);
  EXPECT_EQ(broken.body.value("error", ""), "focus_broken");
  EXPECT_TRUE(broken.body.value("message", "").starts_with("focus state is broken: ")) << broken.raw;
  auto started = f.Do("POST", "/focus/start", R"({"title":"again"})");
  ASSERT_EQ(started.status, 200) << started.raw;
  // The damaged bytes are kept unchanged beside the new file, so starting again does not destroy
  // them.
  EXPECT_EQ(*base::ReadFile(f.file + ".broken"), "{\"running\": tru");
  EXPECT_EQ(f.Do("GET", "/focus").status, 200);
}

TEST(RunnerFocus, ConcurrentChangesNeverLoseOne) {
  Focus f;
  ASSERT_TRUE(f.runner.WaitHealthy());
  // Without a running focus every pause and resume below would be refused and nothing would race.
  ASSERT_EQ(f.Do("POST", "/focus/start", R"({"title":"t"})").status, 200);
  // Pauses and resumes race; every pause that succeeded must have left its
  // slot, which a write from a stale read would drop.
  std::atomic<int> pauses{0};
  {
    // The enclosing block ends the vector's life, and each jthread joins as it is destroyed, so
    // the final read comes after all the changes.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 6; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < 10; ++i) {
          // Only pauses answered 200 are counted; one that finds the focus already paused is
          // refused and closes no slot. Six threads of ten rounds give at most 60.
          if (e2e::Call(f.runner, "t", "POST", "/focus/pause").status == 200) ++pauses;
          (void)e2e::Call(f.runner, "t", "POST", "/focus/resume");
        }
      });
    }
  }
  auto r = f.Do("GET", "/focus");
  ASSERT_EQ(r.status, 200);
  // Guards the next check, which would also pass with no slots and no successful pauses.
  EXPECT_GT(pauses.load(), 0);
  // A stretch still running at the end is not in closed, so the counts match whichever request
  // came last.
  EXPECT_EQ(static_cast<int>(r.body["closed"].size()), pauses.load()) << r.raw;
}

}  // namespace
}  // namespace qvl
