// The machine's load over the last day: one `LoadSample` a minute in a ring
// of fixed capacity (the runner keeps 1,440), saved across restarts in
// `load-history.json` in the product home. The runner starts one sampler
// (`History::Run`) and serves the ring through `Since`.
//
//   stats::History h(1440, stats::DefaultHistoryPath());
//   if (auto r = h.Load(); !r) log("load history: starting fresh ({})", r.error().Message());
//   group.Go(root, "stats/history", [&](const Context& ctx) {
//     h.Run(ctx, 60s, [](const Context& c) { return stats::MeasureLoad(c, stats::kDataVolume); });
//     return Ok();
//   });
//   auto last_hour = h.Since(base::Time::Now().Add(-60min));
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/base/json.hpp"
#include "platform/base/time.hpp"

namespace qvl::stats {

// One sample; a figure that was not measured is none (null in JSON).
struct LoadSample {
  base::Time At{};  // the whole minute the sample stands for, UTC
  std::optional<double> Load1{};
  int Cpus = 0;  // left out when 0
  std::optional<double> CpuPct{};
  std::optional<double> MemUsedPct{};
  std::optional<int64_t> SwapUsedKb{};
  std::optional<double> SwapUsedPct{};
  std::optional<double> DiskUsedPct{};
  std::optional<int64_t> DiskFreeBytes{};
  std::optional<int64_t> Goroutines{};  // left out when none
};
[[nodiscard]] base::Json ToJSON(const LoadSample& s);
// Reads a sample; fails on anything that is not one.
[[nodiscard]] Result<LoadSample> SampleFromJSON(const base::Json& v);

// The largest history file read back.
inline constexpr size_t kMaxHistoryFile = size_t{16} << 20;

// `load-history.json` in ~/.quorvel; "" without a home folder.
[[nodiscard]] std::string DefaultHistoryPath();

// The ring of samples.
class History {
 public:
  // A ring of `capacity` samples (at least 1) kept in `path` ("" keeps it
  // in memory only), on `now` (the system clock when null).
  History(size_t capacity, std::string path, std::function<base::Time()> now = nullptr);

  // Adds a sample; one not later than the newest held is dropped.
  void Add(const LoadSample& s);
  // Copies of the samples taken strictly after `t`, oldest first.
  [[nodiscard]] std::vector<LoadSample> Since(base::Time t);
  // How many samples are held.
  [[nodiscard]] size_t Len();
  // Writes the ring to its file (compact JSON, mode 0600, folder 0700).
  [[nodiscard]] Result<> Save();
  // Reads the file back, keeping the samples of the last `capacity`
  // minutes that are not in the future. A missing file is no error; a
  // format other than 1 is "stats: load history file has an unknown
  // format".
  [[nodiscard]] Result<> Load();
  // Samples with `measure` now, then at every half interval past the
  // interval's boundary and every `every` after (60 s when 0 or less), until
  // `ctx` ends; saves after every fifth new sample and at the end.
  void Run(const Context& ctx, base::Duration every, const std::function<LoadSample(const Context&)>& measure);

 private:
  void addLocked(const LoadSample& s);
  void sample(const Context& ctx, const std::function<LoadSample(const Context&)>& measure);

  std::mutex mu_;
  std::vector<LoadSample> buf_;
  size_t start_ = 0;
  size_t n_ = 0;
  std::string path_;
  int added_ = 0;
  std::function<base::Time()> now_;
};

// One sample of the machine now, its disk figures from the file system of
// `disk_path` ("" measures no disk).
[[nodiscard]] LoadSample MeasureLoad(const Context& ctx, std::string_view disk_path);

// `x` rounded to one decimal; 0 for a negative `x`.
[[nodiscard]] double round1(double x);

// The live threads of this process; none when they cannot be counted.
[[nodiscard]] std::optional<int64_t> liveTasks();

// A warning for a runaway number of background tasks: the first at the
// threshold (5,000 when 0 or less), the next only once the count doubled,
// and again after the count fell below the threshold.
class GoroutineAlarm {
 public:
  explicit GoroutineAlarm(int threshold = 0) : threshold_(threshold) {}
  // The warning for `count`, or "".
  [[nodiscard]] std::string Check(int64_t count);

 private:
  int threshold_;
  int64_t warned_ = 0;
};

}  // namespace qvl::stats
