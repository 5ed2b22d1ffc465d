/*
 * Checks the feature at three levels: the feeds and the cache called directly, the handlers called
 * with a recorder in place of a connection, and the whole feature mounted on a mux. The feeds and
 * the cache mostly run on a local `now` that the test moves by hand, so expiry is checked to the
 * millisecond without waiting. The stream tests need real time and a journal held in memory, since
 * the handler runs until its context ends. The last test replays the fuzz corpus through the entry
 * point declared below.
 */
#include "features/qor/runner/qor.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "features/qor/runner/feeds.hpp"
#include "features/qor/runner/stream.hpp"
#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/net/http.hpp"
#include "platform/net/mux.hpp"
#include "platform/net/sse.hpp"
#include "platform/runnerkit/test_host.hpp"
#include "platform/testutil/corpus.hpp"
#include "platform/testutil/testutil.hpp"

// Defined in the fuzz source, which must be linked into this test. The declaration stands outside
// the namespace and with C linkage so that it names that same function.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace qvl::features::qor {
namespace {

using base::Json;

// Puts each data folder below `root`. Set `root` before calling `Routes`, because the answer cache
// takes its folder name during mounting.
struct Host : runnerkit::testing::Host {
  std::string root;
  std::string DataDir(std::string_view name) override { return base::Join(root, std::string(name)); }
};

// Runs one handler to its end on the calling thread and returns what it wrote. An empty `body`
// sets no body on the request at all.
net::ResponseRecorder call(const std::function<void(net::ResponseWriter&, net::Request&)>& h, std::string method,
                           std::string target, std::string body = "") {
  net::Request r(std::move(method), target);
  if (!body.empty()) r.SetBody(std::move(body));
  net::ResponseRecorder w;
  h(w, r);
  return w;
}

// A body that is not JSON is recorded as a failure with its text, and an empty value is returned.
// `EXPECT` is used because gtest's `ASSERT` macros only work in functions returning void.
Json decoded(const net::ResponseRecorder& w) {
  auto j = base::Unmarshal(w.Body());
  EXPECT_TRUE(j) << w.Body();
  return j ? *j : Json();
}

// ---- asks ----

TEST(QorAsks, MoveMatrix) {
  // The feeds read this variable by reference, so a change to it moves their clock at once.
  int64_t now = 1'000'000;
  struct Case {
    std::string name;
    std::string prepare;  // "", "take:<window>", "answer", "age"
    std::string target;
    std::string window;
    int status;
    std::string state;   // the ask's state in the answer
    std::string stored;  // the window stored afterwards
  };
  // Each row prepares a fresh ask, makes one move and checks three results. In "running answered
  // by another window" the ask is taken by w1, so the answer from w2 gets 409, the state stays
  // "running" and the stored window stays w1. An ask taken with an empty window is bound to none,
  // so w9 may answer it and is then stored.
  const std::vector<Case> cases = {
      {"queued to running", "", "running", "w1", 200, "running", "w1"},
      {"queued to running without window", "", "running", "", 200, "running", ""},
      {"queued answered directly", "", "answered", "w2", 200, "answered", "w2"},
      {"queued failed directly", "", "failed", "", 200, "failed", ""},
      {"running taken twice", "take:w1", "running", "w2", 409, "running", "w1"},
      {"running answered by its window", "take:w1", "answered", "w1", 200, "answered", "w1"},
      {"running answered by another window", "take:w1", "answered", "w2", 409, "running", "w1"},
      {"running answered without window", "take:w1", "failed", "", 409, "running", "w1"},
      {"taken without window, answered from any", "take:", "answered", "w9", 200, "answered", "w9"},
      {"answered is final", "answer", "failed", "", 409, "answered", ""},
      {"answered cannot run", "answer", "running", "", 409, "answered", ""},
      {"expired cannot run", "age", "running", "w1", 409, "expired", ""},
      {"expired cannot be answered", "age", "answered", "", 409, "expired", ""},
  };
  for (const Case& c : cases) {
    AskFeed feed([&now] { return now; });
    // The "age" rows push the shared clock forward, so every case sets it back to the same start.
    now = 1'000'000;
    Ask a = feed.Add("agent", "do it");
    // `rfind` at position 0 is a test for the prefix. The window is what follows its five
    // characters, so "take:w1" gives "w1" and plain "take:" gives an empty window.
    if (c.prepare.rfind("take:", 0) == 0) {
      ASSERT_EQ(feed.Move(a.Seq, "running", "", c.prepare.substr(5)).status, 200) << c.name;
    } else if (c.prepare == "answer") {
      ASSERT_EQ(feed.Move(a.Seq, "answered", "ok", "").status, 200) << c.name;
    } else if (c.prepare == "age") {
      // One second past the 600'000 ms after which a queued ask shows as expired.
      now += 601'000;
    }
    AskFeed::Moved m = feed.Move(a.Seq, c.target, "the answer", c.window);
    EXPECT_EQ(m.status, c.status) << c.name;
    // On a 409 this is the ask as it was seen, not the state that was asked for.
    EXPECT_EQ(m.ask.State, c.state) << c.name;
    // A refused move must leave the stored window alone, so the ask is read again from the feed.
    EXPECT_EQ(feed.Get(a.Seq)->Window, c.stored) << c.name;
  }
  // Nothing was added to this feed, so no number can be found in it.
  AskFeed feed;
  EXPECT_EQ(feed.Move(7, "running", "", "").status, 404);
}

TEST(QorAsks, RunningKeepsAnswerAndDoneAtAndAnswerSetsThem) {
  int64_t now = 5000;
  AskFeed feed([&now] { return now; });
  Ask a = feed.Add("agent", "x");
  // Taking an ask stores the window but drops the answer sent with it. The finishing time also
  // stays 0 until the ask is answered or failed.
  auto m = feed.Move(a.Seq, "running", "ignored", "w");
  EXPECT_EQ(m.ask.Answer, "");
  EXPECT_EQ(m.ask.DoneAt, 0);
  now = 9000;
  // The move comes from the same window "w" that took the ask; another one would get 409. The
  // finishing time is the clock at this move, 9000, not the time the ask was added.
  m = feed.Move(a.Seq, "answered", "42", "w");
  EXPECT_EQ(m.ask.Answer, "42");
  EXPECT_EQ(m.ask.DoneAt, 9000);
  // A running ask never expires, however old.
  now += 100'000'000;
  // Expiry concerns queued asks only. This one is 100'000'000 ms past its answer and still shows
  // as answered.
  EXPECT_EQ(feed.Get(a.Seq)->State, "answered");
  Ask b = feed.Add("agent", "y");
  ASSERT_EQ(feed.Move(b.Seq, "running", "", "").status, 200);
  // Ask `b` was added at 100'009'000 and is now read at 200'009'000, far beyond the 600'000 ms
  // limit for a queued ask.
  now += 100'000'000;
  EXPECT_EQ(feed.Get(b.Seq)->State, "running");
}

TEST(QorAsks, RoutesOnATestClock) {
  int64_t now = 10'000'000;
  AskFeed feed([&now] { return now; });
  auto post = [&](std::string body) {
    return call([&](auto& w, auto& r) { HandleAskPost(feed, w, r); }, "POST", "/qor/asks", std::move(body));
  };
  auto get = [&](std::string q) {
    return call([&](auto& w, auto& r) { HandleAsks(feed, w, r); }, "GET", "/qor/asks" + q);
  };
  auto state = [&](std::string body) {
    return call([&](auto& w, auto& r) { HandleAskState(feed, w, r); }, "POST", "/qor/asks/state", std::move(body));
  };
  // The letter takes two bytes in UTF-8, so this text has 2000 characters in 4000 bytes. It is
  // accepted below, and one more letter is refused, which shows that the limit counts characters
  // and not bytes.
  std::string cyr2000;
  for (int i = 0; i < 2000; ++i) cyr2000 += "ж";
  struct Case {
    std::string body;
    int status;
    std::string message;
  };
  for (const Case& c : std::vector<Case>{
           {"not json", 400, "body must be JSON: {text, from}"},
           {R"({"text":5})", 400, "body must be JSON: {text, from}"},
           {R"({"text":"  \n "})", 400, "text is required: what QOR should do, in words"},
           {R"({"text":")" + cyr2000 + R"(ж"})", 400, "text is longer than 2000 characters; say it shorter"},
           {R"({"text":"x","from":"a/b"})", 400, "from: letters, digits and . _ : @ - only, up to 64"},
       }) {
    auto w = post(c.body);
    EXPECT_EQ(w.Status(), c.status) << c.body;
    EXPECT_EQ(decoded(w)["message"], c.message) << c.body;
  }
  // A sender made only of blanks counts as none given and becomes "agent".
  auto w = post(R"({"text":")" + cyr2000 + R"(","from":"   "})");
  ASSERT_EQ(w.Status(), 200) << w.Body();
  EXPECT_EQ(decoded(w)["ask"]["from"], "agent");
  EXPECT_EQ(decoded(w)["ask"]["seq"], 1);
  EXPECT_EQ(decoded(w)["ask"]["state"], "queued");
  EXPECT_EQ(decoded(w)["ask"]["at"], 10'000'000);
  // The finishing time is left out of the JSON while it is 0.
  EXPECT_FALSE(decoded(w)["ask"].contains("doneAt"));

  // Exactly 600 s old still queued; 601 s expired, and a move then answers
  // 409 carrying the ask as seen.
  now += 600'000;
  EXPECT_EQ(decoded(get("?id=1"))["ask"]["state"], "queued");
  now += 1'000;
  EXPECT_EQ(decoded(get("?id=1"))["ask"]["state"], "expired");
  w = state(R"({"seq":1,"state":"running","window":"w"})");
  EXPECT_EQ(w.Status(), 409);
  Json j = decoded(w);
  EXPECT_EQ(j["error"], "conflict");
  EXPECT_EQ(j["message"], "the ask is expired");
  EXPECT_EQ(j["ask"]["seq"], 1);
  EXPECT_EQ(j["ask"]["state"], "expired");

  // Ask 1 has expired by now, yet a bad state on it gets 400 and not 409, because the body is
  // checked before the feed is asked. The state is matched exactly: neither a capital letter nor a
  // leading blank is forgiven. A fractional number makes the whole body unreadable.
  for (const Case& c : std::vector<Case>{
           {"[", 400, "body must be JSON: {seq, state, answer, window}"},
           {R"({"seq":1.5,"state":"running"})", 400, "body must be JSON: {seq, state, answer, window}"},
           {R"({"seq":1,"state":"Running"})", 400, "state is running, answered or failed"},
           {R"({"seq":1,"state":" running"})", 400, "state is running, answered or failed"},
           {R"({"seq":99,"state":"running"})", 404, "no such ask"},
       }) {
    w = state(c.body);
    EXPECT_EQ(w.Status(), c.status) << c.body;
    EXPECT_EQ(decoded(w)["message"], c.message) << c.body;
  }
  // The second take of a fresh ask: 409 naming "running".
  ASSERT_EQ(post(R"({"text":"two"})").Status(), 200);
  EXPECT_EQ(state(R"({"seq":2,"state":"running","window":"a"})").Status(), 200);
  w = state(R"({"seq":2,"state":"running","window":"b"})");
  EXPECT_EQ(w.Status(), 409);
  EXPECT_EQ(decoded(w)["message"], "the ask is running");

  EXPECT_EQ(decoded(get("?id=x"))["message"], "id is the number qor_ask returned");
  // Fifty-one asks in all: number 1 is gone.
  for (int i = 3; i <= 51; ++i) ASSERT_EQ(post(R"({"text":"n"})").Status(), 200);
  w = get("?id=1");
  EXPECT_EQ(w.Status(), 404);
  EXPECT_EQ(decoded(w)["message"], "no ask 1 here; the runner keeps the last fifty and forgets them on restart");
  j = decoded(get("?since=0"));
  ASSERT_EQ(j["asks"].size(), 50u);
  // Numbers are not reused when an entry drops out: the kept asks are 2 to 51, and `seq` reports
  // the last number given out.
  EXPECT_EQ(j["asks"][0]["seq"], 2);
  EXPECT_EQ(j["seq"], 51);
  // Text that is no number reads as 0 and gives the whole feed.
  EXPECT_EQ(decoded(get("?since=abc"))["asks"].size(), 50u);
  // A number too large for 64 bits reads as the largest one, so no ask comes after it.
  EXPECT_EQ(decoded(get("?since=99999999999999999999"))["asks"].size(), 0u);
  // Only ask 51 comes after 50.
  EXPECT_EQ(decoded(get("?since=50"))["asks"].size(), 1u);
  // The id decides over since.
  EXPECT_EQ(decoded(get("?id=3&since=10"))["ask"]["seq"], 3);
}

// ---- offers ----

TEST(QorOffers, PlansAndSolutionChecks) {
  OfferFeed feed;
  auto post = [&](std::string body) {
    return call([&](auto& w, auto& r) { HandleOfferPost(feed, w, r); }, "POST", "/qor/offers", std::move(body));
  };
  // A missing solution, a blank text and a text that is too long all share this one message.
  const std::string kSolutionMsg =
      "solution.share needs solution: {problem, solution, tags, evidence}, each text up to 2000 characters";
  const std::string long2001(2001, 'p');
  const std::string ev301(301, 'e');
  struct Case {
    std::string body;
    int status;
    std::string code;
    std::string message;
  };
  // The first plan row also carries a bad sender and still gets 404, so the plan is checked before
  // `from`. Its capital letters are what make it unknown, since "tour.sales" is in the list.
  for (const Case& c : std::vector<Case>{
           {"{", 400, "bad_request", "body must be JSON: {scenario, from, why}"},
           {R"({"scenario":"Tour.Sales","from":"a/b"})", 404, "unknown_scenario",
            "QOR has no plan \"Tour.Sales\"; known: browser.profile.signin, tour.developer, tour.founder, "
            "tour.sales, tour.researcher, guide.show-me-around, walk.story, guide.ide-tour, offer.bring-team, "
            "solution.share"},
           {R"({"scenario":"tour.sales","from":"a b"})", 400, "bad_request",
            "from: letters, digits and . _ : @ - only, up to 64"},
           {R"({"scenario":"solution.share"})", 400, "bad_request", kSolutionMsg},
           {R"({"scenario":"solution.share","solution":{"problem":"  ","solution":"s"}})", 400, "bad_request",
            kSolutionMsg},
           {R"({"scenario":"solution.share","solution":{"problem":"p","solution":")" + long2001 + R"("}})", 400,
            "bad_request", kSolutionMsg},
           {R"({"scenario":"solution.share","solution":{"problem":"p","solution":"s","evidence":")" + ev301 +
                R"("}})",
            400, "bad_request", kSolutionMsg},
       }) {
    auto w = post(c.body);
    EXPECT_EQ(w.Status(), c.status) << c.body;
    EXPECT_EQ(decoded(w)["error"], c.code) << c.body;
    EXPECT_EQ(decoded(w)["message"], c.message) << c.body;
  }
  // Blanks around a plan are trimmed; a solution on another plan is dropped.
  auto w = post(R"({"scenario":"  tour.sales ","solution":{"problem":"p","solution":"s"}})");
  ASSERT_EQ(w.Status(), 200) << w.Body();
  Json o = decoded(w)["offer"];
  EXPECT_EQ(o["scenario"], "tour.sales");
  EXPECT_EQ(o["from"], "agent");
  // The solution sent was well formed, so it is missing because of the plan and not because of its
  // content.
  EXPECT_FALSE(o.contains("solution"));
  EXPECT_FALSE(o.contains("why"));
  // Nine tags cut to eight; texts trimmed.
  w = post(
      R"({"scenario":"solution.share","from":"claude","solution":{"problem":" p ","solution":"s","tags":["1","2","3","4","5","6","7","8","9"],"evidence":" pr "}})");
  ASSERT_EQ(w.Status(), 200) << w.Body();
  o = decoded(w)["offer"]["solution"];
  EXPECT_EQ(o["problem"], "p");
  EXPECT_EQ(o["evidence"], "pr");
  ASSERT_EQ(o["tags"].size(), 8u);
  // Index 7 is the eighth tag: the first eight are kept in order and the ninth is cut.
  EXPECT_EQ(o["tags"][7], "8");
  // No tags: an empty list, always written.
  w = post(R"({"scenario":"solution.share","solution":{"problem":"p","solution":"s"}})");
  // Searches the raw body, so that an empty list is told apart from a missing key or a null.
  EXPECT_NE(w.Body().find(R"("tags":[])"), std::string::npos) << w.Body();
  // The why is cut at 280 bytes; a character cut in two is written as U+FFFD.
  w = post(R"({"scenario":"walk.story","why":")" + std::string(300, 'w') + R"("})");
  EXPECT_EQ(decoded(w)["offer"]["why"].as_string(), std::string(280, 'w'));
  // 279 one-byte letters and one two-byte letter make 281 bytes. The cut at 280 leaves the first
  // byte of the last letter alone, which is no valid UTF-8, and the JSON shows it as one
  // replacement character.
  w = post(R"({"scenario":"walk.story","why":")" + std::string(279, 'w') + R"(ж"})");
  EXPECT_EQ(decoded(w)["offer"]["why"].as_string(), std::string(279, 'w') + "\uFFFD");
  // Following the feed: since its seq, nothing new.
  auto list = call([&](auto& w2, auto& r) { HandleOffers(feed, w2, r); }, "GET", "/qor/offers?since=5");
  Json j = decoded(list);
  // Five posts were accepted in this test, and the refused ones took no number.
  EXPECT_EQ(j["seq"], 5);
  EXPECT_EQ(j["offers"].size(), 0u);
  list = call([&](auto& w2, auto& r) { HandleOffers(feed, w2, r); }, "GET", "/qor/offers?since=x");
  // An unreadable `since` counts as 0 here too, so all five offers come back.
  EXPECT_EQ(decoded(list)["offers"].size(), 5u);
}

