// The bench over a scripted road (drops, late answers, stale answers,
// cuts, a machine that does not come back), its statistics and files, and
// `qvl remote bench` against a control plane with a real probe door.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/base/text.hpp"
#include "platform/net/test_support.hpp"
#include "platform/net/websocket.hpp"
#include "platform/testutil/corpus.hpp"
#include "platform/testutil/testutil.hpp"
#include "runner/internal/remote/bench/bench.hpp"

// Declared at global scope with C linkage, because the fuzz entry point is defined that way;
// inside the namespace without it, the name would not link.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace qvl::remotebench {
namespace {

using namespace std::chrono_literals;

// How the scripted hub answers one probe on one socket.
struct Reply {
  // None: never answered.
  std::optional<base::Duration> after{};
  // The default stamps lie 3 ms apart, so an answer that does not set them gives a hub share of
  // exactly 3 ms whatever the real timing.
  int64_t hubIn = 100;
  int64_t hubOut = 103;
  // The socket ends instead of answering.
  bool die = false;
  // An answer to the probe before this one comes first.
  bool stale_first = false;
};
using Script = std::function<Reply(int socket, int64_t seq)>;

// A socket without a network: Send asks the script and queues answers with the time they fall due,
// and Next hands them out once that time has come. It has no lock and is meant for one thread.
class FakeConn final : public Conn {
 public:
  FakeConn(int socket, Script script) : socket_(socket), script_(std::move(script)) {}
  Result<> Send(const Context&, int64_t seq, base::Time sent) override {
    if (dead_) return Fail(Error("closed"));
    Reply r = script_(socket_, seq);
    // The send itself succeeds, as on a real socket whose end is noticed only later; the next wait
    // then reports kDone.
    if (r.die) {
      dead_at_ = sent;
      return Ok();
    }
    // Due at once and queued ahead of the real answer, so the bench meets the wrong number first
    // and has to skip it.
    if (r.stale_first) pending_.push_back({sent, ack{.Type = "probe_ack", .Seq = seq - 1}});
    if (r.after) {
      // Only the front of the queue is looked at, so answers leave in the order they were queued
      // even if a later one falls due sooner.
      pending_.push_back({sent.Add(*r.after), ack{.Type = "probe_ack", .Seq = seq, .SentAt = sent.UnixMilli(),
                                                  .HubIn = r.hubIn, .RunnerAt = 0, .HubOut = r.hubOut}});
    }
    return Ok();
  }
  Wake Next(const Context& ctx, base::Time until, ack* out) override {
    for (;;) {
      // Answers come before the end of the socket, the context and the deadline, in the order that
      // Conn promises: what arrived first is still handed out after the socket ended.
      if (!pending_.empty() && !pending_.front().first.After(base::Time::Now())) {
        *out = pending_.front().second;
        // Stamped on delivery, not with the due time, so the measured echo is at least the
        // scripted delay.
        out->at = base::Time::Now();
        pending_.pop_front();
        return Wake::kAck;
      }
      if (dead_at_ && !dead_at_->After(base::Time::Now())) return Wake::kDone;
      if (ctx.Done()) return Wake::kCanceled;
      if (!until.After(base::Time::Now())) return Wake::kTimeout;
      (void)ctx.WaitFor(1ms);
    }
  }
  // Makes later sends fail; answers already queued remain.
  void Close() override { dead_ = true; }

