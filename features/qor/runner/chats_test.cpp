// The chat routes over a port and without one.
#include "features/qor/runner/chats.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "features/qor/runner/qor.hpp"
#include "platform/net/http.hpp"
#include "platform/net/mux.hpp"
#include "platform/runnerkit/test_host.hpp"

namespace qvl::features::qor {
namespace {

using base::Json;

// A port that records what it was asked and refuses the id "locked" with
// an answer of its own.
struct FakePort : featurehost::ChatsPort {
  // One line for each call, with operation, id and any body, so a test can check which operations
  // ran and in what order.
  std::vector<std::string> calls;
  featurehost::ChatAnswer refuseOr(std::string_view id, Json value) {
    // Callers record the call before coming here, so a refused call still shows up in `calls`.
    if (id == "locked") return std::unexpected(runnerkit::DoorError{423, "locked_here", "the port says no"});
    return value;
  }
  static std::string drain(net::BodyReader& body) {
    std::string out;
    char buf[64];
    // Reads until an error or a count of zero. The buffer is small, so a body over 64 bytes takes
    // several reads, and each one appends only the bytes it returned.
    for (auto n = body.Read(buf, sizeof buf); n && *n > 0; n = body.Read(buf, sizeof buf)) out.append(buf, *n);
    return out;
  }
  featurehost::ChatAnswer Branch(std::string_view id, net::BodyReader& body) override {
    calls.push_back("branch " + std::string(id) + " " + drain(body));
    return refuseOr(id, Json::object({{"id", "new"}}));
  }
  featurehost::ChatAnswer Delete(std::string_view id) override {
    calls.push_back("delete " + std::string(id));
    return refuseOr(id, Json::object({{"ok", true}}));
  }
  featurehost::ChatAnswer Get(std::string_view id) override {
    calls.push_back("get " + std::string(id));
    return refuseOr(id, Json::object({{"id", std::string(id)}}));
  }
  featurehost::ChatAnswer List() override {
    calls.push_back("list");
    return Json::object({{"chats", Json::array()}});
  }
  featurehost::ChatAnswer Put(std::string_view id, net::BodyReader& body) override {
    calls.push_back("put " + std::string(id) + " " + drain(body));
    return refuseOr(id, Json::object({{"ok", true}}));
  }
  void WriteErr(net::ResponseWriter& w, const runnerkit::DoorError& err) override {
    // The header marks a reply written by the port. A refusal written by the route code would lack
    // it.
    w.Header().Set("X-Port", "fake");
    (void)runnerkit::WriteDoorError(w, err);
  }
};

// Builds the whole feature through `New` instead of calling `RegisterChatRoutes`, so the tests
// also cover how the port gets from the feature to its routes. `host` and `mux` are members
// because registration needs both and later requests go through the same `mux`.
struct Routes {
  runnerkit::testing::Host host;
  net::Mux mux;
  explicit Routes(std::shared_ptr<featurehost::ChatsPort> port) {
    auto r = New(std::move(port), nullptr, nullptr).Routes(mux, host);
    // The error is read only when `r` has failed, since a successful result holds none.
    EXPECT_TRUE(r) << (r ? "" : r.error().Message());
  }
  // Serves the request straight through the mux into a recorder, with no socket or server
  // involved.
  net::ResponseRecorder Do(const std::string& method, const std::string& target, std::string body = "") {
    net::Request r(method, target);
    r.SetBody(std::move(body));
    net::ResponseRecorder w;
    mux.ServeHTTP(w, r);
    return w;
  }
};

TEST(ChatRoutes, WithoutAPortEveryChatMethodIsUnavailableAndOthersAreNotAllowed) {
  Routes r(nullptr);
  for (const auto& [method, target] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/chats"}, {"GET", "/chats/a"}, {"PUT", "/chats/a"}, {"DELETE", "/chats/a"},
           {"POST", "/chats/a/branch"}}) {
    auto w = r.Do(method, target);
    EXPECT_EQ(w.Code(), 503) << method << " " << target;
    EXPECT_EQ(w.Body(), R"({"error":"chats_unavailable","message":"QOR chats are not kept by this runner"})"
                        "\n");
  }
  // With no port, a known method gives 503 but an unknown one still gives 405, because
  // registration swaps the handlers and leaves the set of methods as it was.
  EXPECT_EQ(r.Do("POST", "/chats").Code(), 405);
  EXPECT_EQ(r.Do("PATCH", "/chats/a").Code(), 405);
  EXPECT_EQ(r.Do("GET", "/chats/a/branch").Code(), 405);
  // The feature's other routes keep their own handlers.
  EXPECT_EQ(r.Do("GET", "/qor/asks").Code(), 200);
}

TEST(ChatRoutes, EachMethodCallsItsPortOperationAndRefusalsAreThePorts) {
  auto port = std::make_shared<FakePort>();
  // `Routes` gets a copy of the pointer, so the test can still read `calls` after the requests.
  Routes r(port);
  EXPECT_EQ(r.Do("GET", "/chats").Body(), "{\"chats\":[]}\n");
  auto put = r.Do("PUT", "/chats/c1", R"({"title":"t"})");
  EXPECT_EQ(put.Code(), 200);
  EXPECT_EQ(put.Body(), "{\"ok\":true}\n");
  EXPECT_EQ(r.Do("DELETE", "/chats/c1").Body(), "{\"ok\":true}\n");
  EXPECT_EQ(r.Do("POST", "/chats/c1/branch", R"({"atTurn":0})").Body(), "{\"id\":\"new\"}\n");
  auto refused = r.Do("GET", "/chats/locked");
  EXPECT_EQ(refused.Code(), 423);
  EXPECT_EQ(refused.SentHeader().Get("X-Port"), "fake");
  EXPECT_EQ(refused.Body(), R"({"error":"locked_here","message":"the port says no"})"
                            "\n");
  // The bodies arrive at the port unchanged, and the refused "get locked" is listed too, which
  // shows that the refusal came from the port and not from a check in front of it.
  EXPECT_EQ(port->calls, (std::vector<std::string>{"list", "put c1 {\"title\":\"t\"}", "delete c1",
                                                    "branch c1 {\"atTurn\":0}", "get locked"}));
}

TEST(ChatRoutes, TheFeatureCarriesTheChatAnswersTable) {
  const auto f = Feature();
  EXPECT_EQ(f.Name, "qor");
  // One entry for each method and path pair, matching the table in the contract.
  EXPECT_EQ(f.Answers.size(), 5u);
  EXPECT_TRUE(f.Answers.contains("POST /chats/{id}/branch 200"));
}

}  // namespace
}  // namespace qvl::features::qor
