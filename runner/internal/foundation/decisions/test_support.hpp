// Helpers shared by the decision records' tests: temporary folders, real git
// repositories, a temporary HOME and journal events.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/base/context.hpp"
#include "platform/base/files.hpp"
#include "platform/proc/proc.hpp"
#include "platform/testutil/testutil.hpp"
#include "runner/internal/foundation/journal/event.hpp"
#include "runner/internal/foundation/journal/store.hpp"

namespace qvl::decisions::testing {


// The shared test helpers, under the names these tests use.
using TempDir = testutil::TempDir;
using ScopedEnv = testutil::ScopedEnv;

// Changes the working folder for the scope.
class ScopedCwd {
 public:
  explicit ScopedCwd(const std::string& dir) {
    char buf[4096];
    if (::getcwd(buf, sizeof buf) != nullptr) old_ = buf;
    EXPECT_EQ(::chdir(dir.c_str()), 0);
  }
  ~ScopedCwd() { (void)!::chdir(old_.c_str()); }
  ScopedCwd(const ScopedCwd&) = delete;
  ScopedCwd& operator=(const ScopedCwd&) = delete;

 private:
  std::string old_;
};

// Runs git in `dir` with a fixed identity; fails the test on a non-zero exit.
inline std::string Git(const std::string& dir, std::vector<std::string> args) {
  proc::Command cmd;
  cmd.argv = {"git", "-c", "user.name=Test", "-c", "user.email=test@example.invalid", "-c", "init.defaultBranch=main",
              "-c", "commit.gpgsign=false"};
  cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
  cmd.dir = dir;
  auto out = proc::Run(Context::Background(), cmd);
  EXPECT_TRUE(out.has_value());
  if (!out) return "";
  EXPECT_EQ(out->exit_code, 0) << out->err;
  return out->out;
}

// A fresh repository at `dir` (created when missing).
inline void GitInit(const std::string& dir) {
  ASSERT_TRUE(base::MkdirAll(dir, 0755).has_value());
  Git(dir, {"init", "-q"});
}

inline void WriteText(const std::string& path, std::string_view data) {
  ASSERT_TRUE(base::MkdirAll(base::Dir(path), 0755).has_value());
  ASSERT_TRUE(base::WriteFileAtomic(path, data, 0644).has_value());
}

// A decision event as an agent would log it.
inline journal::Event DecisionEvent(std::string id, std::string title, std::vector<std::string> paths,
                                    std::string alternatives = "a second ledger, because appends would interleave") {
  journal::Event ev;
  ev.ID = std::move(id);
  ev.At = "2026-03-01T10:20:30+01:00";
  ev.Source = "mcp";
  ev.Kind = "decision";
  ev.Title = std::move(title);
  for (auto& p : paths) ev.Anchors.push_back(journal::Anchor{.Kind = "file", .Path = std::move(p)});
  ev.Anchors.push_back(journal::Anchor{.Kind = "url", .URL = "https://example.invalid/x"});
  ev.Decision = journal::DecisionBody{.Why = "  one writer keeps lines whole  ",
                                      .Alternatives = std::move(alternatives),
                                      .Risks = "",
                                      .Role = "builder",
                                      .Task = "",
                                      .Commit = "ignored"};
  return ev;
}

// Appends `ev` to the journal at `path` through the journal's own store.
inline void Log(const std::string& path, const journal::Event& ev) {
  auto store = journal::Open(path);
  ASSERT_TRUE(store.has_value()) << store.error().Message();
  auto r = store->Append(ev);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
}

// The names in a folder (empty when it is missing).
inline std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> out;
  if (auto l = base::ReadDir(dir)) {
    for (const auto& e : *l) out.push_back(e.name);
  }
  return out;
}

}  // namespace qvl::decisions::testing
