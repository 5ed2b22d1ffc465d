// The tune feature's store and its routes behind the runner's guard, on a
// temporary data folder with a fixed clock.
#include "features/tune/runner/tune.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "features/tune/runner/store.hpp"
#include "platform/base/crypto.hpp"
#include "platform/base/files.hpp"
#include "platform/base/text.hpp"
#include "platform/base/fuzz_corpus.hpp"
#include "platform/base/json.hpp"
#include "platform/base/test_paths.hpp"
#include "platform/net/mux.hpp"
#include "runner/internal/features/featurehost/test_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace qvl::features::tune {
namespace {

using base::Json;
using namespace featurehost::test_support;

const std::string kHash(32, 'a');

Feedback item(std::string chat, int64_t turn, std::string verdict, std::string answer = "") {
  return Feedback{.chatId = std::move(chat), .turn = turn, .answer = std::move(answer), .verdict = std::move(verdict),
                  .correction = "", .note = "", .at = base::Time::FromUnix(1700000000)};
}

TEST(TuneStore, FeedbackRules) {
  struct Case {
    Feedback f;
    std::string msg;  // empty: accepted
  };
  Feedback over = item("c1", 0, "up");
  over.correction = std::string(16001, 'x');
  Feedback exact = item("c1", 0, "up");
  exact.correction = std::string(16000, 'x');
  Feedback long_note = item("c1", 0, "up");
  long_note.note = std::string(2001, 'n');
  Feedback note_ok = item("c1", 0, "up");
  note_ok.note = std::string(2000, 'n');
  Feedback spaces = item("c1", 0, "");
  spaces.correction = "   ";
  Feedback correction_only = item("c1", 0, "");
  correction_only.correction = "better";
  Feedback both_bad = item("c.1", 0, "up");
  both_bad.note = std::string(2001, 'n');
  const Case cases[] = {
      {item(std::string(97, 'c'), 0, "up"), "chatId must be 1 to 96 letters, digits, dash or underscore"},
      {item("a/b", 0, "up"), "chatId must be 1 to 96 letters, digits, dash or underscore"},
      {item("caf\xC3\xA9", 0, "up"), "chatId must be 1 to 96 letters, digits, dash or underscore"},
      {item("c1", -1, "up"), "turn must be 0 or more"},
      {item("c1", 0, "up", std::string(32, 'A')), "answer must be 32 hex digits"},
      {item("c1", 0, "Up"), "verdict must be up or down"},
      {item("c1", 3, ""), "give a verdict or a correction"},
      {spaces, "give a verdict or a correction"},
      {over, "correction is too long"},
      {long_note, "note is too long"},
      {both_bad, "chatId must be 1 to 96 letters, digits, dash or underscore"},
      {item("c1", 0, "down"), ""},
      {exact, ""},
      {note_ok, ""},
      {correction_only, ""},
      {item("c1", 0, "up", kHash), ""},
  };
  for (const Case& c : cases) {
    auto r = c.f.check();
    if (c.msg.empty()) {
      EXPECT_TRUE(r) << c.f.chatId << ": " << (r ? "" : r.error().Message());
    } else {
      ASSERT_FALSE(r) << c.msg;
      EXPECT_TRUE(Is(r.error(), errBadFeedback));
      EXPECT_EQ(r.error().Message(), "bad feedback\n" + c.msg);
    }
  }
}

TEST(TuneStore, FeedbackIsKeptOncePerAnswer) {
  TempDir t;
  const std::string d = t.path();
  ASSERT_TRUE(writeWhole(d, "feedback.jsonl", "{broken\n" + jsonLines({ToJSON(item("c0", 1, "up"))})));
  ASSERT_TRUE(putFeedback(d, item("c1", 2, "up", kHash)));
  ASSERT_TRUE(putFeedback(d, item("c1", 2, "up")));           // by turn: another key
  ASSERT_TRUE(putFeedback(d, item("c1", 5, "down", kHash)));  // same answer: replaces
  auto got = loadFeedback(d);
  ASSERT_FALSE(got.error);
  ASSERT_EQ(got.items.size(), 3u);
  EXPECT_EQ(got.items[0].chatId, "c0");
  EXPECT_EQ(got.items[1].answer, "");
  EXPECT_EQ(got.items[2].verdict, "down");
  EXPECT_FALSE(base::Contains(*base::ReadFile(d + "/feedback.jsonl"), "broken"));
  EXPECT_EQ(base::Stat(d + "/feedback.jsonl")->mode & 0777, 0600u);
  EXPECT_EQ(AnswerHash("  hello \n"), base::Sha256Hex("hello").substr(0, 32));
  // A line over the limit ends the read with what came before it.
  ASSERT_TRUE(writeWhole(d, "feedback.jsonl",
                         jsonLines({ToJSON(item("c0", 1, "up"))}) + std::string(kMaxLine + 1, 'x') + "\n"));
  auto cut = loadFeedback(d);
  EXPECT_TRUE(cut.error);
  EXPECT_EQ(cut.items.size(), 1u);
}

TEST(TuneStore, ConsentAndJobs) {
  TempDir t;
  const std::string d = t.path();
  EXPECT_FALSE(loadConsent(d).Any());
  ASSERT_TRUE(writeWhole(d, "consent.json", R"({"projects":null,"noProject":false})"));
  Consent c = loadConsent(d);
  EXPECT_TRUE(c.projects.empty());
  EXPECT_FALSE(c.Any());
  ASSERT_TRUE(writeWhole(d, "consent.json", R"({"projects":{"a":true},"noProject":"yes"})"));
  EXPECT_FALSE(loadConsent(d).Any());  // a record in part unreadable is no consent

  Job j{.id = "job-000000000001", .state = "running", .base = "granite4-3b", .teacher = "stub", .trainer = "stub",
        .created = base::Time::FromUnix(100), .updated = base::Time::FromUnix(100), .summary = {}, .labeled = 0,
        .trained = 0, .skipped = 0, .artifact = std::nullopt, .error = "<&>"};
  ASSERT_TRUE(saveJob(d, j));
  j.id = "job-000000000002";
  j.created = base::Time::FromUnix(200);
  ASSERT_TRUE(saveJob(d, j));
  EXPECT_TRUE(base::Contains(*base::ReadFile(d + "/jobs/job-000000000002/job.json"), R"("error": "\u003c\u0026\u003e")"));
  ASSERT_TRUE(base::MkdirAll(d + "/jobs/broken"));
  ASSERT_TRUE(writeWhole(d, "jobs/broken/job.json", "{"));
  auto jobs = listJobs(d);
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_EQ(jobs[0].id, "job-000000000002");
  EXPECT_EQ(jobs[0].error, "<&>");
  for (const char* bad : {"", "..", "job.1", "../jobs/job-000000000001"}) EXPECT_FALSE(loadJob(d, bad)) << bad;
  // A link in place of a job's folder does not lead out of the data folder.
  TempDir out;
  ASSERT_TRUE(writeWhole(out.path(), "job.json", base::MarshalIndent(ToJSON(j))));
  ASSERT_EQ(::symlink(out.path().c_str(), (d + "/jobs/job-elsewhere").c_str()), 0);
  EXPECT_FALSE(loadJob(d, "job-elsewhere"));

  ASSERT_TRUE(writeWhole(d, "empty.jsonl", jsonLines({})));
  EXPECT_EQ(*base::ReadFile(d + "/empty.jsonl"), "");
  EXPECT_TRUE(readExamples(d, "empty.jsonl").items.empty());
}

TEST(TuneStore, LinesCorpusReplays) {
  auto n = base::ReplayCorpus(base::BuiltPath("QVL_SOURCE_DIR") + "/fuzz/corpus/lines", LLVMFuzzerTestOneInput);
  ASSERT_TRUE(n) << n.error().Message();
  EXPECT_GT(*n, 0);
}

struct Lab {
  TempDir t;
  std::string data = t.path() + "/tune";
  std::unique_ptr<server::Server> srv;
  std::shared_ptr<featurehost::Server> adapter;
  std::shared_ptr<runnerkit::Host> host;
  net::Mux mux;

