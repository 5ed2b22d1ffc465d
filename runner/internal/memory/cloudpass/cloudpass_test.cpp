#include "runner/internal/memory/cloudpass/cloudpass.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <mutex>
#include <thread>

#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/base/text.hpp"
#include "platform/testutil/recording_server.hpp"
#include "platform/testutil/refusals.hpp"
#include "platform/testutil/testutil.hpp"

namespace qvl::cloudpass {
namespace {

using base::Json;

// A control plane on loopback: it records what reached it and answers with
// the status and body set for its path.
class FakePlane {
 public:
  struct Seen {
    std::string target, auth, type, body;
  };
  FakePlane() {
    server_.SetHeader("Content-Type", "application/json");
    server_.Answer(500, "{}");
  }
  void answer(std::string path, int status, std::string body) {
    server_.AnswerPath(std::move(path), status, std::move(body));
  }
  std::vector<Seen> seen() {
    std::vector<Seen> out;
    for (const auto& r : server_.Requests()) {
      out.push_back({r.target, r.header.Get("Authorization"), r.header.Get("Content-Type"), r.body});
    }
    return out;
  }
  std::string url() const { return server_.URL(); }

 private:
  testutil::RecordingServer server_{size_t{16} << 20};
};

struct Pass : ::testing::Test {
  testutil::TempDir home{"cloudpass-"};
  std::string root = home.sub("ws");
  FakePlane plane;
  testutil::ScopedEnv env;

