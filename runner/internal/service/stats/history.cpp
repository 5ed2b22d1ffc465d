/*
 * Keeps recent load samples in a ring of fixed size, ordered by time, and saves them to a JSON
 * file. Run drives it: it measures at once and then periodically, passes each sample through Add,
 * and saves once five have been accepted since the last save. Load puts a saved file back through
 * the same order check, so it belongs before the first Add: older samples are dropped once a newer
 * one is held. A mutex guards the ring and its counters, and file access happens outside it.
 */
#include "runner/internal/service/stats/history.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "platform/base/files.hpp"
#include "platform/base/text.hpp"
#include "runner/internal/service/stats/machine.hpp"

namespace qvl::stats {

namespace {

using namespace std::chrono_literals;

template <class T>
base::Json orNull(const std::optional<T>& v) {
  return v ? base::Json(*v) : base::Json();
}

}  // namespace

// Rounds halves up to one decimal, 12.25 to 12.3, and turns negative values into 0.
double round1(double x) { return x < 0 ? 0 : std::floor(x * 10 + 0.5) / 10; }

base::Json ToJSON(const LoadSample& s) {
  base::Json o = base::Json::object();
  o["at"] = base::FormatRFC3339(s.At.UTC());
  o["load1"] = orNull(s.Load1);
  // cpus and goroutines are left out when unknown, while the other figures are written as null;
  // SampleFromJSON accepts either form.
  if (s.Cpus != 0) o["cpus"] = s.Cpus;
  o["cpuPct"] = orNull(s.CpuPct);
  o["memUsedPct"] = orNull(s.MemUsedPct);
  o["swapUsedKb"] = orNull(s.SwapUsedKb);
  o["swapUsedPct"] = orNull(s.SwapUsedPct);
  o["diskUsedPct"] = orNull(s.DiskUsedPct);
  o["diskFreeBytes"] = orNull(s.DiskFreeBytes);
  if (s.Goroutines) o["goroutines"] = *s.Goroutines;
  return o;
}

Result<LoadSample> SampleFromJSON(const base::Json& v) {
  if (!v.is_object()) return Fail(Error("stats: a load sample is not an object"));
  LoadSample s;
  // A missing time reads as empty text, which is no RFC 3339 time, so a sample without one is
  // refused.
  auto at = base::ParseRFC3339(v.value("at", ""));
  if (!at) return Fail(Wrap(at.error(), "stats: load sample time"));
  s.At = at->UTC();
  // Absent and null both mean unknown and succeed with an empty optional; only a value of another
  // type is an error.
  auto num = [&](std::string_view key) -> Result<std::optional<double>> {
    const base::Json* m = v.find(key);
    if (!m || m->is_null()) return std::optional<double>();
    if (!m->is_number()) return Fail(Error(fmt::format("stats: load sample {} is not a number", key)));
    return std::optional<double>(m->as_double());
  };
  // Read as integers because a double holds whole numbers exactly only up to 2^53.
  auto whole = [&](std::string_view key) -> Result<std::optional<int64_t>> {
    const base::Json* m = v.find(key);
    if (!m || m->is_null()) return std::optional<int64_t>();
    if (!m->is_integer()) return Fail(Error(fmt::format("stats: load sample {} is not a whole number", key)));
    return std::optional<int64_t>(m->as_int());
  };
  auto load1 = num("load1"), cpu = num("cpuPct"), mem = num("memUsedPct"), swapPct = num("swapUsedPct"),
       disk = num("diskUsedPct");
  auto swap = whole("swapUsedKb"), free = whole("diskFreeBytes"), tasks = whole("goroutines"), cpus = whole("cpus");
  // The results are dereferenced further down, so errors have to be returned first.
  for (const auto* r : {&load1, &cpu, &mem, &swapPct, &disk}) {
    if (!*r) return Fail(r->error());
  }
  for (const auto* r : {&swap, &free, &tasks, &cpus}) {
    if (!*r) return Fail(r->error());
  }
  s.Load1 = *load1;
  s.CpuPct = *cpu;
  s.MemUsedPct = *mem;
  s.SwapUsedPct = *swapPct;
  s.DiskUsedPct = *disk;
  s.SwapUsedKb = *swap;
  s.DiskFreeBytes = *free;
  s.Goroutines = *tasks;
  // Clamped before narrowing: 3000000000 becomes 2147483647 and -4 becomes 0.
  s.Cpus = static_cast<int>(std::clamp<int64_t>(cpus->value_or(0), 0, INT32_MAX));
  return s;
}

std::string DefaultHistoryPath() {
  auto home = base::UserHomeDir();
  if (!home || home->empty()) return "";
  return base::Join(*home, ".quorvel", "load-history.json");
}

// At least one slot, because positions are taken modulo the size of the buffer.
History::History(size_t capacity, std::string path, std::function<base::Time()> now)
    : buf_(std::max<size_t>(capacity, 1)), path_(std::move(path)), now_(std::move(now)) {}

// The caller holds mu_. Times in the ring strictly increase: a sample not later than the newest is
// dropped and not counted, so of two samples stamped with the same minute the first stays.
void History::addLocked(const LoadSample& s) {
  const size_t cap = buf_.size();
  if (n_ > 0 && !s.At.After(buf_[(start_ + n_ - 1) % cap].At)) return;
  if (n_ == cap) {
    // When full, the oldest slot is overwritten and the start moves on. With three slots and
    // start_ 0, the new sample lands in slot 0 and the order becomes 1, 2, 0.
    buf_[start_] = s;
    start_ = (start_ + 1) % cap;
  } else {
    buf_[(start_ + n_) % cap] = s;
    ++n_;
  }
  ++added_;
}

void History::Add(const LoadSample& s) {
  std::lock_guard lock(mu_);
  addLocked(s);
}

std::vector<LoadSample> History::Since(base::Time t) {
  std::lock_guard lock(mu_);
  std::vector<LoadSample> out;
  for (size_t i = 0; i < n_; ++i) {
    const LoadSample& s = buf_[(start_ + i) % buf_.size()];
    if (s.At.After(t)) out.push_back(s);
  }
  return out;
}

size_t History::Len() {
  std::lock_guard lock(mu_);
  return n_;
}

Result<> History::Save() {
  if (path_.empty()) return Ok();
  base::Json samples = base::Json::array();
  {
    // The lock covers only the copy into JSON, so Add never waits for the disk. Samples added
    // during the write count towards the next save.
    std::lock_guard lock(mu_);
    for (size_t i = 0; i < n_; ++i) samples.push_back(ToJSON(buf_[(start_ + i) % buf_.size()]));
    added_ = 0;
  }
  base::Json file = base::Json::object();
  file["format"] = 1;
  file["samples"] = std::move(samples);
  if (auto r = base::MkdirAll(base::Dir(path_), 0700); !r) return r;
  return base::WriteFileAtomic(path_, base::Marshal(file), 0600);
}

Result<> History::Load() {
  // A first start without a file is a success with an empty history.
  if (path_.empty() || !base::Exists(path_)) return Ok();
  auto text = base::ReadFileLimit(path_, kMaxHistoryFile);
  if (!text) return Fail(text.error());
  auto v = base::Unmarshal(*text);
  if (!v) return Fail(v.error());
  if (!v->is_object() || !(*v)["format"].is_integer() || (*v)["format"].as_int() != 1) {
    return Fail(Error("stats: load history file has an unknown format"));
  }
  // The whole list is read before the ring is touched, so one bad sample fails the load and leaves
  // the history as it was.
  std::vector<LoadSample> read;
  const base::Json& list = (*v)["samples"];
  if (!list.is_null() && !list.is_array()) return Fail(Error("stats: load history samples are not a list"));
  if (list.is_array()) {
    for (const auto& item : list.as_array()) {
      auto s = SampleFromJSON(item);
      if (!s) return Fail(s.error());
      read.push_back(std::move(*s));
    }
  }
  std::lock_guard lock(mu_);
  const base::Time now = now_ ? now_() : base::Time::Now();
  // A slot stands for one minute: with 60 slots, samples older than an hour are skipped. Samples
  // from the future are skipped too, since addLocked would refuse every new one until the clock
  // caught up.
  const base::Time oldest = now.Add(-std::chrono::minutes(static_cast<int64_t>(buf_.size())));
  for (const auto& s : read) {
    if (s.At.Before(oldest) || s.At.After(now)) continue;
    addLocked(s);
  }
  // What was just loaded came from the file, so it does not count towards the next save.
  added_ = 0;
  return Ok();
}

void History::sample(const Context& ctx, const std::function<LoadSample(const Context&)>& measure) {
  Add(measure(ctx));
  bool save = false;
  {
    std::lock_guard lock(mu_);
    save = added_ >= 5;
  }
  // Called after the lock is released, because Save takes mu_ itself.
  if (save) (void)Save();
}

void History::Run(const Context& ctx, base::Duration every,
                  const std::function<LoadSample(const Context&)>& measure) {
  if (every <= base::Duration::zero()) every = 60s;
  sample(ctx, measure);
  const int64_t period = std::chrono::duration_cast<std::chrono::nanoseconds>(every).count();
  const int64_t now = base::Time::Now().UnixNano();
  // Waits for the middle of a period counted from the Unix epoch. With 60 s, 10 s past the minute
  // waits 20 s, and 45 s past gives -15, so 45 s. Away from the minute's edge, a small delay does
  // not push a sample into the next minute's stamp.
  int64_t wait = period / 2 - now % period;
  if (wait <= 0) wait += period;
  // True means that the context has ended, so what was gathered is saved before leaving.
  if (ctx.WaitFor(std::chrono::nanoseconds(wait))) {
    (void)Save();
    return;
  }
  sample(ctx, measure);
  while (!ctx.WaitFor(every)) sample(ctx, measure);
  (void)Save();
}

std::optional<int64_t> liveTasks() {
  // Linux keeps one entry here for each thread of the process; where the folder cannot be read the
  // count is unknown.
  auto entries = base::ReadDir("/proc/self/task");
  if (!entries || entries->empty()) return std::nullopt;
  return static_cast<int64_t>(entries->size());
}

LoadSample MeasureLoad(const Context& ctx, std::string_view disk_path) {
  LoadSample s;
  const int64_t secs = base::Time::Now().Unix();
  // Cuts the time to the start of its minute: 125 becomes 120. The second modulo keeps the
  // remainder from 0 to 59 for negative times as well, so -5 becomes -60.
  s.At = base::Time::FromUnix(secs - ((secs % 60) + 60) % 60);
  const Machine m = MachineInfo(ctx);
  s.Cpus = m.Cpus;
  if (m.Cpus > 0) {
    s.Load1 = m.Load1;
    // This is load per core and can pass 100: a load of 6 on 4 cores gives 150.
    s.CpuPct = round1(m.Load1 / m.Cpus * 100);
  }
  // A free share of 0 is taken as not known and leaves the field unset.
  if (m.MemFreePct > 0) s.MemUsedPct = 100 - m.MemFreePct;
  if (m.SwapTotalKb > 0) {
    s.SwapUsedKb = m.SwapUsedKb;
    s.SwapUsedPct = round1(static_cast<double>(m.SwapUsedKb) / static_cast<double>(m.SwapTotalKb) * 100);
  }
  if (!disk_path.empty()) {
    // The pair holds free and total bytes; a total of 0 is skipped because it is the divisor.
    if (auto d = diskSpace(std::string(disk_path)); d && d->second > 0) {
      s.DiskFreeBytes = d->first;
      s.DiskUsedPct = round1(static_cast<double>(d->second - d->first) / static_cast<double>(d->second) * 100);
    }
  }
  if (auto n = liveTasks()) s.Goroutines = std::max<int64_t>(*n, 1);
  return s;
}

// Warns when the threshold is reached, then again only when the count has doubled since the last
// warning. With 5000, a count of 5000 warns, 9999 is silent and 10000 warns; falling to 4999
// resets it. An empty string means there is nothing to report.
std::string GoroutineAlarm::Check(int64_t count) {
  const int64_t t = threshold_ > 0 ? threshold_ : 5000;
  if (count < t) {
    warned_ = 0;
    return "";
  }
  if (warned_ == 0 || count >= 2 * warned_) {
    warned_ = count;
    return fmt::format(
        "runner: {} goroutines (warning threshold {}), likely a leak; see /debug/pprof/goroutine?debug=1 on this "
        "machine, grouped by label g",
        count, t);
  }
  return "";
}

}  // namespace qvl::stats
