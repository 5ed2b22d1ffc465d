#include "platform/sys/symbols.hpp"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include "platform/base/files.hpp"
#include "platform/base/fuzz_corpus.hpp"
#include "platform/base/test_paths.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace qvl::sys::symbols {
namespace {

std::string Corpus() { return base::BuiltPath("QVL_SOURCE_DIR") + "/fuzz/corpus/elf_symbols"; }

TEST(Symbols, ParseReadsTheFunctionsOfAnObjectFile) {
  auto image = base::ReadFile(Corpus() + "/small_object");
  ASSERT_TRUE(image);
  const Table t = Parse(*image);
  ASSERT_FALSE(t.funcs.empty());
  EXPECT_EQ(t.funcs.back().name, "visible");
  EXPECT_FALSE(t.absolute);
  // Cut short, the same file has no table, and nothing is read past its end.
  EXPECT_TRUE(Parse(image->substr(0, 200)).funcs.empty());
  EXPECT_TRUE(Parse("\x7f" "ELF").funcs.empty());
  EXPECT_TRUE(Parse("").funcs.empty());
}

[[gnu::noinline]] int LocalOnly(int x) { return x * 7 + 1; }

TEST(Symbols, FunctionAtNamesAFunctionWithInternalLinkage) {
  Dl_info info{};
  auto* fn = reinterpret_cast<void*>(&LocalOnly);
  ASSERT_NE(::dladdr(fn, &info), 0);
  const auto pc = reinterpret_cast<uintptr_t>(fn);
  const uintptr_t offset = pc - reinterpret_cast<uintptr_t>(info.dli_fbase);
  const std::string name = FunctionAt("/proc/self/exe", offset, pc);
  EXPECT_NE(name.find("LocalOnly"), std::string::npos) << name;
  EXPECT_EQ(FunctionAt("/nonexistent/object", offset, pc), "");
  EXPECT_EQ(LocalOnly(1), 8);
}

TEST(Symbols, CorpusReplays) {
  auto n = base::ReplayCorpus(Corpus(), LLVMFuzzerTestOneInput);
  ASSERT_TRUE(n) << n.error().Message();
  EXPECT_GT(*n, 0);
}

}  // namespace
}  // namespace qvl::sys::symbols
