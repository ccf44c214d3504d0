// "hidvell": the collection plug-in. It recognises pastes announcing the
// repository collection or the generation collection and renders their
// brochures (token cards with their images inlined and each image's hidden
// object checked against the manifest), and offers the image payload codec
// as actions (capacity, encode, decode, verify).
//
// The collection directories are held in a Paths value; the built-in
// plug-in and the card dispatcher use the default one. Everything only
// reads files and is safe from any thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "server/tiles/plugin.hpp"

namespace quillory::plugins::hidvell {

struct Paths {
  std::string murlet_dir = "/mnt/data3/repocache/murlets";
  std::string hidvell_dir = "/mnt/data3/repocache/hidvell-nfts";
};

// Token images larger than this are treated as missing.
inline constexpr std::size_t kMaxInlineImage = 4u << 20;
// The codec's answers: an encode whose carrier (as hex, twice its bytes)
// would be larger than max_answer_bytes is refused before any work.
inline constexpr std::size_t kMaxAnswerBytes = 32u << 20;
struct Limits {
  std::size_t max_answer_bytes = kMaxAnswerBytes;
};
inline constexpr std::string_view kGenerationManifestPaste =
    "20261210_175812_repocache_self_bootstrap_stego_nft_series_3_etwtfzuq24r7";

bool is_murlet_collection(std::string_view text);
bool is_hidvell_collection(std::string_view text);

std::string render_murlet_collection_html(const Paths& paths = {});
std::string render_hidvell_collection_html(std::string_view base_path, const Paths& paths = {});

// The plug-in's answer for one input, with the given directories.
plugin::PluginOutput run(const plugin::PluginInput& in, const Paths& paths, const Limits& limits = {});

std::unique_ptr<plugin::Plugin> make_plugin();
std::unique_ptr<plugin::Plugin> make_plugin(Paths paths);

}  // namespace quillory::plugins::hidvell
