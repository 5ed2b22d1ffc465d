// What this machine can carry of local model weights: its memory, its
// accelerator, the load mode the person chose, and the weight budget that
// follows from them, with a sentence that says how it was reached.
//
//   qvl::localai::Hardware hw = qvl::localai::ReadHardware("linux");
//   // hw.BudgetGb == 4, hw.Reason == "CPU only: no accelerator found, so ..."
//
// Nothing here fails: a program that is missing, fails or hangs (each
// command is killed after 4 s) is no fact, and the next source is tried.
// A full read runs a few commands one after another, so callers read once.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/json.hpp"

namespace qvl::localai {

// The accelerator of the machine.
struct Accel {
  std::string Kind;     // "nvidia", "amd", "apple", "intel" or "none"
  std::string Name;     // the adapter or chip, or a "CPU only" text
  double MemoryGb = 0;  // whole GB; 0 when it cannot be measured
  std::string API;      // "cuda", "rocm", "metal" or "cpu"
  std::string Source;   // the reading that found it ("nvidia-smi", "lspci", ...)
};

// This machine as the local models see it.
struct Hardware {
  std::string Platform;  // as passed to ReadHardware
  int CPUCores = 0;
  double RAMGb = 0;
  localai::Accel Accel;
  std::string Load;  // "balanced" or "max"
  double BudgetGb = 0;
  std::string Reason;
  int WiredLimitMb = 0;  // macOS only; 0 when absent
};

// Runs a program with its arguments and gives its standard output and
// whether it exited with status 0.
using Runner = std::function<std::pair<std::string, bool>(const std::string& program,
                                                          const std::vector<std::string>& args)>;
// Reads a setting (an environment variable); none when unset.
using Getenv = std::function<std::optional<std::string>(std::string_view name)>;

// The default runner: the program looked up on the search path (not found:
// nothing runs, empty and not ok), run without a shell, standard output
// only, killed after 4 s (empty and not ok); ok only for exit status 0, and
// a failing program still hands back what it printed.
[[nodiscard]] std::pair<std::string, bool> ExecRunner(const std::string& program, const std::vector<std::string>& args);

// The name of the platform this program runs on: "darwin", "linux" or
// "windows".
[[nodiscard]] std::string RunningPlatform();

// The hardware of this machine. Null `run` and `getenv` mean ExecRunner and
// the process environment.
[[nodiscard]] Hardware ReadHardware(std::string_view platform, const Runner& run = nullptr,
                                    const Getenv& getenv = nullptr);

// ReadHardware of the running platform with the defaults.
[[nodiscard]] Hardware MachineHardware();

// Memory in whole GB (half rounded up); 0 when it cannot be read.
[[nodiscard]] double ReadRAMGb(std::string_view platform, const Runner& run);

// The accelerator, first hit wins; CPU only in the end.
[[nodiscard]] Accel DetectAccel(std::string_view platform, const Runner& run, double ram_gb);

// "max" when QVL_LOAD, trimmed, is max in any case; else "balanced".
[[nodiscard]] std::string ReadLoad(const Getenv& getenv);

// The weight budget in GB and the sentence that explains it.
[[nodiscard]] std::pair<double, std::string> BudgetFor(double ram_gb, const Accel& accel, std::string_view load,
                                                       int wired_limit_mb);

// Parsers of one command's output each.
[[nodiscard]] std::vector<Accel> ParseNvidiaSmi(std::string_view text);
[[nodiscard]] std::vector<Accel> ParseRocmSmi(std::string_view text);
[[nodiscard]] std::vector<Accel> ParseWindowsControllers(std::string_view text);
[[nodiscard]] std::string ParseAppleChip(std::string_view text);
[[nodiscard]] int ParseWiredLimitMb(std::string_view text);
// True for the names of virtual display adapters (virtio, vmware, ...).
[[nodiscard]] bool IsVirtualDisplay(std::string_view name);

// The JSON of a Hardware record, keys in the wire order.
[[nodiscard]] base::Json ToJSON(const Hardware& h);

// A number in its shortest decimal form without exponent: 24, 16.2, 0.5.
[[nodiscard]] std::string Num(double v);

}  // namespace qvl::localai
