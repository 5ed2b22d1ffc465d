// The pieces of the icon studio below its public face, for its own files
// and tests: the script-compatible readers and number forms, the tag
// scanner of drawings, the opacity curves of the compiler and the words of
// the command.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/base/json.hpp"
#include "runner/internal/studio/icons/icons.hpp"

namespace qvl::icons {

// ---- Tolerant JSON and the script's text forms ----

// Exactly one JSON value (white space may follow); keys keep their first
// position and take their last value.
[[nodiscard]] Result<base::Json> ParseJSON(std::string_view data);
// The keys of an object in the script's property order: canonical array
// indexes ascending, then the others as met.
[[nodiscard]] std::vector<std::string> jsKeys(const base::Json& object);
// The script's Number() of a value; NaN when absent (`present` false).
[[nodiscard]] double jsNum(const base::Json& v, bool present);
// A trimmed numeric text as a double (the empty text is 0).
[[nodiscard]] std::pair<bool, double> jsNumber(std::string_view text);
// The longest leading number of a text ("24px" is 24); NaN without one.
[[nodiscard]] double parseFloatPrefix(std::string_view text);
// `x` rounded to three decimals and printed as the script does.
[[nodiscard]] std::string num(double x);
// The text as JSON.stringify writes a string.
[[nodiscard]] std::string jsonString(std::string_view text);
// &, <, > and " as entities; the apostrophe stays.
[[nodiscard]] std::string escapeXML(std::string_view text);
// The length of `text` in UTF-16 code units (an invalid byte counts one).
[[nodiscard]] size_t utf16Len(std::string_view text);

// ---- The tag scanner ----

// One element: its name, its open tag, and byte positions of its start,
// its body and its end.
struct span {
  std::string name{};
  std::string open{};
  size_t start = 0;
  size_t bodyStart = 0;
  size_t bodyEnd = 0;
  size_t end = 0;
};

// The direct child elements of the stretch of `text` from `from` (tags
// that begin before `to`).
[[nodiscard]] Result<std::vector<span>> childElements(std::string_view text, size_t from, size_t to);
// Whether `position` lies inside a comment that opens at or after `from`.
[[nodiscard]] bool insideComment(std::string_view text, size_t from, size_t position);
// The root `svg` element.
[[nodiscard]] Result<span> rootSvg(std::string_view text);
// The value of the attribute `name` of an open tag.
[[nodiscard]] std::optional<std::string> attr(std::string_view open, std::string_view name);
// min-x, min-y, width and height of an svg open tag.
[[nodiscard]] Result<std::tuple<double, double, double, double>> viewBoxOf(std::string_view open);
// The reference tests of the safety check.
[[nodiscard]] bool insideOnly(std::string_view text, size_t position);
[[nodiscard]] bool hrefOutside(std::string_view text);
[[nodiscard]] bool urlOutside(std::string_view text);
// The findings of the eight rules alone, without the size and structure.
[[nodiscard]] std::vector<Dirt> ruleDirt(std::string_view text);
// CleanSvg's error for `dirt`; none when it is empty.
[[nodiscard]] Result<> dirtError(const std::vector<Dirt>& dirt, std::string_view label);

// ---- The compiler ----

struct Point {
  double Ms = 0;
  int Opacity = 0;
  friend bool operator==(const Point&, const Point&) = default;
};

[[nodiscard]] std::vector<std::vector<Point>> OpacityCurves(const Spec& spec);
[[nodiscard]] std::string stops(const std::vector<Point>& points, double cycle);
struct drawing {
  std::string viewBox{};
  std::string attrs{};
  std::string body{};
};
[[nodiscard]] Result<drawing> readFrame(std::string_view svg, std::string_view label, std::string_view prefix);
[[nodiscard]] std::string prefixIds(std::string_view body, std::string_view prefix);

// ---- Sheets ----

[[nodiscard]] bool usesAnyID(std::string_view body, std::string_view defs);

// ---- Paths ----

// The icon's folder relative to the root.
[[nodiscard]] std::string iconDir(std::string_view id);
// `path` relative to `root`, or unchanged when it cannot be made relative.
[[nodiscard]] std::string rel(std::string_view root, std::string_view path);
// Whether `id` has the form of an icon id.
[[nodiscard]] bool validID(std::string_view id);

// ---- The command ----

[[nodiscard]] std::vector<int> parsePicks(std::string_view text);
[[nodiscard]] std::string summary(const WriteResult& r);

}  // namespace qvl::icons
