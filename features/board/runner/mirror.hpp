// The tasks board mirror: one pass that keeps a working copy's task files
// and the control plane's tasks board of their key prefix in step.
//
// A pass reads every task file, builds its card, and decides per task which
// side moved since the last pass by comparing content hashes with a base
// file in the product home (~/.quorvel/tasks-board/<16 hex>.json). The file
// side goes to the board, the board side is written into the file, a task
// whose both sides moved is reported as diverged and left alone; cards with
// no file become new task files. A dry pass writes nothing anywhere; a pull
// never writes the board.
//
//   board::TaskBoardReply reply;
//   board::MirrorOutcome out = board::MirrorTasks(ctx, machine, folder, dry, pull, nowMs, reply);
//   if (out.status != 0) ... out.code, out.error ...
//
// It needs only a `Machine`, so `qvl tasks sync` runs the same pass without
// the runner.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "features/board/runner/internal/taskcards/taskcards.hpp"
#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/base/json.hpp"
#include "platform/runnerkit/feature.hpp"

namespace qvl::features::board {

// The tasks folder of a working copy.
inline constexpr std::string_view kTasksDir = ".quorvel/tasks";
// The most of one task file that is read.
inline constexpr size_t kMaxTaskFile = size_t{1} << 20;

// The task files of a working copy with their stages, uncached.
struct TasksAnswer {
  bool configured = false;  // .quorvel/tasks could be listed
  std::vector<taskcards::TaskCard> tasks{};
};
[[nodiscard]] TasksAnswer ReadTaskCards(const Context& ctx, runnerkit::Machine& m, const std::string& folder);

// One task a pass could not settle, with the reason.
struct TaskBoardFail {
  std::string Key{};
  std::string Error{};
};
[[nodiscard]] base::Json ToJSON(const TaskBoardFail& f);

// The report of a successful pass.
struct TaskBoardReply {
  std::string Board{};
  std::string Prefix{};
  bool Dry = false;
  std::vector<std::string> Created{};
  std::vector<std::string> Updated{};
  int64_t Unchanged = 0;
  std::vector<std::string> Skipped{};
  std::vector<std::string> Pulled{};
  std::vector<std::string> Edited{};
  std::vector<TaskBoardFail> Diverged{};
  std::vector<std::string> Unsent{};
  bool Pull = false;
  std::vector<TaskBoardFail> Failed{};
};
[[nodiscard]] base::Json ToJSON(const TaskBoardReply& r);

// How a pass ended: all zero on success, else an HTTP status, a snake-case
// code and the sentence.
struct MirrorOutcome {
  int status = 0;
  std::string code{};
  std::string error{};
};

// One pass over `folder` at `nowMs` (milliseconds since the Unix epoch),
// filling `reply`.
[[nodiscard]] MirrorOutcome MirrorTasks(const Context& ctx, runnerkit::Machine& m, const std::string& folder, bool dry,
                                        bool pull, int64_t nowMs, TaskBoardReply& reply);

// The key prefix a set of task keys mirrors to: the most frequent prefix
// among the board keys, the smaller on a tie; "" when no key is one.
[[nodiscard]] std::string TaskKeyPrefix(const std::vector<std::string>& keys);

// The words that describe a failed board call: the call's error, else the
// status with the reply's error and message, else the status and the
// start of the reply.
[[nodiscard]] std::string BoardWords(int status, std::string_view reply, const Error* err);

// Where the base file of `folder` lives; "" without a home folder.
[[nodiscard]] std::string TaskBasePath(const std::string& folder);
// The base of `folder` (card id to content hash); empty when there is no
// base file, an error when there is one that cannot be read or is not a
// JSON object.
[[nodiscard]] Result<std::map<std::string, std::string>> LoadTaskBase(const std::string& folder);
// Replaces the base of `folder`; failures are ignored.
void SaveTaskBase(const std::string& folder, const std::map<std::string, std::string>& base);

}  // namespace qvl::features::board
