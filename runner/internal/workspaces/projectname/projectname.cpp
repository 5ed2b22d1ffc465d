/*
 * Finds a display name for a project by trying a chain of sources, cheapest first: the given name,
 * the folder's last element, the origin, then a manifest and a readme read from disk. Each
 * candidate passes through one cleaning step that folds blanks, cuts the length and turns an id
 * into an empty string, and an empty result sends the search on to the next source. File access
 * goes through one bounded line reader, so a file that is absent or cannot be read just gives no
 * lines.
 */
#include "runner/internal/workspaces/projectname/projectname.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <vector>

#include "platform/base/beneath.hpp"
#include "platform/base/files.hpp"
#include "platform/base/text.hpp"

namespace qvl::projectname {

namespace {

// What is read of a manifest or readme: names live at the top, and a huge
// or endless file must not be read whole.
constexpr size_t kMaxRead = size_t{1} << 20;
constexpr size_t kMaxLine = 65536;

bool space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// The lines of the file `rel` beneath `folder` (bounded), or none when it
// cannot be read; a line over the line limit ends the reading.
std::vector<std::string> lines(const std::string& folder, std::string_view rel, size_t max_lines = SIZE_MAX) {
  std::vector<std::string> out;
  std::optional<std::string> text;
  // Only the start of the file is read; a FIFO or device never blocks, and
  // a link out of the folder is not followed.
  auto fd = base::OpenBeneath(folder, rel, O_RDONLY);
  if (!fd) return out;
  struct stat st {};
  if (::fstat(fd->get(), &st) == 0 && S_ISREG(st.st_mode)) {
    std::string buf(kMaxRead, '\0');
    size_t have = 0;
    // read may return fewer bytes than asked for, so the loop runs on to the end of the file, an
    // error or a full buffer. After an error the bytes already read are still used.
    while (have < buf.size()) {
      const ssize_t n = ::read(fd->get(), buf.data() + have, buf.size() - have);
      if (n <= 0) break;
      have += static_cast<size_t>(n);
    }
    buf.resize(have);
    text = std::move(buf);
  }
  if (!text) return out;
  size_t start = 0;
  // A newline at the end adds no empty last line: "a\nb\n" gives two lines, because start then
  // equals the size.
  while (start < text->size() && out.size() < max_lines) {
    size_t end = text->find('\n', start);
    if (end == std::string::npos) end = text->size();
    if (end - start > kMaxLine) break;
    out.push_back(text->substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// Strips every leading and trailing character found in `quotes`, without asking that the two ends
// match.
std::string stripQuotes(std::string s, std::string_view quotes) {
  while (!s.empty() && quotes.find(s.front()) != std::string_view::npos) s.erase(s.begin());
  while (!s.empty() && quotes.find(s.back()) != std::string_view::npos) s.pop_back();
  return s;
}

// Returns the first `name` value inside one of the wanted sections. The result is nullopt when
// there is no such key, which the caller tells apart from a value that is there but empty.
std::optional<std::string> tomlName(const std::string& folder, std::string_view rel,
                                    std::initializer_list<std::string_view> sections) {
  // Starts false so that a `name` above the first section header is ignored.
  bool wanted = false;
  for (const auto& raw : lines(folder, rel)) {
    const std::string line = base::TrimSpace(raw);
    if (line.starts_with("[")) {
      std::string name = line;
      while (!name.empty() && (name.front() == '[' || name.front() == ' ' || name.front() == '\t')) name.erase(0, 1);
      while (!name.empty() && (name.back() == ']' || name.back() == ' ' || name.back() == '\t')) name.pop_back();
      wanted = false;
      for (auto s : sections) wanted = wanted || name == s;
      continue;
    }
    if (!wanted) continue;
    const auto eq = line.find('=');
    if (eq == std::string::npos || base::TrimSpace(line.substr(0, eq)) != "name") continue;
    return stripQuotes(base::TrimSpace(line.substr(eq + 1)), "\"'");
  }
  return std::nullopt;
}

// Keeps the last element of the module path: "example.com/me/gomod" gives "gomod".
std::optional<std::string> goModule(const std::string& folder) {
  for (const auto& raw : lines(folder, "go.mod")) {
    const std::string line = base::TrimSpace(raw);
    if (!line.starts_with("module ")) continue;
    std::string mod = stripQuotes(base::TrimSpace(line.substr(7)), "\"");
    if (auto slash = mod.rfind('/'); slash != std::string::npos) mod = mod.substr(slash + 1);
    return mod;
  }
  return std::nullopt;
}

// The first manifest that yields a name wins, in the order package.json, Cargo.toml, go.mod,
// pyproject.toml. Only package.json is passed over when its name is empty.
std::string fromManifest(const std::string& folder) {
  if (folder.empty()) return "";
  if (auto text = lines(folder, "package.json"); !text.empty()) {
    if (auto j = base::Unmarshal(base::Join(text, "\n")); j && j->is_object()) {
      const std::string name = base::TrimSpace(j->value("name", std::string()));
      // Drops the scope of a package: "@owner/shop-web" gives "shop-web".
      if (!name.empty()) return name.substr(name.rfind('/') == std::string::npos ? 0 : name.rfind('/') + 1);
    }
  }
  if (auto n = tomlName(folder, "Cargo.toml", {"package"})) return *n;
  if (auto n = goModule(folder)) return *n;
  if (auto n = tomlName(folder, "pyproject.toml", {"project", "tool.poetry"})) return *n;
  return "";
}

// The spellings are tried in turn, so a README.md without a top heading in its first 40 lines
// still lets readme.md answer.
std::string fromReadme(const std::string& folder) {
  if (folder.empty()) return "";
  for (const char* file : {"README.md", "readme.md", "Readme.md"}) {
    for (const auto& raw : lines(folder, file, 40)) {
      const std::string line = base::TrimSpace(raw);
      if (line.starts_with("# ")) {
        const std::string title = base::TrimSpace(line.substr(2));
        if (!title.empty()) return title;
        break;
      }
    }
  }
  return "";
}

// Slashes at the end go first, or ".git" would not be seen as the ending. Cutting at a colon too
// covers the short SSH form: "git@host:shop.git" gives "shop".
std::string originRepo(std::string_view origin) {
  std::string s = base::TrimSpace(origin);
  while (!s.empty() && s.back() == '/') s.pop_back();
  if (s.ends_with(".git")) s.resize(s.size() - 4);
  const auto cut = s.find_last_of("/:");
  return cut == std::string::npos ? s : s.substr(cut + 1);
}

}  // namespace

base::Json ToJSON(const Name& n) {
  base::Json o = base::Json::object();
  o["name"] = n.name;
  if (!n.source.empty()) o["source"] = n.source;
  return o;
}

bool LooksLikeID(std::string_view text) {
  const std::string t = base::TrimSpace(text);
  if (t.empty()) return false;
  bool all_hex = true;
  for (char c : t) all_hex = all_hex && base::HexDigit(c) >= 0;
  // Short words made of hexadecimal letters, such as "cafe", stay usable as names; 16 digits are
  // where an id begins.
  if (all_hex) return t.size() >= 16;
  return base::IsUUID(t);
}

std::string Clean(std::string_view text) {
  std::string out;
  bool gap = false;
  for (char c : text) {
    if (space(c)) {
      gap = true;
      continue;
    }
    // A blank is written only once a later character needs it, which trims both ends and makes
    // runs single in one pass.
    if (gap && !out.empty()) out.push_back(' ');
    gap = false;
    out.push_back(c);
  }
  // Cut at 80 code points, never inside a UTF-8 sequence.
  size_t points = 0;
  for (size_t i = 0; i < out.size(); ++i) {
    if ((static_cast<unsigned char>(out[i]) & 0xC0) == 0x80) continue;
    if (++points > 80) {
      out.resize(i);
      // The cut can leave a blank at the end: 79 letters, a blank and "y" are cut after the blank,
      // then trimmed to 79.
      out = base::TrimSpace(out);
      break;
    }
  }
  // Tested after the cut, so a text whose first 80 characters are all hexadecimal is refused
  // whatever followed them.
  return LooksLikeID(out) ? std::string() : out;
}

Name Of(std::string_view given, std::string_view folder, std::string_view origin) {
  if (auto n = Clean(given); !n.empty()) return {n, "given"};
  const std::string clean = folder.empty() ? std::string() : base::Clean(folder);
  // These paths have no last element to use as a name, yet files beneath them are still read
  // further down.
  if (!clean.empty() && clean != "." && clean != "/") {
    if (auto n = Clean(base::Base(clean)); !n.empty()) return {n, "folder"};
  }
  if (auto n = Clean(originRepo(origin)); !n.empty()) return {n, "origin"};
  if (auto n = Clean(fromManifest(clean)); !n.empty()) return {n, "manifest"};
  if (auto n = Clean(fromReadme(clean)); !n.empty()) return {n, "readme"};
  return {};
}

}  // namespace qvl::projectname
