#include "server/app/builtin_plugins.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace {

using quillory::app::BuiltinPlugin;
using namespace quillory::plugin;

TEST(BuiltinPlugins, TableHoldsThe38PositionsInOrder) {
  auto table = quillory::app::builtin_plugins();
  ASSERT_EQ(table.size(), 38u);
  std::set<std::string_view> names;
  for (std::size_t i = 0; i < table.size(); ++i) {
    EXPECT_EQ(table[i].position, static_cast<int>(i + 1));
    EXPECT_TRUE(names.insert(table[i].name).second) << table[i].name;
  }
  EXPECT_EQ(table[11].name, "zozodira");
  EXPECT_EQ(table[21].name, "ipfs");
  EXPECT_EQ(table[23].name, "github");
  EXPECT_EQ(table[37].name, "deck");
}

template <int N>
struct Named : Plugin {
  std::string_view name() const override {
    static const char* const names[] = {"b-second", "a-first", "c-third"};
    return names[N];
  }
  std::string_view version() const override { return "0.1.0"; }
  std::string_view description() const override { return "test"; }
  PluginResult execute(const PluginInput&) override { return PluginOutput{}; }
};

template <int N>
std::unique_ptr<Plugin> make() {
  return std::make_unique<Named<N>>();
}

TEST(BuiltinPlugins, RegistersFilledRowsInTableOrderAndSkipsEmptySlots) {
  const BuiltinPlugin table[] = {{1, "b-second", make<0>}, {2, "empty", nullptr}, {3, "a-first", make<1>},
                                 {4, "c-third", make<2>}};
  SharedRegistry shared;
  quillory::app::register_builtin_plugins(shared.registry, table);
  std::vector<std::string> names;
  for (const auto& p : shared.registry.list()) names.push_back(p.name);
  EXPECT_EQ(names, (std::vector<std::string>{"b-second", "a-first", "c-third"}));
}

}  // namespace

namespace {

// Each filled row makes a plug-in of its own name, so the registry order is
// the table's.
TEST(BuiltinPlugins, FilledRowsMakeThePluginTheirNameSays) {
  for (const auto& row : quillory::app::builtin_plugins()) {
    if (!row.make) continue;
    auto plugin = row.make();
    EXPECT_EQ(plugin->name(), row.name) << row.position;
  }
  // The registry, card and forge plug-ins built so far, at their positions.
  for (int pos : {2, 8, 9, 10, 11, 12, 19, 25, 26, 27, 28, 30, 31, 36, 38})
    EXPECT_NE(quillory::app::builtin_plugins()[static_cast<std::size_t>(pos - 1)].make, nullptr) << pos;
}

}  // namespace
