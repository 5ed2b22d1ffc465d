/*
 * Measures a few facts of the machine, times a fixed hashing loop, and turns the result into JSON
 * or lines of text. Run takes the measurements one after another; Cached wraps it so that a
 * process measures once and hands out copies. Disk space that cannot be read becomes 0, which the
 * text shows as unknown.
 */
#include "runner/internal/service/selftest/selftest.hpp"

#include <sys/statvfs.h>

#include <chrono>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "platform/base/files.hpp"
#include "platform/base/json_fields.hpp"
#include "platform/base/time.hpp"
#include "runner/internal/core/handover/exe.hpp"
#include "runner/internal/service/docker/socket.hpp"
#include "runner/internal/service/stats/machine.hpp"

namespace qvl::selftest {

namespace {

// Where the benchmark's hash goes, so the loop is not optimised away.
volatile uint64_t g_bench_sink = 0;

// Divides by 1024 twice and rounds to a whole number: 16777216 gives "16 GB", while a small amount
// such as 1024 gives "0 GB", not "unknown".
std::string gigabytes(int64_t kb) {
  if (kb <= 0) return "unknown";
  return fmt::format("{:.0f} GB", static_cast<double>(kb) / 1024 / 1024);
}

}  // namespace

// A new field of Facts reaches the JSON only once it is listed here.
constexpr auto kFactsFields = base::JsonFields(
    base::Key("cpus", &Facts::Cpus), base::Key("memTotalKb", &Facts::MemTotalKb),
    base::Key("diskFreeKb", &Facts::DiskFreeKb), base::Key("docker", &Facts::Docker),
    base::Key("benchMs", &Facts::BenchMs), base::Key("at", &Facts::At));
base::Json ToJSON(const Facts& f) { return base::EncodeFields(f, kFactsFields); }

int64_t Bench() {
  const auto start = std::chrono::steady_clock::now();
  uint64_t h = 14695981039346656037ULL;
  for (int64_t i = 0; i < kBenchRounds; ++i) {
    // Each round starts from the hash of the one before, so the rounds form one dependent chain.
    h ^= static_cast<uint64_t>(i) & 0xff;
    h *= 1099511628211ULL;
  }
  g_bench_sink = h;
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  return ms > 0 ? ms : 1;
}

std::string installDir() {
  // The path this image was started from, made absolute at the start; the
  // running image's path otherwise.
  std::string exe = handover::StartedFrom();
  if (exe.empty() || !base::IsAbs(exe)) exe = handover::CurrentExe();
  if (!exe.empty() && base::IsAbs(exe)) return base::Dir(exe);
  if (auto cwd = base::Abs(".")) return *cwd;
  return ".";
}

int64_t diskFreeKb(const std::string& path) {
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) return 0;
  // f_bavail counts blocks of f_frsize that an unprivileged process may use; f_bsize steps in when
  // that size is 0. Multiplying before dividing keeps small blocks from vanishing: 3 blocks of 512
  // bytes give 1 KiB.
  const auto block = static_cast<int64_t>(st.f_frsize ? st.f_frsize : st.f_bsize);
  return static_cast<int64_t>(st.f_bavail) * block / 1024;
}

Facts Run(const Context& ctx) {
  Facts f;
  // The standard library may return 0 here when the number is not known.
  f.Cpus = static_cast<int>(std::thread::hardware_concurrency());
  f.MemTotalKb = stats::MachineInfo(ctx).MemTotalKb;
  f.DiskFreeKb = diskFreeKb(installDir());
  f.Docker = !docker::SocketPath().empty();
  f.BenchMs = Bench();
  f.At = base::Time::Now().UnixMilli();
  return f;
}

Facts Cached(const Context& ctx) {
  static std::once_flag once;
  static Facts facts;
  // Only the first caller's ctx is used. If Run throws, the flag stays unset and the next caller
  // measures again.
  std::call_once(once, [&] { facts = Run(ctx); });
  return facts;
}

std::vector<std::string> Lines(const Facts& f) {
  return {
      fmt::format("cores:      {}", f.Cpus),
      fmt::format("memory:     {}", gigabytes(f.MemTotalKb)),
      fmt::format("disk free:  {} ({})", gigabytes(f.DiskFreeKb), installDir()),
      fmt::format("docker:     {}", f.Docker ? "yes" : "no"),
      fmt::format("speed:      {} ms for {} rounds of fnv", f.BenchMs, kBenchRounds),
  };
}

}  // namespace qvl::selftest
