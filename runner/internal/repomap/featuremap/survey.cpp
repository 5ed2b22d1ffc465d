// The survey: from the collected files to the features of the map.
#include <algorithm>
#include <set>

#include "platform/base/text.hpp"
#include "runner/internal/repomap/featuremap/featuremap.hpp"
#include "runner/internal/repomap/featuremap/internal.hpp"

namespace qvl::featuremap {
namespace {

// The slices that share one top name: own holds files filed directly under it, kids the deeper
// slices with the top name cut off.
struct Group {
  std::vector<std::string> own;
  std::vector<Slice> kids;
};

// Builds one inferred feature and reserves its ID in taken, so the order of calls decides who gets
// the plain slug and who a numbered one.
Feature featureFrom(const std::string& name, std::vector<std::string> members,
                    const std::map<std::string, std::vector<std::string>>& doors, std::set<std::string>& taken) {
  Feature f;
  std::sort(members.begin(), members.end());
  // A set, so a door used by several members is listed once and the result is in byte order.
  std::set<std::string> outward;
  for (const auto& m : members) {
    if (auto it = doors.find(m); it != doors.end()) outward.insert(it->second.begin(), it->second.end());
  }
  f.Outward.assign(outward.begin(), outward.end());
  f.Members = std::move(members);
  f.ID = detail::uniqueSlug(name, taken);
  f.Name = name;
  f.Source = std::string(kInferred);
  return f;
}

}  // namespace

Result<Merged> Survey(const Context& ctx, const std::string& root, Options opts, const Doc& prev) {
  // A Preset of zero or less replaces all the options, including others the caller did set.
  if (opts.Preset <= 0) opts = DefaultOptions();
  auto files = Collect(ctx, root);
  if (!files) return Fail(files.error());
  // Returns before the merge, so even declared features of prev are missing from this result.
  if (files->empty()) return Merged{};
  auto graph = Imports(ctx, root, *files);
  if (!graph) return Fail(graph.error());
  auto co = CoChange(ctx, root, *files, opts.MinCommits, opts.MaxCommitFiles);
  if (!co) return Fail(co.error());

  // Scores run from 0 to 1. An import is worth 0.6 however often it occurs, and changing together
  // adds up to 0.4: an imported pair with s = 0.5 gets 0.8, the same s without an import 0.2.
  std::map<Pair, double> affinity;
  for (const auto& [pair, n] : graph->counts) {
    if (n > 0) affinity[pair] = 0.6;
  }
  for (const auto& [pair, s] : *co) {
    if (s > 0) affinity[pair] += 0.4 * std::clamp(s, 0.0, 1.0);
  }

  // Files of declared features are withheld from slicing, so no derived feature can claim them.
  std::set<std::string> declared;
  for (const auto& f : prev.Features) {
    if (f.Source == kDeclared) declared.insert(f.Members.begin(), f.Members.end());
  }
  std::vector<std::string> paths;
  for (const auto& f : *files) {
    if (!declared.contains(f.Path)) paths.push_back(f.Path);
  }
  const auto slices = SliceByName(std::move(paths), affinity, opts);
  Doc fresh;
  fresh.Features = detail::assemble(slices, graph->doors);
  Merged out = Merge(prev, fresh);
  out.map.Generated.clear();
  // Must follow the merge: links need the final IDs, and declared features take part in them too.
  out.map.Links = detail::linkFeatures(out.map.Features, graph->counts, *co);
  return out;
}

namespace detail {

// Bytes outside ASCII letters, digits and the listed separators are dropped. "__x..y__" becomes
// "--x--y--" and is trimmed to "x--y"; if nothing is left, the slug is "feature".
std::string uniqueSlug(std::string_view text, std::set<std::string>& taken) {
  std::string slug;
  for (char c : base::ToLower(text)) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      slug += c;
    } else if (c == ' ' || c == '+' || c == '-' || c == '.' || c == '/' || c == '_') {
      slug += '-';
    }
  }
  const size_t b = slug.find_first_not_of('-');
  slug = b == std::string::npos ? "" : slug.substr(b, slug.find_last_not_of('-') - b + 1);
  if (slug.empty()) slug = "feature";
  std::string id = slug;
  for (int n = 2; taken.contains(id); ++n) id = slug + "-" + std::to_string(n);
  taken.insert(id);
  return id;
}

