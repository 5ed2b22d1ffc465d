/*
 * Pins the door tables and the two lookups built on them, from raw table contents through prefix
 * matching to the full verdict on an external call. Exact sizes and one exact position are
 * checked, so adding, removing or reordering table entries means updating the numbers here.
 */
#include "runner/internal/codemap/importer/doors.hpp"

#include <gtest/gtest.h>

namespace qvl::importer {
namespace {

TEST(Doors, TablesHoldTheirEntriesAndFlags) {
  EXPECT_EQ(DoorsFor("go").size(), 10u);
  // The padded, capitalised name still finds the Python table, so callers need not normalise the
  // language first.
  EXPECT_EQ(DoorsFor(" Python ").size(), 12u);
  const auto& ts = DoorsFor("ts");
  // This must stop the test on a mismatch, because index 88 is read below.
  ASSERT_EQ(ts.size(), 95u);
  int non_det = 0;
  for (const auto& d : ts) non_det += d.NonDeterministic;
  EXPECT_EQ(non_det, 11);
  EXPECT_TRUE(ts[88].NonDeterministic);
  EXPECT_EQ(ts[88].Match, "Date.now");
  EXPECT_TRUE(DoorsFor("rust").empty());
}

TEST(Doors, MatchRule) {
  // The answer is the table entry, not the name asked for: "net" qualifies because a "/" follows
  // it.
  EXPECT_EQ(MatchDoor("go", "net/http.Get").door, "net");
  EXPECT_TRUE(MatchDoor("go", "os.Getenv").found);
  // "os" is a prefix here, but "x" is not a separator.
  EXPECT_FALSE(MatchDoor("go", "osx").found);
  EXPECT_TRUE(MatchDoor("ts", "node:fs/promises").found);
}

TEST(Doors, ExternalVerdicts) {
  struct Case {
    const char *lang, *pkg, *member;
    std::string door;
    bool is_door, is_pure, non_det;
  } cases[] = {
      {"go", "net/http", "Get", "net/http.Get", true, false, false},
      {"go", "fmt", "Println", "fmt.Println", true, false, false},
      {"go", "fmt", "Sprintf", "", false, true, false},
      {"go", "strings", "Split", "", false, true, false},
      {"go", "time", "Now", "time.Now", true, false, true},
      {"go", "example.com/x", "Do", "", false, false, false},
      {"ts", "typescript", "log", "console.log", true, false, false},
      {"ts", "lib.dom", "map", "", false, true, false},
      {"ts", "", "random", "Math.random", true, false, true},
      {"ts", "axios", "get", "axios.get", true, false, false},
      {"python", "requests", "", "requests", true, false, false},
  };
  // The row's package and member are printed on failure, since all rows share the same four
  // checks.
  for (const auto& c : cases) {
    Verdict v = ExternalVerdict(c.lang, c.pkg, c.member);
    EXPECT_EQ(v.door, c.door) << c.pkg << "." << c.member;
    EXPECT_EQ(v.is_door, c.is_door) << c.pkg << "." << c.member;
    EXPECT_EQ(v.is_pure, c.is_pure) << c.pkg << "." << c.member;
    EXPECT_EQ(v.non_det, c.non_det) << c.pkg << "." << c.member;
  }
}

}  // namespace
}  // namespace qvl::importer
