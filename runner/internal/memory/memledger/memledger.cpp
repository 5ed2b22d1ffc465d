#include "runner/internal/memory/memledger/memledger.hpp"

#include <algorithm>

#include "platform/base/crypto.hpp"
#include "platform/base/files.hpp"

namespace qvl::memledger {

namespace {

using base::Json;

constexpr int kDefaultLimit = 100;

std::string newID() { return "mem-" + base::RandomHex(12); }

}  // namespace

Json ToJSON(const MemoryEntry& e) {
  return Json::object({{"id", e.ID},
                       {"orgTag", e.OrgTag},
                       {"kind", e.Kind},
                       {"fact", e.Fact},
                       {"source", e.Source},
                       {"learnedAt", base::FormatRFC3339Nano(e.LearnedAt.UTC())}});
}

bool FromLine(std::string_view line, MemoryEntry& out) {
  auto j = base::Unmarshal(line);
  if (!j || !j->is_object()) return false;
  auto str = [&](std::string_view key, std::string& into) {
    const Json* m = j->find(key);
    if (!m || m->is_null()) return true;
    if (!m->is_string()) return false;
    into = m->as_string();
    return true;
  };
  MemoryEntry e;
  if (!str("id", e.ID) || !str("orgTag", e.OrgTag) || !str("kind", e.Kind) || !str("fact", e.Fact) ||
      !str("source", e.Source)) {
    return false;
  }
  if (const Json* at = j->find("learnedAt"); at && !at->is_null()) {
    if (!at->is_string()) return false;
    auto t = base::ParseRFC3339(at->as_string());
    if (!t) return false;
    e.LearnedAt = *t;
  }
  out = std::move(e);
  return true;
}

Result<std::vector<MemoryEntry>> ParseLedger(std::string_view bytes, const MemoryQuery& q) {
  // Every line's bounds first: one line past the limit fails the listing
  // whatever it holds, as a reader with a bounded line buffer would.
  std::vector<std::string_view> lines;
  size_t at = 0;
  while (at < bytes.size()) {
    size_t nl = bytes.find('\n', at);
    size_t end = nl == std::string_view::npos ? bytes.size() : nl;
    if (end - at > kMaxLine) return Fail(Errorf("memory ledger: a line of {} bytes is longer than {}", end - at, kMaxLine));
    lines.push_back(bytes.substr(at, end - at));
    at = end + 1;
  }
  const size_t limit = q.Limit > 0 ? static_cast<size_t>(q.Limit) : kDefaultLimit;
  std::vector<MemoryEntry> out;
  // Newest first: only as many lines are decoded as the answer needs.
  for (auto it = lines.rbegin(); it != lines.rend() && out.size() < limit; ++it) {
    std::string_view line = *it;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    MemoryEntry e;
    if (!FromLine(line, e)) continue;
    if (!q.Kind.empty() && e.Kind != q.Kind) continue;
    if (!q.From.IsZero() && e.LearnedAt.Before(q.From)) continue;
    out.push_back(std::move(e));
  }
  return out;
}

Result<MemoryEntry> FileMemory::Append(MemoryEntry e) {
  e.ID = newID();
  e.LearnedAt = base::Time::Now().UTC();
  std::string line = base::Marshal(ToJSON(e));
  // A line no listing could read would make every later listing fail.
  if (line.size() + 1 > kMaxLine) {
    return Fail(Errorf("memory: the entry is {} bytes, more than a line may hold ({})", line.size() + 1, kMaxLine));
  }
  std::lock_guard lock(mu_);
  if (auto r = base::AppendLine(path_, line, 0600, true); !r) return Fail(r.error());
  return e;
}

Result<std::vector<MemoryEntry>> FileMemory::List(const MemoryQuery& q) {
  std::lock_guard lock(mu_);
  auto bytes = base::ReadFile(path_);
  if (!bytes) {
    if (Is(bytes.error(), ErrNotExist)) return std::vector<MemoryEntry>{};
    return Fail(bytes.error());
  }
  return ParseLedger(*bytes, q);
}

Result<std::string> DefaultMemoryPath() {
  auto home = base::UserHomeDir();
  if (!home) return Fail(home.error());
  return base::Join(*home, ".quorvel", "memory.jsonl");
}

Result<std::shared_ptr<FileMemory>> OpenFileMemory(const std::string& path) {
  const std::string dir = base::Dir(path);
  if (auto r = base::MkdirAll(dir, 0700); !r) return Fail(Wrap(r.error(), "memory store dir"));
  return std::make_shared<FileMemory>(path);
}

}  // namespace qvl::memledger
