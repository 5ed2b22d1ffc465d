// The relay against a hub played by a loopback WebSocket server of the
// test: pairing, the stored credentials, pings, silence, refusals and the
// redial loop's backoff.
#include <atomic>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/base/base64.hpp"
#include "platform/base/files.hpp"
#include "platform/net/mux.hpp"
#include "platform/net/test_support.hpp"
#include "platform/net/websocket.hpp"
#include "platform/testutil/testutil.hpp"
#include "runner/internal/service/relay/identity.hpp"
#include "runner/internal/service/relay/node_state.hpp"
#include "runner/internal/service/relay/relay.hpp"

namespace qvl::relay {
namespace {

using namespace std::chrono_literals;

// A hub: every upgrade to /api/nodes/connect runs `script` with the
// socket; the upgrade's headers are kept. `refuse` answers instead with a
// status and body.
class Hub {
 public:
  using Script = std::function<void(net::WebSocket&)>;
  // The server is started last, once the route is registered and the members that the handler
  // reads through this are constructed.
  Hub() {
    EXPECT_TRUE(mux_.Handle("GET /api/nodes/connect", [this](net::ResponseWriter& w, net::Request& r) {
      Script script;
      int refuse = 0;
      {
        // The script and the status are copied and the lock is dropped before either is used. A
        // script may block in Read for up to a minute, and Set and Headers must stay callable from
        // the test's thread meanwhile.
        std::lock_guard lock(mu_);
        // Recorded before the refusal is decided, so refused dials count in Headers() as well as
        // accepted ones.
        headers_.push_back(r.Header());
        script = script_;
        refuse = refuse_;
      }
      if (refuse != 0) {
        // The body below is padded with blanks and a newline so that the rejection test can see
        // them trimmed: it looks for "(401): unknown pairing" with a single space.
        w.WriteHeader(refuse);
        (void)w.Write("  unknown pairing  \n");
        return;
      }
      auto ws = net::AcceptWebSocket(w, r);
      if (!ws) return;
      // With no script the handler returns at once, which ends the connection.
      if (script) script(**ws);
    }));
    server_ = std::make_unique<net::testing::TestServer>(mux_.AsHandler());
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(server_->Port()); }
  // Takes effect from the next upgrade, since a running connection keeps its own copy of the
  // script. Leaving out refuse sets it back to 0, so a later Set with just a script also ends an
  // earlier refusal.
  void Set(Script s, int refuse = 0) {
    std::lock_guard lock(mu_);
    script_ = std::move(s);
    refuse_ = refuse;
  }
  std::vector<net::Header> Headers() {
    std::lock_guard lock(mu_);
    return headers_;
  }

