// A light structural reading of drawings and the check that refuses one
// that runs script, embeds foreign content or reaches outside itself. No
// XML parser: a small tag scanner and patterns over the text, every one of
// them linear in the text, so a hostile drawing costs time in proportion
// to its size and the size is bounded before anything else is read.
#include <fmt/format.h>

#include <string>
#include <string_view>
#include <vector>

#include "platform/base/regex.hpp"
#include "platform/base/text.hpp"
#include "runner/internal/studio/icons/internal.hpp"

namespace qvl::icons {

namespace {

// Two independent layers judge a drawing. CleanSvg hands the findings of SvgDirt to dirtError, and
// SvgDirt first measures the text, then lets ruleDirt match patterns on it, then has rootSvg and
// childElements check that its tags nest. The patterns see the raw text, comments included, while
// the structural reading skips tags that begin in comments. Spans hold byte offsets into the whole
// text passed in, so one level's bodyStart and bodyEnd can be fed back to childElements with that
// same text to read the next level. Sizes and positions in messages count UTF-16 units instead.
constexpr size_t kMaxUnits = 524288;

// Leaves out the vertical tab, which blank() adds: this set separates attribute names, "=" and
// quotes, the wider one is for what stands at the start of a reference.
bool reSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
bool blank(char c) { return reSpace(c) || c == '\v'; }
bool letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool nameChar(char c) { return base::IsWordByte(c) || c == ':' || c == '.' || c == '-'; }

// One tag as the scanner reads it.
struct tag {
  bool closing = false;
  bool selfClosing = false;
  // A view into the scanned text, so a tag must not outlive that text.
  std::string_view name;
  size_t start = 0;
  size_t end = 0;  // after ">"
};

// Reads tags of a text one after another. A tag is "<", an optional "/",
// a name, attributes in which quoted strings may hold ">", an optional "/"
// and ">". A scan that cannot reach its ">" (an unclosed quote, the end of
// the text) marks the positions it walked, so that later starts which run
// into them fail at once: every position is walked a bounded number of times.
class tagScanner {
 public:
  explicit tagScanner(std::string_view text) : text_(text), dead_(text.size() + 1, false) {}

  // The next tag that begins at or after `pos`.
  std::optional<tag> next(size_t pos) {
    while (true) {
      pos = text_.find('<', pos);
      if (pos == std::string_view::npos) return std::nullopt;
      if (auto t = at(pos)) return t;
      ++pos;
    }
  }

 private:
  std::optional<tag> at(size_t p) {
    tag t;
    t.start = p;
    size_t q = p + 1;
    if (q < text_.size() && text_[q] == '/') {
      t.closing = true;
      ++q;
    }
    // Demanding a letter here is what keeps "<!--", "<!DOCTYPE" and "<?xml" from being read as
    // tags.
    if (q >= text_.size() || !letter(text_[q])) return std::nullopt;
    const size_t name_start = q;
    while (q < text_.size() && nameChar(text_[q])) ++q;
    t.name = text_.substr(name_start, q - name_start);
    walked_.clear();
    while (true) {
      // The loop always gets here outside quotes, so whether ">" can be reached depends on q
      // alone: where one scan failed, a later one would fail too.
      if (q >= text_.size() || dead_[q]) break;
      walked_.push_back(q);
      const char c = text_[q];
      if (c == '>') {
        // The "/" must touch the ">" and come after the name. In "<p/>" the name ends at 2, "/" is
        // at 2 and ">" at 3, so it counts; in "<p / >" a blank stands between them and it does
        // not.
        t.selfClosing = q > name_start && text_[q - 1] == '/' && q - 1 >= name_start + t.name.size();
        t.end = q + 1;
        return t;
      }
      if (c == '"' || c == '\'') {
        // Jumps over the whole string, so a ">" inside it does not end the tag; only the opening
        // quote is recorded as walked.
        const size_t close = text_.find(c, q + 1);
        if (close == std::string_view::npos) break;
        q = close + 1;
        continue;
      }
      ++q;
    }
    // Only a failed scan marks positions. After a successful one childElements resumes past the
    // tag's end and does not walk it again.
    for (const size_t w : walked_) dead_[w] = true;
    return std::nullopt;
  }

