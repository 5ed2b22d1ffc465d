// Publishing a built web game to the game shelf of the web app, and
// listing what the shelf holds.
//
// A publish reads the game's passport (game.json at the folder's root),
// lets flags override it, declares a new version with every file's size
// and SHA-256, uploads the files one by one and commits the version:
//
//   auto m = qvl::gamepub::ReadManifest("dist");        // missing file: empty passport
//   auto files = qvl::gamepub::Collect("dist");          // sorted, bounded, never through a link out
//   qvl::gamepub::NextVersion("1.0.9");                  // "1.0.10"
//   qvl::gamepub::SlugOf("Chess Deluxe_2");              // "chess-deluxe-2"
//
// The publishing token comes from QVL_GAME_TOKEN, goes only into the
// Authorization header and is never printed; replies that are shown pass
// the secret mask and the terminal filter.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/base/json.hpp"

namespace qvl::gamepub {

// The limits of one version.
inline constexpr size_t kMaxFiles = 500;
inline constexpr int64_t kMaxFileBytes = 10485760;
inline constexpr int64_t kMaxTotalBytes = 104857600;
// The largest passport read.
inline constexpr size_t kMaxManifestBytes = size_t{1} << 20;

// The game's passport, game.json.
struct Manifest {
  std::string ID{};
  std::string Name{};
  std::string Tagline{};
  std::string Entry{};
  std::string Cover{};
  std::string Version{};
};

// One file of the game: its path below the folder ("/" between parts),
// its size and the SHA-256 of its content in hex.
struct File {
  std::string Path{};
  int64_t Size = 0;
  std::string SHA{};
};

// The files of a folder and their total size.
struct Bundle {
  std::vector<File> Files{};
  int64_t Total = 0;
};

// Reads game.json of `folder`; a missing file is an empty passport.
[[nodiscard]] Result<Manifest> ReadManifest(const std::string& folder);
// Decodes a passport's text.
[[nodiscard]] Result<Manifest> DecodeManifest(std::string_view data);
// Every file of the game, sorted by path in byte order.
[[nodiscard]] Result<Bundle> Collect(const std::string& folder);
// The version after `v`: the third of three dot-separated parts plus one,
// else "1.0.0".
[[nodiscard]] std::string NextVersion(std::string_view v);
// The key a name gives: a-z, 0-9 and single dashes between words.
[[nodiscard]] std::string SlugOf(std::string_view name);
// A size for people: "%d KB" rounded up below 1 MiB, else "%.1f MB".
[[nodiscard]] std::string humanBytes(int64_t n);

// One game of the shelf as the list shows it.
struct Shelved {
  std::string ID{};
  std::string Name{};
  std::string Ver{};
  std::string AuthorName{};
  int64_t Bytes = 0;
  int64_t Plays = 0;
};
// Decodes the shelf's reply; keys are matched without regard to case.
[[nodiscard]] Result<std::vector<Shelved>> DecodeShelf(std::string_view data);

// The mappings of the passport and of one shelved game from JSON.
[[nodiscard]] Result<> FromJSON(const base::Json& v, Manifest& m);
[[nodiscard]] Result<> FromJSON(const base::Json& v, Shelved& g);

// `qvl game`: the words after "game"; 0, 1 or 2.
[[nodiscard]] int Run(const std::vector<std::string>& words, std::ostream& out, std::ostream& err);

}  // namespace qvl::gamepub
