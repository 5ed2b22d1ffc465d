#include "platform/sys/symbols.hpp"

#include <elf.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

namespace qvl::sys::symbols {
namespace {

// The file header of a 64-bit ELF image whose section table lies inside
// it; false for anything else. Headers are copied out rather than read in
// place: nothing says the file puts them on aligned offsets.
bool Header(std::string_view image, Elf64_Ehdr& eh) {
  const uint64_t size = image.size();
  if (size < sizeof eh) return false;
  std::memcpy(&eh, image.data(), sizeof eh);
  const uint64_t table = uint64_t{eh.e_shnum} * sizeof(Elf64_Shdr);
  return std::memcmp(eh.e_ident, ELFMAG, SELFMAG) == 0 && eh.e_ident[EI_CLASS] == ELFCLASS64 &&
         eh.e_shentsize == sizeof(Elf64_Shdr) && eh.e_shoff <= size && table <= size - eh.e_shoff;
}

// Section header `i` (below e_shnum) of an image Header accepted.
Elf64_Shdr Section(const unsigned char* base, const Elf64_Ehdr& eh, unsigned i) {
  Elf64_Shdr sh{};
  std::memcpy(&sh, base + eh.e_shoff + uint64_t{i} * sizeof(Elf64_Shdr), sizeof sh);
  return sh;
}

// A section and the string table its sh_link names, both inside the image.
struct Linked {
  std::string_view entries;
  std::string_view strings;
  // The name at offset `off` (below strings.size()), up to its NUL or the
  // end of the table.
  [[nodiscard]] std::string Name(uint64_t off) const {
    const std::string_view rest = strings.substr(off);
    return std::string(rest.substr(0, rest.find('\0')));
  }
};

// Calls `each` with every section of `type` of an image Header accepted,
// skipping those that reach outside it, until `each` answers false.
template <class Each>
void ForLinked(std::string_view image, const Elf64_Ehdr& eh, uint32_t type, Each each) {
  const auto* base = reinterpret_cast<const unsigned char*>(image.data());
  const uint64_t size = image.size();
  const auto inside = [size](uint64_t off, uint64_t len) { return off <= size && len <= size - off; };
  for (unsigned i = 0; i < eh.e_shnum; ++i) {
    const Elf64_Shdr sh = Section(base, eh, i);
    if (sh.sh_type != type || sh.sh_link >= eh.e_shnum) continue;
    const Elf64_Shdr strs = Section(base, eh, sh.sh_link);
    if (!inside(sh.sh_offset, sh.sh_size) || !inside(strs.sh_offset, strs.sh_size)) continue;
    if (!each(Linked{image.substr(sh.sh_offset, sh.sh_size), image.substr(strs.sh_offset, strs.sh_size)})) return;
  }
}

}  // namespace

Table Parse(std::string_view image) {
  Table table;
  Elf64_Ehdr eh{};
  if (!Header(image, eh)) return table;
  table.absolute = eh.e_type == ET_EXEC;
  ForLinked(image, eh, SHT_SYMTAB, [&](const Linked& s) {
    for (uint64_t k = 0; k < s.entries.size() / sizeof(Elf64_Sym); ++k) {
      Elf64_Sym sym{};
      std::memcpy(&sym, s.entries.data() + k * sizeof(Elf64_Sym), sizeof sym);
      if (ELF64_ST_TYPE(sym.st_info) != STT_FUNC || sym.st_value == 0) continue;
      if (sym.st_name >= s.strings.size()) continue;
      table.funcs.push_back({sym.st_value, sym.st_size, s.Name(sym.st_name)});
    }
    return true;
  });
  std::sort(table.funcs.begin(), table.funcs.end(),
            [](const Function& a, const Function& b) { return a.addr < b.addr; });
  return table;
}

std::vector<std::string> NeededLibraries(std::string_view image) {
  std::vector<std::string> out;
  Elf64_Ehdr eh{};
  if (!Header(image, eh)) return out;
  // The dynamic section names its string table (.dynstr) by sh_link; the
  // names are offsets into it. An object has one dynamic section.
  ForLinked(image, eh, SHT_DYNAMIC, [&](const Linked& s) {
    for (uint64_t k = 0; k < s.entries.size() / sizeof(Elf64_Dyn); ++k) {
      Elf64_Dyn d{};
      std::memcpy(&d, s.entries.data() + k * sizeof(Elf64_Dyn), sizeof d);
      if (d.d_tag == DT_NULL) break;
      if (d.d_tag != DT_NEEDED || d.d_un.d_val >= s.strings.size()) continue;
      out.push_back(s.Name(d.d_un.d_val));
    }
    return false;
  });
  return out;
}

namespace {

Table Load(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) {
    ::close(fd);
    return {};
  }
  const auto size = static_cast<size_t>(st.st_size);
  void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  ::close(fd);
  if (map == MAP_FAILED) return {};
  Table table = Parse(std::string_view(static_cast<const char*>(map), size));
  ::munmap(map, size);
  return table;
}

}  // namespace

std::string FunctionAt(const std::string& path, uintptr_t offset, uintptr_t pc) {
  static std::mutex mu;
  static auto* cache = new std::map<std::string, std::unique_ptr<Table>>();  // lives until exit: stacks print late
  std::lock_guard lock(mu);
  auto it = cache->find(path);
  if (it == cache->end()) it = cache->emplace(path, std::make_unique<Table>(Load(path))).first;
  const Table& t = *it->second;
  const uint64_t addr = t.absolute ? pc : offset;
  auto next = std::upper_bound(t.funcs.begin(), t.funcs.end(), addr,
                               [](uint64_t a, const Function& f) { return a < f.addr; });
  if (next == t.funcs.begin()) return "";
  const Function& f = *std::prev(next);
  if (f.size != 0 && addr >= f.addr + f.size) return "";
  return f.name;
}

}  // namespace qvl::sys::symbols