 private:
  net::Mux mux_;
  std::unique_ptr<net::testing::TestServer> server_;
  std::mutex mu_;
  Script script_;
  int refuse_ = 0;
  std::vector<net::Header> headers_;
};

// Reads one envelope (generous limit), or an empty one.
envelope ReadEnv(net::WebSocket& ws) {
  auto msg = ws.Read(60s);
  // A failed read and a message that does not parse both give a default envelope, so a broken
  // exchange shows up as a failed check on Type and not as a crash in the hub's thread.
  if (!msg) return {};
  auto e = ParseEnvelope(msg->data);
  return e ? *e : envelope{};
}

// The hub's side of an opening with stored credentials: it says
// "connected", then reads the runner's hello, which it returns.
envelope Greet(net::WebSocket& ws) {
  envelope ok;
  ok.Type = "connected";
  (void)ws.Write(MarshalEnvelope(ok));
  return ReadEnv(ws);
}

// The hub's answer to a pairing: the device's id and token.
std::string PairedLine(std::string hub, std::string device, std::string token) {
  envelope paired;
  paired.Type = "paired";
  paired.HubID = std::move(hub);
  paired.DeviceID = std::move(device);
  paired.DeviceToken = std::move(token);
  return MarshalEnvelope(paired);
}

// GoogleTest builds a new fixture for each test, so the recorded headers, the log and the state
// file start out empty. Cfg() points the relay at this fixture's hub and file.
class SessionTest : public ::testing::Test {
 protected:
  // This just names the file. Tests that need a stored pairing call WriteCreds, and the pairing
  // failures check that the file is still absent afterwards.
  void SetUp() override { state_ = base::Join(home_.path(), ".quorvel", "node.json"); }
  Config Cfg() {
    Config c;
    c.ControlURL = hub_.URL();
    c.Name = "desk";
    c.Version = "9.9.9";
    c.StatePath = state_;
    // The relay may log from another thread, as in the test that runs the loop on a jthread, so
    // lines are added under the lock that Log() takes too. The callback holds this, so a Config
    // must not be used after its fixture is gone.
    c.Log = [this](std::string_view line) {
      std::lock_guard lock(mu_);
      log_.emplace_back(line);
    };
    return c;
  }
  std::string Log() {
    std::lock_guard lock(mu_);
    std::string all;
    for (const auto& l : log_) all += l + "\n";
    return all;
  }
  // The stored ControlURL is this hub's own, port included, so the credentials belong to the
  // server that Cfg() dials. A failing ASSERT here leaves this helper but not the test that called
  // it.
  void WriteCreds(std::string_view token = "tok-1") {
    ASSERT_TRUE(saveCredentials(state_, Credentials{hub_.URL(), "hub-1", "dev-1", std::string(token)}).has_value());
  }

  testutil::TempHome home_{"relay-session-"};
  std::string state_;
  Hub hub_;
  std::mutex mu_;
  std::vector<std::string> log_;
};

TEST_F(SessionTest, PairsSavesSendsHelloAnswersPingsThenRedialsWithStoredCredentials) {
  std::atomic<bool> ponged{false};
  envelope hello;
  net::testing::Latch talked;
  hub_.Set([&](net::WebSocket& ws) {
    // An ASSERT inside a script returns from the script alone. The latch then stays unset, and the
    // test fails at its own Wait.
    ASSERT_TRUE(ws.Write(PairedLine("hub-1", "dev-1", "s3cret-token-value")).has_value());
    hello = ReadEnv(ws);
    envelope ping;
    ping.Type = "ping";
    ping.Every = 20000;
    ASSERT_TRUE(ws.Write(MarshalEnvelope(ping)).has_value());
    ponged = ReadEnv(ws).Type == "pong";
    talked.Set();
    (void)ws.Close(1000, "bye");
  });
  // The code is passed with blanks around it, while the header is expected to hold "code-42", so
  // this also covers the trimming.
  ConnectResult res = connectOnce(Context::Background(), Credentials{}, " code-42 ", Cfg());
  // An ordinary close by the hub is still reported as an error, because connectOnce returns when
  // the connection has ended. The new credentials come back beside that error.
  ASSERT_TRUE(res.err.has_value());
  // The script runs on the server's thread. Waiting for the latch orders its write to hello before
  // the reads below.
  ASSERT_TRUE(talked.Wait(std::chrono::seconds(60)));
  EXPECT_TRUE(ponged);
  EXPECT_EQ(res.creds.DeviceID, "dev-1");
  EXPECT_EQ(res.creds.DeviceToken, "s3cret-token-value");

  auto headers = hub_.Headers();
  ASSERT_EQ(headers.size(), 1u);
  EXPECT_EQ(headers[0].Get("X-QX-Node-Pair"), "code-42");
  EXPECT_EQ(headers[0].Get("Authorization"), "");

  // The credentials file: the four values, indented, 0600 in a 0700 folder.
  auto stored = loadCredentials(state_);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->ControlURL, hub_.URL());
  EXPECT_EQ(stored->HubID, "hub-1");
  // The mask keeps the permission bits and drops whatever else the mode carries.
  EXPECT_EQ(base::Stat(state_)->mode & 0777, 0600u);
  EXPECT_EQ(base::Stat(base::Dir(state_))->mode & 0777, 0700u);
  EXPECT_EQ(base::ReadFile(state_)->back(), '\n');

