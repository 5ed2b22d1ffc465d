/*
 * Turns the output of system commands into a weight budget for local models. ReadHardware drives
 * it: memory is read first, then the accelerator, the load mode and, on macOS, the wired limit,
 * and BudgetFor combines them into a figure and a sentence. Commands go through a Runner and
 * settings through a Getenv, so both sources can be replaced by the caller. The parsers are plain
 * functions of text that answer unusable input with an empty or zero result, which DetectAccel
 * takes as a cue to try its next source.
 */
#include "runner/internal/models/localai/hardware.hpp"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <thread>

#include "platform/base/context.hpp"
#include "platform/base/files.hpp"
#include "platform/base/text.hpp"
#include "platform/base/version.hpp"
#include "platform/proc/proc.hpp"

namespace qvl::localai {
namespace {

using base::Json;

constexpr auto kCommandLimit = std::chrono::seconds(4);
// Bounds both a command's output and the read of /proc/meminfo.
constexpr size_t kMaxOutput = size_t{1} << 20;
constexpr size_t kMaxJSON = size_t{1} << 20;

// Keep these in lower case: IsVirtualDisplay lowers the adapter name and looks for each word
// anywhere in it, so a capital here could not match.
constexpr std::string_view kVirtualWords[] = {"virtio", "vmware",   "qxl",        "cirrus",   "bochs",
                                              "microsoft basic display", "hyper-v", "matrox", "aspeed",
                                              "llvmpipe", "parallels", "virtualbox"};

// Rounds half up to a whole number.
double RoundWhole(double v) { return std::floor(v + 0.5); }

// Rounds to one decimal: times ten, plus a half, cut, divided by ten.
double Round1(double v) { return std::trunc(v * 10 + 0.5) / 10; }

// Infinities and NaN are turned away here, so the size arithmetic and comparisons of the callers
// see finite input only.
std::optional<double> Number(std::string_view s) {
  auto v = base::ParseFloat(base::TrimSpace(s));
  if (!v || !std::isfinite(*v)) return std::nullopt;
  return *v;
}

// The single largest card counts, not the sum: 24 GB and 8 GB give 24. The comparison is strict,
// so the first of equal cards stays. An empty list gives a default Accel with MemoryGb 0, which
// DetectAccel reads as no hit.
Accel BestCard(const std::vector<Accel>& cards) {
  Accel best;
  for (const Accel& c : cards) {
    if (best.Kind.empty() || c.MemoryGb > best.MemoryGb) best = c;
  }
  return best;
}

// Classifies an adapter known only by its name, so MemoryGb stays 0 and BudgetFor takes its capped
// branch. A name with none of the known words falls to the "intel" kind with the "cpu" API.
Accel ByName(const std::string& name, std::string_view source) {
  const std::string lower = base::ToLower(name);
  if (base::Contains(lower, "nvidia")) return {"nvidia", name, 0, "cuda", std::string(source)};
  if (base::Contains(lower, "amd") || base::Contains(lower, "radeon")) {
    return {"amd", name, 0, "rocm", std::string(source)};
  }
  return {"intel", name, 0, "cpu", std::string(source)};
}

}  // namespace

std::string Num(double v) { return base::FormatFloat(v, 'f', -1); }

std::pair<std::string, bool> ExecRunner(const std::string& program, const std::vector<std::string>& args) {
  auto path = proc::LookPath(program);
  if (!path) return {"", false};
  proc::Command cmd;
  cmd.argv.push_back(*path);
  cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
  cmd.timeout = kCommandLimit;
  cmd.max_output = kMaxOutput;
  cmd.fixed_locale = true;
  auto out = proc::Run(Context::Background(), cmd);
  // Whatever a timed-out program printed is dropped, because a cut-off listing could parse as a
  // complete one.
  if (!out || out->timed_out) return {"", false};
  // Output and success travel separately: some callers below parse the text without looking at the
  // flag, others demand both.
  return {std::move(out->out), out->exit_code == 0};
}

std::string RunningPlatform() { return std::string(base::BuildOS()); }

// Expects one "name, MiB" pair per line: "NVIDIA GeForce RTX 4090, 24564" gives 23.99, rounded to
// 24 GB. Lines that do not split into exactly two fields, or whose memory is not a positive whole
// number, are skipped without losing the other cards. Less than 512 MiB rounds to 0, which
// DetectAccel then passes over.
std::vector<Accel> ParseNvidiaSmi(std::string_view text) {
  std::vector<Accel> cards;
  for (const std::string& line : base::Split(text, "\n")) {
    const std::vector<std::string> f = base::Split(line, ",");
    if (f.size() != 2) continue;
    const std::string name = base::TrimSpace(f[0]);
    auto mib = base::ParseInt(base::TrimSpace(f[1]), 10, 64);
    if (!mib || *mib <= 0 || name.empty()) continue;
    cards.push_back({"nvidia", name, RoundWhole(static_cast<double>(*mib) / 1024), "cuda", "nvidia-smi"});
  }
  return cards;
}

// Reads an object keyed by card, whose fields must all be strings. A wrong shape anywhere discards
// the whole list, whereas an unusable memory figure skips only its own card. 17163091968 bytes are
// 15.98 GB, rounded to 16.
std::vector<Accel> ParseRocmSmi(std::string_view text) {
  std::vector<Accel> cards;
  auto doc = base::DecodeFirst(text, kMaxJSON);
  if (!doc || !doc->is_object()) return cards;
  for (const auto& [card, v] : doc->items()) {
    if (!v.is_object()) return {};
    for (const auto& [k, field] : v.items()) {
      if (!field.is_string()) return {};
    }
    auto bytes = Number(v["VRAM Total Memory (B)"].as_string());
    if (!bytes || *bytes <= 0) continue;
    // The name falls back from series to model to the object's own key, so a listed card is not
    // nameless as long as its key is not empty.
    std::string name = v["Card Series"].as_string();
    if (name.empty()) name = v["Card Model"].as_string();
    if (name.empty()) name = card;
    cards.push_back({"amd", name, RoundWhole(*bytes / 1073741824.0), "rocm", "rocm-smi"});
  }
  return cards;
}

std::vector<Accel> ParseWindowsControllers(std::string_view text) {
  const std::string t = base::TrimSpace(text);
  if (t.empty()) return {};
  auto doc = base::DecodeFirst(t, kMaxJSON);
  if (!doc) return {};
  std::vector<Json> items;
  // ConvertTo-Json writes a lone adapter as a bare object and several as an array, so both shapes
  // are brought into one list.
  if (t.front() == '{') {
    if (!doc->is_object()) return {};
    items.push_back(*doc);
  } else {
    if (!doc->is_array()) return {};
    for (const Json& e : doc->as_array()) {
      if (!e.is_object()) return {};
      items.push_back(e);
    }
  }
  std::vector<Accel> out;
  for (const Json& e : items) {
    const std::string name = base::TrimSpace(e["Name"].as_string());
    // Dropping virtual adapters here lets a virtual machine with nothing else end as "CPU only" in
    // DetectAccel.
    if (name.empty() || IsVirtualDisplay(name)) continue;
    const std::string lower = base::ToLower(name);
    // Product words are tested as well, since an adapter name may lack the maker's name. MemoryGb
    // is left at 0 in all three branches.
    if (base::Contains(lower, "nvidia") || base::Contains(lower, "geforce") || base::Contains(lower, "rtx") ||
        base::Contains(lower, "quadro")) {
      out.push_back({"nvidia", name, 0, "cuda", "Win32_VideoController"});
    } else if (base::Contains(lower, "radeon") || base::Contains(lower, "amd")) {
      out.push_back({"amd", name, 0, "rocm", "Win32_VideoController"});
    } else {
      out.push_back({"intel", name, 0, "cpu", "Win32_VideoController"});
    }
  }
  return out;
}

std::string ParseAppleChip(std::string_view text) {
  // system_profiler names its fields in the language of the person's
  // system ("Chip:", "Puce :", "チップ:"), which no environment of ours
  // changes: the chip is the field whose value names an Apple chip, or the
  // one labelled Chip where the value says otherwise.
  std::string named;
  for (const std::string& line : base::Split(text, "\n")) {
    const std::string t = base::TrimSpace(line);
    const size_t colon = t.find(':');
    if (colon == std::string::npos) continue;
    const std::string value = base::TrimSpace(std::string_view(t).substr(colon + 1));
    // An Apple M value ends the search at once, whatever its label; a "Chip:" value is only
    // remembered, the first one staying, in case no such line follows.
    if (base::HasPrefix(value, "Apple M")) return value;
    if (named.empty() && base::HasPrefix(t, "Chip:")) named = value;
  }
  return named;
}

int ParseWiredLimitMb(std::string_view text) {
  constexpr std::string_view kMarker = "iogpu.wired_limit_mb:";
  const size_t at = text.find(kMarker);
  if (at == std::string_view::npos) return 0;
  // Everything after the marker is parsed as one number. The 32-bit limit keeps the cast to int
  // below lossless.
  auto v = base::ParseInt(base::TrimSpace(text.substr(at + kMarker.size())), 10, 32);
  if (!v || *v <= 0) return 0;
  return static_cast<int>(*v);
}

bool IsVirtualDisplay(std::string_view name) {
  const std::string lower = base::ToLower(name);
  return std::any_of(std::begin(kVirtualWords), std::end(kVirtualWords),
                     [&](std::string_view w) { return base::Contains(lower, w); });
}

// Platforms other than darwin and windows take the /proc/meminfo path, which does not use `run`.
// On the other two `run` must be callable, since calling an empty std::function throws;
// ReadHardware puts in the default beforehand.
double ReadRAMGb(std::string_view platform, const Runner& run) {
  double bytes = 0;
  if (platform == "darwin") {
    auto [out, ok] = run("sysctl", {"-n", "hw.memsize"});
    if (!ok) return 0;
    bytes = Number(out).value_or(0);
  } else if (platform == "windows") {
    auto [out, ok] = run("powershell", {"-NoProfile", "-Command", "(Get-CimInstance Win32_ComputerSystem).TotalPhysicalMemory"});
    if (!ok) return 0;
    bytes = Number(out).value_or(0);
  } else {
    auto data = base::ReadFileLimit("/proc/meminfo", kMaxOutput);
    if (!data) return 0;
    for (const std::string& line : base::Split(*data, "\n")) {
      if (!base::HasPrefix(line, "MemTotal:")) continue;
      const std::vector<std::string> f = base::Fields(std::string_view(line).substr(9));
      // The figure is in kB: 32768000 becomes 31.25 GB, which the final rounding makes 31.
      if (!f.empty()) bytes = Number(f[0]).value_or(0) * 1024;
      break;
    }
  }
  if (bytes <= 0) return 0;
  return RoundWhole(bytes / 1073741824.0);
}

Accel DetectAccel(std::string_view platform, const Runner& run, double ram_gb) {
  if (platform == "darwin") {
    auto [out, ok] = run("system_profiler", {"SPHardwareDataType"});
    const std::string chip = ParseAppleChip(out);
    // The chip shares its memory with the system, so all of it is reported as the accelerator's;
    // BudgetFor takes the system's part off later. The exit status is not consulted, because empty
    // output already leads to "CPU only".
    if (base::HasPrefix(chip, "Apple")) return {"apple", chip, ram_gb, "metal", "system_profiler"};
    return {"none", chip.empty() ? "CPU only" : chip, 0, "cpu", "system_profiler"};
  }
  const std::vector<std::string> query = {"--query-gpu=name,memory.total", "--format=csv,noheader,nounits"};
  // The tools that measure memory come before those that only name an adapter, so a measured card
  // wins. A card of 0 GB counts as not found and the search goes on.
  if (auto [out, ok] = run("nvidia-smi", query); ok) {
    Accel best = BestCard(ParseNvidiaSmi(out));
    if (best.MemoryGb > 0) return best;
  }
  if (platform == "linux") {
    // WSL keeps its own nvidia-smi in this directory, which need not be on the search path.
    if (auto [out, ok] = run("/usr/lib/wsl/lib/nvidia-smi", query); ok) {
      Accel best = BestCard(ParseNvidiaSmi(out));
      if (best.MemoryGb > 0) {
        best.Source = "nvidia-smi (WSL)";
        return best;
      }
    }
  }
  if (auto [out, ok] = run("rocm-smi", {"--showproductname", "--showmeminfo", "vram", "--json"}); ok) {
    Accel best = BestCard(ParseRocmSmi(out));
    if (best.MemoryGb > 0) return best;
  }
  if (platform != "windows") {
    // A shell is needed for the pipe, since ExecRunner starts programs directly. The status is
    // grep's, so no matching adapter means not ok and the "CPU only" result.
    auto [out, ok] = run("sh", {"-c", "lspci | grep -iE 'vga|3d controller'"});
    if (ok && !base::TrimSpace(out).empty()) {
      std::string line = base::TrimSpace(base::Split(base::TrimSpace(out), "\n")[0]);
      // Cuts the slot and class: "01:00.0 VGA compatible controller: NVIDIA ..." leaves "NVIDIA
      // ...". The colons in the slot number have no space after them and do not match.
      if (size_t at = line.find(": "); at != std::string::npos) line = base::TrimSpace(line.substr(at + 2));
      if (IsVirtualDisplay(line)) return {"none", "CPU only (virtual display: " + line + ")", 0, "cpu", "lspci"};
      return ByName(line, "lspci");
    }
  } else {
    auto [out, ok] = run("powershell", {"-NoProfile", "-Command",
                                        "Get-CimInstance Win32_VideoController | Select-Object Name,AdapterRAM | "
                                        "ConvertTo-Json -Compress"});
    const std::vector<Accel> list = ParseWindowsControllers(out);
    // An nvidia or amd adapter is preferred over one listed earlier, such as integrated graphics;
    // failing that, the first in the list is taken.
    for (const Accel& a : list) {
      if (a.Kind == "nvidia" || a.Kind == "amd") return a;
    }
    if (!list.empty()) return list.front();
  }
  return {"none", "CPU only", 0, "cpu", "none"};
}

std::string ReadLoad(const Getenv& getenv) {
  const auto v = getenv("QVL_LOAD");
  return v && base::ToLower(base::TrimSpace(*v)) == "max" ? "max" : "balanced";
}

// Chooses between three rules: measured VRAM minus headroom, unified memory minus a reserve, or a
// share of RAM capped at 4 GB. The sentence is built in the same branch as the figure, so a
// changed rule needs its wording changed too.
std::pair<double, std::string> BudgetFor(double ram_gb, const Accel& accel, std::string_view load, int wired_limit_mb) {
  const bool max = load == "max";
  if ((accel.Kind == "nvidia" || accel.Kind == "amd") && accel.MemoryGb > 0) {
    const double headroom = max ? 0.5 : 1.5;
    // 24 GB gives 22.5 balanced and 23.5 at max; a card smaller than the headroom gives 0, not a
    // negative budget.
    const double budget = Round1(std::max(accel.MemoryGb - headroom, 0.0));
    return {budget, Num(accel.MemoryGb) + " GB VRAM (" + accel.Name + ") minus " + Num(headroom) +
                        " GB headroom, load " + std::string(load)};
  }
  if (accel.Kind == "apple") {
    // The reserve is a share of memory with a floor. 16 GB balanced keeps 7.2 back and leaves 8.8,
    // below the default cap of 12. 64 GB at max keeps 9.6 back and leaves 54.4, so the cap of 48
    // decides and the sentence names the cap instead.
    const double reserve = max ? std::max(0.15 * ram_gb, 2.0) : std::max(0.45 * ram_gb, 6.0);
    double cap = 0;
    std::string limit;
    if (wired_limit_mb > 0) {
      cap = wired_limit_mb / 1024.0;
      limit = "iogpu.wired_limit_mb=" + std::to_string(wired_limit_mb);
    } else {
      cap = 0.75 * ram_gb;
      limit = "default Metal limit, about 75 percent of memory";
    }
    double room = ram_gb - reserve;
    std::string reason;
    if (cap < room) {
      room = cap;
      reason = Num(ram_gb) + " GB unified memory, capped by the " + limit + ", load " + std::string(load);
    } else {
      reason = Num(ram_gb) + " GB unified memory minus " + Num(Round1(reserve)) + " GB for the system, load " +
               std::string(load) + " (" + limit + ")";
    }
    return {Round1(std::max(room, 0.0)), reason};
  }
  const double share = max ? 0.6 : 0.4;
  // 8 GB balanced gives 3.2; 16 GB would give 6.4 and is held at 4.
  const double budget = Round1(std::min(share * ram_gb, 4.0));
  // An accelerator arrives here when its memory is unknown, and the "intel" kind does in any case,
  // so the sentence separates that from finding none.
  std::string reason = accel.Kind == "none" ? std::string("CPU only: no accelerator found")
                                            : accel.Name + ": VRAM unknown (" + accel.Source + " cannot measure it)";
  reason += ", so the weights budget is capped at 4 GB, load " + std::string(load);
  return {budget, reason};
}

Hardware ReadHardware(std::string_view platform, const Runner& run_in, const Getenv& getenv_in) {
  const Runner run = run_in ? run_in : Runner(ExecRunner);
  const Getenv getenv = getenv_in ? getenv_in : Getenv([](std::string_view name) { return proc::LookupEnv(name); });
  Hardware h;
  h.Platform = std::string(platform);
  // Memory has to be read before the accelerator, because DetectAccel reports it as an Apple
  // chip's memory.
  h.RAMGb = ReadRAMGb(platform, run);
  h.Accel = DetectAccel(platform, run, h.RAMGb);
  h.Load = ReadLoad(getenv);
  if (platform == "darwin") {
    // Without -n, sysctl prints the name before the value, and that name is the marker
    // ParseWiredLimitMb looks for. A missing setting leaves 0, which BudgetFor takes as the
    // default limit.
    auto [out, ok] = run("sysctl", {"iogpu.wired_limit_mb"});
    h.WiredLimitMb = ParseWiredLimitMb(out);
  }
  std::tie(h.BudgetGb, h.Reason) = BudgetFor(h.RAMGb, h.Accel, h.Load, h.WiredLimitMb);
  // sysconf gives -1 on failure; the fallback may itself be 0 where the count is unknown.
  const long n = sysconf(_SC_NPROCESSORS_ONLN);
  h.CPUCores = n > 0 ? static_cast<int>(n) : static_cast<int>(std::thread::hardware_concurrency());
  return h;
}

Hardware MachineHardware() { return ReadHardware(RunningPlatform()); }

Json ToJSON(const Hardware& h) {
  Json accel{{"kind", h.Accel.Kind}, {"name", h.Accel.Name}};
  // Zero stands for unknown and is left out instead of sent. Appending one by one keeps memoryGb
  // between name and api.
  if (h.Accel.MemoryGb != 0) accel.as_object().emplace_back("memoryGb", h.Accel.MemoryGb);
  accel.as_object().emplace_back("api", h.Accel.API);
  accel.as_object().emplace_back("source", h.Accel.Source);
  Json j{{"platform", h.Platform}, {"cpuCores", h.CPUCores}, {"ramGb", h.RAMGb},  {"accel", std::move(accel)},
         {"load", h.Load},         {"budgetGb", h.BudgetGb}, {"reason", h.Reason}};
  if (h.WiredLimitMb != 0) j.as_object().emplace_back("wiredLimitMb", h.WiredLimitMb);
  return j;
}

}  // namespace qvl::localai