// ---- answers ----

struct CacheFixture {
  // Members are initialised in the order they are declared: the folder path needs `tmp`, and the
  // cache needs the path. The cache's clock captures `this`, so a fixture must stay where it was
  // made and not be copied.
  testutil::TempDir tmp{"qor-answers"};
  int64_t now = 1'000'000;
  // Two levels below the temporary folder, neither made by the fixture, so the first post must
  // find a way to create both.
  std::string dir = base::Join(tmp.path(), "data", "answers");
  AnswerCache cache{dir, [this] { return now; }};
  net::ResponseRecorder post(const std::string& body) {
    return call([&](auto& w, auto& r) { HandleAnswerPost(cache, w, r); }, "POST", "/qor/answers", body);
  }
  net::ResponseRecorder get(const std::string& question, const std::string& context) {
    // The question and context are escaped because blanks or an ampersand would otherwise change
    // how the query is split.
    return call([&](auto& w, auto& r) { HandleAnswerGet(cache, w, r); }, "GET",
                "/qor/answers?question=" + net::QueryEscape(question) + "&context=" + net::QueryEscape(context));
  }
};

TEST(QorAnswers, FilesAreNamedByKeyCompactAndPrivate) {
  CacheFixture f;
  // The `\t` is a JSON escape and reaches the reader as a real tab. A model made only of blanks
  // counts as not given, and the answer is trimmed, as the later hit shows.
  auto w = f.post(R"({"question":"  what is\tit ","context":"ab","rail":"local","model":"  ","answer":" yes ","ttlHours":1})");
  ASSERT_EQ(w.Status(), 200) << w.Body();
  Json kept = decoded(w)["answer"];
  // The key is computed from the normalised question, so it matches only if the handler normalised
  // the posted text as well.
  const std::string key = AnswerKey("what is it", "ab");
  EXPECT_EQ(kept["key"], key);
  EXPECT_EQ(kept["question"], "what is it");
  EXPECT_FALSE(kept.contains("model"));
  EXPECT_EQ(kept["expires"], 1'000'000 + 3'600'000);
  const std::string file = base::Join(f.dir, key + ".json");
  auto content = base::ReadFile(file);
  ASSERT_TRUE(content);
  // The reply and the file must carry the same record byte for byte.
  EXPECT_EQ(*content, base::Marshal(kept));  // compact, one line, no final newline
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // Only the owner may read the file or enter the folder; the mask leaves out the file type bits
  // of the mode.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(f.dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  auto names = base::ReadDir(f.dir);
  ASSERT_TRUE(names);
  EXPECT_EQ(names->size(), 1u);  // no temporary left behind

  // The same question in other spacing finds it; another context does not.
  Json hit = decoded(f.get("what  is it", "ab"));
  EXPECT_EQ(hit["hit"], true);
  EXPECT_EQ(hit["answer"]["answer"], "yes");
  // The context is part of the key, so an empty or a longer one leads to another file name.
  EXPECT_EQ(decoded(f.get("what is it", ""))["hit"], false);
  EXPECT_EQ(decoded(f.get("what is it", "abc"))["hit"], false);
  // A later post replaces it.
  ASSERT_EQ(f.post(R"({"question":"what is it","context":"ab","rail":"r2","answer":"no"})").Status(), 200);
  EXPECT_EQ(decoded(f.get("what is it", "ab"))["answer"]["answer"], "no");
}

