/*
 * Turns raw terminal bytes into keys, and keys into edits of the chat's State or calls on its
 * Host. In ReadKeys a pump task copies bytes from the descriptor into a bounded ByteQueue, while
 * DecodeKeys takes them out on the calling thread and calls on_key for each finished key.
 * HandleKey deals with the keys that work in both modes and passes the rest to BrowseKey or
 * TypeKey, depending on st.browsing. Nothing here locks State: the caller holds the chat's lock
 * for every key but Ctrl+C, whose path therefore leaves State alone.
 */
#include "runner/internal/agent/chatkeys/chatkeys.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/base/base64.hpp"
#include "platform/base/text.hpp"
#include "runner/internal/agent/history/history.hpp"
#include "runner/internal/agent/styled/styled.hpp"
#include "platform/safego/safego.hpp"

namespace qvl::chatkeys {

namespace {

// The longest sequence or paste kept: a paste is the person's own text, but
// a stuck terminal must not grow the chat without bound.
constexpr size_t kMaxParams = 64;
constexpr size_t kMaxPaste = size_t{8} << 20;

// The bytes a UTF-8 sequence opened by `lead` takes; 1 for a byte that
// opens none.
size_t Utf8Length(unsigned char lead) {
  // C0, C1 and F5 to FF fall through to 1, as no valid sequence starts with them. DecodeKeys then
  // tries such a byte alone and drops it, without waiting for more.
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
    // E0 80 would be an overlong form, so A0 is the lowest second byte after E0. ED A0 would begin
    // the surrogate U+D800, so 9F is the highest after ED. From the third byte on, the full range
    // 80 to BF holds.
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
    // The lock is taken anew for each byte, so the decoder can drain the queue in between and a
    // push longer than the capacity still gets through.
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return q_.size() < cap_ || closed_; });
    // A close while waiting for room drops the rest of the bytes; without this way out the pump
    // could block for good once the decoder has gone.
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
  // Being closed counts as ready, so Close wakes a reader that waits without a limit.
  auto ready = [&] { return !q_.empty() || closed_; };
  if (wait.count() > 0) {
    if (!cv_.wait_for(lock, wait, ready)) return std::nullopt;
  } else {
    cv_.wait(lock, ready);
  }
  // Empty at this point means closed. Bytes queued before the close are still handed out first.
  if (q_.empty()) return std::nullopt;
  const unsigned char b = q_.front();
  q_.pop_front();
  // Readers and writers wait on the same condition variable; this wakes a Push that waits for
  // room.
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
    // In raw mode Enter sends CR and Ctrl+J sends LF, so the two stay apart: one sends the
    // message, the other breaks the line.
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
      // Modifiers after the semicolon are ignored: "5;2" gives "5" and so pgup. A longer number
      // such as "15" has no name here.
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

// The wait applies to each byte, not to the whole paste. When it runs out, what was read so far is
// returned as the paste.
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
      // Dropping the oldest byte keeps the tail at five bytes between reads, enough to recognise
      // the six-byte end mark when its last byte comes.
      if (tail.size() >= kEnd.size()) tail.erase(0, 1);
      continue;
    }
    raw.push_back(static_cast<char>(*b));
    if (EndsWith(raw, kEnd)) {
      raw.resize(raw.size() - kEnd.size());
      break;
    }
    // The limit lies five bytes past `max`, so a paste of exactly `max` bytes is kept whole. With
    // max 10, the 15th byte moves five bytes to the tail; if these are the start of the end mark,
    // the next byte completes it there.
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
    // "a\r\nb\rc" becomes "a\nb\nc": the LF after a CR is skipped so that the pair gives one line
    // break.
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
    // A wait of zero means no limit: between keys there is nothing to time out.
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
      // Esc followed by CR is what many terminals send for Alt+Enter; it breaks the line instead
      // of sending.
      if (*n == 0x0D) {
        on_key(Key{"newline", 0, ""});
      } else if (*n == 'O') {
        // Some terminals send arrows, Home and End as Esc O and one letter, depending on their
        // cursor key mode. This form carries no parameters.
        if (auto f = in.Next(wait)) {
          std::string name = CsiKey(static_cast<char>(*f), "");
          if (!name.empty()) on_key(Key{name, 0, ""});
        }
      } else if (*n == '[') {
        std::string params;
        std::optional<unsigned char> f;
        while (true) {
          f = in.Next(wait);
          // Bytes from 0x40 to 0x7E end the sequence. Parameters past the cap are still read, just
          // not kept, or they would be typed as text.
          if (!f || (*f >= 0x40 && *f <= 0x7E)) break;
          if (params.size() < kMaxParams) params.push_back(static_cast<char>(*f));
        }
        if (!f) continue;
        // The paste has to be read here, before the loop goes on, or its line breaks would be
        // decoded as Enter keys.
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
    // For the euro sign, E2 82 AC, the lead E2 asks for three bytes, so two more are read, each
    // within `wait`.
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


void ReadKeys(const Context& ctx, int fd, const std::function<void(const Key&)>& on_key) {
  // When on_key is slow the queue fills and the pump stops reading, so unread input stays in the
  // terminal and memory stays bounded.
  ByteQueue q(1024);
  auto [pump_ctx, stop] = WithCancel(ctx);
  safego::Group pump;
  pump.Go(pump_ctx, "chat/key-pump", [&](const Context& c) -> Result<> {
    char buf[256];
    while (!c.Done()) {
      struct pollfd p {
        fd, POLLIN, 0
      };
      // The 100 ms limit lets the loop look at its context again even when nobody types.
      const int ready = ::poll(&p, 1, 100);
      if (ready < 0 && errno != EINTR) break;
      if (ready <= 0) continue;
      const ssize_t n = ::read(fd, buf, sizeof buf);
      // An interrupted or not yet ready read is tried again; a result of zero is the end of the
      // input and leaves the loop.
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) break;
      q.Push(std::string_view(buf, static_cast<size_t>(n)));
    }
    // Closing lets DecodeKeys finish the bytes still queued and then return.
    q.Close();
    return Ok();
  });
  // The queue closes when the pump ends; the context's end closes it too,
  // so a decoder waiting for a key returns.
  auto reg = ctx.OnDone([&q] { q.Close(); });
  DecodeKeys(q, on_key, std::chrono::milliseconds(40));
  // The pump may still be polling when the decoder returns, so it is cancelled before the wait.
  // The wait itself is needed because the task refers to `q`, which lives in this function.
  stop();
  (void)pump.Wait();
}

