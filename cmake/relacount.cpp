// qvl_relacount PROGRAM: writes into a position-independent x86-64
// program's dynamic section how many of its dynamic relocations, at the
// start of the table, are relative ones (DT_RELACOUNT), in one of the
// spare entries the linker leaves after the table's end.
//
// The loader applies that many in a tight loop of its own, without the
// symbol and version work it does for every other entry; for a program of
// some twenty thousand of them that loop is a third of the instructions
// `qvl --version` runs. mold sorts the relative relocations first but does
// not write their count, as GNU ld and lld do.
//
// A program that already carries the count, or has no relative
// relocation, is left as it is. Exit status 1, with the reason on standard
// error, when the file is not such a program or has no spare entry.
#include <elf.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct File {
  int fd = -1;
  ~File() {
    if (fd >= 0) ::close(fd);
  }
};

bool ReadAt(int fd, void* buf, size_t n, uint64_t off) {
  auto* p = static_cast<char*>(buf);
  while (n > 0) {
    const ssize_t r = ::pread(fd, p, n, static_cast<off_t>(off));
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
    off += static_cast<uint64_t>(r);
  }
  return true;
}

int Fail(const std::string& path, const char* why) {
  std::fprintf(stderr, "qvl_relacount: %s: %s\n", path.c_str(), why);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: qvl_relacount PROGRAM\n");
    return 2;
  }
  const std::string path = argv[1];
  File f;
  f.fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (f.fd < 0) return Fail(path, std::strerror(errno));

  Elf64_Ehdr eh{};
  if (!ReadAt(f.fd, &eh, sizeof eh, 0) || std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 ||
      eh.e_ident[EI_CLASS] != ELFCLASS64 || eh.e_ident[EI_DATA] != ELFDATA2LSB || eh.e_machine != EM_X86_64) {
    return Fail(path, "not a 64-bit little-endian x86-64 ELF file");
  }
  if (eh.e_type != ET_DYN) return 0;  // linked at a fixed address: nothing is relocated relative to it
  if (eh.e_phentsize != sizeof(Elf64_Phdr) || eh.e_phnum == 0 || eh.e_phnum > 256) {
    return Fail(path, "unexpected program headers");
  }
  std::vector<Elf64_Phdr> ph(eh.e_phnum);
  if (!ReadAt(f.fd, ph.data(), ph.size() * sizeof(Elf64_Phdr), eh.e_phoff)) return Fail(path, "short program headers");

  const Elf64_Phdr* dyn = nullptr;
  for (const Elf64_Phdr& p : ph) {
    if (p.p_type == PT_DYNAMIC) dyn = &p;
  }
  if (dyn == nullptr) return 0;  // no dynamic section: a static program
  if (dyn->p_filesz % sizeof(Elf64_Dyn) != 0 || dyn->p_filesz > (1u << 20)) return Fail(path, "odd dynamic section");
  std::vector<Elf64_Dyn> d(dyn->p_filesz / sizeof(Elf64_Dyn));
  if (!ReadAt(f.fd, d.data(), dyn->p_filesz, dyn->p_offset)) return Fail(path, "short dynamic section");

  size_t end = d.size();  // the entry that ends the table (the first DT_NULL)
  uint64_t rela = 0;
  uint64_t relasz = 0;
  bool have_rela = false;
  for (size_t i = 0; i < d.size(); ++i) {
    if (d[i].d_tag == DT_NULL) {
      end = i;
      break;
    }
    if (d[i].d_tag == DT_RELACOUNT) return 0;
    if (d[i].d_tag == DT_RELA) {
      rela = d[i].d_un.d_ptr;
      have_rela = true;
    }
    if (d[i].d_tag == DT_RELASZ) relasz = d[i].d_un.d_val;
  }
  if (end == d.size()) return Fail(path, "dynamic section without its end");
  if (!have_rela || relasz == 0) return 0;
  if (relasz % sizeof(Elf64_Rela) != 0) return Fail(path, "odd relocation table size");

  // The table's place in the file, through the segment that loads it.
  uint64_t rela_off = 0;
  bool mapped = false;
  for (const Elf64_Phdr& p : ph) {
    if (p.p_type == PT_LOAD && rela >= p.p_vaddr && rela - p.p_vaddr + relasz <= p.p_filesz) {
      rela_off = p.p_offset + (rela - p.p_vaddr);
      mapped = true;
      break;
    }
  }
  if (!mapped) return Fail(path, "relocation table outside the loaded segments");

  std::vector<Elf64_Rela> r(relasz / sizeof(Elf64_Rela));
  if (!ReadAt(f.fd, r.data(), relasz, rela_off)) return Fail(path, "short relocation table");
  uint64_t count = 0;
  while (count < r.size() && ELF64_R_TYPE(r[count].r_info) == R_X86_64_RELATIVE) ++count;
  if (count == 0) return 0;

  // The new entry takes the place of the end, and the spare entry after it
  // becomes the end.
  if (end + 1 >= d.size() || d[end + 1].d_tag != DT_NULL) return Fail(path, "no spare entry in the dynamic section");
  Elf64_Dyn entry{};
  entry.d_tag = DT_RELACOUNT;
  entry.d_un.d_val = count;
  const uint64_t at = dyn->p_offset + end * sizeof(Elf64_Dyn);
  if (::pwrite(f.fd, &entry, sizeof entry, static_cast<off_t>(at)) != static_cast<ssize_t>(sizeof entry)) {
    return Fail(path, std::strerror(errno));
  }
  return 0;
}
