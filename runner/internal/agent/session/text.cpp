/*
 * Turns tool arguments, tool results and messages into short text for the terminal, and messages
 * into a rough token count. Brief sorts the arguments and passes each value through ArgWord, while
 * Summarise and ClipFrame shorten results by line and by width. The functions share no state and
 * leave their input unchanged.
 */
#include "runner/internal/agent/session/text.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "platform/base/text.hpp"
#include "platform/term/term.hpp"
#include "platform/term/words.hpp"

namespace qvl::session {

namespace {

// Returns a view into the caller's text, so it must not outlive that text.
std::string_view TrimLineEnds(std::string_view s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::string Summarise(std::string_view result) {
  while (!result.empty() && result.back() == '\n') result.remove_suffix(1);
  if (result.empty()) return "(nothing)";
  if (result.find('\n') == std::string_view::npos) return term::Clip(result, 120);
  // The closing newlines are gone by now, so the newlines left only separate lines: "a\nb\nc" has
  // two and gives 3.
  return fmt::format("{} lines", std::count(result.begin(), result.end(), '\n') + 1);
}

std::string ClipFrame(std::string_view text, size_t n) {
  auto lines = base::Split(TrimLineEnds(text), "\n");
  std::vector<std::string> out;
  size_t start = 0;
  if (lines.size() > n) {
    // Keeps the end of the text, where the newest output is. With 20 lines and n = 12, start is 8,
    // which is also the number of lines left out.
    start = lines.size() - n;
    out.push_back(fmt::format("  (\u2026 {} earlier lines)", start));
  }
  for (size_t i = start; i < lines.size(); ++i) {
    std::string l = term::Clip(lines[i], 200);
    // Empty lines get no indent, which avoids trailing spaces.
    out.push_back(l.empty() ? l : "  " + l);
  }
  return base::Join(out, "\n");
}

std::string ArgWord(const base::Json& v) {
  if (v.is_string()) {
    // Whitespace is folded before controls are dropped. The other way round, a newline between two
    // words would vanish and join them.
    const std::string words = base::Join(base::Fields(v.as_string()), " ");
    std::string kept;
    for (size_t i = 0; i < words.size();) {
      auto [r, n] = base::DecodeRune(std::string_view(words).substr(i));
      i += n;
      // Controls go; a character that reorders the line shows as its escape,
      // so the words after it read as they will run.
      if (term::Reorders(r)) {
        std::string one;
        base::AppendRune(one, r);
        kept += term::Visible(one);
      } else if (!term::Unprintable(r)) {
        base::AppendRune(kept, r);
      }
    }
    return kept;
  }
  return base::Marshal(v);
}

// Blank or unreadable arguments give an empty string, not an error.
std::string Brief(std::string_view args) {
  if (base::TrimSpace(args).empty()) return "";
  auto v = base::Unmarshal(args);
  if (!v) return "";
  if (!v->is_object()) return term::Clip(term::Visible(base::Marshal(*v)), 110);
  if (v->empty()) return "";
  std::vector<std::string> keys;
  for (const auto& [k, val] : v->items()) keys.push_back(k);
  std::sort(keys.begin(), keys.end(), [](const std::string& a, const std::string& b) {
    // This puts "path" ahead of all other keys; the rest follow by name, so the same arguments
    // read the same each time.
    if ((a == "path") != (b == "path")) return a == "path";
    return a < b;
  });
  std::vector<std::string> words;
  for (size_t i = 0; i < keys.size(); ++i) {
    const std::string w = ArgWord((*v)[keys[i]]);
    // The first value needs no label if it is the path or the sole argument: {"query":"x"} shows
    // as "x".
    const bool bare = i == 0 && (keys[i] == "path" || keys.size() == 1);
    words.push_back(bare ? w : term::Visible(keys[i]) + ": " + w);
  }
  return term::Clip(base::Join(words, " \u00b7 "), 110);
}

// Blank text adds no part, so a reply made of calls alone holds just those calls.
message::Message AssistantMessage(std::string_view text, const std::vector<message::ToolCall>& calls) {
  message::Message m;
  m.Role = std::string(message::kAssistant);
  if (!message::IsBlank(text)) m.Content.push_back(message::Part::TextPart(std::string(text)));
  for (const auto& c : calls) m.Content.push_back(message::Part::CallPart(c.ID, c.Name, c.Args));
  return m;
}

int64_t EstimateTokens(const std::vector<message::Message>& messages, const std::vector<message::ToolDef>& defs) {
  int64_t bytes = 0;
  for (const auto& m : messages) {
    for (const auto& p : m.Content) bytes += static_cast<int64_t>(p.Text.size() + p.Content.size() + p.Args.size());
  }
  for (const auto& d : defs) {
    bytes += static_cast<int64_t>(d.Name.size() + d.Description.size());
    // Parameters that cannot be encoded add nothing, and the estimate goes on without them.
    auto enc = base::MarshalChecked(d.Parameters);
    if (enc) bytes += static_cast<int64_t>(enc->size());
  }
  // Divides the sum once, so short parts are not each rounded down to zero.
  return bytes / 4;
}

// Searches from the newest message back and skips assistant messages that hold only calls. Gives
// an empty string if no text is found.
std::string LastAssistantText(const std::vector<message::Message>& messages) {
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (it->Role != message::kAssistant) continue;
    for (const auto& p : it->Content) {
      if (p.Type == message::kText && !message::IsBlank(p.Text)) return base::TrimSpace(p.Text);
    }
  }
  return "";
}

}  // namespace qvl::session
