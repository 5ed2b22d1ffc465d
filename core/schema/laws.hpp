// The laws (version 0) that every accepted flow, block definition, block
// graph and policy obeys.
//
// Validation never stops at the first fault: every law is checked in a fixed
// order and each broken one is returned as an `Issue` naming where and what.
// An empty list means the document is lawful. The laws are pure functions:
// they read no files, keep no state and cannot fail.
//
//   std::vector<qvl::schema::Issue> issues = qvl::schema::Validate(flow);
//   for (const auto& i : issues) std::cerr << "  " << i.String() << "\n";
//   // "  blocks[1] tax: duplicate block name \"tax\""
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/model/model.hpp"
#include "core/schema/schema.hpp"

namespace qvl::schema {

// The block laws for one block definition, under the path "block <id>" and
// the field names "id", "side", "inputs", "outputs".
[[nodiscard]] std::vector<Issue> ValidateDef(const model::BlockDef& def);

// The graph laws: the graph's own (path "graph"), each block's (a repeated
// id is reported and the block judged too), and the root's presence.
[[nodiscard]] std::vector<Issue> ValidateGraph(const model::BlockGraph& graph);

// The flow laws: the flow's own (path "flow"), then for each block under
// "blocks[<i>] <name>" the block laws on its conversion, the body laws and
// the module laws (nested modules are judged the same way).
[[nodiscard]] std::vector<Issue> Validate(const Flow& flow);

// The policy laws, rule by rule in ascending byte order of the capability,
// under "policy.rules[<capability>]". The name is not judged.
[[nodiscard]] std::vector<Issue> ValidatePolicy(std::string_view name,
                                                const std::map<std::string, std::string>& rules);

// The builtin set of flow bodies: "const", "template", "transform",
// "filter", "module".
[[nodiscard]] bool IsBuiltin(std::string_view builtin);

}  // namespace qvl::schema
