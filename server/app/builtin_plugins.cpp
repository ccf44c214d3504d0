#include "server/app/builtin_plugins.hpp"

#include "server/cards_data/cards.hpp"
#include "server/cards_data/composition.hpp"
#include "server/cards_data/dazu.hpp"
#include "server/cards_data/fs_dedup.hpp"
#include "server/cards_data/lean_ctx.hpp"
#include "server/cards_data/shmem.hpp"
#include "server/cards_forge/cards.hpp"
#include "server/cards_forge/crate.hpp"
#include "server/cards_forge/gallery.hpp"
#include "server/cards_forge/hidvell.hpp"
#include "server/cards_forge/ops.hpp"
#include "server/cards_forge/repocache.hpp"
#include "server/cards_forge/pelmor.hpp"

namespace quillory::app {

namespace {

// Position, name, factory.
constexpr BuiltinPlugin kBuiltins[] = {
    {1, "screenshot", &plugins::screenshot::make_plugin},
    {2, "pipelight", &plugins::pipelight::make_plugin},
    {3, "goap", &plugins::goap::make_plugin},
    {4, "composition", &plugins::composition::make_plugin},
    {5, "lirrow", &plugins::lirrow::make_plugin},
    {6, "git2pelmor", &plugins::git2pelmor::make_plugin},
    {7, "pelmor", &plugins::pelmor::make_plugin},
    {8, "repocache", &plugins::repocache::make_plugin},
    {9, "hidvell", &plugins::hidvell::make_plugin},
    {10, "git", &plugins::git::make_plugin},
    {11, "forgejo", &plugins::forgejo::make_plugin},
    {12, "zozodira", &plugins::pipelite::make_plugin},
    {13, "task", &plugins::task::make_plugin},
    {14, "task-enricher", &plugins::task_enricher::make_plugin},
    {15, "lean-ctx", &plugins::lean_ctx::make_plugin},
    {16, "provenor", &plugins::provenor::make_plugin},
    {17, "planner", &plugins::planner::make_plugin},
    {18, "shmem", &plugins::shmem::make_plugin},
    {19, "sops", &plugins::sops::make_plugin},
    {20, "textdex", &plugins::textdex::make_plugin},
    {21, "links", &plugins::links::make_plugin},
    {22, "ipfs", &plugins::ipfs::make_plugin},
    {23, "gallery", &plugins::gallery::make_plugin},
    {24, "github", &github_refs::make_plugin},
    {25, "ghzone", &plugins::ghzone::make_plugin},
    {26, "selinux", &plugins::selinux::make_plugin},
    {27, "restore", &plugins::restore::make_plugin},
    {28, "vantre", &plugins::vantre::make_plugin},
    {29, "repo-onboard", &plugins::repo_onboard::make_plugin},
    {30, "pr-queue", &plugins::pr_queue::make_plugin},
    {31, "ops", &plugins::ops::make_plugin},
    {32, "qr", &plugins::qr::make_plugin},
    {33, "p2p", &plugins::p2p::make_plugin},
    {34, "fs-dedup", &plugins::fs_dedup::make_plugin},
    {35, "dazu", &plugins::dazu::make_plugin},
    {36, "pipeline", &plugins::pipeline::make_plugin},
    {37, "doredorev", &plugins::doredorev::make_plugin},
    {38, "deck", &plugins::deck::make_plugin},
};

}  // namespace

std::span<const BuiltinPlugin> builtin_plugins() { return kBuiltins; }

void register_builtin_plugins(plugin::PluginRegistry& registry, std::span<const BuiltinPlugin> table) {
  for (const auto& row : table)
    if (row.make) registry.register_plugin(row.make());
}

}  // namespace quillory::app