  std::string_view text_;
  std::vector<bool> dead_;
  std::vector<size_t> walked_;
};

// Whether positions lie inside comments, asked in increasing order.
class commentTracker {
 public:
  commentTracker(std::string_view text, size_t from) : text_(text), from_(from) {}
  // Moves on to the last "<!--" at or before `position` and judges by that one. State only goes
  // forward, hence the increasing order.
  bool inside(size_t position) {
    while (true) {
      const size_t n = text_.find("<!--", scan_);
      if (n == std::string_view::npos || n > position) break;
      if (n != last_) {
        last_ = n;
        // Searching from n + 4 keeps the dashes of the opener from serving as part of its own
        // "-->".
        close_ = closeAfter(n + 4);
      }
      scan_ = n + 1;
    }
    // A comment opened before `from` is ignored, even if it reaches past it.
    if (last_ == std::string_view::npos || last_ < from_) return false;
    return close_ == std::string_view::npos || close_ > position;
  }

 private:
  // The first "-->" at or after `at`, asked with `at` growing: an answer
  // still ahead of `at` (or none at all) holds again, so the text is
  // searched once in all, however many comments open before one closes.
  size_t closeAfter(size_t at) {
    if (!(searched_ && at >= from_seen_ && (found_ == std::string_view::npos || found_ >= at))) {
      found_ = text_.find("-->", at);
      from_seen_ = at;
      searched_ = true;
    }
    return found_;
  }

