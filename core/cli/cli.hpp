// The flows engine's own command line: ten words over flows and block
// graphs, beside the version and help words.
//
// For flows, `validate` checks a flow against the laws, `plan` prints its
// wiring plan with the decision of every effect step, `run` executes its
// pure prefix and stops at the first gate, and `test` runs the example tests
// its blocks carry. For block graphs, `demo` prints the demonstration graph;
// `resolve`, `hash`, `cache` and `privacy` read a graph on standard input and
// print its wirings, content hashes, cache verdicts and privacy map; and
// `fixtures` writes the golden fixture files (fixtures.hpp).
//
// Everything goes through `Run`, which takes the program name, the words and
// the three standard streams and returns the exit code: 0 on success and for
// the help and version words, 1 when a word fails (one line "NAME: error" on
// the error stream), 2 for a missing or unknown word.
//
//   int code = qvl::cli::Run("qvl", {"validate", "hello.flow.yaml"}, std::cin, std::cout, std::cerr);
//   // stdout: "ok: hello — 3 blocks, laws hold\n", code 0
//
// The words read files and standard input and write text or indented JSON;
// they keep no state, touch no network and carry out no effect.
#pragma once

#include <iosfwd>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/base/json.hpp"

namespace qvl::cli {

// The program name used when `Run` is given an empty one.
inline constexpr std::string_view kDefaultName = "qvl";

// Runs the engine's command line: `words` are the engine word and what
// follows it (without the program name). `name` appears in every message
// and in the usage text.
[[nodiscard]] int Run(std::string_view name, const std::vector<std::string>& words, std::istream& in,
                      std::ostream& out, std::ostream& err);

// The engine's ten command words, in its command table's order.
[[nodiscard]] std::span<const std::string_view> CommandWords();

// The usage text for the program `name` (38 lines, each ending in a newline).
[[nodiscard]] std::string Usage(std::string_view name);

// The bytes of `v` as the engine writes JSON: indented by two spaces, "<",
// ">" and "&" escaped, one newline at the end. NaN and infinities are an
// error ("json: unsupported value: NaN").
[[nodiscard]] Result<std::string> EncodeJSON(const base::Json& v);

// Writes `EncodeJSON(v)` to `out` and flushes it; an error when the stream
// did not take the bytes.
[[nodiscard]] Result<> WriteJSON(std::ostream& out, const base::Json& v);

// Writes `EncodeJSON(v)` to the file `path` (replaced whole, permission bits
// 0644).
[[nodiscard]] Result<> WriteFile(const std::string& path, const base::Json& v);

}  // namespace qvl::cli
