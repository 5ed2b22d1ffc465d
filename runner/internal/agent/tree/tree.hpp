// The tree of turns of a conversation: every prompt opens a turn under the
// turn the conversation stands at, and asking again or rewriting an earlier
// prompt opens a sibling, a version of that message. Moving to another
// version changes only what the model is shown next; the tree counts the
// effects allowed on the line that was left so the person can be told.
//
//   qvl::tree::Tree t;
//   int id = t.Begin("rename foo");           // head is now id
//   t.End(id, convo, "done", "", "done", model, elapsed, 2, 900);
//   int left = t.Stand(t.ParentOf(id));       // effects on the line left
//   auto rebuilt = qvl::tree::ReadTree(transcript_path);  // from its records
//
// Every operation takes the tree's one lock for its whole run.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/base/json.hpp"
#include "runner/internal/models/message/message.hpp"

namespace qvl::tree {

// One turn.
struct TurnNode {
  int id = 0;
  int parent = 0;
  std::string text;
  std::vector<int> kids;
  int pick = 0;
  std::optional<std::vector<message::Message>> convo;  // the snapshot at its end
  std::vector<message::Message> prose;                 // rebuilt from a transcript
  std::vector<base::Json> records;                     // rebuilt from a transcript
  std::string answer;
  std::string mark;
  bool folded = false;
  std::string state;
  std::string model;
  std::chrono::nanoseconds elapsed{0};
  int tools = 0;
  int effects = 0;
  int64_t tokens = 0;
};

// The args of "turn" and "pick" records: {"id", "parent" unless 0}.
[[nodiscard]] std::string TurnRef(int id, int parent);

class Tree {
 public:
  Tree() = default;
  Tree(const Tree&) = delete;
  Tree& operator=(const Tree&) = delete;

  // Opens a turn for `text` under the head; returns its id.
  int Begin(const std::string& text);
  // Adds turn `id` under `parent` (under the head when that is unknown).
  int Add(int id, int parent, const std::string& text);
  // Ends turn `id` with a snapshot of the conversation and its figures.
  void End(int id, const std::vector<message::Message>& convo, const std::string& answer, const std::string& mark,
           const std::string& state, const std::string& model, std::chrono::nanoseconds elapsed, int tools,
           int64_t tokens);
  // Counts one allowed effect in turn `id`.
  void Allowed(int id);
  // Moves the head to `id` (0: the root); the effects allowed on the line
  // that was left. An unknown id changes nothing and gives 0.
  int Stand(int id);
  // From `id`, follows the picks down; the last turn reached.
  [[nodiscard]] int Descend(int id) const;
  [[nodiscard]] bool Has(int id) const;
  [[nodiscard]] int ParentOf(int id) const;
  [[nodiscard]] std::string TextOf(int id) const;
  [[nodiscard]] int At() const;
  // The conversation the model is shown at turn `id`.
  [[nodiscard]] std::vector<message::Message> ConvoOf(int id) const;
  // A copy of turn `id` (the root for 0), or nullopt.
  [[nodiscard]] std::optional<TurnNode> Get(int id) const;
  // As Get without the conversation snapshot, prose and records: what a
  // screen draws, cheap to take for every turn of a long conversation.
  [[nodiscard]] std::optional<TurnNode> Summary(int id) const;
  // The turns from the first under the root down to the head.
  [[nodiscard]] std::vector<int> Line() const;
  // The siblings of `id` (the versions of its message) and its index.
  [[nodiscard]] std::pair<std::vector<int>, int> Versions(int id) const;

 private:
  friend class Builder;
  TurnNode* Node(int id);
  const TurnNode* Node(int id) const;
  int AddLocked(int id, int parent, const std::string& text);
  void SetPicksLocked(int id);

  mutable std::mutex mu_;
  TurnNode root_;
  std::map<int, TurnNode> nodes_;
  int next_ = 1;
  int head_ = 0;
};

// Rebuilds the tree of a transcript from its records. Lines that do not
// parse are skipped (a torn last line among them, and one longer than
// 8 MiB, read past a piece at a time), as are "turn" records
// that repeat an id or have no positive id and "pick" records of unknown
// turns. A read failure returns the error; `partial`, when given, then
// receives the tree built so far.
[[nodiscard]] Result<std::unique_ptr<Tree>> ReadTree(const std::string& path,
                                                     std::unique_ptr<Tree>* partial = nullptr);

// The tree of transcript text held in memory, by the same rules.
[[nodiscard]] std::unique_ptr<Tree> ParseTree(std::string_view text);

}  // namespace qvl::tree
