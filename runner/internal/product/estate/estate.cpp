/*
 * Turns the estate and catalog files into plain structs and answers filtered questions about them.
 * Bytes come in through readPlain, document insists on a JSON object at the top, and listOf builds
 * one vector per named list, where the first bad entry fails the whole parse. Load then joins the
 * two files: products from the catalog, everything else from the estate. The filters on Catalog
 * return copies and leave the loaded data as it was.
 */
#include "runner/internal/product/estate/estate.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>

#include "platform/base/beneath.hpp"
#include "platform/base/json.hpp"
#include "platform/base/text.hpp"

namespace qvl::estate {

namespace {

using base::Json;

// Only a JSON true counts; a missing key, the string "true" or the number 1 all read as false.
bool flag(const Json& o, std::string_view key) {
  const Json* v = o.find(key);
  return v != nullptr && v->is_bool() && v->as_bool();
}

// Lenient, unlike objects below: a value that is not a list gives an empty result, and entries
// that are not strings are skipped.
std::vector<std::string> texts(const Json& o, std::string_view key) {
  std::vector<std::string> out;
  const Json* v = o.find(key);
  if (v == nullptr || !v->is_array()) return out;
  for (const Json& e : v->as_array())
    if (e.is_string()) out.push_back(e.as_string());
  return out;
}

// The objects of the list at `key`; a missing or null list is empty.
Result<std::vector<const Json*>> objects(const Json& doc, std::string_view key) {
  // The pointers lead into `doc`, so it must stay alive and unchanged for as long as they are
  // used.
  std::vector<const Json*> out;
  const Json* v = doc.find(key);
  // {"domains":null} ends here with an empty list, while {"repos":{}} goes on to the refusal
  // below.
  if (v == nullptr || v->is_null()) return out;
  if (!v->is_array()) return Fail(Error("json: " + std::string(key) + " is not a list"));
  for (const Json& e : v->as_array()) {
    if (!e.is_object()) return Fail(Error("json: an entry of " + std::string(key) + " is not an object"));
    out.push_back(&e);
  }
  return out;
}

// Valid JSON is not enough: "[1]" parses but is refused here, because the readers after this look
// up keys by name.
Result<Json> document(std::string_view data) {
  auto doc = base::Unmarshal(data);
  if (!doc) return Fail(doc.error());
  if (!doc->is_object()) return Fail(Error("json: the file is not an object"));
  return doc;
}

// The objects of the list at `key`, each made into a T by `make` (which
// returns a T, or a Result of one when an entry can be refused).
template <class T, class Make>
Result<std::vector<T>> listOf(const Json& doc, std::string_view key, const Make& make) {
  auto list = objects(doc, key);
  if (!list) return Fail(list.error());
  std::vector<T> out;
  for (const Json* o : *list) {
    // Naming the type as Result<T> is what lets `make` return either a plain T or a Result, since
    // a plain T converts.
    Result<T> one = make(*o);
    // One refused entry refuses the whole list, so a caller never gets a shortened one.
    if (!one) return Fail(one.error());
    out.push_back(std::move(*one));
  }
  return out;
}

Result<std::vector<Org>> orgsOf(const Json& doc) {
  // A missing field becomes an empty string, so an incomplete entry is kept rather than refused.
  return listOf<Org>(doc, "orgs", [](const Json& o) {
    return Org{.Name = o.value("name", ""), .Role = o.value("role", ""), .Line = o.value("line", "")};
  });
}

Result<std::vector<Domain>> domainsOf(const Json& doc) {
  return listOf<Domain>(doc, "domains", [](const Json& o) {
    return Domain{.Zone = o.value("zone", ""),
                  .Used = flag(o, "used"),
                  .Role = o.value("role", ""),
                  .Since = o.value("since", ""),
                  .Serves = o.value("serves", ""),
                  .Note = o.value("note", ""),
                  .Products = texts(o, "products"),
                  .Repos = texts(o, "repos")};
  });
}

Result<std::vector<Repo>> reposOf(const Json& doc) {
  // The return type is spelled out because this entry can fail: a bad "copies" list inside its
  // place refuses the repository, and with it the file.
  return listOf<Repo>(doc, "repos", [](const Json& o) -> Result<Repo> {
    Repo r{.Org = o.value("org", ""),
           .Name = o.value("name", ""),
           .Role = o.value("role", ""),
           .Archived = flag(o, "archived"),
           .Line = o.value("line", ""),
           .Products = texts(o, "products"),
           .Place = std::nullopt};
    // A place that is missing or not an object leaves the field unset. An object without "copies"
    // still gives a Place, with an empty list of copies.
    if (const Json* p = o.find("place"); p != nullptr && p->is_object()) {
      auto copies = listOf<Copy>(*p, "copies", [](const Json& c) {
        return Copy{.Machine = c.value("machine", ""), .Dir = c.value("dir", ""), .Branch = c.value("branch", "")};
      });
      if (!copies) return Fail(copies.error());
      r.Place = Place{.Disk = p->value("disk", ""), .Path = p->value("path", ""), .Copies = std::move(*copies)};
    }
    return r;
  });
}

// One file of the working copy: regular, not a link, at most kMaxFile bytes.
Result<std::string> readPlain(const std::string& root, std::string_view rel) {
  // One text serves for all refusals, so a caller can tell a missing file apart from the rest, but
  // not a link from a file that is too large.
  constexpr std::string_view kRefused = "the file is not a regular file of the working copy, or it is too large";
  // O_PATH gets a handle without opening the content, so a named pipe cannot block here. Together
  // with O_NOFOLLOW it can yield the link itself instead of an error, which is why the type is
  // checked next.
  auto fd = base::OpenBeneath(root, rel, O_PATH | O_NOFOLLOW);
  if (!fd) {
    if (Is(fd.error(), ErrNotExist)) return Fail(fd.error());
    return Fail(Error(std::string(kRefused)));
  }
  struct stat st{};
  if (::fstat(fd->get(), &st) != 0 || !S_ISREG(st.st_mode)) return Fail(Error(std::string(kRefused)));
  // A descriptor opened with O_PATH cannot be read from, so the content is fetched by name. The
  // file may be gone by now, hence the second test for a missing one.
  auto data = base::ReadFileBeneath(root, rel, kMaxFile);
  if (!data) {
    if (Is(data.error(), ErrNotExist)) return Fail(data.error());
    return Fail(Error(std::string(kRefused)));
  }
  return data;
}

// Compares whole ids, case included.
bool holds(const std::vector<std::string>& ids, std::string_view id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

}  // namespace

// Each text is searched by itself, so a query cannot match across the border of two. "PARKED"
// finds "parked for later", since both sides are lowered first.
bool hit(std::string_view query, const std::vector<std::string>& texts) {
  if (query.empty()) return true;
  const std::string q = base::ToLower(query);
  for (const std::string& t : texts)
    if (base::Contains(base::ToLower(t), q)) return true;
  return false;
}

Result<Estate> ParseEstate(std::string_view data) {
  auto doc = document(data);
  if (!doc) return Fail(doc.error());
  Estate e;
  auto orgs = orgsOf(*doc);
  if (!orgs) return Fail(orgs.error());
  auto domains = domainsOf(*doc);
  if (!domains) return Fail(domains.error());
  auto repos = reposOf(*doc);
  if (!repos) return Fail(repos.error());
  // Nothing is moved until all three lists have parsed, so the first error returns with no
  // half-filled estate.
  e.Orgs = std::move(*orgs);
  e.Domains = std::move(*domains);
  e.Repos = std::move(*repos);
  return e;
}

Result<Catalog> Parse(std::string_view data) {
  auto doc = document(data);
  if (!doc) return Fail(doc.error());
  auto products = listOf<Product>(*doc, "products", [](const Json& p) {
    return Product{.ID = p.value("id", ""),
                   .Tab = p.value("tab", ""),
                   .Name = p.value("name", ""),
                   .URL = p.value("url", ""),
                   .Line = p.value("line", "")};
  });
  if (!products) return Fail(products.error());
  Catalog c;
  c.Products = std::move(*products);
  // The same text is parsed a second time so that both files share one reader. A malformed "orgs",
  // "domains" or "repos" list therefore refuses a catalog file too, even though Load drops those
  // lists.
  auto estate = ParseEstate(data);
  if (!estate) return Fail(estate.error());
  c.Orgs = std::move(estate->Orgs);
  c.Domains = std::move(estate->Domains);
  c.Repos = std::move(estate->Repos);
  return c;
}

Result<std::string> ReadEstateFile(const std::string& root) {
  auto data = readPlain(root, kEstatePath);
  if (!data) {
    // The plain not-exist error becomes ErrNoEstate, which lets callers tell a repository without
    // an estate from a file that was refused.
    if (Is(data.error(), ErrNotExist)) return Fail(Error(ErrNoEstate));
    return Fail(data.error());
  }
  return data;
}

Result<Estate> LoadEstate(const std::string& root) {
  auto data = ReadEstateFile(root);
  if (!data) return Fail(data.error());
  return ParseEstate(*data);
}

Result<Catalog> Load(const std::string& root) {
  // The estate comes first: without a readable one the catalog file is not opened at all.
  auto estate = LoadEstate(root);
  if (!estate) return Fail(estate.error());
  auto data = readPlain(root, kCatalogPath);
  if (!data) {
    if (Is(data.error(), ErrNotExist)) return Fail(Error(ErrNoEstate));
    return Fail(data.error());
  }
  auto c = Parse(*data);
  if (!c) return Fail(c.error());
  Catalog out;
  // Only the products are taken from the catalog file; any orgs, domains or repositories it lists
  // are dropped in favour of the estate's.
  out.Products = std::move(c->Products);
  out.Orgs = std::move(estate->Orgs);
  out.Domains = std::move(estate->Domains);
  out.Repos = std::move(estate->Repos);
  return out;
}

std::vector<Domain> Catalog::DomainsOf(const Filter& f) const {
  std::vector<Domain> out;
  for (const Domain& d : Domains) {
    // Used is a word, not a flag: a value other than "used" or "unused", such as "maybe", filters
    // nothing.
    if (f.Used == "used" && !d.Used) continue;
    if (f.Used == "unused" && d.Used) continue;
    if (!f.Product.empty() && !holds(d.Products, f.Product)) continue;
    // The query looks at the zone, what it serves and the note; a match in the role or the start
    // date does not count.
    if (!hit(f.Query, {d.Zone, d.Serves, d.Note})) continue;
    out.push_back(d);
  }
  return out;
}

std::pair<std::vector<Repo>, int> Catalog::ReposOf(const Filter& f) const {
  std::vector<Repo> out;
  int archived = 0;
  for (const Repo& r : Repos) {
    // Accounts match without regard to case, unlike product ids on the next line: "QUORVEL" finds
    // both "Quorvel" and "quorvel".
    if (!f.Org.empty() && !base::EqualFold(r.Org, f.Org)) continue;
    if (!f.Product.empty() && !holds(r.Products, f.Product)) continue;
    if (!hit(f.Query, {r.FullName(), r.Line, r.Role})) continue;
    // This test has to stay last, so that the count covers only archived repositories that pass
    // the other filters. With one live and one archived match the result is one repository and a
    // count of 1; with f.Archived set it is two and 0.
    if (r.Archived && !f.Archived) {
      ++archived;
      continue;
    }
    out.push_back(r);
  }
  return {out, archived};
}

std::vector<Product> Catalog::ProductsOf(const Filter& f) const {
  std::vector<Product> out;
  for (const Product& p : Products) {
    // Here the product filter is compared with the entry's own id. Used, Org and Archived play no
    // part for products.
    if (!f.Product.empty() && p.ID != f.Product) continue;
    if (!hit(f.Query, {p.ID, p.Name, p.URL, p.Line})) continue;
    out.push_back(p);
  }
  // A stable partition keeps the stored order inside both groups, which std::partition does not
  // promise. Stored as a "theirs", b "ours", c "ours", the result is b, c, a.
  std::stable_partition(out.begin(), out.end(), [](const Product& p) { return p.Tab == "ours"; });
  return out;
}

}  // namespace qvl::estate
