// The phone door on the local network and the pocket door: what the door
// lets through and how it swaps its pass, and the two pocket routes over a
// server whose stay-awake policy opens the door.
#include <gtest/gtest.h>

#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/net/http.hpp"
#include "platform/net/mux.hpp"
#include "platform/net/server.hpp"
#include "platform/runnerkit/test_host.hpp"
#include "platform/testutil/corpus.hpp"
#include "platform/testutil/testutil.hpp"
#include "runner/internal/server/server/lan_door.hpp"
#include "runner/internal/server/server/server.hpp"
#include "runner/internal/server/server/test_support.hpp"
#include "runner/internal/workspaces/pocketrun/pocketrun.hpp"
#include "runner/internal/workspaces/runroutes/runroutes.hpp"
#include "runner/internal/workspaces/workspace/run.hpp"

// Checks the phone door at three levels: its helper functions through tables of cases,
// LanServer::serve with hand-built requests, and the two pocket routes over a running runner
// server. In the Door tests, send() passes a request straight to serve(), which either answers it
// or hands it to Router, whose status 299 marks what got through. Router's lists grow over a test,
// so checks read the last entry or compare sizes before and after. The door takes its port from
// RUNNER_LAN_PORT, so that variable has to be set before a door opens.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace qvl::server {
namespace {

using base::Json;

// Listens on loopback port 0 so the system picks a port, then lets the listener go out of scope on
// return. The port is therefore free only at that moment, and whoever binds it later can still
// lose it. The "0" returned on failure is out of range for lanPort(), which then falls back to
// 7682.
std::string freePort() {
  auto ln = net::Listen("127.0.0.1:0");
  EXPECT_TRUE(ln);
  return ln ? std::to_string(ln->Port()) : "0";
}

// The whole trimmed text has to be a number in range: "12ab" is not read as 12, and 70000 is past
// 65535, so both give 7682, while " 9001 " loses its spaces and counts.
TEST(LanDoor, PortFromTheEnvironment) {
  struct Case {
    std::optional<std::string> env;
    int want;
  } cases[] = {{std::nullopt, 7682}, {"0", 7682}, {"70000", 7682}, {"abc", 7682},
               {" 9001 ", 9001},     {"65535", 65535}, {"12ab", 7682}};
  for (const auto& c : cases) {
    // Set anew for each case in one process, so this passes only while lanPort() reads the
    // environment on every call. A value cached on the first call would fail the later cases.
    testutil::ScopedEnv env("RUNNER_LAN_PORT", c.env);
    EXPECT_EQ(lanPort(), c.want) << c.env.value_or("(unset)");
  }
}

// Method and path must both match exactly: a trailing slash or a different method is enough to be
// refused. The id in the stream route is one non-empty segment, so "/runs//stream" and
// "/runs/a/b/stream" fail, and ".." is refused although it is a single segment, because it would
// climb out of /runs.
TEST(LanDoor, LetsSixRoutesThrough) {
  struct Case {
    std::string method, path;
    bool want;
  } cases[] = {
      {"GET", "/phone", true},           {"GET", "/phone/", false},          {"GET", "/phone/x", false},
      {"GET", "/workspaces", true},      {"POST", "/workspaces", false},     {"POST", "/runs", true},
      {"GET", "/runs", false},           {"POST", "/pocket/hello", true},    {"POST", "/pocket/run", true},
      {"GET", "/pocket/run", false},     {"GET", "/runs/abc/stream", true},  {"GET", "/runs/abc", false},
      {"GET", "/runs//stream", false},   {"GET", "/runs/a/b/stream", false}, {"POST", "/runs/abc/stream", false},
      {"GET", "/runs/../stream", false}, {"GET", "/healthz", false},         {"GET", "/machine/profile", false},
  };
  for (const auto& c : cases) EXPECT_EQ(lanAllowed(c.method, c.path), c.want) << c.method << " " << c.path;
}

TEST(LanDoor, OriginsAreLocalLiteralsOnTheDoorsPort) {
  struct Case {
    std::string origin;
    bool want;
  } cases[] = {
      {"http://192.168.1.20:7682", true},  {"https://10.0.0.5:7682", true},    {"http://127.0.0.1:7682", true},
      {"http://169.254.3.4:7682", true},   {"http://[fe80::1]:7682", true},    {"http://[fd00::1]:7682", true},
      {"http://phone.local:7682", false},  {"http://8.8.8.8:7682", false},     {"http://192.168.1.20:7681", false},
      {"http://192.168.1.20", false},      {"ftp://192.168.1.20:7682", false}, {"http://192.168.1.20:7682/x", false},
      {"http://a@192.168.1.20:7682", false}, {"http://172.32.0.1:7682", false},
  };
  for (const auto& c : cases) EXPECT_EQ(lanOriginFor(c.origin, 7682), c.want) << c.origin;
  // An origin without a port stands for its scheme's default port. The same text that was refused
  // against 7682 therefore matches when the door is on 80 for http, or 443 for https.
  EXPECT_TRUE(lanOriginFor("http://192.168.1.20", 80));
  EXPECT_TRUE(lanOriginFor("https://192.168.1.20", 443));
}

// Only keys at the outermost level count: in the third case "c" sits inside the array and is left
// out, while the second "a" is kept. Quotes, braces and commas inside a string must not end it,
// and whatever follows the first object is ignored.
TEST(LanDoor, TopLevelKeysAsWrittenWithTheirRepeats) {
  struct Case {
    std::string text;
    std::vector<std::string> keys;
  } cases[] = {
      {"{}", {}},
      {" { } ", {}},
      {R"({"a":1,"b":[1,{"c":2}],"a":"x"})", {"a", "b", "a"}},
      {R"({"dr\u0069ver":"x","driver":"y"})", {"driver", "driver"}},
      {R"({"k":"a \" } , \\","l":{"m":{"n":[]}},"o":null})", {"k", "l", "o"}},
      {R"({"a":1} {"b":2})", {"a"}},
      {"{\n\"a\" :\t true ,\r\n\"b\":-1.5e3}", {"a", "b"}},
  };
  for (const auto& c : cases) {
    auto got = topLevelKeys(c.text, 100);
    ASSERT_TRUE(got) << c.text << ": " << got.error().Message();
    EXPECT_EQ(*got, c.keys) << c.text;
  }
  // Text that breaks off or goes wrong after a complete key is an error too, so a caller does not
  // get a partial list that looks like a whole one.
  for (const std::string bad : {"", "[]", "null", "{", R"({"a")", R"({"a":)", R"({"a":1,)", R"({"a" 1})", R"({1:2})",
                                R"({"a":1 "b":2})", R"({"a":"x)"}) {
    EXPECT_FALSE(topLevelKeys(bad, 100)) << bad;
  }
  // Three keys against a limit of two is an error, not a list of the first two, since a shortened
  // list could hide a repeat further on.
  EXPECT_FALSE(topLevelKeys(R"({"a":1,"b":2,"c":3})", 2));
  // The answer is spelled as in the checked list, not as in the body: "Driver" and "driver" are
  // reported as "driver", and "READONLY" with "ReadOnly" as "readOnly". A repeat of a key that is
  // not checked, such as "scope", gives the empty string.
  EXPECT_EQ(repeatedKey({"scope", "Driver", "readOnly", "driver"}, {"driver", "readOnly"}), "driver");
  EXPECT_EQ(repeatedKey({"driver", "READONLY", "ReadOnly"}, {"driver", "readOnly"}), "readOnly");
  EXPECT_EQ(repeatedKey({"driver", "readOnly", "Scope", "scope"}, {"driver", "readOnly"}), "");
}

