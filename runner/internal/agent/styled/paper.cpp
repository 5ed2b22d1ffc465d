#include "runner/internal/agent/styled/paper.hpp"

namespace qvl::styled {

namespace {

constexpr std::string_view kPaperReset = "\x1b[0m";
// Parameter bytes kept of one CSI sequence. Real SGR and erase sequences are
// a few bytes; a longer one is outside input gone wrong and is dropped whole
// at its final byte, so it can neither grow the paper nor restyle it.
constexpr size_t kMaxSeq = 256;

}  // namespace

Result<size_t> Paper::Write(std::string_view data) {
  {
    std::lock_guard lock(mu_);
    for (const char c : data) Byte(static_cast<unsigned char>(c));
    ++revision_;
  }
  if (changed_) changed_();
  return data.size();
}

void Paper::Restart() {
  cur_ = style_;
  cur_cols_ = 0;
  cr_ = false;
}

void Paper::Finish() {
  std::string line = std::move(cur_);
  if (!style_.empty()) line += kPaperReset;
  lines_.push_back(std::make_shared<const std::string>(std::move(line)));
  cur_ = style_;
  cur_cols_ = 0;
  cr_ = false;
}

void Paper::Csi(unsigned char final) {
  if (seq_over_) return;
  if (final == 'K') {
    if (seq_ == "2" || cr_) Restart();
    return;
  }
  if (final == 'm') {
    std::string seq = "\x1b[" + seq_ + "m";
    if (seq_.empty() || seq_ == "0") {
      style_.clear();
    } else {
      style_ += seq;
    }
    cur_ += seq;
  }
}

void Paper::Byte(unsigned char b) {
  switch (state_) {
    case 0:
      if (b == '\t') {
        if (cr_) Restart();
        do {
          cur_.push_back(' ');
          ++cur_cols_;
        } while (cur_cols_ % 8 != 0);
      } else if (b == '\n') {
        Finish();
      } else if (b == '\r') {
        cr_ = true;
      } else if (b == 0x1B) {
        state_ = 1;
      } else if ((b >= 0x20 && b <= 0x7E) || b >= 0x80) {
        if (cr_) Restart();
        cur_.push_back(static_cast<char>(b));
        if (b < 0x80 || b > 0xBF) ++cur_cols_;
      }
      return;
    case 1:
      if (b == '[') {
        seq_.clear();
        seq_over_ = false;
        state_ = 2;
      } else if (b == ']') {
        state_ = 3;
      } else {
        state_ = 0;
      }
      return;
    case 2:
      if (b >= 0x40 && b <= 0x7E) {
        Csi(b);
        state_ = 0;
      } else if (b < 0x20 || b > 0x3F || seq_.size() >= kMaxSeq) {
        // Only parameter and intermediate bytes belong in a sequence; one
        // holding a control character or other bytes is dropped whole at
        // its final byte, so nothing but a clean SGR sequence is stored.
        seq_over_ = true;
      } else {
        seq_.push_back(static_cast<char>(b));
      }
      return;
    case 3:
      if (b == 0x07) {
        state_ = 0;
      } else if (b == 0x1B) {
        state_ = 4;
      }
      return;
    default:  // 4: ESC inside an operating-system command
      state_ = b == '\\' ? 0 : 3;
      return;
  }
}

bool Paper::Blank() const {
  std::lock_guard lock(mu_);
  return lines_.empty() && cur_cols_ == 0;
}

std::vector<Line> Paper::Snapshot() const {
  std::lock_guard lock(mu_);
  std::vector<Line> out = lines_;
  if (cur_cols_ > 0) out.push_back(std::make_shared<const std::string>(cur_ + std::string(kPaperReset)));
  return out;
}

uint64_t Paper::Revision() const {
  std::lock_guard lock(mu_);
  return revision_;
}

std::vector<std::string> Paper::Text() const {
  std::vector<std::string> out;
  for (const auto& l : Snapshot()) out.push_back(*l);
  return out;
}

}  // namespace qvl::styled
