// The `qvl machine profile`, `qvl machine zone` and `qvl machine mode`
// commands, for the `qvl` entry to dispatch to.
//
// The entry hands over every `qvl machine ...` call whose first word this
// package answers, with the words after "machine":
//
//   std::vector<std::string> args = {"zone", "work", "."};
//   if (qvl::machinecmd::Handles(args[0])) {
//     return qvl::machinecmd::Run(args, std::cin, std::cout, std::cerr);
//   }
//
// The commands read and write `profile.json` and `zones.json` in the product
// home folder (`~/.quorvel`), so HOME decides which files they touch.
#pragma once

#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

namespace qvl::machinecmd {

// True for the words after "machine" that this package answers: "profile",
// "zone", "mode".
[[nodiscard]] bool Handles(std::string_view word);

// Runs `qvl machine <args...>` (args[0] is the word); returns the exit code:
// 0 on success, 1 when a change could not be saved, 2 for wrong use. Output
// goes to `out`, messages about failures and usage to `err`. Empty `args`
// prints the usage text on `err` and gives 2.
[[nodiscard]] int Run(const std::vector<std::string>& args, std::istream& in, std::ostream& out, std::ostream& err);

}  // namespace qvl::machinecmd
