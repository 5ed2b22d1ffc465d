/*
 * Plays doors on a loopback HTTP server and checks what the client code says about them, from a
 * single POST up to a whole snapshot and its markdown and JSON. A test sets the handler of a Door
 * first, then calls the client, then reads the Doc, the text or the locals its handler filled. The
 * scripted replies decide the path: a 401 ends a snapshot early, a cursor asks for another page, a
 * failed list becomes a problem. Later tests need no server and feed the text helpers and buildDoc
 * directly. Expected lines are compared byte for byte, so a change of wording has to be made here
 * too.
 */
#include "runner/internal/mcp/mcpsetup/doors.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <sstream>

#include "platform/base/json.hpp"
#include "platform/base/text.hpp"
#include "platform/net/test_support.hpp"

namespace qvl::mcpsetup {
namespace {

using base::Json;

// A door played on loopback: `answer` gets the JSON-RPC method of each
// POST (empty for a GET) and writes the reply.
struct Door {
  // Set this before the first request, because calling an empty std::function throws. It is
  // declared ahead of the server and so outlives it when the Door is destroyed.
  std::function<void(net::ResponseWriter&, const std::string& method, net::Request&)> answer;
  std::unique_ptr<net::testing::TestServer> server;
  // Counts POSTs alone, so fetches of metadata or of the card do not disturb the number a test
  // expects.
  std::atomic<int> posts{0};
  Door() {
    // The handler captures this, so a Door has to stay where it was built; the atomic member
    // already rules out copying and moving.
    server = std::make_unique<net::testing::TestServer>([this](net::ResponseWriter& w, net::Request& r) {
      std::string method;
      if (r.Method() == "POST") {
        ++posts;
        auto body = r.ReadBody(1 << 20);
        auto j = base::Unmarshal(body.value_or(""));
        // A body that does not parse leaves the method empty, which an answer sees just as it sees
        // a GET.
        if (j) method = (*j)["method"].as_string();
      }
      answer(w, method, r);
    });
  }
  std::string url() const { return server->URL("/mcp"); }
};

// Headers go in before WriteHeader sends the status. The type matters to the snapshot tests, since
// text/event-stream is what makes a body be read as data lines.
void write(net::ResponseWriter& w, int status, std::string_view body, std::string_view type = "application/json") {
  w.Header().Set("Content-Type", std::string(type));
  w.WriteHeader(status);
  (void)w.Write(body);
}

// Wanted texts are matched as prefixes, because the lines of doors that answer go on with a
// latency that differs from run to run.
TEST(ProbeHTTP, WordsEachAnswer) {
  struct Case {
    const char* name;
    std::function<void(net::ResponseWriter&, const std::string&)> reply;
    std::string want;  // what the line holds after the padded name
  };
  // At 313 bytes this is longer than the cut; the expected line keeps 161 of them, the six of the
  // opening tag and 155 letters.
  const std::string long_html = "<html>" + std::string(300, 'x') + "</html>";
  const std::vector<Case> cases = {
      {"oauth",
       [](net::ResponseWriter& w, const std::string&) {
         // This header is the only difference from the next case: a 401 with a challenge counts as
         // an answering OAuth door, a bare 401 as a closed one.
         w.Header().Set("WWW-Authenticate", "Bearer realm=x");
         write(w, 401, "");
       },
       " ✓ OAuth door answers ("},
      {"closed", [](net::ResponseWriter& w, const std::string&) { write(w, 401, ""); },
       " ✗ closed: 401 (export QUORVEL_MCP_TOKEN — the value lives in Doppler)\n"},
      {"tools",
       [](net::ResponseWriter& w, const std::string& m) {
         // The probe sends initialize and then tools/list, so the reply is picked by method; two
         // listed names give the count of 2.
         write(w, 200, m == "initialize" ? R"({"jsonrpc":"2.0","id":1,"result":{}})"
                                         : R"({"jsonrpc":"2.0","id":2,"result":{"tools":[{"name":"a"},{"name":"b"}]}})");
       },
       " ✓ 2 tools ("},
      {"stream",
       [](net::ResponseWriter& w, const std::string& m) {
         if (m == "initialize") return write(w, 200, R"({"jsonrpc":"2.0","id":1,"result":{}})");
         // The event stream does hold one tool, yet the expected line calls the list empty or
         // unreadable: this case pins that the probe counts tools from a plain JSON body.
         write(w, 200, "event: message\ndata: {\"result\":{\"tools\":[{\"name\":\"a\"}]}}\n\n", "text/event-stream");
       },
       " ✗ answered, but tools/list is empty or unreadable\n"},
      {"bad gateway", [&](net::ResponseWriter& w, const std::string&) { write(w, 502, long_html + "\nmore"); },
       " ✗ 502: " + long_html.substr(0, 161) + "\n"},
  };
  for (const Case& c : cases) {
    Door door;
    door.answer = [&](net::ResponseWriter& w, const std::string& m, net::Request&) { c.reply(w, m); };
    std::ostringstream out;
    probeHTTP(out, "quorvel", door.url(), "tok");
    const std::string line = out.str();
    // The name is padded to 18 columns, here 7 letters and 11 spaces, and the finding is compared
    // from column 18 on.
    ASSERT_TRUE(base::HasPrefix(line, "quorvel           ")) << c.name << ": " << line;
    EXPECT_TRUE(base::HasPrefix(line.substr(18), c.want)) << c.name << ": " << line;
  }
  std::ostringstream out;
  // Nothing is expected to listen on port 1, so the connection itself fails and the line must say
  // unreachable instead of giving a status.
  probeHTTP(out, "quorvel", "http://127.0.0.1:1/mcp", "");
  EXPECT_TRUE(base::HasPrefix(out.str(), "quorvel            ✗ unreachable: ")) << out.str();
}

TEST(RpcPost, SendsTheHeaders) {
  Door door;
  // Each request overwrites these, so after the second call they show what that call sent and not
  // what was left by the first.
  std::string auth, accept, session;
  door.answer = [&](net::ResponseWriter& w, const std::string&, net::Request& r) {
    auth = r.Header().Get("Authorization");
    accept = r.Header().Get("Accept");
    session = r.Header().Get("Mcp-Session-Id");
    write(w, 200, "{}");
  };
  ASSERT_TRUE(rpcPostWith(door.url(), "t0k", "s1", "{}"));
  EXPECT_EQ(auth, "Bearer t0k");
  EXPECT_EQ(accept, "application/json, text/event-stream");
  EXPECT_EQ(session, "s1");
  // An empty token must not turn into a bare "Bearer " header, and rpcPost has no session to pass
  // on.
  ASSERT_TRUE(rpcPost(door.url(), "", "{}"));
  EXPECT_EQ(auth, "");
  EXPECT_EQ(session, "");
}

TEST(SnapshotHTTP, OAuthChallengeFetchesTheMetadata) {
  Door door;
  door.answer = [&](net::ResponseWriter& w, const std::string& m, net::Request& r) {
    if (r.Path() == "/.well-known/oauth-protected-resource") {
      return write(w, 200, R"({"resource":"x","authorization_servers":["https://auth.example"]})");
    }
    // A missing card is normal: it leaves d.card empty and adds nothing to the problems, which are
    // counted below.
    if (r.Path() == "/.well-known/mcp-server-card") return write(w, 404, "");
    // Both metadata paths have returned by now, so any request other than initialize that reaches
    // this point fails the test.
    EXPECT_EQ(m, "initialize");
    // The address is built while answering because it contains the test server's own address. The
    // client has to take it out of the quoted resource_metadata parameter.
    w.Header().Set("WWW-Authenticate", "Bearer resource_metadata=\"" +
                                           door.server->URL("/.well-known/oauth-protected-resource") + "\"");
    write(w, 401, "");
  };
  Doc d = snapshotHTTP(door.url(), "", "2026-09-17T00:00:00.000Z");
  EXPECT_EQ(d.auth.kind, "oauth");
  ASSERT_TRUE(d.auth.resourceMetadata);
  EXPECT_EQ((*d.auth.resourceMetadata)["resource"].as_string(), "x");
  EXPECT_EQ(d.auth.authorizationServers, std::vector<std::string>{"https://auth.example"});
  EXPECT_TRUE(d.tools.empty());
  ASSERT_EQ(d.problems.size(), 1u);
  EXPECT_TRUE(base::HasPrefix(d.problems[0], "sign-in required: "));
  EXPECT_FALSE(d.card);
  // Without an initialize result there is no serverInfo, and the name falls back to this word.
  EXPECT_EQ(d.server.name, "unknown");
  // The 401 ends the conversation: neither the initialized notification nor a list request may
  // follow.
  EXPECT_EQ(door.posts.load(), 1);
}

TEST(SnapshotHTTP, ListsEveryPageWithTheSession) {
  Door door;
  std::vector<std::string> sessions;
  std::atomic<int> pages{0};
  door.answer = [&](net::ResponseWriter& w, const std::string& m, net::Request& r) {
    // Any GET gets this card, whatever path is asked for.
    if (r.Method() == "GET") {
      return write(w, 200, R"({"name":"card"})");
    }
    if (m == "initialize") {
      w.Header().Set("Mcp-Session-Id", "sess-1");
      // Two data lines arrive, and the last one counts. Had the first been taken, its empty result
      // would give the server name "unknown" and no capabilities.
      return write(w, 200,
                   "data: {\"jsonrpc\":\"2.0\",\"id\":\"x\",\"result\":{}}\ndata: {\"jsonrpc\":\"2.0\",\"id\":"
                   "\"initialize\",\"result\":{\"protocolVersion\":\"2025-06-18\",\"serverInfo\":{\"name\":\"door\","
                   "\"version\":\"3\"},\"capabilities\":{\"tools\":{},\"prompts\":{}}}}\n\n",
                   "text/event-stream");
    }
    // Reached by the POSTs after initialize, so the session handed out above is expected on each
    // of them, the notification included.
    sessions.push_back(r.Header().Get("Mcp-Session-Id"));
    if (m == "notifications/initialized") return write(w, 202, "");
    // One failing list must not cost the others: the tools are still gathered, and only the first
    // line of this body reaches the problem text.
    if (m == "prompts/list") return write(w, 500, "boom\nsecond line");
    // tools/list: a page with a cursor, then the last page.
    auto body = pages++ == 0 ? R"({"jsonrpc":"2.0","id":"tools/list","result":{"tools":[{"name":"a",)"
                               R"("annotations":{"readOnlyHint":true}}],"nextCursor":"p2"}})"
                             : R"({"jsonrpc":"2.0","id":"tools/list","result":{"tools":[{"name":"b",)"
                               R"("inputSchema":null},{"title":"no name"}]}})";
    write(w, 200, body);
  };
  Doc d = snapshotHTTP(door.url(), "tok", "2026-09-17T00:00:00.000Z");
  EXPECT_EQ(d.auth.kind, "bearer");
  EXPECT_EQ(d.server.name, "door");
  EXPECT_EQ(d.server.version, "3");
  ASSERT_TRUE(d.card);
  // The two pages hold three entries, and the one with a title but no name is dropped.
  ASSERT_EQ(d.tools.size(), 2u);
  EXPECT_EQ(d.tools[0].effect, "pure");
  // A null schema is replaced by the schema of an object without named arguments.
  EXPECT_EQ(base::Marshal(d.tools[1].inputSchema), R"({"type":"object"})");
  EXPECT_EQ(d.tools[1].effect, "unknown");
  EXPECT_TRUE(d.resources.empty());  // the capabilities name no resources
  // The order is part of the check: the failed request comes first, then the entry that was
  // skipped.
  EXPECT_EQ(d.problems, (std::vector<std::string>{"prompts/list failed: 500: boom",
                                                  "tools/list returned an entry without a name; it was skipped"}));
  for (const auto& s : sessions) EXPECT_EQ(s, "sess-1");
  EXPECT_EQ(pages.load(), 2);
}

TEST(SnapshotHTTP, StopsAfterTwentyPages) {
  Door door;
  std::atomic<int> lists{0};
  door.answer = [&](net::ResponseWriter& w, const std::string& m, net::Request& r) {
    if (r.Method() == "GET") return write(w, 404, "");
    if (m == "initialize") return write(w, 200, R"({"jsonrpc":"2.0","id":"initialize","result":{}})");
    if (m != "tools/list") return write(w, 202, "");
    ++lists;
    // The cursor never ends, so only the client's own page limit stops the loop.
    write(w, 200, R"({"jsonrpc":"2.0","id":"tools/list","result":{"tools":[{"name":"t"}],"nextCursor":"again"}})");
  };
  Doc d = snapshotHTTP(door.url(), "", "");
  EXPECT_EQ(lists.load(), 20);
  // Entries are not merged by name: the same "t" from 20 pages stays 20 tools.
  EXPECT_EQ(d.tools.size(), 20u);
  EXPECT_EQ(d.problems, std::vector<std::string>{"tools/list: stopped after 20 pages, the server kept sending nextCursor"});
  // An empty taken_at is replaced by a time of the same 24-character form, so only the length can
  // be checked.
  EXPECT_EQ(d.takenAt.size(), 24u) << d.takenAt;  // 2026-09-17T00:00:00.000Z
}

// What a door answered is cut to 161 bytes of whole letters: no replacement
// character where the cut would fall inside one.
TEST(FirstLine, EndsOnAWholeCharacter) {
  // Each letter takes two bytes in UTF-8. A cut at 161 would split the 81st, so 80 letters or 160
  // bytes remain.
  std::string russian;
  for (int i = 0; i < 100; ++i) russian += "\u0436";
  EXPECT_EQ(firstLine("ok\nmore"), "ok");
  EXPECT_EQ(firstLine(std::string(200, 'x')), std::string(161, 'x'));
  EXPECT_EQ(firstLine(russian + "\nmore"), russian.substr(0, 160));
}

TEST(RpcResult, Cases) {
  EXPECT_EQ(rpcResult("").error().Message(), "no reply");
  // Only the first line of an unreadable reply is quoted, which keeps an HTML error page out of
  // the message.
  EXPECT_EQ(rpcResult("<html>\nx").error().Message(), "unreadable reply: <html>");
  EXPECT_EQ(rpcResult(R"({"error":{"code":-32601,"message":"nope"}})").error().Message(), "nope (code -32601)");
  EXPECT_EQ(rpcResult(R"({"id":1})").error().Message(), "reply without result");
  EXPECT_EQ(base::Marshal(*rpcResult(R"({"result":{"a":1}})")), R"({"a":1})");
}

TEST(SseData, TakesTheLastDataLine) {
  net::Header h;
  h.Set("Content-Type", "text/event-stream; charset=utf-8");
  // The type is recognised despite its charset parameter, and spaces around the data are trimmed.
  EXPECT_EQ(sseData(h, "data: one\nevent: x\ndata:  two \n\n"), "two");
  // A stream without data gives an empty string, which rpcResult reports as "no reply".
  EXPECT_EQ(sseData(h, "event: x\n"), "");
  h.Set("Content-Type", "application/json");
  EXPECT_EQ(sseData(h, "data: one"), "data: one");
}

TEST(Markdown, RendersTheTable) {
  Gathered g;
  g.source = DocSource{.url = "", .transport = "stdio", .command = "qvl mcp serve"};
  g.takenAt = "2026-09-17T00:00:00.000Z";
  g.init = *base::Unmarshal(R"({"protocolVersion":"2025-06-18","serverInfo":{"name":"local","version":"1"}})");
  g.auth.kind = "none";
  // In the first tool "b" is required and "a" is not, hence `a?`, and the number 3 in the required
  // list is ignored. Annotations that are not an object count as none, so the second tool is
  // unmarked.
  g.tools = {
      *base::Unmarshal(R"({"name":"w","description":"writes | things\n  and more","annotations":{"readOnlyHint":false},)"
                       R"("inputSchema":{"required":["b",3],"properties":{"a":{},"b":{}}}})"),
      *base::Unmarshal(R"({"name":"r","inputSchema":null,"annotations":"not an object"})"),
  };
  g.resources = {Json::object()};
  g.problems = {"one | two\nthree"};
  const Doc d = buildDoc(std::move(g));
  EXPECT_EQ(renderMarkdown(d),
            "server `local` 1 · protocol 2025-06-18 · auth none · `qvl mcp serve` · 2 tools (0 read, 1 effect, 1 "
            "unmarked)\n"
            "\n| tool | kind | arguments | what it does |\n|---|---|---|---|\n"
            "| `w` | **effect** | `a?`, `b` | writes \\| things and more |\n"
            "| `r` | ? | none |  |\n"
            "\nResources: 1.\n"
            "\nProblems while taking the snapshot:\n\n- one \\| two three\n");
  // The url is empty and therefore left out of the source object, which starts with the transport.
  const std::string json = MarshalDoc(d);
  EXPECT_TRUE(base::HasPrefix(json, "{\n  \"format\": \"quorvel.mcp-doc.v1\",\n  \"takenAt\": "
                                    "\"2026-09-17T00:00:00.000Z\",\n  \"source\": {\n    \"transport\": \"stdio\",\n"
                                    "    \"command\": \"qvl mcp serve\"\n  },"))
      << json;
  auto back = base::Unmarshal(json);
  ASSERT_TRUE(back);
  // The unusable annotations are dropped from the document, while the effect worked out from them
  // is still written.
  EXPECT_FALSE((*back)["tools"][1].contains("annotations"));
  EXPECT_EQ((*back)["tools"][1]["effect"].as_string(), "unknown");
  // Empty lists and capabilities are written out as [] and {}, so a reader finds these keys even
  // when a door offers nothing.
  EXPECT_EQ(base::Marshal((*back)["prompts"]), "[]");
  EXPECT_EQ(base::Marshal((*back)["capabilities"]), "{}");
  EXPECT_EQ(MarshalDoc(d), json);  // a fixed time gives the same document again
}

}  // namespace
}  // namespace qvl::mcpsetup
