// The post-link step that writes a position-independent program's count of
// leading relative relocations (DT_RELACOUNT) into a spare entry of its
// dynamic section. A wrong count makes the loader treat a symbol's
// relocation as a relative one (or leave relative ones to its slow path),
// and a missing end of the table makes it read past the section: the
// checks here read the result back from the file, and start it.
#include <elf.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "platform/base/context.hpp"
#include "platform/base/files.hpp"
#include "platform/base/test_paths.hpp"
#include "platform/proc/proc.hpp"
#include "platform/testutil/testutil.hpp"
#include "tests/e2e_support.hpp"

namespace qvl {
namespace {

// What the file's dynamic section and relocation table hold, read through
// its program headers as the loader reads them.
struct Dynamic {
  std::vector<Elf64_Dyn> entries;  // up to and with the first DT_NULL
  size_t spare = 0;                // DT_NULL entries after it
  std::vector<Elf64_Rela> rela;
};

template <typename T>
T At(const std::string& image, uint64_t off) {
  T v{};
  if (off + sizeof(T) <= image.size()) std::memcpy(&v, image.data() + off, sizeof(T));
  return v;
}

Dynamic Read(const std::string& image) {
  Dynamic out;
  const auto eh = At<Elf64_Ehdr>(image, 0);
  std::vector<Elf64_Phdr> ph;
  for (int i = 0; i < eh.e_phnum; ++i) ph.push_back(At<Elf64_Phdr>(image, eh.e_phoff + i * sizeof(Elf64_Phdr)));
  uint64_t rela = 0;
  uint64_t relasz = 0;
  for (const Elf64_Phdr& p : ph) {
    if (p.p_type != PT_DYNAMIC) continue;
    bool ended = false;
    for (uint64_t o = p.p_offset; o + sizeof(Elf64_Dyn) <= p.p_offset + p.p_filesz; o += sizeof(Elf64_Dyn)) {
      const auto d = At<Elf64_Dyn>(image, o);
      if (ended) {
        if (d.d_tag == DT_NULL) ++out.spare;
        continue;
      }
      out.entries.push_back(d);
      if (d.d_tag == DT_NULL) ended = true;
      if (d.d_tag == DT_RELA) rela = d.d_un.d_ptr;
      if (d.d_tag == DT_RELASZ) relasz = d.d_un.d_val;
    }
  }
  for (const Elf64_Phdr& p : ph) {
    if (p.p_type != PT_LOAD || rela < p.p_vaddr || rela - p.p_vaddr >= p.p_filesz) continue;
    const uint64_t off = p.p_offset + (rela - p.p_vaddr);
    for (uint64_t i = 0; i < relasz / sizeof(Elf64_Rela); ++i) {
      out.rela.push_back(At<Elf64_Rela>(image, off + i * sizeof(Elf64_Rela)));
    }
  }
  return out;
}

int Count(const Dynamic& d, int64_t tag) {
  int n = 0;
  for (const Elf64_Dyn& e : d.entries) n += e.d_tag == tag ? 1 : 0;
  return n;
}

uint64_t Value(const Dynamic& d, int64_t tag) {
  for (const Elf64_Dyn& e : d.entries) {
    if (e.d_tag == tag) return e.d_un.d_val;
  }
  return 0;
}

proc::Output RunTool(const std::string& program) {
  proc::Command cmd;
  cmd.argv = {base::BuiltPath("QVL_RELACOUNT"), program};
  cmd.timeout = std::chrono::seconds(60);
  return e2e::RunOrFail(cmd);
}

// A copy of this test program (position-independent, linked as the
// programs are) is the subject.
TEST(Relacount, CountsTheLeadingRelativeRelocationsAndTheCopyStillStarts) {
  testutil::TempDir dir("relacount-");
  const std::string copy = dir.sub("subject");
  auto self = base::ReadFile("/proc/self/exe");
  ASSERT_TRUE(self) << self.error().Message();
  const Dynamic before = Read(*self);
  ASSERT_FALSE(before.rela.empty()) << "the test program has no dynamic relocations to count";
  ASSERT_EQ(ELF64_R_TYPE(before.rela[0].r_info), static_cast<uint64_t>(R_X86_64_RELATIVE));
  if (Count(before, DT_RELACOUNT) != 0) GTEST_SKIP() << "the linker already wrote the count";
  ASSERT_TRUE(base::WriteFileAtomic(copy, *self, 0755));

  const proc::Output out = RunTool(copy);
  ASSERT_EQ(out.exit_code, 0) << out.err;
  auto image = base::ReadFile(copy);
  ASSERT_TRUE(image);
  const Dynamic after = Read(*image);

  ASSERT_EQ(Count(after, DT_RELACOUNT), 1);
  const uint64_t n = Value(after, DT_RELACOUNT);
  ASSERT_GT(n, 0u);
  ASSERT_LE(n, after.rela.size());
  for (uint64_t i = 0; i < n; ++i) {
    ASSERT_EQ(ELF64_R_TYPE(after.rela[i].r_info), static_cast<uint64_t>(R_X86_64_RELATIVE)) << "entry " << i;
  }
  if (n < after.rela.size()) EXPECT_NE(ELF64_R_TYPE(after.rela[n].r_info), static_cast<uint64_t>(R_X86_64_RELATIVE));
  // Only the new entry is added, and the table still ends before the
  // section does.
  EXPECT_EQ(after.entries.size(), before.entries.size() + 1);
  EXPECT_EQ(after.entries.back().d_tag, DT_NULL);
  EXPECT_EQ(after.spare + 1, before.spare);

  // The loader takes the count: the copy starts and answers.
  proc::Command list;
  list.argv = {copy, "--gtest_list_tests", "--gtest_filter=Relacount.*"};
  list.timeout = std::chrono::seconds(60);
  auto listed = proc::Run(Context::Background(), list);
  ASSERT_TRUE(listed) << listed.error().Message();
  EXPECT_EQ(listed->exit_code, 0) << listed->err;
  EXPECT_NE(listed->out.find("CountsTheLeadingRelativeRelocations"), std::string::npos) << listed->out;

  // A second pass finds the count there and writes nothing.
  const proc::Output again = RunTool(copy);
  EXPECT_EQ(again.exit_code, 0) << again.err;
  auto image2 = base::ReadFile(copy);
  ASSERT_TRUE(image2);
  EXPECT_TRUE(*image2 == *image);
}

TEST(Relacount, RefusesWhatIsNotAProgramAndAFullDynamicSection) {
  testutil::TempDir dir("relacount-");
  const std::string text = dir.sub("text");
  ASSERT_TRUE(base::WriteFileAtomic(text, "#!/bin/sh\necho hi\n", 0755));
  proc::Output out = RunTool(text);
  EXPECT_EQ(out.exit_code, 1);
  EXPECT_NE(out.err.find("not a 64-bit"), std::string::npos) << out.err;
  auto unchanged = base::ReadFile(text);
  ASSERT_TRUE(unchanged);
  EXPECT_EQ(*unchanged, "#!/bin/sh\necho hi\n");

  // The same program with every spare entry taken: no room to write the
  // count without losing the table's end.
  auto self = base::ReadFile("/proc/self/exe");
  ASSERT_TRUE(self);
  std::string image = *self;
  const Dynamic d = Read(image);
  if (Count(d, DT_RELACOUNT) != 0) GTEST_SKIP() << "the linker already wrote the count";
  ASSERT_GT(d.spare, 0u);
  const auto eh = At<Elf64_Ehdr>(image, 0);
  for (int i = 0; i < eh.e_phnum; ++i) {
    const auto p = At<Elf64_Phdr>(image, eh.e_phoff + i * sizeof(Elf64_Phdr));
    if (p.p_type != PT_DYNAMIC) continue;
    // Every entry after the end becomes a harmless one of no meaning to
    // the loader (DT_DEBUG), so the end is the section's last entry.
    for (uint64_t k = 0; k < d.spare; ++k) {
      Elf64_Dyn filler{};
      filler.d_tag = DT_DEBUG;
      const uint64_t at = p.p_offset + (d.entries.size() - 1 + k) * sizeof(Elf64_Dyn);
      std::memcpy(image.data() + at, &filler, sizeof filler);
    }
    Elf64_Dyn end{};
    std::memcpy(image.data() + p.p_offset + (d.entries.size() - 1 + d.spare) * sizeof(Elf64_Dyn), &end, sizeof end);
  }
  const std::string full = dir.sub("full");
  ASSERT_TRUE(base::WriteFileAtomic(full, image, 0755));
  out = RunTool(full);
  EXPECT_EQ(out.exit_code, 1);
  EXPECT_NE(out.err.find("no spare entry"), std::string::npos) << out.err;
  auto kept = base::ReadFile(full);
  ASSERT_TRUE(kept);
  EXPECT_TRUE(*kept == image);
}

}  // namespace
}  // namespace qvl
