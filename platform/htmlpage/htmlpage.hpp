// A fixed HTML page built from literal markup and values, each value put
// through the escaper of the place it goes: element text, an attribute
// value, or an address attribute (href, src), where only http, https,
// mailto and relative addresses pass and anything else becomes a harmless
// placeholder. The markup is the caller's own constant text; values never
// become markup.
//
//   htmlpage::Page p;
//   p.Raw("<h1>").Text(title).Raw("</h1><a href=\"").URL(link).Raw("\">open</a>");
//   std::string html = p.Take();
#pragma once

#include <string>
#include <string_view>

namespace qvl::htmlpage {

// What an address attribute holds in place of an address it refuses.
inline constexpr std::string_view kBlockedURL = "#blocked-address";

// `s` as element text: & < > " ' escaped, NUL dropped.
[[nodiscard]] std::string EscapeText(std::string_view s);
// `s` as a quoted attribute value (double or single quotes): as EscapeText.
[[nodiscard]] std::string EscapeAttr(std::string_view s);
// True when `url` is an http, https or mailto address or a relative one,
// read the way a browser reads it (tabs and line breaks removed, leading
// controls and spaces ignored, the scheme in any case).
[[nodiscard]] bool SafeURL(std::string_view url);
// `url` for an address attribute: escaped when SafeURL, else kBlockedURL.
[[nodiscard]] std::string EscapeURL(std::string_view url);

// A page under construction.
class Page {
 public:
  // Literal markup of the caller's own.
  Page& Raw(std::string_view markup) {
    out_.append(markup);
    return *this;
  }
  Page& Text(std::string_view s) {
    out_ += EscapeText(s);
    return *this;
  }
  Page& Attr(std::string_view s) {
    out_ += EscapeAttr(s);
    return *this;
  }
  Page& URL(std::string_view url) {
    out_ += EscapeURL(url);
    return *this;
  }
  [[nodiscard]] std::string Take() { return std::move(out_); }

 private:
  std::string out_;
};

}  // namespace qvl::htmlpage
