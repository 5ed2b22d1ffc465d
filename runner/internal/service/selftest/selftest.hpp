// The self-test: a handful of facts about this machine and a short CPU
// benchmark. The relay's hello carries them (measured once per process);
// `qvl-runner selftest` prints them for a person.
//
//   selftest::Facts f = selftest::Cached(ctx);         // the hello's `facts`
//   for (const auto& line : selftest::Lines(selftest::Run(ctx))) std::puts(line.c_str());
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/base/context.hpp"
#include "platform/base/json.hpp"

namespace qvl::selftest {

// The benchmark's rounds of FNV-1a.
inline constexpr int64_t kBenchRounds = 20000000;

struct Facts {
  int Cpus = 0;
  int64_t MemTotalKb = 0;
  int64_t DiskFreeKb = 0;  // of the volume holding the install folder
  bool Docker = false;     // a container engine socket is known
  int64_t BenchMs = 0;     // at least 1
  int64_t At = 0;          // Unix milliseconds
};
// The JSON of the facts, keys in the wire order.
[[nodiscard]] base::Json ToJSON(const Facts& f);

// Milliseconds that twenty million rounds of FNV-1a take here; at least 1.
[[nodiscard]] int64_t Bench();
// The facts measured now.
[[nodiscard]] Facts Run(const Context& ctx);
// The facts measured on the first call and kept for the life of the
// process; concurrent first callers wait for the one measurement.
[[nodiscard]] Facts Cached(const Context& ctx);
// Five lines for a person.
[[nodiscard]] std::vector<std::string> Lines(const Facts& f);

// The folder of the runner's own executable; the working folder when the
// system names none; "." when that fails too.
[[nodiscard]] std::string installDir();
// Available KiB of the file system that holds `path`; 0 when unknown.
[[nodiscard]] int64_t diskFreeKb(const std::string& path);

}  // namespace qvl::selftest
