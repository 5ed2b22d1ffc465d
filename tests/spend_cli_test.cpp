// qvl spend, started as the built program over a temporary home with a
// usage ledger and, in some cases, a tariffs file.
#include <sys/stat.h>

#include <algorithm>
#include <ctime>

#include <gtest/gtest.h>

#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/base/test_paths.hpp"
#include "platform/base/text.hpp"
#include "platform/proc/proc.hpp"
#include "platform/testutil/testutil.hpp"
#include "tests/e2e_support.hpp"

namespace {

using qvl::base::Join;

class SpendCli : public ::testing::Test {
 protected:
  qvl::proc::Output Qvl(std::vector<std::string> args) {
    args.insert(args.begin(), "spend");
    return qvl::e2e::RunOrFail(qvl::e2e::QvlCommand(home_.path(), home_.path(), std::move(args)));
  }
  std::string tariffs() { return Join(home_.path(), ".quorvel/spend/tariffs.json"); }
  qvl::testutil::TempDir home_{"spend-cli-home-"};
};

TEST_F(SpendCli, ReportCountsTheLedgerAndNamesMissingFiles) {
  ASSERT_TRUE(qvl::base::MkdirAll(Join(home_.path(), ".quorvel"), 0700));
  // A few minutes ago, but never before today's local midnight: the "today"
  // window holds it at any hour, also in a day's first minutes.
  const std::time_t secs = std::time(nullptr);
  std::tm parts{};
  ASSERT_NE(::localtime_r(&secs, &parts), nullptr);
  const int into_today = parts.tm_hour * 3600 + parts.tm_min * 60 + parts.tm_sec;
  const std::string now =
      qvl::base::FormatRFC3339(qvl::base::Time::Now().Add(-std::chrono::seconds(std::min(300, into_today / 2))));
  ASSERT_TRUE(qvl::base::WriteFileAtomic(
      Join(home_.path(), ".quorvel/usage.jsonl"),
      R"({"provider":"local","model":"llama","startedAt":")" + now + R"(","durationMs":120000,"inputTokens":900,"outputTokens":100})" "\n"
      "garbage\n",
      0600));
  auto json = Qvl({"--json"});
  ASSERT_EQ(json.exit_code, 0) << json.err;
  auto doc = qvl::base::Unmarshal(json.out);
  ASSERT_TRUE(doc) << json.out;
  const auto& windows = (*doc)["windows"];
  ASSERT_EQ(windows.size(), 2u);
  bool local = false;
  for (const auto& l : windows[0]["lines"].as_array()) {
    if (l["kind"].as_string() != "tokens") continue;
    local = true;
    EXPECT_EQ(l["label"].as_string(), "local");
    EXPECT_EQ(l["quantity"].as_double(), 1000);
    EXPECT_EQ(l["note"].as_string(), "1 call, 2.0 min of machine time, no provider bill");
  }
  EXPECT_TRUE(local) << json.out;
  EXPECT_FALSE((*doc)["tariffHint"].as_string().empty());
  bool skipped = false;
  for (const auto& n : (*doc)["notes"].as_array()) skipped = skipped || n.as_string() == "1 journal lines could not be read and were skipped";
  EXPECT_TRUE(skipped) << json.out;

  auto text = Qvl({});
  ASSERT_EQ(text.exit_code, 0) << text.err;
  EXPECT_TRUE(qvl::base::HasPrefix(text.out, "qvl spend: what the work of Quorvel cost on this machine (")) << text.out;
  EXPECT_NE(text.out.find("\ntoday\n"), std::string::npos) << text.out;

  auto bad = Qvl({"--verbose"});
  EXPECT_EQ(bad.exit_code, 2);
  EXPECT_TRUE(qvl::base::HasPrefix(bad.err, "usage:\n  qvl spend")) << bad.err;
}

TEST_F(SpendCli, TariffVerb) {
  auto show = Qvl({"tariff"});
  ASSERT_EQ(show.exit_code, 0) << show.err;
  EXPECT_TRUE(qvl::base::HasPrefix(show.out, "no tariff file at " + tariffs() + "\n")) << show.out;

  for (std::string_view v : {"0", "abc"}) {
    auto bad = Qvl({"tariff", "--kwh", std::string(v)});
    EXPECT_EQ(bad.exit_code, 2) << v;
    EXPECT_EQ(bad.err, "qvl spend: --kwh must be a positive price per kWh, not \"" + std::string(v) + "\"\n");
  }
  EXPECT_FALSE(qvl::base::Exists(tariffs()));

  auto set = Qvl({"tariff", "--kwh", "0.25"});
  ASSERT_EQ(set.exit_code, 0) << set.err;
  EXPECT_EQ(set.out, tariffs() + "\n  electricity   EUR 0.250 per kWh\n  no subscriptions or servers listed\n");
  auto saved = qvl::base::ReadFile(tariffs());
  ASSERT_TRUE(saved);
  EXPECT_EQ(*saved, "{\n  \"currency\": \"EUR\",\n  \"kwhPrice\": 0.25,\n  \"subscriptions\": null,\n  \"servers\": null\n}\n");

  auto again = Qvl({"tariff", "--init"});
  EXPECT_EQ(again.exit_code, 1);
  EXPECT_EQ(again.err, "qvl spend: " + tariffs() + " already exists; edit it, or set a value with --kwh / --currency\n");

  ASSERT_TRUE(qvl::base::WriteFileAtomic(tariffs(), R"({"currency":"eur"})", 0600));
  auto broken = Qvl({});
  EXPECT_EQ(broken.exit_code, 1);
  EXPECT_EQ(broken.err, "qvl spend: " + tariffs() + ": currency \"eur\" is not a three letter code like EUR or USD\n");
}

TEST_F(SpendCli, InitWritesTheExample) {
  auto init = Qvl({"tariff", "--init"});
  ASSERT_EQ(init.exit_code, 0) << init.err;
  EXPECT_EQ(init.out, "wrote an example to " + tariffs() +
                          ". The amounts are placeholders: open the file and put your own in.\n"
                          "  electricity   EUR 0.300 per kWh\n"
                          "  subscription  Claude Max           EUR   100.00 / month  (monthly 100.00 EUR)\n"
                          "  server        Hetzner node         EUR    40.00 / month  (monthly 40.00 EUR)\n");
  struct stat st{};
  ASSERT_EQ(::stat(tariffs().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace
