#include "runner/internal/context/ctxpack/namescan.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "platform/base/beneath.hpp"
#include "platform/base/cpus.hpp"
#include "platform/base/time.hpp"
#include "platform/base/crypto.hpp"
#include "platform/base/fd.hpp"
#include "platform/base/readat.hpp"
#include "platform/base/text.hpp"
#include "runner/internal/context/ctxpack/index.hpp"
#include "runner/internal/memory/recall/text.hpp"
#include "runner/internal/memory/recall/workers.hpp"

namespace qvl::ctxpack {

namespace {

// Files one worker takes at a time, between looks at the clock.
constexpr size_t kScanBatch = 16;
// At most this many files a filter lets the word through are read after
// the deadline (a few milliseconds of reading).
constexpr size_t kReadPastDeadline = 32;
// The most threads a scan reads with.
constexpr size_t kScanReaders = 16;
constexpr size_t kMaxHitLine = 240;

unsigned char LowerByte(unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c + 32) : c; }

// `text` with its ASCII capitals lowered, into `out`.
void LowerBytesInto(std::string_view text, std::string& out) {
  out.resize(text.size());
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  const auto* t = reinterpret_cast<const unsigned char*>(text.data());
  for (size_t i = 0; i < text.size(); ++i) o[i] = LowerByte(t[i]);
}

// The first place of `word` as a whole word in `low` (both lowered, or
// both as written), looking from `from` on; the bytes before `from` still
// tell whether a word starts there.
size_t FindLoweredWord(std::string_view low, std::string_view word, size_t from = 0) {
  const char* base = low.data();
  const char* p = base + std::min(from, low.size());
  const char* end = base + low.size();
  while (p < end) {
    const void* at = ::memmem(p, static_cast<size_t>(end - p), word.data(), word.size());
    if (at == nullptr) return std::string_view::npos;
    const char* hit = static_cast<const char*>(at);
    const bool before = hit == base || !qvl::base::IsWordByte(hit[-1]);
    const char* after = hit + word.size();
    if (before && (after == end || !qvl::base::IsWordByte(*after))) return static_cast<size_t>(hit - base);
    p = hit + 1;
  }
  return std::string_view::npos;
}

size_t ScanReaderCount(size_t files) {
  const size_t batches = (files + kScanBatch - 1) / kScanBatch;
  return std::clamp<size_t>(std::min(base::UsableCPUs(), batches), 1, kScanReaders);
}

// Reads the whole regular file `fd` into `buf` (at most `max` bytes), its
// stat into `*stp`; false when it is no regular file, is larger, or a read
// fails.
bool ReadWholeFile(int fd, std::string& buf, size_t max, bool* large, struct stat* stp) {
  struct stat& st = *stp;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (static_cast<uint64_t>(st.st_size) > max) {
    *large = true;
    return false;
  }
  buf.resize(static_cast<size_t>(st.st_size) + 1);
  size_t got = 0;
  while (true) {
    if (got == buf.size()) {
      if (buf.size() > max) {
        *large = true;
        return false;
      }
      buf.resize(std::min(buf.size() * 2, max + 1));
    }
    ssize_t n = ::read(fd, buf.data() + got, buf.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  buf.resize(got);
  return true;
}

// Up to `want` bytes of `fd` from `offset` into `buf`: fewer only at the
// end of the file. False when a read fails.
bool ReadAt(int fd, std::string& buf, size_t want, uint64_t offset) {
  buf.resize(want);
  int err = 0;
  buf.resize(base::ReadAt(fd, buf.data(), want, static_cast<int64_t>(offset), &err));
  return err == 0;
}

// The line a hit stands on, as a hit shows it.
std::string HitText(std::string_view line) {
  std::string text = base::TrimSpace(line);
  if (text.size() > kMaxHitLine) text = base::ToValidUTF8(text.substr(0, kMaxHitLine), "") + "...";
  return text;
}

// Where `word` stands in the file `fd`, too large to read at once: read a
// piece of kMaxScanFile bytes at a time, with the byte before the piece and
// the word's length after it, so that a word starting in the piece is
// judged whole. As in a file read whole, the first place the word stands as
// spelled wins, else the first in any case. Slower than one read, never a
// different answer, and no more than a piece is held. Past the deadline
// (after the first piece) the reading stops and `*cut` is set: the rest of
// the file may hold the word.
std::optional<NameHit> ScanInPieces(const Context& ctx, int fd, std::string_view word, std::string_view lowered,
                                    std::chrono::steady_clock::time_point deadline, bool* cut) {
  struct Place {
    uint64_t line_start = 0;
    int line = 0;
  };
  std::optional<Place> first, exact;
  std::string buf, low;
  uint64_t start = 0;       // where the piece starts in the file
  uint64_t line_start = 0;  // where the line that holds `start` starts
  int lines = 0;            // line ends before `start`
  while (!exact) {
    if (start > 0 && (ctx.Done() || std::chrono::steady_clock::now() >= deadline)) {
      *cut = true;
      break;
    }
    const size_t lead = start == 0 ? 0 : 1;
    const size_t want = lead + kMaxScanFile + word.size();
    if (!ReadAt(fd, buf, want, start - lead)) return std::nullopt;
    if (buf.size() <= lead) break;
    const size_t own_end = std::min(buf.size(), lead + kMaxScanFile);
    const std::string_view own(buf.data() + lead, own_end - lead);
    const auto place = [&](size_t at) {
      const std::string_view before = own.substr(0, at - lead);
      Place p{line_start, lines + static_cast<int>(std::count(before.begin(), before.end(), '\n'))};
      if (const size_t nl = before.rfind('\n'); nl != std::string_view::npos) p.line_start = start + nl + 1;
      return p;
    };
    if (!first) {
      LowerBytesInto(buf, low);
      if (const size_t at = FindLoweredWord(low, lowered, lead); at < own_end) first = place(at);
    }
    if (first)
      if (const size_t at = FindLoweredWord(buf, word, lead); at < own_end) exact = place(at);
    lines += static_cast<int>(std::count(own.begin(), own.end(), '\n'));
    if (const size_t nl = own.rfind('\n'); nl != std::string_view::npos) line_start = start + nl + 1;
    if (buf.size() < want) break;
    start += kMaxScanFile;
  }
  const std::optional<Place>& at = exact ? exact : first;
  if (!at) return std::nullopt;
  NameHit h;
  h.Line = at->line;
  h.Exact = exact.has_value();
  if (ReadAt(fd, buf, 64 * 1024, at->line_start)) h.Text = HitText(std::string_view(buf).substr(0, buf.find('\n')));
  return h;
}

// Bits a filter spends on each distinct identifier, and the bits each sets.
constexpr size_t kFilterBitsPerName = 10;
constexpr int kFilterProbes = 4;
// The largest filter kept (a file of very many names).
constexpr size_t kMaxFilterBytes = size_t{1} << 20;
// The largest filters file read.
constexpr size_t kMaxFiltersFile = size_t{512} << 20;
constexpr std::string_view kFiltersMagic = "qvl-names 1\n";

// A 64-bit hash of a lowered identifier: FNV-1a, then mixed so that its
// two halves are independent enough to make the probes.
uint64_t NameHash(std::string_view lowered) {
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : lowered) {
    h ^= c;
    h *= 1099511628211ull;
  }
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdull;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ull;
  h ^= h >> 33;
  return h;
}

// The bit places of one identifier in a filter of `bits` bits.
template <class F>
void Probes(uint64_t h, size_t bits, F each) {
  const uint64_t a = h & 0xffffffffu;
  const uint64_t b = (h >> 32) | 1;
  for (int i = 0; i < kFilterProbes; ++i) each(static_cast<size_t>((a + static_cast<uint64_t>(i) * b) % bits));
}

}  // namespace

std::string MakeNameFilter(std::string_view text) {
  std::vector<uint64_t> names;
  std::string word;
  const auto* t = reinterpret_cast<const unsigned char*>(text.data());
  for (size_t i = 0; i < text.size();) {
    if (!base::IsWordByte(t[i])) {
      ++i;
      continue;
    }
    size_t j = i;
    word.clear();
    while (j < text.size() && base::IsWordByte(t[j])) word += static_cast<char>(LowerByte(t[j++]));
    if (word.size() >= 2) names.push_back(NameHash(word));
    i = j;
  }
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  size_t bits = std::max<size_t>(64, names.size() * kFilterBitsPerName);
  bits = std::min((bits + 63) / 64 * 64, kMaxFilterBytes * 8);
  std::string filter(bits / 8, '\0');
  for (uint64_t h : names)
    Probes(h, bits, [&](size_t bit) { filter[bit / 8] = static_cast<char>(filter[bit / 8] | (1 << (bit % 8))); });
  return filter;
}

bool FilterMayHold(std::string_view filter, std::string_view word) {
  if (filter.empty()) return true;
  std::string low;
  LowerBytesInto(word, low);
  const size_t bits = filter.size() * 8;
  bool all = true;
  Probes(NameHash(low), bits, [&](size_t bit) {
    all = all && (static_cast<unsigned char>(filter[bit / 8]) & (1 << (bit % 8))) != 0;
  });
  return all;
}

std::string EncodeNameFilters(const NameFilterMap& filters) {
  std::vector<const std::pair<const std::string, std::string>*> sorted;
  for (const auto& e : filters)
    if (e.first.size() == 16 && !e.second.empty() && e.second.size() <= kMaxFilterBytes) sorted.push_back(&e);
  std::sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->first < b->first; });
  std::string out(kFiltersMagic);
  for (const auto* e : sorted) {
    out += e->first;
    const auto n = static_cast<uint32_t>(e->second.size());
    for (int i = 0; i < 4; ++i) out += static_cast<char>((n >> (8 * i)) & 0xff);
    out += e->second;
  }
  return out;
}

