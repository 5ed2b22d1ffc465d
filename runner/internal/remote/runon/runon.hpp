// Work given to another machine of the person's through the hub: a
// machine that is away keeps it queued, one that is on gets it at once.
//
//   int code = runon::Run({"--on", "kestrel", "--", "pnpm", "build"}, std::cout, std::cerr);
//   int code = runon::RunQueue({"kestrel"}, std::cout, std::cerr);
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/base/json.hpp"

namespace qvl::runon {

// One piece of work as the hub keeps it.
struct Task {
  std::string id{};
  std::string kind{};
  std::string note{};
  std::string path{};
  std::string status{};
  std::string createdBy{};
  int64_t createdAt = 0;
  int64_t result = 0;
  std::string error{};
};

[[nodiscard]] Result<> FromJSON(const base::Json& v, Task& t);

// The `tasks` of the hub's answer to a queue read.
[[nodiscard]] Result<std::vector<Task>> TasksFromJSON(const base::Json& answer);

// The parsed words of `qvl run`.
struct Request {
  bool help = false;
  std::string machine{};
  std::string kind = "shell";
  std::string agent = "claude";
  std::string folder{};
  std::string note{};
  std::string command{};
};

// Reads the words after `run`; a failure carries exit code 2.
[[nodiscard]] Result<Request> Parse(const std::vector<std::string>& args);

// The body the machine's dispatch route receives: agent (only for the
// agent kind), command, kind.
[[nodiscard]] std::string DispatchBody(const Request& r);

// The note a piece of work gets when none was given: the agent or the
// kind, ": " and the command, its secrets masked, then cut to 120 bytes.
[[nodiscard]] std::string NoteOf(const Request& r);

// The queue view of `machine`'s unfinished work.
void PrintQueue(std::ostream& out, const std::vector<Task>& tasks, std::string_view machine);

// `qvl run`: the words after it; the exit code.
int Run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

// `qvl machine queue`: the words after it; the exit code.
int RunQueue(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace qvl::runon
