// What the tests of Claude mode share: a stand-in for Claude Code that
// drives its plugin commands as the real one does.
//
//   ASSERT_TRUE(base::WriteFileAtomic(bin + "/claude", std::string(qvl::mode::testing::kStandInClaude), 0755));
//   put("version", "2.2.0");   // files beside it say what it answers
#pragma once

#include <string_view>

namespace qvl::mode::testing {

// A shell script that records each call in calls.log beside itself and
// keeps its plugin table in files there: `version` (its own), `installed`
// (the mod's version once installed), `offered` (what install and update
// take); `refuse` makes the marketplace add fail and `stuck` the removal.
inline constexpr std::string_view kStandInClaude = R"SH(#!/bin/sh
dir=$(dirname "$0")
printf '%s\n' "$*" >> "$dir/calls.log"
case "$1 $2" in
  --version*) printf '%s (Claude Code)\n' "$(cat "$dir/version")" ;;
  'plugin list')
    if [ -f "$dir/installed" ]; then
      printf '[{"id":"quorvel@quorvel","version":"%s","enabled":true}]' "$(cat "$dir/installed")"
    else
      printf '[]'
    fi ;;
  'plugin marketplace') if [ -f "$dir/refuse" ]; then echo 'not a marketplace' >&2; exit 1; fi ;;
  'plugin install'|'plugin update') cat "$dir/offered" > "$dir/installed" ;;
  'plugin uninstall') if [ -f "$dir/stuck" ]; then echo 'in use' >&2; exit 1; fi; rm -f "$dir/installed" ;;
  *) exit 3 ;;
esac
)SH";

}  // namespace qvl::mode::testing
