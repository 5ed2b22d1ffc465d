// The icon studio of a repository: animated icons kept as folders under
// `.quorvel/icons/<id>/`, each a series of SVG frames, a description
// `icon.json` and one compiled SVG that animates itself with CSS.
//
// The same folders are read and written by the desktop app's icon screen
// and by a script of the project, so `icon.json` is read the way a
// JavaScript engine reads JSON and always written in one canonical form.
//
//   auto root = icons::FindRoot(".");
//   auto [all, broken] = icons::List(*root);
//   auto made = icons::Write(*root, "spin", "Spinner", 24, 24, {a, b}, {400, 400},
//                            0, false, 0, "drawn by hand", false, "");
//   if (!made) return Fail(made.error());   // nothing written for a refused icon
//
// Every drawing is outside input: it is read with a size bound, checked by
// `CleanSvg` before it is compiled, and never rewritten except for the ids
// the compiler prefixes so that frames do not collide.
#pragma once

#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/base/json.hpp"

namespace qvl::icons {

// The folder of every icon, relative to the project root.
inline constexpr std::string_view kIconsDir = ".quorvel/icons";

// How the animation repeats: endless, a number of cycles, or once.
struct loopValue {
  bool forever = true;
  double times = 0;
  // Plays once and stops on the last frame.
  [[nodiscard]] bool once() const { return !forever && times == 0; }
};

// One frame: its drawing relative to the icon folder and the ms it stays.
struct Frame {
  std::string File{};
  double Hold = 0;
};

// One icon as `icon.json` describes it.
struct Spec {
  std::string ID{};
  std::string Name{};
  double W = 0;
  double H = 0;
  std::vector<Frame> Frames{};
  double FadeMs = 0;  // 0: a cut
  loopValue Loop{};
  int Poster = 0;
  std::optional<std::string> Source{};
  std::vector<std::string> Tags{};
  bool hasTags = false;

  // The length of one cycle in ms: the holds plus one fade per change of
  // frame (the fade back to the first frame included when it loops).
  [[nodiscard]] double CycleMs() const;
  // The canonical `icon.json` text, with its final line break.
  [[nodiscard]] std::string JSON() const;
};

// One cell of a sprite sheet: its translation and its own drawing.
struct Cell {
  double X = 0;
  double Y = 0;
  std::string SVG{};
};

// One finding of the safety check of a drawing.
struct Dirt {
  std::string Code{};
  std::string Detail{};
  friend bool operator==(const Dirt&, const Dirt&) = default;
};

// One icon as the library lists it.
struct Icon {
  icons::Spec Spec{};
  std::string Compiled{};  // the compiled file on disk; "" when missing
  bool Stale = false;      // it differs from what compiling gives now
};

// What a write reports; paths are relative to the project root.
struct WriteResult {
  std::string Dir{};
  std::string CompiledPath{};
  icons::Spec Spec{};
  bool Replaced = false;
};

// ---- The model and its files ----

// The nearest folder at or above `dir` (made absolute, links kept) that
// holds a `.quorvel` directory.
[[nodiscard]] Result<std::string> FindRoot(std::string_view dir);

// The checks of `icon.json` over its parsed value: the icon or one error
// that names every problem.
[[nodiscard]] Result<Spec> ParseIcon(const base::Json& top);

// The icon a caller makes, put through exactly the checks of a file.
[[nodiscard]] Result<Spec> NewSpec(std::string_view id, std::string_view name, const std::vector<Frame>& frames,
                                   bool loop, int poster, std::string_view source, double w, double h,
                                   double fade_ms);

// What one icon folder holds.
struct Loaded {
  icons::Spec Spec{};
  std::vector<std::string> Drawings{};  // each frame's text, in frame order
  std::string Compiled{};               // "" when there is none
};

// The icon `id` of the project at `root`.
[[nodiscard]] Result<Loaded> Load(std::string_view root, std::string_view id);

// The box (width, height) of a single drawing from its viewBox.
[[nodiscard]] Result<std::pair<double, double>> BoxOf(std::string_view svg);

// The cells to keep: every cell for no picks, else the 1-based picks in order.
[[nodiscard]] Result<std::vector<Cell>> Pick(const std::vector<Cell>& cells, const std::vector<int>& picks);

// ---- Drawings ----

// The findings of the safety check; empty for a clean drawing.
[[nodiscard]] std::vector<Dirt> SvgDirt(std::string_view text);
// "<label> is not a clean icon: <details>" when there is any finding.
[[nodiscard]] Result<> CleanSvg(std::string_view text, std::string_view label);

// The self-animating SVG of an icon from one drawing per frame.
[[nodiscard]] Result<std::string> Compile(const Spec& spec, const std::vector<std::string>& drawings);

// The cells of a sprite sheet drawn in boxes of `w` by `h`, row by row.
[[nodiscard]] Result<std::vector<Cell>> SplitSheet(std::string_view sheet, double w, double h);

// ---- The library ----

// The icons of the project sorted by id, and one error per broken icon.
[[nodiscard]] std::pair<std::vector<Icon>, std::vector<Error>> List(std::string_view root);

// Recompiles every stale icon (with `check`, writes nothing); the compiled
// files that were stale, relative to the root.
struct BuildResult {
  std::vector<std::string> Stale{};
  std::optional<Error> Err{};
};
[[nodiscard]] BuildResult Build(std::string_view root, bool check);

// Writes a new or replacing icon from its drawings. `holds` has one value
// per drawing; `sheet` is the sprite sheet it came from, or "".
[[nodiscard]] Result<WriteResult> Write(std::string_view root, std::string_view id, std::string_view name, double w,
                                        double h, const std::vector<std::string>& drawings,
                                        const std::vector<double>& holds, double fade_ms, bool once, int poster,
                                        std::string_view source, bool force, std::string_view sheet);

// ---- Text forms shared with the script ----

// A number as the script prints it ("400", "12.5", "1e-07").
[[nodiscard]] std::string jsString(double x);

// ---- The command ----

// `qvl icons` with the words after "icons"; returns the exit code.
int Run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

// The most bytes read of a drawing, a sheet, a description or a compiled
// file: a file past its bound is refused, never read whole.
inline constexpr size_t kMaxDrawingBytes = 4u << 20;
inline constexpr size_t kMaxSheetBytes = 16u << 20;
inline constexpr size_t kMaxDescriptionBytes = 1u << 20;
inline constexpr size_t kMaxCompiledBytes = 64u << 20;
// The most bytes the cells of one sheet may come to.
inline constexpr size_t kMaxCellBytes = 64u << 20;

}  // namespace qvl::icons