namespace {

using chatlayout::State;

void ClearInput(State& st) {
  st.input.clear();
  st.pos = 0;
}

int LastTurnItem(const std::vector<chatlayout::Item>& items) {
  for (size_t i = items.size(); i-- > 0;) {
    if (items[i].turn != nullptr) return static_cast<int>(i);
  }
  return -1;
}

}  // namespace

void Insert(State& st, std::u32string_view text) {
  // The insert below throws when the position lies past the end of the input.
  st.pos = std::min(st.pos, st.input.size());
  st.input.insert(st.pos, text);
  st.pos += text.size();
}

void SetInput(State& st, std::string_view text) {
  st.input = base::DecodeRunes(text);
  st.pos = st.input.size();
}

void ScrollBy(State& st, int rows) {
  if (st.browsing) return;
  // While the view follows the end, a new `top` would not hold, so scrolling gives up following.
  // Sending a message or leaving browse mode turns it on again.
  st.follow = false;
  st.top = std::max(st.top + rows, 0);
}

// Base64 keeps control bytes in the text from ending the sequence early. "hi" is sent as "aGk="
// between the prefix and the closing BEL.
std::string CopySequence(std::string_view text) { return "\x1b]52;c;" + base::Base64Encode(text) + "\x07"; }

void FoldEvery(Host& h) {
  if (!h.HasTree()) return;
  const auto items = h.Items();
  // Panels have no turn and do not count. With one turn open and two folded, this is true and all
  // three end up folded; the next press opens them.
  const bool any_open =
      std::any_of(items.begin(), items.end(), [](const chatlayout::Item& i) { return i.turn && !i.turn->folded; });
  h.FoldAll(any_open);
}

void Complete(State& st, const std::vector<std::string>& names) {
  // Completion works while the whole input is one slash word; a blank or a line break means the
  // arguments have begun.
  if (st.input.empty() || st.input[0] != U'/' || st.input.find_first_of(U" \n") != std::u32string::npos) return;
  const std::string typed = base::EncodeRunes(st.input);
  std::vector<std::string_view> found;
  for (const auto& n : names) {
    if (n.starts_with(typed)) found.push_back(n);
  }
  if (found.empty()) return;
  // Each match can shorten the common part, but not below what was typed. If "/co" matches
  // "/compact" and "/commit", the input becomes "/com"; with "/compact" alone it becomes
  // "/compact" and a blank.
  std::string_view common = found[0];
  for (const auto n : found) {
    size_t k = 0;
    while (k < common.size() && k < n.size() && common[k] == n[k]) ++k;
    common = common.substr(0, k);
  }
  SetInput(st, std::string(common) + (found.size() == 1 ? " " : ""));
}

