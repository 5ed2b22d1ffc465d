/*
 * Parses Go source with tree-sitter and copies the tree into a flat table of nodes linked by
 * index, so that lookups need neither the parser nor its tree afterwards. Parse appends nodes in
 * pre-order: the root is 0 and a parent has a smaller index than its children. The lookups take
 * such an index and treat a negative one as no node, so the -1 of one call can go straight into
 * the next.
 */
#include "platform/gosyntax/gosyntax.hpp"

#include <tree_sitter/api.h>

#include <memory>

#include <fmt/format.h>

extern "C" const TSLanguage* tree_sitter_go();

namespace qvl::gosyntax {

namespace {

struct ParserFree {
  void operator()(TSParser* p) const { ts_parser_delete(p); }
};
struct TreeFree {
  void operator()(TSTree* t) const { ts_tree_delete(t); }
};
struct CursorFree {
  void operator()(TSTreeCursor* c) const { ts_tree_cursor_delete(c); }
};

// Tree-sitter counts rows and columns from 0 and columns in bytes; row 2, column 0 prints as
// "3:1".
std::string where(TSNode n, std::string_view what) {
  const TSPoint p = ts_node_start_point(n);
  return fmt::format("{}:{}: {}", p.row + 1, p.column + 1, what);
}

}  // namespace

File File::Parse(std::string source) {
  File f;
  f.source_ = std::move(source);
  // The limit also keeps the size within the uint32_t that tree-sitter takes below.
  if (f.source_.size() > kMaxSource) {
    f.error_ = "1:1: the file is larger than 1 MiB";
    return f;
  }
  std::unique_ptr<TSParser, ParserFree> parser(ts_parser_new());
  if (!parser || !ts_parser_set_language(parser.get(), tree_sitter_go())) {
    f.error_ = "1:1: the Go grammar could not be loaded";
    return f;
  }
  std::unique_ptr<TSTree, TreeFree> tree(
      ts_parser_parse_string(parser.get(), nullptr, f.source_.data(), static_cast<uint32_t>(f.source_.size())));
  if (!tree) {
    f.error_ = "1:1: the file could not be parsed";
    return f;
  }
  // Copied without recursion, so that deep nesting cannot exhaust the stack.
  TSNode root = ts_tree_root_node(tree.get());
  TSTreeCursor cursor = ts_tree_cursor_new(root);
  std::unique_ptr<TSTreeCursor, CursorFree> keep(&cursor);
  std::vector<int> stack;
  for (;;) {
    TSNode n = ts_tree_cursor_current_node(&cursor);
    Node node;
    // Type and field names sit in the grammar's static tables, so the views outlive the tree.
    node.kind = ts_node_type(n);
    const char* field = ts_tree_cursor_current_field_name(&cursor);
    node.field = field != nullptr ? field : "";
    node.named = ts_node_is_named(n);
    node.start = ts_node_start_byte(n);
    node.end = ts_node_end_byte(n);
    node.line = ts_node_start_point(n).row + 1;
    node.parent = stack.empty() ? -1 : stack.back();
    const int id = static_cast<int>(f.nodes_.size());
    // The parent is reached by index, since the push_back below may move the whole table.
    if (node.parent >= 0) f.nodes_[static_cast<size_t>(node.parent)].children.push_back(id);
    f.nodes_.push_back(std::move(node));
    // The first error in pre-order wins; later ones are ignored.
    if (!f.error_) {
      if (ts_node_is_missing(n)) {
        f.error_ = where(n, fmt::format("syntax error: missing {}", ts_node_type(n)));
      } else if (std::string_view(ts_node_type(n)) == "ERROR") {
        f.error_ = where(n, "syntax error");
      }
    }
    if (ts_tree_cursor_goto_first_child(&cursor)) {
      // The stack holds the ids of the current node's ancestors and must move in step with the
      // cursor.
      stack.push_back(id);
      continue;
    }
    bool moved = false;
    while (!moved) {
      if (ts_tree_cursor_goto_next_sibling(&cursor)) {
        moved = true;
      } else if (!stack.empty() && ts_tree_cursor_goto_parent(&cursor)) {
        stack.pop_back();
      } else {
        break;
      }
    }
    if (!moved) break;
  }
  return f;
}

std::string_view File::Text(int n) const {
  if (n < 0) return {};
  const Node& node = At(n);
  // The view points into source_ and is valid only while this File is alive and unchanged.
  return std::string_view(source_).substr(node.start, node.end - node.start);
}

std::vector<int> File::Children(int n) const {
  std::vector<int> out;
  if (n < 0) return out;
  for (int c : At(n).children) {
    if (At(c).named) out.push_back(c);
  }
  return out;
}

int File::Field(int n, std::string_view field) const {
  if (n < 0) return -1;
  for (int c : At(n).children) {
    if (At(c).field == field) return c;
  }
  return -1;
}

std::vector<int> File::Fields(int n, std::string_view field) const {
  std::vector<int> out;
  if (n < 0) return out;
  for (int c : At(n).children) {
    if (At(c).field == field && At(c).named) out.push_back(c);
  }
  return out;
}

}  // namespace qvl::gosyntax
