// The syntax tree of one Nix expression: nodes in one arena, each with its
// kind, its byte range in the expression text and its children in source
// order. Tokens (punctuation, keywords, literal string text) are not nodes.
//
// Node-count rule (reports carry node counts and callers compare them, so
// this rule is fixed): there is one node
//   - per expression: literal, variable, string, indented string, path,
//     `<name>`, URI, list, set, `rec` set, `let`, `with`, `assert`, `if`,
//     lambda, application, selection, `?`, unary and binary operator;
//     parentheses only group and make no node;
//   - per binding: `path = value;`, `inherit …;` and `inherit (e) …;`;
//   - per attribute path element: a name, a quoted name, a `${…}` name
//     (also each name after `inherit`);
//   - per pattern: the identifier of `x:`, the set of `{ … }:`, each formal
//     in it, and the name bound by `@`;
//   - per interpolation `${…}` inside a string, an indented string or a
//     path (a `${…}` attribute name is an element node, not an
//     interpolation node).
// After an error inside a binding list the failed binding is left out;
// after an error that ends the parse the tree has no root (0 nodes).
// A parenthesised expression's range includes its parentheses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>
#include <vector>

namespace tessoran::nix {

enum class Kind : std::uint8_t {
  // expressions
  Int, Float, Var, String, IndString, Path, SearchPath, Uri,
  List, Attrs, RecAttrs, Let, With, Assert, If, Lambda, Apply, Select, HasAttr,
  Neg, Not,
  Concat, Mul, Div, Add, Sub, Update, Lt, Le, Gt, Ge, Eq, Ne, And, Or, Impl,
  // bindings
  Binding, Inherit, InheritFrom,
  // attribute path elements
  AttrName, AttrString, AttrDynamic,
  // patterns
  PatIdent, PatSet, PatFormal, PatAt,
  // `${…}` in a string, indented string or path
  Interp,
};

// A short lower-case name ("select", "pat_set"), for outlines and messages.
std::string_view kind_name(Kind kind);

using NodeId = std::uint32_t;
inline constexpr NodeId kNoNode = std::numeric_limits<NodeId>::max();

struct Node {
  Kind kind;
  std::uint32_t begin;  // byte range [begin, end) in the expression text
  std::uint32_t end;
  NodeId first_child = kNoNode;
  NodeId next_sibling = kNoNode;
};

class Tree {
 public:
  std::optional<NodeId> root() const { return root_; }
  const Node& node(NodeId id) const { return nodes_[id]; }
  // Every node made, also those a failed binding left unreachable.
  std::size_t arena_size() const { return nodes_.size(); }

  // For the parser: a node whose children are the chain starting at
  // `first_child` (linked through next_sibling), and the root.
  NodeId add(Kind kind, std::uint32_t begin, std::uint32_t end, NodeId first_child = kNoNode) {
    nodes_.push_back(Node{kind, begin, end, first_child, kNoNode});
    return static_cast<NodeId>(nodes_.size() - 1);
  }
  void link(NodeId prev, NodeId next) { nodes_[prev].next_sibling = next; }
  void set_range(NodeId id, std::uint32_t begin, std::uint32_t end) {
    nodes_[id].begin = begin;
    nodes_[id].end = end;
  }
  void set_root(std::optional<NodeId> root) { root_ = root; }
  void reserve(std::size_t n) { nodes_.reserve(n); }

 private:
  std::vector<Node> nodes_;
  std::optional<NodeId> root_;
};

// Calls visit(id, node) for every node reachable from the root, parents
// before children, children in source order. Iterative: any depth is fine.
template <typename Visit>
void walk_preorder(const Tree& tree, Visit&& visit) {
  auto root = tree.root();
  if (!root) return;
  std::vector<NodeId> stack{*root};
  while (!stack.empty()) {
    const NodeId id = stack.back();
    stack.pop_back();
    const Node& n = tree.node(id);
    visit(id, n);
    if (id != *root && n.next_sibling != kNoNode) stack.push_back(n.next_sibling);
    if (n.first_child != kNoNode) stack.push_back(n.first_child);
  }
}

std::size_t node_count(const Tree& tree);

}  // namespace tessoran::nix
