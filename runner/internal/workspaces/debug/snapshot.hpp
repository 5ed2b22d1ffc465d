// Stop snapshots: when a debugged program stops, the stack and the
// variables of its top frame are read at once and kept as a numbered
// `Frame`, bounded in depth (three levels), count (100 variables per
// answer, 20 stack frames) and size (256 KiB per scope, shared among the
// scopes that are not expensive), with values that look like secrets
// hidden.
//
//   auto f = debug::Snapshot(ctx, conn, 1, thread_id, "breakpoint");
//   if (!f) ...                                  // stackTrace or scopes failed
//   debug::Frame shown = f->Relative("/abs/ws");  // stack paths relative to the workspace
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/base/json.hpp"
#include "runner/internal/workspaces/debug/dap.hpp"

namespace qvl::debug {

struct StackFrame {
  int64_t id = 0;
  std::string name{}, path{};
  int64_t line = 0, column = 0;
};

struct Var {
  std::string name{}, value{}, type{};
  std::vector<Var> children{};
  bool truncated = false;
  int64_t ref = 0;  // the adapter's variables reference; never written
};

struct Scope {
  std::string name{};
  std::vector<Var> vars{};
};

struct Frame {
  int64_t n = 0, threadId = 0;
  std::string reason{};
  std::vector<StackFrame> stack{};
  std::vector<Scope> scopes{};
  bool truncated = false, masked = false;

  // A copy whose stack paths inside `root` are relative to it.
  [[nodiscard]] Frame Relative(const std::string& root) const;
};

[[nodiscard]] base::Json ToJSON(const StackFrame& f);
[[nodiscard]] base::Json ToJSON(const Var& v);
[[nodiscard]] base::Json ToJSON(const Scope& s);
[[nodiscard]] base::Json ToJSON(const Frame& f);

// Takes the snapshot of stop `n`: the frame, or the frame as far as it
// got and the error of the stackTrace or scopes request that failed.
[[nodiscard]] std::pair<Frame, std::optional<Error>> Snapshot(const Context& ctx, Requester& conn, int64_t n,
                                                              int64_t thread_id, std::string_view reason);

// The value to show for a variable (or an evaluation, with the expression
// as the name) and whether it was hidden as a secret.
[[nodiscard]] std::pair<std::string, bool> MaskValue(std::string_view name, std::string_view value);

// `path` relative to `root` when it lies inside it (not the root itself),
// else as it came.
[[nodiscard]] std::string RelTo(const std::string& root, const std::string& path);

}  // namespace qvl::debug
