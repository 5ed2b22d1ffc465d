// Go syntax: the concrete syntax tree of one Go file, with its comments and
// positions, in a node table of our own. Reading syntax runs nothing and
// needs no other file; a file with syntax errors still gives a tree, with
// `FirstError` saying where the first one is.
//
//   auto f = gosyntax::File::Parse(source);
//   for (int c : f.Children(f.Root())) if (f.Kind(c) == "function_declaration") use(f.Text(f.Field(c, "name")));
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qvl::gosyntax {

// The largest file parsed; a longer one is refused by `Parse` as having an
// error at its start.
inline constexpr size_t kMaxSource = size_t{1} << 20;

struct Node {
  std::string_view kind{};   // the grammar's node type, such as "call_expression" or "(" for a token
  std::string_view field{};  // the node's field in its parent, "" when none
  bool named = false;        // false for punctuation and keywords
  uint32_t start = 0, end = 0;  // byte offsets into the source
  uint32_t line = 0;            // 1-based line of the start
  int parent = -1;
  std::vector<int> children{};
};

class File {
 public:
  [[nodiscard]] static File Parse(std::string source);

  [[nodiscard]] const std::string& Source() const { return source_; }
  [[nodiscard]] int Root() const { return nodes_.empty() ? -1 : 0; }
  [[nodiscard]] const Node& At(int n) const { return nodes_[static_cast<size_t>(n)]; }
  [[nodiscard]] size_t Size() const { return nodes_.size(); }
  [[nodiscard]] std::string_view Kind(int n) const { return n < 0 ? std::string_view() : At(n).kind; }
  [[nodiscard]] std::string_view Text(int n) const;
  // The named children of `n`, in order.
  [[nodiscard]] std::vector<int> Children(int n) const;
  // The first child in the field `field` (a token too, such as an
  // operator), or -1.
  [[nodiscard]] int Field(int n, std::string_view field) const;
  // Every named child in the field `field`, in order (the separators
  // between them left out).
  [[nodiscard]] std::vector<int> Fields(int n, std::string_view field) const;
  // The first syntax error as "line:column: syntax error" (or the missing
  // token the parser expected), when the file has one.
  [[nodiscard]] const std::optional<std::string>& FirstError() const { return error_; }

 private:
  std::string source_;
  std::vector<Node> nodes_;
  std::optional<std::string> error_;
};

}  // namespace qvl::gosyntax
