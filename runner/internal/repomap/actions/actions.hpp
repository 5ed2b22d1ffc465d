// How to build, test and run a repository, read from the manifests that
// declare commands (go.mod, Makefiles, Cargo.toml, Dockerfiles, compose
// files, package.json and composer.json scripts) and never guessed from
// folder names or languages.
//
//   for (const qvl::actions::Action& a : qvl::actions::Find("/abs/repo"))
//     std::cout << a.Cmd << "  (" << a.Source << ")\n";
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/base/json.hpp"

namespace qvl::actions {

// What an action does: "build", "test", "dev", "run" or "service".
using Kind = std::string;

// One runnable command.
struct Action {
  std::string Cmd;      // the command line to type in Dir
  std::string Title;    // a short label: a fixed phrase, or the script or target name
  std::string Kind;     // a `Kind`: build, test, dev, run or service
  std::string Source;   // the manifest it was read from, relative to the root
  std::string Dir;      // that manifest's folder, "." for the root
  std::string Assumed;  // what was assumed rather than read; usually empty

  friend bool operator==(const Action&, const Action&) = default;
};

// The action's JSON object (`assumed` left out when empty).
[[nodiscard]] base::Json ToJSON(const Action& a);

// Walks the tree under `root` (skipping dependency and build folders and
// every folder whose name begins with ".") and returns its actions sorted
// by Dir, Source, then Cmd. Unreadable folders and files give nothing; a
// missing root gives an empty list.
[[nodiscard]] std::vector<Action> Find(const std::string& root);

// The kind of a script or Makefile target name.
[[nodiscard]] Kind kindOfScript(std::string_view name);

// The typeable targets of a Makefile's text, first occurrence each, in order.
[[nodiscard]] std::vector<std::string> makeTargets(std::string_view text);

}  // namespace qvl::actions
