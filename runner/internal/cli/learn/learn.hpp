// `qvl learn`: a walk through six things to try on the current repository.
//
// The walk shows one step at a time and waits for Enter; "q" or the end of
// input stops it, and the next `qvl learn` carries on from that step (the
// place is kept in `~/.quorvel/learn.json`). `--format json` prints the six
// steps for other front ends; `--restart` starts over.
//
//   int code = qvl::learn::Run({"--restart"}, std::cin, std::cout, std::cerr);
#pragma once

#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/json.hpp"

namespace qvl::learn {

// One step of the walk.
struct Step {
  std::string title;
  std::string why;
  std::string do_;  // the command to type; JSON key "do"
  std::string then;
  bool needsModel = false;
};

// The six steps, in order.
[[nodiscard]] const std::vector<Step>& Steps();

// The JSON form of a step: keys title, why, do, then, needsModel.
[[nodiscard]] base::Json ToJSON(const Step& s);

// True when this machine has any way to a model: one of the key or server
// variables is set to more than blanks, or `~/.quorvel/m2m.token` exists.
[[nodiscard]] bool ModelAvailable();

// The saved index of the next step under home folder `home`; 0 for an empty
// home, a missing or unreadable file, a body that does not decode, or a
// negative value.
[[nodiscard]] int Load(std::string_view home);

// Saves `index` under `home` (folder 0700, file 0600). Best effort: without
// a home, or on any error, nothing happens and nothing is reported.
void Save(std::string_view home, int index);

// The command: flags `--format` (text or json) and `--restart`; answers are
// read from `in`. Returns the exit code (2 for a flag error).
[[nodiscard]] int Run(const std::vector<std::string>& args, std::istream& in, std::ostream& out,
                      std::ostream& err);

}  // namespace qvl::learn
