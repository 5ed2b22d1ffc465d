/*
 * Runs the client against servers on loopback and checks both what arrived and what came back. The
 * recording server plays fixed answers and keeps the requests, which Seen flattens into strings to
 * compare. The last test uses a server that withholds its answer, to show that the time limit ends
 * the wait.
 */
#include "platform/controlplane/controlplane.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "platform/net/test_support.hpp"
#include "platform/testutil/recording_server.hpp"

namespace qvl::controlplane {
namespace {

// What the control plane played on loopback was sent, one
// "METHOD path|auth|content-type|body" a request.
std::vector<std::string> Seen(testutil::RecordingServer& plane) {
  std::vector<std::string> out;
  for (const auto& r : plane.Requests()) {
    // A body that was not read shows as "?", so it cannot pass for an empty one.
    out.push_back(r.method + " " + r.path + "|" + r.header.Get("Authorization") + "|" +
                  r.header.Get("Content-Type") + "|" + (r.body_read ? r.body : "?"));
  }
  return out;
}

TEST(Client, PostsAuthorisedJSONUnderTheBaseURL) {
  testutil::RecordingServer plane;
  plane.Answer(200, R"({"ok":true})");
  // Two slashes are added to show that the constructor strips every trailing one, not just the
  // last.
  Client cp(plane.URL("//"), "tok");
  EXPECT_EQ(cp.BaseURL(), plane.URL(""));
  auto resp = cp.PostJSON(Context::Background(), "/api/e", R"({"n":1})");
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(resp->body, R"({"ok":true})");
  const auto seen = Seen(plane);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], R"(POST /api/e|Bearer tok|application/json|{"n":1})");

  std::string streamed;
  auto piped = cp.PostJSON(Context::Background(), "/api/llm/decide", "{}", [&](std::string_view chunk) {
    streamed.append(chunk);
    return true;
  });
  ASSERT_TRUE(piped) << piped.error().Message();
  EXPECT_EQ(streamed, R"({"ok":true})");
  EXPECT_TRUE(piped->body.empty());
}

TEST(Client, DeliverNamesTheCallerWhenTheDoorRefuses) {
  struct Case {
    int status;
    std::string want;  // "" delivers
  };
  // 200 and 299 are the ends of the accepted range; 301 lies outside it and must come back as a
  // failure.
  const std::vector<Case> cases = {
      {200, ""},
      {204, ""},
      {299, ""},
      {301, "crash: the door answered 301"},
      {401, "crash: the door answered 401"},
      {500, "crash: the door answered 500"},
  };
  testutil::RecordingServer plane;
  net::Client lent;
  Client cp(plane.URL(""), "tok", &lent);
  for (const Case& c : cases) {
    plane.Answer(c.status, "");
    auto r = cp.Deliver(Context::Background(), "/api/errors", "{}", "crash");
    if (c.want.empty()) {
      EXPECT_TRUE(r) << c.status << ": " << r.error().Message();
    } else {
      ASSERT_FALSE(r) << c.status;
      EXPECT_EQ(r.error().Message(), c.want);
    }
  }
  // One request per case: no refused upload was sent again.
  EXPECT_EQ(Seen(plane).size(), cases.size());
}

TEST(Client, ReadinessAndTransportFailures) {
  EXPECT_FALSE(Client("", "tok").Ready());
  EXPECT_FALSE(Client("http://127.0.0.1:1", "").Ready());
  EXPECT_TRUE(Client("http://127.0.0.1:1", "tok").Ready());

  // Nothing listens on port 1: the HTTP client's own error comes back.
  auto r = Client("http://127.0.0.1:1", "tok").Deliver(Context::Background(), "/api/e", "{}", "usage");
  ASSERT_FALSE(r);
  // Only the start is compared, since the rest depends on the system's reason for the failed
  // connection.
  EXPECT_TRUE(r.error().Message().starts_with("Post \"http://127.0.0.1:1/api/e\"")) << r.error().Message();
}

TEST(Client, AGivenTimeoutEndsAStalledRequest) {
  // These three are declared before the server whose handler uses them, so they are destroyed
  // after it.
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  net::testing::TestServer stalled{[&](net::ResponseWriter& w, net::Request&) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return release; });
    w.WriteHeader(200);
  }};
  net::Client lent;
  // The limit is given explicitly because a lent client gets none by default, and this request
  // would then wait without end.
  Client cp(stalled.URL(""), "tok", &lent, std::chrono::milliseconds(200));
  auto r = cp.Deliver(Context::Background(), "/api/e", "{}", "usage");
  {
    // The handler is let go before the assertions: an early return would otherwise leave it
    // waiting. Setting the flag under the mutex keeps the wake-up from being missed.
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrTimeout)) << r.error().Message();
}

}  // namespace
}  // namespace qvl::controlplane
