/*
 * Finds a language by file extension in a constant table. ForPath cuts the extension from the last
 * path element and passes it to ForExt, which lowers its case and searches. The views returned
 * point at string literals, so they outlive the argument.
 */
#include "runner/internal/codemap/langs/langs.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "platform/base/text.hpp"

namespace qvl::langs {
namespace {

// Sorted by extension so a lookup is a binary search over constant data.
constexpr std::array<std::pair<std::string_view, std::string_view>, 36> kTable = {{
    {"bash", "shell"}, {"c", "c"},        {"cc", "cpp"},      {"cjs", "ts"},     {"cpp", "cpp"},
    {"cs", "csharp"},  {"cts", "ts"},     {"cxx", "cpp"},     {"dart", "dart"},  {"ex", "elixir"},
    {"exs", "elixir"}, {"go", "go"},      {"h", "c"},         {"hh", "cpp"},     {"hpp", "cpp"},
    {"hxx", "cpp"},    {"java", "java"},  {"js", "ts"},       {"jsx", "ts"},     {"kt", "kotlin"},
    {"kts", "kotlin"}, {"lua", "lua"},    {"mjs", "ts"},      {"mts", "ts"},     {"php", "php"},
    {"phtml", "php"},  {"py", "python"},  {"pyi", "python"},  {"pyw", "python"}, {"rb", "ruby"},
    {"rs", "rust"},    {"scala", "scala"}, {"sh", "shell"},   {"swift", "swift"}, {"ts", "ts"},
    {"tsx", "ts"},
}};

// Pairs compare by extension first. A row added out of place stops the build here, where otherwise
// the binary search could miss it.
static_assert(std::is_sorted(kTable.begin(), kTable.end()));

}  // namespace

std::string_view ForExt(std::string_view ext) {
  if (!ext.empty() && ext.front() == '.') ext.remove_prefix(1);
  // Keeps the copy below within `buf`. The longest extensions in the table, such as "phtml", have
  // five characters.
  if (ext.empty() || ext.size() > 8) return {};
  char buf[8];
  for (size_t i = 0; i < ext.size(); ++i) buf[i] = base::LowerASCII(ext[i]);
  std::string_view key(buf, ext.size());
  auto it = std::lower_bound(kTable.begin(), kTable.end(), key,
                             [](const auto& row, std::string_view k) { return row.first < k; });
  // The search stops at the first row not below the key, which need not match: "gz" lands on "h".
  if (it == kTable.end() || it->first != key) return {};
  return it->second;
}

std::string_view ForPath(std::string_view path) {
  size_t slash = path.rfind('/');
  std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  size_t dot = last.rfind('.');
  if (dot == std::string_view::npos) return {};
  return ForExt(last.substr(dot + 1));
}

std::vector<std::string> All() {
  std::vector<std::string> out;
  for (const auto& row : kTable) out.emplace_back(row.second);
  std::sort(out.begin(), out.end());
  // unique drops only neighbouring repeats, so it relies on the sort before it.
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace qvl::langs
