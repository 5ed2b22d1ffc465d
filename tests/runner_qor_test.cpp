// The qor feature through the built runner: its life doors reach the
// pulse and the clones (and answer a sentence-only 503 when they are off),
// the night doors answer that the night shift is off, the asks, offers and
// answers routes keep their state, and the journal stream follows appends.
#include <sys/stat.h>

#include <atomic>

#include "platform/base/crypto.hpp"
#include "platform/base/files.hpp"
#include "platform/net/sse.hpp"
#include "platform/redis/test_support.hpp"
#include "tests/e2e_support.hpp"

namespace qvl {
namespace {

using base::Json;
using namespace std::chrono_literals;

// The fixture and Stream both use this one value: Stream opens its own connection to the runner
// instead of going through Call, so it has to present the token itself.
constexpr std::string_view kToken = "qor-token";

// The constructor starts no runner. Each test calls start() itself, because the environment that
// switches the pulse or the night shift has to be settled before the process begins.
struct Qor : e2e::RunnerTest {
  Qor() : RunnerTest("qor-e2e", kToken) {}

  // The workspaces folder is made before the runner is pointed at it. The function returns void
  // because gtest's fatal assertions only compile in a void function.
  void start(std::vector<std::string> env = {}) {
    ASSERT_TRUE(base::MkdirAll(home.sub("ws")));
    env.push_back("WORKSPACES_DIR=" + home.sub("ws"));
    ASSERT_NO_FATAL_FAILURE(StartRunner(std::move(env)));
  }
  // A body that is not JSON comes back as a default Json beside the real status, so a test can
  // still check the status.
  std::pair<int, Json> call(std::string method, std::string path, std::string body = "") {
    auto resp = Call(std::move(method), std::move(path), std::move(body));
    auto j = base::Unmarshal(resp.body);
    return {resp.status, j ? *j : Json()};
  }
};

TEST_F(Qor, NoRouteIsOffAndTheLifeDoorsReachThePulseAndClones) {
  start();
  // Every route but the stored chats' answers from its own handler.
  const std::vector<std::pair<std::string, std::string>> routes = {
      {"GET", "/qor/offers"},
      {"POST", "/qor/offers"},
      {"GET", "/qor/asks"},
      {"POST", "/qor/asks"},
      {"POST", "/qor/asks/state"},
      {"GET", "/qor/answers"},
      {"POST", "/qor/answers"},
      {"GET", "/companion/awake"},
      {"PUT", "/companion/awake"},
      {"GET", "/companion/night/status"},
      {"GET", "/companion/night/shifts"},
      {"POST", "/companion/night/seeds"},
      {"POST", "/companion/night/pause"},
      {"POST", "/companion/night/sleep"},
      {"POST", "/companion/night/touch"},
      {"GET", "/companion/pulse/status"},
      {"POST", "/companion/pulse/enabled"},
      {"POST", "/companion/pulse/proposals/p1"},
      {"DELETE", "/companion/pulse/muted/note"},
      {"GET", "/companion/clones"},
      {"POST", "/companion/clones"},
      {"DELETE", "/companion/clones/c1"},
      {"POST", "/companion/clones/c1/enabled"},
      {"POST", "/companion/clones/c1/tick"},
      {"POST", "/companion/clones/c1/proposals/p1"},
  };
  // The sweep does not pin statuses, since "{}" is a poor body for many of these doors. It checks
  // only the shape of the answer and that the error is not an "off" one. It also leaves state
  // behind, which the later checks in this test allow for.
  for (const auto& [method, path] : routes) {
    auto [status, body] = call(method, path, "{}");
    // A 404 names what is missing (a plan, a proposal or a clone), never the
    // route.
    if (status == 404) {
      EXPECT_TRUE(body["error"] == "no_proposal" || body["error"] == "no_clone" ||
                  body["error"] == "unknown_scenario") << path << base::Marshal(body);
    }
    // This catches an empty or plain-text answer, which call() would have turned into a default
    // Json.
    EXPECT_TRUE(body.is_object()) << method << " " << path;
    EXPECT_NE(body["error"], "qor_off") << method << " " << path;
    EXPECT_NE(body["error"], "life_off") << method << " " << path;
  }
  // No Redis URL: the night doors say the night shift is off, in a
  // sentence alone.
  for (const auto& [method, path] :
       std::vector<std::pair<std::string, std::string>>{{"GET", "/companion/night/status"},
                                                        {"GET", "/companion/night/shifts"},
                                                        {"POST", "/companion/night/touch"}}) {
    auto [status, body] = call(method, path);
    EXPECT_EQ(status, 503) << path;
    // The whole text is compared, so an extra field beside the sentence would fail the test too.
    EXPECT_EQ(base::Marshal(body), R"({"error":"night shift is off on this machine"})") << path;
  }
  // The pulse and the clones answer. The switch above ({} is "off") is
  // turned back on.
  EXPECT_EQ(call("GET", "/companion/pulse/status").second["on"], false);
  auto [st, pulse] = call("POST", "/companion/pulse/enabled", R"({"on":true})");
  EXPECT_EQ(st, 200);
  EXPECT_EQ(pulse["on"], true);
  // No proposal p1 exists, yet the answer is 400 and not 404: the verdict is judged before the
  // proposal is looked up. With the valid verdict "done" below, the same path gets as far as the
  // lookup and answers 404.
  auto [vs, verdict] = call("POST", "/companion/pulse/proposals/p1", R"({"verdict":"maybe"})");
  EXPECT_EQ(vs, 400);
  EXPECT_EQ(verdict["error"], "bad_verdict");
  auto [ns, none] = call("POST", "/companion/pulse/proposals/p1", R"({"verdict":"done"})");
  EXPECT_EQ(ns, 404);
  EXPECT_EQ(none["error"], "no_proposal");
  auto [ls, list] = call("GET", "/companion/clones");
  EXPECT_EQ(ls, 200);
  // The sweep above also posted "{}" to this route, so an empty list shows that a body without a
  // repo made no clone.
  EXPECT_EQ(list["clones"].size(), 0u);
  EXPECT_EQ(list["maxLive"], 8);
  auto [cs, made] = call("POST", "/companion/clones", R"({"name":"Shop","repo":"shop","kinds":["note"]})");
  // Fatal on failure, because the id taken from this answer builds the paths of the calls that
  // follow.
  ASSERT_EQ(cs, 201) << base::Marshal(made);
  const std::string id = made["clone"]["id"].as_string();
  EXPECT_EQ(made["clones"].size(), 1u);
  // The repo alone is enough for a conflict: this body has no name, but "shop" already belongs to
  // the clone just made. A body with a name and no repo is bad_clone instead.
  EXPECT_EQ(call("POST", "/companion/clones", R"({"repo":"shop"})").second["error"], "clone_conflict");
  EXPECT_EQ(call("POST", "/companion/clones", R"({"name":"x"})").second["error"], "bad_clone");
  EXPECT_EQ(call("POST", "/companion/clones/" + id + "/enabled", R"({"on":false})").first, 200);
  // Ticking a clone that is switched off is not an error: the answer is 200, and the outcome says
  // "off".
  auto [ts, tick] = call("POST", "/companion/clones/" + id + "/tick");
  EXPECT_EQ(ts, 200);
  EXPECT_EQ(tick["tick"]["outcome"], "off");
  EXPECT_EQ(tick["status"]["focus"], "shop");
  EXPECT_EQ(call("DELETE", "/companion/clones/" + id).first, 200);
  // The clone is deleted by now and the body is not JSON, yet the answer is 404: the missing clone
  // is reported ahead of the unreadable body.
  auto [gs, gone] = call("POST", "/companion/clones/" + id + "/proposals/p1", "not json");
  EXPECT_EQ(gs, 404);
  EXPECT_EQ(gone["message"], "clones: no such clone");
  // The clones' book is kept in the product home.
  EXPECT_TRUE(base::Exists(home.sub(".quorvel/clones.json")));
}

TEST_F(Qor, TheNightDoorsReachTheNightShiftOverRedis) {
  // The server has to be up before start(), because its socket path goes into the runner's
  // environment. With TCP off, the socket is the way in.
  redis::TestServer redis({.tcp = false, .password = "night-pw", .args = {}});
  ASSERT_TRUE(redis.ok()) << redis.error();
  start({"QUORVEL_REDIS_URL=unix://:night-pw@" + redis.socket(), "QUORVEL_NIGHT_REPO=" + home.sub("ws"),
         "QVL_WIPGUARD=0"});
  auto [qs, queued] = call("POST", "/companion/night/seeds",
                           R"({"text":"tidy the docs","seeds":[{"id":"s1","goal":"fix the flaky test"},{"id":"s2"}]})");
  EXPECT_EQ(qs, 200) << base::Marshal(queued);
  // The request carries a text and two seeds, the second without a goal, and the count is 2, not
  // 3.
  EXPECT_EQ(queued["queued"], 2);
  // Text made only of spaces counts as no text.
  EXPECT_EQ(call("POST", "/companion/night/seeds", R"({"text":"  "})").second["message"], "text or seeds is required");
  auto [ps, paused] = call("POST", "/companion/night/pause", R"({"on":true})");
  EXPECT_EQ(ps, 200);
  EXPECT_EQ(paused["paused"], true);
  auto [ss, status] = call("GET", "/companion/night/status");
  EXPECT_EQ(ss, 200);
  // Read back by a separate request, so the pause was kept and not merely echoed.
  EXPECT_EQ(status["paused"], true) << base::Marshal(status);
  auto [hs, shifts] = call("GET", "/companion/night/shifts");
  EXPECT_EQ(hs, 200);
  EXPECT_TRUE(shifts["shifts"].is_array()) << base::Marshal(shifts);
  auto [ts, touched] = call("POST", "/companion/night/touch");
  EXPECT_EQ(ts, 200);
  EXPECT_TRUE(touched["state"] == "awake" || touched["state"] == "drowsy") << base::Marshal(touched);
}

TEST_F(Qor, WithThePulseOffItsDoorsAnswerASentence) {
  start({"QUORVEL_PULSE=off"});
  for (const auto& [method, path, sentence] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"GET", "/companion/pulse/status", "pulse is off on this runner (QUORVEL_PULSE=off or no home directory)"},
           {"POST", "/companion/pulse/tick", "pulse is off on this runner (QUORVEL_PULSE=off or no home directory)"},
           {"GET", "/companion/clones",
            "clones are off on this runner (the pulse is off or there is no home directory)"},
           {"POST", "/companion/clones/x/tick",
            "clones are off on this runner (the pulse is off or there is no home directory)"},
       }) {
    auto [status, body] = call(method, path);
    EXPECT_EQ(status, 503) << path;
    // The clones' sentence differs from the pulse's although only the pulse was switched off:
    // clones go off along with it.
    EXPECT_EQ(base::Marshal(body), base::Marshal(Json::object({{"error", sentence}}))) << path;
  }
}

