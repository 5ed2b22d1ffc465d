#include "runner/internal/workspaces/maproutes/maproutes.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/fd.hpp"
#include "platform/base/files.hpp"
#include "platform/net/client.hpp"
#include "platform/net/http.hpp"
#include "platform/net/mux.hpp"
#include "platform/net/test_support.hpp"
#include "platform/runnerkit/reply.hpp"
#include "platform/testutil/json_answer.hpp"
#include "platform/testutil/refusals.hpp"
#include "platform/testutil/testutil.hpp"
#include "runner/internal/codemap/importer/service.hpp"
#include "runner/internal/repomap/featuremap/testrepo_test.hpp"

namespace qvl::maproutes {
namespace {

using base::Json;
using namespace std::chrono_literals;

// The routes on a loopback server: every workspace id names the one
// repository, except "nope", which is unknown.
class Routed : public featuremap::testing::RepoTest {
 protected:
  void SetUp() override {
    RepoTest::SetUp();
    // Both key variables are cleared so that a key in the environment of whoever runs the tests
    // cannot change who names the features; the tests expect "subscription" or "none".
    env_.Unset("QUORVEL_LLM_KEY");
    env_.Unset("ANTHROPIC_API_KEY");
    gitInit();
    write("go.mod", "module example.com/shop\n");
    write("server/main.go", "package main\n\nimport (\n\t\"example.com/shop/server/catalog\"\n\t\"net/http\"\n)\n");
    write("server/catalog/items.go", "package catalog\n\nimport \"database/sql\"\n");
    write("server/catalog/prices.go", "package catalog\n");
    write("server/catalog/stock.go", "package catalog\n");
    write("src/billing/invoice.ts", "import { s } from '../auth/session'\nexport const i = await fetch('/i')\n");
    write("src/billing/refund.ts", "import { i } from './invoice'\n");
    write("src/billing/checkout.ts", "import { s } from '../auth/session'\n");
    // login.ts and logout.ts are later declared as members of features of their own, and the tests
    // check that no surveyed feature still holds them.
    write("src/auth/login.ts", "import { s } from './session'\n");
    write("src/auth/logout.ts", "import { s } from './session'\n");
    write("src/auth/session.ts", "export const s = localStorage.getItem('s')\n");
    sh("git add -A && git commit -qm first");
  }

  // Kept out of SetUp because each test chooses its own naming program; the empty default means
  // there is none. It must run before `call`, which needs `server_`. The routes are registered on
  // the mux before the server takes its handler.
  void start(std::string claude = "") {
    routes_ = std::make_unique<Routes>(Host{
        .guard = [](runnerkit::Methods m) -> runnerkit::Handler {
          // The table is moved into the handler, so it lives as long as the route does. A method
          // missing from it gets 405, which is what the PUT check on the features route relies on.
          return [m = std::move(m)](net::ResponseWriter& w, net::Request& r) {
            auto it = m.find(r.Method());
            if (it == m.end()) return (void)runnerkit::WriteErr(w, 405, "method_not_allowed", r.Method());
            it->second(w, r);
          };
        },
        .wsDir = [this](net::ResponseWriter& w,
                        net::Request& r) -> std::optional<std::tuple<std::string, std::string>> {
          if (r.PathValue("id") == "nope") {
            (void)runnerkit::WriteErr(w, 404, "not_found", "workspace not found");
            return std::nullopt;
          }
          // Any other id gives the same root, so "w" and "other-id" are two names for one folder.
          // The one-job-per-folder test depends on this.
          return std::tuple{root_, r.PathValue("id")};
        },
        .importer = &svc_,
        .claude = std::move(claude),
        .busy = &busy_,
        .life = Context::Background(),
    });
    ASSERT_TRUE(routes_->RegisterImport(mux_));
    ASSERT_TRUE(routes_->RegisterMap(mux_));
    server_ = std::make_unique<net::testing::TestServer>(mux_.AsHandler());
  }