// The router behind the door, recording what reached it.
struct Router {
  std::vector<net::Request> seen;
  std::vector<std::string> bodies;
  // The run request each request carried from the door ("" for none):
  // driver and whether read-only.
  std::vector<std::string> judged;
  // The handler holds a pointer to this Router, so the Router must stay in place and outlive the
  // door that was given the handler.
  net::Handler handler() {
    return [this](net::ResponseWriter& w, net::Request& r) {
      auto body = r.ReadBody(1 << 20);
      // A failed read still adds an entry. That keeps bodies, judged and seen the same length, so
      // the same index means the same request in all three.
      bodies.push_back(body ? *body : "(unreadable)");
      // The run is looked up in the request's context, where the door leaves what it decoded. Null
      // means nothing was handed on and is recorded as an empty string; otherwise the entry reads
      // like "opencode-local-chat read-only".
      const workspace::RunRequest* run = runroutes::DecodedCreate(r.Context());
      judged.push_back(run == nullptr ? "" : run->Driver + (run->ReadOnly ? " read-only" : " writing"));
      seen.push_back(r);
      // No test expects the door itself to answer 299, so this status proves that the request came
      // as far as the router.
      w.WriteHeader(299);
    };
  }
};

// The order of the members matters. The port is in the environment, and router and devices exist,
// before door is built with references to them; destruction runs the other way, so the fixture
// lets go of the door first.
struct Door : ::testing::Test {
  testutil::TempDir dir;
  testutil::ScopedEnv port{"RUNNER_LAN_PORT", freePort()};
  Router router;
  // The asker agrees to every phone, so a phone with an acceptable id becomes allowed the first
  // time it needs to be. Refusals in the Door tests therefore come from the door's or the list's
  // own checks, not from the person's answer.
  pocketrun::Devices devices{dir.sub("devices.json"), [](const Context&, std::string_view) -> Result<bool> {
                               return true;
                             }};
  // LanServer derives from enable_shared_from_this, so it is created as a shared_ptr;
  // shared_from_this() throws on an object that no shared_ptr owns.
  std::shared_ptr<LanServer> door = std::make_shared<LanServer>(
      LanServer::Deps{.router = router.handler(), .token = "runner-token", .devices = [this] { return &devices; }});
  std::string pass;

