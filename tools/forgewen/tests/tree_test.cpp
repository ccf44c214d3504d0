/*
 * Table tests of the path functions, which work on the text alone and touch no files.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tools/forgewen/tree.hpp"

namespace {

namespace tree = forgewen::tree;
using Opt = std::optional<std::string>;

TEST(forgewen_tree, Join) {
  struct Case { std::string base, name, joined; };
  // An absolute name wins over the base, and a leading "." is kept, not tidied away.
  const std::vector<Case> cases = {
      {"a", "b", "a/b"}, {"a/", "b", "a/b"}, {"", "b", "b"}, {"a", "/b", "/b"}, {".", "Cargo.toml", "./Cargo.toml"},
      {"/", "x", "/x"},
  };
  for (const auto& c : cases) EXPECT_EQ(tree::join(c.base, c.name), c.joined) << c.base << " + " << c.name;
}

TEST(forgewen_tree, ParentAndFileName) {
  struct Case { std::string path; Opt parent, name; };
  // {} means no value, while "" is a real, empty parent: "a" has the parent "" and "/" has none.
  // "a/.." ends in "..", which is dropped like any component but is not a name, so it gives "a"
  // and {}.
  const std::vector<Case> cases = {
      {"a/b", "a", "b"},      {"a", "", "a"},         {"/a", "/", "a"},       {"/", {}, {}},
      {"", {}, {}},           {".", "", {}},          {"./a", ".", "a"},      {"a/b/", "a", "b"},
      {"a/./b", "a", "b"},    {"a/.", "", "a"},       {"../a", "..", "a"},    {"a/..", "a", {}},
      {"a//b", "a", "b"},     {"x/..", "x", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tree::parent(c.path), c.parent) << c.path;
    EXPECT_EQ(tree::file_name(c.path), c.name) << c.path;
  }
}

}  // namespace