void Enter(State& st, Host& h) {
  const std::string text = base::EncodeRunes(st.input);
  // An answer skips the history and the action queue, and may be empty.
  if (st.asking) {
    ClearInput(st);
    h.Answer(text);
    return;
  }
  if (base::TrimSpace(text).empty()) return;
  if (st.hist != nullptr) {
    st.hist->Add(text);
    st.hist->Rewind();
  }
  st.held.clear();
  // `editing` is the turn being rewritten, or 0 for a new message. Only a message the queue
  // accepted while a turn runs counts as queued.
  if (h.Post(Action{Action::Kind::Send, text, st.editing, 0}) && st.running) ++st.queued;
  ClearInput(st);
  st.editing = 0;
  st.follow = true;
}

void TypeKey(State& st, Host& h, const Key& k) {
  st.pos = std::min(st.pos, st.input.size());
  const std::string& n = k.name;
  if (n.empty()) {
    Insert(st, std::u32string(1, k.ch));
  } else if (n == "paste") {
    Insert(st, base::DecodeRunes(k.paste));
  } else if (n == "newline") {
    Insert(st, U"\n");
  } else if (n == "enter") {
    Enter(st, h);
  } else if (n == "tab") {
    Complete(st, h.Slashes());
  } else if (n == "esc") {
    // The first Esc gives up a rewrite and its text; another one then enters browse mode.
    if (st.editing != 0) {
      ClearInput(st);
      st.editing = 0;
      return;
    }
    const auto items = h.Items();
    const int last_turn = LastTurnItem(items);
    st.browsing = true;
    // The last turn is selected even when panels follow it. Without turns the last item is taken,
    // and 0 when there are none.
    st.sel = last_turn >= 0 ? last_turn : std::max(static_cast<int>(items.size()) - 1, 0);
  } else if (n == "up" || n == "down") {
    ScrollBy(st, n == "up" ? -1 : 1);
  } else if (n == "left") {
    if (st.pos > 0) --st.pos;
  } else if (n == "right") {
    if (st.pos < st.input.size()) ++st.pos;
  } else if (n == "home" || n == "ctrl+a") {
    st.pos = 0;
  } else if (n == "end" || n == "ctrl+e") {
    st.pos = st.input.size();
  } else if (n == "backspace") {
    if (st.pos > 0) st.input.erase(--st.pos, 1);
  } else if (n == "delete") {
    if (st.pos < st.input.size()) st.input.erase(st.pos, 1);
  } else if (n == "ctrl+k") {
    st.input.resize(st.pos);
  } else if (n == "ctrl+u") {
    ClearInput(st);
  } else if (n == "ctrl+w") {
    // Blanks before the cursor go first, then the word before them: "git commit" with two blanks
    // after it and the cursor at 12 steps back to 10, then to 4, and leaves "git ".
    size_t at = st.pos;
    while (at > 0 && st.input[at - 1] == U' ') --at;
    while (at > 0 && st.input[at - 1] != U' ') --at;
    st.input.erase(at, st.pos - at);
    st.pos = at;
  } else if (n == "ctrl+d") {
    if (st.input.empty()) (void)h.Post(Action{Action::Kind::Quit, "", 0, 0});
  } else if (n == "ctrl+p") {
    if (st.hist == nullptr) return;
    // A draft is set aside on the first step back. Further steps find `held` filled and do not
    // overwrite it with a recalled entry.
    if (st.held.empty()) st.held = base::EncodeRunes(st.input);
    if (std::string e = st.hist->Prev(); !e.empty()) SetInput(st, e);
  } else if (n == "ctrl+n") {
    if (st.hist == nullptr) return;
    if (std::string e = st.hist->Next(); !e.empty()) {
      SetInput(st, e);
    } else {
      SetInput(st, st.held);
      st.held.clear();
    }
  } else if (n == "ctrl+o") {
    const auto items = h.Items();
    const int last = LastTurnItem(items);
    if (last >= 0) {
      const auto* t = items[static_cast<size_t>(last)].turn;
      h.FoldTurn(t->id, !t->folded);
    }
  }
}

