// The bodies of the graph routes, read from outside input:
//
//   auto req = graphbody::DecodeInvoke(body);     // {block, inputs?, secrets?}
//   auto graph = graphbody::DecodeGraphLoose(body);  // a block graph
//
// The flows engine reads its own documents strictly (an unknown key is an
// error); these routes read what clients send, so keys that no record of a
// block graph declares are dropped before the engine's reader sees the
// value. Keys are matched as the engine matches them (ASCII letter case
// folded). Both readers take the first JSON value of the text and bound
// its nesting as the JSON reader does.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>

#include "core/model/model.hpp"
#include "platform/base/error.hpp"

namespace qvl::graphbody {

// The most a graph route reads of a body: 8 MiB.
inline constexpr size_t kBodyLimit = size_t{8} << 20;

// The error of an invoke whose block has no name.
inline constexpr std::string_view kNoBlockName = "block.name is required";

// The invoke body.
struct InvokeRequest {
  model::BlockDef block{};
  model::Values inputs{};
  std::map<std::string, std::string> secrets{};
};

// Reads an invoke body: an object whose `block` is a block definition with
// a name, `inputs` an object (optional) and `secrets` an object of texts
// (optional). Errors say what is wrong; one whose block lacks a name is
// exactly kNoBlockName.
[[nodiscard]] Result<InvokeRequest> DecodeInvoke(std::string_view body);

// Reads a block graph, dropping keys that no record declares at any depth.
[[nodiscard]] Result<model::BlockGraph> DecodeGraphLoose(std::string_view body);

}  // namespace qvl::graphbody
