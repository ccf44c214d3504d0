#include "server/app/builtin_plugins.hpp"

namespace quillory::app {

namespace {

// Position, name, factory.
constexpr BuiltinPlugin kBuiltins[] = {
    {1, "screenshot", nullptr},     {2, "pipelight", nullptr},    {3, "goap", nullptr},
    {4, "composition", nullptr},    {5, "lirrow", nullptr},       {6, "git2pelmor", nullptr},
    {7, "pelmor", nullptr},         {8, "repocache", nullptr},    {9, "hidvell", nullptr},
    {10, "git", nullptr},           {11, "forgejo", nullptr},     {12, "zozodira", nullptr},
    {13, "task", nullptr},          {14, "task-enricher", nullptr}, {15, "lean-ctx", nullptr},
    {16, "provenor", nullptr},      {17, "planner", nullptr},     {18, "shmem", nullptr},
    {19, "sops", nullptr},          {20, "textdex", nullptr},     {21, "links", nullptr},
    {22, "ipfs", nullptr},          {23, "gallery", nullptr},     {24, "github", nullptr},
    {25, "ghzone", nullptr},        {26, "selinux", nullptr},     {27, "restore", nullptr},
    {28, "vantre", nullptr},        {29, "repo-onboard", nullptr}, {30, "pr-queue", nullptr},
    {31, "ops", nullptr},           {32, "qr", nullptr},          {33, "p2p", nullptr},
    {34, "fs-dedup", nullptr},      {35, "dazu", nullptr},        {36, "pipeline", nullptr},
    {37, "doredorev", nullptr},     {38, "deck", nullptr},
};

}  // namespace

std::span<const BuiltinPlugin> builtin_plugins() { return kBuiltins; }

void register_builtin_plugins(plugin::PluginRegistry& registry, std::span<const BuiltinPlugin> table) {
  for (const auto& row : table)
    if (row.make) registry.register_plugin(row.make());
}

}  // namespace quillory::app
