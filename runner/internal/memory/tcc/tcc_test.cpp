/*
 * Runs the lookup against systems made up here, so the macOS rules are checked whatever machine
 * the tests run on. Nearly all calls pass the system explicitly; the few that use the host's own
 * are compiled on Linux alone. The paths serve as text and need not exist.
 */
#include "runner/internal/memory/tcc/tcc.hpp"

#include <gtest/gtest.h>

namespace qvl::tcc {
namespace {

// The home folder is captured by value, so the system returned does not depend on the argument's
// lifetime.
System Mac(std::string home = "/Users/ann") {
  return {"darwin", [home]() -> Result<std::string> { return home; }};
}

TEST(Guarded, MacPlacesByKindAndRoot) {
  struct Case {
    const char* path;
    const char* kind;
    const char* root;
  };
  // Several rows pair a guarded name with one that merely starts the same, such as "/Volumes" and
  // "/VolumesX", to show that matches end at a whole path component.
  const Case cases[] = {
      {"/Volumes", "volumes", "/Volumes"},
      {"/Volumes/usb/x", "volumes", "/Volumes"},
      {"/VolumesX/a", "", ""},
      {"/Users/ann/Pictures/Photos Library.photoslibrary/originals/a.jpg", "photos",
       "/Users/ann/Pictures/Photos Library.photoslibrary"},
      {"/tmp/a.photoslibrary", "photos", "/tmp/a.photoslibrary"},
      {"/tmp/a.photoslibraryx/b", "", ""},
      {"/Users/ann/Documents/notes.txt", "documents", "/Users/ann/Documents"},
      {"/Users/ann/Documents", "documents", "/Users/ann/Documents"},
      {"/Users/ann/DocumentsOld/a", "", ""},
      {"/Users/ann//Desktop/./a", "desktop", "/Users/ann/Desktop"},
      {"/Users/ann/Library/Mobile Documents/x", "icloud", "/Users/ann/Library/Mobile Documents"},
      {"/Users/ann/Library/Group Containers/g", "other-apps", "/Users/ann/Library/Group Containers"},
      {"/Users/ann/Library/Application Support/com.apple.TCC/TCC.db", "full-disk",
       "/Users/ann/Library/Application Support/com.apple.TCC"},
      {"/Users/ann/Library/Application Support/Code", "", ""},
      {"/Users/ann/src/repo", "", ""},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Guarded(Mac(), c.path), c.kind) << c.path;
    // The root comes back in cleaned form: the path with "//Desktop/./a" yields a root with single
    // slashes.
    EXPECT_EQ(Root(Mac(), c.path), c.root) << c.path;
  }
}

TEST(Guarded, WithoutAHomeOnlyVolumesAndPhotosCount) {
  System broken{"darwin", []() -> Result<std::string> { return Fail(Error("no home")); }};
  EXPECT_EQ(Guarded(broken, "/Users/ann/Documents/a"), "");
  EXPECT_EQ(Guarded(broken, "/Volumes/x"), "volumes");
  // An empty home folder is treated like a failed lookup.
  EXPECT_EQ(Guarded(Mac(""), "/Documents/a"), "");
}

TEST(SkipInWalk, AWalkKeepsOutOfPlacesItDidNotStartIn) {
  EXPECT_TRUE(SkipInWalk(Mac(), "/Users/ann", "/Users/ann/Desktop"));
  EXPECT_TRUE(SkipInWalk(Mac(), "/Users/ann", "/Users/ann/Desktop/a/b"));
  EXPECT_FALSE(SkipInWalk(Mac(), "/Users/ann/Desktop", "/Users/ann/Desktop/a"));
  // The root may lie deeper than the place itself, and its trailing slash makes no difference.
  EXPECT_FALSE(SkipInWalk(Mac(), "/Users/ann/Desktop/proj/", "/Users/ann/Desktop/proj/a"));
  // Starting inside one guarded place does not open another.
  EXPECT_TRUE(SkipInWalk(Mac(), "/Users/ann/Desktop", "/Users/ann/Documents/a"));
  EXPECT_FALSE(SkipInWalk(Mac(), "/Users/ann", "/Users/ann/src/a"));
}

TEST(SkipInWalk, NothingIsGuardedOnLinux) {
  // The home folder matches the one used for macOS above, so only the system's name can change the
  // answers.
  System linux_sys{"linux", []() -> Result<std::string> { return std::string("/Users/ann"); }};
  EXPECT_EQ(Guarded(linux_sys, "/Volumes/x"), "");
  EXPECT_EQ(Guarded(linux_sys, "/Users/ann/Documents"), "");
  EXPECT_FALSE(SkipInWalk(linux_sys, "/Users/ann", "/Users/ann/Desktop"));
#if defined(__linux__)
  // This machine's own answers.
  EXPECT_EQ(Guarded("/Volumes/x"), "");
  EXPECT_FALSE(SkipInWalk("/", "/Volumes/x"));
#endif
}

}  // namespace
}  // namespace qvl::tcc