 private:
  int socket_;
  Script script_;
  bool dead_ = false;
  std::optional<base::Time> dead_at_{};
  std::deque<std::pair<base::Time, ack>> pending_;
};

// One scripted road per test: it numbers the sockets from 0 and gives each FakeConn its own copy
// of the script.
struct Road {
  Script script;
  // Dials from this number on fail.
  int fail_from = 1 << 30;
  int dials = 0;
  Dialer dialer() {
    // Captures `this`, so the Road must outlive the dialer; the tests keep it as a local for the
    // whole bench.
    return [this](const Context&) -> Result<std::unique_ptr<Conn>> {
      // Failed dials count too, so `dials` is the number of attempts, not of sockets.
      const int n = dials++;
      if (n >= fail_from) return Fail(Error("HTTP 502: the machine is not connected"));
      return std::unique_ptr<Conn>(std::make_unique<FakeConn>(n, script));
    };
  }
};

Reply Quick(int, int64_t) { return Reply{.after = 2ms}; }

Options Short(int64_t cuts = 0) {
  // AnswerWithin lies well below SilenceLimit, which leaves a window for late answers: after 40 ms
  // a probe is unanswered, but only 120 ms of silence make a drop.
  return Options{.Every = 10ms, .For = 150ms, .Cuts = cuts, .AnswerWithin = 40ms, .SilenceLimit = 120ms,
                 .ComeBackWithin = 300ms};
}

std::string Printed(const Report& r) {
  std::ostringstream out;
  Print(out, r);
  return out.str();
}

TEST(Bench, ASteadyRoadHasNoDropSamples) {
  Road road{.script = Quick};
  auto [r, err] = Bench(Context::Background(), road.dialer(), Short());
  ASSERT_FALSE(err.has_value()) << err->Message();
  // At 10 ms a probe, 150 ms leave room for about 15. The bound is low so that a busy test machine
  // does not fail it.
  EXPECT_GT(r.Echo.count, 3);
  EXPECT_GE(*r.Echo.p50Ms, 2.0);
  // Exact, since the split uses the scripted stamps 100 and 103 and not the clock.
  EXPECT_EQ(*r.Echo.hubToRunnerP50Ms, 3.0);
  EXPECT_EQ(r.Drops.natural, 0);
  EXPECT_EQ(r.Drops.perHour, 0);
  EXPECT_EQ(r.Lost, 0);
  EXPECT_EQ(road.dials, 1);
  // The loop ends by itself only when `For` has passed, so the watch cannot be shorter.
  EXPECT_GE(r.WatchedS, 0.15);
  EXPECT_EQ(r.EveryMs, 10);
  const base::Json j = ToJson(r);
  // No sample gives null percentiles and no `samplesMs` key.
  EXPECT_EQ(base::Marshal(j["dropToConnecting"]), R"({"count":0,"p50Ms":null,"p95Ms":null})");
  EXPECT_EQ(base::Marshal(j["dropToLive"]), R"({"count":0,"p50Ms":null,"p95Ms":null})");
  std::vector<std::string> keys;
  for (const auto& [k, _] : j.items()) keys.push_back(k);
  // Pins the key order. `from` and `control` are missing because Bench leaves them empty; the
  // command sets them.
  EXPECT_EQ(keys, (std::vector<std::string>{"kind", "machine", "startedAt", "watchedS", "everyMs", "echo",
                                            "dropToConnecting", "dropToLive", "drops", "lost", "late"}));
  const std::string text = Printed(r);
  EXPECT_NE(text.find("  drop to Connecting  no drop happened by itself while watched\n"), std::string::npos);
  EXPECT_NE(text.find("  drop to live        no sample (no drop, no cut)\n"), std::string::npos);
  // The watch of about 0.15 s is printed without decimals and so reads 0 s.
  EXPECT_NE(text.find("  drops per hour      0.0  (0 in 0 s)\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("unanswered"), std::string::npos);
}

TEST(Bench, AnswersWithoutHubStampsGiveNoSplit) {
  // A received stamp of 0 counts as absent, even though the sent stamp of 5 is later.
  Road road{.script = [](int, int64_t) { return Reply{.after = 1ms, .hubIn = 0, .hubOut = 5}; }};
  auto [r, err] = Bench(Context::Background(), road.dialer(), Short());
  ASSERT_FALSE(err.has_value());
  EXPECT_GT(r.Echo.count, 0);
  EXPECT_FALSE(r.Echo.clientToHubP50Ms.has_value());
  EXPECT_FALSE(r.Echo.hubToRunnerP95Ms.has_value());
  EXPECT_NE(Printed(r).find("client to hub p50 n/a, hub to runner p50 n/a)"), std::string::npos) << Printed(r);

  // Both stamps are there but out of order. The split would be -4 ms, so none is taken.
  Road backwards{.script = [](int, int64_t) { return Reply{.after = 1ms, .hubIn = 9, .hubOut = 5}; }};
  auto [b, berr] = Bench(Context::Background(), backwards.dialer(), Short());
  EXPECT_FALSE(b.Echo.hubToRunnerP50Ms.has_value());
}

TEST(Bench, ANaturalDropIsCountedAndTheRoadComesBack) {
  // The first socket dies at its third probe; the second stays.
  Road road{.script = [](int socket, int64_t seq) {
    // Numbers go on across sockets: probe 3 dies on socket 0, and probe 4 is the one that ComeBack
    // sends on socket 1.
    if (socket == 0 && seq == 3) return Reply{.die = true};
    return Reply{.after = 1ms};
  }};
  auto [r, err] = Bench(Context::Background(), road.dialer(), Short());
  ASSERT_FALSE(err.has_value()) << err->Message();
  EXPECT_EQ(r.Drops.natural, 1);
  // In the watch a probe is lost only when its socket is given up, so both counters rise together.
  EXPECT_EQ(r.Lost, r.Drops.natural);
  EXPECT_EQ(r.Late, 0);
  EXPECT_EQ(r.DropToConnecting.count, 1);
  EXPECT_EQ(r.DropToConnecting.samplesMs.size(), 1u);
  EXPECT_EQ(r.DropToLive.count, 1);
  // The first socket and the one that replaced it.
  EXPECT_EQ(road.dials, 2);
  // One drop in about 0.15 s scales to some 24,000 per hour, so only the sign is worth checking.
  EXPECT_GT(r.Drops.perHour, 0);
  const std::string text = Printed(r);
  EXPECT_NE(text.find("(1 drops)\n"), std::string::npos) << text;
  EXPECT_NE(text.find("(1 natural, 0 cut)\n"), std::string::npos) << text;
  EXPECT_NE(text.find("  1 probes went unanswered\n"), std::string::npos) << text;
}

TEST(Bench, ALateAnswerIsNoDropAndAStaleOneIsDiscarded) {
  Road road{.script = [](int, int64_t seq) {
    // 70 ms is past the 40 ms for an answer but inside the 120 ms of silence. Probe 1 answers at
    // about 5 ms and probe 2 leaves at about 10, so its answer comes at about 80, before the limit
    // near 125.
    if (seq == 2) return Reply{.after = 70ms};
    // The other probes first get the ack of the number before theirs, then their own after 5 ms.
    return Reply{.after = 5ms, .stale_first = true};
  }};
  auto [r, err] = Bench(Context::Background(), road.dialer(), Short());
  ASSERT_FALSE(err.has_value());
  EXPECT_EQ(r.Late, 1);
  EXPECT_EQ(r.Lost, 0);
  EXPECT_EQ(r.Drops.natural, 0);
  // A stale answer would have given an echo of almost nothing.
  ASSERT_TRUE(r.Echo.p50Ms.has_value());
  // The real answers take at least 5 ms, so a lower median would mean that a stale ack had been
  // accepted.
  EXPECT_GE(*r.Echo.p50Ms, 5.0);
  EXPECT_NE(Printed(r).find("  1 probes answered late, on a socket that stayed open (counted in key echo, not as drops)\n"),
            std::string::npos);
}

TEST(Bench, CutsAreComeBacksOfOurOwn) {
  Road road{.script = Quick};
  auto [r, err] = Bench(Context::Background(), road.dialer(), Short(3));
  ASSERT_FALSE(err.has_value());
  EXPECT_EQ(r.Drops.cuts, 3);
  EXPECT_EQ(r.Drops.natural, 0);
  // With no natural drop, the samples here come from the cuts alone.
  EXPECT_EQ(r.DropToLive.count, 3);
  // One dial for the watch and one after each of the three cuts.
  EXPECT_EQ(road.dials, 4);
}

TEST(Bench, AMachineThatDoesNotComeBackEndsWithWhatWasMeasured) {
  // The first dial succeeds and the later ones fail, so the watch runs normally and the single cut
  // finds no way back.
  Road road{.script = Quick, .fail_from = 1};
  auto [r, err] = Bench(Context::Background(), road.dialer(), Short(1));
  ASSERT_TRUE(err.has_value());
  // The message carries the last refusal of the dialer, not just the fact that time ran out.
  EXPECT_EQ(err->Message(), "the machine did not come back within 300ms: HTTP 502: the machine is not connected");
  EXPECT_GT(r.Echo.count, 0);
  // The cut was made but is not counted, because the machine did not return from it.
  EXPECT_EQ(r.Drops.cuts, 0);
  // The rate is worked out only when the bench runs to its end.
  EXPECT_EQ(r.Drops.perHour, 0);
  // On this way out the time includes the failed return: at least 150 ms of watching plus 300 ms
  // of trying.
  EXPECT_GE(r.WatchedS, 0.4);

  Road closed{.script = Quick, .fail_from = 0};
  auto [first, ferr] = Bench(Context::Background(), closed.dialer(), Short());
  ASSERT_TRUE(ferr.has_value());
  // A refusal of the very first dial is passed on as it is, without the text about coming back.
  EXPECT_EQ(ferr->Message(), "HTTP 502: the machine is not connected");
  EXPECT_EQ(first.Echo.count, 0);
  EXPECT_EQ(first.WatchedS, 0);
  EXPECT_EQ(first.Kind, "qvl.remote-bench");
  // The start is set before the first dial, so even an empty report can be dated.
  EXPECT_FALSE(first.StartedAt.IsZero());
}

TEST(Bench, AnInterruptStopsTheWatchWithoutAnError) {
  Road road{.script = Quick};
  auto [ctx, cancel] = WithTimeout(Context::Background(), 60ms);
  Options o = Short(5);
  // Far longer than the context lives, so only the interrupt can end the watch in time.
  o.For = 10s;
  auto [r, err] = Bench(ctx, road.dialer(), o);
  cancel();
  EXPECT_FALSE(err.has_value());
  EXPECT_LT(r.WatchedS, 2);
  // Five cuts were asked for, but the cut loop checks the context before each one.
  EXPECT_EQ(r.Drops.cuts, 0);
}

TEST(Percentile, NearestRankRoundedToOneDecimal) {
  EXPECT_FALSE(Percentile({}, 50).has_value());
  // 7.25 is exact in binary, so this is a true half and shows that halves go up.
  EXPECT_EQ(*Percentile({7.25}, 50), 7.3);
  EXPECT_EQ(*Percentile({7.25}, 95), 7.3);
  // Unsorted on purpose: rank ceil(4 * 0.5) = 2 is the second smallest value, not the second
  // given.
  EXPECT_EQ(*Percentile({4, 1, 3, 2}, 50), 2);
  std::vector<double> twenty;
  // Filled from 20 down to 1, so that a missing sort would show.
  for (int i = 20; i >= 1; --i) twenty.push_back(i);
  EXPECT_EQ(*Percentile(twenty, 50), 10);
  EXPECT_EQ(*Percentile(twenty, 95), 19);
  EXPECT_EQ(*Percentile({12.345}, 50), 12.3);
  EXPECT_EQ(*Percentile({12.36}, 50), 12.4);
}

TEST(ProbeURL, PlaintextOnlyToThisMachine) {
  struct Case {
    std::string base, id, want, err;
  };
  // The query case leaves "/base/" after the query is cut, which needs the second trim of slashes.
  // The id "a/b c" must stay one path segment. "[::1]:9" is checked without its brackets but keeps
  // them in the URL.
  const std::vector<Case> cases = {
      {"https://cloud.example/", "m1", "wss://cloud.example/api/nodes/m1/probe", ""},
      {"https://cloud.example/base/?q=1#f", "m1", "wss://cloud.example/base/api/nodes/m1/probe", ""},
      {"http://localhost:8787", "a/b c", "ws://localhost:8787/api/nodes/a%2Fb%20c/probe", ""},
      {"http://127.0.0.1", "m", "ws://127.0.0.1/api/nodes/m/probe", ""},
      {"http://[::1]:9/x", "m", "ws://[::1]:9/x/api/nodes/m/probe", ""},
      {"http://cloud.example", "m", "", "refusing plaintext to cloud.example: use https"},
      {"ftp://cloud.example", "m", "", "unsupported control URL scheme \"ftp\""},
  };
  for (const auto& c : cases) {
    auto got = ProbeURL(c.base, c.id);
    // An empty `err` marks a case that must succeed; otherwise `want` is ignored.
    if (c.err.empty()) {
      ASSERT_TRUE(got.has_value()) << c.base << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.has_value()) << c.base;
      EXPECT_EQ(got.error().Message(), c.err);
    }
  }
}

TEST(Write, NamesTheFileAfterTheMachineAndTheStart) {
  testutil::TempDir dir("bench-write-");
  Report r;
  r.StartedAt = *base::ParseRFC3339("2025-03-14T09:26:53.5Z");
  r.Machine = MachineRef{.id = "n-1", .name = "Lab Mini 2"};
  auto path = Write(dir.sub("qa/remote-bench"), r);
  ASSERT_TRUE(path.has_value()) << path.error().Message();
  // The name becomes lower case with dashes, and the half second of the start is cut off, not
  // rounded.
  EXPECT_EQ(*path, dir.sub("qa/remote-bench/lab-mini-2-20250314T092653Z.json"));
  auto text = base::ReadFile(*path);
  ASSERT_TRUE(text.has_value());
  EXPECT_TRUE(text->starts_with("{\n  \"kind\": \"qvl.remote-bench\",\n  \"machine\": {\n    \"id\": \"n-1\",")) << *text;
  EXPECT_TRUE(text->ends_with("}\n"));
  // None of these bytes is an ASCII letter or digit, so the slug comes out empty and "machine"
  // stands in.
  r.Machine.name = "\xd0\x9b\xd0\xb0\xd0\xb1";
  EXPECT_TRUE(base::Base(*Write(dir.path(), r)).starts_with("machine-"));
  // An empty name is another case: the id takes its place before the slug is made.
  r.Machine.name = "";
  EXPECT_TRUE(base::Base(*Write(dir.path(), r)).starts_with("n-1-"));
}

TEST(Refusal, SaysWhyTheDoorRefused) {
  const Error cause("websocket upgrade refused");
  // The body's `message` is preferred to its `error`, which serves when there is no message.
  EXPECT_EQ(refusalText(403, R"({"error":"forbidden","message":"not your machine"})", cause), "HTTP 403: not your machine");
  EXPECT_EQ(refusalText(403, R"({"error":"forbidden"})", cause), "HTTP 403: forbidden");
  EXPECT_EQ(refusalText(404, "404 page not found", cause), "HTTP 404: the control plane has no probe door yet");
  // With an empty body the cause of the failed handshake is all there is to tell.
  EXPECT_EQ(refusalText(500, "", cause), "HTTP 500: websocket upgrade refused");
}

TEST(DecodeAck, OnlyProbeAcks) {
  auto a = decodeAck(R"({"type":"probe_ack","seq":4,"sentAt":1,"hubIn":10,"runnerAt":11,"hubOut":12})");
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->Seq, 4);
  EXPECT_EQ(a->HubOut - a->HubIn, 2);
  EXPECT_FALSE(decodeAck(R"({"type":"hello","seq":4})").has_value());
  // A sequence number given as a string is refused, not converted.
  EXPECT_FALSE(decodeAck(R"({"type":"probe_ack","seq":"4"})").has_value());
  EXPECT_FALSE(decodeAck("not json").has_value());
}

TEST(DecodeAck, FuzzCorpusReplays) { testutil::ExpectCorpusReplays("/fuzz/corpus/ack", LLVMFuzzerTestOneInput); }

// ---- the command against a control plane with a probe door

class Plane {
 public:
  // The counters are atomic because the server's handler raises them while the test's own thread
  // reads them.
  std::atomic<int> probes{0};
  std::atomic<int> upgrades{0};
  // A plain string, like `door_status`: the tests change it only between commands, when no request
  // is under way.
  std::string devices = R"({"devices":[{"id":"n-1","name":"Attic Box","status":"approved","online":true}]})";
  int door_status = 0;  // not 0: the upgrade is refused with it
  // Declared last, so the members its handler uses exist before it starts and outlive it when the
  // Plane is destroyed.
  net::testing::TestServer server{[this](net::ResponseWriter& w, net::Request& r) {
    if (r.Header().Get("Authorization") != "Bearer tok") {
      w.WriteHeader(401);
      return;
    }
    if (r.Path() == "/api/nodes") {
      (void)w.Write(devices);
      return;
    }
    if (r.Path() == "/api/nodes/n-1/probe") {
      // Refuses before the upgrade is counted, so `upgrades` tells how many times the door was
      // really opened.
      if (door_status != 0) {
        w.WriteHeader(door_status);
        return;
      }
      ++upgrades;
      auto ws = net::AcceptWebSocket(w, r);
      if (!ws) return;
      // Serves one socket until reading fails, which is how a cut by the bench ends this handler.
      while (auto msg = (*ws)->Read()) {
        auto doc = base::Unmarshal(msg->data);
        if (!doc || (*doc)["type"].as_string() != "probe") continue;
        ++probes;
        const int64_t now = base::Time::Now().UnixMilli();
        // The hub's stamps come from one reading of the clock, so the hub's share is always 1 ms.
        base::Json::Object a{{"type", "probe_ack"}, {"seq", (*doc)["seq"].as_int()}, {"sentAt", (*doc)["sentAt"].as_int()},
                             {"hubIn", now}, {"runnerAt", now}, {"hubOut", now + 1}};
        if (!(*ws)->Write(base::Marshal(base::Json(std::move(a))))) break;
      }
      return;
    }
    w.WriteHeader(404);
  }};
};

using testutil::Ran;

Ran Remote(Plane& p, std::vector<std::string> args) {
  return testutil::Capture([&](std::ostream& out, std::ostream& err) {
    // Calls `run`, which is given the base and the token, so no setting of the test machine plays
    // a part.
    return run(args, p.server.URL(""), "tok", out, err);
  });
}

TEST(RemoteBench, UsageErrorsFetchNothing) {
  Plane p;
  // No word at all and an unknown word both get the usage text and code 2.
  for (const auto& args : std::vector<std::vector<std::string>>{{}, {"measure"}}) {
    Ran r = Remote(p, args);
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.err,
              "usage: qvl remote bench --machine <name> [--for 60s] [--every 250ms] [--cuts 3]\n"
              "                        [--out .quorvel/qa/remote-bench] [--from <label>]\n");
  }
  // A name of spaces only counts as no name and gets its own hint, not the general usage.
  Ran blank = Remote(p, {"bench", "--machine", "   "});
  EXPECT_EQ(blank.code, 2);
  EXPECT_EQ(blank.err, "remote bench: name the machine with --machine\n  qvl remote bench --machine attic-box\n");
  Ran bad = Remote(p, {"bench", "--for", "soon"});
  EXPECT_EQ(bad.code, 2);
  EXPECT_NE(bad.err.find("-machine"), std::string::npos) << bad.err;
  // None of these mistakes got as far as opening the probe door.
  EXPECT_EQ(p.upgrades.load(), 0);
}

