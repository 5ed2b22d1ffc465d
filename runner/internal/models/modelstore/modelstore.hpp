// Downloads and the model store.
//
// `Download` fetches one file into "<dest>.part", resumes a cut transfer
// with a range request, checks size and SHA-256 and only then renames the
// file into place. `Store` keeps installed models on disk, one folder per
// model (<Dir>/<kind>/<slug>/ with the model file and manifest.json), lists
// them with the files an older flat layout left directly in <Dir>, and
// removes a model's folder.
//
//   auto sum = qvl::modelstore::Download(ctx, client, url, store.Path(entry), entry.SHA256, entry.Size, on_progress);
//   if (!sum) return qvl::Fail(sum.error());   // the .part stays unless the bytes were wrong
//   (void)store.Write(manifest);
//   for (const auto& m : store.List()) ...     // catalog models first, then by id
#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/base/json.hpp"
#include "runner/internal/models/catalog/catalog.hpp"

namespace qvl::net {
class Client;
}

namespace qvl::modelstore {

// Progress of a transfer: bytes so far, the expected total (0 when
// unknown) and whether it resumed an earlier ".part" file.
using Progress = std::function<void(int64_t so_far, int64_t total, bool resumed)>;

// Fetches `url` into `dest` and returns the SHA-256 (lower-case hex) of the
// stored file. `sha256` and `size` are what is expected, empty and 0 when
// unknown. Progress is reported at most every 250 ms, once at the start
// and once when the bytes are in. With a known size, a body that goes past
// it is cut there and the working file discarded.
[[nodiscard]] Result<std::string> Download(const Context& ctx, const net::Client& client, std::string_view url,
                                           const std::string& dest, std::string_view sha256, int64_t size,
                                           const Progress& progress = nullptr);

// A file's SHA-256 (64 lower-case hex digits) and the bytes read; the file
// is streamed, never held whole.
[[nodiscard]] Result<std::pair<std::string, int64_t>> HashFile(const std::string& path);

// The content of manifest.json.
struct Manifest {
  std::string ID;
  std::string Kind;
  std::string Label;
  std::string Repo;
  std::string File;
  int64_t Size = 0;
  // Of the installed bytes; empty for a file of the flat layout.
  std::string SHA256;
  // "catalog", "hub" or "none": what the bytes were checked against.
  std::string Verified;
  std::string Engine;
  int Dim = 0;
  std::string Base;
  std::string BaseSHA256;
  // Absolute path of the model file.
  std::string Path;
  // RFC 3339.
  std::string InstalledAt;
  bool Legacy = false;
};

[[nodiscard]] base::Json ToJSON(const Manifest& m);
[[nodiscard]] Result<> FromJSON(const base::Json& v, Manifest& m);
[[nodiscard]] Result<Manifest> ManifestFromJSON(std::string_view text);

// The manifest of `e` as the catalog describes it: its id, kind, label,
// repo, file, engine and dimension; what the bytes on disk say (size,
// checksum, path, time) is the caller's to fill.
[[nodiscard]] Manifest Described(const catalog::Entry& e);

// The installed models under one folder. No lock: the service that owns
// the store serialises writes to one model.
class Store {
 public:
  explicit Store(std::string dir) : Dir(std::move(dir)) {}

  // The models folder.
  std::string Dir;

  // <Dir>/<kind>/<slug of id>.
  [[nodiscard]] std::string Folder(std::string_view kind, std::string_view id) const;
  // The folder of the entry's kind and id joined with the last element of
  // its File.
  [[nodiscard]] std::string Path(const catalog::Entry& e) const;
  // Stores the manifest (indented JSON, replaced atomically).
  [[nodiscard]] Result<> Write(const Manifest& m) const;
  // The manifest of a kind and id, and whether it counts: it decodes and
  // its path names an existing file that is not a folder.
  [[nodiscard]] std::pair<Manifest, bool> Read(std::string_view kind, std::string_view id) const;
  // Every installed model: llm, adapter, speech, embed, then the flat
  // layout; catalog ids first, each group by id.
  [[nodiscard]] std::vector<Manifest> List() const;
  // Deletes the folder of a model. Refuses a manifest whose path lies
  // outside its folder, a file of the flat layout, an unknown kind and an
  // id that is empty, "." or "..".
  [[nodiscard]] Result<> Remove(std::string_view kind, std::string_view id) const;

 private:
  [[nodiscard]] std::vector<Manifest> legacy(std::set<std::string, std::less<>>& known) const;
};

}  // namespace qvl::modelstore
