#include "runner/internal/agent/chatkeys/chatkeys.hpp"

#include "platform/base/text.hpp"

namespace qvl::chatkeys {

namespace {

// The longest sequence or paste kept: a paste is the person's own text, but
// a stuck terminal must not grow the chat without bound.
constexpr size_t kMaxParams = 64;
constexpr size_t kMaxPaste = size_t{8} << 20;

// The bytes a UTF-8 sequence opened by `lead` takes; 1 for a byte that
// opens none.
size_t Utf8Length(unsigned char lead) {
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 1;
}

// Whether byte `b` may stand at `at` (1 or more) of a sequence opened by
// `lead`: the second byte's range is narrower after some leads (overlong
// forms, surrogates, code points past U+10FFFF).
bool Continues(unsigned char lead, size_t at, unsigned char b) {
  unsigned char lo = 0x80, hi = 0xBF;
  if (at == 1) {
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;
  }
  return b >= lo && b <= hi;
}

bool EndsWith(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

}  // namespace

void ByteQueue::Push(std::string_view bytes) {
  for (const char c : bytes) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return q_.size() < cap_ || closed_; });
    if (closed_) return;
    q_.push_back(static_cast<unsigned char>(c));
    cv_.notify_all();
  }
}

void ByteQueue::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  cv_.notify_all();
}

std::optional<unsigned char> ByteQueue::Next(std::chrono::milliseconds wait) {
  std::unique_lock lock(mu_);
  auto ready = [&] { return !q_.empty() || closed_; };
  if (wait.count() > 0) {
    if (!cv_.wait_for(lock, wait, ready)) return std::nullopt;
  } else {
    cv_.wait(lock, ready);
  }
  if (q_.empty()) return std::nullopt;
  const unsigned char b = q_.front();
  q_.pop_front();
  cv_.notify_all();
  return b;
}

size_t ByteQueue::Pending() {
  std::lock_guard lock(mu_);
  return q_.size();
}

bool ByteQueue::Done() {
  std::lock_guard lock(mu_);
  return closed_ && q_.empty();
}

std::string_view KeyName(unsigned char b) {
  switch (b) {
    case 0x01: return "ctrl+a";
    case 0x03: return "ctrl+c";
    case 0x04: return "ctrl+d";
    case 0x05: return "ctrl+e";
    case 0x08: return "backspace";
    case 0x09: return "tab";
    case 0x0A: return "newline";
    case 0x0B: return "ctrl+k";
    case 0x0C: return "ctrl+l";
    case 0x0D: return "enter";
    case 0x0E: return "ctrl+n";
    case 0x0F: return "ctrl+o";
    case 0x10: return "ctrl+p";
    case 0x14: return "ctrl+t";
    case 0x15: return "ctrl+u";
    case 0x17: return "ctrl+w";
    case 0x7F: return "backspace";
    default: return "";
  }
}

std::string CsiKey(char final, std::string_view params) {
  switch (final) {
    case 'A': return "up";
    case 'B': return "down";
    case 'C': return "right";
    case 'D': return "left";
    case 'F': return "end";
    case 'H': return "home";
    case '~': {
      const std::string_view first = params.substr(0, params.find(';'));
      if (first.size() != 1) return "";
      switch (first[0]) {
        case '1':
        case '7': return "home";
        case '4':
        case '8': return "end";
        case '3': return "delete";
        case '5': return "pgup";
        case '6': return "pgdn";
        default: return "";
      }
    }
    default: return "";
  }
}

std::string ReadPaste(ByteSource& in, std::chrono::milliseconds wait) { return ReadPaste(in, wait, kMaxPaste); }

std::string ReadPaste(ByteSource& in, std::chrono::milliseconds wait, size_t max) {
  static constexpr std::string_view kEnd = "\x1b[201~";
  std::string raw;
  // Past `max` the bytes are still read up to the end mark, only not kept:
  // left in the input they would be typed, and a line break would send.
  std::string tail;
  bool over = false;
  while (true) {
    auto b = in.Next(wait);
    if (!b) break;
    if (over) {
      tail.push_back(static_cast<char>(*b));
      if (EndsWith(tail, kEnd)) break;
      if (tail.size() >= kEnd.size()) tail.erase(0, 1);
      continue;
    }
    raw.push_back(static_cast<char>(*b));
    if (EndsWith(raw, kEnd)) {
      raw.resize(raw.size() - kEnd.size());
      break;
    }
    if (raw.size() >= max + kEnd.size() - 1) {
      // Keep what may still be the start of the end mark.
      tail = raw.substr(max);
      raw.resize(max);
      over = true;
    }
  }
  std::string out;
  out.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '\r') {
      out.push_back('\n');
      if (i + 1 < raw.size() && raw[i + 1] == '\n') ++i;
    } else {
      out.push_back(raw[i]);
    }
  }
  return out;
}

void DecodeKeys(ByteSource& in, const std::function<void(const Key&)>& on_key, std::chrono::milliseconds wait) {
  while (true) {
    auto first = in.Next(std::chrono::milliseconds(0));
    if (!first) {
      if (in.Done()) return;
      continue;
    }
    const unsigned char b = *first;
    if (b == 0x1B) {
      auto n = in.Next(wait);
      if (!n) {
        on_key(Key{"esc", 0, ""});
        continue;
      }
      if (*n == 0x0D) {
        on_key(Key{"newline", 0, ""});
      } else if (*n == 'O') {
        if (auto f = in.Next(wait)) {
          std::string name = CsiKey(static_cast<char>(*f), "");
          if (!name.empty()) on_key(Key{name, 0, ""});
        }
      } else if (*n == '[') {
        std::string params;
        std::optional<unsigned char> f;
        while (true) {
          f = in.Next(wait);
          if (!f || (*f >= 0x40 && *f <= 0x7E)) break;
          if (params.size() < kMaxParams) params.push_back(static_cast<char>(*f));
        }
        if (!f) continue;
        if (*f == '~' && params == "200") {
          on_key(Key{"paste", 0, ReadPaste(in, std::chrono::seconds(2))});
          continue;
        }
        std::string name = CsiKey(static_cast<char>(*f), params);
        if (!name.empty()) on_key(Key{name, 0, ""});
      }
      continue;
    }
    if (b < 0x20 || b == 0x7F) {
      const std::string_view name = KeyName(b);
      if (!name.empty()) on_key(Key{std::string(name), 0, ""});
      continue;
    }
    // Bytes are taken while they can still complete the sequence; the
    // first that cannot ends it (invalid, and dropped with the rest).
    std::string bytes(1, static_cast<char>(b));
    const size_t want = Utf8Length(b);
    while (bytes.size() < want) {
      auto c = in.Next(wait);
      if (!c) break;
      bytes.push_back(static_cast<char>(*c));
      if (!Continues(b, bytes.size() - 1, *c)) break;
    }
    auto [r, used] = base::DecodeRune(bytes);
    if (r == base::kRuneError || used != bytes.size()) continue;
    if (base::IsPrint(r)) on_key(Key{"", r, ""});
  }
}

}  // namespace qvl::chatkeys
