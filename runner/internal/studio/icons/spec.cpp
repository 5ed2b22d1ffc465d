// The icon record, the checks and the one written form of `icon.json`, and
// the operations that find the project and load one icon folder.
#include <fcntl.h>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/beneath.hpp"
#include "platform/base/files.hpp"
#include "platform/base/lazy_regex.hpp"
#include "platform/base/regex.hpp"
#include "platform/base/text.hpp"
#include "runner/internal/studio/icons/internal.hpp"

namespace qvl::icons {

namespace {

// One to 63 characters, the first a letter or digit. There is no slash, dot or underscore, so an
// id is always a single folder name.
constinit const base::LazyRegex kIdPattern("^[a-z0-9][a-z0-9-]{0,62}$");

// Unicode white space and U+FEFF at both ends, as the script's trim().
std::string trimName(std::string_view s) {
  std::string t = base::TrimSpace(s);
  // Spaces and marks can alternate, so one pass is not enough: a space, a mark, a space and "x"
  // needs a second trim to reach "x". Each round drops a mark, so the loop ends.
  while (true) {
    const std::string_view v = t;
    if (base::HasPrefix(v, "\uFEFF")) {
      // U+FEFF takes three bytes in UTF-8.
      t = base::TrimSpace(v.substr(3));
    } else if (base::HasSuffix(v, "\uFEFF")) {
      t = base::TrimSpace(v.substr(0, v.size() - 3));
    } else {
      return t;
    }
  }
}

// The pattern allows dots and slashes, so ".." has to be refused segment by segment:
// "frames/../x.svg" fails, while "a..b.svg" passes.
bool frameFileOK(std::string_view f) {
  static const base::Regex re = base::Regex::MustCompile(R"(^[\w./-]+\.svg$)");
  if (!re.Match(f)) return false;
  for (const auto& seg : base::Split(f, "/")) {
    if (seg == "..") return false;
  }
  return true;
}

// The isfinite test is needed because infinity equals its own truncation.
bool whole(double d) { return std::isfinite(d) && d == std::trunc(d); }

// Gives null both for a missing key and for a value that is not an object, so callers handle the
// two alike. A key holding JSON null is still found, which is why "loop": null is refused instead
// of taking the default.
const base::Json* member(const base::Json& obj, std::string_view key) {
  return obj.is_object() ? obj.find(key) : nullptr;
}

}  // namespace

// Load relies on this check before it builds a path from an id.
bool validID(std::string_view id) { return kIdPattern->Match(id); }

// Joins without checking the id; the path is relative to the project root.
std::string iconDir(std::string_view id) { return std::string(kIconsDir) + "/" + std::string(id); }

// Falls back to the path as given when no relative form can be made.
std::string rel(std::string_view root, std::string_view path) {
  auto r = base::Rel(root, path);
  return r ? *r : std::string(path);
}

// Length of one pass in ms: all the holds plus the fades. A looping icon also fades from the last
// frame back to the first, so n frames have n fades; one that plays once has n - 1. Holds of 300
// and 500 with a fade of 100 give 1000 looping and 900 once.
double Spec::CycleMs() const {
  double holds = 0;
  for (const auto& f : Frames) holds += f.Hold;
  double fades = double(Frames.size()) - (Loop.once() ? 1 : 0);
  // No frames and a single play would otherwise give -1 fades.
  if (fades < 0) fades = 0;
  return std::fma(fades, FadeMs, holds);
}

namespace {

// A list that is a member of the file's object: "[]" when empty, else one
// item a line, four spaces in, each written by `item`.
template <class T, class F>
void appendList(std::string& o, const std::vector<T>& items, F item) {
  if (items.empty()) {
    o += "[]";
    return;
  }
  o += "[\n";
  for (size_t i = 0; i < items.size(); ++i) {
    o += "    " + item(items[i]);
    // JSON allows no comma after the last item.
    o += i + 1 < items.size() ? ",\n" : "\n";
  }
  o += "  ]";
}

}  // namespace

// Writes the fields by hand in a fixed order, so equal records give equal text. Nothing is checked
// here: a record without frames is written too, though ParseIcon would refuse to read it back.
std::string Spec::JSON() const {
  std::string o = "{\n";
  o += "  \"id\": " + jsonString(ID) + ",\n";
  o += "  \"name\": " + jsonString(Name) + ",\n";
  o += "  \"box\": {\n    \"w\": " + jsString(W) + ",\n    \"h\": " + jsString(H) + "\n  },\n";
  o += "  \"frames\": ";
  appendList(o, Frames, [](const Frame& f) {
    return "{\n      \"file\": " + jsonString(f.File) + ",\n      \"hold\": " + jsString(f.Hold) + "\n    }";
  });
  o += ",\n";
  // A fade of 0 is written as a cut, since ParseIcon refuses a fade whose ms is not positive.
  if (FadeMs > 0) {
    o += "  \"transition\": {\n    \"kind\": \"fade\",\n    \"ms\": " + jsString(FadeMs) + "\n  },\n";
  } else {
    o += "  \"transition\": {\n    \"kind\": \"cut\"\n  },\n";
  }
  o += "  \"loop\": ";
  // Mirrors what ParseIcon reads: true for endless, false for a single play, otherwise the count.
  o += Loop.forever ? "true" : Loop.once() ? "false" : jsString(Loop.times);
  o += ",\n  \"poster\": " + std::to_string(Poster);
  // Optional fields bring their comma in front, so leaving one out can't leave a stray comma. A
  // source that is set but empty is still written.
  if (Source) o += ",\n  \"source\": " + jsonString(*Source);
  // Asks hasTags and not whether Tags is empty, so an empty list in the file survives a rewrite.
  if (hasTags) {
    o += ",\n  \"tags\": ";
    appendList(o, Tags, [](const std::string& t) { return jsonString(t); });
  }
  o += "\n}\n";
  return o;
}

// Gathers the problems instead of stopping at the first, and fails at the end with all of them in
// one message. Values that pass are stored as it goes, and later checks such as poster use them.
Result<Spec> ParseIcon(const base::Json& top_in) {
  static const base::Json kEmpty = base::Json::object();
  std::vector<std::string> msgs;
  // A value that is not an object is read as an empty one, so the messages for the required fields
  // follow as well.
  const base::Json& top = top_in.is_object() ? top_in : kEmpty;
  if (!top_in.is_object()) msgs.emplace_back("icon.json must be an object");
  static constexpr std::string_view kKnown[] = {"id",         "name", "box",    "frames", "transition",
                                                "loop",       "poster", "source", "tags"};
  for (const auto& k : jsKeys(top)) {
    if (std::find(std::begin(kKnown), std::end(kKnown), k) == std::end(kKnown)) {
      msgs.push_back("unknown field " + base::Quote(k));
    }
  }
  Spec s;
  const base::Json* id = member(top, "id");
  if (id && id->is_string()) s.ID = id->as_string();
  if (!id || !id->is_string() || !validID(s.ID)) msgs.emplace_back("id must be lowercase letters, digits and dashes");

  const base::Json* name = member(top, "name");
  // The trimmed name is what gets stored, and a name of spaces alone counts as missing.
  if (name && name->is_string()) s.Name = trimName(name->as_string());
  if (s.Name.empty()) msgs.emplace_back("name is required");

  const base::Json* box = member(top, "box");
  const base::Json* bw = box ? member(*box, "w") : nullptr;
  const base::Json* bh = box ? member(*box, "h") : nullptr;
  // The conversion also takes numbers written as text, so "24" is read as 24.
  s.W = bw ? jsNum(*bw, true) : jsNum(base::Json(), false);
  s.H = bh ? jsNum(*bh, true) : jsNum(base::Json(), false);
  // Written as a negated test so that NaN, which fails every comparison, is refused too.
  if (!(s.W > 0 && s.H > 0)) msgs.emplace_back("box needs a positive w and h");

  const base::Json* frames = member(top, "frames");
  if (!frames || !frames->is_array() || frames->as_array().empty()) {
    msgs.emplace_back("frames must be a non-empty list");
  } else {
    const auto& items = frames->as_array();
    for (size_t i = 0; i < items.size(); ++i) {
      const base::Json* file = member(items[i], "file");
      if (!file || !file->is_string() || !frameFileOK(file->as_string())) {
        msgs.push_back(fmt::format("frames[{}].file must be a relative .svg path inside the icon folder", i));
        // A refused frame gives one message and is not stored, so s.Frames can be shorter than the
        // list in the file.
        continue;
      }
      const base::Json* hold = member(items[i], "hold");
      const double h = hold ? jsNum(*hold, true) : jsNum(base::Json(), false);
      if (!(h >= 0)) {
        msgs.push_back(fmt::format("frames[{}].hold must be a number of ms", i));
        continue;
      }
      s.Frames.push_back(Frame{.File = file->as_string(), .Hold = h});
    }
  }

  if (const base::Json* tr = member(top, "transition")) {
    const base::Json* kind = member(*tr, "kind");
    const base::Json* ms = member(*tr, "ms");
    const double fade = ms ? jsNum(*ms, true) : jsNum(base::Json(), false);
    // A cut ignores any ms given beside it.
    if (kind && kind->is_string() && kind->as_string() == "cut") {
      s.FadeMs = 0;
    } else if (kind && kind->is_string() && kind->as_string() == "fade" && fade > 0) {
      s.FadeMs = fade;
    } else {
      msgs.emplace_back(R"(transition is {"kind":"cut"} or {"kind":"fade","ms":<positive>})");
    }
  }

  // Unlike sizes and holds, a count given as text is refused. A count of 1 is kept as times 1,
  // which is distinct from false, stored as times 0.
  if (const base::Json* loop = member(top, "loop")) {
    if (loop->is_bool()) {
      s.Loop = loop->as_bool() ? loopValue{.forever = true, .times = 0} : loopValue{.forever = false, .times = 0};
    } else if (loop->is_number() && whole(loop->as_double()) && loop->as_double() > 0) {
      s.Loop = loopValue{.forever = false, .times = loop->as_double()};
    } else {
      msgs.emplace_back("loop is true, false or a positive whole number");
    }
  }

  if (const base::Json* poster = member(top, "poster")) {
    const double p = jsNum(*poster, true);
    // With no usable frame the limit is 1, so poster 0 adds no second complaint to the one about
    // frames.
    const double limit = s.Frames.empty() ? 1 : double(s.Frames.size());
    if (!whole(p) || p < 0 || p >= limit) {
      msgs.emplace_back("poster must be the index of a frame");
    } else {
      s.Poster = int(p);
    }
  }

  // Several frames with no holds and no fades would make a cycle of 0 ms. A fade above 0 takes
  // time itself, so zero holds are accepted then.
  if (s.Frames.size() > 1 && s.FadeMs == 0) {
    bool all_zero = true;
    for (const auto& f : s.Frames) all_zero = all_zero && f.Hold == 0;
    if (all_zero) msgs.emplace_back("an animated icon needs at least one frame with a hold above 0");
  }

  if (const base::Json* tags = member(top, "tags")) {
    s.hasTags = true;
    bool ok = tags->is_array();
    if (ok) {
      for (const auto& t : tags->as_array()) {
        if (!t.is_string()) {
          ok = false;
          break;
        }
        s.Tags.push_back(t.as_string());
      }
    }
    if (!ok) {
      s.Tags.clear();
      msgs.emplace_back("tags must be a list of strings");
    }
  }

  if (const base::Json* src = member(top, "source")) {
    if (src->is_string()) {
      s.Source = src->as_string();
    } else {
      msgs.emplace_back("source must be text");
    }
  }

  if (!msgs.empty()) {
    // The id is shown as the file has it, even when it was refused, as in "icon.json (Bad): …".
    const std::string who = id && id->is_string() && !id->as_string().empty() ? " (" + id->as_string() + ")" : "";
    return Failf("icon.json{}: {}", who, base::Join(msgs, "; "));
  }
  return s;
}

// Builds the same JSON a file would hold and passes it to ParseIcon, so a new icon meets the same
// checks and messages as one read from disk. The source is always set, even when empty.
Result<Spec> NewSpec(std::string_view id, std::string_view name, const std::vector<Frame>& frames, bool loop,
                     int poster, std::string_view source, double w, double h, double fade_ms) {
  base::Json::Array fs;
  for (const auto& f : frames) fs.push_back(base::Json{{"file", f.File}, {"hold", f.Hold}});
  // Zero or less becomes a cut, so a negative fade is not reported as an error.
  base::Json transition = fade_ms > 0 ? base::Json{{"kind", "fade"}, {"ms", fade_ms}} : base::Json{{"kind", "cut"}};
  base::Json o = base::Json::object();
  o["id"] = std::string(id);
  o["name"] = std::string(name);
  o["box"] = base::Json{{"w", w}, {"h", h}};
  o["frames"] = base::Json(std::move(fs));
  o["transition"] = std::move(transition);
  o["loop"] = loop;
  o["poster"] = poster;
  o["source"] = std::string(source);
  return ParseIcon(o);
}

Result<std::string> FindRoot(std::string_view dir) {
  auto abs = base::Abs(dir);
  if (!abs) return Fail(abs.error());
  std::string d = *abs;
  while (true) {
    auto st = base::Stat(base::Join(d, ".quorvel"));
    // Only a folder counts; a plain file of that name, or a failed stat, sends the search one
    // level up.
    if (st && st->is_dir) return d;
    const std::string up = base::Dir(d);
    // The top folder is its own parent, which ends the walk.
    if (up == d) return Fail(Error("no .quorvel/ above the current directory; run this inside a Quorvel project"));
    d = up;
  }
}

// Reads the description first, then each drawing it names, and last the compiled file. Each read
// goes through ReadFileBeneath with its own byte limit.
Result<Loaded> Load(std::string_view root, std::string_view id) {
  if (!validID(id)) return Failf("{} is not an icon id: lowercase letters, digits and dashes", base::Quote(id));
  const std::string dir = iconDir(id);
  auto text = base::ReadFileBeneath(root, dir + "/icon.json", kMaxDescriptionBytes);
  if (!text) {
    // Only a missing file is worded as an unknown icon; other read errors are passed on as they
    // are.
    if (Is(text.error(), ErrNotExist)) return Failf("no icon {} in {}", base::Quote(id), kIconsDir);
    return Fail(text.error());
  }
  auto parsed = ParseJSON(*text);
  if (!parsed) return Failf("{}/icon.json: {}", dir, parsed.error().Message());
  auto spec = ParseIcon(*parsed);
  if (!spec) return Fail(spec.error());
  if (spec->ID != id) return Failf("{}: id {} does not match its folder", dir, base::Quote(spec->ID));
  Loaded out;
  for (const auto& f : spec->Frames) {
    auto body = base::ReadFileBeneath(root, base::Clean(dir + "/" + f.File), kMaxDrawingBytes);
    if (!body) return Failf("{}: frame {}: {}", id, f.File, body.error().Message());
    // Drawings are added in frame order, so Drawings[i] belongs to Spec.Frames[i].
    out.Drawings.push_back(std::move(*body));
  }
  // A compiled file that is missing or can't be read is no error: Compiled just stays empty.
  auto compiled = base::ReadFileBeneath(root, dir + "/" + std::string(id) + ".svg", kMaxCompiledBytes);
  if (compiled) out.Compiled = std::move(*compiled);
  out.Spec = std::move(*spec);
  return out;
}

// Takes width and height from the first viewBox in the text and drops the origin: "-1 -2.5 32,16"
// gives 32 and 16.
Result<std::pair<double, double>> BoxOf(std::string_view svg) {
  static const base::Regex re = base::Regex::MustCompile(
      R"(viewBox\s*=\s*["']\s*([-\d.]+)[\s,]+([-\d.]+)[\s,]+([\d.]+)[\s,]+([\d.]+))");
  auto m = re.FindSubmatch(svg);
  if (!m) return Fail(Error("the drawing has no viewBox"));
  return std::pair{jsNumber((*m)[3]).second, jsNumber((*m)[4]).second};
}

// Picks count from 1, keep the order asked for and may repeat: 3, 1, 3 gives the third, first and
// third cell. An empty list means the whole sheet.
Result<std::vector<Cell>> Pick(const std::vector<Cell>& cells, const std::vector<int>& picks) {
  if (picks.empty()) return cells;
  std::vector<Cell> out;
  for (const int p : picks) {
    // The sign is tested before the cast, since a negative number would turn into a huge size_t.
    if (p <= 0 || size_t(p) > cells.size()) return Failf("pick {}: the sheet has {} cells", p, cells.size());
    out.push_back(cells[size_t(p) - 1]);
  }
  return out;
}

}  // namespace qvl::icons