  Lab() {
    srv = server::NewServer(workspace::Manager{.Root = t.path() + "/ws"}, std::string(kToken), {}, nullptr, {});
    adapter = featurehost::ServerOf(*srv);
    host = featurehost::NewHost(*adapter);
    auto f = New(nullptr, [] { return base::Time::FromUnix(1800000000); }, data);
    EXPECT_TRUE(f.Routes(mux, *host));
  }
  net::ResponseRecorder Do(const std::string& method, const std::string& target, const std::string& body = "") {
    net::Request r(method, target);
    r.Header().Set("Authorization", Bearer());
    if (!body.empty()) r.SetBody(body);
    net::ResponseRecorder w;
    mux.ServeHTTP(w, r);
    return w;
  }
  Json Body(const net::ResponseRecorder& w) {
    auto j = base::Unmarshal(w.Body());
    EXPECT_TRUE(j) << w.Body();
    return j ? *j : Json();
  }
};

TEST(TuneRoutes, ConsentFeedbackAndTheDataset) {
  Lab lab;
  auto st = lab.Do("GET", "/tune");
  ASSERT_EQ(st.Status(), 200);
  EXPECT_EQ(st.Body(), R"({"available":false,"base":"granite4-3b","consent":{"projects":{},"noProject":false},)"
                       R"("consented":false,"dataset":null,"feedback":{"up":0,"down":0,"corrections":0},"jobs":0,)"
                       R"("teachers":["stub","local"],"trainers":["stub","lora"]})"
                       "\n");
  // Feedback is taken without consent; `at` is the runner's.
  auto fb = lab.Do("POST", "/tune/feedback", R"({"chatId":"c1","turn":1,"verdict":"up","at":"2001-01-01T00:00:00Z"})");
  ASSERT_EQ(fb.Status(), 200) << fb.Body();
  EXPECT_EQ(fb.Body(), R"({"chatId":"c1","turn":1,"verdict":"up","at":"2027-01-15T08:00:00Z"})"
                       "\n");
  auto bad = lab.Do("POST", "/tune/feedback", R"({"chatId":"c1","turn":3})");
  EXPECT_EQ(bad.Status(), 400);
  EXPECT_EQ(bad.Body(), R"({"error":"bad_feedback","message":"give a verdict or a correction"})"
                        "\n");
  EXPECT_EQ(lab.Body(lab.Do("POST", "/tune/feedback", R"({"chatId":1})"))["error"].as_string(), "bad_request");
  ASSERT_EQ(lab.Do("POST", "/tune/feedback", R"({"chatId":"c2","turn":0,"correction":"this"})").Status(), 200);
  EXPECT_EQ(lab.Body(lab.Do("GET", "/tune/feedback?chatId=c2"))["items"].size(), 1u);
  EXPECT_EQ(lab.Body(lab.Do("GET", "/tune/feedback"))["items"].size(), 2u);
  EXPECT_EQ(base::Marshal(lab.Body(lab.Do("GET", "/tune"))["feedback"]), R"({"up":1,"down":0,"corrections":1})");

  // A refused id stores nothing, even beside valid ones.
  for (const std::string& id : {std::string(201, 'p'), std::string("   ")}) {
    auto w = lab.Do("PUT", "/tune/consent", R"({"projects":{"ok":true,")" + id + R"(":true}})");
    EXPECT_EQ(w.Status(), 400);
    EXPECT_EQ(lab.Body(w)["message"].as_string(), "a project id is empty or too long");
  }
  EXPECT_FALSE(base::Exists(lab.data + "/consent.json"));
  EXPECT_EQ(lab.Body(lab.Do("PUT", "/tune/consent", "[1]"))["message"].as_string(), "the body is not JSON");
  auto on = lab.Do("PUT", "/tune/consent", R"({"projects":{"a":true}})");
  ASSERT_EQ(on.Status(), 200);
  EXPECT_EQ(on.Body(), R"({"projects":{"a":true},"noProject":false,"updated":"2027-01-15T08:00:00Z"})"
                       "\n");
  EXPECT_TRUE(lab.Body(lab.Do("GET", "/tune"))["consented"].as_bool());

  // The dataset: listed with a limit; withdrawn consent takes it away.
  std::vector<Json> rows;
  for (int i = 0; i < 60; ++i) {
    rows.push_back(ToJSON(Example{.id = "e" + std::to_string(i), .chatId = "c", .turn = i, .project = "a",
                                  .context = {}, .label = "", .labelFrom = "", .rejected = "", .verdict = "",
                                  .split = "train", .status = "needs_teacher", .masked = false}));
  }
  ASSERT_TRUE(writeWhole(lab.data, "dataset.jsonl", jsonLines(rows)));
  ASSERT_TRUE(writeWhole(lab.data, "dataset.summary.json", R"({"chats":1,"examples":60})"));
  for (auto [q, n] : std::vector<std::pair<std::string, size_t>>{
           {"", 50}, {"?limit=0", 50}, {"?limit=501", 50}, {"?limit=abc", 50}, {"?limit=7", 7}, {"?limit=500", 60}}) {
    auto ds = lab.Body(lab.Do("GET", "/tune/dataset" + q));
    EXPECT_EQ(ds["examples"].size(), n) << q;
    EXPECT_EQ(ds["total"].as_int(), 60) << q;
  }
  EXPECT_EQ(lab.Body(lab.Do("GET", "/tune"))["dataset"]["examples"].as_int(), 60);
  ASSERT_EQ(lab.Do("PUT", "/tune/consent", "{}").Status(), 200);  // nothing withdrawn
  EXPECT_TRUE(base::Exists(lab.data + "/dataset.jsonl"));
  ASSERT_EQ(lab.Do("PUT", "/tune/consent", R"({"projects":{"a":false}})").Status(), 200);
  EXPECT_FALSE(base::Exists(lab.data + "/dataset.jsonl"));
  EXPECT_FALSE(base::Exists(lab.data + "/dataset.summary.json"));
  EXPECT_EQ(lab.Do("GET", "/tune/dataset").Body(), R"({"examples":[],"total":0})"
                                                   "\n");
  EXPECT_EQ(lab.Body(lab.Do("GET", "/tune/consent"))["projects"]["a"], Json(false));
}

TEST(TuneRoutes, JobsAreReadFromTheirFolders) {
  Lab lab;
  EXPECT_EQ(lab.Do("GET", "/tune/jobs").Body(), R"({"jobs":[]})"
                                                "\n");
  Job j{.id = "job-abcdefabcdef", .state = "ready", .base = "granite4-3b", .teacher = "stub", .trainer = "stub",
        .created = base::Time::FromUnix(100), .updated = base::Time::FromUnix(101), .summary = {}, .labeled = 1,
        .trained = 1, .skipped = 0,
        .artifact = Artifact{.path = "/x/adapter.stub.json", .sha256 = std::string(64, '0'), .bytes = 9, .stub = true},
        .error = ""};
  ASSERT_TRUE(saveJob(lab.data, j));
  auto one = lab.Do("GET", "/tune/jobs/job-abcdefabcdef");
  ASSERT_EQ(one.Status(), 200);
  EXPECT_TRUE(lab.Body(one)["artifact"]["stub"].as_bool());
  EXPECT_EQ(lab.Body(lab.Do("GET", "/tune/jobs"))["jobs"].size(), 1u);
  EXPECT_EQ(lab.Body(lab.Do("GET", "/tune"))["jobs"].as_int(), 1);
  for (const char* id : {"job-zz", "job.1"}) {
    auto w = lab.Do("GET", std::string("/tune/jobs/") + id);
    EXPECT_EQ(w.Status(), 404) << id;
    EXPECT_EQ(lab.Body(w)["message"].as_string(), "no such job");
  }
  // What this runner does not do is said, not faked.
  EXPECT_EQ(lab.Body(lab.Do("POST", "/tune/jobs", "{}"))["error"].as_string(), "tune_off");
  EXPECT_EQ(lab.Body(lab.Do("POST", "/tune/dataset/build"))["error"].as_string(), "tune_off");
  EXPECT_EQ(lab.Do("DELETE", "/tune/jobs").Status(), 405);
}

}  // namespace
}  // namespace qvl::features::tune
