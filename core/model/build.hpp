// Short builders for block definitions written out by hand, as tables of
// cases and golden fixtures do: ports, capabilities and a lawful block.
//
//   using qvl::model::build::P;
//   BlockDef d = qvl::model::build::Lawful("b");
//   d.outputs = model::List<Port>({P("order", "Order", {P("id", "string")})});
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "core/model/model.hpp"

namespace qvl::model::build {

// A port that is not required and has no description; `fields` for a
// record-typed one.
inline Port P(std::string name, std::string type, std::vector<Port> fields = {}) {
  return Port{.name = std::move(name), .type = std::move(type), .required = false, .description = {},
              .fields = std::move(fields)};
}

// A capability without notes.
inline Capability Cap(std::string effect, std::string scope = {}) {
  return Capability{.effect = std::move(effect), .scope = std::move(scope), .notes = {}};
}

// A lawful block `id` for a case to change: pure deterministic logic named
// "Block", version 1.0.0, free, with no ports and no references.
inline BlockDef Lawful(std::string id) {
  BlockDef d;
  d.id = std::move(id);
  d.name = "Block";
  d.version = "1.0.0";
  d.category = "logic";
  d.kind = "deterministic";
  d.side = "pure";
  d.cost.model = "free";
  return d;
}

// `d` made a resource integration with an effect side.
inline BlockDef AsEffect(BlockDef d) {
  d.category = "resource";
  d.kind = "integration";
  d.side = "effect";
  return d;
}

}  // namespace qvl::model::build
