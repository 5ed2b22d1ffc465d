/*
 * Keeps pictures on disk under the digest of their own bytes, so equal pictures share one name.
 * Save derives the name and writes both files; the readers check a name before they build a file
 * name from it, and Path relies on Open for its answer.
 */
#include "features/image-gen/runner/store.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include "platform/base/beneath.hpp"
#include "platform/base/crypto.hpp"
#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/base/text.hpp"
#include "platform/base/unmarshal_as.hpp"

namespace qvl::features::image_gen {

std::string Store::RefOf(std::string_view png) { return "sha256:" + base::Sha256Hex(png); }

bool Store::ValidName(std::string_view name) { return name.size() == 64 && base::IsLowerHex(name); }

Result<> Store::Save(std::string_view png, contract::ImageGenAsset& card) const {
  card.AssetRef = RefOf(png);
  card.Mime = "image/png";
  card.Bytes = static_cast<int64_t>(png.size());
  card.Result.AssetRef = card.AssetRef;
  // Skips the seven characters of "sha256:", leaving the 64 digits that ValidName accepts.
  const std::string name = card.AssetRef.substr(7);
  if (auto r = base::MkdirAll(dir_, 0700); !r) return r;
  // Both writes go through this one descriptor, so they land in the same folder even if its path
  // is changed in between.
  auto dir = base::OpenBeneath(dir_, "", O_RDONLY | O_DIRECTORY);
  if (!dir) return Fail(dir.error());
  // The picture goes first, so a failed picture write leaves no new card behind.
  if (auto r = base::WriteFileAt(dir->get(), name + ".png", png, 0600); !r) return r;
  return base::WriteFileAt(dir->get(), name + ".json", base::MarshalIndent(contract::ToJSON(card)) + "\n", 0600);
}

Result<base::Fd> Store::Open(std::string_view name) const {
  if (!ValidName(name)) return Fail(Error(ErrNoSuchPicture));
  auto fd = base::OpenBeneath(dir_, std::string(name) + ".png", O_RDONLY);
  if (!fd) return Fail(Error(ErrNoSuchPicture));
  struct stat st {};
  // Checks the opened descriptor, not the path, so the file tested is the file returned; a
  // directory can also be opened read-only and is refused here.
  if (::fstat(fd->get(), &st) != 0 || !S_ISREG(st.st_mode)) return Fail(Error(ErrNoSuchPicture));
  return fd;
}

Result<std::string> Store::Path(std::string_view name) const {
  if (auto fd = Open(name); !fd) return Fail(fd.error());
  return base::Join(dir_, std::string(name) + ".png");
}

Result<contract::ImageGenAsset> Store::Card(std::string_view name) const {
  if (!ValidName(name)) return Fail(Error(ErrNoSuchPicture));
  auto text = base::ReadFileBeneath(dir_, std::string(name) + ".json", kMaxCardBytes);
  if (!text) return Fail(Error(ErrNoSuchPicture));
  return DecodeCard(*text);
}

Result<contract::ImageGenAsset> DecodeCard(std::string_view text) {
  return base::UnmarshalAs<contract::ImageGenAsset>(text);
}

}  // namespace qvl::features::image_gen
