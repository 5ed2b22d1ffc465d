// Content hashes of blocks and block graphs.
//
// A block's hash names what it does, not what it is called: id, name,
// version, metadata, notes and port descriptions are left out; kind, side,
// category, ports, cost, capabilities, tests, language, entry point and
// references are in. In a graph each reference is hashed through the hash
// of the block it names, so a change anywhere below a block changes its hash.
// The canonical form and its bytes are fixed, so two implementations agree.
//
//   auto h = qvl::cas::Hash(def);          // "sha256:" + 64 lower-case hex digits
//   auto g = qvl::cas::HashGraph(graph);
//   if (!g) return qvl::Fail(g.error());   // "cas: dependency cycle through \"a\""
//   for (const auto& [id, hash] : g->hashes) ...
#pragma once

#include <map>
#include <string>

#include "core/model/model.hpp"
#include "platform/base/error.hpp"
#include "platform/base/json.hpp"

namespace qvl::cas {

// The hash of a block: "sha256:" and the hex SHA-256 of its canonical
// bytes. Fails only when a test value cannot be written (NaN, infinities).
[[nodiscard]] Result<std::string> Hash(const model::BlockDef& def);

// The canonical form of a block: one object with the eleven keys
// capabilities, category, cost, deps, entrypoint, inputs, kind, language,
// outputs, side, tests.
[[nodiscard]] base::Json Canonical(const model::BlockDef& def);

// The canonical bytes of a value: no white space, object keys ascending at
// every depth, no HTML escaping, U+2028/U+2029 escaped, invalid UTF-8 as
// \ufffd, numbers as doubles in the shortest round-trip form ("2", "1e-7",
// "1e+21", "-0"). NaN and infinities are an error
// ("json: unsupported value: NaN").
[[nodiscard]] Result<std::string> WriteCanonical(const base::Json& v);

// What `HashGraph` gives: the hash of every block id, and a copy of the
// graph whose references name their targets' hashes and whose blocks carry
// their own `hash`.
struct GraphHashes {
  std::map<std::string, std::string> hashes;  // block id -> hash, ids ascending
  model::BlockGraph graph;
};

// Hashes every block of a graph, each once, through its references.
// Failures: "cas: dependency cycle through %q" and
// "cas: block references unknown block %q". No partial result.
[[nodiscard]] Result<GraphHashes> HashGraph(const model::BlockGraph& graph);

}  // namespace qvl::cas
