#include "runner/internal/foundation/secretmask/secretmask.hpp"

#include <cstddef>

#include "platform/base/json_walk.hpp"
#include "platform/base/regex.hpp"
#include "platform/base/text.hpp"

namespace qvl::secretmask {
namespace {

// Token shapes, leftmost-first: the longer Anthropic form before the
// generic "sk-" form that would otherwise take it.
constexpr std::string_view kTokenPattern =
    "(?:"
    "sk-ant-[A-Za-z0-9_-]{8,}"                                         // Anthropic API keys
    "|sk-[A-Za-z0-9_-]{16,}"                                           // secret keys in the OpenAI form
    "|gh[pousr]_[A-Za-z0-9]{16,}"                                      // GitHub classic tokens
    "|github_pat_[A-Za-z0-9_]{20,}"                                    // GitHub fine-grained tokens
    "|xox[abprs]-[A-Za-z0-9-]{10,}"                                    // Slack tokens
    "|AKIA[A-Z0-9]{12,}"                                               // AWS long-term access key ids
    "|AIza[A-Za-z0-9_-]{20,}"                                          // Google API keys
    "|dp\\.(?:pt|st|sa|ct)\\.[A-Za-z0-9_-]{10,}"                       // Doppler tokens
    "|eyJ[A-Za-z0-9_-]{10,}\\.[A-Za-z0-9_-]{10,}\\.[A-Za-z0-9_-]{5,}"  // JSON Web Tokens
    ")";

// The separators are blanks on the same line: a name at the end of one
// line never hides the first word of the next.
constexpr std::string_view kAuthPattern = R"((?i)\b(bearer|basic)[ \t]+([A-Za-z0-9\-_.=+/]{8,}))";

constexpr std::string_view kNamedSecretPattern =
    R"((?i)\b([a-z0-9_\-]*(?:token|secret|password|passwd|api[_\-]?key|access[_\-]?key|private[_\-]?key|credential)[a-z0-9_\-]*)([ \t]*[:=][ \t]*|[ \t]+)("?)([^\s"']{4,}))";

// The password of a login written into an address
// ("https://user:password@host/..."), as remotes and proxies carry them.
constexpr std::string_view kURLPasswordPattern = R"(\b([a-zA-Z][a-zA-Z0-9+.\-]*://[^/\s:@]*):([^/\s@]+)@)";

struct Patterns {
  base::Regex token = base::Regex::MustCompile(kTokenPattern);
  base::Regex auth = base::Regex::MustCompile(kAuthPattern);
  base::Regex named = base::Regex::MustCompile(kNamedSecretPattern);
  base::Regex url = base::Regex::MustCompile(kURLPasswordPattern);
};

const Patterns& patterns() {
  static const Patterns p;
  return p;
}

// The named-secret step: the name, separator and opening quote stay, the
// value becomes the marker, unless it already is the marker.
std::string maskNamed(const base::Regex& re, const std::string& text) {
  // The replacement walk and FindAllSubmatch visit the same successive
  // non-overlapping matches, so the i-th call gets the i-th match's groups.
  std::vector<std::vector<std::string>> groups = re.FindAllSubmatch(text);
  size_t i = 0;
  return re.ReplaceAllFunc(text, [&](std::string_view match) -> std::string {
    if (i >= groups.size()) return std::string(match);
    const auto& g = groups[i++];
    if (base::EqualFold(base::TrimSpace(g[4]), kMarker)) return std::string(match);
    return g[1] + g[2] + g[3] + std::string(kMarker);
  });
}

}  // namespace

Masked Mask(std::string_view text) {
  if (text.empty()) return Masked{};  // views mask many empty fields
  const Patterns& p = patterns();
  std::string s = p.token.ReplaceAllLiteral(text, kMarker);
  s = p.auth.ReplaceAll(s, "$1 " + std::string(kMarker));
  s = maskNamed(p.named, s);
  s = p.url.ReplaceAllFunc(s, [&](std::string_view match) -> std::string {
    const size_t colon = match.find(':', match.find("://") + 3);
    if (match.substr(colon + 1, match.size() - colon - 2) == kMarker) return std::string(match);
    return std::string(match.substr(0, colon + 1)) + std::string(kMarker) + "@";
  });
  bool changed = s != text;
  return Masked{std::move(s), changed};
}

void MaskStrings(base::Json& v) {
  // The walk keeps a list of its own rather than the call stack: the
  // decoder lets thousands of levels through, and no depth may leave
  // unmasked.
  base::WalkValues(v, [](base::Json& at) {
    if (!at.is_string()) return;
    Masked m = Mask(at.as_string());
    if (m.changed) at = base::Json(std::move(m.text));
  });
}

MaskedAll MaskAll(const std::vector<std::string>& texts) {
  MaskedAll out;
  out.texts.reserve(texts.size());
  for (const auto& t : texts) {
    Masked m = Mask(t);
    out.changed = out.changed || m.changed;
    out.texts.push_back(std::move(m.text));
  }
  return out;
}

}  // namespace qvl::secretmask
