// Sources of the recall index that do not walk folders: the memory notes
// Claude Code keeps per project (id "agent_memory"), the entries of the
// memory ledger (id "memory"), the saved media indexes (id "media") and the
// documents the control plane's shared context offers this machine (id
// "cloud").
//
//   auto notes = qvl::memsources::NewAgentMemory(home);  // home: the person's folder
//   auto mem = qvl::memsources::NewMemory(store);        // store: memory::Store
//   auto cloud = qvl::memsources::NewCloud(url, token);  // nothing without a token
#pragma once

#include <memory>
#include <string>

#include "runner/internal/memory/media/media.hpp"
#include "runner/internal/memory/memgraph/memgraph.hpp"
#include "runner/internal/memory/memory/memory.hpp"
#include "runner/internal/memory/recall/index.hpp"

namespace qvl::memsources {

// The agent memory notes under `home`, as the memory graph finds them, one
// document each (id "agent_memory").
[[nodiscard]] std::shared_ptr<recall::Source> NewAgentMemory(std::string home);

// The document of an agent memory note: its id without "memory:", its
// title, its summary, a line naming it as agent memory with its type and
// project, and its body with secret-looking values hidden line by line.
[[nodiscard]] recall::Doc AgentMemoryDoc(const memgraph::Note& n);

// The entries of the ledger (all when `limit` is 0), without the episodes a
// summary stands for and without blank ones.
[[nodiscard]] std::shared_ptr<recall::Source> NewMemory(std::shared_ptr<memory::Store> store, int limit = 0);

// The title of an entry's document: its local date, " · " and its text cut
// to at most 60 bytes at a code-point boundary, with "…" when it was cut.
[[nodiscard]] std::string TitleOfEntry(const memory::Entry& e);

// The saved media indexes of the folders (id "media"), one document each;
// a folder that cannot be read is passed over.
[[nodiscard]] std::shared_ptr<recall::Source> NewMedia(std::vector<std::string> dirs);

// The title of a media index's document: the file's name, and " · " with
// its length when it has one.
[[nodiscard]] std::string TitleOf(const media::Index& x);

// The control plane's shared context: GET <base>/api/ctx/recall-source with
// the token, 5 s a request. One trailing "/" of the base is dropped.
[[nodiscard]] std::shared_ptr<recall::Source> NewCloud(std::string base, std::string token);

}  // namespace qvl::memsources
