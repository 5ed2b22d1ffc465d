// The sandboxed script lane: runs a pure block's body, a JavaScript module
// that exports `run`, with the machine's node inside a bubblewrap sandbox
// (no network, a read-only system, only the call's own folder readable)
// under node's permission flags, with an empty environment, a time limit
// and capped output. A static check refuses first any body that could
// reach the outside world, read the clock, draw random numbers, generate
// code or set timers. One call runs every test case of a body at once and
// reports their outcomes with a digest and the node version.
//
//   scriptlane::Node node;
//   node.Root = workspace;                           // where entrypoints are read
//   auto report = node.Call(ctx, source, {{.name = "adds", .in = values}});
//   if (!report) ...                                 // a refusal or a sandbox failure
//   report->digest;                                  // "sha256:..."; key order never matters
//
//   auto router = lane::Router::New({std::make_shared<scriptlane::Node>(node)});
//
// Each call has its own folder (removed on every way out), marker and
// process; a `Node` holds settings only and may be shared by any number of
// threads.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/port/port.hpp"
#include "platform/base/time.hpp"

namespace qvl::scriptlane {

// One test case: a name and the inputs by port (nullopt is written null).
struct Case {
  std::string name{};
  std::optional<port::Values> in{};
};

// What one case gave: outputs, or an error.
struct Outcome {
  std::string name{};
  port::Values outputs{};
  std::string error{};

  friend bool operator==(const Outcome&, const Outcome&) = default;
};

// The outcomes of one call, in case order, their digest and the runtime.
struct Report {
  std::vector<Outcome> outcomes{};
  std::string digest{};   // "sha256:" and 64 lowercase hex digits
  std::string runtime{};  // "node v20.20.2", or "node" when no version was read
};

[[nodiscard]] base::Json ToJSON(const Case& c);
[[nodiscard]] base::Json ToJSON(const Outcome& o);
[[nodiscard]] Result<> FromJSON(const base::Json& v, Outcome& o);

// The standard output cap of a call, and its standard error cap.
inline constexpr size_t kMaxStdout = size_t{4} << 20;
inline constexpr size_t kMaxStderr = size_t{64} << 10;

// The first rule `source` breaks, as an error; nothing for an acceptable
// body.
[[nodiscard]] Result<> CheckSource(std::string_view source);

// The outcomes of the harness's result document, and their digest over
// the runner's canonical JSON (keys sorted, shortest numbers).
[[nodiscard]] Result<std::vector<Outcome>> ParseOutcomes(std::string_view doc);
[[nodiscard]] std::string Digest(const std::vector<Outcome>& outcomes);

class Node : public port::Lane {
 public:
  std::string Root;           // folder under which entrypoints are read
  std::string Bin;            // node program; empty: "node" on the search path
  base::Duration Timeout{0};  // per call; zero or less: 20 seconds
  std::string Bwrap;          // bubblewrap program; empty: "bwrap" on the search path

  [[nodiscard]] std::string Language() const override { return "javascript"; }
  // Reads the entrypoint ./file.mjs#run beneath Root, then RunSource.
  [[nodiscard]] Result<port::Values> Run(const Context& ctx, const model::BlockDef& def,
                                         const port::Values& inputs) override;
  // Runs `source` once on `inputs`: the outputs, or the case's error.
  [[nodiscard]] Result<port::Values> RunSource(const Context& ctx, std::string_view source, const port::Values& inputs,
                                               const model::BlockDef& def) const;
  // CheckSource, then every case in one sandboxed node process.
  [[nodiscard]] Result<Report> Call(const Context& ctx, std::string_view source, const std::vector<Case>& cases) const;
};

// A node program's version; 0.0 when unknown.
struct NodeVersion {
  int major = 0;
  int minor = 0;
};

// The version `node --version` printed ("v20.20.2"); 0.0 for anything else.
[[nodiscard]] NodeVersion ParseNodeVersion(std::string_view printed);

// The command line of a sandboxed node: bubblewrap with every namespace
// unshared (the network among them), the system read-only, a private /tmp
// and `folder` (when given) read-only as the working folder, then `node`
// with the permission flags of its version (none for 0: "--permission"
// from 22, "--experimental-permission" before, reading `folder` only, no
// code from strings) and `node_args`. Where the permission model is still
// experimental, node's warning that says so is turned off when node can:
// it would otherwise start every call by building the error stream (a few
// dozen built-in modules compiled afresh under the code-generation flag)
// and end up in every failure's message.
[[nodiscard]] std::vector<std::string> SandboxArgv(const std::string& bwrap, const std::string& node, NodeVersion v,
                                                   const std::string& folder, std::vector<std::string> node_args);

// The node arguments after SandboxArgv's own that run the harness in
// `folder`: the flag for the vm modules it evaluates the body with, and,
// where SandboxArgv does not already give it and node can, the flag that
// keeps node's warning about that experimental feature out of the error
// stream, for the same reasons as the permission model's.
[[nodiscard]] std::vector<std::string> HarnessArgs(NodeVersion v, const std::string& folder);

// The harness each call runs, a CommonJS script written as harness.cjs
// beside block.mjs and cases.json (with "__MARK__" in place of the marker,
// and "__OUT_OF_MEMORY__" in place of the out-of-memory refusal as a JSON
// string).
[[nodiscard]] std::string_view HarnessText();

}  // namespace qvl::scriptlane
