/*
 * Finds the occurrences of many needles in one pass over a text, by the Aho-Corasick method. The
 * constructor builds a trie with node 0 as root and then links each node to the longest suffix of
 * its path that is also in the trie. find_all moves through it with step, one byte at a time, and
 * follows the out links to report matches.
 */
#include "lib/text/multi_match.hpp"

#include <algorithm>
#include <deque>

namespace qy::text {

// Binary search, so next must stay sorted by byte; -1 means no child.
std::int32_t MultiMatcher::child(std::int32_t node, unsigned char c) const {
  const auto& nx = nodes_[static_cast<std::size_t>(node)].next;
  auto it = std::lower_bound(nx.begin(), nx.end(), c, [](const auto& e, unsigned char b) { return e.first < b; });
  return it != nx.end() && it->first == c ? it->second : -1;
}

// The state after reading c in node: the deepest node whose path is a
// suffix of (node's path + c).
std::int32_t MultiMatcher::step(std::int32_t node, unsigned char c) const {
  // Each fail link leads to a shallower node, so the walk ends at the root, whose table answers
  // for every byte.
  while (node != 0) {
    if (std::int32_t n = child(node, c); n >= 0) return n;
    node = nodes_[static_cast<std::size_t>(node)].fail;
  }
  return root_next_[c];
}

MultiMatcher::MultiMatcher(const std::vector<std::string>& needles) {
  nodes_.emplace_back();
  lengths_.reserve(needles.size());
  for (std::size_t i = 0; i < needles.size(); ++i) {
    const std::string& s = needles[i];
    lengths_.push_back(s.size());
    // An empty needle keeps its place in lengths_, so indices still fit, but it never matches.
    if (s.empty()) continue;
    std::int32_t node = 0;
    for (unsigned char c : s) {
      std::int32_t n = child(node, c);
      if (n < 0) {
        n = static_cast<std::int32_t>(nodes_.size());
        auto& nx = nodes_[static_cast<std::size_t>(node)].next;
        // The insertion must come before emplace_back, which may move the nodes and leave nx
        // dangling.
        nx.insert(std::upper_bound(nx.begin(), nx.end(), c,
                                   [](unsigned char b, const auto& e) { return b < e.first; }),
                  {c, n});
        nodes_.emplace_back();
      }
      node = n;
    }
    nodes_[static_cast<std::size_t>(node)].ends.push_back(static_cast<std::int32_t>(i));
  }
  // A node ends needles of one length (its depth); repeated needles keep
  // their index order.
  root_next_.assign(256, 0);
  for (const auto& [c, n] : nodes_[0].next) root_next_[c] = n;

  // Breadth first: a node's fail link is known before its children's.
  std::deque<std::int32_t> queue;
  for (const auto& [c, n] : nodes_[0].next) {
    nodes_[static_cast<std::size_t>(n)].fail = 0;
    queue.push_back(n);
  }
  while (!queue.empty()) {
    const std::int32_t u = queue.front();
    queue.pop_front();
    Node& nu = nodes_[static_cast<std::size_t>(u)];
    // The nearest node on the fail chain, this one included, that ends a needle.
    nu.out = !nu.ends.empty() ? u : nodes_[static_cast<std::size_t>(nu.fail)].out;
    for (const auto& [c, v] : nu.next) {
      // The parent's fail node is shallower than v, so the links step needs are already set.
      nodes_[static_cast<std::size_t>(v)].fail = u == 0 ? 0 : step(nu.fail, c);
      queue.push_back(v);
    }
  }
}

void MultiMatcher::find_all(std::string_view text, const std::function<bool(std::size_t, std::size_t)>& f) const {
  if (nodes_.size() == 1) return;
  std::int32_t state = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    state = step(state, static_cast<unsigned char>(text[i]));
    for (std::int32_t o = nodes_[static_cast<std::size_t>(state)].out; o > 0;) {
      const Node& n = nodes_[static_cast<std::size_t>(o)];
      for (std::int32_t idx : n.ends) {
        const std::size_t len = lengths_[static_cast<std::size_t>(idx)];
        // Overlaps are reported, longest first at one end: with "she" and "he", the text "she"
        // gives 2+1-3=0 and then 2+1-2=1. False from f stops the search.
        if (!f(static_cast<std::size_t>(idx), i + 1 - len)) return;
      }
      o = nodes_[static_cast<std::size_t>(n.fail)].out;
    }
  }
}

}  // namespace qy::text
