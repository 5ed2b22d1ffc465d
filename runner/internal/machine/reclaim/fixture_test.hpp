// Trees for the reclaim tests: projects made with real git in a private
// temporary folder, their times set back as a test needs, and the seams of
// the library put back at the end of each test.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/base/files.hpp"
#include "platform/base/tree.hpp"
#include "platform/testutil/fixture.hpp"
#include "platform/testutil/testutil.hpp"
#include "runner/internal/git/gittest/gittest.hpp"
#include "runner/internal/machine/reclaim/internal.hpp"

namespace qvl::reclaim::testing {

inline Context Bg() { return Context::Background(); }

// A path as messages quote it.
inline std::string Q(const std::string& s) { return base::Quote(s); }

inline void Write(const std::string& path, std::string_view data) {
  ASSERT_TRUE(base::MkdirAll(base::Dir(path), 0755).has_value()) << path;
  ASSERT_TRUE(base::WriteFileAtomic(path, data, 0644).has_value()) << path;
}

// Sets the modification (and access) time of `path` itself to `ago` before now.
inline void Age(const std::string& path, base::Duration ago) { ASSERT_TRUE(testutil::AgeFile(path, ago)) << path; }

using testutil::AgeTree;

inline constexpr base::Duration kMonth = std::chrono::days(30);

// A project folder `name` in `root`: a repository on main with a manifest
// and a .gitignore committed, and a build folder `kind` with a few files.
// Everything is a month old.
inline std::string MakeProject(const std::string& root, std::string_view name, std::string_view kind = "node_modules",
                               std::string_view manifest = "package.json") {
  const std::string dir = base::Join(root, name);
  EXPECT_TRUE(base::MkdirAll(dir, 0755).has_value());
  gittest::RunGit(dir, {"init", "-q", "-b", "main"});
  Write(base::Join(dir, manifest), "{}\n");
  Write(base::Join(dir, ".gitignore"), std::string(kind) + "/\n");
  Write(base::Join(dir, "src/main.js"), "console.log(1)\n");
  gittest::RunGit(dir, {"add", "-A"});
  gittest::RunGit(dir, {"commit", "-q", "-m", "first"});
  Write(base::Join(dir, kind, "a/index.js"), std::string(1000, 'a'));
  Write(base::Join(dir, kind, "b.js"), std::string(24, 'b'));
  AgeTree(dir, kMonth);
  return dir;
}

// The library's replaceable parts, put back when the object goes.
class Seams {
 public:
  Seams() : open_files_(openFiles), euid_(effectiveUid) {}
  ~Seams() {
    openFiles = open_files_;
    effectiveUid = euid_;
  }
  Seams(const Seams&) = delete;
  Seams& operator=(const Seams&) = delete;

  // The open-files listing answers `open`.
  void Open(std::vector<std::string> open) {
    openFiles = [open = std::move(open)](const Context&) -> Result<std::vector<std::string>> { return open; };
  }
  // Apply sees this effective user id.
  void Uid(uid_t uid) {
    effectiveUid = [uid] { return uid; };
  }

 private:
  OpenFilesFn open_files_;
  std::function<uid_t()> euid_;
};

// A private folder with a temporary HOME inside it, so that no root of a
// test ever contains the home folder and no test reads the real one.
class Sandbox {
 public:
  Sandbox() : dir_("reclaim-test-"), env_("HOME", dir_.sub("home")) {
    EXPECT_TRUE(base::MkdirAll(dir_.sub("home"), 0700).has_value());
    EXPECT_TRUE(base::MkdirAll(dir_.sub("code"), 0755).has_value());
  }
  [[nodiscard]] const std::string& path() const { return dir_.path(); }
  [[nodiscard]] std::string sub(std::string_view name) const { return dir_.sub(name); }
  // The folder of projects the tests name as their root.
  [[nodiscard]] std::string code() const { return dir_.sub("code"); }

 private:
  testutil::TempDir dir_;
  testutil::ScopedEnv env_;
};

// The item of `path` in `items`, or a failed test.
inline Item Find(const std::vector<Item>& items, const std::string& path) {
  for (const auto& it : items) {
    if (it.Path == path) return it;
  }
  ADD_FAILURE() << "no item for " << path;
  return Item{};
}

inline std::vector<std::string> Lines(const std::string& path) {
  auto text = base::ReadFile(path);
  if (!text) return {};
  std::vector<std::string> out;
  for (auto& l : base::Split(*text, "\n")) {
    if (!l.empty()) out.push_back(l);
  }
  return out;
}

}  // namespace qvl::reclaim::testing
