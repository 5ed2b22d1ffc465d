// The game's passport, its files, versions and keys, and the shelf's reply.
#include "runner/internal/product/gamepub/gamepub.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <limits>

#include "platform/base/beneath.hpp"
#include "platform/base/crypto.hpp"
#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/base/json_fields.hpp"
#include "platform/base/json_map.hpp"
#include "platform/base/text.hpp"
#include "platform/base/tree.hpp"
#include "platform/base/unmarshal_as.hpp"

namespace qvl::gamepub {

// One rule set serves the passport, a shelved game and the reply around them, so keys match alike
// in all three.
constexpr base::MapRules kRules{};

constexpr auto kManifestFields =
    base::JsonFields(base::Key("id", &Manifest::ID), base::Key("name", &Manifest::Name),
                     base::Key("tagline", &Manifest::Tagline), base::Key("entry", &Manifest::Entry),
                     base::Key("cover", &Manifest::Cover), base::Key("version", &Manifest::Version));
Result<> FromJSON(const base::Json& v, Manifest& m) {
  return base::DecodeFields(v, m, "Manifest", kManifestFields, kRules);
}

constexpr auto kShelvedFields =
    base::JsonFields(base::Key("ID", &Shelved::ID), base::Key("Name", &Shelved::Name), base::Key("Ver", &Shelved::Ver),
                     base::Key("AuthorName", &Shelved::AuthorName), base::Key("Bytes", &Shelved::Bytes),
                     base::Key("Plays", &Shelved::Plays));
Result<> FromJSON(const base::Json& v, Shelved& g) { return base::DecodeFields(v, g, "game", kShelvedFields, kRules); }

// The shelf's whole reply.
struct Shelf {
  std::vector<Shelved> Games{};
};

static Result<> FromJSON(const base::Json& v, Shelf& s) {
  base::ObjectMapper om(v, "shelf", kRules);
  om.Map("games", s.Games);
  return om.Done();
}

namespace {

// The SHA-256 of a file opened beneath the game folder, and its size.
Result<std::pair<std::string, int64_t>> digest(const std::string& folder, const std::string& rel) {
  // The size, the type and the content below all come from this one descriptor, so they describe
  // the same file even if the path is replaced meanwhile.
  auto fd = base::OpenBeneath(folder, rel, O_RDONLY);
  if (!fd) return Fail(fd.error());
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return Fail(ErrnoError("stat", rel, errno));
  if (!S_ISREG(st.st_mode)) return Fail(Error(fmt::format("{}: {}", rel, base::ErrNotRegular.message), base::ErrNotRegular));
  if (st.st_size > kMaxFileBytes) {
    return Failf("{}: {} байт — больше потолка {}", rel, static_cast<int64_t>(st.st_size), kMaxFileBytes);
  }
  base::Sha256Stream h;
  std::array<char, 64 * 1024> buf{};
  int64_t size = 0;
  for (;;) {
    const ssize_t n = ::read(fd->get(), buf.data(), buf.size());
    if (n < 0) {
      // An interrupted read delivered no bytes, so trying again neither skips nor repeats content
      // in the hash.
      if (errno == EINTR) continue;
      return Fail(ErrnoError("read", rel, errno));
    }
    if (n == 0) break;
    size += n;
    // The limit is checked again on the bytes really read, since the file can grow after fstat.
    if (size > kMaxFileBytes) return Failf("{}: {} байт — больше потолка {}", rel, size, kMaxFileBytes);
    h.Update(std::string_view(buf.data(), static_cast<size_t>(n)));
  }
  // The size is the count of hashed bytes, not st_size, so the pair always describes the same
  // content.
  return std::pair{h.FinishHex(), size};
}

}  // namespace

Result<Manifest> DecodeManifest(std::string_view data) {
  auto m = base::UnmarshalAs<Manifest>(data);
  if (!m) return Fail(Wrap(m.error(), "game.json"));
  return m;
}

Result<Manifest> ReadManifest(const std::string& folder) {
  auto abs = base::Abs(folder);
  if (!abs) return Fail(abs.error());
  auto data = base::ReadFileBeneath(*abs, "game.json", kMaxManifestBytes);
  if (!data) {
    // Only a missing file counts as an empty passport; other read errors go back to the caller.
    if (Is(data.error(), ErrNotExist)) return Manifest{};
    return Fail(data.error());
  }
  return DecodeManifest(*data);
}

Result<Bundle> Collect(const std::string& folder) {
  Bundle b;
  auto abs = base::Abs(folder);
  if (!abs) return Fail(abs.error());
  const std::string root = *abs;
  auto walked = base::WalkNoFollow(root, [&](const base::WalkEntry& e) -> Result<base::WalkNext> {
    // Cuts the root off the walked path: with root "/tmp/g", "/tmp/g/a/b.js" becomes "/a/b.js" and
    // then "a/b.js". The root itself leaves an empty text and is passed over.
    std::string rel = e.path.size() > root.size() ? e.path.substr(root.size()) : "";
    while (rel.starts_with('/')) rel.erase(0, 1);
    if (rel.empty()) return base::WalkNext::kContinue;
    const std::string name = base::Base(rel);
    if (e.info.is_dir) {
      // Matched by the last part of the path, so these folders are left out with all their content
      // at any depth.
      if (name == ".git" || name == "node_modules" || name == ".DS_Store") return base::WalkNext::kSkipDir;
      return base::WalkNext::kContinue;
    }
    // The passport is compared by its whole path and .DS_Store by its name: "game.json" is left
    // out, "a/game.json" is collected.
    if (rel == "game.json" || name == ".DS_Store") return base::WalkNext::kContinue;
    // Refuses a large regular file before it is opened. Other entries, links among them, are
    // judged by digest from what the open yields.
    if (e.info.is_regular && e.info.size > kMaxFileBytes) {
      return Failf("{}: {} байт — больше потолка {}", rel, e.info.size, kMaxFileBytes);
    }
    auto sum = digest(root, rel);
    if (!sum) return Fail(sum.error());
    b.Files.push_back(File{.Path = rel, .Size = sum->second, .SHA = sum->first});
    b.Total += sum->second;
    return base::WalkNext::kContinue;
  });
  if (!walked) return Fail(walked.error());
  // Byte order makes the list independent of the walk's order. "a.txt" comes before "a/b.js",
  // because '.' is one below '/'.
  std::ranges::sort(b.Files, [](const File& x, const File& y) { return x.Path < y.Path; });
  if (b.Files.empty()) return Failf("в {} нечего выкладывать", folder);
  // Reaching a limit exactly is allowed: 500 files pass and 501 fail.
  if (b.Files.size() > kMaxFiles) return Failf("{} файлов — больше потолка {}", b.Files.size(), kMaxFiles);
  if (b.Total > kMaxTotalBytes) return Failf("{} байт — больше потолка {}", b.Total, kMaxTotalBytes);
  return b;
}

std::string NextVersion(std::string_view v) {
  const auto parts = base::Split(v, ".");
  if (parts.size() == 3) {
    // The upper bound keeps the increment from overflowing; a third part at the largest int falls
    // through to "1.0.0". The first two parts are copied unchecked, so "v2.3.4" gives "v2.3.5".
    if (auto n = base::Atoi(parts[2]); n && *n < std::numeric_limits<int>::max()) {
      return fmt::format("{}.{}.{}", parts[0], parts[1], *n + 1);
    }
  }
  return "1.0.0";
}

std::string SlugOf(std::string_view name) {
  const std::string lower = base::ToLower(name);
  std::string out;
  // Works byte by byte. Characters outside the two sets vanish without leaving a dash: "a!b" gives
  // "ab", and a name wholly in Cyrillic gives an empty key.
  for (char c : lower) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      out += c;
    } else if ((c == ' ' || c == '-' || c == '_') && !out.empty() && out.back() != '-') {
      // A dash is added only after a letter or digit, so runs collapse. "--a--b--" builds "a-b-",
      // and the trimming below makes it "a-b".
      out += '-';
    }
  }
  while (out.starts_with('-')) out.erase(0, 1);
  while (out.ends_with('-')) out.pop_back();
  return out;
}

std::string humanBytes(int64_t n) {
  // Adding 1023 rounds up: 1 gives 1 KB and 1048575 gives 1024 KB. The sum can't overflow, as n is
  // below 1 MiB here.
  if (n < 1048576) return fmt::format("{} KB", (n + 1023) / 1024);
  return fmt::format("{:.1f} MB", static_cast<double>(n) / 1048576.0);
}

Result<std::vector<Shelved>> DecodeShelf(std::string_view data) {
  auto s = base::UnmarshalAs<Shelf>(data);
  if (!s) return Fail(s.error());
  return std::move(s->Games);
}

}  // namespace qvl::gamepub
