// The image generation routes through the built runner on a loopback port
// with a temporary HOME: this machine has no image card and no uv, so the
// providers say why they are not ready, a submitted picture comes back as
// a failed job that names every reason, the weights download is refused
// with the uv message, and a picture placed in the store is served with
// its card, byte ranges included.
#include <gtest/gtest.h>

#include <string>

#include "platform/base/crypto.hpp"
#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/net/client.hpp"
#include "platform/testutil/testutil.hpp"
#include "tests/e2e_support.hpp"

namespace qvl::e2e {
namespace {

using base::Json;

// Drives the image routes over HTTP and checks statuses, headers, JSON bodies and stored files.
// GoogleTest builds a new fixture for each test, so each one gets its own home directory and
// runner process, and exact list sizes can be expected. In the first test the data flows from step
// to step: the reasons read from the status route are rebuilt into the expected job error, and the
// id of that failed job then drives the list, lookup, cancel and event calls. The picture test
// goes the other way, writing files straight into the home directory and reading them back through
// the runner.
constexpr std::string_view kToken = "image-gen-token";

class ImageGenRunner : public ::testing::Test {
 protected:
  // A fatal assertion here makes GoogleTest skip the test body, so no test sends requests to a
  // runner that never became healthy.
  void SetUp() override {
    runner_ = std::make_unique<RunnerProcess>(RunnerOptions{.home = home_.path(), .token = std::string(kToken)});
    ASSERT_TRUE(runner_->WaitHealthy());
  }
  // Sends the token with the request. It has no parameter for headers, so the requests below that
  // need none or extra ones are built by hand.
  net::ClientResponse call(std::string method, std::string path, std::string body = "") {
    return Call(*runner_, kToken, std::move(method), std::move(path), std::move(body));
  }
  // Expects the nested error shape, error.code and error.message. An empty message skips the text
  // check. The raw body is printed on a mismatch, and the checks are not fatal, so the test goes
  // on after one.
  static void expectErr(const net::ClientResponse& r, int status, std::string_view code, std::string_view message) {
    EXPECT_EQ(r.status, status) << r.body;
    const Json j = e2e::BodyJson(r);
    EXPECT_EQ(j["error"]["code"].as_string(), code) << r.body;
    if (!message.empty()) EXPECT_EQ(j["error"]["message"].as_string(), message) << r.body;
  }