std::vector<Feature> assemble(const std::vector<Slice>& slices,
                              const std::map<std::string, std::vector<std::string>>& doors) {
  std::map<std::string, Group> tops;  // byte order of the top names
  for (const auto& s : slices) {
    const size_t slash = s.Name.find('/');
    // A name without a slash, or whose first slash is its last character, has no child part. Its
    // files go straight to the top feature.
    if (slash == std::string::npos || slash + 1 == s.Name.size()) {
      auto& own = tops[s.Name.substr(0, slash)].own;
      own.insert(own.end(), s.Members.begin(), s.Members.end());
    } else {
      tops[s.Name.substr(0, slash)].kids.push_back(Slice{s.Name.substr(slash + 1), s.Members});
    }
  }
  // Top features take their IDs before any child does. With a top "auth-login" and a slice
  // "auth/login", the child becomes "auth-login-2".
  std::set<std::string> taken;
  std::vector<Feature> features;
  for (const auto& [top, g] : tops) {
    std::vector<std::string> members = g.own;
    for (const auto& k : g.kids) members.insert(members.end(), k.Members.begin(), k.Members.end());
    const std::string shown = base::HasPrefix(top, "rest:") ? "other in " + top.substr(5) : top;
    features.push_back(featureFrom(shown, std::move(members), doors, taken));
  }
  // Both loops walk the same map, so features[i] belongs to the i-th top. Sorting has to wait
  // until the children are attached.
  size_t i = 0;
  for (const auto& [top, g] : tops) {
    for (const auto& k : g.kids) {
      // A throwaway set: the child's short name must not use up an ID in taken, since its real ID
      // is set on the next lines.
      std::set<std::string> fresh;
      Feature child = featureFrom(k.Name, k.Members, doors, fresh);
      child.ID = uniqueSlug(top + "-" + k.Name, taken);
      features[i].Children.push_back(std::move(child));
    }
    ++i;
  }
  // Largest first. IDs of top features are unique, so the order is fully determined.
  std::stable_sort(features.begin(), features.end(), [](const Feature& a, const Feature& b) {
    if (a.Members.size() != b.Members.size()) return a.Members.size() > b.Members.size();
    return a.ID < b.ID;
  });
  return features;
}

std::vector<Link> linkFeatures(const std::vector<Feature>& features, const std::map<Pair, int>& imports,
                               const std::map<Pair, double>& co_change) {
  std::map<std::string, std::string> owner;
  for (const auto& f : features) {
    for (const auto& m : f.Members) owner[m] = f.ID;
  }
  // Gives no key when a file has no owner or both files share one. Ordering the two IDs makes
  // links in both directions add up under one key.
  auto key = [&](const Pair& p) -> std::optional<std::pair<std::string, std::string>> {
    auto a = owner.find(p.A);
    auto b = owner.find(p.B);
    if (a == owner.end() || b == owner.end() || a->second == b->second) return std::nullopt;
    return std::minmax(a->second, b->second);
  };
  std::map<std::pair<std::string, std::string>, double> by_imports, by_changes;
  for (const auto& [p, n] : imports) {
    if (n <= 0) continue;
    if (auto k = key(p)) by_imports[*k] += n;
  }
  for (const auto& [p, s] : co_change) {
    if (s <= 0) continue;
    if (auto k = key(p)) by_changes[*k] += s;
  }
  std::vector<Link> links;
  for (const auto& [k, w] : by_imports) links.push_back(Link{k.first, k.second, "imports", w});
  for (const auto& [k, w] : by_changes) links.push_back(Link{k.first, k.second, "changes", w});
  // Kinds sort by name, so "changes" comes before "imports"; within a kind the heaviest link is
  // first.
  std::sort(links.begin(), links.end(), [](const Link& a, const Link& b) {
    if (a.Kind != b.Kind) return a.Kind < b.Kind;
    if (a.Weight != b.Weight) return a.Weight > b.Weight;
    if (a.From != b.From) return a.From < b.From;
    return a.To < b.To;
  });
  return links;
}

}  // namespace detail
}  // namespace qvl::featuremap
