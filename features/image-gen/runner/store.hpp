// The picture store: every finished picture as a PNG file named by the
// SHA-256 digest of its bytes, with a JSON card beside it that says how it
// was made.
//
//   Store store(base::Join(data_dir, "assets"));
//   contract::ImageGenAsset card{.CreatedAt = now, .Prompt = "a fox"};
//   if (auto r = store.Save(png, card); !r) ...   // card.AssetRef is "sha256:<64 hex>"
//   auto fd = store.Open(Name(card.AssetRef));      // the PNG, opened beneath the folder
//
// A name from outside is checked ("^[0-9a-f]{64}$") before any path is
// made of it, and every file is opened beneath the store's folder without
// following a link out, so no name can reach a file outside it.
#pragma once

#include <string>
#include <string_view>

#include "features/image-gen/contract/contract.hpp"
#include "platform/base/error.hpp"
#include "platform/base/fd.hpp"

namespace qvl::features::image_gen {

// The answer of `Path`, `Open` and `Card` for a name without a picture.
inline constexpr Sentinel ErrNoSuchPicture{"no such picture"};

// The largest card file read back.
inline constexpr size_t kMaxCardBytes = 1 << 20;

class Store {
 public:
  // A store on `dir`; nothing is created until the first save.
  explicit Store(std::string dir) : dir_(std::move(dir)) {}

  // "sha256:" and the lowercase hexadecimal SHA-256 digest of `png`.
  [[nodiscard]] static std::string RefOf(std::string_view png);
  // Whether `name` is 64 lowercase hexadecimal digits.
  [[nodiscard]] static bool ValidName(std::string_view name);

  // Fills the card's `AssetRef`, `Mime`, `Bytes` and the result's
  // `AssetRef`, then writes the picture and the card (each by rename, mode
  // 0600, in a folder of mode 0700). The card is filled even when a write
  // fails; a PNG written before a failed card stays.
  [[nodiscard]] Result<> Save(std::string_view png, contract::ImageGenAsset& card) const;

  // The path of the name's PNG when the name is valid and the file exists;
  // else ErrNoSuchPicture.
  [[nodiscard]] Result<std::string> Path(std::string_view name) const;
  // The name's PNG opened for reading beneath the folder (a regular file
  // only); else ErrNoSuchPicture.
  [[nodiscard]] Result<base::Fd> Open(std::string_view name) const;
  // The name's card; ErrNoSuchPicture when the name is invalid or the card
  // cannot be read, the decoding error when it is not a card.
  [[nodiscard]] Result<contract::ImageGenAsset> Card(std::string_view name) const;

  [[nodiscard]] const std::string& Dir() const { return dir_; }

 private:
  std::string dir_;
};

// Decodes the text of a card file.
[[nodiscard]] Result<contract::ImageGenAsset> DecodeCard(std::string_view text);

}  // namespace qvl::features::image_gen
