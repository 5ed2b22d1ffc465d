#include "runner/internal/codemap/gitpast/gitpast.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <unordered_set>

#include "platform/base/text.hpp"
#include "runner/internal/git/gitrun/gitrun.hpp"

namespace qvl::gitpast {

namespace {

using namespace std::chrono_literals;

constexpr auto kDeadline = 120s;
constexpr int kAliasSteps = 64;

// Each commit opens with a header line: 0x01, then the committer time, the
// subject and the values of the two trailers, separated by NUL: a subject
// or a trailer may hold any other byte but a line feed, 0x1F included.
constexpr std::string_view kFormat =
    "--format=%x01%ct%x00%s%x00%(trailers:key=Task,valueonly,separator=%x2C)%x00%(trailers:key=Session,valueonly,"
    "separator=%x2C)";

// A leading ticket key of a subject: two to five capital letters A to Z, a
// "-" and one or more digits.
std::string ticketOf(std::string_view subject) {
  size_t i = 0;
  while (i < subject.size() && subject[i] >= 'A' && subject[i] <= 'Z') ++i;
  if (i < 2 || i > 5 || i >= subject.size() || subject[i] != '-') return "";
  size_t j = i + 1;
  while (j < subject.size() && subject[j] >= '0' && subject[j] <= '9') ++j;
  if (j == i + 1) return "";
  return std::string(subject.substr(0, j));
}

// The first of a list of trailer values joined by commas, trimmed.
std::string first(std::string_view values) { return base::TrimSpace(values.substr(0, values.find(','))); }

struct kept {
  std::string head{};
  Commits commits{};
  std::shared_ptr<const std::map<std::string, std::string>> alias{};
  uint64_t stored = 0;  // when it was stored, for dropping the oldest
  bool cut = false;     // the log stopped at its bound
};

std::atomic<size_t> g_max_log{0};

size_t maxLogBytes() {
  const size_t set = g_max_log.load(std::memory_order_relaxed);
  return set == 0 ? kMaxLogBytes : set;
}

std::mutex g_mu;
uint64_t g_stores = 0;
std::map<std::string, kept>& cache() {
  static std::map<std::string, kept> m;
  return m;
}

// The log of `root` within `timeout`, at most kMaxLogBytes of it; past the
// budget the output is cut after the last whole commit, so the newest
// commits (git prints them first) stay.
bool readLog(const Context& ctx, const std::string& root, base::Duration timeout, std::string* out, bool* cut_out) {
  bool cut = false;
  const size_t max = maxLogBytes();
  const gitrun::OutputSink sink = [out, &cut, max](std::string_view chunk) {
    if (out->size() + chunk.size() > max) {
      out->append(chunk.substr(0, max - out->size()));
      cut = true;
      return false;
    }
    out->append(chunk);
    return true;
  };
  auto r = gitrun::gitExecLow(ctx, root, timeout,
                              {"-c", "core.quotepath=false", "log", "--no-merges", "-M", "--name-status",
                               std::string(kFormat)},
                              &sink);
  if (!r) return false;
  if (cut) {
    const size_t last = out->rfind("\n\x01");
    out->resize(last == std::string::npos ? 0 : last + 1);
  }
  *cut_out = cut;
  return true;
}

}  // namespace

std::string resolve(const std::map<std::string, std::string>& alias, std::string_view path) {
  std::string p(path);
  for (int i = 0; i < kAliasSteps; ++i) {
    auto it = alias.find(p);
    if (it == alias.end()) break;
    p = it->second;
  }
  return p;
}

Parsed parse(std::string_view out) {
  Parsed p;
  std::vector<Commit>& commits = p.commits;
  Commit* cur = nullptr;
  // The files of `cur` so far: a commit may bring a whole tree of them.
  std::unordered_set<std::string> seen;
  size_t pos = 0;
  while (pos < out.size()) {
    size_t end = out.find('\n', pos);
    if (end == std::string_view::npos) end = out.size();
    std::string_view line = out.substr(pos, end - pos);
    pos = end + 1;
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    if (line.front() == '\x01') {
      const std::vector<std::string> f = base::Split(line.substr(1), std::string_view("\0", 1));
      Commit c;
      // Git writes unsigned seconds; a negative time is not its own and
      // would put the commit's age past what an int64 holds.
      if (auto t = base::ParseInt(f[0], 10); t && *t >= 0) c.Time = *t;
      if (f.size() > 2) c.Task = first(f[2]);
      if (f.size() > 3) c.Session = first(f[3]);
      if (c.Task.empty() && f.size() > 1) c.Task = ticketOf(f[1]);
      commits.push_back(std::move(c));
      cur = &commits.back();
      seen.clear();
      continue;
    }
    if (cur == nullptr) continue;
    const std::vector<std::string> f = base::Split(line, "\t");
    if (f.size() < 2 || f[0].empty()) continue;
    std::string file;
    const char status = f[0][0];
    if ((status == 'R' || status == 'C') && f.size() >= 3) {
      file = resolve(p.alias, f[2]);
      if (status == 'R' && f[1] != file) p.alias[f[1]] = file;
    } else {
      file = resolve(p.alias, f[1]);
    }
    // A path met twice in one commit (an older name and a newer one that a
    // later rename joined) is one change.
    if (seen.insert(file).second) cur->Files.push_back(std::move(file));
  }
  std::reverse(commits.begin(), commits.end());
  return p;
}

Commits Of(const Context& ctx, const std::string& root) {
  const auto start = std::chrono::steady_clock::now();
  auto head = gitrun::gitExecLow(ctx, root, kDeadline, {"rev-parse", "HEAD"});
  if (!head) return nullptr;
  const std::string sha = base::TrimSpace(head.out);
  if (sha.empty()) return nullptr;
  {
    std::lock_guard lock(g_mu);
    auto it = cache().find(root);
    if (it != cache().end() && it->second.head == sha) return it->second.commits;
  }
  const auto left = kDeadline - (std::chrono::steady_clock::now() - start);
  if (left <= base::Duration::zero()) return nullptr;
  std::string out;
  bool cut = false;
  if (!readLog(ctx, root, std::chrono::duration_cast<base::Duration>(left), &out, &cut)) return nullptr;
  Parsed parsed = parse(out);
  out = std::string();
  auto commits = std::make_shared<const std::vector<Commit>>(std::move(parsed.commits));
  auto alias = std::make_shared<const std::map<std::string, std::string>>(std::move(parsed.alias));
  std::lock_guard lock(g_mu);
  auto& m = cache();
  if (m.size() >= kKeptRepos && !m.contains(root)) {
    auto oldest = std::min_element(m.begin(), m.end(),
                                   [](const auto& a, const auto& b) { return a.second.stored < b.second.stored; });
    m.erase(oldest);
  }
  m[root] = kept{.head = sha, .commits = commits, .alias = std::move(alias), .stored = ++g_stores, .cut = cut};
  return commits;
}

std::string Newest(const std::string& root, std::string_view path) {
  std::shared_ptr<const std::map<std::string, std::string>> alias;
  {
    std::lock_guard lock(g_mu);
    auto it = cache().find(root);
    if (it != cache().end()) alias = it->second.alias;
  }
  if (!alias) return std::string(path);
  return resolve(*alias, path);
}

bool Cut(const std::string& root) {
  std::lock_guard lock(g_mu);
  auto it = cache().find(root);
  return it != cache().end() && it->second.cut;
}

void SetMaxLogBytesForTest(size_t max) { g_max_log.store(max, std::memory_order_relaxed); }

}  // namespace qvl::gitpast
