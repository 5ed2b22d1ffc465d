// The egress table: whether a kind of data may leave the machine from a
// zone, in the strict or the linked mode.
//
//   std::string v = qvl::egress::Judge("paths", qvl::zones::For(dir), qvl::zones::Mode());
//   if (v != qvl::egress::kAllow) { /* leave the item out, or put a placeholder */ }
//
// Only "allow" lets an item leave in its own form; callers withhold it on
// "strip" and "deny" alike.
#pragma once

#include <string>
#include <string_view>

namespace qvl::egress {

// A kind of data that might leave the machine, such as "paths".
using Kind = std::string_view;
// A verdict: "allow" (leaves unchanged), "strip" (taken out of what leaves)
// or "deny" (must not leave). Always one of the constants below.
using Decision = std::string_view;

// The verdicts.
inline constexpr std::string_view kAllow = "allow";
inline constexpr std::string_view kStrip = "strip";
inline constexpr std::string_view kDeny = "deny";

// The nine kinds of data.
inline constexpr std::string_view kCode = "code";
inline constexpr std::string_view kNotes = "notes";
inline constexpr std::string_view kDecisions = "decisions";
inline constexpr std::string_view kRecordings = "recordings";
inline constexpr std::string_view kPaths = "paths";
inline constexpr std::string_view kRepoNames = "repo_names";
inline constexpr std::string_view kSessionTitles = "session_titles";
inline constexpr std::string_view kMetrics = "metrics";
inline constexpr std::string_view kPresence = "presence";

// The verdict for `kind` leaving `zone` in `mode`: "deny" for an unknown
// kind; "allow" in the zone "personal"; otherwise the linked or strict
// column of the table; for any other mode (empty included) the strict
// column with "strip" turned into "deny". Any zone other than exactly
// "personal" is judged as strict.
[[nodiscard]] Decision Judge(Kind kind, std::string_view zone, std::string_view mode);

}  // namespace qvl::egress