TEST(QorAnswers, ServedOnlyUnderItsKeyAndBeforeExpiry) {
  CacheFixture f;
  // 0.001 hours are 3600 ms, which is raised to the least lifetime of 60'000 ms. Posted at
  // 1'000'000, the answer expires at 1'060'000.
  ASSERT_EQ(f.post(R"({"question":"q","context":"","rail":"r","answer":"a","ttlHours":0.001})").Status(), 200);
  const std::string file = base::Join(f.dir, AnswerKey("q", "") + ".json");
  // One minute at least: a hit just before, a miss (and no file) at expiry.
  f.now += 59'999;
  EXPECT_EQ(decoded(f.get("q", ""))["hit"], true);
  // The clock now stands exactly at the expiry time, which already counts as expired.
  f.now += 1;
  EXPECT_EQ(decoded(f.get("q", ""))["hit"], false);
  EXPECT_FALSE(base::Exists(file));

  // A file whose record names another key, and one that does not decode,
  // are removed by the first read.
  struct Case {
    std::string name;
    std::string content;
  };
  // The first record is well formed and expires far in the future, so only its key can make it a
  // miss. The other two fail while the file is read.
  for (const Case& c : std::vector<Case>{
           {"foreign key", R"({"key":")" + AnswerKey("other", "") + R"(","question":"q","rail":"r","answer":"a","at":1,"expires":9000000000000})"},
           {"broken", "{not json"},
           {"wrong kinds", R"({"key":5})"},
       }) {
    // Writes over the cache's own file name, behind the cache's back. The folder is there already
    // from the post above.
    ASSERT_TRUE(base::WriteFileAtomic(file, c.content, 0600)) << c.name;
    EXPECT_EQ(decoded(f.get("q", ""))["hit"], false) << c.name;
    EXPECT_FALSE(base::Exists(file)) << c.name;
  }
  // A cache without a folder: misses, and refuses to keep.
  AnswerCache none("");
  auto w = call([&](auto& w2, auto& r) { HandleAnswerGet(none, w2, r); }, "GET", "/qor/answers?question=q&context=");
  EXPECT_EQ(decoded(w)["hit"], false);
  w = call([&](auto& w2, auto& r) { HandleAnswerPost(none, w2, r); }, "POST", "/qor/answers",
           R"({"question":"q","rail":"r","answer":"a"})");
  EXPECT_EQ(w.Status(), 503);
  EXPECT_EQ(decoded(w)["error"], "no_store");
}

