// Reconciling a fresh survey with the previous map, and the drift between them.
#include <algorithm>
#include <set>
#include <tuple>

#include "platform/base/json_fields.hpp"
#include "runner/internal/repomap/featuremap/featuremap.hpp"
#include "runner/internal/repomap/featuremap/internal.hpp"

namespace qvl::featuremap {
namespace {

// The Jaccard index of two member lists; 0 when either is empty.
double overlap(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  if (a.empty() || b.empty()) return 0;
  const std::set<std::string> in_b(b.begin(), b.end());
  size_t both = 0;
  for (const auto& m : a) both += in_b.contains(m) ? 1 : 0;
  return static_cast<double>(both) / static_cast<double>(a.size() + b.size() - both);
}

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// Added and removed paths from `old` to `now`, each sorted.
std::pair<std::vector<std::string>, std::vector<std::string>> diff(const std::vector<std::string>& old,
                                                                     const std::vector<std::string>& now) {
  const std::set<std::string> in_old(old.begin(), old.end());
  const std::set<std::string> in_now(now.begin(), now.end());
  std::vector<std::string> added, removed;
  for (const auto& m : now) {
    if (!in_old.contains(m)) added.push_back(m);
  }
  for (const auto& m : old) {
    if (!in_now.contains(m)) removed.push_back(m);
  }
  return {sorted(std::move(added)), sorted(std::move(removed))};
}

void carryIdentity(const Feature& from, Feature& to) {
  to.ID = from.ID;
  to.Name = from.Name;
  to.Does = from.Does;
  to.Source = from.Source;
}

std::vector<Feature> carryChildren(const std::vector<Feature>& prev, std::vector<Feature> fresh) {
  if (prev.empty() || fresh.empty()) return fresh;
  const auto m = detail::match(prev, fresh);
  for (size_t i = 0; i < fresh.size(); ++i) {
    if (m[i] >= 0) carryIdentity(prev[static_cast<size_t>(m[i])], fresh[i]);
  }
  return fresh;
}

}  // namespace

namespace {

constexpr auto kDriftFields = base::JsonFields(
    base::Key("feature", &Drift::Feature), base::Key("name", &Drift::Name), base::OmitEmpty("added", &Drift::Added),
    base::OmitEmpty("removed", &Drift::Removed), base::OmitEmpty("new", &Drift::New),
    base::OmitEmpty("gone", &Drift::Gone));

}  // namespace

base::Json ToJSON(const Drift& d) { return base::EncodeFields(d, kDriftFields); }

Merged Merge(const Doc& prev, const Doc& next) {
  std::vector<Feature> declared, prev_derived;
  for (const auto& f : prev.Features) (f.Source == kDeclared ? declared : prev_derived).push_back(f);
  std::set<std::string> declared_members;
  for (const auto& f : declared) declared_members.insert(f.Members.begin(), f.Members.end());

  std::vector<Feature> fresh;
  for (Feature f : next.Features) {
    std::erase_if(f.Members, [&](const std::string& m) { return declared_members.contains(m); });
    if (!f.Members.empty()) fresh.push_back(std::move(f));
  }
  const auto m = detail::match(prev_derived, fresh);

  // Ids already spoken for: declared ones and those carried over. A fresh
  // feature that happens to have one of them moves to the next free suffix,
  // so every id names one feature.
  std::set<std::string> taken;
  for (const auto& f : declared) taken.insert(f.ID);
  for (size_t i = 0; i < fresh.size(); ++i) {
    if (m[i] >= 0) taken.insert(prev_derived[static_cast<size_t>(m[i])].ID);
  }

  Merged out;
  out.map.Version = 1;
  out.map.Generated = next.Generated;
  out.map.Links = next.Links;
  out.map.Features = declared;
  std::vector<bool> matched(prev_derived.size(), false);
  for (size_t i = 0; i < fresh.size(); ++i) {
    Feature f = std::move(fresh[i]);
    if (m[i] < 0) {
      if (taken.contains(f.ID)) f.ID = detail::uniqueSlug(f.ID, taken);
      taken.insert(f.ID);
      Drift d;
      d.Feature = f.ID;
      d.Name = f.Name;
      d.Added = sorted(f.Members);
      d.New = true;
      out.drift.push_back(std::move(d));
      out.map.Features.push_back(std::move(f));
      continue;
    }
    const Feature& old = prev_derived[static_cast<size_t>(m[i])];
    matched[static_cast<size_t>(m[i])] = true;
    carryIdentity(old, f);
    f.Children = carryChildren(old.Children, std::move(f.Children));
    auto [added, removed] = diff(old.Members, f.Members);
    if (!added.empty() || !removed.empty()) {
      Drift d;
      d.Feature = f.ID;
      d.Name = f.Name;
      d.Added = std::move(added);
      d.Removed = std::move(removed);
      out.drift.push_back(std::move(d));
    }
    out.map.Features.push_back(std::move(f));
  }
  for (size_t k = 0; k < prev_derived.size(); ++k) {
    if (matched[k]) continue;
    Drift d;
    d.Feature = prev_derived[k].ID;
    d.Name = prev_derived[k].Name;
    d.Removed = sorted(prev_derived[k].Members);
    d.Gone = true;
    out.drift.push_back(std::move(d));
  }
  std::stable_sort(out.drift.begin(), out.drift.end(),
                   [](const Drift& a, const Drift& b) { return a.Feature < b.Feature; });
  return out;
}

namespace {

const Feature* findIn(const std::vector<Feature>& fs, const std::string& id) {
  for (const auto& f : fs) {
    if (f.ID == id) return &f;
    if (const Feature* inner = findIn(f.Children, id)) return inner;
  }
  return nullptr;
}

std::vector<Feature> declaredOf(const std::vector<Feature>& fs) {
  std::vector<Feature> out;
  for (const auto& f : fs) {
    if (f.Source == kDeclared) out.push_back(f);
  }
  return out;
}

// Whether the derived feature `f` of the map as it is now was named or
// described after `base` was loaded: `base` has no feature of its id, or
// gives it another name, line or source.
bool describedSince(const Doc& base, const Feature& f) {
  if (f.Source == kInferred || f.Source == kDeclared) return false;
  const Feature* was = findIn(base.Features, f.ID);
  return was == nullptr || was->Name != f.Name || was->Does != f.Does || was->Source != f.Source;
}

// Gives the derived features of `into` the names and lines that those of
// `now` gained since `base`, pairing the two lists by overlap as a survey
// pairs the previous map with fresh features, and the children of each pair
// likewise.
void carryDescriptions(const Doc& base, const std::vector<Feature>& now, std::vector<Feature>& into) {
  // Matching reads the members alone.
  auto derived = [](const std::vector<Feature>& fs, std::vector<Feature>& shapes, std::vector<size_t>& at) {
    for (size_t i = 0; i < fs.size(); ++i) {
      if (fs[i].Source == kDeclared) continue;
      shapes.emplace_back().Members = fs[i].Members;
      at.push_back(i);
    }
  };
  std::vector<Feature> prev, fresh;
  std::vector<size_t> prev_at, fresh_at;
  derived(now, prev, prev_at);
  derived(into, fresh, fresh_at);
  if (prev.empty() || fresh.empty()) return;
  const auto m = detail::match(prev, fresh);
  for (size_t i = 0; i < fresh.size(); ++i) {
    if (m[i] < 0) continue;
    const Feature& was = now[prev_at[static_cast<size_t>(m[i])]];
    Feature& f = into[fresh_at[i]];
    if (describedSince(base, was)) {
      f.Name = was.Name;
      f.Does = was.Does;
      f.Source = was.Source;
    }
    carryDescriptions(base, was.Children, f.Children);
  }
}

}  // namespace

Doc Rebase(const Doc& base, const Doc& now, Doc rebuilt) {
  std::vector<Feature> declared = declaredOf(now.Features);
  const std::vector<Feature> was_declared = declaredOf(base.Features);
  if (declared != was_declared) {
    std::set<std::string> files, was_ids;
    for (const auto& f : declared) files.insert(f.Members.begin(), f.Members.end());
    for (const auto& f : was_declared) was_ids.insert(f.ID);
    std::set<std::string> taken;
    for (const auto& f : declared) taken.insert(f.ID);
    std::vector<Feature> features = std::move(declared);
    for (auto& f : rebuilt.Features) {
      if (f.Source == kDeclared) continue;
      detail::withoutMembers(files, f);
      if (f.Members.empty()) continue;
      // What is left of a part declared meanwhile under its own id moves to
      // the next free suffix, as a survey's newcomer would: one id, one part.
      if (taken.contains(f.ID)) f.ID = detail::uniqueSlug(f.ID, taken);
      taken.insert(f.ID);
      features.push_back(std::move(f));
    }
    // A feature undeclared meanwhile keeps the files it held: the survey
    // left them out of its slicing, so no rebuilt feature has them.
    for (Feature f : now.Features) {
      if (f.Source == kDeclared || !was_ids.contains(f.ID)) continue;
      detail::withoutMembers(files, f);
      if (!f.Members.empty()) features.push_back(std::move(f));
    }
    rebuilt.Features = std::move(features);
    std::set<std::string> ids;
    for (const auto& f : rebuilt.Features) ids.insert(f.ID);
    std::erase_if(rebuilt.Links, [&](const Link& l) { return !ids.contains(l.From) || !ids.contains(l.To); });
  }
  carryDescriptions(base, now.Features, rebuilt.Features);
  return rebuilt;
}

namespace detail {

std::vector<int> match(const std::vector<Feature>& prev, const std::vector<Feature>& fresh) {
  struct Candidate {
    size_t fresh;
    size_t prev;
    double score;
  };
  std::vector<Candidate> cands;
  for (size_t i = 0; i < fresh.size(); ++i) {
    for (size_t k = 0; k < prev.size(); ++k) {
      const double s = overlap(fresh[i].Members, prev[k].Members);
      if (s >= 0.5) cands.push_back({i, k, s});
    }
  }
  std::sort(cands.begin(), cands.end(), [](const Candidate& a, const Candidate& b) {
    return std::tie(b.score, a.fresh, a.prev) < std::tie(a.score, b.fresh, b.prev);
  });
  std::vector<int> out(fresh.size(), -1);
  std::vector<bool> taken(prev.size(), false);
  for (const auto& c : cands) {
    if (out[c.fresh] >= 0 || taken[c.prev]) continue;
    out[c.fresh] = static_cast<int>(c.prev);
    taken[c.prev] = true;
  }
  return out;
}

}  // namespace detail
}  // namespace qvl::featuremap
