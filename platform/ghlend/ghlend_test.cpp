// The lender against a control plane played by a loopback HTTP server that
// speaks the lending call's wire format, reached through a small `Cloud`
// over the project's HTTP client.
#include "platform/ghlend/ghlend.hpp"

#include <gtest/gtest.h>

#include "platform/base/text.hpp"
#include "platform/net/client.hpp"
#include "platform/net/http.hpp"
#include "platform/testutil/corpus.hpp"
#include "platform/testutil/recording_server.hpp"

// The entry point defined in answer_fuzz.cpp, declared by hand so that the last test can replay
// inputs through it; the test binary must link that file.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace qvl::ghlend {
namespace {

using base::Json;
using namespace std::chrono_literals;

// The control plane: answers each call with the next scripted reply (the
// last one repeats) and records what it was sent.
class Plane {
 public:
  struct Seen {
    std::string method, path, auth, body;
  };
  Plane() {
    server_.SetHeader("Content-Type", "application/json");
    // Until a test scripts something, the reply is a 500 with an empty body, which the lender
    // reads as unavailable.
    server_.Answer(500, "");
  }
  void Script(std::vector<std::pair<int, std::string>> replies) { server_.Script(replies); }
  std::vector<Seen> Calls() {
    std::vector<Seen> out;
    for (const auto& r : server_.Requests()) out.push_back({r.method, r.path, r.header.Get("Authorization"), r.body});
    return out;
  }
  // A running total over the life of the plane. A new Script does not reset it, so later checks in
  // a test count the earlier calls too.
  size_t Count() { return Calls().size(); }
  std::string Base() const { return server_.URL(""); }

 private:
  testutil::RecordingServer server_;
};

// A control-plane client: the base address and the machine's bearer token
// (none: not linked).
class PlaneCloud : public runnerkit::Cloud {
 public:
  PlaneCloud(std::string base, std::string bearer) : base_(std::move(base)), bearer_(std::move(bearer)) {}
  Result<runnerkit::CloudReply> Do(const Context& ctx, std::string_view method, std::string_view path,
                                   const runnerkit::CloudBody& body, const net::Header* headers) override {
    // The lender passes no extra headers with its call; this catches a change to that.
    EXPECT_EQ(headers, nullptr);
    if (auto l = Linked(); !l) return Fail(l.error());
    net::ClientRequest req;
    req.method = std::string(method);
    req.url = base_ + std::string(path);
    req.header.Set("Authorization", "Bearer " + bearer_);
    req.header.Set("Content-Type", "application/json");
    if (body.kind == runnerkit::CloudBody::Kind::kJSON) req.body = base::Marshal(body.json);
    req.timeout = 5s;
    auto resp = net::Client().Do(ctx, req);
    // Only a call that got no response fails here. An HTTP error status comes back as a normal
    // reply, so that the lender can judge the status itself.
    if (!resp) return Fail(resp.error());
    return runnerkit::CloudReply{.status = resp->status, .body = resp->body};
  }
  Result<> Linked() override {
    if (bearer_.empty()) return Fail(Error(runnerkit::ErrNotLinked));
    return Ok();
  }

