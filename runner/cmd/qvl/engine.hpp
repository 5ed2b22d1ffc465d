// The flows engine as `qvl` reaches it: its command words and its
// command line.
#pragma once

#include <iosfwd>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qvl::entry {

// The flows engine's ten command words, in its table's order; the
// dispatcher reads them only to recognise them and to offer them as hints.
[[nodiscard]] std::span<const std::string_view> engineWords();

// The flows engine's command line (program name, all the words): hands
// them to the engine's own `Run`.
[[nodiscard]] int runEngine(std::string_view name, const std::vector<std::string>& words, std::istream& in,
                            std::ostream& out, std::ostream& err);

}  // namespace qvl::entry