  std::string_view text_;
  size_t from_;
  bool searched_ = false;
  size_t from_seen_ = 0;
  size_t found_ = std::string_view::npos;
  size_t scan_ = 0;
  size_t last_ = std::string_view::npos;
  size_t close_ = std::string_view::npos;
};

// An element whose closing tag has not come yet; `start` is its "<" and `bodyStart` the byte after
// its opening tag's ">".
struct openFrame {
  std::string_view name;
  size_t start = 0;
  size_t bodyStart = 0;
};

}  // namespace

// Answers for a single position in any order, at the price of a fresh search each time. An opener
// that starts exactly at `position` counts, and a comment that never closes covers the rest of the
// text.
bool insideComment(std::string_view text, size_t from, size_t position) {
  if (text.size() < 4) return false;
  const size_t start = text.rfind("<!--", position);
  if (start == std::string_view::npos || start < from) return false;
  const size_t close = text.find("-->", start + 4);
  return close == std::string_view::npos || close > position;
}

// Returns the elements that open at depth zero in [from, to); deeper ones are only checked for
// balance. One unbalanced or unclosed tag fails the whole call, and no partial list is given.
Result<std::vector<span>> childElements(std::string_view text, size_t from, size_t to) {
  std::vector<span> out;
  std::vector<openFrame> stack;
  tagScanner scan(text);
  commentTracker comments(text, from);
  size_t pos = from;
  while (auto t = scan.next(pos)) {
    if (t->start >= to) break;
    // Set before the comment test, since the `continue` below would otherwise find the same tag
    // again without end.
    pos = t->end;
    if (comments.inside(t->start)) continue;
    if (t->closing) {
      if (stack.empty() || stack.back().name != t->name) {
        return Failf("unbalanced </{}> at {}", t->name, utf16Len(text.substr(0, t->start)));
      }
      // Copied, not referenced: pop_back() destroys the frame that is still needed below.
      const openFrame f = stack.back();
      stack.pop_back();
      // An empty stack after the pop means the element just closed was opened at depth zero.
      if (stack.empty()) {
        out.push_back(span{.name = std::string(f.name),
                           .open = std::string(text.substr(f.start, f.bodyStart - f.start)),
                           .start = f.start,
                           .bodyStart = f.bodyStart,
                           .bodyEnd = t->start,
                           .end = t->end});
      }
      continue;
    }
    // Never goes on the stack, as no closing tag will come; its body is empty, with bodyStart,
    // bodyEnd and end all equal.
    if (t->selfClosing) {
      if (stack.empty()) {
        out.push_back(span{.name = std::string(t->name),
                           .open = std::string(text.substr(t->start, t->end - t->start)),
                           .start = t->start,
                           .bodyStart = t->end,
                           .bodyEnd = t->end,
                           .end = t->end});
      }
      continue;
    }
    stack.push_back(openFrame{.name = t->name, .start = t->start, .bodyStart = t->end});
  }
  // Names the innermost open element: "<svg><g>" reports <g>, not <svg>.
  if (!stack.empty()) return Failf("<{}> is never closed", stack.back().name);
  return out;
}

// Takes the first top-level <svg> and tolerates other top-level elements around it, but the whole
// text must balance first.
Result<span> rootSvg(std::string_view text) {
  auto kids = childElements(text, 0, text.size());
  if (!kids) return Fail(kids.error());
  for (auto& k : *kids) {
    if (k.name == "svg") return std::move(k);
  }
  // SvgDirt looks for "no <svg>" in this message to choose its code, so the two must change
  // together.
  return Fail(Error("not an SVG: no <svg> root element"));
}

// The value comes back as written between the quotes, with character references left undecoded.
std::optional<std::string> attr(std::string_view open, std::string_view name) {
  // A white space, the name as written, optional blanks, "=", optional
  // blanks and a quoted value; the first place where they follow each other.
  if (name.empty()) return std::nullopt;
  for (size_t i = 0; i + 1 + name.size() < open.size(); ++i) {
    if (!reSpace(open[i]) || open.substr(i + 1, name.size()) != name) continue;
    size_t q = i + 1 + name.size();
    while (q < open.size() && reSpace(open[q])) ++q;
    // This also turns away longer names: asked for "stroke", `stroke-width="2"` has "-" here and
    // the search goes on.
    if (q >= open.size() || open[q] != '=') continue;
    ++q;
    while (q < open.size() && reSpace(open[q])) ++q;
    if (q >= open.size() || (open[q] != '"' && open[q] != '\'')) continue;
    const size_t close = open.find(open[q], q + 1);
    if (close == std::string_view::npos) continue;
    return std::string(open.substr(q + 1, close - q - 1));
  }
  return std::nullopt;
}

// A viewBox that is present decides alone: if it cannot be read the call fails, without falling
// back to width and height.
Result<std::tuple<double, double, double, double>> viewBoxOf(std::string_view open) {
  if (auto vb = attr(open, "viewBox")) {
    std::vector<std::string> parts;
    std::string cur;
    for (const char c : base::TrimSpace(*vb)) {
      if (reSpace(c) || c == ',' || c == '\v') {
        if (!cur.empty()) parts.push_back(std::move(cur));
        // A moved-from string has an unspecified value, so it is cleared before it collects the
        // next number.
        cur.clear();
      } else {
        cur += c;
      }
    }
    if (!cur.empty()) parts.push_back(std::move(cur));
    if (parts.size() == 4) {
      double v[4];
      bool ok = true;
      for (int i = 0; i < 4; ++i) {
        auto [good, d] = jsNumber(parts[i]);
        ok = ok && good;
        v[i] = d;
      }
      // The origin may be negative, but a zero or negative width or height is refused, and so is
      // NaN, for which the comparison is false.
      if (ok && v[2] > 0 && v[3] > 0) return std::tuple{v[0], v[1], v[2], v[3]};
    }
    return Failf("unreadable viewBox {}", base::Quote(*vb));
  }
  const double w = parseFloatPrefix(attr(open, "width").value_or(""));
  const double h = parseFloatPrefix(attr(open, "height").value_or(""));
  if (w > 0 && h > 0) return std::tuple{0.0, 0.0, w, h};
  return Fail(Error("the <svg> has neither a viewBox nor a width and height"));
}

// Tells whether a reference starting at `position` stays in the drawing: a "#" fragment or an
// inline image, whatever follows that prefix.
bool insideOnly(std::string_view text, size_t position) {
  if (position >= text.size()) return false;
  if (text[position] == '#') return true;
  return text.size() - position >= 11 && base::EqualFoldASCII(text.substr(position, 11), "data:image/");
}

bool hrefOutside(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    if (!reSpace(text[i])) continue;
    size_t q = i + 1;
    if (text.size() - q >= 6 && base::EqualFoldASCII(text.substr(q, 6), "xlink:")) q += 6;
    if (text.size() - q < 4 || !base::EqualFoldASCII(text.substr(q, 4), "href")) continue;
    q += 4;
    while (q < text.size() && reSpace(text[q])) ++q;
    if (q >= text.size() || text[q] != '=') continue;
    ++q;
    while (q < text.size() && reSpace(text[q])) ++q;
    if (q >= text.size() || (text[q] != '"' && text[q] != '\'')) continue;
    const size_t value = q + 1;
    size_t blanks = 0;
    while (value + blanks < text.size() && blank(text[value + blanks])) ++blanks;
    // Tests each leading blank as well as the first character after them. A blank is neither "#"
    // nor a quote, so `" #a"` is reported, while in `""` the closing quote comes first and passes.
    for (size_t p = value; p <= value + blanks; ++p) {
      if (p >= text.size() || insideOnly(text, p) || text[p] == '"' || text[p] == '\'') continue;
      return true;
    }
    // Goes on from the start of the value, not its end, so a blank inside the value can still
    // begin another match.
    i = value - 1;
  }
  return false;
}

