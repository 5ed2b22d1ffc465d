// Cutting a sprite sheet into cells: every top-level group moved into place
// with a translation becomes a drawing of its own box, in reading order.
// The cells are not checked here; each is checked as a frame when the
// icon is written.
#include <algorithm>
#include <cmath>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/regex.hpp"
#include "platform/base/text.hpp"
#include "runner/internal/studio/icons/internal.hpp"

namespace qvl::icons {

namespace {

// NaN sorts after every number and equal to itself, so a malformed
// translation can never break the ordering.
bool before(double a, double b) {
  if (std::isnan(a)) return false;
  if (std::isnan(b)) return true;
  return a < b;
}

}  // namespace

bool usesAnyID(std::string_view body, std::string_view defs) {
  static const base::Regex kID = base::Regex::MustCompile(R"(\sid\s*=\s*["']([^"']*)["'])");
  for (const auto& m : kID.FindAllSubmatch(defs)) {
    if (base::Contains(body, "#" + m[1])) return true;
  }
  return false;
}

Result<std::vector<Cell>> SplitSheet(std::string_view sheet, double w, double h) {
  static const base::Regex kTransform = base::Regex::MustCompile(
      R"(^\s*translate\(\s*(-?[\d.]+)[\s,]+(-?[\d.]+)\s*\)(?:\s*scale\(\s*[\d.]+(?:[\s,]+[\d.]+)?\s*\))?\s*$)");
  static const base::Regex kTransformAttr = base::Regex::MustCompile(R"(\stransform\s*=\s*("[^"]*"|'[^']*'))");
  auto root = rootSvg(sheet);
  if (!root) return Fail(root.error());
  auto kids = childElements(sheet, root->bodyStart, root->bodyEnd);
  if (!kids) return Fail(kids.error());
  std::string defs;
  for (const auto& k : *kids) {
    if (k.name == "defs") defs += sheet.substr(k.bodyStart, k.bodyEnd - k.bodyStart);
  }
  std::string inherited;
  for (const std::string_view a : {"font-family", "fill", "stroke"}) {
    if (auto v = attr(root->open, a)) inherited += " " + std::string(a) + "=\"" + *v + "\"";
  }
  const std::string W = jsString(w);
  const std::string H = jsString(h);
  struct placed {
    Cell cell;
    double row = 0;
  };
  std::vector<placed> cells;
  size_t total = 0;
  for (const auto& k : *kids) {
    if (k.name != "g") continue;
    auto t = attr(k.open, "transform");
    if (!t) continue;
    auto m = kTransform.FindSubmatch(*t);
    if (!m) continue;
    bool removed = false;
    std::string rest = kTransformAttr.ReplaceAllFunc(k.open, [&](std::string_view match) {
      if (removed) return std::string(match);
      removed = true;
      return std::string();
    });
    std::string_view r = rest;
    r = base::TrimPrefix(r, "<g");
    r = base::TrimSuffix(r, ">");
    r = base::TrimSuffix(r, "/");
    const std::string_view body = sheet.substr(k.bodyStart, k.bodyEnd - k.bodyStart);
    std::string svg = "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 " + W + " " + H + "\" width=\"" + W +
                      "\" height=\"" + H + "\"" + inherited + ">";
    if (!defs.empty() && usesAnyID(body, defs)) svg += "<defs>" + defs + "</defs>";
    svg += "<g" + std::string(r) + ">" + std::string(body) + "</g></svg>\n";
    // Shared definitions are copied into every cell that uses them, so a
    // small sheet could ask for far more memory than it holds.
    total += svg.size();
    if (total > kMaxCellBytes) {
      return Failf("the cells of this sheet come to more than {} bytes", kMaxCellBytes);
    }
    placed p;
    p.cell.X = jsNumber((*m)[1]).second;
    p.cell.Y = jsNumber((*m)[2]).second;
    p.cell.SVG = std::move(svg);
    p.row = std::floor(p.cell.Y / (h * 0.25) + 0.5);
    cells.push_back(std::move(p));
  }
  if (cells.empty()) {
    return Fail(Error("no cells on this sheet: expected top-level <g transform=\"translate(x,y) …\"> groups"));
  }
  std::stable_sort(cells.begin(), cells.end(), [](const placed& a, const placed& b) {
    if (before(a.row, b.row)) return true;
    if (before(b.row, a.row)) return false;
    return before(a.cell.X, b.cell.X);
  });
  std::vector<Cell> out;
  out.reserve(cells.size());
  for (auto& p : cells) out.push_back(std::move(p.cell));
  return out;
}

}  // namespace qvl::icons
