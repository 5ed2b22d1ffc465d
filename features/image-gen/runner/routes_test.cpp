/*
 * Drives the mounted routes through a real Mux with recorded responses, over a Service whose
 * provider is a fake and whose store lives in a temporary directory. The fixture builds all of
 * this anew for each test, and call sends one request through the mux, so routing and method
 * checks are exercised along with the handlers. Jobs run in background tasks, which is why tests
 * poll for an end state or hold the provider, and why teardown has to join the tasks.
 */
#include "features/image-gen/runner/routes.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "features/image-gen/runner/image_gen.hpp"
#include "features/image-gen/runner/test_support.hpp"
#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/net/http.hpp"
#include "platform/net/mux.hpp"
#include "platform/runnerkit/test_host.hpp"

namespace qvl::features::image_gen {
namespace {

using namespace std::chrono_literals;

// Hands background work to the fixture's Tasks, so that TearDown can join it. The pointer must be
// set before the first Go, which dereferences it unchecked.
struct Host : runnerkit::testing::Host {
  testing::Tasks* tasks = nullptr;
  void Go(const Context& ctx, std::string name, runnerkit::Task fn) override { tasks->starter()(ctx, name, fn); }
};

class RoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = *base::MakeTempDir("imagegen-routes");
    host_.tasks = &tasks_;
    provider_ = std::make_shared<testing::FakeProvider>("node-local/a");
    svc_ = Service::New(std::make_shared<Store>(base::Join(dir_, "assets")), nullptr, {provider_});
    svc_->SetStarter(tasks_.starter());
    ASSERT_TRUE(Mount(mux_, host_, svc_));
  }
  // Order matters: close the line, wait for the running tasks, and only then delete the directory
  // those tasks may still be using.
  void TearDown() override {
    svc_->CloseLine();
    tasks_.Join();
    (void)base::RemoveAll(dir_);
  }
  net::ResponseRecorder call(const std::string& method, const std::string& target, std::string body = "",
                             std::string range = "") {
    net::Request r(method, target);
    r.SetBody(std::move(body));
    if (!range.empty()) r.Header().Set("Range", range);
    net::ResponseRecorder w;
    mux_.ServeHTTP(w, r);
    return w;
  }
  // A body that does not parse becomes a default Json instead of an error, so the mismatch shows
  // up in the caller's expectations.
  static base::Json body(const net::ResponseRecorder& w) { return base::Unmarshal(w.Body()).value_or(base::Json()); }
  static void expectErr(const net::ResponseRecorder& w, int status, std::string_view code, std::string_view message) {
    EXPECT_EQ(w.Code(), status) << w.Body();
    auto j = body(w);
    EXPECT_EQ(j["error"]["code"].as_string(), code) << w.Body();
    EXPECT_EQ(j["error"]["message"].as_string(), message) << w.Body();
    EXPECT_FALSE(j["error"].contains("details"));
  }
  // Polls up to 1000 times with 5 ms between, so it gives up after some five seconds. The empty
  // string then fails the caller's comparison with a state name.
  std::string waitDone(const std::string& id) {
    for (int i = 0; i < 1000; ++i) {
      auto j = body(call("GET", "/image-gen/jobs/" + id));
      const std::string state = j["state"].as_string();
      if (state == "done" || state == "failed" || state == "cancelled") return state;
      std::this_thread::sleep_for(5ms);
    }
    return "";
  }

  std::string dir_;
  testing::Tasks tasks_;
  Host host_;
  net::Mux mux_;
  std::shared_ptr<testing::FakeProvider> provider_;
  std::shared_ptr<Service> svc_;
};

TEST_F(RoutesTest, TheOffTableIsWhatTheServiceServes) {
  runnerkit::testing::NotingHost noting;
  net::Mux live;
  ASSERT_TRUE(Mount(live, noting, svc_));
  EXPECT_EQ(runnerkit::testing::Served(live, noting), runnerkit::testing::Listed(RouteTable()));
  // A feature built without a service must still serve the same patterns as the live one, so
  // clients meet a known path in both cases.
  EXPECT_EQ(runnerkit::testing::ServedBy(Feature(nullptr)), runnerkit::testing::Listed(RouteTable()));
}

