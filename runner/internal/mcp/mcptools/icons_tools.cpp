/*
 * Offers the project's icons to an agent as four tools: list, read, write from drawings, and
 * import from a storyboard sheet. The handlers turn JSON arguments into plain values and leave the
 * work on files to the icons library. Both writing tools end in icons::Write and word its outcome
 * through written. Each handler holds its own copy of the root, so it stays valid after the
 * function that made it has returned.
 */
#include "runner/internal/mcp/mcptools/icons_tools.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/base/beneath.hpp"
#include "platform/base/json.hpp"
#include "platform/base/text.hpp"
#include "runner/internal/mcp/mcplocal/foreign.hpp"
#include "runner/internal/mcp/mcptools/shown.hpp"

namespace qvl::mcptools {

namespace {

using base::Json;

// Both writing tools put this text into their descriptions, so a change here alters what an agent
// is told about both.
constexpr const char* kFrameRule =
    "Every frame is a standalone SVG: shapes, paths, gradients and groups; no script element, no on…= handlers, no "
    "links or url() outside the drawing, no foreignObject. A dirty frame is refused by name and nothing is written.";

// A number argument: its JSON value, 0 for another type.
double numArg(const Json& args, std::string_view key) {
  const Json& v = args[key];
  return v.is_number() ? v.as_double() : 0;
}

// A number argument with a default for when it is absent.
double numOr(const Json& args, std::string_view key, double absent) {
  // Presence decides, not type: a hold given as the string "400" is there, so it becomes 0 and not
  // the default.
  return args.contains(key) ? numArg(args, key) : absent;
}

// An integer argument that fits the library's int; out of range is -1, which
// the poster check refuses.
int posterArg(const Json& args) {
  // Read as 64 bits and checked before narrowing. A bare cast could wrap 4294967296 to 0, which is
  // a valid first frame.
  const int64_t p = mcplocal::intArg(args, "poster");
  return p < INT32_MIN || p > INT32_MAX ? -1 : int(p);
}

// Empty for a static icon, so that callers can append it without a condition. With several frames
// and a cycle of 1200 ms it gives ", 1200 ms per cycle".
std::string cycle(const icons::Spec& s) {
  return s.Frames.size() > 1 ? ", " + base::FormatFloat(s.CycleMs(), 'g', -1) + " ms per cycle" : "";
}

// Gives one line per icon, and one per icon that could not be loaded.
mcplocal::Tool iconsList(const std::string& root) {
  return mcplocal::MakeTool(
      "icons_list",
      "List the project's icons in .quorvel/icons: id, name, frame count, cycle length and whether the compiled SVG "
      "still matches its frames. These are the icons Icon Studio shows; read one with icons_read, make one with "
      "icons_write or icons_import_sheet.",
      mcplocal::ObjectSchema({}), mcplocal::readOnlyHints(), [root](const Context&, const Json&) {
        // Broken icons come back beside the good ones, so one bad folder does not hide the rest.
        auto [all, broken] = icons::List(root);
        std::vector<std::string> lines;
        for (const auto& icon : all) {
          const auto& s = icon.Spec;
          // The missing file is tested first, because stale compares with a compiled file that has
          // to exist.
          const std::string state = icon.Compiled.empty() ? "not compiled"
                                    : icon.Stale ? "stale: frames changed or the compiled file was edited by hand"
                                                 : "compiled";
          lines.push_back(
              fmt::format("{}  {}  {} frame(s){}  [{}]", s.ID, base::Quote(s.Name), s.Frames.size(), cycle(s), state));
        }
        for (const auto& e : broken) lines.push_back("broken: " + e.Message());
        // Tested after the broken ones were added, so a project with nothing but broken icons
        // reports them and does not claim to have none.
        if (lines.empty()) {
          return mcplocal::Answer{
              fmt::format("no icons in {} yet. Make one with icons_write (frames you drew) or "
                          "icons_import_sheet (a storyboard SVG with a grid of drawings).",
                          icons::kIconsDir)};
        }
        // One broken icon marks the whole answer as an error, though the text still lists the good
        // ones.
        return mcplocal::Answer{base::Join(lines, "\n"), !broken.empty()};
      });
}

// One tool with two views: the icon's data without a frame number, a single drawing with one.
mcplocal::Tool iconsRead(const std::string& root) {
  return mcplocal::MakeTool(
      "icons_read",
      "Read one icon: without frame, its icon.json and the list of frames; with frame (1-based), that frame's SVG "
      "source, to draw the next frame in the same proportions.",
      mcplocal::ObjectSchema({{"id", mcplocal::StringProp("icon id from icons_list")},
                              {"frame", mcplocal::IntProp("1-based frame number; omit for the icon itself")}},
                             {"id"}),
      mcplocal::readOnlyHints(), [root](const Context&, const Json& args) {
        auto loaded = icons::Load(root, mcplocal::str(args, "id"));
        if (!loaded) return mcplocal::Failed(loaded.error().Message());
        const auto& s = loaded->Spec;
        const int64_t frame = mcplocal::intArg(args, "frame");
        // 0 stands for an omitted frame, since frames count from 1. A caller who passes 0 outright
        // also gets the icon itself.
        if (frame == 0) {
          const std::string compiled = loaded->Compiled.empty()
                                           ? "compiled: missing"
                                           : fmt::format("compiled: {}/{}/{}.svg ({} bytes)", icons::kIconsDir, s.ID,
                                                         s.ID, loaded->Compiled.size());
          return mcplocal::Answer{fmt::format("{}/{}/icon.json\n{}{}", icons::kIconsDir, s.ID, s.JSON(), compiled)};
        }
        // Compared as 64-bit numbers before any narrowing, so a huge or negative frame is turned
        // down here and never becomes an index.
        if (frame < 1 || frame > int64_t(s.Frames.size())) {
          return mcplocal::Failed(
              fmt::format("{} has {} frame(s); frame {} does not exist", s.ID, s.Frames.size(), frame));
        }
        // From the caller's count to the vector's: frame 3 is index 2. The subtraction cannot
        // wrap, because the frame is at least 1 by now.
        const size_t i = size_t(frame - 1);
        // Frames and Drawings are read with the same index, so both must keep the same order and
        // length.
        return mcplocal::Answer{
            fmt::format("{}/{}/{}\n{}", icons::kIconsDir, s.ID, s.Frames[i].File, loaded->Drawings[i])};
      });
}

}  // namespace

// Words the outcome for both writing tools, which keeps their answers alike. The result is read
// only after the error case has returned.
mcplocal::Answer written(const Result<icons::WriteResult>& r) {
  if (!r) return mcplocal::Failed("refused: " + r.error().Message());
  return mcplocal::Answer{fmt::format(
      "{} {}: {} frame(s){}\ncompiled: {} (use it as an <img>; it animates itself)\nIt shows in Icon Studio "
      "(surface:icons); commit the folder with your change.",
      r->Replaced ? "replaced" : "wrote", r->Dir, r->Spec.Frames.size(), cycle(r->Spec), r->CompiledPath)};
}

// The handler checks only that each frame carries a drawing. The id, name, box and poster go on to
// icons::Write, whose error becomes the refusal.
mcplocal::Tool iconsWrite(const std::string& root) {
  mcplocal::Tool t;
  t.Name = "icons_write";
  t.Description = std::string(
                      "Make or replace an icon from frames you drew: writes frames/NN.svg, icon.json and the compiled "
                      "self-animating {id}.svg into .quorvel/icons/{id}/, the same files Icon Studio writes. One frame "
                      "is a static icon; several frames animate, each held for its hold ms, cut or faded. ") +
                  kFrameRule + " An existing icon is refused unless force:true; replacing one removes its leftover frames.";
  Json frame = mcplocal::ObjectSchema({{"svg", mcplocal::StringProp("the frame as SVG source")},
                                       {"hold", mcplocal::NumberProp("ms the frame stays fully visible")}},
                                      {"svg"});
  Json frames = Json{{"type", "array"}, {"description", "the drawings in order"}, {"items", std::move(frame)}};
  t.InputSchema = mcplocal::ObjectSchema(
      {{"id", mcplocal::StringProp("lowercase letters, digits and dashes")},
       {"name", mcplocal::StringProp("what a person calls it; also the accessible name")},
       {"box", mcplocal::NumberProp("side of the square drawing area every frame is fitted into, e.g. 512")},
       {"frames", std::move(frames)},
       {"fade", mcplocal::NumberProp("fade length in ms between frames; 0 or omitted cuts")},
       {"once", mcplocal::BoolProp("play once and stop on the last frame instead of looping")},
       {"poster", mcplocal::IntProp("0-based frame shown with reduced motion and where CSS does not run")},
       {"source", mcplocal::StringProp("where the drawing came from, e.g. \"drawn by an agent for QVL-123\"")},
       {"force", mcplocal::BoolProp("replace an existing icon")}},
      {"id", "name", "box", "frames"});
  // Marked destructive because force:true replaces an existing icon and removes its leftover
  // frames.
  t.Annotations = mcplocal::destructiveHints();
  t.Handle = [root](const Context&, const Json& args) {
    const Json& list = args["frames"];
    std::vector<std::string> drawings;
    std::vector<double> holds;
    // Anything other than an array leaves the list of drawings empty and so meets the same refusal
    // as an empty array.
    if (list.is_array()) {
      const auto& items = list.as_array();
      for (size_t i = 0; i < items.size(); ++i) {
        const Json& f = items[i];
        // One bad frame ends the call before anything is written. The index in the message counts
        // from 0, so the second drawing is frames[1].
        if (!f.is_object() || !f["svg"].is_string() || f["svg"].as_string().empty()) {
          return mcplocal::Failed(fmt::format("refused: frames[{}] has no svg", i));
        }
        drawings.push_back(f["svg"].as_string());
        // Pushed together with the drawing, so holds[i] belongs to drawings[i]. A frame without a
        // hold gets 400 ms.
        holds.push_back(numOr(f, "hold", 400));
      }
    }
    if (drawings.empty()) return mcplocal::Failed("refused: frames must hold at least one drawing");
    std::string source = mcplocal::str(args, "source");
    if (source.empty()) source = "written through icons_write";
    // No default here, unlike in the sheet import: the schema requires box, and a missing or
    // non-numeric one arrives as 0.
    const double box = numArg(args, "box");
    // box is passed twice, as width and height, because the drawing area is square. The last
    // argument is the sheet, which drawn frames do not have.
    return written(icons::Write(root, mcplocal::str(args, "id"), mcplocal::str(args, "name"), box, box, drawings,
                                holds, numArg(args, "fade"), mcplocal::boolArg(args, "once"), posterArg(args), source,
                                mcplocal::boolArg(args, "force"), ""));
  };
  return t;
}

// The handler gets the sheet, cuts it into cells, keeps the picked ones and writes them as frames.
// Each step returns its error at once, so nothing is written unless all the earlier ones succeed.
mcplocal::Tool iconsImportSheet(const std::string& root) {
  mcplocal::Tool t;
  t.Name = "icons_import_sheet";
  t.Description =
      std::string(
          "Turn a storyboard into an animated icon: one SVG page with a grid of drawings, each a top-level group with "
          "transform=\"translate(x,y) scale(s)\" around a drawing made in its own box, is cut into frames in reading "
          "order (captions and background stay behind) and compiled. Give path (a file in this project, e.g. one "
          "dropped into .quorvel/drops) or svg (the page itself). The page is kept as source.svg. ") +
      kFrameRule + " An existing icon is refused unless force:true.";
  Json pick = Json{{"type", "array"},
                   {"description", "1-based cells to keep, in this order; omit for all"},
                   {"items", Json{{"type", "integer"}}}};
  // Only id and name are required, because the sheet may come through either path or svg. The
  // handler checks that one of them gave something.
  t.InputSchema = mcplocal::ObjectSchema({{"id", mcplocal::StringProp("lowercase letters, digits and dashes")},
                                          {"name", mcplocal::StringProp("what a person calls it")},
                                          {"path", mcplocal::StringProp("repo-relative path of the sheet")},
                                          {"svg", mcplocal::StringProp("the sheet itself, instead of path")},
                                          {"box", mcplocal::NumberProp("the box each cell was drawn in; default 512")},
                                          {"hold", mcplocal::NumberProp("ms each frame stays; default 400")},
                                          {"fade", mcplocal::NumberProp("fade length in ms; 0 or omitted cuts")},
                                          {"once", mcplocal::BoolProp("play once instead of looping")},
                                          {"pick", std::move(pick)},
                                          {"poster", mcplocal::IntProp("0-based frame shown with reduced motion")},
                                          {"force", mcplocal::BoolProp("replace an existing icon")}},
                                         {"id", "name"});
  t.Annotations = mcplocal::destructiveHints();
  t.Handle = [root](const Context&, const Json& args) {
    std::string sheet = mcplocal::str(args, "svg");
    const std::string path = mcplocal::str(args, "path");
    std::string source = "a storyboard given to icons_import_sheet";
    // path wins when both are given: the file's text replaces svg, and its path is recorded as the
    // source.
    if (!path.empty()) {
      auto where = mcplocal::insideRepo(root, path);
      if (!where) return mcplocal::Failed("refused: " + where.error().Message());
      // Opened beneath the working copy: a link never leads the read out.
      auto text = base::ReadFileBeneath(root, where->second, icons::kMaxSheetBytes);
      // A file that cannot be read ends the call; there is no falling back to svg.
      if (!text) return mcplocal::Failed(text.error().Message());
      sheet = std::move(*text);
      source = where->second;
    }
    // Also catches a path that leads to an empty file.
    if (sheet.empty()) return mcplocal::Failed("refused: give path (a sheet in this project) or svg (the sheet itself)");
    // The default applies to a missing box only. One of the wrong type becomes 0 and goes on to
    // SplitSheet.
    const double box = numOr(args, "box", 512);
    const double hold = numOr(args, "hold", 400);
    auto cells = icons::SplitSheet(sheet, box, box);
    if (!cells) return mcplocal::Failed(cells.error().Message());
    std::vector<int> picks;
    // A missing pick and an empty array both leave picks empty, which is how Pick is asked for all
    // cells.
    if (args["pick"].is_array()) {
      for (const Json& p : args["pick"].as_array()) {
        // An entry that is not a number becomes 0, which names no cell because cells count from 1.
        // It is passed on and not dropped, so Pick gets to judge it.
        const double d = p.is_number() ? p.as_double() : 0;
        // Converting a double outside int's range is undefined in C++, so the value is clamped
        // first: 3e9 becomes INT32_MAX. Within the range the fraction is dropped, so 2.9 picks
        // cell 2.
        picks.push_back(d >= INT32_MAX ? INT32_MAX : d <= INT32_MIN ? INT32_MIN : int(d));
      }
    }
    auto kept = icons::Pick(*cells, picks);
    if (!kept) return mcplocal::Failed(kept.error().Message());
    std::vector<std::string> drawings;
    // The drawings are moved out, so kept must not be read after this loop.
    for (auto& c : *kept) drawings.push_back(std::move(c.SVG));
    // A sheet has one hold for all its frames: three cells with a hold of 250 give 250, 250, 250.
    // Sized after picking, so it matches the frames really written.
    const std::vector<double> holds(drawings.size(), hold);
    // The sheet goes along as the last argument so that the page can be kept with the icon it was
    // cut from.
    return written(icons::Write(root, mcplocal::str(args, "id"), mcplocal::str(args, "name"), box, box, drawings,
                                holds, numArg(args, "fade"), mcplocal::boolArg(args, "once"), posterArg(args), source,
                                mcplocal::boolArg(args, "force"), sheet));
  };
  return t;
}

// A further tool belongs inside the Shielded call, or its answers would reach the agent without
// that treatment.
std::vector<mcplocal::Tool> IconsTools(const std::string& root) {
  // Drawings, names and messages come from files of the working copy: what
  // reaches the agent has its secrets masked and its controls shown.
  return Shielded({iconsList(root), iconsRead(root), iconsWrite(root), iconsImportSheet(root)});
}

}  // namespace qvl::mcptools