TEST(QorAnswers, PostChecksAndLifetimes) {
  CacheFixture f;
  // Twice as many bytes as characters again: 4000 letters pass and 4001 do not, so the question is
  // measured in characters. The answer limit further down is in bytes instead.
  std::string cyr4000;
  for (int i = 0; i < 4000; ++i) cyr4000 += "ж";
  struct Case {
    std::string body;
    int status;
    std::string message;
    int64_t lifetime = 0;
  };
  // A piece of an object without braces and with a trailing comma, so that each case adds only its
  // answer and lifetime.
  const std::string ok = R"("question":"q","context":"ab","rail":"r",)";
  // With no `ttlHours`, or a negative one, the lifetime is 168 hours, or 604'800'000 ms. Values
  // above 720 hours are held at 2'592'000'000 ms. The 1e300 case matters because such a number
  // does not fit in 64 bits, so it must be limited before it is turned into an integer. A number
  // sent as a string makes the body unreadable.
  for (const Case& c : std::vector<Case>{
           {"nope", 400, "body must be JSON: {question, context, rail, model, answer, ttlHours}"},
           {R"({"question":" ","rail":"r","answer":"a"})", 400, "question: 1 to 4000 characters"},
           {R"({"question":")" + cyr4000 + R"(ж","rail":"r","answer":"a"})", 400, "question: 1 to 4000 characters"},
           {R"({"question":")" + cyr4000 + R"(","rail":"r","answer":"a"})", 200, "", 168 * 3'600'000LL},
           {R"({"question":"q","context":"AB","rail":"r","answer":"a"})", 400, "context: a hex hash, up to 128 characters"},
           {R"({"question":"q","context":")" + std::string(129, 'a') + R"(","rail":"r","answer":"a"})", 400,
            "context: a hex hash, up to 128 characters"},
           {R"({"question":"q","rail":"a\nb","answer":"a"})", 400, "rail: who answered, 1 to 160 printable characters"},
           {R"({"question":"q","rail":"r","model":")" + std::string(161, 'm') + R"(","answer":"a"})", 400,
            "model: up to 160 printable characters"},
           {"{" + ok + R"("answer":")" + std::string(65537, 'x') + R"("})", 400, "answer: 1 byte to 64 KiB"},
           {"{" + ok + R"("answer":")" + std::string(65536, 'x') + R"("})", 200, "", 168 * 3'600'000LL},
           {"{" + ok + R"("answer":"a","ttlHours":10000})", 200, "", 720 * 3'600'000LL},
           {"{" + ok + R"("answer":"a","ttlHours":1e300})", 200, "", 720 * 3'600'000LL},
           {"{" + ok + R"("answer":"a","ttlHours":-5})", 200, "", 168 * 3'600'000LL},
           {"{" + ok + R"("answer":"a","ttlHours":0.001})", 200, "", 60'000},
           {"{" + ok + R"("answer":"a","ttlHours":"1"})", 400,
            "body must be JSON: {question, context, rail, model, answer, ttlHours}"},
       }) {
    auto w = f.post(c.body);
    // Some bodies are longer than 64 KiB, so only their start goes into a failure message.
    EXPECT_EQ(w.Status(), c.status) << c.body.substr(0, 80) << " " << w.Body().substr(0, 200);
    if (c.status == 200) {
      EXPECT_EQ(decoded(w)["saved"], true);
      // The difference of the two stamps is the lifetime that was really applied, whatever the
      // clock says.
      EXPECT_EQ(decoded(w)["answer"]["expires"].as_int() - decoded(w)["answer"]["at"].as_int(), c.lifetime)
          << c.body.substr(0, 80);
    } else {
      EXPECT_EQ(decoded(w)["message"], c.message) << c.body.substr(0, 80);
    }
  }
  // One query has an empty question, the other a context in capitals; both get the same message.
  for (const std::string& bad : {std::string("?question=&context="), std::string("?question=q&context=AB")}) {
    auto w = call([&](auto& w2, auto& r) { HandleAnswerGet(f.cache, w2, r); }, "GET", "/qor/answers" + bad);
    EXPECT_EQ(w.Status(), 400) << bad;
    EXPECT_EQ(decoded(w)["message"], "question (up to 4000 characters) and context (a hex hash) are required");
  }
}

// ---- the route table ----

TEST(QorRoutes, TheTableIsWhatIsServed) {
  testutil::TempDir tmp("qor-table");
  struct : runnerkit::testing::NotingHost {
    std::string root;
    std::string DataDir(std::string_view name) override { return base::Join(root, std::string(name)); }
  } host;
  host.root = tmp.path();
  net::Mux mux;
  // Mounted without ports: the chat, life and journal paths must be registered all the same for
  // the comparison to hold.
  ASSERT_TRUE(Feature().Routes(mux, host));
  // Fails when a path or method is served but not listed, or listed but not served. This guards
  // above all the rows of `RouteTable` that are written by hand.
  EXPECT_EQ(runnerkit::testing::Served(mux, host), runnerkit::testing::Listed(RouteTable()));
}

TEST(QorRoutes, LifeFallsBackAndEachMountHasItsOwnFeeds) {
  testutil::TempDir tmp("qor-routes");
  Host host;
  host.root = tmp.path();
  // Both muxes use one host and therefore one answers folder, but each mount makes its own feeds.
  net::Mux a, b;
  ASSERT_TRUE(Feature().Routes(a, host));
  ASSERT_TRUE(Feature().Routes(b, host));
  auto serve = [](net::Mux& mux, std::string method, std::string target, std::string body = "") {
    return call([&](auto& w, auto& r) { mux.ServeHTTP(w, r); }, std::move(method), std::move(target),
                std::move(body));
  };
  for (const Route& route : RouteTable()) {
    if (route.pattern.rfind("/companion/", 0) != 0) continue;
    std::string path = route.pattern;
    // Puts a plain segment in place of each wildcard. The search includes the braces, so "{id}"
    // does not match inside "{pid}". Replacing a name once is enough, as no life pattern uses the
    // same name twice.
    for (const char* wild : {"{id}", "{pid}", "{kind}"}) {
      if (auto at = path.find(wild); at != std::string::npos) path.replace(at, std::string(wild).size(), "x");
    }
    for (const std::string& m : base::Fields(route.methods)) {
      // The body is deliberately not JSON: the answer must be 503 and not 400.
      auto w = serve(a, m, path, "not json");
      EXPECT_EQ(w.Status(), 503) << m << " " << path;
      EXPECT_EQ(w.Body(), "{\"error\":\"life_off\",\"message\":\"this runner keeps no QOR life doors\"}\n");
    }
  }
  // The path is known but serves only POST, so the answer is 405 and not the 503 of the missing
  // port.
  EXPECT_EQ(serve(a, "GET", "/companion/pulse/tick").Status(), 405);
  EXPECT_EQ(serve(a, "POST", "/chats").Status(), 405);
  EXPECT_EQ(serve(a, "GET", "/journal/stream").Status(), 503);
  EXPECT_EQ(decoded(serve(a, "GET", "/journal/stream"))["error"], "journal_disabled");
  ASSERT_EQ(serve(a, "POST", "/qor/asks", R"({"text":"on a"})").Status(), 200);
  EXPECT_EQ(decoded(serve(a, "GET", "/qor/asks"))["seq"], 1);
  // The ask posted on `a` must not move the numbering on `b`.
  EXPECT_EQ(decoded(serve(b, "GET", "/qor/asks"))["seq"], 0);
  // The cache lives in the host's data folder "answers".
  ASSERT_EQ(serve(a, "POST", "/qor/answers", R"({"question":"q","rail":"r","answer":"a"})").Status(), 200);
  EXPECT_TRUE(base::Exists(base::Join(tmp.path(), "answers", AnswerKey("q", "") + ".json")));
}

// ---- the journal stream ----

// A journal of lines in memory: each line's place is its index plus one.
struct FakeJournal : JournalPort {
  // Guards the fields below it, which the stream's thread and the test's thread both use.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> lines;
  // Counts appends; a waiter compares it with the value it saw earlier.
  int64_t changes = 0;
  int64_t reads = 0;
  // Set once a read has handed out at least one line, so a test can tell such a read from an empty
  // one.
  bool delivered = false;
  std::map<std::string, std::string> seen_filters;
  Result<Page> After(int64_t place, const std::map<std::string, std::string>& filters) override {
    std::lock_guard lock(mu);
    ++reads;
    // Wakes a test that is waiting for the read count to rise.
    cv.notify_all();
    seen_filters = filters;
    const auto end = static_cast<int64_t>(lines.size());
    Page p;
    // A negative place gives no lines, only the end from which to go on.
    if (place < 0) {
      p.Next = end;
      return p;
    }
    // A place beyond the end means the journal is not the one the reader knew, so reading starts
    // over.
    if (place > end) place = 0;
    for (int64_t i = place; i < end; ++i) {
      // A line's place is where the journal stands after it. With three lines, reading after 1
      // gives the lines at index 1 and 2, with places 2 and 3.
      p.Seqs.push_back(i + 1);
      p.Lines.push_back(lines[static_cast<size_t>(i)]);
      delivered = true;
    }
    p.Next = end;
    return p;
  }
  Change Changed() override {
    int64_t at;
    {
      std::lock_guard lock(mu);
      // The count is taken now, not when the wait begins. An append between this call and the wait
      // makes the two counts differ, so the wait returns at once and the change is not lost.
      at = changes;
    }
    return [this, at](const Context& ctx) {
      // The end of the context does not signal `cv`, so the loop wakes every 20 ms to look at it.
      // The result is false when the context ended with no append.
      std::unique_lock lock(mu);
      while (changes == at && !ctx.Done()) cv.wait_for(lock, std::chrono::milliseconds(20));
      return changes != at;
    };
  }
  void WriteErr(net::ResponseWriter& w, const Error& err) override {
    (void)runnerkit::WriteErr(w, 500, "journal_read", err.Message());
  }
  void Append(std::string line) {
    std::lock_guard lock(mu);
    lines.push_back(std::move(line));
    // The line and the count change under one lock, so a woken waiter finds the new line on its
    // next read.
    ++changes;
    cv.notify_all();
  }
};

// The stream's body until `ctx` ends.
std::string streamed(FakeJournal& j, const std::string& target, const std::string& last_id,
                     std::chrono::milliseconds life) {
  net::Request r("GET", target);
  // A header of blanks is still set, which is how a test tells a blank header from none.
  if (!last_id.empty()) r.Header().Set("Last-Event-ID", last_id);
  // The handler returns only when its context ends, so each call takes about `life` to finish.
  auto [ctx, cancel] = WithTimeout(Context::Background(), life);
  r.SetContext(ctx);
  net::ResponseRecorder w;
  HandleJournalStream(&j, w, r);
  cancel();
  EXPECT_EQ(w.Status(), 200);
  EXPECT_EQ(w.SentHeader().Get("Content-Type"), "text/event-stream");
  return w.Body();
}

TEST(QorJournalStream, BlocksPlacesAndGaps) {
  FakeJournal j;
  j.Append(R"({"n":1})");
  j.Append(R"({"n":2})");
  j.Append(R"({"n":3})");
  struct Case {
    std::string name;
    std::string target;
    std::string header;
    std::string want;
  };
  // The opening block carries the place the stream starts from: 3 is the end of this journal.
  // Place 9 lies beyond it, so the client gets id 0, a gap event and then all three lines. An
  // unreadable or negative place gives a gap event and no old lines, the stream going on from the
  // end.
  for (const Case& c : std::vector<Case>{
           {"no place: the end, no backlog", "/journal/stream", "", "retry: 3000\nid: 3\n: ready\n\n"},
           {"resume after 1", "/journal/stream", "1",
            "retry: 3000\nid: 3\n: ready\n\nid: 2\ndata: {\"n\":2}\n\nid: 3\ndata: {\"n\":3}\n\n"},
           {"header decides over after", "/journal/stream?after=0", " 2 ",
            "retry: 3000\nid: 3\n: ready\n\nid: 3\ndata: {\"n\":3}\n\n"},
           {"blank header lets after decide", "/journal/stream?after=2", "   ",
            "retry: 3000\nid: 3\n: ready\n\nid: 3\ndata: {\"n\":3}\n\n"},
           {"at the end", "/journal/stream?after=3", "", "retry: 3000\nid: 3\n: ready\n\n"},
           {"unreadable", "/journal/stream?after=abc", "",
            "retry: 3000\nid: 3\n: ready\n\nevent: gap\ndata: {\"reason\":\"place_unreadable\"}\n\n"},
           {"negative", "/journal/stream?after=-5", "",
            "retry: 3000\nid: 3\n: ready\n\nevent: gap\ndata: {\"reason\":\"place_unreadable\"}\n\n"},
           {"replaced", "/journal/stream?after=9", "",
            "retry: 3000\nid: 0\n: ready\n\nevent: gap\ndata: {\"reason\":\"journal_replaced\"}\n\nid: 1\ndata: "
            "{\"n\":1}\n\nid: 2\ndata: {\"n\":2}\n\nid: 3\ndata: {\"n\":3}\n\n"},
       }) {
    // Nothing is appended meanwhile, so the whole expected text is due at the start and 50 ms only
    // bound the run.
    EXPECT_EQ(streamed(j, c.target, c.header, std::chrono::milliseconds(50)), c.want) << c.name;
  }
  (void)streamed(j, "/journal/stream?kind=&project=app&other=1", "", std::chrono::milliseconds(10));
  // The empty `kind` and the unknown `other` are dropped before the journal is asked.
  EXPECT_EQ(j.seen_filters, (std::map<std::string, std::string>{{"project", "app"}}));
}

TEST(QorJournalStream, AnAppendReachesAnOpenStream) {
  FakeJournal j;
  net::Request r("GET", "/journal/stream");
  auto [ctx, cancel] = WithCancel(Context::Background());
  r.SetContext(ctx);
  net::ResponseRecorder w;
  // The handler blocks, so it gets its own thread. It writes to `w` all the while, and the test
  // must not read the recorder before the join.
  std::jthread t([&] { HandleJournalStream(&j, w, r); });
  // Once the stream has read the (empty) journal, a line is appended; the
  // stream ends once it has read that line back.
  auto wait_reads = [&](int64_t n) {
    // The wait releases the lock while it sleeps, so the stream's thread can enter `After` and
    // raise the count. It gives false after 30 seconds.
    std::unique_lock lock(j.mu);
    return j.cv.wait_for(lock, std::chrono::seconds(30), [&] { return j.reads >= n; });
  };
  // With no place given, the stream starts at the end of the journal. A line appended before this
  // first read would be old backlog and would not be sent.
  ASSERT_TRUE(wait_reads(1));
  j.Append(R"({"n":1})");
  {
    std::unique_lock lock(j.mu);
    ASSERT_TRUE(j.cv.wait_for(lock, std::chrono::seconds(30), [&] { return j.delivered; }));
  }
  // The next read follows the write of the batch.
  const int64_t after = [&] {
    std::lock_guard lock(j.mu);
    return j.reads;
  }();
  // One more read shows that the batch is in the recorder, so cancelling now cannot cut it off.
  ASSERT_TRUE(wait_reads(after + 1));
  cancel();
  t.join();
  net::SSEParser parser;
  auto events = parser.Feed(w.Body());
  // The opening block has no data line, so the parser makes no event of it and the appended line
  // is the only one.
  ASSERT_EQ(events.size(), 1u) << w.Body();
  EXPECT_EQ(events[0].data, R"({"n":1})");
  EXPECT_EQ(events[0].id, "1");
}

// The entry point aborts when an accepted value breaks a limit, so such an input ends the whole
// test program and not just this test.
TEST(QorFuzz, CorpusReplays) { testutil::ExpectCorpusReplays("/fuzz/corpus/bodies", LLVMFuzzerTestOneInput); }

}  // namespace
}  // namespace qvl::features::qor
