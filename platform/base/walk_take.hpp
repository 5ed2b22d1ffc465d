#pragma once

// What a walk of a folder tree takes of each entry, for walks whose caller
// decides what may leave (a backup, a checkpoint, a project snapshot):
//
//   base::TakeOf take = [](std::string_view rel) {
//     return rel == ".ssh" ? base::Take::kNone : base::Take::kAll;
//   };
//
// An empty TakeOf takes everything.

#include <functional>
#include <string_view>

namespace qvl::base {

// Of one entry, asked by its path relative to the walk's top: the entry
// itself, a folder's entries then asked in turn (kEntry); the entry with
// all below it, unasked (kAll); nothing of it (kNone).
enum class Take { kEntry, kAll, kNone };
using TakeOf = std::function<Take(std::string_view rel)>;

}  // namespace qvl::base
