// Function names from an object file's full symbol table, for stacks: the
// dynamic symbols that dladdr reads leave out functions with internal
// linkage and the cold parts of split functions; the full table has them.
//
//   std::string name = qvl::sys::symbols::FunctionAt("/proc/self/exe", offset, pc);
//
// The same reader gives the libraries an object file names in its dynamic
// section (DT_NEEDED), which is what the loader maps at every start:
//
//   std::vector<std::string> libs = qvl::sys::symbols::NeededLibraries(image);
//
// Object files are read whole through a private mapping and kept, parsed,
// for the life of the process (one table per path). Anything that is not
// a 64-bit ELF file, or whose tables point outside the file, gives an empty
// table: the reader never reads past what it mapped.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qvl::sys::symbols {

// One function symbol.
struct Function {
  uint64_t addr = 0;
  uint64_t size = 0;  // 0 when the table does not say
  std::string name{};
};

// The function symbols of one object file, by address.
struct Table {
  std::vector<Function> funcs{};
  // A fixed-address executable: symbols hold run-time addresses, so the
  // program counter itself is looked up.
  bool absolute = false;
};

// The function symbols of the ELF image `image` (a whole file's bytes).
[[nodiscard]] Table Parse(std::string_view image);

// The libraries the ELF image `image` names as needed (DT_NEEDED), in the
// order of its dynamic section; empty for anything that is not a 64-bit
// ELF file or has no dynamic section.
[[nodiscard]] std::vector<std::string> NeededLibraries(std::string_view image);

// The name of the function that holds `offset` (from the object's load
// base) or, for a fixed-address executable, `pc`, in the object file at
// `path`; empty when none does or the file has no full symbol table.
// Thread-safe; each file is read once.
[[nodiscard]] std::string FunctionAt(const std::string& path, uintptr_t offset, uintptr_t pc);

}  // namespace qvl::sys::symbols