  using Reply = testutil::JsonAnswer;
  // A transport failure is recorded and gives a default reply, so the caller's own checks run on
  // instead of reading a missing response. The 60 second limit leaves room for a rebuild that
  // waits on the naming program.
  Reply call(const std::string& method, const std::string& path, const std::string& body = "") {
    net::ClientRequest req;
    req.method = method;
    req.url = server_->URL(path);
    req.body = body;
    req.timeout = 60s;
    auto resp = net::Client().Do(Context::Background(), req);
    EXPECT_TRUE(resp) << resp.error().Message();
    if (!resp) return {};
    return Reply::Of(resp->status, resp->body);
  }

  // Polls the index job until it leaves surveying and naming.
  Json settled(const std::string& path) {
    // Declared outside the lambda so that the last answer polled is the one returned. A phase of
    // "error" or "idle" ends the wait as well, so callers start a job first and check the phase
    // themselves.
    Json body;
    const bool ended = testutil::Eventually([&] {
      body = call("GET", path).body;
      const std::string phase = body["phase"].as_string();
      return phase != "surveying" && phase != "naming";
    }, 30s);
    if (ended) return body;
    ADD_FAILURE() << "the index job did not end";
    return Json();
  }

  // Members are destroyed from the last to the first: the server goes before the routes, and the
  // routes, whose destructor waits for running index jobs, go before the busy meter and import
  // service they point to. Keep this order when adding a member.
  importer::Service svc_{importer::NewRegistry({}), {}};
  runnerkit::busyMeter busy_;
  net::Mux mux_;
  std::unique_ptr<Routes> routes_;
  std::unique_ptr<net::testing::TestServer> server_;
};

// Features declared at once, each with files of its own, are all kept: no
// declaration writes the map as it was before another one was added.
TEST_F(Routed, FeaturesDeclaredAtOnceAreAllKept) {
  start();
  constexpr int kDeclarers = 24;
  // One slot for each declarer, so the threads write their status codes without a lock.
  std::vector<int> codes(kDeclarers);
  testutil::AllAtOnce(kDeclarers, [&](int i) {
    // For i = 3 the body is {"id":"f3","name":"Feature 3","members":["m3.go"]}. No two declarers
    // share an id or a member, so none has a reason to displace another.
    const std::string n = std::to_string(i);
    const std::string body = R"({"id":"f)" + n + R"(","name":"Feature )" + n + R"(","members":["m)" + n + R"(.go"]})";
    codes[i] = call("POST", "/workspaces/w/features/declare", body).status;
  });
  for (int i = 0; i < kDeclarers; ++i) EXPECT_EQ(codes[i], 200) << i;
  // The stored map is loaded instead of trusting the 24 answers: a declaration can answer 200 and
  // still be lost if a later write started from an older copy.
  auto doc = featuremap::Load(root_);
  ASSERT_TRUE(doc) << doc.error().Message();
  std::set<std::string> declared;
  for (const auto& f : doc->Features) {
    if (f.Source == featuremap::kDeclared) declared.insert(f.ID);
  }
  EXPECT_EQ(declared.size(), size_t{kDeclarers});
}

TEST_F(Routed, FeaturesReadRebuildAndDeclare) {
  start();
  auto empty = call("GET", "/workspaces/w/features");
  EXPECT_EQ(empty.status, 200);
  // The raw bytes are compared, final newline included. With no map stored yet the answer is an
  // empty map and not an error, and reading it must not create the file.
  EXPECT_EQ(empty.raw, "{\"version\":1,\"features\":[]}\n");
  EXPECT_FALSE(base::Exists(root_ + "/.quorvel/features.yaml"));

  // With name=0 the rebuild surveys without asking for names, so every feature must come back as
  // "inferred".
  auto built = call("POST", "/workspaces/w/features?name=0");
  ASSERT_EQ(built.status, 200) << built.raw;
  EXPECT_FALSE(built.body["generated"].as_string().empty());
  ASSERT_FALSE(built.body["features"].as_array().empty());
  for (const auto& f : built.body["features"].as_array()) EXPECT_EQ(f["source"], Json("inferred"));
  EXPECT_TRUE(base::Exists(root_ + "/.quorvel/features.yaml"));
  // What the rebuild answered must equal what a later read gives, so the answer and the stored map
  // cannot drift apart.
  EXPECT_EQ(call("GET", "/workspaces/w/features").body, built.body);

  // The rows follow the order of the checks: id, then name, then members. The third row does carry
  // an id, but its members value is a string where a list is expected, so the body as a whole
  // counts as unreadable and gets the id message.
  const std::vector<testutil::Refusal> refusals = {
      {"not json", 400, "bad_request", "id is required"},
      {R"({"name":"x"})", 400, "bad_request", "id is required"},
      {R"({"id":"x","members":"a"})", 400, "bad_request", "id is required"},
      {R"({"id":"x"})", 400, "bad_request", "a declared feature needs a name"},
      {R"({"id":"brand-new","name":"New"})", 400, "bad_declaration",
       "feature \"brand-new\" is new, so it needs members"},
  };
  testutil::ExpectRefusals(refusals, [&](const std::string& body) {
    return call("POST", "/workspaces/w/features/declare", body);
  });

  // Undeclaring what is not declared changes no source.
  auto same = call("DELETE", "/workspaces/w/features/declare", R"({"id":"nothing-here"})");
  ASSERT_EQ(same.status, 200) << same.raw;
  EXPECT_EQ(same.body["features"], built.body["features"]);

  // The keys "ID" and "Name" are capitalised on purpose: the route must accept them like the
  // lower-case keys used elsewhere.
  auto declared = call("POST", "/workspaces/w/features/declare",
                       R"({"ID":"sign-in","Name":"Sign-in","does":"lets people in","members":["src/auth/login.ts"]})");
  ASSERT_EQ(declared.status, 200) << declared.raw;
  bool found = false;
  for (const auto& f : declared.body["features"].as_array()) {
    if (f["id"] == Json("sign-in")) {
      found = true;
      EXPECT_EQ(f["source"], Json("declared"));
      EXPECT_EQ(base::Marshal(f["members"]), R"(["src/auth/login.ts"])");
    } else {
      // A file belongs to one feature: declaring login.ts for sign-in must take it away from the
      // surveyed feature that held it.
      for (const auto& m : f["members"].as_array()) EXPECT_NE(m, Json("src/auth/login.ts"));
    }
  }
  // Without this, a missing sign-in feature would pass the loop unnoticed.
  EXPECT_TRUE(found);
  auto undeclared = call("DELETE", "/workspaces/w/features/declare", R"({"id":"sign-in"})");
  ASSERT_EQ(undeclared.status, 200);
  for (const auto& f : undeclared.body["features"].as_array()) {
    // Undeclaring may drop the feature or hand it back to the survey; both pass, as long as it is
    // no longer "declared".
    if (f["id"] == Json("sign-in")) EXPECT_EQ(f["source"], Json("inferred"));
  }

  auto drift = call("GET", "/workspaces/w/features/drift");
  ASSERT_EQ(drift.status, 200) << drift.raw;
  EXPECT_TRUE(drift.body["drift"].is_array());

  // A feature map that does not parse is refused by every reader.
  write(".quorvel/features.yaml", "features: [unclosed\n");
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/workspaces/w/features"}, {"POST", "/workspaces/w/features"},
           {"GET", "/workspaces/w/features/drift"}}) {
    // The rebuild is in this list because it too reads the stored map before writing, so a broken
    // file stops it with the same 500.
    auto r = call(method, path);
    EXPECT_EQ(r.status, 500) << path;
    EXPECT_EQ(r.body["error"], Json("features_unreadable")) << path;
  }
  EXPECT_EQ(call("PUT", "/workspaces/w/features").status, 405);
  EXPECT_EQ(call("GET", "/workspaces/nope/features").status, 404);
}

