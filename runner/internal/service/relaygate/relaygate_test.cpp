/*
 * Checks the refusal rules mostly with tables: a row holds a request and the code it must be
 * refused with, where an empty code means it passes. The tests share a fixture with a temporary
 * home, so the grants that a refusal reads come from a file the test wrote, or from none. One test
 * puts a real router beside the gate and shows that paths refused for their escapes do land on
 * closed routes. The others cover what the rules stand on: grants, request URIs, cleaned paths,
 * sockets and query strings.
 */
#include "runner/internal/service/relaygate/relaygate.hpp"

#include <gtest/gtest.h>

#include "platform/base/files.hpp"
#include "platform/net/mux.hpp"
#include "platform/testutil/testutil.hpp"

namespace qvl::relaygate {
namespace {

// Load() takes no folder, so these tests depend on TempHome being the home that it looks up.
// GoogleTest builds a new fixture for each test, so grants written in one test cannot open a door
// in another.
class RelayGate : public ::testing::Test {
 protected:
  // WriteGrants needs this folder to exist. A fatal failure here makes GoogleTest skip the test
  // body.
  void SetUp() override { ASSERT_TRUE(base::MkdirAll(home_.sub(".quorvel"), 0700)); }
  // ASSERT_TRUE returns only from this helper: after a failed write the test is marked as failed,
  // but its remaining lines still run.
  void WriteGrants(std::string_view text) {
    ASSERT_TRUE(base::WriteFileAtomic(home_.sub(".quorvel/relay-grants.json"), text));
  }
  testutil::TempHome home_{"relaygate"};
};

// No grants file is written here, so both doors that need a grant stay shut for the whole table.
// Neighbouring rows such as /healthz and /healthzx show that a section is matched as a whole
// segment and not as a prefix.
TEST_F(RelayGate, RefusalsByMethodPathProfileAndConfirmation) {
  struct Case {
    std::string method, path, profile, confirm;
    std::string code;
  };
  // The confirmation is compared with the spaces around it removed, and each route wants its own
  // word: push-bought-access does not open /claude/subscriptions. An empty profile closes personal
  // data just as "work" does, as the /recall row shows.
  const std::vector<Case> cases = {
      {"GET", "/models", "personal", "", "relay_door_closed"},
      {"GET", "/chats/1", "personal", "", "relay_door_closed"},
      {"GET", "/", "personal", "", "relay_door_closed"},
      {"GET", "/healthz", "personal", "", ""},
      {"GET", "/healthzx", "personal", "", "relay_door_closed"},
      {"GET", "/workspaces/w1/terms", "personal", "", ""},
      // The rules judge the path the router routes.
      {"GET", "/workspaces/../models", "personal", "", "relay_door_closed"},
      {"GET", "/workspaces%2F..%2Fmodels", "personal", "", "relay_door_closed"},
      {"GET", "//models", "personal", "", "relay_door_closed"},
      {"GET", "/./models", "personal", "", "relay_door_closed"},
      {"POST", "/workspaces/../machine/profile", "personal", "", "machine_setting_local_only"},
      // The router keeps an escaped "/" and an escaped dot inside their
      // segment: what it routes is judged too, not only the path decoded
      // whole, where they would climb out of a closed section.
      {"POST", "/browser/sessions/..%2F..%2F..%2Fworkspaces/act", "personal", "", "relay_door_closed"},
      {"POST", "/browser/sessions/%2e%2e%2f%2e%2e%2f%2e%2e%2fworkspaces/act", "personal", "", "relay_door_closed"},
      {"PUT", "/machine/zones/..%2F..%2F..%2Fworkspaces", "personal", "", "machine_setting_local_only"},
      {"GET", "/journal/..%2F..%2Fworkspaces", "work", "", "machine_is_work"},
      {"GET", "/workspaces/w1/files/a%2Fb.txt", "personal", "", ""},
      {"POST", "/machine//profile", "personal", "", "machine_setting_local_only"},
      {"POST", "/machine/profile", "personal", "", "machine_setting_local_only"},
      {"PUT", "/machine/zones/a", "personal", "", "machine_setting_local_only"},
      {"DELETE", "/claude/slices", "personal", "", "machine_setting_local_only"},
      {"GET", "/machine/profile", "personal", "", ""},
      {"POST", "/machine/zonesx", "personal", "", ""},
      {"POST", "/runner/self-update", "personal", "", "relay_grant_required"},
      {"POST", "/runner/self-update/", "personal", "", "relay_grant_required"},
      {"POST", "/runner/self-update?x=1", "personal", "", "relay_grant_required"},
      {"GET", "/runner/self-update", "personal", "", ""},
      {"POST", "/companion/runs", "personal", "", "relay_grant_required"},
      {"POST", "/claude/subscriptions", "personal", "", "confirmation_required"},
      {"POST", "/claude/subscriptions", "personal", "push-bought-access", "confirmation_required"},
      {"POST", "/claude/subscriptions", "personal", " push-subscription ", ""},
      {"POST", "/claude/subscriptions/extra", "personal", "", ""},
      {"PUT", "/companion/accounts/bought", "personal", "", "confirmation_required"},
      {"PUT", "/companion/accounts/bought", "personal", "push-bought-access", ""},
      {"GET", "/claude/subscriptions", "personal", "", ""},
      {"GET", "/companion/memory/facts", "work", "", "machine_is_work"},
      {"GET", "/companion/memory/facts", "personal", "", ""},
      {"GET", "/companion/accounts", "work", "", ""},
      {"GET", "/journal/events", "work", "", "machine_is_work"},
      {"POST", "/guest", "work", "", "machine_is_work"},
      {"GET", "/recall?q=x", "", "", "machine_is_work"},
      {"GET", "/memoryx", "work", "", "relay_door_closed"},
      // A URL with a host is judged by its path; what does not parse is the
      // caller's to answer.
      {"GET", "http://evil/x", "personal", "", "relay_door_closed"},
      {"GET", "http://evil/healthz", "personal", "", ""},
      {"GET", "/bad%zz", "personal", "", ""},
      // Nor is an empty or a relative target a path on this machine.
      {"GET", "", "personal", "", ""},
      {"POST", "", "work", "", ""},
      {"GET", "models", "personal", "", ""},
      {"POST", "machine/profile", "personal", "", ""},
  };
  for (const auto& c : cases) {
    Refusal r = relayRefusal(c.method, c.path, c.profile, c.confirm);
    EXPECT_EQ(r.code, c.code) << c.method << " " << c.path << " " << c.profile;
    // Status and message have to agree with the code: a refusal is 403 with a sentence, a pass
    // leaves 0 and an empty message.
    EXPECT_EQ(r.status, c.code.empty() ? 0 : 403) << c.path;
    EXPECT_EQ(r.message.empty(), c.code.empty()) << c.path;
  }
  // Messages are compared word for word, so a change of wording has to be made here too.
  EXPECT_EQ(relayRefusal("POST", "/claude/subscriptions", "personal", "").message,
            "this sends a secret to this machine: repeat the request with X-QX-Confirm: push-subscription, which the "
            "surface sets only after the person confirms it");
  EXPECT_EQ(relayRefusal("GET", "/models", "personal", "").message,
            "this door of the machine is not reachable through Quorvel cloud: use it on the machine itself");
}

// The escaped paths refused above do reach the closed routes: the router
// matches them to the route, the escapes inside one path value.
TEST_F(RelayGate, EscapedClimbsReachTheRoutesTheyClimbOutOf) {
  // Two closed routes stand beside two under the open /workspaces section, so the recorded pattern
  // tells which side took the request.
  net::Mux mux;
  std::string routed;
  for (std::string_view pattern : {"POST /browser/sessions/{id}/act", "PUT /machine/zones/{zone}",
                                   "POST /workspaces/{id}/act", "PUT /workspaces/{id}"}) {
    // The handlers share one string, captured by reference, and write into it the pattern that the
    // router matched.
    ASSERT_TRUE(mux.Handle(pattern, [&routed](net::ResponseWriter&, net::Request& r) { routed = r.Pattern(); }));
  }
  // Decoded whole, the first path is /browser/sessions/../../../workspaces/act, which cleans to
  // /workspaces/act in an open section. The router instead takes "..%2F..%2F..%2Fworkspaces" as
  // the one value of {id}, so the request stays under /browser.
  const std::pair<std::string, std::string> cases[] = {
      {"POST /browser/sessions/..%2F..%2F..%2Fworkspaces/act", "POST /browser/sessions/{id}/act"},
      {"POST /browser/sessions/%2e%2e%2f%2e%2e%2f%2e%2e%2fworkspaces/act", "POST /browser/sessions/{id}/act"},
      {"PUT /machine/zones/..%2F..%2F..%2Fworkspaces", "PUT /machine/zones/{zone}"},
  };
  for (const auto& [request, pattern] : cases) {
    // The first space ends the method; the rest is the target with its escapes still in place.
    const size_t space = request.find(' ');
    net::Request r(request.substr(0, space), request.substr(space + 1));
    net::ResponseRecorder w;
    // The first two requests expect the same pattern, so without this reset the second would pass
    // even if it reached no handler.
    routed.clear();
    mux.ServeHTTP(w, r);
    EXPECT_EQ(routed, pattern) << request;
    // The gate gets the URI from the request that the router has just served, so both judge the
    // same text.
    EXPECT_FALSE(relayRefusal(r.Method(), r.RequestURI(), "personal", "").code.empty()) << request;
  }
}

// A refusal reads the grants file again each time, so a rewritten file counts from the very next
// call.
TEST_F(RelayGate, GrantsOpenTheirDoorAtOnceAndAnythingOddKeepsThemClosed) {
  EXPECT_EQ(relayRefusal("POST", "/runner/self-update", "personal", "").message,
            "updating this machine through Quorvel cloud is off: update it on the machine itself, or allow it there "
            "with \"selfUpdate\": true in ~/.quorvel/relay-grants.json");
  WriteGrants(R"({"selfUpdate": true})");
  EXPECT_EQ(relayRefusal("POST", "/runner/self-update", "personal", "").code, "");
  EXPECT_EQ(relayRefusal("POST", "/companion/runs", "personal", "").code, "relay_grant_required");
  // This replaces the whole file, so selfUpdate is off again simply because it is no longer named.
  WriteGrants(R"({"startRuns": true, "maxAccess": "full"})");
  EXPECT_EQ(relayRefusal("POST", "/runner/self-update", "personal", "").code, "relay_grant_required");
  EXPECT_EQ(relayRefusal("POST", "/companion/runs", "personal", "").code, "");
  Grants g = Load();
  EXPECT_TRUE(g.StartRuns);
  EXPECT_FALSE(g.SelfUpdate);
  EXPECT_EQ(g.MaxAccess, "full");

  // The text is this head, a filler and two closing bytes. A filler of kGrantsLimit -
  // padded.size() - 2 gives exactly 65536 bytes, which is still read; one more x gives 65537, and
  // the file counts as absent.
  const std::string padded = R"({"selfUpdate": true, "startRuns": true, "pad": ")";
  struct Case {
    std::string name, text;
    // Expected for both switches, since a file is taken as a whole or not at all.
    bool self_update;
  };
  // One field of the wrong type discards the rest as well: in the "a string for a switch" row
  // startRuns is a proper true and still reads as off.
  const std::vector<Case> cases = {
      {"exactly the limit", padded + std::string(kGrantsLimit - padded.size() - 2, 'x') + "\"}", true},
      {"one byte over", padded + std::string(kGrantsLimit - padded.size() - 1, 'x') + "\"}", false},
      {"70,000 bytes", padded + std::string(70000, 'x') + "\"}", false},
      {"not JSON", R"({"selfUpdate": true)", false},
      {"a string for a switch", R"({"selfUpdate": "true", "startRuns": true})", false},
      {"not an object", R"([true])", false},
  };
  for (const auto& c : cases) {
    WriteGrants(c.text);
    Grants got = Load();
    EXPECT_EQ(got.SelfUpdate, c.self_update) << c.name;
    EXPECT_EQ(got.StartRuns, c.self_update) << c.name;
  }
  // Neither a missing file nor an empty product home is an error; both give the default grants.
  ASSERT_TRUE(base::Remove(home_.sub(".quorvel/relay-grants.json")));
  EXPECT_FALSE(Load().SelfUpdate);
  EXPECT_EQ(LoadFrom("").MaxAccess, "");
}

// Each row is read twice, by the parser and by cleanRelayPath, because a target can parse to one
// path and be judged by another: "/a/./b/../../c/" parses unchanged and cleans to "/c".
TEST_F(RelayGate, RequestURIsAndTheirCleanedPaths) {
  struct Case {
    std::string in;
    bool ok;
    std::string path, escaped, query, cleaned;
    bool scheme = false, host = false;
  };
  // Two leading slashes name a host, so "//other-host/x" has the path "/x". With three there is no
  // host: the path stays "///x" and only the cleaning collapses it. In "a:b/c" the "a" is read as
  // a scheme, which leaves the relative path "b/c".
  const std::vector<Case> cases = {
      {"/runs/42/stream?token=x&a=1", true, "/runs/42/stream", "/runs/42/stream", "token=x&a=1", "/runs/42/stream"},
      {"/a%2Fb/c", true, "/a/b/c", "/a%2Fb/c", "", "/a/b/c"},
      {"/a b", true, "/a b", "/a%20b", "", "/a b"},
      {"//other-host/x", true, "/x", "/x", "", "/x", false, true},
      {"///x", true, "///x", "///x", "", "/x"},
      {"http://h/x", true, "/x", "/x", "", "/x", true, true},
      {"/a/./b/../../c/", true, "/a/./b/../../c/", "/a/./b/../../c/", "", "/c"},
      {"", true, "", "", "", "/"},
      {"models", true, "models", "models", "", "/models"},
      {"/x#frag", true, "/x", "/x", "", "/x"},
      {"/bad%zz", false, "", "", "", "/bad%zz"},
      {"/nul\x01", false, "", "", "", "/nul\x01"},
      {"a:b/c", true, "b/c", "b/c", "", "/b/c", true, false},
      {":x", false, "", "", "", ":x"},
  };
  for (const auto& c : cases) {
    auto u = parseRequestURI(c.in);
    EXPECT_EQ(u.has_value(), c.ok) << c.in;
    // Checked for rows that do not parse as well: "/bad%zz" has to come back unchanged.
    EXPECT_EQ(cleanRelayPath(c.in), c.cleaned) << c.in;
    // Without a parsed value there is nothing to compare; a wrong outcome was already reported by
    // the has_value check.
    if (!u || !c.ok) continue;
    EXPECT_EQ(u->path, c.path) << c.in;
    EXPECT_EQ(u->escaped_path, c.escaped) << c.in;
    EXPECT_EQ(u->raw_query, c.query) << c.in;
    EXPECT_EQ(u->has_scheme, c.scheme) << c.in;
    EXPECT_EQ(u->has_host, c.host) << c.in;
  }
}

// The journal flag and the rules refuse independently: /journal/stream is closed by the flag on a
// personal machine, and by the profile on a work machine even with the flag off. The workspace
// terminal passes with the flag on, so the flag does not close that section.
TEST_F(RelayGate, SocketsFollowTheJournalAndTheRules) {
  EXPECT_TRUE(socketRefused("/journal/stream", "personal", true));
  EXPECT_TRUE(socketRefused("/journalx/stream", "personal", true));
  EXPECT_FALSE(socketRefused("/journal/stream", "personal", false));
  EXPECT_TRUE(socketRefused("/journal/stream", "work", false));
  EXPECT_TRUE(socketRefused("/models/ws", "personal", false));
  EXPECT_TRUE(socketRefused("/workspaces/../models/term", "personal", false));
  EXPECT_FALSE(socketRefused("/workspaces/w/terms/s/term", "work", true));
  EXPECT_TRUE(socketRefused("/guest/x/guest", "work", false));
}

TEST_F(RelayGate, QueriesDecodeAndEncodeSorted) {
  // Of seven pieces four remain: "%zz" is a malformed escape, the piece between the two ampersands
  // is empty, and a semicolon is not accepted as a separator.
  auto q = parseQuery("b=2&a=x+y&bad=%zz&&semi=1;2&token=t&a=1");
  ASSERT_EQ(q.size(), 4u);
  EXPECT_EQ(q[1].second, "x y");
  // Only keys are sorted. The two "a" pairs keep the order they came in, "x y" before "1", and the
  // space is written as "+" again.
  EXPECT_EQ(encodeQuery(q), "a=x+y&a=1&b=2&token=t");
}

}  // namespace
}  // namespace qvl::relaygate
