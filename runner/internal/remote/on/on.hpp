// `qvl on`: work at a terminal of another machine of the person's, or run
// one command there, through the control plane and that machine's runner;
// without a machine, the list of machines; with --default, the machine
// where work goes by default.
//
//   int code = on::Run({"studio", "claude"}, std::cin, std::cout, std::cerr);
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

#include "platform/base/error.hpp"
#include "runner/internal/remote/remote/remote.hpp"

namespace qvl::on {

// The words of `qvl on`, parsed.
struct Options {
  bool help = false;
  std::string machine{};
  // What the terminal runs; empty means a shell.
  std::string program{};
  std::string folder{};
  std::string command{};
  bool remember = false;
};

// A parse failure: its message and exit code.
struct ParseFailure {
  Error error;
  int code = 2;
};

// Reads the words after `on`.
[[nodiscard]] std::expected<Options, ParseFailure> Parse(const std::vector<std::string>& args);

// The usage text.
[[nodiscard]] std::string Usage();

// The machines table, the default one starred.
int ListMachines(const std::vector<remote::Device>& machines, std::string_view preferred, std::ostream& out);

// What a command works with once its words are accepted.
struct Deps {
  std::string base{};
  std::string token{};
  // Standard input, read as a descriptor so that the keyboard task can
  // notice the session's end between reads.
  int in_fd = 0;
  // The descriptor put in raw mode, or -1 when input is not a terminal.
  int raw_fd = -1;
  // The descriptor whose window size is sent.
  int size_fd = 1;
  bool interact = false;
};

// The command after parsing: the exit code.
int RunParsed(const Context& ctx, const Options& o, std::ostream& out, std::ostream& err, const Deps& d);

// `qvl on`: the words after it; the exit code.
int Run(const std::vector<std::string>& args, std::istream& in, std::ostream& out, std::ostream& err);

}  // namespace qvl::on