  void SetUp() override {
    // The port is found free here and bound by the door in a later call:
    // another test's connection may take it between the two (outgoing
    // connections draw from the same ports), so a taken one is traded for
    // another free one.
    Result<> open = door->startLan();
    for (int i = 0; !open && i < 5; ++i) {
      // Replaces the value that the port member set. The retry helps only because startLan() looks
      // up the port again; with the first try this makes at most six attempts.
      ASSERT_EQ(::setenv("RUNNER_LAN_PORT", freePort().c_str(), 1), 0);
      open = door->startLan();
    }
    ASSERT_TRUE(open) << open.error().Message();
    auto reach = door->reach();
    ASSERT_TRUE(reach);
    pass = reach->token;
  }

  // Calls serve() without a network connection, so a request can be sent even after the door is
  // closed. Headers are set, not added, so a name listed twice keeps its last value.
  net::ResponseRecorder send(const std::string& method, const std::string& target,
                             std::vector<std::pair<std::string, std::string>> headers = {}, std::string body = "") {
    net::Request r(method, target);
    for (auto& [k, v] : headers) r.Header().Set(k, v);
    r.SetBody(std::move(body));
    net::ResponseRecorder w;
    door->serve(w, r);
    return w;
  }
  // A body that is not JSON gives the empty string. Router writes no body, so the tables use "" as
  // the expected error of a request that got through.
  std::string errorOf(const net::ResponseRecorder& w) {
    auto v = base::Unmarshal(w.Body());
    return v ? (*v)["error"].as_string() : "";
  }
};

