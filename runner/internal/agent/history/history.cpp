#include "runner/internal/agent/history/history.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/base/beneath.hpp"
#include "platform/base/crypto.hpp"
#include "platform/base/files.hpp"
#include "platform/base/lines.hpp"
#include "platform/base/text.hpp"

namespace qvl::history {

namespace {

// A file line longer than this ends the reading, as a corrupt tail would.
constexpr size_t kMaxLine = 1 << 20;

// Reads `path` line by line into `out` (LF removed); stops at the first
// line longer than kMaxLine or at a read error. False when it cannot open.
bool ReadLines(const std::string& path, std::vector<std::string>& out) {
  // Never blocking on a pipe in the file's place, nor reading a device.
  auto opened = base::OpenRead(path);
  if (!opened) return false;
  const int fd = opened->get();
  base::LineReader lines(kMaxLine);
  char buf[65536];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    const auto fed = lines.Feed(std::string_view(buf, static_cast<size_t>(n)), [&](std::string_view line) {
      out.emplace_back(line);
      return true;
    });
    if (fed == base::LineReader::Fed::kTooLong) return true;
  }
  if (!lines.Rest().empty()) out.push_back(lines.TakeRest());
  return true;
}

}  // namespace

std::string RepoKey(std::string_view root) { return base::HexEncode(base::Sha256(root).substr(0, 8)); }

std::string EncodeLine(std::string_view entry) {
  std::string out;
  out.reserve(entry.size());
  for (const char c : entry) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string DecodeLine(std::string_view line) {
  std::string out;
  out.reserve(line.size());
  for (size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '\\' && i + 1 < line.size()) {
      if (line[i + 1] == '\\') {
        out.push_back('\\');
        ++i;
        continue;
      }
      if (line[i + 1] == 'n') {
        out.push_back('\n');
        ++i;
        continue;
      }
    }
    out.push_back(line[i]);
  }
  return out;
}

History History::Open(const std::string& home, const std::string& root) {
  History h;
  if (home.empty() || root.empty()) return h;
  h.path_ = base::Join(home, ".quorvel", "history", RepoKey(root) + ".txt");
  std::vector<std::string> raw;
  if (!ReadLines(h.path_, raw)) return h;
  for (auto& l : raw) {
    while (!l.empty() && l.back() == '\r') l.pop_back();
    if (base::TrimSpace(l).empty()) continue;
    h.lines_.push_back(DecodeLine(l));
  }
  if (h.lines_.size() > kKeep) h.lines_.erase(h.lines_.begin(), h.lines_.end() - kKeep);
  h.at_ = h.lines_.size();
  return h;
}

void History::Add(std::string_view text) {
  const std::string t = base::TrimSpace(text);
  if (t.empty()) return;
  const std::string low = base::ToLower(t);
  if (low == "y" || low == "n" || low == "yes" || low == "no") return;
  if (!lines_.empty() && lines_.back() == t) {
    at_ = lines_.size();
    return;
  }
  lines_.push_back(t);
  at_ = lines_.size();
  if (path_.empty()) return;
  // A line longer than Open reads ends its reading there: written, it
  // would hide every entry typed after it from each later session. Such
  // an entry (a large paste) is kept for this session only.
  const std::string line = EncodeLine(t);
  if (line.size() > kMaxLine) return;
  if (!base::MkdirAll(base::Dir(path_), 0700)) return;
  (void)base::AppendLine(path_, line, 0600);
}

std::string History::Prev() {
  if (at_ == 0 || lines_.empty()) return "";
  --at_;
  return lines_[at_];
}

std::string History::Next() {
  if (at_ < lines_.size()) ++at_;
  if (at_ >= lines_.size()) return "";
  return lines_[at_];
}

std::string History::Search(std::string_view query) {
  if (query.empty() || lines_.empty()) return "";
  size_t i = at_ > lines_.size() ? lines_.size() : at_;
  while (i > 0) {
    --i;
    if (lines_[i].find(query) != std::string::npos) {
      at_ = i;
      return lines_[i];
    }
  }
  return "";
}

}  // namespace qvl::history
