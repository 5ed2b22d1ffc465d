/*
 * Runs the ELF reader over small corpus files with known contents and over the test program
 * itself. The corpus files pin down exact answers, whole and cut short, since a damaged image has
 * to give an empty result. The running program adds an address taken from a live process and a
 * library list compared with the one readelf prints.
 */
#include "platform/sys/symbols.hpp"

#include <dlfcn.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "platform/base/files.hpp"
#include "platform/base/test_paths.hpp"
#include "platform/base/text.hpp"
#include "platform/proc/proc.hpp"
#include "platform/testutil/corpus.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace qvl::sys::symbols {
namespace {

std::string Corpus() { return base::BuiltPath("QVL_SOURCE_DIR") + "/fuzz/corpus/elf_symbols"; }

TEST(Symbols, ParseReadsTheFunctionsOfAnObjectFile) {
  auto image = base::ReadFile(Corpus() + "/small_object");
  ASSERT_TRUE(image);
  const Table t = Parse(*image);
  ASSERT_FALSE(t.funcs.empty());
  // Parse sorts by address, so the last entry is the function at the highest address, whatever its
  // place in the symbol table.
  EXPECT_EQ(t.funcs.back().name, "visible");
  EXPECT_FALSE(t.absolute);
  // Cut short, the same file has no table, and nothing is read past its end.
  EXPECT_TRUE(Parse(image->substr(0, 200)).funcs.empty());
  EXPECT_TRUE(Parse("\x7f" "ELF").funcs.empty());
  EXPECT_TRUE(Parse("").funcs.empty());
}

// Kept out of line so that it has an address and a symbol of its own to look up.
[[gnu::noinline]] int LocalOnly(int x) { return x * 7 + 1; }

TEST(Symbols, FunctionAtNamesAFunctionWithInternalLinkage) {
  Dl_info info{};
  auto* fn = reinterpret_cast<void*>(&LocalOnly);
  ASSERT_NE(::dladdr(fn, &info), 0);
  const auto pc = reinterpret_cast<uintptr_t>(fn);
  // Both forms are passed because FunctionAt chooses by file type: pc for a fixed-address
  // executable, the offset otherwise.
  const uintptr_t offset = pc - reinterpret_cast<uintptr_t>(info.dli_fbase);
  const std::string name = FunctionAt("/proc/self/exe", offset, pc);
  EXPECT_NE(name.find("LocalOnly"), std::string::npos) << name;
  EXPECT_EQ(FunctionAt("/nonexistent/object", offset, pc), "");
  EXPECT_EQ(LocalOnly(1), 8);
}

TEST(Symbols, NeededLibrariesOfASharedObject) {
  // A small shared object linked against libm and libc, in that order.
  auto image = base::ReadFile(Corpus() + "/small_shared");
  ASSERT_TRUE(image);
  EXPECT_EQ(NeededLibraries(*image), (std::vector<std::string>{"libm.so.6", "libc.so.6"}));
  // An object file has no dynamic section; a cut one is nothing.
  auto object = base::ReadFile(Corpus() + "/small_object");
  ASSERT_TRUE(object);
  EXPECT_TRUE(NeededLibraries(*object).empty());
  // 64 bytes is exactly one Elf64_Ehdr: that cut passes the size check and is refused only because
  // the section table no longer fits.
  for (size_t cut : {size_t{0}, size_t{4}, size_t{64}, image->size() / 2, image->size() - 1}) {
    EXPECT_TRUE(NeededLibraries(image->substr(0, cut)).empty()) << cut;
  }
}

TEST(Symbols, NeededLibrariesOfThisProgramAreWhatReadelfSays) {
  // By its own path: "/proc/self/exe" would name readelf to readelf.
  char self[4096] = {};
  // readlink writes no NUL; the spare zero byte at the end terminates the path.
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  auto image = base::ReadFile(self);
  ASSERT_TRUE(image);
  const std::vector<std::string> ours = NeededLibraries(*image);
  EXPECT_NE(std::find(ours.begin(), ours.end(), "libc.so.6"), ours.end());
  auto out = proc::Run(Context::Background(), proc::Command{.argv = {"readelf", "-d", self}});
  if (!out || out->exit_code != 0) GTEST_SKIP() << "no readelf here";
  std::vector<std::string> theirs;
  for (const std::string& line : base::Split(out->out, "\n")) {
    if (line.find("(NEEDED)") == std::string::npos) continue;
    const size_t open = line.find('['), close = line.rfind(']');
    if (open != std::string::npos && close > open) theirs.push_back(line.substr(open + 1, close - open - 1));
  }
  EXPECT_EQ(ours, theirs);
}

TEST(Symbols, CorpusReplays) { testutil::ExpectCorpusReplays("/fuzz/corpus/elf_symbols", LLVMFuzzerTestOneInput); }

}  // namespace
}  // namespace qvl::sys::symbols