TEST_F(Qor, FeedsAndTheAnswerCacheKeepTheirState) {
  start();
  auto [as, ask] = call("POST", "/qor/asks", R"({"text":"  summarise the diff ","from":"claude"})");
  ASSERT_EQ(as, 200);
  EXPECT_EQ(ask["ask"]["text"], "summarise the diff");
  EXPECT_EQ(ask["ask"]["seq"], 1);
  // Moving the ask to running ties it to window w1. The attempt from w2 below is then refused with
  // 409 and leaves w1 in place, and only w1's own answer is taken.
  EXPECT_EQ(call("POST", "/qor/asks/state", R"({"seq":1,"state":"running","window":"w1"})").first, 200);
  auto [cs, conflict] = call("POST", "/qor/asks/state", R"({"seq":1,"state":"answered","window":"w2"})");
  EXPECT_EQ(cs, 409);
  EXPECT_EQ(conflict["message"], "the ask is running");
  EXPECT_EQ(conflict["ask"]["window"], "w1");
  auto [ds, done] = call("POST", "/qor/asks/state", R"({"seq":1,"state":"answered","answer":"ok","window":"w1"})");
  EXPECT_EQ(ds, 200);
  EXPECT_EQ(done["ask"]["answer"], "ok");
  EXPECT_EQ(call("GET", "/qor/asks?since=0").second["asks"][0]["state"], "answered");
  // Bodies are read to 1 MiB at most.
  auto [big, too] = call("POST", "/qor/asks", R"({"text":")" + std::string(size_t{1} << 20, 'x') + R"("})");
  // The x's alone are 1,048,576 bytes, and the JSON around them adds 11, so the body is just over
  // the limit.
  EXPECT_EQ(big, 413);
  EXPECT_EQ(too["error"], "too_large");

  auto [os, offer] = call("POST", "/qor/offers", R"({"scenario":"tour.sales","why":"the demo is tomorrow"})");
  EXPECT_EQ(os, 200);
  EXPECT_EQ(offer["offer"]["scenario"], "tour.sales");
  EXPECT_EQ(call("POST", "/qor/offers", R"({"scenario":"tour.nope"})").second["error"], "unknown_scenario");
  // Still 1 after two posts: the refused scenario used up no number.
  EXPECT_EQ(call("GET", "/qor/offers").second["seq"], 1);

  auto [ps, kept] = call("POST", "/qor/answers",
                         R"({"question":"what is  the build","context":"c0ffee","rail":"local","answer":"cmake"})");
  ASSERT_EQ(ps, 200) << base::Marshal(kept);
  const std::string key = kept["answer"]["key"].as_string();
  // The two spaces in the posted question are folded to one before hashing. The rail and the
  // answer are not part of the key.
  std::string want_key = "what is the build";
  // The NUL keeps question and context apart, so "ab" with "c" and "a" with "bc" give different
  // keys. It is pushed as a character because appending it as a C string would add nothing.
  want_key.push_back('\0');
  want_key += "c0ffee";
  EXPECT_EQ(key, base::Sha256Hex(want_key));
  const std::string dir = home.sub(".qvl/answers");
  const std::string file = base::Join(dir, key + ".json");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0) << file;
  // The mask drops the file-type bits that st_mode also carries, leaving the permissions: owner
  // only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  auto content = base::ReadFile(file);
  ASSERT_TRUE(content);
  EXPECT_EQ(content->find('\n'), std::string::npos);
  // Asked with single spaces, this finds the answer stored under the double-spaced question.
  // Below, a context that differs in its last character is a miss.
  EXPECT_EQ(call("GET", "/qor/answers?question=what+is+the+build&context=c0ffee").second["answer"]["answer"],
            "cmake");
  EXPECT_EQ(call("GET", "/qor/answers?question=what+is+the+build&context=c0ffe0").second["hit"], false);
}

