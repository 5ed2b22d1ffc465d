/*
 * Answers a question by walking a tree of subquestions depth first. AskRecursive settles the
 * options, refuses what cannot be asked and starts one rlmWalk, whose visit retrieves chunks for a
 * node, asks Loop::nextQueries for subquestions and calls itself for each. A node is summarized
 * after its children, since their summaries are part of its material, and the root's summary
 * becomes the answer. The token count, the branch count, the questions asked and the chunk keys
 * taken are shared by the whole tree, so what one branch spends or finds is gone for the ones
 * after it.
 */
#include <algorithm>
#include <unordered_set>

#include "platform/base/json_fields.hpp"
#include "platform/base/text.hpp"
#include "runner/internal/memory/rag/rag.hpp"

namespace qvl::rag {

namespace {

using base::Json;

// Zero and negative values both mean "not set".
int walkOrDefault(int v, int def) { return v > 0 ? v : def; }

// A chunk's estimated tokens: its title, a line break and its text in code
// points, a quarter of that rounded up, at least 1.
int estimate(const Chunk& c) {
  const size_t runes = base::RuneCount(c.Title) + 1 + base::RuneCount(c.Text);
  const int t = static_cast<int>((runes + 3) / 4);
  return t < 1 ? 1 : t;
}

// The first non-empty ref among the node's chunks, else its children's,
// else its own id.
std::string primaryRef(const RLMNode& n) {
  for (const auto& c : n.chunks) {
    if (!c.Ref.empty()) return c.Ref;
  }
  for (const auto& child : n.children) {
    std::string r = primaryRef(child);
    if (!r.empty()) return r;
  }
  return n.id;
}

// One walk's state, alive for one call.
struct rlmWalk {
  const Loop& loop;
  const Context& ctx;
  RLMOptions opts;
  RLMResult& res;
  // Questions in lower case from the whole tree, not just the current path; this keeps a walk from
  // asking the same thing twice or going round in a circle.
  std::unordered_set<std::string> asked{};
  // A chunk belongs to the first node that reaches it and is paid for once.
  std::unordered_set<std::string> taken_keys{};
  std::vector<Chunk> taken{};
  int counter = 0;
  std::string stop{};  // the walk's own stop reason: a cancellation or budget
  // Set by a failed retrieval or a cancellation at any depth; a failing answerer does not set it.
  bool failed = false;

  // Visits one question and its subtree. The caller has already checked the branch budget and that
  // the question is new; visit only counts itself and records the question. The early returns skip
  // summarize, so such nodes have no summary and add nothing to their parent's material.
  RLMNode visit(std::string_view question, const std::string& parent, int depth) {
    RLMNode n;
    n.id = "b" + std::to_string(++counter);
    n.parent_id = parent;
    n.depth = depth;
    n.question = base::TrimSpace(question);
    ++res.branches_used;
    asked.insert(base::ToLower(n.question));

    if (ctx.Done()) {
      n.stop_reason = "cancelled";
      if (auto e = ctx.Err()) n.error = e->Message();
      stop = "cancelled";
      failed = true;
      return n;
    }
    if (res.tokens_used >= opts.TokenBudget) {
      n.stop_reason = stop = "token_budget";
      return n;
    }
    auto got = loop.Retriever->Retrieve(ctx, n.question, opts.PerBranch);
    if (!got) {
      n.stop_reason = "retrieval_failed";
      n.error = got.error().Message();
      failed = true;
      return n;
    }
    n.vector = got->Vector;
    res.vector_used = res.vector_used || got->Vector;
    for (auto& c : got->Chunks) {
      if (taken_keys.contains(c.Key)) continue;
      const int cost = estimate(c);
      // The first chunk that does not fit ends the list, even if a smaller one follows. What was
      // taken before it stays and is summarized, but the node gets no children.
      if (res.tokens_used + cost > opts.TokenBudget) {
        n.stop_reason = stop = "token_budget";
        break;
      }
      n.tokens += cost;
      res.tokens_used += cost;
      // The key and the copy must be taken before the move below empties `c`.
      taken_keys.insert(c.Key);
      taken.push_back(c);
      n.chunks.push_back(std::move(c));
    }
    if (n.stop_reason.empty()) {
      if (n.chunks.empty()) {
        n.stop_reason = "no_novelty";
      } else if (depth < opts.MaxDepth) {
        for (const auto& raw : loop.nextQueries(ctx, n.question, n.chunks, depth + 1)) {
          std::string sub = base::TrimSpace(raw);
          if (sub.empty() || asked.contains(base::ToLower(sub))) continue;
          // Both budgets are checked again before each child, because the subtree of the previous
          // one spent from the same counters.
          if (res.branches_used >= opts.MaxBranches) {
            n.stop_reason = stop = "branch_budget";
            break;
          }
          if (res.tokens_used >= opts.TokenBudget) {
            n.stop_reason = stop = "token_budget";
            break;
          }
          n.children.push_back(visit(sub, n.id, depth + 1));
        }
        if (n.stop_reason.empty()) n.stop_reason = n.children.empty() ? "no_subquestions" : "children_complete";
      } else {
        n.stop_reason = "max_depth";
      }
    }
    summarize(n);
    return n;
  }

