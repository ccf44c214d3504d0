#include "server/app/builtin_plugins.hpp"

#include "server/cards_data/cards.hpp"

namespace quillory::app {

namespace {

// Position, name, factory.
constexpr BuiltinPlugin kBuiltins[] = {
    {1, "screenshot", &plugins::screenshot::make_plugin},     {2, "pipelight", nullptr},    {3, "goap", &plugins::goap::make_plugin},
    {4, "composition", nullptr},    {5, "lirrow", &plugins::lirrow::make_plugin},       {6, "git2pelmor", nullptr},
    {7, "pelmor", nullptr},         {8, "repocache", nullptr},    {9, "hidvell", nullptr},
    {10, "git", nullptr},           {11, "forgejo", nullptr},     {12, "zozodira", nullptr},
    {13, "task", &plugins::task::make_plugin},          {14, "task-enricher", &plugins::task_enricher::make_plugin}, {15, "lean-ctx", nullptr},
    {16, "provenor", &plugins::provenor::make_plugin},      {17, "planner", &plugins::planner::make_plugin},     {18, "shmem", nullptr},
    {19, "sops", nullptr},          {20, "textdex", &plugins::textdex::make_plugin},     {21, "links", nullptr},
    {22, "ipfs", nullptr},          {23, "gallery", nullptr},     {24, "github", &github_refs::make_plugin},
    {25, "ghzone", nullptr},        {26, "selinux", nullptr},     {27, "restore", nullptr},
    {28, "vantre", nullptr},        {29, "repo-onboard", &plugins::repo_onboard::make_plugin}, {30, "pr-queue", nullptr},
    {31, "ops", nullptr},           {32, "qr", &plugins::qr::make_plugin},          {33, "p2p", &plugins::p2p::make_plugin},
    {34, "fs-dedup", nullptr},      {35, "dazu", nullptr},        {36, "pipeline", nullptr},
    {37, "doredorev", &plugins::doredorev::make_plugin},     {38, "deck", nullptr},
};

}  // namespace

std::span<const BuiltinPlugin> builtin_plugins() { return kBuiltins; }

void register_builtin_plugins(plugin::PluginRegistry& registry, std::span<const BuiltinPlugin> table) {
  for (const auto& row : table)
    if (row.make) registry.register_plugin(row.make());
}

}  // namespace quillory::app
