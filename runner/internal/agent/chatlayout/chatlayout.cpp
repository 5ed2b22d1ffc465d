#include "runner/internal/agent/chatlayout/chatlayout.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "platform/base/text.hpp"
#include "runner/internal/agent/screen/parts.hpp"
#include "runner/internal/agent/styled/styled.hpp"
#include "runner/internal/agent/term/words.hpp"

namespace qvl::chatlayout {

std::string_view Glyph(std::string_view name, bool unicode) {
  struct G {
    std::string_view name, uni, ascii;
  };
  static constexpr G kGlyphs[] = {
      {"open", "\u25BE", "v"},  {"folded", "\u25B8", ">"}, {"bar", "\u2502", "|"},  {"sel", "\u258C", "|"},
      {"prev", "\u2039", "<"},  {"next", "\u203A", ">"},   {"branch", "\u2387", "@"}, {"dash", "\u00B7", "-"},
      {"nl", "\u23CE", "\\n"}, {"arrow", "\u2192", "->"},
  };
  for (const auto& g : kGlyphs) {
    if (g.name == name) return unicode ? g.uni : g.ascii;
  }
  return "";
}

std::string TurnStats(const TurnView& t) {
  if (t.state == "running") return "working";
  std::vector<std::string> parts;
  if (t.state == "failed" || t.state == "stopped") parts.push_back(t.state);
  if (t.elapsed >= std::chrono::seconds(1)) parts.push_back(screen::RoundSeconds(t.elapsed));
  if (t.tools == 1) {
    parts.emplace_back("1 tool");
  } else if (t.tools > 1) {
    parts.push_back(fmt::format("{} tools", t.tools));
  }
  if (t.tokens > 0) parts.push_back(screen::ShortCount(t.tokens) + " tokens");
  if (!t.model.empty()) parts.push_back(term::ShortModel(t.model));
  return base::Join(parts, " \u00b7 ");
}

namespace {

std::string FirstLine(const std::vector<std::string>& out) {
  for (const auto& l : out) {
    std::string t = base::TrimSpace(styled::StripANSI(l));
    if (!t.empty()) return t;
  }
  return "";
}

}  // namespace

std::vector<std::string> TurnRows(const TurnView& t, int w, const term::Palette& p, bool u, bool selected,
                                  bool browsing) {
  const std::string prefix = browsing && selected ? p.Prompt + std::string(Glyph("sel", u)) + p.Reset : " ";
  const int b = std::max(w - 1, 10);
  const std::string version =
      t.versions > 1 ? fmt::format("  {}{} {}/{} {}{}", p.Prompt, Glyph("prev", u), t.version, t.versions,
                                   Glyph("next", u), p.Reset)
                     : "";
  auto stats_tag = [&](const TurnView& v) {
    const std::string s = TurnStats(v);
    return s.empty() ? "" : fmt::format("  {}{} {}{}", p.Dim, Glyph("dash", u), s, p.Reset);
  };
  std::vector<std::string> rows;
  if (t.folded) {
    TurnView shortv;
    shortv.state = t.state;
    shortv.elapsed = t.elapsed;
    shortv.tools = t.tools;
    const std::string stats = stats_tag(shortv);
    const std::string lead = fmt::format("{}{} {}{} {} ", p.Prompt, Glyph("folded", u), t.id, p.Reset, Glyph("dash", u));
    const int a = b - styled::VisibleWidth(lead) - styled::VisibleWidth(version) - styled::VisibleWidth(stats);
    const std::string answer = term::Squeeze(t.answer.empty() ? FirstLine(t.out) : t.answer, 400);
    std::string title = term::Squeeze(t.text, static_cast<size_t>(std::max(a, 1)));
    if (!answer.empty() && a < styled::VisibleWidth(title) + styled::VisibleWidth(answer) + 4) {
      int m = std::max(a * 3 / 5, 24);
      m = std::max(std::min(m, a), 1);
      title = term::Squeeze(t.text, static_cast<size_t>(m));
    }
    std::string row = prefix + lead + p.Bold + term::Visible(title) + p.Reset;
    const int room = a - styled::VisibleWidth(title) - 4;
    if (!answer.empty() && room > 8) {
      row += "  " + p.Dim + styled::ClipStyled(std::string(Glyph("arrow", u)) + " " + term::Visible(answer), room, "\u2026") + p.Reset;
    }
    rows.push_back(row + version + stats);
    return rows;
  }
  rows.push_back(prefix + styled::ClipStyled(fmt::format("{}{} {}{} {} you{}{}", p.Prompt, Glyph("open", u), t.id,
                                                         p.Reset, Glyph("dash", u), version, stats_tag(t)),
                                             b, "\u2026"));
  for (const auto& line : base::Split(t.text, "\n")) {
    for (const auto& r : styled::WrapStyled(p.Bold + term::Visible(line) + p.Reset, b - 4)) {
      rows.push_back(prefix + fmt::format("  {}{}{} {}", p.Prompt, Glyph("bar", u), p.Reset, r));
    }
  }
  for (const auto& line : t.out) {
    for (const auto& r : styled::WrapStyled(line, b - 2)) rows.push_back(prefix + "  " + r);
  }
  rows.push_back(prefix);
  return rows;
}

ScrollOut Scroll(const ScrollIn& in) {
  ScrollOut out;
  out.body = std::max(in.height - 4, 1);
  const int total = static_cast<int>(in.rows);
  const int lowest = std::max(total - out.body, 0);
  int top = in.top;
  bool follow = in.follow;
  if (in.browsing && in.sel_row >= 0) {
    if (in.sel_row < top) top = in.sel_row;
    if (in.sel_row >= top + out.body) top = in.sel_row - out.body + 1;
  } else if (follow) {
    top = lowest;
  }
  top = std::clamp(top, 0, lowest);
  if (top == lowest && !in.browsing) follow = true;
  out.top = top;
  out.follow = follow;
  return out;
}

}  // namespace qvl::chatlayout
