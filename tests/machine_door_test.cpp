// The machine tools and `qvl disk` through the built qvl, with a home folder
// of the test's own: the door lists the toolchain caches, a dry run touches
// nothing, and an apply removes only the cache class, never what a link
// inside a cache points at.
#include <gtest/gtest.h>

#include <algorithm>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/base/text.hpp"
#include "platform/net/test_support.hpp"
#include "platform/net/websocket.hpp"
#include "platform/proc/proc.hpp"
#include "platform/testutil/fixture.hpp"
#include "platform/testutil/testutil.hpp"
#include "tests/e2e_support.hpp"
#include "tests/mcp_door.hpp"

namespace qvl {
namespace {

using namespace std::chrono_literals;

void Put(const std::string& path, std::string_view data) { ASSERT_TRUE(testutil::WriteFixture(path, data)); }

class MachineDoor : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(base::MkdirAll(repo_, 0755).has_value());
    (void)e2e::Git(repo_, {"init", "-q"});
    Put(base::Join(cache_, "00/blob"), std::string(3000, 'x'));
    Put(base::Join(outside_, "keep"), "mine");
    ASSERT_EQ(::symlink(outside_.c_str(), base::Join(cache_, "escape").c_str()), 0);
    ASSERT_TRUE(testutil::AgeTree(cache_, 24h * 30));
  }
  std::vector<std::string> Env() const { return e2e::BaseEnv(home_.path()); }

  struct Ran {
    int code = -1;
    std::string out{}, err{};
  };
  Ran Qvl(std::vector<std::string> args, std::vector<std::string> extra_env = {}) {
    auto r = proc::Run(Context::Background(),
                       e2e::QvlCommand(home_.path(), repo_, std::move(args), std::move(extra_env), 120s));
    EXPECT_TRUE(r.has_value());
    if (!r) return {};
    return Ran{r->exit_code, r->out, r->err};
  }

  testutil::TempDir home_{"machine-door-home"};
  testutil::TempDir dir_{"machine-door"};
  std::string repo_ = dir_.path() + "/shop";
  std::string cache_ = home_.path() + "/Library/Caches/go-build";
  std::string outside_ = dir_.path() + "/precious";
};

TEST_F(MachineDoor, ReportDryRunAndApplyThroughTheDoor) {
  e2e::Door door(repo_, Env());
  const std::set<std::string> names = door.ToolNames();
  EXPECT_NE(std::ranges::find(names, "machine_report"), names.end());
  EXPECT_NE(std::ranges::find(names, "machine_clean"), names.end());

  auto [report, report_err] = door.Call("machine_report", "{}");
  ASSERT_FALSE(report_err) << report;
  auto doc = base::Unmarshal(report);
  ASSERT_TRUE(doc.has_value()) << report;
  ASSERT_EQ((*doc)["items"].size(), 1u) << report;
  EXPECT_EQ((*doc)["items"][0]["label"].as_string(), cache_);
  // The link out is not measured: only the blob inside counts.
  EXPECT_EQ((*doc)["items"][0]["bytes"].as_int(), 3000);
  EXPECT_EQ((*doc)["volumes"].size(), 1u);

  auto [dry, dry_err] = door.Call("machine_clean", R"({"apply":"true"})");
  ASSERT_FALSE(dry_err) << dry;
  EXPECT_TRUE(base::Contains(dry, "\"dryRun\": true")) << dry;
  EXPECT_TRUE(base::Lstat(cache_).has_value());

  auto [applied, applied_err] = door.Call("machine_clean", R"({"apply":true})");
  if (::geteuid() == 0) {
    // Nothing is removed by the superuser, whoever asks.
    EXPECT_TRUE(applied_err);
    EXPECT_EQ(applied, "reclaim: refusing to remove anything as root");
    EXPECT_TRUE(base::Lstat(cache_).has_value());
  } else {
    ASSERT_FALSE(applied_err) << applied;
    EXPECT_TRUE(base::Contains(applied, "\"freedBytes\": 3000")) << applied;
    EXPECT_FALSE(base::Lstat(cache_).has_value());
  }
  EXPECT_EQ(*base::ReadFile(base::Join(outside_, "keep")), "mine");
}