TEST(RemoteBench, MeasuresThroughTheProbeDoorAndWritesTheReport) {
  Plane p;
  testutil::TempDir dir("bench-cmd-");
  // "attic" is only part of the machine's name "Attic Box", and it is enough to find it.
  Ran r = Remote(p, {"bench", "--machine", "attic", "--for", "300ms", "--every", "20ms", "--cuts", "1", "--from",
                     "lab", "--out", dir.sub("out")});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "measuring the road to Attic Box for 300ms, then 1 cuts...\n");
  // The watch of about 0.3 s is printed without decimals, hence 0 s.
  EXPECT_TRUE(r.out.starts_with("Attic Box, watched 0 s, a probe every 20 ms\n")) << r.out;
  EXPECT_NE(r.out.find("(0 natural, 1 cut)\n"), std::string::npos) << r.out;
  const size_t at = r.out.find("report: ");
  ASSERT_NE(at, std::string::npos);
  // Skips the 8 characters of "report: "; the trim takes the line end away.
  const std::string path = base::TrimSpace(r.out.substr(at + 8));
  EXPECT_TRUE(base::Base(path).starts_with("attic-box-")) << path;
  auto doc = base::Unmarshal(*base::ReadFile(path));
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ((*doc)["machine"]["id"].as_string(), "n-1");
  EXPECT_EQ((*doc)["from"].as_string(), "lab");
  EXPECT_EQ((*doc)["control"].as_string(), p.server.URL(""));
  EXPECT_EQ((*doc)["drops"]["cuts"].as_int(), 1);
  EXPECT_GT((*doc)["echo"]["count"].as_int(), 3);
  // One socket for the watch and one after the cut, which also shows that no drop happened in
  // between.
  EXPECT_EQ(p.upgrades.load(), 2);
}

TEST(RemoteBench, RefusesMachinesThatCannotAnswerAndADoorThatRefuses) {
  Plane p;
  testutil::TempDir dir("bench-cmd-");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"("status":"pending","online":true)", "remote bench: Attic Box is waiting for approval\n"},
      {R"("status":"revoked","online":false)", "remote bench: Attic Box is revoked\n"},
      {R"("status":"approved","online":false,"state":"asleep")", "remote bench: Attic Box is asleep\n"},
      {R"("status":"approved","online":false)", "remote bench: Attic Box is not answering\n"},
  };
  // `online` alone does not decide: a pending machine is refused although it is online, and
  // `state` gives the finer reason when there is one.
  for (const auto& [fields, want] : cases) {
    p.devices = R"({"devices":[{"id":"n-1","name":"Attic Box",)" + fields + "}]}";
    Ran r = Remote(p, {"bench", "--machine", "attic", "--out", dir.sub("out")});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, want);
  }
  // Restores a machine that could answer, so the next two refusals come from the name and from the
  // door.
  p.devices = R"({"devices":[{"id":"n-1","name":"Attic Box","status":"approved","online":true}]})";
  Ran none = Remote(p, {"bench", "--machine", "garage", "--out", dir.sub("out")});
  EXPECT_EQ(none.code, 1);
  EXPECT_TRUE(none.err.starts_with("remote bench: ")) << none.err;

  p.door_status = 404;
  Ran refused = Remote(p, {"bench", "--machine", "n-1", "--for", "100ms", "--out", dir.sub("out")});
  EXPECT_EQ(refused.code, 1);
  EXPECT_TRUE(refused.err.ends_with("remote bench: HTTP 404: the control plane has no probe door yet\n")) << refused.err;
  EXPECT_EQ(refused.out, "");
  // The report is written only after a bench that began, so a refused door leaves not even the
  // folder.
  EXPECT_FALSE(base::Lstat(dir.sub("out")).has_value());
  EXPECT_EQ(p.upgrades.load(), 0);
}