TEST_F(Routed, IndexJobNamesThroughTheSubscriptionAndKeepsOneJobPerFolder) {
  // A stand-in for the claude program: slow enough that a second start
  // meets the running job, and naming the first feature it was asked about.
  const std::string claude = temp_.path() + "/claude";
  // The script takes the first `"id": "..."` from its input; split at the quotes, field 4 is the
  // id itself, so `"id": "abc"` gives abc. The pattern expects one space after the colon. Mode
  // 0755 is needed for it to be run as a program.
  ASSERT_TRUE(base::WriteFileAtomic(claude,
                                    "#!/bin/sh\n"
                                    "id=$(grep -o '\"id\": \"[^\"]*\"' | head -1 | cut -d'\"' -f4)\n"
                                    "sleep 1\n"
                                    "printf '[{\"id\":\"%s\",\"name\":\"Checkout\",\"does\":\"takes orders\"}]' \"$id\"\n",
                                    0755));
  start(claude);
  auto idle = call("GET", "/workspaces/w/features/index");
  EXPECT_EQ(idle.raw, "{\"phase\":\"idle\",\"parts\":0,\"named\":0}\n");
  auto first = call("POST", "/workspaces/w/features/index");
  ASSERT_EQ(first.status, 202) << first.raw;
  EXPECT_EQ(first.body["phase"], Json("surveying"));
  // Read straight after the 202, so the meter must already be raised when the start is answered.
  // The script's one second sleep keeps the job alive for this check and the second start.
  EXPECT_EQ(busy_.value(), 1);
  auto second = call("POST", "/workspaces/other-id/features/index");
  EXPECT_EQ(second.status, 200) << second.raw;  // the same folder: the running job
  // Stamps hold whole seconds, so two jobs started close together could share one; the 200 in
  // place of 202 is what shows that no new job began.
  EXPECT_EQ(second.body["startedAt"], first.body["startedAt"]);
  Json done = settled("/workspaces/w/features/index");
  EXPECT_EQ(done["phase"], Json("done")) << base::Marshal(done);
  EXPECT_EQ(done["namedBy"], Json("subscription"));
  // The script names one feature however many it is asked about, so the count is 1 while `parts`
  // may be larger.
  EXPECT_EQ(done["named"], Json(1));
  EXPECT_GT(done["parts"].as_int(), 0);
  EXPECT_FALSE(done.contains("error"));
  EXPECT_FALSE(done["finishedAt"].as_string().empty());
  // `settled` returns as soon as it sees the final phase, so the meter has to be down by the time
  // that phase is visible.
  EXPECT_EQ(busy_.value(), 0);
  auto doc = call("GET", "/workspaces/w/features");
  int described = 0;
  for (const auto& f : doc.body["features"].as_array()) described += f["source"] == Json("described") ? 1 : 0;
  EXPECT_EQ(described, 1);
}

