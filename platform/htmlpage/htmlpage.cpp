#include "platform/htmlpage/htmlpage.hpp"

#include "platform/base/html.hpp"

namespace qvl::htmlpage {

namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool schemeChar(char c, bool first) {
  const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  if (first) return letter;
  return letter || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

}  // namespace

std::string EscapeText(std::string_view s) {
  std::string out = base::EscapeHTML(s);
  std::erase(out, '\0');
  return out;
}

std::string EscapeAttr(std::string_view s) { return EscapeText(s); }

bool SafeURL(std::string_view url) {
  // What a browser's URL parser sees: tab, LF and CR removed anywhere,
  // leading C0 controls and spaces stripped.
  std::string seen;
  for (char c : url) {
    if (c != '\t' && c != '\n' && c != '\r') seen += c;
  }
  size_t i = 0;
  while (i < seen.size() && static_cast<unsigned char>(seen[i]) <= 0x20) ++i;
  const std::string_view u = std::string_view(seen).substr(i);
  // A scheme is letters, digits, + - . before the first ':' and before any
  // '/', '?' or '#'; without one the address is relative.
  size_t j = 0;
  while (j < u.size() && schemeChar(u[j], j == 0)) ++j;
  if (j == 0 || j >= u.size() || u[j] != ':') {
    // No scheme. Still refuse a leading character that could start one
    // the loop above stopped early on (a control or other byte before ':').
    const size_t colon = u.find(':');
    if (colon == std::string_view::npos) return true;
    const size_t cut = u.find_first_of("/?#");
    return cut != std::string_view::npos && cut < colon;
  }
  std::string scheme;
  for (char c : u.substr(0, j)) scheme += lower(c);
  return scheme == "http" || scheme == "https" || scheme == "mailto";
}

std::string EscapeURL(std::string_view url) {
  if (!SafeURL(url)) return std::string(kBlockedURL);
  return EscapeAttr(url);
}

}  // namespace qvl::htmlpage
