// The TV remote through the built runner, against a television played on
// loopback. Pairing dials only private addresses, so here the television is
// one already paired (its record written as pairing leaves it); nothing is
// sent outside loopback.
#include <gtest/gtest.h>

#include <string>

#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/testutil/testutil.hpp"
#include "runner/internal/features/tvtest/tvtest.hpp"
#include "runner/internal/features/tvremote/tvremote.hpp"
#include "tests/e2e_support.hpp"

namespace qvl {
namespace {

using base::Json;

// Both tests write tvs.json into a temporary home, start the built runner on that home and judge
// its HTTP answers by status and JSON error code. The first lists two stored televisions, one
// played here and one at an address where nothing is expected to answer, then compares the played
// one's record of requests to see which actions reached it. The second stores a file of the wrong
// shape and expects both routes to report it and leave it alone.
TEST(RunnerTV, ListAndActOverThePairedTelevision) {
  tvtest::Television tv;
  testutil::TempDir home{"tv-e2e"};
  const std::string dir = home.path() + "/.qvl/tv";
  ASSERT_TRUE(base::MkdirAll(dir, 0700));
  // The first record has no "pin" and the second no "model"; the checks on the saved Pin and on
  // the empty model below rely on those gaps.
  const Json stored = Json::object(
      {{"tvs", Json::array({Json::object({{"id", "model-x-55"},
                                          {"name", "Living"},
                                          {"host", tv.URL()},
                                          {"model", "Model X-55"},
                                          {"key", "k-old"}}),
                            Json::object({{"id", "off"},
                                          {"name", "Off"},
                                          {"host", "wss://127.0.0.1:1/"},
                                          {"key", "k-secret-2"}})})}});
  ASSERT_TRUE(base::WriteFileAtomic(dir + "/tvs.json", base::MarshalIndent(stored), 0600));
  e2e::RunnerProcess runner{e2e::RunnerOptions{.home = home.path(), .token = "t"}};
  ASSERT_TRUE(runner.WaitHealthy());

  auto listed = e2e::Call(runner, "t", "GET", "/tv");
  ASSERT_EQ(listed.status, 200) << listed.body;
  const std::string pin = tv.Pin();
  // The raw body is searched, so a secret fails the test in whatever field it sits. Field names
  // carry their quotes so that the same letters inside another word don't match.
  for (const std::string& secret : {std::string("k-old"), std::string("k-secret-2"), pin, std::string("\"key\""),
                                    std::string("\"pin\""), std::string("\"macs\"")}) {
    EXPECT_EQ(listed.body.find(secret), std::string::npos) << secret << " in " << listed.body;
  }
  auto body = base::Unmarshal(listed.body);
  ASSERT_TRUE(body);
  const Json& tvs = (*body)["tvs"];
  ASSERT_EQ(tvs.size(), 2u);
  EXPECT_EQ(tvs[0].value("power", ""), "on");
  EXPECT_EQ(tvs[0]["volume"].as_int(), 12);
  EXPECT_EQ(tvs[0]["apps"][0].value("id", ""), "netflix");
  EXPECT_EQ(tvs[1].value("power", ""), "asleep");
  // The fallback "?" tells a missing field from an empty one: the answer must carry "model" even
  // though the record has none.
  EXPECT_EQ(tvs[1].value("model", "?"), "");
  EXPECT_TRUE(tvs[1]["apps"].is_array() && tvs[1]["apps"].empty());
  EXPECT_FALSE(tvs[1].contains("note"));

  // Taken after the listing, so that requests made for it don't count. If this is 5, the table
  // must bring the total to 7, with the mute, its first row, at index 5.
  const size_t before = tv.Requests().size();
  struct Case {
    std::string path, body;
    int status;
    std::string code;  // "" for {"ok":true}
  } cases[] = {
      {"/tv/model-x-55/act", R"({"kind":"mute","mute":true})", 200, ""},
      {"/tv/model-x-55/act", R"({"kind":"warp"})", 400, "bad_action"},
      {"/tv/model-x-55/act", R"({"kind":"volume_set","level":101})", 400, "bad_action"},
      {"/tv/model-x-55/act", "[1,", 400, "bad_request"},
      {"/tv/nope/act", R"({"kind":"play"})", 404, "tv_unknown"},
      {"/tv/off/act", R"({"kind":"play"})", 503, "tv_asleep"},
      {"/tv/off/act", R"({"kind":"power_on"})", 409, "tv_no_mac"},
      {"/tv/model-x-55/act", R"({"kind":"input","input":"HDMI_9"})", 502, "tv_failed"},
      {"/tv/pair", R"({"host":"8.8.8.8"})", 400, "bad_host"},
      {"/tv/pair", R"({"host":"tv.local"})", 400, "bad_host"},
      {"/tv/pair", R"({"host":"fd00::1"})", 400, "bad_host"},
      {"/tv/pair", R"({"host":5})", 400, "bad_request"},
  };
  for (const auto& c : cases) {
    auto r = e2e::Call(runner, "t", "POST", c.path, c.body);
    EXPECT_EQ(r.status, c.status) << c.path << " " << c.body << ": " << r.body;
    auto j = base::Unmarshal(r.body);
    ASSERT_TRUE(j) << r.body;
    if (c.code.empty()) {
      EXPECT_EQ((*j)["ok"], true) << r.body;
    } else {
      EXPECT_EQ(j->value("error", ""), c.code) << c.path << " " << c.body;
    }
  }
  auto reqs = tv.Requests();
  ASSERT_EQ(reqs.size(), before + 2);  // the mute and the refused input only
  EXPECT_EQ(base::Marshal(reqs[before]["payload"]), R"({"mute":true})");
  // The television listed without a pin keeps the one it showed.
  auto pinned = tvremote::Store(dir + "/tvs.json").Get("model-x-55");
  ASSERT_TRUE(pinned && *pinned);
  // This Store is opened by the test on the same file, so the pin must have reached the disk and
  // not just the runner's memory.
  EXPECT_EQ((*pinned)->Pin, tv.Pin());
  auto unknown = e2e::Call(runner, "t", "POST", "/tv/model-x-55/act", R"({"kind":"warp"})");
  EXPECT_EQ(base::Unmarshal(unknown.body)->value("message", ""), "bad tv action: unknown kind warp");
}

TEST(RunnerTV, AnUnreadableStoreIsTvStore) {
  testutil::TempDir home{"tv-e2e"};
  ASSERT_TRUE(base::MkdirAll(home.path() + "/.qvl/tv", 0700));
  // This parses as JSON; it is unusable because "tvs" is a number instead of a list.
  ASSERT_TRUE(base::WriteFileAtomic(home.path() + "/.qvl/tv/tvs.json", "{\"tvs\": 5}", 0600));
  e2e::RunnerProcess runner{e2e::RunnerOptions{.home = home.path(), .token = "t"}};
  ASSERT_TRUE(runner.WaitHealthy());
  // With a readable store an unknown id gives 404, as in the table above, so 500 for "x" shows
  // that the store's failure is reported first.
  for (auto [method, path] : {std::pair{"GET", "/tv"}, {"POST", "/tv/x/act"}}) {
    auto r = e2e::Call(runner, "t", method, path, R"({"kind":"play"})");
    EXPECT_EQ(r.status, 500) << path;
    EXPECT_EQ(base::Unmarshal(r.body)->value("error", ""), "tv_store") << r.body;
  }
  // Neither request may replace the file with an empty store, which would lose its contents.
  EXPECT_EQ(*base::ReadFile(home.path() + "/.qvl/tv/tvs.json"), "{\"tvs\": 5}");
}

}  // namespace
}  // namespace qvl