TEST_F(RoutesTest, StatusAndPrepare) {
  auto st = call("GET", "/image-gen");
  ASSERT_EQ(st.Code(), 200);
  EXPECT_EQ(body(st)["port"].as_string(), "image.generate@1");
  EXPECT_TRUE(body(st)["available"].as_bool());
  expectErr(call("POST", "/image-gen/prepare", R"({"providerId":""})"), 400, "bad_request", "providerId is required");
  // The JSON itself is valid, but 29 characters and 4096 spaces make 4125 bytes, over
  // kPrepareBodyLimit. The refusal is for length alone.
  expectErr(call("POST", "/image-gen/prepare", R"({"providerId":"node-local/a"})" + std::string(4096, ' ')), 400,
            "bad_request", "providerId is required");
  expectErr(call("POST", "/image-gen/prepare", R"({"providerId":"x/y"})"), 409, "prepare_refused", "no provider \"x/y\"");
  // The unknown field is ignored. The count of 1 below also shows that none of the refused calls
  // above reached the provider.
  auto ok = call("POST", "/image-gen/prepare", R"({"providerId":"node-local/a","other":1})");
  EXPECT_EQ(ok.Code(), 200) << ok.Body();
  EXPECT_EQ(provider_->Prepared(), 1);
  EXPECT_EQ(call("PUT", "/image-gen/prepare").Code(), 405);
}

TEST_F(RoutesTest, JobsLifecycle) {
  // Readable but refused by the service: the answer is 200 with a failed job, unlike the 400s
  // below, where no request could be read.
  auto refused = call("POST", "/image-gen/jobs", R"({"prompt":""})");
  ASSERT_EQ(refused.Code(), 200);
  EXPECT_EQ(body(refused)["state"].as_string(), "failed");
  EXPECT_EQ(body(refused)["error"]["code"].as_string(), "bad_request");
  EXPECT_EQ(body(refused)["error"]["message"].as_string(), "the prompt is empty");
  expectErr(call("POST", "/image-gen/jobs", "not json"), 400, "bad_request", "the body is not a request");
  expectErr(call("POST", "/image-gen/jobs", R"({"prompt":5})"), 400, "bad_request", "the body is not a request");
  // 65537 spaces already pass the limit of 65536, so the object after them does not count.
  expectErr(call("POST", "/image-gen/jobs", std::string(65537, ' ') + "{}"), 400, "bad_request",
            "the body is not a request");

  auto made = call("POST", "/image-gen/jobs", R"({"prompt":" a fox ","seed":3})");
  ASSERT_EQ(made.Code(), 200);
  const std::string id = body(made)["id"].as_string();
  // The answer echoes the request as the service adjusted it: the prompt trimmed and the width,
  // which was not sent, filled in.
  EXPECT_EQ(body(made)["request"]["prompt"].as_string(), "a fox");
  EXPECT_EQ(body(made)["request"]["width"].as_int(), 1024);
  EXPECT_EQ(waitDone(id), "done");
  auto list = body(call("GET", "/image-gen/jobs"));
  // The refused job is kept in the list too, while the unreadable bodies made none. The newer job
  // comes first.
  ASSERT_EQ(list["items"].size(), 2u);
  EXPECT_EQ(list["items"][0]["id"].as_string(), id);
  auto cancel = call("DELETE", "/image-gen/jobs/" + id);
  EXPECT_EQ(cancel.Code(), 200);
  // Cancelling a finished job is no error and leaves its state alone.
  EXPECT_EQ(body(cancel)["state"].as_string(), "done");
  expectErr(call("GET", "/image-gen/jobs/img-0"), 404, "not_found", "no such job");
  expectErr(call("DELETE", "/image-gen/jobs/img-0"), 404, "not_found", "no such job");
  expectErr(call("GET", "/image-gen/jobs/img-0/events"), 404, "not_found", "no such job");

  // The picture and its card.
  const std::string ref = body(call("GET", "/image-gen/jobs/" + id))["result"]["assetRef"].as_string();
  // Drops the seven-character prefix of the reference; the rest is the name that the asset paths
  // take.
  const std::string name = ref.substr(7);
  auto png = call("GET", "/image-gen/assets/" + name);
  ASSERT_EQ(png.Code(), 200);
  EXPECT_EQ(png.Body(), testing::TinyPNG());
  EXPECT_EQ(png.SentHeader().Get("Content-Type"), "image/png");
  EXPECT_EQ(png.SentHeader().Get("Cache-Control"), "private, max-age=31536000, immutable");
  EXPECT_EQ(png.SentHeader().Get("X-Content-Type-Options"), "nosniff");
  // Both ends of a byte range are inclusive, so 0-7 is eight bytes.
  auto part = call("GET", "/image-gen/assets/" + name, "", "bytes=0-7");
  EXPECT_EQ(part.Code(), 206);
  EXPECT_EQ(part.Body(), testing::TinyPNG().substr(0, 8));
  EXPECT_EQ(part.SentHeader().Get("Cache-Control"), "private, max-age=31536000, immutable");
  auto meta = call("GET", "/image-gen/assets/" + name + "/meta");
  ASSERT_EQ(meta.Code(), 200);
  EXPECT_EQ(body(meta)["assetRef"].as_string(), ref);
  EXPECT_EQ(body(meta)["result"]["seed"].as_int(), 3);
  // Names are matched by case: the upper-case spelling of a stored picture is not found, so a
  // picture has one address.
  std::string upper = name;
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  expectErr(call("GET", "/image-gen/assets/" + upper), 404, "not_found", "no such picture");
  expectErr(call("GET", "/image-gen/assets/" + std::string(64, 'c')), 404, "not_found", "no such picture");
  expectErr(call("GET", "/image-gen/assets/" + upper + "/meta"), 404, "not_found", "no such picture");
}