  // The hello.
  EXPECT_EQ(hello.Type, "hello");
  EXPECT_EQ(hello.Name, "desk");
  EXPECT_EQ(hello.Version, "9.9.9");
  // Vector equality compares the order too, so reordering the capabilities fails here just as
  // adding one does.
  EXPECT_EQ(hello.Caps, (std::vector<std::string>{"pong", "self-update", "probe"}));
  EXPECT_TRUE(hello.Providers.is_object());
  EXPECT_TRUE(hello.Net.is_object());
  EXPECT_TRUE(hello.Facts.is_object());
  EXPECT_EQ(hello.Fingerprint, Fingerprints().Legacy);

  // The next connection proves the stored pairing instead.
  hub_.Set([&](net::WebSocket& ws) {
    (void)Greet(ws);
    (void)ws.Close(1000, "");
  });
  // The code is empty this time, so the credentials returned by the pairing have to identify the
  // node.
  res = connectOnce(Context::Background(), res.creds, "", Cfg());
  headers = hub_.Headers();
  ASSERT_EQ(headers.size(), 2u);
  EXPECT_EQ(headers[1].Get("X-QX-Node-Pair"), "");
  EXPECT_EQ(headers[1].Get("X-QX-Node-Hub"), "hub-1");
  EXPECT_EQ(headers[1].Get("X-QX-Node-Id"), "dev-1");
  EXPECT_EQ(headers[1].Get("Authorization"), "Node s3cret-token-value");

