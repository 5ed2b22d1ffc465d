/*
 * These tests drive a ToolBridge over real HTTP on the loopback address, with a new bridge in each
 * test. Send makes one request and Rpc builds on it for requests that must be answered with 200
 * and JSON. Replies are mostly compared as marshalled text, so the order of keys is checked along
 * with the values.
 */
#include "runner/internal/models/claude/bridge.hpp"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "platform/net/client.hpp"

namespace qvl::claude {
namespace {

using base::Json;

// A status of 0 means that no response came back.
struct Posted {
  int status = 0;
  std::string body;
  net::Header header;
};

Posted Send(const std::string& url, const std::string& method, const std::string& body) {
  net::Client client;
  net::ClientRequest r;
  r.method = method;
  r.url = url;
  r.body = body;
  r.header.Set("Content-Type", "application/json");
  auto resp = client.Do(Context::Background(), r);
  EXPECT_TRUE(resp) << resp.error().Message();
  // EXPECT_TRUE does not leave the function, so a failed request must return here before resp is
  // read.
  if (!resp) return {};
  return {resp->status, resp->body, resp->header};
}

// Fit only for requests with an id: a notification is answered with 202 and no body, and would
// fail these checks. An unreadable body gives a null value, so the caller's comparison fails too.
Json Rpc(const ToolBridge& b, const std::string& body) {
  auto p = Send(b.URL(), "POST", body);
  EXPECT_EQ(p.status, 200) << body;
  EXPECT_TRUE(p.body.ends_with("\n"));
  auto v = base::Unmarshal(p.body);
  EXPECT_TRUE(v) << p.body;
  return v ? *v : Json();
}

// The empty description and the extra "required" key let tools/list show that both pass through
// unchanged.
const std::vector<message::ToolDef> kTools = {
    {"read_file", "", Json{{"type", "object"}}},
    {"grep", "searches", Json{{"type", "object"}, {"required", Json::array({"q"})}}},
};

TEST(ToolBridge, ServesOnlyItsPathAndOnlyPOST) {
  auto b = ToolBridge::Start(kTools, nullptr);
  ASSERT_TRUE(b) << b.error().Message();
  auto get = Send((*b)->URL(), "GET", "");
  EXPECT_EQ(get.status, 405);
  EXPECT_EQ(get.header.Get("Allow"), "POST");
  std::string url = (*b)->URL();
  std::string other = url.substr(0, url.find("/", 8)) + "/mcp";
  EXPECT_EQ(Send(other, "POST", R"({"jsonrpc":"2.0","id":1,"method":"ping"})").status, 404);
  EXPECT_EQ(Send(url, "POST", "not json").status, 400);
  // The method is unknown, yet the answer is 202: without an id, Serve never looks at the method.
  auto note = Send(url, "POST", R"({"jsonrpc":"2.0","method":"what/ever"})");
  EXPECT_EQ(note.status, 202);
  EXPECT_EQ(note.body, "");
  EXPECT_EQ((*b)->Config(), R"({"mcpServers":{"qvl":{"type":"http","url":")" + url + R"("}}})");
  // The token: 32 lower-case hexadecimal digits between the port and "/mcp".
  std::string token = url.substr(url.find('/', 8) + 1, 32);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
  // Together with the cut of 32 above, this pins the token's length, as a longer one would not end
  // the address here.
  EXPECT_TRUE(url.ends_with("/" + token + "/mcp"));
}

TEST(ToolBridge, AnswersTheMethods) {
  auto b = ToolBridge::Start(kTools, nullptr);
  ASSERT_TRUE(b);
  EXPECT_EQ(base::Marshal(Rpc(**b, R"({"jsonrpc":"2.0","id":1,"method":"initialize"})")),
            R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"2025-03-26","capabilities":{"tools":{}},)"
            R"("serverInfo":{"name":"qvl","version":"1"}}})");
  EXPECT_EQ(Rpc(**b, R"({"jsonrpc":"2.0","id":"a","method":"initialize","params":{"protocolVersion":"2024-11-05"}})")
                ["result"]["protocolVersion"],
            Json("2024-11-05"));
  // A string, a number and null must each come back in the same JSON form; a null id still counts
  // as a request.
  for (const char* id : {R"("s-1")", "7", "null"}) {
    auto v = Rpc(**b, std::string(R"({"jsonrpc":"2.0","id":)") + id + R"(,"method":"ping"})");
    EXPECT_EQ(base::Marshal(v["id"]), id);
    EXPECT_EQ(base::Marshal(v["result"]), "{}");
  }
  EXPECT_EQ(base::Marshal(Rpc(**b, R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})")["result"]),
            R"({"tools":[{"name":"read_file","description":"","inputSchema":{"type":"object"}},)"
            R"({"name":"grep","description":"searches","inputSchema":{"type":"object","required":["q"]}}]})");
  EXPECT_EQ(base::Marshal(Rpc(**b, R"({"jsonrpc":"2.0","id":3,"method":"resources/list"})")["error"]),
            R"({"code":-32601,"message":"this server does not know resources/list"})");
  EXPECT_EQ(base::Marshal(Rpc(**b, R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"arguments":{}}})")["error"]),
            R"({"code":-32602,"message":"tools/call needs a name"})");
  // The name is checked before the call function, so this request, which has a name, gets -32601
  // where the one above got -32602.
  EXPECT_EQ(base::Marshal(Rpc(**b, R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"grep"}})")["error"]),
            R"({"code":-32601,"message":"no tools are served on this turn"})");
}

