#include "runner/internal/terminals/terminal/preview.hpp"

#include <algorithm>

#include "platform/base/text.hpp"
#include "runner/internal/foundation/secretmask/secretmask.hpp"

namespace qvl::terminal {

namespace {

constexpr size_t kWindow = 262144;
constexpr char kEsc = '\x1b';

constexpr std::string_view kPromptPrefixes[] = {"❯ ", "> "};
constexpr std::string_view kPromptMarkers[] = {"% ", "$ "};
constexpr std::string_view kNoise[] = {
    "esc to interrupt", "bypass permissions",        "shift+tab",        "ctrl+t to",          "to manage",
    "to cycle",         "new task?",                 "/clear to save",   "tokens)",            "Enter to select",
    "Tab/Arrow",        "Esc to cancel",             "auto-copy",        "thinking with high effort",
    "running stop hook", "[…transcript gap:",        "agent",            "Context left",       "⏵"};
constexpr std::string_view kWorkWords[] = {"Brewed for", "Baked for",   "Worked for",  "Crunched for",
                                           "Cogitated for", "Sautéed for", "Churned for", "Simmered for",
                                           "Cooked for",    "Thinking",    "Pondering"};
constexpr std::string_view kBusyMarks[] = {"esctointerrupt", "ctrl+ctointerrupt", "ctrl+ctostop",
                                           "esctocancel,ctrl+c"};
constexpr std::string_view kAskMarks[] = {"entertoselect", "doyouwantto", "doyoutrustthefiles", "allowcommand",
                                          "pressentertocontinue"};
constexpr std::string_view kAskEndings[] = {"password:", "passphrase:", "[y/n]", "(y/n)",
                                            "(yes/no)",  "overwrite?",  "continue?", "proceed?"};

bool contains(std::string_view s, std::string_view sub) { return s.find(sub) != std::string_view::npos; }

bool asciiSpace(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

// Whether the last 256 KiB of `raw` begin inside a line: unless the byte
// before them ends one (a text of exactly that size may itself be the tail
// of a longer one).
bool windowStartsMidLine(std::string_view raw) {
  if (raw.size() < kWindow) return false;
  if (raw.size() == kWindow) return true;
  const char before = raw[raw.size() - kWindow - 1];
  return before != '\n' && before != '\r';
}

// The input window: the last 256 KiB, from the first whole line in them
// (all of them when they are one line).
std::string_view window(std::string_view raw) {
  if (raw.size() < kWindow) return raw;
  std::string_view w = raw.substr(raw.size() - kWindow);
  if (!windowStartsMidLine(raw)) return w;
  auto nl = w.find_first_of("\r\n");
  return nl == std::string_view::npos ? w : w.substr(nl + 1);
}

// The length of the escape sequence that starts at `i` (an ESC), or of what
// is left of `s` when it does not end.
size_t escapeLength(std::string_view s, size_t i) {
  if (i + 1 >= s.size()) return s.size() - i;
  const char n = s[i + 1];
  size_t j = i + 2;
  if (n == '[') {
    while (j < s.size() && !(s[j] >= '@' && s[j] <= '~')) ++j;
    return std::min(j + 1, s.size()) - i;
  }
  if (n == ']' || n == 'P') {
    for (; j < s.size(); ++j) {
      if (s[j] == '\x07') return j + 1 - i;
      if (s[j] == kEsc && j + 1 < s.size() && s[j + 1] == '\\') return j + 2 - i;
    }
    return s.size() - i;
  }
  if (n == '(' || n == ')' || n == '*' || n == '+') return std::min<size_t>(3, s.size() - i);
  return 2;
}

// The length of the UTF-8 character that starts at `i`.
size_t charLength(std::string_view s, size_t i) {
  auto [r, n] = base::DecodeRune(s.substr(i));
  (void)r;
  return std::max<size_t>(n, 1);
}

std::string dropSpinner(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // U+2800..U+28FF is E2 A0 80 .. E2 A3 BF in UTF-8.
    if (static_cast<unsigned char>(s[i]) == 0xE2 && i + 2 < s.size()) {
      auto b1 = static_cast<unsigned char>(s[i + 1]);
      if (b1 >= 0xA0 && b1 <= 0xA3) {
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

bool hasLetterOrDigit(std::string_view s) {
  while (!s.empty()) {
    auto [r, n] = base::DecodeRune(s);
    if (base::IsLetter(r) || base::IsDigit(r)) return true;
    s.remove_prefix(std::max<size_t>(n, 1));
  }
  return false;
}

// A colour sequence cut off at the start: digits and ";" (at least one of
// each) followed by "m".
std::string sgrLeftover(std::string line) {
  size_t i = 0;
  bool digit = false, semi = false;
  while (i < line.size() && ((line[i] >= '0' && line[i] <= '9') || line[i] == ';')) {
    digit = digit || line[i] != ';';
    semi = semi || line[i] == ';';
    ++i;
  }
  if (digit && semi && i < line.size() && line[i] == 'm') return base::TrimSpace(std::string_view(line).substr(i + 1));
  return line;
}

std::vector<std::string> splitLines(std::string_view s) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || s[i] == '\r' || s[i] == '\n') {
      if (i > start) out.emplace_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

std::string collapse(std::string_view s) {
  std::string out;
  bool space = false;
  while (!s.empty()) {
    auto [r, n] = base::DecodeRune(s);
    n = std::max<size_t>(n, 1);
    if (base::IsSpace(r)) {
      space = true;
    } else {
      if (space && !out.empty()) out.push_back(' ');
      space = false;
      out.append(s.substr(0, n));
    }
    s.remove_prefix(n);
  }
  return out;
}

size_t words(std::string_view s) { return base::Fields(s).size(); }

std::string dropMarks(std::string_view s) {
  std::string out;
  while (!s.empty()) {
    auto [r, n] = base::DecodeRune(s);
    n = std::max<size_t>(n, 1);
    if (base::IsLetter(r) || base::IsDigit(r) || base::IsSpace(r)) {
      out.append(s.substr(0, n));
    } else {
      out.push_back(' ');
    }
    s.remove_prefix(n);
  }
  return out;
}

std::optional<std::string> afterPrompt(std::string_view line) {
  for (auto p : kPromptPrefixes) {
    if (base::HasPrefix(line, p)) {
      std::string cmd = base::TrimSpace(line.substr(p.size()));
      if (meaningful(cmd)) return cmd;
    }
  }
  for (auto m : kPromptMarkers) {
    auto at = line.rfind(m);
    if (at == std::string_view::npos || at < 1 || at > 120) continue;
    std::string_view before = line.substr(0, at);
    if (before.find_first_of("@~/:") == std::string_view::npos) continue;
    std::string cmd = base::TrimSpace(line.substr(at + m.size()));
    if (meaningful(cmd)) return cmd;
  }
  return std::nullopt;
}

std::vector<std::string> previewLines(std::string_view raw) {
  std::string s = dropSpinner(stripANSIMark(UnwrapEdges(raw), '\n'));
  std::vector<std::string> out;
  for (auto& l : splitLines(s)) {
    std::string t = sgrLeftover(base::TrimSpace(l));
    out.push_back(std::move(t));
  }
  return out;
}

std::string lower(std::string_view s) { return base::ToLower(s); }

}  // namespace

std::string stripANSIMark(std::string_view s, char mark) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    char c = s[i];
    if (c == kEsc && i + 1 < s.size()) {
      char n = s[i + 1];
      if (n == '[') {
        size_t j = i + 2;
        while (j < s.size() && !((s[j] >= 'A' && s[j] <= 'Z') || (s[j] >= 'a' && s[j] <= 'z'))) ++j;
        if (j >= s.size()) return out;
        char f = s[j];
        if ((f >= 'A' && f <= 'H') || f == 'd' || f == 'f') out.push_back(mark);
        i = j + 1;
        continue;
      }
      if (n == ']') {
        size_t j = i + 2;
        for (; j < s.size(); ++j) {
          if (s[j] == '\x07') {
            ++j;
            break;
          }
          if (s[j] == kEsc && j + 1 < s.size() && s[j + 1] == '\\') {
            j += 2;
            break;
          }
        }
        i = j;
        continue;
      }
      if (n == '(' || n == ')' || n == '*' || n == '+') {
        i += 3;
        continue;
      }
      i += 2;
      continue;
    }
    if (c == kEsc) break;
    auto u = static_cast<unsigned char>(c);
    if (u >= 0x20 || c == '\t' || c == '\n' || c == '\r') out.push_back(c);
    ++i;
  }
  return out;
}

std::string stripANSI(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  auto ctl = [](unsigned char u) { return u <= 0x08 || (u >= 0x0B && u <= 0x1F) || u == 0x7F; };
  while (i < s.size()) {
    if (s[i] == kEsc && i + 1 < s.size()) {
      char n = s[i + 1];
      if (n == '[') {
        size_t j = i + 2;
        while (j < s.size() && ((s[j] >= '0' && s[j] <= '9') || s[j] == ';' || s[j] == '?')) ++j;
        while (j < s.size() && s[j] >= ' ' && s[j] <= '/') ++j;
        if (j < s.size() && s[j] >= '@' && s[j] <= '~') {
          i = j + 1;
          continue;
        }
      } else if (n == ']' || n == 'P') {
        size_t j = i + 2;
        while (j < s.size() && s[j] != '\x07' && s[j] != kEsc) ++j;
        if (j < s.size() && s[j] == '\x07') {
          ++j;
        } else if (j + 1 < s.size() && s[j] == kEsc && s[j + 1] == '\\') {
          j += 2;
        }
        i = j;
        continue;
      } else if ((n == '(' || n == ')') && i + 2 < s.size() && (s[i + 2] == 'A' || s[i + 2] == 'B' || s[i + 2] == '0')) {
        i += 3;
        continue;
      } else if (n == '=' || n == '>') {
        i += 2;
        continue;
      }
    }
    if (ctl(static_cast<unsigned char>(s[i]))) {
      ++i;
      continue;
    }
    out.push_back(s[i]);
    ++i;
  }
  return out;
}

bool meaningful(std::string_view line) {
  if (base::RuneCount(line) < 3) return false;
  if (!hasLetterOrDigit(line)) return false;
  for (auto n : kNoise) {
    if (contains(line, n)) return false;
  }
  for (auto w : kWorkWords) {
    if (contains(line, w)) return false;
  }
  char last = line.back();
  if (last == '%' || last == '$' || last == '#' || last == '>') return false;
  if (words(line) < 2 && base::RuneCount(line) < 12) return false;
  if (base::HasSuffix(line, "…") || base::HasSuffix(line, "...")) {
    if (words(dropMarks(line)) < 2) return false;
  }
  return true;
}

std::string UnwrapEdges(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  // Where the last character written as text (not part of an escape
  // sequence) starts in `out`, and how long it is; npos when the last thing
  // written was no such character.
  size_t last = std::string::npos;
  size_t last_len = 0;
  // Where each row of the line being written starts in `out`, the first
  // being the line's start; and whether the editor has just moved to the
  // start of a new row and written nothing there yet.
  constexpr size_t kMaxRows = 1024;
  std::vector<size_t> rows = {0};
  bool fresh_row = false;
  size_t i = 0;
  while (i < raw.size()) {
    const char c = raw[i];
    if (c == kEsc) {
      const size_t n = escapeLength(raw, i);
      // Moved to a new row that stays empty, the editor goes up to rewrite
      // the rows above from their start: what they held is written again.
      if (fresh_row && n >= 3 && raw[i + 1] == '[' && raw[i + n - 1] == 'A') {
        size_t up = 1;
        if (n > 3) {
          up = 0;
          for (size_t k = i + 2; k < i + n - 1 && up < kMaxRows; ++k) {
            if (raw[k] < '0' || raw[k] > '9') {
              up = kMaxRows;
              break;
            }
            up = up * 10 + static_cast<size_t>(raw[k] - '0');
          }
        }
        if (up >= 1 && up < rows.size()) {
          rows.resize(rows.size() - up);
          out.resize(rows.back());
          last = std::string::npos;
          i += n;
          continue;
        }
      }
      out.append(raw.substr(i, n));
      last = std::string::npos;
      fresh_row = false;
      i += n;
      continue;
    }
    if (c == '\r' && last != std::string::npos && i + 1 < raw.size() && raw[i + 1] != '\r' && raw[i + 1] != '\n') {
      const std::string_view before = std::string_view(out).substr(last, last_len);
      const std::string_view after = raw.substr(i + 1, std::min(last_len, raw.size() - i - 1));
      // A blank and a return: the editor moved to the next row with
      // nothing of the line there yet. The next character and a return:
      // it wrote that character to move there, and writes the row again
      // from its start.
      if (before == " " || before == after) {
        out.resize(last);
        last = std::string::npos;
        if (rows.size() < kMaxRows) rows.push_back(out.size());
        fresh_row = true;
        ++i;
        continue;
      }
    }
    fresh_row = false;
    if (c == '\r' || c == '\n' || static_cast<unsigned char>(c) < 0x20) {
      out.push_back(c);
      last = std::string::npos;
      if (c == '\r' || c == '\n') rows.assign(1, out.size());
      ++i;
      continue;
    }
    const size_t n = charLength(raw, i);
    last = out.size();
    last_len = n;
    out.append(raw.substr(i, n));
    i += n;
  }
  return out;
}

std::vector<std::string> CleanTail(std::string_view raw, int n) {
  if (raw.empty() || n < 1) return {};
  std::vector<std::string> kept;
  auto keep = [&](std::string_view part, bool first_cut) {
    std::string s = dropSpinner(stripANSIMark(UnwrapEdges(part), ' '));
    for (auto& piece : splitLines(s)) {
      std::string line = sgrLeftover(collapse(piece));
      if (!hasLetterOrDigit(line)) continue;
      if (first_cut) line = "\u2026" + line;
      first_cut = false;
      if (!kept.empty() && kept.back() == line) continue;
      kept.push_back(std::move(line));
    }
  };
  // The window begins inside a line unless the byte before it ends one
  // (a tail of exactly its size may itself have been cut from a longer
  // one). That line's end is kept, marked as cut: a line longer than the
  // window would otherwise leave nothing of itself, nor of what came
  // before it.
  std::string_view rest = raw.size() < kWindow ? raw : raw.substr(raw.size() - kWindow);
  if (windowStartsMidLine(raw)) {
    const size_t nl = rest.find_first_of("\r\n");
    keep(rest.substr(0, nl), true);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
  }
  keep(rest, false);
  if (kept.size() > static_cast<size_t>(n)) kept.erase(kept.begin(), kept.end() - n);
  return kept;
}

std::string Preview(std::string_view raw) {
  if (raw.empty()) return "";
  auto lines = previewLines(window(raw));
  std::string best;
  size_t best_len = 0;
  int looked = 0;
  for (auto it = lines.rbegin(); it != lines.rend() && looked < 1200; ++it) {
    if (it->empty()) continue;
    ++looked;
    if (auto cmd = afterPrompt(*it)) {
      size_t len = base::RuneCount(*cmd);
      if (best.empty() || len > best_len) {
        best = *cmd;
        best_len = len;
      }
    }
  }
  if (best_len < 12) {
    best.clear();
    best_len = 0;
    int seen = 0;
    for (auto it = lines.rbegin(); it != lines.rend() && seen < 120; ++it) {
      if (!meaningful(*it)) continue;
      ++seen;
      size_t len = base::RuneCount(*it);
      if (best.empty() || len > best_len) {
        best = *it;
        best_len = len;
      }
    }
  }
  // Masked whole before the cut: a token that runs past it would leave a
  // head too short for the mask to know it.
  best = secretmask::Mask(best).text;
  if (base::RuneCount(best) > 96) best = base::TrimSpace(base::TruncateRunes(best, 96)) + "…";
  return best;
}

bool waitingIn(std::string_view recent) {
  const std::string t = lower(stripANSI(recent));
  std::string w;
  w.reserve(t.size());
  for (char c : t) {
    if (!asciiSpace(c)) w.push_back(c);
  }
  if (w.empty()) return false;
  std::string_view wv = w;
  std::string_view busy = wv.substr(wv.size() > 1200 ? wv.size() - 1200 : 0);
  for (auto m : kBusyMarks) {
    if (contains(busy, m)) return false;
  }
  std::string_view ask = wv.substr(wv.size() > 200 ? wv.size() - 200 : 0);
  for (auto m : kAskMarks) {
    if (contains(ask, m)) return true;
  }
  std::vector<std::string> last;
  for (auto& l : splitLines(t)) {
    std::string tl = base::TrimSpace(l);
    if (!tl.empty()) last.push_back(std::move(tl));
  }
  for (size_t i = last.size() > 2 ? last.size() - 2 : 0; i < last.size(); ++i) {
    for (auto e : kAskEndings) {
      if (base::HasSuffix(last[i], e)) return true;
    }
  }
  return false;
}

}  // namespace qvl::terminal