bool urlOutside(std::string_view text) {
  for (size_t i = 0; i + 4 <= text.size(); ++i) {
    if (!base::EqualFoldASCII(text.substr(i, 4), "url(")) continue;
    size_t q = i + 4;
    while (q < text.size() && blank(text[q])) ++q;
    // A quoted target is refused whatever it holds, even '#g'.
    if (q < text.size() && (text[q] == '"' || text[q] == '\'')) return true;
    // Blanks were skipped before this test, so `url( #g )` passes, unlike a link with a leading
    // blank.
    if (insideOnly(text, q)) continue;
    if (q < text.size() && text[q] == ')') continue;
    return true;
  }
  return false;
}

// Findings come in the fixed order of these tests, not in text order, and one code may appear
// several times: a javascript: link gives "external" both here and through hrefOutside.
std::vector<Dirt> ruleDirt(std::string_view text) {
  // Static, so each pattern is compiled once, on the first call. The blanks allowed after "<"
  // catch "< script", which the tag scanner does not take for a tag.
  static const base::Regex kScript = base::Regex::MustCompile(R"((?i)<\s*script\b)");
  static const base::Regex kHandler = base::Regex::MustCompile(R"((?i)\son[a-z]+\s*=)");
  static const base::Regex kForeign = base::Regex::MustCompile(R"((?i)<\s*(foreignObject|iframe|embed|object)\b)");
  static const base::Regex kJavascript = base::Regex::MustCompile(R"((?i)javascript\s*:)");
  static const base::Regex kImport = base::Regex::MustCompile(R"((?i)@import\b)");
  static const base::Regex kEntity = base::Regex::MustCompile(R"((?i)<!(DOCTYPE|ENTITY)\b)");
  std::vector<Dirt> out;
  if (kScript.Match(text)) out.push_back({"script", "<script> element"});
  if (kHandler.Match(text)) out.push_back({"handler", "event handler attribute (on…=)"});
  if (kForeign.Match(text)) out.push_back({"foreign", "embedded foreign content"});
  if (kJavascript.Match(text)) out.push_back({"external", "javascript: URL"});
  if (hrefOutside(text)) out.push_back({"external", "link to something outside the drawing"});
  if (urlOutside(text)) out.push_back({"external", "url() outside the drawing"});
  if (kImport.Match(text)) out.push_back({"external", "CSS @import"});
  if (kEntity.Match(text)) out.push_back({"entity", "DOCTYPE or ENTITY declaration"});
  return out;
}

std::vector<Dirt> SvgDirt(std::string_view text) {
  const size_t units = utf16Len(text);
  // Returns alone, before any pattern or tag is read; exactly 524288 units still pass.
  if (units > kMaxUnits) return {Dirt{"too-big", fmt::format("{} characters, the limit is {}", units, kMaxUnits)}};
  std::vector<Dirt> out = ruleDirt(text);
  // Runs even when patterns matched, so one report can hold both kinds of finding.
  auto root = rootSvg(text);
  Error problem("");
  bool bad = false;
  if (!root) {
    problem = root.error();
    bad = true;
  } else if (auto kids = childElements(text, root->bodyStart, root->bodyEnd); !kids) {
    problem = kids.error();
    bad = true;
  }
  if (bad) {
    const std::string& m = problem.Message();
    out.push_back({base::Contains(m, "no <svg>") ? "not-svg" : "unreadable", m});
  }
  return out;
}

// Joins the details into one message and leaves the codes out; callers that need codes use
// SvgDirt.
Result<> dirtError(const std::vector<Dirt>& dirt, std::string_view label) {
  if (dirt.empty()) return Ok();
  std::vector<std::string> details;
  for (const auto& d : dirt) details.push_back(d.Detail);
  return Failf("{} is not a clean icon: {}", label, base::Join(details, "; "));
}

Result<> CleanSvg(std::string_view text, std::string_view label) { return dirtError(SvgDirt(text), label); }

}  // namespace qvl::icons
