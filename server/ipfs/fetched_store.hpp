// The bound on blocks the gateway fetched from elsewhere. Any page can ask
// for any CID, and every block that comes over the network is kept in the
// local store: without a bound, asking is enough to fill the disk.
//
// Each fetched block is recorded in "{repo}/fetched-blocks.txt", one line a
// block, oldest first: "{cid} {bytes} {inode}". Past the bound
// (IPFS_FETCHED_BLOCKS_MAX, a size with an optional K, M or G; default
// 256M, read on every call; each block counts at least 4 KiB, what a file
// costs on disk) the oldest fetched blocks are removed until the record
// holds three quarters of it. Never removed: a block of a pinned tree (the
// trees of "{repo}/pins.json"), and a block written since by anything but a
// fetch (a paste posted, a mirror, an upload: its file is another file
// then); those leave the record and stop counting. Blocks the store held
// before they were asked for are never fetched, so never recorded.
//
// One lock per process around the record; a record that does not read is
// logged and started afresh (the blocks it named stay). Blocking file work:
// call from a handler-pool or job thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace quillory::ipfs_get {

inline constexpr std::uint64_t kFetchedBlocksDefault = std::uint64_t{256} << 20;
inline constexpr std::uint64_t kFetchedBlockFloor = 4096;

// IPFS_FETCHED_BLOCKS_MAX; the default when unset or unreadable or 0.
std::uint64_t fetched_blocks_max();

// Records the block just written to the store of repo as fetched, and
// drops the oldest fetched blocks past the bound.
void record_fetched(const std::filesystem::path& repo, std::string_view canonical_cid, std::uint64_t bytes);

// The bytes the record counts (each block at least kFetchedBlockFloor).
std::uint64_t fetched_bytes(const std::filesystem::path& repo);

}  // namespace quillory::ipfs_get
