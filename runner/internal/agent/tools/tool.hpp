// The tools of the coding agent: the only way its model acts on a
// repository. Every tool works relative to one repository root and passes
// every path it is given through the path jail; a tool with effects also
// plans its call into an `Action` that a gate shows before `Call` runs.
//
//   auto tools = qvl::tools::StandardTools();
//   qvl::tools::Tool* t = qvl::tools::Find(tools, "read_file");
//   auto text = t->Call(ctx, root, R"({"path":"main.go","from":10,"to":20})");
//
// Answers are bounded (200 entries, 64 KiB of a file, 100 matches, 16 KiB
// of command output) and say so when cut; failures are error values whose
// message the session hands to the model as the tool's result.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/base/json.hpp"
#include "runner/internal/agent/gate/gate.hpp"
#include "platform/term/term.hpp"
#include "runner/internal/models/message/message.hpp"

namespace qvl::tools {

// One tool as the model sees it.
class Tool {
 public:
  virtual ~Tool() = default;
  // Does the work for `args` (raw JSON) in the repository at `root`.
  [[nodiscard]] virtual Result<std::string> Call(const Context& ctx, const std::string& root,
                                                 std::string_view args) = 0;
  // True when a call changes files or runs programs: such a tool is gated
  // and implements `Planner`.
  [[nodiscard]] virtual bool Effect() const { return false; }
  // The name the model calls it by.
  [[nodiscard]] virtual std::string Name() const = 0;
  // The definition offered to the model.
  [[nodiscard]] virtual message::ToolDef Schema() const = 0;
  // The MCP server that lent the tool; empty for the agent's own.
  [[nodiscard]] virtual std::string Lender() const { return {}; }
};

// The tokens tool definitions add to every request: the bytes of their
// names, descriptions and parameters, divided by 4.
[[nodiscard]] int DefinitionCost(const std::vector<message::ToolDef>& defs);

// What an effect tool would do, worked out without doing it.
class Planner {
 public:
  virtual ~Planner() = default;
  [[nodiscard]] virtual Result<gate::Action> Plan(const std::string& root, std::string_view args,
                                                  const term::Palette& pal) = 0;
};

// What the repository map answers: its text, the map's own size in tokens
// and the tokens of source it stands in for.
struct MapResult {
  std::string Text;
  int64_t Tokens = 0;
  int64_t StandsIn = 0;
};

// A tool that draws the repository map; the session asks it through Map so
// that it can book the map's own token count.
class Mapper {
 public:
  virtual ~Mapper() = default;
  [[nodiscard]] virtual Result<MapResult> Map(const Context& ctx, const std::string& root, std::string_view args) = 0;
};

using ToolList = std::vector<std::shared_ptr<Tool>>;

// The fifteen standard tools in the order offered to the model.
[[nodiscard]] ToolList StandardTools();
// The first tool named exactly `name`, or null.
[[nodiscard]] Tool* Find(const ToolList& tools, std::string_view name);

// The tools kept and the names left out by the prefixes of
// `--without-tools` (each value split at commas and trimmed).
[[nodiscard]] std::pair<ToolList, std::vector<std::string>> WithoutTools(const ToolList& tools,
                                                                         const std::vector<std::string>& values);
// The prefixes of `--without-tools` values: split at commas, trimmed, empty
// items kept.
[[nodiscard]] std::vector<std::string> SplitPrefixes(const std::vector<std::string>& values);

// ---- helpers the tools share ----

// The arguments object of a call, read leniently: keys match exactly or by
// ASCII case, absent keys and null read as empty.
class Args {
 public:
  // Empty arguments read as {}; anything but an object is refused with
  // "the arguments are not the shape this tool takes: ...".
  [[nodiscard]] static Result<Args> Parse(std::string_view raw);
  [[nodiscard]] Result<std::string> String(std::string_view key) const;
  [[nodiscard]] Result<int64_t> Int(std::string_view key) const;
  [[nodiscard]] Result<std::vector<std::string>> Strings(std::string_view key) const;

  // The string arguments `keys`, in their order; the first key that holds
  // no string is the answer.
  //
  //   auto got = args->Texts({"command", "why"});
  //   if (!got) return Fail(got.error());
  //   const auto& [command, why] = *got;
  template <size_t N>
  [[nodiscard]] Result<std::array<std::string, N>> Texts(const std::string_view (&keys)[N]) const {
    std::array<std::string, N> out;
    for (size_t i = 0; i < N; ++i) {
      auto v = String(keys[i]);
      if (!v) return Fail(v.error());
      out[i] = std::move(*v);
    }
    return out;
  }
  // `Texts` of the arguments `raw` (`Parse`), for a tool that takes
  // nothing but text.
  template <size_t N>
  [[nodiscard]] static Result<std::array<std::string, N>> Texts(std::string_view raw,
                                                               const std::string_view (&keys)[N]) {
    auto args = Parse(raw);
    if (!args) return Fail(args.error());
    return args->Texts(keys);
  }

 private:
  const base::Json* Lookup(std::string_view key) const;
  base::Json v_;
};

// A path from the arguments as messages show it: trimmed, "." for nothing.
[[nodiscard]] std::string ShowPath(std::string_view path);
// `text` cut before the last line feed within its first `limit` bytes, with
// a note of what was left out; unchanged when it fits.
[[nodiscard]] std::string ClipBytes(std::string_view text, size_t limit);
// Whether `search` takes the file at `rel` for `pattern`.
[[nodiscard]] bool GlobMatches(std::string_view pattern, std::string_view rel);

// A parameter schema: {"type":"object","properties":{...},"required":[...]}.
struct Param {
  std::string name, type, description;
  std::vector<std::string> enum_values = {};
  bool required = false;
  std::string items = {};  // the item type of an array
};
[[nodiscard]] base::Json ObjectSchema(const std::vector<Param>& params);

}  // namespace qvl::tools
