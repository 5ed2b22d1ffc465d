/*
 * Turns input events into xdotool command lines and runs them, first giving characters the
 * keyboard lacks a key through xmodmap. Queue and QueueAnswer append to a deque; Drain takes the
 * items off one by one and passes events to Do, which refuses them until Detect has succeeded.
 * run_mu_ is held for a whole command and covers the geometry and the placements, while q_mu_
 * covers the deque and state_mu_ the X11 flag, so queueing an event does not wait for a running
 * command.
 */
#include "runner/internal/sharing/deskhost/hands.hpp"

#include <algorithm>
#include <cmath>
#include <thread>

#include <fmt/format.h>

#include "platform/base/text.hpp"
#include "platform/proc/proc.hpp"

namespace qvl::deskhost {

namespace {

constexpr size_t kKeymapLines = 1024;

// Maps a fraction of the display to a pixel from 0 to size - 1: with size 640, 0.5 gives
// lround(319.5) = 320 and 1.0 gives 639, the last column.
int clampPixel(double v, int size) {
  if (!(v >= 0)) v = 0;  // NaN too
  if (v > 1) v = 1;
  return static_cast<int>(std::lround(v * (size - 1)));
}

// X numbers the buttons 1 left, 2 middle, 3 right. An event without a button name counts as left;
// an unknown name gives nullopt.
std::optional<std::string> buttonOf(std::string_view b) {
  if (b.empty() || b == "left") return "1";
  if (b == "middle") return "2";
  if (b == "right") return "3";
  return std::nullopt;
}

// Accepts words of letters, digits and underscores joined by single pluses: "ctrl+c" passes, while
// "+c", "ctrl+" and "a++b" fail. A dash is refused too, so the name cannot be read as an xdotool
// option.
bool validKeys(std::string_view keys) {
  if (keys.empty() || keys.size() > 256) return false;
  bool want_word = true;
  for (char c : keys) {
    const bool word = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    if (word) {
      want_word = false;
    } else if (c == '+' && !want_word) {
      want_word = true;
    } else {
      return false;
    }
  }
  return !want_word;
}

// The code point at the front of `s`, consumed; U+FFFD for a bad byte.
char32_t nextRune(std::string_view& s) {
  const auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = b(0);
  // The lead byte's high bits give the length, and 0 marks a stray continuation byte. In hex, D0
  // B0 decodes as (10 << 6) | 30 = U+0430. The caller must pass a non-empty view.
  size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
  if (n == 0 || n > s.size()) {
    s.remove_prefix(1);
    return 0xFFFD;
  }
  char32_t r = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
  for (size_t i = 1; i < n; ++i) {
    if ((b(i) >> 6) != 2) {
      // Only the lead byte is dropped, so a valid character right after a cut-off one is still
      // read.
      s.remove_prefix(1);
      return 0xFFFD;
    }
    r = (r << 6) | (b(i) & 0x3F);
  }
  s.remove_prefix(n);
  return r;
}

// Looks at bytes without decoding: every byte of a multi-byte UTF-8 character is 0x80 or more.
bool hasWide(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) > 0x7E; });
}

}  // namespace

