// The answering loop: a question about the person's own work answered from
// the runner's private search index. A planning model proposes short search
// queries, a retriever brings chunks for them, a few rounds run while new
// material keeps turning up, the best chunks are kept within a budget, and an
// answering model answers from that material alone. `AskRecursive` breaks a
// larger question into a tree of sub-questions with budgets of depth, nodes
// and tokens.
//
//   qvl::rag::Loop loop{.Retriever = retriever,
//                       .Planner = std::make_shared<qvl::rag::ModelPlanner>(client),
//                       .Answerer = std::make_shared<qvl::rag::ModelAnswerer>(client),
//                       .Memory = memory_text};
//   qvl::rag::Result r = loop.Ask(ctx, "why is the map slow");
//   // r.stop_reason, r.trace, r.chunks, r.answer
//
// Every part may be missing: without a planner the loop plans from the
// question's words, without an answerer it returns the material only. The
// loop keeps no state between questions; one `Loop` serves any number of
// questions at once.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/base/json.hpp"

namespace qvl::rag {

// One retrieved piece of material.
struct Chunk {
  std::string Key{};    // identity in the index; one key is one piece
  std::string Source{};
  std::string Title{};
  std::string Ref{};    // where it lives; answers cite it
  std::string Text{};
  double Score = 0;     // higher is better
};
// {"Key", "Source", "Title", "Ref", "Text", "Score"}.
[[nodiscard]] base::Json ToJSON(const Chunk& c);

// What a retriever answers for one query.
struct Retrieval {
  std::vector<Chunk> Chunks{};  // best first
  int Tokens = 0;               // estimate of the tokens in them
  bool Vector = false;          // vector search took part
};

// Finds material for one query. Safe for concurrent use.
class Retriever {
 public:
  virtual ~Retriever() = default;
  [[nodiscard]] virtual qvl::Result<Retrieval> Retrieve(const Context& ctx, std::string_view query, int limit) = 0;
};

// Proposes search queries: round 0 the first ones, later rounds what is
// still missing given what was found.
class Planner {
 public:
  virtual ~Planner() = default;
  [[nodiscard]] virtual qvl::Result<std::vector<std::string>> Plan(const Context& ctx, std::string_view question,
                                                                   const std::vector<Chunk>& found, int round) = 0;
  [[nodiscard]] virtual bool Ready() const = 0;
};

// Answers a question from the given material.
class Answerer {
 public:
  virtual ~Answerer() = default;
  [[nodiscard]] virtual qvl::Result<std::string> Answer(const Context& ctx, std::string_view question,
                                                        const std::vector<Chunk>& chunks, std::string_view memory) = 0;
  [[nodiscard]] virtual bool Ready() const = 0;
};

// A language model as the planner and the answerer ask it.
class ModelClient {
 public:
  virtual ~ModelClient() = default;
  [[nodiscard]] virtual qvl::Result<std::string> Complete(const Context& ctx, std::string_view system,
                                                          std::string_view user, int max_tokens) = 0;
  [[nodiscard]] virtual bool Ready() const = 0;
};

// The planner over a model client: a JSON array of at most MaxQueries
// (4 when 0 or below) queries per call.
class ModelPlanner : public Planner {
 public:
  explicit ModelPlanner(std::shared_ptr<ModelClient> client, int max_queries = 0)
      : client_(std::move(client)), max_queries_(max_queries > 0 ? max_queries : 4) {}
  qvl::Result<std::vector<std::string>> Plan(const Context& ctx, std::string_view question,
                                             const std::vector<Chunk>& found, int round) override;
  bool Ready() const override { return client_ && client_->Ready(); }
  // The user text of one planning call.
  [[nodiscard]] std::string UserText(std::string_view question, const std::vector<Chunk>& found, int round) const;

 private:
  std::shared_ptr<ModelClient> client_;
  int max_queries_;
};

// The answerer over a model client, within MaxTokens (900 when 0 or below).
class ModelAnswerer : public Answerer {
 public:
  explicit ModelAnswerer(std::shared_ptr<ModelClient> client, int max_tokens = 0)
      : client_(std::move(client)), max_tokens_(max_tokens > 0 ? max_tokens : 900) {}
  qvl::Result<std::string> Answer(const Context& ctx, std::string_view question, const std::vector<Chunk>& chunks,
                                  std::string_view memory) override;
  bool Ready() const override { return client_ && client_->Ready(); }
  // The user text of one answering call.
  [[nodiscard]] static std::string UserText(std::string_view question, const std::vector<Chunk>& chunks,
                                            std::string_view memory);