NameFilterMap DecodeNameFilters(std::string_view data) {
  NameFilterMap out;
  if (!data.starts_with(kFiltersMagic) || data.size() > kMaxFiltersFile) return out;
  data.remove_prefix(kFiltersMagic.size());
  while (data.size() >= 20) {
    const std::string_view hash = data.substr(0, 16);
    uint32_t n = 0;
    for (int i = 0; i < 4; ++i) n |= static_cast<uint32_t>(static_cast<unsigned char>(data[16 + i])) << (8 * i);
    if (!base::IsLowerHex(hash) || n == 0 || n % 8 != 0 || n > kMaxFilterBytes || data.size() - 20 < n) break;
    out.insert_or_assign(std::string(hash), std::string(data.substr(20, n)));
    data.remove_prefix(20 + n);
  }
  return out;
}

std::optional<std::string> ScanIdent(std::string_view name) {
  const std::string n = base::TrimSpace(name);
  // What stands after the name's last identifier: a parameter list,
  // qualifiers, an overload's place.
  size_t end = n.size();
  if (size_t paren = n.find('('); paren != std::string_view::npos && paren > 0 && base::IsWordByte(n[paren - 1]))
    end = paren;
  size_t start = end;
  while (start > 0 && base::IsWordByte(n[start - 1])) --start;
  if (end - start < 2) return std::nullopt;
  return std::string(n.substr(start, end - start));
}

