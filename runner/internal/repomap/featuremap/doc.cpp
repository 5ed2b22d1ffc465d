// The map file itself: its YAML and JSON forms, Load, Save and Declare.
#include <algorithm>
#include <charconv>
#include <set>
#include <system_error>

#include "platform/base/beneath.hpp"
#include "platform/base/files.hpp"
#include "platform/base/json_fields.hpp"
#include "platform/base/text.hpp"
#include "platform/yaml/writer.hpp"
#include "platform/yaml/yaml.hpp"
#include "runner/internal/foundation/profile/profile.hpp"
#include "runner/internal/repomap/featuremap/featuremap.hpp"
#include "runner/internal/repomap/featuremap/internal.hpp"

namespace qvl::featuremap {
namespace {

// A map file larger than this is refused rather than read: no working copy's
// features come near it.
constexpr size_t kMaxMapBytes = size_t{16} << 20;
// Children nest this deep at most when a map is read.
constexpr int kMaxDepth = 32;

Error shapeError(std::string_view what) { return Errorf("features.yaml: {}", what); }

// A missing key and a null value both read as empty text, so callers cannot tell them apart.
// Numbers come back as their text too, and linkOf and DecodeYAML parse them.
Result<std::string> scalarOf(const yaml::Node* n, std::string_view key) {
  if (n == nullptr || n->IsNull()) return std::string();
  if (!n->IsScalar()) return Fail(shapeError(fmt::format("{} is not a text", key)));
  return n->text;
}

// One entry that is not a text refuses the whole list; nothing is skipped quietly.
Result<std::vector<std::string>> listOf(const yaml::Node* n, std::string_view key) {
  std::vector<std::string> out;
  if (n == nullptr || n->IsNull()) return out;
  if (!n->IsSequence()) return Fail(shapeError(fmt::format("{} is not a list", key)));
  for (const auto& item : n->items) {
    if (!item.IsScalar()) return Fail(shapeError(fmt::format("an entry of {} is not a text", key)));
    out.push_back(item.text);
  }
  return out;
}

// Reads the members of `n` named in `into`, in their order, with `read`
// (scalarOf or listOf) into their places; the first that cannot be read is
// the error.
template <class T>
Result<> membersOf(const yaml::Node& n, Result<T> (*read)(const yaml::Node*, std::string_view),
                   std::initializer_list<std::pair<std::string_view, T*>> into) {
  for (auto [key, place] : into) {
    auto v = read(n.Find(key), key);
    // Places before the failing key are already filled by now, so a caller must drop the half-read
    // object, as featureOf and linkOf do.
    if (!v) return Fail(v.error());
    *place = std::move(*v);
  }
  return Ok();
}

// Top features are read at depth 0 and each level of children adds one, so depth 32 still reads
// and 33 is refused, which bounds the recursion whatever the file holds. An error in any child
// fails the whole feature. Keys not asked for here are passed over without an error.
Result<Feature> featureOf(const yaml::Node& n, int depth) {
  if (depth > kMaxDepth) return Fail(shapeError("children nest too deep"));
  if (!n.IsMap()) return Fail(shapeError("a feature is not a mapping"));
  Feature f;
  if (auto r = membersOf(n, scalarOf, {{"id", &f.ID}, {"name", &f.Name}, {"does", &f.Does}, {"source", &f.Source}});
      !r) {
    return Fail(r.error());
  }
  if (auto r = membersOf(n, listOf, {{"outward", &f.Outward}, {"members", &f.Members}}); !r) return Fail(r.error());
  if (const yaml::Node* kids = n.Find("children"); kids != nullptr && !kids->IsNull()) {
    if (!kids->IsSequence()) return Fail(shapeError("children is not a list"));
    for (const auto& k : kids->items) {
      auto child = featureOf(k, depth + 1);
      if (!child) return Fail(child.error());
      f.Children.push_back(std::move(*child));
    }
  }
  return f;
}

Result<Link> linkOf(const yaml::Node& n) {
  if (!n.IsMap()) return Fail(shapeError("a link is not a mapping"));
  Link l;
  std::string weight;
  if (auto r = membersOf(n, scalarOf, {{"from", &l.From}, {"to", &l.To}, {"kind", &l.Kind}, {"weight", &weight}}); !r) {
    return Fail(r.error());
  }
  // A link without a weight keeps the default of Link.
  if (!weight.empty()) {
    const char* b = weight.data();
    const char* e = b + weight.size();
    auto [p, ec] = std::from_chars(b, e, l.Weight);
    // from_chars stops at the first character it cannot use and still reports success, so the end
    // is compared as well: "1x" parses as 1 but is refused.
    if (ec != std::errc() || p != e) return Fail(shapeError(fmt::format("weight {} is not a number", base::Quote(weight))));
  }
  return l;
}

// Collects the IDs of the list it is given and does not go down into children, so Declare keeps a
// link only if both ends are top features.
std::set<std::string> idsOf(const std::vector<Feature>& fs) {
  std::set<std::string> ids;
  for (const auto& f : fs) ids.insert(f.ID);
  return ids;
}

}  // namespace

namespace detail {

// Takes the dropped paths out of the feature and its whole tree. Children are stripped before the
// emptiness test, so a child that has just lost its last member goes too, with whatever is nested
// under it. The feature passed in stays even when it ends up empty; the caller decides about it.
void withoutMembers(const std::set<std::string>& drop, Feature& f) {
  std::erase_if(f.Members, [&](const std::string& m) { return drop.contains(m); });
  for (auto& c : f.Children) withoutMembers(drop, c);
  std::erase_if(f.Children, [](const Feature& c) { return c.Members.empty(); });
}

}  // namespace detail

namespace {

// These keys must stay the same as those featureOf reads: a key renamed only here would be
// written, then ignored without an error on the next load.
constexpr auto kFeatureFields = base::JsonFields(
    base::Key("id", &Feature::ID), base::Key("name", &Feature::Name), base::OmitEmpty("does", &Feature::Does),
    base::Key("source", &Feature::Source), base::OmitEmpty("outward", &Feature::Outward),
    base::Key("members", &Feature::Members), base::OmitEmpty("children", &Feature::Children));
constexpr auto kLinkFields = base::JsonFields(base::Key("from", &Link::From), base::Key("to", &Link::To),
                                              base::Key("kind", &Link::Kind), base::Key("weight", &Link::Weight));
// After the version, which reads and writes 0 as 1.
constexpr auto kDocFields =
    base::JsonFields(base::OmitEmpty("generated", &Doc::Generated), base::Key("features", &Doc::Features),
                     base::OmitEmpty("links", &Doc::Links));

}  // namespace

base::Json ToJSON(const Feature& f) { return base::EncodeFields(f, kFeatureFields); }

base::Json ToJSON(const Link& l) { return base::EncodeFields(l, kLinkFields); }

base::Json ToJSON(const Doc& d) {
  base::Json j = base::Json::object();
  j["version"] = d.Version == 0 ? 1 : d.Version;
  base::AppendFields(j, d, kDocFields);
  return j;
}

// The YAML is written from the JSON form, so a field added to the tables above shows up in both.
std::string EncodeYAML(const Doc& d) { return yaml::WriteBlock(ToJSON(d)); }

Result<Doc> DecodeYAML(std::string_view text) {
  auto root = yaml::Parse(text);
  if (!root) return Fail(root.error());
  Doc d;
  if (root->IsNull()) return d;
  if (!root->IsMap()) return Fail(shapeError("the top is not a mapping"));
  auto version = scalarOf(root->Find("version"), "version");
  if (!version) return Fail(version.error());
  // Zero stands for "not given" until the check below, so a missing version, a null one and "0"
  // all end up as 1, while "2" stays 2.
  d.Version = 0;
  if (!version->empty()) {
    const char* b = version->data();
    const char* e = b + version->size();
    auto [p, ec] = std::from_chars(b, e, d.Version);
    if (ec != std::errc() || p != e) {
      return Fail(shapeError(fmt::format("version {} is not a whole number", base::Quote(*version))));
    }
  }
  if (d.Version == 0) d.Version = 1;
  auto generated = scalarOf(root->Find("generated"), "generated");
  if (!generated) return Fail(generated.error());
  d.Generated = std::move(*generated);
  if (const yaml::Node* fs = root->Find("features"); fs != nullptr && !fs->IsNull()) {
    if (!fs->IsSequence()) return Fail(shapeError("features is not a list"));
    for (const auto& n : fs->items) {
      auto f = featureOf(n, 0);
      if (!f) return Fail(f.error());
      d.Features.push_back(std::move(*f));
    }
  }
  // Links are read as they stand; their ends are not checked against the features here.
  if (const yaml::Node* ls = root->Find("links"); ls != nullptr && !ls->IsNull()) {
    if (!ls->IsSequence()) return Fail(shapeError("links is not a list"));
    for (const auto& n : ls->items) {
      auto l = linkOf(n);
      if (!l) return Fail(l.error());
      d.Links.push_back(std::move(*l));
    }
  }
  return d;
}

// A missing file is an empty map and not an error, so a first survey has something to start from.
// A file that is too large, unreadable or malformed is an error, which keeps SaveRebuilt from
// writing over a map it could not read.
Result<Doc> Load(const std::string& root) {
  auto text = base::ReadFileBeneath(root, kMapPath, kMaxMapBytes);
  if (!text) {
    if (Is(text.error(), ErrNotExist)) return Doc{};
    return Fail(text.error());
  }
  return DecodeYAML(*text);
}

// Asks for write permission before it touches the disk. It takes no lock itself: whoever loads,
// changes and saves must hold LockMap across all three steps, or a change saved in between is
// lost.
Result<> Save(const Context& ctx, const std::string& root, const Doc& doc) {
  if (auto ok = profile::RepoWriteAllowed(ctx, root, {std::string(kMapPath)}); !ok) return ok;
  const std::string text = EncodeYAML(doc);
  // A map past what Load reads would leave every reader, and the next
  // survey, which loads the map before it writes one, with an error in
  // place of the map: the file on disk stays as it was.
  if (text.size() > kMaxMapBytes) {
    return Fail(Errorf("features.yaml: the map would be {} bytes, more than the {} a reader takes; it is not written",
                       text.size(), kMaxMapBytes));
  }
  auto dir = base::MkdirAllBeneath(root, base::Dir(kMapPath), 0755);
  if (!dir) return Fail(dir.error());
  // Writes through the folder handle just obtained, so the path is not looked up from the root a
  // second time.
  return base::WriteFileAt(dir->get(), base::Base(kMapPath), text, 0644);
}

Result<base::FileLock> LockMap(const std::string& root) { return base::LockFolder(root); }

// `base` is the map the rebuild started from. The file is loaded again under the lock because
// someone may have saved since then, and Rebase gets all three maps to settle the differences. The
// lock is held until the save is done. The result is the map as written, which can differ from
// `rebuilt`.
Result<Doc> SaveRebuilt(const Context& ctx, const std::string& root, const Doc& base, Doc rebuilt) {
  auto held = LockMap(root);
  if (!held) return Fail(held.error());
  auto now = Load(root);
  if (!now) return Fail(now.error());
  Doc doc = Rebase(base, *now, std::move(rebuilt));
  if (auto saved = Save(ctx, root, doc); !saved) return Fail(saved.error());
  return doc;
}

// Works on its own copy of the map and writes nothing; saving is up to the caller. Declared
// members leave every other feature: with auth {a, b} and store {c}, declaring billing {b, c}
// leaves auth {a}, removes store and its links, and appends billing.
Result<Doc> Declare(Doc doc, Feature f) {
  if (f.ID.empty()) return Fail(Error("a feature needs an id"));
  if (f.Name.empty()) return Fail(Error("a feature needs a name a person would say"));
  f.Source = std::string(kDeclared);
  auto existing = std::find_if(doc.Features.begin(), doc.Features.end(), [&](const Feature& e) { return e.ID == f.ID; });
  // No members means an edit of a known feature, such as a new name: the old members stay, and the
  // old description too unless a new one is given. Outward and Children are taken from `f` as
  // passed.
  if (f.Members.empty()) {
    if (existing == doc.Features.end()) return Fail(Errorf("feature {} is new, so it needs members", base::Quote(f.ID)));
    f.Members = existing->Members;
    if (f.Does.empty()) f.Does = existing->Does;
  }
  // unique only drops equal neighbours, so the sort has to come first.
  std::sort(f.Members.begin(), f.Members.end());
  f.Members.erase(std::unique(f.Members.begin(), f.Members.end()), f.Members.end());
  const std::set<std::string> taken(f.Members.begin(), f.Members.end());
  std::vector<Feature> next;
  bool placed = false;
  for (auto& e : doc.Features) {
    if (e.ID == f.ID && !placed) {
      // Copied and not moved, because the loop goes on comparing later entries with f.ID. Putting
      // it where the old entry stood keeps the order of the map.
      next.push_back(f);
      placed = true;
      continue;
    }
    detail::withoutMembers(taken, e);
    if (!e.Members.empty()) next.push_back(std::move(e));
  }
  if (!placed) next.push_back(std::move(f));
  doc.Features = std::move(next);
  // The IDs are taken after the list is final, so links to features that have just lost all their
  // members go as well.
  const std::set<std::string> ids = idsOf(doc.Features);
  std::erase_if(doc.Links, [&](const Link& l) { return !ids.contains(l.From) || !ids.contains(l.To); });
  return doc;
}

}  // namespace qvl::featuremap