 private:
  std::string base_;
  std::string bearer_;
};

// Builds a 200 body. An empty token leaves the key out altogether, which is how a status answer or
// a borrow without a token is played.
std::string answer(std::string_view token, std::string_view login, base::Time expires) {
  Json j = Json::object();
  if (!token.empty()) j["token"] = std::string(token);
  j["login"] = std::string(login);
  j["username"] = "x-access-token";
  j["accountId"] = "acc-1";
  j["expiresAt"] = expires.UnixMilli();
  return base::Marshal(j);
}

// A lender over the plane with a clock the test moves and a pause that
// only records.
struct Fixture {
  // The lender's callbacks point into this object, so a Fixture must stay where it was built. The
  // lender is declared last and so is destroyed first, before the plane and the clock it uses.
  Plane plane;
  base::Time now = base::Time::FromUnix(1'800'000'000);
  std::vector<base::Duration> pauses;
  std::vector<std::pair<std::string, std::string>> asked;  // (kind, folder) of the policy
  std::shared_ptr<Lender> lender;

  explicit Fixture(std::string bearer = "m2m-secret", bool may = true) {
    lender = New(std::make_shared<PlaneCloud>(plane.Base(), std::move(bearer)),
                 [this, may](std::string_view kind, std::string_view folder) {
                   asked.emplace_back(kind, folder);
                   return may;
                 });
    // Reads the member at each call, so a test moves time just by assigning to now.
    lender->SetClock([this] { return now; });
    // Returns at once and does not move the clock, so a retry costs no real time and leaves the
    // expiry sums exact.
    lender->SetSleep([this](const Context&, base::Duration d) { pauses.push_back(d); });
  }
  std::pair<Token, Status> borrow(std::string_view login = "Ann") {
    // The mixed case is deliberate input for the cache key, which is compared in lower case.
    return lender->Borrow(Context::Background(), "/w/repo", "Owner/Repo", login);
  }
};

TEST(Lender, BorrowsOverTheWireAndKeepsTheTokenUntilShortlyBeforeItExpires) {
  Fixture fx;
  // One second above the 30 s margin, so the token is cached now and falls below the margin when
  // the clock moves by 2 s.
  fx.plane.Script({{200, answer("ghs_first", "ann-gh", fx.now.Add(31s))}});
  auto [token, status] = fx.borrow();
  EXPECT_EQ(token.Value, "ghs_first");
  EXPECT_EQ(token.Login, "ann-gh");
  EXPECT_EQ(token.Username, "x-access-token");
  EXPECT_EQ(token.AccountID, "acc-1");
  EXPECT_EQ(token.ExpiresAt.UnixMilli(), fx.now.Add(31s).UnixMilli());
  EXPECT_EQ(base::Marshal(ToJSON(status)), R"({"state":"linked","login":"ann-gh"})");
  auto calls = fx.plane.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].method, "POST");
  EXPECT_EQ(calls[0].path, "/api/machine/github/token");
  EXPECT_EQ(calls[0].auth, "Bearer m2m-secret");
  // The request carries the repository and login as the caller wrote them; lower case is used only
  // for the cache key.
  EXPECT_EQ(calls[0].body, R"({"host":"github.com","repo":"Owner/Repo","login":"Ann"})");
  EXPECT_EQ(fx.asked.front(), (std::pair<std::string, std::string>{"repo_names", "/w/repo"}));

  // 31 s left: the cached token, for the login in another letter case too.
  auto cached = fx.lender->Borrow(Context::Background(), "/w/repo", "owner/repo", "ANN");
  EXPECT_EQ(cached.first.Value, "ghs_first");
  EXPECT_EQ(cached.second.State, "linked");
  EXPECT_EQ(fx.plane.Count(), 1u);

  // 29 s left: dropped, and a new one is asked for.
  fx.now = fx.now.Add(2s);
  fx.plane.Script({{200, answer("ghs_second", "ann-gh", fx.now.Add(1h))}});
  EXPECT_EQ(fx.borrow().first.Value, "ghs_second");
  EXPECT_EQ(fx.plane.Count(), 2u);

  // A borrow without a login sends none.
  (void)fx.lender->Borrow(Context::Background(), "/w/repo", "owner/other", "");
  // The other repository has its own cache key, so this borrow reaches the plane, which repeats
  // its last scripted reply.
  EXPECT_EQ(fx.plane.Calls().back().body, R"({"host":"github.com","repo":"owner/other"})");

  // Forget drops the pair: the next borrow asks again.
  fx.lender->Forget("OWNER/REPO", "ann");
  (void)fx.borrow();
  // Four calls: the first token, the one after expiry, the other repository, and the one after
  // Forget.
  EXPECT_EQ(fx.plane.Count(), 4u);
}

TEST(Lender, TheTokensTextNamesTheLoginOnly) {
  Token t{.Login = "ann-gh", .Username = "", .AccountID = "a", .Value = "ghs_secret", .ExpiresAt = {}};
  EXPECT_FALSE(base::Contains(t.String(), "ghs_secret"));
  EXPECT_TRUE(base::Contains(t.String(), "ann-gh"));
}

TEST(Lender, AnAnswerWithoutATokenIsUnavailableAndQuietensTheLender) {
  Fixture fx;
  fx.plane.Script({{200, answer("", "ann-gh", fx.now.Add(1h))}});
  auto [token, status] = fx.borrow();
  EXPECT_EQ(token.Value, "");
  EXPECT_EQ(status.State, "unavailable");
  EXPECT_EQ(status.Message, Sentence("unavailable"));
  EXPECT_FALSE(status.Message.empty());
  // The one scripted reply repeats, so both attempts fail alike, with a single pause of 1 s
  // between them.
  EXPECT_EQ(fx.plane.Count(), 2u);
  EXPECT_EQ(fx.pauses, (std::vector<base::Duration>{1s}));

  // For 30 s neither a borrow nor the lend check asks.
  fx.now = fx.now.Add(29s);
  // The quiet period began at the failed borrow and lasts 30 s, so at 29 s the answer comes from
  // the lender alone.
  EXPECT_EQ(fx.borrow().second.State, "unavailable");
  EXPECT_FALSE(fx.lender->Lends(Context::Background(), "/w/repo"));
  EXPECT_EQ(fx.plane.Count(), 2u);

  // 29 s and 2 s make 31 s, just past the quiet period.
  fx.now = fx.now.Add(2s);
  fx.plane.Script({{200, answer("ghs_back", "ann-gh", fx.now.Add(1h))}});
  EXPECT_EQ(fx.borrow().first.Value, "ghs_back");
  EXPECT_EQ(fx.plane.Count(), 3u);
}

