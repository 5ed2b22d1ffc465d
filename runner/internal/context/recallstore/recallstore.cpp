#include "runner/internal/context/recallstore/recallstore.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>

#include <fmt/format.h>

#include "platform/base/beneath.hpp"
#include "platform/base/crypto.hpp"
#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/base/text.hpp"
#include "platform/base/time.hpp"
#include "platform/homedir/homedir.hpp"
#include "runner/internal/foundation/profile/profile.hpp"
#include "runner/internal/memory/recall/bytes.hpp"
#include "runner/internal/memory/recall/text.hpp"
#include "runner/internal/memory/recall/workers.hpp"

namespace qvl::recallstore {
namespace {

using recall::PutU32;
using recall::PutU64;

using base::Json;

// One run of chunks.jsonl's lines as the manifest names it: the file is
// not synced when it is written, so the manifest (synced, written last)
// keeps the size and checksum of each run, and a load takes the file only
// when they hold. A run is what one encoding thread made; the checks run
// as many threads.
struct Run {
  uint64_t size = 0;
  uint64_t sum = 0;
};
constexpr size_t kMaxRuns = 4096;

Json RunsJson(const std::vector<Run>& runs) {
  Json out = Json::array();
  for (const Run& r : runs) {
    Json one = Json::object();
    one["size"] = static_cast<int64_t>(r.size);
    one["sum"] = fmt::format("{:016x}", r.sum);
    out.push_back(std::move(one));
  }
  return out;
}

// The runs the manifest names; nullopt when they are malformed.
std::optional<std::vector<Run>> ParseRuns(const Json& j) {
  if (!j.is_array() || j.as_array().size() > kMaxRuns) return std::nullopt;
  std::vector<Run> runs;
  for (const Json& one : j.as_array()) {
    if (!one.is_object() || !one["size"].is_integer() || one["size"].as_int() < 0 || !one["sum"].is_string())
      return std::nullopt;
    const std::string& hex = one["sum"].as_string();
    uint64_t sum = 0;
    const auto [end, ec] = std::from_chars(hex.data(), hex.data() + hex.size(), sum, 16);
    if (ec != std::errc() || end != hex.data() + hex.size() || hex.size() != 16) return std::nullopt;
    runs.push_back({one["size"].as_uint(), sum});
  }
  return runs;
}

// Whether `file` is the runs one after another, each with its checksum.
bool RunsHold(std::string_view file, const std::vector<Run>& runs);

Result<> WriteAtomic(const std::string& path, std::string_view data) {
  return base::WriteFileAtomic(path, data, 0644, base::Base(path) + ".tmp-*");
}

// words.bin: a fixed header, then one record per chunk, then the word index.
//   "qvlwords", u32 version, u32 chunks, u64 size of the chunks file, u64
//   size and u64 checksum of what follows the header, u64 where the word
//   index begins (so that a load can read the records and the index
//   without walking the file first), u64 0;
// The manifest, written last, names the checksum, so a words.bin that a
// later save did not write is not taken. A chunk's text is read from its
// line only when it is wanted, and taken only when the line is that chunk.
//   per chunk: u64 line offset, u32 line length, i64 At, and Key, Source,
//   DocID, Title, Ref and Hash, each as u32 length and bytes;
//   u64 length of the word index, and the word index.
constexpr std::string_view kWordsMagic = "qvlwords";
constexpr uint32_t kWordsVersion = 2;
constexpr size_t kWordsHeader = 56;

void PutText(std::string& out, std::string_view t) {
  PutU32(out, static_cast<uint32_t>(t.size()));
  out.append(t);
}

// A bounded reader of words.bin's fields: every read past the end fails.
struct Reader {
  std::string_view in;
  bool ok = true;
  // The next `n` bytes, or null (and the reader failed) when fewer are left.
  const char* Take(size_t n) {
    if (!ok || in.size() < n) {
      ok = false;
      return nullptr;
    }
    const char* p = in.data();
    in.remove_prefix(n);
    return p;
  }
  uint64_t U32() {
    const char* p = Take(4);
    return p ? recall::GetU32(p) : 0;
  }
  uint64_t U64() {
    const char* p = Take(8);
    return p ? recall::GetU64(p) : 0;
  }
  std::string Text() {
    const uint64_t n = U32();
    if (!ok || n > in.size()) {
      ok = false;
      return {};
    }
    std::string t(in.substr(0, n));
    in.remove_prefix(n);
    return t;
  }
};

// The texts of chunks loaded from words.bin: each one decoded from its
// line of the chunks file (held open, so a later save's rename does not
// move it) when it is asked for, and given only when the line is that
// chunk (its key) with that text (its hash).
class LineTexts : public recall::ChunkTexts {
 public:
  // Each chunk's key and hash are kept as a checksum of the two, not as
  // copies: a new process builds this for every chunk before its first answer.
  LineTexts(base::Fd file, const Words& w) : LineTexts(std::move(file), w.lines, w.chunks) {}
  LineTexts(base::Fd file, std::vector<std::pair<uint64_t, uint32_t>> lines, const std::vector<recall::Chunk>& chunks)
      : file_(std::move(file)), lines_(std::move(lines)), sums_(chunks.size()) {
    const size_t n = chunks.size(), nw = recall::Workers(0, n, 4096);
    recall::OnWorkers(nw, [&](size_t k) {
      for (size_t i = n * k / nw, to = n * (k + 1) / nw; i < to; ++i) sums_[i] = Sum(chunks[i].Key, chunks[i].Hash);
    });
  }
  std::optional<std::string> Text(size_t i) const override {
    if (i >= lines_.size()) return std::nullopt;
    const auto [at, len] = lines_[i];
    std::string line(len, '\0');
    size_t got = 0;
    while (got < line.size()) {
      const ssize_t n = ::pread(file_.get(), line.data() + got, line.size() - got, static_cast<off_t>(at + got));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return std::nullopt;
      got += static_cast<size_t>(n);
    }
    recall::Chunk c;
    if (!DecodeChunk(line, c) || Sum(c.Key, recall::Hash(c.Text)) != sums_[i]) return std::nullopt;
    return std::move(c.Text);
  }

