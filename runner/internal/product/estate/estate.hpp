// The owner's catalog: what the owner of a monorepo owns (its products,
// its DNS zones with whether each is used and what answers on it, its
// GitHub accounts and its repositories with their roles, archived flags
// and the places of their working copies), read from two JSON files inside
// that monorepo and filtered for the door's catalog_read.
//
//   auto cat = qvl::estate::Load(root);
//   if (!cat && Is(cat.error(), qvl::estate::ErrNoEstate)) ...;  // any other repository
//   auto unused = cat->DomainsOf({.Used = "unused"});
//
// Both files are read beneath the working copy, never through a symbolic
// link, and at most 1 MiB each.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.hpp"

namespace qvl::estate {

// The working copy holds no estate (or no catalog) file.
inline constexpr Sentinel ErrNoEstate{"this working copy holds no estate"};

// Where the two files live in the owner's monorepo.
inline constexpr std::string_view kEstatePath = "src/features/products/owner/estate.json";
inline constexpr std::string_view kCatalogPath = "src/features/products/content/catalog.json";
// The largest file read.
inline constexpr size_t kMaxFile = 1048576;

struct Product {
  std::string ID{}, Tab{}, Name{}, URL{}, Line{};
};
struct Org {
  std::string Name{}, Role{}, Line{};
};
struct Domain {
  std::string Zone{};
  bool Used = false;
  std::string Role{}, Since{}, Serves{}, Note{};
  std::vector<std::string> Products{}, Repos{};
};
struct Copy {
  std::string Machine{}, Dir{}, Branch{};
};
struct Place {
  std::string Disk{}, Path{};
  std::vector<Copy> Copies{};
};
struct Repo {
  std::string Org{}, Name{}, Role{};
  bool Archived = false;
  std::string Line{};
  std::vector<std::string> Products{};
  std::optional<estate::Place> Place{};
  [[nodiscard]] std::string FullName() const { return Org + "/" + Name; }
};

// The estate file: a missing or null list is an empty list.
struct Estate {
  std::vector<Org> Orgs{};
  std::vector<Domain> Domains{};
  std::vector<Repo> Repos{};
};

// An empty field does not filter.
struct Filter {
  std::string Used{}, Org{}, Product{}, Query{};
  bool Archived = false;
};

// The loaded catalog: the catalog file's products, the estate's orgs,
// domains and repositories, each in stored order.
struct Catalog {
  std::vector<Product> Products{};
  std::vector<Org> Orgs{};
  std::vector<Domain> Domains{};
  std::vector<Repo> Repos{};

  [[nodiscard]] std::vector<Domain> DomainsOf(const Filter& f) const;
  // The kept repositories and the number of archived ones left out.
  [[nodiscard]] std::pair<std::vector<Repo>, int> ReposOf(const Filter& f) const;
  // Products of the tab "ours" first, each group in stored order.
  [[nodiscard]] std::vector<Product> ProductsOf(const Filter& f) const;
};

// The bytes of the estate file of the working copy at `root`: a regular
// file, not a link, at most kMaxFile bytes; ErrNoEstate without the file.
// The runner's atlas feature serves them as they stand.
[[nodiscard]] Result<std::string> ReadEstateFile(const std::string& root);
// The estate of the working copy at `root`; ErrNoEstate without the file.
[[nodiscard]] Result<Estate> LoadEstate(const std::string& root);
// The estate and the catalog file; ErrNoEstate when either is missing.
[[nodiscard]] Result<Catalog> Load(const std::string& root);

// The estate file's text.
[[nodiscard]] Result<Estate> ParseEstate(std::string_view text);
// The catalog file's text: its products, orgs, domains and repos.
[[nodiscard]] Result<Catalog> Parse(std::string_view text);

// Whether the query (empty: anything) is inside one of `texts`, ignoring case.
[[nodiscard]] bool hit(std::string_view query, const std::vector<std::string>& texts);

}  // namespace qvl::estate