  // Must stay declared before runner_: members are destroyed in reverse order, so the runner goes
  // away while its home directory still exists.
  testutil::TempDir home_{"image-gen-e2e-"};
  std::unique_ptr<RunnerProcess> runner_;
};

TEST_F(ImageGenRunner, StatusSubmitFollowAndCancel) {
  auto st = call("GET", "/image-gen");
  ASSERT_EQ(st.status, 200) << st.body;
  const Json status = e2e::BodyJson(st);
  EXPECT_EQ(status["port"].as_string(), "image.generate@1");
  EXPECT_FALSE(status["available"].as_bool());
  ASSERT_EQ(status["providers"].size(), 3u);
  std::string reasons;
  // Joins the reasons in the order the status lists them, as "id1: why1; id2: why2". The job error
  // further down must repeat this text exactly, so both routes have to agree on order and wording.
  for (const Json& p : status["providers"].as_array()) {
    EXPECT_FALSE(p["ready"].as_bool());
    EXPECT_FALSE(p["unready"].as_string().empty()) << base::Marshal(p);
    EXPECT_FALSE(p["detail"].as_string().empty()) << base::Marshal(p);
    reasons += (reasons.empty() ? "" : "; ") + p["id"].as_string() + ": " + p["unready"].as_string();
  }
  // Carries no Authorization header, so the route has to answer 401.
  net::ClientRequest bare;
  bare.url = runner_->Base() + "/image-gen";
  auto unauth = net::Client().Do(Context::Background(), bare);
  // Tells a failed connection from an HTTP answer; the status can be read only when there is a
  // response.
  ASSERT_TRUE(unauth);
  EXPECT_EQ(unauth->status, 401);

  // Submitting answers 200 even though nothing can draw the picture: the failure is held in the
  // job, not in the HTTP status. The prompt is stored without its outer spaces.
  auto sub = call("POST", "/image-gen/jobs", R"({"prompt":"  a lighthouse at dusk  ","actor":"agent"})");
  ASSERT_EQ(sub.status, 200) << sub.body;
  const Json job = e2e::BodyJson(sub);
  EXPECT_EQ(job["state"].as_string(), "failed");
  EXPECT_EQ(job["request"]["prompt"].as_string(), "a lighthouse at dusk");
  EXPECT_EQ(job["error"]["code"].as_string(), "no_provider");
  EXPECT_EQ(job["error"]["message"].as_string(), "no image provider is ready on this machine (" + reasons + ")");
  const std::string id = job["id"].as_string();

  // An empty prompt also becomes a failed job with status 200, which is why the list below holds
  // two jobs.
  auto empty = call("POST", "/image-gen/jobs", R"({"prompt":""})");
  ASSERT_EQ(empty.status, 200);
  EXPECT_EQ(e2e::BodyJson(empty)["error"]["message"].as_string(), "the prompt is empty");
  // Broken JSON is refused with 400 and leaves no job behind; otherwise the list below would have
  // three items.
  expectErr(call("POST", "/image-gen/jobs", "[1"), 400, "bad_request", "the body is not a request");

  auto list = e2e::BodyJson(call("GET", "/image-gen/jobs"));
  ASSERT_EQ(list["items"].size(), 2u);
  // The lighthouse job was submitted first, so it stands at index 1, behind the job with the empty
  // prompt.
  EXPECT_EQ(list["items"][1]["id"].as_string(), id) << "newest first";
  auto one = call("GET", "/image-gen/jobs/" + id);
  ASSERT_EQ(one.status, 200);
  EXPECT_EQ(e2e::BodyJson(one)["id"].as_string(), id);
  // Cancelling a job that has already ended is not an error; the answer is the job with its state
  // unchanged.
  auto cancel = call("DELETE", "/image-gen/jobs/" + id);
  ASSERT_EQ(cancel.status, 200);
  EXPECT_EQ(e2e::BodyJson(cancel)["state"].as_string(), "failed") << "an ended job is left as it was";
  expectErr(call("GET", "/image-gen/jobs/img-0000000000000000"), 404, "not_found", "no such job");
  expectErr(call("DELETE", "/image-gen/jobs/img-0000000000000000"), 404, "not_found", "no such job");

  // The stream is read as one whole body, so the runner has to close it by itself once the ended
  // job's events are sent.
  auto events = call("GET", "/image-gen/jobs/" + id + "/events");
  ASSERT_EQ(events.status, 200);
  EXPECT_EQ(events.header.Get("Content-Type"), "text/event-stream");
  // rfind with position 0 tests only the start of the body, so a result of 0 means the stream
  // opens with this event.
  EXPECT_EQ(events.body.rfind("id: 1\ndata: {\"seq\":1,\"jobId\":\"" + id + "\",\"kind\":\"failed\",", 0), 0u)
      << events.body;
  // A job that fails at submission has a single event, numbered 1.
  EXPECT_EQ(events.body.find("id: 2"), std::string::npos);
  expectErr(call("GET", "/image-gen/jobs/img-0000000000000000/events"), 404, "not_found", "no such job");
}

TEST_F(ImageGenRunner, PrepareIsRefusedWithoutUv) {
  auto refused = call("POST", "/image-gen/prepare", R"({"providerId":"node-local/zimage"})");
  expectErr(refused, 409, "prepare_refused",
            "uv is not installed: the sidecar runs its Python with uv (https://docs.astral.sh/uv/)");
  // An unknown provider shares status and code with the missing uv, so only the message tells the
  // two apart. A body without providerId is a bad request instead.
  expectErr(call("POST", "/image-gen/prepare", R"({"providerId":"node-local/none"})"), 409, "prepare_refused",
            "no provider \"node-local/none\"");
  expectErr(call("POST", "/image-gen/prepare", "{}"), 400, "bad_request", "providerId is required");
}

TEST_F(ImageGenRunner, StoredPicturesAndCards) {
  // A 1x1 PNG and its card, as the store keeps them.
  const unsigned char bytes[] = {
      0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44, 0x52, 0x00, 0x00,
      0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x02, 0x00, 0x00, 0x00, 0x90, 0x77, 0x53, 0xde, 0x00, 0x00, 0x00,
      0x0c, 0x49, 0x44, 0x41, 0x54, 0x08, 0xd7, 0x63, 0xf8, 0xcf, 0xc0, 0x00, 0x00, 0x03, 0x01, 0x01, 0x00, 0x18,
      0xdd, 0x8d, 0xb0, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};
  // The length is passed because the bytes contain zeros; without it the string would end at the
  // first zero, after eight bytes.
  const std::string png(reinterpret_cast<const char*>(bytes), sizeof bytes);
  // A picture is filed under the SHA-256 of its content. File names and addresses use the bare hex
  // digest, while the card writes it with a "sha256:" prefix.
  const std::string name = base::Sha256Hex(png);
  const std::string assets = home_.path() + "/.qvl/image-gen/assets";
  // The runner is already up at this point, so it has to find these files when asked and not from
  // a list read at startup.
  ASSERT_TRUE(base::MkdirAll(assets, 0700));
  ASSERT_TRUE(base::WriteFileAtomic(assets + "/" + name + ".png", png, 0600));
  // The size is taken from the string itself, so the card stays right if the sample picture is
  // changed.
  const std::string card = R"({"assetRef":"sha256:)" + name + R"(","mime":"image/png","bytes":)" +
                           std::to_string(png.size()) +
                           R"(,"createdAt":"2026-12-27T10:00:00+00:00","prompt":"a dot","result":{"assetRef":"sha256:)" +
                           name + R"(","width":1,"height":1,"seed":5,"providerId":"node-local/zimage","modelId":"z-image-turbo","durationMs":12}})";
  ASSERT_TRUE(base::WriteFileAtomic(assets + "/" + name + ".json", card, 0600));

  auto got = call("GET", "/image-gen/assets/" + name);
  ASSERT_EQ(got.status, 200);
  EXPECT_EQ(got.body, png);
  EXPECT_EQ(got.header.Get("Content-Type"), "image/png");
  // Long immutable caching fits an address made from the content: other bytes would have another
  // digest and so another address.
  EXPECT_EQ(got.header.Get("Cache-Control"), "private, max-age=31536000, immutable");
  EXPECT_EQ(got.header.Get("X-Content-Type-Options"), "nosniff");

  // Built by hand for the Range header, so it has to set the Authorization header as well.
  net::ClientRequest ranged;
  ranged.url = runner_->Base() + "/image-gen/assets/" + name;
  ranged.header.Set("Authorization", "Bearer " + std::string(kToken));
  // Both ends of a byte range count, so 1-3 asks for three bytes and skips the first one.
  // Content-Range then gives the same range and the full size.
  ranged.header.Set("Range", "bytes=1-3");
  auto part = net::Client().Do(Context::Background(), ranged);
  ASSERT_TRUE(part);
  EXPECT_EQ(part->status, 206);
  EXPECT_EQ(part->body, "PNG");
  EXPECT_EQ(part->header.Get("Content-Range"), "bytes 1-3/" + std::to_string(png.size()));

  auto meta = call("GET", "/image-gen/assets/" + name + "/meta");
  ASSERT_EQ(meta.status, 200) << meta.body;
  EXPECT_EQ(e2e::BodyJson(meta)["prompt"].as_string(), "a dot");
  EXPECT_EQ(e2e::BodyJson(meta)["result"]["durationMs"].as_int(), 12);

  // The digest is in lowercase hex, so the same digest in capitals must not find the picture.
  std::string upper = name;
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  expectErr(call("GET", "/image-gen/assets/" + upper), 404, "not_found", "no such picture");
  // Sixty-four hex digits have the form of a digest, but no picture is stored under them.
  expectErr(call("GET", "/image-gen/assets/" + std::string(64, 'e') + "/meta"), 404, "not_found", "no such picture");
  // The encoded slashes decode to ../../secret. The answer is the same as for an unknown picture,
  // so it says nothing about the path.
  expectErr(call("GET", "/image-gen/assets/..%2f..%2fsecret"), 404, "not_found", "no such picture");
}

}  // namespace
}  // namespace qvl::e2e
