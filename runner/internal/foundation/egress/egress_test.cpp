/*
 * Checks Judge against a second copy of the egress table, crossing its kinds with exact and
 * misspelled zones and modes, then tries kinds the table lacks.
 */
#include "runner/internal/foundation/egress/egress.hpp"

#include <gtest/gtest.h>

#include <string>

namespace qvl::egress {
namespace {

struct Row {
  std::string kind;
  std::string strict;
  std::string linked;
};

// Spelled as plain strings, so a changed verdict or constant in the egress sources fails here; a
// kind added only there goes untested.
const Row kRows[] = {
    {"code", "deny", "deny"},
    {"notes", "deny", "allow"},
    {"decisions", "deny", "allow"},
    {"recordings", "deny", "deny"},
    {"paths", "strip", "allow"},
    {"repo_names", "strip", "allow"},
    {"session_titles", "strip", "allow"},
    {"metrics", "allow", "allow"},
    {"presence", "allow", "allow"},
};

TEST(JudgeTest, TableForEveryKindZoneAndMode) {
  for (const Row& r : kRows) {
    SCOPED_TRACE(r.kind);
    for (std::string mode : {"strict", "linked", "", "Strict", "loose"}) {
      // The zone is judged before the mode, so even "code", denied in both columns, is allowed
      // here.
      EXPECT_EQ(Judge(r.kind, "personal", mode), "allow") << mode;
    }
    // Every zone that is not exactly "personal" is judged as strict, even
    // a damaged or empty one.
    for (std::string zone : {"work", "client:acme", "", "Personal", "nonsense"}) {
      SCOPED_TRACE(zone);
      EXPECT_EQ(Judge(r.kind, zone, "strict"), r.strict);
      EXPECT_EQ(Judge(r.kind, zone, "linked"), r.linked);
      // An unknown mode turns strip into deny.
      std::string other = r.strict == "allow" ? "allow" : "deny";
      EXPECT_EQ(Judge(r.kind, zone, ""), other);
      // Modes match by exact case: "notes" is allowed under "linked" but denied under "LINKED".
      EXPECT_EQ(Judge(r.kind, zone, "LINKED"), other);
    }
  }
}

TEST(JudgeTest, UnknownKindIsDeniedEverywhere) {
  // Kinds are neither trimmed nor case-folded, and the kind is checked before the zone, so
  // "personal" does not rescue these.
  for (std::string kind : {"", "Code", "secrets", "metrics "}) {
    EXPECT_EQ(Judge(kind, "personal", "linked"), "deny") << kind;
    EXPECT_EQ(Judge(kind, "work", "linked"), "deny") << kind;
  }
}

}  // namespace
}  // namespace qvl::egress
