// The lines of a text as views into it, for readers that walk a text line
// by line without copying it, and the lines of a stream that arrives in
// pieces.
//
//   for (std::string_view line : qvl::base::SplitLines(reply)) ...
//
//   base::LineReader lines(1 << 20);
//   req.on_body = [&](std::string_view chunk) {
//     return lines.Feed(chunk, [&](std::string_view line) { return handle(line); }) == base::LineReader::Fed::kMore;
//   };
//   ... the answer ended: what follows the last "\n" is lines.Rest()
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qvl::base {

// The pieces between each "\n", as Split(s, "\n") gives them (a final
// "\n" leaves an empty last piece, and an empty text is one empty piece).
[[nodiscard]] inline std::vector<std::string_view> SplitLines(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    const size_t nl = s.find('\n', start);
    if (nl == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, nl - start));
    start = nl + 1;
  }
}

// Cuts a stream into its "\n"-ended lines as its pieces arrive, holding no
// more than `limit` bytes of a line that has not ended.
class LineReader {
 public:
  explicit LineReader(size_t limit) : limit_(limit) {}

  enum class Fed {
    kMore,     // every whole line went to the reader; more may come
    kStopped,  // the reader of a line said to stop
    kTooLong,  // a line went past the limit; what came before it stays in Rest
  };

  // Hands each line that `chunk` completes to `line` (without its "\n";
  // it returns false to stop), keeping what follows the last "\n" for the
  // next piece.
  template <class Line>
  [[nodiscard]] Fed Feed(std::string_view chunk, Line&& line) {
    while (!chunk.empty()) {
      const size_t nl = chunk.find('\n');
      const std::string_view part = chunk.substr(0, nl);
      if (pending_.size() + part.size() > limit_) return Fed::kTooLong;
      if (nl == std::string_view::npos) {
        pending_.append(part);
        return Fed::kMore;
      }
      chunk.remove_prefix(nl + 1);
      // A line wholly inside this piece goes out as it is; one begun in an
      // earlier piece is joined in the buffer, which keeps its room for
      // the next such line.
      bool more = true;
      if (pending_.empty()) {
        more = line(part);
      } else {
        pending_.append(part);
        more = line(std::string_view(pending_));
        pending_.clear();
      }
      if (!more) return Fed::kStopped;
    }
    return Fed::kMore;
  }

  // What came after the last "\n": the stream's last line once it ended.
  [[nodiscard]] const std::string& Rest() const { return pending_; }
  // `Rest`, leaving nothing behind.
  [[nodiscard]] std::string TakeRest() { return std::exchange(pending_, {}); }

 private:
  size_t limit_;
  std::string pending_;
};

}  // namespace qvl::base
