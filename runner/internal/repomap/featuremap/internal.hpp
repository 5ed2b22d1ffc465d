// The feature map's inner steps, for its own files and tests only.
#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "runner/internal/repomap/featuremap/featuremap.hpp"

namespace qvl::featuremap::detail {

// What the survey keeps of earlier runs, one entry a key, for the life of
// the process (one cache for each kind of entry); it is read and written by
// surveys on several threads at once.
template <class V>
class KeptCache {
 public:
  static KeptCache& Process() {
    static auto* cache = new KeptCache();  // lives as long as the process
    return *cache;
  }
  // The kept entry of `key`, when `fresh` says it still holds.
  template <class Fresh>
  std::optional<V> Find(const std::string& key, const Fresh& fresh) {
    std::lock_guard lock(mu_);
    auto it = entries_.find(key);
    if (it == entries_.end() || !fresh(it->second)) return std::nullopt;
    return it->second;
  }
  // Keeps `v` for `key`; a cache already holding `max_entries` starts over.
  void Put(const std::string& key, V v, size_t max_entries = std::numeric_limits<size_t>::max()) {
    std::lock_guard lock(mu_);
    if (entries_.size() >= max_entries) entries_.clear();
    entries_[key] = std::move(v);
  }

 private:
  std::mutex mu_;
  std::unordered_map<std::string, V> entries_;
};

// ---- Slicing
[[nodiscard]] std::vector<std::string> splitWords(std::string_view text);
[[nodiscard]] std::string singular(std::string_view word);
[[nodiscard]] std::vector<std::string> wordsOf(std::string_view text);
[[nodiscard]] std::map<std::string, int> tokensOf(std::string_view path);
[[nodiscard]] std::string areaOf(std::string_view path);
// Word to the word it stands for (only words that stand for another).
[[nodiscard]] std::map<std::string, std::string> synonyms(
    const std::map<std::string, std::map<std::string, int>>& index);

// ---- Survey
[[nodiscard]] std::string uniqueSlug(std::string_view text, std::set<std::string>& taken);
[[nodiscard]] std::vector<Feature> assemble(const std::vector<Slice>& slices,
                                            const std::map<std::string, std::vector<std::string>>& doors);
[[nodiscard]] std::vector<Link> linkFeatures(const std::vector<Feature>& features, const std::map<Pair, int>& imports,
                                             const std::map<Pair, double>& co_change);

// ---- Imports
struct Module {
  std::string path;  // the module path of go.mod
  std::string dir;   // its folder relative to the root ("" for the root)
};
// Where `target`, imported by `from`, lands among the known files; nullopt
// when it does not.
[[nodiscard]] std::optional<std::string> resolve(std::string_view from, std::string_view lang,
                                                 std::string_view target, const std::set<std::string>& known,
                                                 const std::vector<Module>& modules,
                                                 const std::map<std::string, std::vector<std::string>>& folders);
[[nodiscard]] std::vector<std::string> targets(std::string_view lang, std::string_view text);
[[nodiscard]] std::vector<std::string> globalDoorsIn(std::string_view lang, std::string_view text, bool cut);
// How many files the read cache had to read from disk so far in this process.
[[nodiscard]] uint64_t fileReads();

// ---- Co-change
// Strengths of the history text; `known` absent lets every path take part.
[[nodiscard]] std::map<Pair, double> parseCoChange(std::string_view history,
                                                   const std::set<std::string>* known, int max_commit_files);
// How many times this process ran `git log` for a history.
[[nodiscard]] uint64_t historyReads();

// ---- Merge
[[nodiscard]] std::vector<int> match(const std::vector<Feature>& prev, const std::vector<Feature>& fresh);
// `f` without the paths of `drop`, children likewise; a child left without
// members goes.
void withoutMembers(const std::set<std::string>& drop, Feature& f);

}  // namespace qvl::featuremap::detail
