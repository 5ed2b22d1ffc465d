/*
 * Follows real folders on disk to check that exactly one object owns each of them. The paths are
 * copied into strings first, so the tests can look for a folder after its owner has gone or given
 * it up.
 */
#include "platform/base/scoped_temp_dir.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>

#include "platform/base/files.hpp"

namespace qvl::base {
namespace {

TEST(ScopedTempDir, FolderAndWhatItHoldsGoWithTheObject) {
  std::string path;
  {
    auto tmp = ScopedTempDir::Make("qvl-scoped-test-");
    ASSERT_TRUE(tmp.has_value()) << tmp.error().Message();
    path = tmp->path();
    auto st = Stat(path);
    ASSERT_TRUE(st.has_value());
    EXPECT_TRUE(st->is_dir);
    EXPECT_EQ(st->mode & 0777, 0700u);
    EXPECT_TRUE(Base(path).starts_with("qvl-scoped-test-"));
    // A nested folder with a file in it shows that removal goes all the way down.
    ASSERT_TRUE(MkdirAll(Join(path, "a", "b"), 0700).has_value());
    ASSERT_TRUE(WriteFileAtomic(Join(path, "a", "b", "f"), "x", 0600).has_value());
  }
  EXPECT_FALSE(Exists(path));
}

TEST(ScopedTempDir, MovedFolderStaysUntilItsLastOwnerGoes) {
  std::optional<ScopedTempDir> kept;
  std::string path;
  {
    auto tmp = ScopedTempDir::Make("qvl-scoped-test-");
    ASSERT_TRUE(tmp.has_value()) << tmp.error().Message();
    path = tmp->path();
    // The move empties the path in `tmp`, so its destructor at the closing brace removes nothing.
    kept = std::move(*tmp);
  }
  EXPECT_TRUE(Exists(path));
  EXPECT_EQ(kept->path(), path);

  // Assigning another folder over it removes the one it held.
  auto other = ScopedTempDir::Make("qvl-scoped-test-");
  ASSERT_TRUE(other.has_value()) << other.error().Message();
  const std::string other_path = other->path();
  *kept = std::move(*other);
  EXPECT_FALSE(Exists(path));
  EXPECT_TRUE(Exists(other_path));
  // `other` is still in scope, but its path was moved out, so `kept` alone decides when the folder
  // goes.
  kept.reset();
  EXPECT_FALSE(Exists(other_path));
}

}  // namespace
}  // namespace qvl::base