TEST_F(MachineDoor, TheDiskCommand) {
  Ran usage = Qvl({"disk"});
  EXPECT_EQ(usage.code, 2);
  EXPECT_TRUE(base::HasPrefix(usage.err, "usage:")) << usage.err;

  Ran json = Qvl({"disk", "--caches", "--json"});
  ASSERT_EQ(json.code, 0) << json.err;
  auto doc = base::Unmarshal(json.out);
  ASSERT_TRUE(doc.has_value()) << json.out;
  ASSERT_EQ(doc->size(), 1u);
  EXPECT_EQ((*doc)[0]["path"].as_string(), cache_);
  EXPECT_EQ((*doc)[0]["provider"].as_string(), "cache");

  Ran plan = Qvl({"disk", "clean", "--caches"});
  ASSERT_EQ(plan.code, 0) << plan.err;
  EXPECT_TRUE(base::HasPrefix(plan.out, "can go    2.9 KiB  " + cache_ + "\n")) << plan.out;
  EXPECT_TRUE(plan.out.ends_with("dry run: nothing was removed. Add --apply to remove what can go.\n"));
  EXPECT_TRUE(base::Lstat(cache_).has_value());

  Ran none = Qvl({"disk", "restore"});
  EXPECT_EQ(none.code, 0);
  EXPECT_EQ(none.out, "no cleanup has been recorded in " + home_.path() + "/.quorvel/reclaim/receipts.jsonl\n");
}

// A control plane with one machine and its probe door, answering every
// probe with the hub's stamps.
class ProbePlane {
 public:
  std::string devices = R"({"devices":[{"id":"n-1","name":"Attic Box","status":"approved","online":true}]})";
  net::testing::TestServer server{[this](net::ResponseWriter& w, net::Request& r) {
    if (r.Header().Get("Authorization") != "Bearer e2e-token") {
      w.WriteHeader(401);
      return;
    }
    if (r.Path() == "/api/nodes") {
      (void)w.Write(devices);
      return;
    }
    if (r.Path() != "/api/nodes/n-1/probe") {
      w.WriteHeader(404);
      return;
    }
    auto ws = net::AcceptWebSocket(w, r);
    if (!ws) return;
    while (auto msg = (*ws)->Read()) {
      auto doc = base::Unmarshal(msg->data);
      if (!doc || !(*doc)["seq"].is_integer()) continue;
      const int64_t now = base::Time::Now().UnixMilli();
      base::Json::Object a{{"type", "probe_ack"}, {"seq", (*doc)["seq"].as_int()}, {"hubIn", now}, {"hubOut", now + 2}};
      if (!(*ws)->Write(base::Marshal(base::Json(std::move(a))))) break;
    }
  }};
};

TEST_F(MachineDoor, TheRemoteBench) {
  Ran none = Qvl({"remote", "bench", "--machine", "attic"});
  EXPECT_EQ(none.code, 1);
  EXPECT_TRUE(base::HasPrefix(none.err, "remote: no service token: ")) << none.err;

  ProbePlane plane;
  const std::vector<std::string> env = {"QUORVEL_M2M_TOKEN=e2e-token", "QUORVEL_CONTROL_URL=" + plane.server.URL("/")};
  Ran usage = Qvl({"remote"}, env);
  EXPECT_EQ(usage.code, 2);
  EXPECT_TRUE(base::HasPrefix(usage.err, "usage: qvl remote bench --machine <name>")) << usage.err;

  Ran r = Qvl({"remote", "bench", "--machine", "attic", "--for", "400ms", "--every", "40ms", "--cuts", "1"}, env);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "measuring the road to Attic Box for 400ms, then 1 cuts...\n");
  EXPECT_TRUE(base::HasPrefix(r.out, "Attic Box, watched 0 s, a probe every 40 ms\n")) << r.out;
  EXPECT_TRUE(base::Contains(r.out, "(0 natural, 1 cut)\n")) << r.out;
  const size_t at = r.out.find("report: ");
  ASSERT_NE(at, std::string::npos) << r.out;
  const std::string path = base::TrimSpace(r.out.substr(at + 8));
  EXPECT_TRUE(base::HasPrefix(path, ".quorvel/qa/remote-bench/attic-box-")) << path;
  auto doc = base::Unmarshal(*base::ReadFile(base::Join(repo_, path)));
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ((*doc)["control"].as_string(), plane.server.URL(""));
  EXPECT_EQ((*doc)["echo"]["hubToRunnerP50Ms"].as_double(), 2.0);

  plane.devices = R"({"devices":[{"id":"n-1","name":"Attic Box","status":"pending","online":true}]})";
  Ran pending = Qvl({"remote", "bench", "--machine", "n-1"}, env);
  EXPECT_EQ(pending.code, 1);
  EXPECT_EQ(pending.err, "remote bench: Attic Box is waiting for approval\n");
}

}  // namespace
}  // namespace qvl