// An open journal stream, resumed after `last_id` when there is one: its
// events as the event-stream parser reads them, until it is closed.
class Stream {
 public:
  // With an empty last_id the header is not sent at all, which is how a fresh stream differs from
  // a resumed one.
  Stream(const e2e::RunnerProcess& r, const std::string& last_id)
      : stream_(r, kToken, "/journal/stream",
                last_id.empty() ? e2e::Fields{} : e2e::Fields{{"Last-Event-ID", last_id}}) {}
  // The text read so far.
  std::string raw() const { return stream_.Raw(); }
  std::vector<net::SSEEvent> events() const { return stream_.Events(); }
  // The ready block's id, once it has come.
  std::string ready() {
    // Stays empty if the block does not come in time, and the expectation then fails with the text
    // read so far.
    std::string id;
    EXPECT_TRUE(testutil::Eventually(
        [&] {
          const std::string text = raw();
          const size_t at = text.find("retry: 3000\nid: ");
          const size_t end = text.find("\n: ready\n\n");
          // The text arrives in pieces, so both markers must be there before the id between them
          // is cut out.
          if (at == std::string::npos || end == std::string::npos) return false;
          // The first marker is 16 characters long. With at 0 and end 18, the id is the 2
          // characters from position 16.
          id = text.substr(at + 16, end - at - 16);
          return true;
        },
        30s))
        << raw();
    return id;
  }

 private:
  e2e::EventStream stream_;
};

TEST_F(Qor, TheJournalStreamFollowsAppendsAndResumes) {
  start();
  auto append = [&](const std::string& id) {
    const std::string ev =
        R"({"id":")" + id + R"(","at":"2026-12-18T01:00:00Z","source":"qvl","kind":"note","title":"t","status":"open"})";
    ASSERT_EQ(call("POST", "/journal/events", ev).first, 201);
  };
  // Appended before any stream opens, so that a wrongly replayed backlog would show up as an extra
  // event.
  append("first");
  std::string before;
  {
    Stream s(*runner, "");
    // Waiting for ready comes before the next append: it fixes the stream's place, so "second" is
    // certain to fall after it.
    before = s.ready();
    // No place: no backlog. An append reaches the open stream.
    append("second");
    ASSERT_TRUE(testutil::Eventually([&] { return !s.events().empty(); }, 30s)) << s.raw();
    auto events = s.events();
    ASSERT_EQ(events.size(), 1u) << s.raw();
    auto got = base::Unmarshal(events[0].data);
    ASSERT_TRUE(got) << events[0].data;
    EXPECT_EQ((*got)["id"], "second");
    // Compared as numbers, since as text "10" would sort before "9".
    EXPECT_GT(std::stoll(events[0].id), std::stoll(before));
  }
  {
    // Resuming from the ready id before the append: the append is the backlog.
    Stream s(*runner, before);
    ASSERT_TRUE(testutil::Eventually([&] { return !s.events().empty(); }, 30s)) << s.raw();
    EXPECT_EQ((*base::Unmarshal(s.events()[0].data))["id"], "second");
  }
  {
    // A place that is not a number: a gap, and the journal's end.
    Stream s(*runner, "abc");
    (void)s.ready();
    ASSERT_TRUE(testutil::Eventually([&] { return !s.events().empty(); }, 30s)) << s.raw();
    // The gap is the first event sent, and the stream still opens with a ready block instead of
    // being refused.
    EXPECT_EQ(s.events()[0].event, "gap");
    EXPECT_EQ(s.events()[0].data, R"({"reason":"place_unreadable"})");
  }
}

}  // namespace
}  // namespace qvl
