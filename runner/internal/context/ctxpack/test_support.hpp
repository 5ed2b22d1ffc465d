// A small repository in several languages for the package's tests.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <initializer_list>
#include <string>
#include <utility>

#include "platform/base/files.hpp"
#include "platform/testutil/fixture.hpp"

namespace qvl::ctxpack::testing {

inline void Put(const std::string& root, const std::string& rel, const std::string& text) {
  ASSERT_TRUE(testutil::WriteFixture(base::Join(root, rel), text)) << rel;
}

// Writes each of `files` below `root`: a path and its text.
inline void Put(const std::string& root, std::initializer_list<std::pair<std::string, std::string>> files) {
  for (const auto& [rel, text] : files) Put(root, rel, text);
}

// Sets the file's modification time `ago` seconds into the past, so a
// refresh may trust size and time without reading it.
inline void Age(const std::string& path, int ago) {
  struct timeval now{};
  ::gettimeofday(&now, nullptr);
  struct timeval tv[2] = {{now.tv_sec - ago, 0}, {now.tv_sec - ago, 0}};
  ASSERT_EQ(::utimes(path.c_str(), tv), 0);
}

inline void MakeRepo(const std::string& root) {
  Put(root, "go.mod", "module example.com/m\n");
  Put(root, "cmd/tool/main.go",
      "// Command tool.\npackage main\n\nimport (\n\t\"fmt\"\n\tst \"example.com/m/internal/store\"\n)\n\nfunc main() {\n"
      "\tfmt.Println(st.Get())\n}\n");
  Put(root, "internal/store/pool.go", "package store\n\n// Get gives one.\nfunc Get() int {\n\treturn 1\n}\n");
  Put(root, "web/package.json", R"({"name":"web"})");
  Put(root, "web/api/client.ts", "import { retry } from '../util'\n\nexport class Client {\n  fetch() {}\n}\n");
  Put(root, "web/util.ts", "export function retry() {}\n");
  Put(root, "tools/gen.py", "from tools.helpers import x\nimport os\n\ndef main():\n    pass\n");
  Put(root, "tools/helpers.py", "x = 1\n");
  Put(root, "native/lib.cpp", "int add(int a, int b) {\n  return a + b;\n}\n");
  Put(root, "README.md", "# not source\n");
  Put(root, "node_modules/dep/index.js", "module.exports = 1\n");
  Put(root, "out/gen.go", "package out\n");
  Put(root, "build.go", "package m\n");
}

// Ages every file MakeRepo writes.
inline void AgeAll(const std::string& root) {
  for (const char* f : {"go.mod", "cmd/tool/main.go", "internal/store/pool.go", "web/package.json",
                        "web/api/client.ts", "web/util.ts", "tools/gen.py", "tools/helpers.py", "native/lib.cpp",
                        "README.md", "node_modules/dep/index.js", "out/gen.go", "build.go"})
    Age(base::Join(root, f), 10);
}

}  // namespace qvl::ctxpack::testing
