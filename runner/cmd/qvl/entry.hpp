// The entry of `qvl`: the command table and the dispatcher.
//
// `run` turns the words of a command line into exactly one of: a command of
// the command table (forty-six words), the help page, the flows engine's own
// command line, the coding agent `code` (a conversation or a one-shot
// question), or a hint for a mistyped word. Every command returns an exit
// code and the dispatcher returns it unchanged, adding no text around it.
// What a command and the engine write to standard error passes through
// `term::Visible` on its way, so control bytes that came from outside (a
// runner's refusal, git's words, another machine's reply) print as text;
// `code` and `on`, which drive the terminal themselves, write to it as it is.
//
//   int main(int argc, char** argv) {
//     std::vector<std::string> words(argv + 1, argv + argc);
//     return qvl::entry::run(words, std::cin, std::cout, std::cerr, isatty(0));
//   }
//
// The words people see in help and completions come from the command surface
// registry; the table binds the same forty-six names to their entries.
#pragma once

#include <iosfwd>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/json.hpp"
#include "runner/internal/agent/surface/registry.hpp"

namespace qvl::entry {

// The shape of every command entry: the words after the command word, the
// three streams; returns the exit code (0 success, 1 failure, 2 usage).
using handler = int (*)(const std::vector<std::string>& args, std::istream& in, std::ostream& out,
                        std::ostream& err);

// The flows engine's command line: program name, all the words, streams.
using engineRun = int (*)(std::string_view name, const std::vector<std::string>& words, std::istream& in,
                          std::ostream& out, std::ostream& err);

// One row of the command table.
struct Entry {
  std::string_view word;  // exact, case-sensitive
  handler fn;
};

// The command table, in order of registration. Constant data: nothing runs
// to build it.
[[nodiscard]] std::span<const Entry> commandTable();

// The handler of `word` in `table`, or null.
[[nodiscard]] handler lookup(std::span<const Entry> table, std::string_view word);

// Installs the process-wide steps that the layers below leave to the
// program (ports.cpp); main calls it once, before `run`.
void installPorts();

// The dispatcher over the built-in table and flows engine. `interactive`
// says whether standard input is a terminal.
[[nodiscard]] int run(const std::vector<std::string>& words, std::istream& in, std::ostream& out,
                      std::ostream& err, bool interactive);

// The same over a given table and engine (the table must hold "code").
[[nodiscard]] int run(const std::vector<std::string>& words, std::istream& in, std::ostream& out,
                      std::ostream& err, bool interactive, std::span<const Entry> table, engineRun engine);

// True for the engine's version flags ("-V", "version", "-version",
// "--version") and its ten command words; exact comparison.
[[nodiscard]] bool engineKnows(std::string_view word);

// The names a hint may suggest: the registry's verbs in order, the engine's
// command words in ascending byte order, "version", "help".
[[nodiscard]] std::vector<std::string> knownWords(const surface::Registry& reg);

// The commands the entry owns itself.
// `qvl commands`: the manifest with "--format json" or "--format=json",
// else the help page.
int commands(const std::vector<std::string>& args, std::istream& in, std::ostream& out, std::ostream& err);
// `qvl completion <shell>`: the completion script of that shell.
int completion(const std::vector<std::string>& args, std::istream& in, std::ostream& out, std::ostream& err);
// `qvl savers`: the savers report of this machine.
int runSavers(const std::vector<std::string>& args, std::istream& in, std::ostream& out, std::ostream& err);
// `qvl machine health`: this machine's health, or the fleet's.
int runMachineHealth(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);
// The owner's whole fleet through the control plane, one line per machine
// or the machines as JSON.
int runFleet(std::ostream& out, std::ostream& err, bool json);
// Writes `v` as JSON indented by two blanks, HTML-safe, with a newline: 0,
// or 1 when it cannot be encoded or written.
int writeJSONTo(std::ostream& out, const base::Json& v);
// `qvl machine ...`: chooses among the machine commands by the first word.
int machine(const std::vector<std::string>& args, std::istream& in, std::ostream& out, std::ostream& err);
// `qvl learn`: the walkthrough.
int learn(const std::vector<std::string>& args, std::istream& in, std::ostream& out, std::ostream& err);

}  // namespace qvl::entry