  void SetUp() override {
    env.Set("HOME", home.path());
    env.Set("QUORVEL_CONTROL_URL", plane.url());
    env.Set("QUORVEL_M2M_TOKEN", "m2m-test-token");
    env.Set("QUORVEL_LLM_KEY", std::nullopt);
    env.Set("ANTHROPIC_API_KEY", std::nullopt);
    ASSERT_TRUE(base::MkdirAll(base::Join(root, "app/rec"), 0755));
  }
  std::string recording(const std::string& rel, std::string_view data = "\x1A\x45\xDF\xA3webm-bytes") {
    const std::string path = base::Join(root, rel);
    EXPECT_TRUE(base::WriteFileAtomic(path, data, 0600));
    return path;
  }
  template <class F>
  std::pair<int, Json> call(F handler, std::string body) {
    net::Request r("POST", "/x");
    r.SetBody(std::move(body));
    net::ResponseRecorder w;
    handler(w, r);
    auto j = base::Unmarshal(w.Body());
    return {w.Code(), j ? *j : Json()};
  }
  std::pair<int, Json> upload(const std::string& body) {
    return call([this](auto& w, auto& r) { handleRecordingUpload(w, r, root); }, body);
  }
};

TEST_F(Pass, WithoutATokenNothingLeavesAndTheRecordingStays) {
  env.Set("QUORVEL_M2M_TOKEN", std::nullopt);
  const std::string rec = recording("app/rec/a.webm");
  auto media = call(handleMediaPut, R"({"item":{"name":"a"}})");
  auto work = call(handleWorkSubmit, R"({"title":"t"})");
  auto up = upload(R"({"path":"app/rec/a.webm","project":"p"})");
  for (const auto& [status, body] : {media, work, up}) {
    EXPECT_EQ(status, 409);
    EXPECT_EQ(body["error"], "device_not_linked");
    EXPECT_TRUE(base::HasPrefix(body["message"].as_string(), std::string(kNotLinked)));
  }
  EXPECT_EQ(up.second["message"], std::string(kNotLinked) + ", запись пока осталась на диске");
  EXPECT_TRUE(base::Exists(rec));
  EXPECT_TRUE(plane.seen().empty());
}

TEST_F(Pass, WorkHandInIsCheckedMaskedAndAnsweredAsTheControlPlaneAnswers) {
  const std::vector<testutil::Refusal> refused = {
      {"", 400, "bad_request", "пустая заявка"},
      {" \n\t", 400, "bad_request", "пустая заявка"},
      {"done, trust me", 400, "bad_request", "заявка должна быть JSON"},
      {R"({"title":"x")", 400, "bad_request", "заявка должна быть JSON"},
  };
  testutil::ExpectRefusals(refused, [&](const std::string& body) { return call(handleWorkSubmit, body); });
  EXPECT_TRUE(plane.seen().empty());

  plane.answer("/api/work", 201, R"({"id":"w-1"})");
  auto [status, body] =
      call(handleWorkSubmit, R"({"title":"cache","summary":"used OPENAI_API_KEY=sk-abcdefghijklmnopqrstuvwx1234","evidence":[{"kind":"report","text":"ok"}]})");
  EXPECT_EQ(status, 201);
  EXPECT_EQ(body, (Json{{"id", "w-1"}}));
  auto seen = plane.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/api/work");
  EXPECT_EQ(seen[0].auth, "Bearer m2m-test-token");
  EXPECT_EQ(seen[0].type, "application/json");
  auto sent = base::Unmarshal(seen[0].body);
  ASSERT_TRUE(sent);
  EXPECT_EQ((*sent)["title"], "cache");
  EXPECT_EQ((*sent)["evidence"][0]["text"], "ok");
  EXPECT_EQ((*sent)["summary"].as_string().find("sk-abcdef"), std::string::npos) << seen[0].body;

  // A refusal of the control plane comes back as it was, status and body.
  plane.answer("/api/work", 422, R"({"error":"no_evidence","message":"evidence please"})");
  auto refusal = call(handleWorkSubmit, R"({"title":"x"})");
  EXPECT_EQ(refusal.first, 422);
  EXPECT_EQ(refusal.second["message"], "evidence please");
}

// The mask reaches every string the decoder accepts, however deep: a
// secret nested a few hundred levels down does not leave as it was.
TEST_F(Pass, ASecretNestedDeepIsMaskedAsOneAtTheTop) {
  plane.answer("/api/work", 201, R"({"id":"w-2"})");
  plane.answer("/api/media", 200, R"({"ok":true})");
  const std::string secret = "OPENAI_API_KEY=sk-abcdefghijklmnopqrstuvwx1234";
  for (int depth : {3, 250, 5000}) {
    const std::string nested = std::string(depth, '[') + "\"" + secret + "\"" + std::string(depth, ']');
    EXPECT_EQ(call(handleWorkSubmit, R"({"title":"deep","evidence":)" + nested + "}").first, 201) << depth;
    EXPECT_EQ(call(handleMediaPut, R"({"item":)" + nested + "}").first, 200) << depth;
  }
  auto seen = plane.seen();
  ASSERT_EQ(seen.size(), 6u);
  for (const auto& s : seen) {
    EXPECT_TRUE(base::Unmarshal(s.body)) << s.target;
    EXPECT_EQ(s.body.find("sk-abcdef"), std::string::npos) << s.target << " " << s.body.size();
  }
}

TEST_F(Pass, MediaKeepsItsPicturesMasksItsTextAndRefusesWhatItWouldCut) {
  plane.answer("/api/media", 200, R"({"ok":true})");
  const std::string image = "iVBORw0KGgoAAAANSUhEUgAA+/==";
  auto [status, body] = call(handleMediaPut, R"({"item":{"name":"token ghp_0123456789abcdefghijklmnopqrstuvwxyzAB"},"image":")" +
                                                 image + R"(","thumb":")" + image + R"("})");
  EXPECT_EQ(status, 200);
  EXPECT_EQ(body, (Json{{"ok", true}}));
  auto seen = plane.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/api/media");
  auto sent = base::Unmarshal(seen[0].body);
  ASSERT_TRUE(sent);
  EXPECT_EQ((*sent)["image"], image);
  EXPECT_EQ((*sent)["thumb"], image);
  EXPECT_EQ((*sent)["item"]["name"].as_string().find("ghp_"), std::string::npos) << seen[0].body;

  auto big = call(handleMediaPut, R"({"image":")" + std::string(kMaxMediaBody, 'A') + R"("})");
  EXPECT_EQ(big.first, 413);
  EXPECT_EQ(big.second["error"], "too_large");
  auto not_json = call(handleMediaPut, "frames");
  EXPECT_EQ(not_json.first, 400);
  EXPECT_EQ(plane.seen().size(), 1u);
}

