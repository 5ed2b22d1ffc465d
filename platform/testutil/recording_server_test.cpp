#include "platform/testutil/recording_server.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/net/client.hpp"

namespace qvl::testutil {
namespace {

// Sends one request to `server` and gives the status and body of the
// answer ("" and 0 when none came).
net::ClientResponse Send(RecordingServer& server, std::string method, std::string_view target,
                         std::string body = "", net::Header header = {}) {
  net::ClientRequest req;
  req.method = std::move(method);
  req.url = server.URL(target);
  req.body = std::move(body);
  req.header = std::move(header);
  auto resp = net::Client().Do(Context::Background(), req);
  EXPECT_TRUE(resp) << resp.error().Message();
  return resp ? *resp : net::ClientResponse{};
}

TEST(RecordingServer, KeepsWhatEachRequestCarried) {
  RecordingServer server;
  EXPECT_EQ(server.Last().method, "");
  net::Header h;
  h.Set("Authorization", "Bearer tok");
  Send(server, "POST", "/api/a%20b?x=1", R"({"n":1})", h);
  Send(server, "GET", "/b");
  auto asked = server.Requests();
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0].method, "POST");
  EXPECT_EQ(asked[0].path, "/api/a b");
  EXPECT_EQ(asked[0].target, "/api/a%20b?x=1");
  EXPECT_EQ(asked[0].header.Get("Authorization"), "Bearer tok");
  EXPECT_EQ(asked[0].body, R"({"n":1})");
  EXPECT_TRUE(asked[0].body_read);
  EXPECT_EQ(asked[1].method, "GET");
  EXPECT_EQ(asked[1].header.Get("Authorization"), "");
  EXPECT_EQ(server.Last().path, "/b");
  EXPECT_EQ(server.Lines(), (std::vector<std::string>{"POST /api/a%20b?x=1", "GET /b"}));
}

// A body past the limit is not kept, and the request says so.
TEST(RecordingServer, ABodyPastTheLimitIsNotKept) {
  RecordingServer server(4);
  Send(server, "POST", "/", "12345");
  Send(server, "POST", "/", "1234");
  auto asked = server.Requests();
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0].body, "");
  EXPECT_FALSE(asked[0].body_read);
  EXPECT_EQ(asked[1].body, "1234");
  EXPECT_TRUE(asked[1].body_read);
}

// The script comes first, then the path's answer, then the default one;
// the header fields set for all go with every answer.
TEST(RecordingServer, AnswersFromTheScriptThenThePathThenTheDefault) {
  RecordingServer server;
  net::ClientResponse first = Send(server, "GET", "/x");
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.body, "");

  net::Header rail;
  rail.Set("X-Rail", "r1");
  server.Answer(418, "tea", rail);
  server.AnswerPath("/p", 201, "made");
  server.SetHeader("Content-Type", "application/json");
  struct Case {
    std::string path;
    int status;
    std::string body;
    std::string rail;
  };
  auto check = [&](const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.path);
      net::ClientResponse got = Send(server, "GET", c.path);
      EXPECT_EQ(got.status, c.status);
      EXPECT_EQ(got.body, c.body);
      EXPECT_EQ(got.header.Get("X-Rail"), c.rail);
      EXPECT_EQ(got.header.Get("Content-Type"), "application/json");
    }
  };
  check({{"/x", 418, "tea", "r1"}, {"/p", 201, "made", ""}, {"/p?q=1", 201, "made", ""}});
  server.Script({{500, "one"}, {503, "two"}});
  check({{"/p", 500, "one", ""}, {"/x", 503, "two", ""}, {"/p", 503, "two", ""}});
  server.Script({});
  EXPECT_EQ(Send(server, "GET", "/x").status, 418);
}

// A method and path's answer comes before the path's: it is matched on the
// method and on the path as sent, not decoded, whatever the query.
TEST(RecordingServer, AnswersARouteBeforeItsPath) {
  RecordingServer server;
  server.Answer(404, "none");
  server.AnswerPath("/a b", 201, "path");
  server.AnswerRoute("POST", "/a%20b", 202, "route");
  struct Case {
    std::string method;
    std::string target;
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"POST", "/a%20b", 202, "route"}, {"POST", "/a%20b?q=1", 202, "route"}, {"GET", "/a%20b", 201, "path"},
      {"POST", "/a%20c", 404, "none"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    net::ClientResponse got = Send(server, c.method, c.target);
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.body, c.body);
  }
  server.Script({{500, "scripted"}});
  EXPECT_EQ(Send(server, "POST", "/a%20b").status, 500) << "the script comes before a route";
}

}  // namespace
}  // namespace qvl::testutil
