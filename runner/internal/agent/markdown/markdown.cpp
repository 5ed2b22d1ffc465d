/*
 * Turns streamed markdown into styled terminal text, one code point at a time. `Write` decodes the
 * text and hands each code point to `Step`, which holds a line's start until `Decide` can tell
 * what kind of line it is and then passes the rest to `Inline`. From there `Text` and `PutWord`
 * build and wrap words, and `Scrub` makes control characters visible. Output gathers in `buf_` and
 * leaves through `Flush`, once per `Write` or `End`. `End` must follow the last piece, since a
 * held line start or an unfinished word is written no earlier.
 */
#include "runner/internal/agent/markdown/markdown.hpp"

#include <fmt/format.h>

#include "platform/base/text.hpp"
#include "runner/internal/agent/marks/marks.hpp"
#include "runner/internal/agent/styled/styled.hpp"

namespace qvl::markdown {

namespace {

// The longest undecided line start kept. A line start is decided within a
// few characters unless it is nothing but spaces; past this many it is
// taken as plain text, so no answer makes the renderer hold without bound.
constexpr size_t kMaxHeld = 512;

// Empty text gives false, so an empty line start never passes for a run of the character.
bool AllOf(std::string_view s, char c) {
  if (s.empty()) return false;
  for (const char x : s) {
    if (x != c) return false;
  }
  return true;
}

bool IsRule(std::string_view t) { return t.size() >= 3 && (AllOf(t, '-') || AllOf(t, '*')); }

// True for one to six "#" followed by one space.
bool IsHeading(std::string_view t) {
  size_t n = 0;
  while (n < t.size() && t[n] == '#') ++n;
  // The length must be exactly n + 1, so this holds just at the moment the space arrives: "## "
  // matches, "## T" does not.
  return n >= 1 && n <= 6 && t.size() == n + 1 && t[n] == ' ';
}

std::string ToUTF8(const std::u32string& rs) {
  std::string out;
  for (const char32_t r : rs) base::AppendRune(out, r);
  return out;
}

}  // namespace

std::string Scrub(char32_t c) {
  if (c == '\t') return "\t";
  if (c == '\r') return "";
  if (c == 0x1B) return "\\e";
  // Comes before the general test so that these characters get the four-digit form.
  if (term::Reorders(c)) return fmt::format("\\u{:04x}", static_cast<unsigned>(c));
  if (!term::Unprintable(c)) {
    std::string s;
    base::AppendRune(s, c);
    return s;
  }
  return fmt::format("\\x{:02x}", static_cast<unsigned>(c));
}

Result<> MdStream::Write(std::string_view text) {
  if (cols_) width_ = cols_();
  for (size_t i = 0; i < text.size();) {
    auto [r, n] = base::DecodeRune(text.substr(i));
    i += n;
    Step(r);
  }
  Result<> err = Ok();
  Flush(err);
  return err;
}

Result<> MdStream::End() {
  // The held start must be decided before the line is closed, or a last line such as "-" without a
  // line feed would be lost.
  if (at_start_ && !held_.empty()) Decide(true);
  CloseLine();
  if (in_fence_) CloseBlock();
  in_fence_ = false;
  skip_ = false;
  naming_ = false;
  Result<> err = Ok();
  Flush(err);
  return err;
}

void MdStream::Flush(Result<>& err) {
  if (buf_.empty() || out_ == nullptr) {
    buf_.clear();
    return;
  }
  auto w = out_->Write(buf_);
  // Cleared even when the write failed, so the next flush does not send the same text again.
  buf_.clear();
  if (!w) err = Fail(w.error());
}

void MdStream::Step(char32_t c) {
  // The rest of a fence line is swallowed with its line feed. For "```cpp" the third backtick
  // opens the fence and the letters that follow collect in `lang_`.
  if (skip_) {
    if (c == '\n') {
      skip_ = false;
      naming_ = false;
      at_start_ = true;
    } else if (naming_) {
      base::AppendRune(lang_, c);
    }
    return;
  }
  // Runs before the line is decided, so a closing fence is already in `block_` when `Decide` cuts
  // it off.
  if (in_fence_) base::AppendRune(block_, c);
  if (!at_start_) {
    Inline(c);
    return;
  }
  if (c == '\n') {
    Decide(true);
    StartLine();
    return;
  }
  held_.push_back(c);
  Decide(false);
  if (at_start_ && held_.size() > kMaxHeld) {
    const std::u32string l = std::move(held_);
    Take();
    Replay(l);
  }
}

// Empties `held_`, so a caller that still needs the held text must copy or move it out first.
void MdStream::Take() {
  held_.clear();
  at_start_ = false;
}

void MdStream::Replay(const std::u32string& l) {
  for (const char32_t r : l) Inline(r);
}

// While `complete` is false more of the line may come, and returning without `Take` means keep
// waiting. `t` views the local copy `l`, so it stays valid after `Take`.
void MdStream::Decide(bool complete) {
  const std::string l = ToUTF8(held_);
  size_t indent = 0;
  while (indent < l.size() && l[indent] == ' ') ++indent;
  const std::string_view t = std::string_view(l).substr(indent);
  const size_t n = t.size();
  const bool open = !complete;

  if (in_fence_) {
    if (n >= 3 && base::HasPrefix(t, "```")) {
      // Removes the closing marker that `Step` has just appended: "x\n```" becomes "x\n".
      block_.resize(block_.size() >= l.size() ? block_.size() - l.size() : 0);
      CloseBlock();
      in_fence_ = false;
      Take();
      if (open) skip_ = true;
      return;
    }
    // "``" could still grow into a closing fence and is held, while "`a" cannot and is written as
    // code.
    if (complete || n > 3 || !base::HasPrefix("```", t)) {
      if (!l.empty()) {
        const std::u32string held = held_;
        Take();
        style_ = pal_.Code;
        buf_ += pal_.Code;
        buf_ += "  ";
        for (const char32_t r : held) buf_ += Scrub(r);
      } else {
        held_.clear();
      }
    }
    return;
  }

  if (n == 0) {
    // A line of nothing but spaces is written as an empty one.
    if (complete) held_.clear();
    return;
  }
  if (n >= 3 && base::HasPrefix(t, "```")) {
    Take();
    in_fence_ = true;
    lang_ = std::string(t.substr(3));
    block_.clear();
    if (open) {
      skip_ = true;
      naming_ = true;
    }
    return;
  }
  if (open && AllOf(t, '`')) return;
  if (IsHeading(t)) {
    Take();
    style_ = pal_.Bold;
    buf_ += pal_.Bold;
    buf_.append(indent, ' ');
    col_ = static_cast<int>(indent);
    return;
  }
  if (open && AllOf(t, '#') && n <= 6) return;
  if (IsRule(t)) {
    // "***" may still turn into text such as "***a", so a rule is drawn only once the line is
    // complete.
    if (open) return;
    Take();
    buf_.append(indent, ' ');
    buf_ += pal_.Dim;
    for (int i = 0; i < 8; ++i) buf_ += ascii_ ? "-" : "\u2500";
    buf_ += pal_.Reset;
    return;
  }
  if (t == "-" || t == "*" || t == "+" || t == "--" || t == "**") {
    if (open) return;
    const std::u32string held = held_;
    Take();
    Replay(held);
    return;
  }
  if (n >= 2 && (t[0] == '-' || t[0] == '*' || t[0] == '+') && t[1] == ' ') {
    Take();
    style_.clear();
    buf_.append(indent, ' ');
    buf_ += pal_.Dim;
    buf_ += ascii_ ? "*" : "\u2022";
    buf_ += pal_.Reset;
    buf_ += ' ';
    // Wrapped words line up under the item's text: with an indent of 2 they start in column 4.
    col_ = hang_ = static_cast<int>(indent) + 2;
    return;
  }
  if (open && t == ">") return;
  if (base::HasPrefix(t, "> ")) {
    Take();
    style_ = pal_.Dim;
    buf_ += pal_.Dim;
    buf_.append(indent, ' ');
    buf_ += ascii_ ? "|" : "\u258E";
    buf_ += ' ';
    col_ = hang_ = static_cast<int>(indent) + 2;
    return;
  }
  const std::u32string held = held_;
  Take();
  Replay(held);
}

void MdStream::Inline(char32_t c) {
  if (c == '\n') {
    StartLine();
    return;
  }
  if (in_fence_) {
    buf_ += Scrub(c);
    return;
  }
  // One star says nothing yet. A second one toggles bold, and anything else first prints the star
  // as text, so "*a" stays "*a".
  if (star_) {
    star_ = false;
    if (c == '*') {
      bold_ = !bold_;
      Restyle();
      return;
    }
    Text('*');
  }
  if (c == '*' && !code_) {
    star_ = true;
    return;
  }
  if (c == '`') {
    code_ = !code_;
    Restyle();
    return;
  }
  Text(c);
}

void MdStream::Restyle() {
  std::string seq = pal_.Reset + style_;
  if (bold_) seq += pal_.Bold;
  if (code_) seq += pal_.Code;
  // Within an unfinished word the styling must travel with the word, which may yet move to the
  // next line. It adds nothing to `word_w_`, as it takes no cells.
  if (!word_.empty()) {
    word_ += seq;
  } else {
    buf_ += seq;
  }
}

void MdStream::Text(char32_t c) {
  const std::string s = Scrub(c);
  if (width_ <= 0) {
    buf_ += s;
    return;
  }
  if (c == '\t') {
    PutWord();
    buf_.append(static_cast<size_t>(gap_), ' ');
    col_ += gap_;
    gap_ = 0;
    buf_ += '\t';
    // Moves to the next multiple of 8: column 5 goes to 8, and column 8 to 16.
    col_ = col_ / 8 * 8 + 8;
    return;
  }
  if (c == ' ') {
    PutWord();
    // Spaces are just counted here; the next word writes them, or drops them if it wraps.
    ++gap_;
    return;
  }
  word_ += s;
  const bool same = s.size() <= 4 && base::DecodeRune(s).first == c && !s.empty();
  // An escaped character counts by the length of its ASCII form, so "\x07" takes 4 cells.
  word_w_ += same ? styled::RuneWidth(c) : static_cast<int>(s.size());
}

void MdStream::PutWord() {
  if (word_.empty()) return;
  // With width 10, column 7 and one space, a word of 3 cells needs 11 and wraps. The first
  // condition stops a break when nothing stands past the indent, so an overlong word runs over the
  // width.
  if (hang_ < col_ && col_ + gap_ + word_w_ > width_) {
    buf_ += '\n';
    buf_.append(static_cast<size_t>(hang_), ' ');
    col_ = hang_;
  } else {
    buf_.append(static_cast<size_t>(gap_), ' ');
    col_ += gap_;
  }
  gap_ = 0;
  buf_ += word_;
  col_ += word_w_;
  word_.clear();
  word_w_ = 0;
}

void MdStream::CloseLine() {
  // A pending star has to join the last word before that word is written, and the reset has to
  // follow both.
  if (star_) {
    star_ = false;
    Text('*');
  }
  PutWord();
  if (!style_.empty() || bold_ || code_) buf_ += pal_.Reset;
  style_.clear();
  bold_ = code_ = star_ = false;
}

void MdStream::StartLine() {
  CloseLine();
  buf_ += '\n';
  at_start_ = true;
  held_.clear();
  // Zeroing the gap drops trailing spaces. This comes after `CloseLine`, whose last word still
  // needs the old column and indent.
  col_ = hang_ = gap_ = 0;
}

void MdStream::CloseBlock() {
  std::string text = std::move(block_);
  block_.clear();
  if (!marks_) return;
  // Drops the line feed before the closing fence, so the marked text ends with its last code line.
  if (!text.empty() && text.back() == '\n') text.pop_back();
  buf_ += marks::BlockBytes(base::TrimSpace(lang_), text);
}

}  // namespace qvl::markdown
