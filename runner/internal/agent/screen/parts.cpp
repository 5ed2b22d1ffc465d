/*
 * Turns a Moment and a View into the lines shown when a conversation opens and when a turn ends,
 * and also builds the waiting line and the prefix of a question. Draw walks a fixed list of parts,
 * skips those PartOn rejects and joins what the others return; each part checks the moment's kind
 * itself and returns nothing for a foreign one. The face is not in that list: its name, "qor", is
 * asked for wherever a face would be drawn. QVL_PARTS is read on every PartOn call, so a change
 * takes effect at the next draw.
 */
#include "runner/internal/agent/screen/parts.hpp"

#include <cstdlib>

#include <fmt/format.h>

#include "platform/base/text.hpp"
#include "platform/term/term.hpp"
#include "platform/term/words.hpp"

namespace qvl::screen {

namespace {

// Callers here take frame 0 only, so the face in the header and footer does not move.
const term::Face& Still(std::string_view name) { return term::FaceOf(name); }

class HeaderPart : public ScreenPart {
 public:
  std::vector<std::string> Draw(const Moment& m, const View& v) const override {
    if (m.Kind != "start") return {};
    const term::Palette& p = v.Pal;
    // The branch's name comes with the repository, as the folder's does.
    std::string place = BaseName(m.Root);
    if (!m.Branch.empty()) place += " @ " + term::Visible(m.Branch);
    const std::string title = p.Bold + "Quorvel" + p.Reset + " \u00b7 " + place;
    // The short form drops the prefix: "ollama/qwen" is shown as "qwen".
    std::string model = term::ShortModel(m.Model);
    if (!m.Where.empty()) model += p.Dim + " \u00b7 " + m.Where + p.Reset;
    const std::string tip = p.Dim + "edits and commands ask first \u00b7 / for commands \u00b7 Ctrl+C stops a turn" + p.Reset;
    if (!PartOn("qor")) return {title, model, tip};
    const std::string& face = Still("calm").Frame(v.Unicode, 0);
    // A narrow terminal gets the face in brackets on the title line, which saves the width of the
    // box. An unknown width (0) does not count as narrow and gets the box.
    if (v.Narrow()) return {p.Qor + "[" + face + "]" + p.Reset + " " + title, model, tip};
    // The box is seven columns wide, two corners and five strokes, to match side, space, a face of
    // three columns, space, side. A calm face of another width would need other borders.
    const std::string top = v.Unicode ? "\u256d\u2500\u2500\u2500\u2500\u2500\u256e" : "+-----+";
    const std::string bottom = v.Unicode ? "\u2570\u2500\u2500\u2500\u2500\u2500\u256f" : "+-----+";
    const std::string side = v.Unicode ? "\u2502" : "|";
    return {
        " " + p.Qor + top + p.Reset + "  " + title,
        " " + p.Qor + side + " " + face + " " + side + p.Reset + "  " + model,
        " " + p.Qor + bottom + p.Reset + "  " + tip,
    };
  }
  std::string_view Name() const override { return "header"; }
};

class FooterPart : public ScreenPart {
 public:
  std::vector<std::string> Draw(const Moment& m, const View& v) const override {
    if (m.Kind != "done") return {};
    // A short turn without tools gets no footer: 3 seconds and no tool call gives nothing, while 3
    // seconds and one call gives a line.
    if (m.Tools <= 0 && m.Elapsed < std::chrono::seconds(5)) return {};
    std::vector<std::string> pieces = {RoundSeconds(m.Elapsed)};
    if (m.Tools == 1) {
      pieces.emplace_back("1 tool call");
    } else if (m.Tools > 1) {
      pieces.push_back(fmt::format("{} tool calls", m.Tools));
    }
    if (m.Tokens >= 1) pieces.push_back(ShortCount(m.Tokens) + " tokens");
    std::string text = base::Join(pieces, " \u00b7 ");
    if (PartOn("qor")) text = Still(m.Tools > 0 ? "happy" : "calm").Frame(v.Unicode, 0) + " " + text;
    return {v.Pal.Dim + text + v.Pal.Reset};
  }
  std::string_view Name() const override { return "footer"; }
};

// The list order is the drawing order, and a new part has to be added here to be drawn. The parts
// are statics too, so the pointers stay valid between calls.
const std::vector<const ScreenPart*>& Parts() {
  static const HeaderPart header;
  static const FooterPart footer;
  static const std::vector<const ScreenPart*> parts = {&header, &footer};
  return parts;
}

}  // namespace

bool PartOn(std::string_view name) {
  const char* raw = std::getenv("QVL_PARTS");
  if (raw == nullptr) return true;
  const std::string v = base::ToLower(base::TrimSpace(raw));
  if (v == "off" || v == "none") return false;
  // Only items with a leading minus count: "header, -footer" switches off the footer and nothing
  // else. The value was lowered but `name` is not, so callers must pass it in lower case.
  const std::string off = "-" + std::string(name);
  for (const auto& item : base::Split(v, ",")) {
    if (base::TrimSpace(item) == off) return false;
  }
  return true;
}

std::vector<std::string> Draw(const Moment& m, const View& v) {
  std::vector<std::string> out;
  for (const ScreenPart* part : Parts()) {
    if (!PartOn(part->Name())) continue;
    for (auto& l : part->Draw(m, v)) out.push_back(std::move(l));
  }
  return out;
}

EnvLookup ProcessEnv() {
  return [](std::string_view name) -> std::optional<std::string> {
    // getenv needs a terminated string, which a string_view does not promise, hence the copy.
    const char* v = std::getenv(std::string(name).c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
}

bool UnicodeTerminal(const EnvLookup& env, std::string_view os) {
  for (const char* name : {"LC_ALL", "LC_CTYPE", "LANG"}) {
    auto v = env(name);
    if (!v) continue;
    const std::string low = base::ToLower(*v);
    // The first variable found ends the search even when its answer is no: LC_ALL "C" wins over
    // LANG "en_US.utf8".
    return low.find("utf-8") != std::string::npos || low.find("utf8") != std::string::npos;
  }
  if (os == "windows") return env("WT_SESSION").has_value() || env("TERM_PROGRAM").has_value();
  return true;
}

std::string RoundSeconds(std::chrono::nanoseconds d) {
  // The cast cuts fractions off, so 59.9 seconds is "59s". There is no hour unit: 3600 seconds
  // reads "60m 0s".
  const int64_t secs = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  if (secs < 60) return fmt::format("{}s", secs);
  return fmt::format("{}m {}s", secs / 60, secs % 60);
}

std::string ShortCount(int64_t n) {
  if (n >= 1000) return fmt::format("{:.1f}k", static_cast<double>(n) / 1000.0);
  return fmt::format("{}", n);
}

std::string WaitLine(const Moment& m, const View& v) {
  std::string words = term::ShortModel(m.Model) + (m.Round <= 0 ? " is thinking" : " is reading what the tools returned");
  const int64_t secs = std::chrono::duration_cast<std::chrono::seconds>(m.Elapsed).count();
  if (secs > 0) words += fmt::format(" \u00b7 {}s", secs);
  if (!PartOn("qor")) return "\u00b7 " + words;
  // Whole steps of 700 ms choose the frame: 2100 ms gives step 3 and 500 ms gives step 0.
  // StartWaiting redraws at the same pace, so each redraw moves the face on by about one frame.
  const auto step = static_cast<size_t>(m.Elapsed / std::chrono::milliseconds(700));
  return term::FaceOf("think").Frame(v.Unicode, step) + " " + words;
}

std::string GateFace(const term::Palette& pal, bool unicode) {
  // The empty result has no trailing space either, so it can be put before a question
  // unconditionally.
  if (!pal.On() || !PartOn("qor")) return "";
  return pal.Qor + term::FaceOf("wait").Frame(unicode, 0) + " ?" + pal.Reset + " ";
}

std::string BaseName(std::string_view root) {
  // The order matters: "C:\work\repo\" becomes "C:/work/repo/", loses its last slash and yields
  // "repo". If the trailing slash stayed, the name would come out empty, as it does for a root of
  // "/".
  std::string s = base::ReplaceAll(root, "\\", "/");
  while (!s.empty() && s.back() == '/') s.pop_back();
  const size_t slash = s.rfind('/');
  return term::Visible(slash == std::string::npos ? s : s.substr(slash + 1));
}

}  // namespace qvl::screen
