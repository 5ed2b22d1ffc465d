// The machine tools and `qvl disk` through the built qvl, with a home folder
// of the test's own: the door lists the toolchain caches, a dry run touches
// nothing, and an apply removes only the cache class, never what a link
// inside a cache points at.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/base/text.hpp"
#include "platform/base/tree.hpp"
#include "platform/proc/proc.hpp"
#include "platform/testutil/testutil.hpp"
#include "tests/e2e_support.hpp"
#include "tests/mcp_door.hpp"

namespace qvl {
namespace {

using namespace std::chrono_literals;

void Put(const std::string& path, std::string_view data) {
  ASSERT_TRUE(base::MkdirAll(base::Dir(path), 0755).has_value());
  ASSERT_TRUE(base::WriteFileAtomic(path, data, 0644).has_value());
}

void AgeMonth(const std::string& root) {
  const int64_t sec = base::Time::Now().Unix() - 30 * 86400;
  std::vector<std::string> all;
  (void)base::WalkNoFollow(root, [&](const base::WalkEntry& e) -> Result<base::WalkNext> {
    all.push_back(e.path);
    return base::WalkNext::kContinue;
  });
  for (auto it = all.rbegin(); it != all.rend(); ++it) {
    struct timespec t[2] = {{sec, 0}, {sec, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, it->c_str(), t, AT_SYMLINK_NOFOLLOW), 0);
  }
}

class MachineDoor : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(base::MkdirAll(repo_, 0755).has_value());
    (void)e2e::Git(repo_, {"init", "-q"});
    Put(base::Join(cache_, "00/blob"), std::string(3000, 'x'));
    Put(base::Join(outside_, "keep"), "mine");
    ASSERT_EQ(::symlink(outside_.c_str(), base::Join(cache_, "escape").c_str()), 0);
    AgeMonth(cache_);
  }
  std::vector<std::string> Env() const { return e2e::BaseEnv(home_.path()); }

  struct Ran {
    int code = -1;
    std::string out{}, err{};
  };
  Ran Qvl(std::vector<std::string> args) {
    proc::Command cmd;
    cmd.argv = {e2e::BuiltQvl()};
    for (auto& a : args) cmd.argv.push_back(std::move(a));
    cmd.dir = repo_;
    cmd.env = Env();
    cmd.timeout = 120s;
    auto r = proc::Run(Context::Background(), cmd);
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
  const base::Json listed = door.Ask(R"({"jsonrpc":"2.0","id":99,"method":"tools/list"})");
  std::vector<std::string> names;
  for (const auto& t : listed["result"]["tools"].as_array()) names.push_back(t["name"].as_string());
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

}  // namespace
}  // namespace qvl
