// A table of values by key shared by the whole process, and the lock that
// keeps it: the caches and registries of working copies, one a kind.
//
//   LockedTable<Entry>& cache() {
//     static LockedTable<Entry> t;
//     return t;
//   }
//   std::lock_guard lock(cache().mu);
//   cache().entries.insert_or_assign(key, entry);
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "platform/base/files.hpp"

namespace qvl::gitrepo {

template <class V>
struct LockedTable {
  std::mutex mu;
  std::map<std::string, V, std::less<>> entries;
};

// Adds `key` with `make()` when it is new, first dropping the entries whose
// path is gone and that `held` does not keep: the tables are keyed by
// folders (workspaces, worktrees, run trees) that come and go for weeks
// in one runner, and an entry of a removed folder is never looked up
// again. Under the table's lock.
template <class V, class Make, class Held>
V& EntryOf(LockedTable<V>& t, std::string_view key, Make make, Held held) {
  if (auto it = t.entries.find(key); it != t.entries.end()) return it->second;
  base::DropGoneFolders(t.entries, key, held);
  return t.entries.emplace(std::string(key), make()).first->second;
}

template <class V, class Make>
V& EntryOf(LockedTable<V>& t, std::string_view key, Make make) {
  return EntryOf(t, key, make, [](const V&) { return false; });
}

}  // namespace qvl::gitrepo