 private:
  std::shared_ptr<ModelClient> client_;
  int max_tokens_;
};

// The two system texts.
extern const std::string_view kPlannerSystem;
extern const std::string_view kAnswererSystem;

// The loop's budgets; 0 or below means the default.
struct Options {
  int MaxRounds = 0;  // 3
  int PerQuery = 0;   // chunks asked for per query: 8
  int Budget = 0;     // chunks kept for the answer: 16
};

// One round of the loop.
struct Trace {
  int round = 0;  // 1-based
  std::vector<std::string> queries{};
  int found = 0;  // chunks returned, repeats included
  int new_ = 0;   // chunks not seen before (JSON "new")
  int tokens = 0;
  bool vector = false;
  std::vector<std::string> errors{};  // "query: error"; left out when empty
};
[[nodiscard]] base::Json ToJSON(const Trace& t);

// The answer of one question.
struct Result {
  std::string question{};
  std::string answer{};  // left out when empty
  std::vector<Chunk> chunks{};
  std::vector<Trace> trace{};
  bool vector_used = false;
  int retrieved_tokens = 0;
  std::string stop_reason{};
  std::string memory{};  // left out when empty
};
[[nodiscard]] base::Json ToJSON(const Result& r);

// The deepest a walk goes, whatever depth is asked: each level of the tree
// is a level of the walk's own calls and of the answer's nesting, so a depth
// past this would end the process for want of stack or give an answer too
// deeply nested to read back. The result's options show the depth in force.
inline constexpr int kMaxWalkDepth = 64;

// The walk's budgets; 0 or below means the default.
struct RLMOptions {
  int MaxDepth = 0;     // 2
  int MaxBranches = 0;  // 8
  int TokenBudget = 0;  // 12000
  int PerBranch = 0;    // chunks asked for per node: 6
};
[[nodiscard]] base::Json ToJSON(const RLMOptions& o);

// One question of the walk's tree.
struct RLMNode {
  std::string id{};         // "b1", "b2", ... in visiting order
  std::string parent_id{};  // left out for the root
  int depth = 0;
  std::string question{};
  std::vector<Chunk> chunks{};
  std::string summary{};  // left out when empty
  std::vector<RLMNode> children{};
  int tokens = 0;
  bool vector = false;
  std::string stop_reason{};
  std::string error{};  // left out when empty
};
[[nodiscard]] base::Json ToJSON(const RLMNode& n);

// The answer of a walk.
struct RLMResult {
  std::string question{};
  std::string answer{};  // the root's summary; left out when empty
  std::vector<Chunk> chunks{};
  std::shared_ptr<RLMNode> root{};  // left out when no walk ran
  RLMOptions options{};
  int branches_used = 0;
  int tokens_used = 0;
  bool vector_used = false;
  std::string stop_reason{};
  std::string memory{};  // left out when empty
};
[[nodiscard]] base::Json ToJSON(const RLMResult& r);

// The answering loop. A plain record that is only read.
struct Loop {
  std::shared_ptr<rag::Retriever> Retriever{};
  std::shared_ptr<rag::Planner> Planner{};
  std::shared_ptr<rag::Answerer> Answerer{};
  std::function<std::string()> Memory{};  // what the assistant remembers, as prompt text
  Options Opts{};

  // Answers `question`; every trouble shows in the stop reason, the trace
  // errors or an empty answer, never as a failure.
  [[nodiscard]] Result Ask(const Context& ctx, std::string_view question) const;
  // Walks `question` as a tree of sub-questions within `opts`.
  [[nodiscard]] RLMResult AskRecursive(const Context& ctx, std::string_view question, RLMOptions opts) const;

  // The queries after round `round` (1-based) given what was found: the
  // planner's, or without a ready planner the titles of the three best
  // chunks; a planner failure gives none.
  [[nodiscard]] std::vector<std::string> nextQueries(const Context& ctx, std::string_view question,
                                                     const std::vector<Chunk>& found, int round) const;
  [[nodiscard]] std::vector<std::string> firstQueries(const Context& ctx, std::string_view question) const;
  // Why a trimmed `question` cannot be asked at all: "empty_question",
  // "retriever_unavailable", or "" when it can.
  [[nodiscard]] std::string_view cannotAsk(std::string_view question) const;
};

// The queries in a model's reply: a JSON array of strings (inside a fence
// when there is one), else one per line with list marks and quotes trimmed.
[[nodiscard]] std::vector<std::string> ParseQueries(std::string_view text);
// The queries drawn from the question alone: the question, its significant
// words joined, and its two longest words of at least 4 bytes.
[[nodiscard]] std::vector<std::string> FallbackQueries(std::string_view question);
// The trimmed titles of the best `n` chunks by score.
[[nodiscard]] std::vector<std::string> TermQueries(const std::vector<Chunk>& chunks, int n);
// The words of `text` that carry meaning (lower case, no stop words, more
// than two bytes).
[[nodiscard]] std::vector<std::string> SignificantWords(std::string_view text);
// At most `budget` chunks, best first, at most 3 of one ref when two or more
// refs compete.
[[nodiscard]] std::vector<Chunk> TopChunks(std::vector<Chunk> chunks, int budget);

}  // namespace qvl::rag