std::optional<std::vector<std::string>> xdoArgs(const screenshare::Remote& ev, std::string_view keys, Geometry g) {
  const std::string x = std::to_string(clampPixel(ev.x, g.w));
  const std::string y = std::to_string(clampPixel(ev.y, g.h));
  const std::string& k = ev.kind;
  if (k == "move") return std::vector<std::string>{"mousemove", x, y};
  if (k == "down" || k == "up") {
    auto b = buttonOf(ev.button);
    if (!b) return std::nullopt;
    // The move and the press share one command, so the button acts at the event's own position.
    return std::vector<std::string>{"mousemove", x, y, k == "down" ? "mousedown" : "mouseup", *b};
  }
  if (k == "click") {
    auto b = buttonOf(ev.button);
    if (!b) return std::nullopt;
    // A count of 0 or less becomes one click, and 7 becomes three.
    const int64_t n = std::clamp<int64_t>(ev.count, 1, 3);
    return std::vector<std::string>{"mousemove", x, y, "click", "--repeat", std::to_string(n), "--delay", "40", *b};
  }
  if (k == "wheel") {
    if (ev.dx == 0 && ev.dy == 0) return std::nullopt;
    std::vector<std::string> a = {"mousemove", x, y};
    const auto steps = [&](int64_t d, const char* pos, const char* neg) {
      if (d == 0) return;
      // Negating in unsigned arithmetic keeps the smallest int64_t from overflowing.
      const uint64_t mag = d < 0 ? uint64_t(0) - static_cast<uint64_t>(d) : static_cast<uint64_t>(d);
      a.insert(a.end(), {"click", "--repeat", std::to_string(std::min<uint64_t>(10, mag)), "--delay", "8",
                         d > 0 ? pos : neg});
    };
    // X reports scrolling as button clicks: 4 up, 5 down, 6 left, 7 right. A dy of -3 becomes
    // three clicks of button 4, and a dy of 25 is cut to ten of button 5.
    steps(ev.dy, "5", "4");
    steps(ev.dx, "7", "6");
    return a;
  }
  if (k == "key") {
    if (!validKeys(keys)) return std::nullopt;
    return std::vector<std::string>{"key", "--clearmodifiers", std::string(keys)};
  }
  if (k == "text") {
    if (ev.text.empty()) return std::nullopt;
    // The "--" ends the options, so a text that begins with a dash is typed. Text with wide
    // characters gets 12 ms between keystrokes instead of none.
    return std::vector<std::string>{"type", "--clearmodifiers", "--delay", hasWide(ev.text) ? "12" : "0", "--",
                                    ev.text};
  }
  return std::nullopt;
}

Keymap ParseKeymap(std::string_view pke) {
  Keymap m;
  size_t lines = 0;
  for (auto line : base::Split(pke, "\n")) {
    if (++lines > kKeymapLines) break;
    auto words = base::Fields(line);
    // keycode  38 = a A a A
    if (words.size() < 3 || words[0] != "keycode" || words[2] != "=") continue;
    int code = 0;
    // At most three characters, so the sum below stays small even when a non-digit slips into it
    // before `digits` rejects the line.
    if (words[1].empty() || words[1].size() > 3) continue;
    bool digits = true;
    for (char c : words[1]) {
      if (c < '0' || c > '9') digits = false;
      code = code * 10 + (c - '0');
    }
    if (!digits || code < 8 || code > 255) continue;
    // Nothing after the "=" means the key carries no symbol and can take a placement.
    if (words.size() == 3) {
      m.free.push_back(code);
      continue;
    }
    for (size_t i = 3; i < words.size(); ++i) {
      const std::string& w = words[i];
      // "U" and four to six hex digits, as in U0430. Named keysyms of the same length, such as
      // "Uacute", fall out at the hex test.
      if (w.size() < 5 || w.size() > 7 || w[0] != 'U') continue;
      char32_t cp = 0;
      bool hex = true;
      for (size_t j = 1; j < w.size(); ++j) {
        const char c = w[j];
        const int v = base::HexDigit(c);
        if (v < 0) hex = false;
        cp = (cp << 4) | static_cast<char32_t>(v < 0 ? 0 : v);
      }
      // emplace keeps the first key code when several keys carry the same character.
      if (hex && cp <= 0x10FFFF) m.unicode.emplace(cp, code);
    }
  }
  return m;
}

std::vector<char32_t> WideChars(std::string_view text) {
  std::vector<char32_t> out;
  std::set<char32_t> seen;
  while (!text.empty()) {
    const char32_t r = nextRune(text);
    if (r > 0x7E && seen.insert(r).second) out.push_back(r);
  }
  return out;
}