TEST(Lender, A404SwitchesLendingOffForTenMinutes) {
  Fixture fx;
  fx.plane.Script({{404, "{}"}});
  auto [token, status] = fx.borrow();
  EXPECT_EQ(token.Value, "");
  EXPECT_EQ(base::Marshal(ToJSON(status)), R"({"state":"off"})");
  EXPECT_EQ(fx.plane.Count(), 1u);  // an answer that is not "unavailable" is not retried

  fx.now = fx.now.Add(9min);
  EXPECT_EQ(fx.borrow().second.State, "off");
  EXPECT_EQ(fx.lender->Status(Context::Background()).State, "off");
  EXPECT_FALSE(fx.lender->Lends(Context::Background(), "/w/repo"));
  EXPECT_EQ(fx.plane.Count(), 1u);

  // 9 minutes and 61 s make 601 s, one second past the ten minutes.
  fx.now = fx.now.Add(61s);
  fx.plane.Script({{200, answer("", "ann-gh", {})}});
  EXPECT_TRUE(fx.lender->Lends(Context::Background(), "/w/repo"));  // a status query needs no token
  EXPECT_EQ(fx.plane.Calls().back().body, R"({"host":"github.com","status":true})");
}

TEST(Lender, RefusalsOfTheControlPlane) {
  struct Case {
    int status;
    std::string body;
    std::string want_state;
    size_t want_calls;
  };
  // The refusal words and the 401 settle the matter in one call. The last three rows come out as
  // unavailable and so cost two: a word the lender does not know, a body that is not JSON, and a
  // token without a login.
  const Case cases[] = {
      {403, R"({"error":"no_access"})", "no_access", 1},
      {409, R"({"error":"not_connected"})", "not_connected", 1},
      {200, R"({"error":"reauth_needed"})", "reauth_needed", 1},
      {403, R"({"error":"not_yours"})", "not_yours", 1},
      {403, R"({"error":"app_not_installed"})", "app_not_installed", 1},
      {401, "{}", "signed_out", 1},
      {403, R"({"error":"something_new"})", "unavailable", 2},
      {502, "<html>bad gateway</html>", "unavailable", 2},
      {200, R"({"token":"ghs_x"})", "unavailable", 2},  // no login
  };
  for (const Case& c : cases) {
    // Each case needs its own lender, because a quiet period left by one would answer the next
    // without a call.
    Fixture fx;
    fx.plane.Script({{c.status, c.body}});
    auto [token, status] = fx.borrow();
    EXPECT_EQ(token.Value, "") << c.body;
    EXPECT_EQ(status.State, c.want_state) << c.body;
    EXPECT_EQ(status.Message, Sentence(c.want_state)) << c.body;
    // Sentence gives an empty text for a word it does not know, so the comparison above would also
    // pass for a state that has no sentence.
    EXPECT_FALSE(status.Message.empty()) << c.body;
    EXPECT_EQ(fx.plane.Count(), c.want_calls) << c.body;
  }
}

TEST(Lender, AMachineThatIsNotLinkedAsksNothing) {
  Fixture fx("");
  // A good token is waiting on the plane, so the zero calls below show that the link check stopped
  // the question, not the reply.
  fx.plane.Script({{200, answer("ghs_x", "ann-gh", fx.now.Add(1h))}});
  EXPECT_EQ(fx.borrow().second.State, "signed_out");
  EXPECT_EQ(fx.lender->Status(Context::Background()).State, "signed_out");
  EXPECT_FALSE(fx.lender->Lends(Context::Background(), "/w/repo"));
  EXPECT_EQ(fx.plane.Count(), 0u);
}

TEST(Lender, AFolderThatKeepsRepositoryNamesIsClosed) {
  Fixture fx("m2m-secret", false);
  fx.plane.Script({{200, answer("ghs_x", "ann-gh", fx.now.Add(1h))}});
  auto [token, status] = fx.borrow();
  EXPECT_EQ(token.Value, "");
  EXPECT_EQ(status.State, "closed");
  EXPECT_EQ(status.Message, Sentence("closed"));
  EXPECT_FALSE(fx.lender->Lends(Context::Background(), "/w/repo"));
  // Status gives the policy's refusal as well, rather than off or signed out, because it asks the
  // policy before anything else.
  EXPECT_EQ(fx.lender->Status(Context::Background()).State, "closed");
  EXPECT_EQ(fx.plane.Count(), 0u);
  // The status is asked about the machine as a whole: an empty folder.
  EXPECT_EQ(fx.asked.back(), (std::pair<std::string, std::string>{"repo_names", ""}));

  // Without a policy at all nothing leaves either; without a lender nothing is lent.
  auto bare = New(std::make_shared<PlaneCloud>(fx.plane.Base(), "m2m-secret"), nullptr);
  // The bearer is set here, so only the missing policy can close this lender.
  EXPECT_EQ(bare->Borrow(Context::Background(), "/w", "o/r", "").second.State, "closed");
  EXPECT_FALSE(Lends(nullptr, Context::Background(), "/w"));
  EXPECT_EQ(fx.plane.Count(), 0u);
}