 private:
  static uint64_t Sum(std::string_view key, std::string_view hash) {
    return Checksum(key) * 0x9e3779b97f4a7c15ull ^ Checksum(hash);
  }
  base::Fd file_;
  std::vector<std::pair<uint64_t, uint32_t>> lines_;
  std::vector<uint64_t> sums_;
};

// `n` bytes of `fd` from `at` into `out`, read by a few threads at once, one
// for each `per` bytes (the pages of a fresh buffer are faulted in by each
// thread for its part); whether all of them were read.
bool ReadSpan(int fd, uint64_t at, size_t n, std::string& out, size_t per) {
  std::atomic<bool> whole{true};
  // The size handed to the callback is not used: g++ 12 passes the grown
  // capacity there when the string has to allocate, and a span read past
  // its end would hold bytes that are not its own.
  out.resize_and_overwrite(n, [&](char* p, size_t) {
    const size_t len = n;
    const size_t nw = recall::Workers(0, len, per);
    recall::OnWorkers(nw, [&](size_t k) {
      const size_t from = len * k / nw, to = len * (k + 1) / nw;
      for (size_t got = from; got < to;) {
        const ssize_t r = ::pread(fd, p + got, to - got, static_cast<off_t>(at + got));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) {
          whole = false;
          return;
        }
        got += static_cast<size_t>(r);
      }
    });
    return len;
  });
  return whole;
}

// The whole of a regular file of at most `limit` bytes beneath `dir`, read
// by a few threads at once (a word index is large, and a new process reads
// it before its first answer); none when it cannot be read whole.
std::optional<std::string> ReadWhole(const std::string& dir, std::string_view name, size_t limit,
                                     struct stat& st) {
  auto fd = base::OpenBeneath(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (!fd) return std::nullopt;
  if (::fstat(fd->get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0 || uint64_t(st.st_size) > limit)
    return std::nullopt;
  const size_t size = static_cast<size_t>(st.st_size);
  std::string out;
  if (!ReadSpan(fd->get(), 0, size, out, 2u << 20)) return std::nullopt;
  return out;
}

// checked.json: what a load found whole and sound, so that the next one
// need not read all of it again: the manifest it was checked under (by its
// checksum) and the words.bin and chunks.jsonl it checked, each by device,
// inode, size, modification and change time. A write to either file gives
// it another change time and a save gives both other inodes and the
// manifest another checksum, so a file vouched for is the one checked. A
// file changed less than a settling time before the check is not vouched
// for (a write in the same clock tick may leave its times as they were),
// and both are synced first, so what was checked is what a crash leaves.
constexpr std::string_view kProofName = "checked.json";
constexpr size_t kMaxProof = 4096;

std::string StampOf(const struct stat& st) {
  return fmt::format("{}:{}:{}:{}.{:09}:{}.{:09}", static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
                     static_cast<int64_t>(st.st_size), static_cast<int64_t>(st.st_mtim.tv_sec),
                     static_cast<int64_t>(st.st_mtim.tv_nsec), static_cast<int64_t>(st.st_ctim.tv_sec),
                     static_cast<int64_t>(st.st_ctim.tv_nsec));
}

// Whether neither time of the file is within `settle` of now.
bool Settled(const struct stat& st, base::Duration settle) {
  auto ns = [](const timespec& t) { return base::Time::FromUnix(t.tv_sec, t.tv_nsec).UnixNano(); };
  const int64_t last = std::max(ns(st.st_mtim), ns(st.st_ctim));
  return base::Time::Now().UnixNano() - last >= settle.count();
}

struct Proof {
  std::string manifest, words, chunks;
};

// The proof kept in `dir`; none when there is none or it is not one.
std::optional<Proof> ReadProof(const std::string& dir) {
  auto text = base::ReadFileLimit(base::Join(dir, kProofName), kMaxProof);
  if (!text) return std::nullopt;
  auto j = base::Unmarshal(*text);
  if (!j || !j->is_object()) return std::nullopt;
  Proof p;
  for (auto [key, into] : {std::pair{"manifest", &p.manifest}, {"words", &p.words}, {"chunks", &p.chunks}}) {
    if (!(*j)[key].is_string() || (*j)[key].as_string().empty()) return std::nullopt;
    *into = (*j)[key].as_string();
  }
  return p;
}

// Syncs the files checked and keeps the proof of them; nothing when a
// file changed since its check or cannot be synced (the next load checks
// it again).
void WriteProof(const std::string& dir, const std::string& manifest_sum, const struct stat& words_st, int chunks_fd,
                const struct stat& chunks_st) {
  auto wfd = base::OpenBeneath(dir, "words.bin", O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  struct stat now_words{}, now_chunks{};
  if (!wfd || ::fstat(wfd->get(), &now_words) != 0 || ::fstat(chunks_fd, &now_chunks) != 0 ||
      StampOf(now_words) != StampOf(words_st) || StampOf(now_chunks) != StampOf(chunks_st))
    return;
  if (::fdatasync(wfd->get()) != 0 || ::fdatasync(chunks_fd) != 0) return;
  Json p = Json::object();
  p["manifest"] = manifest_sum;
  p["words"] = StampOf(words_st);
  p["chunks"] = StampOf(chunks_st);
  (void)WriteAtomic(base::Join(dir, kProofName), base::Marshal(p) + "\n");
}

}  // namespace

namespace {

// One chunk's line: the fields in the order and form an object of them
// marshals to, without building one. `out` should be a line's worth of
// text (the JSON writer may grow what it appends to by doubling it).
void AppendChunk(std::string& out, const recall::Chunk& c) {
  const std::pair<std::string_view, const std::string*> texts[] = {
      {"{\"Key\":", &c.Key},     {",\"Source\":", &c.Source}, {",\"DocID\":", &c.DocID},
      {",\"Title\":", &c.Title}, {",\"Ref\":", &c.Ref},       {",\"Text\":", &c.Text}};
  for (const auto& [key, text] : texts) {
    out += key;
    base::AppendJSONString(out, *text);
  }
  out += ",\"At\":";
  char num[24];
  out.append(num, static_cast<size_t>(std::to_chars(num, num + sizeof num, c.At).ptr - num));
  out += ",\"Hash\":";
  base::AppendJSONString(out, c.Hash);
  out += '}';
}

}  // namespace

namespace {

constexpr uint64_t kMul = 0x9e3779b97f4a7c15ull;

uint64_t Mix(uint64_t h, uint64_t w) {
  h ^= w;
  h *= kMul;
  return h ^ (h >> 29);
}

// The checksum's four lanes at their start, for `size` bytes in all.
void StartLanes(uint64_t (&lane)[4], uint64_t size) {
  lane[0] = 0x243f6a8885a308d3ull ^ size;
  lane[1] = 0x13198a2e03707344ull;
  lane[2] = 0xa4093822299f31d0ull;
  lane[3] = 0x082efa98ec4e6c89ull;
}

// Feeds whole 32-byte blocks, `n` of them from `p`, to the lanes.
void FeedBlocks(uint64_t (&lane)[4], const char* p, size_t n) {
  for (size_t b = 0; b < n; ++b)
    for (int k = 0; k < 4; ++k) {
      uint64_t w = 0;
      std::memcpy(&w, p + 32 * b + 8 * static_cast<size_t>(k), 8);
      lane[k] = Mix(lane[k], w);
    }
}

// The checksum of lanes fed with every whole block, and the bytes after
// the last one.
uint64_t FinishLanes(const uint64_t (&lane)[4], std::string_view rest) {
  uint64_t h = lane[0];
  for (int k = 1; k < 4; ++k) h = Mix(h, lane[k]);
  size_t i = 0;
  for (; i + 8 <= rest.size(); i += 8) {
    uint64_t w = 0;
    std::memcpy(&w, rest.data() + i, 8);
    h = Mix(h, w);
  }
  uint64_t tail = 0;
  for (size_t k = 0; i + k < rest.size(); ++k) tail |= static_cast<uint64_t>(static_cast<unsigned char>(rest[i + k])) << (8 * k);
  h = Mix(h, tail);
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdull;
  return h ^ (h >> 33);
}

}  // namespace

uint64_t Checksum(std::string_view data) {
  // Four independent lanes of 8 bytes each, so the multiplications overlap.
  uint64_t lane[4];
  StartLanes(lane, data.size());
  const size_t blocks = data.size() / 32;
  FeedBlocks(lane, data.data(), blocks);
  return FinishLanes(lane, data.substr(32 * blocks));
}

namespace {

bool RunsHold(std::string_view file, const std::vector<Run>& runs) {
  std::vector<uint64_t> at;
  uint64_t total = 0;
  for (const Run& r : runs) {
    if (r.size > file.size() - total) return false;
    at.push_back(total);
    total += r.size;
  }
  if (total != file.size()) return false;
  std::atomic<bool> good{true};
  const size_t nw = recall::Workers(0, runs.size(), 1);
  recall::OnWorkers(nw, [&](size_t w) {
    for (size_t k = w; k < runs.size(); k += nw)
      if (Checksum(file.substr(at[k], runs[k].size)) != runs[k].sum) good = false;
  });
  return good;
}

// Whether the file `fd` of `size` bytes is the runs: each run is read by
// one thread a piece at a time and checksummed as it comes, so the file is
// never held whole.
bool RunsHoldIn(int fd, uint64_t size, const std::vector<Run>& runs) {
  std::vector<uint64_t> at;
  uint64_t total = 0;
  for (const Run& r : runs) {
    if (r.size > size - total) return false;
    at.push_back(total);
    total += r.size;
  }
  if (total != size) return false;
  std::atomic<bool> good{true};
  const size_t nw = recall::Workers(0, runs.size(), 1);
  recall::OnWorkers(nw, [&](size_t w) {
    constexpr size_t kPiece = 256u << 10;  // whole blocks of the checksum
    static_assert(kPiece % 32 == 0);
    std::string buf(kPiece, '\0');
    for (size_t k = w; k < runs.size() && good; k += nw) {
      uint64_t lane[4];
      StartLanes(lane, runs[k].size);
      for (uint64_t done = 0; done < runs[k].size;) {
        const size_t want = static_cast<size_t>(std::min<uint64_t>(kPiece, runs[k].size - done));
        for (size_t got = 0; got < want;) {
          const ssize_t n = ::pread(fd, buf.data() + got, want - got, static_cast<off_t>(at[k] + done + got));
          if (n < 0 && errno == EINTR) continue;
          if (n <= 0) {
            good = false;
            return;
          }
          got += static_cast<size_t>(n);
        }
        FeedBlocks(lane, buf.data(), want / 32);
        done += want;
        // Only the last piece of a run ends short of a whole block.
        if (done == runs[k].size && FinishLanes(lane, std::string_view(buf).substr(32 * (want / 32), want % 32)) != runs[k].sum)
          good = false;
      }
      if (runs[k].size == 0 && FinishLanes(lane, {}) != runs[k].sum) good = false;
    }
  });
  return good;
}

// words.bin up to its word index: room for the header, then the records
// of the chunks whose lines are at `lines`; WordsHead ends it.
std::string WordsRecords(const std::vector<recall::Chunk>& chunks,
                         const std::vector<std::pair<uint64_t, uint32_t>>& lines, size_t index_size) {
  std::string out;
  size_t guess = kWordsHeader + index_size + 16;
  for (const auto& c : chunks) guess += 48 + c.Key.size() + c.Source.size() + c.DocID.size() + c.Title.size() + c.Ref.size() + c.Hash.size();
  out.reserve(guess);
  out.resize(kWordsHeader);
  for (size_t i = 0; i < chunks.size() && i < lines.size(); ++i) {
    const auto& c = chunks[i];
    PutU64(out, lines[i].first);
    PutU32(out, lines[i].second);
    PutU64(out, static_cast<uint64_t>(c.At));
    for (const std::string* t : {&c.Key, &c.Source, &c.DocID, &c.Title, &c.Ref, &c.Hash}) PutText(out, *t);
  }
  return out;
}

// The header of words.bin for `count` chunks over what follows it (the
// records, the length of the word index and the index), in parts.
std::string WordsHeader(std::initializer_list<std::string_view> body, size_t count, uint64_t chunks_size,
                        uint64_t index_at) {
  uint64_t size = 0;
  for (std::string_view part : body) size += part.size();
  std::string head;
  head.reserve(kWordsHeader);
  head.append(kWordsMagic);
  PutU32(head, kWordsVersion);
  PutU32(head, static_cast<uint32_t>(count));
  PutU64(head, chunks_size);
  PutU64(head, size);
  PutU64(head, ChecksumParts(body));
  PutU64(head, index_at);
  PutU64(head, 0);
  return head;
}

// Ends what WordsRecords made of `count` chunks with the length of the
// word index, which follows it in the file, and writes the header over
// the room left for it.
void WordsHead(std::string& out, size_t count, uint64_t chunks_size, std::string_view index) {
  PutU64(out, index.size());
  const std::string head =
      WordsHeader({std::string_view(out).substr(kWordsHeader), index}, count, chunks_size, out.size());
  std::memcpy(out.data(), head.data(), kWordsHeader);
}

// Writes all of `data` at offset `at` of `fd`; whether it did.
bool WriteAllAt(int fd, std::string_view data, uint64_t at) {
  while (!data.empty()) {
    const ssize_t n = ::pwrite(fd, data.data(), data.size(), static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
    at += static_cast<uint64_t>(n);
  }
  return true;
}

}  // namespace

uint64_t ChecksumParts(std::initializer_list<std::string_view> parts) {
  // Checksum's lanes fed block by block across the parts: a block that
  // straddles two parts is gathered first; the bytes after the last whole
  // block are kept for the end, as Checksum takes them.
  size_t size = 0;
  for (std::string_view p : parts) size += p.size();
  uint64_t lane[4];
  StartLanes(lane, size);
  size_t blocks = size / 32;
  char gather[32];
  size_t have = 0;
  std::string rest;
  for (std::string_view p : parts) {
    while (!p.empty()) {
      if (blocks == 0) {
        rest.append(p);
        break;
      }
      if (have == 0 && p.size() >= 32) {
        const size_t k = std::min(p.size() / 32, blocks);
        FeedBlocks(lane, p.data(), k);
        blocks -= k;
        p.remove_prefix(32 * k);
        continue;
      }
      const size_t take = std::min(32 - have, p.size());
      std::memcpy(gather + have, p.data(), take);
      have += take;
      p.remove_prefix(take);
      if (have == 32) {
        FeedBlocks(lane, gather, 1);
        have = 0;
        --blocks;
      }
    }
  }
  return FinishLanes(lane, rest);
}

std::string EncodeWords(const std::vector<recall::Chunk>& chunks,
                        const std::vector<std::pair<uint64_t, uint32_t>>& lines, uint64_t chunks_size,
                        std::string_view index) {
  std::string out = WordsRecords(chunks, lines, index.size());
  WordsHead(out, std::min(chunks.size(), lines.size()), chunks_size, index);
  out.append(index);
  return out;
}

uint64_t WordsChecksum(std::string_view file) {
  if (file.size() < kWordsHeader) return 0;
  Reader r{file.substr(32, 8)};
  return r.U64();
}

namespace {

// DecodeWords; with `summed` the file is known to be the one its checksum
// names, and the checksum is not computed again.
std::optional<Words> DecodeWordsIn(std::string_view file, uint64_t chunks_size, bool summed);

}  // namespace

std::optional<Words> DecodeWords(std::string_view file, uint64_t chunks_size) {
  return DecodeWordsIn(file, chunks_size, false);
}

namespace {

// Where each of the `count` records at the start of `body` (what follows
// words.bin's header) lies, each checked to hold its fields and a line of
// a chunks file of `chunks_size` bytes, the lines one after another: the
// offset past the last one, or nullopt.
std::optional<size_t> FindRecords(std::string_view body, uint64_t count, uint64_t chunks_size,
                                  std::vector<size_t>& starts) {
  starts.clear();
  starts.reserve(count);
  Reader r{body};
  uint64_t end = 0;
  for (uint64_t i = 0; i < count; ++i) {
    starts.push_back(body.size() - r.in.size());
    const uint64_t at = r.U64(), len = r.U32();
    (void)r.Take(8);
    for (int k = 0; k < 6; ++k) {
      const uint64_t n = r.U32();
      (void)r.Take(n);
    }
    // Lines follow one another inside the chunks file.
    if (!r.ok || at < end || len > kMaxLine || len > chunks_size || at > chunks_size - len) return std::nullopt;
    end = at + len;
  }
  return body.size() - r.in.size();
}

std::optional<Words> DecodeWordsIn(std::string_view file, uint64_t chunks_size, bool summed) {
  if (file.size() < kWordsHeader || file.substr(0, kWordsMagic.size()) != kWordsMagic) return std::nullopt;
  Reader head{file.substr(kWordsMagic.size(), kWordsHeader - kWordsMagic.size())};
  const uint64_t version = head.U32(), count = head.U32(), csize = head.U64(), bsize = head.U64(), bsum = head.U64(),
                 index_at = head.U64();
  const std::string_view body = file.substr(kWordsHeader);
  if (!head.ok || version != kWordsVersion || count > recall::kMaxChunks || csize != chunks_size ||
      bsize != body.size() || (!summed && Checksum(body) != bsum))
    return std::nullopt;
  // A first pass finds where each record lies and checks its line; the
  // records are then decoded by a few threads at once.
  std::vector<size_t> starts;
  auto past = FindRecords(body, count, chunks_size, starts);
  if (!past) return std::nullopt;
  Reader r{body.substr(*past)};
  Words w;
  w.chunks.resize(count);
  w.lines.resize(count);
  const size_t nw = recall::Workers(0, count, 2048);
  recall::OnWorkers(nw, [&](size_t k) {
    for (size_t i = count * k / nw, to = count * (k + 1) / nw; i < to; ++i) {
      Reader one{body.substr(starts[i])};
      const uint64_t at = one.U64(), len = one.U32();
      recall::Chunk& c = w.chunks[i];
      c.At = static_cast<int64_t>(one.U64());
      for (std::string* t : {&c.Key, &c.Source, &c.DocID, &c.Title, &c.Ref, &c.Hash}) *t = one.Text();
      w.lines[i] = {at, static_cast<uint32_t>(len)};
    }
  });
  const uint64_t n = r.U64();
  if (!r.ok || n != r.in.size()) return std::nullopt;
  w.index_at = file.size() - r.in.size();
  if (index_at != w.index_at) return std::nullopt;
  return w;
}

}  // namespace

std::string EncodeChunk(const recall::Chunk& c) {
  std::string out;
  AppendChunk(out, c);
  return out;
}

bool DecodeChunk(std::string_view line, recall::Chunk& c) {
  if (line.size() > kMaxLine) return false;
  auto v = base::Unmarshal(line);
  if (!v || !v->is_object()) return false;
  const Json& o = *v;
  for (const char* k : {"Key", "Source", "DocID", "Title", "Ref", "Text", "Hash"})
    if (!o[k].is_null() && !o[k].is_string()) return false;
  if (!o["At"].is_null() && !o["At"].is_integer()) return false;
  c.Key = o["Key"].as_string();
  c.Source = o["Source"].as_string();
  c.DocID = o["DocID"].as_string();
  c.Title = o["Title"].as_string();
  c.Ref = o["Ref"].as_string();
  c.Text = o["Text"].as_string();
  c.At = o["At"].as_int();
  c.Hash = o["Hash"].as_string();
  // A line saved without its hash is taken with the hash of its text.
  if (c.Hash.empty()) c.Hash = recall::Hash(c.Text);
  return true;
}

namespace {

// Reads of an open file by offset.
class FileAt : public recall::FileBytes {
 public:
  explicit FileAt(base::Fd fd) : fd_(std::move(fd)) {}
  bool ReadAt(uint64_t at, size_t n, char* out) const override {
    for (size_t got = 0; got < n;) {
      const ssize_t r = ::pread(fd_.get(), out + got, n - got, static_cast<off_t>(at + got));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return false;
      got += static_cast<size_t>(r);
    }
    return true;
  }

 private:
  base::Fd fd_;
};

// `n` bytes of `file` from `at` into `out`, read by a few threads at once,
// one for each MiB; whether all of them were read.
bool ReadSpanOf(const recall::FileBytes& file, uint64_t at, size_t n, std::string& out) {
  std::atomic<bool> whole{true};
  // As in ReadSpan, the callback's size is not used.
  out.resize_and_overwrite(n, [&](char* p, size_t) {
    const size_t len = n;
    const size_t nw = recall::Workers(0, len, 1u << 20);
    recall::OnWorkers(nw, [&](size_t k) {
      const size_t from = len * k / nw, to = len * (k + 1) / nw;
      if (!file.ReadAt(at + from, to - from, p + from)) whole = false;
    });
    return len;
  });
  return whole;
}

// The records of words.bin held as they were read, each chunk built when
// it is wanted, and each chunk's text read from its line of the chunks
// file (held open, so a later save's rename does not move it), given only
// when the line is that chunk (its key) with that text (its hash). Every
// record was found whole (FindRecords) before this was made.
class LeftRecords : public recall::ChunkRecords, public recall::ChunkTexts {
 public:
  LeftRecords(std::string body, std::vector<size_t> starts, std::shared_ptr<const recall::FileBytes> chunks)
      : body_(std::move(body)), starts_(std::move(starts)), chunks_(std::move(chunks)) {}
  size_t Size() const override { return starts_.size(); }
  recall::Chunk At(size_t i) const override {
    recall::Chunk c;
    Reader r{std::string_view(body_).substr(starts_[i])};
    (void)r.U64();
    (void)r.U32();
    c.At = static_cast<int64_t>(r.U64());
    for (std::string* t : {&c.Key, &c.Source, &c.DocID, &c.Title, &c.Ref, &c.Hash}) *t = r.Text();
    return c;
  }
  std::string_view Key(size_t i) const override { return Field(i, 0); }
  std::string_view SourceOf(size_t i) const override { return Field(i, 1); }
  std::string_view DocOf(size_t i) const override { return Field(i, 2); }
  std::optional<std::string> Text(size_t i) const override {
    if (i >= starts_.size()) return std::nullopt;
    Reader r{std::string_view(body_).substr(starts_[i])};
    const uint64_t at = r.U64(), len = r.U32();
    std::string line(len, '\0');
    if (!chunks_->ReadAt(at, line.size(), line.data())) return std::nullopt;
    recall::Chunk c;
    if (!DecodeChunk(line, c) || c.Key != Key(i) || recall::Hash(c.Text) != Field(i, 5)) return std::nullopt;
    return std::move(c.Text);
  }

 private:
  // Field k of record i: 0 the key, 1 the source, 2 the document, 5 the hash.
  std::string_view Field(size_t i, int k) const {
    std::string_view in = std::string_view(body_).substr(starts_[i] + 20);
    for (int f = 0;; ++f) {
      const uint32_t n = recall::GetU32(in.data());
      if (f == k) return in.substr(4, n);
      in.remove_prefix(4 + n);
    }
  }
  std::string body_;
  std::vector<size_t> starts_;
  std::shared_ptr<const recall::FileBytes> chunks_;
};

}  // namespace

std::optional<LeftWords> OpenWords(std::shared_ptr<const recall::FileBytes> file, uint64_t size, uint64_t chunks_size,
                                   std::shared_ptr<const recall::FileBytes> chunks) {
  if (!file || !chunks || size < kWordsHeader || size > kMaxWordsFile) return std::nullopt;
  std::string head(kWordsHeader, '\0');
  if (!file->ReadAt(0, kWordsHeader, head.data()) || head.substr(0, kWordsMagic.size()) != kWordsMagic)
    return std::nullopt;
  Reader h{std::string_view(head).substr(kWordsMagic.size())};
  const uint64_t version = h.U32(), count = h.U32(), csize = h.U64(), bsize = h.U64(), sum = h.U64(),
                 index_at = h.U64();
  if (!h.ok || version != kWordsVersion || count > recall::kMaxChunks || csize != chunks_size ||
      bsize != size - kWordsHeader || index_at < kWordsHeader + 8 || index_at > size)
    return std::nullopt;
  // The records, and the length of the word index after them.
  std::string body;
  if (!ReadSpanOf(*file, kWordsHeader, static_cast<size_t>(index_at - kWordsHeader), body) ||
      recall::GetU64(body.data() + body.size() - 8) != size - index_at)
    return std::nullopt;
  std::vector<size_t> starts;
  if (FindRecords(std::string_view(body).substr(0, body.size() - 8), count, chunks_size, starts) !=
      body.size() - 8)
    return std::nullopt;
  auto records = std::make_shared<LeftRecords>(std::move(body), std::move(starts), std::move(chunks));
  auto lex = recall::Lexical::Open(std::move(file), index_at, size - index_at, records);
  if (!lex) return std::nullopt;
  LeftWords out;
  out.records = records;
  out.texts = records;
  out.lexical = std::make_shared<const recall::Lexical>(std::move(*lex));
  out.checksum = sum;
  return out;
}

namespace {

// A lexical index whose files a proof vouches for, left on disk: the
// records are read (not the chunks), the word index is opened, not read
// (recall::Lexical::Open). Nothing is taken when the words file is not
// the one the proof and the manifest name or does not hold together.
bool TakeLeft(const std::string& dir, std::string_view words_sum, std::string_view proved, const base::Fd& chunks_fd,
              uint64_t chunks_size, recall::Saved& s) {
  auto fd = base::OpenBeneath(dir, "words.bin", O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  struct stat st{};
  if (!fd || ::fstat(fd->get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0 || StampOf(st) != proved)
    return false;
  base::Fd chunks(::fcntl(chunks_fd.get(), F_DUPFD_CLOEXEC, 0));
  if (!chunks) return false;
  auto left = OpenWords(std::make_shared<FileAt>(std::move(*fd)), uint64_t(st.st_size), chunks_size,
                        std::make_shared<FileAt>(std::move(chunks)));
  if (!left || fmt::format("{:016x}", left->checksum) != words_sum) return false;
  s.records = std::move(left->records);
  s.texts = std::move(left->texts);
  s.lexical = std::move(left->lexical);
  return true;
}

}  // namespace

Result<std::optional<recall::Saved>> Disk::Load() {
  auto mtext = base::ReadFileLimit(base::Join(dir_, "manifest.json"), 256u << 20);
  if (!mtext) {
    if (Is(mtext.error(), ErrNotExist)) return std::optional<recall::Saved>();
    return Fail(Wrap(mtext.error(), "read manifest"));
  }
  auto parsed = base::Unmarshal(*mtext);
  if (!parsed || !parsed->is_object()) return std::optional<recall::Saved>();
  // Read through a const view only: a lookup of a missing key on a
  // mutable one adds the key, moving the members that the loading threads
  // below read at the same time.
  const base::Json* m = &*parsed;
  recall::Saved s;
  s.model = (*m)["model"].is_string() ? (*m)["model"].as_string() : "";
  const int64_t dim = (*m)["dim"].is_integer() ? (*m)["dim"].as_int() : 0;
  s.dim = dim > 0 && dim <= kMaxDim ? static_cast<int>(dim) : 0;
  s.updated_at = (*m)["updated_at"].as_int();
  // A manifest of an older save names no runs: its chunks file was synced
  // before it was put in place.
  std::optional<std::vector<Run>> runs;
  if (!(*m)["chunks"].is_null()) {
    runs = ParseRuns((*m)["chunks"]);
    if (!runs) return std::optional<recall::Saved>();
  }
  sums_chunks_.on = runs.has_value();
  // The documents' hashes and stamps, read once: beside the word index
  // when there is one, else after the chunks.
  bool maps_read = false;
  auto read_maps = [&] {
    if (std::exchange(maps_read, true)) return;
    for (const char* key : {"doc_hashes", "doc_stamps"}) {
      auto& into = std::string_view(key) == "doc_hashes" ? s.doc_hashes : s.doc_stamps;
      if (!(*m)[key].is_object()) continue;
      for (const auto& [k, v] : (*m)[key].as_object())
        if (v.is_string()) into.insert_or_assign(into.end(), k, v.as_string());
    }
  };
  const std::string chunks_path = base::Join(dir_, "chunks.jsonl");
  // The word index named by the manifest, over the chunks file as it is.
  std::optional<Words> words;
  std::shared_ptr<const std::string> words_file;
  base::Fd chunks_fd;
  uint64_t chunks_size = 0;
  std::optional<bool> runs_hold;  // whether the chunks file's runs hold, when checked already
  struct stat chunks_st{}, words_st{};
  std::string manifest_sum;
  bool vouched = false;  // both files are the ones a proof names
  if (const auto& sum = (*m)["words"]; sum.is_string()) {
    auto fd = base::OpenBeneath(dir_, "chunks.jsonl", O_RDONLY | O_NOFOLLOW);
    struct stat st{};
    if (fd && ::fstat(fd->get(), &st) == 0 && S_ISREG(st.st_mode) && uint64_t(st.st_size) <= kMaxChunksFile) {
      chunks_fd = std::move(*fd);
      chunks_size = uint64_t(st.st_size);
      chunks_st = st;
      // A lexical index takes its chunks file as it is, once its runs
      // hold: they are checked while the word index is read, unless a
      // load before this one checked these same files under this manifest.
      const bool lexical = s.dim == 0 && runs.has_value();
      manifest_sum = fmt::format("{:016x}", Checksum(*mtext));
      const auto proof = lexical ? ReadProof(dir_) : std::nullopt;
      const bool chunks_vouched = proof && proof->manifest == manifest_sum && proof->chunks == StampOf(chunks_st);
      // Files checked whole before are left on disk, read as questions need them.
      if (lexical && chunks_vouched && TakeLeft(dir_, sum.as_string(), proof->words, chunks_fd, chunks_size, s)) {
        read_maps();
        return std::optional<recall::Saved>(std::move(s));
      }
      recall::OnWorkers(2, [&](size_t w) {
        if (w == 1) {
          if (lexical && !chunks_vouched) runs_hold = RunsHoldIn(chunks_fd.get(), chunks_size, *runs);
          read_maps();
          return;
        }
        auto bytes = ReadWhole(dir_, "words.bin", kMaxWordsFile, words_st);
        if (bytes && fmt::format("{:016x}", WordsChecksum(*bytes)) == sum.as_string()) {
          vouched = chunks_vouched && proof->words == StampOf(words_st);
          words_file = std::make_shared<const std::string>(std::move(*bytes));
          words = DecodeWordsIn(*words_file, chunks_size, vouched);
        }
      });
      if (vouched) runs_hold = true;
    }
  }
  if (words) {
    s.words = words_file;
    s.words_at = words->index_at;
  }
  bool lazy = false;
  Result<std::string> text = Fail(Error(ErrNotExist));
  if (words && s.dim == 0) {
    // A lexical index whose word index holds: the chunks come back without
    // their texts, which stay in the file until one is asked for; the file
    // is checked whole first.
    if (runs && !runs_hold) runs_hold = RunsHoldIn(chunks_fd.get(), chunks_size, *runs);
    if (runs && !*runs_hold) return std::optional<recall::Saved>();
    // Both files were checked whole: the next load may take them as they
    // are, once they have settled.
    if (runs && !vouched && Settled(words_st, settle_) && Settled(chunks_st, settle_))
      WriteProof(dir_, manifest_sum, words_st, chunks_fd.get(), chunks_st);
    s.texts = std::make_shared<LineTexts>(std::move(chunks_fd), *words);
    s.chunks = std::move(words->chunks);
    lazy = true;
  } else {
    // Read with a bound one byte past the limit: a file past it is refused
    // without being read whole.
    text = base::ReadFileLimit(chunks_path, kMaxChunksFile + 1);
    if (!text && !Is(text.error(), ErrNotExist)) {
      if (Is(text.error(), ErrTooLarge)) return Fail(Error(recall::ErrIndexLimit));
      return Fail(Wrap(text.error(), "open chunks"));
    }
    if (!text && runs) return std::optional<recall::Saved>();
  }
  if (text && !lazy) {
    if (text->size() > kMaxChunksFile) return Fail(Error(recall::ErrIndexLimit));
    // A chunks file that is not the one the manifest names (a save ended
    // by a crash before its lines reached the disk) is not taken: the
    // index is built again.
    if (runs && !RunsHold(*text, *runs)) return std::optional<recall::Saved>();
    std::vector<std::string_view> lines;
    for (size_t pos = 0; pos < text->size();) {
      size_t nl = text->find('\n', pos);
      size_t end = nl == std::string::npos ? text->size() : nl;
      std::string_view line(text->data() + pos, end - pos);
      pos = end + 1;
      if (line.empty()) continue;
      if (lines.size() >= recall::kMaxChunks) return Fail(Error(recall::ErrIndexLimit));
      lines.push_back(line);
    }
    // The lines are decoded by a few threads, then taken in order.
    std::vector<recall::Chunk> decoded(lines.size());
    std::vector<char> good(lines.size(), 0);
    const size_t nw = recall::Workers(0, lines.size(), 512);
    recall::OnWorkers(nw, [&](size_t w) {
      for (size_t i = lines.size() * w / nw, to = lines.size() * (w + 1) / nw; i < to; ++i)
        good[i] = lines[i].size() <= kMaxLine && DecodeChunk(lines[i], decoded[i]);
    });
    s.chunks.reserve(lines.size());
    for (size_t i = 0; i < lines.size(); ++i) {
      if (lines[i].size() > kMaxLine) return Fail(Error("read chunks: line too long"));
      if (!good[i]) break;  // a bad line ends the reading, keeping what came before
      s.chunks.push_back(std::move(decoded[i]));
    }
  }
  read_maps();
  // Vectors of this model and dimension, one row per chunk, or none at all.
  bool ok = s.dim > 0 && (!expect_ || (s.model == want_model_ && s.dim == want_dim_));
  if (ok) {
    const size_t want = 4u * static_cast<size_t>(s.dim) * s.chunks.size();
    auto st = base::Lstat(base::Join(dir_, "vectors.f32"));
    ok = st && st->is_regular && want <= kMaxVectorsFile && static_cast<size_t>(st->size) == want;
    if (ok) {
      auto bytes = base::ReadFileLimit(base::Join(dir_, "vectors.f32"), kMaxVectorsFile);
      auto v = bytes ? recall::ReadVectors(*bytes, s.dim) : Result<recall::Vectors>(Fail(bytes.error()));
      ok = v && v->Len() == s.chunks.size() && !s.chunks.empty();
      if (ok) s.vectors = std::move(*v);
    }
  }
  if (!ok) {
    // Without their vectors the chunks are taken as lexical ones; their
    // hashes stay, so unchanged documents are not split again and only
    // their missing rows are embedded.
    s.model.clear();
    s.dim = 0;
  }
  return std::optional<recall::Saved>(std::move(s));
}

namespace {

// The lines of chunks.jsonl for `chunks`, the file's bytes being the
// runs in order: a few threads encode a run of lines each, and each
// line's place in the file (its offset and length without the newline)
// goes to `lines`.
struct Lines {
  std::vector<std::string> runs;
  std::vector<uint64_t> sums;  // Checksum of each run
  uint64_t size = 0;
  [[nodiscard]] std::vector<std::string_view> Pieces() const { return {runs.begin(), runs.end()}; }
};

Lines EncodeLines(const std::vector<recall::Chunk>& chunks, std::vector<std::pair<uint64_t, uint32_t>>& lines) {
  const size_t nw = recall::Workers(0, chunks.size(), 512);
  Lines out;
  out.runs.resize(nw);
  out.sums.resize(nw);
  lines.assign(chunks.size(), {});
  recall::OnWorkers(nw, [&](size_t w) {
    const size_t from = chunks.size() * w / nw, to = chunks.size() * (w + 1) / nw;
    size_t guess = 0;
    for (size_t i = from; i < to; ++i) guess += chunks[i].Text.size() + chunks[i].DocID.size() * 3 + 128;
    std::string& part = out.runs[w];
    part.reserve(guess + guess / 8);
    std::string line;
    for (size_t i = from; i < to; ++i) {
      line.clear();
      AppendChunk(line, chunks[i]);
      lines[i] = {part.size(), static_cast<uint32_t>(line.size())};
      part += line;
      part += '\n';
    }
    out.sums[w] = Checksum(part);
  });
  for (size_t w = 0; w < nw; ++w) {
    const size_t from = chunks.size() * w / nw, to = chunks.size() * (w + 1) / nw;
    for (size_t i = from; i < to; ++i) lines[i].first += out.size;
    out.size += out.runs[w].size();
  }
  return out;
}

// The runs of a chunks file (size and checksum of each, in order) as the
// manifest names them.
std::vector<Run> RunsOf(const Lines& text) {
  std::vector<Run> runs;
  for (size_t i = 0; i < text.runs.size(); ++i) runs.push_back({text.runs[i].size(), text.sums[i]});
  return runs;
}

// The chunks file written ahead of a save, not yet in place, with where
// its lines are and the records words.bin keeps of them, written ahead
// too when they could be (words_path: room for the header, then the
// records; the word index is to follow). A staging that is dropped
// unsaved removes its files.
class DiskStaged : public recall::Staged {
 public:
  ~DiskStaged() override {
    if (!path.empty()) (void)base::Remove(path);
    if (!words_path.empty()) (void)base::Remove(words_path);
  }
  std::string dir, path, words_path;
  size_t count = 0;
  uint64_t size = 0;
  std::vector<std::pair<uint64_t, uint32_t>> lines;
  std::vector<Run> runs;
  std::string records;
};

}  // namespace

std::shared_ptr<recall::Staged> Disk::Stage(const std::vector<recall::Chunk>& chunks) {
  if (!base::MkdirAll(dir_, 0755)) return nullptr;
  auto st = std::make_shared<DiskStaged>();
  const Lines text = EncodeLines(chunks, st->lines);
  const bool sync = !ChunksSummed();
  // Named as the writer's temporaries are, so that what a killed process
  // left is swept with them.
  const std::string path = base::Join(dir_, "chunks.jsonl.tmp-staged-" + base::RandomHex(8));
  const std::string words_path = base::Join(dir_, "words.bin.tmp-staged-" + base::RandomHex(8));
  Result<> wrote = Ok();
  // The file is written while the records are laid out and written after
  // the room for words.bin's header. The chunks file is synced only when a
  // manifest that names no checksums of it could take it; words.bin never
  // is (see Save).
  recall::OnWorkers(2, [&](size_t w) {
    if (w == 0) {
      wrote = base::WriteFileAtomicParts(path, text.Pieces(), 0644, base::Base(path) + ".tmp-*", sync);
    } else {
      st->records = WordsRecords(chunks, st->lines, 0);
      if (base::WriteFileAtomicParts(words_path, {st->records}, 0644, base::Base(words_path) + ".tmp-*", false))
        st->words_path = words_path;
    }
  });
  if (!wrote) {
    (void)base::Remove(path);
    return nullptr;
  }
  st->dir = dir_;
  st->path = path;
  st->count = chunks.size();
  st->size = text.size;
  st->runs = RunsOf(text);
  return st;
}

namespace {

// Ends words.bin's file written ahead at `path` (room for the header, then
// `records`): the length of the word index and the index are written after
// the records while the header's checksum is taken, and the header last.
// The header, or none when there is no such file or it could not be ended
// (it is then written whole again).
std::optional<std::string> FinishStagedWords(const std::string& path, std::string_view records, size_t count,
                                             uint64_t chunks_size, std::string_view index) {
  if (path.empty() || records.size() < kWordsHeader) return std::nullopt;
  auto fd = base::OpenBeneath(base::Dir(path), base::Base(path), O_WRONLY | O_NOFOLLOW | O_NONBLOCK);
  struct stat st{};
  if (!fd || ::fstat(fd->get(), &st) != 0 || !S_ISREG(st.st_mode) || uint64_t(st.st_size) != records.size())
    return std::nullopt;
  std::string length;
  PutU64(length, index.size());
  std::string head;
  std::atomic<bool> wrote{true};
  recall::OnWorkers(2, [&](size_t w) {
    if (w == 0) {
      wrote = WriteAllAt(fd->get(), length, records.size()) &&
              WriteAllAt(fd->get(), index, records.size() + length.size());
    } else {
      head = WordsHeader({records.substr(kWordsHeader), length, index}, count, chunks_size,
                         records.size() + length.size());
    }
  });
  if (!wrote || !WriteAllAt(fd->get(), head, 0) || fd->Close() != 0) return std::nullopt;
  return head;
}

}  // namespace

bool Disk::ChunksSummed() const {
  // Without a manifest no chunks file is taken at all.
  if (sums_chunks_.on) return true;
  auto st = base::Lstat(base::Join(dir_, "manifest.json"));
  return !st && Is(st.error(), ErrNotExist);
}

Result<> Disk::Save(const recall::Saved& s) {
  saved_texts_.reset();
  if (auto r = base::MkdirAll(dir_, 0755); !r) return Fail(Wrap(r.error(), "create index dir"));
  // What a load checked is replaced now (the proof would not match the new
  // files anyway).
  (void)base::Remove(base::Join(dir_, kProofName));
  const std::string chunks_path = base::Join(dir_, "chunks.jsonl");
  std::vector<std::pair<uint64_t, uint32_t>> lines;
  uint64_t chunks_size = 0;
  std::string records, records_file;
  std::vector<Run> runs;
  auto* staged = dynamic_cast<DiskStaged*>(s.staged.get());
  if (staged && staged->dir == dir_ && staged->count == s.chunks.size() && !staged->path.empty()) {
    // The lines were written while the word index was built: the file is
    // put in place, and the manifest below names its checksums.
    if (auto r = base::Rename(staged->path, chunks_path); !r) return Fail(Wrap(r.error(), "write chunks"));
    staged->path.clear();
    lines = std::move(staged->lines);
    chunks_size = staged->size;
    records = std::move(staged->records);
    records_file = staged->words_path;
    runs = std::move(staged->runs);
  } else {
    const Lines text = EncodeLines(s.chunks, lines);
    if (auto r = base::WriteFileAtomicParts(chunks_path, text.Pieces(), 0644, "chunks.jsonl.tmp-*", !ChunksSummed());
        !r)
      return Fail(Wrap(r.error(), "write chunks"));
    chunks_size = text.size;
    runs = RunsOf(text);
  }
  // The word index follows the chunks it belongs to; a crash between the
  // two leaves one that no longer matches them, and it is built again.
  const std::string words_path = base::Join(dir_, "words.bin");
  std::string words_sum;
  if (s.words && s.words_at <= s.words->size()) {
    const std::string_view index = std::string_view(*s.words).substr(s.words_at);
    const size_t count = std::min(s.chunks.size(), lines.size());
    // The word index is written from where it is held, not copied after
    // the records. It is not synced: a load takes it only when its checksum
    // is the one the manifest (synced, and written after it) names, else
    // builds it again from the chunks, which are synced.
    if (auto head = FinishStagedWords(records_file, records, count, chunks_size, index)) {
      words_sum = fmt::format("{:016x}", WordsChecksum(*head));
      if (auto r = base::Rename(records_file, words_path); !r) return Fail(Wrap(r.error(), "write words"));
      staged->words_path.clear();
    } else {
      if (records.empty()) records = WordsRecords(s.chunks, lines, 0);
      WordsHead(records, count, chunks_size, index);
      if (auto r = base::WriteFileAtomicParts(words_path, {records, index}, 0644, base::Base(words_path) + ".tmp-*",
                                              /*sync=*/false);
          !r)
        return Fail(Wrap(r.error(), "write words"));
      words_sum = fmt::format("{:016x}", WordsChecksum(records));
    }
  } else {
    (void)base::Remove(words_path);
  }
  const bool vectors = s.vectors && s.vectors->Len() > 0;
  if (vectors) {
    if (auto r = WriteAtomic(base::Join(dir_, "vectors.f32"), s.vectors->Bytes()); !r)
      return Fail(Wrap(r.error(), "write vectors"));
  } else {
    (void)base::Remove(base::Join(dir_, "vectors.f32"));
  }
  Json hashes = Json::object();
  for (const auto& [k, v] : s.doc_hashes) hashes.as_object().emplace_back(k, Json(v));
  Json m = Json::object();
  m["model"] = vectors ? s.model : "";
  m["dim"] = vectors ? s.dim : 0;
  m["updated_at"] = s.updated_at;
  m["doc_hashes"] = std::move(hashes);
  Json stamps = Json::object();
  for (const auto& [k, v] : s.doc_stamps) stamps.as_object().emplace_back(k, Json(v));
  if (!s.doc_stamps.empty()) m["doc_stamps"] = std::move(stamps);
  if (!words_sum.empty()) m["words"] = words_sum;
  m["chunks"] = RunsJson(runs);
  if (auto r = WriteAtomic(base::Join(dir_, "manifest.json"), base::MarshalIndent(m) + "\n"); !r) return r;
  sums_chunks_.on = true;
  if (lines.size() == s.chunks.size())
    if (auto fd = base::OpenBeneath(dir_, "chunks.jsonl", O_RDONLY | O_NOFOLLOW | O_NONBLOCK))
      saved_texts_ = std::make_shared<LineTexts>(std::move(*fd), std::move(lines), s.chunks);
  return Ok();
}

Result<std::string> RepoStateDir(const Context& ctx, std::string_view repo, std::string_view kind) {
  auto abs = base::Abs(repo);
  if (!abs) return Fail(abs.error());
  if (profile::RepoWriteAllowed(ctx, *abs, {".quorvel/" + std::string(kind)})) {
    return base::Join(*abs, ".quorvel", kind);
  }
  auto home = base::UserHomeDir();
  if (!home) return Fail(home.error());
  return base::Join(homedir::Dir(*home, kind), base::Sha256Hex(*abs));
}

Result<std::string> RepoDir(const Context& ctx, std::string_view repo) { return RepoStateDir(ctx, repo, "recall"); }

Result<std::shared_ptr<Disk>> ForRepo(const Context& ctx, std::string_view repo) {
  auto dir = RepoDir(ctx, repo);
  if (!dir) return Fail(dir.error());
  return std::make_shared<Disk>(*dir);
}

}  // namespace qvl::recallstore