  // The token is in no log line.
  EXPECT_NE(Log().find("node paired as dev-1"), std::string::npos) << Log();
  EXPECT_NE(Log().find("node dev-1 connected"), std::string::npos) << Log();
  EXPECT_EQ(Log().find("s3cret-token-value"), std::string::npos) << Log();
}

TEST_F(SessionTest, OpeningExchangeFailures) {
  struct Case {
    std::string name;
    std::string first;  // the hub's first message
    std::string want;   // in the error
  };
  const std::vector<Case> cases = {
      {"incomplete", R"({"type":"paired","hubId":"h","deviceId":"d","deviceToken":""})",
       "control plane returned incomplete node credentials"},
      {"unexpected", R"({"type":"ping"})", "unexpected node handshake \"ping\""},
      {"not json", "hello?", "read node handshake"},
  };
  for (const auto& c : cases) {
    hub_.Set([&](net::WebSocket& ws) {
      (void)ws.Write(c.first);
      (void)ws.Read(60s);
    });
    // Empty credentials plus a code make this a pairing, so the hub's first message is read as the
    // answer to it.
    ConnectResult res = connectOnce(Context::Background(), Credentials{}, "code", Cfg());
    ASSERT_TRUE(res.err.has_value()) << c.name;
    EXPECT_NE(res.err->Message().find(c.want), std::string::npos) << c.name << ": " << res.err->Message();
    // A connection that fails in its opening exchange reports no open time. The redial loop judges
    // a connection by this value, so such a failure must not look like a healthy one.
    EXPECT_EQ(res.open, base::Duration(0)) << c.name;
    EXPECT_FALSE(base::Exists(state_)) << c.name;
  }
}

TEST_F(SessionTest, MalformedAndOversizedMessagesCloseWith1007And1009) {
  WriteCreds();
  struct Case {
    std::string name;
    std::string message;
    int code;
  };
  // The first three fail as JSON or as an envelope. The last is one byte over the limit and must
  // be turned away for its size, with a different close code.
  const std::vector<Case> cases = {
      {"not json", "{\"type\":", 1007},
      {"wrong type", R"({"type":"ping","every":"soon"})", 1007},
      {"an array", "[1,2]", 1007},
      {"too big", std::string(kMaxEnvelopeBytes + 1, ' '), 1009},
  };
  for (const auto& c : cases) {
    std::mutex seen_mu;
    std::optional<net::CloseStatus> seen;
    net::testing::Latch handled;
    hub_.Set([&](net::WebSocket& ws) {
      (void)Greet(ws);  // hello
      (void)ws.Write(c.message);
      // Reads on until the read fails, which is when the relay's close frame has been taken in and
      // PeerClose can report its status.
      while (ws.Read(60s)) {
      }
      std::lock_guard lock(seen_mu);
      seen = ws.PeerClose();
      handled.Set();
    });
    ConnectResult res = connectOnce(Context::Background(), *loadCredentials(state_), "", Cfg());
    ASSERT_TRUE(res.err.has_value()) << c.name;
    ASSERT_TRUE(handled.Wait(60s)) << c.name;
    // The latch is set while the script still holds this lock, so taking it here waits until the
    // script has let go of seen.
    std::lock_guard lock(seen_mu);
    ASSERT_TRUE(seen.has_value()) << c.name;
    EXPECT_EQ(seen->code, c.code) << c.name;
    // The reason text is pinned for malformed messages alone; for the oversized one the code is
    // enough.
    if (c.code == 1007) {
      EXPECT_EQ(seen->reason, "failed to unmarshal JSON") << c.name;
    }
  }
}

TEST_F(SessionTest, ProbesRequestsAndALargestMessageGetTheirAnswers) {
  WriteCreds();
  std::vector<envelope> answers;
  net::testing::Latch answered;
  hub_.Set([&](net::WebSocket& ws) {
    (void)Greet(ws);  // hello
    // Without an id a request gets nothing; with one, the relay's answer.
    (void)ws.Write(R"({"type":"request","method":"GET","path":"/x"})");
    (void)ws.Write(R"({"type":"request","id":"r1","method":"GET","path":"/x"})");
    // Had the request without an id been answered, that answer would be read here and the ID check
    // for "r1" below would fail.
    answers.push_back(ReadEnv(ws));
    (void)ws.Write(R"({"type":"probe","id":"p1","probe":{"seq":3,"sentAt":11,"hubIn":12}})");
    answers.push_back(ReadEnv(ws));
    // The largest interval there is must not overflow the deadline.
    (void)ws.Write(R"({"type":"ping","every":9223372036854775807})");
    answers.push_back(ReadEnv(ws));
    // A ping padded to exactly the largest message is still read.
    std::string ping = R"({"type":"ping","every":20000})";
    // Blanks after a JSON value are legal, so the padding changes the size and not the meaning.
    // Together with the 1009 case, one byte longer, this pins the limit from both sides.
    ping.append(kMaxEnvelopeBytes - ping.size(), ' ');
    (void)ws.Write(ping);
    answers.push_back(ReadEnv(ws));
    answered.Set();
    (void)ws.Close(1000, "");
  });
  ConnectResult res = connectOnce(Context::Background(), *loadCredentials(state_), "", Cfg());
  ASSERT_TRUE(res.err.has_value());
  ASSERT_TRUE(answered.Wait(std::chrono::seconds(60)));
  ASSERT_EQ(answers.size(), 4u);
  EXPECT_EQ(answers[0].Type, "response");
  EXPECT_EQ(answers[0].ID, "r1");
  // "/x" is no open section: the relay refuses it without asking the runner.
  EXPECT_EQ(answers[0].Status, 403);
  // The body travels as base64. A body that does not decode becomes an empty string, so the search
  // fails and the test reports it without reading an empty optional.
  EXPECT_NE(base::Base64Decode(answers[0].Body).value_or("").find("relay_door_closed"), std::string::npos);
  EXPECT_EQ(answers[1].Type, "probe_ack");
  EXPECT_EQ(answers[1].ID, "p1");
  ASSERT_TRUE(answers[1].Probe.has_value());
  // The sequence number and the hub's two times must come back unchanged, 3, 11 and 12, while
  // RunnerAt is filled in by the relay.
  EXPECT_EQ(answers[1].Probe->Seq, 3);
  EXPECT_EQ(answers[1].Probe->SentAt, 11);
  EXPECT_EQ(answers[1].Probe->HubIn, 12);
  EXPECT_GT(answers[1].Probe->RunnerAt, 0);
  EXPECT_EQ(answers[2].Type, "pong");
  EXPECT_EQ(answers[3].Type, "pong");
}

TEST_F(SessionTest, HeaderValuesWithControlCharactersAreNeverSent) {
  // Put into a header as it stands, the line break would end the pairing header and start a second
  // one.
  ConnectResult res = connectOnce(Context::Background(), Credentials{}, "code\r\nX-Evil: 1", Cfg());
  ASSERT_TRUE(res.err.has_value());
  EXPECT_EQ(res.err->Message(), "the pairing code holds control characters");
  res = connectOnce(Context::Background(), Credentials{hub_.URL(), "h", "d", "tok\nX: y"}, "", Cfg());
  ASSERT_TRUE(res.err.has_value());
  EXPECT_EQ(res.err->Message(), "the node credentials hold control characters");
  // Both refusals come before any dial: the hub has seen no upgrade at all.
  EXPECT_TRUE(hub_.Headers().empty());

  // In the raw string below, the backslashes reach the relay as JSON escapes. The token therefore
  // holds a real line break only after parsing, and has to be checked there, before it is saved.
  hub_.Set([&](net::WebSocket& ws) {
    (void)ws.Write(R"({"type":"paired","hubId":"h","deviceId":"d","deviceToken":"t\r\nX: y"})");
    (void)ws.Read(std::chrono::seconds(60));
  });
  res = connectOnce(Context::Background(), Credentials{}, "code", Cfg());
  ASSERT_TRUE(res.err.has_value());
  EXPECT_EQ(res.err->Message(), "control plane returned node credentials with control characters");
  EXPECT_FALSE(base::Exists(state_));
}

TEST_F(SessionTest, SilentHubIsDroppedAfterTwiceItsInterval) {
  WriteCreds();
  hub_.Set([&](net::WebSocket& ws) {
    (void)Greet(ws);
    envelope ping;
    ping.Type = "ping";
    // The interval is in milliseconds, so 150 gives the limit of 2 x 150 = 300ms named in the
    // expected error.
    ping.Every = 150;
    (void)ws.Write(MarshalEnvelope(ping));
    (void)ReadEnv(ws);  // pong, then silence
    (void)ws.Read(60s);
  });
  ConnectResult res = connectOnce(Context::Background(), *loadCredentials(state_), "", Cfg());
  ASSERT_TRUE(res.err.has_value());
  // Searching backwards from position 0 tests for a prefix. The cause after the colon is left
  // open.
  EXPECT_EQ(res.err->Message().rfind("hub silent for 300ms, redialing: ", 0), 0u) << res.err->Message();
  // The opening exchange did succeed, so the time until the silence was noticed counts as open
  // time.
  EXPECT_GT(res.open, base::Duration(0));
}

TEST_F(SessionTest, IdentityRefusalIsRecordedAndEndsRun) {
  WriteCreds();
  hub_.Set([&](net::WebSocket& ws) { (void)ws.Close(kCloseIdentityRefused, "lives on the studio mac"); });
  // Run normally redials for as long as its context lives, so its return here shows that this
  // close code ends the loop.
  auto r = relay::Run(Context::Background(), Cfg());
  ASSERT_FALSE(r.has_value());
  // The error must match the sentinel for callers that branch on it, and also carry the hub's own
  // reason in its text.
  EXPECT_TRUE(Is(r.error(), ErrIdentityRefused)) << r.error().Message();
  EXPECT_EQ(r.error().Message(), "this node identity already lives on another machine: lives on the studio mac");
  auto rec = IdentityBlocked(state_);
  ASSERT_TRUE(rec.has_value());
  EXPECT_EQ(rec->DeviceID, "dev-1");
  EXPECT_EQ(rec->Reason, "lives on the studio mac");
  EXPECT_EQ(base::Stat(identityPath(state_))->mode & 0777, 0600u);
  // CurrentLink takes no argument and reports on the process as a whole, so it is read before
  // another Run can change it.
  EXPECT_EQ(CurrentLink().state, "refused");

  // A second start does not dial at all while refused.
  const size_t dials = hub_.Headers().size();
  auto again = relay::Run(Context::Background(), Cfg());
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(Is(again.error(), ErrIdentityRefused));
  EXPECT_EQ(hub_.Headers().size(), dials);
  EXPECT_NE(Log().find("node relay: identity   REFUSED: lives on the studio mac"), std::string::npos) << Log();
}

TEST_F(SessionTest, RejectionWritesTheMarkAndADroppedCodeRepairsWithoutARestart) {
  WriteCreds("old-token-value");
  hub_.Set(nullptr, 401);
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::atomic<bool> paired{false};
  // The fake sleep returns at once, so the 30s wait after a rejection costs no time. Its result
  // says whether to go on, and turns false when the context is cancelled.
  RunHooks hooks{.sleep = [](const Context& c, base::Duration) { return !c.Done(); },
                 .connect =
                     [&](const Context& c, const Credentials& cr, const std::string& code, const Config& cfg) {
                       auto res = connectOnce(c, cr, code, cfg);
                       if (!code.empty() && !res.err) paired = true;
                       // The test looks at the token and not at the error, since the result
                       // carries an error even after a good session. Seeing the new token proves
                       // the second pairing, and cancelling ends the loop.
                       if (res.creds.DeviceToken == "new-token-value") cancel();
                       return res;
                     },
                 .rejected_wait = 30s};
  // The real loop runs on its own thread while the test plays the person at the machine, first
  // waiting for the mark and then dropping a code.
  std::jthread loop([&, c = ctx] { (void)runWith(c, Cfg(), hooks); });
  // The mark appears after the first refusal.
  const std::string mark = state_ + ".rejected";
  testutil::Eventually([&] { return base::Exists(mark); }, 30s);
  ASSERT_TRUE(base::Exists(mark));
  auto doc = base::Unmarshal(*base::ReadFile(mark));
  ASSERT_TRUE(doc.has_value());
  EXPECT_NE((*doc)["reason"].as_string().find("node credentials rejected by " + hub_.URL() + " (401): unknown pairing"),
            std::string::npos)
      << *doc;
  EXPECT_EQ(base::Stat(mark)->mode & 0777, 0600u);

  // The hub now pairs a fresh code, dropped beside the credentials.
  hub_.Set([&](net::WebSocket& ws) {
    (void)ws.Write(PairedLine("hub-2", "dev-2", "new-token-value"));
    (void)ReadEnv(ws);
    (void)ws.Close(1000, "");
  });
  // The hub is switched over before the code is dropped, so the code is not spent on a 401. The
  // atomic write keeps the loop from reading half a code, and the newline must be gone by the time
  // it is sent.
  ASSERT_TRUE(base::WriteFileAtomic(state_ + ".pair", "fresh-code\n", 0600).has_value());
  testutil::Eventually([&] { return ctx.Done(); }, 60s);
  ASSERT_TRUE(ctx.Done()) << Log();
  // Joining first means the loop has finished its writes and removals before the files are
  // checked.
  loop.join();
  EXPECT_EQ(loadCredentials(state_)->DeviceID, "dev-2");
  EXPECT_FALSE(base::Exists(mark));  // the opening exchange removed it
  EXPECT_FALSE(base::Exists(state_ + ".pair"));
  bool sent_code = false;
  // The loop may have dialed many times with the old credentials, so the code is looked for in all
  // recorded upgrades.
  for (const auto& h : hub_.Headers()) sent_code |= h.Get("X-QX-Node-Pair") == "fresh-code";
  EXPECT_TRUE(sent_code);
  EXPECT_NE(Log().find("node relay: pairing code handed over, pairing without a restart"), std::string::npos);
  EXPECT_EQ(Log().find("old-token-value"), std::string::npos) << Log();
}

// The redial loop with a fake connection and clock.
TEST(RunLoop, BackoffDoublesToThirtyAndResetsAfterAHealthyConnection) {
  testutil::TempHome home("relay-loop-");
  const std::string state = base::Join(home.path(), ".quorvel", "node.json");
  // The address is not dialed, because the connect hook stands in for the network. The credentials
  // are complete, so the loop can go on once the pairing code is used up.
  ASSERT_TRUE(saveCredentials(state, Credentials{"http://127.0.0.1:1", "h", "d", "t"}).has_value());
  std::vector<base::Duration> waits;
  std::vector<std::string> codes;
  // One entry for each attempt, giving how long that connection stayed open. The fourth, 45s, is
  // the healthy one that resets the backoff.
  std::deque<base::Duration> opens = {0s, 0s, 0s, 45s, 0s, 0s, 0s, 0s, 0s, 0s, 0s};
  auto [ctx, cancel] = WithCancel(Context::Background());
  RunHooks hooks{.sleep =
                     [&](const Context&, base::Duration d) {
                       waits.push_back(d);
                       return true;
                     },
                 .connect =
                     [&](const Context&, const Credentials& c, const std::string& code, const Config&) {
                       codes.push_back(code);
                       base::Duration open = opens.front();
                       opens.pop_front();
                       // Cancelling inside the last attempt ends the loop before another wait, so
                       // eleven attempts leave ten waits.
                       if (opens.empty()) cancel();
                       return ConnectResult{.creds = c, .open = open, .err = Error("connect control plane: refused")};
                     },
                 .rejected_wait = 30s};
  Config cfg;
  cfg.StatePath = state;
  cfg.PairCode = "once";
  // Ending by cancellation is a normal return, not an error, although each attempt failed.
  ASSERT_TRUE(runWith(ctx, cfg, hooks).has_value());
  using S = std::chrono::seconds;
  // Three failures wait 1, 2 and 4 seconds. The healthy fourth attempt starts again at 1, then
  // come 2, 4, 8 and 16, and the next doubling to 32 is cut to 30 and stays there.
  std::vector<base::Duration> want = {S(1), S(2), S(4), S(1), S(2), S(4), S(8), S(16), S(30), S(30)};
  EXPECT_EQ(waits, want);
  // With complete credentials the code is sent on the first attempt only.
  ASSERT_GE(codes.size(), 2u);
  EXPECT_EQ(codes[0], "once");
  EXPECT_EQ(codes[1], "");
  EXPECT_EQ(CurrentLink().state, "disconnected");
  EXPECT_GT(CurrentLink().attempts, 0);
}

TEST(RunLoop, UnpairedAndBadControlURLsEndRun) {
  testutil::TempHome home("relay-unpaired-");
  Config cfg;
  cfg.StatePath = base::Join(home.path(), ".quorvel", "node.json");
  cfg.ControlURL = "http://127.0.0.1:1";
  // Plain HTTP is accepted for a loopback hub, so what ends this run is the missing pairing: no
  // stored file and no code.
  auto r = relay::Run(Context::Background(), cfg);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "node is not paired: pass --pair once or restore the node state file");
  EXPECT_EQ(CurrentLink().state, "unpaired");

  cfg.ControlURL = "http://10.0.0.5";
  // With a code set, the missing pairing can no longer be what ends the run, which leaves the URL
  // check. A private network address does not count as localhost.
  cfg.PairCode = "c";
  r = relay::Run(Context::Background(), cfg);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "--control must use HTTPS outside localhost");
}

}  // namespace
}  // namespace qvl::relay