// A feature declared while a rebuild surveys and waits for its names is on
// the map the rebuild writes, beside the names the model gave. The stand-in
// for the claude program says when it was asked and answers only once the
// test has declared.
TEST_F(Routed, AFeatureDeclaredWhileARebuildRunsIsKept) {
  // Two pipes order the test without sleeps: the script reports on `asked` and then waits on `go`.
  // Opening one end of a named pipe blocks until the other end is opened.
  const std::string asked = temp_.path() + "/asked";
  const std::string go = temp_.path() + "/go";
  ASSERT_EQ(::mkfifo(asked.c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo(go.c_str(), 0600), 0);
  const std::string claude = temp_.path() + "/claude";
  ASSERT_TRUE(base::WriteFileAtomic(claude,
                                    "#!/bin/sh\n"
                                    "id=$(grep -o '\"id\": \"[^\"]*\"' | head -1 | cut -d'\"' -f4)\n"
                                    "echo asked > '" + asked + "'\n"
                                    "read answer < '" + go + "'\n"
                                    "printf '[{\"id\":\"%s\",\"name\":\"Checkout\",\"does\":\"takes orders\"}]' \"$id\"\n",
                                    0755));
  start(claude);
  // Each round declares one more feature; every one declared so far must
  // stay, and each round's model name too.
  struct Round {
    std::string door, id, member;
  };
  // The first round rebuilds through the background job, the second through the request that
  // answers with the finished map. Both roads must keep declarations made meanwhile.
  const std::vector<Round> rounds = {{"index", "sign-in", "src/auth/login.ts"},
                                     {"features", "sign-out", "src/auth/logout.ts"}};
  std::map<std::string, std::string> declared;
  for (size_t round = 0; round < rounds.size(); ++round) {
    const Round& r = rounds[round];
    SCOPED_TRACE(r.door);
    // Declared before the thread that fills it, so on an early return the thread is joined before
    // this value is destroyed.
    std::optional<Reply> answered;
    std::jthread rebuild;
    if (r.door == "features") {
      // This request does not answer until naming is over, so it needs a thread of its own; the
      // index route answers 202 at once and needs none.
      rebuild = std::jthread([&] { answered = call("POST", "/workspaces/w/features"); });
    } else {
      ASSERT_EQ(call("POST", "/workspaces/w/features/index").status, 202);
    }
    {
      // Once the stand-in has written here, the rebuild has loaded the map
      // and surveyed, and it is waiting for names.
      base::Fd said(::open(asked.c_str(), O_RDONLY | O_CLOEXEC));
      ASSERT_TRUE(said);
      char line[16];
      EXPECT_GT(::read(said.get(), line, sizeof line), 0);
    }
    // The script is released only after this answers, so the declaration must get through while
    // the rebuild waits for names. A rebuild that held the declaration's lock during naming would
    // stall here.
    auto made = call("POST", "/workspaces/w/features/declare",
                     R"({"id":")" + r.id + R"(","name":"Sign","members":[")" + r.member + R"("]})");
    EXPECT_EQ(made.status, 200) << made.raw;
    declared[r.id] = r.member;
    {
      // Opening blocks until the stand-in reads: the rebuild goes on from here.
      base::Fd w(::open(go.c_str(), O_WRONLY | O_CLOEXEC));
      ASSERT_TRUE(w);
      // One newline is enough to end the script's `read`.
      ASSERT_EQ(::write(w.get(), "\n", 1), 1);
    }
    // Both waits come before the map is loaded: the join also makes `answered` readable here, and
    // the index round waits for its final phase instead.
    if (rebuild.joinable()) rebuild.join();
    if (r.door == "index") EXPECT_EQ(settled("/workspaces/w/features/index")["phase"], Json("done"));
    auto doc = featuremap::Load(root_);
    ASSERT_TRUE(doc) << doc.error().Message();
    const std::string shown = featuremap::EncodeYAML(*doc);
    std::set<std::string> found;
    size_t named = 0;
    for (const auto& f : doc->Features) {
      // The count must be 1 after the first round and 2 after the second, so the second rebuild
      // has to keep the earlier name and ask first about another feature.
      named += f.Name == "Checkout" ? 1 : 0;
      if (auto it = declared.find(f.ID); it != declared.end()) {
        found.insert(f.ID);
        EXPECT_EQ(f.Source, featuremap::kDeclared) << shown;
        // The member list must match exactly, so a declared feature neither loses its file nor
        // gathers others from the survey.
        EXPECT_EQ(f.Members, std::vector<std::string>{it->second}) << shown;
        continue;
      }
      for (const auto& [id, member] : declared) {
        EXPECT_EQ(std::count(f.Members.begin(), f.Members.end(), member), 0) << f.ID << " holds " << member;
      }
    }
    EXPECT_EQ(found.size(), declared.size()) << shown;
    EXPECT_EQ(named, round + 1) << shown;
    // Filled only in the "features" round, where the answer must show the map as stored, with the
    // declaration made during the wait.
    if (answered) {
      EXPECT_EQ(answered->status, 200) << answered->raw;
      EXPECT_EQ(answered->body, featuremap::ToJSON(*doc));
    }
  }
}

// A body the map routes cannot read is refused before the map is touched.
TEST_F(Routed, MapBodiesThatCannotBeReadAreRefused) {
  start();
  struct Case {
    std::string path, body;
    int status;
    std::string code, message;
  };
  // The body is valid JSON of 1,048,576 + 11 bytes, just over 1 MiB, so its size is the only
  // reason to refuse it. On the declare route the 413 also shows that size is judged before the
  // missing id.
  const std::string big = R"({"node":")" + std::string(size_t{1} << 20, 'x') + R"("})";
  for (const Case& c : std::vector<Case>{
           {"/workspaces/w/map/expand", "not json", 400, "bad_request", "node is required"},
           {"/workspaces/w/map/expand", R"({"node":3})", 400, "bad_request", "node is required"},
           {"/workspaces/w/map/expand", R"({"node":""})", 400, "bad_request", "node is required"},
           {"/workspaces/w/map/expand", big, 413, "too_large", std::string(runnerkit::kTooLargeMessage)},
           {"/workspaces/w/map/decide", "[1]", 400, "bad_request", "body must be a decision object"},
           {"/workspaces/w/map/decide", R"({"node":"pkg::.","side":true})", 400, "bad_request",
            "body must be a decision object"},
           {"/workspaces/w/features/declare", big, 413, "too_large", std::string(runnerkit::kTooLargeMessage)},
       }) {
    // Cut to 40 characters so that a failure does not print the whole oversized body.
    SCOPED_TRACE(c.path + " " + c.body.substr(0, 40));
    auto r = call("POST", c.path, c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body["error"], Json(c.code));
    EXPECT_EQ(r.body["message"], Json(c.message));
  }
  // None of the refused decisions may leave an import file behind.
  EXPECT_FALSE(base::Exists(root_ + "/.quorvel/import.yaml"));
}

TEST_F(Routed, IndexJobWithoutANamerAndOnAWorkMachine) {
  start();
  ASSERT_EQ(call("POST", "/workspaces/w/features/index").status, 202);
  Json done = settled("/workspaces/w/features/index");
  // Having nobody to name the features is not a failure: the survey still ends in "done", and the
  // note says why no names were given.
  EXPECT_EQ(done["phase"], Json("done"));
  EXPECT_EQ(done["namedBy"], Json("none"));
  EXPECT_EQ(done["note"],
            Json("naming is off: nothing here can answer — install the `claude` agent and sign in, or put your own "
                 "API key in QUORVEL_LLM_KEY"));
  EXPECT_EQ(done["named"], Json(0));

  // From here on, writes to the map are expected to be refused, because .quorvel/features.yaml is
  // not git-ignored in this repository.
  workMachine();
  auto refused = call("POST", "/workspaces/w/features");
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body["error"], Json("machine_is_work"));
  const std::string sentence = refused.body["message"].as_string();
  EXPECT_NE(sentence.find(".quorvel/features.yaml is not git-ignored"), std::string::npos) << sentence;
  auto again = call("POST", "/workspaces/w/features/index");
  // The job is accepted even though its write will be refused; the refusal shows up only in the
  // status, once the job has settled.
  ASSERT_EQ(again.status, 202);  // the finished job is replaced
  EXPECT_FALSE(again.body.contains("error"));
  Json failed = settled("/workspaces/w/features/index");
  EXPECT_EQ(failed["phase"], Json("error"));
  // The job must report the very sentence the direct rebuild answered, so both roads explain the
  // refusal alike.
  EXPECT_EQ(failed["error"], Json(sentence));
  // The decision route answers the same refusal.
  auto decide = call("POST", "/workspaces/w/map/decide", R"({"node":"pkg::.","side":"pure"})");
  EXPECT_EQ(decide.status, 403);
  EXPECT_EQ(decide.body["error"], Json("machine_is_work"));
  // The decision sent here is well formed, so it is the machine rule that stops it, and it must do
  // so before the import file is created.
  EXPECT_FALSE(base::Exists(root_ + "/.quorvel/import.yaml"));
}

}  // namespace
}  // namespace qvl::maproutes
