// The cross-reference page ("GET /xref"): the counts and links to the
// neighbouring pages, one table row per task (repositories, pull requests,
// commits, CIDs, chats, posts, each cut to its first few), and the
// references no task claims. Every text from the graph is escaped for
// markup ("'" as "&#x27;"), the link prefix too; values inside link paths
// are percent-encoded first. Pure; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "server/desk/xref_records.hpp"
#include "server/work/chip.hpp"

namespace quillory::xref {

std::string render_page(std::string_view base, const Graph& g);

// Bytes other than ASCII letters, digits, "-", ".", "_" and "~" as "%XX".
std::string urlencode(std::string_view text);

// Pull requests link to their GitHub pull page, commits to their commit
// page; either only when the repository is "owner/name".
enum class RefLinks { pull, commit };
std::string refs_html(const std::vector<Ref>& refs, std::size_t n, RefLinks links);
std::string cids_html(const std::vector<Cid>& cids, std::string_view base);
std::string chats_html(const std::vector<Chat>& chats);
std::string posts_html(const std::vector<task_attachments::Post>& posts, std::uint64_t post_count,
                       std::string_view base);

}  // namespace quillory::xref
