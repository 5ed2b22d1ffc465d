// Everything `qvl` names but this build does not carry yet, in one place.
//
// A command word whose owning subsystem is not built yet is bound in the
// command table to `NotBuilt<"word">`: its help words answer from the command
// surface registry (exit 0); anything else prints one line on standard error,
// "qvl <word>: not in this build yet", and gives 1 with nothing on standard
// output. It never falls through to the question rule and never fakes a
// result. Each is replaced by the real entry as its subsystem lands; `grep -c 'NotBuilt<'
// table.cpp` counts what is left.
//
//   {"scan", &NotBuilt<"scan">},
#pragma once

#include <algorithm>
#include <cstddef>
#include <iosfwd>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qvl::entry {

// A command path as a template argument: NotBuilt<"machine update">.
template <size_t N>
struct Word {
  char text[N]{};
  constexpr Word(const char (&s)[N]) { std::copy_n(s, N, text); }  // NOLINT: implicit on purpose
  [[nodiscard]] constexpr std::string_view view() const { return {text, N - 1}; }
};

// The answer of a command path that is not built: the verb's help from the
// registry for a help word (0), else the one-line refusal on `err` (1).
[[nodiscard]] int notBuilt(std::string_view path, const std::vector<std::string>& args, std::ostream& out,
                           std::ostream& err);

// A handler for the command path `W` that is not built yet.
template <Word W>
int NotBuilt(const std::vector<std::string>& args, std::istream& /*in*/, std::ostream& out, std::ostream& err) {
  return notBuilt(W.view(), args, out, err);
}

// The flows engine's ten command words, in its table's order; the
// dispatcher reads them only to recognise them and to offer them as hints.
[[nodiscard]] std::span<const std::string_view> engineWords();

// The flows engine's command line (program name, all the words): hands
// them to the engine's own `Run`.
[[nodiscard]] int runEngine(std::string_view name, const std::vector<std::string>& words, std::istream& in,
                            std::ostream& out, std::ostream& err);

}  // namespace qvl::entry