Hands::Hands(Options o) : o_(std::move(o)) {}

std::vector<std::string> Hands::env() const {
  std::string lang = o_.lang;
  const std::string upper = base::ToUpper(lang);
  // Both spellings count, so "en_US.utf8" is kept, while "C" or an empty value becomes C.UTF-8.
  // LC_ALL is set as well because it overrides the other locale variables.
  if (upper.find("UTF-8") == std::string::npos && upper.find("UTF8") == std::string::npos) lang = "C.UTF-8";
  return {"PATH=/usr/local/bin:/usr/bin:/bin", "DISPLAY=" + o_.display, "LANG=" + lang, "LC_ALL=" + lang};
}

Result<std::string> Hands::run(const std::string& program, const std::vector<std::string>& args) {
  proc::Command cmd{.argv = {program}, .env = env(), .timeout = o_.limit};
  cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
  auto out = proc::Run(Context::Background(), cmd);
  if (!out) return Fail(out.error());
  if (out->timed_out) return Failf("{} took longer than {}", program, base::FormatDuration(o_.limit));
  if (out->exit_code != 0) return Failf("{} exited with {}: {}", program, out->exit_code, base::TrimSpace(out->err));
  return std::move(out->out);
}

// Expects two numbers, such as "1920 1080". The caller holds run_mu_; on failure g_ keeps its old
// value.
bool Hands::geometry() {
  auto out = run(o_.xdotool, {"getdisplaygeometry"});
  if (!out) return false;
  auto f = base::Fields(*out);
  if (f.size() != 2) return false;
  auto w = base::ParseInt(f[0], 10);
  auto h = base::ParseInt(f[1], 10);
  if (!w || !h || *w < 1 || *h < 1 || *w > 100000 || *h > 100000) return false;
  g_ = {static_cast<int>(*w), static_cast<int>(*h)};
  have_geometry_ = true;
  return true;
}

bool Hands::Detect() {
  std::lock_guard lock(run_mu_);
  bool ok = false;
#ifdef __linux__
  // The tests run left to right, so xdotool is not started without a display or under Wayland.
  ok = !o_.display.empty() && o_.wayland.empty() && geometry();
#endif
  std::lock_guard s(state_mu_);
  x11_ = ok;
  return ok;
}

bool Hands::X11() const {
  std::lock_guard s(state_mu_);
  return x11_;
}

std::map<char32_t, int> Hands::Placed() {
  std::lock_guard lock(run_mu_);
  return placed_;
}

// Runs under run_mu_. If the map cannot be read it returns false and the text is typed all the
// same; a single failed placement is skipped likewise.
bool Hands::keymapFor(std::string_view text) {
  const auto wide = WideChars(text);
  if (wide.empty()) return false;
  auto pke = run(o_.xmodmap, {"-pke"});
  if (!pke) return false;
  Keymap m = ParseKeymap(*pke);
  // Placements the map no longer shows are forgotten.
  for (auto it = placed_.begin(); it != placed_.end();) {
    // A placement counts only while the map shows the character on the same key code; something
    // else may have changed the map since.
    auto shown = m.unicode.find(it->first);
    if (shown == m.unicode.end() || shown->second != it->second) {
      used_.erase(it->first);
      it = placed_.erase(it);
    } else {
      ++it;
    }
  }
  const std::set<char32_t> in_text(wide.begin(), wide.end());
  std::deque<int> free(m.free.begin(), m.free.end());
  bool changed = false;
  for (char32_t cp : wide) {
    if (m.unicode.contains(cp)) continue;
    int code = -1;
    if (!free.empty()) {
      code = free.front();
      free.pop_front();
    } else {
      // The least recently typed of our own placements not in this text.
      std::optional<char32_t> oldest;
      for (const auto& [c, kc] : placed_) {
        // Characters of the text at hand are not evicted, or placing one could take away another
        // that is about to be typed.
        if (in_text.contains(c)) continue;
        if (!oldest || used_[c] < used_[*oldest]) oldest = c;
      }
      // Each remaining key is needed by this text, so the rest of its characters stay unplaced.
      if (!oldest) break;
      code = placed_[*oldest];
      placed_.erase(*oldest);
      used_.erase(*oldest);
    }
    // For code 90 and U+0430 the expression reads "keycode 90 = U0430". The books below change
    // only after xmodmap has succeeded.
    if (!run(o_.xmodmap, {"-e", fmt::format("keycode {} = U{:04X}", code, static_cast<uint32_t>(cp))})) continue;
    placed_[cp] = code;
    m.unicode[cp] = code;
    changed = true;
  }
  for (char32_t cp : wide) {
    // Only our own placements get a tick; characters on the keyboard's own keys are not candidates
    // for eviction.
    if (placed_.contains(cp)) used_[cp] = ++tick_;
  }
  return changed;
}

