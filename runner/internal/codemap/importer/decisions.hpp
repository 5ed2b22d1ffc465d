// The person's decisions about the code map: a node vouched for as pure or
// as an effect, kept in the repository as `.quorvel/import.yaml`.
//
//   version: 1
//   decisions:
//     - node: sym:store.go#Get
//       side: effect
//       why: writes the cache file
//       by: ana
//
//   auto file = qvl::importer::LoadDecisions("/abs/repo");
//   if (!file) return qvl::Fail(file.error());   // names the file's path
//   for (const auto& d : file->decisions) decided[d.node] = d.side;
//
// The file is somebody's own text: it is read beneath the repository (never
// through a link out of it), bounded in size, and every decision is checked.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/base/json.hpp"

namespace qvl::importer {

// Where the decisions live, relative to the repository.
inline constexpr std::string_view kDecisionsPath = ".quorvel/import.yaml";

// One node vouched for by a person.
struct Decision {
  std::string node;  // node id
  std::string side;  // "pure" or "effect"
  std::string why;
  std::string by;  // who decided
  std::string at;  // when
};

// The decisions file.
struct DecisionFile {
  int version = 1;
  std::vector<Decision> decisions;
  // Paths the person keeps out of the map; carried as written.
  std::vector<std::string> exclude;

  // The first bad decision: "decision %d: empty node id" or
  // "decision %d (%s): side %q must be pure or effect", counted from 0.
  [[nodiscard]] Result<> Validate() const;
};

// Reads a decisions file's text (the YAML above). Keys it does not know are
// passed over; a value of the wrong shape, a syntax fault and a failed
// `Validate` are errors.
[[nodiscard]] Result<DecisionFile> ParseDecisions(std::string_view text);

// The decisions of the repository `root`. No file: version 1 and no
// decisions. A malformed or invalid file fails with "<path>: <why>".
[[nodiscard]] Result<DecisionFile> LoadDecisions(const std::string& root);

// Writes `file` as `.quorvel/import.yaml` beneath `root` (never through a
// link out of it): `Validate` first, whose failure is answered unchanged;
// a version of 0 is written as 1; on a work machine the machine profile's
// refusal comes back unless git ignores the file, and nothing is written.
[[nodiscard]] Result<> SaveDecisions(const Context& ctx, const std::string& root, DecisionFile file);

// The decisions file's text as SaveDecisions writes it.
[[nodiscard]] std::string EncodeDecisions(const DecisionFile& file);

// A decision as a map's orphan: keys Node, Side, Why, By, At, all written.
[[nodiscard]] base::Json ToJSON(const Decision& d);

}  // namespace qvl::importer
