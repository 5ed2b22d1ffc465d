// Stand-ins for the outside programs a world runs (docker, package
// managers): small shell scripts in a folder put first on PATH, each
// recording its arguments, its folder and the variables the tests ask
// about, one line per call, and answering with what the test set up.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "platform/base/files.hpp"
#include "platform/base/text.hpp"
#include "platform/proc/proc.hpp"
#include "platform/testutil/testutil.hpp"

namespace qvl::worlds::testing {

class FakeTools {
 public:
  FakeTools() : env_("PATH", dir_.path() + ":" + proc::Getenv("PATH")) {}

  // Installs `name`: each call appends "<args> | cwd=<folder> | <VAR>=<value>..."
  // to its log, prints the file `<name>.out` when there is one, sleeps while
  // `<name>.slow` exists (the first call that sees it removes it), and
  // exits with the number in `<name>.code` (0 without one).
  void Add(std::string_view name, const std::vector<std::string>& vars = {}) {
    const std::string base = dir_.sub(name);
    std::string script = "#!/bin/sh\n";
    script += "line=\"$* | cwd=$(pwd)\"\n";
    for (const auto& v : vars) script += "line=\"$line | " + v + "=${" + v + "}\"\n";
    script += "printf '%s\\n' \"$line\" >> '" + base + ".log'\n";
    script += "if [ -f '" + base + ".slow' ]; then rm -f '" + base + ".slow'; sleep 30; fi\n";
    script += "if [ -f '" + base + ".out' ]; then cat '" + base + ".out'; fi\n";
    script += "if [ -f '" + base + ".code' ]; then exit $(cat '" + base + ".code'); fi\n";
    script += "exit 0\n";
    EXPECT_TRUE(base::WriteFileAtomic(base, script, 0755));
  }
  // What the next calls of `name` print and how they exit.
  void Answer(std::string_view name, std::string_view out, int code) {
    EXPECT_TRUE(base::WriteFileAtomic(dir_.sub(std::string(name) + ".out"), out, 0644));
    EXPECT_TRUE(base::WriteFileAtomic(dir_.sub(std::string(name) + ".code"), std::to_string(code), 0644));
  }
  // Makes the next call of `name` hang for 30 s.
  void Slow(std::string_view name) {
    EXPECT_TRUE(base::WriteFileAtomic(dir_.sub(std::string(name) + ".slow"), "", 0644));
  }
  // The recorded calls of `name`, one per line.
  [[nodiscard]] std::vector<std::string> Calls(std::string_view name) const {
    auto data = base::ReadFile(dir_.sub(std::string(name) + ".log"));
    if (!data) return {};
    std::vector<std::string> lines = base::Split(base::TrimSpace(*data), "\n");
    if (lines.size() == 1 && lines[0].empty()) return {};
    return lines;
  }
  [[nodiscard]] const std::string& dir() const { return dir_.path(); }

 private:
  testutil::TempDir dir_{"worlds-tools-"};
  testutil::ScopedEnv env_;
};

}  // namespace qvl::worlds::testing