// 48 hex digits are 24 bytes. The links carry the pass after "#" because a browser does not send
// the fragment with its request, which keeps the pass out of the request line.
TEST_F(Door, APassOf48HexDigitsAndLinksThatCarryItInTheFragment) {
  EXPECT_EQ(pass.size(), 48u);
  EXPECT_EQ(pass.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_TRUE(door->Listening());
  // On a machine without a private IPv4 address the list may be empty, and then this loop checks
  // nothing.
  for (const auto& url : door->URLs()) EXPECT_TRUE(url.ends_with("/phone#token=" + pass)) << url;
  door->stopLan();
  EXPECT_FALSE(door->Listening());
  EXPECT_TRUE(door->URLs().empty());
  EXPECT_FALSE(door->reach());
  // A new opening makes a new pass.
  ASSERT_TRUE(door->startLan());
  EXPECT_NE(door->reach()->token, pass);
}

TEST_F(Door, PreflightsAndThePagePassWithoutThePass) {
  // A browser sends a preflight without the Authorization header, so the door cannot ask for the
  // pass here. It judges the method named in Access-Control-Request-Method instead: POST on /runs
  // is let through, DELETE is not.
  EXPECT_EQ(send("OPTIONS", "/runs", {{"Access-Control-Request-Method", "POST"}}).Code(), 299);
  auto deleting = send("OPTIONS", "/runs", {{"Access-Control-Request-Method", "DELETE"}});
  EXPECT_EQ(deleting.Code(), 404);
  EXPECT_EQ(errorOf(deleting), "not_on_lan");
  EXPECT_EQ(send("GET", "/phone").Code(), 299);
  // The right pass does not widen the list of routes: a path outside it is answered 404, not
  // forwarded.
  EXPECT_EQ(send("GET", "/machine/profile", {{"Authorization", "Bearer " + pass}}).Code(), 404);
}

TEST_F(Door, SwapsItsPassForTheRunnersToken) {
  auto streamed = send("GET", "/runs/abc/stream?token=" + pass + "&from=3");
  ASSERT_EQ(streamed.Code(), 299);
  ASSERT_EQ(router.seen.size(), 1u);
  // A reference into the vector, which the next forwarded request may reallocate. All checks on
  // fwd have to come before the next send().
  const net::Request& fwd = router.seen.back();
  EXPECT_EQ(fwd.Header().Get("Authorization"), "Bearer runner-token");
  // Only the token parameter is taken out: "token=<pass>&from=3" goes on as "from=3". Otherwise
  // the router would see the door's pass next to the runner's token.
  EXPECT_FALSE(fwd.HasQuery("token"));
  EXPECT_EQ(fwd.RawQuery(), "from=3");
  EXPECT_EQ(fwd.Path(), "/runs/abc/stream");

  EXPECT_EQ(send("GET", "/workspaces", {{"Authorization", "Bearer " + pass}}).Code(), 299);
  EXPECT_EQ(router.seen.back().Header().Get("Authorization"), "Bearer runner-token");

  // Only the event stream may carry the pass in its query.
  auto queried = send("POST", "/runs?token=" + pass, {}, R"({"driver":"opencode-local-chat","readOnly":true})");
  EXPECT_EQ(queried.Code(), 401);
  EXPECT_EQ(errorOf(queried), "unauthorized");
  // The two secrets are not interchangeable: the runner's own token does not open the door. The
  // next check adds one character to the pass, so comparing only a prefix would be caught.
  EXPECT_EQ(send("GET", "/workspaces", {{"Authorization", "Bearer runner-token"}}).Code(), 401);
  EXPECT_EQ(send("GET", "/workspaces", {{"Authorization", "Bearer " + pass + "0"}}).Code(), 401);
  // Still the two requests from above, so none of the three refused ones reached the router.
  EXPECT_EQ(router.seen.size(), 2u);

  door->stopLan();
  // Closing the door drops the pass, so the one that worked a moment ago is now refused, even
  // though serve() is called directly.
  EXPECT_EQ(send("GET", "/workspaces", {{"Authorization", "Bearer " + pass}}).Code(), 401);
}

// A read-only chat with the local model needs the pass alone. A run that may write also needs a
// phone that is allowed, named in X-Pocket-Device.
TEST_F(Door, RunsFromAPhoneUseTheLocalModelAndAnAllowedPhone) {
  const std::pair<std::string, std::string> auth{"Authorization", "Bearer " + pass};
  const std::string chat = R"({"driver":"opencode-local-chat","readOnly":true,"scope":{"instruction":"hi"}})";
  ASSERT_EQ(send("POST", "/runs", {auth}, chat).Code(), 299);
  EXPECT_EQ(router.bodies.back(), chat) << "the body read at the door reaches the router";
  // The door has already consumed the body to judge it and must put it back with a matching
  // length.
  EXPECT_EQ(router.seen.back().ContentLength(), static_cast<int64_t>(chat.size()));

  const std::string doing = R"({"driver":"opencode-local","readOnly":false})";
  // Fifteen characters, one fewer than the id accepted further down. The refusal comes before the
  // phone is put on the list, which is why the list is still empty afterwards.
  auto short_id = send("POST", "/runs", {auth, {"X-Pocket-Device", "0123456789abcde"}}, doing);
  EXPECT_EQ(short_id.Code(), 403);
  EXPECT_EQ(errorOf(short_id), "phone_not_allowed");
  EXPECT_NE(short_id.Body().find("allow this phone on the computer's screen first: the phone did not say who it is"),
            std::string::npos);
  EXPECT_TRUE(devices.List().empty());

  // The spaces around the id are trimmed before it is used, so the phone is listed under the bare
  // sixteen characters checked below.
  ASSERT_EQ(send("POST", "/runs", {auth, {"X-Pocket-Device", " 0123456789abcdef "}, {"X-Pocket-Name", "Phone browser"}},
                 doing)
                .Code(),
            299);
  EXPECT_TRUE(devices.Allowed("0123456789abcdef"));

  // A body that decodes but names a driver outside the local ones, or none, is a 403. One that
  // does not decode into a run request is a 400, including valid JSON of the wrong type such as a
  // number for the driver.
  struct Case {
    std::string body;
    int code;
    std::string error;
  } cases[] = {
      {R"({"driver":"claude","readOnly":true})", 403, "driver_not_on_lan"},
      {R"({"readOnly":true})", 403, "driver_not_on_lan"},
      // The run route takes only an object.
      {"null", 400, "bad_request"},
      {"[]", 400, "bad_request"},
      {"{", 400, "bad_request"},
      {R"({"driver":7})", 400, "bad_request"},
  };
  for (const auto& c : cases) {
    auto w = send("POST", "/runs", {auth}, c.body);
    EXPECT_EQ(w.Code(), c.code) << c.body;
    EXPECT_EQ(errorOf(w), c.error) << c.body;
  }
}

// The door judges the body as the run route reads it (keys in any letter
// case, the first value only), hands the route what it judged, and refuses
// a body that names a checked member twice.
TEST_F(Door, ARunIsJudgedAsTheRunRouteReadsIt) {
  const std::pair<std::string, std::string> auth{"Authorization", "Bearer " + pass};
  struct Case {
    std::string name, body;
    int code;
    std::string error, judged;
  } cases[] = {
      {"a cloud agent with edit rights beside a read-only chat",
       R"({"driver":"opencode-local-chat","readOnly":true,"Driver":"claude-cli","ReadOnly":false})", 400, "bad_request",
       ""},
      {"a cloud agent under a key in capitals", R"({"Driver":"claude-cli","readOnly":true})", 403, "driver_not_on_lan",
       ""},
      {"a writable local run under a key in capitals", R"({"driver":"opencode-local-chat","READONLY":false})", 403,
       "phone_not_allowed", ""},
      {"the same member written twice", R"({"driver":"opencode-local-chat","readOnly":true,"driver":"claude-cli"})",
       400, "bad_request", ""},
      {"a key written with an escape", R"({"dr\u0069ver":"claude-cli","driver":"opencode-local-chat","readOnly":true})",
       400, "bad_request", ""},
      {"read-only twice", R"({"driver":"opencode-local-chat","readOnly":true,"readonly":true})", 400, "bad_request", ""},
      {"a read-only chat in capitals", R"({"DRIVER":"opencode-local-chat","ReadOnly":true})", 299, "",
       "opencode-local-chat read-only"},
      {"a second value after the first", R"({"driver":"opencode-local-chat","readOnly":true} {"driver":"claude-cli"})",
       299, "", "opencode-local-chat read-only"},
      {"a nested member of the same name",
       R"({"scope":{"instruction":"x","driver":"claude-cli"},"driver":"opencode-local-chat","readOnly":true})", 299, "",
       "opencode-local-chat read-only"},
      {"no driver at all, which the route reads as the default cloud agent", R"({"readOnly":true})", 403,
       "driver_not_on_lan", ""},
  };
  for (const auto& c : cases) {
    const size_t before = router.seen.size();
    auto w = send("POST", "/runs", {auth}, c.body);
    EXPECT_EQ(w.Code(), c.code) << c.name << ": " << w.Body();
    EXPECT_EQ(errorOf(w), c.error) << c.name;
    if (c.code != 299) {
      EXPECT_EQ(router.seen.size(), before) << c.name << " reached the router";
      // A refused run ends the connection even though the request carried the right pass.
      EXPECT_EQ(w.Header().Get("Connection"), "close") << c.name;
      continue;
    }
    ASSERT_EQ(router.seen.size(), before + 1) << c.name;
    EXPECT_EQ(router.judged.back(), c.judged) << c.name;
  }
  // The other routes carry no judged run.
  ASSERT_EQ(send("GET", "/workspaces", {auth}).Code(), 299);
  EXPECT_EQ(router.judged.back(), "");
  // A body past the run route's limit is refused as the route refuses it.
  auto large = send("POST", "/runs", {auth},
                    R"({"driver":"opencode-local-chat","readOnly":true,"pad":")" + std::string(1 << 20, 'x') + R"("})");
  // The padding alone is 1 MiB, so the other members push the body past the limit. The 413 sets a
  // body that is too long apart from one that is malformed, which gets 400.
  EXPECT_EQ(large.Code(), 413);
}

TEST_F(Door, APocketBodyNamesThePhoneOnce) {
  const std::pair<std::string, std::string> auth{"Authorization", "Bearer " + pass};
  for (const std::string path : {"/pocket/hello", "/pocket/run"}) {
    // Two spellings of one member name two different phones. If this were let through, the phone
    // that was checked and the phone that was acted on could differ.
    auto twice = send("POST", path, {auth}, R"({"device":"0123456789abcdef-a","Device":"0123456789abcdef-b"})");
    EXPECT_EQ(twice.Code(), 400) << path;
    EXPECT_EQ(errorOf(twice), "bad_request") << path;
    const std::string once = R"({"device":"0123456789abcdef-a","name":"p"})";
    ASSERT_EQ(send("POST", path, {auth}, once).Code(), 299) << path;
    EXPECT_EQ(router.bodies.back(), once) << path;
  }
}

// The router reaches the route the door judged: an escaped "/" that the
// door read as a separator is one to the router as well, so no escape
// turns the stream of a run into another route of the run.
TEST_F(Door, TheRouterRoutesThePathTheDoorJudged) {
  // A second router with the runner's own patterns. Each request the door forwarded is replayed
  // through it, which shows the route it would really reach, not only the path text.
  net::Mux runs;
  std::string routed;
  for (std::string_view pattern : runroutes::Patterns()) {
    ASSERT_TRUE(runs.Handle("GET " + std::string(pattern), [&routed](net::ResponseWriter&, net::Request& r) {
      routed = r.Pattern() + " id=" + r.PathValue("id");
    }));
  }
  struct Case {
    std::string target, want;
  } cases[] = {
      {"/runs/abc/stream", "GET /runs/{id}/stream id=abc"},
      {"/runs/abc%2Fstream", "GET /runs/{id}/stream id=abc"},
      {"/runs%2Fabc/stream", "GET /runs/{id}/stream id=abc"},
      {"/runs%2fabc%2fstream", "GET /runs/{id}/stream id=abc"},
      // Escapes that stay inside the id keep it one segment.
      {"/runs/a%3Fb%25c/stream", "GET /runs/{id}/stream id=a?b%c"},
  };
  // Take "/runs/abc%2Fstream": the door decodes it to three segments and allows the stream.
  // Forwarded unchanged, it could be matched as "/runs/{id}" with the id "abc/stream". The "?" and
  // "%" in the fifth case must stay escaped on the way, or the id would be cut short or decoded
  // twice.
  for (const auto& c : cases) {
    const size_t before = router.seen.size();
    ASSERT_EQ(send("GET", c.target + "?token=" + pass).Code(), 299) << c.target;
    ASSERT_EQ(router.seen.size(), before + 1) << c.target;
    net::Request fwd = router.seen.back();
    // Cleared for each case, so a request that matches no pattern shows up as empty and not as the
    // previous case's route.
    routed.clear();
    net::ResponseRecorder w;
    runs.ServeHTTP(w, fwd);
    EXPECT_EQ(routed, c.want) << c.target << " reached the router as " << fwd.RequestURI();
  }
}

// A preflight and the page, asked without the pass, reach the route the
// door judged as well: the escaped "/" it read as a separator is not left
// for the router to read as part of the run's id.
TEST_F(Door, APreflightAndThePageAreRoutedAsTheDoorJudgedThem) {
  net::Mux routes;
  std::string routed;
  auto record = [&routed](net::ResponseWriter&, net::Request& r) {
    routed = r.Pattern() + " id=" + r.PathValue("id");
  };
  // Registered without a method, so that OPTIONS and GET both match. The expected text therefore
  // starts with the path, unlike in the test before.
  for (std::string_view pattern : runroutes::Patterns()) ASSERT_TRUE(routes.Handle(std::string(pattern), record));
  ASSERT_TRUE(routes.Handle("/phone", record));
  struct Case {
    std::string method, target, asked, want;
  } cases[] = {
      {"OPTIONS", "/runs/abc/stream", "GET", "/runs/{id}/stream id=abc"},
      {"OPTIONS", "/runs/abc%2Fstream", "GET", "/runs/{id}/stream id=abc"},
      {"OPTIONS", "/runs%2Fabc/stream", "GET", "/runs/{id}/stream id=abc"},
      {"OPTIONS", "/runs/a%3Fb/stream", "GET", "/runs/{id}/stream id=a?b"},
      {"OPTIONS", "/runs", "POST", "/runs id="},
      {"GET", "/ph%6Fne", "", "/phone id="},
  };
  // Routes without an {id} record an empty one, hence the expected "/runs id=". In the last case
  // %6F is the letter "o", so the door has to judge the decoded path to recognise the page.
  for (const auto& c : cases) {
    const size_t before = router.seen.size();
    ASSERT_EQ(send(c.method, c.target, {{"Access-Control-Request-Method", c.asked}}).Code(), 299) << c.target;
    ASSERT_EQ(router.seen.size(), before + 1) << c.target;
    net::Request fwd = router.seen.back();
    EXPECT_EQ(fwd.Method(), c.method) << c.target;
    EXPECT_EQ(fwd.Header().Get("Authorization"), "") << c.target << ": asked without the pass, sent without a token";
    routed.clear();
    net::ResponseRecorder w;
    routes.ServeHTTP(w, fwd);
    EXPECT_EQ(routed, c.want) << c.method << " " << c.target << " reached the router as " << fwd.RequestURI();
  }
}

// Unauthenticated answers close their connection; answers to the pass do
// not.
TEST_F(Door, OnlyAConnectionWithThePassIsKeptOpen) {
  // Three different answers without the pass: a page that is let through, a listed route that
  // needs the pass, and a path that is not on the list. Each of them closes the connection.
  EXPECT_EQ(send("GET", "/phone").Header().Get("Connection"), "close");
  EXPECT_EQ(send("GET", "/workspaces").Header().Get("Connection"), "close");
  EXPECT_EQ(send("GET", "/healthz").Header().Get("Connection"), "close");
  EXPECT_EQ(send("GET", "/workspaces", {{"Authorization", "Bearer " + pass}}).Header().Get("Connection"), "");
}

// The devices callback can be null because this test only asks about origins and sends no request
// that would need a phone.
TEST(LanDoorOrigin, OnlyWhileOpen) {
  testutil::ScopedEnv port("RUNNER_LAN_PORT", freePort());
  auto door = std::make_shared<LanServer>(LanServer::Deps{.router = [](net::ResponseWriter&, net::Request&) {},
                                                          .token = "t",
                                                          .devices = nullptr});
  const std::string origin = "http://192.168.1.20:" + std::to_string(lanPort());
  EXPECT_FALSE(door->lanOriginAllowed(origin));
  // Follow() returns nothing, so a failure to open the door is seen only through the origin check
  // that comes next.
  door->Follow(true);
  EXPECT_TRUE(door->lanOriginAllowed(origin));
  EXPECT_FALSE(door->lanOriginAllowed("http://8.8.8.8:" + std::to_string(lanPort())));
  door->Follow(false);
  EXPECT_FALSE(door->lanOriginAllowed(origin));
}

// Only a ".local" ending is removed, so "studio.lan" stays whole. When nothing is left, a general
// phrase takes the place of an empty name.
TEST(MachineLabel, DropsTheLocalSuffix) {
  EXPECT_EQ(machineLabel("studio.local"), "studio");
  EXPECT_EQ(machineLabel("studio.lan"), "studio.lan");
  EXPECT_EQ(machineLabel(".local"), "this computer");
  EXPECT_EQ(machineLabel(""), "this computer");
}

// Keeps the policy in memory: Status() returns what Set() last stored, and a test may also write
// st directly before the server starts.
struct Keeper : AwakeKeeper {
  AwakeStatus st{};
  AwakeStatus Status() override { return st; }
  Result<AwakeStatus> Set(const AwakePolicy& p) override {
    st.policy = p;
    return st;
  }
};

// The server is the last member, so it is destroyed first, while the keeper, the counter and the
// answer that its callbacks use still exist.
struct Pocket : ::testing::Test {
  testutil::TempHome home;
  testutil::ScopedEnv port{"RUNNER_LAN_PORT", freePort()};
  std::shared_ptr<Keeper> keeper = std::make_shared<Keeper>();
  int asked = 0;
  Result<bool> answer = true;
  std::optional<testing::RoutedServer> served;

  void open(bool lan) {
    // The policy is written before the server is built, so the server finds it in place when it
    // starts.
    keeper->st.policy.lanServe = lan;
    served.emplace(home.sub("workspaces"), "tok",
                   std::vector<ServerOption>{WithAwake(keeper, nullptr),
                                             WithPocketAsker([this](const Context&, std::string_view) {
                                               // Runs each time a person would be asked. It reads
                                               // answer at that moment, so a test can change its
                                               // mind between two posts.
                                               ++asked;
                                               return answer;
                                             })});
    ASSERT_TRUE(served->Registered());
  }
  std::pair<int, Json> post(const std::string& path, std::string body) {
    return served->Do("POST", path, std::move(body));
  }
};

TEST_F(Pocket, HelloWithTheDoorClosedNamesOnlyTheMachine) {
  open(false);
  auto [code, body] = post("/pocket/hello", R"({"device":"0123456789abcdef","name":"Pixel"})");
  ASSERT_EQ(code, 200) << base::Marshal(body);
  EXPECT_EQ(body["machine"].as_string(), machineLabel());
  EXPECT_FALSE(body.contains("lan"));
  EXPECT_EQ(asked, 1);
  // The allowed phone is kept where the runner's other state lives, 0600.
  auto info = base::Stat(home.sub(".qvl/pocket/devices.json"));
  ASSERT_TRUE(info) << "devices.json under the second home root";
  EXPECT_EQ(info->mode & 0777, 0600u);
  // The same id, this time without a name, is let in from the stored list, so the count of
  // questions stays at one.
  EXPECT_EQ(post("/pocket/hello", R"({"device":"0123456789abcdef"})").first, 200);
  EXPECT_EQ(asked, 1);
}

TEST_F(Pocket, HelloWithTheDoorOpenTellsThePhoneHowToReachIt) {
  open(true);
  auto [code, body] = post("/pocket/hello", R"({"device":"0123456789abcdef","name":"Pixel"})");
  ASSERT_EQ(code, 200) << base::Marshal(body);
  ASSERT_TRUE(body.contains("lan"));
  EXPECT_EQ(body["lan"]["port"].as_int(), lanPort());
  EXPECT_EQ(body["lan"]["token"].as_string().size(), 48u);
  // Only the type is checked, because a machine without a private address may have none to list.
  EXPECT_TRUE(body["lan"]["addrs"].is_array());
}

TEST_F(Pocket, RefusalsAndBadBodies) {
  open(false);
  answer = false;
  auto [denied, why] = post("/pocket/hello", R"({"device":"0123456789abcdef"})");
  EXPECT_EQ(denied, 403);
  EXPECT_EQ(why["error"].as_string(), "pocket_denied");
  // The id is too short to identify a phone, so the reply has its own error and message, distinct
  // from the person's refusal above.
  auto [short_id, said] = post("/pocket/run", R"({"device":"short","job":{"baseSha":"abc"}})");
  EXPECT_EQ(short_id, 403);
  EXPECT_EQ(said["error"].as_string(), "pocket_not_confirmed");
  EXPECT_EQ(said["message"].as_string(), "the phone did not say who it is");
  EXPECT_EQ(post("/pocket/hello", "{").first, 400);
  // This body names no phone, yet the answer is 400 and not 403: the job is decoded before the
  // phone is checked.
  auto [bad, bad_body] = post("/pocket/run", R"({"job":{"timeoutMs":"soon"}})");
  EXPECT_EQ(bad, 400);
  EXPECT_TRUE(bad_body["message"].as_string().starts_with("body is not a pocket job: ")) << base::Marshal(bad_body);

  // A job of 2 MiB is read whole; an allowed phone whose repository is on
  // no workspace here is refused with 422.
  answer = true;
  // Twice the 1 MiB of padding that a run at the door is refused for, so the pocket route needs
  // its own larger limit.
  const std::string patch(2 << 20, 'x');
  auto [missing, missing_body] = post(
      "/pocket/run", R"({"device":"0123456789abcdef","job":{"baseSha":"abc1234","repo":"github.com/o/r","patch":")" +
                         patch + "\"}}");
  EXPECT_EQ(missing, 422) << base::Marshal(missing_body).substr(0, 300);
  EXPECT_EQ(missing_body["error"].as_string(), "pocket_no_copy");
  // 9 MiB is past the 8 MiB of kMaxPocketBody. The pocket route answers 400 here, not the 413 that
  // an oversized run gets at the door.
  auto [huge, huge_body] = post("/pocket/run", R"({"device":"0123456789abcdef","job":{"patch":")" +
                                                   std::string(9 << 20, 'x') + "\"}}");
  EXPECT_EQ(huge, 400);
}

// Runs the saved fuzz inputs as part of the ordinary tests. The entry point is declared with C
// linkage at the top so that its name matches the one a fuzzer calls.
TEST(LanDoorFuzz, CorpusReplays) { testutil::ExpectCorpusReplays("/fuzz/corpus/lan_door", LLVMFuzzerTestOneInput); }

}  // namespace
}  // namespace qvl::server