  void summarize(RLMNode& n) {
    std::vector<Chunk> material = n.chunks;
    for (const auto& child : n.children) {
      if (child.summary.empty()) continue;
      // Lives only in this material: it reaches neither the node's chunks nor the result's.
      material.push_back(Chunk{.Key = "rlm:" + child.id,
                               .Source = "",
                               .Title = child.question,
                               .Ref = primaryRef(child),
                               .Text = child.summary,
                               .Score = 0});
    }
    if (loop.Answerer && loop.Answerer->Ready() && !material.empty()) {
      auto a = loop.Answerer->Answer(ctx, n.question, material, res.memory);
      if (a) {
        // A blank answer counts as an answer: the summary stays empty and no evidence line
        // replaces it.
        n.summary = base::TrimSpace(*a);
        return;
      }
      if (n.error.empty()) n.error = a.error().Message();
    }
    std::vector<std::string> refs;
    for (const auto& c : n.chunks) {
      if (!c.Ref.empty()) refs.push_back(c.Ref);
    }
    if (!refs.empty()) n.summary = "evidence: " + base::Join(refs, ", ");
  }
};

}  // namespace

namespace {

constexpr auto kRLMOptionFields = base::JsonFields(
    base::Key("max_depth", &RLMOptions::MaxDepth), base::Key("max_branches", &RLMOptions::MaxBranches),
    base::Key("token_budget", &RLMOptions::TokenBudget), base::Key("per_branch", &RLMOptions::PerBranch));
constexpr auto kRLMNodeFields = base::JsonFields(
    base::Key("id", &RLMNode::id), base::OmitEmpty("parent_id", &RLMNode::parent_id),
    base::Key("depth", &RLMNode::depth), base::Key("question", &RLMNode::question),
    base::Key("chunks", &RLMNode::chunks), base::OmitEmpty("summary", &RLMNode::summary),
    base::Key("children", &RLMNode::children), base::Key("tokens", &RLMNode::tokens),
    base::Key("vector", &RLMNode::vector), base::Key("stop_reason", &RLMNode::stop_reason),
    base::OmitEmpty("error", &RLMNode::error));
// Before and after the tree's root, which is left out when no walk ran.
constexpr auto kRLMResultHead =
    base::JsonFields(base::Key("question", &RLMResult::question), base::OmitEmpty("answer", &RLMResult::answer),
                     base::Key("chunks", &RLMResult::chunks));
constexpr auto kRLMResultTail = base::JsonFields(
    base::Key("options", &RLMResult::options), base::Key("branches_used", &RLMResult::branches_used),
    base::Key("tokens_used", &RLMResult::tokens_used), base::Key("vector_used", &RLMResult::vector_used),
    base::Key("stop_reason", &RLMResult::stop_reason), base::OmitEmpty("memory", &RLMResult::memory));

}  // namespace

Json ToJSON(const RLMOptions& o) { return base::EncodeFields(o, kRLMOptionFields); }

Json ToJSON(const RLMNode& n) { return base::EncodeFields(n, kRLMNodeFields); }

Json ToJSON(const RLMResult& r) {
  Json j = base::EncodeFields(r, kRLMResultHead);
  // Placed between head and tail to keep the field order.
  if (r.root) j["root"] = ToJSON(*r.root);
  base::AppendFields(j, r, kRLMResultTail);
  return j;
}

RLMResult Loop::AskRecursive(const Context& ctx, std::string_view question, RLMOptions opts) const {
  RLMResult res;
  res.question = base::TrimSpace(question);
  // The bound also limits how deep visit recurses: a request for 1000000 becomes kMaxWalkDepth.
  opts.MaxDepth = std::min(walkOrDefault(opts.MaxDepth, 2), kMaxWalkDepth);
  opts.MaxBranches = walkOrDefault(opts.MaxBranches, 8);
  opts.TokenBudget = walkOrDefault(opts.TokenBudget, 12000);
  opts.PerBranch = walkOrDefault(opts.PerBranch, 6);
  res.options = opts;
  res.stop_reason = "completed";
  if (const std::string_view why = cannotAsk(res.question); !why.empty()) {
    res.stop_reason = why;
    return res;
  }
  // Read before the walk, as summarize passes it to the answerer at each node.
  if (Memory) res.memory = Memory();
  rlmWalk walk{.loop = *this, .ctx = ctx, .opts = opts, .res = res};
  res.root = std::make_shared<RLMNode>(walk.visit(res.question, "", 0));
  res.chunks = TopChunks(std::move(walk.taken), walkOrDefault(Opts.Budget, 16));
  res.answer = res.root->summary;
  // The order matters. A cancellation sets both `stop` and `failed`, and a failed root sets
  // `failed` too, so the more specific reasons are tested before "partial_failure".
  if (!walk.stop.empty()) {
    res.stop_reason = walk.stop;
  } else if (res.root->stop_reason == "retrieval_failed") {
    res.stop_reason = "retrieval_failed";
  } else if (walk.failed) {
    res.stop_reason = "partial_failure";
  } else if (res.root->stop_reason == "children_complete") {
    res.stop_reason = "completed";
  } else {
    // The root ended without children, so its own reason, such as "no_novelty" or "max_depth", is
    // the walk's.
    res.stop_reason = res.root->stop_reason;
  }
  return res;
}

}  // namespace qvl::rag
