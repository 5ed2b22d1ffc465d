// Co-change: files that change together in the git history.
#include <atomic>
#include <charconv>
#include <chrono>
#include <mutex>
#include <unordered_map>

#include "platform/base/text.hpp"
#include "runner/internal/git/gitrun/gitrun.hpp"
#include "runner/internal/repomap/featuremap/featuremap.hpp"
#include "runner/internal/repomap/featuremap/internal.hpp"

namespace qvl::featuremap {
namespace {

constexpr auto kHistoryLimit = std::chrono::seconds(120);
// A history text past this size is not kept: the repository's co-change is
// then left out rather than holding an unbounded text for the process.
constexpr size_t kMaxHistoryBytes = size_t{256} << 20;

struct KeptHistory {
  std::string head;
  std::string log;
};

// The history cache (detail::KeptCache<KeptHistory>): one entry per
// working-copy root, replaced when HEAD moves (it grows with the number of
// roots surveyed).

std::atomic<uint64_t> g_history_reads{0};

bool isCommitID(std::string_view line) { return line.size() == 40 && base::IsLowerHex(line); }

std::optional<std::string> historyOf(const Context& ctx, const std::string& root) {
  auto head = gitrun::gitExecLow(ctx, root, kHistoryLimit, {"rev-parse", "HEAD"});
  if (!head) return std::nullopt;
  const std::string id = base::TrimSpace(head.out);
  auto& cache = detail::KeptCache<KeptHistory>::Process();
  if (auto kept = cache.Find(root, [&](const KeptHistory& h) { return h.head == id; })) return std::move(kept->log);
  g_history_reads.fetch_add(1, std::memory_order_relaxed);
  std::string log;
  bool too_large = false;
  const gitrun::OutputSink sink = [&](std::string_view chunk) {
    if (log.size() + chunk.size() > kMaxHistoryBytes) {
      too_large = true;
      return false;
    }
    log.append(chunk);
    return true;
  };
  auto run = gitrun::gitExecLow(ctx, root, kHistoryLimit, {"log", "--format=%H", "--name-only", "--no-renames"}, &sink);
  if (!run || too_large) return std::nullopt;
  cache.Put(root, KeptHistory{id, log});
  return log;
}

}  // namespace

Result<std::map<Pair, double>> CoChange(const Context& parent, const std::string& root, const std::vector<File>& files,
                                        int min_commits, int max_commit_files) {
  auto [ctx, cancel] = WithTimeout(parent, kHistoryLimit);
  struct Release {
    std::function<void()> fn;
    ~Release() { fn(); }
  } release{cancel};
  std::map<Pair, double> none;
  // The "--" ends the revision: a file called "HEAD" would make git refuse
  // the count as ambiguous, and the history would read as too short.
  auto count = gitrun::gitExecLow(ctx, root, kHistoryLimit, {"rev-list", "--count", "HEAD", "--"});
  if (!count) return none;
  const std::string text = base::TrimSpace(count.out);
  if (text.empty()) return none;
  int64_t commits = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return none;
  }
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), commits);
  // A count past int64 is plenty of commits.
  if (ec == std::errc::result_out_of_range) commits = INT64_MAX;
  else if (ec != std::errc()) return none;
  if (commits < min_commits) return none;
  auto history = historyOf(ctx, root);
  if (!history) return none;
  std::set<std::string> known;
  for (const auto& f : files) known.insert(f.Path);
  return detail::parseCoChange(*history, &known, max_commit_files);
}

namespace detail {

std::map<Pair, double> parseCoChange(std::string_view history, const std::set<std::string>* known,
                                     int max_commit_files) {
  std::map<std::string, int> per_file;
  std::map<Pair, int> together;
  std::vector<std::string_view> lines;
  auto close = [&] {
    if (lines.empty()) return;
    if (static_cast<int64_t>(lines.size()) <= max_commit_files) {
      std::set<std::string_view> kept;
      for (auto l : lines) {
        if (known == nullptr || known->contains(std::string(l))) kept.insert(l);
      }
      for (auto a = kept.begin(); a != kept.end(); ++a) {
        per_file[std::string(*a)] += 1;
        for (auto b = std::next(a); b != kept.end(); ++b) together[Pair{std::string(*a), std::string(*b)}] += 1;
      }
    }
    lines.clear();
  };
  size_t start = 0;
  while (start < history.size()) {
    size_t end = history.find('\n', start);
    if (end == std::string_view::npos) end = history.size();
    std::string_view line = history.substr(start, end - start);
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    start = end + 1;
    if (line.empty()) continue;
    if (isCommitID(line)) {
      close();
      continue;
    }
    lines.push_back(line);
  }
  close();
  std::map<Pair, double> out;
  for (const auto& [pair, n] : together) {
    if (n < 2) continue;
    const int divisor = per_file[pair.A] + per_file[pair.B] - n;
    if (divisor > 0) out[pair] = static_cast<double>(n) / divisor;
  }
  return out;
}

uint64_t historyReads() { return g_history_reads.load(); }

}  // namespace detail
}  // namespace qvl::featuremap