size_t FindWord(std::string_view text, std::string_view word) {
  if (word.empty()) return std::string_view::npos;
  std::string low, w;
  LowerBytesInto(text, low);
  LowerBytesInto(word, w);
  return FindLoweredWord(low, w);
}

NameScan ScanForName(const Context& ctx, const std::string& root, const std::vector<const FileRec*>& files,
                     std::string_view word, std::chrono::steady_clock::time_point deadline,
                     const NameFilterMap* filters, size_t max_exact) {
  NameScan out;
  out.Name = std::string(word);
  out.files = files.size();
  if (files.empty() || word.empty()) return out;
  base::Fd dir(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir) {
    out.finished = false;
    return out;
  }
  std::string lowered_word;
  LowerBytesInto(word, lowered_word);
  struct Found {
    size_t at;  // place in `files`
    NameHit hit;
  };
  // The files a filter shows cannot hold the word are left unread. Those a
  // filter lets through go first, each with its place in `files`: they are
  // the likely holders, and when they are few they are read even once the
  // deadline has passed, so that a machine busy elsewhere until then still
  // finds a name the filters point at. The files without a filter follow.
  struct ToRead {
    size_t at;  // place in `files`
    const FileRec* rec;
  };
  std::vector<ToRead> to_read, unfiltered;
  to_read.reserve(files.size());
  for (size_t i = 0; i < files.size(); ++i) {
    const FileRec* f = files[i];
    if (filters != nullptr)
      if (auto it = filters->find(f->Hash); it != filters->end()) {
        if (FilterMayHold(it->second, word)) {
          to_read.push_back({i, f});
        } else {
          ++out.filtered;
        }
        continue;
      }
    unfiltered.push_back({i, f});
  }
  const size_t past_deadline = to_read.size() <= kReadPastDeadline ? to_read.size() : 0;
  to_read.insert(to_read.end(), unfiltered.begin(), unfiltered.end());
  const size_t readers = ScanReaderCount(to_read.size());
  std::vector<std::vector<Found>> found(readers);
  std::vector<std::vector<std::pair<std::string, std::string>>> made(readers);
  std::atomic<size_t> next{0}, read{0}, exact_hits{0};
  std::atomic<bool> enough{false};
  std::atomic<bool> stopped{false};
  // A file read in pieces was left before its end.
  std::atomic<bool> unread_rest{false};
  // Takes the next batch into [from, to): false when none is left, or when
  // the deadline has passed and only files that are not read past it are.
  // The files read past the deadline end their batch, so no later file is
  // read late with them.
  auto take = [&](size_t& from, size_t& to) {
    size_t cur = next.load();
    do {
      if (cur >= to_read.size()) return false;
      if (cur >= past_deadline && std::chrono::steady_clock::now() >= deadline) {
        stopped = true;
        return false;
      }
      to = std::min(to_read.size(), cur + kScanBatch);
      if (cur < past_deadline) to = std::min(to, past_deadline);
    } while (!next.compare_exchange_weak(cur, to));
    from = cur;
    return true;
  };
  recall::OnWorkers(readers, [&](size_t w) {
    std::string buf, low;
    while (!stopped.load(std::memory_order_relaxed)) {
      if (ctx.Done()) {
        stopped = true;
        return;
      }
      if (max_exact > 0 && exact_hits.load(std::memory_order_relaxed) >= max_exact) {
        enough = true;
        return;
      }
      size_t from = 0, to = 0;
      if (!take(from, to)) return;
      for (size_t i = from; i < to; ++i) {
        const FileRec& rec = *to_read[i].rec;
        // The index lists the names the tree holds, "new\nline.go" too.
        auto fd =
            base::OpenBeneathAt(dir.get(), rec.Path, O_RDONLY | O_NOFOLLOW | O_NOCTTY, base::PathBytes::kAnyButNul);
        if (!fd) continue;
        bool too_large = false;
        struct stat st{};
        if (!ReadWholeFile(fd->get(), buf, kMaxScanFile, &too_large, &st)) {
          if (!too_large) continue;
          read.fetch_add(1, std::memory_order_relaxed);
          bool cut = false;
          auto h = ScanInPieces(ctx, fd->get(), word, lowered_word, deadline, &cut);
          if (cut) unread_rest = true;
          if (!h) continue;
          h->Path = rec.Path;
          if (h->Exact) exact_hits.fetch_add(1, std::memory_order_relaxed);
          found[w].push_back({to_read[i].at, std::move(*h)});
          continue;
        }
        read.fetch_add(1, std::memory_order_relaxed);
        if (filters != nullptr && !filters->count(rec.Hash)) {
          // The record's hash names this text while the file is as the
          // index saw it; a file changed since is hashed as it reads now.
          const int64_t mod = base::Time::FromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec).UnixNano();
          const bool same = rec.Mod != 0 && rec.Mod == mod && rec.Bytes == static_cast<int64_t>(buf.size());
          made[w].emplace_back(same ? rec.Hash : recall::Hash(buf), MakeNameFilter(buf));
        }
        LowerBytesInto(buf, low);
        size_t at = FindLoweredWord(low, lowered_word);
        if (at == std::string_view::npos) continue;
        // The name as it was spelled, where it stands so, comes first.
        const size_t exact = FindLoweredWord(buf, word);
        if (exact != std::string_view::npos) at = exact;
        NameHit h;
        h.Path = rec.Path;
        h.Exact = exact != std::string_view::npos;
        if (h.Exact) exact_hits.fetch_add(1, std::memory_order_relaxed);
        h.Line = static_cast<int>(std::count(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(at), '\n'));
        const size_t line_start = buf.rfind('\n', at) == std::string::npos ? 0 : buf.rfind('\n', at) + 1;
        size_t line_end = buf.find('\n', at);
        if (line_end == std::string::npos) line_end = buf.size();
        h.Text = HitText(std::string_view(buf).substr(line_start, line_end - line_start));
        found[w].push_back({to_read[i].at, std::move(h)});
      }
    }
  });
  std::vector<Found> all;
  for (auto& part : found)
    for (auto& f : part) all.push_back(std::move(f));
  // Files that hold the name as it was spelled first, then those that hold
  // it in another case; each in path order.
  std::sort(all.begin(), all.end(), [](const Found& a, const Found& b) {
    return a.hit.Exact != b.hit.Exact ? a.hit.Exact : a.at < b.at;
  });
  for (auto& f : all) out.hits.push_back(std::move(f.hit));
  for (auto& part : made)
    for (auto& m : part) out.made.push_back(std::move(m));
  out.read = read.load();
  // A batch once taken is read whole: all were read when all were taken.
  out.finished = next.load() >= to_read.size() && !unread_rest.load();
  out.enough = !out.finished && enough.load();
  return out;
}

}  // namespace qvl::ctxpack
