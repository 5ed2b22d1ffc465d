/*
 * Keeps installed models on disk as one folder per model, found by kind and slug, each described
 * by a manifest.json. Write and Read meet at the path that Folder computes, while List walks the
 * kind folders and then adds bare files at the top of the store that match a catalog entry. A
 * manifest counts just while its model file still exists, so each question goes back to the disk
 * and no result is cached. Remove deletes a whole folder, once the manifest's path is shown to lie
 * inside it.
 */
#include <algorithm>

#include "platform/base/files.hpp"
#include "platform/base/json_fields.hpp"
#include "platform/base/json_map.hpp"
#include "platform/base/text.hpp"
#include "platform/base/time.hpp"
#include "platform/base/unmarshal_as.hpp"
#include "runner/internal/models/modelstore/modelstore.hpp"

namespace qvl::modelstore {

namespace {

// A manifest is a small file; anything larger is not one of ours.
constexpr size_t kManifestLimit = size_t{1} << 20;
constexpr base::MapRules kManifestRules{};
// List scans the kind folders in this order, and Remove accepts no kind outside it.
constexpr std::string_view kKindOrder[] = {catalog::kLLM, catalog::kAdapter, catalog::kSpeech, catalog::kEmbed};

// The manifest's members, in the order they are written.
constexpr auto kManifestFields = base::JsonFields(
    base::Key("id", &Manifest::ID), base::Key("kind", &Manifest::Kind), base::Key("label", &Manifest::Label),
    base::Key("repo", &Manifest::Repo), base::Key("file", &Manifest::File), base::Key("size", &Manifest::Size),
    base::Key("sha256", &Manifest::SHA256), base::Key("verified", &Manifest::Verified),
    base::Key("engine", &Manifest::Engine), base::OmitEmpty("dim", &Manifest::Dim),
    base::OmitEmpty("base", &Manifest::Base), base::OmitEmpty("baseSha256", &Manifest::BaseSHA256),
    base::Key("path", &Manifest::Path), base::Key("installedAt", &Manifest::InstalledAt),
    base::OmitEmpty("legacy", &Manifest::Legacy));

bool KnownKind(std::string_view k) {
  return std::find(std::begin(kKindOrder), std::end(kKindOrder), k) != std::end(kKindOrder);
}

// A model file counts while it exists and is not a folder.
bool Counts(const Manifest& m) {
  if (m.Path.empty()) return false;
  auto st = base::Stat(m.Path);
  return st && !st->is_dir;
}

// A missing, oversized or undecodable manifest and one whose model file is gone all give the same
// {empty, false}, so callers cannot tell these cases apart.
std::pair<Manifest, bool> ReadManifestIn(const std::string& folder) {
  auto text = base::ReadFileLimit(base::Join(folder, "manifest.json"), kManifestLimit);
  if (!text) return {Manifest{}, false};
  auto m = ManifestFromJSON(*text);
  if (!m || !Counts(*m)) return {Manifest{}, false};
  return {std::move(*m), true};
}

}  // namespace

base::Json ToJSON(const Manifest& m) { return base::EncodeFields(m, kManifestFields); }
Result<> FromJSON(const base::Json& v, Manifest& m) {
  return base::DecodeFields(v, m, "Manifest", kManifestFields, kManifestRules);
}

// Size, SHA256, Verified, Path and InstalledAt keep their defaults, because they belong to an
// installed file; the caller fills in what it knows.
Manifest Described(const catalog::Entry& e) {
  Manifest m;
  m.ID = e.ID;
  m.Kind = e.Kind;
  m.Label = e.Label;
  m.Repo = e.Repo;
  m.File = e.File;
  m.Engine = e.Engine;
  m.Dim = e.Dim;
  return m;
}

Result<Manifest> ManifestFromJSON(std::string_view text) { return base::UnmarshalAs<Manifest>(text); }

std::string Store::Folder(std::string_view kind, std::string_view id) const {
  return base::Join(Dir, kind, catalog::Slug(id));
}

std::string Store::Path(const catalog::Entry& e) const {
  return base::Join(Folder(e.Kind, e.ID), catalog::LastElement(e.File));
}

// The folder must exist before the manifest can be written into it. The model file is not looked
// at here, but until m.Path names an existing file, Read and List pass over the manifest.
Result<> Store::Write(const Manifest& m) const {
  const std::string folder = Folder(m.Kind, m.ID);
  if (auto r = base::MkdirAll(folder, 0755); !r) return r;
  return base::WriteFileAtomic(base::Join(folder, "manifest.json"), base::MarshalIndent(ToJSON(m)) + "\n", 0644);
}

std::pair<Manifest, bool> Store::Read(std::string_view kind, std::string_view id) const {
  return ReadManifestIn(Folder(kind, id));
}

std::vector<Manifest> Store::List() const {
  std::vector<Manifest> out;
  std::set<std::string, std::less<>> known;
  for (std::string_view kind : kKindOrder) {
    const std::string kind_dir = base::Join(Dir, kind);
    auto entries = base::ReadDir(kind_dir);
    // A kind folder that cannot be read adds nothing and does not stop the scan of the other
    // kinds.
    if (!entries) continue;
    for (const base::DirEntry& d : *entries) {
      if (!d.is_dir) continue;
      auto [m, ok] = ReadManifestIn(base::Join(kind_dir, d.name));
      if (!ok) continue;
      // The ID comes from the manifest, not from the folder's name, which is a slug. It is
      // recorded before the move below empties m.
      known.insert(m.ID);
      out.push_back(std::move(m));
    }
  }
  // This runs after the scan because it needs the full set of known IDs: a model with a counting
  // manifest is not listed a second time as a bare file.
  for (Manifest& m : legacy(known)) out.push_back(std::move(m));
  // Catalog models come first, then the rest, by ID within each group: a catalog "b" precedes a
  // non-catalog "a". Equal IDs keep their scan order because the sort is stable.
  std::stable_sort(out.begin(), out.end(), [](const Manifest& a, const Manifest& b) {
    const bool ca = catalog::IsCatalogID(a.ID);
    const bool cb = catalog::IsCatalogID(b.ID);
    if (ca != cb) return ca;
    return a.ID < b.ID;
  });
  return out;
}

// Adds each ID it reports to `known`, so two files whose names differ just in case yield one
// manifest, for the one listed first.
std::vector<Manifest> Store::legacy(std::set<std::string, std::less<>>& known) const {
  std::vector<Manifest> out;
  auto entries = base::ReadDir(Dir);
  if (!entries) return out;
  for (const base::DirEntry& d : *entries) {
    if (d.is_dir) continue;
    const std::string path = base::Join(Dir, d.name);
    for (const catalog::Entry& c : catalog::Catalog()) {
      // There is no break after a match, so one file can stand for several catalog entries that
      // share a file name.
      if (!base::EqualFold(d.name, catalog::LastElement(c.File)) || known.contains(c.ID)) continue;
      auto st = base::Stat(path);
      // The result depends on the path alone, so trying further catalog entries for this file
      // would not change it.
      if (!st || st->is_dir) break;
      Manifest m = Described(c);
      m.Size = st->size;
      m.Verified = "none";
      m.Path = path;
      // No install time was recorded for such a file, so its modification time stands in.
      m.InstalledAt = base::FormatRFC3339(st->mtime);
      m.Legacy = true;
      known.insert(c.ID);
      out.push_back(std::move(m));
    }
  }
  return out;
}

Result<> Store::Remove(std::string_view kind, std::string_view id) const {
  // A slug of "", "." or ".." would name the kind folder or the store
  // itself, and an unknown kind a folder anywhere.
  if (!KnownKind(kind) || id.empty() || id == "." || id == "..") return Failf("{} is not installed", id);
  const std::string folder = Folder(kind, id);
  if (auto [m, ok] = Read(kind, id); ok) {
    // Both sides are cleaned so that ".." parts cannot fake the prefix, and the added "/" keeps a
    // sibling out: for folder /s/llm/a, the path /s/llm/ab/m does not match.
    const std::string path = base::Clean(m.Path);
    if (!base::HasPrefix(path, base::Clean(folder) + "/")) {
      return Failf("refusing to remove: the manifest points outside its own folder");
    }
    return base::RemoveAll(folder);
  }
  // An empty set makes legacy report every matching bare file. Such a file is not deleted; the
  // error just says where it lies.
  std::set<std::string, std::less<>> none;
  for (const Manifest& m : legacy(none)) {
    if (m.ID == id) {
      return Failf("{} lives at {} from an older install; remove that file yourself if you mean it", id, m.Path);
    }
  }
  return Failf("{} is not installed", id);
}

}  // namespace qvl::modelstore