Outcome Hands::Do(const screenshare::Remote& ev, std::string_view keys) {
  // This host has no clipboard of its own to offer.
  if (ev.kind == "clip-set" || ev.kind == "clip-get") return {std::string(kInputUnsupported), std::nullopt};
  if (!X11()) return {std::string(kInputUnsupported), std::nullopt};
  std::lock_guard lock(run_mu_);
  if (!have_geometry_ && !geometry()) return {std::string(kInputFailed), std::nullopt};
  auto args = xdoArgs(ev, keys, g_);
  if (!args) return {std::string(kInputInvalid), std::nullopt};
  // The pause comes only after a changed map, so a text whose characters are already placed is
  // typed at once.
  if (ev.kind == "text" && keymapFor(ev.text)) std::this_thread::sleep_for(std::chrono::milliseconds(40));
  if (!run(o_.xdotool, *args)) {
    have_geometry_ = false;  // the display may have changed: read it again
    return {std::string(kInputFailed), std::nullopt};
  }
  return {};
}

void Hands::Queue(screenshare::Remote ev, std::string keys, std::function<void(Outcome)> done) {
  std::function<void(Outcome)> replaced;
  {
    std::lock_guard lock(q_mu_);
    // Only the last item is compared, so a move never jumps over a press: move, down, move, move
    // leaves move, down and the last move.
    if (ev.kind == "move" && !q_.empty() && q_.back().ev.kind == "move") {
      replaced = std::move(q_.back().done);
      q_.back() = Item{std::move(ev), std::move(keys), std::move(done), std::nullopt};
    } else {
      q_.push_back(Item{std::move(ev), std::move(keys), std::move(done), std::nullopt});
    }
  }
  q_cv_.notify_one();
  // Called on the queueing thread and after q_mu_ is released, so the callback may itself queue an
  // event without deadlock.
  if (replaced) replaced(Outcome{});
}

void Hands::QueueAnswer(Outcome out, std::function<void(Outcome)> done) {
  {
    std::lock_guard lock(q_mu_);
    q_.push_back(Item{screenshare::Remote{}, std::string(), std::move(done), std::move(out)});
  }
  q_cv_.notify_one();
}

void Hands::Drain(const Context& ctx) {
  while (!ctx.Done()) {
    Item item;
    {
      std::unique_lock lock(q_mu_);
      // The wait ends every 200 ms to look at `ctx`, since nothing here notifies the condition
      // when `ctx` ends.
      if (!q_cv_.wait_for(lock, std::chrono::milliseconds(200), [&] { return !q_.empty(); })) continue;
      item = std::move(q_.front());
      q_.pop_front();
    }
    // Runs without q_mu_, so newer moves can still merge in the queue while a command is under
    // way.
    Outcome out = item.fixed ? std::move(*item.fixed) : Do(item.ev, item.keys);
    if (item.done) item.done(std::move(out));
  }
}

}  // namespace qvl::deskhost
