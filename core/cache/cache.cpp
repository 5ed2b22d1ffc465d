/*
 * Works out for each block of a graph whether its result may be reused, and whether that answer is
 * settled. Graph indexes the blocks and has Walk visit them depth first, so each block is folded
 * after the blocks it refers to. Fold starts from the block's own verdict in Own, merges in the
 * upstream sources and lets Finish settle flag and reason; Local does the same with no upstream.
 */
#include "core/cache/cache.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <unordered_map>

#include "core/model/list_json.hpp"
#include "platform/base/json_fields.hpp"
#include "platform/base/text.hpp"

namespace qvl::cache {
namespace {

// Sorts and de-duplicates the sources, then settles the flag and the reason.
void Finish(Result& r) {
  // std::unique removes neighbouring duplicates only, so the sort must come first.
  std::sort(r.sources.begin(), r.sources.end());
  r.sources.erase(std::unique(r.sources.begin(), r.sources.end()), r.sources.end());
  if (!r.sources.empty()) r.settled = false;
  if (r.verdict == kRecord) {
    r.reason = "non-deterministic: the run is recorded as one observation, never replayed as an answer";
  } else if (r.verdict == kMemo) {
    r.reason = r.settled ? "pure: the same content over the same inputs is the same output, forever"
                         : "pure over a non-deterministic value: memoizable against that record, never a settled "
                           "fact (non-deterministic: " +
                               base::Join(r.sources, ", ") + ")";
  } else {
    r.reason = r.settled ? "effect: not a fact — only the idempotent attempt may be replayed"
                         : "effect over a non-deterministic value: only the idempotent attempt may be replayed, "
                           "never a settled fact (non-deterministic: " +
                               base::Join(r.sources, ", ") + ")";
  }
}

// Kind is tested before side, so a non-deterministic block is a record even when its side is
// "pure".
Result Own(const model::BlockDef& def) {
  Result r;
  r.block = def.id;
  if (def.kind == "non-deterministic") {
    r.verdict = std::string(kRecord);
    r.sources.push_back(def.id);
    r.settled = false;
  } else if (def.side == "pure") {
    r.verdict = std::string(kMemo);
  } else {
    r.verdict = std::string(kAttempt);
  }
  return r;
}

// A block without a mark has not been reached; kInProgress means it is still on the stack.
enum class Mark { kInProgress, kDone };

// The walk keeps its own stack: a chain of thousands of blocks is as deep
// as it is long, deeper than a thread's stack allows to recurse.
struct Walk {
  std::unordered_map<std::string, const model::BlockDef*> by_id;
  std::unordered_map<std::string, Mark> marks;
  std::unordered_map<std::string, Result> results;

  struct Frame {
    const model::BlockDef* def;
    size_t next = 0;  // the next reference to look at
    std::vector<Result> upstream{};
    std::set<std::string> taken{};
  };

  qvl::Result<> Visit(const std::string& id) {
    // The stack is empty between visits, so a marked block here is a finished one. Graph stops at
    // the first failure and never resumes a broken walk.
    if (marks.contains(id)) return Ok();
    auto b = by_id.find(id);
    if (b == by_id.end()) return Ok();
    marks[id] = Mark::kInProgress;
    std::vector<Frame> stack;
    stack.push_back({b->second});
    while (!stack.empty()) {
      Frame& top = stack.back();
      if (top.next < top.def->refs.size()) {
        // The reference points into the graph, not into the frame, so it stays valid when the
        // stack grows. The frame itself may move on push_back, so top is not used after that.
        const std::string& to = top.def->refs[top.next++].to;
        // Two references to the same block count once.
        if (!top.taken.insert(to).second) continue;
        if (auto m = marks.find(to); m != marks.end()) {
          // Meeting a block still on the stack closes a loop; a block that refers to itself ends
          // here too.
          if (m->second == Mark::kInProgress) return Failf("cache: dependency cycle through {}", base::Quote(to));
          if (auto it = results.find(to); it != results.end()) top.upstream.push_back(it->second);
          continue;
        }
        auto next = by_id.find(to);
        if (next == by_id.end()) continue;
        marks[to] = Mark::kInProgress;
        stack.push_back({next->second});
        continue;
      }
      // This id belongs to the graph's block and outlives the popped frame.
      const std::string& done = top.def->id;
      Result folded = Fold(top.upstream, *top.def);
      marks[done] = Mark::kDone;
      stack.pop_back();
      // The frame now on top is the one that was waiting for this block. The copy must precede the
      // move below.
      if (!stack.empty()) stack.back().upstream.push_back(folded);
      results[done] = std::move(folded);
    }
    return Ok();
  }
};

}  // namespace

constexpr auto kResultFields =
    base::JsonFields(base::Key("block", &Result::block), base::Key("verdict", &Result::verdict),
                     base::Key("reason", &Result::reason), base::Key("settled", &Result::settled),
                     base::Key("sources", &Result::sources));
Json ToJSON(const Result& x) { return base::EncodeFields(x, kResultFields); }
Json ToJSON(const std::vector<Result>& xs) { return model::EncodeList(xs); }

Result Local(const model::BlockDef& def) {
  Result r = Own(def);
  Finish(r);
  return r;
}

Result Fold(const std::vector<Result>& upstream, const model::BlockDef& def) {
  Result r = Own(def);
  for (const auto& u : upstream) {
    // The verdict stays as it is: a pure block over record "a" remains a memo, but unsettled with
    // sources ["a"].
    if (!u.settled) r.settled = false;
    r.sources.insert(r.sources.end(), u.sources.begin(), u.sources.end());
  }
  Finish(r);
  return r;
}

qvl::Result<std::vector<Result>> Graph(const model::BlockGraph& graph) {
  Walk w;
  // Holds pointers into graph.blocks, which stays unchanged during the walk. For a repeated id the
  // last block wins, and each occurrence gets that result.
  for (const auto& b : graph.blocks) w.by_id[b.id] = &b;
  for (const auto& b : graph.blocks) {
    if (auto r = w.Visit(b.id); !r) return Fail(r.error());
  }
  std::vector<Result> out;
  out.reserve(graph.blocks.size());
  for (const auto& b : graph.blocks) {
    if (auto it = w.results.find(b.id); it != w.results.end()) out.push_back(it->second);
  }
  return out;
}

}  // namespace qvl::cache