TEST(Lender, StatusIsReusedFor15SecondsAndForgetAsksAfresh) {
  Fixture fx;
  fx.plane.Script({{200, answer("", "ann-gh", {})}});
  EXPECT_EQ(base::Marshal(ToJSON(fx.lender->Status(Context::Background()))), R"({"state":"linked","login":"ann-gh"})");
  fx.now = fx.now.Add(14s);
  // Lends goes through Status and finds the answer cached 14 s ago, inside the 15 s, so the count
  // stays at one.
  EXPECT_TRUE(fx.lender->Lends(Context::Background(), "/w/repo"));
  EXPECT_EQ(fx.plane.Count(), 1u);
  // No token is cached for this pair, yet Forget still drops the status, so the next query asks.
  fx.lender->Forget("owner/repo", "");
  EXPECT_EQ(fx.lender->Status(Context::Background()).State, "linked");
  EXPECT_EQ(fx.plane.Count(), 2u);
  // The second answer was cached when Forget made Status ask again; 16 s later it is too old,
  // which gives the third call.
  fx.now = fx.now.Add(16s);
  (void)fx.lender->Status(Context::Background());
  EXPECT_EQ(fx.plane.Count(), 3u);
}

TEST(Lender, AnEndedContextStopsTheSecondAttempt) {
  Fixture fx;
  fx.plane.Script({{503, "{}"}});
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Cancelling from inside the pause ends the context after the first attempt and before the
  // second, without depending on timing.
  fx.lender->SetSleep([&](const Context&, base::Duration) { cancel(); });
  EXPECT_EQ(fx.lender->Borrow(ctx, "/w/repo", "owner/repo", "").second.State, "unavailable");
  EXPECT_EQ(fx.plane.Count(), 1u);
  // ... and the lender is quiet afterwards.
  EXPECT_EQ(fx.borrow().second.State, "unavailable");
  // This borrow has a live context and another login, and is still not sent: the quiet period
  // belongs to the whole lender, not to one cache key or caller.
  EXPECT_EQ(fx.plane.Count(), 1u);
}

TEST(Lender, AControlPlaneThatDoesNotAnswerIsUnavailable) {
  std::string base;
  {
    // The plane is destroyed at the end of the block and only its address is kept, so the calls
    // below find no server of this test.
    Plane gone;
    base = gone.Base();
  }
  auto lender = New(std::make_shared<PlaneCloud>(base, "m2m-secret"), [](auto, auto) { return true; });
  // Replaces the real pause, so the retry does not hold the test up for a second. The clock stays
  // the system one.
  lender->SetSleep([](const Context&, base::Duration) {});
  EXPECT_EQ(lender->Borrow(Context::Background(), "/w", "owner/repo", "").second.State, "unavailable");
  // The failed borrow has just started the quiet period, so this is false without another try.
  EXPECT_FALSE(lender->Lends(Context::Background(), "/w"));
}

TEST(Lender, AnswerReader) {
  const Answer a = ReadAnswer(R"({"token":"t","login":"l","username":"u","accountId":"i","expiresAt":12,"error":"e"})");
  EXPECT_EQ(a.token, "t");
  EXPECT_EQ(a.login, "l");
  EXPECT_EQ(a.username, "u");
  EXPECT_EQ(a.accountId, "i");
  EXPECT_EQ(a.expiresAt, 12);
  EXPECT_EQ(a.error, "e");
  // A number, a null and a string where an integer belongs: each reads as if the key were missing,
  // and the rest of the object is still read.
  const Answer odd = ReadAnswer(R"({"token":1,"login":null,"expiresAt":"soon"})");
  EXPECT_EQ(odd.token, "");
  EXPECT_EQ(odd.login, "");
  EXPECT_EQ(odd.expiresAt, 0);
  EXPECT_EQ(ReadAnswer("not json").login, "");
}

// Runs the fuzz entry over the corpus as part of the ordinary tests. The entry calls abort when a
// field outgrows three times its input, which ends the whole test process rather than failing one
// check.
TEST(Lender, FuzzCorpusReplays) { testutil::ExpectCorpusReplays("/fuzz/corpus/answer", LLVMFuzzerTestOneInput); }

}  // namespace
}  // namespace qvl::ghlend
