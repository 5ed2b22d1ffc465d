// Reading a long conversation file with its lines read ahead: worker
// threads take the file a piece at a time, find its lines and mark their
// values (linejson::Batch), while the calling thread uses the lines in
// file order. A first read of a conversation of hundreds of megabytes
// mostly waits on finding where its values lie; this spreads that over
// the machine's cores.
//
//   auto r = lines::eachLineAhead(fd, path, 0, size, kMaxLine,
//       [&](std::string_view line, int64_t end, const linejson::Doc* doc) {
//         return use(doc != nullptr ? doc->root() : decode(line));
//       });
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/safego/safego.hpp"
#include "runner/internal/foundation/journal/linejson.hpp"
#include "runner/internal/foundation/journal/lines.hpp"

namespace qvl::journal::lines {

struct AheadOptions {
  // The bytes a worker takes at a time.
  size_t chunk = size_t{512} << 10;
  // Lines longer than this are read by the calling thread, so that no
  // worker holds more than a chunk and this at once.
  size_t long_line = size_t{1} << 20;
  // Files with fewer bytes left than this are read without workers.
  size_t at_least = size_t{4} << 20;
  // 0: one less than the machine's cores, at most 4.
  size_t workers = 0;
};

// The whole lines of [start, stop) of an open file, read ahead by workers
// and handed over in file order. `start` is where a line begins.
class Ahead {
 public:
  struct Chunk {
    // Where `text` lies in the file.
    int64_t offset = 0;
    // The lines that begin in the chunk's part of the file and end, with
    // their line feeds, in what the workers may hold.
    std::string_view text;
    linejson::Batch lines;
    // After `lines`: a line that begins in the chunk and is too long for a
    // worker to hold, from long_at to just past its line feed at long_end.
    int64_t long_at = -1;
    int64_t long_end = -1;
    // After `lines`: where a line begins that does not end before the
    // range's end; the workers read nothing from there on.
    int64_t tail_at = -1;
    // A failed read's errno: nothing of the chunk is to be used.
    int read_errno = 0;
    // What a worker failed with otherwise (out of memory).
    std::string failed;
  };

  Ahead(int fd, int64_t start, int64_t stop, const AheadOptions& o);
  // Stops the workers and waits for them.
  ~Ahead();
  Ahead(const Ahead&) = delete;
  Ahead& operator=(const Ahead&) = delete;

  // The next chunk, valid until the next call; nullptr after the last, or
  // when no worker is left to read it (the reader then reads on from the
  // end of the last line it was given).
  const Chunk* Next();

  struct Shared;

 private:
  std::shared_ptr<Shared> s_;
  safego::Group workers_;
};

// As eachLineFrom from `start`, with `visit(line, end, doc)` also given
// the line read by the lazy reader (nullptr when it was not, or the full
// decoder is to judge it): the whole lines before `stop` are read ahead
// when there are enough of them, and the rest (a last line without its
// line feed, what was added since) as eachLineFrom reads it.
template <class Visit>
Result<> eachLineAhead(int fd, const std::string& path, int64_t start, int64_t stop, size_t max_line, Visit visit,
                       const AheadOptions& o = {}) {
  int64_t resume = start;
  if (stop > start && static_cast<size_t>(stop - start) >= o.at_least && o.long_line <= max_line) {
    Ahead ahead(fd, start, stop, o);
    linejson::Doc doc;
    while (const Ahead::Chunk* c = ahead.Next()) {
      if (c->read_errno != 0) return Fail(ErrnoError("read", path, c->read_errno));
      if (!c->failed.empty()) return Fail(Error(c->failed));
      const size_t n = c->lines.size();
      for (size_t i = 0; i < n; ++i) {
        if (i + 2 < n) c->lines.Prefetch(i + 2);
        const std::string_view line = c->lines.Line(i);
        const int64_t end = c->offset + static_cast<int64_t>(line.data() - c->text.data() + line.size()) + 1;
        resume = end;
        if (line.size() > max_line) continue;  // passed over whole, as eachLineFrom does
        if (!visit(line, end, c->lines.Point(i, doc) ? &doc : nullptr)) return {};
      }
      if (c->long_at >= 0) {
        const auto bytes = static_cast<size_t>(c->long_end - c->long_at - 1);
        if (bytes <= max_line) {
          auto got = readAt(fd, c->long_at, bytes);
          if (!got) return Fail(got.error());
          if (got->size() != bytes) {  // the file was cut short meanwhile
            resume = c->long_at;
            break;
          }
          if (!visit(std::string_view(*got), c->long_end, nullptr)) return {};
        }
        resume = c->long_end;
      }
      if (c->tail_at >= 0) {
        resume = c->tail_at;
        break;
      }
    }
  }
  return eachLineFrom(
      fd, path, resume, max_line, [&visit](std::string_view line, int64_t end) { return visit(line, end, nullptr); },
      size_t{64} << 10);
}

}  // namespace qvl::journal::lines