// A probe whose context ended while it was sent (the person stopped the
// bench) still looks at the socket once: that look ends at once. A wait
// that hangs ends the whole test binary, since the hung thread holds the
// socket's lock and nothing after it could be torn down.
TEST(RemoteBench, TheSocketAnswersAnEndedContextAtOnce) {
  Plane p;
  auto url = ProbeURL(p.server.URL(""), "n-1");
  ASSERT_TRUE(url.has_value()) << url.error().Message();
  // Opened with a live context, so that only the wait below meets the ended one.
  auto c = WebSocketDialer("tok", *url)(Context::Background());
  ASSERT_TRUE(c.has_value()) << c.error().Message();
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Ended before Next is called, so the wait must notice a context that is already over, not one
  // that ends meanwhile.
  cancel();
  Conn* conn = c->get();
  std::promise<Wake> woke;
  std::future<Wake> got = woke.get_future();
  // A jthread joins when destroyed, so a hung Next would block the test's own way out; the future
  // lets the test notice it first.
  std::jthread look([&] {
    ack a;
    woke.set_value(conn->Next(ctx, base::Time::Now().Add(10s), &a));
  });
  // Longer than the 10 s given to Next. A wait that merely ignored the context would return by
  // then with kTimeout and fail the check below, so only a real hang gets here.
  if (got.wait_for(20s) != std::future_status::ready) {
    std::fprintf(stderr, "Next with an ended context did not return\n");
    std::_Exit(1);
  }
  EXPECT_EQ(got.get(), Wake::kCanceled);
  (*c)->Close();
}

}  // namespace
}  // namespace qvl::remotebench
