/*
 * Pins down the line rules of ScanImports for each language and the order in which FileEdges tries
 * its targets. The scans run on short literal texts, and the edge test on records built in memory,
 * so no source files are needed. Expected lists are compared in order, which makes the order of
 * results part of what is checked.
 */
#include <gtest/gtest.h>

#include "runner/internal/context/ctxpack/index.hpp"

namespace qvl::ctxpack::internal {
namespace {

using V = std::vector<std::string>;

TEST(ScanImports, Go) {
  // "late" is missing because the func line after the block ends the scan.
  EXPECT_EQ(ScanImports("go", "// Package x does.\npackage x\n\nimport (\n\tst \"example.com/m/store\"\n\n\t_ "
                              "\"embed\"\n)\n\nfunc f() {}\nimport \"late\"\n"),
            (V{"example.com/m/store", "embed"}));
  EXPECT_EQ(ScanImports("go", "package x\nimport ( // c\n\t\"fmt\"\n)\n"), V{});
  EXPECT_EQ(ScanImports("go", "package x\nimport \"fmt\"\nimport \"os\"\n"), (V{"fmt", "os"}));
}

TEST(ScanImports, Script) {
  // './d' is missing: its line has no " from ", does not begin with "import " and has no
  // "require(".
  EXPECT_EQ(ScanImports("ts", "import { a } from './a'\nexport * from \"./b\"\nimport './side.css'\nconst c = "
                              "require('./c')\nconst d = await import('./d')\n"),
            (V{"./a", "./b", "./side.css", "./c"}));
}

TEST(ScanImports, Python) {
  EXPECT_EQ(ScanImports("python", "from a.b import c\nimport os, sys\nfrom . import x\nfrom nowhere\nimport json as j\n"),
            (V{"a.b", "os", ".", "json"}));
  EXPECT_EQ(ScanImports("java", "import java.util.List;\n"), V{});
}

TEST(ScanImports, KeepsAtMost64) {
  std::string text;
  for (int i = 0; i < 70; ++i) text += "import m" + std::to_string(i) + "\n";
  auto got = ScanImports("python", text);
  ASSERT_EQ(got.size(), 64u);
  // Of m0 to m69 the first 64 stay, so the last is m63.
  EXPECT_EQ(got.back(), "m63");
}

FileRec F(std::string path, std::string lang, V imports) {
  FileRec f;
  f.Path = std::move(path);
  f.Lang = std::move(lang);
  f.Imports = std::move(imports);
  return f;
}

TEST(FileEdges, ResolvesScriptAndPython) {
  std::vector<FileRec> files = {
      F("a.py", "python", {"pkg.mod", "pkg", ".", "a"}),
      F("lib/index.ts", "ts", {}),
      F("main.ts", "ts", {"./util", "./lib", "./only", "../x", "./util"}),
      F("only/x.ts", "ts", {}),
      F("pkg/mod.py", "python", {}),
      F("util.ts", "ts", {}),
      F("util.tsx", "ts", {}),
  };
  // The root is never read here: go.mod is looked for only when a Go file has imports.
  auto edges = FileEdges("/nonexistent", files);
  std::vector<std::string> got;
  for (const auto& e : edges) got.push_back(e.From + " -> " + e.To);
  // No edge comes from "." (relative), "a" (the file itself), "../x" (outside the root) or the
  // second "./util" (a repeat).
  EXPECT_EQ(got, (V{"file:a.py -> file:pkg/mod.py", "file:a.py -> dir:pkg", "file:main.ts -> file:util.ts",
                    "file:main.ts -> file:lib/index.ts", "file:main.ts -> dir:only"}));
}

}  // namespace
}  // namespace qvl::ctxpack::internal