TEST_F(Pass, RecordingLeavesTheDiskOnlyOnceTheControlPlaneHoldsIt) {
  const std::string rec = recording("app/rec/a.webm");
  // An answer without an address keeps the file.
  plane.answer("/api/recordings", 200, R"({"id":"r-0"})");
  auto no_url = upload(R"({"path":"app/rec/a.webm","project":"qvl"})");
  EXPECT_EQ(no_url.first, 502);
  EXPECT_EQ(no_url.second["error"], "upload_failed");
  EXPECT_EQ(no_url.second["message"], "облако ответило без адреса записи");
  EXPECT_TRUE(base::Exists(rec));

  plane.answer("/api/recordings", 422, R"({"error":"too_long"})");
  auto refused = upload(R"({"path":")" + rec + R"(","project":"qvl"})");
  EXPECT_EQ(refused.first, 502);
  EXPECT_EQ(refused.second["message"], R"(облако отказало (422 Unprocessable Entity): {"error":"too_long"})");
  EXPECT_TRUE(base::Exists(rec));

  plane.answer("/api/recordings", 201, R"({"id":"r-1","url":"https://cdn/r-1.webm","extra":1})");
  auto ok = upload(R"({"path":")" + rec + R"(","project":"qvl","run":"r 1&x"})");
  EXPECT_EQ(ok.first, 200);
  EXPECT_EQ(base::Marshal(ok.second), R"({"id":"r-1","url":"https://cdn/r-1.webm"})");
  EXPECT_FALSE(base::Exists(rec));
  auto seen = plane.seen();
  ASSERT_EQ(seen.size(), 3u);
  // Every key is sent, the absent ones empty, in alphabetical order.
  EXPECT_EQ(seen[0].target, "/api/recordings?case=&env=&project=qvl&run=");
  EXPECT_EQ(seen[2].target, "/api/recordings?case=&env=&project=qvl&run=r+1%26x");
  EXPECT_EQ(seen[2].type, "video/webm");
  EXPECT_EQ(seen[2].auth, "Bearer m2m-test-token");
  EXPECT_EQ(seen[2].body, "\x1A\x45\xDF\xA3webm-bytes");
}

TEST_F(Pass, RecordingRequestsThatNameNoRecordingOfTheWorkspacesAreRefused) {
  testutil::TempDir outside{"cloudpass-out-"};
  const std::string secret = base::Join(outside.path(), "key.webm");
  ASSERT_TRUE(base::WriteFileAtomic(secret, "\x1A\x45\xDF\xA3secret", 0600));
  ASSERT_EQ(::symlink(secret.c_str(), base::Join(root, "app/rec/out.webm").c_str()), 0);
  ASSERT_EQ(::symlink(outside.path().c_str(), base::Join(root, "app/out").c_str()), 0);
  recording("app/.env", "OPENAI_API_KEY=sk-live");
  const std::vector<testutil::Refusal> refusals = {
      {"[", 400, "bad_request", "не разобрал заявку на заливку"},
      {R"({"path":1,"project":"p"})", 400, "bad_request", "не разобрал заявку на заливку"},
      {R"({"path":"app/rec/a.webm"})", 400, "bad_request", "project обязателен: без него записи негде лежать"},
      {R"({"path":"../etc/passwd","project":"p"})", 400, "bad_path", "путь ведёт наружу воркспейса"},
      {R"({"path":"/etc/passwd","project":"p"})", 400, "bad_path", "путь ведёт наружу воркспейса"},
      {R"({"path":"","project":"p"})", 400, "bad_path", "путь ведёт наружу воркспейса"},
      {R"({"path":"app/rec/out.webm","project":"p"})", 400, "bad_path", "путь ведёт наружу воркспейса"},
      {R"({"path":"app/out/key.webm","project":"p"})", 400, "bad_path", "путь ведёт наружу воркспейса"},
      {R"({"path":"app/rec/none.webm","project":"p"})", 404, "no_recording", "записи по этому пути нет"},
      {R"({"path":"app/rec","project":"p"})", 404, "no_recording", "записи по этому пути нет"},
      {R"({"path":"app/.env","project":"p"})", 400, "bad_request", "the file is not a WebM recording"},
  };
  testutil::ExpectRefusals(refusals, [&](const std::string& body) { return upload(body); });
  EXPECT_TRUE(plane.seen().empty());
  EXPECT_TRUE(base::Exists(secret));
}

}  // namespace
}  // namespace qvl::cloudpass
