// A stand-in for the keychain program, for the tests of the key store and
// of the runner that uses it.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "platform/base/files.hpp"

namespace qvl::bought {

// Writes, at `program`, a keychain program that keeps its items as files in
// `state` (made when missing), named by their service: `-i` reads its
// command line from standard input and stores the key under the service;
// find and delete read and remove it, and answer `missing` with exit
// status 44 for an item it does not hold, as the real one does in the
// language of the person's system. Each call is logged with its arguments in
// `state`/calls, each line read on standard input in `state`/stdin. Returns
// `program`.
inline std::string FakeSecurity(const std::string& program, const std::string& state,
                                std::string_view missing = "The specified item could not be found in the keychain.") {
  EXPECT_TRUE(base::MkdirAll(state, 0700));
  const std::string script =
      "#!/bin/sh\n"
      "d='" + state + "'\n"
      "echo \"$*\" >> \"$d/calls\"\n"
      "item() { echo \"$d/item.$(echo \"$1\" | tr '/ ' '__')\"; }\n"
      "case \"$1\" in\n"
      "  -i) read -r line; echo \"$line\" >> \"$d/stdin\"; set -- $line; echo \"$8\" > \"$(item \"$4\")\" ;;\n"
      "  find-generic-password) f=\"$(item \"$3\")\"\n"
      "    if [ -f \"$f\" ]; then cat \"$f\"; else echo '" + std::string(missing) + "' >&2; exit 44; fi ;;\n"
      "  delete-generic-password) rm \"$(item \"$3\")\" 2>/dev/null || { echo '" + std::string(missing) +
      "' >&2; exit 44; } ;;\n"
      "esac\n";
  EXPECT_TRUE(base::WriteFileAtomic(program, script, 0755));
  return program;
}

}  // namespace qvl::bought
