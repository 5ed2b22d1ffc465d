// Side-effect doors: the qualified names through which code reaches the
// world outside itself (network, files, processes, databases, the clock,
// randomness), per language, and the names known to be pure.
//
//   auto v = qvl::importer::ExternalVerdict("go", "net/http", "Get");
//   if (v.is_door) ...   // v.door == "net/http.Get"
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qvl::importer {

// One door: a qualified name or prefix, and whether calling it gives a
// different answer each time.
struct Door {
  std::string Match;
  bool NonDeterministic = false;
};

// The door table of a language ("go", "python", "ts"; empty for others).
[[nodiscard]] const std::vector<Door>& DoorsFor(std::string_view lang);

// The first door of the language that `name` qualifies for (equal, or the
// entry followed by "/", "." or ":").
struct DoorMatch {
  std::string door;
  bool non_det = false;
  bool found = false;
};
[[nodiscard]] DoorMatch MatchDoor(std::string_view lang, std::string_view name);

// Whether `name` qualifies for an entry of the language's known-pure list.
[[nodiscard]] bool IsKnownPure(std::string_view lang, std::string_view name);

// The verdict on one call into code outside the repository; neither flag
// set means unknown.
struct Verdict {
  std::string door;
  bool non_det = false;
  bool is_door = false;
  bool is_pure = false;
};
[[nodiscard]] Verdict ExternalVerdict(std::string_view lang, std::string_view package, std::string_view member);

}  // namespace qvl::importer
