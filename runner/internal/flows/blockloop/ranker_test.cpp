/*
 * Checks the ranker against a small HTTP server that stands in for the decision service and
 * returns a preset fit for the block named in the request. Each ranking test builds a door, points
 * a client at its URL, passes that client to NewRanker with a ledger path and a mode, and ranks
 * the same three candidates. The outcome is read from the returned order, the fit values, the
 * door's request count and the JSON lines in the ledger. The last test needs no server, as it
 * looks at the text and state built for a question.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "platform/base/files.hpp"
#include "platform/base/text.hpp"
#include "platform/net/test_support.hpp"
#include "platform/testutil/testutil.hpp"
#include "runner/internal/flows/blockloop/blockloop.hpp"

namespace qvl::blockloop {
namespace {

// The control plane's decision door, answering `fits` by the asked block.
class FitDoor {
 public:
  // The handler captures this, so the door has to stay at one address while the server runs.
  explicit FitDoor(std::map<std::string, double> fits)
      : fits_(std::move(fits)), server_([this](net::ResponseWriter& w, net::Request& r) { serve(w, r); }) {}
  std::string URL() const { return server_.URL(""); }
  // Counts requests before the body is read, so questions that end in a 503 are counted too.
  int asked = 0;

 private:
  void serve(net::ResponseWriter& w, net::Request& r) {
    ++asked;
    auto body = base::Unmarshal(*r.ReadBody(1 << 20));
    const std::string block = (*body)["state"]["block"].as_string();
    auto it = fits_.find(block);
    // A block left out of the map gets a 503. That is how a test makes one question fail while the
    // others succeed.
    if (it == fits_.end()) {
      w.WriteHeader(503);
      (void)w.Write(R"({"error":"overloaded"})");
      return;
    }
    base::Json answer = base::Json::object({{"type", "noul"}, {"noul", it->second}});
    // The number under answers.fits.noul is what comes back as the candidate's fit: 0.9 for b.two
    // here is read as 0.9 in ranked[1].fit.
    base::Json reply = base::Json::object({{"contract", "block-pick"},
                                           {"contractVersion", 1},
                                           {"rail", "door"},
                                           {"answers", base::Json::object({{"fits", answer}})}});
    w.Header().Set("Content-Type", "application/json");
    w.WriteHeader(200);
    (void)w.Write(base::Marshal(reply));
  }
  // Declared before server_ because members are destroyed in reverse order: the server goes away
  // first, while the map its handler reads still exists.
  std::map<std::string, double> fits_;
  net::testing::TestServer server_;
};

// The candidates share the same score and have no fit, so a change from the order a, b, c can be
// put down to the fits the door gave.
std::vector<Candidate> three() {
  std::vector<Candidate> out;
  for (const char* id : {"a.one", "b.two", "c.three"}) {
    out.push_back({.key = std::string(id) + "#k", .id = id, .name = id, .description = "does", .inputs = {},
                   .outputs = {}, .reuseCount = 0, .fit = std::nullopt, .score = 1});
  }
  return out;
}

Task task() { return Task{.id = "t", .description = "do it", .inputs = {}, .outputs = {}}; }

// A file that can't be read gives an empty vector. Empty pieces are skipped, so the newline that
// ends the last record adds no entry.
std::vector<base::Json> ledgerLines(const std::string& path) {
  std::vector<base::Json> out;
  auto data = base::ReadFile(path);
  if (!data) return out;
  for (const auto& line : base::Split(*data, "\n")) {
    if (!line.empty()) out.push_back(*base::Unmarshal(line));
  }
  return out;
}

TEST(Ranker, ShadowKeepsTheOrderLiveReorders) {
  FitDoor door({{"a.one", 0.2}, {"b.two", 0.9}, {"c.three", 0.4}});
  testutil::TempDir dir;
  const std::string ledger = base::Join(dir.path(), "decide.jsonl");
  auto client = decide::New(door.URL(), "t", {}, std::nullopt, "personal", "strict", std::nullopt);
  ASSERT_TRUE(client);
  auto shadow = NewRanker(client, ledger, std::string(decide::kShadow));
  ASSERT_TRUE(shadow) << shadow.error().Message();
  auto ranked = shadow->Rank(Context::Background(), task(), three());
  ASSERT_EQ(ranked.size(), 3u);
  EXPECT_EQ(ranked[0].id, "a.one");
  EXPECT_EQ(ranked[1].fit, 0.9);
  auto lines = ledgerLines(ledger);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0]["codeAction"].as_string(), "top");
  EXPECT_EQ(lines[1]["codeAction"].as_string(), "rest");
  EXPECT_EQ(lines[0]["decideAction"].as_string(), "rest");
  EXPECT_EQ(lines[1]["decideAction"].as_string(), "top");

  auto live = NewRanker(client, "", std::string(decide::kLive));
  ASSERT_TRUE(live);
  ranked = live->Rank(Context::Background(), task(), three());
  // Live mode sorts by falling fit: 0.9, 0.4, 0.2 gives b, c, a.
  EXPECT_EQ(ranked[0].id, "b.two");
  EXPECT_EQ(ranked[1].id, "c.three");
  EXPECT_EQ(ranked[2].id, "a.one");
  EXPECT_EQ(ledgerLines(ledger).size(), 3u);  // no ledger: nothing more written
}

// The door has no fit for a.one, so that question fails. The candidate is kept, with no fit, and
// lands below c.three although that one scored a mere 0.1.
TEST(Ranker, AFailedQuestionGoesLastInLiveMode) {
  FitDoor door({{"b.two", 0.3}, {"c.three", 0.1}});
  auto client = decide::New(door.URL(), "t", {}, std::nullopt, "personal", "strict", std::nullopt);
  auto live = NewRanker(client, "", std::string(decide::kLive));
  ASSERT_TRUE(live);
  auto ranked = live->Rank(Context::Background(), task(), three());
  EXPECT_EQ(ranked[0].id, "b.two");
  EXPECT_EQ(ranked[2].id, "a.one");
  EXPECT_FALSE(ranked[2].fit);
}

// A working client and a ledger path are both supplied, so it is the mode alone that stops the
// questions and keeps the ledger file from being created.
TEST(Ranker, OffAsksNothing) {
  FitDoor door({{"a.one", 0.2}});
  testutil::TempDir dir;
  const std::string ledger = base::Join(dir.path(), "decide.jsonl");
  auto client = decide::New(door.URL(), "t", {}, std::nullopt, "personal", "strict", std::nullopt);
  auto off = NewRanker(client, ledger, std::string(decide::kOff));
  ASSERT_TRUE(off);
  auto ranked = off->Rank(Context::Background(), task(), three());
  EXPECT_FALSE(ranked[0].fit);
  EXPECT_EQ(door.asked, 0);
  EXPECT_FALSE(base::Exists(ledger));
}

TEST(Ranker, StateAndPortsLine) {
  model::Port a;
  a.name = "text";
  a.type = "string";
  model::Port b;
  b.name = "n";
  b.type = "number";
  EXPECT_EQ(portsLine({a, b}), "text: string, n: number");
  EXPECT_EQ(portsLine({}), "");
  Task t{.id = "t", .description = "slug", .inputs = {{.name = "title", .type = "string", .value = {}}}, .outputs = {a}};
  // The task's inputs go under "has", its outputs under "wants" and the candidate's id under
  // "block", which is the field the door looks up to choose its answer.
  auto s = stateFor(t, three()[0]);
  EXPECT_EQ(s.at("has").as_string(), "title: string");
  EXPECT_EQ(s.at("wants").as_string(), "text: string");
  EXPECT_EQ(s.at("block").as_string(), "a.one");
}

}  // namespace
}  // namespace qvl::blockloop