TEST_F(RoutesTest, EventStreamReplaysThenFollowsLive) {
  // Set before the job is submitted, since it may start at once. The hold keeps it running until
  // Release, leaving time for a follower to join midway.
  provider_->SetHold(true);
  provider_->SetSteps(2);
  const std::string id = body(call("POST", "/image-gen/jobs", R"({"prompt":"p"})"))["id"].as_string();
  provider_->WaitRunning();
  net::ResponseRecorder live;
  // Needs its own thread because the events handler does not return until the stream ends.
  std::jthread follower([&] {
    net::Request r("GET", "/image-gen/jobs/" + id + "/events");
    mux_.ServeHTTP(live, r);
  });
  // Gives the follower time to subscribe while the job is held. If it came later, the replay would
  // bring the same events, so the checks below would still hold.
  std::this_thread::sleep_for(100ms);
  provider_->Release();
  // The recorder is written by the follower's thread, so it is read only after the join.
  follower.join();
  EXPECT_EQ(live.Code(), 200);
  EXPECT_EQ(live.SentHeader().Get("Content-Type"), "text/event-stream");
  EXPECT_EQ(live.SentHeader().Get("Cache-Control"), "no-cache");
  const std::string& s = live.Body();
  // The comma closes the number in the match, so that seq 1 cannot be satisfied by a 10. With two
  // steps the job gives five events, and no sixth may appear.
  for (int seq = 1; seq <= 5; ++seq) {
    EXPECT_NE(s.find("id: " + std::to_string(seq) + "\ndata: {\"seq\":" + std::to_string(seq) + ","), std::string::npos)
        << seq << ": " << s;
  }
  EXPECT_EQ(s.find("id: 6"), std::string::npos);
  EXPECT_NE(s.find("\"kind\":\"finished\""), std::string::npos);
  // At least one flush for each event, so none waits in a buffer for the next.
  EXPECT_GE(live.Flushes(), 5);

  // A finished job: the whole list at once, then the end.
  auto again = call("GET", "/image-gen/jobs/" + id + "/events");
  // A pure replay must give the same bytes as the stream followed live, which also rules out lost
  // or repeated events where replay and live meet.
  EXPECT_EQ(again.Body(), s);
}

}  // namespace
}  // namespace qvl::features::image_gen
