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

namespace qvl::gitrepo {

template <class V>
struct LockedTable {
  std::mutex mu;
  std::map<std::string, V, std::less<>> entries;
};

}  // namespace qvl::gitrepo
