// The compiler: one SVG document that shows the frames in turn with a CSS
// opacity curve per frame, falls back to the poster frame for reduced
// motion and for viewers without CSS, and depends on nothing but the icon
// and its drawings, so that a stale compiled file can be told byte for byte.
#include <fmt/format.h>

#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "platform/base/regex.hpp"
#include "platform/base/text.hpp"
#include "runner/internal/studio/icons/internal.hpp"

namespace qvl::icons {

namespace {

constexpr std::string_view kSvgNS = "http://www.w3.org/2000/svg";

std::string attrText(std::string_view name, std::string_view value) {
  return fmt::format(" {}=\"{}\"", name, value);
}

// The value of a quoted attribute match: the text between its quotes.
std::string quotedValue(std::string_view quoted) {
  if (quoted.size() < 2) return "";
  return std::string(quoted.substr(1, quoted.size() - 2));
}

}  // namespace

// One curve per frame, in ms from the start of the cycle. s[k] is when frame k reaches full
// opacity: three frames of 400 with a fade of 200 give 0, 600 and 1200. A later frame is painted
// over the earlier ones, so it fades in on top while the one below stays at 1, and that one is cut
// to 0 only when the fade is done.
std::vector<std::vector<Point>> OpacityCurves(const Spec& spec) {
  const size_t n = spec.Frames.size();
  const double F = spec.FadeMs;
  const double C = spec.CycleMs();
  const bool once = spec.Loop.once();
  std::vector<double> s(n, 0);
  for (size_t k = 1; k < n; ++k) s[k] = s[k - 1] + spec.Frames[k - 1].Hold + F;
  auto h = [&](size_t k) { return spec.Frames[k].Hold; };
  std::vector<std::vector<Point>> out;
  // Has to return here: the branch for the first frame reads s[1].
  if (n == 1) {
    out.push_back({{0, 1}, {C, 1}});
    return out;
  }
  for (size_t j = 0; j < n; ++j) {
    std::vector<Point> c;
    if (j == 0) {
      c = {{0, 1}, {s[1], 1}, {s[1], 0}};
      if (once) {
        c.push_back({C, 0});
      } else {
        // In a loop the first frame lies under the last one, so it comes back at once when the
        // last hold ends and shows through as the last one fades: back at 1200 + 400 = 1600 in the
        // example above, with the fade over at 1800.
        const double end_last = s[n - 1] + h(n - 1);
        c.push_back({end_last, 0});
        c.push_back({end_last, 1});
        c.push_back({C, 1});
      }
    } else if (j < n - 1) {
      // The rise runs from the end of the hold before to s[j], 400 to 600 for the second frame of
      // that example; the two points at s[j + 1] make a hard cut.
      c = {{0, 0}, {s[j - 1] + h(j - 1), 0}, {s[j], 1}, {s[j + 1], 1}, {s[j + 1], 0}, {C, 0}};
    } else {
      c = {{0, 0}, {s[j - 1] + h(j - 1), 0}, {s[j], 1}};
      if (once) {
        c.push_back({C, 1});
      } else {
        c.push_back({s[j] + h(j), 1});
        c.push_back({C, 0});
      }
    }
    out.push_back(std::move(c));
  }
  return out;
}

// Turns ms into percent and keeps the stops strictly rising, since two at the same percent would
// not make a step. A repeat moves up by 0.001: 600 of 1800 ms given twice becomes 33.333% and
// 33.334%. At 100 there is no room left, so of several points there the first stays and the rest
// are dropped.
std::string stops(const std::vector<Point>& points, double cycle) {
  std::string out;
  double previous = -1;
  for (const auto& pt : points) {
    double p = cycle > 0 ? pt.Ms / cycle * 100 : 0;
    if (!(p > previous)) p = previous + 0.001;
    if (p > 100) p = 100;
    if (p != previous) {
      out += fmt::format("{}%{{opacity:{}}}", num(p), pt.Opacity);
      previous = p;
    }
  }
  return out;
}

// Frames share one document, where two drawings that both use the id "a" would clash, hence the
// prefix. The ids are gathered first, because a reference may stand before its target, and a
// reference to a name not among them is left as it is.
std::string prefixIds(std::string_view body, std::string_view prefix) {
  static const base::Regex kID = base::Regex::MustCompile(R"(\sid\s*=\s*("[^"]*"|'[^']*'))");
  static const base::Regex kIDHead = base::Regex::MustCompile(R"(^\sid\s*=\s*)");
  static const base::Regex kURL = base::Regex::MustCompile(R"(url\(\s*#([^)\s]+)\s*\))");
  static const base::Regex kHref = base::Regex::MustCompile(R"(\s(?:xlink:)?href\s*=\s*("#[^"]*"|'#[^']*'))");
  static const base::Regex kHrefHead = base::Regex::MustCompile(R"(^\s(?:xlink:)?href\s*=\s*)");
  std::unordered_set<std::string> ids;
  for (const auto& m : kID.FindAllSubmatch(body)) ids.insert(quotedValue(m[1]));
  if (ids.empty()) return std::string(body);
  const std::string pre(prefix);
  auto named = [&](const std::string& name) { return ids.contains(name) ? pre + name : name; };
  std::string out = kID.ReplaceAllFunc(body, [&](std::string_view m) {
    auto g = kID.FindSubmatch(m);
    auto head = kIDHead.Find(m);
    return head.value_or("") + "\"" + pre + quotedValue((*g)[1]) + "\"";
  });
  out = kURL.ReplaceAllFunc(out, [&](std::string_view m) {
    auto g = kURL.FindSubmatch(m);
    return "url(#" + named((*g)[1]) + ")";
  });
  out = kHref.ReplaceAllFunc(out, [&](std::string_view m) {
    auto g = kHref.FindSubmatch(m);
    auto head = kHrefHead.Find(m);
    const std::string v = quotedValue((*g)[1]);  // begins with "#"
    return head.value_or("") + "\"#" + named(v.substr(1)) + "\"";
  });
  return out;
}

Result<drawing> readFrame(std::string_view svg, std::string_view label, std::string_view prefix) {
  if (auto clean = CleanSvg(svg, label); !clean) return Fail(clean.error());
  auto root = rootSvg(svg);
  if (!root) return Fail(root.error());
  auto box = viewBoxOf(root->open);
  if (!box) return Fail(box.error());
  static const base::Regex kAttr = base::Regex::MustCompile(R"(\s([\w:-]+)\s*=\s*("[^"]*"|'[^']*'))");
  // The nested svg writes its own x, y, width, height and viewBox, and an attribute given twice is
  // not well-formed XML. What is not listed, such as fill or stroke, is carried over, as the
  // shapes inside may inherit it.
  static const std::unordered_set<std::string_view> kDropped = {
      "xmlns", "xmlns:xlink", "version", "width", "height", "viewBox", "x", "y", "id", "class", "style",
      "role", "aria-label", "aria-hidden", "preserveAspectRatio"};
  drawing d;
  for (const auto& m : kAttr.FindAllSubmatch(root->open)) {
    if (kDropped.contains(m[1])) continue;
    d.attrs += " " + m[1] + "=" + m[2];
  }
  static const base::Regex kTitle = base::Regex::MustCompile(R"((?s)<title\b.*?</title>)");
  const std::string body =
      kTitle.ReplaceAllLiteral(svg.substr(root->bodyStart, root->bodyEnd - root->bodyStart), "");
  d.body = prefixIds(body, prefix);
  // Taking the titles out and leaving the root's own attributes behind
  // joins the text around them, which can spell what the check refused
  // ("<<title></title>script>"): the frame as it will be nested is checked
  // once more.
  if (auto again = dirtError(ruleDirt("<svg" + d.attrs + ">" + d.body + "</svg>"), label); !again) {
    return Fail(again.error());
  }
  const auto [x, y, w, h] = *box;
  d.viewBox = num(x) + " " + num(y) + " " + num(w) + " " + num(h);
  return d;
}

Result<std::string> Compile(const Spec& spec, const std::vector<std::string>& drawings) {
  if (drawings.size() != spec.Frames.size()) {
    return Failf("{}: {} frames in icon.json but {} drawings given", spec.ID, spec.Frames.size(), drawings.size());
  }
  if (spec.Frames.empty()) return Failf("{}: an icon needs at least one frame", spec.ID);
  const std::string prefix = "qvli-" + spec.ID;
  std::vector<drawing> ds;
  ds.reserve(drawings.size());
  for (size_t j = 0; j < drawings.size(); ++j) {
    // The dash at the end keeps the prefixes apart: without it the id "0a" in frame 1 and "a" in
    // frame 10 would both end in "10a".
    auto d = readFrame(drawings[j], spec.ID + "/" + spec.Frames[j].File, fmt::format("{}-{}-", prefix, j));
    if (!d) return Fail(d.error());
    ds.push_back(std::move(*d));
  }
  const double C = spec.CycleMs();
  const bool animates = spec.Frames.size() > 1 && C > 0;
  const std::string W = num(spec.W);
  const std::string H = num(spec.H);
  const std::string name = escapeXML(spec.Name);
  std::string o = "<svg";
  o += attrText("xmlns", kSvgNS);
  o += attrText("viewBox", "0 0 " + W + " " + H);
  o += attrText("width", W);
  o += attrText("height", H);
  o += attrText("class", prefix);
  o += attrText("role", "img");
  o += attrText("aria-label", name);
  o += ">";
  o += "<title>" + name + "</title>";
  // Also closes the g element that the caller has opened.
  auto nested = [&](const drawing& d) {
    return "<svg" + attrText("x", "0") + attrText("y", "0") + attrText("width", W) + attrText("height", H) +
           attrText("viewBox", d.viewBox) + d.attrs + ">" + d.body + "</svg></g>";
  };
  if (animates) {
    const auto curves = OpacityCurves(spec);
    const std::string count = spec.Loop.forever ? "infinite" : spec.Loop.once() ? "1" : jsString(spec.Loop.times);
    o += "<style>";
    for (size_t j = 0; j < curves.size(); ++j) {
      o += fmt::format("@keyframes {}-{}{{{}}}", prefix, j, stops(curves[j], C));
      // The word linear keeps each fade at an even pace, and both holds the last stop after a
      // counted run is over.
      o += fmt::format(".{}-{}{{animation:{}-{} {}ms linear {} both}}", prefix, j, prefix, j, num(C), count);
    }
    // Specificity decides here: a class with an element beats the single class that sets the
    // animation, and two classes beat that again, so all groups go dark and the poster alone comes
    // back.
    o += fmt::format("@media (prefers-reduced-motion:reduce){{.{}>g{{animation:none;opacity:0}}.{}>.{}-{}{{opacity:1}}}}",
                     prefix, prefix, prefix, spec.Poster);
    o += "</style>";
    for (size_t j = 0; j < ds.size(); ++j) {
      o += "<g" + attrText("class", fmt::format("{}-{}", prefix, j));
      // Meant for viewers without CSS, which then show the poster alone; where the styles work,
      // the animation overrides it.
      if (int(j) != spec.Poster) o += attrText("opacity", "0");
      o += ">" + nested(ds[j]);
    }
  } else {
    // A poster outside the drawings falls back to the first one.
    const size_t p = spec.Poster >= 0 && size_t(spec.Poster) < ds.size() ? size_t(spec.Poster) : 0;
    o += "<g>" + nested(ds[p]);
  }
  o += "</svg>\n";
  return o;
}

}  // namespace qvl::icons
