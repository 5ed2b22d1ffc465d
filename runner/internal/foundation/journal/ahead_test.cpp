// Lines read ahead on workers against the plain line reader: the same
// lines with the same ends, in order, whatever the chunks, workers and
// line lengths, with the lazy reader's values where it takes a line.
#include "runner/internal/foundation/journal/ahead.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/testutil/testutil.hpp"

namespace qvl::journal::ahead_test {
namespace {

struct Seen {
  std::string line;
  int64_t end;
  bool operator==(const Seen&) const = default;
};

void PrintTo(const Seen& s, std::ostream* os) { *os << s.end << ":" << s.line.substr(0, 30); }

// The lines eachLineFrom visits, up to `stop_after` of them.
std::vector<Seen> plain(int fd, size_t max_line, size_t stop_after = SIZE_MAX) {
  std::vector<Seen> out;
  auto r = lines::eachLineFrom(fd, "f", 0, max_line, [&](std::string_view line, int64_t end) {
    out.push_back({std::string(line), end});
    return out.size() < stop_after;
  });
  EXPECT_TRUE(r);
  return out;
}

// The lines eachLineAhead visits; each line the lazy reader was given for
// reads as the full decoder reads it.
std::vector<Seen> ahead(int fd, int64_t stop, size_t max_line, const lines::AheadOptions& o,
                        size_t stop_after = SIZE_MAX, size_t* read_ahead = nullptr) {
  std::vector<Seen> out;
  size_t with_doc = 0;
  auto r = lines::eachLineAhead(
      fd, "f", 0, stop, max_line,
      [&](std::string_view line, int64_t end, const journal::linejson::Doc* doc) {
        if (doc != nullptr) {
          ++with_doc;
          auto whole = base::Unmarshal(line);
          EXPECT_TRUE(whole) << line;
          if (whole) EXPECT_EQ(base::Marshal(doc->root().decode()), base::Marshal(*whole));
        }
        out.push_back({std::string(line), end});
        return out.size() < stop_after;
      },
      o);
  EXPECT_TRUE(r);
  if (read_ahead != nullptr) *read_ahead = with_doc;
  return out;
}

base::Fd openFile(const std::string& path) {
  auto fd = lines::openConversation(path);
  EXPECT_TRUE(fd);
  return fd ? std::move(*fd) : base::Fd();
}

// A file of lines of many lengths: short ones, blank ones, lines longer
// than a chunk, than what a worker holds and than the longest a reader
// takes, and a last line with or without its line feed.
std::string mixed(std::mt19937& rng, bool torn) {
  std::string text;
  for (int i = 0; i < 300; ++i) {
    const unsigned pick = rng() % 20;
    size_t pad = rng() % 40;
    if (pick == 0) pad = 200 + rng() % 300;   // past a chunk
    if (pick == 1) pad = 1000 + rng() % 600;  // past what a worker holds, some past the longest line
    if (pick == 2) {
      text += "\n";
      continue;
    }
    if (pick == 3) {
      text += "not json " + std::string(pad, 'x') + "\n";
      continue;
    }
    text += fmt::format(R"({{"type":"user","n":{},"message":{{"content":"{}"}}}})", i, std::string(pad, 'a')) + "\n";
  }
  if (torn) text += R"({"type":"user","n":-1)";
  return text;
}

TEST(EachLineAhead, VisitsWhatTheLineReaderVisits) {
  testutil::TempDir dir;
  std::mt19937 rng(7);
  constexpr size_t kMaxLine = 1400;
  for (int file = 0; file < 4; ++file) {
    const std::string path = dir.sub(fmt::format("f{}.jsonl", file));
    const std::string text = mixed(rng, file % 2 == 1);
    ASSERT_TRUE(base::WriteFileAtomic(path, text, 0600));
    base::Fd fd = openFile(path);
    const std::vector<Seen> want = plain(fd.get(), kMaxLine);
    for (size_t chunk : {size_t{23}, size_t{64}, size_t{256}, size_t{4096}}) {
      for (size_t workers : {size_t{1}, size_t{3}}) {
        const lines::AheadOptions o{.chunk = chunk, .long_line = 900, .at_least = 0, .workers = workers};
        size_t with_doc = 0;
        EXPECT_EQ(ahead(fd.get(), static_cast<int64_t>(text.size()), kMaxLine, o, SIZE_MAX, &with_doc), want)
            << "file " << file << " chunk " << chunk << " workers " << workers;
        EXPECT_GT(with_doc, want.size() / 2) << "file " << file << " chunk " << chunk;
        // Only what lies before `stop` is read ahead; the rest as added.
        const auto part = static_cast<int64_t>(text.size() / 3);
        EXPECT_EQ(ahead(fd.get(), part, kMaxLine, o), want) << "file " << file << " chunk " << chunk;
        // A visit that stops stops the reading there.
        for (size_t k : {size_t{1}, size_t{40}, want.size() - 1}) {
          EXPECT_EQ(ahead(fd.get(), static_cast<int64_t>(text.size()), kMaxLine, o, k), plain(fd.get(), kMaxLine, k))
              << "file " << file << " chunk " << chunk << " stop after " << k;
        }
      }
    }
  }
}

// Lines with a line feed just before or just after a chunk's end, and
// one line across many chunks.
TEST(EachLineAhead, LinesAtAndAcrossChunkEnds) {
  testutil::TempDir dir;
  const std::string path = dir.sub("edges.jsonl");
  std::string text;
  for (size_t n : {14, 15, 16, 17, 0, 0, 47, 15, 1, 200}) text += std::string(n, 'z') + "\n";
  ASSERT_TRUE(base::WriteFileAtomic(path, text, 0600));
  base::Fd fd = openFile(path);
  const std::vector<Seen> want = plain(fd.get(), 1000);
  for (size_t chunk = 1; chunk <= 20; ++chunk) {
    const lines::AheadOptions o{.chunk = chunk, .long_line = 64, .at_least = 0, .workers = 2};
    EXPECT_EQ(ahead(fd.get(), static_cast<int64_t>(text.size()), 1000, o), want) << "chunk " << chunk;
  }
}

// A file with less left than the least read ahead, and an empty one, are
// read by the plain reader alone.
TEST(EachLineAhead, ShortFilesAreReadPlainly) {
  testutil::TempDir dir;
  const std::string path = dir.sub("short.jsonl");
  ASSERT_TRUE(base::WriteFileAtomic(path, "{\"a\":1}\nlast", 0600));
  base::Fd fd = openFile(path);
  size_t with_doc = 7;
  const std::vector<Seen> got = ahead(fd.get(), 12, 100, lines::AheadOptions{}, SIZE_MAX, &with_doc);
  EXPECT_EQ(got, (std::vector<Seen>{{"{\"a\":1}", 8}, {"last", -1}}));
  EXPECT_EQ(with_doc, 0u);
  const std::string empty = dir.sub("empty.jsonl");
  ASSERT_TRUE(base::WriteFileAtomic(empty, "", 0600));
  base::Fd efd = openFile(empty);
  EXPECT_TRUE(ahead(efd.get(), 0, 100, lines::AheadOptions{.at_least = 0}).empty());
}

}  // namespace
}  // namespace qvl::journal::ahead_test
