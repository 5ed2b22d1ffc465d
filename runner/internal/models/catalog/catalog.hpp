// The local model catalog: the models the runner installs by name, what a
// name resolves to, the folder name of an id, and the two questions the
// runner asks the Hugging Face hub about one file (its record and its
// download address).
//
//   auto e = qvl::catalog::Resolve(" whisper-tiny ", "");      // the catalog entry
//   auto h = qvl::catalog::Resolve("org/repo:dir/m.gguf", "");  // a hub reference, kind llm
//   std::string folder = qvl::catalog::Slug(h->ID);            // "org--repo--dir--m.gguf"
//   auto rec = qvl::catalog::HubRecord(ctx, client, hub, h->Repo, h->File);
//   std::string url = qvl::catalog::FileURL(hub, h->Repo, h->File);
//
// A name is a catalog id or `owner/repo:file`; anything else is refused
// with a sentence that says what a name must look like.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/base/json.hpp"
#include "platform/base/json_fields.hpp"

namespace qvl::net {
class Client;
}

namespace qvl::catalog {

// What a model is for: "llm", "embed", "speech" or "adapter".
using Kind = std::string;
inline constexpr std::string_view kLLM = "llm";
inline constexpr std::string_view kEmbed = "embed";
inline constexpr std::string_view kSpeech = "speech";
inline constexpr std::string_view kAdapter = "adapter";

// The Hugging Face hub's web address, the default of the hub setting.
inline constexpr std::string_view kDefaultHub = "https://huggingface.co";

// The note of a model named by a hub reference.
inline constexpr std::string_view kHubNote = "from Hugging Face, hash taken from the hub's LFS record";

// What a model is and where its bytes are: what the compiled catalog and
// the signed registry both say of a model, under the same keys.
struct Source {
  // Catalog id, registry id, or the whole trimmed hub reference.
  std::string ID;
  std::string Kind;  // a Kind
  std::string Label;
  // Hugging Face repository id, owner/name.
  std::string Repo;
  // Path of the file inside the repository; may contain "/" (never in the
  // registry, whose files are bare names).
  std::string File;
  // A direct download address, used instead of the hub's when set.
  std::string URL;
  // Expected size in bytes; 0 while unknown.
  int64_t Size = 0;
  // Expected SHA-256 (hex); empty while unknown.
  std::string SHA256;
};

// Source's members, read and written in this order; an empty url or
// sha256 is left out of what is written.
inline constexpr auto kSourceFields = base::JsonFields(
    base::Key("id", &Source::ID), base::Key("kind", &Source::Kind), base::Key("label", &Source::Label),
    base::Key("repo", &Source::Repo), base::Key("file", &Source::File), base::OmitEmpty("url", &Source::URL),
    base::Key("size", &Source::Size), base::OmitEmpty("sha256", &Source::SHA256));

// One installable model file.
struct Entry : Source {
  std::string Note;
  // "llama-server", "qvl-voice" or "qvl-embed".
  std::string Engine;
  // Vector width of an embedding model; 0 otherwise.
  int Dim = 0;
  // For an adapter: the id and SHA-256 of its base model.
  std::string Base;
  std::string BaseSHA256;
};

// The entry as JSON, keys in field order, empty optional keys left out.
[[nodiscard]] base::Json ToJSON(const Entry& e);

// The compiled catalog, in its order. Its digests are empty: the
// publishers' values come through the catalog digest setting (Resolve).
[[nodiscard]] const std::vector<Entry>& Catalog();

// Whether `id` is the id of a catalog entry.
[[nodiscard]] bool IsCatalogID(std::string_view id);

// The engine program that runs models of `kind`: "qvl-embed" for embed,
// "qvl-voice" for speech, "llama-server" for everything else.
[[nodiscard]] std::string EngineOf(std::string_view kind);

// The catalog digest setting: catalog id -> the publisher's SHA-256.
using Digests = std::map<std::string, std::string, std::less<>>;

// The entry that `name` names, checked against `kind` when that is not
// empty. A catalog entry gets its digest from `digests` when given.
[[nodiscard]] Result<Entry> Resolve(std::string_view name, std::string_view kind, const Digests* digests = nullptr);

// The folder name of an id: "/", ":" and "\" become "--", a space "-".
[[nodiscard]] std::string Slug(std::string_view id);

// The last element of a "/"-separated path, a trailing "/" ignored.
[[nodiscard]] std::string_view LastElement(std::string_view p);

// What the hub's file list says about one file.
struct HubFile {
  int64_t Size = 0;
  // The SHA-256 of the hub's large-file record; empty when it has none.
  std::string SHA256;
};

// Asks the hub at `hub` for the record of `file` in `repo`. The hub hands a
// long folder out a page at a time; the pages are followed, on the hub's
// own scheme, host and port only, until the file turns up, there is no next
// page, or a bound of pages is reached.
[[nodiscard]] Result<HubFile> HubRecord(const Context& ctx, const net::Client& client, std::string_view hub,
                                        std::string_view repo, std::string_view file);

// Finds `file` in a hub file list (a JSON array of objects with `path`,
// `size` and `lfs.oid`): the reading half of HubRecord.
[[nodiscard]] Result<HubFile> ParseHubListing(std::string_view body, std::string_view repo, std::string_view file);

// The hub's download address of `file` in `repo`, each path segment escaped.
[[nodiscard]] std::string FileURL(std::string_view hub, std::string_view repo, std::string_view file);

}  // namespace qvl::catalog
