/*
 * Checks the lookups by path and by extension and the full language list against fixed
 * expectations.
 */
#include "runner/internal/codemap/langs/langs.hpp"

#include <gtest/gtest.h>

#include <initializer_list>
#include <utility>

namespace qvl::langs {
namespace {

TEST(Langs, ForPath) {
  // The dots in "pkg.v2/README" and "dir.go/" belong to directories and must not count, while
  // "types/index.d.ts" goes by its last dot.
  struct Case {
    const char* path;
    const char* want;
  } cases[] = {
      {"web/App.TSX", "ts"}, {"types/index.d.ts", "ts"}, {"Makefile", ""}, {"pkg.v2/README", ""},
      {".bashrc", ""},       {"run.sh", "shell"},       {"a.tar.gz", ""},  {"main.GO", "go"},
      {"x/y.hpp", "cpp"},    {"lib.h", "c"},            {"dir.go/", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ForPath(c.path), c.want) << c.path;
}

TEST(Langs, ForExt) {
  // "." is empty once its dot is dropped, and "verylongext" exceeds the eight characters ForExt
  // accepts.
  for (const auto& [ext, want] : std::initializer_list<std::pair<const char*, const char*>>{
           {".PY", "python"}, {"py", "python"}, {"", ""}, {".", ""}, {"verylongext", ""}}) {
    EXPECT_EQ(ForExt(ext), want) << ext;
  }
}

TEST(Langs, AllIsSortedAndComplete) {
  // Compares the exact list, so a language new to the table has to be added here too.
  EXPECT_EQ(All(), (std::vector<std::string>{"c", "cpp", "csharp", "dart", "elixir", "go", "java", "kotlin",
                                             "lua", "php", "python", "ruby", "rust", "scala", "shell", "swift",
                                             "ts"}));
}

}  // namespace
}  // namespace qvl::langs
