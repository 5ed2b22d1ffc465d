/*
 * Crawls a site from one address and drafts a YAML file of marks from its pages. The command takes
 * addresses from a queue, fetches each one and hands the HTML to a Reader, which scans tag by tag
 * and keeps a stack of the elements still open. An element becomes a mark when it finishes,
 * because only then are its text, heading and fields complete. Links are resolved against the page
 * address, and those on the same site go back into the queue. Output is written only after the
 * crawl has ended.
 */
#include "runner/internal/cli/navigator/navigator.hpp"

#include <algorithm>
#include <deque>
#include <map>
#include <optional>
#include <ostream>
#include <set>
#include <sstream>

#include <fmt/format.h>

#include "platform/base/context.hpp"
#include "platform/base/files.hpp"
#include "platform/base/text.hpp"
#include "platform/net/client.hpp"
#include "platform/net/keep_answer.hpp"
#include "platform/term/term.hpp"

namespace qvl::navigator {
namespace {

// 4 << 20 is 4,194,304 bytes, or 4 MiB, the limit Fetch passes along for an answer's body.
constexpr size_t kMaxPage = size_t{4} << 20;
constexpr auto kFetchLimit = std::chrono::seconds(20);
constexpr std::string_view kUserAgent = "qvl-navigator-crawl/1 (+https://quorvel.com)";
// Elements whose content is not page text. Tag compares them with lower-case names, so entries
// here must be lower case.
constexpr std::string_view kUnread[] = {"script", "style", "template", "noscript", "svg"};

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
std::string LowerASCII(std::string_view s) {
  std::string o(s);
  for (char& c : o) c = base::LowerASCII(c);
  return o;
}

// ---- URLs, as far as the crawl needs them ----

struct URL {
  // The parts are stored without their separators, and the host keeps its port. The flags tell an
  // empty part from a missing one: "/p?" has has_query set with an empty query, and String writes
  // the "?" back.
  std::string scheme, host, path, query, fragment;
  bool has_authority = false, has_query = false, has_fragment = false;
};

std::optional<URL> ParseURL(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return std::nullopt;
  }
  URL u;
  // The fragment has to go first, since a "?", ":" or "//" behind the "#" belongs to it and must
  // not be read as structure.
  if (size_t h = s.find('#'); h != std::string_view::npos) {
    u.fragment = std::string(s.substr(h + 1));
    u.has_fragment = true;
    s = s.substr(0, h);
  }
  // A scheme: a letter, then letters, digits, "+", "-", ".", up to ":".
  if (!s.empty() && IsAlpha(s[0])) {
    size_t i = 1;
    while (i < s.size() && (IsAlpha(s[i]) || IsDigit(s[i]) || s[i] == '+' || s[i] == '-' || s[i] == '.')) ++i;
    // Without a ":" right after these characters there is no scheme. In "docs/a:b" the scan stops
    // at the slash, so the whole text stays a relative path.
    if (i < s.size() && s[i] == ':') {
      u.scheme = LowerASCII(s.substr(0, i));
      s = s.substr(i + 1);
    }
  } else if (!s.empty() && s[0] == ':') {
    return std::nullopt;  // missing protocol scheme
  }
  // Cut before the host and path are read, so that slashes inside a query, as in "/a?x=//b", are
  // not taken for either.
  if (size_t q = s.find('?'); q != std::string_view::npos) {
    u.query = std::string(s.substr(q + 1));
    u.has_query = true;
    s = s.substr(0, q);
  }
  if (s.starts_with("//")) {
    s.remove_prefix(2);
    const size_t slash = s.find('/');
    u.host = std::string(s.substr(0, slash));
    if (u.host.find_first_of(" \t") != std::string::npos) return std::nullopt;
    if (size_t at = u.host.rfind('@'); at != std::string::npos) u.host = u.host.substr(at + 1);
    u.host = LowerASCII(u.host);
    u.has_authority = true;
    s = slash == std::string_view::npos ? std::string_view() : s.substr(slash);
  }
  // The path is kept as written; escaping waits until String.
  u.path = std::string(s);
  return u;
}

// RFC 3986's removal of "." and ".." segments.
std::string RemoveDots(std::string_view path) {
  if (path.empty()) return "";
  // For an absolute path the first part is empty and stands for the root. "/a/../c" splits into
  // "", "a", "..", "c"; the ".." removes "a", and joining "" and "c" gives "/c".
  std::vector<std::string> out;
  const std::vector<std::string> parts = base::Split(path, "/");
  for (size_t i = 0; i < parts.size(); ++i) {
    const std::string& p = parts[i];
    const bool last = i + 1 == parts.size();
    if (p == ".") {
      // A final dot segment names a directory, so an empty part is added to keep the closing
      // slash: "/a/." becomes "/a/".
      if (last) out.emplace_back();
    } else if (p == "..") {
      // The first part is never removed, so ".." cannot climb above the root: "/../x" gives "/x".
      if (out.size() > 1) out.pop_back();
      if (last) out.emplace_back();
    } else {
      out.push_back(p);
    }
  }
  std::string r = base::Join(out, "/");
  if (path.front() == '/' && (r.empty() || r.front() != '/')) r.insert(r.begin(), '/');
  return r;
}

std::string EscapePath(std::string_view p) {
  std::string out;
  // Read as unsigned so that bytes of UTF-8 letters compare above 0x7f and are escaped: "я"
  // becomes "%D1%8F". A "%" is not in the list, so a path that is already escaped is not escaped
  // twice.
  for (unsigned char c : p) {
    if (c <= 0x20 || c >= 0x7f || c == '"' || c == '<' || c == '>' || c == '`' || c == '{' || c == '}' || c == '|' ||
        c == '\\' || c == '^') {
      out += fmt::format("%{:02X}", c);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

std::string String(const URL& u) {
  std::string s;
  if (!u.scheme.empty()) s += u.scheme + ":";
  if (u.has_authority) s += "//" + u.host;
  std::string path = EscapePath(u.path);
  // Without this slash a path that starts with another character would run into the host name. An
  // empty path stays empty.
  if (u.has_authority && !path.empty() && path.front() != '/') path.insert(path.begin(), '/');
  s += path;
  if (u.has_query) s += "?" + u.query;
  if (u.has_fragment) s += "#" + u.fragment;
  return s;
}

URL ResolveURL(const URL& base, const URL& ref) {
  // Starts as a copy of the reference, so its query and fragment carry over; the branches below
  // fill in only what the reference leaves out. The base's fragment is never taken.
  URL u = ref;
  if (!ref.scheme.empty()) {
    u.path = RemoveDots(ref.path);
    return u;
  }
  u.scheme = base.scheme;
  if (ref.has_authority) {
    u.path = RemoveDots(ref.path);
    return u;
  }
  u.host = base.host;
  u.has_authority = base.has_authority;
  if (ref.path.empty() && !ref.has_query && !ref.has_fragment) {
    u.path = base.path;
    u.query = base.query;
    u.has_query = base.has_query;
    return u;
  }
  // A reference of only "?q" keeps the base path and replaces its query, while "#x" keeps the base
  // query as well.
  if (ref.path.empty()) {
    u.path = base.path;
    if (!ref.has_query) {
      u.query = base.query;
      u.has_query = base.has_query;
    }
  } else if (ref.path.front() == '/') {
    u.path = RemoveDots(ref.path);
  } else {
    // The last segment of the base gives way to the reference: "/a/b" with "../c" merges to
    // "/a/../c" and then "/c". When the base path has no slash, rfind gives npos, and npos + 1
    // wraps to 0, so nothing of it is kept.
    std::string merged = base.has_authority && base.path.empty() ? "/" : base.path.substr(0, base.path.rfind('/') + 1);
    u.path = RemoveDots(merged + ref.path);
  }
  return u;
}

// ---- the page reader ----

struct Open {
  // An element that has been opened but not closed. The text gathers everything inside it, nested
  // elements included; heading is the first one found for a section, and fields are filled for
  // forms only. An empty kind means the element itself yields no mark, apart from h1 to h3, which
  // Finish knows by tag.
  std::string tag, id;
  bool mark = false;
  std::string text, heading;
  std::vector<std::string> fields;
  std::string href, kind;
};

// Reads name=value pairs from the text between a tag's name and its ">". Names come out in lower
// case, a name without a value is left out, and when a name is repeated the last value wins.
std::map<std::string, std::string> Attrs(std::string_view s) {
  std::map<std::string, std::string> out;
  size_t i = 0;
  auto name_start = [](char c) { return IsAlpha(c) || c == '_' || c == ':'; };
  auto name_char = [](char c) { return IsAlpha(c) || IsDigit(c) || c == '-' || c == '_' || c == ':' || c == '.'; };
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (i < s.size()) {
    // A name may not begin in the middle of a word: in "2a=1" the "a" follows a name character and
    // is passed over.
    if (!name_start(s[i]) || (i > 0 && name_char(s[i - 1]))) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < s.size() && name_char(s[j])) ++j;
    const std::string name = LowerASCII(s.substr(i, j - i));
    size_t k = j;
    while (k < s.size() && space(s[k])) ++k;
    if (k >= s.size() || s[k] != '=') {
      i = j;
      continue;
    }
    ++k;
    while (k < s.size() && space(s[k])) ++k;
    std::string value;
    if (k < s.size() && (s[k] == '"' || s[k] == '\'')) {
      const char q = s[k];
      const size_t end = s.find(q, k + 1);
      // With no closing quote the scan resumes just behind the opening one, so attributes further
      // on can still be found.
      if (end == std::string_view::npos) {
        i = k + 1;
        continue;
      }
      value = std::string(s.substr(k + 1, end - k - 1));
      k = end + 1;
    } else {
      size_t e = k;
      while (e < s.size() && !space(s[e]) && s[e] != '"' && s[e] != '\'' && s[e] != '>') ++e;
      // Nothing stands after the "=", so the attribute is left out. The position still moves past
      // the "=", which keeps the loop advancing.
      if (e == k) {
        i = k;
        continue;
      }
      value = std::string(s.substr(k, e - k));
      k = e;
    }
    out[name] = value;
    i = k;
  }
  return out;
}

// A missing attribute and an empty one look the same to the callers, which fall back to another
// source in both cases.
std::string Get(const std::map<std::string, std::string>& m, const std::string& k) {
  auto it = m.find(k);
  return it == m.end() ? std::string() : it->second;
}

// Serves one page and one call of Read: the used slugs, the stack and the draft carry over, and
// the draft is moved out at the end. The page address is held as a view, so its string must
// outlive the Reader.
class Reader {
 public:
  Reader(std::string_view page) : page_(page) {
    // If the address does not parse, base_ stays empty: marks are still drafted, but no links are
    // collected.
    base_ = ParseURL(page);
    if (base_) base_text_ = String(*base_);
  }

  Draft Read(std::string_view html) {
    draft_.Page = std::string(page_);
    // pos is the end of the last tag, and i is where the search for the next "<" begins. The text
    // between pos and a tag's start is what Tag hands to the open elements.
    size_t pos = 0;
    size_t i = 0;
    while ((i = html.find('<', i)) != std::string_view::npos) {
      size_t p = i + 1;
      const bool closing = p < html.size() && html[p] == '/';
      if (closing) ++p;
      if (p >= html.size() || !IsAlpha(html[p])) {
        // This "<" opens no tag, as in "a < b". Only i moves on, so the sign stays part of the
        // text that the next tag delivers.
        ++i;
        continue;
      }
      size_t q = p;
      while (q < html.size() && (IsAlpha(html[q]) || IsDigit(html[q]) || html[q] == '-')) ++q;
      const size_t gt = html.find('>', q);
      if (gt == std::string_view::npos) break;  // no tag can end any more
      Tag(html, pos, i, closing, LowerASCII(html.substr(p, q - p)), html.substr(q, gt - q), gt + 1);
      pos = gt + 1;
      i = gt + 1;
    }
    // Elements that were never closed finish from the inside out. Each is taken off the stack
    // first, so Finish sees only its ancestors.
    while (!stack_.empty()) {
      Open el = std::move(stack_.back());
      stack_.pop_back();
      Finish(el, stack_);
    }
    return std::move(draft_);
  }

 private:
  void Tag(std::string_view html, size_t pos, size_t start, bool closing, const std::string& name,
           std::string_view attr_text, size_t end) {
    // Must come before the text step: until the matching closing tag arrives, the text and tags in
    // between are page code and must reach no element.
    if (!skip_.empty()) {
      if (closing && name == skip_) skip_.clear();
      return;
    }
    if (const std::string t = Clean(html.substr(pos, start - pos)); !t.empty()) {
      // Each open element gets the text, since an outer section or nav reads the words of its
      // children too. The space keeps words apart across tags, and Finish trims the surplus.
      for (Open& el : stack_) el.text += t + " ";
    }
    if (closing) {
      // The nearest open element of that name is the one that closes. A closing tag with no
      // partner changes nothing.
      for (size_t k = stack_.size(); k-- > 0;) {
        if (stack_[k].tag != name) continue;
        Open el = std::move(stack_[k]);
        stack_.resize(k);  // it and everything above it leave; those above unfinished
        Finish(el, stack_);
        break;
      }
      return;
    }
    const bool self_closing = !attr_text.empty() && attr_text.back() == '/';
    // A self-closing one, such as "<svg/>", has no closing tag to wait for; skipping from it would
    // swallow the rest of the page.
    if (!self_closing && std::find(std::begin(kUnread), std::end(kUnread), name) != std::end(kUnread)) {
      skip_ = name;
      return;
    }
    const auto a = Attrs(attr_text);
    if (name == "title") {
      if (size_t close = html.find("</title>", end); close != std::string_view::npos) {
        draft_.Title = Clean(html.substr(end, close - end));
      }
      return;
    }
    // These have no content and no closing tag, so they never go on the stack.
    if (name == "img" || name == "br" || name == "meta" || name == "link") return;
    if (name == "input" || name == "select" || name == "textarea") {
      const std::string type = Get(a, "type");
      if (type == "submit") {
        const std::string value = Get(a, "value");
        std::string id = Get(a, "id");
        // A submit input has no inner text to wait for, so its mark is made at once. The id falls
        // back to the value and then to "submit". The nav check in Finish does not apply here.
        if (id.empty()) id = value;
        if (id.empty()) id = "submit";
        Mark(id, "Button: " + (value.empty() ? std::string("submit") : value), {"highlight", "click"});
        return;
      }
      std::string field = Get(a, "name");
      if (field.empty()) field = Get(a, "id");
      if (field.empty()) field = type;
      if (field.empty() || type == "hidden") return;
      // The field goes to the innermost open form; outside a form it is dropped. Hidden fields
      // were left out above, as a visitor cannot fill them in.
      for (size_t k = stack_.size(); k-- > 0;) {
        if (stack_[k].kind == "form") {
          stack_[k].fields.push_back(field);
          break;
        }
      }
      return;
    }
    Open el;
    el.tag = name;
    const std::string qvl_mark = Get(a, "data-qvl-mark");
    el.mark = !qvl_mark.empty();
    // An id given by data-qvl-mark wins over the element's own id, because the draft's ids are
    // meant to match that attribute.
    el.id = el.mark ? qvl_mark : Get(a, "id");
    if (name == "nav") {
      el.kind = "nav";
      ++nav_depth_;
    } else if (name == "form") {
      el.kind = "form";
    } else if (name == "button") {
      el.kind = "button";
    } else if (name == "a") {
      el.href = Get(a, "href");
      // "btn" may stand anywhere in the class text, so "big btn" counts. A plain "link" yields no
      // mark and matters only for its address.
      el.kind = (Get(a, "class").find("btn") != std::string::npos || Get(a, "role") == "button") ? "button" : "link";
    } else if (name == "section" || name == "header" || name == "footer" || name == "main" || name == "article" ||
               name == "aside" || el.mark) {
      el.kind = "section";
    }
    if (name == "a" && !el.href.empty() && base_) Collect(el.href);
    stack_.push_back(std::move(el));
  }

  // Keeps a link only if scheme and host equal the page's, it has no fragment and its path has no
  // dot. So "/file.pdf" and "/p#frag" are passed over, and so is "mailto:" by its scheme. Links
  // stay in page order, which the crawl relies on for going breadth first.
  void Collect(const std::string& href) {
    auto ref = ParseURL(href);
    if (!ref) return;
    const URL u = ResolveURL(*base_, *ref);
    if (u.scheme != base_->scheme || u.host != base_->host || u.has_fragment) return;
    if (u.path.find('.') != std::string::npos) return;
    const std::string text = String(u);
    if (text == base_text_ || std::find(draft_.Links.begin(), draft_.Links.end(), text) != draft_.Links.end()) return;
    draft_.Links.push_back(text);
  }

  void Finish(Open& el, std::vector<Open>& parents) {
    const std::string text = Clean(el.text);
    if (el.tag == "h1" || el.tag == "h2" || el.tag == "h3") {
      // A heading names the nearest open section that has none yet and makes no mark of its own
      // then. If each open section is already named, it becomes a separate mark. An empty heading
      // leaves the section unnamed, so a later one can still name it.
      for (size_t k = parents.size(); k-- > 0;) {
        if (parents[k].kind == "section" && parents[k].heading.empty()) {
          parents[k].heading = text;
          return;
        }
      }
      if (!text.empty()) Mark(text, "Section: " + text, {"highlight"});
      return;
    }
    if (el.kind == "nav") {
      --nav_depth_;
      if (!text.empty()) Mark(el.id.empty() ? "nav" : el.id, "Navigation: " + text, {"highlight"});
    } else if (el.kind == "button") {
      // Buttons inside a nav are covered by the nav's own mark. This works because a nav finishes,
      // and lowers the depth, after its children.
      if (text.empty() || nav_depth_ > 0) return;
      std::string what = "Button: " + text;
      if (!el.href.empty()) what += " (" + el.href + ")";
      Mark(el.id.empty() ? text : el.id, what, {"highlight", "click"});
    } else if (el.kind == "form") {
      std::string what;
      if (!el.fields.empty()) {
        what = "Form with fields: " + base::Join(el.fields, ", ");
      } else if (!text.empty()) {
        what = "Form";
      } else {
        return;
      }
      Mark(el.id.empty() ? "form" : el.id, what, {"highlight", "fill"});
    } else if (el.kind == "section") {
      // A section without a heading has no name to show, so it is drafted only when the page
      // marked it explicitly; then its first 80 bytes or so stand in.
      if (!el.heading.empty()) {
        Mark(el.id.empty() ? el.heading : el.id, "Section: " + el.heading, {"highlight"});
      } else if (el.mark && !text.empty()) {
        Mark(el.id, "Section: " + FirstN(text, 80), {"highlight"});
      }
    }
  }

  void Mark(const std::string& id, const std::string& what, std::vector<std::string> can) {
    std::string slug = Slug(id);
    // An id without Latin letters or digits gives no slug and so no mark: a heading "Цены" is
    // dropped. This check is what keeps ID and What non-empty in each draft.
    if (slug.empty() || what.empty()) return;
    if (used_.contains(slug)) {
      // The second "pricing" becomes "pricing-2". The loop tests each candidate because the page
      // may already have used that very name. The suffix comes after Slug's limit of 48, so a
      // numbered id can be longer.
      for (int n = 2;; ++n) {
        std::string s = fmt::format("{}-{}", slug, n);
        if (!used_.contains(s)) {
          slug = std::move(s);
          break;
        }
      }
    }
    used_.insert(slug);
    draft_.Marks.push_back({slug, what, "", std::move(can)});
  }

  std::string_view page_;
  std::optional<URL> base_;
  std::string base_text_;
  Draft draft_;
  std::vector<Open> stack_;
  std::string skip_;
  int nav_depth_ = 0;
  std::set<std::string> used_;
};

struct Fetched {
  std::string body;
};

Result<Fetched> Fetch(const net::Client& client, const std::string& address) {
  net::ClientRequest req;
  req.url = address;
  req.timeout = kFetchLimit;
  req.header.Set("User-Agent", std::string(kUserAgent));
  auto resp = net::DoKeeping(Context::Background(), client, std::move(req), kMaxPage);
  if (!resp) return Fail(resp.error());
  // An error status becomes a failure here, so the text of an error page is never drafted as
  // marks.
  if (resp->status >= 400) return Fail(Error(fmt::format("{} answered {}", address, resp->status_text)));
  return Fetched{std::move(resp->body)};
}

void Usage(std::ostream& err) {
  err << "usage: qvl navigator crawl <url> [--out marks.yaml] [--pages N]\n"
         "drafts the marks of a site for the QOR Navigator: headings, navigation, buttons\n"
         "and forms become marks you edit\n";
}

}  // namespace

std::string Clean(std::string_view s) {
  static constexpr std::pair<std::string_view, std::string_view> kEntities[] = {
      {"&amp;", "&"}, {"&nbsp;", " "}, {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&#39;", "'"},
      {"&laquo;", "«"}, {"&raquo;", "»"}};
  std::string decoded;
  decoded.reserve(s.size());
  // Decodes in a single pass, so "&amp;lt;" becomes "&lt;" and not "<". An entity missing from the
  // table stays as written. White space is collapsed afterwards, so that the space from "&nbsp;"
  // is folded in with the rest.
  for (size_t i = 0; i < s.size();) {
    bool hit = false;
    if (s[i] == '&') {
      for (auto [from, to] : kEntities) {
        if (s.substr(i).starts_with(from)) {
          decoded += to;
          i += from.size();
          hit = true;
          break;
        }
      }
    }
    if (!hit) decoded.push_back(s[i++]);
  }
  return base::Join(base::Fields(decoded), " ");
}

std::string Slug(std::string_view s) {
  std::string out;
  bool dash = false;
  for (char c : s) {
    const char l = base::LowerASCII(c);
    if ((l >= 'a' && l <= 'z') || IsDigit(l)) {
      // A dash is owed until the next letter or digit arrives, so a run of other characters gives
      // one dash and none stands at either end: "  Hello, World!  " becomes "hello-world".
      if (dash && !out.empty()) out.push_back('-');
      dash = false;
      out.push_back(l);
    } else {
      dash = true;
    }
  }
  // The slug is pure ASCII here, so cutting at a byte splits no character. The cut can land just
  // behind a dash, which is then removed.
  if (out.size() > 48) {
    out.resize(48);
    while (!out.empty() && out.back() == '-') out.pop_back();
  }
  return out;
}

std::string FirstN(std::string_view s, size_t n) {
  if (s.size() <= n) return std::string(s);
  // Prefers to end at a space: "aaaa bbbb cccc" with 10 has one at 9 and gives "aaaa bbbb…". A
  // space in the first half would lose too much, so the cut is then made inside the word. n counts
  // bytes, and the ellipsis comes on top of it.
  size_t cut = s.substr(0, n).rfind(' ');
  if (cut == std::string_view::npos || cut < n / 2) {
    // Never inside a character: what is kept is whole characters and the
    // mark stays valid UTF-8.
    cut = base::CharStart(s, n);
  }
  return std::string(s.substr(0, cut)) + "…";
}

std::string YAMLQuote(std::string_view s) {
  std::string out;
  // Backslashes and quotes are escaped before term::Visible runs. The other way round, the
  // backslashes it adds would be doubled and read back as plain text.
  for (char c : s) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else {
      out.push_back(c);
    }
  }
  // A page's text may hold control bytes. The visible filter's spellings
  // ("\e", "\r", "\xNN") are escapes of YAML's double-quoted style too, so
  // the file reads back as the page said it, and a terminal that shows the
  // file (or the document written to standard output) never acts on them.
  return "\"" + term::Visible(out) + "\"";
}

std::string Resolve(std::string_view base, std::string_view ref) {
  auto b = ParseURL(base);
  auto r = ParseURL(ref);
  if (!b || !r) return "";
  return String(ResolveURL(*b, *r));
}

Draft DraftMarks(std::string_view html, std::string_view page) { return Reader(page).Read(html); }

void WriteMarksYAML(std::ostream& out, std::string_view page, std::string_view title,
                    const std::vector<MarkDraft>& marks, const std::vector<std::string>& /*links*/) {
  out << "# Draft marks for " << page << ", written by `qvl navigator crawl`.\n";
  out << "# Edit what, when and can in your own words; keep the ids, they match data-qvl-mark on the page.\n";
  out << "page: " << page << "\n";
  if (!title.empty()) out << "title: " << YAMLQuote(title) << "\n";
  out << "marks:\n";
  for (const MarkDraft& m : marks) {
    out << "  - id: " << m.ID << "\n";
    out << "    what: " << YAMLQuote(m.What) << "\n";
    if (!m.When.empty()) {
      out << "    when: " << YAMLQuote(m.When) << "\n";
    } else {
      // An empty When is written as a YAML comment, a template line for the editor that parsers
      // ignore.
      out << "    # when: \"the visitor asks about ...\"\n";
    }
    if (!m.Can.empty()) out << "    can: [" << base::Join(m.Can, ", ") << "]\n";
  }
}

int NavigatorCLI(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  if (args.size() < 2 || args[0] != "crawl") {
    Usage(err);
    return 2;
  }
  std::string start = args[1];
  std::string path = "marks.yaml";
  int64_t pages = 1;
  // Words that are not known options are passed over, as is an option without its value. A --pages
  // that is no number leaves the count at 1.
  for (size_t i = 2; i < args.size(); ++i) {
    if (args[i] == "--out" && i + 1 < args.size()) {
      path = args[++i];
    } else if (args[i] == "--pages" && i + 1 < args.size()) {
      if (auto n = base::ParseInt(args[++i], 10, 64)) pages = *n;
    }
  }
  if (pages < 1) pages = 1;
  if (start.find("://") == std::string::npos) start = "https://" + start;

  net::Client client;
  std::deque<std::string> queue{start};
  std::set<std::string> seen{start};
  std::vector<Draft> drafts;
  // The limit counts pages that were drafted, so an address that failed does not use up a place.
  while (!queue.empty() && static_cast<int64_t>(drafts.size()) < pages) {
    const std::string address = queue.front();
    queue.pop_front();
    auto page = Fetch(client, address);
    if (!page) {
      err << fmt::format("navigator: {}\n", page.error().Message());
      // Only the start address can fail while there are no drafts, and then there is nothing to
      // write. Later failures are reported and the crawl goes on.
      if (drafts.empty()) return 1;
      continue;
    }
    Draft d = DraftMarks(page->body, address);
    for (const std::string& link : d.Links) {
      // An address is marked as seen when it is queued, not when it is fetched, so two pages
      // linking to it cannot queue it twice.
      if (seen.insert(link).second) queue.push_back(link);
    }
    drafts.push_back(std::move(d));
  }
  // All documents are built in memory first, so a run that ends early leaves an existing file
  // untouched.
  std::ostringstream text;
  size_t marks = 0;
  for (size_t i = 0; i < drafts.size(); ++i) {
    // "---" stands between YAML documents only; a single page gets none.
    if (i > 0) text << "---\n";
    WriteMarksYAML(text, drafts[i].Page, drafts[i].Title, drafts[i].Marks, drafts[i].Links);
    marks += drafts[i].Marks.size();
  }
  if (path == "-") {
    out << text.str();
  } else if (auto r = base::WriteFileAtomic(path, text.str(), 0644); !r) {
    err << fmt::format("navigator: {}\n", r.error().Message());
    return 1;
  }
  // Printed after a successful write, and to the same stream as the YAML when the path is "-".
  out << fmt::format("navigator: {} marks from {} page(s) → {}\n", marks, drafts.size(), path);
  out << "next: edit what/when/can, add data-qvl-mark=\"<id>\" to the elements, drop the widget on the page "
         "(docs/NAVIGATOR.md)\n";
  return 0;
}

int Entry(const std::vector<std::string>& args, std::istream&, std::ostream& out, std::ostream& err) {
  return NavigatorCLI(args, out, err);
}

}  // namespace qvl::navigator