TEST(ToolBridge, CallsRunOneAtATimeWithCountedIds) {
  std::mutex mu;
  std::set<std::string> ids;
  int running = 0, most = 0;
  auto b = ToolBridge::Start(kTools, [&](const Context&, const message::ToolCall& call) {
    {
      // The mutex is held only around the counting, not the sleep. Held throughout, it would
      // itself keep the calls apart and hide an overlap in the bridge.
      std::lock_guard lock(mu);
      ids.insert(call.ID);
      most = std::max(most, ++running);
    }
    // Long enough for the other thread's call to arrive while this one runs, so that an overlap
    // would raise most to 2.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    {
      std::lock_guard lock(mu);
      --running;
    }
    // One tool echoes its arguments and the other reports an error, so the two replies cover both
    // values of isError.
    return message::Part::ResultPart(call.ID, call.Name, call.Name == "grep" ? "no match" : call.Args,
                                     call.Name == "grep");
  });
  ASSERT_TRUE(b);
  Json first, second;
  {
    // Both threads are joined at the end of this block, so the results, ids and most can be read
    // below without the lock.
    std::jthread t1([&] {
      first = Rpc(**b, R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"read_file","arguments":{"path":"a"}}})");
    });
    std::jthread t2([&] {
      second = Rpc(**b, R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"grep","arguments":{"q":"x"}}})");
    });
  }
  EXPECT_EQ(most, 1);
  // Either thread may be first, so only the set of ids is known, not which call got which.
  EXPECT_EQ(ids, (std::set<std::string>{"bridge-1", "bridge-2"}));
  EXPECT_EQ(base::Marshal(first["result"]), R"({"content":[{"type":"text","text":"{\"path\":\"a\"}"}],"isError":false})");
  EXPECT_EQ(base::Marshal(second["result"]), R"({"content":[{"type":"text","text":"no match"}],"isError":true})");
}

TEST(ToolBridge, ClosedBridgeRefusesConnections) {
  auto b = ToolBridge::Start(kTools, nullptr);
  ASSERT_TRUE(b);
  std::string url = (*b)->URL();
  (*b)->Close();
  net::Client client;
  net::ClientRequest r;
  r.method = "POST";
  r.url = url;
  r.body = "{}";
  // With the listener gone the request itself must fail; an HTTP error status would still count as
  // a response and fail the test.
  EXPECT_FALSE(client.Do(Context::Background(), r));
}

}  // namespace
}  // namespace qvl::claude