void BrowseKey(State& st, Host& h, const Key& k) {
  const auto items = h.Items();
  if (items.empty()) {
    st.browsing = false;
    return;
  }
  const int last = static_cast<int>(items.size()) - 1;
  // The list may have become shorter since the last key. `item` stays the one selected at the
  // press, even when a branch below moves `sel`.
  st.sel = std::clamp(st.sel, 0, last);
  const chatlayout::Item& item = items[static_cast<size_t>(st.sel)];
  std::string n = k.name;
  // Letters are mapped to names so that one chain serves both. "edit", "again" and "copy" are
  // names the decoder does not produce; they come from letters alone.
  if (n.empty()) {
    switch (k.ch) {
      case U' ':
      case U'o': n = "enter"; break;
      case U'G': n = "end"; break;
      case U'e': n = "edit"; break;
      case U'g': n = "home"; break;
      case U'h': n = "left"; break;
      case U'i':
      case U'q': n = "esc"; break;
      case U'j': n = "down"; break;
      case U'k': n = "up"; break;
      case U'l': n = "right"; break;
      case U'r': n = "again"; break;
      case U'y': n = "copy"; break;
      default: return;
    }
  }
  const chatlayout::TurnView* t = item.turn;
  if (n == "up") {
    st.sel = std::max(st.sel - 1, 0);
  } else if (n == "down") {
    st.sel = std::min(st.sel + 1, last);
  } else if (n == "home") {
    st.sel = 0;
  } else if (n == "end") {
    st.sel = last;
  } else if (n == "esc") {
    st.browsing = false;
    st.follow = true;
  } else if (n == "enter") {
    if (t != nullptr) {
      h.FoldTurn(t->id, !t->folded);
    } else if (item.panel != nullptr) {
      h.FoldPanel(item.panel->id, !item.panel->folded);
    }
  } else if (n == "edit" || n == "again" || n == "left" || n == "right") {
    if (t == nullptr) return;
    // These keys change the conversation or prepare to, so they are refused while a turn runs.
    // Moving, folding and copying still work.
    if (st.running) {
      st.notice = kBusy;
      return;
    }
    if (n == "edit") {
      SetInput(st, t->text);
      // Keeping the turn's id makes the next Enter send the text as a rewrite of that turn.
      st.editing = t->id;
      st.browsing = false;
    } else if (n == "again") {
      st.browsing = false;
      st.follow = true;
      (void)h.Post(Action{Action::Kind::Again, "", t->id, 0});
    } else if (t->versions <= 1) {
      st.notice = kOneVersion;
    } else {
      const int dir = n == "left" ? -1 : 1;
      // Versions count from 1. At 2 of 3, left asks for 1 and is posted; at 3 of 3, right would be
      // 4 and nothing happens.
      const int want = t->version + dir;
      if (want >= 1 && want <= t->versions) (void)h.Post(Action{Action::Kind::Version, "", t->id, dir});
    }
  } else if (n == "copy") {
    if (t == nullptr && item.panel == nullptr) return;
    // The host fills in the output for the selected item alone, so the lines must come from
    // `item`.
    const std::vector<std::string>& lines = t != nullptr ? t->out : item.panel->lines;
    std::string text;
    for (size_t i = 0; i < lines.size(); ++i) {
      if (i > 0) text += '\n';
      text += styled::StripANSI(lines[i]);
    }
    while (!text.empty() && text.back() == '\n') text.pop_back();
    h.Terminal(CopySequence(text));
    st.notice = kCopied;
  }
}

void HandleKey(State& st, Host& h, const Key& k) {
  // This comes before anything that touches `st`, because the chat's lock is not held here.
  if (k.name == "ctrl+c") {
    h.Interrupt();
    h.Repaint();
    return;
  }
  // Cleared before the key is handled, so a notice set by this key stays until the next one.
  st.notice.clear();
  if (k.name == "pgdn" || k.name == "pgup") {
    // A terminal of 24 rows scrolls by 18; a very small one still moves by one row.
    const int page = std::max(h.Rows() - 6, 1);
    ScrollBy(st, k.name == "pgup" ? -page : page);
  } else if (k.name == "ctrl+l") {
    h.RedrawAll();
  } else if (k.name == "ctrl+t") {
    FoldEvery(h);
  } else if (st.browsing) {
    BrowseKey(st, h, k);
  } else {
    TypeKey(st, h, k);
  }
  h.Repaint();
}

}  // namespace qvl::chatkeys
